// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// veltosu through the real sudo, su and doas, run as the test user of
// tests/peers/setup.sh: piped input reaches the command once, and its end
// ends it.

#include "clirun.h"
#include "peers.h"
#include "ptyprocess.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;

class CliPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void pipedInput_data();
    void pipedInput();
    void questionsAndStatuses_data();
    void questionsAndStatuses();

private:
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

void CliPeersTest::pipedInput_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");

    QTest::newRow("sudo") << QByteArray("sudo") << m_peers.stub_pty << QByteArray("root") << m_peers.password1;
    QTest::newRow("sudo, no terminal of its own")
        << QByteArray("sudo") << m_peers.stub_nopty << QByteArray("root") << m_peers.password1;
    QTest::newRow("su") << QByteArray("su") << m_peers.stub_pty << m_peers.user2 << m_peers.password2;
    QTest::newRow("doas") << QByteArray("doas") << m_peers.stub_pty << QByteArray("root") << m_peers.password1;
}

// printf 'hi\n' | veltosu -- cat, with the password typed at the terminal.
void CliPeersTest::pipedInput()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);

    m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    const QByteArray cli = QFile::encodeName(QCoreApplication::applicationDirPath()) + "/veltosu";
    PtyProcess p;
    p.setEnvironment({"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="});
    QCOMPARE(p.exec("/bin/sh", {"-c", "printf 'hi\\n' | \"$0\" -u \"$1\" -- cat; echo \"status=$?\"", cli, user}), 0);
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

QTEST_GUILESS_MAIN(CliPeersTest)
#include "tst_cli_peers.moc"
