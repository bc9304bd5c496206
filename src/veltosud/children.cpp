// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "children.h"

#include "eintr.h"
#include "handler.h"
#include "sessions.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The handler whose command has the process id @p pid, or null.
ConnectionHandler *ownerOf(pid_t pid, HandlerTable &handler)
{
    for (auto slot = handler.rbegin(); slot != handler.rend(); ++slot) {
        if (*slot && (*slot)->runPid() == pid) {
            return slot->get();
        }
    }
    return nullptr;
}

}

/*
 * Runs when SIGCHLD has come: reaps every child that has ended. The
 * handler that started a child gets its wait status and sends the outcome
 * on; a child that no handler claims (a run whose connection has gone) is
 * reaped and forgotten.
 */
void reap_children(HandlerTable &handler)
{
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        kept_stub_child_ended(pid);
        ConnectionHandler *owner = ownerOf(pid, handler);
        if (!owner) {
            ConnectionHandler::orphanCollected(pid);
            continue;
        }
        owner->runEnded(status);
    }
}
