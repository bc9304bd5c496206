// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * veltosud: the per-user credential daemon, one for each user and X display.
 *
 * It creates a protected socket in the user's runtime directory, detaches
 * into the background once the socket listens, and serves its clients in
 * one poll loop until its X server goes away, a client stops it, or it
 * is told to end by a signal.
 */

#include "children.h"
#include "execchild.h"
#include "eintr.h"
#include "handler.h"
#include "i18n.h"
#include "repo.h"
#include "secrets.h"
#include "sessions.h"
#include "socketpath.h"
#include "veltoaboutdata.h"
#include "veltosud_debug.h"
#include "veltosuclient.h"
#include "wipe.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

using VeltoSu::VeltosuClient;

static const char Version[] = "1.01";

// The listening socket's descriptor in the running daemon.
static constexpr int listenFd = 3;

/* How long the daemon's end waits for its kept sessions to close. */
static constexpr int sessionEndMs = 2000;

// Descriptors from this one up are closed before the fork.
static constexpr unsigned int firstInheritedFd = 4;

// Pending connections the kernel queues before the daemon accepts them.
static constexpr int listenBacklog = 10;

// The longest socket path that fits sun_path with its terminating NUL.
static constexpr int maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The buffer for a peer's address at accept; the address is not used.
static constexpr socklen_t peerAddressLength = 64;

// Signals that end the daemon in order.
static const int exitSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

QByteArray sock;
Display *x11Display = nullptr;

// The signal that asked the daemon to end; the loop does the work.
static int exitSignal = 0;

// Held across the checks, the bind and the listen, so that two starts for
// the same user and display cannot both pass the checks.
static int startLockFd = -1;

// Kept open so that the loop can still drop a connection when the process
// has no descriptor left to accept it with.
static int reserveFd = -1;

/*
 * The daemon runs no Qt event loop: its own loop serves every descriptor.
 * Qt's default dispatcher would hold a wake-up descriptor that the start-up
 * closes when it takes descriptor 3 and closes the inherited ones, and
 * would then write its wake-ups into whatever got that number later: the
 * listening socket, a client's connection, a run's result pipe. This one
 * holds nothing and does nothing.
 */
class NoEventDispatcher : public QAbstractEventDispatcher
{
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    bool hasPendingEvents() override { return false; }
    void registerSocketNotifier(QSocketNotifier *) override {}
    void unregisterSocketNotifier(QSocketNotifier *) override {}
    void registerTimer(int, int, Qt::TimerType, QObject *) override {}
    bool unregisterTimer(int) override { return true; }
    bool unregisterTimers(QObject *) override { return true; }
    QList<TimerInfo> registeredTimers(QObject *) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void wakeUp() override {}
    void interrupt() override {}
    void flush() override {}
};

/** Removes the socket file; any part of the daemon may call it before ending. */
void veltosud_cleanup()
{
    if (passwords) {
        end_sessions_at_once();
        passwords->wipeAll(); // and ends the sessions kept with them
        wait_for_ended_sessions(sessionEndMs);
    }
    if (!sock.isEmpty()) {
        ::unlink(sock.constData());
    }
}

/* Owns a new socket's descriptor inside create_socket and closes it on every early return. */
class fd_ScopeGuard
{
public:
    explicit fd_ScopeGuard(int fd)
        : _fd(fd)
    {
    }
    ~fd_ScopeGuard()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    fd_ScopeGuard(const fd_ScopeGuard &) = delete;
    fd_ScopeGuard &operator=(const fd_ScopeGuard &) = delete;

    void reset() { _fd = -1; }

private:
    int _fd;
};

/*
 * Locks the directory of the socket for this start. Waits while another
 * start holds it. Returns 0, or -1 after logging why.
 */
static int take_start_lock()
{
    const QByteArray dir = sock.left(sock.lastIndexOf('/'));
    EINTR_LOOP(startLockFd, ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int ret = -1;
    if (startLockFd >= 0) {
        EINTR_LOOP(ret, ::flock(startLockFd, LOCK_EX));
    }
    if (ret < 0) {
        qCCritical(VELTOSUD_LOG) << "Could not lock the runtime directory:" << strerror(errno);
        return -1;
    }
    return 0;
}

static void release_start_lock()
{
    if (startLockFd >= 0) {
        ::close(startLockFd);
        startLockFd = -1;
    }
}

/*
 * Removes what lies at the socket path if it is a symbolic link, or a
 * socket that no daemon answers on. Returns 0 when the path is free for
 * the bind, -1 (after logging why) when it is not.
 */
static int clear_socket_path()
{
    struct stat st;
    if (::lstat(sock.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        qCWarning(VELTOSUD_LOG) << "Someone is running a symlink attack on you";
        if (::unlink(sock.constData()) < 0) {
            qCWarning(VELTOSUD_LOG) << "Could not delete symlink";
            return -1;
        }
    }
    if (::access(sock.constData(), R_OK | W_OK) == 0) {
        VeltosuClient client;
        if (client.ping() != -1) {
            qCWarning(VELTOSUD_LOG) << "veltosud is already running";
            return -1;
        }
        qCWarning(VELTOSUD_LOG) << "stale socket exists";
        if (::unlink(sock.constData()) < 0) {
            qCWarning(VELTOSUD_LOG) << "Could not delete stale socket";
            return -1;
        }
    }
    return 0;
}

/*
 * Computes the socket path into sock, checks it, creates the socket and
 * binds it. Returns the descriptor (bound, not yet listening), or -1 after
 * logging why; the start lock is held on return either way.
 */
int create_socket()
{
    if (veltosudDisplayName().isEmpty()) {
        qCWarning(VELTOSUD_LOG) << "$DISPLAY is not set";
        return -1;
    }
    sock = veltosudSocketPath();
    if (sock.isEmpty()) {
        qCWarning(VELTOSUD_LOG) << "There is no runtime directory for the socket";
        return -1;
    }
    if (sock.size() > maxSocketPath) {
        qCWarning(VELTOSUD_LOG) << "The socket path" << sock << "is longer than" << maxSocketPath << "bytes";
        return -1;
    }
    if (take_start_lock() < 0 || clear_socket_path() < 0) {
        return -1;
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qCCritical(VELTOSUD_LOG) << "socket(): " << strerror(errno);
        return -1;
    }
    fd_ScopeGuard guard(fd);

    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sock.constData(), size_t(sock.size()));
    const socklen_t addrlen = socklen_t(strlen(addr.sun_path) + 2);
    // No one may connect in the moment between the bind and the chmod.
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), addrlen);
    const int bindErrno = errno;
    ::umask(oldMask);
    if (bound < 0) {
        qCCritical(VELTOSUD_LOG) << "bind(): " << strerror(bindErrno);
        return -1;
    }

    // The file is ours from the bind on: a failure removes it again.
    const linger lin = {0, 0};
    const int on = 1;
    const struct {
        int option;
        const void *value;
        socklen_t size;
        const char *message;
    } options[] = {
        {SO_LINGER, &lin, sizeof(lin), "setsockopt(SO_LINGER): "},
        {SO_REUSEADDR, &on, sizeof(on), "setsockopt(SO_REUSEADDR): "},
        {SO_KEEPALIVE, &on, sizeof(on), "setsockopt(SO_KEEPALIVE): "},
    };
    for (const auto &o : options) {
        if (::setsockopt(fd, SOL_SOCKET, o.option, o.value, o.size) < 0) {
            qCCritical(VELTOSUD_LOG) << o.message << strerror(errno);
            veltosud_cleanup();
            return -1;
        }
    }
    ::chmod(sock.constData(), 0600);

    guard.reset();
    return fd;
}

/*
 * Keeps the daemon's secrets out of core files and away from other
 * processes of the same user. Returns 0, or -1 after logging why.
 */
static int protect_memory()
{
    const rlimit noCore = {0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) < 0) {
        qCCritical(VELTOSUD_LOG) << "setrlimit(): " << strerror(errno);
        return -1;
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) {
        qCCritical(VELTOSUD_LOG) << "prctl(PR_SET_DUMPABLE): " << strerror(errno);
        return -1;
    }
    return 0;
}

/*
 * Raises the soft descriptor limit to the hard one: every client holds a
 * descriptor, and the usual soft limit of 1024 would turn away clients long
 * before the system runs short. The runs of EXEC get the old limit back.
 */
static void raise_fd_limit()
{
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur >= rl.rlim_max) {
        return;
    }
    exec_inherited_fd_limit = rl;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) < 0) {
        qCDebug(VELTOSUD_LOG) << "Could not raise the descriptor limit:" << strerror(errno);
        exec_inherited_fd_limit.rlim_cur = RLIM_INFINITY;
    }
}

/* Closes every descriptor above 3 that "/dev/fd" lists. Returns 0, or -1 with errno set. */
static int close_fds_by_walking_dev_fd()
{
    DIR *dir = ::opendir("/dev/fd");
    if (!dir) {
        return -1;
    }
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const int fd = atoi(entry->d_name);
        if (fd < int(firstInheritedFd) || fd == own) {
            continue;
        }
        if (::close(fd) < 0) {
            const int saved = errno;
            ::closedir(dir);
            errno = saved;
            return -1;
        }
    }
    ::closedir(dir);
    return 0;
}

/* Closes every descriptor from 4 up. Returns 0, or -1 with errno set. */
static int close_inherited_fds()
{
    if (::syscall(SYS_close_range, firstInheritedFd, UINT_MAX, 0) == 0) {
        return 0;
    }
    if (errno != ENOSYS) {
        return -1;
    }
    qCDebug(VELTOSUD_LOG) << "close_range function/syscall isn't available, falling back to iterarting over "
                             "'/dev/fd' and closing the file descriptors manually.";
    return close_fds_by_walking_dev_fd();
}

/* Xlib's fatal I/O error handler: the X server is gone, so is the session. */
static int xio_errhandler(Display *)
{
    qCCritical(VELTOSUD_LOG) << "Fatal IO error, exiting...";
    veltosud_cleanup();
    exit(1);
}

/*
 * Opens the X connection with one unmapped window, so that the daemon
 * notices the end of the session. Returns its descriptor, or -1 when there
 * is no X server to connect to.
 */
static int initXconnection()
{
    x11Display = XOpenDisplay(nullptr);
    if (!x11Display) {
        qCWarning(VELTOSUD_LOG) << "Can't connect to the X Server.";
        qCWarning(VELTOSUD_LOG) << "Might not terminate at end of session.";
        return -1;
    }
    XSetIOErrorHandler(xio_errhandler);
    const int screen = DefaultScreen(x11Display);
    XCreateSimpleWindow(x11Display, RootWindow(x11Display, screen), 0, 0, 1, 1, 0, BlackPixel(x11Display, screen),
                        BlackPixel(x11Display, screen));
    return XConnectionNumber(x11Display);
}

/*
 * Blocks the signals that the daemon acts on, for good, and returns a
 * signalfd that the loop reads them from, or -1 after logging why. No
 * handler ever runs: for each one the kernel would push every register
 * onto the stack, with whatever bytes of a password a copy left in them.
 */
static int open_signal_fd()
{
    sigset_t ours;
    sigemptyset(&ours);
    for (const int sig : exitSignals) {
        sigaddset(&ours, sig);
    }
    sigaddset(&ours, SIGCHLD);

    // A starter that ignored them must not keep the daemon deaf to them (an
    // ignored signal is dropped even while blocked), nor have its children
    // reaped behind its back.
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    for (const int sig : exitSignals) {
        ::sigaction(sig, &sa, nullptr);
    }
    sa.sa_flags = SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = 0;
    ::sigaction(SIGPIPE, &sa, nullptr);

    if (::sigprocmask(SIG_BLOCK, &ours, nullptr) < 0) {
        qCCritical(VELTOSUD_LOG) << "sigprocmask(): " << strerror(errno);
        return -1;
    }
    const int fd = ::signalfd(-1, &ours, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        qCCritical(VELTOSUD_LOG) << "signalfd(): " << strerror(errno);
    }
    return fd;
}

/*
 * Reads the signals that have come: records an exit signal, which the loop
 * acts on, and returns whether a child has ended.
 */
static bool take_signals(int signalFd)
{
    bool childEnded = false;
    signalfd_siginfo info[8];
    ssize_t n;
    do {
        EINTR_LOOP(n, ::read(signalFd, info, sizeof(info)));
        for (ssize_t i = 0; i < n / ssize_t(sizeof(info[0])); ++i) {
            if (info[i].ssi_signo == SIGCHLD) {
                childEnded = true;
            } else {
                exitSignal = int(info[i].ssi_signo);
            }
        }
    } while (n == ssize_t(sizeof(info)));
    return childEnded;
}

/* Ends the daemon after an exit signal, as the loop found it recorded. */
[[noreturn]] static void exit_on_signal()
{
    qCDebug(VELTOSUD_LOG) << "Exiting on signal " << int(exitSignal);
    veltosud_cleanup();
    exit(1);
}

/* Ends the daemon at a client's request; the client sees its connection close once the file is gone. */
[[noreturn]] static void exit_on_request()
{
    qCDebug(VELTOSUD_LOG) << "Stopping at a client's request";
    veltosud_cleanup();
    exit(0);
}

/*
 * Leaves the terminal and the shell that started the daemon: a session of
 * its own, so that no signal of that terminal reaches it, and standard
 * descriptors on /dev/null, so that no one waits for the end of its output.
 * Standard error stays when it is a regular file (a log); otherwise the
 * messages go to the system log.
 */
static void detach()
{
    ::setsid();
    int null;
    EINTR_LOOP(null, ::open("/dev/null", O_RDWR));
    if (null < 0) {
        return;
    }
    struct stat st;
    const bool errIsLog = ::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fd != null && (fd != STDERR_FILENO || !errIsLog)) {
            ::dup2(null, fd);
        }
    }
    if (null > STDERR_FILENO) {
        ::close(null);
    }
    if (!errIsLog) {
        qInstallMessageHandler(veltosud_syslog_handler);
    }
}

/* Drops the connection that accept() could not take for want of a descriptor. */
static void drop_pending_connection(int sockfd)
{
    ::close(reserveFd);
    const int fd = ::accept4(sockfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

/* Accepts one connection and gives it a handler. */
static void accept_connection(int sockfd, HandlerTable &handler)
{
    sockaddr_un peer;
    socklen_t len = peerAddressLength;
    // Close-on-exec: nothing that the daemon starts inherits a connection.
    const int fd = ::accept4(sockfd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        const int saved = errno;
        qCCritical(VELTOSUD_LOG) << "accept():" << strerror(saved);
        if (saved == EMFILE || saved == ENFILE) {
            drop_pending_connection(sockfd);
        }
        return;
    }
    if (handler.size() <= size_t(fd)) {
        handler.resize(size_t(fd) + 1);
    }
    // A handler closes its descriptor only when destroyed, so no slot of a
    // descriptor that accept() hands out can still hold one.
    Q_ASSERT(!handler[fd]);
    handler[fd] = std::make_unique<ConnectionHandler>(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

/*
 * Lets the handler of descriptor @p fd write what waits and read; destroys
 * it when its connection is finished.
 */
static void serve_connection(int fd, short revents, HandlerTable &handler)
{
    if (size_t(fd) >= handler.size() || !handler[fd]) {
        return;
    }
    ConnectionHandler &h = *handler[fd];
    const bool done = (revents & POLLOUT) && !(revents & (POLLIN | POLLHUP | POLLERR)) ? h.flush() < 0 : h.handle() < 0;
    if (!done) {
        return;
    }
    if (ConnectionHandler::stopRequested()) {
        exit_on_request();
    }
    handler[fd].reset();
}

/* Reads and discards every queued X event; a broken connection ends in xio_errhandler. */
static void drain_x_events()
{
    while (XPending(x11Display)) {
        XEvent event;
        XNextEvent(x11Display, &event);
    }
}

/*
 * Arms @p timerFd for the moment the earliest kept value or password is
 * due to go, or disarms it when nothing expires: the loop sleeps without a
 * periodic timeout and still drops what is due while no client talks.
 */
static void arm_expiry_timer(int timerFd)
{
    const unsigned int a = repo->nextExpiry();
    const unsigned int b = passwords->nextExpiry();
    const unsigned int next = a == 0 ? b : b == 0 ? a : std::min(a, b);
    itimerspec when = {};
    // An entry is dropped once the clock has passed its whole second.
    when.it_value.tv_sec = next == 0 ? 0 : time_t(next) + 1;
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

/*
 * Fills @p fds with what the loop waits on: the daemon's own descriptors
 * (the signals first, so that exit statuses are in before the connections
 * are served), then every connection in descriptor order.
 * poll has no limit on descriptor numbers, unlike select's 1024.
 */
static void watched_fds(std::vector<pollfd> &fds, std::initializer_list<int> own, const HandlerTable &handler)
{
    fds.clear();
    for (const int fd : own) {
        if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
        }
    }
    for (size_t fd = 0; fd < handler.size(); ++fd) {
        if (handler[fd]) {
            const short events = POLLIN | (handler[fd]->hasPendingReplies() ? POLLOUT : 0);
            fds.push_back({int(fd), events, 0});
        }
    }
}

/* The running daemon: set-up after the fork, then the poll loop, for ever. */
[[noreturn]] static void serve(int sockfd)
{
    const int x11Fd = initXconnection();
    repo = new Repository();
    passwords = new PasswordStore();
    passwords->setForgetHook(end_kept_session);
    exec_read_display_auth();
    end_leftover_sessions();
    const int signalFd = open_signal_fd();
    if (signalFd < 0) {
        veltosud_cleanup();
        exit(1);
    }
    const int timerFd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd < 0) {
        qCCritical(VELTOSUD_LOG) << "timerfd_create(): " << strerror(errno);
        veltosud_cleanup();
        exit(1);
    }
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    HandlerTable handler;
    std::vector<pollfd> fds;

    for (;;) {
        arm_expiry_timer(timerFd);
        watched_fds(fds, {signalFd, timerFd, x11Fd, sockfd}, handler);
        if (x11Display) {
            XFlush(x11Display);
        }
        // What the last pass did with passwords left nothing behind below
        // this frame, nor in a register, while the daemon sleeps.
        scrubStack();
        const int ready = ::poll(fds.data(), fds.size(), ConnectionHandler::msUntilOrphansDue());
        ConnectionHandler::endOverdueOrphans();
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            qCCritical(VELTOSUD_LOG) << "poll(): " << strerror(errno);
            veltosud_cleanup();
            exit(1);
        }
        const int expired = repo->expire() + passwords->expire();
        if (expired > 0) {
            qCDebug(VELTOSUD_LOG) << "Expired" << expired << "kept entries";
            ::malloc_trim(0); // what they held goes back to the system
        }

        for (const pollfd &pfd : fds) {
            if (!(pfd.revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) {
                continue;
            }
            const int i = pfd.fd;
            if (i == signalFd) {
                const bool childEnded = take_signals(signalFd);
                if (exitSignal) {
                    exit_on_signal();
                }
                if (childEnded) {
                    reap_children(handler);
                }
            } else if (i == timerFd) {
                uint64_t expirations;
                const ssize_t drained = ::read(timerFd, &expirations, sizeof(expirations));
                (void)drained; // what is due was dropped after poll
            } else if (i == x11Fd) {
                drain_x_events();
            } else if (i == sockfd) {
                accept_connection(sockfd, handler);
            } else {
                serve_connection(i, pfd.revents, handler);
            }
        }
    }
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new NoEventDispatcher);
    QCoreApplication app(argc, argv);

    VeltoAboutData about(QStringLiteral("veltosud"), i18n("Velto su daemon"), QString::fromLatin1(Version),
                         i18n("Daemon used by veltosu"), VeltoAboutData::License_GPL_V2,
                         i18n("Copyright (c) the VeltoSu developers"));
    about.addAuthor(QStringLiteral("The VeltoSu developers"), i18n("Maintainer"));
    VeltoAboutData::setApplicationData(about);
    QCommandLineParser parser;
    about.setupCommandLine(&parser);
    parser.process(app);
    about.processCommandLine(&parser);

    if (protect_memory() < 0) {
        exit(1);
    }
    raise_fd_limit();
    int sockfd = create_socket();
    if (sockfd < 0) {
        exit(1);
    }
    if (::listen(sockfd, listenBacklog) < 0) {
        qCCritical(VELTOSUD_LOG) << "listen(): " << strerror(errno);
        veltosud_cleanup();
        exit(1);
    }
    release_start_lock();

    if (sockfd != listenFd) {
        if (::dup3(sockfd, listenFd, O_CLOEXEC) < 0) {
            qCCritical(VELTOSUD_LOG) << "Failed to set sockfd to fd 3" << strerror(errno);
            veltosud_cleanup();
            exit(1);
        }
        sockfd = listenFd;
    }
    if (close_inherited_fds() < 0) {
        qCCritical(VELTOSUD_LOG) << "Failed to close file descriptors higher than 3, with error:" << strerror(errno);
        veltosud_cleanup();
        exit(1);
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        qCCritical(VELTOSUD_LOG) << "fork():" << strerror(errno);
        veltosud_cleanup();
        exit(1);
    }
    if (pid > 0) {
        _exit(0);
    }
    detach();
    serve(sockfd);
}
