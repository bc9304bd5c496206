// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltocookie_p.h"

#include "childend.h"
#include "eintr.h"
#include "freshspawn.h"
#include "veltosu_debug_p.h"
#include "wipe.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <QString>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace VeltoSu {
namespace VeltoSuPrivate {

namespace {

// How long xauth may take to print its first line; how long it then has to
// end is ChildEndings::xauthDone.
constexpr int xauthReplyMs = 100;

int remainingMs(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(0, deadline.remainingTime()));
}

/*
 * One run of xauth, started directly (posix_spawn(), which is safe in a
 * threaded program) rather than through QProcess, whose set-up costs more
 * than the little that is needed here: its standard input and output on
 * pipes, its error output on /dev/null, the signals at their defaults, our
 * environment. It is never left running: the destructor ends
 * and collects it.
 */
class Xauth
{
public:
    Xauth() = default;
    Xauth(const Xauth &) = delete;
    Xauth &operator=(const Xauth &) = delete;

    ~Xauth()
    {
        finish(ChildEndings::killAtOnce);
        for (const int fd : {m_in, m_out}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        wipe(m_buffer);
    }

    // Starts @p program with @p args; false when it cannot be run.
    bool start(const QString &program, const QList<QByteArray> &args)
    {
        // Its input stays open, with nothing on it, until it has ended.
        int in[2], out[2];
        if (!makePipe(in)) {
            return false;
        }
        if (!makePipe(out)) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        m_in = in[1];
        m_out = out[0];
        const QByteArray path = QFile::encodeName(program);
        std::vector<char *> argv{const_cast<char *>(path.constData())};
        for (const QByteArray &arg : args) {
            argv.push_back(const_cast<char *>(arg.constData()));
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        const int err = spawnFresh(&pid, argv[0], false, &actions, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (err != 0) {
            return false;
        }
        m_pid = pid;
        return true;
    }

    /*
     * The first line that xauth prints, without waiting longer than
     * @p timeout ms for it. A line counts only once it is complete: ended
     * by a newline, or by the end of the output. Returns an empty array when
     * no complete line came in time.
     */
    QByteArray readFirstLine(int timeout)
    {
        const QDeadlineTimer deadline(timeout);
        bool ended = false;
        int nl;
        while ((nl = m_buffer.indexOf('\n')) < 0 && !ended) {
            struct pollfd pfd = {m_out, POLLIN, 0};
            int ret;
            EINTR_LOOP(ret, ::poll(&pfd, 1, remainingMs(deadline)));
            if (ret <= 0) {
                return QByteArray(); // a line cut short by a pause would give a wrong key
            }
            char buf[4096];
            ssize_t n;
            EINTR_LOOP(n, ::read(m_out, buf, sizeof(buf)));
            if (n <= 0) {
                ended = true;
            } else {
                appendWiped(m_buffer, buf, int(n));
                wipeBytes(buf, size_t(n));
            }
        }
        return nl < 0 ? m_buffer : m_buffer.left(nl + 1);
    }

    // Ends xauth as @p how says and collects it.
    void finish(const ChildEnding &how)
    {
        endChild(m_pid, how);
        m_pid = -1;
    }

private:
    // A close-on-exec pipe whose ends are not standard descriptors: in a
    // host without those, 0, 1 or 2 would be overwritten in the child.
    static bool makePipe(int fds[2])
    {
        if (::pipe2(fds, O_CLOEXEC) < 0) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] <= 2) {
                const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
                ::close(fds[i]);
                fds[i] = moved;
            }
        }
        if (fds[0] >= 0 && fds[1] >= 0) {
            return true;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                ::close(fds[i]);
            }
        }
        return false;
    }

    pid_t m_pid = -1;
    int m_in = -1; // our end of its standard input
    int m_out = -1; // our end of its standard output
    QByteArray m_buffer;
};

}

class VeltoCookiePrivate
{
public:
    QByteArray display;
    QByteArray displayAuth;
    bool lookedUp = false;
    QByteArray waylandSocket;
    bool waylandLookedUp = false;
};

namespace {

/*
 * The caller's Wayland socket as its own clients find it, as an absolute
 * path: WAYLAND_DISPLAY when that is one, else the name in XDG_RUNTIME_DIR.
 * Empty when there is no Wayland display: none named, none that can be
 * named on one line, or no socket there. Whose it is, the stub checks.
 */
QByteArray findWaylandSocket()
{
    const QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) {
        return QByteArray();
    }
    QByteArray path = name;
    if (!name.startsWith('/')) {
        QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (!runtime.startsWith('/')) {
            qCDebug(VELTOSU_LOG) << "The Wayland display" << name
                                 << "cannot be found: XDG_RUNTIME_DIR is not an absolute path.";
            return QByteArray();
        }
        if (!runtime.endsWith('/')) {
            runtime += '/';
        }
        path = runtime + name;
    }
    for (const char c : path) {
        if (uchar(c) < 0x20) {
            qCWarning(VELTOSU_LOG) << "The path of the Wayland display holds a control character; not handing it over.";
            return QByteArray();
        }
    }
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        qCDebug(VELTOSU_LOG) << "The Wayland display" << name << "is not there:" << path << "is no socket.";
        return QByteArray();
    }
    return path;
}

}

/**
 * Looks up nothing yet: the display and its authorisation are found on
 * first use; see getXCookie().
 */
VeltoCookie::VeltoCookie()
    : d(new VeltoCookiePrivate)
{
}

VeltoCookie::~VeltoCookie()
{
    forgetAuth();
}

/**
 * The X display name as found in DISPLAY, unchanged (a leading
 * "localhost:" is kept); empty when there is none.
 */
QByteArray VeltoCookie::display() const
{
    lookUp();
    return d->display;
}

/**
 * The authorisation protocol name, one blank and the key, as `xauth` lists
 * them for the display; empty when they could not be obtained.
 */
QByteArray VeltoCookie::displayAuth()
{
    lookUp();
    return d->displayAuth;
}

/** Wipes the authorisation; the next displayAuth() looks it up anew. */
void VeltoCookie::forgetAuth()
{
    wipe(d->displayAuth);
    d->displayAuth = QByteArray();
    d->lookedUp = false;
}

// Failures are logged and leave both values usable, if empty.
void VeltoCookie::lookUp() const
{
    if (!d->lookedUp) {
        getXCookie();
    }
}

/**
 * The absolute path of the caller's Wayland socket, found from
 * WAYLAND_DISPLAY and XDG_RUNTIME_DIR on the first call (no xauth is run
 * for it); empty when there is none.
 */
QByteArray VeltoCookie::waylandSocket() const
{
    if (!d->waylandLookedUp) {
        d->waylandSocket = findWaylandSocket();
        d->waylandLookedUp = true;
    }
    return d->waylandSocket;
}

/*
 * Takes the X display from DISPLAY (never a Wayland name: that is no X
 * display) and asks `xauth list` for its entry. Only the first line of
 * xauth's output is used; it must hold exactly the entry's display, the
 * protocol name and the key. No xauth is left running afterwards.
 */
void VeltoCookie::getXCookie() const
{
    d->lookedUp = true;
    d->display = qgetenv("DISPLAY");
    if (d->display.isEmpty()) {
        qCDebug(VELTOSU_LOG) << "$DISPLAY is not set.";
        return;
    }

    // xauth knows a local display by its number, not as localhost:N.
    QByteArray name = d->display;
    if (name.startsWith("localhost:")) {
        name.remove(0, 9);
    }

    const QString xauth = QStandardPaths::findExecutable(QStringLiteral("xauth"));
    if (xauth.isEmpty()) {
        qCWarning(VELTOSU_LOG) << "Could not run xauth, not found in path";
        return;
    }

    Xauth proc;
    if (!proc.start(xauth, {"list", QByteArray(name.constData())})) {
        qCWarning(VELTOSU_LOG) << "Could not run xauth. Found in path:" << xauth;
        return;
    }
    // Every copy of the line holds the key, and is wiped.
    QByteArray first = proc.readFirstLine(xauthReplyMs);
    QByteArray line = first.simplified();
    wipe(first);
    QList<QByteArray> fields = line.split(' ');
    wipe(line);
    struct WipeFields {
        QList<QByteArray> &fields;
        ~WipeFields()
        {
            for (QByteArray &f : fields) {
                wipe(f);
            }
        }
    } wipeFields{fields};
    if (fields.size() == 1 && fields.at(0).isEmpty()) {
        qCWarning(VELTOSU_LOG) << "No X authentication info set for display" << d->display;
        return;
    }
    if (fields.size() != 3) {
        // The line holds the key: never log it.
        qCWarning(VELTOSU_LOG) << "parse error.";
        return;
    }
    d->displayAuth.reserve(fields.at(1).size() + 1 + fields.at(2).size());
    d->displayAuth.append(fields.at(1)).append(' ').append(fields.at(2));
    // The copy leaves the key in vector registers, which the first call of
    // a function that the loader has not bound yet saves on the stack.
    clearRegisters();
    proc.finish(ChildEndings::xauthDone);
}

}
}
