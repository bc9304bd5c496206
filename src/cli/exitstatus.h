// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_CLI_EXITSTATUS_H
#define VELTOSU_CLI_EXITSTATUS_H

#include "stubprocess.h"

namespace Cli {

/*
 * The exit statuses of veltosu's own, one row for each: any other status
 * is the command's. --help prints this table, and the README and
 * veltosu(1) show it in the same words, which a test holds them to. A new
 * reason is one more row here (and its line in the two documents).
 */
struct ExitStatus {
    int status;
    VeltoSu::StubProcess::Failure failure; // what the library calls it
    const char *name; // how veltosu's one line names it: "veltosu: not allowed: ..."
    const char *meaning; // the row of the table
};

inline constexpr ExitStatus exitStatuses[] = {
    {127, VeltoSu::StubProcess::CommandNotFound, "super-user command not found", "super-user command not found"},
    {126, VeltoSu::StubProcess::PasswordRefused, "wrong password",
     "wrong password (or an answer after it), three times"},
    {125, VeltoSu::StubProcess::ConversationFailed, "conversation failed", "bad usage, or the conversation failed"},
    {124, VeltoSu::StubProcess::TimedOut, "timed out", "timed out"},
    {123, VeltoSu::StubProcess::NotAllowed, "not allowed", "not allowed (sudoers, doas rules, su's group rules)"},
    {122, VeltoSu::StubProcess::AccountUnusable, "account unusable",
     "account unusable (no login shell, locked, expired password)"},
    {121, VeltoSu::StubProcess::UnknownUser, "unknown user", "unknown user"},
    {120, VeltoSu::StubProcess::StubNotFound, "stub not found", "stub not found or not runnable"},
    {119, VeltoSu::StubProcess::PasswordNeeded, "password needed",
     "password needed, and none could be read (-n, no terminal)"},
    {118, VeltoSu::StubProcess::Cancelled, "cancelled", "cancelled: Ctrl-C or SIGTERM before the command started"},
    {117, VeltoSu::StubProcess::HostUnreachable, "host unreachable",
     "host unreachable (connection refused, no route, unknown name)"},
    {116, VeltoSu::StubProcess::HostKeyRefused, "host key refused",
     "host key refused (changed, unknown with strict checking, or answered no)"},
};

// The row of @p failure; the conversation's for a reason without one.
constexpr const ExitStatus &exitStatusOf(VeltoSu::StubProcess::Failure failure)
{
    for (const ExitStatus &row : exitStatuses) {
        if (row.failure == failure) {
            return row;
        }
    }
    return exitStatusOf(VeltoSu::StubProcess::ConversationFailed);
}

constexpr int ExitUsage = exitStatusOf(VeltoSu::StubProcess::ConversationFailed).status;
constexpr int ExitNoPassword = exitStatusOf(VeltoSu::StubProcess::PasswordNeeded).status;
constexpr int ExitCancelled = exitStatusOf(VeltoSu::StubProcess::Cancelled).status;

}

#endif
