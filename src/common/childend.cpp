// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "childend.h"

#include "eintr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where the kernel has no process descriptors, childEndsWithin() looks
// this often.
constexpr int lookStepMs = 10;

// endChild() gives its meanwhile at least this often.
constexpr int meanwhileStepMs = 20;

}

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    if (pid > 0) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0); // always close-on-exec
        if (fd >= 0) {
            return int(fd);
        }
    }
#else
    (void)pid;
#endif
    return -1;
}

bool childHasEnded(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    int ret;
    EINTR_LOOP(ret, ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT));
    return ret == 0 && info.si_pid == pid;
}

bool childEndsWithin(pid_t pid, int pidFd, int ms)
{
    for (int waited = 0;; waited += lookStepMs) {
        if (childHasEnded(pid)) {
            return true;
        }
        if (waited >= ms) {
            return false;
        }
        if (pidFd >= 0) {
            struct pollfd pfd = {pidFd, POLLIN, 0};
            int ret;
            EINTR_LOOP(ret, ::poll(&pfd, 1, ms - waited));
            return childHasEnded(pid);
        }
        ::usleep(lookStepMs * 1000);
    }
}

int signalChild(pid_t pid, int pidFd, int sig)
{
#ifdef SYS_pidfd_send_signal
    if (pidFd >= 0) {
        return int(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0));
    }
#else
    (void)pidFd;
#endif
    if (pid <= 0) {
        errno = ESRCH; // kill() would signal a whole process group
        return -1;
    }
    return ::kill(pid, sig);
}

ChildEnder::ChildEnder(pid_t pid, const ChildEnding &how, int pidFd)
    : m_pid(pid)
    , m_how(how)
    , m_pidFd(pidFd >= 0 ? pidFd : openPidFd(pid))
    , m_ownPidFd(pidFd < 0)
{
    ::clock_gettime(CLOCK_MONOTONIC, &m_start);
    // A child that has taken root's identity (su, once it has the password)
    // refuses our signals; it is given its grace all the same.
    m_gone = pid <= 0 || (signalChild(m_pid, m_pidFd, how.signal) < 0 && errno == ESRCH);
    m_killed = how.signal == SIGKILL;
}

ChildEnder::~ChildEnder()
{
    if (m_ownPidFd && m_pidFd >= 0) {
        ::close(m_pidFd);
    }
}

// The C library's clock, bound when the program starts: a function that the
// dynamic loader binds at its first call (libstdc++'s clocks) has the loader
// save the vector registers on the stack, with whatever a copy left there.
int ChildEnder::msSinceStart() const
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = (now.tv_sec - m_start.tv_sec) * 1000000000LL + (now.tv_nsec - m_start.tv_nsec);
    return int(ns / 1000000); // whole milliseconds: a signal is never due early
}

int ChildEnder::msUntilDue() const
{
    if (m_killed || m_gone) {
        return -1;
    }
    int due = m_how.graceMs;
    if (m_how.repeatAfterMs >= 0 && !m_repeated) {
        due = std::min(due, m_how.repeatAfterMs);
    }
    return std::max(0, due - msSinceStart());
}

void ChildEnder::sendDue()
{
    if (m_killed || m_gone) {
        return;
    }
    const int since = msSinceStart();
    if (m_how.repeatAfterMs >= 0 && !m_repeated && since >= m_how.repeatAfterMs) {
        signalChild(m_pid, m_pidFd, m_how.signal);
        m_repeated = true;
    }
    if (since >= m_how.graceMs) {
        signalChild(m_pid, m_pidFd, SIGKILL);
        m_killed = true;
    }
}

void endChild(pid_t pid, const ChildEnding &how, int pidFd, const std::function<void()> &meanwhile)
{
    if (pid <= 0) {
        return;
    }
    if (!childHasEnded(pid)) {
        ChildEnder ender(pid, how, pidFd);
        for (int due = ender.msUntilDue(); due >= 0; due = ender.msUntilDue()) {
            if (meanwhile) {
                meanwhile();
                due = std::min(due, meanwhileStepMs);
            }
            if (childEndsWithin(pid, ender.pidFd(), due)) {
                break;
            }
            ender.sendDue();
        }
    }
    pid_t ret;
    EINTR_LOOP(ret, ::waitpid(pid, nullptr, 0));
    (void)ret;
}
