// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "prompt_p.h"

#include "ptyprocess_p.h"
#include "wipe.h"

#include <QElapsedTimer>
#include <QtGlobal>

#include <cctype>
#include <cstring>
#include <termios.h>
#include <unistd.h> // _POSIX_VDISABLE

namespace VeltoSu {
namespace VeltoSuPrivate {

namespace {

using F = StubProcess::Failure;

// What su, sudo, doas and ssh say when they give up, as they say it in the
// C locale that the conversation runs in. The first entry found in a line
// names its failure. Words that only confirm a failure (confirmsOnly) keep
// the more telling words of a line before them that named it.
const struct {
    const char *words;
    F failure;
    bool confirmsOnly;
} peerWords[] = {
    {"Authentication failure", StubProcess::PasswordRefused, false}, // su
    {"Authentication failed", StubProcess::PasswordRefused, false}, // doas
    {"Sorry, try again.", StubProcess::PasswordRefused, false}, // sudo
    {"incorrect password attempt", StubProcess::PasswordRefused, false}, // sudo
    {"Permission denied, please try again.", StubProcess::PasswordRefused, false}, // ssh
    {": Permission denied (", StubProcess::PasswordRefused, false}, // ssh giving up
    {"Too many authentication failures", StubProcess::PasswordRefused, false}, // sshd
    {"is not in the sudoers file", StubProcess::NotAllowed, false},
    {"is not allowed to execute", StubProcess::NotAllowed, false}, // sudo
    {"is not allowed to run sudo", StubProcess::NotAllowed, false},
    {"doas: Operation not permitted", StubProcess::NotAllowed, false},
    {"su: Permission denied", StubProcess::NotAllowed, false}, // su's group rules
    {"This account is currently not available", StubProcess::AccountUnusable, false}, // nologin
    {"required to change your password", StubProcess::AccountUnusable, false},
    {"password has expired", StubProcess::AccountUnusable, false},
    {"Your account has expired", StubProcess::AccountUnusable, false},
    {"Account or password is expired", StubProcess::AccountUnusable, false}, // sudo
    {"account validation failure", StubProcess::AccountUnusable, false}, // sudo, locked
    {"Authentication token is no longer valid", StubProcess::AccountUnusable, false},
    {"Password change required", StubProcess::AccountUnusable, false}, // ssh
    {"The account is locked due to", StubProcess::AccountUnusable, false}, // pam_faillock, before the prompt
    {"Account locked due to", StubProcess::AccountUnusable, false}, // pam_tally2
    {"Account temporarily locked", StubProcess::AccountUnusable, false}, // pam_tally2 with an unlock time
    {"does not exist or the user entry", StubProcess::UnknownUser, false}, // su
    {"unknown user", StubProcess::UnknownUser, false}, // sudo, doas
    {"a password is required", StubProcess::PasswordNeeded, false}, // sudo -n
    {"and you have requested strict checking", StubProcess::HostKeyRefused, false}, // ssh: unknown or changed key
    {"REMOTE HOST IDENTIFICATION HAS CHANGED", StubProcess::HostKeyRefused, false},
    {"Host key verification failed.", StubProcess::HostKeyRefused, true},
    {"Could not resolve hostname", StubProcess::HostUnreachable, false},
    {"Connection refused", StubProcess::HostUnreachable, false},
    {"No route to host", StubProcess::HostUnreachable, false},
    {"Network is unreachable", StubProcess::HostUnreachable, false},
    {"Connection timed out", StubProcess::HostUnreachable, false},
    {"kex_exchange_identification", StubProcess::HostUnreachable, false},
};

// How ssh ends its question about a host key met for the first time
// (older versions offer no fingerprint).
const char *const hostKeyQuestionEnds[] = {
    "(yes/no/[fingerprint])? ",
    "(yes/no)? ",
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
// How long a question must stand alone with echo on before it is taken for
// one that the peer reads so: a password prompt may be shown well before
// echo goes off on a slow machine.
constexpr int echoOnWaitMs = 100 * waitUnitMs;
// The lines before a question that are kept for what it is about.
constexpr int maxRecentLines = 16;

const QByteArray tooManyQuestions = "the peer asked more than "
    + QByteArray::number(PeerConversation::maxQuestions) + " questions";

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

Named nameIn(const QByteArray &line, const QByteArray &stub)
{
    if (!stub.isEmpty() && line.contains(stub)) {
        for (const char *words : cannotRun) {
            if (line.contains(words)) {
                return {StubProcess::StubNotFound, false};
            }
        }
    }
    for (const auto &entry : peerWords) {
        if (line.contains(entry.words)) {
            return {entry.failure, entry.confirmsOnly};
        }
    }
    return {StubProcess::NoFailure, false};
}

StubProcess::Failure failureNamedBy(const QByteArray &line, const QByteArray &stub)
{
    return nameIn(line, stub).failure;
}

bool isHostKeyQuestion(const QByteArray &text)
{
    for (const char *end : hostKeyQuestionEnds) {
        if (text.endsWith(end) && text.contains("continue connecting")) {
            return true;
        }
    }
    return false;
}

/**
 * What ssh names in the lines before its question about a new host key:
 * "The authenticity of host '[h]:2222 ([127.0.0.1]:2222)' can't be
 * established." and "ED25519 key fingerprint is SHA256:....". A field it
 * does not name stays empty.
 */
HostKeyQuestion hostKeyQuestionIn(const QList<QByteArray> &lines)
{
    static const QByteArray hostStart = "authenticity of host '";
    static const QByteArray fingerprintStart = " key fingerprint is ";
    HostKeyQuestion question;
    for (const QByteArray &line : lines) {
        const int h = line.indexOf(hostStart);
        if (h >= 0) {
            const int from = h + hostStart.size();
            const int quote = line.indexOf('\'', from);
            QByteArray host = line.mid(from, quote < 0 ? -1 : quote - from);
            const int address = host.indexOf(" (");
            question.host = address < 0 ? host : host.left(address);
            question.keyType.clear();
            question.fingerprint.clear();
        }
        const int f = line.indexOf(fingerprintStart);
        if (f >= 0) {
            const QByteArray before = line.left(f).trimmed();
            question.keyType = before.mid(before.lastIndexOf(' ') + 1);
            QByteArray fingerprint = line.mid(f + fingerprintStart.size()).trimmed();
            if (fingerprint.endsWith('.')) {
                fingerprint.chop(1);
            }
            question.fingerprint = fingerprint;
        }
    }
    return question;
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
 * Takes note of what a whole line of the peer names. The words of an
 * account that cannot be used (locked, expired) stand against the refusal
 * that follows them; words that only confirm a failure named before keep
 * the more telling ones.
 */
void PeerConversation::note(const QByteArray &line)
{
    const Named n = nameIn(line, stub);
    if (n.failure == StubProcess::NoFailure) {
        return;
    }
    if (m_named == StubProcess::AccountUnusable && n.failure == StubProcess::PasswordRefused) {
        return;
    }
    if (n.confirmsOnly && m_named == n.failure) {
        return;
    }
    m_named = n.failure;
    m_namedText = line;
}

/**
 * Decides whether the unfinished line @p candidate is a prompt at which the
 * peer waits. A prompt in the peers' own shape (its one colon, then a
 * space), read with echo already off, is certain. One that ends otherwise
 * may be the first piece of a longer one ("u@:" of "u@::1's password: ")
 * and must stand alone a short moment. Anything else is one only if
 * nothing follows it for a while and the peer waits with echo off: a line
 * printed with echo on may just look like a prompt, and one without a
 * colon may still be on its way. A question that the peer reads with echo
 * on (sets @p echoOn) must be in the peers' shape and stand alone longer:
 * su, sudo and ssh show their password prompts a moment before they switch
 * echo off.
 *
 * @return Yes, NotYet (more output came: look again), or Stop (the wait
 *         ended otherwise; @p stop says why)
 */
PeerConversation::Decision PeerConversation::waitsAt(const QByteArray &candidate, bool *echoOn,
                                                     PeerReader::Status *stop)
{
    *echoOn = false;
    const bool echoOff = m_reader.echoIsOff();
    PeerReader::Status more = PeerReader::Quiet;
    if (echoOff && isPasswordPrompt(candidate) && !isSureShape(candidate)) {
        more = m_reader.waitForMore(splitWaitMs);
    } else if (!(echoOff && isSureShape(candidate))) {
        QElapsedTimer quiet;
        quiet.start();
        more = m_reader.waitForMore(lookAheadMs);
        while (more == PeerReader::Quiet && !m_reader.echoIsOff()) {
            if (isSureShape(candidate) && quiet.elapsed() >= echoOnWaitMs) {
                *echoOn = true;
                break;
            }
            more = m_reader.waitForMore(echoStepMs);
        }
    }
    if (more == PeerReader::Partial || more == PeerReader::Ended) {
        return NotYet; // more output, or the peer is gone: look again
    }
    if (more != PeerReader::Quiet) {
        *stop = more;
        return Stop;
    }
    return Yes;
}

/**
 * Asks whoever decides about a host key that ssh meets for the first time
 * (onHostKey, else: go on) and gives ssh the answer, once the question
 * stands alone.
 *
 * @return Yes when answered, NotYet (more output came: look again), or Stop
 *         (the wait ended otherwise; @p stop says why)
 */
PeerConversation::Decision PeerConversation::answerHostKey(PeerReader::Status *stop)
{
    const PeerReader::Status more = m_reader.waitForMore(splitWaitMs);
    if (more == PeerReader::Partial || more == PeerReader::Ended) {
        return NotYet;
    }
    if (more != PeerReader::Quiet) {
        *stop = more;
        return Stop;
    }
    bool accept = true;
    if (onHostKey) {
        // The time a person takes to decide is not the peer's silence.
        QElapsedTimer asking;
        asking.start();
        accept = onHostKey(hostKeyQuestionIn(m_recent));
        if (!d.deadline.isForever()) {
            d.deadline += asking.elapsed();
        }
    }
    const bool echoed = !m_reader.echoIsOff();
    const char *answer = accept ? "yes\n" : "no\n";
    writeAll(q.fd(), answer, std::strlen(answer));
    m_reader.dropPartial();
    m_skipEcho = echoed;
    m_recent.clear();
    return Yes;
}

/**
 * Talks to the peer until the stub greets (Greeting), a prompt comes that is
 * not to be answered (Prompt: @p stopAtPrompt, or no answer from
 * @p password or @p callback), or the talk ends otherwise (Failed).
 *
 * @p password answers the first prompt that is read with echo off, and
 * nothing else. Every other prompt goes to @p callback with its text and
 * echo mode: a one-time code after the password, the password of a second
 * host, a question of the far side's PAM. A prompt after an answer is a
 * refusal of it when the peer says so, or when it asks again what it asked
 * before; the callback is then asked once more (a second try) if the
 * refused answer was its own, else the talk fails with PasswordRefused.
 * Words that name another failure (a locked or expired account, which may
 * come before the first prompt) end the talk at the next prompt. ssh's
 * question about a host key it meets for the first time goes to
 * onHostKey. The talk asks at most maxQuestions questions.
 */
PeerConversation::Outcome PeerConversation::converse(const char *password,
                                                     const StubProcess::PasswordRequestCallback &callback,
                                                     bool stopAtPrompt)
{
    int questions = 0;
    bool answered = false; // a prompt was answered
    bool fromCallback = false; // the last answer came from the callback
    bool firstAfterAnswer = false; // the next line ends the answered prompt's own
    QByteArray lastLine;
    QList<QByteArray> answeredPrompts;

    for (;;) {
        QByteArray text;
        const PeerReader::Status status = m_reader.next(&text);

        if (status == PeerReader::Ended) {
            if (m_named != StubProcess::NoFailure) {
                return fail(m_named, m_namedText);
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
            if (m_skipEcho) {
                m_skipEcho = false; // an answer read with echo on, as it came back: never looked at
                continue;
            }
            if (firstAfterAnswer) {
                firstAfterAnswer = false;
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
            note(text);
            if (!text.trimmed().isEmpty()) {
                lastLine = text;
            }
            m_recent << text;
            if (m_recent.size() > maxRecentLines) {
                m_recent.removeFirst();
            }
            if (!answered && onMessage) {
                onMessage(text);
            }
            continue;
        }

        // An unfinished line: is the peer waiting at it for an answer?
        const QByteArray candidate = shown(text);
        if (candidate.trimmed().isEmpty() || onlyStars(candidate)) {
            continue;
        }
        PeerReader::Status stop = PeerReader::Quiet;
        if (isHostKeyQuestion(candidate)) {
            if (questions >= maxQuestions) {
                return fail(StubProcess::ConversationFailed, tooManyQuestions);
            }
            const Decision decision = answerHostKey(&stop);
            if (decision == Stop) {
                return failed(stop);
            }
            questions += decision == Yes;
            continue;
        }
        bool echoOn = false;
        const Decision decision = waitsAt(candidate, &echoOn, &stop);
        if (decision == NotYet) {
            continue;
        }
        if (decision == Stop) {
            return failed(stop);
        }

        // An account that cannot be used, or a failure named since the last
        // answer, ends the talk here: no answer can help.
        if (m_named == StubProcess::AccountUnusable
            || (answered && m_named != StubProcess::NoFailure && m_named != StubProcess::PasswordRefused)) {
            return fail(m_named, m_namedText);
        }
        const bool repeat = answered && (m_named == StubProcess::PasswordRefused || isRepeat(candidate, answeredPrompts));
        const QByteArray refusal = m_named != StubProcess::NoFailure ? m_namedText : lastLine;
        if (repeat && !fromCallback) {
            return fail(StubProcess::PasswordRefused, refusal);
        }
        if (questions >= maxQuestions) {
            return repeat ? fail(StubProcess::PasswordRefused, refusal)
                          : fail(StubProcess::ConversationFailed, tooManyQuestions);
        }
        // The prompt as the peer wrote it.
        if (stopAtPrompt) {
            m_text = text;
            return Prompt;
        }
        const char *answer = nullptr;
        if (!repeat && !m_passwordSent && password && !echoOn) {
            answer = password;
            m_passwordSent = true;
            fromCallback = false;
        } else if (callback) {
            // The time a person takes to answer is not the peer's silence.
            QElapsedTimer asking;
            asking.start();
            answer = callback(PasswordRequest(text, repeat, echoOn));
            if (!d.deadline.isForever()) {
                d.deadline += asking.elapsed();
            }
            fromCallback = true;
        }
        if (!answer) {
            if (repeat) {
                return fail(StubProcess::PasswordRefused, refusal);
            }
            m_failure = StubProcess::PasswordNeeded;
            m_text = text;
            return Prompt;
        }
        struct ::termios tio;
        const bool known = d.pty && d.pty->tcGetAttr(&tio);
        const char *kind = writePassword(q.fd(), answer, known ? &tio : nullptr, passwordEndsAtReturn);
        if (fromCallback && eraseCallbackAnswer) {
            wipeBytes(const_cast<char *>(answer), std::strlen(answer));
        }
        if (kind) {
            return fail(StubProcess::ConversationFailed,
                        QByteArray("the password holds ") + kind + " that cannot reach the peer unchanged");
        }
        m_reader.dropPartial();
        ++questions;
        answered = true;
        if (repeat) {
            answeredPrompts.clear(); // the peer starts over: what follows is asked anew
        }
        answeredPrompts << candidate;
        // Read with echo on, the answer comes back as a line of its own;
        // else the peer ends the prompt's line.
        m_skipEcho = echoOn;
        firstAfterAnswer = !echoOn;
        m_named = StubProcess::NoFailure; // what came before was no answer to it
        m_namedText.clear();
        m_recent.clear();
        lastLine.clear();
    }
}

/**
 * Whether the prompt @p candidate asks again what was answered before. A
 * prompt that ends in announcedRepeatSuffix is asked again only after the
 * peer said that the answer was refused; the same text without those
 * words is another question (the next host's password on the way).
 */
bool PeerConversation::isRepeat(const QByteArray &candidate, const QList<QByteArray> &answeredPrompts) const
{
    if (!announcedRepeatSuffix.isEmpty() && candidate.endsWith(announcedRepeatSuffix)) {
        return false;
    }
    return answeredPrompts.contains(candidate);
}

}
}
