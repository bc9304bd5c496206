// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "ptyprocess.h"
#include "ptyprocess_p.h"

#include "childend.h"
#include "eintr.h"
#include "relay_p.h"
#include "veltoconfig.h"
#include "veltosu_debug_p.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QStandardPaths>
#include <QVector>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace VeltoSu {

namespace {

// One read from the master takes at most this many bytes.
constexpr int readChunk = 32768;

// The size a terminal gets when the host has none to copy.
constexpr unsigned short defaultRows = 24;
constexpr unsigned short defaultColumns = 80;

// waitSlave() looks at the terminal's echo flag this often.
constexpr int echoPollMs = 10;

QByteArray nameOf(const QByteArray &entry)
{
    const int eq = entry.indexOf('=');
    return eq < 0 ? entry : entry.left(eq);
}

/**
 * An environment as an ordered list of NAME=value entries, changed the way
 * putenv() and unsetenv() would change the process environment. Each change
 * takes constant time: names are found through a hash, and a removed entry
 * leaves a hole that entries() skips.
 */
class Environment
{
public:
    Environment()
    {
        for (char **e = environ; e && *e; ++e) {
            append(QByteArray(*e));
        }
    }

    // Like putenv(): an entry without "=" removes the name.
    void put(const QByteArray &entry)
    {
        if (!entry.contains('=')) {
            unset(entry);
            return;
        }
        const auto it = m_first.constFind(nameOf(entry));
        if (it == m_first.constEnd()) {
            append(entry);
        } else {
            m_entries[*it] = entry;
        }
    }

    void set(const QByteArray &name, const QByteArray &value) { put(name + '=' + value); }

    // Removes every entry of @p name, also the repeats that environ may hold.
    void unset(const QByteArray &name)
    {
        const auto it = m_first.find(name);
        if (it == m_first.end()) {
            return;
        }
        m_entries[*it] = QByteArray();
        m_first.erase(it);
        for (auto later = m_later.find(name); later != m_later.end() && later.key() == name;) {
            m_entries[*later] = QByteArray();
            later = m_later.erase(later);
        }
    }

    QByteArray value(const QByteArray &name) const
    {
        const auto it = m_first.constFind(name);
        return it == m_first.constEnd() ? QByteArray() : m_entries.at(*it).mid(name.size() + 1);
    }

    // The entries in their order.
    QList<QByteArray> entries() const
    {
        QList<QByteArray> list;
        list.reserve(m_first.size() + m_later.size());
        for (const QByteArray &entry : m_entries) {
            if (!entry.isNull()) {
                list << entry;
            }
        }
        return list;
    }

private:
    void append(const QByteArray &entry)
    {
        const QByteArray name = nameOf(entry);
        if (m_first.contains(name)) {
            m_later.insert(name, m_entries.size());
        } else {
            m_first.insert(name, m_entries.size());
        }
        m_entries << entry;
    }

    QVector<QByteArray> m_entries; // a null entry was removed
    QHash<QByteArray, int> m_first; // where each name stands first
    QMultiHash<QByteArray, int> m_later; // where it stands again: only environ repeats a name
};

// The program for exec(): a command with a "/" is taken as it is, any other
// is looked up along the PATH of the child's environment.
QByteArray findProgram(const QByteArray &command, const Environment &env)
{
    if (command.contains('/')) {
        return command;
    }
    const QStringList dirs = QFile::decodeName(env.value("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (dirs.isEmpty()) {
        return QByteArray(); // an empty list would make Qt search our own PATH
    }
    return QFile::encodeName(QStandardPaths::findExecutable(QFile::decodeName(command), dirs));
}

// A NULL-terminated vector of pointers into @p list, which must outlive it.
std::vector<char *> charVector(const QList<QByteArray> &list)
{
    std::vector<char *> v;
    v.reserve(list.size() + 1);
    for (const QByteArray &s : list) {
        v.push_back(const_cast<char *>(s.constData()));
    }
    v.push_back(nullptr);
    return v;
}

/*
 * Whether exec can take these arguments and environment: the system
 * refuses more than ARG_MAX bytes of strings and pointers together, and
 * any one string longer than 32 pages, with E2BIG. Said here, at once,
 * rather than by the child after a fork. Logs why not.
 */
bool fitsExec(const QList<QByteArray> &args, const QList<QByteArray> &env)
{
    constexpr qint64 maxStringSize = 32 * 4096;
    const long argMax = ::sysconf(_SC_ARG_MAX);
    qint64 total = 0;
    for (const QList<QByteArray> *list : {&args, &env}) {
        for (const QByteArray &s : *list) {
            if (s.size() + 1 > maxStringSize) {
                qCCritical(VELTOSU_LOG).nospace() << "Cannot start " << args.first() << ": argument list too long (an "
                                                  << (list == &args ? "argument" : "environment entry") << " of "
                                                  << s.size() + 1 << " bytes; the system takes " << maxStringSize << ").";
                return false;
            }
            total += s.size() + 1 + qint64(sizeof(char *));
        }
        total += qint64(sizeof(char *));
    }
    if (argMax > 0 && total > argMax) {
        qCCritical(VELTOSU_LOG).nospace() << "Cannot start " << args.first() << ": argument list too long (" << total
                                          << " bytes of arguments and environment; the system takes " << argMax << ").";
        return false;
    }
    return true;
}

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

/**
 * In the child: marks every descriptor from 3 up close-on-exec, so that the
 * kernel closes them in execve(), after it has let the parent go on. A
 * close() of its own could keep the parent waiting (a file on NFS or FUSE
 * is flushed on close). Only calls that are safe in the child of a
 * threaded program: close_range(), else a walk of /proc/self/fd with
 * getdents64() into a buffer on the stack, else a loop bounded by the soft
 * limit on open files.
 */
void closeDescriptorsFrom3AtExec()
{
    constexpr unsigned closeRangeCloexec = 1U << 2; // CLOSE_RANGE_CLOEXEC, Linux 5.11
    if (::syscall(SYS_close_range, 3U, ~0U, closeRangeCloexec) == 0) {
        return;
    }
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        char buf[4096];
        long n;
        while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf))) > 0) {
            for (long off = 0; off < n;) {
                auto *ent = reinterpret_cast<linux_dirent64 *>(buf + off);
                off += ent->d_reclen;
                int fd = 0;
                for (const char *p = ent->d_name; *p >= '0' && *p <= '9'; ++p) {
                    fd = fd * 10 + (*p - '0');
                }
                if (fd > 2) {
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                }
            }
        }
        ::close(dir);
        return;
    }
    struct rlimit rlp;
    rlim_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rlp) == 0) {
        limit = rlp.rlim_cur;
    }
    if (limit == RLIM_INFINITY || limit > static_cast<rlim_t>(INT_MAX)) {
        limit = INT_MAX;
    }
    for (int fd = 3; fd < static_cast<int>(limit); ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

/**
 * A message of the child, made in the parent the way the logging would write
 * it, so that the child needs nothing but write() to give it: between fork()
 * and exec another thread of the host may hold the logging's locks.
 */
class ChildMessage
{
public:
    template<typename F>
    explicit ChildMessage(F format)
    {
        if (!VELTOSU_LOG().isCriticalEnabled()) {
            return;
        }
        QString text;
        {
            QDebug dbg(&text);
            format(dbg);
        }
        m_text = QByteArray(VELTOSU_LOG().categoryName()) + ": " + text.trimmed().toLocal8Bit();
    }

    // Writes the message to standard error, followed by the text of @p error
    // when it is not 0.
    void write(int error = 0) const
    {
        if (m_text.isEmpty()) {
            return;
        }
        ssize_t ignored = ::write(2, m_text.constData(), size_t(m_text.size()));
        if (error) {
            const char *text = ::strerrordesc_np(error);
            ignored = ::write(2, " ", 1);
            ignored = ::write(2, text, std::strlen(text));
        }
        ignored = ::write(2, "\n", 1);
        Q_UNUSED(ignored)
    }

private:
    QByteArray m_text;
};

/**
 * Sets every signal's action to its default. The C library refuses to
 * touch the two it keeps for its threads, so an ignored one of those (GNU
 * make ignores them in what it runs) would stay ignored in the command:
 * those are set with the raw call.
 */
void defaultSignalActions()
{
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } byDefault = {SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (::signal(sig, SIG_DFL) == SIG_ERR && sig != SIGKILL && sig != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof(byDefault.mask));
        }
    }
}

/**
 * In the child: default signal actions, a session of its own with the
 * slave as controlling terminal and as descriptors 0, 1 and 2, every other
 * descriptor closed at the exec, and then nothing blocked. SIGHUP keeps
 * its default, so that a super-user command or ssh still at its prompt
 * ends when the terminal goes away with its host program; the command that
 * the stub runs has a session of its own.
 *
 * Signals stay blocked until the child has left the host's session: a
 * stop signal sent to the host's process group (Ctrl-Z) would stop it, and
 * with it the parent, which waits for its exec with signals blocked. In a
 * session of its own the child's group is orphaned, and the kernel drops
 * the terminal's stop signals for it.
 */
void setupTTY(const VeltoPty &pty)
{
    defaultSignalActions();

    pty.setCTty();

    const int slave = pty.slaveFd();
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(slave, fd);
        ::fcntl(fd, F_SETFD, 0); // dup2() onto itself keeps close-on-exec
    }

    closeDescriptorsFrom3AtExec();

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

/**
 * The child of exec(), which borrows the parent's memory until it starts
 * @p path. It writes none of it but @p *error (why it started no program)
 * and the calling thread's errno, which the parent does not read before it
 * has set it again.
 */
[[noreturn]] void runChild(const VeltoPty &pty, const QByteArray &path, char *const argv[], char *const envp[],
                           const ChildMessage &notFound, const ChildMessage &execFailed, volatile int *error)
{
    setupTTY(pty);
    if (path.isEmpty()) {
        *error = ENOENT;
        notFound.write();
        ::_exit(1);
    }
    ::execve(path.constData(), argv, envp);
    *error = errno;
    execFailed.write(errno);
    ::_exit(1);
}

}

namespace VeltoSuPrivate {

/**
 * Writes all of @p buf to @p fd, waiting while a non-blocking descriptor is
 * full. Returns false when the descriptor fails.
 */
bool writeAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n;
        EINTR_LOOP(n, ::write(fd, buf, len));
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            int ret;
            EINTR_LOOP(ret, ::poll(&pfd, 1, -1));
            if (ret < 0) {
                return false;
            }
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= size_t(n);
    }
    return true;
}

/**
 * Reads from the master @p fd. When the child side's last holder closes it,
 * read() fails with EIO; that is the end of the output and nothing is lost
 * to it, as the kernel hands over what the holder wrote before it reports
 * the hang-up. So there is nothing to wait for after EIO.
 */
ssize_t readMaster(int fd, char *buf, size_t len)
{
    ssize_t n;
    EINTR_LOOP(n, ::read(fd, buf, len));
    return n;
}

}

PtyProcessPrivate::PtyProcessPrivate()
    : cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PtyProcessPrivate::~PtyProcessPrivate()
{
    for (const int fd : {cancelFd, inputWakeFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

/**
 * Makes an object with no child: the terminal is opened by exec().
 */
PtyProcess::PtyProcess()
    : PtyProcess(*new PtyProcessPrivate)
{
}

/**
 * For subclasses: takes ownership of @p dd, the private data of the whole
 * class tree.
 *
 * @param dd  the subclass's private data, derived from PtyProcessPrivate
 */
PtyProcess::PtyProcess(PtyProcessPrivate &dd)
    : m_erase(false)
    , m_terminal(false)
    , m_pid(0)
    , d(&dd)
{
}

PtyProcess::~PtyProcess()
{
    delete d;
}

int PtyProcess::init()
{
    d->pty.reset(new VeltoPty);
    if (!d->pty->open()) {
        qCCritical(VELTOSU_LOG) << "Failed to open PTY.";
        return -1;
    }
    d->inputBuffer.clear();
    d->channel.reset();
    d->framed = false;
    return 0;
}

/**
 * Sets entries to change in the child's environment, applied over the
 * caller's own by exec() as putenv() would: "NAME=value" sets a variable,
 * "NAME" alone removes it.
 *
 * @param env  the entries, applied in order
 */
void PtyProcess::setEnvironment(const QList<QByteArray> &env)
{
    d->env = env;
}

/**
 * @return the entries given to setEnvironment()
 */
QList<QByteArray> PtyProcess::environment() const
{
    return d->env;
}

/**
 * Sends the child's output to a sink while waitForChild() runs, in place
 * of the standard output of terminal mode. The output of the conversation
 * before it is not passed on.
 *
 * The sink is the output's only holder: waitForChild() reads no more of
 * the child's output until the sink returns, and keeps none of it past one
 * read (32 KiB). A sink that passes the output on to something slow (a
 * pipe, a file, a reader on another thread that it waits for) so holds the
 * command's writes back rather than letting memory grow; a sink that
 * stores what it gets holds as much as the command writes.
 *
 * @param sink  called on the thread that runs waitForChild() with each
 *              piece of output as it arrives; an empty one restores the
 *              standard output of terminal mode
 */
void PtyProcess::setOutputSink(OutputSink sink)
{
    d->outputSink = std::move(sink);
}

/**
 * Sends the command's standard error to its own sink where the command has
 * a channel of its own (see setCommandDescriptors()); without one, or
 * without this sink, its errors go where its output goes.
 *
 * @param sink  called as the output sink is; an empty one removes it
 */
void PtyProcess::setErrorSink(OutputSink sink)
{
    d->errorSink = std::move(sink);
}

/**
 * Gives the command these descriptors as its standard input, output and
 * error where the stub can take them (a local run with a stub that asks
 * for its channel): the command then reads and writes them itself, at the
 * speed of a pipe, every byte as it is, and ends them as it likes. One
 * that is -1, not open or a terminal is not handed over: there the command keeps
 * its terminal, with the input source, the queued input, the output sink
 * and terminal mode as without this call. Where the stub cannot take
 * them (ssh, an older stub) all of it goes through the terminal.
 *
 * Without this call the command still gets a channel of its own where
 * the stub can take one: its input from the input source, or a pipe fed
 * with writeInput() and ended by closeInput() (unless setCommandEcho() asks
 * for a person's terminal), and its output and errors through pipes to
 * the output and error sinks.
 *
 * @param in   for the command's standard input, or -1
 * @param out  for its standard output, or -1
 * @param err  for its standard error, or -1
 */
void PtyProcess::setCommandDescriptors(int in, int out, int err)
{
    d->commandFds[0] = in;
    d->commandFds[1] = out;
    d->commandFds[2] = err;
}

/**
 * Queues bytes for the child's input; waitForChild() writes them to the
 * terminal as the child takes them, so that nothing of them can reach a
 * password prompt. Safe to call from any thread; never blocks. The bytes go
 * through the child's terminal: a terminal in its line mode takes control
 * characters as editing keys and cuts lines at 4095 bytes, so a child that
 * reads every byte value switches its terminal to raw mode first.
 *
 * @param data  the bytes; dropped, with a warning, after closeInput()
 */
void PtyProcess::writeInput(const QByteArray &data)
{
    {
        QMutexLocker lock(&d->inputLock);
        if (d->inputClosed) {
            qCWarning(VELTOSU_LOG) << "writeInput() after closeInput(); the bytes are dropped.";
            return;
        }
        d->pendingInput += data;
    }
    wakeInput();
}

/**
 * Ends the child's input once the queued bytes are written: the child's
 * next read returns 0. The terminal's end-of-file character does that at
 * the start of a line in line mode; so the line mode is switched on for
 * it (the kernel hands bytes not yet read over as they are) and, when the
 * last byte was not a newline, the character is sent twice: once to end
 * the line, once for the end. Safe to call from any thread.
 */
void PtyProcess::closeInput()
{
    {
        QMutexLocker lock(&d->inputLock);
        d->inputClosed = true;
    }
    wakeInput();
}

/**
 * Passes what can be read from a descriptor to the child's input while
 * waitForChild() runs, and its end as closeInput() does.
 *
 * @param fd  the descriptor, which stays the caller's to close; -1 for none
 */
void PtyProcess::setInputSource(int fd)
{
    d->inputSourceFd = fd;
}

/**
 * Whether the child's terminal echoes the input while waitForChild() runs,
 * as a terminal does for a person typing at it; applied as waitForChild()
 * begins. Off (the default) suits input that comes from a file or a
 * program, which would otherwise come back within the output. Where the
 * peer runs the command on a terminal of its own and relays ours to it
 * (sudo's use_pty), ours is left as it is, and the stub sets the echo of
 * that terminal.
 *
 * @param echo  true: echo, as for a person typing
 */
void PtyProcess::setCommandEcho(bool echo)
{
    d->commandEcho = echo;
}

/**
 * Sets the size of the child's terminal. Before exec() it applies to the
 * next child; otherwise at once, and the child's foreground process group
 * gets SIGWINCH. Without a call the terminal takes the host's terminal
 * size, or 80x24 where the host has no terminal.
 *
 * @param rows     lines, 1 to 65535; 0 (with @p columns 0): as the host's
 * @param columns  columns, 1 to 65535
 */
void PtyProcess::setWindowSize(int rows, int columns)
{
    d->rows = qBound(0, rows, 0xffff);
    d->columns = qBound(0, columns, 0xffff);
    if (d->pty && d->pty->masterFd() >= 0) {
        applyWindowSize();
    }
}

void PtyProcess::applyWindowSize()
{
    struct winsize ws = {};
    if (d->rows > 0 && d->columns > 0) {
        ws.ws_row = static_cast<unsigned short>(d->rows);
        ws.ws_col = static_cast<unsigned short>(d->columns);
    } else {
        bool found = false;
        for (int fd = 0; fd < 3 && !found; ++fd) {
            found = ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0;
        }
        if (!found) {
            ws = {};
            ws.ws_row = defaultRows;
            ws.ws_col = defaultColumns;
        }
    }
    ::ioctl(fd(), TIOCSWINSZ, &ws);
}

// Wakes a waitForChild() that runs on another thread, once it has made
// its wake-up descriptor.
void PtyProcess::wakeInput()
{
    int wake;
    {
        QMutexLocker lock(&d->inputLock);
        wake = d->inputWakeFd;
    }
    if (wake >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(wake, &one, sizeof(one));
        Q_UNUSED(ignored)
    }
}

/**
 * Sets the text at whose appearance at the start of a line of the child's
 * output waitForChild() ends the child with SIGTERM.
 *
 * @param exit  the text; empty: none
 */
void PtyProcess::setExitString(const QByteArray &exit)
{
    m_exitString = exit;
}

/**
 * Sets terminal mode: waitForChild() then copies the child's output to
 * standard output, and the front-ends show the super-user command's output.
 *
 * @param terminal  true for terminal mode (default false)
 */
void PtyProcess::setTerminal(bool terminal)
{
    m_terminal = terminal;
}

/**
 * Sets erase mode: the front-ends then overwrite the caller's password with
 * zero bytes once they have used it, and a password from the password
 * callback as soon as they have written it to the peer.
 *
 * @param erase  true for erase mode (default false)
 */
void PtyProcess::setErase(bool erase)
{
    m_erase = erase;
}

/**
 * @return the master side of the pseudo-terminal, or -1 before exec()
 */
int PtyProcess::fd() const
{
    return d->pty ? d->pty->masterFd() : -1;
}

/**
 * @return the process id of the child that exec() started, or 0 before
 */
int PtyProcess::pid() const
{
    return m_pid;
}

/**
 * Asks the running exec() to end: safe to call from any thread, also from
 * a signal handler. The conversation or the wait for the child then ends
 * the child, collects it and returns. It stays cancelled for good.
 */
void PtyProcess::cancel()
{
    if (d->cancelFd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(d->cancelFd, &one, sizeof(one));
        Q_UNUSED(ignored)
    }
}

/**
 * @return whether cancel() has been called
 */
bool PtyProcess::isCancelled() const
{
    return d->cancelFd >= 0 && waitMS(d->cancelFd, 0) > 0;
}

/**
 * Switches the terminal's local echo on or off.
 *
 * @param enable  true to switch echo on
 * @return 0 on success, -1 when the echo mode could not be changed or no
 *         child was started yet
 */
int PtyProcess::enableLocalEcho(bool enable)
{
    if (!d->pty) {
        return -1;
    }
    return d->pty->setEcho(enable) ? 0 : -1;
}

/**
 * Reads what the child has written.
 *
 * @param block  whether to wait for output when none is buffered
 * @return what the input buffer holds plus at most one read of up to 32768
 *         bytes from the master. The read blocks only when @p block is true
 *         and the buffer was empty; the master keeps the blocking mode of
 *         this call. Never fails: an error only shortens the result.
 */
QByteArray PtyProcess::readAll(bool block)
{
    QByteArray ret;
    if (!d->inputBuffer.isEmpty()) {
        // Buffered bytes go out at once; don't wait for more.
        block = false;
        ret.swap(d->inputBuffer);
    }

    const int flags = ::fcntl(fd(), F_GETFL);
    if (flags < 0) {
        qCCritical(VELTOSU_LOG) << "fcntl(F_GETFL):" << strerror(errno);
        return ret;
    }
    const int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd(), F_SETFL, wanted) < 0) {
        return ret;
    }

    const int have = ret.size();
    ret.resize(have + readChunk);
    char *room = ret.data() + have;
    ssize_t n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow" // GCC 12 misreads QByteArray's storage
    n = VeltoSuPrivate::readMaster(fd(), room, readChunk);
#pragma GCC diagnostic pop
    ret.resize(have + (n > 0 ? int(n) : 0));
    return ret;
}

/**
 * Reads the next line that the child has written.
 *
 * @param block  whether to wait for a line when none is buffered (it then
 *               blocks until the child writes one or closes the terminal)
 * @return the line without its newline, or what has arrived of a line that
 *         has no newline yet. A null result means nothing could be read; an
 *         empty line gives an empty, non-null result. Buffered lines are
 *         returned without waiting.
 */
QByteArray PtyProcess::readLine(bool block)
{
    d->inputBuffer = readAll(block);
    if (d->inputBuffer.isEmpty()) {
        return QByteArray();
    }
    const int pos = d->inputBuffer.indexOf('\n');
    QByteArray line;
    if (pos < 0) {
        line.swap(d->inputBuffer);
        return line;
    }
    line = QByteArray(d->inputBuffer.constData(), pos);
    d->inputBuffer.remove(0, pos + 1);
    return line;
}

/**
 * Writes @p line to the child, then a newline when @p addNewline is true.
 * The line is written whole also while the master is non-blocking (waiting
 * while the terminal is full), so that a long answer never reaches the child
 * cut short. Errors are not reported.
 *
 * @param line        the bytes to write
 * @param addNewline  whether to add a newline
 */
void PtyProcess::writeLine(const QByteArray &line, bool addNewline)
{
    // One write: the child wakes once per line, not for the newline again.
    const QByteArray out = addNewline ? line + '\n' : line;
    if (!out.isEmpty()) {
        VeltoSuPrivate::writeAll(fd(), out.constData(), size_t(out.size()));
    }
}

/**
 * Puts @p line back in front of the input, so that the next readLine() or
 * readAll() returns it first. Nothing is written to the child.
 *
 * @param line        the bytes to put back
 * @param addNewline  whether to add a newline after them
 */
void PtyProcess::unreadLine(const QByteArray &line, bool addNewline)
{
    QByteArray tmp = line;
    if (addNewline) {
        tmp += '\n';
    }
    if (!tmp.isEmpty()) {
        d->inputBuffer.prepend(tmp);
    }
}

/**
 * Starts @p command with the arguments @p args on a new pseudo-terminal.
 * A child that cannot find or run the program says so on its terminal and
 * exits with status 1. Blocks only until the child has started the program
 * (or failed to).
 *
 * @param command  the program: taken as it is when it holds a "/", else
 *                 looked up along the PATH of the child's environment
 * @param args     its arguments, without the program name
 * @return 0 in the parent, with the child's id in pid(), and -1 when no
 *         terminal could be opened or set up, the arguments and
 *         environment are too long for exec, or the fork failed
 */
int PtyProcess::exec(const QByteArray &command, const QList<QByteArray> &args)
{
    d->startError = 0;
    if (init() < 0) {
        return -1;
    }
    applyWindowSize();

    // Everything the child needs is made here: before its exec the child
    // makes only calls that are safe in a threaded program.
    Environment env;
    for (const QByteArray &entry : qAsConst(d->env)) {
        env.put(entry);
    }
    env.unset("VELTO_FULL_SESSION");
    env.unset("SESSION_MANAGER");
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray lcAll = env.value("LC_ALL");
    if (!lcAll.isEmpty()) {
        env.set("VELTOSU_LC_ALL", lcAll);
    } else {
        env.unset("VELTOSU_LC_ALL");
    }
    env.set("LC_ALL", "C");

    const QByteArray path = findProgram(command, env);
    QList<QByteArray> argList;
    argList << path << args;
    if (!fitsExec(argList, env.entries())) {
        d->startError = E2BIG;
        return -1;
    }
    const std::vector<char *> argv = charVector(argList);
    const QList<QByteArray> envList = env.entries();
    const std::vector<char *> envp = charVector(envList);

    const ChildMessage notFound([&](QDebug &dbg) { dbg << command << "not found."; });
    const ChildMessage execFailed([&](QDebug &dbg) { dbg << "execv(" << path << "):"; });

    // The terminal's output is passed on as the child writes it. Set here,
    // before the child exists: set by the child, it raced with the
    // caller's first change of the modes (echo off just after exec()), and
    // one of the two changes was lost.
    struct ::termios tio;
    if (!d->pty->tcGetAttr(&tio)) {
        qCCritical(VELTOSU_LOG) << "tcgetattr():" << strerror(errno);
        return -1;
    }
    tio.c_oflag &= ~OPOST;
    int ret;
    EINTR_LOOP(ret, ::tcsetattr(fd(), TCSANOW, &tio));
    if (ret < 0) {
        qCCritical(VELTOSU_LOG) << "tcsetattr():" << strerror(errno);
        return -1;
    }

    // vfork(): the child borrows our memory until it has started the
    // program, so nothing of ours is copied for it, page tables or pages;
    // meanwhile it only makes system calls. No handler of ours may run in
    // it on our memory, so every signal is blocked (with the raw call, the
    // C library's own too) until it has set the handlers back to their
    // defaults. The C library keeps its own two, which only its calls on
    // our threads send.
    sigset_t all;
    sigset_t old;
    std::memset(&all, 0xff, sizeof(all));
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, _NSIG / 8);
    const VeltoPty &pty = *d->pty;
    volatile int childError = 0; // written by the child, behind the compiler's back
    const pid_t pid = ::vfork();
    if (pid == 0) {
        runChild(pty, path, argv.data(), envp.data(), notFound, execFailed, &childError);
    }
    const int saved = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, _NSIG / 8);
    m_pid = pid;
    d->startError = pid < 0 ? saved : childError;
    if (pid < 0) {
        qCCritical(VELTOSU_LOG) << "fork():" << strerror(saved);
        return -1;
    }
    d->pty->closeSlave();
    return 0;
}

namespace {

// Whether checkPid() probes with signal 0: not with the configured
// super-user command "sudo" (or none).
bool childCanBeProbed()
{
    return VeltoSuPrivate::superUserConfig().readEntry("super-user-command", "sudo") != QLatin1String("sudo");
}

}

/**
 * Waits until the child has switched the terminal's echo off, which is when
 * it reads a password. Blocks until then, until the child has ended, until
 * the conversation's time is up or until cancel() is called.
 *
 * @return 0 then, and -1 when the child has ended, the terminal's
 *         attributes cannot be read, no child was started yet, the time is
 *         up or cancel() was called
 */
int PtyProcess::waitSlave()
{
    if (!d->pty) {
        qCWarning(VELTOSU_LOG) << "waitSlave() called before exec().";
        return -1;
    }
    // The configuration is read once here, not at every look at the flag.
    const bool probe = childCanBeProbed();
    for (;;) {
        if ((probe && ::kill(m_pid, 0) != 0) || childHasEnded(m_pid)) {
            qCCritical(VELTOSU_LOG) << "process has exited while waiting for password.";
            return -1;
        }
        struct ::termios tio;
        if (!d->pty->tcGetAttr(&tio)) {
            qCCritical(VELTOSU_LOG) << "tcgetattr():" << strerror(errno);
            return -1;
        }
        if (!(tio.c_lflag & ECHO)) {
            return 0;
        }
        if (d->deadline.hasExpired()) {
            return -1;
        }
        // Sleeps, but wakes at once for cancel().
        if (d->cancelFd < 0) {
            ::usleep(echoPollMs * 1000);
        } else if (waitMS(d->cancelFd, echoPollMs) > 0) {
            return -1;
        }
    }
}

/**
 * Tells whether a process counts as alive. With the configured super-user
 * command "sudo" (or none) the answer is always true, since a process that
 * has switched its real user id cannot be probed; otherwise signal 0 probes
 * it. Does not block.
 *
 * @param pid  the process id
 * @return whether it counts as alive
 */
bool PtyProcess::checkPid(pid_t pid)
{
    return !childCanBeProbed() || ::kill(pid, 0) == 0;
}

/**
 * The non-blocking exit test of a child of this process.
 *
 * @param pid  the child's process id
 * @return the exit status 0 to 255 when @p pid has exited, Killed when a
 *         signal ended it (both collect it), NotExited while it runs, Error
 *         when waitpid() fails
 */
int PtyProcess::checkPidExited(pid_t pid)
{
    if (pid <= 0) {
        // waitpid() would take any child of the program for these.
        qCWarning(VELTOSU_LOG) << "checkPidExited() called without a process id.";
        errno = ECHILD;
        return Error;
    }
    int state;
    pid_t ret;
    EINTR_LOOP(ret, ::waitpid(pid, &state, WNOHANG));
    if (ret < 0) {
        const int saved = errno; // callers tell ECHILD apart
        qCCritical(VELTOSU_LOG) << "waitpid():" << strerror(saved);
        errno = saved;
        return Error;
    }
    if (ret != pid) {
        return NotExited;
    }
    if ((state & 0x7f) != 0) {
        return Killed;
    }
    return (state >> 8) & 0xff;
}

/**
 * Waits up to @p ms milliseconds for @p fd to become readable. Works for
 * every descriptor number, and on any thread.
 *
 * @param fd  the descriptor
 * @param ms  the longest wait in milliseconds; 0 only polls
 * @return a value greater than 0 when it is readable, 0 when the time ran
 *         out, -1 on error
 */
int PtyProcess::waitMS(int fd, int ms)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (ms < 0) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    const int ret = ::poll(&pfd, 1, ms);
    if (ret > 0 && (pfd.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return ret;
}

namespace {

class FdCloser
{
public:
    explicit FdCloser(int fd)
        : m_fd(fd)
    {
    }
    ~FdCloser()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

private:
    Q_DISABLE_COPY(FdCloser)
    int m_fd;
};

/*
 * The child's terminal as the command's run begins: whether it is raw, and
 * echo on when setCommandEcho() asks for it (unless the peer relays it to a
 * terminal of its own). Our writes must never block: the child may be
 * waiting for us to read.
 */
void setUpForCommand(PtyProcessPrivate &d, int master)
{
    struct ::termios tio;
    const bool known = d.pty && d.pty->tcGetAttr(&tio);
    d.rawAtStart = known && !(tio.c_lflag & ICANON);
    if (known && d.commandEcho && !(d.peerMayRelay && d.rawAtStart) && !(tio.c_lflag & ECHO)) {
        tio.c_lflag |= ECHO;
        int ret;
        EINTR_LOOP(ret, ::tcsetattr(master, TCSANOW, &tio));
    }
    const int flags = ::fcntl(master, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
        ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    }
}

}

/**
 * Ends the whole chain after cancel(): SIGTERM to the child, which the
 * super-user command passes on to the stub and the stub to the command,
 * a second SIGTERM a moment later, on which the stub kills the command,
 * and SIGKILL when the child has not ended within the grace time. The child's output
 * meanwhile is thrown away, so that a full terminal cannot hold it up. It
 * is collected when this returns.
 */
void PtyProcess::endChildOnCancel(int pidFd)
{
    endChild(m_pid, ChildEndings::cancelledRun, pidFd, [this] { readAll(false); });
}

/**
 * Relays the child's output until the child has ended: to the output sink
 * when one is set, else to standard output in terminal mode, else nowhere.
 * Meanwhile it writes the queued input and the input source's bytes to the
 * child, and ends the child with SIGTERM at every line that begins with
 * the exit string. It sleeps until something happens: output, input, the
 * child's end (seen through a process descriptor; where the kernel has
 * none it looks every 100 ms) or cancel().
 *
 * Blocks until the child has ended.
 *
 * @return the child's exit status; 0 when the SIGTERM of the exit string
 *         ended it; -1 with a warning when another signal ended it (its
 *         command's fate is unknown) or the program collected it elsewhere
 *         (its status is lost), when waiting for output failed (the child
 *         is then neither signalled nor collected) and after cancel(),
 *         which ends the child and collects it; 1 when collecting it
 *         failed otherwise
 */
int PtyProcess::waitForChild()
{
    d->childEnd = PtyProcessPrivate::NotEnded;
    d->killedBy = 0;
    if (fd() >= 0 && ::fcntl(fd(), F_GETFL) < 0) {
        qCCritical(VELTOSU_LOG) << "poll():" << strerror(EBADF);
        return -1;
    }
    const int pidFd = openPidFd(m_pid);
    const FdCloser closePidFd(pidFd);
    using Channel = VeltoSuPrivate::CommandChannel;
    Channel *const channel = d->channel.get();
    const int inputPipe = channel ? channel->end(Channel::In) : -1;
    const auto endInput = [this, channel, inputPipe](bool atLineStart) {
        if (inputPipe >= 0) {
            channel->closeEnd(Channel::In);
        } else if (d->framed) {
            VeltoSuPrivate::writeAll(fd(), VeltoSuPrivate::endOfInputFrame, sizeof(VeltoSuPrivate::endOfInputFrame));
        } else {
            sendEndOfInput(atLineStart);
        }
    };
    const bool sourceIsCommands = channel && channel->isHanded(Channel::In) && inputPipe < 0;
    VeltoSuPrivate::RelayInput input(*d, inputPipe >= 0 ? inputPipe : fd(), !sourceIsCommands, endInput);
    VeltoSuPrivate::RelayOutput output(d->outputSink, m_terminal, m_exitString, m_pid, d->outputBound);
    VeltoSuPrivate::RelayOutput errors(d->errorSink ? d->errorSink : d->outputSink, m_terminal, QByteArray(), m_pid,
                                       d->errorSink ? d->errorBound : d->outputBound);
    setUpForCommand(*d, fd());
    VeltoSuPrivate::Relay relay(*this, *d, input, output, errors, pidFd, channel ? channel->end(Channel::Out) : -1,
                                channel ? channel->end(Channel::Err) : -1);

    input.takeQueued();
    for (;;) {
        const VeltoSuPrivate::Relay::Event event = relay.step();
        if (event == VeltoSuPrivate::Relay::Failed) {
            return -1;
        }
        if (event == VeltoSuPrivate::Relay::Cancelled) {
            endChildOnCancel(pidFd);
            return -1;
        }
        if (event == VeltoSuPrivate::Relay::Running) {
            continue;
        }
        // Which signal ended it is read before it is collected; a child
        // that ends only after this look is taken at the next one, so that
        // the signal is never unknown.
        siginfo_t how = {};
        const int looked = ::waitid(P_PID, id_t(m_pid), &how, WEXITED | WNOHANG | WNOWAIT);
        const bool seen = looked == 0 && how.si_pid == m_pid;
        if (looked == 0 && !seen) {
            continue;
        }
        const int state = checkPidExited(m_pid);
        if (state == NotExited) {
            continue;
        }
        const int error = errno;
        // What the child wrote right before it ended is still in the terminal.
        if (output.isPassedOn() || errors.isPassedOn()) {
            relay.passTheRest();
        }
        return VeltoSuPrivate::childEndResult(*d, m_pid, state, error, seen ? &how : nullptr, output.hasTerminated());
    }
}

/**
 * Makes the child's next read return 0: the end-of-file character at the
 * start of a line, in line mode. See closeInput().
 */
void PtyProcess::sendEndOfInput(bool atLineStart)
{
    struct ::termios tio;
    if (!d->pty || !d->pty->tcGetAttr(&tio)) {
        return;
    }
    if (d->peerMayRelay && d->rawAtStart && !(tio.c_lflag & ICANON)) {
        // The peer passes the byte on; the command's terminal acts on it.
        const char eof[2] = {CEOF, CEOF};
        VeltoSuPrivate::writeAll(fd(), eof, atLineStart ? 1 : 2);
        return;
    }
    if (!(tio.c_lflag & ICANON) || tio.c_cc[VEOF] == _POSIX_VDISABLE) {
        // Switching line mode on hands what was read before as it is. Bytes
        // still on their way are taken in line mode; so the second end-of-file
        // character below is needed also here. A read() that began in raw
        // mode does not return at the end-of-file character; one that
        // begins after it, or a poll() (ssh's), sees it.
        tio.c_lflag |= ICANON;
        if (tio.c_cc[VEOF] == _POSIX_VDISABLE) {
            tio.c_cc[VEOF] = CEOF;
        }
        int ret;
        EINTR_LOOP(ret, ::tcsetattr(fd(), TCSANOW, &tio));
    }
    const char eof[2] = {char(tio.c_cc[VEOF]), char(tio.c_cc[VEOF])};
    VeltoSuPrivate::writeAll(fd(), eof, atLineStart ? 1 : 2);
}

void PtyProcess::virtual_hook(int id, void *data)
{
    Q_UNUSED(id)
    Q_UNUSED(data)
}

}
