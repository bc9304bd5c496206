// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "daemonharness.h"
#include "veltosuclient.h"

#include <QTest>

#include <memory>

using namespace DaemonTest;
using VeltoSu::VeltosuClient;
using TestUtil::EnvGuard;

/*
 * The client against a real daemon. This process and the daemon share the
 * private runtime directory and display, so both find the same socket.
 */
class VeltosuClientTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void pingWithoutDaemon();
    void startAndStopServer();
    void startWhileRunning();
    void startedDaemonHasFreshSignals();
    void reconnectsWhenDaemonWentAway_data();
    void reconnectsWhenDaemonWentAway();
    void variables();
    void everyByteButDelSurvives();
    void expiry();
    void serverIsNotSetGid();
    void foreignDaemonRefused();

private:
    // Starts the daemon through the harness; false when it did not start.
    bool startDaemon();

    // Made anew by init() for each test and reset by cleanup(), so no test sees the daemon or the
    // runtime directory of another.
    std::unique_ptr<Daemon> m_daemon;
    std::unique_ptr<EnvGuard> m_display, m_runtime, m_program;
};

// Qt Test calls this before each test function and each data row. It starts no daemon: a test does
// that itself, through startDaemon() or client.startServer(). The Daemon object comes first
// because its runtime directory goes into XDG_RUNTIME_DIR.
void VeltosuClientTest::init()
{
    m_daemon = std::make_unique<Daemon>();
    // The screen number is there on purpose: the socket name carries the display without it, so
    // ":4799.0" must lead to "veltosud_:4799".
    m_display = std::make_unique<EnvGuard>("DISPLAY", unusedDisplay() + ".0");
    m_runtime = std::make_unique<EnvGuard>("XDG_RUNTIME_DIR", QFile::encodeName(m_daemon->runtimeDir()));
    m_program = std::make_unique<EnvGuard>("VELTOSUD_PROGRAM", QByteArray(VELTOSUD_PATH));
}

// The daemon goes first, while the environment it was used with is still set; the guards follow in
// the reverse order of init().
void VeltosuClientTest::cleanup()
{
    m_daemon.reset(); // stops what is still running
    m_program.reset();
    m_runtime.reset();
    m_display.reset();
}

bool VeltosuClientTest::startDaemon()
{
    DaemonOptions opt;
    opt.display = qgetenv("DISPLAY");
    return m_daemon->start(opt) == 0;
}

void VeltosuClientTest::pingWithoutDaemon()
{
    VeltosuClient client;
    QCOMPARE(client.ping(), -1);
    QVERIFY(client.getVar("k").isNull());
}

void VeltosuClientTest::startAndStopServer()
{
    VeltosuClient client;
    QCOMPARE(client.startServer(), 0);
    QCOMPARE(client.ping(), 0);
    // The process ID is taken while the daemon runs, as it is needed after the stop to collect the
    // exit status. The client started this daemon, not m_daemon->start(), so waitExit() is told
    // which process to wait for.
    const QList<pid_t> daemons = daemonChildren();
    QCOMPARE(daemons.size(), 1);

    QCOMPARE(client.stopServer(), 0);
    QVERIFY2(QDir(m_daemon->runtimeDir()).isEmpty(), "the socket file must be gone when stopServer returns");
    QCOMPARE(client.ping(), -1);
    QCOMPARE(exitCodeOf(m_daemon->waitExit(5000, daemons.first())), 0);
}

void VeltosuClientTest::startWhileRunning()
{
    QVERIFY(startDaemon());
    VeltosuClient client;
    QCOMPARE(client.startServer(), -1); // it started nothing
    QCOMPARE(client.ping(), 0);
    QCOMPARE(daemonChildren().size(), 1);
}

namespace {

// The signal mask of the kind @p field ("SigBlk", "SigIgn") of @p pid.
quint64 signalField(pid_t pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        // With the colon, a field matches by its whole name. The rest of the line is a hexadecimal
        // mask: "SigBlk: 0000000000000800" gives 0x800, which is bit 11.
        if (line.startsWith(field + ':')) {
            return line.mid(field.size() + 1).trimmed().toULongLong(nullptr, 16);
        }
    }
    return 0;
}

}

// A client that blocks or ignores signals (as the CLI does) starts a daemon
// that has them as a fresh process would.
void VeltosuClientTest::startedDaemonHasFreshSignals()
{
    // A blocked signal and an ignored one are separate states, and both survive fork() and exec(),
    // unlike a handler. One signal is used for each, so that a failure tells which was inherited.
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &old);
    struct sigaction ign = {}, oldUsr1;
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ign, &oldUsr1);
    VeltosuClient client;
    // The result is only kept here and compared after the signals are restored: a failing QCOMPARE
    // returns at once and would leave this process with SIGUSR1 ignored and SIGUSR2 blocked for
    // the later tests.
    const int started = client.startServer();
    ::sigaction(SIGUSR1, &oldUsr1, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    QCOMPARE(started, 0);
    const QList<pid_t> daemons = daemonChildren();
    QCOMPARE(daemons.size(), 1);
    // Signal n is bit n - 1 of the mask. Where SIGUSR2 is 12, the bit tested is 1 << 11, or 0x800.
    QVERIFY2(!(signalField(daemons.first(), "SigBlk") & (quint64(1) << (SIGUSR2 - 1))), "SIGUSR2 stayed blocked");
    QVERIFY2(!(signalField(daemons.first(), "SigIgn") & (quint64(1) << (SIGUSR1 - 1))), "SIGUSR1 stayed ignored");
}

void VeltosuClientTest::reconnectsWhenDaemonWentAway_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("stopped by another client") << QStringLiteral("stop");
    QTest::newRow("killed") << QStringLiteral("kill");
    QTest::newRow("closed after a line too long") << QStringLiteral("long line");
}

// A client whose open connection lost its daemon talks to the one that answers now.
void VeltosuClientTest::reconnectsWhenDaemonWentAway()
{
    QFETCH(QString, how);
    QVERIFY(startDaemon());
    VeltosuClient client, other;
    // Opens the connection that the cases below then break.
    QCOMPARE(client.ping(), 0);

    if (how == QLatin1String("stop")) {
        QCOMPARE(other.stopServer(), 0);
        QCOMPARE(other.startServer(), 0);
    } else if (how == QLatin1String("kill")) {
        ::kill(m_daemon->pid(), SIGKILL);
        // The killed daemon is collected before the next one starts on the same display. SIGKILL
        // gave it no chance to remove its socket file.
        QVERIFY(m_daemon->waitExit() >= 0);
        QVERIFY(startDaemon());
    } else {
        // The value alone is 71680 bytes, which makes the command line longer than the daemon
        // accepts.
        QCOMPARE(client.setVar("k", QByteArray(70 * 1024, 'x')), -1);
        // The daemon closes the connection before it serves anyone else.
        QCOMPARE(other.ping(), 0);
    }
    // The same client object must succeed on its first call, without an error that the caller has
    // to answer with a retry.
    QCOMPARE(client.ping(), 0);
}

void VeltosuClientTest::variables()
{
    QVERIFY(startDaemon());
    VeltosuClient client;
    QCOMPARE(client.setVar("colour", "blue", 0, "prefs"), 0);
    QCOMPARE(client.setVar("size", "", 0, "prefs"), 0);
    QCOMPARE(client.setVar("x-token-1", "t1", 0, "auth"), 0);
    QCOMPARE(client.setVar("y-token-2", "t2", 0, "auth"), 0);

    QCOMPARE(client.getVar("colour"), QByteArray("blue"));
    const QByteArray empty = client.getVar("size");
    // An empty value must come back empty but not null, since null is the answer for a missing
    // key.
    QVERIFY(!empty.isNull() && empty.isEmpty());
    QVERIFY(client.getVar("missing").isNull());
    QCOMPARE(client.getKeys("prefs"), (QList<QByteArray>{"colour", "size"}));
    QCOMPARE(client.getKeys("nothing"), QList<QByteArray>());
    QVERIFY(client.findGroup("auth"));
    QVERIFY(!client.findGroup("nothing"));

    QCOMPARE(client.setVar("colour", "red", 0, "prefs"), 0);
    QCOMPARE(client.getVar("colour"), QByteArray("red"));
    QCOMPARE(client.delVar("colour"), 0);
    QCOMPARE(client.delVar("colour"), -1);
    // The argument matches inside a key: "-token-" hits both "x-token-1" and "y-token-2". They
    // were the whole of the group "auth", so the group is gone too.
    QCOMPARE(client.delVars("-token-"), 0);
    QVERIFY(!client.findGroup("auth"));
    QCOMPARE(client.delGroup("prefs"), 0);
    QCOMPARE(client.getKeys("prefs"), QList<QByteArray>());
    QCOMPARE(client.setVar("", "v"), -1);

    // A second client sees what the first one kept.
    VeltosuClient other;
    QCOMPARE(client.setVar("shared", "yes"), 0);
    QCOMPARE(other.getVar("shared"), QByteArray("yes"));
}

void VeltosuClientTest::everyByteButDelSurvives()
{
    QVERIFY(startDaemon());
    QByteArray value;
    // Yields 255 bytes in ascending order, among them NUL, newline, quote and backslash, which the
    // protocol has to quote.
    for (int b = 0; b < 256; ++b) {
        if (b != 0x7f) {
            value += char(b);
        }
    }
    QByteArray key = value;
    // Index 7 holds byte 0x07, because the loop put the bytes in order from 0. Left in, it would
    // make getKeys() split this one key in two.
    key.remove(7, 1); // the byte that separates keys in a reply
    VeltosuClient client;
    QCOMPARE(client.setVar(key, value, 0, value), 0);
    QCOMPARE(client.getVar(key), value);
    QCOMPARE(client.getKeys(value), QList<QByteArray>{key});

    // The quoting rule copies 0x7F raw and the lexer refuses it.
    QCOMPARE(client.setVar("del", "a\x7f" "b"), -1);
    // The refused command must not cost the client its daemon.
    QCOMPARE(client.ping(), 0);
}

void VeltosuClientTest::expiry()
{
    QVERIFY(startDaemon());
    VeltosuClient client;
    // Started before the entry is set, so the measured time cannot be shorter than the entry's
    // life.
    QElapsedTimer t;
    t.start();
    QCOMPARE(client.setVar("short", "v", 1), 0);
    QCOMPARE(client.setVar("long", "v", 3600), 0);
    QCOMPARE(client.getVar("short"), QByteArray("v"));
    QVERIFY(waitFor([&] { return client.getVar("short").isNull(); }));
    QVERIFY2(t.elapsed() >= 1000, "an entry must live at least its timeout");
    QCOMPARE(client.getVar("long"), QByteArray("v"));
}

void VeltosuClientTest::serverIsNotSetGid()
{
    VeltosuClient client;
    QVERIFY(!client.isServerSGID());
}

void VeltosuClientTest::foreignDaemonRefused()
{
    if (::getuid() != 0) {
        QSKIP("needs root: a second user must own the listening socket");
    }
    // Another user listens on a socket, which is then moved to our path.
    QTemporaryDir theirs;
    ::chown(QFile::encodeName(theirs.path()).constData(), nobodyUid, nobodyGid);
    const QByteArray theirSocket = QFile::encodeName(theirs.path()) + "/s";
    // Tells the parent when the socket listens. If the child exits early, the pipe closes and the
    // parent's read returns 0, which fails the test instead of blocking it.
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        ::close(ready[0]);
        // The groups and the group ID go before the user ID: after setuid() the process may no
        // longer change them.
        if (::setgroups(0, nullptr) < 0 || ::setgid(nobodyGid) < 0 || ::setuid(nobodyUid) < 0) {
            _exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, theirSocket.constData(), size_t(theirSocket.size()));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || ::listen(fd, 5) < 0) {
            _exit(3);
        }
        ::chmod(theirSocket.constData(), 0777);
        (void)::write(ready[1], "r", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char buf[64];
        // A client that connects but sends nothing ends the read with 0 when it closes, or with -1
        // after 5 seconds; both give exit code 0.
        const timeval timeout = {5, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        _exit(::read(peer, buf, sizeof(buf)) > 0 ? 4 : 0); // 4: the client talked to it
    }
    ::close(ready[1]);
    char c;
    QCOMPARE(::read(ready[0], &c, 1), ssize_t(1));
    ::close(ready[0]);
    // Drops the ".0" that init() appended, to get the name under which the client looks for its
    // daemon.
    const QByteArray ours = QFile::encodeName(m_daemon->runtimeDir()) + "/veltosud_" + qgetenv("DISPLAY").chopped(2);
    // A rename keeps the socket's owner and its listener, so a connection to our path reaches the
    // other user's process.
    QCOMPARE(::rename(theirSocket.constData(), ours.constData()), 0);

    {
        // The scope closes the client's connection before waitpid(), so the child need not wait
        // for its timeout.
        VeltosuClient client;
        QCOMPARE(client.ping(), -1);
    }
    int status = 0;
    QCOMPARE(::waitpid(stranger, &status, 0), stranger);
    // Codes 2 and 3 mean that the child's setup failed, 4 that the client sent it data.
    QCOMPARE(exitCodeOf(status), 0);
}

QTEST_GUILESS_MAIN(VeltosuClientTest)
#include "tst_veltosuclient.moc"
