// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "clirun.h"
#include "fakesu.h"
#include "markedrun.h"
#include "ptyprocess.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>
#include <pwd.h>
#include <sys/syscall.h>
#include <termios.h>

using namespace VeltoSu;
using CliRun::readUntil;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

const QByteArray password = "cli-Pa55word";

QByteArray self()
{
    const struct passwd *pw = ::getpwuid(::geteuid());
    return pw ? QByteArray(pw->pw_name) : QByteArray();
}

// Whether the caller's own entry of the user database has the field @p at
// (5: home, 6: shell); empty when there is none.
QByteArray selfEntry(int at)
{
    const struct passwd *pw = ::getpwuid(::geteuid());
    if (!pw) {
        return QByteArray();
    }
    return at == 5 ? QByteArray(pw->pw_dir) : QByteArray(pw->pw_shell);
}

// What a row expects of the marker file that its command touches.
enum Marker {
    AnyMarker,
    Ran,
    NotRun,
};

// Ignores signal @p sig (none for 0) in this process while it lives, with
// the raw call, which also reaches the C library's own signals.
class IgnoredWhileRunning
{
public:
    explicit IgnoredWhileRunning(int sig)
        : m_sig(sig)
    {
        if (m_sig > 0) {
            const KernelAction ignore = {SIG_IGN, 0, nullptr, 0};
            ::syscall(SYS_rt_sigaction, m_sig, &ignore, &m_old, sizeof(ignore.mask));
        }
    }
    ~IgnoredWhileRunning()
    {
        if (m_sig > 0) {
            ::syscall(SYS_rt_sigaction, m_sig, &m_old, nullptr, sizeof(m_old.mask));
        }
    }

private:
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    int m_sig;
    KernelAction m_old = {};
};

}

/*
 * veltosu on a pseudo-terminal against the fake su: its options, its exit
 * statuses, its prompts, signals and the terminal.
 */
class CliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void runs_data();
    void runs();
    void passwordFromTheTerminal_data();
    void passwordFromTheTerminal();
    void noTerminalForThePassword();
    void signalsReachTheCommand_data();
    void signalsReachTheCommand();
    void commandCatchesTheInterrupt_data();
    void commandCatchesTheInterrupt();
    void signalCancelsTheConversation_data();
    void signalCancelsTheConversation();
    void interruptAtThePrompt();
    void stoppedAtThePromptKeepsEchoOff();
    void promptNamesWhosePassword_data();
    void promptNamesWhosePassword();
    void pipedInputReachesTheCommand_data();
    void pipedInputReachesTheCommand();
    void outputPipeClosedEndsTheCommand();
    void processLimitNamed();
    void killedMidRunLeavesNothing_data();
    void killedMidRunLeavesNothing();
    void typedKeysAndTerminalSizeReachTheCommand();
    void suspendedAndResumedFromTheShell_data();
    void suspendedAndResumedFromTheShell();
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
    // The environment that the fake su and the program need.
    QList<QByteArray> environment(const QList<QByteArray> &env) const;
    // The same on top of this process's environment, for QProcess.
    QProcessEnvironment processEnvironment(const QList<QByteArray> &env) const;

    std::unique_ptr<TestUtil::FakeSu> m_su;
};

void CliTest::init()
{
    m_su.reset();
    m_su.reset(new TestUtil::FakeSu(password, "su", STUB_PATH));
}

QList<QByteArray> CliTest::environment(const QList<QByteArray> &env) const
{
    return QList<QByteArray>{m_su->passwordEntry(), "WAYLAND_DISPLAY=veltosu-test", "DISPLAY="} + env;
}

QProcessEnvironment CliTest::processEnvironment(const QList<QByteArray> &env) const
{
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    for (const QByteArray &entry : environment(env)) {
        const int eq = entry.indexOf('=');
        all.insert(QString::fromLocal8Bit(entry.left(eq)), QString::fromLocal8Bit(entry.mid(eq + 1)));
    }
    return all;
}

bool CliTest::start(PtyProcess &p, QList<QByteArray> args, const QList<QByteArray> &env) const
{
    if (!args.contains("-u")) {
        args = QList<QByteArray>{"-u", self()} + args;
    }
    p.setEnvironment(environment(env));
    if (env.contains("VELTO_IGNORE_SIGCHLD=1")) {
        return p.exec("env", QList<QByteArray>{"--ignore-signal=CHLD", CLI_PATH} + args) == 0;
    }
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
    QTest::addColumn<QList<QByteArray>>("args"); // "MARKER" stands for the marker file
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output"); // a part of it
    QTest::addColumn<int>("marker");

    const QList<QByteArray> noPrompt{"FAKESU_PROMPT="};
    const QList<QByteArray> prompt{"FAKESU_PROMPT=Password: "};
    QTest::newRow("the command's exit status") << QList<QByteArray>{"--", "sh", "-c", "exit 5"} << noPrompt << 5
                                               << QByteArray() << int(AnyMarker);
    QTest::newRow("one command line") << QList<QByteArray>{"-c", "echo hi; exit 4"} << noPrompt << 4
                                      << QByteArray("hi\n") << int(AnyMarker);
    QTest::newRow("words quoted safely")
        << QList<QByteArray>{"--", "printf", "%s|", "a b", "it's", "$HOME", "`x`;"} << noPrompt << 0
        << QByteArray("a b|it's|$HOME|`x`;|") << int(AnyMarker);
    // As sudo does: "veltosu ls -l" runs "ls -l".
    QTest::newRow("options end at the command's first word")
        << QList<QByteArray>{"printf", "%s|", "-l", "-n", "--", "--help"} << noPrompt << 0
        << QByteArray("-l|-n|--|--help|") << int(AnyMarker);
    // (Read by the command itself: a shell blocks them all while it forks.)
    QTest::newRow("the command starts with no signal blocked or ignored")
        << QList<QByteArray>{"-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"} << noPrompt << 0
        << QByteArray("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000") << int(AnyMarker);
    // GNU make ignores the C library's own first signal in what it runs;
    // the C library's sigaction() cannot set it back.
    QTest::newRow("the command starts with no signal ignored, under make")
        << QList<QByteArray>{"-c", "exec grep -E '^SigIgn' /proc/self/status"} << (noPrompt + QList<QByteArray>{"VELTO_IGNORE_RESERVED=1"})
        << 0 << QByteArray("SigIgn:\t0000000000000000") << int(AnyMarker);
    QTest::newRow("check, no password needed") << QList<QByteArray>{"--check"} << noPrompt << 0
                                               << QByteArray("No password is needed.\n") << int(AnyMarker);
    QTest::newRow("check, a password needed")
        << QList<QByteArray>{"--check"} << prompt << 1 << QByteArray("A password is needed.\n") << int(AnyMarker);

    // -n never asks, and runs the command when no password is needed.
    QTest::newRow("-n, no password needed") << QList<QByteArray>{"-n", "--", "touch", "MARKER"} << noPrompt << 0
                                            << QByteArray() << int(Ran);
    QTest::newRow("-n, a password needed")
        << QList<QByteArray>{"--non-interactive", "--", "touch", "MARKER"} << prompt << 119
        << QByteArray("veltosu: a password is needed, and -n does not let it be asked for\n") << int(NotRun);

    // Usage errors, said before anything is asked or run.
    QTest::newRow("--keep 60 -- touch") << QList<QByteArray>{"--keep", "60", "--", "touch", "MARKER"} << prompt << 125
                                        << QByteArray("--keep=60") << int(NotRun);
    QTest::newRow("--keep=0") << QList<QByteArray>{"--keep=0", "--", "touch", "MARKER"} << prompt << 125
                              << QByteArray("--keep takes a number of seconds above 0") << int(NotRun);
    QTest::newRow("unknown option") << QList<QByteArray>{"--bogus", "--", "touch", "MARKER"} << prompt << 125
                                    << QByteArray("veltosu: unknown or ambiguous option --bogus") << int(NotRun);
    QTest::newRow("unknown letter") << QList<QByteArray>{"-x", "true"} << prompt << 125
                                    << QByteArray("veltosu: unknown option -x") << int(AnyMarker);
    QTest::newRow("value missing") << QList<QByteArray>{"-c"} << prompt << 125 << QByteArray("-c needs a value")
                                   << int(AnyMarker);
    QTest::newRow("value to a flag") << QList<QByteArray>{"--check=1"} << prompt << 125
                                     << QByteArray("--check takes no value") << int(AnyMarker);
    QTest::newRow("no command") << QList<QByteArray>{} << noPrompt << 125 << QByteArray("veltosu: no command given")
                                << int(AnyMarker);
    QTest::newRow("bad priority") << QList<QByteArray>{"-p", "101", "-c", "true"} << noPrompt << 125
                                  << QByteArray("veltosu: the priority must be") << int(AnyMarker);
    QTest::newRow("both forms of the command") << QList<QByteArray>{"-c", "true", "--", "true"} << noPrompt << 125
                                               << QByteArray("not both") << int(AnyMarker);
    QTest::newRow("-K with a command") << QList<QByteArray>{"-K", "touch", "MARKER"} << noPrompt << 125
                                       << QByteArray("-K runs nothing") << int(NotRun);
    QTest::newRow("-v with a command") << QList<QByteArray>{"-v", "touch", "MARKER"} << noPrompt << 125
                                       << QByteArray("-v runs nothing") << int(NotRun);
    QTest::newRow("-s with -i") << QList<QByteArray>{"-s", "-i"} << noPrompt << 125
                                << QByteArray("-s and -i do not go together") << int(AnyMarker);

    // The options that run nothing.
    QTest::newRow("-V") << QList<QByteArray>{"-V"} << noPrompt << 0 << QByteArray("veltosu ") << int(AnyMarker);
    QTest::newRow("--help lists the statuses") << QList<QByteArray>{"--help"} << noPrompt << 0
                                               << QByteArray("  118  cancelled") << int(AnyMarker);
    QTest::newRow("-K without a daemon") << QList<QByteArray>{"-K"} << noPrompt << 0 << QByteArray()
                                         << int(AnyMarker);
    QTest::newRow("-v without a display") << QList<QByteArray>{"-v"} << prompt << 125
                                          << QByteArray("so the password cannot be kept") << int(AnyMarker);

    // -s and -i run the target's shell from the user database.
    const QByteArray shell = selfEntry(6);
    if (!shell.isEmpty() && !shell.endsWith("nologin") && !shell.endsWith("false")) {
        QTest::newRow("-s") << QList<QByteArray>{"-s", "-c", "echo \"shell=$0\""} << noPrompt << 0
                            << "shell=" + shell + "\n" << int(AnyMarker);
        QTest::newRow("-i") << QList<QByteArray>{"-i", "pwd"} << noPrompt << 0 << selfEntry(5) + "\n"
                            << int(AnyMarker);
    }

    // Each reason has its status, and the peer's words are shown.
    // For root, as doas serves root only: any other target goes through su.
    QTest::newRow("super-user command not found")
        << QList<QByteArray>{"-u", "root", "-c", "true"} << QList<QByteArray>{"FAKESU_PROMPT=", "VELTO_NOT_FOUND=1"}
        << 127
        << QByteArray("veltosu: super-user command not found: doas\n") << int(AnyMarker);
    // A configured command that cannot run, said before anything is asked.
    QTest::newRow("configured command missing")
        << QList<QByteArray>{"-c", "touch MARKER"} << QList<QByteArray>{"FAKESU_PROMPT=Password: ", "VELTO_COMMAND=/nonexistent/su"}
        << 127 << QByteArray("veltosu: super-user command not found: /nonexistent/su: No such file or directory\n")
        << int(NotRun);
    QTest::newRow("configured command not executable")
        << QList<QByteArray>{"-c", "touch MARKER"} << QList<QByteArray>{"FAKESU_PROMPT=Password: ", "VELTO_COMMAND=/etc/passwd"}
        << 127 << QByteArray("veltosu: super-user command not found: /etc/passwd: Permission denied\n") << int(NotRun);
    QTest::newRow("command longer than the stub takes")
        << QList<QByteArray>{"-c", "touch MARKER; : " + QByteArray(9000, 'x')} << prompt << 125
        << QByteArray("veltosu: conversation failed: the command is longer than the 8190 bytes") << int(NotRun);
    // The launcher's ignored SIGCHLD would lose the super-user command's status.
    QTest::newRow("SIGCHLD ignored by the launcher")
        << QList<QByteArray>{"--", "sh", "-c", "exit 5"} << QList<QByteArray>{"FAKESU_PROMPT=", "VELTO_IGNORE_SIGCHLD=1"}
        << 5 << QByteArray() << int(AnyMarker);
    QTest::newRow("not allowed")
        << QList<QByteArray>{"-c", "true"}
        << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=u is not in the sudoers file.  This incident will be reported."}
        << 123 << QByteArray("veltosu: not allowed: u is not in the sudoers file.  This incident will be reported.\n")
        << int(AnyMarker);
    QTest::newRow("account unusable") << QList<QByteArray>{"-c", "true"}
                                      << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=This account is currently not available."}
                                      << 122 << QByteArray("veltosu: account unusable: This account is currently not available.\n")
                                      << int(AnyMarker);
    QTest::newRow("unknown user") << QList<QByteArray>{"-c", "true"}
                                  << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=doas: unknown user"} << 121
                                  << QByteArray("veltosu: unknown user: doas: unknown user\n") << int(AnyMarker);
    QTest::newRow("stub not found") << QList<QByteArray>{"-c", "true"}
                                    << QList<QByteArray>{"FAKESU_PROMPT=", "VELTO_NO_STUB=1"} << 120
                                    << QByteArray("veltosu: stub not found: ") << int(AnyMarker);
    QTest::newRow("words it does not know") << QList<QByteArray>{"-c", "true"}
                                            << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=something odd"} << 125
                                            << QByteArray("veltosu: conversation failed: something odd\n")
                                            << int(AnyMarker);
}

void CliTest::runs()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QList<QByteArray>, env);
    QFETCH(int, status);
    QFETCH(QByteArray, output);
    QFETCH(int, marker);

    if (env.contains("VELTO_NOT_FOUND=1")) {
        // No configured command and nothing on the search path.
        m_su->config().setSuperUserConfig("super-user-command=doas\nveltosu_stub_path=" STUB_PATH "\n");
        env << "PATH=" + m_su->path().toLocal8Bit();
    }
    for (const QByteArray &entry : qAsConst(env)) {
        if (entry.startsWith("VELTO_COMMAND=")) {
            m_su->config().setSuperUserConfig("super-user-command=su\ncommand=" + entry.mid(14)
                                              + "\nveltosu_stub_path=" STUB_PATH "\n");
        }
    }
    if (env.contains("VELTO_NO_STUB=1")) {
        m_su->config().setSuperUserConfig("super-user-command=su\ncommand=" FAKESU_PATH
                                          "\nveltosu_stub_path=/nonexistent/veltosu_stub\n");
    }
    const QByteArray markerFile = QFile::encodeName(m_su->filePath(QStringLiteral("marker")));
    for (QByteArray &arg : args) {
        arg.replace("MARKER", markerFile);
    }
    const IgnoredWhileRunning ignored(env.contains("VELTO_IGNORE_RESERVED=1") ? SIGRTMIN - 2 : 0);
    const Result r = run(args, env);
    QVERIFY2(r.status == status, qPrintable(QStringLiteral("status %1: %2").arg(r.status).arg(QString::fromLocal8Bit(r.output))));
    QVERIFY2(r.output.contains(output), r.output.constData());
    if (marker != AnyMarker) {
        QVERIFY2(QFile::exists(QFile::decodeName(markerFile)) == (marker == Ran),
                 marker == Ran ? "the command did not run" : "the command ran");
    }
    if (marker == NotRun) {
        QCOMPARE(r.prompts, 0); // nothing was asked either
    }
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
    QTest::newRow("input ends") << QList<QByteArray>{"\x04"} << 119
                                << QByteArray("veltosu: a password is needed, and the input ended before one was typed\n");
    QTest::newRow("too long") << QList<QByteArray>{QByteArray(1100, 'x')} << 119
                              << QByteArray("veltosu: the answer is too long\n");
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
    QCOMPARE(file.readAll().count('\n'), qBound(1, answers.size(), 3));
}

// Without a terminal a needed password cannot be read: 119, nothing waits.
void CliTest::noTerminalForThePassword()
{
    QProcess cli;
    cli.setProcessEnvironment(processEnvironment({"FAKESU_PROMPT=Password: "}));
    cli.setStandardInputFile(QProcess::nullDevice());
    // In a session of its own the program has no controlling terminal.
    cli.start(QStringLiteral("setsid"), {QStringLiteral("-w"), QStringLiteral(CLI_PATH), QStringLiteral("-u"),
                                         QString::fromLocal8Bit(self()), QStringLiteral("-c"), QStringLiteral("true")});
    QVERIFY2(cli.waitForFinished(20000), "veltosu waited for a password");
    QCOMPARE(cli.exitCode(), 119);
    QCOMPARE(cli.readAllStandardError(),
             QByteArray("veltosu: a password is needed, and there is no terminal to read it from\n"));
}

void CliTest::signalsReachTheCommand_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGQUIT") << int(SIGQUIT);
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
    // The command's own status: 128 + the signal that ended it, the
    // termination ones passed on as SIGTERM.
    const int passed = sig == SIGINT || sig == SIGQUIT ? sig : SIGTERM;
    QVERIFY2(status == 128 + passed, QByteArray::number(status).constData());
    QVERIFY2(!TestUtil::processExists(command), "the command is still running");
}

void CliTest::commandCatchesTheInterrupt_data()
{
    QTest::addColumn<bool>("typed"); // Ctrl-C at the terminal, or SIGINT to veltosu
    QTest::newRow("Ctrl-C typed") << true;
    QTest::newRow("SIGINT to veltosu") << false;
}

// A command that catches the interrupt and exits by itself gives its own status.
void CliTest::commandCatchesTheInterrupt()
{
    QFETCH(bool, typed);

    PtyProcess p;
    QVERIFY(start(p, {"-c", "trap 'echo caught; exit 3' INT; echo ready; while :; do sleep 0.05; done"},
                  {"FAKESU_PROMPT="}));
    QByteArray output;
    QVERIFY2(readUntil(p, "ready\n", &output), output.constData());
    if (typed) {
        p.writeLine("\x03", false);
    } else {
        ::kill(p.pid(), SIGINT);
    }
    QVERIFY2(readUntil(p, "caught", &output), output.constData());
    while (!p.readLine(true).isNull()) {
    }
    QCOMPARE(p.waitForChild(), 3);
}

void CliTest::signalCancelsTheConversation_data()
{
    QTest::addColumn<int>("sig");
    QTest::addColumn<QByteArray>("stall"); // empty: none, the signal comes at our prompt
    QTest::addColumn<bool>("answered");
    QTest::newRow("SIGINT, before the prompt") << int(SIGINT) << QByteArray("FAKESU_STALL=30") << false;
    QTest::newRow("SIGTERM, before the prompt") << int(SIGTERM) << QByteArray("FAKESU_STALL=30") << false;
    QTest::newRow("SIGTERM, at the prompt") << int(SIGTERM) << QByteArray() << false;
    QTest::newRow("SIGINT, after the password") << int(SIGINT) << QByteArray("FAKESU_HANG=30") << true;
}

void CliTest::signalCancelsTheConversation()
{
    QFETCH(int, sig);
    QFETCH(QByteArray, stall);
    QFETCH(bool, answered);

    const QString pidFile = m_su->filePath(QStringLiteral("pid"));
    PtyProcess p;
    QList<QByteArray> env{"FAKESU_PROMPT=Password: ", "FAKESU_PIDFILE=" + pidFile.toLocal8Bit()};
    if (!stall.isEmpty()) {
        env << stall;
    }
    QVERIFY(start(p, {"-c", "echo ran"}, env));
    if (stall.isEmpty() || answered) {
        const QByteArray prompt = p.readLine(true);
        QVERIFY2(prompt.startsWith("[veltosu] "), prompt.constData());
        QCOMPARE(p.waitSlave(), 0);
        if (answered) {
            p.writeLine(password, true);
        }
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

// Ctrl-C typed at the prompt cancels: 118, and the terminal echoes again.
void CliTest::interruptAtThePrompt()
{
    PtyProcess p;
    QVERIFY(start(p, {"-c", "echo ran"}, {"FAKESU_PROMPT=Password: "}));
    QByteArray prompt;
    CliRun::interruptAtThePrompt(p, &prompt);
}

void CliTest::stoppedAtThePromptKeepsEchoOff()
{
    PtyProcess p;
    QVERIFY(start(p, {"-c", "echo ran; exit 6"}, {"FAKESU_PROMPT=Password: "}));
    const QByteArray prompt = p.readLine(true);
    QVERIFY2(prompt.startsWith("[veltosu] "), prompt.constData());
    QCOMPARE(p.waitSlave(), 0);

    // Stopped while the password is typed, then continued: the prompt comes
    // again on a line of its own, with echo off again before the password is
    // typed. (A session leader with no terminal job control is not really
    // stopped; a SIGCONT sent at once would take the pending stop away, so it
    // comes only after the new prompt, for where it was.)
    ::kill(p.pid(), SIGTSTP);
    QVERIFY2(PtyProcess::waitMS(p.fd(), 5000) > 0, "the prompt was not asked again");
    ::kill(p.pid(), SIGCONT);
    QCOMPARE(p.readLine(true), QByteArray()); // the end of the line of the first prompt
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
    QTest::addColumn<QByteArray>("peerPrompt");
    QTest::addColumn<QByteArray>("asked");

    const QByteArray me = self();
    const QByteArray plain = "Password: ";
    QTest::newRow("su to root") << QByteArray("su") << QList<QByteArray>{"-u", "root"} << plain << QByteArray("root");
    QTest::newRow("su to another user") << QByteArray("su") << QList<QByteArray>{"-u", "bob"} << plain
                                        << QByteArray("bob");
    QTest::newRow("su to another user, priority 60")
        << QByteArray("su") << QList<QByteArray>{"-u", "bob", "-p", "60"} << plain << QByteArray("root");
    QTest::newRow("su to oneself") << QByteArray("su") << QList<QByteArray>{"-u", me} << plain << me;
    QTest::newRow("su to oneself, real-time") << QByteArray("su") << QList<QByteArray>{"-u", me, "-r"} << plain
                                              << QByteArray("root");
    QTest::newRow("sudo to root") << QByteArray("sudo") << QList<QByteArray>{"-u", "root"} << plain << me;
    QTest::newRow("doas to root, priority 60") << QByteArray("doas") << QList<QByteArray>{"-u", "root", "-p", "60"}
                                               << plain << me;
    // Where the peer's own prompt names the account, that is the one.
    QTest::newRow("sudo with rootpw") << QByteArray("sudo") << QList<QByteArray>{"-u", "root"}
                                      << QByteArray("[sudo] password for root: ") << QByteArray("root");
    QTest::newRow("sudo with targetpw") << QByteArray("sudo") << QList<QByteArray>{"-u", "root"}
                                        << QByteArray("[sudo] password for nina: ") << QByteArray("nina");
    QTest::newRow("doas") << QByteArray("doas") << QList<QByteArray>{"-u", "root"}
                          << QByteArray("\\rdoas (nina@host) password: ") << QByteArray("nina");
    QTest::newRow("a name that is not plain")
        << QByteArray("sudo") << QList<QByteArray>{"-u", "root"} << QByteArray("[sudo] password for a\\033[2Jb: ")
        << me;
}

void CliTest::promptNamesWhosePassword()
{
    QFETCH(QByteArray, command);
    QFETCH(QList<QByteArray>, args);
    QFETCH(QByteArray, peerPrompt);
    QFETCH(QByteArray, asked);

    m_su->config().setSuperUserConfig("super-user-command=" + command + "\ncommand=" FAKESU_PATH
                                 "\nveltosu_stub_path=" STUB_PATH "\n");
    PtyProcess p;
    QVERIFY(start(p, args + QList<QByteArray>{"-c", "true"}, {"FAKESU_PROMPT=" + peerPrompt}));
    const QByteArray prompt = p.readLine(true);
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
    QCOMPARE(prompt, "[veltosu] password for " + asked + ": ");
}

void CliTest::pipedInputReachesTheCommand_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("a line") << QByteArray("hi\n") << QByteArray("hi\n");
    QTest::newRow("no final newline") << QByteArray("a\nb") << QByteArray("a\nb");
    QTest::newRow("nothing") << QByteArray() << QByteArray();
    QTest::newRow("many lines") << QByteArray("line\n").repeated(20000) << QByteArray("line\n").repeated(20000);
    // What a terminal's line discipline would act on: signal, flow control
    // and editing keys, end-of-file and quoting bytes.
    const QByteArray keys("a\x03" "b\x13" "c\x7f" "d\x15" "e\x17" "f\x04" "g\x16" "h\x1c" "i\x11" "j\r\n");
    QTest::newRow("the terminal's keys") << keys << keys;
    QTest::newRow("a 5000-byte line without a newline") << QByteArray(5000, 'x') << QByteArray(5000, 'x');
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
              {QStringLiteral("-u"), QString::fromLocal8Bit(self()), QStringLiteral("--"), QStringLiteral("cat")});
    QVERIFY(cli.waitForStarted());
    cli.write(input);
    cli.closeWriteChannel();
    QVERIFY2(cli.waitForFinished(20000), "veltosu did not end at the end of its input");
    QCOMPARE(cli.exitCode(), 0);
    QCOMPARE(cli.readAllStandardOutput(), output);
}

// veltosu -- yes | head -n 1: once the reader has gone, the command is
// ended, as a command writing to the pipe itself would be.
void CliTest::outputPipeClosedEndsTheCommand()
{
    QProcess cli;
    cli.setProcessEnvironment(processEnvironment({"FAKESU_PROMPT="}));
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("\"$0\" -u \"$1\" -- yes | head -n 1"),
                                     QStringLiteral(CLI_PATH), QString::fromLocal8Bit(self())});
    QVERIFY2(cli.waitForFinished(20000), "veltosu went on writing to a pipe that nobody reads");
    QCOMPARE(cli.readAllStandardOutput(), QByteArray("y\n"));
}

/*
 * prlimit --nproc: whether the limit stops the CLI's own thread or the
 * super-user command's process, veltosu says so by name, never crashes
 * and never gives a bare failure.
 */
void CliTest::processLimitNamed()
{
    const QByteArray named = "veltosu: conversation failed: cannot start a process: resource limit\n";
    QString skip;
    const QList<TestUtil::LimitedRun> runs =
        TestUtil::processLimitRuns(QStringLiteral(CLI_PATH), {QStringLiteral("-n"), QStringLiteral("--"), QStringLiteral("true")}, named, &skip);
    if (!skip.isEmpty()) {
        QSKIP(qPrintable(skip));
    }
    int namedRuns = 0;
    for (const TestUtil::LimitedRun &run : runs) {
        QVERIFY2(!run.crashed, qPrintable(QStringLiteral("limit %1: crashed: %2").arg(run.limit).arg(QString::fromLocal8Bit(run.errors))));
        if (run.errors == named) {
            QCOMPARE(run.exitCode, 125);
            ++namedRuns;
        } else {
            QVERIFY2(!run.errors.contains("conversation failed"), run.errors.constData());
        }
    }
    QVERIFY2(namedRuns > 0, "no run met the limit");
}

void CliTest::killedMidRunLeavesNothing_data()
{
    TestUtil::fakeSuCutRows();
}

// kill -9 of veltosu while its command runs: nothing of the run is left
// after 3 s, and the rest of the command line does not run.
void CliTest::killedMidRunLeavesNothing()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, shape);

    TestUtil::MarkedRun marked;
    PtyProcess p;
    QVERIFY(start(p, {"-c", marked.command(shape)}, QList<QByteArray>{"FAKESU_PROMPT="} + env));
    QVERIFY2(marked.startsWithin(20000), "the command did not start");
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
    QString why;
    QVERIFY2(marked.goneWithin(3000, &why), qPrintable(why));
}

// At a terminal: typed keys go to the command and show as the command's
// terminal has it set, and the size goes too, and follows a change.
void CliTest::typedKeysAndTerminalSizeReachTheCommand()
{
    PtyProcess p;
    p.setWindowSize(33, 101);
    QVERIFY(start(p, {"-c", "stty size; echo ready; head -n 1; stty size; stty -echo; echo quiet; head -n 1; stty echo"},
                  {"FAKESU_PROMPT=Password: "}));
    QByteArray output;
    for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
        output += line + '\n';
        if (line.startsWith("[veltosu] ")) {
            p.waitSlave();
            p.writeLine(password, true);
        } else if (line == "ready") {
            p.setWindowSize(40, 120); // veltosu is told with SIGWINCH, before the line comes
            p.writeLine("typed", true);
        } else if (line == "quiet") {
            p.writeLine("hidden", true);
        }
    }
    QCOMPARE(p.waitForChild(), 0);
    QVERIFY2(output.contains("33 101\n"), output.constData());
    // Once by the terminal's echo, once by head; then only by head.
    QVERIFY2(output.endsWith("ready\ntyped\ntyped\n40 120\nquiet\nhidden\n"), output.constData());
}

void CliTest::suspendedAndResumedFromTheShell_data()
{
    QTest::addColumn<bool>("ownSession"); // the stub in a session of its own, as util-linux su runs it
    QTest::newRow("the stub at the terminal") << false;
    QTest::newRow("the stub in a session of its own") << true;
}

/*
 * In an interactive shell: Ctrl-Z stops the command and veltosu, the shell
 * has its terminal back as it was, and fg goes on with both. Where the
 * stub runs in a session of its own no key reaches it, and Ctrl-Z is left
 * to the peer, as with su itself.
 */
void CliTest::suspendedAndResumedFromTheShell()
{
    QFETCH(bool, ownSession);

    QList<QByteArray> env = environment({"FAKESU_PROMPT=Password: "});
    if (ownSession) {
        env << "FAKESU_SETSID=1";
    }
    CliRun::suspendAndResume(QByteArray(CLI_PATH) + " -u " + self(), env, password, !ownSession);
}

void CliTest::overSsh_data()
{
    QTest::addColumn<QList<QByteArray>>("settings"); // FAKESSH_*
    QTest::addColumn<QList<QByteArray>>("answers"); // typed at each prompt, in turn
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<QByteArray>>("shown"); // the prompts, after "[veltosu] "; a host key's question as it is
    QTest::addColumn<QByteArray>("output"); // a piece of the output; the report of a failure

    const QByteArray ours = "password for " + self() + "@host: ";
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
