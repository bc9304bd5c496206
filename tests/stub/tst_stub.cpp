// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "fakecompositor.h"
#include "markedrun.h"
#include "ptyprocess.h"
#include "stubtest.h"
#include "testutil.h"

#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

using namespace StubTest;
using VeltoSu::PtyProcess;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

/** One run of the stub on a pseudo-terminal, answered the way the library does. */
struct TerminalRun {
    QList<QByteArray> requests; // as read, up to and including "end"
    QByteArray output;          // everything after "end"
    int status = -1;
    bool haveModes = false;
    struct termios during; // the terminal while the stub asks
    struct termios atEnd;  // as the stub's "end" is read
    struct termios after;  // and once it has ended
};

// Answers each request with the next line; "environment" with all that are left.
TerminalRun runOnTerminal(const QList<QByteArray> &lines, const QList<QByteArray> &env)
{
    TerminalRun run;
    PtyProcess p;
    p.setEnvironment(env);
    if (p.exec(STUB_PATH, {}) != 0) {
        return run;
    }
    int next = 0;
    for (;;) {
        const QByteArray line = p.readLine(true);
        if (line.isNull()) {
            break;
        }
        if (run.requests.isEmpty()) {
            run.haveModes = ::tcgetattr(p.fd(), &run.during) == 0;
        }
        run.requests << line;
        if (line == "end") {
            run.haveModes = run.haveModes && ::tcgetattr(p.fd(), &run.atEnd) == 0;
        }
        if (line == "end" || run.requests.size() > 20) {
            break;
        }
        const int count = line == "environment" ? lines.size() - next : 1;
        for (int i = 0; i < count && next < lines.size(); ++i) {
            p.writeLine(lines.at(next++), true);
        }
    }
    for (QByteArray chunk = p.readAll(true); !chunk.isEmpty(); chunk = p.readAll(true)) {
        run.output += chunk;
    }
    run.status = p.waitForChild();
    run.haveModes = run.haveModes && ::tcgetattr(p.fd(), &run.after) == 0;
    return run;
}

// The nice value of the shell that ran the command, from its output.
int niceOf(const QByteArray &output)
{
    bool ok = false;
    const int n = output.trimmed().toInt(&ok);
    return ok ? n : 1000;
}

// Answers with a display and its cookie: the stub hands the cookie to the
// fake xauth of @p box, which records the authority file it was given.
Answers withCookie(const Sandbox &box)
{
    Answers a;
    a.display = ":9";
    a.displayAuth = "MIT-MAGIC-COOKIE-1 0123";
    a.path = box.path();
    return a;
}

// The stub asked everything and then refused with 1, without running the
// command of box.markRun(); what it said is for the caller to check.
void verifyRefused(const PipedRun &run, const Sandbox &box)
{
    QVERIFY(run.finished);
    QCOMPARE(run.requests, requestsThenEnd(requestCount()));
    QCOMPARE(run.status, 1);
    QVERIFY2(!box.exists("ran"), "the command ran after a refusal");
}

// Kills the command of a run, if it still lives, however the test ends.
struct CommandStopper {
    pid_t pid = 0;
    ~CommandStopper()
    {
        if (pid > 0 && TestUtil::processExists(pid)) {
            ::kill(pid, SIGKILL);
        }
    }
};

/*
 * Starts the stub in @p p with @p a, whose command begins with
 * box.savePid(), and waits until the command runs: its process id goes to
 * @p stopper, the authority file the fake xauth was given to @p authority.
 * @p sig, unless 0, is not inherited ignored, so the stub catches it.
 */
void startUntilCommandRuns(QProcess &p, const Sandbox &box, const Answers &a, int sig, CommandStopper *stopper,
                           QByteArray *authority)
{
    struct sigaction dfl, old;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    if (sig) {
        ::sigaction(sig, &dfl, &old);
    }
    p.setProcessEnvironment(stubEnvironment(box));
    p.start(QStringLiteral(STUB_PATH), QStringList());
    if (sig) {
        ::sigaction(sig, &old, nullptr);
    }
    QVERIFY(p.waitForStarted());
    p.write(wire(a.lines()));
    p.closeWriteChannel();

    QTRY_VERIFY_WITH_TIMEOUT(box.exists("pid"), 30000);
    stopper->pid = box.read("pid").trimmed().toInt();
    QVERIFY(stopper->pid > 0);
    const QList<QByteArray> files = box.xauth("path");
    QCOMPARE(files.size(), 1);
    *authority = files.at(0);
    QVERIFY(QFile::exists(QFile::decodeName(*authority)));
}


// How the stub's caller goes away while the command runs.
enum CallerGoes {
    TerminalHangsUp, // the other side of its terminal is closed, and no signal comes (as under su)
    TerminalHangsUpSignalled, // the same, with the stub the terminal's controlling process
    PipeReaderGoes, // the pipe it writes to loses its reader (the channel of sshd)
    HangupSignal, // SIGHUP comes (as sudo passes a hang-up on)
    TermSignal, // SIGTERM comes (as su and doas pass one on, and kill us two seconds later)
    StubKilled, // SIGKILL (as su and doas kill us, at the latest two seconds after SIGTERM)
};

/** The stub started by fork and exec on a terminal or a pipe of ours. */
struct CutRun {
    pid_t pid = -1;
    int fd = -1; // our end: the terminal's other side, or the pipe's read end
    int in = -1; // on a pipe, the write end of its input
    ~CutRun()
    {
        for (const int f : {fd, in}) {
            if (f >= 0) {
                ::close(f);
            }
        }
        TestUtil::reap(pid);
    }
};

// Reads @p fd until @p text has come, at most 20 s; false when it did not.
bool readUntil(int fd, const QByteArray &text, QByteArray *got)
{
    QElapsedTimer t;
    t.start();
    while (!got->contains(text)) {
        struct pollfd pfd = {fd, POLLIN, 0};
        char buf[4096];
        if (t.elapsed() > 20000 || ::poll(&pfd, 1, 100) < 0) {
            return false;
        }
        const ssize_t n = pfd.revents ? ::read(fd, buf, sizeof(buf)) : 0;
        if (n < 0 || (pfd.revents && n == 0)) {
            return false;
        }
        got->append(buf, int(n));
    }
    return true;
}

/*
 * Starts the stub as @p goes needs it: on a terminal in a session of its
 * own, with or without that terminal as its controlling one, or on pipes;
 * and answers it with @p a until it says "end".
 */
bool startCutRun(CutRun &run, CallerGoes goes, const Answers &a)
{
    int child = -1;
    if (goes == PipeReaderGoes) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) {
            return false;
        }
        run.in = in[1];
        run.fd = out[0];
        child = in[0];
        run.pid = ::fork();
        if (run.pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(::open("/dev/null", O_WRONLY), 2);
            ::execl(STUB_PATH, STUB_PATH, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
    } else {
        run.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (run.fd < 0 || ::grantpt(run.fd) < 0 || ::unlockpt(run.fd) < 0) {
            return false;
        }
        child = ::open(::ptsname(run.fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        run.pid = ::fork();
        if (run.pid == 0) {
            ::setsid();
            if (goes != TerminalHangsUp) {
                ::ioctl(child, TIOCSCTTY, 0);
            }
            ::dup2(child, 0);
            ::dup2(child, 1);
            ::dup2(::open("/dev/null", O_WRONLY), 2);
            ::execl(STUB_PATH, STUB_PATH, nullptr);
            ::_exit(127);
        }
    }
    ::close(child);
    if (run.pid < 0) {
        return false;
    }
    // The first request comes once the terminal's echo is off; on it a
    // newline goes out as CR LF.
    QByteArray got;
    const int to = goes == PipeReaderGoes ? run.in : run.fd;
    const QByteArray answers = wire(a.lines());
    return readUntil(run.fd, "veltosu_stub", &got) && ::write(to, answers.constData(), answers.size()) == answers.size()
        && readUntil(run.fd, goes == PipeReaderGoes ? "\nend\n" : "\nend\r\n", &got);
}

}

class StubProgramTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void greeting_data();
    void greeting();
    void endOfInput_data();
    void endOfInput();
    void lineLengths_data();
    void lineLengths();
    void everyByteValue_data();
    void everyByteValue();
    void backslashAtEnd();
    void nulByte();
    void terminalModes();
    void lineModeIsBackWhenEndIsSaid();
    void echoGivenBackWhenAsked();

    void environmentEntries_data();
    void environmentEntries();
    void fixedSettingsWin();
    void lcAll_data();
    void lcAll();
    void niceValue_data();
    void niceValue();
    void launcher_data();
    void launcher();
    void xauthority_data();
    void xauthority();
    void waylandSocket_data();
    void waylandSocket();
    void emptyPath();
    void realXauth();
    void exitStatus_data();
    void exitStatus();
    void unknownUser();
    void identitySwitchRefused();
    void signalsToStub_data();
    void signalsToStub();
    void suspendKeyStopsTheCommand();
    void killedStubLeavesNoAuthority();
    void callerGoneEndsTheCommand_data();
    void callerGoneEndsTheCommand();
    void failingXauth_data();
    void failingXauth();
};

void StubProgramTest::initTestCase()
{
    verifyCanRun();
}

void StubProgramTest::greeting_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("goesOn");

    QTest::newRow("stop") << QByteArray("stop") << false;
    QTest::newRow("ok") << QByteArray("ok wayland_socket") << true;
    QTest::newRow("ok of a library that offers nothing more") << QByteArray("ok") << true;
    QTest::newRow("stop and a blank is not stop") << QByteArray("stop ") << true;
}

void StubProgramTest::greeting()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, goesOn);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.greeting = answer;
    a.command = box.markRun();
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    if (goesOn) {
        QByteArray expected = requestsThenEnd(requestCount());
        if (!answer.split(' ').contains("wayland_socket")) {
            expected.replace("wayland_socket\n", ""); // never asked of a library that does not offer it
        }
        QCOMPARE(run.requests, expected);
        QCOMPARE(run.status, 0);
        QVERIFY(box.exists("ran"));
    } else {
        QCOMPARE(run.requests, QByteArray("veltosu_stub\nend\n"));
        QCOMPARE(run.status, 0);
        QVERIFY2(!box.exists("ran"), "a stopped stub ran the command");
    }
    QCOMPARE(run.errors, QByteArray());
}

void StubProgramTest::endOfInput_data()
{
    QTest::addColumn<int>("answered");

    const QList<QByteArray> names = requestNames();
    for (int i = 0; i < names.size(); ++i) {
        QTest::addRow("after \"%s\"", names.at(i).constData()) << i;
    }
    QTest::newRow("after one environment entry") << requestCount();
}

void StubProgramTest::endOfInput()
{
    QFETCH(int, answered);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.command = box.markRun();
    a.env = {"A=1", "B=2"};
    const PipedRun run = runPiped(wire(a.lines().mid(0, answered)), stubEnvironment(box));
    QVERIFY(run.finished);
    // After the greeting the stub asks everything at once.
    QCOMPARE(run.requests, requestsThenEnd(answered == 0 ? 1 : requestCount()));
    QCOMPARE(run.output, QByteArray());
    QVERIFY2(run.errors.startsWith("veltosu_stub: read()"), run.errors.constData());
    QCOMPARE(run.status, 1);
    QVERIFY2(!box.exists("ran"), "the command ran without all its answers");
}

void StubProgramTest::lineLengths_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QByteArray>("where"); // "command", "environment" or "display"
    QTest::addColumn<int>("size");         // of the line on the wire

    for (const bool terminal : {false, true}) {
        const char *channel = terminal ? "terminal" : "pipe";
        QTest::addRow("%s: command of 4096 bytes", channel) << terminal << QByteArray("command") << 4096;
        QTest::addRow("%s: command at the limit", channel) << terminal << QByteArray("command") << lineLimit;
        QTest::addRow("%s: command one byte over", channel) << terminal << QByteArray("command") << lineLimit + 1;
        QTest::addRow("%s: entry at the limit", channel) << terminal << QByteArray("environment") << lineLimit;
        QTest::addRow("%s: entry one byte over", channel) << terminal << QByteArray("environment") << lineLimit + 1;
    }
    // On a terminal, what the stub leaves unread must fit the terminal's buffer, or the writer would hang.
    QTest::newRow("pipe: command far over") << false << QByteArray("command") << 3 * lineLimit;
    QTest::newRow("pipe: display one byte over") << false << QByteArray("display") << lineLimit + 1;
}

void StubProgramTest::lineLengths()
{
    QFETCH(bool, terminal);
    QFETCH(QByteArray, where);
    QFETCH(int, size);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    QByteArray *line = nullptr; // the line that gets long, as sent
    QList<QByteArray> lines;
    if (where == "command") {
        // The shell runs up to "exit"; the rest is there to be passed on whole.
        a.command = box.saveArguments() + "; exit\n#";
        a.command += QByteArray(size - escape(a.command).size(), 'x');
        lines = a.lines();
        line = &lines[3];
    } else {
        a.command = box.saveEnvironment();
        a.env = {"LONG=" + QByteArray(size - 5, 'y')};
        lines = a.lines();
        line = where == "environment" ? &lines[requestCount() - 1] : &lines[1];
        if (where == "display") {
            *line = QByteArray(size, 'd');
        }
    }
    QCOMPARE(line->size(), size);

    QByteArray requests, output;
    int status = -1;
    if (terminal) {
        const TerminalRun run = runOnTerminal(lines, {"VELTOSU_TEST_LOG=" + box.log()});
        requests = wire(run.requests);
        output = run.output;
        status = run.status;
    } else {
        const PipedRun run = runPiped(wire(lines), stubEnvironment(box));
        QVERIFY(run.finished);
        requests = run.requests;
        output = run.errors;
        status = run.status;
    }

    if (size <= lineLimit) {
        QCOMPARE(requests, requestsThenEnd(requestCount()));
        QCOMPARE(status, 0);
        if (where == "command") {
            QCOMPARE(box.read("cmdline"), QByteArray("sh\0-c\0", 6) + a.command + '\0');
        } else {
            QCOMPARE(box.environment().value("LONG"), a.env.at(0).mid(5));
        }
        return;
    }
    // Everything is asked at once after the greeting; the refusal ends it.
    QCOMPARE(requests, requestsThenEnd(requestCount()));
    QVERIFY2(output.contains("veltosu_stub: input line longer than 8190 bytes"), output.constData());
    QCOMPARE(status, 1);
    QVERIFY2(!box.exists("cmdline") && !box.exists("environ"), "the command ran after an over-long line");
}

void StubProgramTest::everyByteValue_data()
{
    QTest::addColumn<bool>("terminal");

    QTest::newRow("pipe") << false;
    QTest::newRow("terminal") << true;
}

void StubProgramTest::everyByteValue()
{
    QFETCH(bool, terminal);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.command = box.saveArguments() + "; " + box.saveEnvironment() + "; exit\n" + TestUtil::everyByteButNul();
    QByteArray backwards = TestUtil::everyByteButNul();
    std::reverse(backwards.begin(), backwards.end());
    a.env = {"ALLBYTES=" + TestUtil::everyByteButNul(), "BYTESBACKWARDS=" + backwards};

    int status = -1;
    if (terminal) {
        status = runOnTerminal(a.lines(), {"VELTOSU_TEST_LOG=" + box.log()}).status;
    } else {
        const PipedRun run = runPiped(a, box);
        QVERIFY(run.finished);
        status = run.status;
    }
    QCOMPARE(status, 0);
    QCOMPARE(box.read("cmdline"), QByteArray("sh\0-c\0", 6) + a.command + '\0');
    const QMap<QByteArray, QByteArray> env = box.environment();
    QCOMPARE(env.value("ALLBYTES"), TestUtil::everyByteButNul());
    QCOMPARE("BYTESBACKWARDS=" + env.value("BYTESBACKWARDS"), a.env.at(1));
}

void StubProgramTest::backslashAtEnd()
{
    // The library never sends a lone backslash last; the stub drops it.
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    QList<QByteArray> lines = a.lines();
    lines[3] = box.saveEnvironment() + "; exit 3\\";
    lines.removeLast();
    lines << "B=x\\" << "C=\\" << "D=\\/\\" << "E=after" << QByteArray();
    const PipedRun run = runPiped(wire(lines), stubEnvironment(box));
    QVERIFY(run.finished);
    QCOMPARE(run.status, 3);
    const QMap<QByteArray, QByteArray> env = box.environment();
    QCOMPARE(env.value("B", "unset"), QByteArray("x"));
    QCOMPARE(env.value("C", "unset"), QByteArray(""));
    QCOMPARE(env.value("D", "unset"), QByteArray("\\"));
    QCOMPARE(env.value("E", "unset"), QByteArray("after"));
}

void StubProgramTest::nulByte()
{
    // A raw NUL byte would hide the rest of the line; the library escapes it.
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.command = box.markRun();
    QList<QByteArray> lines = a.lines();
    lines[1] = QByteArray(":0\0:1", 5);
    const PipedRun run = runPiped(wire(lines), stubEnvironment(box));
    verifyRefused(run, box);
    QCOMPARE(run.errors, QByteArray("veltosu_stub: input line holds a NUL byte\n"));
}

void StubProgramTest::terminalModes()
{
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.command = "echo ran";
    // Our answers are not echoed back as requests: the stub has echo off.
    const TerminalRun run = runOnTerminal(a.lines(), {});
    QCOMPARE(wire(run.requests), requestsThenEnd(requestCount()));
    QCOMPARE(run.output, QByteArray("ran\n"));
    QCOMPARE(run.status, 0);
    QVERIFY(run.haveModes);

    // Given back in line mode, but with echo still off: the library keeps
    // echo off on its terminal from the greeting on.
    // In between, the input is taken byte for byte, unprocessed.
    const tcflag_t off = ICANON | ECHO | IEXTEN | ISIG;
    const tcflag_t inputOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
    QVERIFY2((run.after.c_lflag & (ICANON | IEXTEN | ISIG)) == (ICANON | IEXTEN | ISIG), "line mode was not given back");
    QVERIFY2((run.after.c_iflag & (ICRNL | IXON)) == (ICRNL | IXON), "input processing was not given back");
    QVERIFY2(!(run.after.c_lflag & ECHO), "echo was switched back on");
    QCOMPARE(run.during.c_lflag, run.after.c_lflag & ~off);
    QCOMPARE(run.during.c_iflag, run.after.c_iflag & ~inputOff);
    QCOMPARE(run.during.c_oflag, run.after.c_oflag);
    QCOMPARE(run.during.c_cflag, run.after.c_cflag);
    QCOMPARE(int(run.during.c_cc[VMIN]), 1);
    QCOMPARE(int(run.during.c_cc[VTIME]), 0);
    for (int i = 0; i < NCCS; ++i) {
        if (i != VMIN && i != VTIME) {
            QCOMPARE(run.during.c_cc[i], run.after.c_cc[i]);
        }
    }
}

// The library reads the terminal's mode as soon as it has read "end", to
// tell sudo's raw relay from the stub's own terminal, and sends the input's
// end by it: line mode must be back before "end" is said, or the end of
// input can reach the command as a plain byte. The window is short, so the
// run is repeated.
void StubProgramTest::lineModeIsBackWhenEndIsSaid()
{
    Answers a;
    for (int i = 0; i < 200; ++i) {
        const TerminalRun run = runOnTerminal(a.lines(), {});
        QCOMPARE(run.requests.value(run.requests.size() - 1), QByteArray("end"));
        QVERIFY(run.haveModes);
        QVERIFY2(run.atEnd.c_lflag & ICANON, qPrintable(QStringLiteral("raw at \"end\" in run %1").arg(i + 1)));
        QVERIFY2(run.atEnd.c_iflag & ICRNL, "input processing was not back at \"end\"");
    }
}

// The library's entry VELTOSU_ECHO=1 asks for the terminal's echo back at
// "end" (keys typed at a terminal, through a peer that runs the stub on a
// terminal of its own); the command does not see the entry.
void StubProgramTest::echoGivenBackWhenAsked()
{
    Answers a;
    a.command = "env";
    a.env = {"VELTOSU_ECHO=1", "A=1"};
    const TerminalRun run = runOnTerminal(a.lines(), {});
    QCOMPARE(run.status, 0);
    QVERIFY(run.haveModes);
    QVERIFY2(run.atEnd.c_lflag & ECHO, "echo was not given back");
    QVERIFY2(run.output.contains("A=1"), run.output.constData());
    QVERIFY2(!run.output.contains("VELTOSU_ECHO"), "the command saw the entry");
}

void StubProgramTest::environmentEntries_data()
{
    QTest::addColumn<QList<QByteArray>>("lines"); // environment lines as sent
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<QList<QByteArray>>("absent");

    QTest::newRow("escaped newline") << QList<QByteArray>{"A=x\\Jy"} << QList<QByteArray>{"A=x\ny"}
                                     << QList<QByteArray>{};
    QTest::newRow("escaped backslash") << QList<QByteArray>{"B=a\\/b"} << QList<QByteArray>{"B=a\\b"}
                                       << QList<QByteArray>{};
    QTest::newRow("escaped newline at the end") << QList<QByteArray>{"A=x\\J"} << QList<QByteArray>{"A=x\n"}
                                                << QList<QByteArray>{};
    QTest::newRow("tab, escape and DEL") << QList<QByteArray>{"T=\\I\\[\x7f"}
                                         << QList<QByteArray>{"T=\t\x1b\x7f"} << QList<QByteArray>{};
    QTest::newRow("in list order, the later wins") << QList<QByteArray>{"A=1", "B=2", "A=3"}
                                                   << QList<QByteArray>{"A=3", "B=2"} << QList<QByteArray>{};
    QTest::newRow("an escaped NUL first skips the entry, not the rest")
        << QList<QByteArray>{"A=1", "\\@B=2", "C=3", "\\@", "D=4"} << QList<QByteArray>{"A=1", "C=3", "D=4"}
        << QList<QByteArray>{"B"};
    QTest::newRow("an escaped NUL later cuts the entry") << QList<QByteArray>{"A=1\\@2"}
                                                         << QList<QByteArray>{"A=1"} << QList<QByteArray>{};
    QTest::newRow("a name alone removes it") << QList<QByteArray>{"A=1", "B=2", "A"} << QList<QByteArray>{"B=2"}
                                             << QList<QByteArray>{"A"};
    QTest::newRow("a name removed, then set again") << QList<QByteArray>{"A=1", "A", "A=3"}
                                                    << QList<QByteArray>{"A=3"} << QList<QByteArray>{};
    QTest::newRow("names that begin alike stay apart")
        << QList<QByteArray>{"AB=1", "ABC=2", "A=3", "AB", "ABCD=4"} << QList<QByteArray>{"ABC=2", "A=3", "ABCD=4"}
        << QList<QByteArray>{"AB"};
    QList<QByteArray> many;
    for (int i = 0; i < 1000; ++i) {
        many << "V" + QByteArray::number(i) + "=" + QByteArray::number(i * 7);
    }
    many << "V5=last";
    QList<QByteArray> manyExpected = many.mid(0, 1000);
    manyExpected[5] = "V5=last";
    QTest::newRow("a thousand entries, one set twice") << many << manyExpected << QList<QByteArray>{};
}

void StubProgramTest::environmentEntries()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(QList<QByteArray>, absent);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.command = box.saveEnvironment();
    QList<QByteArray> wireLines = a.lines();
    wireLines.removeLast();
    wireLines << lines << QByteArray();
    const PipedRun run = runPiped(wire(wireLines), stubEnvironment(box));
    QVERIFY(run.finished);
    QCOMPARE(run.requests, requestsThenEnd(requestCount()));
    QCOMPARE(run.status, 0);
    // Each entry that begins with a NUL byte is named once, after "end".
    const auto skipped = std::count_if(lines.cbegin(), lines.cend(),
                                       [](const QByteArray &line) { return line.startsWith("\\@"); });
    QCOMPARE(run.errors, skipped ? "veltosu_stub: skipped " + QByteArray::number(skipped)
                                  + " environment entries that began with a NUL byte\n"
                                : QByteArray());

    const QMap<QByteArray, QByteArray> env = box.environment();
    for (const QByteArray &entry : expected) {
        const QByteArray name = entry.left(entry.indexOf('='));
        QCOMPARE(name + '=' + env.value(name, "<unset>"), entry);
    }
    for (const QByteArray &name : absent) {
        QVERIFY2(!env.contains(name), name.constData());
    }
}

void StubProgramTest::fixedSettingsWin()
{
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.command = box.saveEnvironment();
    a.display = ":5";
    a.startupId = "startup-1";
    a.path = box.path();
    a.env = {"PATH=/list/bin",
             "HOME=/list/home",
             "DISPLAY=:99",
             "DESKTOP_STARTUP_ID=from-list",
             "LC_ALL=xx_XX",
             "XDG_RUNTIME_DIR=/list/run",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=/list/bus",
             "KEPT=from-list"};
    QProcessEnvironment start = stubEnvironment(box);
    start.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/inherited/run"));
    start.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/inherited/bus"));
    start.insert(QStringLiteral("INHERITED"), QStringLiteral("yes"));
    const PipedRun run = runPiped(wire(a.lines()), start);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);

    const QMap<QByteArray, QByteArray> env = box.environment();
    QCOMPARE(env.value("PATH"), box.path());
    QCOMPARE(env.value("HOME"), homeOf(currentUser()));
    QCOMPARE(env.value("DISPLAY"), QByteArray(":5"));
    QCOMPARE(env.value("DESKTOP_STARTUP_ID"), QByteArray("startup-1"));
    QVERIFY2(!env.contains("LC_ALL"), "LC_ALL without VELTOSU_LC_ALL");
    QVERIFY(!env.contains("XDG_RUNTIME_DIR"));
    QVERIFY(!env.contains("DBUS_SESSION_BUS_ADDRESS"));
    QVERIFY2(!env.contains("XAUTHORITY"), "no authorisation, no authority file");
    QCOMPARE(env.value("KEPT"), QByteArray("from-list"));
    QCOMPARE(env.value("INHERITED"), QByteArray("yes"));
}

void StubProgramTest::lcAll_data()
{
    QTest::addColumn<QList<QByteArray>>("inherited");
    QTest::addColumn<QList<QByteArray>>("list");
    QTest::addColumn<QByteArray>("expected"); // null: LC_ALL unset

    QTest::newRow("no VELTOSU_LC_ALL") << QList<QByteArray>{"LC_ALL=C"} << QList<QByteArray>{} << QByteArray();
    QTest::newRow("VELTOSU_LC_ALL inherited") << QList<QByteArray>{"LC_ALL=C", "VELTOSU_LC_ALL=de_DE.UTF-8"}
                                              << QList<QByteArray>{} << QByteArray("de_DE.UTF-8");
    QTest::newRow("VELTOSU_LC_ALL empty") << QList<QByteArray>{"LC_ALL=C", "VELTOSU_LC_ALL="}
                                          << QList<QByteArray>{} << QByteArray("");
    QTest::newRow("VELTOSU_LC_ALL from the list") << QList<QByteArray>{"LC_ALL=C"}
                                                  << QList<QByteArray>{"VELTOSU_LC_ALL=pt_BR.UTF-8"}
                                                  << QByteArray("pt_BR.UTF-8");
}

void StubProgramTest::lcAll()
{
    QFETCH(QList<QByteArray>, inherited);
    QFETCH(QList<QByteArray>, list);
    QFETCH(QByteArray, expected);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.command = box.saveEnvironment();
    a.env = list;
    QProcessEnvironment start = stubEnvironment(box);
    for (const QByteArray &entry : inherited) {
        const int eq = entry.indexOf('=');
        start.insert(QString::fromLatin1(entry.left(eq)), QString::fromLatin1(entry.mid(eq + 1)));
    }
    const PipedRun run = runPiped(wire(a.lines()), start);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);

    const QMap<QByteArray, QByteArray> env = box.environment();
    if (expected.isNull()) {
        QVERIFY2(!env.contains("LC_ALL"), env.value("LC_ALL").constData());
    } else {
        QCOMPARE(env.value("LC_ALL", "<unset>"), expected);
        QVERIFY2(env.contains("VELTOSU_LC_ALL"), "VELTOSU_LC_ALL stays");
    }
}

void StubProgramTest::niceValue_data()
{
    QTest::addColumn<QByteArray>("priority");
    QTest::addColumn<QByteArray>("scheduler");
    QTest::addColumn<int>("formula"); // before the system clamps it; 1000: left alone

    const QList<QPair<int, int>> rows{{0, 20},  {1, 20}, {2, 19},  {10, 16},  {25, 10}, {49, 0},
                                      {50, 0},  {51, 0}, {75, -10}, {99, -20}, {100, -20}};
    for (const auto &row : rows) {
        QTest::addRow("%d", row.first) << QByteArray::number(row.first) << QByteArray("normal") << row.second;
    }
    QTest::newRow("not a number") << QByteArray("high") << QByteArray("normal") << 20;
    QTest::newRow("realtime leaves it alone") << QByteArray("100") << QByteArray("realtime") << 1000;
}

void StubProgramTest::niceValue()
{
    QFETCH(QByteArray, priority);
    QFETCH(QByteArray, scheduler);
    QFETCH(int, formula);

    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    const int expected = formula == 1000 ? own : qBound(-20, formula, 19);
    if (expected < own && ::geteuid() != 0) {
        QSKIP("a nice value below our own needs root");
    }

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.priority = priority;
    a.scheduler = scheduler;
    a.command = "nice";
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QByteArray output = run.output;
    if (scheduler == "realtime") {
        const QByteArray message = "veltosu_stub: realtime scheduling not supported\n";
        QVERIFY2(output.startsWith(message), output.constData());
        output = output.mid(message.size());
    }
    QCOMPARE(niceOf(output), expected);
}

void StubProgramTest::launcher_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("order");

    QTest::newRow("yes") << QByteArray("yes") << QByteArray("veltoinit5 --suicide\ncommand\n");
    QTest::newRow("no") << QByteArray("no") << QByteArray("command\n");
}

void StubProgramTest::launcher()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, order);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.xwindowsOnly = answer;
    a.path = box.path();
    a.command = "echo command >>" + box.file("order");
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(box.read("order"), order);
}

void StubProgramTest::xauthority_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("auth");
    QTest::addColumn<QByteArray>("registered"); // what xauth is told; null: not run

    const QByteArray cookie = "MIT-MAGIC-COOKIE-1 00112233445566778899aabbccddeeff";
    QTest::newRow("localhost is named without the host") << QByteArray("localhost:10.0") << cookie
                                                         << "add :10.0 " + cookie;
    QTest::newRow(":0") << QByteArray(":0") << cookie << "add :0 " + cookie;
    QTest::newRow("another host") << QByteArray("box:3") << cookie << "add box:3 " + cookie;
    QTest::newRow("display without authorisation") << QByteArray(":3") << QByteArray() << QByteArray();
    QTest::newRow("display no") << QByteArray("no") << cookie << QByteArray();
    QTest::newRow("no X display") << QByteArray() << QByteArray() << QByteArray();
}

void StubProgramTest::xauthority()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, auth);
    QFETCH(QByteArray, registered);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.display = display;
    a.displayAuth = auth;
    a.path = box.path();
    a.command = box.saveEnvironment() + "; if test -f \"$XAUTHORITY\"; then echo present; fi";
    // One that the list sets goes too when there is no X display.
    a.env = {"DISPLAY=:99"};
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);

    const QMap<QByteArray, QByteArray> env = box.environment();
    if (display == "no") {
        QCOMPARE(env.value("DISPLAY"), QByteArray(":99"));
    } else if (display.isEmpty()) {
        QVERIFY2(!env.contains("DISPLAY"), env.value("DISPLAY").constData());
    } else {
        QCOMPARE(env.value("DISPLAY"), display);
    }
    if (registered.isNull()) {
        QVERIFY2(!box.exists("xauth"), "xauth ran");
        QVERIFY(!env.contains("XAUTHORITY"));
        QCOMPARE(run.output, QByteArray());
        return;
    }
    QCOMPARE(box.xauth("input"), QList<QByteArray>{registered});
    QCOMPARE(box.xauth("args"), QList<QByteArray>{""});
    const QByteArray file = env.value("XAUTHORITY");
    QCOMPARE(box.xauth("path"), QList<QByteArray>{file});
    QVERIFY2(file.startsWith("/tmp/xauth."), file.constData());
    QCOMPARE(box.xauth("file"), QList<QByteArray>{QByteArray::number(::getuid()) + " 600"});
    QCOMPARE(run.output, QByteArray("present\n"));
    QVERIFY2(!QFile::exists(QFile::decodeName(file)), "the authority file is still there");
}

void StubProgramTest::waylandSocket_data()
{
    QTest::addColumn<QByteArray>("socket"); // what is at the path: listening, closed, file, nothing, nobody's
    QTest::addColumn<QByteArray>("answer"); // {uid}, {other} and {path} stand for what they name
    QTest::addColumn<QByteArray>("message"); // part of what the stub says; empty: handed over

    const QByteArray mine = "{uid} {path}";
    const QByteArray none = "veltosu_stub: no Wayland connection for the command: ";
    QTest::newRow("handed over") << QByteArray("listening") << mine << QByteArray();
    QTest::newRow("a socket of another user") << QByteArray("listening") << QByteArray("{other} {path}")
                                              << none + "{path} belongs to user {uid}";
    QTest::newRow("not a socket") << QByteArray("file") << mine << none + "{path} is not a socket";
    QTest::newRow("nothing there") << QByteArray("nothing") << mine << none + "{path}: No such file or directory";
    QTest::newRow("nothing listening") << QByteArray("closed") << mine
                                       << none + "connect({path}): Connection refused";
    QTest::newRow("relative path") << QByteArray("listening") << QByteArray("{uid} wayland-0")
                                   << none + "wayland-0 is not an absolute path";
    QTest::newRow("too long for a socket") << QByteArray("listening") << "{uid} /" + QByteArray(120, 'w')
                                           << none + "/www";
    QTest::newRow("no user") << QByteArray("listening") << QByteArray("{path}") << none + "no user and socket";
    QTest::newRow("no number") << QByteArray("listening") << QByteArray("me {path}") << none + "no user and socket";
    QTest::newRow("a user id too large") << QByteArray("listening") << QByteArray("99999999999999999999 {path}")
                                         << none + "no user and socket";
    QTest::newRow("a negative user id") << QByteArray("listening") << QByteArray("-1 {path}")
                                        << none + "no user and socket";
    // The socket file is the caller's, the compositor behind it is not.
    QTest::newRow("another user's compositor (root)") << QByteArray("nobody's") << QByteArray("{other} {path}")
                                                      << none + "the compositor at {path} runs as user 0 (root)";
    QTest::newRow("no") << QByteArray("listening") << QByteArray("no") << QByteArray("-");
}

void StubProgramTest::waylandSocket()
{
    QFETCH(QByteArray, socket);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, message);

    uid_t other = ::getuid() + 1;
    if (socket == "nobody's") {
        const struct passwd *nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody) {
            QSKIP("needs root, and the user nobody");
        }
        other = nobody->pw_uid;
    }
    Sandbox box;
    QVERIFY(box.isValid());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("wayland-test")));
    FakeCompositor compositor(path);
    QVERIFY(compositor.isListening());
    if (socket == "closed") {
        compositor.closeListener();
    } else if (socket == "nothing") {
        QVERIFY(::unlink(path.constData()) == 0);
    } else if (socket == "file") {
        QVERIFY(::unlink(path.constData()) == 0);
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (socket == "nobody's") {
        QVERIFY(::chown(path.constData(), other, gid_t(-1)) == 0);
    }
    const auto fill = [&](QByteArray text) {
        return text.replace("{uid}", QByteArray::number(::getuid()))
            .replace("{other}", QByteArray::number(other))
            .replace("{path}", path);
    };

    // With an X display too: neither xauth nor the watcher keeps a copy.
    Answers a = withCookie(box);
    a.wayland = fill(answer);
    a.env = {"WAYLAND_DISPLAY=from-list"};
    // Once it has written, the command closes the connection and waits
    // until the compositor has seen it closed: no copy of ours is open.
    a.command = box.saveEnvironment() + "; if [ -n \"$WAYLAND_SOCKET\" ]; then readlink /proc/$$/fd/$WAYLAND_SOCKET >"
        + box.file("kind") + "; printf hello >&$WAYLAND_SOCKET; eval \"exec $WAYLAND_SOCKET>&-\"; i=0; while [ ! -e "
        + box.file("seen") + " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done; fi";
    QProcessEnvironment start = stubEnvironment(box);
    start.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("inherited"));
    start.insert(QStringLiteral("WAYLAND_SOCKET"), QStringLiteral("7"));
    QProcess p;
    p.setProcessEnvironment(start);
    p.start(QStringLiteral(STUB_PATH), QStringList());
    QVERIFY(p.waitForStarted());
    p.write(wire(a.lines()));
    QVERIFY(p.waitForBytesWritten());
    p.closeWriteChannel();

    QByteArray received;
    const bool handed = message.isEmpty();
    if (handed) {
        const bool closed = compositor.receive(&received, 10000);
        QFile seen(QFile::decodeName(box.file("seen")));
        QVERIFY(seen.open(QIODevice::WriteOnly));
        QVERIFY2(closed, "the connection was not closed once the command had closed it");
    }
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray errors = p.readAllStandardError();

    const QMap<QByteArray, QByteArray> env = box.environment();
    QVERIFY2(!env.contains("WAYLAND_DISPLAY"), env.value("WAYLAND_DISPLAY").constData());
    QCOMPARE(box.xauth("sockets"), QList<QByteArray>{"0"});
    if (handed) {
        QCOMPARE(errors, QByteArray());
        QCOMPARE(received, QByteArray("hello"));
        QVERIFY2(box.read("kind").startsWith("socket:"), box.read("kind").constData());
        return;
    }
    QVERIFY2(!env.contains("WAYLAND_SOCKET"), env.value("WAYLAND_SOCKET").constData());
    if (message == "-") {
        QCOMPARE(errors, QByteArray());
        QVERIFY2(!compositor.hasPendingClient(0), "the stub connected");
    } else {
        QVERIFY2(errors.startsWith(fill(message)) && errors.count('\n') == 1, errors.constData());
    }
}

void StubProgramTest::emptyPath()
{
    // An empty PATH would have the shell search the working folder.
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.path = "";
    a.command = box.saveEnvironment();
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QVERIFY2(!box.environment().contains("PATH"), box.environment().value("PATH").constData());
}

void StubProgramTest::realXauth()
{
    if (QStandardPaths::findExecutable(QStringLiteral("xauth"), {QStringLiteral("/usr/bin"), QStringLiteral("/bin")})
            .isEmpty()) {
        QSKIP("needs xauth in /usr/bin or /bin");
    }
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.display = "localhost:4";
    a.displayAuth = "MIT-MAGIC-COOKIE-1 00112233445566778899aabbccddeeff";
    a.command = "echo \"$XAUTHORITY\"; stat -c '%u %a' \"$XAUTHORITY\"; xauth list";
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);

    // xauth writes the file anew; it stays the user's alone.
    const QList<QByteArray> lines = run.output.split('\n');
    QVERIFY2(lines.size() == 4, run.output.constData());
    const QByteArray file = lines.at(0);
    QCOMPARE(lines.at(1), QByteArray::number(::getuid()) + " 600");
    QVERIFY2(lines.at(2).contains("/unix:4") && lines.at(2).endsWith("00112233445566778899aabbccddeeff"),
             lines.at(2).constData());
    for (const char *suffix : {"", "-c", "-l", "-n"}) {
        QVERIFY2(!QFile::exists(QFile::decodeName(file + suffix)), suffix);
    }
}

void StubProgramTest::exitStatus_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("status");

    QTest::newRow("0") << QByteArray("true") << 0;
    QTest::newRow("3") << QByteArray("exit 3") << 3;
    QTest::newRow("255") << QByteArray("exit 255") << 255;
    QTest::newRow("killed by SIGKILL") << QByteArray("kill -KILL $$") << 128 + SIGKILL;
    QTest::newRow("killed by SIGTERM") << QByteArray("kill -TERM $$") << 128 + SIGTERM;
    QTest::newRow("escaped newline between commands") << QByteArray("true\nexit 4") << 4;
}

void StubProgramTest::exitStatus()
{
    QFETCH(QByteArray, command);
    QFETCH(int, status);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a = withCookie(box);
    a.command = command;
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.status, status);
    QCOMPARE(run.errors, QByteArray());

    const QList<QByteArray> files = box.xauth("path");
    QCOMPARE(files.size(), 1);
    QVERIFY2(!QFile::exists(QFile::decodeName(files.at(0))), "the authority file outlived the command");
}

void StubProgramTest::unknownUser()
{
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.user = "no-such-user.veltosu";
    a.command = box.markRun();
    const PipedRun run = runPiped(a, box);
    verifyRefused(run, box);
    QCOMPARE(run.output, QByteArray("veltosu_stub: user no-such-user.veltosu does not exist!\n"));
}

void StubProgramTest::identitySwitchRefused()
{
    // Without privilege the switch to another user fails at setgid().
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a;
    a.user = "root";
    a.command = box.markRun();
    QByteArray input = wire(a.lines());

    QProcess p;
    p.setProcessEnvironment(stubEnvironment(box));
    if (::geteuid() == 0) {
        const struct passwd *nobody = ::getpwnam("nobody");
        if (!nobody) {
            QSKIP("no user nobody to run the stub as");
        }
        // A copy that nobody can reach, wherever the build lies.
        const QString stub = QFile::decodeName(box.bin() + "/veltosu_stub");
        QVERIFY(QFile::copy(QStringLiteral(STUB_PATH), stub));
        QVERIFY(QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                | QFile::ExeOther));
        p.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=%1").arg(nobody->pw_uid), QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                 QStringLiteral("--clear-groups"), stub});
    } else {
        p.start(QStringLiteral(STUB_PATH), QStringList());
    }
    QVERIFY(p.waitForStarted());
    p.write(input);
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(60000));
    const QByteArray errors = p.readAllStandardError();
    QVERIFY2(errors.startsWith("veltosu_stub: setgid(): "), errors.constData());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(!box.exists("ran"));
}

void StubProgramTest::signalsToStub_data()
{
    QTest::addColumn<int>("sig");
    QTest::addColumn<QByteArray>("prepare"); // run before the command says its id
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("status");

    const QByteArray wait = "exec sleep 600";
    QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray() << wait << 128 + SIGTERM;
    QTest::newRow("SIGHUP") << int(SIGHUP) << QByteArray() << wait << 128 + SIGHUP;
    QTest::newRow("SIGINT") << int(SIGINT) << QByteArray() << wait << 128 + SIGINT;
    QTest::newRow("SIGQUIT") << int(SIGQUIT) << QByteArray() << wait << 128 + SIGQUIT;
    QTest::newRow("SIGTERM, the command exits by itself")
        << int(SIGTERM) << QByteArray("trap 'exit 7' TERM; ") << QByteArray("while :; do sleep 0.05; done") << 7;
}

void StubProgramTest::signalsToStub()
{
    QFETCH(int, sig);
    QFETCH(QByteArray, prepare);
    QFETCH(QByteArray, command);
    QFETCH(int, status);

    Sandbox box;
    QVERIFY(box.isValid());
    Answers a = withCookie(box);
    a.command = prepare + box.savePid() + "; " + command;
    QProcess p;
    // Whatever the outcome, nothing of the run stays behind.
    CommandStopper stopper;
    QByteArray authority;
    // The stub catches only what it did not inherit ignored.
    startUntilCommandRuns(p, box, a, sig, &stopper, &authority);
    if (QTest::currentTestFailed()) {
        return;
    }
    const pid_t command_pid = stopper.pid;

    ::kill(pid_t(p.processId()), sig);
    const bool finished = p.waitForFinished(30000);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    QVERIFY2(finished, "the stub did not end with its command");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    QVERIFY2(!TestUtil::processExists(command_pid), "the command outlived the stub");
    QVERIFY2(!QFile::exists(QFile::decodeName(authority)), "the authority file outlived the stub");
}

/*
 * The suspend key's SIGTSTP stops the command, which has no terminal of its
 * own, and the next one lets it go on; the stub itself runs on, and a
 * signal to end it reaches a command that is stopped.
 */
void StubProgramTest::suspendKeyStopsTheCommand()
{
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a = withCookie(box);
    a.command = "trap 'exit 7' TERM; " + box.savePid() + "; while :; do sleep 0.05; done";
    QProcess p;
    CommandStopper stopper;
    QByteArray authority;
    startUntilCommandRuns(p, box, a, SIGTSTP, &stopper, &authority);
    if (QTest::currentTestFailed()) {
        return;
    }
    const pid_t stub = pid_t(p.processId());
    for (const char state : {'T', 'S', 'T'}) {
        ::kill(stub, SIGTSTP);
        QTRY_VERIFY2_WITH_TIMEOUT((TestUtil::processState(stopper.pid) == 'T') == (state == 'T'),
                                  qPrintable(QStringLiteral("the command is not %1").arg(
                                      state == 'T' ? QStringLiteral("stopped") : QStringLiteral("running"))),
                                  5000);
        QVERIFY2(TestUtil::processState(stub) != 'T', "the stub stopped itself");
    }
    ::kill(stub, SIGTERM);
    QVERIFY2(p.waitForFinished(30000), "a stopped command did not get the signal");
    QCOMPARE(p.exitCode(), 7);
}

void StubProgramTest::killedStubLeavesNoAuthority()
{
    // SIGKILL leaves the stub no time to clean up (su and doas kill it so
    // after they have passed SIGTERM on); the copy of the cookie must go
    // all the same, and so must the command, in its own session.
    Sandbox box;
    QVERIFY(box.isValid());
    Answers a = withCookie(box);
    a.command = box.savePid() + "; exec sleep 600";
    QProcess p;
    CommandStopper stopper;
    QByteArray authority;
    startUntilCommandRuns(p, box, a, 0, &stopper, &authority);
    if (QTest::currentTestFailed()) {
        return;
    }

    ::kill(pid_t(p.processId()), SIGKILL);
    QVERIFY(p.waitForFinished(30000));
    QTRY_VERIFY2_WITH_TIMEOUT(!QFile::exists(QFile::decodeName(authority)), "the authority file outlived the stub",
                              30000);
    QTRY_VERIFY2_WITH_TIMEOUT(!TestUtil::processExists(stopper.pid), "the command outlived the stub", 3000);
}

void StubProgramTest::callerGoneEndsTheCommand_data()
{
    QTest::addColumn<int>("goes");
    QTest::addColumn<QByteArray>("shape"); // as MarkedRun::command() takes it; SEEN for the record of signals
    QTest::addColumn<QByteArray>("seen"); // the record of the signals that the command caught
    QTest::addColumn<int>("atLeastMs"); // how long the run takes to end once the caller has gone

    const QByteArray plain = "MARK; RAN";
    // It records the signals and stays; only SIGKILL ends it.
    const QByteArray deaf = "trap 'echo hup >>SEEN' HUP; trap 'echo term >>SEEN' TERM; MARK & "
                            "while :; do sleep 0.05; done; RAN";
    QTest::newRow("terminal hangs up") << int(TerminalHangsUp) << plain << QByteArray() << 0;
    QTest::newRow("terminal hangs up, the stub signalled") << int(TerminalHangsUpSignalled) << plain << QByteArray()
                                                           << 0;
    QTest::newRow("output pipe loses its reader") << int(PipeReaderGoes) << plain << QByteArray() << 0;
    QTest::newRow("a pipeline") << int(TerminalHangsUp) << QByteArray("MARK | cat; RAN") << QByteArray() << 0;
    // The command ends at the hang-up; what it left in its group only later.
    QTest::newRow("a child in the group that ignores the hang-up")
        << int(TerminalHangsUp) << QByteArray("(trap '' HUP; MARK; RAN) & exec sleep 999") << QByteArray() << 400;
    QTest::newRow("ignores SIGHUP and SIGTERM, terminal hangs up")
        << int(TerminalHangsUp) << deaf << QByteArray("hup\nterm\n") << 1400;
    QTest::newRow("ignores SIGHUP and SIGTERM, pipe loses its reader")
        << int(PipeReaderGoes) << deaf << QByteArray("hup\nterm\n") << 1400;
    QTest::newRow("ignores SIGHUP and SIGTERM, SIGHUP") << int(HangupSignal) << deaf << QByteArray("hup\nterm\n")
                                                        << 1400;
    // No second SIGTERM, and SIGKILL before su's own two seconds are up.
    QTest::newRow("ignores SIGHUP and SIGTERM, SIGTERM") << int(TermSignal) << deaf << QByteArray("term\n") << 1400;
    // What is left of the stub ends it then.
    QTest::newRow("stub killed") << int(StubKilled) << plain << QByteArray() << 0;
    QTest::newRow("ignores SIGHUP and SIGTERM, stub killed") << int(StubKilled) << deaf << QByteArray("hup\nterm\n")
                                                             << 1400;
}

/*
 * Once its caller has gone, the stub ends the command's process group
 * (SIGHUP, SIGTERM, SIGKILL after the grace) and then itself: nothing of
 * the run is left, and the rest of the command line never runs.
 */
void StubProgramTest::callerGoneEndsTheCommand()
{
    QFETCH(int, goes);
    QFETCH(QByteArray, shape);
    QFETCH(QByteArray, seen);
    QFETCH(int, atLeastMs);

    Sandbox box;
    QVERIFY(box.isValid());
    TestUtil::MarkedRun marked;
    Answers a;
    a.command = marked.command(shape.replace("SEEN", box.file("seen")));
    CutRun run;
    QVERIFY(startCutRun(run, CallerGoes(goes), a));
    QVERIFY2(marked.startsWithin(10000), "the command did not start");

    QElapsedTimer t;
    t.start();
    switch (goes) {
    case HangupSignal:
    case TermSignal:
    case StubKilled:
        ::kill(run.pid, goes == HangupSignal ? SIGHUP : goes == TermSignal ? SIGTERM : SIGKILL);
        break;
    default:
        ::close(run.fd);
        run.fd = -1;
    }
    QString why;
    QVERIFY2(marked.goneWithin(3000, &why), qPrintable(why));
    QVERIFY2(t.elapsed() >= atLeastMs, qPrintable(QStringLiteral("ended after %1 ms").arg(t.elapsed())));
    QVERIFY2(TestUtil::waitUpTo(3000, [&] { return ::waitpid(run.pid, nullptr, WNOHANG) == run.pid; }),
             "the stub did not end");
    run.pid = -1;
    QCOMPARE(box.read("seen"), seen);
}

void StubProgramTest::failingXauth_data()
{
    QTest::addColumn<QByteArray>("xauth"); // the script that stands in for it; empty: none at all

    QTest::newRow("xauth fails") << QByteArray("#!/bin/sh\nexit 1\n");
    QTest::newRow("xauth killed") << QByteArray("#!/bin/sh\nkill -KILL $$\n");
    QTest::newRow("no xauth") << QByteArray();
}

void StubProgramTest::failingXauth()
{
    // No failure: the command runs, and one line says why X may refuse it.
    QFETCH(QByteArray, xauth);
    Sandbox box;
    QVERIFY(box.isValid());
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    if (!xauth.isEmpty()) {
        const QString script = bin.filePath(QStringLiteral("xauth"));
        TestUtil::ConfigSandbox::write(script, xauth);
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
    }
    Answers a = withCookie(box);
    a.path = QFile::encodeName(bin.path());
    a.command = "echo ran";
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, QByteArray("ran\n"));
    QCOMPARE(run.errors, QByteArray("veltosu_stub: xauth failed; the display may refuse the command's X programs\n"));
}

QTEST_GUILESS_MAIN(StubProgramTest)

#include "tst_stub.moc"
