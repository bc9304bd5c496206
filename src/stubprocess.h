// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_STUBPROCESS_H
#define VELTOSU_STUBPROCESS_H

#include <QByteArray>
#include <QList>

#include <functional>

#include "passwordrequest.h"
#include "ptyprocess.h"
#include "veltosu_export.h"

namespace VeltoSu {

namespace VeltoSuPrivate {
class VeltoCookie;
class PeerReader;
}

class StubProcessPrivate;

VELTOSU_EXPORT QByteArray shellQuote(const QByteArray &word);
VELTOSU_EXPORT QByteArray shellQuote(const QList<QByteArray> &words);

/**
 * Holds what the far side of an identity switch needs (the command, target
 * user, priority, scheduler, X-only flag, display credentials, the caller's
 * Wayland socket, locale and search path) and hands it to the stub program
 * veltosu_stub by answering its requests.
 *
 * The front-ends SuProcess and SshProcess derive from it: they start the
 * super-user command or ssh with the stub as the program to run, deal with
 * the password prompt, and then call converseStub().
 *
 * The command's exit status is the child's, collected by its process id.
 * In a program that ignores SIGCHLD (or sets SA_NOCLDWAIT), which has the
 * kernel drop every exit status, the front-ends start nothing and fail
 * with ConversationFailed, saying so in failureText(). A program that
 * collects all its children itself (waitpid(-1)) may take the child first:
 * that run fails with ConversationFailed ("... was collected elsewhere in
 * this program"), never with a made-up status.
 */
class VELTOSU_EXPORT StubProcess : public PtyProcess
{
public:
    /** The scheduler for the command (setScheduler()). */
    enum Scheduler {
        SchedNormal = 0,
        SchedRealtime = 1,
    };

    /**
     * Why the last exec() did not run the command to its end. NoFailure
     * means that the command ran and exec() returned its exit status (or a
     * check succeeded).
     */
    enum Failure {
        NoFailure = 0,
        PasswordRefused, // the peer refused the password
        PasswordNeeded, // a password prompt came and no password was given
        NotAllowed, // sudoers, doas rules, su's group rules
        AccountUnusable, // no login shell, locked, expired password
        UnknownUser, // the target user does not exist
        CommandNotFound, // the super-user command or ssh cannot be started
        StubNotFound, // the stub is missing or cannot be run on the far side
        HostUnreachable, // ssh could not reach the host, or was refused
        HostKeyRefused, // the host's key does not match the one recorded
        ConversationFailed, // anything else that ended the conversation
        TimedOut, // the conversation outlasted its time limit
        Cancelled, // cancel() was called
        KeptStubGone, // the kept stub had gone before it took the command (SuProcess::runKept())
    };

    /**
     * Answers a prompt that the password given to exec() does not answer:
     * the password prompt when exec() was given none, and every further
     * question before the command runs (a one-time code after the
     * password, the next host's password, a question of the far side's
     * PAM), each with its own prompt. Returns the answer (a NUL-terminated
     * string that stays valid until exec() returns), or nullptr to answer
     * nothing. Called on the thread that runs exec(), at most
     * eight times a run. With erase mode on (setErase())
     * the answer is overwritten with zero bytes as soon as it has been
     * written to the peer.
     */
    using PasswordCallback = std::function<const char *(const QByteArray &prompt)>;

    /**
     * The same with the whole request, which also tells whether the peer
     * reads the answer with echo on (PasswordRequest::echo()): called again,
     * with PasswordRequest::previousFailed() set, when the peer refuses the
     * answer and asks anew (sudo after "Sorry, try again.", ssh after
     * "Permission denied, please try again.", or the same prompt once
     * more), up to the peer's own number of tries; nullptr then ends the
     * run with PasswordRefused.
     */
    using PasswordRequestCallback = std::function<const char *(const PasswordRequest &request)>;

    StubProcess();
    ~StubProcess() override;

    void setCommand(const QByteArray &command);
    void setProgram(const QByteArray &program);
    void setArguments(const QList<QByteArray> &arguments);
    void setUser(const QByteArray &user);
    void setXOnly(bool xonly);
    void setPriority(int prio);
    void setScheduler(int sched);

    void setPasswordCallback(PasswordCallback callback);
    void setPasswordCallback(PasswordRequestCallback callback);
    void setStartedCallback(std::function<void()> callback);
    void setTimeout(int ms);
    int timeout() const;

    Failure failure() const;
    bool hasReachedCommand() const;
    QByteArray failureText() const;

protected:
    explicit StubProcess(StubProcessPrivate &dd);

    int converseStub(int check);
    int answerStub(int check, VeltoSuPrivate::PeerReader &reader);
    void setFailure(Failure failure, const QByteArray &text = QByteArray());

    // What both front-ends do alike around their conversation.
    void beginRun();
    int endRun(int result, Failure failure, const QByteArray &text = QByteArray());
    void endChild();
    int waitForCommand(const QByteArray &peer);
    void stopStub(int check);
    Failure stubFailure(int converseResult) const;
    void erasePassword(const char *password);

    void virtual_hook(int id, void *data) override;
    virtual QByteArray display();
    virtual QByteArray displayAuth();

    bool m_XOnly;
    int m_priority;
    int m_scheduler;
    QByteArray m_command;
    QByteArray m_user;
    VeltoSuPrivate::VeltoCookie *m_cookie;

private:
    Q_DISABLE_COPY(StubProcess)

    void writeString(const QByteArray &str);

    void *m_reserved = nullptr; // room for later additions without breaking the ABI
};

}

#endif
