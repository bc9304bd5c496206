// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "clirun.h"
#include "fakesu.h"
#include "ptyprocess.h"
#include "testutil.h"
#include "veltouser_p.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace VeltoSu;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

const QByteArray password = "cli-Pa55word";

}

class CliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void runs_data();
    void runs();
    void passwordFromTheTerminal_data();
    void passwordFromTheTerminal();
    void signalsReachTheCommand_data();
    void signalsReachTheCommand();
    void signalCancelsTheConversation_data();
    void signalCancelsTheConversation();
    void stoppedAtThePromptKeepsEchoOff();
    void promptNamesWhosePassword_data();
    void promptNamesWhosePassword();
    void pipedInputReachesTheCommand_data();
    void pipedInputReachesTheCommand();
    void typedKeysAndTerminalSizeReachTheCommand();
    void overSsh_data();
    void overSsh();

private:
    using Result = CliRun::Result;
    // Starts the program on the terminal of @p p with the fake su. Without
    // "-u" in @p args the command runs as the caller, whom the stub can
    // become also without root.
    bool start(PtyProcess &p, QList<QByteArray> args, const QList<QByteArray> &env) const;
    // Runs the program on a terminal, answering each password prompt with
    // the next of @p answers.
    Result run(const QList<QByteArray> &args, const QList<QByteArray> &env, QList<QByteArray> answers = {});

    std::unique_ptr<TestUtil::FakeSu> m_su;
};

void CliTest::init()
{
    m_su.reset();
    m_su.reset(new TestUtil::FakeSu(password, "su", STUB_PATH));
}

bool CliTest::start(PtyProcess &p, QList<QByteArray> args, const QList<QByteArray> &env) const
{
    if (!args.contains("-u")) {
        args = QList<QByteArray>{"-u", QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName())} + args;
    }
    p.setEnvironment(QList<QByteArray>{m_su->passwordEntry(),
                                       "WAYLAND_DISPLAY=veltosu-test", "DISPLAY="}
                     + env);
    return p.exec(CLI_PATH, args) == 0;
}

CliTest::Result CliTest::run(const QList<QByteArray> &args, const QList<QByteArray> &env, QList<QByteArray> answers)
{
    PtyProcess p;
    if (!start(p, args, env)) {
        return Result();
    }
    return CliRun::converse(p, answers, CliRun::LeaveItWaiting);
}

void CliTest::runs_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output");

    const QList<QByteArray> noPrompt{"FAKESU_PROMPT="};
    QTest::newRow("the command's exit status") << QList<QByteArray>{"--", "sh", "-c", "exit 5"} << noPrompt << 5
                                               << QByteArray();
    QTest::newRow("one command line") << QList<QByteArray>{"-c", "echo hi; exit 4"} << noPrompt << 4
                                      << QByteArray("hi\n");
    QTest::newRow("words quoted safely")
        << QList<QByteArray>{"--", "printf", "%s|", "a b", "it's", "$HOME", "`x`;"} << noPrompt << 0
        << QByteArray("a b|it's|$HOME|`x`;|");
    QTest::newRow("check, no password needed") << QList<QByteArray>{"--check"} << noPrompt << 0
                                               << QByteArray("No password is needed.\n");
    QTest::newRow("check, a password needed") << QList<QByteArray>{"--check"}
                                              << QList<QByteArray>{"FAKESU_PROMPT=Password: "} << 1
                                              << QByteArray("A password is needed.\n");
    // For root, as doas serves root only: any other target goes through su.
    QTest::newRow("super-user command not found")
        << QList<QByteArray>{"-u", "root", "-c", "true"} << QList<QByteArray>{"FAKESU_PROMPT=", "VELTO_NOT_FOUND=1"} << 127
        << QByteArray("veltosu: super-user command not found: doas\n");
    // Each reason has its status, and the peer's words are shown.
    QTest::newRow("not allowed")
        << QList<QByteArray>{"-c", "true"}
        << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=u is not in the sudoers file.  This incident will be reported."}
        << 123 << QByteArray("veltosu: not allowed: u is not in the sudoers file.  This incident will be reported.\n");
    QTest::newRow("account unusable") << QList<QByteArray>{"-c", "true"}
                                      << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=This account is currently not available."}
                                      << 122 << QByteArray("veltosu: account unusable: This account is currently not available.\n");
    QTest::newRow("words it does not know") << QList<QByteArray>{"-c", "true"}
                                            << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=something odd"} << 125
                                            << QByteArray("veltosu: conversation failed: something odd\n");
    QTest::newRow("no command") << QList<QByteArray>{} << noPrompt << 125 << QByteArray("veltosu: no command given");
    QTest::newRow("bad priority") << QList<QByteArray>{"-p", "101", "-c", "true"} << noPrompt << 125
                                  << QByteArray("veltosu: the priority must be");
    QTest::newRow("both forms of the command") << QList<QByteArray>{"-c", "true", "--", "true"} << noPrompt << 125
                                               << QByteArray("not both");
}

void CliTest::runs()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QList<QByteArray>, env);
    QFETCH(int, status);
    QFETCH(QByteArray, output);

    if (env.contains("VELTO_NOT_FOUND=1")) {
        // No configured command and nothing on the search path.
        m_su->config().setSuperUserConfig("super-user-command=doas\nveltosu_stub_path=" STUB_PATH "\n");
        env << "PATH=" + m_su->path().toLocal8Bit();
    }
    const Result r = run(args, env);
    QCOMPARE(r.status, status);
    QVERIFY2(r.output.contains(output), r.output.constData());
}

void CliTest::passwordFromTheTerminal_data()
{
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("right password") << QList<QByteArray>{password} << 6 << QByteArray("ran\n");
    QTest::newRow("right at the second try") << QList<QByteArray>{"wrong", password} << 6
                                             << QByteArray("veltosu: wrong password, try again\n");
    QTest::newRow("wrong three times") << QList<QByteArray>{"a", "b", "c"} << 126
                                       << QByteArray("veltosu: wrong password: fakesu: Authentication failure\n");
    // End of input (^D) at the prompt.
    QTest::newRow("input ends") << QList<QByteArray>{"\x04"} << 125 << QByteArray("[veltosu] ");
}

void CliTest::passwordFromTheTerminal()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, status);
    QFETCH(QByteArray, output);

    const QString starts = m_su->filePath(QStringLiteral("starts"));
    const Result r = run({"-c", "echo ran; exit 6"}, {"FAKESU_PROMPT=Password: ", "FAKESU_STARTS=" + starts.toLocal8Bit()},
                         answers);
    QCOMPARE(r.status, status);
    QVERIFY2(r.output.contains(output), r.output.constData());
    QVERIFY(!r.output.contains(password)); // never echoed
    // One conversation per password typed: no checks before the run.
    QFile file(starts);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().count('\n'), qMin(answers.size(), 3));
}

void CliTest::signalsReachTheCommand_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void CliTest::signalsReachTheCommand()
{
    QFETCH(int, sig);

    PtyProcess p;
    QVERIFY(start(p, {"-c", "echo $$; exec sleep 30"}, {"FAKESU_PROMPT="}));
    const pid_t command = p.readLine(true).trimmed().toInt();
    QVERIFY(command > 0);
    QVERIFY(TestUtil::processExists(command));

    QElapsedTimer t;
    t.start();
    ::kill(p.pid(), sig);
    while (!p.readLine(true).isNull()) {
    }
    const int status = p.waitForChild();
    QVERIFY2(t.elapsed() < 5000, "veltosu did not end with its command");
    // The stub's status for a command ended by a signal: 128 + the interrupt
    // character's SIGINT, or + the SIGTERM passed on, whichever came first.
    QVERIFY2(status == 128 + SIGINT || (sig != SIGINT && status == 128 + SIGTERM),
             QByteArray::number(status).constData());
    QVERIFY2(!TestUtil::processExists(command), "the command is still running");
}

void CliTest::signalCancelsTheConversation_data()
{
    QTest::addColumn<int>("sig");
    QTest::addColumn<QByteArray>("stall");
    QTest::newRow("SIGINT, before the prompt") << int(SIGINT) << QByteArray("FAKESU_STALL=30");
    QTest::newRow("SIGTERM, before the prompt") << int(SIGTERM) << QByteArray("FAKESU_STALL=30");
    QTest::newRow("SIGINT, after the password") << int(SIGINT) << QByteArray("FAKESU_HANG=30");
}

void CliTest::signalCancelsTheConversation()
{
    QFETCH(int, sig);
    QFETCH(QByteArray, stall);

    const QString pidFile = m_su->filePath(QStringLiteral("pid"));
    PtyProcess p;
    QVERIFY(start(p, {"-c", "echo ran"}, {stall, "FAKESU_PROMPT=Password: ", "FAKESU_PIDFILE=" + pidFile.toLocal8Bit()}));
    if (stall.startsWith("FAKESU_HANG")) {
        const QByteArray prompt = p.readLine(true);
        QVERIFY2(prompt.startsWith("[veltosu] "), prompt.constData());
        QCOMPARE(p.waitSlave(), 0);
        p.writeLine(password, true);
    }
    QFile file(pidFile);
    QElapsedTimer t;
    t.start();
    while (!(file.open(QIODevice::ReadOnly) && file.size() > 0) && t.elapsed() < 5000) {
        file.close();
        ::usleep(10000);
    }
    const pid_t su = file.readAll().trimmed().toInt();
    QVERIFY2(su > 0, "the super-user command did not start");
    ::usleep(100000); // into the stall

    t.restart();
    ::kill(p.pid(), sig);
    QByteArray output;
    for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
        output += line + '\n';
    }
    QCOMPARE(p.waitForChild(), 118);
    QVERIFY2(t.elapsed() < 2000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY2(output.contains("veltosu: cancelled\n"), output.constData());
    QVERIFY2(!output.contains("ran"), output.constData());
    QVERIFY2(!TestUtil::processExists(su), "the super-user command is still running");
}

void CliTest::stoppedAtThePromptKeepsEchoOff()
{
    PtyProcess p;
    QVERIFY(start(p, {"-c", "echo ran; exit 6"}, {"FAKESU_PROMPT=Password: "}));
    const QByteArray prompt = p.readLine(true);
    QVERIFY2(prompt.startsWith("[veltosu] "), prompt.constData());
    QCOMPARE(p.waitSlave(), 0);

    // Stopped while the password is typed, then continued: the prompt comes
    // again, with echo off again before the password is typed.
    // (A session leader with no terminal job control is not really stopped;
    // a SIGCONT sent at once would take the pending stop away, so it comes
    // only after the new prompt, for where it was.)
    ::kill(p.pid(), SIGTSTP);
    QVERIFY2(PtyProcess::waitMS(p.fd(), 5000) > 0, "the prompt was not asked again");
    ::kill(p.pid(), SIGCONT);
    QCOMPARE(p.readLine(true), prompt);
    QCOMPARE(p.waitSlave(), 0);
    p.writeLine(password, true);
    QByteArray output;
    for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
        output += line + '\n';
    }
    QCOMPARE(p.waitForChild(), 6);
    QVERIFY2(output.contains("ran\n"), output.constData());
    QVERIFY2(!output.contains(password), "the password was echoed");
}

void CliTest::promptNamesWhosePassword_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QByteArray>("asked"); // empty: the caller's own

    const QByteArray self = QFile::encodeName(VeltoSu::VeltoUser(VeltoSu::VeltoUser::UseEffectiveUID).loginName());
    QTest::newRow("su to root") << QByteArray("su") << QList<QByteArray>{"-u", "root"} << QByteArray("root");
    QTest::newRow("su to another user") << QByteArray("su") << QList<QByteArray>{"-u", "bob"} << QByteArray("bob");
    QTest::newRow("su to another user, priority 60")
        << QByteArray("su") << QList<QByteArray>{"-u", "bob", "-p", "60"} << QByteArray("root");
    QTest::newRow("su to oneself") << QByteArray("su") << QList<QByteArray>{"-u", self} << QByteArray();
    QTest::newRow("su to oneself, real-time") << QByteArray("su") << QList<QByteArray>{"-u", self, "-r"}
                                              << QByteArray("root");
    QTest::newRow("sudo to root") << QByteArray("sudo") << QList<QByteArray>{"-u", "root"} << QByteArray();
    QTest::newRow("doas to root, priority 60") << QByteArray("doas") << QList<QByteArray>{"-u", "root", "-p", "60"}
                                               << QByteArray();
}

void CliTest::promptNamesWhosePassword()
{
    QFETCH(QByteArray, command);
    QFETCH(QList<QByteArray>, args);
    QFETCH(QByteArray, asked);
    // su to the caller's own name asks for "your password"; for root that
    // is the row with target root.
    const QByteArray self = QFile::encodeName(VeltoSu::VeltoUser(VeltoSu::VeltoUser::UseEffectiveUID).loginName());
    if (args.at(1) == self && asked == self) {
        asked.clear();
    }

    m_su->config().setSuperUserConfig("super-user-command=" + command + "\ncommand=" FAKESU_PATH
                                 "\nveltosu_stub_path=" STUB_PATH "\n");
    PtyProcess p;
    QVERIFY(start(p, args + QList<QByteArray>{"-c", "true"}, {"FAKESU_PROMPT=Password: "}));
    const QByteArray prompt = p.readLine(true);
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
    QCOMPARE(prompt, asked.isEmpty() ? QByteArray("[veltosu] your password: ")
                                     : "[veltosu] password for " + asked + ": ");
}

void CliTest::pipedInputReachesTheCommand_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("a line") << QByteArray("hi\n") << QByteArray("hi\n");
    QTest::newRow("no final newline") << QByteArray("a\nb") << QByteArray("a\nb");
    QTest::newRow("nothing") << QByteArray() << QByteArray();
    QTest::newRow("many lines") << QByteArray("line\n").repeated(20000) << QByteArray("line\n").repeated(20000);
}

// echo hi | veltosu -- cat: the input and its end reach the command.
void CliTest::pipedInputReachesTheCommand()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);

    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FAKESU_PROMPT"), QString());
    env.insert(QStringLiteral("DISPLAY"), QString());
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("veltosu-test"));
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(CLI_PATH),
              {QStringLiteral("-u"), VeltoUser(VeltoUser::UseEffectiveUID).loginName(), QStringLiteral("--"),
               QStringLiteral("cat")});
    QVERIFY(cli.waitForStarted());
    cli.write(input);
    cli.closeWriteChannel();
    QVERIFY2(cli.waitForFinished(20000), "veltosu did not end at the end of its input");
    QCOMPARE(cli.exitCode(), 0);
    QCOMPARE(cli.readAllStandardOutput(), output);
}

// At a terminal: typed keys go to the command and show, and the size goes too.
void CliTest::typedKeysAndTerminalSizeReachTheCommand()
{
    PtyProcess p;
    p.setWindowSize(33, 101);
    QVERIFY(start(p, {"-c", "stty size; echo ready; head -n 1"}, {"FAKESU_PROMPT=Password: "}));
    QByteArray output;
    for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
        output += line + '\n';
        if (line.startsWith("[veltosu] ")) {
            p.waitSlave();
            p.writeLine(password, true);
        } else if (line == "ready") {
            p.writeLine("typed", true);
        }
    }
    QCOMPARE(p.waitForChild(), 0);
    QVERIFY2(output.contains("33 101\n"), output.constData());
    // Once by the terminal's echo, once by head.
    QVERIFY2(output.endsWith("ready\ntyped\ntyped\n"), output.constData());
}

void CliTest::overSsh_data()
{
    QTest::addColumn<QList<QByteArray>>("settings"); // FAKESSH_*
    QTest::addColumn<QList<QByteArray>>("answers"); // typed at each prompt, in turn
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<QByteArray>>("shown"); // the prompts, after "[veltosu] "; a host key's question as it is
    QTest::addColumn<QByteArray>("output"); // a piece of the output; the report of a failure

    const QByteArray self = QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName());
    const QByteArray ours = "password for " + self + "@host: ";
    const QByteArray code = "424242", kbdCode = "\r(user@host) Verification code: ";
    const QList<QByteArray> withCode{"FAKESSH_CODE_PROMPT=" + kbdCode, "FAKESSH_CODE=" + code};
    const QList<QByteArray> kbd =
        QList<QByteArray>{"FAKESSH_KBD=1", "FAKESSH_PROMPT=\r(user@host) Password: "} + withCode;
    const QByteArray question = "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";
    const QByteArray fingerprint = "SHA256:Zm9yIHRlc3RzIG9ubHksIG5vdCBhIHJlYWwga2V5Lg";
    const QList<QByteArray> newKey{"FAKESSH_HOSTKEY=new"};

    QTest::newRow("the password, then a code") << withCode << QList<QByteArray>{password, code} << 6
                                               << QList<QByteArray>{ours, "(user@host) Verification code: "}
                                               << QByteArray("ran\n");
    // Read with echo on, the code shows as it is typed.
    QTest::newRow("a code read with echo on")
        << (withCode + QList<QByteArray>{"FAKESSH_CODE_ECHO=1"}) << QList<QByteArray>{password, code} << 6
        << QList<QByteArray>{ours, "(user@host) Verification code: "} << QByteArray("Verification code: " + code);
    QTest::newRow("a wrong code, then the password again")
        << kbd << QList<QByteArray>{password, "000000", password, code} << 6
        << QList<QByteArray>{ours, "(user@host) Verification code: ", ours, "(user@host) Verification code: "}
        << QByteArray("veltosu: wrong password, try again\n");
    QTest::newRow("the next hop's password") << QList<QByteArray>{"FAKESSH_HOPS=2"}
                                             << QList<QByteArray>{password, password} << 6
                                             << QList<QByteArray>{ours, ours} << QByteArray("ran\n");
    QTest::newRow("wrong three times") << QList<QByteArray>{} << QList<QByteArray>{"a", "b", "c"} << 126
                                       << QList<QByteArray>{ours, ours, ours}
                                       << QByteArray("veltosu: wrong password: ");
    QTest::newRow("a new host key, accepted") << newKey << QList<QByteArray>{"yes", password} << 6
                                              << QList<QByteArray>{question, ours}
                                              << "ED25519 key fingerprint is " + fingerprint + ".";
    QTest::newRow("a new host key, its fingerprint typed")
        << newKey << QList<QByteArray>{"maybe", fingerprint, password} << 6
        << QList<QByteArray>{question, "Please type 'yes', 'no' or the fingerprint: ", ours} << QByteArray("ran\n");
    QTest::newRow("a new host key, refused") << newKey << QList<QByteArray>{"no"} << 116
                                             << QList<QByteArray>{question}
                                             << QByteArray("veltosu: host key refused: Host key verification failed.\n");
    QTest::newRow("a changed host key") << QList<QByteArray>{"FAKESSH_HOSTKEY=changed"} << QList<QByteArray>{} << 116
                                        << QList<QByteArray>{}
                                        << QByteArray("veltosu: host key refused: Host key for [host]:2222 has changed "
                                                      "and you have requested strict checking.\n");
    QTest::newRow("connection refused")
        << QList<QByteArray>{"FAKESSH_BEFORE=ssh: connect to host host port 22: Connection refused\\r\\n",
                             "FAKESSH_EXIT=255"}
        << QList<QByteArray>{} << 117 << QList<QByteArray>{}
        << QByteArray("veltosu: host unreachable: ssh: connect to host host port 22: Connection refused\n");
    // No try can help: none is offered.
    QTest::newRow("an account locked before the prompt")
        << QList<QByteArray>{"FAKESSH_BEFORE=The account is locked due to 2 failed logins.\\r\\n"}
        << QList<QByteArray>{password} << 122 << QList<QByteArray>{}
        << QByteArray("veltosu: account unusable: The account is locked due to 2 failed logins.\n");
}

// veltosu --host through the fake ssh: each question asked with its own
// words, the host key decided on the terminal, each failure with its status.
void CliTest::overSsh()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, status);
    QFETCH(QList<QByteArray>, shown);
    QFETCH(QByteArray, output);

    const QByteArray env = "FAKESSH_PASSWORD=" + QFile::encodeName(m_su->passwordFile());
    const Result r = run({"--host", "host", "--stub", STUB_PATH, "-c", "echo ran; exit 6"},
                         QList<QByteArray>{"PATH=" FAKESSH_DIR ":" + qgetenv("PATH"), env,
                                           "FAKESSH_PROMPT=user@host's password: "}
                             + settings,
                         answers);
    QVERIFY2(r.status == status, r.output.constData());
    QList<QByteArray> asked;
    for (const QByteArray &prompt : r.shown) {
        asked << (prompt.startsWith("[veltosu] ") ? prompt.mid(10) : prompt);
    }
    QCOMPARE(asked, shown);
    QVERIFY2(r.output.contains(output), r.output.constData());
    QVERIFY2(!r.output.contains(password), "the password came back");
}

QTEST_GUILESS_MAIN(CliTest)
#include "tst_cli.moc"
