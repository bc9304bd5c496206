// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_CHILDEND_H
#define VELTOSU_COMMON_CHILDEND_H

#include <csignal>
#include <ctime>
#include <functional>

#include <sys/types.h>

/*
 * How a child of ours is ended: asked with a first signal, asked once more
 * a while later where that helps, and killed when it has not ended within
 * its grace time. Every child is then collected, by endChild() or by the
 * event loop that reaps its children.
 */
struct ChildEnding {
    int signal; // the first signal; 0 for none: the child ends of itself
    int graceMs; // from the first signal to SIGKILL
    int repeatAfterMs; // when the first signal comes once more; -1: never
};

// The grace times of every child that the library and the daemon end.
namespace ChildEndings {

// A run that was cancelled: SIGTERM to the super-user command, which
// passes it on to the stub and the stub to the command, a second one on
// which the stub kills a command that ignored the first, and SIGKILL after
// two seconds.
constexpr ChildEnding cancelledRun = {SIGTERM, 2000, 300};
// ssh at its prompt puts the terminal back on SIGTERM; a signal that comes
// after the prompt was answered but before ssh reads may be lost.
constexpr ChildEnding sshAtPrompt = {SIGTERM, 1000, -1};
// su, sudo and doas at a prompt or in their conversation.
constexpr ChildEnding killAtOnce = {SIGKILL, 0, -1};
// xauth, which ends of itself once it has printed its line.
constexpr ChildEnding xauthDone = {0, 100, -1};
// su, sudo, doas or ssh once the stub was told to stop: nothing is left for
// it to do but end, and the answer of the check is known. It gets a moment
// to put its terminal back; one that does not end (sudo 1.9.13 with use_pty
// now and then waits for ever on its terminal once its monitor has gone) is
// killed.
constexpr ChildEnding stoppedStub = {0, 2000, -1};
// A run of the daemon whose client has gone: it ends its own run as a
// cancelled one, which takes up to that grace time.
constexpr ChildEnding orphanedRun = {SIGTERM, cancelledRun.graceMs + 1000, -1};

}

/*
 * A descriptor that becomes readable once the child @p pid has ended
 * (close-on-exec), or -1 where the kernel has none (before Linux 5.3) or
 * @p pid is no process id.
 */
int openPidFd(pid_t pid);

/* Whether our child @p pid has ended, without collecting it. */
bool childHasEnded(pid_t pid);

/*
 * Waits up to @p ms for the child @p pid to end, through its process
 * descriptor @p pidFd where there is one (else looking every 10 ms).
 * Returns whether it has ended; does not collect it.
 */
bool childEndsWithin(pid_t pid, int pidFd, int ms);

/*
 * Sends @p sig to the child: through @p pidFd when it is one, so that a
 * child that has been collected meanwhile gets nothing and no other process
 * that took its number, else to @p pid (nothing to a @p pid of 0 or less).
 * Async-signal-safe. Returns 0, or -1 with errno set.
 */
int signalChild(pid_t pid, int pidFd, int sig);

/*
 * The ending of one child as an event loop drives it: the first signal
 * goes when it is made, and sendDue() sends what is due later. It neither
 * waits nor collects.
 */
class ChildEnder
{
public:
    // @p pidFd: the child's process descriptor, or -1 to open one here.
    ChildEnder(pid_t pid, const ChildEnding &how, int pidFd = -1);
    ~ChildEnder();

    ChildEnder(const ChildEnder &) = delete;
    ChildEnder &operator=(const ChildEnder &) = delete;

    pid_t pid() const { return m_pid; }
    int pidFd() const { return m_pidFd; }

    // Whether there was no such process to end: nothing is then sent.
    bool gone() const { return m_gone; }
    // Milliseconds until the next signal is due; -1 once SIGKILL went.
    int msUntilDue() const;
    // Sends the repeat or SIGKILL once its time has come.
    void sendDue();

private:
    int msSinceStart() const;

    pid_t m_pid;
    ChildEnding m_how;
    int m_pidFd;
    bool m_ownPidFd;
    bool m_gone = false;
    bool m_repeated = false;
    bool m_killed = false;
    struct timespec m_start = {};
};

/*
 * Ends the child @p pid as @p how says and collects it: returns once it is
 * collected, at the latest a moment after its grace time. @p meanwhile, if
 * given, is called at least every 20 ms while it waits (to read what the
 * child writes, so that a full terminal cannot hold it up). Nothing is done
 * for a @p pid of 0 or less.
 */
void endChild(pid_t pid, const ChildEnding &how, int pidFd = -1, const std::function<void()> &meanwhile = nullptr);

#endif
