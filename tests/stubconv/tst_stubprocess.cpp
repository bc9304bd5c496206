// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "fakecompositor.h"
#include "stubprocess.h"
#include "testutil.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::LogCapture;

// Holds a scripted conversation between StubProcess and a fake stub program, then checks, byte for
// byte, what each request was answered with. Most tests are table driven: a data slot supplies
// rows, the slot of the same name prepares the environment and a TestStub, and converse() runs the
// script. That helper starts the fake stub with a log file, lets the stub object answer, and reads
// the logged answers back into an Outcome. Answers depend on the process environment, so
// initTestCase() clears the display and locale variables first and single tests put back what they
// need through guards. Nearly every script opens with the greeting, whose own answer is therefore
// the first in the list.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// What a test sets before the conversation.
struct Settings {
    // The target user decides how PATH is treated: with root the caller's PATH is ignored, so rows
    // that test the caller's PATH must set another user.
    QByteArray user = "root";
    int priority = 50;
    int scheduler = StubProcess::SchedNormal;
    // The sense is reversed on the wire: true is answered to "xwindows_only" with "no", false with
    // "yes".
    bool xonly = true;
    QList<QByteArray> env;
    QByteArray path;
    // False leaves PATH unset, which differs from an empty PATH. Neither this nor path reaches the
    // stub through apply(); the test has to put them into the environment with an EnvGuard before
    // it converses.
    bool pathSet = true;
    QByteArray command = "true";
    bool commandEcho = false;
};

// Starts from the defaults, so a row states only what it changes. The function is called at once
// and the result returned by value, so a lambda may capture locals of the data slot by reference.
Settings with(const std::function<void(Settings &)> &change)
{
    Settings s;
    change(s);
    return s;
}

// A StubProcess whose conversation and display answers a test can reach.
class TestStub : public StubProcess
{
public:
    using StubProcess::converseStub;

    // Passes on everything but path and pathSet, which are read from the process environment and
    // not from a setter. Call it before converse(), as the answers are made from these values.
    void apply(const Settings &s)
    {
        setUser(s.user);
        setPriority(s.priority);
        setScheduler(s.scheduler);
        setXOnly(s.xonly);
        setEnvironment(s.env);
        setCommand(s.command);
        setCommandEcho(s.commandEcho);
    }
    int priority() const { return m_priority; }

    // One switch covers both display answers. Once it is on, a fake that was not set gives an
    // empty value and not the real one, so a test that needs both has to set both.
    bool overrideDisplay = false;
    QByteArray fakeDisplay;
    QByteArray fakeAuth;

protected:
    QByteArray display() override { return overrideDisplay ? fakeDisplay : StubProcess::display(); }
    QByteArray displayAuth() override { return overrideDisplay ? fakeAuth : StubProcess::displayAuth(); }
};

struct Outcome {
    // A value that the conversation is not expected to give in these tests (0, 1 and -1 are). It
    // stays when the log file cannot be opened or the program cannot be started, so such a failure
    // is not taken for a refused answer.
    int result = -2;
    QList<QByteArray> answers; // byte for byte, newlines included
};

// Runs the fake stub with @p script and converses with it.
Outcome converse(TestStub &stub, const QList<QByteArray> &script, int check = 0)
{
    Outcome out;
    // Opened here so that it has a name to hand to the child. The object reads nothing until the
    // child has ended, so readAll() below starts at the first byte.
    QTemporaryFile log;
    if (!log.open()) {
        return out;
    }
    // The log's name goes first and the script follows, one argument for each step. The fake stub
    // records there what it was answered.
    if (stub.exec(FAKESTUB_PATH, QList<QByteArray>{log.fileName().toLocal8Bit()} + script) != 0) {
        return out;
    }
    out.result = stub.converseStub(check);
    // After any result but 0 the conversation broke off, so waiting for the child to end by itself
    // could hang the test. After 0 it has been told all it asked for and can be waited for.
    if (out.result != 0) {
        ::kill(stub.pid(), SIGKILL); // it may wait for an answer that will not come
        TestUtil::reap(stub.pid());
    } else {
        stub.waitForChild();
    }

    const QByteArray data = log.readAll();
    // Each record is a decimal length, a colon and that many bytes. "5:root\n3:no\n" gives length
    // 5 and "root\n", moves pos to 7, then gives length 3 and "no\n". The length is needed because
    // answers hold newlines and colons of their own, as the environment and the path do.
    for (int pos = 0; pos < data.size();) {
        const int colon = data.indexOf(':', pos);
        const int len = data.mid(pos, colon - pos).toInt();
        out.answers << data.mid(colon + 1, len);
        pos = colon + 1 + len;
    }
    return out;
}

// The stub's side of the escaping.
QByteArray unescape(const QByteArray &line)
{
    QByteArray out;
    for (int i = 0; i < line.size(); ++i) {
        // The pair is consumed as a whole: byte 0x1C is sent as two backslashes (0x1C + 0x40 is
        // 0x5C), and looking at the second one again would misread what follows. A lone backslash
        // at the end of the line is kept as it is.
        if (line.at(i) == '\\' && i + 1 < line.size()) {
            const char e = line.at(++i);
            // "\J" is 0x4A - 0x40 = 0x0A, a newline. "\/" can stand for the backslash because
            // escaped control characters use only '@' to '_' (0x40 to 0x5F), and '/' is 0x2F.
            out += e == '/' ? '\\' : char(uchar(e) - 0x40);
        } else {
            out += line.at(i);
        }
    }
    return out;
}

// Both ends are included. The counter is an int because a char or uchar could not get past 0xFF
// and the loop up to that value would not end.
QByteArray bytes(int from, int to)
{
    QByteArray out;
    for (int b = from; b <= to; ++b) {
        out += char(b);
    }
    return out;
}

// The greeting has to stay first: requestOrders_data() reverses the rest and puts the greeting
// back in front.
const QList<QByteArray> allRequests = {"veltosu_stub",   "display",   "display_auth", "command",
                                       "path",           "xwindows_only", "user",     "priority",
                                       "scheduler",      "app_startup_id", "wayland_socket", "environment"};

// The locale variables that go first in the environment list, each as the
// caller has it or, as here, removed; LC_ALL goes as VELTOSU_LC_ALL.
const QList<QByteArray> localeNames = {"LANG",       "LANGUAGE",    "LC_CTYPE",     "LC_NUMERIC",
                                       "LC_TIME",    "LC_COLLATE",  "LC_MONETARY",  "LC_MESSAGES",
                                       "LC_PAPER",   "LC_NAME",     "LC_ADDRESS",   "LC_TELEPHONE",
                                       "LC_MEASUREMENT", "LC_IDENTIFICATION"};

// The start of the environment answer for a caller without a locale of its own.
QByteArray noLocale()
{
    // Fifteen lines: the fourteen names and VELTOSU_LC_ALL, a bare name meaning that the variable
    // is to be removed. The blank line that closes the whole answer is not included, so tests
    // append their own entries and then one more newline.
    return localeNames.join('\n') + "\nVELTOSU_LC_ALL\n";
}

// The path answer for root as long as the environment list does not mention PATH.
const QByteArray rootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}

// Needed so that Settings can be a column of test data and be fetched again. The macro specialises
// a Qt template and has to stand at global scope, hence its place after the unnamed namespace is
// closed.
Q_DECLARE_METATYPE(Settings)

class StubProcessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot once before the first test, and for each other slot it calls the one
    // with the _data suffix to get the rows.
    void initTestCase();
    void answers_data();
    void answers();
    void requestOrders_data();
    void requestOrders();
    void waylandSocket_data();
    void waylandSocket();
    void callerLocale_data();
    void callerLocale();
    void greeting_data();
    void greeting();
    void endings_data();
    void endings();
    void escaping_data();
    void escaping();
    void programAndArguments_data();
    void programAndArguments();
    void refusedAnswers_data();
    void refusedAnswers();
    void longestAnswersPass();
    void emptyEnvironmentEntrySkipped();
    void displayGoesThroughVirtualSlots();
};

// Each row is one request and the exact answer to it under the given settings. "end" is not
// answered, so the test expects just the greeting's answer and this one.
void StubProcessTest::answers_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("priority default") << Settings() << QByteArray("priority") << QByteArray("50\n");
    // Out of range values are moved to the nearest end of 0 to 100 and not refused: -5 gives 0 and
    // 150 gives 100.
    QTest::newRow("priority below 0") << with([](Settings &s) { s.priority = -5; }) << QByteArray("priority")
                                      << QByteArray("0\n");
    QTest::newRow("priority above 100") << with([](Settings &s) { s.priority = 150; }) << QByteArray("priority")
                                        << QByteArray("100\n");
    QTest::newRow("scheduler normal") << Settings() << QByteArray("scheduler") << QByteArray("normal\n");
    QTest::newRow("scheduler realtime") << with([](Settings &s) { s.scheduler = 1; }) << QByteArray("scheduler")
                                        << QByteArray("realtime\n");
    // Only 1 selects realtime here; a number that names no scheduler falls back to normal.
    QTest::newRow("scheduler 2 is normal") << with([](Settings &s) { s.scheduler = 2; }) << QByteArray("scheduler")
                                           << QByteArray("normal\n");
    // Only SuProcess asks for a kept stub, and only where the command has
    // the caller's own descriptors.
    QTest::newRow("not kept") << Settings() << QByteArray("keep") << QByteArray("no\n");
    QTest::newRow("X only by default") << Settings() << QByteArray("xwindows_only") << QByteArray("no\n");
    QTest::newRow("not X only") << with([](Settings &s) { s.xonly = false; }) << QByteArray("xwindows_only")
                                << QByteArray("yes\n");
    QTest::newRow("user") << with([](Settings &s) { s.user = "alice"; }) << QByteArray("user")
                          << QByteArray("alice\n");
    // The command has a backslash and a newline. They travel as "\/" and "\J", so the answer still
    // is one line with one real newline at its end.
    QTest::newRow("command escaped") << with([](Settings &s) { s.command = "echo a\\b\n"; })
                                     << QByteArray("command") << QByteArray("echo a\\/b\\J\n");

    // Root gets the system's folders alone, whatever the caller's PATH holds.
    QTest::newRow("path unset, root") << with([](Settings &s) { s.pathSet = false; }) << QByteArray("path")
                                      << QByteArray(rootPath + "\n");
    QTest::newRow("path one colon, root") << with([](Settings &s) { s.path = ":"; }) << QByteArray("path")
                                          << QByteArray(rootPath + "\n");
    // For a user other than root a single leading colon is dropped from the caller's PATH. The row
    // with two colons shows that only one goes: "::/x" becomes ":/x".
    QTest::newRow("path colon first, other user") << with([](Settings &s) {
        s.path = ":/usr/bin";
        s.user = "bob";
    }) << QByteArray("path") << QByteArray("/usr/bin\n");
    QTest::newRow("path set, root") << with([](Settings &s) { s.path = "/home/alice/bin:.:/usr/bin"; })
                                    << QByteArray("path") << QByteArray(rootPath + "\n");
    QTest::newRow("path unset, other user") << with([](Settings &s) {
        s.pathSet = false;
        s.user = "bob";
    }) << QByteArray("path") << QByteArray("\n");
    QTest::newRow("path two colons, other user") << with([](Settings &s) {
        s.path = "::/x";
        s.user = "bob";
    }) << QByteArray("path") << QByteArray(":/x\n");
    // A PATH in the environment list is meant, for root too.
    QTest::newRow("path in the list, root") << with([](Settings &s) { s.env = {"PATH=/list/bin:/bin"}; })
                                            << QByteArray("path") << QByteArray("/list/bin:/bin\n");
    // A PATH from the list is passed on as it stands: here the leading colon stays, while the same
    // colon in the caller's own PATH would be dropped.
    QTest::newRow("path in the list, other user") << with([](Settings &s) {
        s.env = {"PATH=:/list/bin"};
        s.user = "bob";
    }) << QByteArray("path") << QByteArray(":/list/bin\n");
    QTest::newRow("path in the list twice, the later wins")
        << with([](Settings &s) { s.env = {"PATH=/first", "X=1", "PATH=/second"}; }) << QByteArray("path")
        << QByteArray("/second\n");
    // A bare name without '=' removes the variable. The answer is then empty, even for root, and
    // does not fall back to the fixed path.
    QTest::newRow("path removed in the list") << with([](Settings &s) { s.env = {"PATH=/first", "PATH"}; })
                                              << QByteArray("path") << QByteArray("\n");
    // The name has to match in full. A comparison by prefix would take "PATHS=/x" for PATH, and
    // one by suffix would take "MYPATH=/y".
    QTest::newRow("PATHS in the list is not PATH") << with([](Settings &s) { s.env = {"PATHS=/x", "MYPATH=/y"}; })
                                                   << QByteArray("path") << QByteArray(rootPath + "\n");

    QTest::newRow("startup id none") << Settings() << QByteArray("app_startup_id") << QByteArray("0\n");
    // An empty startup id counts as none, and both are sent as "0" and not as an empty line.
    QTest::newRow("startup id empty") << with([](Settings &s) { s.env = {"DESKTOP_STARTUP_ID="}; })
                                      << QByteArray("app_startup_id") << QByteArray("0\n");
    QTest::newRow("startup id, the later wins")
        << with([](Settings &s) { s.env = {"DESKTOP_STARTUP_ID=first", "X=1", "DESKTOP_STARTUP_ID=second"}; })
        << QByteArray("app_startup_id") << QByteArray("second\n");

    QTest::newRow("start pid") << Settings() << QByteArray("app_start_pid")
                               << QByteArray(QByteArray::number(::getpid()) + "\n");

    // With no entries the answer is the locale block followed at once by the blank line that ends
    // it.
    QTest::newRow("environment empty") << Settings() << QByteArray("environment") << noLocale() + "\n";
    // The entries keep the order of the list and are not sorted, so B comes before A. Each is
    // escaped by itself, which keeps it on one line.
    QTest::newRow("environment escaped, in order")
        << with([](Settings &s) { s.env = {"B=2", "A=x\ny", "C=back\\slash"}; }) << QByteArray("environment")
        << noLocale() + "B=2\nA=x\\Jy\nC=back\\/slash\n\n";
    // Keys typed at a terminal: the stub is to give its terminal's echo back.
    QTest::newRow("environment, echo for typed keys")
        << with([](Settings &s) {
               s.env = {"B=2"};
               // The flag is sent as one more environment line, after the entries of the list and
               // before the closing blank line.
               s.commandEcho = true;
           })
        << QByteArray("environment") << noLocale() + "B=2\nVELTOSU_ECHO=1\n\n";
}

void StubProcessTest::answers()
{
    QFETCH(Settings, settings);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);

    // Has to be in place before converse(), since the path answer is made from PATH as it is
    // during the conversation.
    TestUtil::EnvGuard path("PATH", settings.path, settings.pathSet);
    TestStub stub;
    stub.apply(settings);
    const Outcome out = converse(stub, {"veltosu_stub", request, "end"});
    QCOMPARE(out.result, 0);
    // The extra parentheses around the list are needed: QCOMPARE is a macro, and the preprocessor
    // would split its arguments at the commas inside the braces.
    QCOMPARE(out.answers, (QList<QByteArray>{"ok wayland_socket channel keep\n", expected}));
}

void StubProcessTest::requestOrders_data()
{
    QTest::addColumn<QList<QByteArray>>("requests");

    QTest::newRow("the stub's own order") << allRequests;
    // Taken backwards, the greeting is the last element, and the -1 leaves it out. It is put back
    // in front because the conversation has to open with it.
    QList<QByteArray> reversed(allRequests.crbegin(), allRequests.crend() - 1);
    reversed.prepend("veltosu_stub");
    QTest::newRow("reversed") << reversed;
    // Asking again must give the same answer, so answering may not use a value up.
    QTest::newRow("repeated") << QList<QByteArray>{"veltosu_stub", "user", "user", "priority", "user"};
}

void StubProcessTest::requestOrders()
{
    QFETCH(QList<QByteArray>, requests);

    TestUtil::EnvGuard path("PATH", "/opt/bin");
    TestStub stub;
    // Carol is not root, so the path answer is the caller's "/opt/bin". With root it would be the
    // fixed root path and the table below would not hold.
    stub.apply(with([](Settings &s) {
        s.user = "carol";
        s.priority = 70;
        s.env = {"K=v"};
        s.command = "ls";
    }));
    stub.overrideDisplay = true;
    stub.fakeDisplay = ":3";
    stub.fakeAuth = "MIT-MAGIC-COOKIE-1 00ff";

    // Keyed by request and not by position, so that one table serves each order and the repeated
    // requests as well.
    const QHash<QByteArray, QByteArray> expected = {
        {"veltosu_stub", "ok wayland_socket channel keep\n"},      {"display", ":3\n"},       {"display_auth", "MIT-MAGIC-COOKIE-1 00ff\n"},
        {"command", "ls\n"},           {"path", "/opt/bin\n"},    {"xwindows_only", "no\n"},
        {"user", "carol\n"},           {"priority", "70\n"},      {"scheduler", "normal\n"},
        {"app_startup_id", "0\n"},     {"wayland_socket", "no\n"}, {"environment", noLocale() + "K=v\n\n"},
    };
    const Outcome out = converse(stub, requests + QList<QByteArray>{"end"});
    QCOMPARE(out.result, 0);
    QCOMPARE(out.answers.size(), requests.size());
    for (int i = 0; i < requests.size(); ++i) {
        QCOMPARE(out.answers.at(i), expected.value(requests.at(i)));
    }
}

// Null and empty differ in these columns: QByteArray() leaves the variable unset, QByteArray("")
// sets it to nothing. Both are to give "no" for the Wayland display.
void StubProcessTest::waylandSocket_data()
{
    QTest::addColumn<QByteArray>("wayland"); // WAYLAND_DISPLAY; null: unset
    QTest::addColumn<QByteArray>("runtime"); // XDG_RUNTIME_DIR; null: unset
    QTest::addColumn<bool>("xonly");
    QTest::addColumn<QByteArray>("expected"); // after our user id and a blank; "no" alone

    // {run} stands for a runtime folder that holds the sockets "wayland-0" and "my wayland".
    QTest::newRow("in the runtime folder") << QByteArray("wayland-0") << QByteArray("{run}") << true
                                           << QByteArray("{run}/wayland-0");
    // The slash at the end must not be doubled: the answer has exactly one between folder and
    // name.
    QTest::newRow("runtime folder with a slash at its end") << QByteArray("wayland-0") << QByteArray("{run}/")
                                                            << true << QByteArray("{run}/wayland-0");
    QTest::newRow("absolute name, no runtime folder") << QByteArray("{run}/wayland-0") << QByteArray() << true
                                                      << QByteArray("{run}/wayland-0");
    QTest::newRow("absolute name wins over the runtime folder")
        << QByteArray("{run}/wayland-0") << QByteArray("/run/elsewhere") << true << QByteArray("{run}/wayland-0");
    QTest::newRow("a blank in the name") << QByteArray("my wayland") << QByteArray("{run}") << true
                                         << QByteArray("{run}/my wayland");
    QTest::newRow("no socket there") << QByteArray("wayland-9") << QByteArray("{run}") << true << QByteArray("no");
    // The path is absolute and exists, yet is refused because it is a folder. Existence alone is
    // not enough.
    QTest::newRow("a folder, not a socket") << QByteArray("{run}") << QByteArray() << true << QByteArray("no");
    QTest::newRow("relative name, no runtime folder") << QByteArray("wayland-0") << QByteArray() << true
                                                      << QByteArray("no");
    // Without an absolute folder the name would depend on the working directory, so the answer is
    // "no".
    QTest::newRow("relative name, relative runtime folder") << QByteArray("wayland-0") << QByteArray("run/user")
                                                            << true << QByteArray("no");
    QTest::newRow("no Wayland display") << QByteArray() << QByteArray("{run}") << true << QByteArray("no");
    QTest::newRow("empty Wayland display") << QByteArray("") << QByteArray("{run}") << true << QByteArray("no");
    QTest::newRow("a newline in the name") << QByteArray("wayland-0\nevil") << QByteArray("{run}") << true
                                           << QByteArray("no");
    QTest::newRow("the launcher's mode") << QByteArray("wayland-0") << QByteArray("{run}") << false
                                         << QByteArray("no");
}

void StubProcessTest::waylandSocket()
{
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, runtime);
    QFETCH(bool, xonly);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray run = QFile::encodeName(dir.path());
    // Both have to stay in scope until the conversation is over. They are declared after the
    // folder, so they are destroyed before it is removed.
    const FakeCompositor first(run + "/wayland-0");
    const FakeCompositor second(run + "/my wayland");
    QVERIFY(first.isListening() && second.isListening());
    // The real folder is known only now, so the placeholder in the rows is filled in here. A value
    // without the placeholder stays as it is, and a null one still means unset below.
    for (QByteArray *value : {&wayland, &runtime, &expected}) {
        value->replace("{run}", run);
    }

    TestUtil::EnvGuard waylandVar("WAYLAND_DISPLAY", wayland, !wayland.isNull());
    TestUtil::EnvGuard runtimeVar("XDG_RUNTIME_DIR", runtime, !runtime.isNull());
    LogCapture log;
    TestStub stub;
    stub.setXOnly(xonly);
    const Outcome out = converse(stub, {"veltosu_stub", "wayland_socket", "display", "end"});
    QCOMPARE(out.result, 0);
    // A found socket is sent as user id, blank and path, for example "1000 /tmp/x/wayland-0" for
    // user 1000. The path comes last, so a blank inside it, as in "my wayland", does no harm to
    // the split.
    const QByteArray answer = expected == "no" ? expected : QByteArray::number(::getuid()) + ' ' + expected;
    // A Wayland name is never taken for an X display.
    QCOMPARE(out.answers, (QList<QByteArray>{"ok wayland_socket channel keep\n", answer + '\n', "\n"}));
    // A name that cannot go on one line is not sent, and the run goes on.
    QCOMPARE(log.count(QStringLiteral("control character")), wayland.contains('\n') ? 1 : 0);
}

// The expected column names just the lines that differ from noLocale(). callerLocale() puts them
// in place, so a row need not repeat the whole block.
void StubProcessTest::callerLocale_data()
{
    QTest::addColumn<QList<QByteArray>>("ours"); // the locale of the process
    QTest::addColumn<QList<QByteArray>>("list");
    QTest::addColumn<QList<QByteArray>>("expected"); // lines that differ from noLocale(), in its order

    QTest::newRow("none") << QList<QByteArray>{} << QList<QByteArray>{} << QList<QByteArray>{};
    QTest::newRow("LANG and LC_MESSAGES")
        << QList<QByteArray>{"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"} << QList<QByteArray>{}
        << QList<QByteArray>{"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"};
    QList<QByteArray> every;
    for (const QByteArray &name : localeNames) {
        every << name + "=xx_XX.UTF-8";
    }
    QTest::newRow("every category") << every << QList<QByteArray>{} << every;
    QTest::newRow("LC_ALL goes as VELTOSU_LC_ALL") << QList<QByteArray>{"LC_ALL=pt_BR.UTF-8"} << QList<QByteArray>{}
                                                   << QList<QByteArray>{"VELTOSU_LC_ALL=pt_BR.UTF-8"};
    // Expected to look the same as no LC_ALL at all: the line stays the bare name VELTOSU_LC_ALL,
    // which removes the variable, and is not sent with an empty value.
    QTest::newRow("an empty LC_ALL is none") << QList<QByteArray>{"LC_ALL="} << QList<QByteArray>{}
                                             << QList<QByteArray>{};
    // Of two entries the later wins, and it also beats the caller's own value. The entries of the
    // list are sent besides under their plain name, which the test adds as the tail.
    QTest::newRow("LC_ALL of the list") << QList<QByteArray>{"LC_ALL=pt_BR.UTF-8"}
                                        << QList<QByteArray>{"LC_ALL=C", "LC_ALL=sv_SE.UTF-8"}
                                        << QList<QByteArray>{"VELTOSU_LC_ALL=sv_SE.UTF-8"};
    QTest::newRow("LC_ALL removed by the list") << QList<QByteArray>{"LC_ALL=pt_BR.UTF-8"}
                                                << QList<QByteArray>{"LC_ALL"} << QList<QByteArray>{};
    // Variables that start with LC_ but are not in localeNames are sent too. They get a line of
    // their own before VELTOSU_LC_ALL.
    QTest::newRow("an LC_ name of no category") << QList<QByteArray>{"LC_TERMINAL=iTerm2"} << QList<QByteArray>{}
                                                << QList<QByteArray>{"LC_TERMINAL=iTerm2"};
    QTest::newRow("a value with a newline") << QList<QByteArray>{"LANG=a\nb"} << QList<QByteArray>{}
                                            << QList<QByteArray>{"LANG=a\\Jb"};
}

void StubProcessTest::callerLocale()
{
    QFETCH(QList<QByteArray>, ours);
    QFETCH(QList<QByteArray>, list);
    QFETCH(QList<QByteArray>, expected);

    const TestUtil::EnvGuards guards(ours);
    // The block ends with a newline, so split() gives an empty last piece, which is dropped to
    // leave exactly the fifteen lines.
    QList<QByteArray> want = noLocale().split('\n');
    want.removeLast();
    for (const QByteArray &line : expected) {
        const QByteArray name = line.left(line.indexOf('='));
        // Finds the bare name of the variable that the expected line sets. "LANG=de_DE.UTF-8"
        // replaces "LANG" where it stands, so the order of the block is kept.
        const int at = want.indexOf(name);
        if (at >= 0) {
            want[at] = line;
        } else {
            want.insert(want.size() - 1, line); // other names come before VELTOSU_LC_ALL
        }
    }

    TestStub stub;
    stub.setEnvironment(list);
    const Outcome out = converse(stub, {"veltosu_stub", "environment", "end"});
    QCOMPARE(out.result, 0);
    QByteArray tail;
    for (const QByteArray &entry : list) {
        // Added without escaping, so the rows may use only list entries that hold no control
        // character or backslash.
        tail += entry + '\n';
    }
    // First the caller's locale, then the list, whose entries win in the stub.
    QCOMPARE(out.answers.value(1), want.join('\n') + '\n' + tail + '\n');
}

void StubProcessTest::greeting_data()
{
    QTest::addColumn<QList<QByteArray>>("before");
    QTest::addColumn<int>("check");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("normal run") << QList<QByteArray>{} << 0 << QByteArray("ok wayland_socket channel keep\n");
    // Both kinds of check run end at the greeting: the answer is "stop", and the conversation
    // still counts as a success with result 0.
    QTest::newRow("check run") << QList<QByteArray>{} << 1 << QByteArray("stop\n");
    QTest::newRow("password check run") << QList<QByteArray>{} << 2 << QByteArray("stop\n");
    // Only a line that is exactly the greeting counts. A blank after it, a letter before it, or
    // the word inside a longer line is passed over, as are empty lines and a password prompt.
    QTest::newRow("lines before the greeting are skipped")
        << QList<QByteArray>{"pre:veltosu_stub ", "pre:xveltosu_stub", "pre:the veltosu_stub here", "pre:",
                             "pre:Password:"}
        << 0 << QByteArray("ok wayland_socket channel keep\n");
}

void StubProcessTest::greeting()
{
    QFETCH(QList<QByteArray>, before);
    QFETCH(int, check);
    QFETCH(QByteArray, answer);

    TestStub stub;
    const Outcome out = converse(stub, before + QList<QByteArray>{"veltosu_stub", "end"}, check);
    QCOMPARE(out.result, 0);
    QCOMPARE(out.answers, QList<QByteArray>{answer});
}

// The three results: 0 when the stub sends "end", 1 for a request that is not known, -1 when its
// output stops before that. The number of answers includes the one to the greeting.
void StubProcessTest::endings_data()
{
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("answers");

    QTest::newRow("end") << QList<QByteArray>{"veltosu_stub", "user", "end"} << 0 << 2;
    QTest::newRow("unknown request") << QList<QByteArray>{"veltosu_stub", "user", "noanswer:foo"} << 1 << 2;
    // Requests are compared whole and not trimmed, so "user" with a blank after it is unknown.
    QTest::newRow("request with a blank") << QList<QByteArray>{"veltosu_stub", "noanswer:user "} << 1 << 1;
    QTest::newRow("end of input before the greeting") << QList<QByteArray>{"pre:hello", "eof"} << -1 << 0;
    QTest::newRow("end of input after answers") << QList<QByteArray>{"veltosu_stub", "user", "eof"} << -1 << 2;
}

void StubProcessTest::endings()
{
    QFETCH(QList<QByteArray>, script);
    QFETCH(int, expected);
    QFETCH(int, answers);

    LogCapture log;
    TestStub stub;
    const Outcome out = converse(stub, script);
    QCOMPARE(out.result, expected);
    QCOMPARE(out.answers.size(), answers);
    if (expected == 1) {
        QCOMPARE(log.count(QStringLiteral("Unknown request:")), 1);
        // Drops the nine characters of "noanswer:" and puts a quote in front. For "noanswer:foo"
        // the log must hold "foo" right after an opening quote, which shows that the request is
        // named as it was sent.
        QVERIFY(log.contains(QString::fromLatin1(script.last().mid(9)).prepend(QLatin1String("\""))));
    }
}

void StubProcessTest::escaping_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("a newline b") << QByteArray("a\nb") << QByteArray("a\\Jb");
    QTest::newRow("backslash") << QByteArray("x\\y") << QByteArray("x\\/y");
    QTest::newRow("tab") << QByteArray("\t") << QByteArray("\\I");
    // Built from a count and a character, because a string literal would end at the NUL and give
    // an empty array.
    QTest::newRow("NUL") << QByteArray(1, '\0') << QByteArray("\\@");
    // 0x1B + 0x40 is 0x5B, '[', and 0x1F + 0x40 is 0x5F, '_'.
    QTest::newRow("escape and 0x1F") << QByteArray("\x1b\x1f") << QByteArray("\\[\\_");
    QTest::newRow("DEL and UTF-8 pass") << QByteArray("\x7f\xc3\xa4") << QByteArray("\x7f\xc3\xa4");

    // Every byte value, in the ranges the rule treats alike.
    QByteArray controls;
    // The expected text is computed from the rule: a backslash and then the byte plus 0x40, from
    // "\@" for 0x00 to "\_" for 0x1F.
    for (int b = 0; b < 0x20; ++b) {
        controls += '\\';
        controls += char(b + 0x40);
    }
    QTest::newRow("0x00-0x1F") << bytes(0x00, 0x1f) << controls;
    QTest::newRow("0x20-0x5B") << bytes(0x20, 0x5b) << bytes(0x20, 0x5b);
    // The backslash has a row to itself because it is the one printable byte that is escaped, and
    // it does not follow the + 0x40 rule.
    QTest::newRow("0x5C") << bytes(0x5c, 0x5c) << QByteArray("\\/");
    QTest::newRow("0x5D-0x7F") << bytes(0x5d, 0x7f) << bytes(0x5d, 0x7f);
    QTest::newRow("0x80-0xFF") << bytes(0x80, 0xff) << bytes(0x80, 0xff);
}

void StubProcessTest::escaping()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, sent);

    // The command and each environment entry are escaped the same way.
    TestStub stub;
    stub.setCommand(input);
    stub.setEnvironment({"V=" + input});
    const Outcome out = converse(stub, {"veltosu_stub", "command", "environment", "end"});
    QCOMPARE(out.result, 0);
    QCOMPARE(out.answers.size(), 3);
    QCOMPARE(out.answers.at(1), QByteArray(sent + "\n"));
    QCOMPARE(out.answers.at(2), noLocale() + "V=" + sent + "\n\n");
    // Decoding the expected text must give the input back, so the escaping loses nothing.
    QCOMPARE(unescape(sent), input);
}

void StubProcessTest::programAndArguments_data()
{
    QTest::addColumn<QList<QByteArray>>("words");

    for (const auto &row : TestUtil::hostileArgumentLists()) {
        QTest::newRow(row.first) << row.second;
    }
    QTest::newRow("a NUL byte") << QList<QByteArray>{"a", QByteArray("b\0c", 3)};
}

// The line the stub gets runs the program with every word unchanged: a
// real /bin/sh prints each back behind a NUL (printf '%s\0').
void StubProcessTest::programAndArguments()
{
    QFETCH(QList<QByteArray>, words);

    // A shell word cannot contain a NUL, so such lists must be refused, and the test takes a
    // different way for them.
    const bool nul = std::any_of(words.cbegin(), words.cend(), [](const QByteArray &w) { return w.contains('\0'); });
    TestStub stub;
    // Set first so that the test also shows that a program and its arguments replace an earlier
    // command.
    stub.setCommand("never run");
    stub.setProgram("printf");
    // The C++ literal is the four characters %s\0. The printf utility itself turns \0 into a NUL
    // and uses the format again for each further word.
    stub.setArguments(QList<QByteArray>{"%s\\0"} + words);
    const Outcome out = converse(stub, {"veltosu_stub", "command", "end"});
    if (nul) {
        QCOMPARE(out.result, -1);
        QCOMPARE(stub.failure(), StubProcess::ConversationFailed);
        QVERIFY2(stub.failureText().contains("NUL"), stub.failureText().constData());
        // The quoting function signals a list it cannot express by a null result. There is no line
        // to run then, so the test ends here.
        QVERIFY(shellQuote(words).isNull());
        return;
    }
    QCOMPARE(out.result, 0);
    QCOMPARE(out.answers.size(), 2);
    // Newlines inside a word were sent as "\J" and become real ones here. The newline at the very
    // end is the terminator of the answer and is the only one cut off.
    QByteArray line = unescape(out.answers.at(1));
    QVERIFY(line.endsWith('\n'));
    line.chop(1);
    QCOMPARE(line, shellQuote(QList<QByteArray>{"printf", "%s\\0"} + words));

    QProcess sh;
    // The line as bytes, not through QString: it need not be UTF-8.
    QTemporaryFile script;
    QVERIFY(script.open());
    script.write(line + '\n');
    // The shell opens the file by its name, so the text has to leave Qt's buffer before the shell
    // starts.
    script.flush();
    sh.start(QStringLiteral("/bin/sh"), {script.fileName()});
    QVERIFY(sh.waitForFinished(10000));
    QCOMPARE(sh.exitCode(), 0);
    QByteArray expected;
    for (const QByteArray &w : words) {
        expected += w + '\0';
    }
    QCOMPARE(sh.readAllStandardOutput(), expected);

    // setCommand() takes the line back.
    stub.setCommand("a line");
    // The same object converses a second time, now with a new child, and must not keep the program
    // or its arguments.
    const Outcome again = converse(stub, {"veltosu_stub", "command", "end"});
    QCOMPARE(again.answers.value(1), QByteArray("a line\n"));
}

// Command and environment entries are escaped, but the other values are sent as they are, so a
// control character in them refuses the answer. Escaped text can still be refused, for its length.
void StubProcessTest::refusedAnswers_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("auth");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("secret"); // must appear in no message

    // The longest text that may go on one line, without the newline that ends it.
    // longestAnswersPass() holds the other side of the limit, so both have to change together.
    const QByteArray longest(8190, 'x');
    QTest::newRow("user with a newline") << with([](Settings &s) { s.user = "bob\nroot"; }) << QByteArray(":0")
                                         << QByteArray() << QByteArray("user") << QByteArray("bob\nroot");
    QTest::newRow("user with a carriage return")
        << with([](Settings &s) { s.user = "bob\rroot"; }) << QByteArray(":0") << QByteArray() << QByteArray("user")
        << QByteArray("bob\rroot");
    QTest::newRow("display with a newline") << Settings() << QByteArray(":0\nevil") << QByteArray()
                                            << QByteArray("display") << QByteArray("evil");
    QTest::newRow("authorisation with a newline")
        << Settings() << QByteArray(":0") << QByteArray("MIT-MAGIC-COOKIE-1 c0ffee\nmore")
        << QByteArray("display_auth") << QByteArray("c0ffee");
    // Root's path is fixed: only another target's comes from the caller.
    QTest::newRow("path with XOFF") << with([](Settings &s) {
        s.path = "/bin:\x13/x";
        s.user = "bob";
    }) << QByteArray(":0")
                                    << QByteArray() << QByteArray("path") << QByteArray("\x13");
    QTest::newRow("display with the interrupt character") << Settings() << QByteArray(":0\x03") << QByteArray()
                                                          << QByteArray("display") << QByteArray("\x03");
    QTest::newRow("user with a NUL byte") << with([](Settings &s) { s.user = QByteArray("ro\0ot", 5); })
                                          << QByteArray(":0") << QByteArray() << QByteArray("user")
                                          << QByteArray("ro\0ot", 5);
    QTest::newRow("path with a newline") << with([](Settings &s) {
        s.path = "/bin\n/evil";
        s.user = "bob";
    }) << QByteArray(":0")
                                         << QByteArray() << QByteArray("path") << QByteArray("/evil");
    QTest::newRow("startup id with a newline")
        << with([](Settings &s) { s.env = {"DESKTOP_STARTUP_ID=id\nx"}; }) << QByteArray(":0") << QByteArray()
        << QByteArray("app_startup_id") << QByteArray("id\nx");
    // 8191 characters, one more than allowed. The secret is the end of the value, so even a
    // message that quotes just its tail would fail the test.
    QTest::newRow("user too long") << with([&](Settings &s) { s.user = longest + "y"; }) << QByteArray(":0")
                                   << QByteArray() << QByteArray("user") << QByteArray("xxxxxxxxy");
    // The name and blank take 19 characters, and with 8180 more the value is 8199 long.
    QTest::newRow("authorisation too long") << Settings() << QByteArray(":0")
                                            << QByteArray("MIT-MAGIC-COOKIE-1 " + QByteArray(8180, 'a'))
                                            << QByteArray("display_auth") << QByteArray("aaaaaaaa");
    // Before escaping this is 8190 characters and would fit. The newline becomes two characters,
    // which makes 8191, so the limit has to be applied to the escaped text.
    QTest::newRow("command too long once escaped")
        << with([](Settings &s) { s.command = QByteArray(8189, 'c') + '\n'; }) << QByteArray(":0") << QByteArray()
        << QByteArray("command") << QByteArray("cccccccc");
    // "B=" and 8188 backslashes are 8190 before escaping and 2 + 2 * 8188 = 16378 after. The good
    // entry "A=1" in front must not be sent either: the environment is answered whole or not at
    // all.
    QTest::newRow("environment entry too long once escaped")
        << with([](Settings &s) { s.env = {"A=1", "B=" + QByteArray(8188, '\\')}; }) << QByteArray(":0")
        << QByteArray() << QByteArray("environment") << QByteArray("\\\\\\\\");
}

void StubProcessTest::refusedAnswers()
{
    QFETCH(Settings, settings);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, auth);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, secret);

    LogCapture log;
    TestUtil::EnvGuard path("PATH", settings.path, true);
    TestStub stub;
    stub.apply(settings);
    stub.overrideDisplay = true;
    stub.fakeDisplay = display;
    stub.fakeAuth = auth;
    const Outcome out = converse(stub, {"veltosu_stub", request, "end"});
    QCOMPARE(out.result, -1);
    QCOMPARE(out.answers, QList<QByteArray>{"ok wayland_socket channel keep\n"}); // nothing of the value was sent

    // Exactly one message, of critical level, that names the request but not the value. This
    // relies on initTestCase() having removed variables that could cause messages of their own.
    QCOMPARE(log.messages().size(), 1);
    QCOMPARE(log.messages().first().type, QtCriticalMsg);
    QVERIFY2(log.all().contains(QLatin1Char('"') + QString::fromLatin1(request) + QLatin1Char('"')),
             qPrintable(log.all()));
    QVERIFY2(!log.all().toLatin1().contains(secret), qPrintable(log.all()));
}

void StubProcessTest::longestAnswersPass()
{
    const QByteArray longest(8190, 'u');
    TestStub stub;
    stub.setUser(longest);
    // The tab is sent as "\I", so 8188 + 2 makes exactly 8190.
    stub.setCommand(QByteArray(8188, 'c') + '\t'); // 8190 once escaped
    // 2 for "E=", 8186 letters and 2 for the escaped backslash make 8190 again. The limit holds
    // for each entry, not for the whole answer, which is longer because of the locale block.
    stub.setEnvironment({"E=" + QByteArray(8186, 'e') + '\\'});
    const Outcome out = converse(stub, {"veltosu_stub", "user", "command", "environment", "end"});
    QCOMPARE(out.result, 0);
    QCOMPARE(out.answers.size(), 4);
    QCOMPARE(out.answers.at(1), QByteArray(longest + "\n"));
    QCOMPARE(out.answers.at(2), QByteArray(QByteArray(8188, 'c') + "\\I\n"));
    QCOMPARE(out.answers.at(3), noLocale() + "E=" + QByteArray(8186, 'e') + "\\/\n\n");
}

void StubProcessTest::emptyEnvironmentEntrySkipped()
{
    LogCapture log;
    TestStub stub;
    // An empty entry would be sent as a blank line, and a blank line is what ends the environment
    // answer, so B=2 would be cut off. It is left out with one warning and the conversation goes
    // on.
    stub.setEnvironment({"A=1", QByteArray(), "B=2"});
    const Outcome out = converse(stub, {"veltosu_stub", "environment", "end"});
    QCOMPARE(out.result, 0);
    QCOMPARE(out.answers, (QList<QByteArray>{"ok wayland_socket channel keep\n", noLocale() + "A=1\nB=2\n\n"}));
    QCOMPARE(log.messages().size(), 1);
    QCOMPARE(log.messages().first().type, QtWarningMsg);
}

// The answers must come from display() and displayAuth() as a subclass overrides them. "no" is an
// ordinary value here and is passed on unchanged.
void StubProcessTest::displayGoesThroughVirtualSlots()
{
    TestStub stub;
    stub.overrideDisplay = true;
    stub.fakeDisplay = "no";
    stub.fakeAuth = "no";
    const Outcome out = converse(stub, {"veltosu_stub", "display", "display_auth", "end"});
    QCOMPARE(out.result, 0);
    QCOMPARE(out.answers, (QList<QByteArray>{"ok wayland_socket channel keep\n", "no\n", "no\n"}));
}

void StubProcessTest::initTestCase()
{
    // No X display to look up: the tests count the messages they cause.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    // No locale of our own: the environment answers begin with noLocale().
    for (const QByteArray &name : localeNames + QList<QByteArray>{"LC_ALL"}) {
        qunsetenv(name.constData());
    }
    // Removes the LC_ variables that localeNames does not list, such as LC_TERMINAL, since they
    // would be sent as extra lines. Removing an entry moves the later ones down by one, so e
    // advances only when nothing was removed; otherwise the next entry would be skipped.
    for (char **e = environ; e && *e;) {
        const QByteArray entry(*e);
        if (entry.startsWith("LC_")) {
            qunsetenv(entry.left(entry.indexOf('=')).constData());
        } else {
            ++e;
        }
    }
}

// Runs the tests with a QCoreApplication, so they need no display, which fits with initTestCase()
// removing the display variables.
QTEST_GUILESS_MAIN(StubProcessTest)
#include "tst_stubprocess.moc"
