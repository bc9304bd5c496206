// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "channel_p.h"

#include "childend.h"
#include "eintr.h"
#include "ptyprocess_p.h"
#include "veltosu_debug_p.h"
#include "wipe.h"

#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace VeltoSu {
namespace VeltoSuPrivate {

namespace {

constexpr int nameBytes = 16;
constexpr int tokenBytes = 32;

// A pipe of ours holds this much, so that the relay wakes less often.
constexpr int pipeSize = 1 << 20;

// The token's line is at most this long; anything longer is no token.
constexpr int maxTokenLine = 2 * tokenBytes + 1;

// The longest chain of processes between our child and the stub.
constexpr int maxAncestry = 64;

QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    int got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(raw.data() + got, size_t(bytes - got), 0);
        if (n < 0 && errno != EINTR) {
            return QByteArray();
        }
        got += n > 0 ? int(n) : 0;
    }
    const QByteArray hex = raw.toHex();
    wipe(raw);
    return hex;
}

// Connections refused before the run gives up waiting for its stub: a
// stranger may hold the run off until its limit, a flood ends it.
constexpr int maxRefused = 16;

// The parent of @p pid as /proc tells it; 0 when unknown, -1 with errno
// when its entry cannot be read.
pid_t parentOf(pid_t pid)
{
    int fd;
    EINTR_LOOP(fd, ::open(QByteArray("/proc/" + QByteArray::number(pid) + "/stat").constData(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return -1;
    }
    QFile stat;
    if (!stat.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return 0;
    }
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold anything; the state and the parent follow the last ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
    return fields.size() > 1 ? pid_t(fields.at(1).toInt()) : 0;
}

// Whether @p pid is @p ancestor or runs below it.
bool descendsFrom(pid_t pid, pid_t ancestor)
{
    for (int i = 0; i < maxAncestry && pid > 1; ++i) {
        if (pid == ancestor) {
            return true;
        }
        pid = parentOf(pid);
    }
    return false;
}

// The options of the /proc that this process sees.
QByteArray procMountOptions()
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS] - TYPE SOURCE SUPEROPTIONS"
    QByteArray options;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int dash = fields.indexOf("-");
        if (fields.size() > 4 && fields.at(4) == "/proc" && dash > 0 && dash + 3 < fields.size()
            && fields.at(dash + 1) == "proc") {
            options = fields.at(dash + 3); // the last mount on /proc is the one seen
        }
    }
    return options;
}

// Where @p pid stands with respect to @p child.
PeerPlace placeInRun(pid_t pid, pid_t child)
{
    if (pid == child) {
        return PeerPlace::InTheRun;
    }
    const pid_t parent = parentOf(pid);
    const int error = parent < 0 ? errno : 0;
    return placeOfPeer(error, error ? procMountOptions() : QByteArray(), parent > 0 && descendsFrom(parent, child));
}

bool tokensMatch(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i) {
        diff |= uchar(a.at(i)) ^ uchar(b.at(i));
    }
    return diff == 0;
}

// What the command gets of the caller's @p fd: the descriptor itself, or
// -1 (the terminal) for a terminal or a descriptor that is not open.
int givenAsIs(int fd)
{
    return ::fcntl(fd, F_GETFD) < 0 || ::isatty(fd) ? -1 : fd;
}

QByteArray withErrno(const char *what)
{
    return QByteArray("the channel for the command's input and output: ") + what + ": " + QByteArray(::strerror(errno));
}

}

PeerPlace placeOfPeer(int lookupError, const QByteArray &procOptions, bool descends)
{
    if (lookupError == 0) {
        return descends ? PeerPlace::InTheRun : PeerPlace::Outside;
    }
    if (lookupError != ENOENT && lookupError != EACCES) {
        return PeerPlace::Outside;
    }
    // An entry that is not there where nothing hides it is of a peer that has gone.
    for (const QByteArray &option : procOptions.split(',')) {
        if (option.startsWith("hidepid=")) {
            const QByteArray mode = option.mid(8);
            return mode == "0" || mode == "off" ? PeerPlace::Outside : PeerPlace::Unseen;
        }
    }
    return PeerPlace::Outside;
}

CommandChannel::~CommandChannel()
{
    closeGiven();
    for (int &fd : m_ours) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (m_listen >= 0) {
        ::close(m_listen);
    }
    wipe(m_token);
}

/*
 * Standard input: the caller's descriptor or the input source as it is,
 * a pipe that the relay feeds with the queued input where there is neither
 * and nobody types, else the terminal. Standard output and error: the
 * caller's descriptor, else a pipe that the relay reads; the errors share
 * the output's without an error sink. A terminal of the
 * caller stays on the command's terminal, where a person types and sees.
 */
bool CommandChannel::plan(const PtyProcessPrivate &d)
{
    const int in = d.commandFds[In] >= 0 ? d.commandFds[In] : d.inputSourceFd;
    if (in >= 0) {
        m_give[In] = givenAsIs(in);
    } else if (!d.commandEcho && !makePipe(In)) {
        return false;
    }
    for (const Slot slot : {Out, Err}) {
        if (d.commandFds[slot] >= 0) {
            m_give[slot] = givenAsIs(d.commandFds[slot]);
        } else if (slot == Err && !d.errorSink) {
            m_give[Err] = m_give[Out]; // as 2>&1: in the order written
        } else if (!makePipe(slot)) {
            return false;
        }
    }
    return m_give[In] >= 0 || m_give[Out] >= 0 || m_give[Err] >= 0;
}

bool CommandChannel::makePipe(Slot slot)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        qCCritical(VELTOSU_LOG) << "pipe2():" << strerror(errno);
        return false;
    }
    const int far = slot == In ? fds[0] : fds[1];
    m_ours[slot] = slot == In ? fds[1] : fds[0];
    m_give[slot] = far;
    m_ownGive[slot] = true;
    ::fcntl(m_ours[slot], F_SETPIPE_SZ, pipeSize);
    ::fcntl(m_ours[slot], F_SETFL, ::fcntl(m_ours[slot], F_GETFL) | O_NONBLOCK);
    return true;
}

QByteArray CommandChannel::listen()
{
    const QByteArray name = "veltosu-" + randomHex(nameBytes);
    m_token = randomHex(tokenBytes);
    if (name.size() == 8 || m_token.isEmpty()) {
        qCCritical(VELTOSU_LOG) << "getrandom():" << strerror(errno);
        return QByteArray();
    }
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.constData(), size_t(name.size()));
    const socklen_t len = socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 + size_t(name.size()));
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<struct sockaddr *>(&addr), len) < 0
        || ::listen(m_listen, 1) < 0) {
        qCCritical(VELTOSU_LOG) << "The channel's socket:" << strerror(errno);
        return QByteArray();
    }
    QByteArray answer = name + ' ';
    appendWiped(answer, m_token);
    return answer;
}

QByteArray CommandChannel::handOver(pid_t child, uid_t user, int cancelFd, const QDeadlineTimer &deadline)
{
    QByteArray why;
    QByteArray firstRefusal;
    for (int refused = 0; why.isEmpty();) {
        const int conn = accept(cancelFd, deadline, child);
        if (conn < 0) {
            why = conn == -2 ? QByteArray("the stub did not connect to its channel in time")
                : conn == -3 ? QByteArray("the stub ended without connecting to its channel")
                : conn == -4 ? QByteArray("cancelled")
                             : withErrno("accept()");
            // Who was refused is the likelier cause.
            if (!firstRefusal.isEmpty() && conn != -4) {
                why = firstRefusal + "; " + why;
            }
            break;
        }
        const QByteArray refusedFor = refusal(conn, child, user, deadline);
        if (refusedFor.isEmpty()) {
            if (!send(conn)) {
                why = withErrno("sendmsg()");
            }
            ::close(conn);
            m_handed = why.isEmpty();
            break;
        }
        ::close(conn);
        if (firstRefusal.isEmpty()) {
            firstRefusal = refusedFor;
        }
        if (++refused == maxRefused) {
            why = firstRefusal + "; " + QByteArray::number(maxRefused)
                + " connections to the stub's channel were refused";
        }
    }
    wipe(m_token);
    ::close(m_listen);
    m_listen = -1;
    closeGiven();
    return m_handed ? QByteArray() : why;
}

/*
 * The first connection: -2 when none came in time, -3 when @p child ended
 * first, -4 on cancel(), -1 when accepting failed.
 */
int CommandChannel::accept(int cancelFd, const QDeadlineTimer &deadline, pid_t child)
{
    const int pidFd = openPidFd(child);
    int ret = -1;
    for (;;) {
        struct pollfd fds[3] = {{m_listen, POLLIN, 0}, {cancelFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
        const int n = ::poll(fds, 3, int(qBound<qint64>(0, deadline.remainingTime(), 100)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            ret = -4;
        } else if (fds[0].revents & POLLIN) {
            EINTR_LOOP(ret, ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC));
        } else if ((fds[2].revents & POLLIN) || (pidFd < 0 && childHasEnded(child))) {
            ret = -3;
        } else if (deadline.hasExpired()) {
            ret = -2;
        } else if (n >= 0) {
            continue;
        }
        break;
    }
    if (pidFd >= 0) {
        ::close(pidFd);
    }
    return ret;
}

/*
 * Who connected must be the stub: a process inside the run we started,
 * running as the target user or root (or as ourselves, who could read
 * the token from our memory anyway), that knows the token. Where /proc
 * hides the peer from us, its user and the token must do. Returns why
 * the peer is refused, logged, or nothing for the stub.
 */
QByteArray CommandChannel::refusal(int conn, pid_t child, uid_t user, const QDeadlineTimer &deadline)
{
    struct ucred cred = {};
    socklen_t credLen = sizeof(cred);
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) < 0) {
        return withErrno("getsockopt()");
    }
    const QByteArray who = "(pid " + QByteArray::number(cred.pid) + ", user " + QByteArray::number(cred.uid) + ")";
    const bool rightUser = cred.uid == 0 || cred.uid == user || cred.uid == ::getuid();
    const PeerPlace place = rightUser ? placeInRun(cred.pid, child) : PeerPlace::Outside;
    if (place == PeerPlace::Outside) {
        qCWarning(VELTOSU_LOG) << "Refused a process outside the run on the stub's channel: pid" << cred.pid << "user"
                               << cred.uid;
        return "a process outside the run " + who + " connected to the stub's channel";
    }
    if (place == PeerPlace::Unseen) {
        qCDebug(VELTOSU_LOG) << "The process tree of the stub's channel's peer" << cred.pid
                             << "is hidden from us; its user and token decide.";
    }
    char buf[maxTokenLine + 1];
    int have = 0;
    while (have < int(sizeof(buf)) && (have == 0 || buf[have - 1] != '\n')) {
        if (PtyProcess::waitMS(conn, int(qBound<qint64>(0, deadline.remainingTime(), 100))) <= 0) {
            if (deadline.hasExpired()) {
                break;
            }
            continue;
        }
        ssize_t n;
        EINTR_LOOP(n, ::read(conn, buf + have, sizeof(buf) - size_t(have)));
        if (n <= 0) {
            break;
        }
        have += int(n);
    }
    QByteArray line;
    appendWiped(line, buf, have);
    wipeBytes(buf, sizeof(buf));
    const bool good = line.endsWith('\n') && tokensMatch(line.left(line.size() - 1), m_token);
    wipe(line);
    if (!good) {
        qCWarning(VELTOSU_LOG) << "Refused a wrong token on the stub's channel from pid" << cred.pid << "user"
                               << cred.uid;
        return "the stub's channel was given a wrong token by " + who;
    }
    return QByteArray();
}

// Three bytes, '1' for each descriptor that goes along, and those descriptors.
bool CommandChannel::send(int conn)
{
    char slots[3];
    int fds[3];
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        slots[i] = m_give[i] >= 0 ? '1' : '0';
        if (m_give[i] >= 0) {
            fds[count++] = m_give[i];
        }
    }
    union {
        struct cmsghdr header;
        char buf[CMSG_SPACE(sizeof(fds))];
    } control = {};
    struct iovec iov = {slots, sizeof(slots)};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(count));
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(count));
    ssize_t n;
    EINTR_LOOP(n, ::sendmsg(conn, &msg, MSG_NOSIGNAL));
    return n == ssize_t(sizeof(slots));
}

// The far ends of our pipes are the command's now, or of nobody.
void CommandChannel::closeGiven()
{
    for (int i = 0; i < 3; ++i) {
        if (m_ownGive[i] && m_give[i] >= 0) {
            ::close(m_give[i]);
            m_ownGive[i] = false;
        }
    }
}

void CommandChannel::closeEnd(Slot slot)
{
    if (m_ours[slot] >= 0) {
        ::close(m_ours[slot]);
        m_ours[slot] = -1;
    }
}

}
}
