// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_JOB_H
#define VELTOSU_JOB_H

#include <QByteArray>
#include <QList>
#include <QObject>

#include "stubprocess.h"
#include "veltosu_export.h"

namespace VeltoSu {

class JobPrivate;

/**
 * Runs one command as another user, or on another host, without blocking
 * the event loop: the asynchronous form of SuProcess and SshProcess.
 *
 * Set it up, then start(); it returns at once. passwordRequested() comes
 * only when the super-user command or ssh really asks, at most once a run;
 * answer with setPassword() or cancel(). A refused password ends the run
 * with failed(StubProcess::PasswordRefused); to try again, start() anew. The command's output arrives through
 * readyReadStandardOutput() and readAllStandardOutput(); write() and
 * closeWriteChannel() feed its input. The run ends with exactly one of
 * finished() (the command ran; its exit status) or failed() (why it did
 * not run to its end, never with a password in the text).
 *
 * The conversation runs on a thread of its own, started for each run: the
 * conversations of SuProcess and SshProcess block, and their behaviour
 * against the real su, sudo, doas and ssh is what this class relies on,
 * so it drives exactly those rather than a second, event-driven copy of
 * them. The signals come on the thread the job lives in, through its event
 * loop. cancel(), the time limit and the destructor reach the thread
 * through PtyProcess::cancel(), which every wait of a run watches.
 *
 * Destroying a running job cancels it and waits until the whole chain
 * (super-user command, stub, command) has ended and been collected; no
 * signal comes after that.
 *
 * setTimeout() limits the whole run, the time the person takes to type the
 * password included.
 */
class VELTOSU_EXPORT Job : public QObject
{
    Q_OBJECT

public:
    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    // Set-up, read by start(): as in SuProcess, or SshProcess with a host.
    void setUser(const QByteArray &user);
    void setCommand(const QByteArray &command);
    void setHost(const QByteArray &host);
    void setPriority(int priority);
    void setScheduler(int scheduler);
    void setEnvironment(const QList<QByteArray> &environment);
    void setTimeout(int msecs);

    void start();
    bool isRunning() const;

    void setPassword(const QByteArray &password);
    void cancel();

    void write(const QByteArray &data);
    void closeWriteChannel();
    QByteArray readAllStandardOutput();

    int exitCode() const;
    StubProcess::Failure failure() const;
    QByteArray failureText() const;

Q_SIGNALS:
    void passwordRequested(const QByteArray &prompt);
    void readyReadStandardOutput();
    void finished(int exitCode);
    void failed(VeltoSu::StubProcess::Failure reason, const QByteArray &text);

private:
    Q_DISABLE_COPY(Job)

    JobPrivate *const d;
};

}

Q_DECLARE_METATYPE(VeltoSu::StubProcess::Failure)

#endif
