// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "relay_p.h"

#include "childend.h"
#include "eintr.h"
#include "ptyprocess_p.h"
#include "veltosu_debug_p.h"

#include <QMutexLocker>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace VeltoSu {
namespace VeltoSuPrivate {

namespace {

// One read of the input source takes at most this many bytes.
constexpr int inputChunk = 32768;

// The relay reads at most this much of the input source ahead of the
// command.
constexpr int inputAhead = 65536;

// Where the kernel has no process descriptors, the relay wakes this often
// to let its caller see whether the child has ended.
constexpr int childPollMs = 100;

// One read of a pipe of the command's channel takes at most this many bytes.
constexpr int pipeChunk = 65536;

/*
 * write(), with the SIGPIPE of a pipe whose reader has gone taken back: it
 * would end the host program. The signal is blocked for the call, and
 * one that the call raised is taken before it is unblocked.
 */
ssize_t writeQuietly(int fd, const char *buf, size_t len)
{
    sigset_t pipeSet;
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n;
    EINTR_LOOP(n, ::write(fd, buf, len));
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
        const struct timespec zero = {0, 0};
        int ignored;
        EINTR_LOOP(ignored, ::sigtimedwait(&pipeSet, nullptr, &zero));
        Q_UNUSED(ignored)
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

void clearEventFd(int fd)
{
    uint64_t count;
    ssize_t ignored = ::read(fd, &count, sizeof(count));
    Q_UNUSED(ignored)
}

}

bool hasDataToRead(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int ret;
    EINTR_LOOP(ret, ::poll(&pfd, 1, 0));
    return ret > 0 && (pfd.revents & POLLIN);
}

int ExitStringScanner::feed(const QByteArray &output, const QByteArray &exit)
{
    int found = 0;
    m_line += output;
    for (;;) {
        if (m_midLine) {
            const int nl = m_line.indexOf('\n');
            if (nl < 0) {
                m_line.clear(); // nothing of this line matters any more
                return found;
            }
            m_line.remove(0, nl + 1);
            m_midLine = false;
        }
        if (m_line.size() < exit.size()) {
            return found;
        }
        if (m_line.startsWith(exit)) {
            ++found;
            m_line.remove(0, exit.size());
        }
        m_midLine = true;
    }
}

RelayInput::RelayInput(PtyProcessPrivate &d, int to, bool fromSource, std::function<void(bool)> endInput)
    : d(d)
    , m_to(to)
    , m_endInput(std::move(endInput))
    , m_framed(d.framed)
    , m_sourceOpen(fromSource && d.inputSourceFd >= 0)
{
    QMutexLocker lock(&d.inputLock);
    if (d.inputWakeFd < 0) {
        d.inputWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
}

void RelayInput::takeQueued()
{
    if (d.inputWakeFd >= 0) {
        clearEventFd(d.inputWakeFd);
    }
    QMutexLocker lock(&d.inputLock);
    if (m_framed) {
        for (int at = 0; at < d.pendingInput.size(); at += inputChunk) {
            add(d.pendingInput.constData() + at, qMin(inputChunk, d.pendingInput.size() - at));
        }
    } else {
        m_pending += d.pendingInput;
    }
    d.pendingInput.clear();
    m_ended = m_ended || d.inputClosed;
}

void RelayInput::add(const char *data, int size)
{
    if (size <= 0) {
        return;
    }
    if (m_framed) {
        const char header[5] = {'i', char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        m_pending.append(header, sizeof(header));
    }
    m_pending.append(data, size);
}

void RelayInput::readSource()
{
    char buf[inputChunk];
    ssize_t n;
    EINTR_LOOP(n, ::read(d.inputSourceFd, buf, sizeof(buf)));
    add(buf, int(n));
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
        m_sourceOpen = false;
        m_ended = true;
    }
}

void RelayInput::write()
{
    while (!m_pending.isEmpty()) {
        const ssize_t n = writeQuietly(m_to, m_pending.constData(), size_t(m_pending.size()));
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n <= 0) {
            // Nobody holds the child's side of the terminal any more.
            m_pending.clear();
            m_endSent = true;
            return;
        }
        m_lineStart = m_pending.at(int(n) - 1) == '\n';
        m_pending.remove(0, int(n));
    }
    if (m_ended && !m_sourceOpen && !m_endSent) {
        m_endInput(m_lineStart);
        m_endSent = true;
    }
}

int RelayInput::wakeFd() const
{
    return d.inputWakeFd;
}

int RelayInput::sourceToWatch() const
{
    return m_sourceOpen && !m_endSent && m_pending.size() < inputAhead ? d.inputSourceFd : -1;
}

BoundedOutput::BoundedOutput()
    : m_roomFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

BoundedOutput::~BoundedOutput()
{
    if (m_roomFd >= 0) {
        ::close(m_roomFd);
    }
}

void BoundedOutput::setBound(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const bool wasFull = isFullLocked();
    m_bound = qMax<qint64>(0, bytes);
    makeRoomLocked(wasFull);
}

bool BoundedOutput::append(const QByteArray &piece)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_data += piece;
    const bool tell = !m_told && !piece.isEmpty();
    m_told = m_told || tell;
    return tell;
}

QByteArray BoundedOutput::take(qint64 maxSize)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const bool wasFull = isFullLocked();
    const int held = m_data.size() - m_head;
    const int n = maxSize < 0 || maxSize >= held ? held : int(maxSize);
    QByteArray out;
    if (m_head == 0 && n == m_data.size()) {
        out.swap(m_data); // the whole buffer, without a copy
    } else {
        out = m_data.mid(m_head, n);
        m_head += n;
        // What was taken goes once it is the larger part, so that taking in
        // small pieces copies each byte a few times at most.
        if (m_head == m_data.size()) {
            m_data.clear();
            m_head = 0;
        } else if (m_head > m_data.size() / 2) {
            m_data.remove(0, m_head);
            m_head = 0;
        }
    }
    m_told = false;
    makeRoomLocked(wasFull);
    return out;
}

bool BoundedOutput::isFull() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return isFullLocked();
}

bool BoundedOutput::isFullLocked() const
{
    return m_bound > 0 && m_roomFd >= 0 && m_data.size() - m_head >= m_bound;
}

// Wakes the relay when the output was full and is no longer.
void BoundedOutput::makeRoomLocked(bool wasFull)
{
    if (wasFull && !isFullLocked()) {
        const uint64_t one = 1;
        ssize_t n;
        EINTR_LOOP(n, ::write(m_roomFd, &one, sizeof(one)));
        Q_UNUSED(n)
    }
}

void BoundedOutput::clearRoom()
{
    if (m_roomFd >= 0) {
        clearEventFd(m_roomFd);
    }
}

RelayOutput::RelayOutput(const PtyProcess::OutputSink &sink, bool terminal, const QByteArray &exitString, pid_t child,
                         BoundedOutput *bound)
    : m_sink(sink)
    , m_bound(bound)
    , m_terminal(terminal)
    , m_exitString(exitString)
    , m_child(child)
{
}

void RelayOutput::pass(const QByteArray &output, bool childCollected)
{
    if (m_sink) {
        m_sink(output);
    } else if (m_terminal) {
        size_t ignored = ::fwrite(output.constData(), 1, output.size(), stdout);
        Q_UNUSED(ignored)
        ::fflush(stdout);
    }
    if (m_exitString.isEmpty() || childCollected) {
        return;
    }
    for (int n = m_scanner.feed(output, m_exitString); n > 0; --n) {
        signalChild(m_child, -1, SIGTERM);
        m_terminated = true;
    }
}

/** The descriptors that one step of the relay waits on. */
struct Relay::Watch {
    struct pollfd fds[10];
    nfds_t count = 0;
    int master = -1;
    int room = -1;
    int errorsRoom = -1;
    int pid = -1;
    int cancel = -1;
    int wake = -1;
    int source = -1;
    int input = -1; // the channel's input pipe
    int out = -1;
    int err = -1;

    // Adds @p fd, unless it is -1 or nothing is asked of it (poll() would
    // still report its hang-up, in every pass); returns where it stands,
    // or -1.
    int add(int fd, short events)
    {
        if (fd < 0 || events == 0) {
            return -1;
        }
        fds[count] = {fd, events, 0};
        return int(count++);
    }

    short revents(int at) const { return at < 0 ? 0 : fds[at].revents; }
};

Relay::Relay(PtyProcess &q, PtyProcessPrivate &d, RelayInput &input, RelayOutput &output, RelayOutput &errors,
             int pidFd, int outFd, int errFd)
    : q(q)
    , d(d)
    , m_input(input)
    , m_output(output)
    , m_errors(errors)
    , m_pidFd(pidFd)
    , m_outFd(outFd)
    , m_errFd(errFd)
{
}

Relay::Watch Relay::watch() const
{
    Watch w;
    // Once every writer has closed the terminal, poll() would report that
    // at once in every pass; then the master is only watched for room. While
    // the output holds its bound, neither the master nor the output's pipe
    // is read: the command waits until the program has read.
    const bool full = m_output.isFull();
    const bool toMaster = m_input.target() == q.fd();
    const short inputRoom = m_input.hasPending() ? POLLOUT : 0;
    w.master = w.add(q.fd(), short((m_hungUp || full ? 0 : POLLIN) | (toMaster ? inputRoom : 0)));
    w.room = w.add(full ? m_output.roomFd() : -1, POLLIN);
    w.pid = w.add(m_pidFd, POLLIN);
    w.cancel = w.add(d.cancelFd, POLLIN);
    w.wake = w.add(m_input.wakeFd(), POLLIN);
    w.source = w.add(m_input.sourceToWatch(), POLLIN);
    w.input = toMaster || !inputRoom ? -1 : w.add(m_input.target(), inputRoom);
    w.out = w.add(full ? -1 : m_outFd, POLLIN);
    // Asked once: a read in between must not leave both unwatched.
    const bool errorsFull = m_errors.isFull();
    w.err = w.add(errorsFull ? -1 : m_errFd, POLLIN);
    w.errorsRoom = w.add(errorsFull ? m_errors.roomFd() : -1, POLLIN);
    return w;
}

/*
 * poll() on @p w. Output that a conversation read ahead (@p buffered) is
 * handled before waiting: it counts as an event at once. A closed master
 * is a failure, with EBADF.
 */
int Relay::wait(Watch &w, bool buffered) const
{
    const int timeout = buffered ? 0 : m_pidFd >= 0 ? -1 : childPollMs;
    int ret = ::poll(w.fds, w.count, timeout);
    if (buffered && ret == 0) {
        ret = 1;
    }
    if (ret > 0 && (w.revents(w.master) & POLLNVAL)) {
        ret = -1;
        errno = EBADF;
    }
    return ret;
}

Relay::Event Relay::step()
{
    m_input.write();
    Watch w = watch();
    const bool buffered = !d.inputBuffer.isEmpty() && !m_output.isFull();
    const int ret = wait(w, buffered);
    if (ret < 0 && errno != EINTR) {
        qCCritical(VELTOSU_LOG) << "poll():" << strerror(errno);
        return Failed;
    }
    if (w.revents(w.cancel) & POLLIN) {
        return Cancelled;
    }
    if (ret > 0) {
        take(w, buffered);
    }
    const bool stillRuns = w.pid >= 0 && ret >= 0 && !(w.revents(w.pid) & POLLIN) && !buffered;
    return stillRuns ? Running : ChildMayHaveEnded;
}

void Relay::take(const Watch &w, bool buffered)
{
    const short master = w.revents(w.master);
    if ((buffered || (master & (POLLIN | POLLHUP))) && !drain(false) && (master & POLLHUP) && !m_output.isFull()) {
        m_hungUp = true;
    }
    if (w.revents(w.room) & POLLIN) {
        m_output.takeRoom();
    }
    if (w.revents(w.errorsRoom) & POLLIN) {
        m_errors.takeRoom();
    }
    if (w.revents(w.wake) & POLLIN) {
        m_input.takeQueued();
    }
    if (w.revents(w.source) & (POLLIN | POLLHUP | POLLERR)) {
        m_input.readSource();
    }
    if (w.revents(w.out) & (POLLIN | POLLHUP | POLLERR)) {
        readPipe(&m_outFd, m_output, false);
    }
    if (w.revents(w.err) & (POLLIN | POLLHUP | POLLERR)) {
        readPipe(&m_errFd, m_errors, false);
    }
}

/*
 * One read of a pipe of the command's channel, passed on; at its end the
 * pipe is no longer watched (@p fd becomes -1). Returns whether it gave
 * anything.
 */
bool Relay::readPipe(int *fd, RelayOutput &to, bool childCollected)
{
    QByteArray piece(pipeChunk, Qt::Uninitialized);
    ssize_t n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow" // GCC 12 misreads QByteArray's storage
    EINTR_LOOP(n, ::read(*fd, piece.data(), size_t(pipeChunk)));
#pragma GCC diagnostic pop
    if (n > 0) {
        piece.resize(int(n));
        to.pass(piece, childCollected);
        return true;
    }
    if (n == 0 || errno != EAGAIN) {
        *fd = -1;
    }
    return false;
}

bool Relay::drain(bool childCollected)
{
    bool readSome = false;
    while (!m_output.isFull()) {
        const QByteArray output = q.readAll(false);
        if (output.isEmpty()) {
            return readSome;
        }
        readSome = true;
        passMaster(output, childCollected);
    }
    return readSome;
}

void Relay::passMaster(const QByteArray &output, bool childCollected)
{
    if (d.framed) {
        m_frames.feed(output, m_output, m_errors, childCollected);
    } else {
        m_output.pass(output, childCollected);
    }
}

/*
 * Once the child is collected: passes on what waits in the pipe @p fd
 * until it is empty or @p to holds its bound. Returns whether some of it
 * waits for the program to read first.
 */
bool Relay::passPipeRest(int *fd, RelayOutput &to)
{
    while (*fd >= 0) {
        if (to.isFull()) {
            return hasDataToRead(*fd);
        }
        if (!readPipe(fd, to, true)) {
            return false;
        }
    }
    return false;
}

// The same for the master, and what a conversation read ahead of it.
bool Relay::passMasterRest()
{
    drain(true);
    return m_output.isFull() && (!d.inputBuffer.isEmpty() || hasDataToRead(q.fd()));
}

/*
 * What the command wrote before it ended waits in the terminal and the
 * pipes. A process that it left behind may hold them open, so their end
 * is not waited for: once all that is there has been passed on, the rest
 * is not ours.
 */
void Relay::passTheRest()
{
    for (;;) {
        const bool outputHeld = passPipeRest(&m_outFd, m_output) | passMasterRest();
        const bool errorsHeld = passPipeRest(&m_errFd, m_errors);
        if (!outputHeld && !errorsHeld) {
            return; // all of it is passed on
        }
        // Full: the rest waits for the program to read, unless it has already.
        m_output.takeRoom();
        m_errors.takeRoom();
        if ((outputHeld && !m_output.isFull()) || (errorsHeld && !m_errors.isFull())) {
            continue;
        }
        struct pollfd fds[3] = {{outputHeld ? m_output.roomFd() : -1, POLLIN, 0},
                                {errorsHeld ? m_errors.roomFd() : -1, POLLIN, 0},
                                {d.cancelFd, POLLIN, 0}};
        int ret;
        EINTR_LOOP(ret, ::poll(fds, 3, -1));
        if (ret < 0 || (fds[2].revents & POLLIN)) {
            return; // cancelled: what is left is not wanted
        }
    }
}

void FrameReader::feed(const QByteArray &bytes, RelayOutput &output, RelayOutput &errors, bool childCollected)
{
    int at = 0;
    while (at < bytes.size()) {
        if (m_done) {
            output.pass(bytes.mid(at), childCollected);
            return;
        }
        if (m_want == 0) {
            m_header += bytes.at(at++);
            if (m_header.size() < 5) {
                continue;
            }
            const auto byte = [this](int i) { return qint64(uchar(m_header.at(i))); };
            m_kind = m_header.at(0);
            m_want = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
            m_header.clear();
            // A frame of no kind we know is no frame: the rest is passed on as it is.
            m_done = m_kind == 'x' || (m_kind != 'o' && m_kind != 'e');
            continue;
        }
        const int take = int(qMin<qint64>(m_want, bytes.size() - at));
        (m_kind == 'e' ? errors : output).pass(bytes.mid(at, take), childCollected);
        m_want -= take;
        at += take;
    }
}

int childEndResult(PtyProcessPrivate &d, pid_t pid, int state, int error, const siginfo_t *how, bool terminated)
{
    if (state == PtyProcess::Error) {
        if (error != ECHILD) {
            return 1;
        }
        if (pid <= 0) {
            return 0; // no child was started
        }
        qCWarning(VELTOSU_LOG) << "The child" << pid
                               << "was collected elsewhere in this program; its exit status is unknown.";
        d.childEnd = PtyProcessPrivate::CollectedElsewhere;
        return -1;
    }
    if (state != PtyProcess::Killed) {
        return state;
    }
    const int sig = how && (how->si_code == CLD_KILLED || how->si_code == CLD_DUMPED) ? how->si_status : 0;
    if (terminated && sig == SIGTERM) {
        return 0; // our own end of a child that lingers after its command
    }
    qCWarning(VELTOSU_LOG).nospace() << "The child " << pid << " was killed by signal " << sig << " ("
                                     << (sig > 0 ? ::strsignal(sig) : "unknown") << ").";
    d.childEnd = PtyProcessPrivate::KilledBySignal;
    d.killedBy = sig;
    return -1;
}

}
}
