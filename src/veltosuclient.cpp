// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosuclient.h"

#include "stubprocess_p.h"

#include "eintr.h"
#include "freshspawn.h"
#include "installdirs_p.h"
#include "lexer.h"
#include "protocol.h"
#include "stubprocess.h"
#include "securesocket.h"
#include "socketpath.h"
#include "wipe.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// How long a client waits for one reply before it gives the daemon up, unless set otherwise.
constexpr int defaultReplyTimeoutMs = 10000;

// The longest reply a client accepts; the daemon's own lines are far shorter.
constexpr int maxReplyLength = 1024 * 1024;

// One read of a reply takes at most this many bytes.
constexpr int readChunk = 4096;

QByteArray number(int n)
{
    return QByteArray::number(n);
}

}

namespace VeltoSu {

class VeltosuClientPrivate
{
public:
    int sockfd = -1;
    QByteArray sock;
    int fds[3] = {-1, -1, -1};
    int failure = 0;
    QByteArray failureText;
    int replyTimeoutMs = defaultReplyTimeoutMs;
    // Readable once cancel() was called; every wait for a reply watches it.
    int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    bool isCancelled() const
    {
        pollfd pfd = {cancelFd, POLLIN, 0};
        return cancelFd >= 0 && ::poll(&pfd, 1, 0) > 0;
    }
};

VeltosuClient::VeltosuClient()
    : d(new VeltosuClientPrivate)
{
    d->sock = veltosudSocketPath();
}

VeltosuClient::~VeltosuClient()
{
    disconnect();
    if (d->cancelFd >= 0) {
        ::close(d->cancelFd);
    }
    delete d;
}

/*
 * Ends what this object waits for, from any thread: a waiting exitCode()
 * returns ExecFailed with failure() Cancelled, its connection is closed
 * (so the daemon ends the command), and every later operation fails.
 */
void VeltosuClient::cancel()
{
    const uint64_t one = 1;
    ssize_t n;
    EINTR_LOOP(n, ::write(d->cancelFd, &one, sizeof(one)));
    Q_UNUSED(n)
}

int VeltosuClient::replyTimeout() const
{
    return d->replyTimeoutMs;
}

/* A limit of 0 or less is refused with a warning; the old one stays. */
void VeltosuClient::setReplyTimeout(int milliseconds)
{
    if (milliseconds <= 0) {
        qWarning("VeltosuClient::setReplyTimeout: the limit must be positive");
        return;
    }
    d->replyTimeoutMs = milliseconds;
}

void VeltosuClient::disconnect()
{
    if (d->sockfd >= 0) {
        ::close(d->sockfd);
        d->sockfd = -1;
    }
}

/*
 * Opens the connection unless it is open. Returns 0, or -1 when no daemon
 * listens on the socket or the one that does belongs to another user.
 */
int VeltosuClient::connect()
{
    if (d->sockfd >= 0) {
        return 0;
    }
    sockaddr_un addr = {};
    if (d->sock.isEmpty() || size_t(d->sock.size()) >= sizeof(addr.sun_path)) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, d->sock.constData(), size_t(d->sock.size()));

    d->sockfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->sockfd < 0) {
        return -1;
    }
    // A daemon that has stopped serving, with its backlog full, would keep
    // connect() and then send() waiting for ever; this bounds both.
    const timeval limit = {d->replyTimeoutMs / 1000, (d->replyTimeoutMs % 1000) * 1000};
    ::setsockopt(d->sockfd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(d->sockfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        disconnect();
        return -1;
    }
    // Passwords go to this peer: it must be our own daemon.
    if (!SocketSecurity(d->sockfd).peerIsOwnUser()) {
        disconnect();
        return -1;
    }
    return 0;
}

/*
 * Reads one reply line, newline included, into @p reply. Returns 0, or -1
 * when the daemon closed the connection, did not send the whole line in
 * time, or sent more than a reply may hold.
 */
int VeltosuClient::readReply(QByteArray *reply, int timeoutMs)
{
    char chunk[readChunk];
    reply->reserve(readChunk);
    // One deadline for the whole reply: a daemon that sends it a byte at a
    // time must not hold the client for longer.
    const QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs));
    while (!reply->endsWith('\n')) {
        pollfd pfd[2] = {{d->sockfd, POLLIN, 0}, {d->cancelFd, POLLIN, 0}};
        int ret;
        EINTR_LOOP(ret, ::poll(pfd, d->cancelFd >= 0 ? 2 : 1, int(deadline.remainingTime())));
        if (ret > 0 && d->cancelFd >= 0 && (pfd[1].revents & POLLIN)) {
            return -1;
        }
        ssize_t n = -1;
        if (ret > 0) {
            EINTR_LOOP(n, ::read(d->sockfd, chunk, sizeof(chunk)));
        }
        if (n <= 0 || reply->size() + n > maxReplyLength) {
            return -1;
        }
        if (reply->capacity() < reply->size() + int(n)) {
            reserveWiped(*reply, 2 * (reply->size() + int(n)));
        }
        reply->append(chunk, int(n));
        wipeBytes(chunk, size_t(n));
    }
    return 0;
}

/*
 * Sends all of @p cmd, with the descriptors of setDescriptors() on its
 * first byte when @p withFds. Returns the number of bytes sent: the size
 * of @p cmd, or less when the connection failed.
 */
ssize_t VeltosuClient::sendAll(const QByteArray &cmd, bool withFds)
{
    // All three go, in order: /dev/null stands in for one not given.
    int fds[3];
    int count = 0;
    int opened[3] = {-1, -1, -1};
    if (withFds && (d->fds[0] >= 0 || d->fds[1] >= 0 || d->fds[2] >= 0)) {
        for (int i = 0; i < 3; ++i) {
            fds[i] = d->fds[i] >= 0 ? d->fds[i] : (opened[i] = ::open("/dev/null", O_RDWR | O_CLOEXEC));
        }
        count = 3;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(fds))] = {};
    ssize_t done = 0;
    while (done < cmd.size()) {
        iovec iov = {const_cast<char *>(cmd.constData()) + done, size_t(cmd.size() - done)};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (done == 0 && count > 0) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(count));
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
            memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(count));
        }
        ssize_t n;
        EINTR_LOOP(n, ::sendmsg(d->sockfd, &msg, MSG_NOSIGNAL));
        if (n <= 0) {
            break;
        }
        done += n;
    }
    for (const int fd : opened) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return done;
}

/*
 * Sends one command line and reads its reply. Returns 0 for an "OK" reply
 * and -1 for a "NO" reply or any failure. The value that an "OK" reply
 * carries goes to @p result, when given.
 */
int VeltosuClient::command(const QByteArray &cmd, QByteArray *result)
{
    QList<QByteArray> args;
    const int ret = request(cmd, &args, d->replyTimeoutMs);
    if (ret == 0 && result && !args.isEmpty()) {
        *result = args.first();
    }
    return ret == 0 ? 0 : -1;
}

/*
 * Sends one command line and reads its reply within @p timeoutMs (-1: no
 * limit). Returns 0 for an "OK" reply, 1 for a "NO" reply, -1 for any
 * failure; the values that the reply carries go to @p args.
 */
int VeltosuClient::request(const QByteArray &cmd, QList<QByteArray> *args, int timeoutMs, bool withFds)
{
    const bool reused = d->sockfd >= 0;
    if (d->isCancelled() || connect() < 0) {
        return -1;
    }
    ssize_t sent = sendAll(cmd, withFds);
    if (sent == 0 && reused) {
        // The daemon of a kept connection has gone and got nothing of this
        // command; the one that listens now (if any) gets it instead.
        disconnect();
        sent = connect() < 0 ? -1 : sendAll(cmd, withFds);
    }
    if (sent < cmd.size()) {
        disconnect();
        return -1;
    }

    QByteArray reply;
    if (readReply(&reply, timeoutMs) < 0) {
        wipe(reply);
        disconnect();
        return -1;
    }

    Lexer lexer(reply);
    wipe(reply);
    int tok = lexer.lex();
    const QByteArray status = tok == Lexer::Tok_str ? lexer.lval() : QByteArray();
    const bool ok = status == Protocol::ok;
    if (!ok && status != Protocol::no) {
        disconnect();
        return -1;
    }
    for (tok = lexer.lex(); tok == Lexer::Tok_str || tok == Lexer::Tok_num; tok = lexer.lex()) {
        args->append(lexer.lval());
    }
    if (tok != '\n') {
        args->clear();
        disconnect();
        return -1;
    }
    return ok ? 0 : 1;
}

/* The quoted form of @p value, as quote() makes it. */
QByteArray VeltosuClient::escape(const QByteArray &value)
{
    return quote(value);
}

QByteArray VeltosuClient::daemonPath()
{
    const QByteArray program = qgetenv("VELTOSUD_PROGRAM");
    return program.isEmpty() ? VeltoSu::internalProgramPath(VeltoSu::InternalProgram::Daemon) : program;
}

/*
 * Starts @p command (one shell command line) as @p user through the
 * daemon, on the host of setHost() or here, with the password of setPass()
 * or the one the daemon keeps. The one option is "check": the password is
 * only checked, and the command is not run (it may be empty). @p env entries
 * are NAME=value. Returns 0 once the command was started (the
 * outcome is exitCode()'s), -1 when the daemon refused or did not answer.
 * The password of setPass() is used by this exec() only.
 */
int VeltosuClient::exec(const QByteArray &command, const QByteArray &user, const QByteArray &options,
                        const QList<QByteArray> &env)
{
    d->failure = 0;
    d->failureText.clear();
    QByteArray cmd = "EXEC " + escape(command) + ' ' + escape(user) + ' ' + escape(options);
    // The command gets our locale, not the daemon's: it goes first, so that
    // the entries of @p env still win.
    const QList<QByteArray> entries = VeltoSu::VeltoSuPrivate::callerLocale(env) + env;
    for (const QByteArray &entry : entries) {
        cmd += ' ' + escape(entry);
    }
    QList<QByteArray> args;
    return request(cmd + '\n', &args, d->replyTimeoutMs, true) == 0 ? 0 : -1;
}

/*
 * Waits, with no time limit, until the command of the last exec() has
 * ended, and returns its exit status (0 to 255; a command ended by a signal
 * gives 128 + the signal, as shells report it), or an ExecOutcome:
 * ExecPasswordRefused, ExecNoPassword, or ExecFailed when the run could not
 * start or converse, or the daemon went away (failure() and failureText()
 * then say more).
 */
int VeltosuClient::exitCode()
{
    d->failure = VeltoSu::StubProcess::ConversationFailed;
    d->failureText.clear();
    QList<QByteArray> args;
    const int ret = request("EXIT\n", &args, -1);
    bool ok = false;
    const int status = args.value(0).toInt(&ok);
    if (ret == 0 && ok && status >= 0 && status <= 255) {
        d->failure = VeltoSu::StubProcess::NoFailure;
        return status;
    }
    if (ret == 1 && args.value(0) == Protocol::passwordRefused) {
        d->failure = VeltoSu::StubProcess::PasswordRefused;
        return ExecPasswordRefused;
    }
    if (ret == 1 && args.value(0) == Protocol::noPassword) {
        d->failure = VeltoSu::StubProcess::PasswordNeeded;
        d->failureText = args.value(1); // the peer's prompt
        return ExecNoPassword;
    }
    if (ret == 1 && args.value(0) == Protocol::failed && args.size() == 3) {
        const int reason = args.at(1).toInt(&ok);
        d->failure = Protocol::failedReason(ok ? reason : -1);
        d->failureText = args.at(2);
    } else if (ret < 0 && d->isCancelled()) {
        d->failure = VeltoSu::StubProcess::Cancelled;
    } else if (ret < 0) {
        d->failureText = "the daemon went away";
    } else if (ret == 1) {
        d->failureText = args.value(0);
    }
    return ExecFailed;
}

/* Why the last exitCode() was not the command's status: a StubProcess::Failure. */
int VeltosuClient::failure() const
{
    return d->failure;
}

/* More on failure(): the peer's own words, or what the daemon said. */
QByteArray VeltosuClient::failureText() const
{
    return d->failureText;
}

/*
 * The next exec() hands these descriptors to the daemon: the command reads
 * @p in and writes its output to @p out and @p err, as in a run of its own.
 * -1 gives it /dev/null. The descriptors stay the caller's.
 */
void VeltosuClient::setDescriptors(int in, int out, int err)
{
    d->fds[0] = in;
    d->fds[1] = out;
    d->fds[2] = err;
}

/*
 * Gives the next exec() @p pass; the daemon keeps it for @p timeout
 * seconds once the command ran with it (0: not kept).
 */
int VeltosuClient::setPass(const char *pass, int timeout)
{
    QByteArray quoted = escape(QByteArray::fromRawData(pass, int(strlen(pass))));
    QByteArray cmd;
    cmd.reserve(quoted.size() + 32);
    cmd.append("PASS ").append(quoted).append(' ').append(number(timeout)).append('\n');
    const int ret = command(cmd);
    wipe(quoted);
    wipe(cmd);
    return ret;
}

int VeltosuClient::setHost(const QByteArray &host)
{
    return command("HOST " + escape(host) + '\n');
}

int VeltosuClient::setPriority(int priority)
{
    return command("PRIO " + number(priority) + '\n');
}

int VeltosuClient::setScheduler(int scheduler)
{
    return command("SCHD " + number(scheduler) + '\n');
}

int VeltosuClient::delCommand(const QByteArray &command, const QByteArray &user)
{
    return this->command("DEL " + escape(command) + ' ' + escape(user) + '\n');
}

/* Keeps @p value under @p key for @p timeout seconds (0: until removed). */
int VeltosuClient::setVar(const QByteArray &key, const QByteArray &value, int timeout, const QByteArray &group)
{
    if (timeout < 0) {
        return -1;
    }
    QByteArray quoted = escape(value);
    QByteArray cmd;
    cmd.reserve(quoted.size() + 4 * key.size() + 4 * group.size() + 32);
    cmd.append("SET ").append(escape(key)).append(' ').append(quoted).append(' ').append(number(timeout));
    cmd.append(' ').append(escape(group)).append('\n');
    const int ret = command(cmd);
    wipe(quoted);
    wipe(cmd);
    return ret;
}

/* The value kept under @p key, or a null byte string when there is none. */
QByteArray VeltosuClient::getVar(const QByteArray &key)
{
    QByteArray result;
    if (command("GET " + escape(key) + '\n', &result) < 0) {
        return QByteArray();
    }
    return result;
}

/* The keys of the variables of @p group; empty when there are none. */
QList<QByteArray> VeltosuClient::getKeys(const QByteArray &group)
{
    QByteArray result;
    if (command("GETK " + escape(group) + '\n', &result) < 0 || result.isEmpty()) {
        return {};
    }
    return result.split(keySeparator);
}

bool VeltosuClient::findGroup(const QByteArray &group)
{
    return command("CHKG " + escape(group) + '\n') == 0;
}

int VeltosuClient::delVar(const QByteArray &key)
{
    return command("DELV " + escape(key) + '\n');
}

/* Removes every variable whose key contains @p special_key. */
int VeltosuClient::delVars(const QByteArray &special_key)
{
    return command("DELS " + escape(special_key) + '\n');
}

int VeltosuClient::delGroup(const QByteArray &group)
{
    return command("DELG " + escape(group) + '\n');
}

/* Returns 0 when the daemon of this user and display answers, else -1. */
int VeltosuClient::ping()
{
    return command("PING\n");
}

/*
 * Ends the daemon. Returns 0 once it has accepted the command and closed
 * the connection (its socket file is gone by then), else -1.
 */
int VeltosuClient::stopServer()
{
    if (command("STOP\n") < 0) {
        return -1;
    }
    char byte;
    pollfd pfd = {d->sockfd, POLLIN, 0};
    int ret;
    EINTR_LOOP(ret, ::poll(&pfd, 1, d->replyTimeoutMs));
    ssize_t n = 0;
    if (ret > 0) {
        EINTR_LOOP(n, ::read(d->sockfd, &byte, 1));
    }
    disconnect();
    return ret > 0 && n == 0 ? 0 : -1;
}

/*
 * Starts the daemon and waits for the starting process, which ends once
 * the socket listens. Returns 0 when the daemon then answers, else -1.
 * The daemon gets the signal dispositions and mask of a fresh process,
 * whatever the caller blocks or ignores.
 */
int VeltosuClient::startServer()
{
    disconnect();
    const QByteArray program = daemonPath();
    char *const argv[] = {const_cast<char *>(program.constData()), nullptr};
    pid_t pid;
    if (spawnFresh(&pid, program.constData(), false, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    pid_t ret;
    EINTR_LOOP(ret, ::waitpid(pid, &status, 0));
    if (ret != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return ping();
}

/* Whether the daemon program carries the set-group-id bit. */
bool VeltosuClient::isServerSGID()
{
    struct stat st;
    return ::stat(daemonPath().constData(), &st) == 0 && (st.st_mode & S_ISGID);
}

}
