// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_TEST_DAEMONHARNESS_H
#define VELTOSUD_TEST_DAEMONHARNESS_H

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include "testutil.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

extern char **environ;

namespace DaemonTest {

// The user that stands for "someone else" in tests run as root.
constexpr uid_t nobodyUid = 65534;
constexpr gid_t nobodyGid = 65534;

/**
 * A display that no X server of this machine has, so that a daemon started
 * for it ends only when told to. Each daemon has its own runtime directory,
 * so tests may share the name.
 */
inline QByteArray unusedDisplay()
{
    for (int n = 4700;; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
            return ":" + QByteArray::number(n);
        }
    }
}

/** Polls @p done every 10 ms until it holds or @p timeoutMs have passed. */
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

/** The parent process id and command name of @p pid, from /proc. */
inline bool procStat(pid_t pid, pid_t *ppid, QByteArray *comm, char *state = nullptr)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray s = f.readAll();
    const int open = s.indexOf('(');
    const int close = s.lastIndexOf(')');
    if (open < 0 || close < open) {
        return false;
    }
    *comm = s.mid(open + 1, close - open - 1);
    const QList<QByteArray> rest = s.mid(close + 2).split(' ');
    if (rest.size() < 2) {
        return false;
    }
    if (state) {
        *state = rest.at(0).at(0);
    }
    *ppid = rest.at(1).toInt();
    return true;
}

/** The daemons that are children of this process (it is their subreaper). */
inline QList<pid_t> daemonChildren()
{
    QList<pid_t> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &e : entries) {
        bool ok = false;
        const pid_t pid = e.toInt(&ok);
        pid_t ppid = 0;
        QByteArray comm;
        if (ok && procStat(pid, &ppid, &comm) && ppid == ::getpid() && comm == "veltosud") {
            out << pid;
        }
    }
    return out;
}

// How long a test client waits for one byte from the daemon.
constexpr int clientTimeoutSeconds = 10;

/**
 * Connects to the Unix socket at @p path; returns the descriptor or -1.
 * Reads on it give up after clientTimeoutSeconds, so a fault cannot hang a test.
 */
inline int connectTo(const QByteArray &path)
{
    sockaddr_un addr = {};
    if (size_t(path.size()) >= sizeof(addr.sun_path)) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        ::close(fd);
        return -1;
    }
    const timeval timeout = {clientTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

/** Sends @p request and reads one reply line; a null line when none came. */
inline QByteArray roundTrip(int fd, const QByteArray &request)
{
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
        return QByteArray();
    }
    QByteArray reply;
    char c;
    while (::read(fd, &c, 1) == 1) {
        reply += c;
        if (c == '\n') {
            return reply;
        }
    }
    return QByteArray();
}

/** Whether the next read on @p fd reports the end of the connection. */
inline bool closedByPeer(int fd)
{
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET); // a reset when the daemon left input unread
}

/** How one start of the daemon is made. */
struct DaemonOptions {
    QByteArray display = ":0";
    QList<QByteArray> env; ///< extra NAME=value entries, winning over the defaults
    uid_t uid = uid_t(-1); ///< run the start as this user (root only)
    QList<int> keepFds; ///< descriptors the daemon inherits
    QByteArray wrapper; ///< a program that runs the daemon: WRAPPER DAEMON
    QByteArray program = VELTOSUD_PATH; ///< the daemon to start
    int outputFd = -1; ///< the starter's standard output and error in place of the log file
};

/**
 * Runs veltosud for one test in a private runtime directory, with its
 * messages (debug included) in a log file. The test process makes itself
 * the subreaper of what it starts, so the background daemon becomes its
 * child: its pid is found through /proc, its exit status through waitpid,
 * and whatever is still running at the end is stopped by its pid.
 */
class Daemon
{
public:
    using Options = DaemonOptions;

    Daemon()
    {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        QDir(m_dir.path()).mkdir(QStringLiteral("run"));
        ::chmod(QFile::encodeName(runtimeDir()).constData(), 0700);
    }

    ~Daemon() { stopAll(); }

    QString runtimeDir() const { return m_dir.path() + QStringLiteral("/run"); }
    QString logPath() const { return m_dir.path() + QStringLiteral("/veltosud.log"); }
    QByteArray socketPath(const QByteArray &display) const
    {
        return QFile::encodeName(runtimeDir()) + "/veltosud_" + display;
    }

    QString log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

    /** Gives the runtime directory to @p uid, for a start as that user. */
    void giveRuntimeDirTo(uid_t uid, gid_t gid)
    {
        const QByteArray dir = QFile::encodeName(runtimeDir());
        (void)::chown(dir.constData(), uid, gid);
        (void)::chown(QFile::encodeName(m_dir.path()).constData(), uid, gid);
    }

    /**
     * Sets @p opt for a start as @p uid (by root) wherever the build tree
     * lies, though a checkout in root's home is closed to other users: gives
     * the user the runtime directory, and starts a copy of the daemon and of
     * @p library, the shared library it links, from the test's own
     * directory. False when the copies cannot be made.
     */
    bool prepareStartAs(uid_t uid, gid_t gid, const QString &library, Options *opt)
    {
        giveRuntimeDirTo(uid, gid);
        opt->uid = uid;
        const QString program = m_dir.path() + QStringLiteral("/veltosud");
        if (!QFile::copy(QStringLiteral(VELTOSUD_PATH), program)
            || !QFile::copy(library, m_dir.path() + QLatin1Char('/') + QFileInfo(library).fileName())) {
            return false;
        }
        opt->program = QFile::encodeName(program);
        opt->env << "LD_LIBRARY_PATH=" + QFile::encodeName(m_dir.path());
        return true;
    }

    /**
     * Starts the daemon and waits for the starting process. Returns its exit
     * status (-1 when it did not end normally); a daemon left running is
     * found and recorded in pid().
     */
    int start(const Options &opt = Options()) { return startConcurrently(1, opt).value(0, -1); }

    /** Starts @p n daemons at the same moment; returns the starters' exit statuses. */
    QList<int> startConcurrently(int n, const Options &opt)
    {
        std::vector<QByteArray> args;
        if (!opt.wrapper.isEmpty()) {
            args.push_back(opt.wrapper);
        }
        args.push_back(opt.program);
        std::vector<QByteArray> env = environmentFor(opt);
        const std::vector<char *> argv = pointers(args);
        const std::vector<char *> envp = pointers(env);

        const int logFd = ::open(QFile::encodeName(logPath()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (opt.uid != uid_t(-1)) {
            (void)::fchown(logFd, opt.uid, opt.uid);
        }
        // The starters wait on one pipe, so that they begin together.
        int go[2];
        if (::pipe2(go, O_CLOEXEC) < 0) {
            return {};
        }
        QList<pid_t> starters;
        for (int i = 0; i < n; ++i) {
            const pid_t starter = ::fork();
            if (starter == 0) {
                ::close(go[1]);
                char c;
                (void)::read(go[0], &c, 1);
                ::dup2(opt.outputFd >= 0 ? opt.outputFd : logFd, 1);
                ::dup2(opt.outputFd >= 0 ? opt.outputFd : logFd, 2);
                for (const int fd : opt.keepFds) {
                    ::fcntl(fd, F_SETFD, 0);
                }
                if (opt.uid != uid_t(-1)
                    && (::setgroups(0, nullptr) < 0 || ::setgid(opt.uid) < 0 || ::setuid(opt.uid) < 0)) {
                    _exit(126);
                }
                ::execve(argv[0], argv.data(), envp.data());
                _exit(127);
            }
            starters << starter;
        }
        ::close(logFd);
        ::close(go[0]);
        ::close(go[1]); // go

        QList<int> statuses;
        for (const pid_t starter : qAsConst(starters)) {
            int status = 0;
            while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
            }
            statuses << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        for (const pid_t pid : daemonChildren()) {
            if (!m_started.contains(pid)) {
                m_started << pid;
                m_pid = pid;
            }
        }
        return statuses;
    }

    pid_t pid() const { return m_pid; }
    QList<pid_t> started() const { return m_started; }

    /**
     * Waits until daemon @p pid (default: the last one) has ended and
     * collects it. Returns its wait status, or -1 when it is still running.
     */
    int waitExit(int timeoutMs = 5000, pid_t pid = 0)
    {
        pid = pid ? pid : m_pid;
        int status = -1;
        const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended) {
            return -1;
        }
        m_started.removeAll(pid);
        return status;
    }

    /** Stops every daemon this object started, by its pid. */
    void stopAll()
    {
        for (const pid_t pid : daemonChildren()) {
            if (!m_started.contains(pid)) {
                m_started << pid;
            }
        }
        // Asked to end first, as a session's end asks it, so that it closes
        // what it keeps open; killed when it does not.
        for (const pid_t pid : qAsConst(m_started)) {
            ::kill(pid, SIGTERM);
        }
        for (const pid_t pid : qAsConst(m_started)) {
            if (!waitFor([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 3000)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        m_started.clear();
    }

private:
    // This process's environment with the daemon's own entries; those of
    // opt.env win over the defaults.
    std::vector<QByteArray> environmentFor(const Options &opt) const
    {
        QList<QByteArray> entries = opt.env;
        if (!opt.display.isNull()) {
            entries << "DISPLAY=" + opt.display;
        }
        entries << "XDG_RUNTIME_DIR=" + QFile::encodeName(runtimeDir());
        entries << "QT_LOGGING_RULES=zorv.su.veltosud.debug=true";

        QSet<QByteArray> names;
        std::vector<QByteArray> env;
        for (const QByteArray &e : qAsConst(entries)) {
            const QByteArray name = e.left(e.indexOf('='));
            if (!names.contains(name)) {
                env.push_back(e);
                names.insert(name);
            }
        }
        // The display comes from the options only, never from this process.
        names << "DISPLAY" << "XAUTHORITY";
        for (char **e = environ; *e; ++e) {
            const QByteArray entry(*e);
            if (!names.contains(entry.left(entry.indexOf('=')))) {
                env.push_back(entry);
            }
        }
        return env;
    }

    static std::vector<char *> pointers(std::vector<QByteArray> &strings)
    {
        std::vector<char *> out;
        for (QByteArray &s : strings) {
            out.push_back(s.data());
        }
        out.push_back(nullptr);
        return out;
    }

    QTemporaryDir m_dir;
    pid_t m_pid = 0;
    QList<pid_t> m_started;
};

/** Exit code of a wait status, or -1 when the process did not exit normally. */
inline int exitCodeOf(int status)
{
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}

#endif
