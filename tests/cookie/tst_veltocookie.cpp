// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltocookie_p.h"
#include "veltosu_debug_p.h"

#include "fakecompositor.h"
#include "testutil.h"
#include "xvfb.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace VeltoSu::VeltoSuPrivate;
using TestUtil::EnvGuard;
using TestUtil::LogCapture;

// Checks how VeltoCookie finds the X key and the Wayland socket for the display named in the
// environment, and what it logs on the way. Each test first sets the environment through guards,
// then starts a LogCapture and makes the VeltoCookie. The look-up happens at the first call of
// display(), so guards and fakes must still be alive then. One test uses a real Xvfb and xauth;
// the others put a scripted xauth first on PATH or leave none to be found. logMismatch() turns the
// captured messages into a reason for failure, empty when all is as expected.
Q_DECLARE_METATYPE(QtMsgType)

namespace {

// Defined before entry and auth because both are built from it, and objects in one file are
// initialised from top to bottom.
const QByteArray key = "00112233445566778899aabbccddeeff";
const QByteArray entry = "myhost/unix:0  MIT-MAGIC-COOKIE-1  " + key + "\n";
// What displayAuth() must return for the entry above: its first field dropped and the other two
// joined by a single space.
const QByteArray auth = "MIT-MAGIC-COOKIE-1 " + key;

// A shell command that prints @p bytes exactly, whatever they are.
QByteArray say(const QByteArray &bytes)
{
    // Everything outside a short list of plain characters is written as an octal escape. A percent
    // sign then cannot act as a printf format, nor a single quote end the shell string.
    QByteArray escaped;
    for (const char c : bytes) {
        if (QByteArray("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/:.-").contains(c)) {
            escaped += c;
        } else {
            // A newline becomes \012. The padding to three digits matters because digits are left
            // unescaped: \12 followed by a plain 7 would be read as \127, the letter W. The cast
            // to uchar keeps bytes above 127 from giving a negative number.
            escaped += '\\' + QByteArray::number(uchar(c), 8).rightJustified(3, '0');
        }
    }
    // The newline here ends the shell command and is not printed. The text holds no double quote,
    // dollar sign or backquote, so it may also stand inside a double-quoted shell string, as one
    // row of fakeXauth_data() needs.
    return "printf '" + escaped + "'\n";
}

/**
 * A stand-in for xauth: a shell script named xauth in a directory of its own,
 * which is put first on PATH while the object lives. It records its process
 * id and its arguments, then runs the body it was given.
 */
class FakeXauth
{
public:
    // Writes the script and then changes PATH. The file is closed when the constructor returns,
    // before a test can run it; the system may refuse to run a file still open for writing.
    explicit FakeXauth(const QByteArray &body, const QByteArray &interpreter = "/bin/sh")
    {
        QFile script(path());
        if (script.open(QIODevice::WriteOnly)) {
            script.write("#!" + interpreter + "\n");
            // The shell's own process id. A body that ends in exec keeps this id, so pid() then
            // names the program that took the shell's place.
            script.write("echo $$ > '" + QFile::encodeName(file("pid")) + "'\n");
            // Puts each argument on a line of its own. It comes after the process id and before
            // the body, so the records exist even when the body hangs.
            script.write("printf '%s\\n' \"$@\" > '" + QFile::encodeName(file("args")) + "'\n");
            script.write(body);
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // The old PATH stays behind the new folder, because the bodies still need programs such as
        // sleep.
        m_path.reset(new EnvGuard("PATH", QFile::encodeName(m_dir.path()) + ':' + qgetenv("PATH")));
    }

    QString path() const { return file("xauth"); }
    // True as soon as the script has reached its second command, whether or not it has finished.
    bool ran() const { return QFile::exists(file("args")); }
    QList<QByteArray> args() const
    {
        // The text "list\n:0\n" splits into "list", ":0" and an empty last part, which is dropped.
        // With no file there is just the empty part, and the result is an empty list.
        QList<QByteArray> lines = read("args").split('\n');
        lines.removeLast(); // after the last newline
        return lines;
    }
    pid_t pid() const { return pid_t(read("pid").trimmed().toInt()); }

private:
    QString file(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QByteArray read(const char *name) const
    {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
    // Declared after m_dir and so destroyed before it: PATH is dealt with while the folder still
    // exists.
    std::unique_ptr<EnvGuard> m_path;
};

/*
 * Why @p log is not exactly the one message @p text at level @p type from
 * VELTOSU_LOG, with its source file, relative to the tree, and line in the
 * message context; no message at all when @p text is empty. Returns an empty
 * string when it is.
 */
QString logMismatch(const LogCapture &log, QtMsgType type, const QString &text)
{
    const QList<LogCapture::Message> messages = log.messages();
    // The level is not looked at here, so a caller that expects silence may pass any.
    if (text.isEmpty()) {
        return messages.isEmpty() ? QString() : QStringLiteral("expected no message, got: ") + log.all();
    }
    // Messages of other categories count too, so a stray warning from elsewhere fails the test.
    if (messages.size() != 1) {
        return QStringLiteral("expected one message, got %1: ").arg(messages.size()) + log.all();
    }
    const LogCapture::Message &m = messages.first();
    // File and line are present only if the library was built with Qt's message log context, which
    // release builds leave out unless QT_MESSAGELOGCONTEXT is defined.
    if (m.category != VELTOSU_LOG().categoryName() || m.type != type || m.text != text
        || m.file != "src/veltocookie.cpp" || m.line <= 0) {
        return QStringLiteral("expected level %1 \"%2\" from src/veltocookie.cpp, got level %3 from %4 at %5:%6: "
                              "\"%7\"")
            .arg(type)
            .arg(text)
            .arg(m.type)
            .arg(QString::fromLatin1(m.category), QString::fromLatin1(m.file))
            .arg(m.line)
            .arg(m.text);
    }
    return QString();
}

// Turns on every level of every logging category while it lives.
class AllLogging
{
public:
    AllLogging() { QLoggingCategory::setFilterRules(QStringLiteral("*=true")); }
    // Clears the rules and does not bring back earlier ones, so two of these objects must not be
    // nested.
    ~AllLogging() { QLoggingCategory::setFilterRules(QString()); }
};

}

// Qt Test runs each slot as a test; one with a partner ending in _data runs once for each row of
// that partner.
class VeltoCookieTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void realXauth_data();
    void realXauth();
    void fakeXauth_data();
    void fakeXauth();
    void xauthNotFound();
    void xauthDoesNotStart();
    void noXDisplay_data();
    void noXDisplay();
};

void VeltoCookieTest::realXauth_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QByteArray>("wrapperPrints"); // if set: a fake runs the real xauth into $out, then this
    QTest::addColumn<bool>("found");

    QTest::newRow(":N") << QStringLiteral(":%1") << QByteArray() << true;
    // The clients' file has an entry for ":N" only as XvfbServer wrote it, and it must be found
    // for this spelling as well.
    QTest::newRow("localhost:N") << QStringLiteral("localhost:%1") << QByteArray() << true;
    // The real key in a line that cannot be parsed: it must not reach the log.
    QTest::newRow("entry with a field more")
        << QStringLiteral(":%1") << QByteArray("printf '%s extra\\n' \"$out\"") << false;
}

void VeltoCookieTest::realXauth()
{
    QFETCH(QString, display);
    QFETCH(QByteArray, wrapperPrints);
    QFETCH(bool, found);

    // The full path is taken before the wrapper goes first on PATH; by name alone, the wrapper's
    // script would call itself.
    const QString realXauth = QStandardPaths::findExecutable(QStringLiteral("xauth"));
    if (realXauth.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        QSKIP("needs Xvfb and xauth");
    }
    XvfbServer server;
    QVERIFY2(server.start(), qPrintable(server.error()));
    // The row's %1 becomes the number the server chose, so "localhost:%1" gives "localhost:102"
    // for display 102.
    const QByteArray name = display.arg(server.displayNumber()).toUtf8();

    EnvGuard displayVar("DISPLAY", name);
    EnvGuard wayland("WAYLAND_DISPLAY", QByteArray(), false);
    // The real xauth reads the file named here, so the user's own authority file plays no part.
    EnvGuard authority("XAUTHORITY", QFile::encodeName(server.clientAuthFile()));
    std::unique_ptr<FakeXauth> wrapper;
    if (!wrapperPrints.isEmpty()) {
        // The $(...) strips the final newline from the output of the real xauth, so the word added
        // by the row lands on the same line and makes a fourth field.
        wrapper.reset(new FakeXauth("out=$('" + QFile::encodeName(realXauth) + "' \"$@\")\n" + wrapperPrints + "\n"));
    }

    std::unique_ptr<VeltoCookie> cookie;
    LogCapture log;
    {
        // With every level on, a debug line that held the key would be captured as well. The
        // pointer lives outside this block so that the checks below can use the same object.
        AllLogging all;
        cookie.reset(new VeltoCookie);
        QCOMPARE(cookie->display(), name); // the first use looks everything up
    }
    QCOMPARE(cookie->displayAuth(), found ? "MIT-MAGIC-COOKIE-1 " + server.cookie() : QByteArray());
    // Hex digits may be written in either case, so the search ignores it.
    QVERIFY2(!log.all().contains(QString::fromLatin1(server.cookie()), Qt::CaseInsensitive),
             qPrintable(QStringLiteral("the cookie was logged: ") + log.all()));
    // A found entry must leave the log empty even with all levels on; the malformed line must give
    // one warning, without the line itself.
    const QString why = found ? logMismatch(log, QtWarningMsg, QString())
                              : logMismatch(log, QtWarningMsg, QStringLiteral("parse error."));
    QVERIFY2(why.isEmpty(), qPrintable(why));

    server.stop();
    QVERIFY(!TestUtil::processExists(pid_t(server.pid())));
}

void VeltoCookieTest::fakeXauth_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("fakePrints"); // the body of the fake's script
    // The display name that the fake must receive after "list"; it can differ from DISPLAY.
    QTest::addColumn<QByteArray>("askedFor");
    QTest::addColumn<QByteArray>("displayAuth");
    // A column of this type needs the Q_DECLARE_METATYPE above. Rows with an empty message give
    // QtDebugMsg, which is then not compared.
    QTest::addColumn<QtMsgType>("level");
    QTest::addColumn<QString>("message"); // empty: nothing may be logged

    const QString noInfo = QStringLiteral("No X authentication info set for display \":0\"");
    const QString parseError = QStringLiteral("parse error.");
    // An entry cut inside its key: head ends in 0011223344 and tail is 5566778899aabbccddeeff with
    // the newline. Neither part is a usable line alone.
    const QByteArray head = "myhost/unix:0  MIT-MAGIC-COOKIE-1  " + key.left(10);
    const QByteArray tail = key.mid(10) + "\n";

    QTest::newRow("entry") << QByteArray(":0") << say(entry) << QByteArray(":0") << auth << QtDebugMsg << QString();
    // The colon is the shell's command that does nothing, so this fake exits with success and
    // prints nothing.
    QTest::newRow("no entry") << QByteArray(":0") << QByteArray(":\n") << QByteArray(":0") << QByteArray()
                              << QtWarningMsg << noInfo;
    // Text on the error output is no answer: the result and the message are the same as for no
    // entry.
    QTest::newRow("error output only") << QByteArray(":0")
                                       << QByteArray("echo 'xauth:  file /nowhere does not exist' >&2\n")
                                       << QByteArray(":0") << QByteArray() << QtWarningMsg << noInfo;
    // The first line alone decides. When it is empty there is no entry, though a good one follows.
    QTest::newRow("empty first line") << QByteArray(":0") << say("\n" + entry) << QByteArray(":0") << QByteArray()
                                      << QtWarningMsg << noInfo;
    // A line of nothing but white space counts as empty, not as a parse error.
    QTest::newRow("blank first line") << QByteArray(":0") << say(" \t\r\n" + entry) << QByteArray(":0")
                                      << QByteArray() << QtWarningMsg << noInfo;
    // A line must have exactly three fields. One too few or, in the next row, one too many is a
    // parse error and yields no key.
    QTest::newRow("two fields") << QByteArray(":0") << say("myhost/unix:0  MIT-MAGIC-COOKIE-1\n")
                                << QByteArray(":0") << QByteArray() << QtWarningMsg << parseError;
    QTest::newRow("four fields") << QByteArray(":0") << say("myhost/unix:0  MIT-MAGIC-COOKIE-1  " + key + "  x\n")
                                 << QByteArray(":0") << QByteArray() << QtWarningMsg << parseError;
    QTest::newRow("second line never looked at")
        << QByteArray(":0") << say("myhost/unix:0 MIT-MAGIC-COOKIE-1\n" + entry) << QByteArray(":0")
        << QByteArray() << QtWarningMsg << parseError;
    QTest::newRow("first of two entries") << QByteArray(":0") << say(entry + "other/unix:0 MIT-MAGIC-COOKIE-1 ff\n")
                                          << QByteArray(":0") << auth << QtDebugMsg << QString();

    QTest::newRow("tabs") << QByteArray(":0") << say("myhost/unix:0\tMIT-MAGIC-COOKIE-1\t" + key + "\n")
                          << QByteArray(":0") << auth << QtDebugMsg << QString();
    QTest::newRow("runs of spaces and tabs")
        << QByteArray(":0") << say("myhost/unix:0 \t  \t MIT-MAGIC-COOKIE-1   \t\t" + key + "\n")
        << QByteArray(":0") << auth << QtDebugMsg << QString();
    // These two characters separate fields just as spaces and tabs do.
    QTest::newRow("vertical tab and form feed")
        << QByteArray(":0") << say("myhost/unix:0\vMIT-MAGIC-COOKIE-1\f" + key + "\n") << QByteArray(":0") << auth
        << QtDebugMsg << QString();
    QTest::newRow("leading and trailing blanks")
        << QByteArray(":0") << say(" \t myhost/unix:0 MIT-MAGIC-COOKIE-1 " + key + " \t \n") << QByteArray(":0")
        << auth << QtDebugMsg << QString();
    // The carriage return must be dropped as trailing white space and not become part of the key.
    QTest::newRow("carriage return before the newline")
        << QByteArray(":0") << say("myhost/unix:0 MIT-MAGIC-COOKIE-1 " + key + "\r\n") << QByteArray(":0") << auth
        << QtDebugMsg << QString();
    // A last line without a newline is accepted because the fake has exited and nothing more can
    // follow. Compare the stalled line further down, which is refused.
    QTest::newRow("no newline at the end") << QByteArray(":0") << say("myhost/unix:0 MIT-MAGIC-COOKIE-1 " + key)
                                           << QByteArray(":0") << auth << QtDebugMsg << QString();

    // A timed read of the standard input, which stays open: a pause with no child to outlive the fake.
    QTest::newRow("reply after 300 ms")
        << QByteArray(":0") << "exec /bin/bash -c \"read -t 0.3 _; " + say(entry) + "\"\n" << QByteArray(":0")
        << QByteArray() << QtWarningMsg << noInfo;
    // A pause of 20 ms inside a line must be waited out and the two parts joined, while the 300 ms
    // of the row before is too long to wait.
    QTest::newRow("line in two writes") << QByteArray(":0") << say(head) + "sleep 0.02\n" + say(tail)
                                        << QByteArray(":0") << auth << QtDebugMsg << QString();
    // Half a key is no key: the line counts only once it is complete.
    QTest::newRow("line cut off by a stall") << QByteArray(":0") << say(head) + "exec sleep 10\n" << QByteArray(":0")
                                             << QByteArray() << QtWarningMsg << noInfo;
    // One complete line is enough: the key is used although the program never ends by itself. The
    // exec gives sleep the recorded process id, so the test can see whether it was left running.
    QTest::newRow("answers, then hangs") << QByteArray(":0") << say(entry) + "exec sleep 10\n" << QByteArray(":0")
                                         << auth << QtDebugMsg << QString();

    // Only the question to xauth loses "localhost" and becomes ":10.0"; display() must still
    // return the name as DISPLAY has it.
    QTest::newRow("localhost:10.0") << QByteArray("localhost:10.0")
                                    << say("myhost/unix:10  MIT-MAGIC-COOKIE-1  " + key + "\n")
                                    << QByteArray(":10.0") << auth << QtDebugMsg << QString();
    // The message names the display as the user set it, not the shortened form xauth was asked
    // for.
    QTest::newRow("localhost:10.0, no entry")
        << QByteArray("localhost:10.0") << QByteArray(":\n") << QByteArray(":10.0") << QByteArray() << QtWarningMsg
        << QStringLiteral("No X authentication info set for display \"localhost:10.0\"");
    // A host other than localhost is passed on unchanged.
    QTest::newRow("other host kept") << QByteArray("otherhost:3") << say("otherhost:3  MIT-MAGIC-COOKIE-1  " + key)
                                     << QByteArray("otherhost:3") << auth << QtDebugMsg << QString();
}

void VeltoCookieTest::fakeXauth()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, fakePrints);
    QFETCH(QByteArray, askedFor);
    QFETCH(QByteArray, displayAuth);
    QFETCH(QtMsgType, level);
    QFETCH(QString, message);

    EnvGuard displayVar("DISPLAY", display);
    // A Wayland name beside a set DISPLAY must not keep the X look-up from running.
    EnvGuard wayland("WAYLAND_DISPLAY", "wayland-0");
    FakeXauth fake(fakePrints);

    LogCapture log;
    QElapsedTimer timer;
    // Started before the object is made, so the time covers the constructor and the whole look-up.
    timer.start();
    VeltoCookie cookie;
    QVERIFY2(!fake.ran(), "making the object must not wait for xauth");
    const QByteArray shown = cookie.display(); // the first use looks everything up
    const qint64 took = timer.elapsed();

    QCOMPARE(shown, display);
    QCOMPARE(cookie.displayAuth(), displayAuth);
    const QString why = logMismatch(log, level, message);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // Checked before the process id is used: matching arguments prove that the script ran, and it
    // writes its id before them.
    QCOMPARE(fake.args(), (QList<QByteArray>{"list", askedFor}));
    QVERIFY2(!TestUtil::processExists(fake.pid()), "xauth was left running");
    // The hanging fakes sleep for ten seconds, so a look-up that waited for them to end would go
    // over this limit.
    QVERIFY2(took < 3000, qPrintable(QStringLiteral("the look-up took %1 ms").arg(took)));
}

void VeltoCookieTest::xauthNotFound()
{
    QTemporaryDir empty;
    // PATH holds just an empty folder, so an xauth installed on the system cannot be found either.
    EnvGuard path("PATH", QFile::encodeName(empty.path()));
    EnvGuard displayVar("DISPLAY", ":0");

    LogCapture log;
    VeltoCookie cookie;
    // The display name is still returned when no key can be had for it.
    QCOMPARE(cookie.display(), QByteArray(":0"));
    QCOMPARE(cookie.displayAuth(), QByteArray());
    const QString why = logMismatch(log, QtWarningMsg, QStringLiteral("Could not run xauth, not found in path"));
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void VeltoCookieTest::xauthDoesNotStart()
{
    EnvGuard displayVar("DISPLAY", ":0");
    // The file is there and executable, so a search of PATH finds it, but starting it fails
    // because the interpreter on its first line does not exist. The body never runs.
    FakeXauth fake(say(entry), "/nonexistent/interpreter");

    LogCapture log;
    VeltoCookie cookie;
    QCOMPARE(cookie.display(), QByteArray(":0"));
    QCOMPARE(cookie.displayAuth(), QByteArray());
    const QString why =
        logMismatch(log, QtWarningMsg, QStringLiteral("Could not run xauth. Found in path: \"%1\"").arg(fake.path()));
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void VeltoCookieTest::noXDisplay_data()
{
    // A variable that is not set and one that is set but empty are separate cases, hence a flag
    // beside each value.
    QTest::addColumn<bool>("displaySet");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<bool>("waylandSet");
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<QByteArray>("socket");

    // A Wayland name is no X display: DISPLAY stays empty. {run} stands
    // for the runtime folder, which holds the socket wayland-0.
    QTest::newRow("Wayland only") << false << QByteArray() << true << QByteArray("wayland-0")
                                  << QByteArray("{run}/wayland-0");
    // A Wayland display given as an absolute path is used as it stands, without the runtime folder
    // put before it.
    QTest::newRow("empty DISPLAY, Wayland by path") << true << QByteArray() << true << QByteArray("{run}/wayland-0")
                                                    << QByteArray("{run}/wayland-0");
    // The name is well formed, but the folder has no such socket, so waylandSocket() must be
    // empty.
    QTest::newRow("Wayland named, nothing there") << false << QByteArray() << true << QByteArray("wayland-1")
                                                  << QByteArray();
    QTest::newRow("neither") << false << QByteArray() << false << QByteArray() << QByteArray();
    QTest::newRow("empty DISPLAY, no Wayland") << true << QByteArray() << false << QByteArray() << QByteArray();
    QTest::newRow("both empty") << true << QByteArray() << true << QByteArray() << QByteArray();
}

void VeltoCookieTest::noXDisplay()
{
    QFETCH(bool, displaySet);
    QFETCH(QByteArray, display);
    QFETCH(bool, waylandSet);
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, socket);

    QTemporaryDir run;
    QVERIFY(run.isValid());
    // Makes a socket that is really listened on, which must stay alive until the look-up is done.
    const FakeCompositor compositor(QFile::encodeName(run.filePath(QStringLiteral("wayland-0"))));
    QVERIFY(compositor.isListening());
    // QFETCH gives local copies, so filling in the folder leaves the row's own data as it was.
    wayland.replace("{run}", QFile::encodeName(run.path()));
    socket.replace("{run}", QFile::encodeName(run.path()));
    EnvGuard displayVar("DISPLAY", display, displaySet);
    EnvGuard waylandVar("WAYLAND_DISPLAY", wayland, waylandSet);
    EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
    // This fake would answer with a good entry, so running xauth by mistake would show both in
    // displayAuth() and in ran().
    FakeXauth fake(say(entry));

    // A missing display is routine: a debug line, shown only on request.
    LogCapture log;
    std::unique_ptr<VeltoCookie> cookie;
    {
        // Without this the debug line expected below might be filtered out before LogCapture sees
        // it.
        AllLogging all;
        cookie.reset(new VeltoCookie);
        QCOMPARE(cookie->display(), QByteArray()); // the first use looks everything up
    }
    QCOMPARE(cookie->displayAuth(), QByteArray());
    QCOMPARE(cookie->waylandSocket(), socket);
    QVERIFY2(!fake.ran(), "xauth was run");
    const QString why = logMismatch(log, QtDebugMsg, QStringLiteral("$DISPLAY is not set."));
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

// Gives the test a QCoreApplication and no GUI, so it needs no display of its own and can change
// DISPLAY freely.
QTEST_GUILESS_MAIN(VeltoCookieTest)

#include "tst_veltocookie.moc"
