// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "handler.h"

#include "eintr_p.h"
#include "lexer.h"
#include "repo.h"
#include "veltosud_debug.h"
#include "veltosuclient.h"
#include "wipe.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A command line longer than this (newline included) ends the connection.
constexpr int maxLineLength = 64 * 1024;

// One read from a client takes at most this many bytes.
constexpr int readChunk = 4096;

// How long the daemon waits for a client that does not take its reply.
constexpr int writeTimeoutMs = 1000;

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

// Moves the start of @p msg past the first @p sent bytes of its pieces.
void skipSent(msghdr *msg, size_t sent)
{
    while (sent > 0 && msg->msg_iovlen > 0) {
        iovec &first = msg->msg_iov[0];
        const size_t step = sent < first.iov_len ? sent : first.iov_len;
        first.iov_base = static_cast<char *>(first.iov_base) + step;
        first.iov_len -= step;
        sent -= step;
        if (first.iov_len == 0) {
            ++msg->msg_iov;
            --msg->msg_iovlen;
        }
    }
}

}

bool ConnectionHandler::s_stopRequested = false;

ConnectionHandler::ConnectionHandler(int fd)
    : SocketSecurity(fd)
    , m_Fd(fd)
{
    if (!peerIsOwnUser()) {
        qCWarning(VELTOSUD_LOG) << "Refused a connection from pid" << peerPid() << "uid" << peerUid();
        m_refused = true;
        respond(No, VeltosuClient::escape("permission denied"));
        ::shutdown(m_Fd, SHUT_RDWR);
    }
}

ConnectionHandler::~ConnectionHandler()
{
    wipe(m_Buf);
    ::close(m_Fd);
}

bool ConnectionHandler::stopRequested()
{
    return s_stopRequested;
}

/*
 * Reads what the client has sent and answers every complete line. Returns
 * 0 while the connection stays open, and -1 once it is finished: the client
 * left or was refused, sent a line that is too long or asked the daemon to
 * stop, or could not be answered.
 */
int ConnectionHandler::handle()
{
    if (m_refused) {
        return -1;
    }
    const int got = readInput();
    if (got <= 0) {
        return got;
    }
    for (int nl = m_Buf.indexOf('\n'); nl >= 0; nl = m_Buf.indexOf('\n')) {
        // The lexer copies the line; this view of the buffer makes no copy.
        const int ret = doCommand(QByteArray::fromRawData(m_Buf.constData(), nl + 1));
        consume(nl + 1);
        if (ret < 0) {
            return -1;
        }
    }
    if (m_Buf.size() >= maxLineLength) {
        qCWarning(VELTOSUD_LOG) << "A client sent a line longer than" << maxLineLength << "bytes, closing it";
        return refuse("line too long");
    }
    return 0;
}

/*
 * Appends what one read brings to m_Buf. Returns the number of bytes read,
 * 0 when nothing is there yet, or -1 when the client has gone.
 */
int ConnectionHandler::readInput()
{
    const int room = qMin(readChunk, maxLineLength - m_Buf.size());
    if (m_Buf.capacity() < m_Buf.size() + room) {
        reserveWiped(m_Buf, qMin(2 * m_Buf.capacity() + room, maxLineLength));
    }
    const int old = m_Buf.size();
    m_Buf.resize(old + room);
    ssize_t n;
    EINTR_LOOP(n, ::read(m_Fd, m_Buf.data() + old, size_t(room)));
    m_Buf.resize(old + int(qMax<ssize_t>(n, 0)));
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

// Sends one refusal line with @p reason; returns -1 to end the connection.
int ConnectionHandler::refuse(const char *reason)
{
    respond(No, VeltosuClient::escape(reason));
    return -1;
}

/*
 * Writes one reply line: "OK" or "NO", then @p arg after a space when it is
 * not empty. Returns 0, or -1 when the client does not take it.
 */
int ConnectionHandler::respond(int ok, const QByteArray &arg)
{
    // The pieces go out as they are, so no copy of arg is made.
    char head[] = "OK ";
    if (ok != Ok) {
        memcpy(head, "NO ", 3);
    }
    char newline[] = "\n";
    iovec pieces[] = {
        {head, arg.isEmpty() ? 2u : 3u},
        {const_cast<char *>(arg.constData()), size_t(arg.size())},
        {newline, 1},
    };
    msghdr msg = {};
    msg.msg_iov = pieces;
    msg.msg_iovlen = 3;

    // One deadline for the whole reply: a client that reads it a byte at a
    // time must not hold the loop for longer.
    const QDeadlineTimer deadline(writeTimeoutMs);
    size_t left = pieces[0].iov_len + pieces[1].iov_len + pieces[2].iov_len;
    while (left > 0) {
        ssize_t n;
        EINTR_LOOP(n, ::sendmsg(m_Fd, &msg, MSG_NOSIGNAL));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deadline.hasExpired()) {
            pollfd pfd = {m_Fd, POLLOUT, 0};
            int ready;
            EINTR_LOOP(ready, ::poll(&pfd, 1, int(deadline.remainingTime())));
            if (ready > 0) {
                continue;
            }
        }
        if (n <= 0) {
            return -1;
        }
        left -= size_t(n);
        skipSent(&msg, size_t(n));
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
    case Lexer::Tok_host:
    case Lexer::Tok_prio:
    case Lexer::Tok_sched:
    case Lexer::Tok_exec:
    case Lexer::Tok_delCmd:
    case Lexer::Tok_exit:
        return respond(No, VeltosuClient::escape("not supported"));
    default:
        return respond(No, VeltosuClient::escape("unknown command"));
    }
}

int ConnectionHandler::syntaxError()
{
    return respond(No, VeltosuClient::escape("syntax error"));
}

int ConnectionHandler::notFound()
{
    return respond(No, VeltosuClient::escape("not found"));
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
        return parsed ? respond(No, VeltosuClient::escape("invalid key")) : syntaxError();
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
        QByteArray quoted = VeltosuClient::escape(value);
        const int ret = respond(Ok, quoted);
        wipe(quoted);
        return ret;
    }
    case Lexer::Tok_getKeys:
        return respond(Ok, VeltosuClient::escape(repo->findKeys(arg, keySeparator)));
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

/*
 * Sends the exit code of this handler's command to a client that waits for
 * it, once the event loop has stored it.
 */
void ConnectionHandler::sendExitCode()
{
    if (!m_needExitCode || !m_hasExitCode) {
        return;
    }
    m_needExitCode = false;
    respond(Ok, QByteArray::number(m_exitCode));
}
