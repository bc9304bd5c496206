// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_JOB_H
#define VELTOSU_JOB_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "passwordrequest.h"
#include "stubprocess.h"
#include "veltosu_export.h"

namespace VeltoSu {

class JobPrivate;

/**
 * Runs one command as another user, or on another host, without blocking
 * the event loop: the asynchronous form of SuProcess and SshProcess, used
 * much as QProcess is.
 *
 * Set it up (a program with its arguments, or one shell command line; the
 * user, a working directory, a host), then start(); it returns at once.
 * passwordRequested() comes only when the super-user command or ssh really
 * asks; answer with setPassword() or cancel(). When the peer refuses the
 * password and asks again, as sudo does, passwordRequested() comes again
 * with previousFailed set, in the same run; the run fails with
 * Error::PasswordRefused only once the peer gives up. Each further question
 * before the command runs (a one-time code, the next host's password)
 * comes as a passwordRequested() of its own. On another host, ssh may ask
 * about a host key it meets for the first time: hostKeyRequested().
 * started() tells that the command runs; its output arrives through
 * readyReadStandardOutput() and readAllStandardOutput(), its errors
 * through readyReadStandardError() and readAllStandardError() where they
 * come apart (see there), and write() and closeWriteChannel() feed its
 * input. The job holds at most
 * readBufferSize() of output that the program has not read (1 MiB unless
 * setReadBufferSize() says otherwise): past it, the command waits for the
 * program to read, as a command writing into a full pipe does, rather than
 * memory grows. The run ends with exactly one of finished() (the command
 * ran; its exit status) or failed() (why it did not run to its end, never
 * with a password in the text).
 *
 * With setKeepPassword(), the run goes through the session's credential
 * daemon, veltosud, which keeps an accepted password for a while: a
 * program that runs several commands asks the person once.
 *
 * The conversation runs on a thread of its own, started for each run: the
 * conversations of SuProcess and SshProcess block, and their behaviour
 * against the real su, sudo, doas and ssh is what this class relies on,
 * so it drives exactly those rather than a second, event-driven copy of
 * them. Nothing blocks the thread the job lives in: not start(), which
 * leaves the configuration, the X credentials and the daemon to the run's
 * thread, and not the destructor. The signals come on the job's thread,
 * through its event loop. A job belongs to the thread it lives in: call
 * its functions there, except cancel(), which any thread may call while
 * the job exists. The program must not ignore SIGCHLD nor collect every
 * child itself (see StubProcess): the command's status would be lost, and
 * the run fails with Error::ConversationFailed, saying why.
 *
 * A minimal use:
 * @code
 * auto *job = new VeltoSu::Job(this);
 * job->setProgram("systemctl");
 * job->setArguments({"restart", "cups"});
 * connect(job, &VeltoSu::Job::passwordRequested, this, [job](const QByteArray &prompt, bool previousFailed) {
 *     job->setPassword(askThePassword(prompt, previousFailed)); // or job->cancel()
 * });
 * connect(job, &VeltoSu::Job::finished, this, [](int status) {});
 * connect(job, &VeltoSu::Job::failed, this, [job](VeltoSu::Job::Error) { showError(job->errorString()); });
 * job->start();
 * @endcode
 */
class VELTOSU_EXPORT Job : public QObject
{
    Q_OBJECT

public:
    /** Why a run did not run the command to its end; see error(). */
    enum class Error {
        NoError = 0, ///< the command ran, or the job has not ended yet
        PasswordRefused, ///< the peer refused the password, and gave up asking
        PasswordNeeded, ///< a password was asked for and none could be given
        NotAllowed, ///< sudoers, doas rules or su's group rules do not allow it
        AccountUnusable, ///< no login shell, a locked account, an expired password
        UnknownUser, ///< the target user does not exist
        CommandNotFound, ///< the super-user command or ssh cannot be started
        StubNotFound, ///< the stub program is missing or cannot run on the far side
        HostUnreachable, ///< ssh could not reach the host, or was refused
        HostKeyRefused, ///< the host's key does not match the one recorded
        ConversationFailed, ///< anything else that ended the run before the command
        TimedOut, ///< the run outlasted setTimeout()
        Cancelled, ///< cancel() was called
        WorkingDirectoryUnusable, ///< the folder of setWorkingDirectory() cannot be entered there
    };
    Q_ENUM(Error)

    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    void setUser(const QByteArray &user);
    void setProgram(const QByteArray &program);
    void setArguments(const QList<QByteArray> &arguments);
    void setCommand(const QByteArray &command);
    void setWorkingDirectory(const QByteArray &directory);
    void setHost(const QByteArray &host);
    void setPriority(int priority);
    void setScheduler(int scheduler);
    void setEnvironment(const QList<QByteArray> &environment);
    void setTimeout(int msecs);
    void setKeepPassword(int seconds);

    void start();
    bool isRunning() const;

    PasswordRequest passwordRequest() const;
    void setPassword(const QByteArray &password);
    void acceptHostKey();
    void refuseHostKey();
    void cancel();

    void write(const QByteArray &data);
    void closeWriteChannel();
    QByteArray readAllStandardOutput();
    QByteArray readAllStandardError();
    QByteArray readStandardOutput(qint64 maxSize);
    void setReadBufferSize(qint64 size);
    qint64 readBufferSize() const;

    int exitCode() const;
    Error error() const;
    QString errorString() const;
    QByteArray failureText() const;

Q_SIGNALS:
    /**
     * The super-user command or ssh asks for a password, or for another
     * answer after it (a one-time code, the next host's password, a
     * question of the far side's PAM), each with its own prompt: answer
     * with setPassword(), or cancel(). passwordRequest() holds the whole
     * request meanwhile, with whether the peer reads the answer with echo
     * on (PasswordRequest::echo()): a field for it may show what is typed.
     *
     * @param prompt          the prompt as the peer wrote it
     * @param previousFailed  whether the peer refused the last password and
     *                        asks again
     */
    void passwordRequested(const QByteArray &prompt, bool previousFailed);

    /**
     * ssh meets the host's key for the first time and the person's ssh
     * configuration leaves the decision to a question: answer with
     * acceptHostKey() (ssh records the key), refuseHostKey() or cancel().
     * Show the fingerprint, for the person to compare with the one the
     * host's owner gave. Without a connection to this signal the key is
     * accepted, as ssh does with StrictHostKeyChecking accept-new; a run
     * through the credential daemon (setKeepPassword()) leaves the
     * decision to ssh's configuration in the same way.
     *
     * @param host         the host as ssh names it, such as "[192.0.2.7]:2222"
     * @param keyType      the key's type, such as "ED25519"
     * @param fingerprint  its fingerprint, such as "SHA256:..."
     */
    void hostKeyRequested(const QByteArray &host, const QByteArray &keyType, const QByteArray &fingerprint);

    /** The command runs: the conversation is over and the password, if one was asked, taken. */
    void started();

    /**
     * Output of the command has come; readAllStandardOutput() takes it.
     * It comes again once more output comes after a read.
     */
    void readyReadStandardOutput();

    /** Errors of the command have come apart from its output; readAllStandardError() takes them. */
    void readyReadStandardError();

    /**
     * The command ran to its end.
     *
     * @param exitCode  its exit status, 0 to 255 (128 + the signal for a
     *                  command that a signal ended)
     */
    void finished(int exitCode);

    /**
     * The run ended before the command did, or without running it.
     *
     * @param error  why; errorString() says it in words
     * @param text   the peer's own words about it, as failureText(); never
     *               a password
     */
    void failed(VeltoSu::Job::Error error, const QByteArray &text);

private:
    Q_DISABLE_COPY(Job)
    friend class JobRun;

    JobPrivate *const d;
};

}

#endif
