// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "prompt_p.h"

#include "ptyprocess_p.h"
#include "wipe.h"

#include "eintr_p.h"

#include <QElapsedTimer>
#include <QtGlobal>

#include <cctype>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace VeltoSu {
namespace VeltoSuPrivate {

namespace {

using F = StubProcess::Failure;

// What su, sudo, doas and ssh say when they give up, as they say it in the
// C locale that the conversation runs in. The first entry found in a line
// names its failure.
const struct {
    const char *words;
    F failure;
} peerWords[] = {
    {"Authentication failure", StubProcess::PasswordRefused}, // su
    {"Authentication failed", StubProcess::PasswordRefused}, // doas
    {"Sorry, try again.", StubProcess::PasswordRefused}, // sudo
    {"incorrect password attempt", StubProcess::PasswordRefused}, // sudo
    {"Permission denied, please try again.", StubProcess::PasswordRefused}, // ssh
    {": Permission denied (", StubProcess::PasswordRefused}, // ssh giving up
    {"is not in the sudoers file", StubProcess::NotAllowed},
    {"is not allowed to execute", StubProcess::NotAllowed}, // sudo
    {"is not allowed to run sudo", StubProcess::NotAllowed},
    {"doas: Operation not permitted", StubProcess::NotAllowed},
    {"su: Permission denied", StubProcess::NotAllowed}, // su's group rules
    {"This account is currently not available", StubProcess::AccountUnusable}, // nologin
    {"required to change your password", StubProcess::AccountUnusable},
    {"password has expired", StubProcess::AccountUnusable},
    {"Your account has expired", StubProcess::AccountUnusable},
    {"Account or password is expired", StubProcess::AccountUnusable}, // sudo
    {"account validation failure", StubProcess::AccountUnusable}, // sudo, locked
    {"Authentication token is no longer valid", StubProcess::AccountUnusable},
    {"Password change required", StubProcess::AccountUnusable}, // ssh
    {"does not exist or the user entry", StubProcess::UnknownUser}, // su
    {"unknown user", StubProcess::UnknownUser}, // sudo, doas
    {"a password is required", StubProcess::PasswordNeeded}, // sudo -n
    {"Host key verification failed.", StubProcess::HostKeyRefused},
    {"REMOTE HOST IDENTIFICATION HAS CHANGED", StubProcess::HostKeyRefused},
    {"Could not resolve hostname", StubProcess::HostUnreachable},
    {"Connection refused", StubProcess::HostUnreachable},
    {"No route to host", StubProcess::HostUnreachable},
    {"Network is unreachable", StubProcess::HostUnreachable},
    {"Connection timed out", StubProcess::HostUnreachable},
    {"kex_exchange_identification", StubProcess::HostUnreachable},
};

// How a shell or the super-user command says that the stub cannot be run.
const char *const cannotRun[] = {
    "not found",
    "No such file or directory",
    "Permission denied",
    "cannot execute",
};

// The fuzz target of this conversation builds it with waits a tenth as
// long (VELTOSU_PROMPT_SHORT_WAITS), so that it tries many more inputs a
// second; the steps taken are the same.
#ifndef VELTOSU_PROMPT_SHORT_WAITS
constexpr int waitUnitMs = 10;
#else
constexpr int waitUnitMs = 1;
#endif
// Poll step while an unfinished line waits for echo to go off.
constexpr int echoStepMs = waitUnitMs;
// How long a candidate printed with echo on must stand alone.
constexpr int lookAheadMs = 10 * waitUnitMs;
// How long a prompt read with echo off must stand alone when it is not in
// the peers' own shape: it may be cut after a colon ("u@:" of "u@::1's").
constexpr int splitWaitMs = 2 * waitUnitMs;

// The line as the terminal shows it: what follows its last carriage return.
QByteArray shown(const QByteArray &text)
{
    const int cr = text.lastIndexOf('\r');
    return cr < 0 ? text : text.mid(cr + 1);
}

// The shape in which su, sudo, doas and ssh end their prompts: a colon and
// one space. A prompt cut short on its way never ends so (a line that
// goes on after ": " would have a second colon or other text behind it).
bool isSureShape(const QByteArray &text)
{
    return isPasswordPrompt(text) && text.endsWith(": ");
}

// Password feedback: asterisks, and the "\b \b" with which sudo rubs them
// out again once the password is read.
bool onlyStars(const QByteArray &text)
{
    for (const char c : text.trimmed()) {
        if (c != '*' && c != '\b' && c != ' ') {
            return false;
        }
    }
    return true;
}

}

/**
 * Whether @p line is a password prompt: exactly one colon, and nothing but
 * white space after it ("Password: " is one, "a:b" and "a: b:" are not).
 */
bool isPasswordPrompt(const QByteArray &line)
{
    int colon = 0;
    int j = 0;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (c == ':') {
            j = i;
            ++colon;
        } else if (!std::isspace(uchar(c))) {
            ++j;
        }
    }
    return colon == 1 && j < line.size() && line.at(j) == ':';
}

namespace {

// What a terminal in the mode @p tio does with the input byte @p c: nullptr
// for nothing, else the kind of byte that it acts on.
const char *terminalActsOn(uchar c, const struct ::termios &tio)
{
    const auto is = [&](int index) { return tio.c_cc[index] != _POSIX_VDISABLE && c == tio.c_cc[index]; };
    const bool canonical = tio.c_lflag & ICANON;
    const bool extended = tio.c_lflag & IEXTEN;
    if ((tio.c_lflag & ISIG) && (is(VINTR) || is(VQUIT) || is(VSUSP))) {
        return "an interrupt, quit or suspend character";
    }
    if ((tio.c_iflag & IXON) && (is(VSTART) || is(VSTOP))) {
        return "a start or stop (XON/XOFF) character";
    }
    if (c == '\r' && (tio.c_iflag & (ICRNL | IGNCR))) {
        return "a carriage return";
    }
    if (canonical
        && (is(VERASE) || is(VKILL) || is(VEOF) || is(VEOL)
            || (extended && (is(VEOL2) || is(VWERASE) || is(VREPRINT) || is(VLNEXT))))) {
        return "an erase, kill, end-of-file or end-of-line character";
    }
    // A peer that reads without line mode edits the line itself, as sudo
    // does while it echoes asterisks: it takes these as the terminal would.
    if (!canonical && (is(VERASE) || is(VKILL) || is(VEOF))) {
        return "an erase, kill or end-of-file character, which the peer acts on itself without line mode";
    }
    return nullptr;
}

}

/**
 * Writes the password and a newline to @p fd, copying it nowhere. A byte
 * that the terminal's line discipline would act on (XOFF, the interrupt
 * character, erase, end-of-file, a carriage return, ...) goes behind the
 * literal-next character, which a peer reading in line mode gets the byte
 * from unchanged. Where the terminal has none (no line mode), such a byte
 * cannot be sent and nothing is written; nor can a newline, which would end
 * the password early, nor a carriage return where @p endsAtReturn says
 * that the peer ends the password there. Everything is written whole also
 * while the master is non-blocking, as readLine() may have left it; errors
 * are not reported.
 */
const char *writePassword(int fd, const char *password, const struct ::termios *tio, bool endsAtReturn)
{
    // Looking at the password leaves pieces of it in the vector registers.
    const ClearRegistersOnExit clear;
    const size_t size = std::strlen(password);
    const bool literalNext = tio && (tio->c_lflag & ICANON) && (tio->c_lflag & IEXTEN)
        && tio->c_cc[VLNEXT] != _POSIX_VDISABLE;
    for (size_t i = 0; i < size; ++i) {
        if (password[i] == '\n') {
            return "a newline";
        }
        if (password[i] == '\r' && endsAtReturn) {
            return "a carriage return, which ends the password for this peer";
        }
        const char *kind = tio ? terminalActsOn(uchar(password[i]), *tio) : nullptr;
        if (kind && !literalNext) {
            return kind;
        }
    }
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (tio && terminalActsOn(uchar(password[i]), *tio)) {
            writeAll(fd, password + start, i - start);
            writeAll(fd, reinterpret_cast<const char *>(&tio->c_cc[VLNEXT]), 1);
            start = i;
        }
    }
    writeAll(fd, password + start, size - start);
    writeAll(fd, "\n", 1);
    return nullptr;
}

StubProcess::Failure failureNamedBy(const QByteArray &line, const QByteArray &stub)
{
    if (!stub.isEmpty() && line.contains(stub)) {
        for (const char *words : cannotRun) {
            if (line.contains(words)) {
                return StubProcess::StubNotFound;
            }
        }
    }
    for (const auto &entry : peerWords) {
        if (line.contains(entry.words)) {
            return entry.failure;
        }
    }
    return StubProcess::NoFailure;
}

PeerReader::PeerReader(PtyProcessPrivate &d)
    : d(d)
{
}

bool PeerReader::echoIsOff() const
{
    struct ::termios tio;
    return d.pty && d.pty->tcGetAttr(&tio) && !(tio.c_lflag & ECHO);
}

void PeerReader::dropPartial()
{
    if (d.inputBuffer.indexOf('\n') < 0) {
        d.inputBuffer.clear();
    }
    m_reported = 0;
}

/**
 * Waits up to @p ms (-1: no limit) for output and appends it to the input.
 * Returns Partial when bytes came, else why not.
 */
PeerReader::Status PeerReader::fill(int ms)
{
    const int fd = d.pty ? d.pty->masterFd() : -1;
    if (fd < 0) {
        return Ended;
    }
    for (;;) {
        int timeout = ms;
        if (!d.deadline.isForever()) {
            const qint64 left = d.deadline.remainingTime();
            if (left == 0) {
                return TimedOut;
            }
            if (timeout < 0 || left < timeout) {
                timeout = int(left);
            }
        }
        struct pollfd pfd[2] = {{fd, POLLIN, 0}, {d.cancelFd, POLLIN, 0}};
        const int ret = ::poll(pfd, d.cancelFd >= 0 ? 2 : 1, timeout);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Ended;
        }
        if (ret > 0 && (pfd[1].revents & POLLIN)) {
            return Cancelled;
        }
        if (ret == 0) {
            if (!d.deadline.isForever() && d.deadline.hasExpired()) {
                return TimedOut;
            }
            return Quiet;
        }
        char buf[4096];
        const ssize_t n = readMaster(fd, buf, sizeof(buf));
        if (n > 0) {
            d.inputBuffer.append(buf, int(n));
            return Partial;
        }
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        return Ended; // every writer has closed the terminal
    }
}

PeerReader::Status PeerReader::next(QByteArray *text, int ms)
{
    for (;;) {
        const int nl = d.inputBuffer.indexOf('\n');
        if (nl >= 0) {
            *text = d.inputBuffer.left(nl);
            d.inputBuffer.remove(0, nl + 1);
            m_reported = 0;
            return Line;
        }
        if (d.inputBuffer.size() > m_reported) {
            m_reported = d.inputBuffer.size();
            *text = d.inputBuffer;
            return Partial;
        }
        const Status status = fill(ms);
        if (status != Partial) {
            return status;
        }
    }
}

PeerReader::Status PeerReader::nextLine(QByteArray *line)
{
    for (;;) {
        const Status status = next(line);
        if (status != Partial) {
            return status;
        }
    }
}

PeerReader::Status PeerReader::waitForMore(int ms)
{
    if (d.inputBuffer.size() > m_reported) {
        return Partial;
    }
    return fill(ms);
}

PeerConversation::PeerConversation(PtyProcess &q, PtyProcessPrivate &d)
    : q(q)
    , d(d)
    , m_reader(d)
{
}

PeerConversation::Outcome PeerConversation::fail(StubProcess::Failure failure, const QByteArray &text)
{
    m_failure = failure;
    m_text = text.trimmed();
    return Failed;
}

PeerConversation::Outcome PeerConversation::failed(PeerReader::Status status)
{
    return fail(status == PeerReader::Cancelled ? StubProcess::Cancelled : StubProcess::TimedOut, QByteArray());
}

/**
 * Talks to the peer until the stub greets (Greeting), a prompt comes that is
 * not to be answered (Prompt: @p stopAtPrompt, or no password from
 * @p password or @p callback), or the talk ends otherwise (Failed). A
 * second prompt after the password means that it was refused, unless the
 * peer said otherwise (an expired password wants changing). When the
 * refused password came from @p callback and the peer asks again (it said
 * so, or it repeats its prompt), the callback is asked again for a second
 * try; else, or when it gives none, the talk fails with PasswordRefused.
 */
PeerConversation::Outcome PeerConversation::converse(const char *password,
                                                     const StubProcess::PasswordRequestCallback &callback,
                                                     bool stopAtPrompt)
{
    bool answered = false;
    bool fromCallback = false; // the last answer: asked again after a refusal
    bool firstAfterPassword = false;
    StubProcess::Failure named = StubProcess::NoFailure;
    QByteArray namedText;
    QByteArray lastLine;
    QByteArray lastPrompt;

    for (;;) {
        QByteArray text;
        const PeerReader::Status status = m_reader.next(&text);

        if (status == PeerReader::Ended) {
            if (named != StubProcess::NoFailure) {
                return fail(named, namedText);
            }
            return fail(StubProcess::ConversationFailed, lastLine);
        }
        if (status != PeerReader::Line && status != PeerReader::Partial) {
            return failed(status);
        }

        if (status == PeerReader::Line) {
            if (text.endsWith('\r')) {
                text.chop(1);
            }
            if (firstAfterPassword) {
                firstAfterPassword = false;
                const bool fine = emptyLineAfterPassword ? text.isEmpty() : onlyStars(text);
                if (!fine) {
                    const StubProcess::Failure f = failureNamedBy(text, stub);
                    return fail(f != StubProcess::NoFailure ? f : StubProcess::ConversationFailed, text);
                }
                continue;
            }
            if (text == "veltosu_stub") {
                q.unreadLine(text, true);
                return Greeting;
            }
            const StubProcess::Failure f = failureNamedBy(text, stub);
            if (f != StubProcess::NoFailure) {
                named = f;
                namedText = text;
            }
            if (!text.trimmed().isEmpty()) {
                lastLine = text;
            }
            if (!answered && onMessage) {
                onMessage(text);
            }
            continue;
        }

        // An unfinished line: is the peer waiting at it for a password?
        const QByteArray candidate = shown(text);
        if (candidate.trimmed().isEmpty() || onlyStars(candidate)) {
            continue;
        }
        // A prompt in the peers' own shape (its one colon, then a space),
        // read with echo already off, is certain. One that ends otherwise
        // may be the first piece of a longer one ("u@:" of "u@::1's
        // password: ") and must stand alone a short moment. Anything else
        // is one only if nothing follows it for a while and the peer waits
        // with echo off: a line printed with echo on may just look like a
        // prompt, and one without a colon may still be on its way.
        const bool echoOff = m_reader.echoIsOff();
        if (echoOff && isPasswordPrompt(candidate) && !isSureShape(candidate)) {
            // Likely a prompt, but perhaps only the first piece of one.
            const PeerReader::Status more = m_reader.waitForMore(splitWaitMs);
            if (more == PeerReader::Partial || more == PeerReader::Ended) {
                continue;
            }
            if (more != PeerReader::Quiet) {
                return failed(more);
            }
        } else if (!(echoOff && isSureShape(candidate))) {
            PeerReader::Status more = m_reader.waitForMore(lookAheadMs);
            while (more == PeerReader::Quiet && !m_reader.echoIsOff()) {
                more = m_reader.waitForMore(echoStepMs);
            }
            if (more == PeerReader::Partial || more == PeerReader::Ended) {
                continue; // more output, or the peer is gone: look again
            }
            if (more != PeerReader::Quiet) {
                return failed(more);
            }
        }

        bool secondTry = false;
        if (answered) {
            if (named != StubProcess::NoFailure && named != StubProcess::PasswordRefused) {
                return fail(named, namedText);
            }
            const QByteArray refusal = named != StubProcess::NoFailure ? namedText : lastLine;
            const bool asksAgain = named == StubProcess::PasswordRefused || candidate == lastPrompt;
            if (!fromCallback || !asksAgain) {
                return fail(StubProcess::PasswordRefused, refusal);
            }
            secondTry = true;
            m_text = refusal; // for a refusal that the callback takes as final
        }
        // The prompt as the peer wrote it.
        if (stopAtPrompt) {
            m_text = text;
            return Prompt;
        }
        const char *answer = secondTry ? nullptr : password;
        if (!answer && callback) {
            // The time a person takes to answer is not the peer's silence.
            QElapsedTimer asking;
            asking.start();
            answer = callback(PasswordRequest(text, secondTry));
            if (!d.deadline.isForever()) {
                d.deadline += asking.elapsed();
            }
            fromCallback = true;
        }
        if (!answer && secondTry) {
            return fail(StubProcess::PasswordRefused, m_text);
        }
        if (!answer) {
            m_failure = StubProcess::PasswordNeeded;
            m_text = text;
            return Prompt;
        }
        struct ::termios tio;
        const bool known = d.pty && d.pty->tcGetAttr(&tio);
        if (const char *kind = writePassword(q.fd(), answer, known ? &tio : nullptr, passwordEndsAtReturn)) {
            return fail(StubProcess::ConversationFailed,
                        QByteArray("the password holds ") + kind + " that cannot reach the peer unchanged");
        }
        m_reader.dropPartial();
        answered = true;
        lastPrompt = candidate;
        firstAfterPassword = true;
        named = StubProcess::NoFailure; // what came before was no answer to it
        namedText.clear();
        lastLine.clear();
    }
}

}
}
