// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "clirun.h"
#include "daemonharness.h"
#include "fakesu.h"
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

private:
    using Result = CliRun::Result;
    // Runs the CLI on a terminal as the caller, answering each password
    // prompt with the next of @p answers (none left: the run is ended).
    // A non-null @p input is piped into the CLI's standard input.
    Result run(const QList<QByteArray> &args, QList<QByteArray> answers = {},
               const QList<QByteArray> &env = {}, const QByteArray &input = QByteArray()) const;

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

CliKeepTest::Result CliKeepTest::run(const QList<QByteArray> &args, QList<QByteArray> answers,
                                     const QList<QByteArray> &env, const QByteArray &input) const
{
    PtyProcess p;
    p.setEnvironment(QList<QByteArray>{m_su->passwordEntry(),
                                       "FAKESU_PROMPT=Password: ", "DISPLAY=" + m_x.displayName().toLocal8Bit(),
                                       "XAUTHORITY=" + QFile::encodeName(m_x.clientAuthFile()),
                                       "XDG_RUNTIME_DIR=" + QFile::encodeName(m_daemon->runtimeDir()),
                                       "VELTOSUD_PROGRAM=" VELTOSUD_PATH}
                     + env + QList<QByteArray>{"INPUT=" + input});
    const QList<QByteArray> cli = QList<QByteArray>{"-u", self()} + args;
    const int started = input.isNull()
        ? p.exec(CLI_PATH, cli)
        : p.exec("/bin/sh", QList<QByteArray>{"-c", "printf '%s' \"$INPUT\" | \"$@\"", "sh", CLI_PATH} + cli);
    if (started < 0) {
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

QTEST_GUILESS_MAIN(CliKeepTest)
#include "tst_cli_keep.moc"
