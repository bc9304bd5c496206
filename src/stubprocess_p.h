// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_STUBPROCESS_P_H
#define VELTOSU_STUBPROCESS_P_H

#include "childend.h"
#include "ptyprocess_p.h"
#include "stubprocess.h"

#include <atomic>

namespace VeltoSu {

namespace VeltoSuPrivate {
class PeerReader;
QList<QByteArray> callerLocale(const QList<QByteArray> &list);
// Collects the child of @p process once its stub was told to stop.
void endStoppedPeer(PtyProcess &process);
// Sets the terminal @p fd so that the stub's lines pass whole, any byte in them.
void passLinesWhole(int fd);
}

class StubProcessPrivate : public PtyProcessPrivate
{
public:
    // Both kinds of setPasswordCallback() end up here; one that takes only
    // the prompt is not asked again after a refusal.
    StubProcess::PasswordRequestCallback passwordCallback;
    std::function<void()> startedCallback;
    StubProcess::Failure failure = StubProcess::NoFailure;
    QByteArray failureText; // the peer's own words, never a password
    int timeoutMs = 2 * 60 * 1000; // until the stub's greeting; 0: none
    // How endChild() ends the child: ssh at its prompt wants SIGTERM first.
    ChildEnding ending = ChildEndings::killAtOnce;
    // Whether the stub is told the caller's Wayland socket: not where it
    // cannot connect to it on the caller's behalf (through ssh, or when it
    // starts as a user other than root or the caller).
    bool waylandOffered = true;
    // Whether the stub is offered a channel of its own for the command's
    // input and output: only where it runs on this machine.
    bool channelOffered = true;
    // Whether it is offered frames on the terminal instead: through ssh.
    bool framesOffered = false;
    // Whether the caller asks for a kept stub (SuProcess::setKeepStub()),
    // and whether the stub of this run was told that it is kept.
    bool keepWanted = false;
    bool stubKept = false;
    // Set once the stub goes on to run the command; read by signal handlers.
    std::atomic<bool> commandReached{false};

    // setProgram() and setArguments(): the command as a program and its
    // arguments, each quoted for the stub's shell, in place of the line of
    // setCommand(); the one set last decides.
    bool useProgram = false;
    QByteArray program;
    QList<QByteArray> arguments;

    // The line the stub's shell runs: @p line, or the quoted program and
    // arguments; null when an argument holds a NUL byte.
    QByteArray commandLine(const QByteArray &line) const
    {
        return useProgram ? shellQuote(QList<QByteArray>{program} + arguments) : line;
    }
    // Whether commandLine() can go to the stub; when not, the run fails
    // with ConversationFailed, which this records and logs.
    bool commandIsSendable(const QByteArray &line);

    // Starts the front-end's peer @p program with @p args through
    // @p process (the front-end itself), and says whether it runs. When
    // not, records why and collects the child that could not run it:
    // CommandNotFound for a program that is missing or cannot be run, else
    // ConversationFailed (the process limit, no terminal, a host program
    // that ignores SIGCHLD).
    bool startPeer(PtyProcess &process, const QByteArray &program, const QList<QByteArray> &args);
    bool handOverChannel(pid_t child, const QByteArray &user);
    bool readWholeLine(VeltoSuPrivate::PeerReader &reader, QByteArray *line);
};

namespace VeltoSuPrivate {
// Why a command line cannot go to the stub, for failureText().
// Why the stub cannot be given @p command (a NUL byte, or too long for
// its line); null when it can.
QByteArray unsendableCommand(const QByteArray &command);
// Why no run starts when the process limit is reached.
constexpr const char processLimit[] = "cannot start a process: resource limit";
// Why no run starts in a program that ignores SIGCHLD.
constexpr const char sigchldIgnored[] =
    "this program ignores SIGCHLD, so the exit status of the command could not be had";
constexpr const char nulInCommand[] = "an argument holds a NUL byte, which no command line can carry";
}

}

#endif
