// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_STUBPROCESS_P_H
#define VELTOSU_STUBPROCESS_P_H

#include "ptyprocess_p.h"
#include "stubprocess.h"

#include <atomic>
#include <csignal>

namespace VeltoSu {

class StubProcessPrivate : public PtyProcessPrivate
{
public:
    StubProcess::PasswordCallback passwordCallback;
    std::function<void()> startedCallback;
    StubProcess::Failure failure = StubProcess::NoFailure;
    QByteArray failureText; // the peer's own words, never a password
    int timeoutMs = 2 * 60 * 1000; // until the stub's greeting; 0: none
    // How the child is asked to end: ssh at its prompt wants SIGTERM first.
    int endSignal = SIGKILL;
    // Set once the stub goes on to run the command; read by signal handlers.
    std::atomic<bool> commandReached{false};
};

}

#endif
