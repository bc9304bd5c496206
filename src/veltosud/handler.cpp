// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "handler.h"

#include "childend.h"
#include "eintr.h"
#include "lexer.h"
#include "protocol.h"
#include "repo.h"
#include "secrets.h"
#include "sessions.h"
#include "stubprocess.h"
#include "veltosud_debug.h"
#include "wipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A command line longer than this (newline included) ends the connection.
constexpr int maxLineLength = 64 * 1024;

// One read from a client takes at most this many bytes.
constexpr int readChunk = 4096;

// Replies that a client has not taken yet wait for it, up to this many
// bytes; a client that lets more pile up is closed.
constexpr int maxPendingReplies = 1024 * 1024;

// A client hands the daemon at most this many descriptors for a command:
// its standard input, output and error.
constexpr int maxPassedFds = 3;

// The highest priority a command may ask for; 50 is normal.
constexpr unsigned int maxPriority = 100;

// The first word of every reply.
enum Reply { Ok, No };

bool takeString(Lexer &lexer, QByteArray *out)
{
    if (lexer.lex() != Lexer::Tok_str) {
        return false;
    }
    *out = lexer.lval();
    return true;
}

bool takeNumber(Lexer &lexer, unsigned int *out)
{
    if (lexer.lex() != Lexer::Tok_num) {
        return false;
    }
    bool ok = false;
    *out = lexer.lval().toUInt(&ok);
    return ok;
}

bool atLineEnd(Lexer &lexer)
{
    return lexer.lex() == '\n';
}

}

bool ConnectionHandler::s_stopRequested = false;
std::vector<ConnectionHandler *> ConnectionHandler::s_all;
std::vector<std::unique_ptr<ChildEnder>> ConnectionHandler::s_orphans;

ConnectionHandler::ConnectionHandler(int fd)
    : SocketSecurity(fd)
    , m_Fd(fd)
{
    s_all.push_back(this);
    if (!peerIsOwnUser()) {
        qCWarning(VELTOSUD_LOG) << "Refused a connection from pid" << peerPid() << "uid" << peerUid();
        m_refused = true;
        respond(No, quote(Protocol::permissionDenied));
        ::shutdown(m_Fd, SHUT_RDWR);
    }
}

ConnectionHandler::~ConnectionHandler()
{
    // A command whose client has gone is ended: nobody waits for it.
    if (m_pid > 0) {
        auto ending = std::make_unique<ChildEnder>(m_pid, ChildEndings::orphanedRun);
        if (!ending->gone()) {
            s_orphans.push_back(std::move(ending));
        }
    }
    if (m_resultFd >= 0) {
        ::close(m_resultFd);
    }
    closeDescriptors();
    forgetSecrets();
    ::close(m_Fd);
    s_all.erase(std::find(s_all.begin(), s_all.end(), this));
}

// Wipes and drops the buffers that may hold a secret. Two of them may
// share one buffer (a password of PASS and the one its EXEC waits with):
// the first lets it go, and the second, its last owner, wipes it.
void ConnectionHandler::forgetSecrets()
{
    for (QByteArray *secret : {&m_Buf, &m_out, &m_Pass, &m_execPass}) {
        discard(*secret);
    }
}

void ConnectionHandler::forgetAllSecrets()
{
    for (ConnectionHandler *h : s_all) {
        h->forgetSecrets();
    }
}

bool ConnectionHandler::stopRequested()
{
    return s_stopRequested;
}

int ConnectionHandler::msUntilOrphansDue()
{
    int soonest = -1;
    for (const auto &orphan : s_orphans) {
        const int due = orphan->msUntilDue();
        if (due >= 0 && (soonest < 0 || due < soonest)) {
            soonest = due;
        }
    }
    return soonest;
}

void ConnectionHandler::endOverdueOrphans()
{
    for (const auto &orphan : s_orphans) {
        orphan->sendDue();
    }
}

void ConnectionHandler::orphanCollected(pid_t pid)
{
    s_orphans.erase(std::remove_if(s_orphans.begin(), s_orphans.end(),
                                   [pid](const std::unique_ptr<ChildEnder> &orphan) { return orphan->pid() == pid; }),
                    s_orphans.end());
}

/*
 * Reads what the client has sent and answers every complete line. Returns
 * 0 while the connection stays open, and -1 once it is finished: the client
 * left or was refused, sent a line that is too long or asked the daemon to
 * stop, or could not be answered.
 */
int ConnectionHandler::handle()
{
    if (m_refused || flush() < 0) {
        return -1;
    }
    const int got = readInput();
    if (got <= 0) {
        return got;
    }
    if (processLines() < 0) {
        return -1;
    }
    if (m_Buf.size() >= maxLineLength) {
        qCWarning(VELTOSUD_LOG) << "A client sent a line longer than" << maxLineLength << "bytes, closing it";
        return refuse(Protocol::lineTooLong);
    }
    return 0;
}

/*
 * Carries out the complete lines in m_Buf, in order. While an EXIT waits
 * for its command, the lines after it wait too, so that the replies keep
 * the order of the commands. Returns 0, or -1 when the connection is to
 * be closed.
 */
int ConnectionHandler::processLines()
{
    for (int nl = m_Buf.indexOf('\n'); nl >= 0 && !m_needExitCode; nl = m_Buf.indexOf('\n')) {
        // The lexer copies the line; this view of the buffer makes no copy.
        const int ret = doCommand(QByteArray::fromRawData(m_Buf.constData(), nl + 1));
        consume(nl + 1);
        if (ret < 0) {
            return -1;
        }
    }
    return 0;
}

/*
 * Appends what one read brings to m_Buf, and keeps the descriptors that
 * came with it for the next EXEC. Returns the number of bytes read, 0 when
 * nothing is there yet, or -1 when the client has gone.
 */
int ConnectionHandler::readInput()
{
    const int room = qMin(readChunk, maxLineLength - m_Buf.size());
    if (m_Buf.capacity() < m_Buf.size() + room) {
        reserveWiped(m_Buf, qMin(2 * m_Buf.capacity() + room, maxLineLength));
    }
    const int old = m_Buf.size();
    m_Buf.resize(old + room);
    iovec iov = {m_Buf.data() + old, size_t(room)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPassedFds)];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    EINTR_LOOP(n, ::recvmsg(m_Fd, &msg, MSG_CMSG_CLOEXEC));
    m_Buf.resize(old + int(qMax<ssize_t>(n, 0)));
    for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            takeDescriptors(c);
        }
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    return n == 0 ? -1 : int(n);
}

// Removes the first n bytes of m_Buf and wipes the bytes it vacates.
void ConnectionHandler::consume(int n)
{
    const int left = m_Buf.size() - n;
    memmove(m_Buf.data(), m_Buf.constData() + n, size_t(left));
    wipeBytes(m_Buf.data() + left, size_t(n));
    m_Buf.resize(left);
}

/*
 * Keeps the first maxPassedFds descriptors that the client sent with
 * @p rights, in place of older ones, and closes the rest: the kernel has
 * put every one of them that fits the control buffer into our table (more
 * than maxPassedFds fit, as the buffer is rounded up).
 */
void ConnectionHandler::takeDescriptors(const cmsghdr *rights)
{
    closeDescriptors();
    const int count = int((rights->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(rights) + sizeof(int) * size_t(i), sizeof(fd));
        if (i < maxPassedFds) {
            m_passedFds[i] = fd;
        } else {
            ::close(fd);
        }
    }
}

void ConnectionHandler::closeDescriptors()
{
    for (int &fd : m_passedFds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

// Sends one refusal line with @p reason; returns -1 to end the connection.
int ConnectionHandler::refuse(const char *reason)
{
    respond(No, quote(reason));
    return -1;
}

/*
 * Queues one reply line, "OK" or "NO", then @p arg after a space when it is
 * not empty, and sends what the client takes now; the rest waits for
 * flush(). Returns 0, or -1 when the client cannot be answered: it has gone,
 * or has left more than maxPendingReplies bytes untaken.
 */
int ConnectionHandler::respond(int ok, const QByteArray &arg)
{
    const int size = m_out.size() + 3 + arg.size() + 1;
    if (size > maxPendingReplies) {
        qCWarning(VELTOSUD_LOG) << "A client does not take its replies, closing it";
        return -1;
    }
    if (m_out.capacity() < size) {
        reserveWiped(m_out, qMin(qMax(2 * m_out.capacity(), size), maxPendingReplies));
    }
    m_out.append(ok == Ok ? Protocol::ok : Protocol::no);
    if (!arg.isEmpty()) {
        m_out.append(' ').append(arg);
    }
    m_out.append('\n');
    return flush();
}

/*
 * Sends as much of the waiting replies as the client takes without
 * blocking, and wipes what went. Returns 0, or -1 when the client has gone.
 */
int ConnectionHandler::flush()
{
    while (!m_out.isEmpty()) {
        ssize_t n;
        EINTR_LOOP(n, ::send(m_Fd, m_out.constData(), size_t(m_out.size()), MSG_NOSIGNAL | MSG_DONTWAIT));
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        const int left = m_out.size() - int(n);
        memmove(m_out.data(), m_out.constData() + n, size_t(left));
        wipeBytes(m_out.data() + left, size_t(n));
        m_out.resize(left);
    }
    return 0;
}

/*
 * Carries out one command line (newline included) and answers it. Returns
 * 0 when the connection stays open, -1 when it is to be closed.
 */
int ConnectionHandler::doCommand(const QByteArray &line)
{
    Lexer lexer(line);
    const int keyword = lexer.lex();
    switch (keyword) {
    case Lexer::Tok_ping:
        return atLineEnd(lexer) ? respond(Ok) : syntaxError();
    case Lexer::Tok_stop:
        if (!atLineEnd(lexer)) {
            return syntaxError();
        }
        s_stopRequested = true;
        respond(Ok);
        return -1;
    case Lexer::Tok_set:
        return doSet(lexer);
    case Lexer::Tok_get:
    case Lexer::Tok_getKeys:
    case Lexer::Tok_chkGroup:
    case Lexer::Tok_delVar:
    case Lexer::Tok_delGroup:
    case Lexer::Tok_delSpecialKey:
        return doLookup(keyword, lexer);
    case Lexer::Tok_pass:
        return doPass(lexer);
    case Lexer::Tok_host:
        return doHost(lexer);
    case Lexer::Tok_prio:
    case Lexer::Tok_sched:
        return doNumber(keyword, lexer);
    case Lexer::Tok_exec:
        return doExec(lexer);
    case Lexer::Tok_delCmd:
        return doDel(lexer);
    case Lexer::Tok_exit:
        return doExit(lexer);
    default:
        return respond(No, quote(Protocol::unknownCommand));
    }
}

int ConnectionHandler::syntaxError()
{
    return respond(No, quote(Protocol::syntaxError));
}

int ConnectionHandler::notFound()
{
    return respond(No, quote(Protocol::notFound));
}

// SET key value timeout group: keeps value under key for timeout seconds.
int ConnectionHandler::doSet(Lexer &lexer)
{
    QByteArray key, value, group;
    unsigned int timeout = 0;
    const bool parsed = takeString(lexer, &key) && takeString(lexer, &value) && takeNumber(lexer, &timeout)
        && takeString(lexer, &group) && atLineEnd(lexer);
    if (!parsed || key.isEmpty() || key.contains(keySeparator)) {
        wipe(value);
        return parsed ? respond(No, quote(Protocol::invalidKey)) : syntaxError();
    }
    repo->add(key, Data_entry{value, group, Repository::expiryAfter(timeout)});
    return respond(Ok);
}

// The commands with one byte-string argument: GET, GETK, CHKG, DELV, DELG, DELS.
int ConnectionHandler::doLookup(int keyword, Lexer &lexer)
{
    QByteArray arg;
    if (!takeString(lexer, &arg) || !atLineEnd(lexer)) {
        return syntaxError();
    }
    switch (keyword) {
    case Lexer::Tok_get: {
        QByteArray value = repo->find(arg);
        if (value.isNull()) {
            return notFound();
        }
        QByteArray quoted = quote(value);
        const int ret = respond(Ok, quoted);
        wipe(quoted);
        return ret;
    }
    case Lexer::Tok_getKeys:
        return respond(Ok, quote(repo->findKeys(arg, keySeparator)));
    case Lexer::Tok_chkGroup:
        return repo->hasGroup(arg) ? respond(Ok) : notFound();
    case Lexer::Tok_delVar:
        return repo->remove(arg) == 0 ? respond(Ok) : notFound();
    case Lexer::Tok_delGroup:
        return repo->removeGroup(arg) == 0 ? respond(Ok) : notFound();
    default:
        return repo->removeSpecialKey(arg) == 0 ? respond(Ok) : notFound();
    }
}

// PASS "password" TIMEOUT: the password for the next EXEC, kept for
// TIMEOUT seconds once it was accepted (0: not kept).
int ConnectionHandler::doPass(Lexer &lexer)
{
    QByteArray pass;
    unsigned int timeout = 0;
    const bool parsed = takeString(lexer, &pass) && takeNumber(lexer, &timeout) && atLineEnd(lexer);
    if (!parsed || pass.size() > PasswordStore::maxPassword || pass.contains('\0')) {
        wipe(pass);
        return parsed ? respond(No, quote(Protocol::invalidPassword)) : syntaxError();
    }
    wipe(m_Pass);
    m_Pass = pass;
    m_Timeout = int(qMin(timeout, unsigned(INT_MAX)));
    return respond(Ok);
}

// HOST "host": the next EXEC runs there through ssh; an empty host: here.
int ConnectionHandler::doHost(Lexer &lexer)
{
    QByteArray host;
    if (!takeString(lexer, &host) || !atLineEnd(lexer)) {
        return syntaxError();
    }
    m_Host = host;
    return respond(Ok);
}

// PRIO n (0 to 100) and SCHD n (0 normal, 1 real-time) for the next EXEC.
int ConnectionHandler::doNumber(int keyword, Lexer &lexer)
{
    unsigned int n = 0;
    if (!takeNumber(lexer, &n) || !atLineEnd(lexer)) {
        return syntaxError();
    }
    if (keyword == Lexer::Tok_prio) {
        if (n > maxPriority) {
            return respond(No, quote(Protocol::invalidPriority));
        }
        m_Priority = int(n);
    } else {
        if (n > VeltoSu::StubProcess::SchedRealtime) {
            return respond(No, quote(Protocol::invalidScheduler));
        }
        m_Scheduler = int(n);
    }
    return respond(Ok);
}

QByteArray ConnectionHandler::makeKey(const ExecRequest &req) const
{
    return PasswordStore::makeKey(req.host, exec_password_user(req), exec_password_command(req));
}

/*
 * EXEC "command" "user" ["options" [env entries...]]: starts the command
 * in a child of the daemon, with the password of PASS or the one kept for
 * the same host, user and super-user command, and answers at once; EXIT
 * gives the outcome. The one option is "check": the password is only
 * checked (and kept as after a run), the command is not run and may be
 * empty.
 */
int ConnectionHandler::doExec(Lexer &lexer)
{
    ExecRequest req;
    QByteArray options;
    if (!takeString(lexer, &req.command) || !takeString(lexer, &req.user)) {
        return syntaxError();
    }
    int tok = lexer.lex();
    if (tok == Lexer::Tok_str) {
        options = lexer.lval();
        for (tok = lexer.lex(); tok == Lexer::Tok_str; tok = lexer.lex()) {
            req.env << lexer.lval();
        }
    }
    if (tok != '\n') {
        return syntaxError();
    }
    if (m_pid > 0) {
        return respond(No, quote(Protocol::busy));
    }
    if (!options.isEmpty() && options != Protocol::checkOption) {
        return respond(No, quote(Protocol::invalidOptions));
    }
    req.check = options == Protocol::checkOption;
    if ((req.command.isEmpty() && !req.check) || req.user.isEmpty()) {
        return respond(No, quote(Protocol::invalidCommand));
    }
    req.host = m_Host;
    req.priority = m_Priority;
    req.scheduler = m_Scheduler;
    std::copy(std::begin(m_passedFds), std::end(m_passedFds), std::begin(req.stdio));

    m_execKey = makeKey(req);
    const char *password = m_Pass.isNull() ? nullptr : m_Pass.constData();
    m_usedKept = false;
    if (!password && passwords) {
        password = passwords->find(m_execKey);
        m_usedKept = password != nullptr;
    }
    // A run on a host whose password is kept, or is to be, shares its
    // connection for as long as the password is kept.
    m_execShares = false;
    if (!req.host.isEmpty() && passwords && (m_usedKept || (!m_Pass.isNull() && m_Timeout > 0))) {
        req.controlPath = ssh_control_path(m_execKey);
        // At least a second: 0 would keep the connection for ever.
        const unsigned int left = qMax(1U, passwords->secondsLeft(m_execKey));
        req.controlPersist = m_usedKept ? int(qMin(left, unsigned(INT_MAX))) : m_Timeout;
        m_execShares = !req.controlPath.isEmpty();
    }
    int resultFd = -1;
    const pid_t pid = startRun(req, password, &resultFd);
    closeDescriptors(); // the run has its copies

    // The password of PASS waits for the outcome: it is kept only if accepted.
    wipe(m_execPass);
    m_execPass = m_Pass;
    m_Pass = QByteArray();
    m_execTimeout = m_Timeout;
    if (pid < 0) {
        qCWarning(VELTOSUD_LOG) << "Could not start a command:" << strerror(errno);
        discard(m_execPass);
        return respond(No, quote(Protocol::cannotStart));
    }
    adoptRun(pid, resultFd);
    return respond(Ok);
}

namespace {

bool anyTerminal(const int (&fds)[3])
{
    return std::any_of(std::begin(fds), std::end(fds), [](int fd) { return fd >= 0 && ::isatty(fd); });
}

}

/*
 * Starts the run of @p req. Locally, with a password that is or is to be
 * kept, the stub is kept too: the first such run starts its keeper, and a
 * later one with the kept password goes to it while it is idle and its
 * target, priority and scheduler are the run's; any other run is one of
 * its own.
 * A command whose descriptors include a terminal keeps it for the keys
 * that a person types and the output they see, which a kept stub cannot
 * give it.
 */
pid_t ConnectionHandler::startRun(const ExecRequest &req, const char *password, int *resultFd)
{
    const auto forget = &ConnectionHandler::forgetAllSecrets;
    const bool keepable = req.host.isEmpty() && !req.check && passwords
        && (m_usedKept || (!m_Pass.isNull() && m_Timeout > 0)) && !anyTerminal(req.stdio);
    if (!keepable) {
        return start_exec(req, password, resultFd, forget);
    }
    if (const KeptStub *kept = m_usedKept ? idle_kept_stub(m_execKey, req.user, req.priority, req.scheduler) : nullptr) {
        const pid_t pid = start_kept_run(req, password, resultFd, forget, kept->pid, kept->control);
        if (pid > 0) {
            kept_stub_taken(kept->pid, pid);
        }
        return pid;
    }
    if (has_kept_stub(m_execKey)) {
        return start_exec(req, password, resultFd, forget); // it is busy, or runs otherwise
    }
    KeptStub stub;
    const pid_t pid = start_keeping_exec(req, password, resultFd, forget, &stub.pid, &stub.control);
    if (pid > 0) {
        stub.key = m_execKey;
        stub.user = req.user;
        stub.priority = req.priority;
        stub.scheduler = req.scheduler;
        stub.run = pid;
        add_kept_stub(stub);
        m_execShares = true; // a password that is not kept after all takes it along
    }
    return pid;
}

/*
 * Makes @p pid, which reports its outcome on @p resultFd, the run of this
 * connection's EXEC: EXIT waits for it. The handler owns @p resultFd.
 */
void ConnectionHandler::adoptRun(pid_t pid, int resultFd)
{
    if (m_resultFd >= 0) {
        ::close(m_resultFd);
    }
    m_pid = pid;
    m_resultFd = resultFd;
    m_result = ExecResult();
    m_hasExitCode = false;
    m_needExitCode = false;
}

// DEL "command" "user": forgets the passwords kept for this connection's
// host, user and super-user command; an empty user or command matches any.
int ConnectionHandler::doDel(Lexer &lexer)
{
    QByteArray command, user;
    if (!takeString(lexer, &command) || !takeString(lexer, &user) || !atLineEnd(lexer)) {
        return syntaxError();
    }
    const bool removed = passwords && passwords->removeMatching(m_Host, user, command) == 0;
    return removed ? respond(Ok) : notFound();
}

// EXIT: the outcome of the last EXEC, once it has ended.
int ConnectionHandler::doExit(Lexer &lexer)
{
    if (!atLineEnd(lexer)) {
        return syntaxError();
    }
    if (m_hasExitCode) {
        return sendResult();
    }
    if (m_pid > 0) {
        m_needExitCode = true; // answered by sendExitCode()
        return 0;
    }
    return respond(No, quote(Protocol::noCommand));
}

/*
 * Reads the outcome of the ended run and settles its password: one that
 * was refused is dropped from the store, one of PASS that let the command
 * run is kept for its timeout.
 */
void ConnectionHandler::collectResult()
{
    if (m_resultFd < 0) {
        return;
    }
    if (read_exec_result(m_resultFd, &m_result) < 0) {
        unreportedEnd();
    }
    ::close(m_resultFd);
    m_resultFd = -1;

    if (passwords && m_result.kind == ExecResult::Refused) {
        passwords->remove(m_execKey);
    } else if (passwords && m_result.kind == ExecResult::Ran && !m_execPass.isNull() && m_execTimeout > 0) {
        if (passwords->keep(m_execKey, m_execPass, Repository::expiryAfter(unsigned(m_execTimeout))) < 0) {
            qCWarning(VELTOSUD_LOG) << "No room to keep another password";
        }
    }
    // A shared connection outlives no password: one that was not kept
    // (the run failed, or the store was full) takes it along.
    if (m_execShares && m_result.kind != ExecResult::Refused && !(passwords && passwords->find(m_execKey))) {
        end_kept_session(m_execKey);
    }
    m_execShares = false;
    discard(m_execPass);
}

/*
 * The outcome of a run that ended without reporting one. SIGPIPE ended
 * it as it passed the command's output on to a client's descriptor whose
 * reader had gone (`veltosu --keep -- yes | head -1`): that is the end of
 * the command as a shell tells it of a direct run that SIGPIPE ends, 141.
 * Any other end is a failure that says how the run ended.
 */
void ConnectionHandler::unreportedEnd()
{
    m_result = ExecResult();
    if (m_killedBy == SIGPIPE) {
        m_result.kind = ExecResult::Ran;
        m_result.status = m_exitCode;
        return;
    }
    m_result.failure = VeltoSu::StubProcess::ConversationFailed;
    const QByteArray text = m_killedBy
        ? "the run was killed by signal " + QByteArray::number(m_killedBy) + " before it reported"
        : "the run ended with status " + QByteArray::number(m_exitCode) + " before it reported";
    memcpy(m_result.text, text.constData(), size_t(qMin(text.size(), int(sizeof(m_result.text)) - 1)));
}

/*
 * Answers EXIT: "OK n" with the command's exit status; "NO "password
 * refused"", "NO "no password" "prompt"" with the peer's prompt, or "NO
 * "failed" n "text"" with the library's failure reason and the peer's words.
 */
int ConnectionHandler::sendResult()
{
    switch (m_result.kind) {
    case ExecResult::Ran:
        return respond(Ok, QByteArray::number(m_result.status));
    case ExecResult::Refused:
        return respond(No, quote(Protocol::passwordRefused));
    case ExecResult::NoPassword:
        return respond(No, quote(Protocol::noPassword) + ' ' + quote(m_result.text));
    default:
        return respond(No, quote(Protocol::failed) + ' ' + QByteArray::number(Protocol::failedReason(m_result.failure))
                               + ' ' + quote(m_result.text));
    }
}

/*
 * Called by the event loop once it has collected this handler's run, which
 * ended with the wait status @p waitStatus: settles the outcome, and sends
 * it to a client that waits for it in EXIT. The lines that waited behind
 * EXIT are carried out then; an EXEC among them starts a run of its own.
 */
void ConnectionHandler::runEnded(int waitStatus)
{
    m_pid = 0;
    m_killedBy = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    m_exitCode = m_killedBy ? 128 + m_killedBy : WEXITSTATUS(waitStatus);
    m_hasExitCode = true;
    sendExitCode();
}

// Settles the outcome of the ended run, and answers an EXIT that waits.
void ConnectionHandler::sendExitCode()
{
    if (!m_hasExitCode) {
        return;
    }
    collectResult();
    if (!m_needExitCode) {
        return;
    }
    m_needExitCode = false;
    // The lines that waited behind EXIT; a connection that they end is
    // shut down, and the loop then finds it finished.
    if (sendResult() < 0 || processLines() < 0) {
        ::shutdown(m_Fd, SHUT_RDWR);
    }
}
