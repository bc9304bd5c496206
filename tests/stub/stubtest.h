// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_STUBTEST_H
#define VELTOSU_STUBTEST_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

/** What the tests of the stub program share. */
namespace StubTest {

// The requests of the stub, in the order it asks them.
inline QList<QByteArray> requestNames()
{
    return {"veltosu_stub", "display", "display_auth", "command", "path", "xwindows_only",
            "user", "priority", "scheduler", "app_startup_id", "wayland_socket", "environment"};
}

// How many requests the stub makes before "end"; the environment list's
// lines come after the answers to all but the last.
inline int requestCount()
{
    return requestNames().size();
}

// The longest line the stub takes, without its newline.
constexpr int lineLimit = 8190;

// The library's escaping of the command and of environment entries.
inline QByteArray escape(const QByteArray &value)
{
    QByteArray out;
    for (const char c : value) {
        if (uchar(c) < 0x20) {
            out += '\\';
            out += char(uchar(c) + 0x40);
        } else if (c == '\\') {
            out += "\\/";
        } else {
            out += c;
        }
    }
    return out;
}

inline QByteArray currentUser()
{
    const struct passwd *pw = ::getpwuid(::getuid());
    return pw ? QByteArray(pw->pw_name) : QByteArray();
}

// What every test of the stub needs before it starts: the built stub, and a
// user database that knows who runs the tests.
inline void verifyCanRun()
{
    QVERIFY2(QFile::exists(QStringLiteral(STUB_PATH)), STUB_PATH);
    QVERIFY2(!currentUser().isEmpty(), "the user running the tests has no entry in the user database");
}

inline QByteArray homeOf(const QByteArray &user)
{
    const struct passwd *pw = ::getpwnam(user.constData());
    return pw ? QByteArray(pw->pw_dir) : QByteArray();
}

/** The answers of one conversation, free-form values as the caller means them. */
struct Answers {
    QByteArray greeting = "ok wayland_socket"; // as the library answers, offering its optional requests
    QByteArray display = "no";
    QByteArray displayAuth;
    QByteArray command = "true";
    QByteArray path = "/usr/bin:/bin";
    QByteArray xwindowsOnly = "no";
    QByteArray user = currentUser();
    QByteArray priority = "50";
    QByteArray scheduler = "normal";
    QByteArray startupId = "0";
    QByteArray wayland = "no";
    QList<QByteArray> env;

    // The lines on the wire, without newlines: one per request, the command
    // and the entries escaped, then the empty line that ends the list.
    QList<QByteArray> lines() const
    {
        QList<QByteArray> out{greeting, display,  displayAuth, escape(command), path,
                              xwindowsOnly, user, priority, scheduler,   startupId};
        // An optional request is asked only when the greeting's answer offers it.
        if (greeting.split(' ').contains("wayland_socket")) {
            out << wayland;
        }
        for (const QByteArray &entry : env) {
            out << escape(entry);
        }
        out << QByteArray();
        return out;
    }
};

inline QByteArray wire(const QList<QByteArray> &lines)
{
    QByteArray out;
    for (const QByteArray &line : lines) {
        out += line + '\n';
    }
    return out;
}

/**
 * A place for one run: a directory where the command and the fakes record
 * what they see (VELTOSU_TEST_LOG), and a directory with the fake xauth and
 * veltoinit5 that path() puts first. Both can be reached by another user.
 */
class Sandbox
{
public:
    Sandbox()
    {
        const QDir fixtures(QStringLiteral(FIXTURE_DIR));
        m_valid = m_log.isValid() && m_bin.isValid();
        for (const char *name : {"xauth", "veltoinit5"}) {
            const QString to = m_bin.filePath(QLatin1String(name));
            m_valid = m_valid && QFile::copy(fixtures.filePath(QLatin1String(name)), to)
                && ::chmod(QFile::encodeName(to).constData(), 0755) == 0;
        }
        m_valid = m_valid && ::chmod(QFile::encodeName(m_bin.path()).constData(), 0755) == 0
            && ::chmod(QFile::encodeName(m_log.path()).constData(), 0755) == 0;
    }

    bool isValid() const { return m_valid; }

    // Lets @p uid write the records.
    bool giveLogTo(uid_t uid, gid_t gid) const
    {
        return ::chown(QFile::encodeName(m_log.path()).constData(), uid, gid) == 0;
    }

    QByteArray log() const { return QFile::encodeName(m_log.path()); }
    QByteArray file(const char *name) const { return log() + '/' + name; }
    QByteArray bin() const { return QFile::encodeName(m_bin.path()); }
    QByteArray path() const { return bin() + ":/usr/bin:/bin"; }

    bool exists(const char *name) const { return QFile::exists(QFile::decodeName(file(name))); }
    QByteArray read(const char *name) const
    {
        QFile f(QFile::decodeName(file(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A command line that saves the shell's environment, as it got it.
    QByteArray saveEnvironment() const { return "cat /proc/$$/environ >" + file("environ"); }
    // One that saves the shell's arguments; "sh", "-c" and the command.
    QByteArray saveArguments() const { return "cat /proc/$$/cmdline >" + file("cmdline"); }
    // One that leaves the record "ran": exists("ran") tells whether the command ran.
    QByteArray markRun() const { return "touch " + file("ran"); }
    // One that saves the shell's process id whole, once, as the record "pid".
    QByteArray savePid() const { return "echo $$ >" + file("pid.new") + "; mv " + file("pid.new") + ' ' + file("pid"); }

    // The environment that the command saved, by name.
    QMap<QByteArray, QByteArray> environment() const
    {
        QMap<QByteArray, QByteArray> out;
        const QList<QByteArray> entries = read("environ").split('\0');
        for (const QByteArray &entry : entries) {
            const int eq = entry.indexOf('=');
            if (eq > 0) {
                out.insert(entry.left(eq), entry.mid(eq + 1));
            }
        }
        return out;
    }

    // What the fake xauth recorded under @p key ("uid", "file", "path", "input").
    QList<QByteArray> xauth(const QByteArray &key) const
    {
        QList<QByteArray> out;
        const QList<QByteArray> lines = read("xauth").split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith(key + ' ')) {
                out << line.mid(key.size() + 1);
            }
        }
        return out;
    }

private:
    QTemporaryDir m_log;
    QTemporaryDir m_bin;
    bool m_valid = false;
};

/** The environment the stub starts with: ours, without display and locale. */
inline QProcessEnvironment stubEnvironment(const Sandbox &box)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "XAUTHORITY", "LC_ALL", "VELTOSU_LC_ALL", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_STARTUP_ID"}) {
        env.remove(QLatin1String(name));
    }
    env.insert(QStringLiteral("VELTOSU_TEST_LOG"), QFile::decodeName(box.log()));
    return env;
}

/** One run of the stub on pipes. */
struct PipedRun {
    bool finished = false;
    int status = -1;
    QByteArray requests; // every line up to and including "end"
    QByteArray output;   // everything after it: the command's output
    QByteArray errors;
};

inline void splitAtEnd(const QByteArray &all, QByteArray *requests, QByteArray *output)
{
    int at = all.startsWith("end\n") ? 0 : all.indexOf("\nend\n");
    if (at < 0) {
        *requests = all;
        output->clear();
        return;
    }
    at += all.startsWith("end\n") ? 4 : 5;
    *requests = all.left(at);
    *output = all.mid(at);
}

// The requests as the stub writes them, up to request @p count, then "end".
inline QByteArray requestsThenEnd(int count)
{
    QByteArray out;
    const QList<QByteArray> names = requestNames();
    for (int i = 0; i < count && i < names.size(); ++i) {
        out += names.at(i) + '\n';
    }
    return out + "end\n";
}

/** Runs the stub with @p input on standard input and waits for it. */
inline PipedRun runPiped(const QByteArray &input, const QProcessEnvironment &env)
{
    PipedRun run;
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(STUB_PATH), QStringList());
    if (!p.waitForStarted()) {
        return run;
    }
    p.write(input);
    p.closeWriteChannel();
    run.finished = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        p.kill();
        p.waitForFinished();
    }
    run.status = p.exitCode();
    splitAtEnd(p.readAllStandardOutput(), &run.requests, &run.output);
    run.errors = p.readAllStandardError();
    return run;
}

/** Runs the stub with the answers @p a on standard input, from the start that @p box gives it. */
inline PipedRun runPiped(const Answers &a, const Sandbox &box)
{
    return runPiped(wire(a.lines()), stubEnvironment(box));
}

}

#endif
