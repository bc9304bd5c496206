// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_PROTOCOL_H
#define VELTOSU_COMMON_PROTOCOL_H

// The reasons of a failed run are the library's public StubProcess::Failure.
#include "stubprocess.h"

/*
 * The words of the daemon's replies, which the daemon writes and its client
 * reads. Every reply is one line: "OK" or "NO", then its values, each
 * quoted as quoted() quotes it. After "NO" comes the reason; a client tells
 * apart the three outcomes of EXIT, and only shows the others.
 */
namespace Protocol {

constexpr char ok[] = "OK";
constexpr char no[] = "NO";

// The outcomes of EXIT besides "OK n".
constexpr char passwordRefused[] = "password refused"; // a kept one is forgotten
constexpr char noPassword[] = "no password"; // asked for, and none was known
constexpr char failed[] = "failed"; // then the reason's number (see failedReasons) and the peer's words

// The refusals.
constexpr char permissionDenied[] = "permission denied"; // a peer of another user, before it says anything
constexpr char lineTooLong[] = "line too long";
constexpr char unknownCommand[] = "unknown command";
constexpr char syntaxError[] = "syntax error";
constexpr char notFound[] = "not found";
constexpr char invalidKey[] = "invalid key";
constexpr char invalidPassword[] = "invalid password";
constexpr char invalidPriority[] = "invalid priority";
constexpr char invalidScheduler[] = "invalid scheduler";
constexpr char busy[] = "busy";
constexpr char invalidCommand[] = "invalid command";
constexpr char invalidOptions[] = "invalid options";
constexpr char cannotStart[] = "cannot start";
constexpr char noCommand[] = "no command";

// EXEC's one option: the password is checked (and kept), the command not run.
constexpr char checkOption[] = "check";

/*
 * The reasons that "NO "failed" N" gives as N: StubProcess::Failure's
 * numbers of them. A number that is not here is no reason: the daemon
 * never sends one, and a client reads it as ConversationFailed.
 */
constexpr VeltoSu::StubProcess::Failure failedReasons[] = {
    VeltoSu::StubProcess::PasswordRefused,
    VeltoSu::StubProcess::PasswordNeeded, // a question after the password, which no kept one answers
    VeltoSu::StubProcess::NotAllowed,
    VeltoSu::StubProcess::AccountUnusable,
    VeltoSu::StubProcess::UnknownUser,
    VeltoSu::StubProcess::CommandNotFound,
    VeltoSu::StubProcess::StubNotFound,
    VeltoSu::StubProcess::HostUnreachable,
    VeltoSu::StubProcess::HostKeyRefused,
    VeltoSu::StubProcess::ConversationFailed,
    VeltoSu::StubProcess::TimedOut,
    VeltoSu::StubProcess::Cancelled,
};

/* The reason numbered @p n in failedReasons, or ConversationFailed when none is. */
constexpr VeltoSu::StubProcess::Failure failedReason(int n)
{
    for (const VeltoSu::StubProcess::Failure reason : failedReasons) {
        if (int(reason) == n) {
            return reason;
        }
    }
    return VeltoSu::StubProcess::ConversationFailed;
}

}

#endif
