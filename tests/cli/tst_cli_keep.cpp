// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "clirun.h"
#include "daemonharness.h"
#include "fakesu.h"
#include "markedrun.h"
#include "memscan.h"
#include "ptyprocess.h"
#include "testutil.h"
#include "veltosuclient.h"
#include "veltouser_p.h"
#include "xvfb.h"

#include <QTest>

#include <memory>

using namespace VeltoSu;
using DaemonTest::waitFor;

namespace {

const QByteArray password = "keep-Pa55word";

QByteArray self()
{
    return QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName());
}

}

/*
 * veltosu --keep, -k and --host with the fake su, against the real daemon
 * (started by the CLI itself) on a private X server.
 */
class CliKeepTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void secondRunAsksNothing();
    void validateKeepsAndRunsNothing();
    void wrongPasswordNotKept();
    void refusedKeptPasswordDropped();
    void expiredPasswordAskedAgain();
    void outputByteForByte();
    void inputReachesCommand();
    void withoutDisplayRunsDirectly();
    void outputReaderGone();
    void passwordGoneOnceHandedOn_data();
    void passwordGoneOnceHandedOn();
    void killedMidRunLeavesNothing_data();
    void killedMidRunLeavesNothing();

private:
    using Result = CliRun::Result;
    // Runs the CLI on a terminal as the caller, answering each password
    // prompt with the next of @p answers (none left: the run is ended).
    // A non-null @p input is piped into the CLI's standard input.
    Result run(const QList<QByteArray> &args, QList<QByteArray> answers = {},
               const QList<QByteArray> &env = {}, const QByteArray &input = QByteArray()) const;
    // What the CLI's environment holds, with @p env.
    QList<QByteArray> environment(const QList<QByteArray> &env = {}) const;
    // Starts the CLI on the terminal of @p p as run() does; false when it cannot.
    bool start(PtyProcess &p, const QList<QByteArray> &args, const QList<QByteArray> &env = {},
               const QByteArray &input = QByteArray()) const;

    XvfbServer m_x;
    std::unique_ptr<DaemonTest::Daemon> m_daemon; // the runtime directory, and stopping what the CLI started
    std::unique_ptr<TestUtil::FakeSu> m_su;
};

void CliKeepTest::initTestCase()
{
    QVERIFY2(m_x.start(), qPrintable(m_x.error()));
}

void CliKeepTest::init()
{
    m_daemon = std::make_unique<DaemonTest::Daemon>();
    m_su = std::make_unique<TestUtil::FakeSu>(password, "su", STUB_PATH);
}

void CliKeepTest::cleanup()
{
    m_daemon.reset(); // stops the daemon by its pid
    m_su.reset();
}

QList<QByteArray> CliKeepTest::environment(const QList<QByteArray> &env) const
{
    return QList<QByteArray>{m_su->passwordEntry(),
                             "FAKESU_PROMPT=Password: ",
                             "DISPLAY=" + m_x.displayName().toLocal8Bit(),
                             "XAUTHORITY=" + QFile::encodeName(m_x.clientAuthFile()),
                             "XDG_RUNTIME_DIR=" + QFile::encodeName(m_daemon->runtimeDir()),
                             "VELTOSUD_PROGRAM=" VELTOSUD_PATH}
        + env;
}

bool CliKeepTest::start(PtyProcess &p, const QList<QByteArray> &args, const QList<QByteArray> &env,
                        const QByteArray &input) const
{
    p.setEnvironment(environment(env) + QList<QByteArray>{"INPUT=" + input});
    const QList<QByteArray> cli = QList<QByteArray>{"-u", self()} + args;
    const int started = input.isNull()
        ? p.exec(CLI_PATH, cli)
        : p.exec("/bin/sh", QList<QByteArray>{"-c", "printf '%s' \"$INPUT\" | \"$@\"", "sh", CLI_PATH} + cli);
    return started == 0;
}

CliKeepTest::Result CliKeepTest::run(const QList<QByteArray> &args, QList<QByteArray> answers,
                                     const QList<QByteArray> &env, const QByteArray &input) const
{
    PtyProcess p;
    if (!start(p, args, env, input)) {
        return Result();
    }
    return CliRun::converse(p, answers, CliRun::EndTheRun);
}

void CliKeepTest::secondRunAsksNothing()
{
    const QList<QByteArray> cmd{"--keep", "-c", "echo ran; exit 6"};
    Result r = run(cmd, {password});
    QCOMPARE(r.status, 6);
    QCOMPARE(r.prompts, 1);
    QVERIFY2(r.output.contains("ran\n"), r.output.constData());

    r = run(cmd);
    QVERIFY2(r.status == 6 && r.prompts == 0, r.output.constData());
    QVERIFY2(r.output.contains("ran\n"), r.output.constData());

    QCOMPARE(run({"-k"}).status, 0);
    r = run(cmd, {password});
    QVERIFY2(r.status == 6 && r.prompts == 1, "after -k the password is asked for again");
}

void CliKeepTest::validateKeepsAndRunsNothing()
{
    Result r = run({"-n", "--keep", "-c", "true"});
    QVERIFY2(r.status == 119 && r.prompts == 0, "-n asked, or ran without the password");
    r = run({"-v"}, {password});
    QVERIFY2(r.status == 0 && r.prompts == 1, r.output.constData());
    QVERIFY2(!r.output.contains("ran"), r.output.constData());
    r = run({"-v"});
    QVERIFY2(r.status == 0 && r.prompts == 0, "-v asked again for a kept password");
    r = run({"--keep", "-c", "echo ran; exit 6"});
    QVERIFY2(r.status == 6 && r.prompts == 0, r.output.constData());
    QCOMPARE(run({"-K"}).status, 0);
    r = run({"-n", "-v"});
    QVERIFY2(r.status == 119 && r.prompts == 0, "-K kept the password");
}

void CliKeepTest::wrongPasswordNotKept()
{
    const QList<QByteArray> cmd{"--keep", "-c", "echo ran"};
    Result r = run(cmd, {"wrong", "wrong", "wrong"});
    QCOMPARE(r.status, 126);
    QVERIFY2(r.output.contains("veltosu: wrong password\n"), r.output.constData());
    r = run(cmd, {"wrong", password});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.prompts, 2);
    QVERIFY2(r.output.contains("veltosu: wrong password, try again\n"), r.output.constData());
}

void CliKeepTest::refusedKeptPasswordDropped()
{
    const QList<QByteArray> cmd{"--keep", "-c", "echo ran"};
    QCOMPARE(run(cmd, {password}).status, 0);
    m_su->setPassword("changed-meanwhile");
    const Result r = run(cmd, {"changed-meanwhile"});
    QVERIFY2(r.output.contains("veltosu: the kept password was refused\n"), r.output.constData());
    QCOMPARE(r.status, 0);
    QCOMPARE(r.prompts, 1);
}

void CliKeepTest::expiredPasswordAskedAgain()
{
    QCOMPARE(run({"--keep=1", "-c", "true"}, {password}).status, 0);
    TestUtil::EnvGuard display("DISPLAY", m_x.displayName().toLocal8Bit());
    TestUtil::EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(m_daemon->runtimeDir()));
    VeltosuClient client;
    // Asked without a password, the daemon runs with the kept one until it expires.
    QVERIFY(waitFor([&] { return client.exec("true", self()) == 0 && client.exitCode() == VeltosuClient::ExecNoPassword; },
                    4000));
    QCOMPARE(run({"--keep=1", "-c", "true"}, {password}).prompts, 1);
}

void CliKeepTest::outputByteForByte()
{
    // Every byte value but NUL, and lines that end in a carriage return or not at all.
    const QByteArray cmd = "printf 'a\\tb\\r\\n\\001\\177\\377 \\033[1mbold\\033[0m'; printf '%s' 'no end'";
    const Result direct = run({"-c", cmd}, {password});
    const Result kept = run({"--keep", "-c", cmd}, {password});
    const Result again = run({"--keep", "-c", cmd});
    QCOMPARE(direct.status, 0);
    QCOMPARE(direct.prompts, 1);
    QCOMPARE(again.prompts, 0);
    // What follows the prompt and the newline that ends the typed password.
    const auto body = [](const QByteArray &out) { return out.mid(out.indexOf(": \n") + 3); };
    QCOMPARE(body(kept.output), body(direct.output));
    QCOMPARE(again.output, body(direct.output));
}

void CliKeepTest::inputReachesCommand()
{
    // The daemon's run reads the CLI's input, and its end ends the command.
    const QList<QByteArray> cmd{"--keep", "--", "cat"};
    Result r = run(cmd, {password}, {}, "hi\n");
    QVERIFY2(r.status == 0 && r.prompts == 1, r.output.constData());
    QVERIFY2(r.output.endsWith("\nhi\n"), r.output.constData());
    r = run(cmd, {}, {}, "kept\nno end");
    QVERIFY2(r.status == 0 && r.prompts == 0, r.output.constData());
    QCOMPARE(r.output, QByteArray("kept\nno end"));
    r = run(cmd, {}, {}, "");
    QVERIFY2(r.status == 0 && r.output.isEmpty(), r.output.constData());
}

void CliKeepTest::withoutDisplayRunsDirectly()
{
    const Result r = run({"--keep", "-c", "echo ran"}, {password}, {"DISPLAY="});
    QCOMPARE(r.status, 0);
    QVERIFY2(r.output.startsWith("veltosu: no X display ($DISPLAY is not set), so the password cannot be kept; "
                                 "running directly\n"),
             r.output.constData());
    QVERIFY2(r.output.contains("ran\n"), r.output.constData());
}

// veltosu --keep -- yes | head -n 1: the command dies of SIGPIPE as the
// daemon's run passes its output on, and the status is 141, as a shell
// gives for a direct run.
void CliKeepTest::outputReaderGone()
{
    QCOMPARE(run({"--keep", "-c", "true"}, {password}).status, 0);
    PtyProcess shell;
    shell.setEnvironment(environment());
    QCOMPARE(shell.exec("/bin/sh", {"-c", "exec 3>&1; { \"$@\"; echo \"status=$?\" >&3; } | head -n 1", "sh", CLI_PATH, "-u",
                                    self(), "--keep", "--", "yes"}),
             0);
    const Result r = CliRun::converse(shell, {}, CliRun::EndTheRun);
    QVERIFY2(r.output == "y\nstatus=141\n", r.output.toPercentEncoding().constData());
}

void CliKeepTest::passwordGoneOnceHandedOn_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    const QByteArray command = "echo started; sleep 2";
    QTest::newRow("--keep, through the daemon") << QList<QByteArray>{"--keep", "-c", command};
    QTest::newRow("-k, forgetting first and running directly") << QList<QByteArray>{"-k", "-c", command};
}

/*
 * Once the typed password is handed on (to the daemon, or to the peer), the
 * CLI holds no piece of it while the command runs: in no readable region of
 * its memory, nor in a core of it with its registers.
 */
void CliKeepTest::passwordGoneOnceHandedOn()
{
    QFETCH(QList<QByteArray>, args);
    const QByteArray secret = MemScan::randomSecret(24);
    m_su->setPassword(secret);
    PtyProcess p;
    QVERIFY(start(p, args));
    QByteArray output;
    QVERIFY2(CliRun::readUntilAfter(p, QByteArray(), "[veltosu] ", &output), output.constData());
    QVERIFY(CliRun::readUntilAfter(p, "[veltosu] ", ": ", &output));
    CliRun::waitForEchoOff(p);
    p.writeLine(secret, true);
    QVERIFY2(CliRun::readUntilAfter(p, "[veltosu] ", "started", &output), output.constData());

    QString error;
    QStringList hits = MemScan::inProcess(p.pid(), secret, &error);
    if (!error.isEmpty()) {
        ::kill(p.pid(), SIGTERM);
        p.waitForChild();
        QSKIP(qPrintable(error));
    }
    QString why;
    const QByteArray image = MemScan::core(p.pid(), m_daemon->runtimeDir(), &why);
    if (image.isNull()) {
        qWarning("no core of the CLI: %s", qPrintable(why));
    }
    hits += MemScan::find(image, secret, QStringLiteral("core"));
    QCOMPARE(CliRun::converse(p, {}, CliRun::EndTheRun).status, 0);
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
}

void CliKeepTest::killedMidRunLeavesNothing_data()
{
    TestUtil::fakeSuCutRows();
}

// kill -9 of veltosu --keep while the daemon runs its command: the daemon
// loses the connection, and nothing of the run is left after 3 s.
void CliKeepTest::killedMidRunLeavesNothing()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, shape);

    TestUtil::MarkedRun marked;
    PtyProcess p;
    QVERIFY(start(p, {"--keep", "-c", marked.command(shape)}, env));
    QByteArray output;
    QVERIFY2(CliRun::readUntil(p, "[veltosu] password for ", &output), output.constData());
    CliRun::waitForEchoOff(p);
    p.writeLine(password, true);
    QVERIFY2(marked.startsWithin(20000), "the command did not start");
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
    QString why;
    QVERIFY2(marked.goneWithin(3000, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(CliKeepTest)
#include "tst_cli_keep.moc"
