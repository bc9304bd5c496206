// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "job.h"
#include "job_p.h"

#include "sshprocess.h"
#include "suprocess.h"
#include "veltosu_debug_p.h"
#include "wipe.h"

#include <QMetaObject>
#include <QPointer>

#include <cstring>

namespace VeltoSu {

Job::Job(QObject *parent)
    : QObject(parent)
    , d(new JobPrivate)
{
    qRegisterMetaType<StubProcess::Failure>("VeltoSu::StubProcess::Failure");
    d->timer.setSingleShot(true);
    connect(&d->timer, &QTimer::timeout, this, [this] {
        {
            std::lock_guard<std::mutex> lock(d->lock);
            d->timedOut = true;
            d->cancelled = true;
        }
        d->answered.notify_all();
        d->process->cancel();
    });
}

/** Cancels a running job and waits until everything it started has ended. */
Job::~Job()
{
    if (d->worker.joinable()) {
        cancel();
        d->worker.join();
    }
    discard(d->password);
    delete d;
}

void Job::setUser(const QByteArray &user)
{
    d->user = user;
}

void Job::setCommand(const QByteArray &command)
{
    d->command = command;
}

/** Runs the command on @p host through ssh; empty (the default): locally. */
void Job::setHost(const QByteArray &host)
{
    d->host = host;
}

void Job::setPriority(int priority)
{
    d->priority = priority;
}

void Job::setScheduler(int scheduler)
{
    d->scheduler = scheduler;
}

/** Entries NAME=value for the super-user command's environment. */
void Job::setEnvironment(const QList<QByteArray> &environment)
{
    d->environment = environment;
}

/**
 * A limit for the whole run, from start() on, in milliseconds; 0 (the
 * default) for none. The time the person takes to answer
 * passwordRequested() counts. A run that outlasts it is cancelled and fails
 * with StubProcess::TimedOut.
 *
 * Apart from it, the conversation up to the stub's greeting has the limit
 * of StubProcess::setTimeout() (2 minutes) for the peer's silence alone:
 * the wait for the password does not count there.
 */
void Job::setTimeout(int msecs)
{
    d->timeoutMs = qMax(0, msecs);
}

bool Job::isRunning() const
{
    return d->running;
}

/**
 * Starts the run and returns at once. A job runs once; a second start()
 * while it runs is a mistake and is ignored.
 */
void Job::start()
{
    if (d->running) {
        qCWarning(VELTOSU_LOG) << "Job::start() while the job runs; ignored.";
        return;
    }
    if (d->worker.joinable()) {
        d->worker.join(); // the last run's thread has finished its work
    }
    d->running = true;
    d->exitCode = -1;
    d->failure = StubProcess::NoFailure;
    d->failureText.clear();
    {
        std::lock_guard<std::mutex> lock(d->lock);
        d->cancelled = d->timedOut = d->passwordGiven = d->outputNotified = false;
        d->inputClosed = d->inputToProcess = false;
        d->output.clear();
        d->input.clear();
    }

    const bool ssh = !d->host.isEmpty();
    if (ssh) {
        d->process.reset(new SshProcess(d->host, d->user, d->command));
    } else {
        d->process.reset(new SuProcess(d->user, d->command));
    }
    StubProcess *const process = d->process.get();
    process->setPriority(d->priority);
    process->setScheduler(d->scheduler);
    process->setEnvironment(d->environment);
    process->setErase(false);

    // Called on the worker when a prompt comes: passwordRequested() goes out
    // on the job's thread and the worker waits for setPassword() or
    // cancel() (which the destructor calls too). The conversation asks once
    // per run; a refused password ends it with PasswordRefused.
    process->setPasswordCallback([this](const QByteArray &prompt) -> const char * {
        std::unique_lock<std::mutex> lock(d->lock);
        if (d->cancelled) {
            return nullptr;
        }
        d->passwordGiven = false;
        d->asking = true;
        QMetaObject::invokeMethod(this, [this, prompt] { Q_EMIT passwordRequested(prompt); },
                                  Qt::QueuedConnection);
        d->answered.wait(lock, [this] { return d->passwordGiven || d->cancelled; });
        d->asking = false;
        if (d->cancelled) {
            return nullptr;
        }
        // The worker's own copy: a second setPassword() cannot pull it away
        // while the conversation sends it.
        discard(d->answer);
        d->answer = d->password;
        d->answer.detach();
        discard(d->password);
        return d->answer.constData();
    });

    // Only the command's output, never the conversation's, reaches the sink.
    process->setOutputSink([this](const QByteArray &piece) {
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(d->lock);
            d->output += piece;
            notify = !d->outputNotified;
            d->outputNotified = true;
        }
        if (notify) {
            QMetaObject::invokeMethod(this, [this] { Q_EMIT readyReadStandardOutput(); }, Qt::QueuedConnection);
        }
    });

    d->worker = std::thread([this, process, ssh] {
        {
            std::lock_guard<std::mutex> lock(d->lock);
            process->writeInput(d->input);
            discard(d->input);
            if (d->inputClosed) {
                process->closeInput();
            }
            d->inputToProcess = true;
        }

        const int result = ssh ? static_cast<SshProcess *>(process)->exec(nullptr)
                               : static_cast<SuProcess *>(process)->exec(nullptr);
        StubProcess::Failure failure = process->failure();
        const QByteArray text = process->failureText();
        {
            std::lock_guard<std::mutex> lock(d->lock);
            discard(d->answer);
            discard(d->password);
            if (d->timedOut) {
                failure = StubProcess::TimedOut;
            } else if (d->cancelled) {
                failure = StubProcess::Cancelled;
            }
        }
        if (failure == StubProcess::NoFailure && result < 0) {
            failure = StubProcess::ConversationFailed; // never a failure passed off as an exit status
        }
        // What the conversation left of the password below this frame.
        scrubStack();
        QMetaObject::invokeMethod(this, [this, result, failure, text] {
            if (d->worker.joinable()) {
                d->worker.join();
            }
            d->timer.stop();
            d->running = false;
            d->process.reset();
            if (failure == StubProcess::NoFailure) {
                d->exitCode = result;
                Q_EMIT finished(result);
            } else {
                d->failure = failure;
                d->failureText = text;
                Q_EMIT failed(failure, text);
            }
        }, Qt::QueuedConnection);
    });

    if (d->timeoutMs > 0) {
        d->timer.start(d->timeoutMs);
    }
}

/**
 * Answers passwordRequested(). The job keeps a copy of the password only
 * while the conversation sends it, and wipes it at the latest when the run
 * ends. Called while no password is asked for, it keeps nothing.
 */
void Job::setPassword(const QByteArray &password)
{
    {
        std::lock_guard<std::mutex> lock(d->lock);
        if (!d->asking) {
            return;
        }
        discard(d->password);
        d->password = password;
        d->password.detach();
        clearRegisters(); // the copy went through them
        d->passwordGiven = true;
    }
    d->answered.notify_all();
}

/**
 * Ends the run at whatever stage it is: the whole chain (super-user
 * command, stub, command) is ended and collected, then failed() comes with
 * StubProcess::Cancelled.
 */
void Job::cancel()
{
    if (!d->running) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d->lock);
        d->cancelled = true;
    }
    d->answered.notify_all();
    d->process->cancel();
}

/**
 * Queues @p data for the command's input. It is written once the command
 * runs, never to a password prompt; before start() it is dropped.
 */
void Job::write(const QByteArray &data)
{
    if (!d->process || !d->running) {
        qCWarning(VELTOSU_LOG) << "Job::write() without a running job; the bytes are dropped.";
        return;
    }
    std::lock_guard<std::mutex> lock(d->lock);
    if (d->inputToProcess) {
        d->process->writeInput(data);
    } else {
        d->input += data;
    }
}

/** Ends the command's input once the queued bytes are written. */
void Job::closeWriteChannel()
{
    if (!d->process || !d->running) {
        return;
    }
    std::lock_guard<std::mutex> lock(d->lock);
    if (d->inputToProcess) {
        d->process->closeInput();
    } else {
        d->inputClosed = true;
    }
}

/** The output that came since the last call. */
QByteArray Job::readAllStandardOutput()
{
    std::lock_guard<std::mutex> lock(d->lock);
    d->outputNotified = false;
    QByteArray out;
    out.swap(d->output);
    return out;
}

/** The command's exit status after finished(); -1 before and after failed(). */
int Job::exitCode() const
{
    return d->exitCode;
}

StubProcess::Failure Job::failure() const
{
    return d->failure;
}

QByteArray Job::failureText() const
{
    return d->failureText;
}

}

// The meta-object code goes into this object file, so that every library
// built from the object files has it.
#include "moc_job.cpp"
