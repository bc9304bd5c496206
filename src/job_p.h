// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_JOB_P_H
#define VELTOSU_JOB_P_H

#include <QByteArray>
#include <QList>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "job.h"
#include "passwordrequest.h"
#include "relay_p.h"
#include "stubprocess.h"

namespace VeltoSu {

class VeltosuClient;

// What start() hands to the run: a copy, so that the job may be set up anew meanwhile.
struct JobSetup {
    QByteArray user = "root";
    bool useProgram = false;
    QByteArray program;
    QList<QByteArray> arguments;
    QByteArray command;
    QByteArray workingDirectory;
    QByteArray host;
    int priority = 50;
    int scheduler = StubProcess::SchedNormal;
    QList<QByteArray> environment;
    int keepSeconds = 0;
    bool askAboutHostKeys = false; // hostKeyRequested() has a receiver
    qint64 readBufferSize = VeltoSuPrivate::BoundedOutput::defaultBound;
};

// How a run ended, as the job's thread takes it.
struct JobOutcome {
    Job::Error error = Job::Error::NoError;
    int exitCode = -1;
    QByteArray text;
};

/**
 * One run, shared by the job and the thread that runs it. The thread may
 * outlive the job: the destructor leaves it to end on its own, and from
 * then on nothing is posted to the job. Every member below the set-up is
 * under lock.
 */
class JobRun
{
public:
    JobRun(Job *job, const JobSetup &setup);
    ~JobRun();

    // On the run's thread.
    void run();
    // On the run's thread at its end, or on the job's when none could start.
    void finish(JobOutcome outcome);

    // On the job's thread.
    void cancel(bool timedOut);
    void abandon();
    bool setPassword(const QByteArray &password);
    PasswordRequest request();
    bool decideHostKey(bool accept);
    void write(const QByteArray &data);
    void closeInput();
    QByteArray takeOutput(qint64 maxSize = -1);
    // The command's errors that came apart from its output since the last call.
    QByteArray takeErrors();
    void setReadBufferSize(qint64 size);

private:
    JobOutcome runDirectly(const QByteArray &line);
    JobOutcome runThroughDaemon(const QByteArray &line, bool *ranDirectly);
    JobOutcome daemonAttempt(VeltosuClient &client, const QByteArray &line, int *status);
    const char *ask(const PasswordRequest &request);
    bool askAboutHostKey(const QByteArray &host, const QByteArray &keyType, const QByteArray &fingerprint);
    void takeCommandOutput(const QByteArray &piece);
    void deliver(const QByteArray &output);
    void takeCommandErrors(const QByteArray &piece);
    void relayPipes(int outFd, int errFd, int inFd);
    void wakeRelay();
    JobOutcome outcomeOfCommand(int status);
    void post(std::function<void(Job *)> f);
    void postLocked(std::function<void(Job *)> f);

    const JobSetup m_setup;
    const QByteArray m_marker; // the line the shell prints as the command starts

    std::mutex m_lock;
    std::condition_variable m_answered;
    Job *m_job;
    StubProcess *m_process = nullptr; // while the direct run goes on
    VeltosuClient *m_client = nullptr; // while the run through the daemon goes on
    int m_wakeFd = -1; // wakes the relay of a run through the daemon: input, cancel
    bool m_cancelled = false;
    bool m_timedOut = false;
    bool m_passwordGiven = false;
    PasswordRequest m_request; // the one that waits for setPassword(); null when none does
    QByteArray m_password; // from setPassword(), until the run takes it
    QByteArray m_answer; // the run's copy for the conversation; wiped at once after
    bool m_hostKeyAsked = false; // hostKeyRequested() waits for its answer
    bool m_hostKeyDecided = false;
    bool m_hostKeyAccepted = false;
    VeltoSuPrivate::BoundedOutput m_output; // the command's, until the program reads it
    VeltoSuPrivate::BoundedOutput m_errors; // its errors, where they come apart
    QByteArray m_input; // written before the command runs, or not yet relayed
    bool m_inputClosed = false;
    bool m_inputToProcess = false; // from now on input goes to m_process at once
    bool m_relayEnds = false; // the daemon's run has ended: the relay takes what is left

    // The command's output until the marker line has come, and what it said.
    QByteArray m_beforeStart;
    bool m_started = false;
    bool m_noDirectory = false;
};

class JobPrivate
{
public:
    JobSetup setup;
    int timeoutMs = 0;

    // The run, while one goes on. Changed on the job's thread under
    // runLock, which cancel() takes to read it from any thread.
    std::shared_ptr<JobRun> run;
    std::mutex runLock;
    std::thread worker;
    QTimer timer;
    bool running = false;

    QByteArray output; // what the ended run left for readAllStandardOutput()
    QByteArray errors; // and for readAllStandardError()

    // The outcome, set on the job's thread.
    int exitCode = -1;
    Job::Error error = Job::Error::NoError;
    QByteArray failureText;
};

}

#endif
