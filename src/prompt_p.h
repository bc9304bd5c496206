// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PROMPT_P_H
#define VELTOSU_PROMPT_P_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <functional>

struct termios;

#include "peerreader_p.h"
#include "stubprocess.h"

namespace VeltoSu {

class PtyProcessPrivate;

namespace VeltoSuPrivate {

// What the front-ends share in their talk with su, sudo, doas and ssh.
bool isPasswordPrompt(const QByteArray &line);
// Writes @p password and a newline to the master @p fd of a terminal in the
// mode @p tio (nullptr: not known), each byte that the terminal would act
// on behind its literal-next character. Writes nothing and returns what
// kind of byte stands in the way when the password cannot reach the peer
// unchanged (a carriage return too when @p endsAtReturn); else returns
// nullptr.
const char *writePassword(int fd, const char *password, const struct ::termios *tio, bool endsAtReturn = false);

// The failure that a line of su, sudo, doas, ssh or the far side's shell
// names in the C locale, or NoFailure. @p stub is the stub's path or name.
StubProcess::Failure failureNamedBy(const QByteArray &line, const QByteArray &stub);

// The same, and whether the words only confirm a failure that a line before
// them may have named in more telling words ("Host key verification failed.").
struct Named {
    StubProcess::Failure failure;
    bool confirmsOnly;
};
Named nameIn(const QByteArray &line, const QByteArray &stub);

// What ssh shows of a host key it meets for the first time.
struct HostKeyQuestion {
    QByteArray host; // as ssh names it, such as "[127.0.0.1]:2222"
    QByteArray keyType; // such as "ED25519"
    QByteArray fingerprint; // such as "SHA256:..."
};
// Whether @p text, an unfinished line, is ssh's question whether to go on
// connecting to a host whose key it does not know.
bool isHostKeyQuestion(const QByteArray &text);
HostKeyQuestion hostKeyQuestionIn(const QList<QByteArray> &lines);

/**
 * The talk with su, sudo, doas or ssh up to the stub's greeting: finds each
 * prompt, answers it, and names what went wrong in the peer's own words.
 *
 * A prompt is an unfinished line (no peer ends its prompt with a newline)
 * that is not just the asterisks of password feedback. When echo is already
 * off as it is read and it ends in the peers' shape (one colon, then a
 * space), it is the prompt at once; another that passes isPasswordPrompt()
 * is taken when no more output follows within a short moment (it may be
 * cut after a colon, as in "u@:" of "u@::1's password: "). While echo is still on, a
 * candidate that passes isPasswordPrompt() is taken once no more output
 * follows for a moment and echo has gone off; any other unfinished line is
 * taken when echo goes off with nothing more behind it. One in the peers'
 * shape that stays alone for a second with echo on is a question that the
 * peer reads with echo on (a one-time code shown as it is typed).
 */
class PeerConversation
{
public:
    enum Outcome {
        Greeting, // the stub greeted; its line is back in the input
        Prompt, // a prompt that was not answered; its text is in text()
        Failed, // failure() says why, text() in the peer's words
    };

    PeerConversation(PtyProcess &q, PtyProcessPrivate &d);

    // Lines before the first prompt go here (ssh keeps them).
    std::function<void(const QByteArray &)> onMessage;
    // Decides ssh's question about a host key it meets for the first time:
    // true to go on. Unset: go on.
    std::function<bool(const HostKeyQuestion &)> onHostKey;
    // A prompt that ends so is asked again only after the peer said that
    // the answer was refused (ssh's own password prompt); the same text
    // without those words is the next host's question.
    QByteArray announcedRepeatSuffix;
    // ssh ends an answered prompt with exactly an empty line; su, sudo and
    // doas may echo asterisks there.
    bool emptyLineAfterPassword = false;
    // sudo, doas and ssh read the password up to a newline or a carriage
    // return, whatever the terminal hands over; su reads up to a newline.
    bool passwordEndsAtReturn = false;
    // Erase mode: a password from the callback is overwritten with zero
    // bytes as soon as it has been written to the peer.
    bool eraseCallbackAnswer = false;
    QByteArray stub;

    Outcome converse(const char *password, const StubProcess::PasswordRequestCallback &callback, bool stopAtPrompt);

    StubProcess::Failure failure() const { return m_failure; }
    QByteArray text() const { return m_text; }
    // Whether the password given to converse() went to the peer.
    bool passwordSent() const { return m_passwordSent; }

    // No run asks more: a peer that keeps asking is not answered for ever.
    static constexpr int maxQuestions = 8;

private:
    enum Decision { Yes, NotYet, Stop };

    Outcome fail(StubProcess::Failure failure, const QByteArray &text);
    Outcome failed(PeerReader::Status status);
    void note(const QByteArray &line);
    Decision waitsAt(const QByteArray &candidate, bool *echoOn, PeerReader::Status *stop);
    Decision answerHostKey(PeerReader::Status *stop);
    bool isRepeat(const QByteArray &candidate, const QList<QByteArray> &answeredPrompts) const;

    PtyProcess &q;
    PtyProcessPrivate &d;
    PeerReader m_reader;
    StubProcess::Failure m_failure = StubProcess::NoFailure;
    QByteArray m_text;
    // What the lines since the last answer named, in the peer's words.
    StubProcess::Failure m_named = StubProcess::NoFailure;
    QByteArray m_namedText;
    QList<QByteArray> m_recent; // those lines, for a question about them
    bool m_skipEcho = false; // the next line is an answer read with echo on
    bool m_passwordSent = false;
};

}
}

#endif
