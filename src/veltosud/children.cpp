// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "children.h"

#include "eintr_p.h"
#include "handler.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One pass drains at most this many SIGCHLD bytes; the rest come next pass.
constexpr int sigchldBytesPerPass = 100;

// The handler whose command has the process id @p pid, or null.
ConnectionHandler *ownerOf(pid_t pid, HandlerTable &handler)
{
    for (auto slot = handler.rbegin(); slot != handler.rend(); ++slot) {
        if (*slot && (*slot)->m_pid == pid) {
            return slot->get();
        }
    }
    return nullptr;
}

}

/*
 * Runs when the SIGCHLD pipe is readable: drains it and reaps every child
 * that has ended. The handler that started a child gets its exit status
 * (the status byte: 0 for a child ended by a signal) and sends it on; a
 * child that no handler claims is reaped and forgotten.
 */
void reap_children(int pipeFd, HandlerTable &handler)
{
    char drained[sigchldBytesPerPass + 1];
    ssize_t n;
    EINTR_LOOP(n, ::read(pipeFd, drained, sigchldBytesPerPass));

    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        ConnectionHandler *owner = ownerOf(pid, handler);
        if (!owner) {
            continue;
        }
        owner->m_exitCode = (status >> 8) & 0xff;
        owner->m_hasExitCode = true;
        owner->sendExitCode();
        owner->m_pid = 0;
    }
}
