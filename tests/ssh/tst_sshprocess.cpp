// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "fakecompositor.h"
#include "sshprocess.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::LogCapture;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

const QByteArray password = "ssh-Pa55word";
const QByteArray fakeBin = FIXTURE_DIR "/bin";
const QByteArray hostKeyOption = "StrictHostKeyChecking=accept-new";

class TestSsh : public SshProcess
{
public:
    using SshProcess::SshProcess;
    using SshProcess::display;
    using SshProcess::displayAuth;
};

}

class SshProcessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void argumentList_data();
    void argumentList();
    void conversations_data();
    void conversations();
    void silentHostTimesOut_data();
    void silentHostTimesOut();
    void passwordCheckFindsPrompt();
    void messagesBeforePromptAreKept();
    void exitString_data();
    void exitString();
    void erase_data();
    void erase();
    void unsafeHostOrUserRefused_data();
    void unsafeHostOrUserRefused();
    void sshNotFound_data();
    void sshNotFound();
    void noDisplayForTheRemoteSide();
    void noWaylandForTheRemoteSide();

private:
    QList<QByteArray> fakeEnvironment(const QList<QByteArray> &settings) const;
    QList<QByteArray> recordedArgs() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestUtil::EnvGuard> m_path;
};

void SshProcessTest::initTestCase()
{
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    m_path.reset(new TestUtil::EnvGuard("PATH", fakeBin + ":" + qgetenv("PATH")));
}

void SshProcessTest::init()
{
    m_dir.reset(new QTemporaryDir);
    TestUtil::ConfigSandbox::write(m_dir->filePath(QStringLiteral("password")), password + "\n");
}

QList<QByteArray> SshProcessTest::fakeEnvironment(const QList<QByteArray> &settings) const
{
    QList<QByteArray> env{"FAKESSH_PASSWORD=" + m_dir->filePath(QStringLiteral("password")).toLocal8Bit(),
                          "FAKESSH_PROMPT=user@host's password: ",
                          "FAKESSH_RECORD=" + m_dir->filePath(QStringLiteral("args")).toLocal8Bit()};
    return env + settings;
}

QList<QByteArray> SshProcessTest::recordedArgs() const
{
    QFile record(m_dir->filePath(QStringLiteral("args")));
    if (!record.open(QIODevice::ReadOnly)) {
        return {};
    }
    QList<QByteArray> args = record.readAll().split('\n');
    args.removeLast();
    return args;
}

void SshProcessTest::argumentList_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("newHost");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QList<QByteArray>>("expected");

    QTest::newRow("default stub") << QByteArray("example.org") << QByteArray() << QByteArray()
                                  << QList<QByteArray>{"-l", "alice", "-o", hostKeyOption, "example.org", "veltosu_stub"};
    QTest::newRow("another stub") << QByteArray("example.org") << QByteArray() << QByteArray(MINISTUB_PATH)
                                  << QList<QByteArray>{"-l", "alice", "-o", hostKeyOption, "example.org", MINISTUB_PATH};
    // ssh takes an IPv6 address without its brackets.
    QTest::newRow("host changed") << QByteArray("example.org") << QByteArray("[::1]") << QByteArray(MINISTUB_PATH)
                                  << QList<QByteArray>{"-l", "alice", "-o", hostKeyOption, "::1", MINISTUB_PATH};
    QTest::newRow("IPv6 without brackets") << QByteArray("example.org") << QByteArray("fe80::1%lo")
                                           << QByteArray(MINISTUB_PATH)
                                           << QList<QByteArray>{"-l", "alice", "-o", hostKeyOption, "fe80::1%lo",
                                                                MINISTUB_PATH};
}

void SshProcessTest::argumentList()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, newHost);
    QFETCH(QByteArray, stub);
    QFETCH(QList<QByteArray>, expected);

    SshProcess ssh(host, "alice", "exit 0");
    if (!newHost.isEmpty()) {
        ssh.setHost(newHost);
    }
    if (!stub.isEmpty()) {
        ssh.setStub(stub);
    }
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT="}));
    ssh.checkNeedPassword(); // the fake cannot run "veltosu_stub"; only the arguments matter
    QCOMPARE(recordedArgs(), expected);
}

void SshProcessTest::conversations_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");

    const QList<QByteArray> none;
    const int ran = 7;
    const int refused = SshProcess::SshIncorrectPassword;
    QTest::newRow("right password") << none << password << 0 << ran;
    QTest::newRow("install check") << none << password << 1 << 0;
    QTest::newRow("no prompt") << QList<QByteArray>{"FAKESSH_PROMPT="} << QByteArray() << 0 << ran;
    QTest::newRow("password check, no prompt") << QList<QByteArray>{"FAKESSH_PROMPT="} << QByteArray() << 2 << 0;
    QTest::newRow("password check, prompt") << none << QByteArray() << 2 << int(SshProcess::SshNeedsPassword);
    QTest::newRow("wrong password") << none << QByteArray("wrong") << 0 << refused;
    QTest::newRow("wrong password, install check") << none << QByteArray("wrong") << 1 << refused;
    QTest::newRow("wrong password, ssh gives up") << QList<QByteArray>{"FAKESSH_TRIES=1"} << QByteArray("wrong") << 0
                                                  << refused;
    QTest::newRow("prompt without a password") << none << QByteArray() << 0 << -1;
    QTest::newRow("prompt without a password, install check") << none << QByteArray() << 1 << -1;
    // ssh takes a SIGTERM that comes just before it reads, and reads on.
    const QList<QByteArray> deaf{"FAKESSH_DEAF=1"};
    QTest::newRow("password check, ssh deaf to SIGTERM") << deaf << QByteArray() << 2
                                                         << int(SshProcess::SshNeedsPassword);
    QTest::newRow("prompt without a password, ssh deaf to SIGTERM") << deaf << QByteArray() << 0 << -1;
    QTest::newRow("a line right after the password") << QList<QByteArray>{"FAKESSH_AFTER=hello\n"} << password << 0
                                                     << -1;
    QTest::newRow("the greeting right after the password")
        << QList<QByteArray>{"FAKESSH_AFTER="} << password << 0 << -1;
    QTest::newRow("output before the greeting after the password")
        << QList<QByteArray>{"FAKESSH_AFTER=\nWelcome\n"} << password << 0 << ran;
    // The remote side's own denials are no refusal of the password.
    QTest::newRow("sshd cannot enter the home directory")
        << QList<QByteArray>{"FAKESSH_AFTER=\nCould not chdir to home directory /home/u: Permission denied\n"}
        << password << 0 << ran;
    QTest::newRow("stub sends an unknown request") << QList<QByteArray>{"MINISTUB_REQUEST=foo"} << password << 0
                                                   << -1;
    QTest::newRow("stub sends an unknown request, password check")
        << QList<QByteArray>{"FAKESSH_PROMPT=", "MINISTUB_REQUEST=foo"} << QByteArray() << 2 << 0;
}

void SshProcessTest::conversations()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QByteArray, given);
    QFETCH(int, check);
    QFETCH(int, expected);

    LogCapture log;
    QElapsedTimer t;
    t.start();
    pid_t child = 0;
    {
        SshProcess ssh("host", "user", "exit 7");
        ssh.setStub(MINISTUB_PATH);
        ssh.setEnvironment(fakeEnvironment(settings));
        QByteArray buffer = given;
        QCOMPARE(ssh.exec(given.isNull() ? nullptr : buffer.data(), check), expected);
        child = ssh.pid();
        // Whatever the outcome, ssh has ended and been collected.
        QVERIFY2(TestUtil::collected(child), "ssh was left running");
    }
    QVERIFY2(t.elapsed() < 5000, "the conversation must come back promptly");
    TestUtil::reap(child);
    QVERIFY(!log.all().toLatin1().contains(password));
    QVERIFY2(!log.contains(QStringLiteral("waitpid():")), "ssh was collected twice");
    if (expected == -1 && check == 0) {
        QVERIFY(log.contains(QStringLiteral("failed.")));
    }
}

void SshProcessTest::silentHostTimesOut_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<int>("check");

    const QList<QByteArray> before{"FAKESSH_SILENT=1"}, after{"FAKESSH_SILENT_AFTER=1"};
    QTest::newRow("silent from the start") << before << password << 0;
    QTest::newRow("silent from the start, password check") << before << QByteArray() << 2;
    QTest::newRow("silent after the password") << after << password << 0;
    QTest::newRow("silent after the password, install check") << after << password << 1;
}

void SshProcessTest::silentHostTimesOut()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QByteArray, given);
    QFETCH(int, check);

    constexpr int limit = 300;
    QElapsedTimer t;
    t.start();
    SshProcess ssh("host", "user", "exit 7");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment(settings));
    ssh.setTimeout(limit);
    QByteArray buffer = given;
    QCOMPARE(ssh.exec(given.isNull() ? nullptr : buffer.data(), check), -1);
    QCOMPARE(ssh.failure(), StubProcess::TimedOut);
    QVERIFY2(t.elapsed() >= limit, "it gave up before the time limit");
    QVERIFY2(t.elapsed() < limit + 1000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    // ssh (here the sleep it became) has ended and been collected.
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
}

void SshProcessTest::passwordCheckFindsPrompt()
{
    SshProcess ssh("host", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT=\rbob@host's password: "}));
    QCOMPARE(ssh.checkNeedPassword(), int(SshProcess::SshNeedsPassword));
    QCOMPARE(ssh.prompt(), QByteArray("\rbob@host's password: "));
    QVERIFY(TestUtil::collected(ssh.pid()));
}

void SshProcessTest::messagesBeforePromptAreKept()
{
    SshProcess ssh("host", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment(
        {"FAKESSH_BEFORE=Warning: Permanently added 'host' (ED25519) to the list of known hosts.\n\nnote: second\n"}));
    QByteArray pw = password;
    {
        // A check leaves terminal mode as it is: off, ssh's words go to error() only.
        SshProcess quietCheck("host", "user", "exit 0");
        quietCheck.setStub(MINISTUB_PATH);
        quietCheck.setEnvironment(fakeEnvironment({"FAKESSH_BEFORE=first: one\n"}));
        const QByteArray silent = TestUtil::captureFd(2, [&] { QCOMPARE(quietCheck.checkInstall(pw.data()), 0); });
        QVERIFY2(!silent.contains("ssh: first"), silent.constData());
        QCOMPARE(quietCheck.error(), QByteArray("first: one\n"));
    }
    ssh.setTerminal(true);
    pw = password;
    const QByteArray err = TestUtil::captureFd(2, [&] { QCOMPARE(ssh.checkInstall(pw.data()), 0); });
    const QByteArray first = "Warning: Permanently added 'host' (ED25519) to the list of known hosts.\n\nnote: second\n";
    QCOMPARE(ssh.error(), first);
    QVERIFY2(err.contains("ssh: Warning: Permanently added 'host' (ED25519) to the list of known hosts.\nssh: \nssh: note: second\n"),
             err.constData());

    // A normal run does not copy them, and error() keeps growing.
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_BEFORE=third: one\n"}));
    ssh.setTerminal(false);
    pw = password;
    const QByteArray quiet = TestUtil::captureFd(2, [&] { QCOMPARE(ssh.exec(pw.data(), 0), 0); });
    QVERIFY2(!quiet.contains("ssh: third"), quiet.constData());
    QCOMPARE(ssh.error(), first + "third: one\n");
}

void SshProcessTest::exitString_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("linger");
    QTest::addColumn<int>("expected");

    QTest::newRow("at the start of a line") << QByteArray("Waiting for forwarded connections to terminate\n") << true
                                            << 0;
    QTest::newRow("after other lines") << QByteArray("bye\nWaiting for forwarded connections to terminate\n") << true
                                       << 0;
    QTest::newRow("in the middle of a line")
        << QByteArray("x Waiting for forwarded connections to terminate\n") << false << 4;
}

void SshProcessTest::exitString()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, linger);
    QFETCH(int, expected);

    SshProcess ssh("host", "user", "exit 4");
    ssh.setStub(MINISTUB_PATH);
    QList<QByteArray> settings{"FAKESSH_PROMPT=", "FAKESSH_TAIL=" + tail};
    // Waiting for forwarded connections, or a while after the text: a wrong
    // SIGTERM would show as status 0.
    settings << (linger ? QByteArray("FAKESSH_LINGER=1") : QByteArray("FAKESSH_PAUSE=0.5"));
    ssh.setEnvironment(fakeEnvironment(settings));
    QElapsedTimer t;
    t.start();
    QCOMPARE(ssh.exec(nullptr, 0), expected);
    QVERIFY2(t.elapsed() < 10000, "ssh should have been ended by the exit string");
}

void SshProcessTest::erase_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<int>("check");
    QTest::addColumn<bool>("wiped");

    QTest::newRow("run") << QList<QByteArray>{} << 0 << true;
    QTest::newRow("install check") << QList<QByteArray>{} << 1 << true;
    QTest::newRow("password check") << QList<QByteArray>{} << 2 << false;
    QTest::newRow("failed conversation") << QList<QByteArray>{"FAKESSH_AFTER=hello\n"} << 0 << false;
}

void SshProcessTest::erase()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(int, check);
    QFETCH(bool, wiped);

    SshProcess ssh("host", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setErase(true);
    ssh.setEnvironment(fakeEnvironment(settings));
    QByteArray buffer = password;
    ssh.exec(buffer.data(), check);
    QCOMPARE(buffer, wiped ? QByteArray(password.size(), '\0') : password);
}

void SshProcessTest::unsafeHostOrUserRefused_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");

    const int notFound = SshProcess::SshNotFound;
    QTest::newRow("host is an option") << QByteArray("-oProxyCommand=touch /tmp/x") << QByteArray("u") << 0 << -1;
    QTest::newRow("host is an option, check") << QByteArray("-oProxyCommand=true") << QByteArray("u") << 1 << notFound;
    QTest::newRow("host with a blank") << QByteArray("host -oX=y") << QByteArray("u") << 2 << notFound;
    QTest::newRow("host with a newline") << QByteArray("host\nx") << QByteArray("u") << 0 << -1;
    QTest::newRow("host with shell characters") << QByteArray("h$(touch x)") << QByteArray("u") << 0 << -1;
    QTest::newRow("empty host") << QByteArray() << QByteArray("u") << 0 << -1;
    QTest::newRow("host with a NUL byte") << QByteArray("host\0-oX=y", 11) << QByteArray("u") << 0 << -1;
    QTest::newRow("user is an option") << QByteArray("host") << QByteArray("-oProxyCommand=x") << 0 << -1;
    QTest::newRow("user with a tab") << QByteArray("host") << QByteArray("a\tb") << 2 << notFound;
    QTest::newRow("user with shell characters") << QByteArray("host") << QByteArray("u$(touch x)") << 0 << -1;
    QTest::newRow("user with a semicolon") << QByteArray("host") << QByteArray("u;id") << 1 << notFound;
    QTest::newRow("empty user") << QByteArray("host") << QByteArray() << 1 << notFound;
}

void SshProcessTest::unsafeHostOrUserRefused()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, user);
    QFETCH(int, check);
    QFETCH(int, expected);

    LogCapture log;
    SshProcess ssh(host, user, "true");
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT="}));
    QCOMPARE(ssh.exec(nullptr, check), expected);
    QVERIFY2(recordedArgs().isEmpty(), "ssh was started");
    QCOMPARE(log.messages().size(), 1);
    QCOMPARE(log.messages().first().type, QtCriticalMsg);
}

void SshProcessTest::sshNotFound_data()
{
    QTest::addColumn<int>("check");
    QTest::newRow("run") << 0;
    QTest::newRow("install check") << 1;
    QTest::newRow("password check") << 2;
}

void SshProcessTest::sshNotFound()
{
    QFETCH(int, check);
    TestUtil::EnvGuard path("PATH", m_dir->path().toLocal8Bit());
    SshProcess ssh("host", "user", "true");
    QByteArray pw = password;
    QCOMPARE(ssh.exec(pw.data(), check), -1);
    QVERIFY(TestUtil::collected(ssh.pid()));
}

void SshProcessTest::noDisplayForTheRemoteSide()
{
    qputenv("DISPLAY", ":0");
    TestSsh ssh("host", "user", "true");
    qunsetenv("DISPLAY");
    QCOMPARE(ssh.display(), QByteArray("no"));
    QCOMPARE(ssh.displayAuth(), QByteArray("no"));
}

void SshProcessTest::noWaylandForTheRemoteSide()
{
    QTemporaryDir run;
    QVERIFY(run.isValid());
    const FakeCompositor compositor(QFile::encodeName(run.filePath(QStringLiteral("wayland-3"))));
    QVERIFY(compositor.isListening());
    TestUtil::EnvGuard wayland("WAYLAND_DISPLAY", "wayland-3");
    TestUtil::EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
    const QString asked = m_dir->filePath(QStringLiteral("asked"));
    LogCapture log;
    SshProcess ssh("host.example", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT=", "MINISTUB_ASK=wayland_socket",
                                        "MINISTUB_ASKED=" + QFile::encodeName(asked)}));
    QCOMPARE(ssh.exec(nullptr, 0), 0);

    QFile answer(asked);
    QVERIFY(answer.open(QIODevice::ReadOnly));
    QCOMPARE(answer.readAll(), QByteArray("no\n"));
    QCOMPARE(log.all(), QStringLiteral("The command on host.example gets no Wayland connection: ssh cannot hand one "
                                       "over."));
}

QTEST_GUILESS_MAIN(SshProcessTest)
#include "tst_sshprocess.moc"
