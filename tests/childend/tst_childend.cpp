// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "childend.h"

#include <QElapsedTimer>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's end of the pipe that it reports its signals on.
int reportFd = -1;
int termsToEnd = 0;
int termsSeen = 0;

void onTerm(int)
{
    const char t = 'T';
    ssize_t ignored = ::write(reportFd, &t, 1);
    Q_UNUSED(ignored)
    if (++termsSeen == termsToEnd) {
        ::_exit(0);
    }
}

/*
 * A child that writes a T for every SIGTERM and ends at the @p terms-th
 * (0: never; SIGKILL ends it), or after @p lifeMs of itself (-1: never).
 * Returns its pid; *out is the read end of its reports.
 */
pid_t startChild(int terms, int lifeMs, int *out)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        reportFd = fds[1];
        termsToEnd = terms;
        struct sigaction sa = {};
        sa.sa_handler = onTerm;
        ::sigaction(SIGTERM, &sa, nullptr);
        const char ready = 'R';
        ssize_t ignored = ::write(reportFd, &ready, 1);
        Q_UNUSED(ignored)
        if (lifeMs >= 0) {
            ::usleep(useconds_t(lifeMs) * 1000);
            ::_exit(0);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(fds[1]);
    char ready = 0;
    if (pid < 0 || ::read(fds[0], &ready, 1) != 1) { // its handler is in place
        ::close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// Everything the child reported, once it has gone.
QByteArray reports(int fd)
{
    QByteArray out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, int(n));
    }
    ::close(fd);
    return out;
}

}

class ChildEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endChild_data();
    void endChild();
    void enderInALoop();
    void withoutProcessDescriptor();
    void noSuchChild();
};

void ChildEndTest::endChild_data()
{
    QTest::addColumn<int>("terms"); // SIGTERMs that end the child; 0: none does
    QTest::addColumn<int>("lifeMs"); // when it ends of itself; -1: never
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("repeatAfterMs");
    QTest::addColumn<QByteArray>("seen"); // the SIGTERMs it got
    QTest::addColumn<bool>("killed"); // whether it lived through the grace time

    QTest::newRow("ends on the first signal") << 1 << -1 << SIGTERM << -1 << QByteArray("T") << false;
    QTest::newRow("ends on the repeat") << 2 << -1 << SIGTERM << 100 << QByteArray("TT") << false;
    QTest::newRow("ignores both") << 0 << -1 << SIGTERM << 100 << QByteArray("TT") << true;
    QTest::newRow("ignores the one") << 0 << -1 << SIGTERM << -1 << QByteArray("T") << true;
    QTest::newRow("killed at once") << 0 << -1 << SIGKILL << -1 << QByteArray() << false;
    QTest::newRow("ends of itself") << 0 << 50 << 0 << -1 << QByteArray() << false;
    QTest::newRow("does not end of itself") << 0 << -1 << 0 << -1 << QByteArray() << true;
}

/*
 * The child gets the first signal, the repeat when it is due, and SIGKILL
 * after the grace time, whichever ends it; it is collected in every case,
 * and the waiting hands on to meanwhile often.
 */
void ChildEndTest::endChild()
{
    QFETCH(int, terms);
    QFETCH(int, lifeMs);
    QFETCH(int, signal);
    QFETCH(int, repeatAfterMs);
    QFETCH(QByteArray, seen);
    QFETCH(bool, killed);

    constexpr int graceMs = 400;
    int out = -1;
    const pid_t pid = startChild(terms, lifeMs, &out);
    QVERIFY(pid > 0);
    int meanwhile = 0;
    QElapsedTimer t;
    t.start();
    ::endChild(pid, ChildEnding{signal, signal == SIGKILL ? 0 : graceMs, repeatAfterMs}, -1, [&] { ++meanwhile; });
    const qint64 took = t.elapsed();

    errno = 0;
    QVERIFY2(::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD, "the child is collected");
    QCOMPARE(reports(out), seen);
    if (killed) {
        QVERIFY2(took >= graceMs, qPrintable(QStringLiteral("killed after %1 ms").arg(took)));
        // Every 20 ms on an idle machine; a loaded one stretches each wait,
        // so ask only that the waiting is handed on more than at each signal.
        QVERIFY2(meanwhile >= 3, qPrintable(QStringLiteral("meanwhile ran %1 times").arg(meanwhile)));
    } else {
        QVERIFY2(took < graceMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    }
}

// The daemon's way: the loop sleeps until the next signal is due and sends
// it; the child is collected elsewhere.
void ChildEndTest::enderInALoop()
{
    int out = -1;
    const pid_t pid = startChild(0, -1, &out);
    QVERIFY(pid > 0);
    {
        ChildEnder ender(pid, ChildEnding{SIGTERM, 300, 100});
        QVERIFY(!ender.gone());
        QElapsedTimer t;
        t.start();
        for (int due = ender.msUntilDue(); due >= 0; due = ender.msUntilDue()) {
            QVERIFY(due <= 300);
            QVERIFY(!childEndsWithin(pid, ender.pidFd(), due));
            ender.sendDue();
        }
        QVERIFY(t.elapsed() >= 300);
        QVERIFY(childEndsWithin(pid, ender.pidFd(), 5000));
    }
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    QCOMPARE(reports(out), QByteArray("TT"));
}

// Where the kernel has no process descriptors, the end is looked for.
void ChildEndTest::withoutProcessDescriptor()
{
    int out = -1;
    const pid_t pid = startChild(0, 100, &out);
    QVERIFY(pid > 0);
    QVERIFY(!childEndsWithin(pid, -1, 0));
    QElapsedTimer t;
    t.start();
    QVERIFY(childEndsWithin(pid, -1, 5000));
    QVERIFY2(t.elapsed() < 5000, "seen when it ended");
    QVERIFY(childHasEnded(pid));
    QCOMPARE(::waitpid(pid, nullptr, 0), pid);
    reports(out);
}

// No process: nothing is sent and nothing waited for, and no process group
// is signalled for a pid of 0.
void ChildEndTest::noSuchChild()
{
    const ChildEnder none(0, ChildEndings::cancelledRun);
    QVERIFY(none.gone());
    QCOMPARE(none.msUntilDue(), -1);
    errno = 0;
    QCOMPARE(signalChild(0, -1, SIGTERM), -1);
    QCOMPARE(errno, ESRCH);
}

QTEST_GUILESS_MAIN(ChildEndTest)
#include "tst_childend.moc"
