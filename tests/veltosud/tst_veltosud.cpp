// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "daemonharness.h"
#include "xvfb.h"

#include <QProcess>
#include <QTest>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace DaemonTest;
using TestUtil::processExists;

namespace {

// Descriptors the many-clients test needs in this process and the daemon.
constexpr rlim_t wantedFdLimit = 4096;

bool isListeningSocket(const QByteArray &path)
{
    struct stat st;
    if (::stat(path.constData(), &st) < 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    const int fd = connectTo(path);
    const bool answers = fd >= 0 && roundTrip(fd, "PING\n") == "OK\n";
    if (fd >= 0) {
        ::close(fd);
    }
    return answers;
}

bool exists(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

// The inode of the socket behind descriptor @p fd of process @p pid, or empty.
QByteArray socketInode(pid_t pid, int fd)
{
    char link[256];
    const QByteArray name = QByteArray("/proc/") + QByteArray::number(pid) + "/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(name.constData(), link, sizeof(link) - 1);
    const QByteArray target(link, int(qMax<ssize_t>(n, 0)));
    return target.startsWith("socket:[") ? target.mid(8, target.size() - 9) : QByteArray();
}

// The line of /proc/net/unix for socket inode @p inode.
QByteArray unixSocketEntry(const QByteArray &inode)
{
    QFile f(QStringLiteral("/proc/net/unix"));
    if (!f.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 7 && fields.at(6) == inode) {
            return line.simplified();
        }
    }
    return QByteArray();
}

QString coreLimits(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return QString();
    }
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("Max core file size")) {
            return QString::fromLatin1(line.mid(26).simplified());
        }
    }
    return QString();
}

// The number of descriptors that process @p pid holds.
int descriptorCount(pid_t pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}

// Sends @p line with @p count copies of descriptor @p fd attached.
bool sendWithDescriptors(int socket, const QByteArray &line, int fd, int count)
{
    std::vector<int> fds(size_t(count), fd);
    std::vector<char> control(CMSG_SPACE(sizeof(int) * size_t(count)));
    iovec iov = {const_cast<char *>(line.constData()), size_t(line.size())};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * size_t(count));
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == line.size();
}

}

class VeltosudTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void standardOptions_data();
    void standardOptions();
    void startCreatesProtectedSocket();
    void socketPathRule_data();
    void socketPathRule();
    void displayMissing_data();
    void displayMissing();
    void socketPathTooLong();
    void secondStartRefused();
    void simultaneousStarts();
    void staleFileReplaced_data();
    void staleFileReplaced();
    void symlinkRemovedTargetUntouched();
    void fileNotReadWritable();
    void inheritedDescriptorsClosed_data();
    void inheritedDescriptorsClosed();

    void detachesFromStarter();
    void clientsThatDoNotReadHoldNoOne();
    void exitSignals_data();
    void exitSignals();
    void stopEndsInOrder();
    void xServerEnded();
    void noXServer();
    void clientThatLeftDoesNotKill();
    void peerOfAnotherUserRefused();
    void manyClientsAboveFdSetSize();
    void descriptorsOfMessagesClosed_data();
    void descriptorsOfMessagesClosed();

private:
    // Starts Xvfb and a daemon on it; false (with a reason) when it cannot.
    bool startWithX(Daemon &daemon, XvfbServer &x, QString *why, const QByteArray &suffix = QByteArray());
    // Options for a daemon on the X server that all tests share.
    Daemon::Options withX() const;

    XvfbServer m_x;
};

void VeltosudTest::initTestCase()
{
    QVERIFY(QFileInfo(QStringLiteral(VELTOSUD_PATH)).isExecutable());
    QVERIFY2(m_x.start(), qPrintable(m_x.error()));
    rlimit rl;
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < wantedFdLimit) {
        rl.rlim_cur = qMin(wantedFdLimit, rl.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

bool VeltosudTest::startWithX(Daemon &daemon, XvfbServer &x, QString *why, const QByteArray &suffix)
{
    if (!x.start()) {
        *why = x.error();
        return false;
    }
    Daemon::Options opt;
    opt.display = x.displayName().toLatin1() + suffix;
    opt.env << "XAUTHORITY=" + QFile::encodeName(x.clientAuthFile());
    const int status = daemon.start(opt);
    if (status != 0 || daemon.pid() <= 0) {
        *why = QStringLiteral("start ended with %1: %2").arg(status).arg(daemon.log());
        return false;
    }
    return true;
}

Daemon::Options VeltosudTest::withX() const
{
    Daemon::Options opt;
    opt.display = m_x.displayName().toLatin1();
    opt.env << "XAUTHORITY=" + QFile::encodeName(m_x.clientAuthFile());
    return opt;
}

void VeltosudTest::standardOptions_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    QTest::newRow("--version") << QStringLiteral("--version") << 0 << QStringLiteral("veltosud 1.01");
    QTest::newRow("--help") << QStringLiteral("--help") << 0 << QStringLiteral("Daemon used by veltosu");
    QTest::newRow("--author") << QStringLiteral("--author") << 0 << QStringLiteral("was written by");
    QTest::newRow("--license") << QStringLiteral("--license") << 0 << QStringLiteral("GNU General Public License");
    QTest::newRow("unknown option") << QStringLiteral("--frobnicate") << 1 << QStringLiteral("Unknown option");
}

void VeltosudTest::standardOptions()
{
    QFETCH(QString, option);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(VELTOSUD_PATH), {option});
    QVERIFY(p.waitForFinished(10000));
    const QString text = QString::fromLocal8Bit(p.readAll());
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(text.contains(output), qPrintable(text));
}

void VeltosudTest::startCreatesProtectedSocket()
{
    Daemon daemon;
    XvfbServer x;
    QString why;
    if (!startWithX(daemon, x, &why, ".0")) {
        QFAIL(qPrintable(why));
    }
    const QByteArray path = daemon.socketPath(x.displayName().toLatin1());
    struct stat st;
    QCOMPARE(::stat(path.constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QVERIFY(isListeningSocket(path));
    QCOMPARE(daemon.started().size(), 1);
    QCOMPARE(coreLimits(daemon.pid()), QStringLiteral("0 0 bytes"));

    // The daemon's own descriptors are private to it (it is not dumpable);
    // only root can look at descriptor 3.
    const QByteArray inode = socketInode(daemon.pid(), 3);
    if (::getuid() == 0) {
        QVERIFY2(!inode.isEmpty(), "descriptor 3 must be a socket");
        const QByteArray entry = unixSocketEntry(inode);
        QVERIFY2(entry.endsWith(' ' + path), entry.constData());
        QVERIFY2(entry.split(' ').at(3) == "00010000", "descriptor 3 must be listening");
    } else {
        QVERIFY2(inode.isEmpty(), "a process of the same user could read the daemon's descriptors");
    }
    QCOMPARE(::kill(daemon.pid(), SIGTERM), 0);
    QCOMPARE(exitCodeOf(daemon.waitExit()), 1);
}

void VeltosudTest::socketPathRule_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("file");

    const QByteArray d = unusedDisplay();
    QTest::newRow("screen removed") << d + ".0" << "veltosud_" + d;
    QTest::newRow("no screen") << d << "veltosud_" + d;
    QTest::newRow("host and screen") << "localhost" + d + ".2" << "veltosud_localhost" + d;
    QTest::newRow("only the last screen number") << d + ".1.2" << "veltosud_" + d + ".1";
}

void VeltosudTest::socketPathRule()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, file);

    Daemon daemon;
    Daemon::Options opt;
    opt.display = display;
    QCOMPARE(daemon.start(opt), 0);
    QVERIFY2(isListeningSocket(QFile::encodeName(daemon.runtimeDir()) + '/' + file), qPrintable(daemon.log()));
}

void VeltosudTest::displayMissing_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::newRow("unset") << QByteArray();
    QTest::newRow("empty") << QByteArray("");
}

void VeltosudTest::displayMissing()
{
    QFETCH(QByteArray, display);
    Daemon daemon;
    Daemon::Options opt;
    opt.display = display;
    QCOMPARE(daemon.start(opt), 1);
    QVERIFY2(daemon.log().contains(QStringLiteral("$DISPLAY is not set")), qPrintable(daemon.log()));
    QVERIFY(daemon.started().isEmpty());
    QVERIFY(QDir(daemon.runtimeDir()).isEmpty());
}

void VeltosudTest::socketPathTooLong()
{
    Daemon daemon;
    // Make the runtime directory's path long enough to overflow sun_path.
    QByteArray longDir = QFile::encodeName(daemon.runtimeDir());
    while (longDir.size() < 100) {
        longDir += "/deeper";
        QVERIFY(QDir().mkdir(QFile::decodeName(longDir)));
        ::chmod(longDir.constData(), 0700);
    }
    Daemon::Options opt;
    opt.display = unusedDisplay() + "-a-display-name-long-enough";
    opt.env << "XDG_RUNTIME_DIR=" + longDir;
    QCOMPARE(daemon.start(opt), 1);
    QVERIFY2(daemon.log().contains(QStringLiteral("is longer than 107 bytes")), qPrintable(daemon.log()));
    QVERIFY(QDir(QFile::decodeName(longDir)).isEmpty());
    QVERIFY(daemon.started().isEmpty());
}

// Leaves the socket file of a daemon that has died at @p path.
static bool bindDeadSocket(const QByteArray &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

void VeltosudTest::secondStartRefused()
{
    Daemon daemon;
    Daemon::Options opt = withX();
    QCOMPARE(daemon.start(opt), 0);
    QVERIFY2(!daemon.log().contains(QStringLiteral("Can't connect to the X Server")), qPrintable(daemon.log()));
    const pid_t first = daemon.pid();
    QCOMPARE(daemon.start(opt), 1);
    QVERIFY2(daemon.log().contains(QStringLiteral("veltosud is already running")), qPrintable(daemon.log()));
    QCOMPARE(daemon.started(), QList<pid_t>{first});
    QVERIFY(isListeningSocket(daemon.socketPath(opt.display)));
}

void VeltosudTest::simultaneousStarts()
{
    // Over a stale socket, which each start finds, removes and binds anew:
    // without a lock across those steps two of them can both succeed.
    constexpr int starts = 6;
    Daemon daemon;
    Daemon::Options opt = withX();
    bindDeadSocket(daemon.socketPath(opt.display));
    QList<int> statuses = daemon.startConcurrently(starts, opt);
    std::sort(statuses.begin(), statuses.end());
    QList<int> expected{0};
    for (int i = 1; i < starts; ++i) {
        expected << 1;
    }
    QCOMPARE(statuses, expected);
    QCOMPARE(daemon.started().size(), 1);
    QVERIFY(isListeningSocket(daemon.socketPath(opt.display)));
}

void VeltosudTest::staleFileReplaced_data()
{
    QTest::addColumn<bool>("socketFile");
    QTest::newRow("socket of a dead daemon") << true;
    QTest::newRow("plain file") << false;
}

void VeltosudTest::staleFileReplaced()
{
    QFETCH(bool, socketFile);
    Daemon daemon;
    Daemon::Options opt = withX();
    const QByteArray path = daemon.socketPath(opt.display);
    if (socketFile) {
        QVERIFY(bindDeadSocket(path));
    } else {
        TestUtil::ConfigSandbox::write(QFile::decodeName(path), "junk");
    }
    QCOMPARE(daemon.start(opt), 0);
    QVERIFY2(daemon.log().contains(QStringLiteral("stale socket exists")), qPrintable(daemon.log()));
    QVERIFY(isListeningSocket(path));
}

void VeltosudTest::symlinkRemovedTargetUntouched()
{
    Daemon daemon;
    QTemporaryDir elsewhere;
    const QString target = elsewhere.path() + QStringLiteral("/precious");
    TestUtil::ConfigSandbox::write(target, "precious data");
    Daemon::Options opt = withX();
    const QByteArray path = daemon.socketPath(opt.display);
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), path.constData()), 0);

    QCOMPARE(daemon.start(opt), 0);
    QVERIFY2(daemon.log().contains(QStringLiteral("Someone is running a symlink attack on you")),
             qPrintable(daemon.log()));
    QVERIFY(isListeningSocket(path));
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("precious data"));
}

void VeltosudTest::fileNotReadWritable()
{
    // Root may read and write any file, so as root the start runs as nobody.
    Daemon daemon;
    Daemon::Options opt;
    opt.display = unusedDisplay();
    if (::getuid() == 0) {
        QVERIFY(daemon.prepareStartAs(nobodyUid, nobodyGid, QStringLiteral(VELTOSU_LIBRARY_PATH), &opt));
    }
    const QByteArray path = daemon.socketPath(opt.display);
    TestUtil::ConfigSandbox::write(QFile::decodeName(path), "read only");
    if (::getuid() == 0) {
        QCOMPARE(::chown(path.constData(), nobodyUid, nobodyGid), 0);
    }
    QCOMPARE(::chmod(path.constData(), 0400), 0);

    QCOMPARE(daemon.start(opt), 1);
    QVERIFY2(daemon.log().contains(QStringLiteral("bind(): ")), qPrintable(daemon.log()));
    QVERIFY(!daemon.log().contains(QStringLiteral("stale socket")));
    QFile f(QFile::decodeName(path));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("read only"));
}

void VeltosudTest::inheritedDescriptorsClosed_data()
{
    QTest::addColumn<bool>("withoutCloseRange");
    QTest::newRow("close_range") << false;
    QTest::newRow("walking /dev/fd") << true;
}

void VeltosudTest::inheritedDescriptorsClosed()
{
    QFETCH(bool, withoutCloseRange);

    // The daemon inherits two copies of a pipe's write end, one of them
    // above 1024; the read end sees the end of the pipe only once every
    // copy is closed.
    int p[2];
    QCOMPARE(::pipe2(p, O_CLOEXEC), 0);
    const int low = 100, high = 1500;
    QCOMPARE(::dup3(p[1], low, O_CLOEXEC), low);
    QCOMPARE(::dup3(p[1], high, O_CLOEXEC), high);
    ::close(p[1]);

    Daemon daemon;
    Daemon::Options opt = withX();
    opt.keepFds << low << high;
    if (withoutCloseRange) {
        opt.wrapper = QByteArray(NO_CLOSE_RANGE_PATH);
    }
    const int status = daemon.start(opt);
    ::close(low);
    ::close(high);
    QCOMPARE(status, 0);
    QVERIFY(isListeningSocket(daemon.socketPath(opt.display)));

    pollfd pfd = {p[0], POLLIN, 0};
    const bool ended = ::poll(&pfd, 1, 5000) == 1;
    char c;
    QVERIFY2(ended && ::read(p[0], &c, 1) == 0, "the daemon kept an inherited descriptor open");
    ::close(p[0]);
    QCOMPARE(daemon.log().contains(QStringLiteral("close_range function/syscall isn't available")), withoutCloseRange);

    if (::getuid() == 0) {
        for (int fd = 0; fd <= 3; ++fd) {
            QVERIFY2(QFile::exists(QStringLiteral("/proc/%1/fd/%2").arg(daemon.pid()).arg(fd)),
                     qPrintable(QStringLiteral("descriptor %1 must stay open").arg(fd)));
        }
    }
}

void VeltosudTest::detachesFromStarter()
{
    // As in out=$(veltosud): the starter's output is a pipe that a shell
    // reads to its end.
    int p[2];
    QCOMPARE(::pipe2(p, O_CLOEXEC), 0);
    Daemon daemon;
    Daemon::Options opt = withX();
    opt.outputFd = p[1];
    const int status = daemon.start(opt);
    ::close(p[1]);
    QCOMPARE(status, 0);
    pollfd pfd = {p[0], POLLIN, 0};
    char c;
    const bool ended = ::poll(&pfd, 1, 5000) == 1 && ::read(p[0], &c, 1) == 0;
    ::close(p[0]);
    QVERIFY2(ended, "the daemon holds the starter's output open");

    // A session of its own: the starter's terminal cannot signal it.
    QCOMPARE(::getsid(daemon.pid()), daemon.pid());
    QVERIFY(::getpgid(daemon.pid()) != ::getpgrp());

    if (::getuid() == 0) {
        // Every descriptor but 0 to 2 is close-on-exec, a connection included.
        const int fd = connectTo(daemon.socketPath(opt.display));
        QCOMPARE(roundTrip(fd, "PING\n"), QByteArray("OK\n"));
        const QString dir = QStringLiteral("/proc/%1/fdinfo").arg(daemon.pid());
        const QStringList fds = QDir(dir).entryList(QDir::Files);
        QVERIFY(fds.size() > 4);
        for (const QString &n : fds) {
            QFile info(dir + QLatin1Char('/') + n);
            QVERIFY(info.open(QIODevice::ReadOnly));
            const QByteArray text = info.readAll();
            const int at = text.indexOf("flags:");
            const uint flags = text.mid(at + 6, text.indexOf('\n', at) - at - 6).trimmed().toUInt(nullptr, 8);
            QVERIFY2(n.toInt() <= 2 || (flags & O_CLOEXEC), qPrintable(n + QStringLiteral(" is inherited on exec")));
        }
        for (int std = 0; std <= 2; ++std) {
            QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(daemon.pid()).arg(std)),
                     QStringLiteral("/dev/null"));
        }
        ::close(fd);
    }
}

void VeltosudTest::clientsThatDoNotReadHoldNoOne()
{
    Daemon daemon;
    Daemon::Options opt = withX();
    QCOMPARE(daemon.start(opt), 0);
    const QByteArray path = daemon.socketPath(opt.display);
    const int active = connectTo(path);
    const QByteArray value(60000, 'v');
    QCOMPARE(roundTrip(active, "SET \"big\" \"" + value + "\" 0 \"\"\n"), QByteArray("OK\n"));

    // Twenty clients ask for 2.4 MB of replies each and read none of them.
    QByteArray requests;
    for (int i = 0; i < 40; ++i) {
        requests += "GET \"big\"\n";
    }
    QList<int> lazy;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(path);
        QCOMPARE(::send(fd, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL), ssize_t(requests.size()));
        lazy << fd;
    }
    qint64 worst = 0;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer t;
        t.start();
        QCOMPARE(roundTrip(active, "PING\n"), QByteArray("OK\n"));
        worst = qMax(worst, t.elapsed());
    }
    QVERIFY2(worst < 50, qPrintable(QStringLiteral("a PING took %1 ms").arg(worst)));

    // Each of them is closed once more than the bound of replies waits for it.
    for (const int fd : qAsConst(lazy)) {
        qint64 got = 0;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
            got += n;
        }
        QVERIFY2((n == 0 || errno == ECONNRESET) && got < 40 * (value.size() + 6), "a client that takes no replies must be closed");
        ::close(fd);
    }
    QVERIFY(daemon.log().contains(QLatin1String("A client does not take its replies, closing it")));
    QCOMPARE(roundTrip(active, "PING\n"), QByteArray("OK\n"));
    ::close(active);
}

void VeltosudTest::exitSignals_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGQUIT") << int(SIGQUIT);
}

void VeltosudTest::exitSignals()
{
    QFETCH(int, sig);
    Daemon daemon;
    Daemon::Options opt = withX();
    QCOMPARE(daemon.start(opt), 0);
    const QByteArray path = daemon.socketPath(opt.display);
    QVERIFY(isListeningSocket(path));

    QCOMPARE(::kill(daemon.pid(), sig), 0);
    const int status = daemon.waitExit();
    QVERIFY2(WIFEXITED(status), "the daemon must exit, not die of the signal");
    QCOMPARE(WEXITSTATUS(status), 1);
    QVERIFY(!exists(path));
    QVERIFY2(daemon.log().contains(QStringLiteral("Exiting on signal  %1").arg(sig)), qPrintable(daemon.log()));
}

void VeltosudTest::stopEndsInOrder()
{
    Daemon daemon;
    Daemon::Options opt = withX();
    QCOMPARE(daemon.start(opt), 0);
    const QByteArray path = daemon.socketPath(opt.display);

    const int fd = connectTo(path);
    QVERIFY(fd >= 0);
    QCOMPARE(roundTrip(fd, "STOP\n"), QByteArray("OK\n"));
    QVERIFY(closedByPeer(fd));
    QVERIFY2(!exists(path), "the socket file must be gone once the connection closes");
    ::close(fd);
    QCOMPARE(exitCodeOf(daemon.waitExit()), 0);
}

void VeltosudTest::xServerEnded()
{
    Daemon daemon;
    XvfbServer x;
    QString why;
    if (!startWithX(daemon, x, &why)) {
        QFAIL(qPrintable(why));
    }
    const QByteArray path = daemon.socketPath(x.displayName().toLatin1());
    QVERIFY(isListeningSocket(path));
    QVERIFY(!daemon.log().contains(QStringLiteral("Can't connect to the X Server")));

    x.stop();
    QCOMPARE(exitCodeOf(daemon.waitExit()), 1);
    QVERIFY(!exists(path));
    QVERIFY2(daemon.log().contains(QStringLiteral("Fatal IO error, exiting...")), qPrintable(daemon.log()));
}

void VeltosudTest::noXServer()
{
    Daemon daemon;
    Daemon::Options opt;
    opt.display = unusedDisplay();
    QCOMPARE(daemon.start(opt), 0);
    const QString log = daemon.log();
    const int first = log.indexOf(QStringLiteral("Can't connect to the X Server."));
    const int second = log.indexOf(QStringLiteral("Might not terminate at end of session."));
    QVERIFY2(first >= 0 && second > first, qPrintable(log));
    QVERIFY(isListeningSocket(daemon.socketPath(opt.display)));
    QVERIFY(isListeningSocket(daemon.socketPath(opt.display)));
}

void VeltosudTest::clientThatLeftDoesNotKill()
{
    Daemon daemon;
    Daemon::Options opt = withX();
    QCOMPARE(daemon.start(opt), 0);
    const QByteArray path = daemon.socketPath(opt.display);

    // Many requests, then gone before the first answer: the daemon writes
    // its answers to a connection without a reader.
    for (int round = 0; round < 5; ++round) {
        const int fd = connectTo(path);
        QVERIFY(fd >= 0);
        QByteArray pings;
        for (int i = 0; i < 2000; ++i) {
            pings += "PING\n";
        }
        QVERIFY(::send(fd, pings.constData(), size_t(pings.size()), MSG_NOSIGNAL) > 0);
        ::close(fd);
    }
    QVERIFY(isListeningSocket(path));
    QVERIFY(processExists(daemon.pid()));
}

void VeltosudTest::peerOfAnotherUserRefused()
{
    if (::getuid() != 0) {
        QSKIP("needs root: a second user must connect to the daemon");
    }
    Daemon daemon;
    Daemon::Options opt = withX();
    QCOMPARE(daemon.start(opt), 0);
    const QByteArray path = daemon.socketPath(opt.display);

    // Open the way to the socket, so that only the credential check can refuse.
    ::chmod(path.constData(), 0777);
    ::chmod(QFile::encodeName(daemon.runtimeDir()).constData(), 0711);
    ::chmod(QFile::encodeName(QFileInfo(daemon.runtimeDir()).path()).constData(), 0711);

    int report[2];
    QCOMPARE(::pipe(report), 0);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        ::close(report[0]);
        if (::setgroups(0, nullptr) < 0 || ::setgid(nobodyGid) < 0 || ::setuid(nobodyUid) < 0) {
            _exit(2);
        }
        const int fd = connectTo(path);
        if (fd < 0) {
            _exit(3);
        }
        // The daemon may refuse and close before the request is sent: its
        // reply is read all the same, up to the end of the connection.
        static const char request[] = "SET \"stolen\" \"v\" 0 \"\"\n";
        (void)::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        QByteArray reply;
        char c;
        ssize_t got;
        while ((got = ::read(fd, &c, 1)) == 1) {
            reply += c;
        }
        const bool closed = got == 0 || (got < 0 && errno == ECONNRESET);
        const QByteArray out = reply + (closed ? "closed" : "open");
        (void)::write(report[1], out.constData(), size_t(out.size()));
        _exit(0);
    }
    ::close(report[1]);
    int status = 0;
    ::waitpid(stranger, &status, 0);
    char buf[256];
    const ssize_t n = ::read(report[0], buf, sizeof(buf));
    ::close(report[0]);
    const QByteArray out(buf, int(qMax<ssize_t>(n, 0)));

    QCOMPARE(exitCodeOf(status), 0);
    QCOMPARE(out, QByteArray("NO \"permission denied\"\nclosed"));
    QVERIFY2(daemon.log().contains(QStringLiteral("Refused a connection from pid")), qPrintable(daemon.log()));
    QVERIFY2(daemon.log().contains(QStringLiteral("uid %1").arg(nobodyUid)), qPrintable(daemon.log()));

    const int fd = connectTo(path);
    QVERIFY(fd >= 0);
    QCOMPARE(roundTrip(fd, "GET \"stolen\"\n"), QByteArray("NO \"not found\"\n"));
    ::close(fd);
}

void VeltosudTest::manyClientsAboveFdSetSize()
{
    constexpr int clients = 1100;
    rlimit rl;
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rlim_t(clients + 100)) {
        QSKIP("the descriptor limit is too low for 1100 clients and cannot be raised");
    }
    Daemon daemon;
    Daemon::Options opt = withX();
    // Started with the usual soft limit, the daemon raises its own.
    rlimit usual = rl;
    usual.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &usual);
    const int started = daemon.start(opt);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    QCOMPARE(started, 0);
    const QByteArray path = daemon.socketPath(opt.display);

    QList<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = connectTo(path);
        QVERIFY2(fd >= 0, qPrintable(QStringLiteral("connection %1 failed").arg(i)));
        fds << fd;
    }
    int answered = 0;
    for (const int fd : qAsConst(fds)) {
        answered += roundTrip(fd, "PING\n") == "OK\n";
    }
    for (const int fd : qAsConst(fds)) {
        ::close(fd);
    }
    QCOMPARE(answered, clients); // those on descriptors of 1024 and above too

    QVERIFY(waitFor([&] { return isListeningSocket(path); }));
    QVERIFY(processExists(daemon.pid()));
}

void VeltosudTest::descriptorsOfMessagesClosed_data()
{
    QTest::addColumn<int>("perMessage");
    QTest::addColumn<int>("messages");

    QTest::newRow("3, the ones kept for EXEC") << 3 << 2000;
    QTest::newRow("4") << 4 << 20000;
    QTest::newRow("more than the daemon takes") << 16 << 2000;
}

/*
 * A client may send any number of descriptors with each message: the
 * daemon keeps the first three for the next EXEC, replacing those it
 * held, and closes every other one at once. Once the client has gone,
 * the daemon holds what it held before, and answers new clients.
 */
void VeltosudTest::descriptorsOfMessagesClosed()
{
    QFETCH(int, perMessage);
    QFETCH(int, messages);

    Daemon daemon;
    Daemon::Options opt = withX();
    QCOMPARE(daemon.start(opt), 0);
    const QByteArray path = daemon.socketPath(opt.display);
    const int idle = connectTo(path);
    QVERIFY(idle >= 0);
    QCOMPARE(roundTrip(idle, "PING\n"), QByteArray("OK\n"));
    const int before = descriptorCount(daemon.pid());

    const int fd = connectTo(path);
    QVERIFY(fd >= 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int answered = 0;
    for (int i = 0; i < messages; ++i) {
        QVERIFY(sendWithDescriptors(fd, "PING\n", null, perMessage));
        char reply[3];
        answered += ::recv(fd, reply, sizeof(reply), MSG_WAITALL) == 3 && memcmp(reply, "OK\n", 3) == 0;
    }
    ::close(null);
    QCOMPARE(answered, messages);
    QVERIFY2(descriptorCount(daemon.pid()) <= before + 1 + std::min(perMessage, 3),
             qPrintable(QStringLiteral("%1 descriptors, %2 before").arg(descriptorCount(daemon.pid())).arg(before)));
    ::close(fd);
    QCOMPARE(roundTrip(idle, "PING\n"), QByteArray("OK\n")); // the daemon has seen the close by now
    QCOMPARE(descriptorCount(daemon.pid()), before);

    int newClients = 0;
    for (int i = 0; i < 50; ++i) {
        const int client = connectTo(path);
        newClients += client >= 0 && roundTrip(client, "PING\n") == "OK\n";
        if (client >= 0) {
            ::close(client);
        }
    }
    QCOMPARE(newClients, 50);
    ::close(idle);
}

QTEST_GUILESS_MAIN(VeltosudTest)
#include "tst_veltosud.moc"
