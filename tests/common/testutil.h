// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_TESTUTIL_H
#define VELTOSU_TESTUTIL_H

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// From AddressSanitizer's run-time (GCC installs no header of it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace TestUtil {

/**
 * Records the messages of every logging category while it lives, and passes
 * them on to the handler that was installed before, so that a forked child
 * still writes its messages to its terminal.
 */
class LogCapture
{
public:
    struct Message {
        QtMsgType type;
        QByteArray category;
        QString text;
        QByteArray file; // where the message was made, from Qt's message context
        int line = 0;
    };

    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    QList<Message> messages() const { return m_messages; }
    QStringList texts() const
    {
        QStringList out;
        for (const Message &m : m_messages) {
            out << m.text;
        }
        return out;
    }
    // Every message as one text, for searching for things that must not appear.
    QString all() const { return texts().join(QLatin1Char('\n')); }
    bool contains(const QString &needle) const { return all().contains(needle); }
    int count(const QString &needle) const
    {
        int n = 0;
        for (const Message &m : m_messages) {
            n += m.text.contains(needle) ? 1 : 0;
        }
        return n;
    }
    void clear() { m_messages.clear(); }

private:
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &text)
    {
        if (s_current) {
            s_current->m_messages.append(
                {type, QByteArray(ctx.category ? ctx.category : ""), text, QByteArray(ctx.file), ctx.line});
            if (s_current->m_previous) {
                s_current->m_previous(type, ctx, text);
            }
        }
    }

    static inline LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QList<Message> m_messages;
};

/**
 * Points XDG_CONFIG_HOME and XDG_CONFIG_DIRS at fresh temporary directories
 * for its lifetime and writes configuration files there.
 */
class ConfigSandbox
{
public:
    ConfigSandbox()
        : m_oldHome(qgetenv("XDG_CONFIG_HOME"))
        , m_oldDirs(qgetenv("XDG_CONFIG_DIRS"))
        , m_hadHome(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
        , m_hadDirs(qEnvironmentVariableIsSet("XDG_CONFIG_DIRS"))
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("home"));
        QDir(m_dir.path()).mkpath(QStringLiteral("sys1"));
        QDir(m_dir.path()).mkpath(QStringLiteral("sys2"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(userDir()));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(systemDir(0) + QLatin1Char(':') + systemDir(1)));
    }
    ~ConfigSandbox()
    {
        restore("XDG_CONFIG_HOME", m_hadHome, m_oldHome);
        restore("XDG_CONFIG_DIRS", m_hadDirs, m_oldDirs);
    }

    QString userDir() const { return m_dir.path() + QStringLiteral("/home"); }
    QString systemDir(int i) const { return m_dir.path() + QStringLiteral("/sys%1").arg(i + 1); }

    static void write(const QString &path, const QByteArray &content)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(content);
        }
    }

    // The global file of the user: read by every program of the system.
    void setSuperUserConfig(const QByteArray &lines)
    {
        write(userDir() + QStringLiteral("/veltoglobals"), "[super-user-command]\n" + lines);
    }

private:
    static void restore(const char *name, bool had, const QByteArray &value)
    {
        if (had) {
            qputenv(name, value);
        } else {
            qunsetenv(name);
        }
    }

    QTemporaryDir m_dir;
    QByteArray m_oldHome, m_oldDirs;
    bool m_hadHome, m_hadDirs;
};

/** Sets or removes an environment variable for its lifetime. */
class EnvGuard
{
public:
    EnvGuard(const char *name, const QByteArray &value, bool set = true)
        : m_name(name)
        , m_old(qgetenv(name))
        , m_had(qEnvironmentVariableIsSet(name))
    {
        if (set) {
            qputenv(name, value);
        } else {
            qunsetenv(name);
        }
    }
    ~EnvGuard()
    {
        if (m_had) {
            qputenv(m_name.constData(), m_old);
        } else {
            qunsetenv(m_name.constData());
        }
    }

private:
    QByteArray m_name;
    QByteArray m_old;
    bool m_had;
};

/** Ends @p p by its process id, politely first, and waits until it has ended. */
inline void stopProcess(QProcess &p)
{
    if (p.state() != QProcess::NotRunning) {
        p.terminate(); // SIGTERM to its process id
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
}

/**
 * Sets or removes several environment variables for its lifetime: each
 * "NAME=value" entry sets one, each "NAME" alone removes it. A name may come
 * more than once; the last entry wins, and the first value comes back.
 */
class EnvGuards
{
public:
    explicit EnvGuards(const QList<QByteArray> &entries)
    {
        for (const QByteArray &entry : entries) {
            const int eq = entry.indexOf('=');
            const QByteArray name = eq < 0 ? entry : entry.left(eq);
            m_guards.emplace_back(new EnvGuard(name.constData(), eq < 0 ? QByteArray() : entry.mid(eq + 1), eq >= 0));
        }
    }
    ~EnvGuards()
    {
        while (!m_guards.empty()) {
            m_guards.pop_back();
        }
    }

private:
    std::vector<std::unique_ptr<EnvGuard>> m_guards;
};

/**
 * Runs @p f with descriptor @p fd (standard output or error) sent to a file,
 * and returns what was written to it.
 */
template<typename F>
QByteArray captureFd(int fd, F f)
{
    QTemporaryFile file;
    if (!file.open()) {
        return QByteArray("cannot capture");
    }
    fflush(stdout);
    fflush(stderr);
    const int saved = ::dup(fd);
    ::dup2(file.handle(), fd);
    f();
    fflush(stdout);
    fflush(stderr);
    ::dup2(saved, fd);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

template<typename F>
QByteArray captureStdout(F f)
{
    return captureFd(1, f);
}

/** Every byte value but NUL, in order: what a command line or variable can hold. */
inline QByteArray everyByteButNul()
{
    QByteArray out;
    for (int b = 1; b < 256; ++b) {
        out += char(b);
    }
    return out;
}

/**
 * Argument lists that a shell would take apart if they were not quoted,
 * by name: each must reach the program byte for byte.
 */
inline QList<QPair<const char *, QList<QByteArray>>> hostileArgumentLists()
{
    return {
        {"quotes", {"it's", "\"quoted\"", "'", "''", "\\'"}},
        {"shell syntax", {"a; rm -rf ~", "$(id)", "`id`", "$HOME", "a|b&c", "*", "~", "#no comment", "!"}},
        {"a file manager's name", {"/home/nina/My \"notes\"; rm -rf ~.txt"}},
        {"white space and newlines", {"two words", " ", "\t", "line\nbreak", "\r", "trailing\n"}},
        {"leading dashes", {"-rf", "--", "-", "--help"}},
        {"empty words", {"", "between", ""}},
        {"every byte but NUL", {everyByteButNul()}},
        {"not UTF-8", {QByteArray("\xff\xfe\xc3(", 4), QByteArray("\x80", 1)}},
    };
}

/** Whether our child @p pid has been collected, so nothing of it is left. */
inline bool collected(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

/** Kills and collects a child that a failing test may leave behind. */
inline void reap(pid_t pid)
{
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

/** The state letter of a process ('R', 'S', 'T' for stopped, 'Z'...), or 0 when there is none of this id. */
inline char processState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray s = stat.readAll();
    const int close = s.lastIndexOf(')');
    return close > 0 && s.size() > close + 2 ? s.at(close + 2) : 0;
}

/** Whether a process of this id still exists (a zombie counts as gone). */
inline bool processExists(pid_t pid)
{
    const char state = processState(pid);
    return state != 0 && state != 'Z';
}

/**
 * The processes but this one whose command line holds @p text (or, with
 * @p whole, is it) and that still run: one that has ended and waits to be
 * collected does not count. A stub running as root can be seen, though
 * not signalled.
 */
inline QList<int> processesWith(const QByteArray &text, bool whole = false)
{
    QList<int> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!isPid || pid == ::getpid() || !file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray cmdline = file.readAll();
        if ((whole ? cmdline == text : cmdline.contains(text)) && processExists(pid)) {
            found << pid;
        }
    }
    return found;
}

/** The tasks (threads included, as the process limit counts them) whose real user is @p uid. */
inline int tasksOf(uid_t uid)
{
    int count = 0;
    const QByteArray line = "\nUid:\t" + QByteArray::number(uid) + '\t';
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs)) {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile status(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
            count += status.open(QIODevice::ReadOnly) && status.readAll().contains(line);
        }
    }
    return count;
}

/** One run of processLimitRuns(). */
struct LimitedRun {
    int limit = 0;
    bool crashed = false;
    int exitCode = -1;
    QByteArray errors; // its standard error
};

/**
 * Runs @p program with @p args under prlimit --nproc: first at a limit of
 * one, which the program itself already meets, so that its first new
 * task fails whatever else its user runs meanwhile; then at limits from
 * one above the tasks its user has up, until a run's standard error is
 * not @p named (the limit no longer stopped it), at most eight times.
 * Other processes of the same user (a parallel suite) come and go, so
 * only the first run is sure to meet the limit. The limit does not hold
 * for root, so root runs it as nobody. Returns the runs, or sets @p skip
 * when nobody cannot run @p program.
 */
inline QList<LimitedRun> processLimitRuns(const QString &program, const QStringList &args, const QByteArray &named,
                                          QString *skip)
{
    QStringList prefix;
    uid_t uid = ::getuid();
    if (uid == 0) {
        uid = 65534;
        prefix = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                             QStringLiteral("--clear-groups")};
        if (QProcess::execute(prefix.first(), prefix.mid(1) + QStringList{QStringLiteral("test"), QStringLiteral("-x"), program})
            != 0) {
            *skip = QStringLiteral("the process limit does not hold for root, and nobody cannot run %1").arg(program);
            return {};
        }
    }
    QList<LimitedRun> runs;
    const int base = tasksOf(uid);
    QList<int> limits{1};
    for (int limit = base + 1; limit <= base + 8; ++limit) {
        limits << limit;
    }
    for (const int limit : qAsConst(limits)) {
        if (!runs.isEmpty() && runs.last().errors != named) {
            break;
        }
        QProcess p;
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        // The leak check at the end of a sanitizer's build needs a thread of its own.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        p.setProcessEnvironment(env);
        p.setStandardInputFile(QProcess::nullDevice());
        const QStringList all = prefix + QStringList{QStringLiteral("prlimit"), QStringLiteral("--nproc=%1").arg(limit), program} + args;
        p.start(all.first(), all.mid(1));
        LimitedRun run;
        run.limit = limit;
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
            run.crashed = true;
        }
        run.crashed = run.crashed || p.exitStatus() != QProcess::NormalExit;
        run.exitCode = p.exitCode();
        run.errors = p.readAllStandardError();
        runs << run;
    }
    return runs;
}

/** @return this process's resident size (VmRSS) in KiB, or -1 */
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

/**
 * The memory this process holds, in KiB: its resident size, or, under
 * AddressSanitizer, whose quarantine keeps freed blocks resident, the heap
 * in use.
 */
inline qint64 memoryInUseKiB()
{
#ifdef __SANITIZE_ADDRESS__
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return residentKiB();
#endif
}

}

#endif
