// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "daemonharness.h"
#include "fakesudo.h"
#include "stubprocess.h"
#include "veltosuclient.h"
#include "veltouser_p.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>

using namespace DaemonTest;
using VeltoSu::VeltosuClient;
using TestUtil::EnvGuard;

namespace {

const QByteArray password = "right horse battery";
const QByteArray miniStub = MINISTUB_PATH;

using TestUtil::processesWith;

// A pipe whose read end collects what a command writes.
struct Output {
    Output() { (void)::pipe2(fds, O_CLOEXEC); }
    ~Output()
    {
        ::close(fds[0]);
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
    }
    QByteArray readAll()
    {
        ::close(fds[1]);
        fds[1] = -1;
        QByteArray out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) {
            out.append(buf, int(n));
        }
        return out;
    }
    int fds[2] = {-1, -1};
};

}

/*
 * EXEC through a real daemon and a fake super-user command that asks for
 * a password: the outcomes, the kept password, and a daemon that dies.
 */
class ExecTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void outcomes_data();
    void outcomes();
    void keptPasswordUsedAndForgotten();
    void callersLocaleNotTheDaemons();
    void clientsDescriptorsAreTheCommands();
    void checkRunsNothingAndKeeps();
    void daemonKilledDuringExec();
    void cancelFromAnotherThread();
    void outputReaderGone();
    void othersAnsweredWhileOneConverses();
    void repliesKeepTheOrderBehindExit_data();
    void repliesKeepTheOrderBehindExit();
    void questionAfterThePasswordFails();

private:
    bool startDaemon();

    std::unique_ptr<FakeSudo> m_sudo;
};

void ExecTest::init()
{
    m_sudo = std::make_unique<FakeSudo>(password);
}

void ExecTest::cleanup()
{
    m_sudo.reset();
}

bool ExecTest::startDaemon()
{
    DaemonOptions opt;
    opt.display = qgetenv("DISPLAY");
    return m_sudo->daemon().start(opt) == 0;
}

void ExecTest::outcomes_data()
{
    QTest::addColumn<QByteArray>("config"); // extra configuration lines; empty: none
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("pass"); // null: no PASS
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("user"); // the target

    const QByteArray root = "root";
    QTest::newRow("exit status") << QByteArray() << QByteArray("echo out; echo err >&2; exit 7") << password << 7
                                 << QByteArray("out\nerr\n") << root;
    QTest::newRow("success") << QByteArray() << QByteArray("true") << password << 0 << QByteArray() << root;
    QTest::newRow("no password known") << QByteArray() << QByteArray("true") << QByteArray()
                                       << int(VeltosuClient::ExecNoPassword) << QByteArray() << root;
    QTest::newRow("wrong password") << QByteArray() << QByteArray("true") << QByteArray("wrong")
                                    << int(VeltosuClient::ExecPasswordRefused) << QByteArray() << root;
    QTest::newRow("command's status 3, like su's own refusal")
        << QByteArray() << QByteArray("exit 3") << password << 3 << QByteArray() << root;
    // The stub tells a command ended by a signal as shells do: 128 + it. The
    // real stub takes the target's identity, which only root may change: the
    // target is the caller, through su.
    const QByteArray caller = QFile::encodeName(VeltoSu::VeltoUser(VeltoSu::VeltoUser::UseEffectiveUID).loginName());
    const QByteArray realStub = "command=" FAKESU_PATH "\nveltosu_stub_path=" STUB_PATH "\n";
    QTest::newRow("command ended by SIGTERM") << realStub << QByteArray("echo before; kill -TERM $$") << password
                                              << 128 + SIGTERM << QByteArray("before\n") << caller;
    QTest::newRow("command ended by SIGKILL")
        << realStub << QByteArray("kill -KILL $$") << password << 128 + SIGKILL << QByteArray() << caller;
    QTest::newRow("super-user command missing") << QByteArray("command=/nonexistent/sudo\n") << QByteArray("true")
                                                << password << int(VeltosuClient::ExecFailed) << QByteArray() << root;
}

void ExecTest::outcomes()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, pass);
    QFETCH(int, expected);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, user);

    if (!config.isEmpty()) {
        m_sudo->su().config().setSuperUserConfig("super-user-command=sudo\nveltosu_stub_path=" + miniStub + "\n"
                                                 + config);
    }
    QVERIFY(startDaemon());
    Output out;
    VeltosuClient client;
    client.setDescriptors(-1, out.fds[1], out.fds[1]);
    if (!pass.isNull()) {
        QCOMPARE(client.setPass(pass.constData(), 0), 0);
    }
    QCOMPARE(client.exec(command, user), 0);
    const int status = client.exitCode();
    QVERIFY2(status == expected, qPrintable(QStringLiteral("exit code %1, failure %2: %3")
                                                .arg(status)
                                                .arg(client.failure())
                                                .arg(QString::fromLocal8Bit(client.failureText()))));
    if (!output.isNull()) {
        QCOMPARE(out.readAll(), output);
    }
    if (expected == VeltosuClient::ExecNoPassword) {
        QCOMPARE(client.failureText(), QByteArray("[sudo] password for you:")); // the peer's prompt
    }
    QCOMPARE(client.exitCode(), expected); // asked again: the same answer
}

void ExecTest::keptPasswordUsedAndForgotten()
{
    QVERIFY(startDaemon());
    {
        VeltosuClient first;
        QCOMPARE(first.setPass(password.constData(), 300), 0);
        QCOMPARE(first.exec("exit 3", "root"), 0);
        QCOMPARE(first.exitCode(), 3);
    }
    VeltosuClient client;
    QCOMPARE(client.exec("exit 4", "root"), 0);
    QCOMPARE(client.exitCode(), 4); // the kept password answered the prompt
    QCOMPARE(client.delCommand("", "root"), 0);
    QCOMPARE(client.delCommand("", "root"), -1); // nothing left to forget
}

/*
 * The daemon was started by whoever came first; a later client's command
 * runs in that client's locale.
 */
void ExecTest::callersLocaleNotTheDaemons()
{
    const QByteArray caller = QFile::encodeName(VeltoSu::VeltoUser(VeltoSu::VeltoUser::UseEffectiveUID).loginName());
    m_sudo->su().config().setSuperUserConfig("super-user-command=sudo\ncommand=" FAKESU_PATH
                                             "\nveltosu_stub_path=" STUB_PATH "\n");
    TestUtil::EnvGuard daemonLang("LANG", "de_DE.UTF-8");
    TestUtil::EnvGuard daemonAll("LC_ALL", "de_DE.UTF-8");
    QVERIFY(startDaemon());
    TestUtil::EnvGuard lang("LANG", "fr_FR.UTF-8");
    TestUtil::EnvGuard messages("LC_MESSAGES", "C.UTF-8");
    TestUtil::EnvGuard all("LC_ALL", QByteArray(), false);
    Output out;
    VeltosuClient client;
    client.setDescriptors(-1, out.fds[1], out.fds[1]);
    QCOMPARE(client.setPass(password.constData(), 0), 0);
    QCOMPARE(client.exec("echo \"$LANG|$LC_MESSAGES|${LC_ALL-unset}\"", caller), 0);
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(out.readAll(), QByteArray("fr_FR.UTF-8|C.UTF-8|unset\n"));
}

// The client's input, output and errors are the command's own: every byte
// arrives as it was, and the errors stay apart from the output.
void ExecTest::clientsDescriptorsAreTheCommands()
{
    const QByteArray caller = QFile::encodeName(VeltoSu::VeltoUser(VeltoSu::VeltoUser::UseEffectiveUID).loginName());
    m_sudo->su().config().setSuperUserConfig("super-user-command=sudo\ncommand=" FAKESU_PATH
                                             "\nveltosu_stub_path=" STUB_PATH "\n");
    QVERIFY(startDaemon());
    QByteArray bytes;
    while (bytes.size() < (1 << 20)) {
        bytes += char(bytes.size() % 256);
    }
    int in[2];
    QVERIFY(::pipe2(in, O_CLOEXEC) == 0);
    std::thread writer([&] {
        for (int at = 0; at < bytes.size();) {
            const ssize_t n = ::write(in[1], bytes.constData() + at, size_t(bytes.size() - at));
            if (n <= 0) {
                break;
            }
            at += int(n);
        }
        ::close(in[1]);
    });
    Output out;
    Output err;
    VeltosuClient client;
    client.setDescriptors(in[0], out.fds[1], err.fds[1]);
    QCOMPARE(client.setPass(password.constData(), 0), 0);
    const int ran = client.exec("sha256sum; echo apart >&2", caller);
    ::close(in[0]);
    writer.join();
    QCOMPARE(ran, 0);
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(out.readAll(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "  -\n");
    QCOMPARE(err.readAll(), QByteArray("apart\n"));
}

// EXEC with "check": the password is checked and kept, and nothing runs.
void ExecTest::checkRunsNothingAndKeeps()
{
    QVERIFY(startDaemon());
    QTemporaryDir dir;
    const QByteArray marker = QFile::encodeName(dir.filePath(QStringLiteral("ran")));
    {
        VeltosuClient refused;
        QCOMPARE(refused.setPass("wrong", 300), 0);
        QCOMPARE(refused.exec("touch " + marker, "root", "check"), 0);
        QCOMPARE(refused.exitCode(), int(VeltosuClient::ExecPasswordRefused));
        QCOMPARE(refused.exec("", "root", "check"), 0);
        QCOMPARE(refused.exitCode(), int(VeltosuClient::ExecNoPassword)); // "wrong" was not kept
        QCOMPARE(refused.setPass(password.constData(), 300), 0);
        QCOMPARE(refused.exec("touch " + marker, "root", "check"), 0);
        QCOMPARE(refused.exitCode(), 0);
    }
    QVERIFY2(!QFile::exists(QFile::decodeName(marker)), "a check ran the command");
    VeltosuClient client;
    QCOMPARE(client.exec("", "root", "check"), 0);
    QCOMPARE(client.exitCode(), 0); // with the kept password
    QCOMPARE(client.exec("exit 4", "root"), 0);
    QCOMPARE(client.exitCode(), 4);
    QCOMPARE(client.exec("", "root"), -1); // only a check may leave the command out
}

void ExecTest::daemonKilledDuringExec()
{
    QVERIFY(startDaemon());
    const QByteArray marker = "sleep 29.5" + QByteArray::number(::getpid());
    VeltosuClient client;
    QCOMPARE(client.setPass(password.constData(), 0), 0);
    QCOMPARE(client.exec(marker, "root"), 0);
    QVERIFY(waitFor([&] { return !processesWith(marker).isEmpty(); }));
    QCOMPARE(::kill(m_sudo->daemon().pid(), SIGKILL), 0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(client.exitCode(), int(VeltosuClient::ExecFailed));
    QVERIFY(t.elapsed() < 5000);
    QCOMPARE(client.failureText(), QByteArray("the daemon went away"));
    QVERIFY2(waitFor([&] { return processesWith(marker).isEmpty(); }), "the command was left running");
}

// cancel() ends the wait for the command at once, and with it the command.
void ExecTest::cancelFromAnotherThread()
{
    QVERIFY(startDaemon());
    const QByteArray marker = "sleep 29.6" + QByteArray::number(::getpid());
    VeltosuClient client;
    QCOMPARE(client.setPass(password.constData(), 0), 0);
    QCOMPARE(client.exec(marker, "root"), 0);
    QVERIFY(waitFor([&] { return !processesWith(marker).isEmpty(); }));
    QElapsedTimer t;
    std::thread canceller([&] {
        ::usleep(100 * 1000);
        t.start();
        client.cancel();
    });
    const int status = client.exitCode();
    const qint64 took = t.elapsed();
    canceller.join();
    QCOMPARE(status, int(VeltosuClient::ExecFailed));
    QCOMPARE(client.failure(), int(VeltoSu::StubProcess::Cancelled));
    QVERIFY2(took < 1000, qPrintable(QStringLiteral("exitCode() returned %1 ms after cancel()").arg(took)));
    QVERIFY2(waitFor([&] { return processesWith(marker).isEmpty(); }), "the command was left running");
    QCOMPARE(client.ping(), -1); // cancelled for good
}

// `veltosu --keep -- yes | head -1`: the run gets SIGPIPE as it passes
// the output on once the reader has gone, and the client's status is 141,
// as a shell says of a direct run that SIGPIPE ends.
void ExecTest::outputReaderGone()
{
    QVERIFY(startDaemon());
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    VeltosuClient client;
    client.setDescriptors(-1, fds[1], fds[1]);
    QCOMPARE(client.setPass(password.constData(), 0), 0);
    QCOMPARE(client.exec("yes", "root"), 0);
    ::close(fds[1]);
    QByteArray line;
    char c;
    while (!line.endsWith('\n') && ::read(fds[0], &c, 1) == 1) {
        line += c;
    }
    ::close(fds[0]);
    QCOMPARE(line, QByteArray("y\n"));
    const int status = client.exitCode();
    QVERIFY2(status == 128 + SIGPIPE, qPrintable(QStringLiteral("exit code %1, failure %2: %3")
                                                     .arg(status)
                                                     .arg(client.failure())
                                                     .arg(QString::fromLocal8Bit(client.failureText()))));
}

void ExecTest::othersAnsweredWhileOneConverses()
{
    // The super-user command takes its time before it asks, and then
    // refuses the password, as su does after PAM's delay.
    EnvGuard gap("FAKESU_GAP", "1.5");
    QVERIFY(startDaemon());
    VeltosuClient slow;
    QCOMPARE(slow.setPass("wrong", 0), 0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(slow.exec("true", "root"), 0);

    const int fd = connectTo(m_sudo->daemon().socketPath(qgetenv("DISPLAY")));
    QVERIFY(fd >= 0);
    qint64 worst = 0;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer one;
        one.start();
        QCOMPARE(roundTrip(fd, "PING\n"), QByteArray("OK\n"));
        worst = qMax(worst, one.elapsed());
    }
    const qint64 pingsDone = t.elapsed();
    ::close(fd);
    QCOMPARE(slow.exitCode(), int(VeltosuClient::ExecPasswordRefused));
    QVERIFY2(pingsDone < 1500 && t.elapsed() >= 1500, "the pings did not overlap the conversation");
    QVERIFY2(worst < 50, qPrintable(QStringLiteral("the slowest PING took %1 ms").arg(worst)));
}

// A one-time code after the kept password: no other password could answer
// it, so the client is not told that one is missing (it would ask the
// person for a password again, and again).
void ExecTest::questionAfterThePasswordFails()
{
    EnvGuard question("FAKESU_NEXT_PROMPT", "Verification code: ");
    EnvGuard answer("FAKESU_NEXT_ANSWER", "424242");
    QVERIFY(startDaemon());
    VeltosuClient client;
    QCOMPARE(client.setPass(password.constData(), 0), 0);
    QCOMPARE(client.exec("true", "root"), 0);
    QCOMPARE(client.exitCode(), int(VeltosuClient::ExecFailed));
    QCOMPARE(client.failure(), int(VeltoSu::StubProcess::PasswordNeeded));
    QCOMPARE(client.failureText(), QByteArray("Verification code:"));
}

void ExecTest::repliesKeepTheOrderBehindExit_data()
{
    QTest::addColumn<QByteArray>("lines"); // sent at once
    QTest::addColumn<QByteArray>("replies");

    const QByteArray pass = "PASS " + VeltosuClient::escape(password) + " 0\n";
    const QByteArray first = pass + "EXEC \"sleep 0.2; exit 5\" \"root\"\nEXIT\n";
    // The PING after EXIT is answered only after EXIT's reply.
    QTest::newRow("PING behind EXIT") << first + "PING\n" << QByteArray("OK\nOK\nOK 5\nOK\n");
    // An EXEC behind EXIT starts once the run before it has ended: it is not
    // refused as busy, and its own EXIT gets its own outcome.
    QTest::newRow("EXEC behind EXIT") << first + pass + "EXEC \"exit 6\" \"root\"\nEXIT\n"
                                      << QByteArray("OK\nOK\nOK 5\nOK\nOK\nOK 6\n");
}

void ExecTest::repliesKeepTheOrderBehindExit()
{
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, replies);
    QVERIFY(startDaemon());
    const int fd = connectTo(m_sudo->daemon().socketPath(qgetenv("DISPLAY")));
    QVERIFY(fd >= 0);
    QCOMPARE(::send(fd, lines.constData(), size_t(lines.size()), MSG_NOSIGNAL), ssize_t(lines.size()));
    QByteArray got;
    char c;
    while (got.count('\n') < replies.count('\n') && ::read(fd, &c, 1) == 1) {
        got += c;
    }
    ::close(fd);
    QCOMPARE(got, replies);
}

QTEST_GUILESS_MAIN(ExecTest)
#include "tst_exec.moc"
