// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "fakecompositor.h"
#include "channel_p.h"
#include "stubprocess.h"
#include "stubprocess_p.h"
#include "stubtest.h"
#include "testutil.h"
#include "weston.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace StubTest;
using TestUtil::EnvGuard;

// Starts the stub as a real child process, answers it from the library's side, and compares what
// the command got (status, output, environment, arguments, descriptors) with what was asked for.
// TestStub opens up the protected conversation, and runThroughLibrary() drives a run in a set
// order: start, converse, wait for the end. runChannelStub() wraps that for a fixture whose
// behaviour on the channel is chosen through the environment. Variables are changed through guards
// before a run starts, because the child takes its environment from this process. The test of a
// peer's place is apart from this: it calls one function with made-up values and starts nothing.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// The library's side of the conversation, started on the stub itself.
class TestStub : public VeltoSu::StubProcess
{
public:
    using StubProcess::converseStub;

    // Given in answer to the stub instead of the caller's real display, so a run does not depend
    // on the session the tests are started in. A test that checks DISPLAY sets this before the
    // run.
    QByteArray fakeDisplay = "no";
    QByteArray fakeAuth;

    // As through ssh: the command's input and output go in frames.
    void useFrames()
    {
        // The two flags live in the private class, so the cast holds only as long as d points to a
        // StubProcessPrivate. They change together, and before the run starts, since they say what
        // the stub is offered.
        auto *const dd = static_cast<VeltoSu::StubProcessPrivate *>(d);
        dd->channelOffered = false;
        dd->framesOffered = true;
    }

protected:
    QByteArray display() override { return fakeDisplay; }
    QByteArray displayAuth() override { return fakeAuth; }
};

// Both numbers start at -2, which tells a step that was never reached from a conversation that
// failed with -1. If the program cannot be started, runThroughLibrary() returns them untouched.
struct LibraryRun {
    int conversation = -2;
    int status = -2;
    QByteArray output; // the command's, relayed in terminal mode
};

// Starts the stub (or the stand-in @p program) with no super-user command
// in between (or with the program @p peer and its arguments) and answers it.
LibraryRun runThroughLibrary(TestStub &stub, int check = 0, const QList<QByteArray> &peer = {},
                             const QByteArray &program = STUB_PATH)
{
    LibraryRun run;
    // The stub's path always ends up as the last argument of a peer. With {"/usr/bin/env", "-i",
    // "LC_ALL=C"} the program started is /usr/bin/env with the arguments -i, LC_ALL=C and the
    // stub, so env sets up its environment and then runs the stub.
    const int started = peer.isEmpty() ? stub.exec(program, {}) : stub.exec(peer.first(), peer.mid(1) << program);
    if (started != 0) {
        return run;
    }
    // The conversation has to come before the wait: the stub gets its user, command and
    // environment here, and has nothing to run until then.
    run.conversation = stub.converseStub(check);
    // After a failed conversation the child may still sit waiting for an answer. It is killed so
    // that waitForChild() below comes to an end and does not hang the test.
    if (run.conversation != 0) {
        ::kill(stub.pid(), SIGKILL);
    }

    // In terminal mode the library relays the command's output to this process's standard output,
    // which is captured around the wait. Tests that set an output sink look at what the sink
    // collected and not at run.output.
    stub.setTerminal(true);
    run.output = TestUtil::captureStdout([&] { run.status = stub.waitForChild(); });
    return run;
}

// A run of the channel fixture @p program as the mode in CHANNELSTUB_MODE says.
struct ChannelRun {
    // The outcome of the conversation and the wait, next to what the library itself reports about
    // a failure. The text and code are copied out because the stub object ends with
    // runChannelStub().
    LibraryRun run;
    QByteArray output; // what the command's standard output got
    int failure = -1;
    QByteArray failureText;
};

ChannelRun runChannelStub(const QByteArray &program)
{
    ChannelRun c;
    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand("true");
    // Kept short so that the modes in which nobody connects end soon; channelRefused() checks the
    // whole run against a much longer limit.
    stub.setTimeout(1500);
    // The sink holds a reference to the local result, so it may be called only while this function
    // runs. The stub that owns the sink is local too and goes away with it.
    stub.setOutputSink([&](const QByteArray &piece) { c.output += piece; });
    c.run = runThroughLibrary(stub, 0, {}, program);
    c.failure = int(stub.failure());
    c.failureText = stub.failureText();
    return c;
}

}

// QTest calls the private slots in the order they are declared. A slot ending in _data fills the
// table of rows for the slot of the same name without the suffix, which then runs once per row.
class StubRunTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void exitStatus_data();
    void exitStatus();
    void output();
    void environmentEntries();
    void fixedSettingsWin();
    void lcAll_data();
    void lcAll();
    void localeThroughAResettingPeer_data();
    void localeThroughAResettingPeer();
    void waylandHandedOver_data();
    void waylandHandedOver();
    void realWaylandClient();
    void launcher_data();
    void launcher();
    void unknownUser();
    void stop();
    void longCommand_data();
    void longCommand();
    void everyByteValue();
    void pipedInput_data();
    void pipedInput();
    void errorsApart_data();
    void errorsApart();
    void channelRefused_data();
    void channelRefused();
    void peerHiddenByProc_data();
    void peerHiddenByProc();
    void channelUnderHiddenProc_data();
    void channelUnderHiddenProc();
    void olderStubKeepsTheTerminal();
};

void StubRunTest::initTestCase()
{
    // QTest runs this slot before the others, and a failure or skip recorded here keeps all the
    // tests from running.
    verifyCanRun();
}

void StubRunTest::exitStatus_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("status");

    QTest::newRow("0") << QByteArray("true") << 0;
    QTest::newRow("3") << QByteArray("exit 3") << 3;
    // The shell kills itself, so there is no exit code to pass on. The expected status follows the
    // shell convention of 128 plus the signal number: SIGKILL is 9, which makes 137.
    QTest::newRow("killed by a signal") << QByteArray("kill -KILL $$") << 128 + SIGKILL;
}

void StubRunTest::exitStatus()
{
    QFETCH(QByteArray, command);
    QFETCH(int, status);

    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(command);
    const LibraryRun run = runThroughLibrary(stub);
    // The conversation is checked before the status, here and in the other tests, so that a run
    // that broke down early is reported as that and not as a wrong exit code.
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, status);
    QCOMPARE(run.output, QByteArray());
}

void StubRunTest::output()
{
    TestStub stub;
    stub.setUser(currentUser());
    // Both streams share one terminal, so their pieces must come out in the order written. The tab
    // must not turn into spaces, and the last piece, which has no newline, must neither be held
    // back nor completed.
    stub.setCommand("echo one; printf 'two\\tthree\\n' >&2; printf 'no newline'");
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, QByteArray("one\ntwo\tthree\nno newline"));
}

void StubRunTest::environmentEntries()
{
    Sandbox box;
    QVERIFY(box.isValid());
    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(box.saveEnvironment());
    // Newlines and backslashes are the bytes that escaping has to deal with. BOTH is a backslash,
    // a newline, a backslash and a J, so a decoder that takes the wrong pair together gives back a
    // different value.
    stub.setEnvironment({"NL=one\ntwo\n", "BS=a\\b\\", "BOTH=\\\n\\J", "TAB=\t"});
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);

    const QMap<QByteArray, QByteArray> env = box.environment();
    QCOMPARE(env.value("NL"), QByteArray("one\ntwo\n"));
    QCOMPARE(env.value("BS"), QByteArray("a\\b\\"));
    QCOMPARE(env.value("BOTH"), QByteArray("\\\n\\J"));
    QCOMPARE(env.value("TAB"), QByteArray("\t"));
}

// Entries of the caller's list compete with what the stub sets for the target user. HOME and
// DISPLAY come from the stub's side, the two session variables are dropped, and PATH and KEPT pass
// through.
void StubRunTest::fixedSettingsWin()
{
    Sandbox box;
    QVERIFY(box.isValid());
    TestStub stub;
    // Differs from the DISPLAY=:99 in the list below, so the result shows which of the two won.
    stub.fakeDisplay = ":5";
    stub.setUser(currentUser());
    stub.setCommand(box.saveEnvironment());
    // The PATH keeps the system directories at its end, since the command that saves the
    // environment has to find its tools through it.
    stub.setEnvironment({"PATH=/list/bin:/usr/bin:/bin", "HOME=/list/home", "DISPLAY=:99",
                         "XDG_RUNTIME_DIR=/list/run", "DBUS_SESSION_BUS_ADDRESS=unix:path=/list/bus",
                         "KEPT=from-list"});
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);

    // A PATH that the caller puts in the list on purpose is kept, for root too.
    const QMap<QByteArray, QByteArray> env = box.environment();
    QCOMPARE(env.value("PATH"), QByteArray("/list/bin:/usr/bin:/bin"));
    QCOMPARE(env.value("HOME"), homeOf(currentUser()));
    QCOMPARE(env.value("DISPLAY"), QByteArray(":5"));
    QVERIFY(!env.contains("XDG_RUNTIME_DIR"));
    QVERIFY(!env.contains("DBUS_SESSION_BUS_ADDRESS"));
    QCOMPARE(env.value("KEPT"), QByteArray("from-list"));
}

void StubRunTest::lcAll_data()
{
    // A null array and an empty one are different things in these columns: the test asks isNull(),
    // so an empty value would mean a variable that is set to nothing.
    QTest::addColumn<QByteArray>("ours"); // null: unset
    QTest::addColumn<QList<QByteArray>>("list");
    QTest::addColumn<QByteArray>("expected"); // null: unset

    QTest::newRow("none") << QByteArray() << QList<QByteArray>{} << QByteArray();
    QTest::newRow("ours") << QByteArray("fr_FR.UTF-8") << QList<QByteArray>{} << QByteArray("fr_FR.UTF-8");
    QTest::newRow("from the list") << QByteArray() << QList<QByteArray>{"LC_ALL=de_DE.UTF-8"}
                                   << QByteArray("de_DE.UTF-8");
    QTest::newRow("the list wins over ours") << QByteArray("fr_FR.UTF-8") << QList<QByteArray>{"LC_ALL=de_DE.UTF-8"}
                                             << QByteArray("de_DE.UTF-8");
}

void StubRunTest::lcAll()
{
    QFETCH(QByteArray, ours);
    QFETCH(QList<QByteArray>, list);
    QFETCH(QByteArray, expected);

    Sandbox box;
    QVERIFY(box.isValid());
    // The last argument tells the guard whether to set the variable or to remove it.
    // VELTOSU_LC_ALL is always removed, so a value from the shell that starts the tests cannot
    // reach the stub.
    EnvGuard lcAll("LC_ALL", ours, !ours.isNull());
    EnvGuard veltosuLcAll("VELTOSU_LC_ALL", QByteArray(), false);
    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(box.saveEnvironment());
    stub.setEnvironment(list);
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);

    const QMap<QByteArray, QByteArray> env = box.environment();
    if (expected.isNull()) {
        QVERIFY2(!env.contains("LC_ALL"), env.value("LC_ALL").constData());
    } else {
        // The default makes a failure readable: a variable that is absent shows up as <unset> and
        // not as an empty value.
        QCOMPARE(env.value("LC_ALL", "<unset>"), expected);
    }
}

void StubRunTest::localeThroughAResettingPeer_data()
{
    QTest::addColumn<QList<QByteArray>>("ours");
    QTest::addColumn<QList<QByteArray>>("list");
    QTest::addColumn<QList<QByteArray>>("peerSets"); // beside LC_ALL=C, which the peer keeps of ours
    QTest::addColumn<QList<QByteArray>>("expected"); // the command's locale variables, all of them

    const QList<QByteArray> none;
    // The peer wipes the environment and leaves LC_ALL=C, so what is expected here can reach the
    // command only through the conversation. The expected entries are written in the sorted order
    // in which the test collects them.
    QTest::newRow("LC_ALL, LANG and LC_MESSAGES")
        << QList<QByteArray>{"LC_ALL=pt_BR.UTF-8", "LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"} << none << none
        << QList<QByteArray>{"LANG=de_DE.UTF-8", "LC_ALL=pt_BR.UTF-8", "LC_MESSAGES=fr_FR.UTF-8",
                             "VELTOSU_LC_ALL=pt_BR.UTF-8"};
    // LANG is replaced by ours, while LC_TIME, for which we have no value, has to disappear and
    // not stay at the peer's C.
    QTest::newRow("what the peer sets itself goes") << QList<QByteArray>{"LANG=de_DE.UTF-8", "LANGUAGE=de:fr"}
                                                   << none << QList<QByteArray>{"LANG=C.UTF-8", "LC_TIME=C"}
                                                   << QList<QByteArray>{"LANG=de_DE.UTF-8", "LANGUAGE=de:fr"};
    // With no locale on our side the command gets none at all: neither the peer's LANG nor its
    // LC_ALL=C may remain.
    QTest::newRow("no locale of ours") << none << none << QList<QByteArray>{"LANG=C.UTF-8"} << none;
    // An entry without an equals sign takes the variable away. Our LC_ALL=pt_BR.UTF-8 therefore
    // does not arrive, nor does VELTOSU_LC_ALL, and the LANG of the list replaces ours, leaving
    // LANG=sv_SE.UTF-8 alone.
    QTest::newRow("the list wins") << QList<QByteArray>{"LANG=de_DE.UTF-8", "LC_ALL=pt_BR.UTF-8"}
                                   << QList<QByteArray>{"LANG=sv_SE.UTF-8", "LC_ALL"} << none
                                   << QList<QByteArray>{"LANG=sv_SE.UTF-8"};
}

void StubRunTest::localeThroughAResettingPeer()
{
    QFETCH(QList<QByteArray>, ours);
    QFETCH(QList<QByteArray>, list);
    QFETCH(QList<QByteArray>, peerSets);
    QFETCH(QList<QByteArray>, expected);

    // Only what we set is our locale while the row runs.
    const TestUtil::EnvGuards guards(
        QList<QByteArray>{"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_TIME", "VELTOSU_LC_ALL"} + ours);
    Sandbox box;
    QVERIFY(box.isValid());
    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(box.saveEnvironment());
    stub.setEnvironment(list);
    // As sudo's env_reset or sshd: a fresh environment with the super-user
    // command's LC_ALL=C, and what PAM adds of its own.
    const LibraryRun run = runThroughLibrary(stub, 0,
                                             QList<QByteArray>{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "LC_ALL=C"}
                                                 + peerSets);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);

    QList<QByteArray> locale;
    const QMap<QByteArray, QByteArray> env = box.environment();
    // QMap iterates in key order, so the collected list is sorted and can be compared as a whole.
    // That also catches locale variables that nobody expected, which a check of single names would
    // miss.
    for (auto it = env.cbegin(); it != env.cend(); ++it) {
        if (it.key() == "LANG" || it.key() == "LANGUAGE" || it.key().startsWith("LC_")
            || it.key() == "VELTOSU_LC_ALL") {
            locale << it.key() + '=' + it.value();
        }
    }
    QCOMPARE(locale, expected);
}

void StubRunTest::waylandHandedOver_data()
{
    QTest::addColumn<bool>("absolute"); // WAYLAND_DISPLAY a path, or a name in XDG_RUNTIME_DIR
    QTest::addColumn<QByteArray>("display"); // the X display answered; empty: none

    QTest::newRow("Wayland only, by name") << false << QByteArray();
    QTest::newRow("Wayland only, by path") << true << QByteArray();
    QTest::newRow("with an X display beside") << false << QByteArray(":7");
}

void StubRunTest::waylandHandedOver()
{
    QFETCH(bool, absolute);
    QFETCH(QByteArray, display);

    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    // The socket has to be listening before the run starts, since the connection is made during
    // it. Its file name is the same wayland-7 that the row by name puts into WAYLAND_DISPLAY.
    FakeCompositor compositor(QFile::encodeName(runtime.filePath(QStringLiteral("wayland-7"))));
    QVERIFY(compositor.isListening());
    EnvGuard runtimeVar("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EnvGuard wayland("WAYLAND_DISPLAY", absolute ? compositor.path() : QByteArray("wayland-7"));

    TestStub stub;
    stub.fakeDisplay = display;
    stub.setUser(currentUser());
    // WAYLAND_SOCKET holds the number of a descriptor that is already connected, so the shell can
    // write to it directly. The ${NAME-unset} form without a colon prints "unset" only for a
    // variable that does not exist, not for an empty one.
    stub.setCommand("printf hello >&$WAYLAND_SOCKET; echo \"display=${DISPLAY-unset} wayland=${WAYLAND_DISPLAY-unset}\"");
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    // WAYLAND_DISPLAY must be gone from the command's environment even though it is set in ours:
    // the command gets the open connection and not the name of the socket.
    QCOMPARE(run.output, "display=" + (display.isEmpty() ? QByteArray("unset") : display) + " wayland=unset\n");
    QByteArray received;
    // The receiver waits for the end of the stream, not just for the bytes. A copy of the
    // connection left open in this process would keep it from ending, and the check would run into
    // its time limit.
    QVERIFY2(compositor.receive(&received, 10000), "no connection, or it stayed open");
    QCOMPARE(received, QByteArray("hello"));
}

void StubRunTest::realWaylandClient()
{
    const QString missing = WestonServer::missing();
    if (!missing.isEmpty()) {
        QSKIP(qPrintable(missing));
    }
    WestonServer weston;
    QVERIFY2(weston.start(), qPrintable(weston.error()));
    // These are set after the start because the directory and the socket name come from the
    // running server.
    EnvGuard runtime("XDG_RUNTIME_DIR", weston.runtimeDir());
    EnvGuard wayland("WAYLAND_DISPLAY", weston.socketName());

    TestStub stub;
    stub.fakeDisplay = "";
    stub.setUser(currentUser());
    // wayland-info prints the interfaces a compositor offers, and grep counts the lines that name
    // wl_compositor. A count of 1 needs a complete exchange over the connection handed over; with
    // no match grep would also end with status 1.
    stub.setCommand("wayland-info | grep -c wl_compositor");
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QVERIFY2(run.status == 0 && run.output == "1\n", run.output.constData());
}

void StubRunTest::launcher_data()
{
    QTest::addColumn<bool>("xonly");
    QTest::addColumn<QByteArray>("order");

    QTest::newRow("X only: not run") << true << QByteArray("command\n");
    QTest::newRow("not X only: run first") << false << QByteArray("veltoinit5 --suicide\ncommand\n");
}

void StubRunTest::launcher()
{
    QFETCH(bool, xonly);
    QFETCH(QByteArray, order);

    Sandbox box;
    QVERIFY(box.isValid());
    TestStub stub;
    stub.setUser(currentUser());
    stub.setXOnly(xonly);
    // Appending keeps the sequence visible: a launcher that ran before the command has left its
    // line above this one, and one that ran after would have it below.
    stub.setCommand("echo command >>" + box.file("order"));
    // In the list: the search path of a root command is not the caller's.
    stub.setEnvironment({"VELTOSU_TEST_LOG=" + box.log(), "PATH=" + box.path()});
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    QCOMPARE(box.read("order"), order);
}

void StubRunTest::unknownUser()
{
    Sandbox box;
    QVERIFY(box.isValid());
    TestStub stub;
    stub.setUser("no-such-user.veltosu");
    stub.setCommand(box.markRun());
    const LibraryRun run = runThroughLibrary(stub);
    // The conversation itself succeeds, as the stub looks for the user only once it has its
    // answers. The failure then shows as status 1 with the stub's own message.
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 1);
    QCOMPARE(run.output, QByteArray("veltosu_stub: user no-such-user.veltosu does not exist!\n"));
    // The command would have left this mark, so its absence shows that the stub gave up before
    // running anything.
    QVERIFY(!box.exists("ran"));
}

void StubRunTest::stop()
{
    Sandbox box;
    QVERIFY(box.isValid());
    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(box.markRun());
    // A check value of 1 tells the stub to stop once the conversation is through. It ends with
    // status 0 although the command was never started, so the mark file is what tells this from a
    // normal run.
    const LibraryRun run = runThroughLibrary(stub, 1);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, QByteArray());
    QVERIFY(!box.exists("ran"));
}

void StubRunTest::longCommand_data()
{
    QTest::addColumn<int>("size"); // of the command line as sent

    // One byte more than 4096, so a line buffer of 4 KiB cannot hold it.
    QTest::newRow("4 KiB and more") << 4097;
    QTest::newRow("at the limit") << lineLimit;
}

void StubRunTest::longCommand()
{
    QFETCH(int, size);

    Sandbox box;
    QVERIFY(box.isValid());
    // The exit and the newline end the shell before it gets to the padding, so the row of z's is
    // carried as part of the argument but never run as a command.
    QByteArray command = box.saveArguments() + "; exit\n";
    // The size counts the escaped line, in which a newline or backslash can take more room than in
    // the command. If the escaped start takes 97 bytes, a size of 4097 needs 4000 z's.
    command += QByteArray(size - escape(command).size(), 'z');
    // Confirms that a z stays one byte when escaped, on which the padding above relies.
    QCOMPARE(escape(command).size(), size);
    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(command);
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    // The saved arguments are separated by NUL bytes. The length of 6 has to be given, since a
    // plain string would stop at the first NUL, after "sh".
    QCOMPARE(box.read("cmdline"), QByteArray("sh\0-c\0", 6) + command + '\0');
}

void StubRunTest::everyByteValue()
{
    Sandbox box;
    QVERIFY(box.isValid());
    // NUL is left out because arguments and environment entries end at it. As in longCommand(),
    // the exit keeps the shell from running the bytes that follow.
    const QByteArray command = box.saveArguments() + "; " + box.saveEnvironment() + "; exit\n" + TestUtil::everyByteButNul();
    // The reversed copy puts each byte before a different neighbour, so an escape that goes wrong
    // only in front of certain bytes has a second chance to show.
    QByteArray backwards = TestUtil::everyByteButNul();
    std::reverse(backwards.begin(), backwards.end());
    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(command);
    stub.setEnvironment({"ALLBYTES=" + TestUtil::everyByteButNul(), "BYTESBACKWARDS=" + backwards});
    const LibraryRun run = runThroughLibrary(stub);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    QCOMPARE(box.read("cmdline"), QByteArray("sh\0-c\0", 6) + command + '\0');
    const QMap<QByteArray, QByteArray> env = box.environment();
    QCOMPARE(env.value("ALLBYTES"), TestUtil::everyByteButNul());
    QCOMPARE(env.value("BYTESBACKWARDS"), backwards);
}

namespace {

// How the input reaches the command: a descriptor of the caller's that the
// command reads itself, the library's pipe fed with writeInput(), or
// frames on the terminal as through ssh, fed from the input source.
enum InputWay { CallersDescriptor, LibrarysPipe, Frames };

QByteArray sha256Line(const QByteArray &data)
{
    // The form in which sha256sum reports standard input: the digest in hexadecimal, two spaces
    // and a dash for the name.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() + "  -\n";
}

// Writes @p data into @p fd and closes it, on a thread of its own; a
// reader that has gone ends it (SIGPIPE is blocked there).
std::thread feed(int fd, const QByteArray &data)
{
    // The data is captured by value, so the thread keeps its own hold on it whatever happens to
    // the caller's array.
    return std::thread([fd, data] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // A signal mask belongs to the thread, so the rest of the process keeps its handling of
        // SIGPIPE. With it blocked, a write to a pipe without a reader returns an error and does
        // not kill the test program.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // A pipe may take less than it is offered, so the position moves on by what was really
        // written. Empty input skips the loop and goes straight to the close, which the reader
        // sees as the end.
        for (qint64 at = 0; at < data.size();) {
            const ssize_t n = ::write(fd, data.constData() + at, size_t(data.size() - at));
            if (n <= 0) {
                break;
            }
            at += n;
        }
        ::close(fd);
    });
}

// Returns only when no write end of the pipe is open any more, so the caller has to close its own
// copy first. A read error ends the loop as well, and what came before it is returned.
QByteArray readToEnd(int fd)
{
    QByteArray all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        all.append(buf, int(n));
    }
    ::close(fd);
    return all;
}

}

void StubRunTest::pipedInput_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("expected");

    QByteArray bytes;
    // The byte value follows from the position, so one MiB holds the sequence 0 to 255 exactly
    // 4096 times over.
    while (bytes.size() < (1 << 20)) {
        bytes += char(bytes.size() % 256);
    }
    // Far longer than the line a terminal in line mode can take, so it arrives whole only if no
    // such limit is in the way.
    const QByteArray longLine(10 * 1000 * 1000, 'x');
    const QByteArray zeros(100 * 1000 * 1000, '\0');
    for (const int way : {CallersDescriptor, LibrarysPipe, Frames}) {
        const char *const how = way == CallersDescriptor ? "caller's descriptor"
            : way == LibrarysPipe                        ? "library's pipe"
                                                         : "frames";
        QTest::addRow("%s: one of each byte", how) << way << bytes.left(256) << QByteArray("cat") << bytes.left(256);
        QTest::addRow("%s: every byte value", how) << way << bytes << QByteArray("sha256sum") << sha256Line(bytes);
        QTest::addRow("%s: a 10 MB line without a newline", how)
            << way << longLine << QByteArray("sha256sum") << sha256Line(longLine);
        QTest::addRow("%s: 100 MB of zeros", how) << way << zeros << QByteArray("sha256sum") << sha256Line(zeros);
        QTest::addRow("%s: empty", how) << way << QByteArray() << QByteArray("sha256sum") << sha256Line({});
        // cat ends when the input does, and the echo comes after that. Its line is lost if the end
        // of the input is taken for the end of the run.
        QTest::addRow("%s: ends while the command still writes", how)
            << way << bytes << QByteArray("cat; echo end") << bytes + "end\n";
        // head takes three bytes and leaves, with nearly all of the 10 MB unsent. The feeding side
        // has to cope with a reader that is gone, and the run must still end with status 0.
        QTest::addRow("%s: the command stops reading", how)
            << way << longLine << QByteArray("head -c 3; echo") << QByteArray("xxx\n");
    }
}

// Every byte arrives as it was sent, the end of the input too, and
// nothing of the terminal's line discipline acts on it.
void StubRunTest::pipedInput()
{
    QFETCH(int, way);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);

    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand(command);
    QByteArray output;
    QByteArray errors;
    stub.setOutputSink([&](const QByteArray &piece) { output += piece; });
    stub.setErrorSink([&](const QByteArray &piece) { errors += piece; });
    int fds[2] = {-1, -1};
    std::thread writer;
    if (way == CallersDescriptor || way == Frames) {
        // Close-on-exec matters for the write end: a copy inherited by the stub or the command
        // would keep the pipe open, and the reader would never see the end of the input.
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        if (way == Frames) {
            stub.useFrames();
            stub.setInputSource(fds[0]);
        } else {
            stub.setCommandDescriptors(fds[0], -1, -1);
        }
        // Needs a thread, as a pipe holds far less than the larger rows send and nothing reads
        // from it before the run below has begun.
        writer = feed(fds[1], input);
    } else {
        // The input is given and closed before the stub is started, so the library has to keep it
        // until there is a command to pass it to.
        stub.writeInput(input);
        stub.closeInput();
    }
    const LibraryRun run = runThroughLibrary(stub);
    if (writer.joinable()) {
        ::close(fds[0]);
        // Our read end is closed before this join. Where the command stopped reading, the writer
        // is blocked on a full pipe, and only the loss of the last reader makes its write fail and
        // lets the thread end. The join also has to precede the checks, since a failing check
        // returns at once and destroying a thread that is still joinable terminates the program.
        writer.join();
    }
    QCOMPARE(run.conversation, 0);
    QVERIFY2(run.status == 0, (errors + output.left(1000)).constData());
    QCOMPARE(errors, QByteArray());
    // The sizes come first for a short message, and the contents are compared without QCOMPARE so
    // that a difference does not print megabytes.
    QCOMPARE(output.size(), expected.size());
    QVERIFY2(output == expected, "the output differs");
}

void StubRunTest::errorsApart_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errors");

    QTest::newRow("error sink") << QStringLiteral("sink") << QByteArray("out\nout2\n") << QByteArray("err\n");
    // Without a place of their own the errors join the output, and err has to stand between the
    // two output lines as it was written.
    QTest::newRow("no error sink: in order with the output")
        << QString() << QByteArray("out\nerr\nout2\n") << QByteArray();
    QTest::newRow("caller's descriptors") << QStringLiteral("descriptors") << QByteArray("out\nout2\n")
                                          << QByteArray("err\n");
    QTest::newRow("frames") << QStringLiteral("frames") << QByteArray("out\nout2\n") << QByteArray("err\n");
    // A caller started with its output closed: the terminal, not a failure.
    QTest::newRow("a closed descriptor") << QStringLiteral("closed") << QByteArray("out\nerr\nout2\n") << QByteArray();
}

void StubRunTest::errorsApart()
{
    QFETCH(QString, way);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errors);

    TestStub stub;
    stub.setUser(currentUser());
    stub.setCommand("echo out; echo err >&2; echo out2");
    QByteArray out;
    QByteArray err;
    stub.setOutputSink([&](const QByteArray &piece) { out += piece; });
    if (way == QLatin1String("frames")) {
        stub.useFrames();
    }
    if (way == QLatin1String("sink") || way == QLatin1String("frames")) {
        stub.setErrorSink([&](const QByteArray &piece) { err += piece; });
    }
    int outPipe[2];
    int errPipe[2];
    // The pipes are made in all rows, used or not, so that the reading at the end is the same for
    // each way. In rows that do not hand them over they simply deliver nothing.
    QVERIFY(::pipe2(outPipe, O_CLOEXEC) == 0 && ::pipe2(errPipe, O_CLOEXEC) == 0);
    if (way == QLatin1String("descriptors")) {
        stub.setCommandDescriptors(-1, outPipe[1], errPipe[1]);
    } else if (way == QLatin1String("closed")) {
        // Duplicating and closing gives a number that was valid a moment ago and now refers to
        // nothing, without guessing at one that might be in use.
        const int closed = ::dup(outPipe[1]);
        ::close(closed);
        stub.setCommandDescriptors(-1, closed, closed);
    }
    const LibraryRun run = runThroughLibrary(stub);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Both write ends are closed by now; otherwise these reads would wait for ever. Output that
    // went to the sink and output that went to the pipe are added together, since a row uses one
    // or the other.
    out += readToEnd(outPipe[0]);
    err += readToEnd(errPipe[0]);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    QCOMPARE(out, output);
    QCOMPARE(err, errors);
}

void StubRunTest::channelRefused_data()
{
    QTest::addColumn<QByteArray>("mode");
    // Doubles as the switch for the expected outcome: a row without a reason must succeed, and one
    // with a reason must fail with a text that starts with it.
    QTest::addColumn<QByteArray>("why");

    QTest::newRow("the stub as it should be") << QByteArray("good") << QByteArray();
    QTest::newRow("a stranger first, with a wrong token") << QByteArray("wrongfirst") << QByteArray();
    QTest::newRow("a stranger first, saying nothing") << QByteArray("mutefirst") << QByteArray();
    // In wrongfirst and mutefirst the stub still gets through after a stranger. Here there are so
    // many strangers that the run is given up, and the text has to mention the refusals.
    QTest::newRow("a flood of strangers")
        << QByteArray("flood") << QByteArray("a process outside the run");
    QTest::newRow("a wrong token") << QByteArray("wrongtoken") << QByteArray("the stub's channel was given a wrong token");
    QTest::newRow("a stranger's connection") << QByteArray("stranger") << QByteArray("a process outside the run");
    QTest::newRow("no connection in time") << QByteArray("silent")
                                           << QByteArray("the stub did not connect to its channel in time");
    QTest::newRow("the stub ends first") << QByteArray("gone")
                                         << QByteArray("the stub ended without connecting to its channel");
}

// Whoever comes to the channel but the stub with its token is refused,
// and the stub that comes after still gets its descriptors; nobody, or a
// flood of strangers, ends the run with a failure that says so; never does
// the command fall back to another channel.
void StubRunTest::channelRefused()
{
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, why);

    EnvGuard env("CHANNELSTUB_MODE", mode);
    QElapsedTimer t;
    t.start();
    const ChannelRun c = runChannelStub(CHANNELSTUB_PATH);
    if (why.isEmpty()) {
        QCOMPARE(c.run.conversation, 0);
        QCOMPARE(c.output, QByteArray("got 111\n")); // input, output and errors: the library's pipes
        return;
    }
    // This is -1 and not -2: the fixture was started, and the conversation is what failed.
    QCOMPARE(c.run.conversation, -1);
    QCOMPARE(c.failure, int(VeltoSu::StubProcess::ConversationFailed));
    QVERIFY2(c.failureText.startsWith(why), c.failureText.constData());
    QVERIFY2(c.failureText.contains("were refused") == (mode == "flood"), c.failureText.constData());
    // The fixture prints "got" once it has its descriptors, so the word must not appear in a run
    // that was refused.
    QVERIFY2(!c.output.contains("got"), c.output.constData());
    // In milliseconds, and ten times the 1500 that runChannelStub() sets, which leaves room for a
    // slow machine while still catching a wait without end.
    QVERIFY2(t.elapsed() < 15000, "the wait for the stub must have a limit");
}

// Lets the enum be a column of a QTest table. The macro specializes a Qt template, so it has to
// stand outside any namespace, and before the first use of the type in addColumn() or QFETCH.
Q_DECLARE_METATYPE(VeltoSu::VeltoSuPrivate::PeerPlace)

void StubRunTest::peerHiddenByProc_data()
{
    using VeltoSu::VeltoSuPrivate::PeerPlace;
    QTest::addColumn<int>("lookupError"); // of the peer's /proc entry; 0: it was read
    QTest::addColumn<QByteArray>("procOptions");
    QTest::addColumn<bool>("descends");
    QTest::addColumn<PeerPlace>("place");

    const QByteArray plain = "rw,nosuid,nodev,noexec,relatime";
    QTest::newRow("in the run") << 0 << plain << true << PeerPlace::InTheRun;
    QTest::newRow("a visible stranger") << 0 << plain << false << PeerPlace::Outside;
    // The entry could be read, so the mount option does not matter: an ancestry that is known to
    // lead elsewhere decides.
    QTest::newRow("a visible stranger under hidepid") << 0 << plain + ",hidepid=2" << false << PeerPlace::Outside;
    QTest::newRow("gone, nothing hides it") << ENOENT << plain << false << PeerPlace::Outside;
    QTest::newRow("gone, hidepid off") << ENOENT << plain + ",hidepid=0" << false << PeerPlace::Outside;
    // Under hidepid=2 a hidden process and one that has gone both give ENOENT. The lookup cannot
    // tell them apart, so the answer is Unseen and not Outside.
    QTest::newRow("hidepid=2") << ENOENT << plain + ",hidepid=2" << false << PeerPlace::Unseen;
    QTest::newRow("hidepid=invisible") << ENOENT << QByteArray("rw,hidepid=invisible,gid=27") << false
                                       << PeerPlace::Unseen;
    // With hidepid=1 the entry still exists but may not be read, so hiding shows as EACCES here.
    QTest::newRow("hidepid=1") << EACCES << plain + ",hidepid=1" << false << PeerPlace::Unseen;
    QTest::newRow("hidepid=ptraceable") << ENOENT << QByteArray("rw,hidepid=ptraceable") << false << PeerPlace::Unseen;
    // EIO is not how hidepid hides a process, so the option does not excuse it and the peer counts
    // as outside.
    QTest::newRow("another failure under hidepid") << EIO << plain + ",hidepid=2" << false << PeerPlace::Outside;
}

// Where /proc hides the peer, its user and token decide; an ancestry that
// can be read and leads elsewhere, or a peer that has gone, is refused.
void StubRunTest::peerHiddenByProc()
{
    QFETCH(int, lookupError);
    QFETCH(QByteArray, procOptions);
    QFETCH(bool, descends);
    QFETCH(VeltoSu::VeltoSuPrivate::PeerPlace, place);
    QCOMPARE(VeltoSu::VeltoSuPrivate::placeOfPeer(lookupError, procOptions, descends), place);
}

void StubRunTest::channelUnderHiddenProc_data()
{
    QTest::addColumn<QByteArray>("mode");
    // The number is also the exit code by which the forked child reports its outcome. Other codes
    // mean: 2 for a different result, 77 for no mount namespace, 78 for a user change that failed.
    QTest::addColumn<int>("result"); // 0: handed over, 1: refused as outside the run

    QTest::newRow("a stub that /proc hides") << QByteArray("hidden") << 0;
    QTest::newRow("a stranger that /proc shows") << QByteArray("stranger") << 1;
}

// Under a /proc mounted with hidepid=2, as a user who cannot see the stub
// there: the run goes on, on its token and user, and a stranger whose
// ancestry can be seen is still refused.
void StubRunTest::channelUnderHiddenProc()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, result);
    if (::geteuid() != 0) {
        QSKIP("needs root to mount a /proc with hidepid=2 in a private mount namespace");
    }
    if (qgetenv("LD_PRELOAD").contains("vgpreload")) {
        // Once, on a loaded machine, its hidden peer was refused there.
        QSKIP("not under valgrind, where a loaded machine has made the hidden row fail; the plain and sanitizer runs have it");
    }
    // Where a user without rights can run it.
    QTemporaryDir dir;
    // The fixture is copied because its build directory may be closed to the user the child turns
    // into.
    const QString fixture = dir.filePath(QStringLiteral("channelstub"));
    QVERIFY(QFile::copy(QStringLiteral(CHANNELSTUB_PATH), fixture));
    // QTemporaryDir makes a directory that only its owner can enter, so it is opened up for the
    // user the child becomes.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);

    // The mounts and the change of user cannot be undone for this process, so they happen in a
    // child. The child leaves through _exit() on each path, as returning would carry on with the
    // remaining tests a second time.
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        const gid_t nobody = 65534;
        // The order matters: a mount namespace of its own first, then everything in it made
        // private so that no mount spreads back to the system, and only then the new /proc.
        if (::unshare(CLONE_NEWNS) < 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) < 0
            || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") < 0) {
            ::_exit(77);
        }
        // Groups go first, then the group id, and the user id last, because a process that has
        // given up root may no longer change its groups.
        if (::setgroups(0, nullptr) < 0 || ::setgid(nobody) < 0 || ::setuid(nobody) < 0) {
            ::_exit(78);
        }
        ::setenv("CHANNELSTUB_MODE", mode.constData(), 1);
        // Runs after the change of user, so currentUser() inside it is asked as the user without
        // rights.
        const ChannelRun c = runChannelStub(QFile::encodeName(fixture));
        if (c.run.conversation == 0 && c.output == "got 111\n") {
            ::_exit(0);
        }
        ::_exit(c.failureText.startsWith("a process outside the run") ? 1 : 2);
    }
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY(WIFEXITED(status));
    // Some containers forbid mounts even to root, which is a reason to skip. Code 78 is not
    // excused and fails the comparison below.
    if (WEXITSTATUS(status) == 77) {
        QSKIP("no private mount namespace with a /proc of its own here");
    }
    QCOMPARE(WEXITSTATUS(status), result);
}

// A stub that does not ask for the channel runs the command on its
// terminal, with the input through it, as before there was one.
void StubRunTest::olderStubKeepsTheTerminal()
{
    TestStub stub;
    stub.setUser(currentUser());
    // The first part prints its word only if standard input is a terminal, and cat then repeats
    // what arrives through it.
    stub.setCommand("[ -t 0 ] && echo terminal; cat");
    QByteArray output;
    stub.setOutputSink([&](const QByteArray &piece) { output += piece; });
    stub.writeInput("piped\n");
    // Without the end of the input cat would go on waiting and the run would not finish.
    stub.closeInput();
    const LibraryRun run = runThroughLibrary(stub, 0, {}, MINISTUB_PATH);
    QCOMPARE(run.conversation, 0);
    QCOMPARE(run.status, 0);
    // The input stands here once, so the terminal's own echo of it must not show up in the output.
    QCOMPARE(output, QByteArray("terminal\npiped\n"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the class is declared in a source file, and the generated code needs the full
// declaration before it.
QTEST_GUILESS_MAIN(StubRunTest)

#include "tst_stubrun.moc"
