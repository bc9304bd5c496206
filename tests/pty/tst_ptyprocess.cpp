// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "ptyprocess.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

// childEnvironmentOrder() points this at an array of its own, because setenv() can neither make
// repeated names nor fix the order of the entries.
extern char **environ;

using namespace VeltoSu;
using TestUtil::LogCapture;

// Needed for lists of byte arrays to be columns of the test data, which QFETCH takes out again by
// type.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// Starts a shell running @p script on a new terminal.
int startShell(PtyProcess &p, const QByteArray &script)
{
    // The script is a single argument of -c, so the shell sees its quotes and backslashes as they
    // are after C++ has read the literal: "\\n" arrives as a backslash and an n.
    return p.exec("/bin/sh", {"-c", script});
}

// Everything the child writes until its terminal closes.
QByteArray readToEnd(PtyProcess &p)
{
    QByteArray out;
    for (;;) {
        // A blocking read that brings nothing means that the terminal is closed. While the child
        // keeps it open this waits, so the scripts used with it must end by themselves.
        const QByteArray chunk = p.readAll(true);
        if (chunk.isEmpty()) {
            return out;
        }
        out += chunk;
    }
}

QList<QByteArray> lines(const QByteArray &text)
{
    QList<QByteArray> out = text.split('\n');
    // The newline ends a line rather than separating two, so the last empty piece is dropped:
    // "a\nb\n" gives a and b. Empty lines before it stay: "a\n\n" gives a and an empty line, and
    // an empty text gives no lines.
    if (!out.isEmpty() && out.last().isEmpty()) {
        out.removeLast();
    }
    return out;
}

}

// Runs real programs on a terminal of their own through PtyProcess. A typical test starts a child
// with startShell() or exec(), talks to it line by line, and ends with waitForChild(), which
// relays the remaining output and collects the child. Scripts print "ready" where the test must
// know how far the child has come, and long sleeps stand for a child that would not end by itself
// within the time the test allows.
class PtyProcessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void fdBeforeExec();
    void readLineSequences_data();
    void readLineSequences();
    void readLineReturnsBufferedLineAtOnce();
    void lastLineBeforeExitIsNeverLost();
    void readLineNonBlockingWithNothingPending();
    void unreadLineGoesInFront();
    void readAllLeavesBlockingModeOfLastCall();
    void firstModeChangeIsKept();
    void signalsToTheHostsGroup_data();
    void signalsToTheHostsGroup();
    void writeLineReachesChild();
    void enableLocalEcho();

    void childEnvironment_data();
    void childEnvironment();
    void childEnvironmentOrder();
    void programLookup_data();
    void programLookup();
    void programNotFound();
    void programNotExecutable();
    void argumentListTooLong_data();
    void argumentListTooLong();

    void waitSlaveEchoOff();
    void waitSlaveChildGone_data();
    void waitSlaveChildGone();
    void checkPid_data();
    void checkPid();

    void waitForChild_data();
    void waitForChild();
    void waitForChildRelaysBytesUnchanged();
    void waitForChildAfterChildWasCollected();
    void waitForChildTakesReadAheadOutput();
    void waitForChildOnClosedMaster();
    void waitForChildInput_data();
    void waitForChildInput();
    void outputSinkTakesTheOutput();
    void windowSize_data();
    void windowSize();
    void cancelEndsAndCollectsTheChild_data();
    void cancelEndsAndCollectsTheChild();
    void checkPidExited();
    void waitMS();

    void masterAboveFdSetSize();
    void childGetsOnlyStandardDescriptors();
    void childMessagesWhileAnotherThreadLogs();
    void childStartsWithNoSignalBlocked();
    void childHasStandardDescriptorsWhenHostHasNone();

private:
    // The super-user configuration of the current test. init() replaces it before each test
    // function and each data row, so a setting made in one row does not reach the next.
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void PtyProcessTest::initTestCase()
{
    // childGetsOnlyStandardDescriptors() runs this helper as its child; if it is not built, the
    // run stops here with a clear reason.
    QVERIFY(QFileInfo(QStringLiteral(LISTFDS_PATH)).isExecutable());
}

void PtyProcessTest::init()
{
    // Each test starts with no super-user configuration of the machine's.
    m_config.reset(); // the old sandbox restores the environment first
    // A single reset() with the new object would build it before the old one is destroyed, and the
    // old one's restoring would then undo the new set-up.
    m_config.reset(new TestUtil::ConfigSandbox);
}

void PtyProcessTest::fdBeforeExec()
{
    PtyProcess p;
    QCOMPARE(p.fd(), -1);
    QCOMPARE(p.enableLocalEcho(false), -1);
    {
        LogCapture log;
        QCOMPARE(p.waitSlave(), -1);
        QVERIFY2(log.all().contains(QLatin1String("before exec()")), qPrintable(log.all()));
    }

    // No child yet: other children of the program are not collected.
    const pid_t other = ::fork();
    if (other == 0) {
        // _exit() leaves out the exit handlers and the flushing of buffers, which belong to the
        // test program this child is a copy of.
        _exit(0);
    }
    // The object's pid is still 0, and waitpid() takes 0 for any child of the caller's process
    // group. Passed on, it would collect the child forked above and the last check would fail.
    QCOMPARE(p.waitForChild(), 0);
    QCOMPARE(PtyProcess::checkPidExited(0), int(PtyProcess::Error));
    // For waitpid() -1 means any child at all, so this value too must be refused before the call.
    QCOMPARE(PtyProcess::checkPidExited(-1), int(PtyProcess::Error));
    // The proof for the checks above: the child can still be collected here, so none of them took
    // it.
    QCOMPARE(::waitpid(other, nullptr, 0), other);
}

void PtyProcessTest::readLineSequences_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QList<QByteArray>>("expected");

    QTest::newRow("one line") << QByteArray("printf 'hello\\n'") << QList<QByteArray>{"hello"};
    QTest::newRow("two lines in one write") << QByteArray("printf 'a\\nb\\n'") << QList<QByteArray>{"a", "b"};
    QTest::newRow("empty line") << QByteArray("printf '\\n'") << QList<QByteArray>{""};
    // A prompt has no newline. The blocking read must hand it out once the child pauses, or a
    // conversation would wait for an answer that the child itself is waiting for.
    QTest::newRow("prompt then the rest later")
        << QByteArray("printf 'Password: '; sleep 0.3; printf 'rest\\n'") << QList<QByteArray>{"Password: ", "rest"};
    // A terminal's usual output processing turns "\n" into "\r\n"; the expected "x" without a
    // carriage return shows that it is off.
    QTest::newRow("newline is not translated") << QByteArray("printf 'x\\ny\\n'") << QList<QByteArray>{"x", "y"};
    QTest::newRow("carriage return kept") << QByteArray("printf 'x\\r\\n'") << QList<QByteArray>{"x\r"};
}

void PtyProcessTest::readLineSequences()
{
    QFETCH(QByteArray, script);
    QFETCH(QList<QByteArray>, expected);

    PtyProcess p;
    QCOMPARE(startShell(p, script), 0);
    for (const QByteArray &want : expected) {
        const QByteArray got = p.readLine(true);
        // A null line means the end of the output, while an empty line is a real one. QCOMPARE
        // treats the two as equal, so null is checked apart; the "empty line" row depends on it.
        QVERIFY2(!got.isNull(), "a line came back null");
        QCOMPARE(got, want);
    }
    QVERIFY2(p.readLine(true).isNull(), "after the child ended, readLine must return a null line");
    QCOMPARE(p.waitForChild(), 0);
}

void PtyProcessTest::lastLineBeforeExitIsNeverLost()
{
    // A child that writes its last line and exits at once hangs up its
    // terminal while the line may still be on its way to the master.
    constexpr int threads = 8;
    // Eight threads of 25 runs make 200 children. Starting them side by side loads the machine,
    // which makes the narrow moment between the last write and the hang-up more likely to be met.
    constexpr int runsEach = 25;
    // The threads merely count. A QtTest check inside the lambda would leave just the lambda, so
    // the results are checked after the threads have been joined.
    std::atomic<int> lost{0};
    std::atomic<int> failedStarts{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < runsEach; ++i) {
                PtyProcess p;
                // No shell is involved here: printf itself turns the backslash and the n into a
                // newline.
                if (p.exec("/usr/bin/printf", {"the last line\\n"}) < 0) {
                    ++failedStarts;
                    continue;
                }
                QByteArray seen;
                for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
                    // The text may come in pieces, as readLine() also returns an unfinished line;
                    // it is therefore joined before it is compared.
                    seen += line;
                }
                if (seen != "the last line") {
                    ++lost;
                }
                p.waitForChild();
            }
        });
    }
    for (std::thread &t : pool) {
        t.join();
    }
    QCOMPARE(failedStarts.load(), 0);
    QCOMPARE(lost.load(), 0);
}

void PtyProcessTest::readLineReturnsBufferedLineAtOnce()
{
    PtyProcess p;
    // With exec the sleep takes over the shell's process, so the SIGKILL sent to p.pid() below
    // ends the sleep and leaves no second process behind.
    QCOMPARE(startShell(p, "printf 'a\\nb\\n'; exec sleep 10"), 0);
    QCOMPARE(p.readLine(true), QByteArray("a"));
    QElapsedTimer t;
    t.start();
    QCOMPARE(p.readLine(true), QByteArray("b"));
    // The bound lies far below the ten seconds of the sleep, which is how long a read waiting for
    // new output would take.
    QVERIFY2(t.elapsed() < 2000, "the second line was buffered; readLine must not wait for more");
    ::kill(p.pid(), SIGKILL);
    QCOMPARE(p.waitForChild(), -1); // a signal that the library did not send
}

void PtyProcessTest::readLineNonBlockingWithNothingPending()
{
    PtyProcess p;
    QCOMPARE(startShell(p, "exec sleep 10"), 0);
    QElapsedTimer t;
    t.start();
    // Null says that nothing was there; an empty but non-null line would mean that the child had
    // printed a bare newline.
    QVERIFY(p.readLine(false).isNull());
    QVERIFY(t.elapsed() < 2000);
    ::kill(p.pid(), SIGKILL);
    QCOMPARE(p.waitForChild(), -1); // a signal that the library did not send
}

void PtyProcessTest::unreadLineGoesInFront()
{
    PtyProcess p;
    QCOMPARE(startShell(p, "printf 'one\\ntwo\\nthree\\n'; exec sleep 10"), 0);
    QCOMPARE(p.readLine(true), QByteArray("one"));

    // The second argument says whether the line gets a newline. With it the text is a line of its
    // own and is not joined to the "two" that follows in the buffer.
    p.unreadLine("back", true);
    QCOMPARE(p.readLine(true), QByteArray("back"));

    p.unreadLine(QByteArray(), false); // changes nothing
    QCOMPARE(p.readLine(true), QByteArray("two"));

    p.unreadLine(QByteArray(), true); // an empty line
    const QByteArray empty = p.readLine(true);
    QVERIFY(!empty.isNull());
    QVERIFY(empty.isEmpty());

    // Lines put back come out in reverse order, as from a stack: "first" goes in front of "three",
    // then "zeroth" in front of "first".
    p.unreadLine("first", true);
    p.unreadLine("zeroth", true);
    QCOMPARE(p.readLine(true), QByteArray("zeroth"));
    QCOMPARE(p.readLine(true), QByteArray("first"));
    QCOMPARE(p.readLine(true), QByteArray("three"));

    ::kill(p.pid(), SIGKILL);
    QCOMPARE(p.waitForChild(), -1); // a signal that the library did not send
}

void PtyProcessTest::readAllLeavesBlockingModeOfLastCall()
{
    PtyProcess p;
    QCOMPARE(startShell(p, "IFS= read -r l; printf '%s\\n' \"$l\"; exec sleep 10"), 0);
    // With echo on, the "x" written below would come back from the terminal itself and could pass
    // for the child's answer.
    QCOMPARE(p.enableLocalEcho(false), 0);
    QVERIFY(p.readAll(false).isEmpty()); // the child waits for us: nothing to read
    // The non-blocking call leaves its mode on the descriptor. The blocking readLine() below has
    // to clear the flag again, or it would return at once with a null line.
    QVERIFY(::fcntl(p.fd(), F_GETFL) & O_NONBLOCK);
    p.writeLine("x", true);
    QCOMPARE(p.readLine(true), QByteArray("x")); // buffer empty: this read blocked
    QVERIFY(!(::fcntl(p.fd(), F_GETFL) & O_NONBLOCK));
    ::kill(p.pid(), SIGKILL);
    QCOMPARE(p.waitForChild(), -1); // a signal that the library did not send
}

// Changes of the terminal's modes made while the child starts stay, and so
// does the terminal's set-up for the child (no output processing): neither
// is lost to the other. The caller changes the modes over and over for
// 2 ms from exec() on, and the run is repeated.
void PtyProcessTest::firstModeChangeIsKept()
{
    for (int i = 0; i < 100; ++i) {
        PtyProcess p;
        QCOMPARE(startShell(p, "echo ready; exec sleep 10"), 0);
        QElapsedTimer starting;
        starting.start();
        while (starting.nsecsElapsed() < 2000000) {
            QCOMPARE(p.enableLocalEcho(false), 0);
        }
        // The child's own output shows that its set-up of the terminal is over, so the modes read
        // next are the final ones.
        QCOMPARE(p.readLine(true), QByteArray("ready"));
        struct termios tio;
        // On Linux the modes read through the master are those of the slave side, so the child's
        // terminal can be checked from here.
        QVERIFY(::tcgetattr(p.fd(), &tio) == 0);
        QVERIFY2(!(tio.c_lflag & ECHO), qPrintable(QStringLiteral("echo back on in run %1").arg(i + 1)));
        QVERIFY2(!(tio.c_oflag & OPOST), qPrintable(QStringLiteral("output processing on in run %1").arg(i + 1)));
        ::kill(p.pid(), SIGKILL);
        QCOMPARE(p.waitForChild(), -1);
    }
}

void PtyProcessTest::signalsToTheHostsGroup_data()
{
    QTest::addColumn<QString>("signal");

    QTest::newRow("a signal the host handles") << QStringLiteral("usr1");
    QTest::newRow("the terminal's stop signal") << QStringLiteral("tstp");
}

// The child runs on the host's memory until its exec, while the host waits
// for it. Signals sent to the host's process group, which the child is in
// until it has a session of its own, must neither run a handler of the
// host on that memory nor stop the child (and so the host).
void PtyProcessTest::signalsToTheHostsGroup()
{
    QFETCH(QString, signal);

    // The signals go to a whole process group, so the host is a program of its own; sent from here
    // they would hit the test and whatever runs beside it.
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QStringLiteral(GROUPHOST_PATH), {QStringLiteral("300"), signal});
    QVERIFY(host.waitForStarted());
    const bool ended = host.waitForFinished(20000);
    if (!ended) {
        ::kill(-pid_t(host.processId()), SIGKILL); // the host and a stopped child
    }
    // Checked after the group has been killed, because a failing check leaves the function at once
    // and would leave stopped processes behind.
    QVERIFY2(ended, "the host was held up by a stopped child");
    // A host ended by a signal counts as crashed, and its exit code would then say nothing.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
}

void PtyProcessTest::writeLineReachesChild()
{
    PtyProcess p;
    // The empty IFS and -r make the shell take each line as it is, with leading blanks and
    // backslashes, and the angle brackets make an empty line visible.
    QCOMPARE(startShell(p, "for i in 1 2 3; do IFS= read -r l; printf '<%s>\\n' \"$l\"; done"), 0);
    QCOMPARE(p.enableLocalEcho(false), 0); // so that our input is not read back
    p.writeLine(QByteArray(), true);
    QCOMPARE(p.readLine(true), QByteArray("<>"));
    p.writeLine("abc", true);
    QCOMPARE(p.readLine(true), QByteArray("<abc>"));
    // Without a newline the text stays in the terminal's line buffer, as the child reads whole
    // lines; "f" with its newline completes it, and the child gets "def" in one read.
    p.writeLine("de", false);
    p.writeLine("f", true);
    QCOMPARE(p.readLine(true), QByteArray("<def>"));
    QCOMPARE(p.waitForChild(), 0);
}

void PtyProcessTest::enableLocalEcho()
{
    PtyProcess p;
    QCOMPARE(startShell(p, "exec sleep 10"), 0);
    struct termios tio;
    QCOMPARE(p.enableLocalEcho(false), 0);
    // The terminal is asked directly, since the return value of enableLocalEcho() alone would not
    // show that the mode has changed.
    QCOMPARE(::tcgetattr(p.fd(), &tio), 0);
    QVERIFY(!(tio.c_lflag & ECHO));
    QCOMPARE(p.enableLocalEcho(true), 0);
    QCOMPARE(::tcgetattr(p.fd(), &tio), 0);
    QVERIFY(tio.c_lflag & ECHO);
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
}

void PtyProcessTest::childEnvironment_data()
{
    QTest::addColumn<QList<QByteArray>>("list");
    QTest::addColumn<QList<QByteArray>>("callerSet"); // NAME=value in our own environment
    QTest::addColumn<QList<QByteArray>>("present"); // NAME=value the child must have
    QTest::addColumn<QList<QByteArray>>("absent"); // names the child must not have

    // The first VT_A is overwritten, so one entry with the value 2 is left.
    QTest::newRow("list entries in order, the later wins")
        << QList<QByteArray>{"VT_A=1", "VT_B=x", "VT_A=2"} << QList<QByteArray>{}
        << QList<QByteArray>{"VT_A=2", "VT_B=x"} << QList<QByteArray>{};
    QTest::newRow("list overrides the caller") << QList<QByteArray>{"VT_C=list"} << QList<QByteArray>{"VT_C=caller"}
                                               << QList<QByteArray>{"VT_C=list"} << QList<QByteArray>{};
    // Both sources set the three variables, since clearing the inherited ones first and then
    // applying the list would bring them back.
    QTest::newRow("session variables removed, also from the list")
        << QList<QByteArray>{"SESSION_MANAGER=l", "DBUS_SESSION_BUS_ADDRESS=l", "VELTO_FULL_SESSION=l"}
        << QList<QByteArray>{"SESSION_MANAGER=c", "DBUS_SESSION_BUS_ADDRESS=c", "VELTO_FULL_SESSION=c"}
        << QList<QByteArray>{}
        << QList<QByteArray>{"SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS", "VELTO_FULL_SESSION"};
    // Programs run with LC_ALL=C, so that their messages are in a known language; the value asked
    // for travels on as VELTOSU_LC_ALL.
    QTest::newRow("LC_ALL from the list") << QList<QByteArray>{"LC_ALL=de_DE.UTF-8"} << QList<QByteArray>{}
                                          << QList<QByteArray>{"LC_ALL=C", "VELTOSU_LC_ALL=de_DE.UTF-8"}
                                          << QList<QByteArray>{};
    QTest::newRow("LC_ALL from the caller") << QList<QByteArray>{} << QList<QByteArray>{"LC_ALL=fr_FR.UTF-8"}
                                            << QList<QByteArray>{"LC_ALL=C", "VELTOSU_LC_ALL=fr_FR.UTF-8"}
                                            << QList<QByteArray>{};
    // The empty value must not be handed on as an empty VELTOSU_LC_ALL, and the caller's stale one
    // must go as well.
    QTest::newRow("empty LC_ALL counts as unset")
        << QList<QByteArray>{"LC_ALL="} << QList<QByteArray>{"VELTOSU_LC_ALL=stale"}
        << QList<QByteArray>{"LC_ALL=C"} << QList<QByteArray>{"VELTOSU_LC_ALL"};
    QTest::newRow("no LC_ALL removes a stale VELTOSU_LC_ALL")
        << QList<QByteArray>{} << QList<QByteArray>{"VELTOSU_LC_ALL=stale"} << QList<QByteArray>{"LC_ALL=C"}
        << QList<QByteArray>{"VELTOSU_LC_ALL"};
}

void PtyProcessTest::childEnvironment()
{
    QFETCH(QList<QByteArray>, list);
    QFETCH(QList<QByteArray>, callerSet);
    QFETCH(QList<QByteArray>, present);
    QFETCH(QList<QByteArray>, absent);

    std::vector<std::unique_ptr<TestUtil::EnvGuard>> guards;
    // An LC_ALL set on this machine would turn up as VELTOSU_LC_ALL in the rows that expect none.
    // A row that wants one sets it in the loop below.
    guards.emplace_back(new TestUtil::EnvGuard("LC_ALL", QByteArray(), false));
    for (const QByteArray &entry : callerSet) {
        // The first equals sign divides name and value; a later one belongs to the value.
        const int eq = entry.indexOf('=');
        guards.emplace_back(new TestUtil::EnvGuard(entry.left(eq).constData(), entry.mid(eq + 1)));
    }

    PtyProcess p;
    p.setEnvironment(list);
    QCOMPARE(p.exec("/usr/bin/env", {}), 0);
    // The output is read before waitForChild(), which would otherwise take it and leave nothing to
    // compare.
    const QList<QByteArray> env = lines(readToEnd(p));
    QCOMPARE(p.waitForChild(), 0);

    for (const QByteArray &want : present) {
        QVERIFY2(env.contains(want), want.constData());
    }
    for (const QByteArray &name : absent) {
        for (const QByteArray &entry : env) {
            // The equals sign keeps a name from matching a longer one that begins with it.
            QVERIFY2(!entry.startsWith(name + '='), entry.constData());
        }
    }
}

// The child's entries keep the caller's order; a changed entry stays where it
// was, a removed one goes for good (all of its repeats too) and comes back at
// the end when it is set again.
void PtyProcessTest::childEnvironmentOrder()
{
    // The array below points into this buffer, so it has to stay alive until environ is put back.
    QByteArray path = "PATH=" + qgetenv("PATH");
    char keep[] = "VT_O1=caller";
    // The name appears twice, at both sides of another entry. Removing just the first match would
    // leave VT_DUP=2 in the child.
    char dup1[] = "VT_DUP=1";
    char later[] = "VT_O2=caller";
    char dup2[] = "VT_DUP=2";
    char *ours[] = {path.data(), keep, dup1, later, dup2, nullptr};
    char **const saved = environ;
    environ = ours;

    PtyProcess p;
    // An entry without an equals sign removes the name. Step by step: VT_O3 is added, VT_O1
    // changes in its place, VT_O2 and both VT_DUP go, VT_O2 comes back at the end, VT_O4 follows
    // it, and VT_O3 goes again. That leaves VT_O1, VT_O2 and VT_O4.
    p.setEnvironment({"VT_O3=list", "VT_O1=list", "VT_O2", "VT_DUP", "VT_O2=again", "VT_O4=list", "VT_O3"});
    const int started = p.exec("/usr/bin/env", {});
    // Put back before the first check, because a failing check returns from the function and the
    // array ends with it.
    environ = saved;
    QCOMPARE(started, 0);
    QList<QByteArray> env = lines(readToEnd(p));
    QCOMPARE(p.waitForChild(), 0);

    // PATH and the entries that exec() sets itself, such as LC_ALL, are not part of this
    // comparison.
    env.erase(std::remove_if(env.begin(), env.end(), [](const QByteArray &e) { return !e.startsWith("VT_"); }),
              env.end());
    QCOMPARE(env, (QList<QByteArray>{"VT_O1=list", "VT_O2=again", "VT_O4=list"}));
}

void PtyProcessTest::programLookup_data()
{
    const QByteArray dir = QFileInfo(QStringLiteral(PRINTARGS_PATH)).absolutePath().toLocal8Bit();
    QTest::addColumn<QByteArray>("callerPath");
    QTest::addColumn<QList<QByteArray>>("list");
    QTest::addColumn<bool>("found");

    // The helper's directory comes second, so the lookup has to go on after a directory that lacks
    // the program.
    QTest::newRow("caller's PATH") << QByteArray("/usr/bin:" + dir) << QList<QByteArray>{} << true;
    QTest::newRow("the list's PATH wins") << QByteArray("/usr/bin") << QList<QByteArray>{"PATH=/usr/bin:" + dir}
                                          << true;
    // The child's PATH decides even when it finds less: falling back on the caller's would run a
    // program that the child's own environment does not lead to.
    QTest::newRow("the list's PATH hides the caller's")
        << QByteArray("/usr/bin:" + dir) << QList<QByteArray>{"PATH=/usr/bin"} << false;
}

void PtyProcessTest::programLookup()
{
    QFETCH(QByteArray, callerPath);
    QFETCH(QList<QByteArray>, list);
    QFETCH(bool, found);

    TestUtil::EnvGuard path("PATH", callerPath);
    PtyProcess p;
    p.setEnvironment(list);
    // The start succeeds in all rows, including the one without the program: the child does the
    // lookup and reports its failure on the terminal with exit status 1.
    QCOMPARE(p.exec("printargs", {"one", "two words"}), 0);
    const QList<QByteArray> out = lines(readToEnd(p));
    const int status = p.waitForChild();
    if (found) {
        // The first argument is the path the lookup found, not the name given.
        QCOMPARE(out, (QList<QByteArray>{QByteArray(PRINTARGS_PATH), "one", "two words", "done"}));
        QCOMPARE(status, 0);
    } else {
        QCOMPARE(status, 1);
        QVERIFY2(out.join('\n').contains("\"printargs\" not found."), out.join('\n').constData());
    }
}

void PtyProcessTest::programNotFound()
{
    PtyProcess p;
    QCOMPARE(p.exec("veltosu-no-such-program", {}), 0);
    const QByteArray out = readToEnd(p);
    QCOMPARE(p.waitForChild(), 1);
    // The message reaches the caller as ordinary output of the child, ahead of the exit status.
    QVERIFY2(out.contains("\"veltosu-no-such-program\" not found."), out.constData());
}

void PtyProcessTest::programNotExecutable()
{
    // QTemporaryFile creates its file without execute permission, so the path exists but execv()
    // refuses it. This is the case that the lookup by name does not cover.
    QTemporaryFile data;
    QVERIFY(data.open());
    PtyProcess p;
    QCOMPARE(p.exec(data.fileName().toLocal8Bit(), {}), 0);
    const QByteArray out = readToEnd(p);
    QCOMPARE(p.waitForChild(), 1);
    QVERIFY2(out.contains("execv( \"" + data.fileName().toLocal8Bit() + "\" ):"), out.constData());
}

void PtyProcessTest::argumentListTooLong_data()
{
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QString>("error"); // empty: it runs

    const int argMax = int(::sysconf(_SC_ARG_MAX));
    const QByteArray big = QByteArray(100000, 'x');
    QList<QByteArray> over;
    // One entry more than fits into the limit. With an ARG_MAX of 2097152 the division gives 20,
    // so i runs from 0 to 20 and the 21 entries hold 2.1 million bytes.
    for (int i = 0; i <= argMax / int(big.size()); ++i) {
        over << "V" + QByteArray::number(i) + '=' + big;
    }
    QTest::newRow("environment over ARG_MAX") << over << QList<QByteArray>{} << QStringLiteral("bytes of arguments and environment");
    // Three entries less leave 18, or 1.8 million bytes in the same example. The gap is room for
    // the inherited environment and for the pointers, which count towards the limit too.
    over.removeLast();
    over.removeLast();
    over.removeLast();
    QTest::newRow("environment under ARG_MAX") << over << QList<QByteArray>{} << QString();
    // Linux limits each single string to 128 KiB with its final zero byte. Here that is 131072 for
    // the value, 2 for "V=" and 1 for the zero byte: 131075.
    QTest::newRow("an entry over 128 KiB") << QList<QByteArray>{"V=" + QByteArray(128 * 1024, 'x')} << QList<QByteArray>{}
                                           << QStringLiteral("an environment entry of 131075 bytes");
    // The same count without a name in front: 131072 characters and the zero byte make 131073.
    QTest::newRow("an argument over 128 KiB") << QList<QByteArray>{} << QList<QByteArray>{QByteArray(128 * 1024, 'x')}
                                              << QStringLiteral("an argument of 131073 bytes");
}

void PtyProcessTest::argumentListTooLong()
{
    // Said at once, before a fork, rather than by a child that cannot exec.
    QFETCH(QList<QByteArray>, env);
    QFETCH(QList<QByteArray>, args);
    QFETCH(QString, error);

    TestUtil::LogCapture log;
    PtyProcess p;
    p.setEnvironment(env);
    if (error.isEmpty()) {
        QCOMPARE(p.exec("true", args), 0);
        // Reads until the terminal closes, so the child has ended before it is waited for.
        readToEnd(p);
        QCOMPARE(p.waitForChild(), 0);
        return;
    }
    QCOMPARE(p.exec("true", args), -1);
    // The pid is still 0, which shows that no child was made.
    QCOMPARE(p.pid(), 0);
    QVERIFY2(log.contains(QStringLiteral("argument list too long")) && log.contains(error), qPrintable(log.all()));
}

void PtyProcessTest::waitSlaveEchoOff()
{
    PtyProcess p;
    QCOMPARE(startShell(p, "sleep 0.2; stty -echo; echo off; exec sleep 10"), 0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(p.waitSlave(), 0);
    // The script sleeps for 200 ms before it turns echo off, but it may have started before the
    // timer did; 150 ms allows for that and still shows that waitSlave() waited.
    QVERIFY(t.elapsed() >= 150);
    QCOMPARE(p.readLine(true), QByteArray("off"));

    // With echo already off it returns at once.
    t.restart();
    QCOMPARE(p.waitSlave(), 0);
    QVERIFY(t.elapsed() < 500); // generous: a loaded machine may stall us
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
}

void PtyProcessTest::waitSlaveChildGone_data()
{
    QTest::addColumn<QByteArray>("superUserCommand");
    // Both kinds of configuration are tried, because checkPid() judges a process that is gone
    // differently for sudo and for su; waitSlave() has to notice the end with either.
    QTest::newRow("configured sudo") << QByteArray("sudo");
    QTest::newRow("configured su") << QByteArray("su");
}

void PtyProcessTest::waitSlaveChildGone()
{
    QFETCH(QByteArray, superUserCommand);
    m_config->setSuperUserConfig("super-user-command=" + superUserCommand + "\n");

    LogCapture log;
    PtyProcess p;
    QCOMPARE(startShell(p, "exit 0"), 0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(p.waitSlave(), -1);
    QVERIFY2(t.elapsed() < 5000, "waitSlave must notice that the child has ended");
    // The log tells this failure from others that also return -1, such as the call before exec()
    // in fdBeforeExec().
    QVERIFY(log.texts().contains(QStringLiteral("process has exited while waiting for password.")));
    p.waitForChild();
}

void PtyProcessTest::checkPid_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("aliveWhenGone");

    // With sudo, which is also what counts when nothing is configured, a process that is gone is
    // still reported as alive. The other rows expect the plain answer, and "Sudo" shows that the
    // name is compared with its case.
    QTest::newRow("not configured") << QByteArray() << true;
    QTest::newRow("sudo") << QByteArray("super-user-command=sudo\n") << true;
    QTest::newRow("Sudo is not sudo") << QByteArray("super-user-command=Sudo\n") << false;
    QTest::newRow("su") << QByteArray("super-user-command=su\n") << false;
    QTest::newRow("doas") << QByteArray("super-user-command=doas\n") << false;
}

void PtyProcessTest::checkPid()
{
    QFETCH(QByteArray, config);
    QFETCH(bool, aliveWhenGone);
    // The row without a configuration has a null array, so no setting is written at all, which
    // differs from writing an empty one.
    if (!config.isNull()) {
        m_config->setSuperUserConfig(config);
    }

    // Forked and collected at once, this gives a number that was a real process a moment ago and
    // is none now.
    const pid_t gone = ::fork();
    if (gone == 0) {
        _exit(0);
    }
    ::waitpid(gone, nullptr, 0);

    QCOMPARE(PtyProcess::checkPid(gone), aliveWhenGone);
    // A process that is there must be reported as alive whatever the configuration says.
    QVERIFY(PtyProcess::checkPid(::getpid()));
}

void PtyProcessTest::waitForChild_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("exitString");
    QTest::addColumn<int>("expected");

    QTest::newRow("exit 3") << QByteArray("exit 3") << QByteArray() << 3;
    QTest::newRow("exit 0 after output") << QByteArray("printf 'lots\\n'; exit 0") << QByteArray() << 0;
    // A signal that we did not send leaves the command's fate unknown.
    QTest::newRow("killed by a signal") << QByteArray("kill -9 $$") << QByteArray() << -1;
    // The exit string makes waitForChild() end the child with SIGTERM. Since the library sent that
    // signal itself, the result is 0 and not the -1 of a foreign one.
    QTest::newRow("exit string first in the output")
        << QByteArray("printf 'BYE now\\n'; exec sleep 20") << QByteArray("BYE") << 0;
    QTest::newRow("exit string after a newline")
        << QByteArray("printf 'x\\nBYE\\n'; exec sleep 20") << QByteArray("BYE") << 0;
    // Neither line begins with the string. Status 4 shows that the child lived through the half
    // second and ended by itself.
    QTest::newRow("exit string inside a line is ignored")
        << QByteArray("printf 'x BYE\\nxBYE\\n'; sleep 0.5; exit 4") << QByteArray("BYE") << 4;
    // The pieces arrive in separate reads, so a match begun in one has to be carried over to the
    // next.
    QTest::newRow("exit string split over two writes")
        << QByteArray("printf 'B'; sleep 0.3; printf 'YE\\n'; exec sleep 20") << QByteArray("BYE") << 0;
    // Here the newline ends one read and the string begins the next, so the fact that a new line
    // has started must outlast the read.
    QTest::newRow("line start split from the exit string")
        << QByteArray("printf 'x\\n'; sleep 0.3; printf 'BYE\\n'; exec sleep 20") << QByteArray("BYE") << 0;
    // Each line that begins with the exit string sends another SIGTERM: the
    // child prints a second one only once it has handled the first.
    QTest::newRow("every such line another SIGTERM")
        << QByteArray("n=0; trap 'n=$((n+1)); if [ $n -ge 2 ]; then exit 5; fi; printf \"BYE\\n\"' TERM;"
                      " printf 'BYE\\n'; i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; exit 9")
        << QByteArray("BYE") << 5;
    // Status 6 comes from the end of the trap, so the handler must get through its pauses; 9 would
    // mean that no signal had arrived.
    QTest::newRow("a second exit string in the same line is ignored")
        << QByteArray("trap 'printf \"BYEBYE\"; sleep 0.3; printf \"\\n\"; sleep 1; exit 6' TERM; printf 'BYE\\n';"
                      " i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; exit 9")
        << QByteArray("BYE") << 6;
}

void PtyProcessTest::waitForChild()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, exitString);
    QFETCH(int, expected);

    PtyProcess p;
    p.setExitString(exitString);
    QCOMPARE(startShell(p, script), 0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(p.waitForChild(), expected);
    // The children that wait for a signal would run for ten or twenty seconds, so a missed exit
    // string goes over this bound.
    QVERIFY2(t.elapsed() < 8000, "the child should have been ended by the exit string");
    // A collected child is no longer known to waitpid(), so a second look has to fail. NotExited
    // or a status here would mean that a process was left behind.
    QCOMPARE(PtyProcess::checkPidExited(p.pid()), int(PtyProcess::Error)); // collected
}

void PtyProcessTest::waitForChildRelaysBytesUnchanged()
{
    // Every byte value, in lines and pieces of odd sizes, a megabyte in all.
    QByteArray data;
    for (int i = 0; data.size() < 1 << 20; ++i) {
        data += char(i % 256);
        // 997 shares no factor with 256, so the extra newlines come after changing byte values and
        // the lines do not fall into step with the pattern.
        if (i % 997 == 0) {
            data += '\n';
        }
    }
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(data);
    // cat opens the file by its name, so bytes still in the buffer of the QTemporaryFile would be
    // missing from its output.
    file.flush();

    PtyProcess p;
    p.setTerminal(true);
    // With an exit string set, the output goes through the search for it while it is relayed; that
    // search must not hold back or lose a byte.
    p.setExitString("never printed at a line start");
    QCOMPARE(p.exec("/bin/cat", {file.fileName().toLocal8Bit()}), 0);
    // A starting value that waitForChild() is not expected to return, so a call that did not take
    // place cannot look like a success.
    int status = -2;
    const QByteArray out = TestUtil::captureStdout([&] { status = p.waitForChild(); });
    QCOMPARE(status, 0);
    // The sizes come first because they are short to report; the contents are compared with
    // QVERIFY, which does not print a megabyte on failure.
    QCOMPARE(out.size(), data.size());
    QVERIFY(out == data);
}

void PtyProcessTest::waitForChildAfterChildWasCollected()
{
    LogCapture log;
    PtyProcess p;
    QCOMPARE(startShell(p, "exit 7"), 0);
    // Stands for a host program that waits for its children by itself, for example in a SIGCHLD
    // handler.
    QVERIFY(::waitpid(p.pid(), nullptr, 0) == p.pid()); // the host program collects it
    QCOMPARE(p.waitForChild(), -1); // its status 7 is lost: no success
    QVERIFY(log.contains(QStringLiteral("collected elsewhere")));
}

void PtyProcessTest::waitForChildTakesReadAheadOutput()
{
    // A conversation that read one line may have buffered the next ones.
    PtyProcess p;
    p.setTerminal(true);
    p.setExitString("BYE");
    QCOMPARE(startShell(p, "printf 'end\\nrest\\nBYE\\n'; exec sleep 20"), 0);
    // One read from the terminal may bring all three lines, and then the rest sits in the object's
    // buffer, where polling the terminal would not find it.
    QCOMPARE(p.readLine(true), QByteArray("end"));
    int status = -2;
    QElapsedTimer t;
    t.start();
    const QByteArray out = TestUtil::captureStdout([&] { status = p.waitForChild(); });
    QCOMPARE(status, 0);
    // The line that readLine() took is not relayed again, while the line with the exit string is
    // relayed like the others.
    QCOMPARE(out, QByteArray("rest\nBYE\n"));
    QVERIFY2(t.elapsed() < 5000, "the exit string in the read-ahead output must end the child");
}

void PtyProcessTest::waitForChildOnClosedMaster()
{
    PtyProcess p;
    QCOMPARE(startShell(p, "exec sleep 20"), 0);
    const int master = p.fd();
    ::close(master);
    int status;
    QString messages;
    {
        // The capture ends with this block, so its messages are copied out for the check further
        // down.
        LogCapture log;
        status = p.waitForChild();
        messages = log.all();
    }
    // Give the number back to the terminal object, which closes it itself.
    const int placeholder = ::open("/dev/null", O_RDONLY);
    ::dup2(placeholder, master);
    ::close(placeholder);
    TestUtil::reap(p.pid());

    // The checks wait until the number is valid again: a failing one returns at once, and the
    // terminal object would then close a number that is not its own.
    QCOMPARE(status, -1);
    QVERIFY2(messages.contains(QLatin1String("poll():")) && messages.contains(QString::fromUtf8(strerror(EBADF))),
             qPrintable(messages));
}

void PtyProcessTest::waitForChildInput_data()
{
    QTest::addColumn<QByteArray>("script"); // says "ready" when it reads; echo is off
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("line mode, lines") << QByteArray("echo ready; cat") << QByteArray("one\ntwo\n")
                                      << QByteArray("one\ntwo\n");
    // In line mode an end-of-file character after "b" merely hands over the unfinished line. cat
    // sees the end at the next one, so a single character would leave it waiting.
    QTest::newRow("line mode, no final newline") << QByteArray("echo ready; cat") << QByteArray("a\nb")
                                                 << QByteArray("a\nb");
    // The end of the input must also arrive when nothing was written before it; "end" shows that
    // cat returned and the script went on.
    QTest::newRow("line mode, no input") << QByteArray("echo ready; cat; echo end") << QByteArray()
                                         << QByteArray("end\n");
    // On a terminal the shell is interactive and would print prompts into the output; the empty
    // PS1 keeps them out. It leaves through its own exit command.
    QTest::newRow("a shell reads its commands")
        << QByteArray("echo ready; PS1= exec sh") << QByteArray("echo one\nexit 0\n") << QByteArray("one\n");
}

// The input goes to the child as it reads; its end arrives as the end.
void PtyProcessTest::waitForChildInput()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);

    PtyProcess p;
    // The child turns echo off before it says "ready", so none of the input written later can come
    // back as output.
    QCOMPARE(startShell(p, "stty -echo; " + script), 0);
    QCOMPARE(p.readLine(true), QByteArray("ready"));
    QByteArray out;
    p.setOutputSink([&](const QByteArray &piece) { out += piece; });
    // All input is handed over before the wait begins, so waitForChild() has to deliver it while
    // it reads the child's output.
    p.writeInput(input);
    p.closeInput();
    QCOMPARE(p.waitForChild(), 0);
    QCOMPARE(out, expected);
}

void PtyProcessTest::outputSinkTakesTheOutput()
{
    PtyProcess p;
    // Relaying to standard output is switched on as well, to show that the sink takes its place
    // and does not get a mere copy.
    p.setTerminal(true);
    QList<QByteArray> pieces;
    p.setOutputSink([&](const QByteArray &piece) { pieces << piece; });
    // The pause keeps the two words in separate reads. Output collected until the end would reach
    // the sink as one piece.
    QCOMPARE(startShell(p, "printf first; sleep 0.2; printf second"), 0);
    const QByteArray onStdout = TestUtil::captureStdout([&] { QCOMPARE(p.waitForChild(), 0); });
    QCOMPARE(onStdout, QByteArray());
    QVERIFY2(pieces.size() >= 2, "the output comes as it arrives");
    QCOMPARE(pieces.join(), QByteArray("firstsecond"));
}

void PtyProcessTest::windowSize_data()
{
    QTest::addColumn<int>("rows"); // 0: not set
    QTest::addColumn<int>("columns");
    QTest::addColumn<bool>("whileRunning");
    QTest::addColumn<QByteArray>("expected");

    // Zeros stand for a size that was not set. stty prints the rows first, so 80 columns by 24
    // rows read "24 80".
    QTest::newRow("no host terminal: 80x24") << 0 << 0 << false << QByteArray("24 80");
    QTest::newRow("set before the start") << 50 << 132 << false << QByteArray("50 132");
    QTest::newRow("changed while it runs") << 30 << 100 << true << QByteArray("30 100");
}

void PtyProcessTest::windowSize()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(bool, whileRunning);
    QFETCH(QByteArray, expected);

    // The host's own terminal, if the test has one, must not count.
    fflush(stdout);
    // The test's own three descriptors are kept aside while /dev/null, which has no window size,
    // stands in for them during the start.
    int saved[3];
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        saved[fd] = ::dup(fd);
        ::dup2(null, fd);
    }
    ::close(null);
    PtyProcess p;
    if (!whileRunning) {
        p.setWindowSize(rows, columns);
    }
    // The script says "ready" once the trap is set, so the size change cannot come too early. The
    // short sleeps let the shell run its trap soon, as it waits for a command in the foreground to
    // end first.
    const int started = startShell(p, whileRunning ? "trap 'stty size; exit' WINCH; echo ready; while :; do sleep 0.05; done"
                                                   : "stty size");
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    // Checked after the descriptors are back, so that a failure is printed where it can be seen.
    QCOMPARE(started, 0);
    if (whileRunning) {
        QCOMPARE(p.readLine(true), QByteArray("ready"));
        // Changing the size sends SIGWINCH to the programs on the terminal; the trap then prints
        // the new size and ends the shell.
        p.setWindowSize(rows, columns);
    }
    QByteArray out;
    p.setOutputSink([&](const QByteArray &piece) { out += piece; });
    QCOMPARE(p.waitForChild(), 0);
    QCOMPARE(out.trimmed(), expected);
}

void PtyProcessTest::cancelEndsAndCollectsTheChild_data()
{
    QTest::addColumn<QByteArray>("script");

    QTest::newRow("ends on SIGTERM") << QByteArray("echo ready; exec sleep 30");
    // An ignored signal stays ignored across exec, so the sleep does not react to SIGTERM and has
    // to be ended by a stronger signal.
    QTest::newRow("ignores SIGTERM") << QByteArray("trap '' TERM; echo ready; exec sleep 30");
    // The terminal has new output all the time, so a wait that looked for the cancellation just
    // when the output pauses would not see it.
    QTest::newRow("writes all the time") << QByteArray("echo ready; exec yes");
}

void PtyProcessTest::cancelEndsAndCollectsTheChild()
{
    QFETCH(QByteArray, script);

    PtyProcess p;
    QCOMPARE(startShell(p, script), 0);
    // By now the trap of the second row is set; cancelled earlier, the shell would still end on
    // SIGTERM.
    QCOMPARE(p.readLine(true), QByteArray("ready"));
    // cancel() comes from another thread while this one sits in waitForChild(). The delay of 100
    // ms gives the wait time to begin.
    std::thread canceller([&] {
        ::usleep(100 * 1000);
        p.cancel();
    });
    QElapsedTimer t;
    t.start();
    const int status = p.waitForChild();
    // Joined before the checks, because a failing one would leave the function and destroy a
    // running thread object, which ends the whole program.
    canceller.join();
    QCOMPARE(status, -1);
    QVERIFY(p.isCancelled());
    QVERIFY2(TestUtil::collected(p.pid()), "the child must be collected");
    QVERIFY2(t.elapsed() < 5000, "cancel() must not wait for the child's own end");
}

void PtyProcessTest::checkPidExited()
{
    LogCapture log;
    PtyProcess p;
    // The read holds the child until the test writes a line, so the first look is certain to find
    // it running.
    QCOMPARE(startShell(p, "read x; exit 3"), 0);
    QCOMPARE(PtyProcess::checkPidExited(p.pid()), int(PtyProcess::NotExited));
    p.writeLine("go", true);
    int state = PtyProcess::NotExited;
    // Up to 500 looks 10 ms apart, about five seconds, as the child needs a moment to read its
    // line and end.
    for (int i = 0; i < 500 && state == PtyProcess::NotExited; ++i) {
        ::usleep(10000);
        state = PtyProcess::checkPidExited(p.pid());
    }
    QCOMPARE(state, 3);
    QVERIFY(!log.contains(QStringLiteral("waitpid():")));
    // The look that returned 3 also collected the child, so its number is now unknown to
    // waitpid(). The log had no such message before and has one after.
    QCOMPARE(PtyProcess::checkPidExited(p.pid()), int(PtyProcess::Error));
    QVERIFY(log.contains(QStringLiteral("waitpid():")));
}

void PtyProcessTest::waitMS()
{
    PtyProcess p;
    QCOMPARE(startShell(p, "read x; printf 'out\\n'; exec sleep 10"), 0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(PtyProcess::waitMS(p.fd(), 0), 0);
    QVERIFY(t.elapsed() < 500);
    // Otherwise the echo of "go" alone would make the master readable, and the wait would succeed
    // without the child's answer.
    p.enableLocalEcho(false);
    p.writeLine("go", true);
    QVERIFY(PtyProcess::waitMS(p.fd(), 5000) > 0);
    QVERIFY(PtyProcess::waitMS(-1, 0) < 0);
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
}

// select() cannot handle descriptors from FD_SETSIZE, 1024, upwards. A host with many open files
// may get a master above that, and waiting, writing and relaying must work there too.
void PtyProcessTest::masterAboveFdSetSize()
{
    struct rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max < 2048) {
        QSKIP("the hard limit on open files is below 2048");
    }
    struct rlimit raised = old;
    // The usual soft limit is often 1024 itself, which would stop the loop below before it reaches
    // the numbers wanted.
    raised.rlim_cur = old.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    // Fill the descriptor table up to beyond 1024.
    QList<int> fillers;
    for (;;) {
        // open() takes the lowest free number, so opening up to 1030 leaves no gap below, and the
        // master gets a higher one.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        fillers << fd;
        if (fd >= 1030) {
            break;
        }
    }

    PtyProcess p;
    p.setTerminal(true);
    p.setExitString("STOP");
    QCOMPARE(startShell(p, "read x; printf 'a\\nSTOP\\n'; exec sleep 20"), 0);
    // Kept for a check after the clean-up; without it the test could pass with a low number and
    // prove nothing.
    const bool high = p.fd() >= 1024;
    QCOMPARE(PtyProcess::waitMS(p.fd(), 0), 0);
    p.enableLocalEcho(false);
    p.writeLine("go", true);
    QVERIFY(PtyProcess::waitMS(p.fd(), 5000) > 0);
    int status = -2;
    const QByteArray out = TestUtil::captureStdout([&] { status = p.waitForChild(); });

    for (int fd : qAsConst(fillers)) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &old);

    QVERIFY2(high, "the master should have been above 1023");
    QCOMPARE(status, 0);
    QCOMPARE(out, QByteArray("a\nSTOP\n"));
}

void PtyProcessTest::childGetsOnlyStandardDescriptors()
{
    struct rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit raised = old;
    // The limit is raised to 1048576 because closing descriptors one by one up to the limit takes
    // longer the higher it is; the time check at the end is about that.
    raised.rlim_cur = raised.rlim_max = 1 << 20; // as root; otherwise up to the hard limit
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        raised.rlim_max = old.rlim_max;
        raised.rlim_cur = old.rlim_max;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }

    // Descriptors the host program left inheritable, low and high.
    const int low = ::open("/dev/null", O_RDONLY);
    // F_DUPFD gives the lowest free number from the one asked for. With a limit of 1048576 that is
    // 70000; with 4096 it is 4095, the highest allowed.
    const int high = ::fcntl(low, F_DUPFD, int(qMin<rlim_t>(raised.rlim_cur - 1, 70000)));

    PtyProcess p;
    QElapsedTimer t;
    t.start();
    QCOMPARE(p.exec(LISTFDS_PATH, {}), 0);
    const QList<QByteArray> fds = lines(readToEnd(p));
    const int status = p.waitForChild();
    const qint64 elapsed = t.elapsed();

    ::close(low);
    ::close(high);
    ::setrlimit(RLIMIT_NOFILE, &old);

    QVERIFY(high > low);
    QCOMPARE(status, 0);
    // The helper lists the descriptors it finds open. Neither copy of /dev/null nor the master may
    // be among them.
    QCOMPARE(fds, (QList<QByteArray>{"0", "1", "2"}));
    QVERIFY2(elapsed < 3000, qPrintable(QStringLiteral("starting the child took %1 ms").arg(elapsed)));
}

namespace {

// A message handler is a plain function and cannot carry state, so the lock lies outside it.
std::mutex handlerLock;

// A host's message handler that holds a lock while it works.
void slowHandler(QtMsgType, const QMessageLogContext &, const QString &)
{
    // fork() copies just the thread that calls it. If the logging thread holds this lock at that
    // moment, the copy in the child stays locked for good.
    std::lock_guard<std::mutex> hold(handlerLock);
    ::usleep(200);
}

}

void PtyProcessTest::childMessagesWhileAnotherThreadLogs()
{
    // A child forked while another thread holds the logging's lock must
    // still be able to say that its program is missing.
    const QtMessageHandler previous = qInstallMessageHandler(slowHandler);
    std::atomic<bool> stop{false};
    // Logs without a pause, so that the lock is held for most of the time and the 30 starts below
    // are likely to fall into such a moment.
    std::thread logger([&] {
        while (!stop) {
            qCritical("busy");
        }
    });
    bool allAnswered = true;
    for (int i = 0; i < 30 && allAnswered; ++i) {
        PtyProcess p;
        // The child's message makes the master readable. Five seconds without one are taken as a
        // child stuck in the logging.
        if (p.exec("veltosu-no-such-program", {}) != 0 || PtyProcess::waitMS(p.fd(), 5000) <= 0) {
            allAnswered = false;
            ::kill(p.pid(), SIGKILL);
        }
        p.waitForChild();
    }
    stop = true;
    // The thread must have stopped before the former handler returns, or its messages would flood
    // that one.
    logger.join();
    qInstallMessageHandler(previous);
    QVERIFY2(allAnswered, "a child hung in the logging after fork()");
}

void PtyProcessTest::childStartsWithNoSignalBlocked()
{
    // A blocked signal stays blocked across fork and exec, so a child that inherited this mask
    // would not react to the SIGTERM that is meant to end it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    ::sigprocmask(SIG_BLOCK, &block, &old);
    PtyProcess p;
    // grep reads its own entry in /proc, so the line shows the mask that the new program really
    // started with.
    const int started = p.exec("/bin/grep", {"^SigBlk:", "/proc/self/status"});
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    QCOMPARE(started, 0);
    const QByteArray out = readToEnd(p);
    QCOMPARE(p.waitForChild(), 0);
    // simplified() turns the tab after the colon into a blank and drops the newline. The mask is
    // printed as 16 hexadecimal digits, and zeros mean that no signal is blocked.
    QCOMPARE(out.simplified(), QByteArray("SigBlk: 0000000000000000"));
}

void PtyProcessTest::childHasStandardDescriptorsWhenHostHasNone()
{
    // With 0 and 1 closed the new pair takes them: the child must still get
    // the slave on all three. Ours come back once the pair is gone.
    fflush(stdout);
    const int savedIn = ::dup(0);
    const int savedOut = ::dup(1);
    ::close(0);
    ::close(1);
    // Declared outside the block below, because they are checked once the terminal is gone and
    // standard output works again.
    int started = -1, status = -1, master = -1;
    QByteArray out;
    {
        // The object must be destroyed before 0 and 1 are restored: it closes its descriptors by
        // number and would otherwise close the test's own.
        PtyProcess p;
        // One line goes to standard output and one to standard error, so the expected text shows
        // that both lead to the terminal.
        started = startShell(p, "echo out; echo err >&2");
        master = p.fd();
        if (started == 0) {
            out = readToEnd(p);
            status = p.waitForChild();
        }
    }
    ::dup2(savedIn, 0);
    ::dup2(savedOut, 1);
    ::close(savedIn);
    ::close(savedOut);
    QCOMPARE(started, 0);
    // Shows that the case really arose: the master took one of the two numbers that had been
    // freed.
    QVERIFY(master < 2);
    QCOMPARE(status, 0);
    QCOMPARE(out, QByteArray("out\nerr\n"));
}

QTEST_GUILESS_MAIN(PtyProcessTest)
#include "tst_ptyprocess.moc"
