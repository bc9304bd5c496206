// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_JOB_P_H
#define VELTOSU_JOB_P_H

#include <QByteArray>
#include <QList>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "stubprocess.h"

namespace VeltoSu {

class JobPrivate
{
public:
    // Set-up.
    QByteArray user = "root";
    QByteArray command;
    QByteArray host;
    int priority = 50;
    int scheduler = StubProcess::SchedNormal;
    QList<QByteArray> environment;
    int timeoutMs = 0;

    // The run. process is made on the job's thread and used by the worker;
    // both only touch it through its thread-safe calls while the worker runs.
    std::unique_ptr<StubProcess> process;
    std::thread worker;
    QTimer timer;
    bool running = false;

    // Shared with the worker, under lock.
    std::mutex lock;
    std::condition_variable answered;
    QByteArray password; // from setPassword(), until the worker takes it
    QByteArray answer; // the worker's copy for the conversation; wiped at the end
    bool asking = false; // the worker waits for setPassword()
    bool passwordGiven = false;
    bool cancelled = false;
    bool timedOut = false;
    QByteArray output;
    bool outputNotified = false;
    QByteArray input; // written before the run reached the command
    bool inputClosed = false;
    bool inputToProcess = false; // from now on input goes to process at once

    // The outcome, set on the job's thread.
    int exitCode = -1;
    StubProcess::Failure failure = StubProcess::NoFailure;
    QByteArray failureText;
};

}

#endif
