// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// veltosu through the real sudo (with and without a terminal of its own),
// su and doas, run as the test user of tests/peers/setup.sh: what depends
// on the peer in the prompt, -n, Ctrl-C, Ctrl-Z, typed and piped input.

#include "clirun.h"
#include "peers.h"
#include "ptyprocess.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;
using CliRun::readUntil;

class CliPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void pipedInput_data();
    void pipedInput();
    void pipedBytesArriveWhole_data();
    void pipedBytesArriveWhole();
    void questionsAndStatuses_data();
    void questionsAndStatuses();
    void interruptAtThePrompt_data();
    void interruptAtThePrompt();
    void nonInteractive_data();
    void nonInteractive();
    void interruptReachesTheCommand_data();
    void interruptReachesTheCommand();
    void typedKeysEchoAsTheCommandSetsIt_data();
    void typedKeysEchoAsTheCommandSetsIt();
    void suspendedAndResumedFromTheShell_data();
    void suspendedAndResumedFromTheShell();

private:
    // The rows of the peers: the super-user command, its stub, the target
    // user, the password asked, and the account that the prompt names.
    void peerRows();
    // Sets the configuration of the current row's peer and returns the
    // options that choose its target.
    QList<QByteArray> usePeer();
    // Starts veltosu with @p args for the current row's peer on @p p.
    bool start(PtyProcess &p, const QList<QByteArray> &args);

    QByteArray cli() const { return QFile::encodeName(QCoreApplication::applicationDirPath()) + "/veltosu"; }

    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void CliPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user: root is never asked for a password");
}

void CliPeersTest::init()
{
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
}

void CliPeersTest::peerRows()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("account");

    QTest::newRow("sudo") << QByteArray("sudo") << m_peers.stub_pty << QByteArray("root") << m_peers.password1
                          << m_peers.user1;
    QTest::newRow("sudo, no terminal of its own")
        << QByteArray("sudo") << m_peers.stub_nopty << QByteArray("root") << m_peers.password1 << m_peers.user1;
    QTest::newRow("su") << QByteArray("su") << m_peers.stub_pty << m_peers.user2 << m_peers.password2
                        << m_peers.user2;
    QTest::newRow("doas") << QByteArray("doas") << m_peers.stub_pty << QByteArray("root") << m_peers.password1
                          << m_peers.user1;
}

QList<QByteArray> CliPeersTest::usePeer()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, user);
    m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    return {"-u", user};
}

bool CliPeersTest::start(PtyProcess &p, const QList<QByteArray> &args)
{
    p.setEnvironment({"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="});
    return p.exec(cli(), usePeer() + args) == 0;
}

void CliPeersTest::pipedInput_data()
{
    peerRows();
}

// printf 'hi\n' | veltosu -- cat, with the password typed at the terminal:
// piped input reaches the command once, and its end ends it.
void CliPeersTest::pipedInput()
{
    QFETCH(QByteArray, password);

    const QList<QByteArray> target = usePeer();
    PtyProcess p;
    p.setEnvironment({"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="});
    QCOMPARE(p.exec("/bin/sh", {"-c", "printf 'hi\\n' | \"$0\" -u \"$1\" -- cat; echo \"status=$?\"", cli(),
                                target.at(1)}),
             0);
    QByteArray output;
    int asked = 0;
    for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        output += line + '\n';
        if (line.startsWith("[veltosu] ")) {
            ++asked;
            p.waitSlave();
            p.writeLine(password, true);
        }
    }
    QCOMPARE(p.waitForChild(), 0);
    QCOMPARE(asked, 1);
    QVERIFY2(output.count("hi\n") == 1, output.constData()); // the command's, never an echo
    QVERIFY2(output.endsWith("hi\nstatus=0\n"), output.constData());
    QVERIFY2(!output.contains(password), "the password came back");
}

void CliPeersTest::pipedBytesArriveWhole_data()
{
    peerRows();
}

// veltosu -- sha256sum <file >file through each peer: every byte arrives
// as it was, in every amount, its end ends the command, and the output
// comes back whole; the password is typed at the terminal meanwhile.
void CliPeersTest::pipedBytesArriveWhole()
{
    QFETCH(QByteArray, password);

    QByteArray bytes;
    while (bytes.size() < (1 << 20)) {
        bytes += char(bytes.size() % 256);
    }
    const struct {
        const char *name;
        QByteArray input;
        QByteArray command; // its output is the input's hash, or the input
    } inputs[] = {
        {"every byte value", bytes, "sha256sum"},
        {"a 10 MB line without a newline", QByteArray(10 * 1000 * 1000, 'x'), "sha256sum"},
        {"100 MB of zeros", QByteArray(100 * 1000 * 1000, '\0'), "sha256sum"},
        {"empty", QByteArray(), "sha256sum"},
        {"ends while the command still writes", bytes, "cat"},
    };
    const QList<QByteArray> target = usePeer();
    QTemporaryDir dir;
    const QByteArray in = QFile::encodeName(dir.filePath(QStringLiteral("in")));
    const QByteArray out = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    for (const auto &input : inputs) {
        TestUtil::ConfigSandbox::write(QFile::decodeName(in), input.input);
        PtyProcess p;
        p.setEnvironment({"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="});
        QCOMPARE(p.exec("/bin/sh", {"-c", "\"$0\" -u \"$1\" -- $2 <\"$3\" >\"$4\"; echo \"status=$?\"", cli(),
                                    target.at(1), input.command, in, out}),
                 0);
        QByteArray shown;
        for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
            shown += line + '\n';
            if (line.startsWith("[veltosu] ")) {
                p.waitSlave();
                p.writeLine(password, true);
            }
        }
        QCOMPARE(p.waitForChild(), 0);
        QVERIFY2(shown.contains("status=0"), (input.name + QByteArray(": ") + shown).constData());
        QFile result(QFile::decodeName(out));
        QVERIFY(result.open(QIODevice::ReadOnly));
        const QByteArray expected = input.command == "cat"
            ? input.input
            : QCryptographicHash::hash(input.input, QCryptographicHash::Sha256).toHex() + "  -\n";
        QVERIFY2(result.readAll() == expected, input.name);
    }
}

void CliPeersTest::questionsAndStatuses_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QList<QByteArray>>("answers"); // "password", "code" or as they are
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<QByteArray>>("shown"); // the prompts after "[veltosu] ", a host key's question's end
    QTest::addColumn<QByteArray>("output"); // a piece of the output

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    const QByteArray user2 = peers.user2, yes = "yes";
    const QByteArray question = "(yes/no/[fingerprint])? ";
    const QList<QByteArray> id{"-c", "id -un"};
    QTest::newRow("a new host key, then the password and a code")
        << QList<QByteArray>{"--host", peers.ssh_code_host, "-u", user2} + id
        << QList<QByteArray>{yes, "password", "code"} << 0
        << QList<QByteArray>{question, "password for " + user2 + "@" + peers.ssh_code_host + ": ",
                             "(" + user2 + "@127.0.0.1) Verification code: "}
        << "\n" + user2 + "\n";
    QTest::newRow("a password on each hop")
        << QList<QByteArray>{"--host", peers.ssh_hop_host, "-u", user2} + id
        << QList<QByteArray>{yes, "password", yes, "password"} << 0
        << QList<QByteArray>{question, "password for " + user2 + "@" + peers.ssh_hop_host + ": ", question,
                             "password for " + user2 + "@" + peers.ssh_hop_host + ": "}
        << "\n" + user2 + "\n";
    QTest::newRow("a new host key, refused")
        << QList<QByteArray>{"--host", peers.ssh_host, "-u", peers.user1} + id << QList<QByteArray>{"no"} << 116
        << QList<QByteArray>{question} << QByteArray("veltosu: host key refused: Host key verification failed.");
    QTest::newRow("strict checking, an unknown host")
        << QList<QByteArray>{"--host", peers.ssh_strict_host, "-u", peers.user1} + id << QList<QByteArray>{} << 116
        << QList<QByteArray>{} << QByteArray("veltosu: host key refused: No ED25519 host key is known for");
    QTest::newRow("a refused connection")
        << QList<QByteArray>{"--host", peers.ssh_silent_host, "-u", user2} + id << QList<QByteArray>{} << 117
        << QList<QByteArray>{}
        << "veltosu: host unreachable: ssh: connect to host 127.0.0.1 port " + peers.ssh_silent_port
               + ": Connection refused";
    // Locked before the prompt: no password is asked, no try offered.
    QTest::newRow("su to a locked account") << QList<QByteArray>{"-u", peers.user8} + id << QList<QByteArray>{}
                                            << 122 << QList<QByteArray>{}
                                            << QByteArray("veltosu: account unusable: The account is locked due to "
                                                          "2 failed logins.");
}

// veltosu against the real ssh and su: each question asked with its own
// words, the host key decided on the terminal, each failure with its status.
void CliPeersTest::questionsAndStatuses()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, status);
    QFETCH(QList<QByteArray>, shown);
    QFETCH(QByteArray, output);
    VELTOSU_NEED_PEERS(m_peers.ssh_code_host, "ssh_code_host");

    m_config->setSuperUserConfig("super-user-command=su\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    QFile::remove(QDir::homePath() + QStringLiteral("/.ssh/known_hosts")); // every host is new
    const bool toUser2 = args.contains(m_peers.user2);
    for (QByteArray &answer : answers) {
        if (answer == "password") {
            answer = toUser2 ? m_peers.password2 : m_peers.password1;
        } else if (answer == "code") {
            answer = m_peers.ssh_code;
        }
    }
    const QByteArray cli = QFile::encodeName(QCoreApplication::applicationDirPath()) + "/veltosu";
    PtyProcess p;
    p.setEnvironment({"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="});
    QCOMPARE(p.exec(cli, args), 0);
    const CliRun::Result r = CliRun::converse(p, answers, CliRun::EndTheRun);
    QVERIFY2(r.status == status, r.output.constData());
    QCOMPARE(r.shown.size(), shown.size());
    for (int i = 0; i < shown.size(); ++i) {
        QVERIFY2(r.shown.at(i).endsWith(shown.at(i)), r.shown.at(i).constData());
    }
    QVERIFY2(QByteArray(r.output).replace('\r', "").contains(output), r.output.constData());
    for (const QByteArray &secret : {m_peers.password1, m_peers.password2, m_peers.ssh_code}) {
        QVERIFY2(!r.output.contains(secret), "an answer came back");
    }
    QFile::remove(QDir::homePath() + QStringLiteral("/.ssh/known_hosts"));
}

void CliPeersTest::interruptAtThePrompt_data()
{
    peerRows();
}

// The prompt names whose password it is; Ctrl-C there cancels (118), echo
// back on, and the peer is not left waiting (run-as-peer.sh counts).
void CliPeersTest::interruptAtThePrompt()
{
    QFETCH(QByteArray, account);

    PtyProcess p;
    QVERIFY(start(p, {"-c", "echo ran"}));
    QByteArray prompt;
    CliRun::interruptAtThePrompt(p, &prompt);
    QCOMPARE(prompt, "[veltosu] password for " + account + ": ");
}

void CliPeersTest::nonInteractive_data()
{
    peerRows();
}

// -n where the peer wants a password: 119, nothing asked, nothing run.
void CliPeersTest::nonInteractive()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The target may be another user: it must be able to write there.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QByteArray marker = QFile::encodeName(dir.filePath(QStringLiteral("ran")));
    PtyProcess p;
    QVERIFY(start(p, {"-n", "--", "touch", marker}));
    QByteArray output;
    for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
        output += line + '\n';
    }
    QCOMPARE(p.waitForChild(), 119);
    QVERIFY2(!output.contains("[veltosu] "), output.constData());
    QVERIFY2(output.contains("veltosu: a password is needed, and -n does not let it be asked for"), output.constData());
    QVERIFY2(!QFile::exists(QFile::decodeName(marker)), "the command ran");
}

void CliPeersTest::interruptReachesTheCommand_data()
{
    peerRows();
}

/*
 * Ctrl-C typed while a command runs that catches it and exits 3: its own
 * status. su sees the key itself and ends its session (the command gets
 * SIGTERM), then dies of the interrupt, as su does at a shell: 130.
 */
void CliPeersTest::interruptReachesTheCommand()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, password);

    PtyProcess p;
    QVERIFY(start(p, {"-c", "trap 'echo caught$((1+1)); exit 3' INT; echo ready$((1+1)); while :; do sleep 0.05; done"}));
    QByteArray output;
    CliRun::answerPrompt(p, password, &output);
    QVERIFY2(readUntil(p, "ready2", &output), output.constData());
    p.writeLine("\x03", false);
    CliRun::readToEnd(p, &output);
    const int status = p.waitForChild();
    if (command == "su") {
        QCOMPARE(status, 128 + SIGINT);
        QVERIFY2(output.contains("Session terminated"), output.constData());
    } else {
        QCOMPARE(status, 3);
        QVERIFY2(output.contains("caught2"), output.constData());
    }
}

void CliPeersTest::typedKeysEchoAsTheCommandSetsIt_data()
{
    peerRows();
}

// Keys typed for the command show once, by its terminal's echo; once the
// command switches echo off, they do not.
void CliPeersTest::typedKeysEchoAsTheCommandSetsIt()
{
    QFETCH(QByteArray, password);

    PtyProcess p;
    QVERIFY(start(p, {"-c", "echo go$((1+1)); head -n 1; stty -echo; echo quiet$((1+1)); head -n 1; stty echo"}));
    QByteArray output;
    CliRun::answerPrompt(p, password, &output);
    QVERIFY2(readUntil(p, "go2", &output), output.constData());
    p.writeLine("typed", true);
    QVERIFY2(readUntil(p, "quiet2", &output), output.constData());
    p.writeLine("hidden", true);
    CliRun::readToEnd(p, &output);
    QCOMPARE(p.waitForChild(), 0);
    output.replace('\r', "");
    const QByteArray body = output.mid(output.indexOf("go2"));
    QVERIFY2(body.count("typed\n") == 2, body.constData()); // the echo, then head
    QVERIFY2(body.count("hidden\n") == 1, body.constData()); // head only
}

void CliPeersTest::suspendedAndResumedFromTheShell_data()
{
    peerRows();
}

// Ctrl-Z and fg from an interactive shell; through su nothing stops, as
// su itself lets no key reach the command.
void CliPeersTest::suspendedAndResumedFromTheShell()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, password);

    const QList<QByteArray> target = usePeer();
    CliRun::suspendAndResume(cli() + ' ' + target.join(' '), {"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="}, password,
                             command != "su");
}

QTEST_GUILESS_MAIN(CliPeersTest)
#include "tst_cli_peers.moc"
