// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "execchild.h"

#include "childend.h"
#include "eintr.h"
#include "repo.h"
#include "secrets.h"
#include "sshprocess.h"
#include "suprocess.h"
#include "veltoconfig.h"
#include "veltosud_debug.h"
#include "wipe.h"

#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

using VeltoSu::SshProcess;
using VeltoSu::StubProcess;
using VeltoSu::SuProcess;

rlimit exec_inherited_fd_limit = {RLIM_INFINITY, RLIM_INFINITY};

namespace {

// The run's result descriptor once it has settled its descriptors.
constexpr int resultChildFd = 3;

// The daemon's own standard error, which the run's messages go to: the
// client's descriptors get the command's output only.
constexpr int logChildFd = 4;

// Descriptors are moved here first, out of the way of 0 to 3.
constexpr int scratchFd = 10;

/*
 * Gives the run the dispositions of a fresh process (the daemon ignores
 * SIGPIPE, which would reach the command) and a mask that blocks only
 * SIGTERM, which end_on_term() takes.
 */
void reset_signals()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::signal(sig, SIG_DFL);
        }
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &term, nullptr);
}

/*
 * SIGTERM (the daemon or the client has gone) ends the command, and the
 * run still reports and collects it; the command's terminal ignores
 * hang-ups, so closing it would not do. The signal is waited for by a
 * thread of its own, never taken by a handler: the kernel would push a
 * handler's frame, with every register of the moment in it, onto the
 * stack of a thread that holds the password.
 */
void end_on_term(StubProcess *run)
{
    std::thread([run] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        int sig = 0;
        while (::sigwait(&term, &sig) != 0) {
        }
        // The run ends its child as a cancelled one; the child's first
        // SIGTERM goes at once.
        run->cancel();
        signalChild(run->pid(), -1, ChildEndings::cancelledRun.signal);
    }).detach();
}

/*
 * Reaches the library's own look-up of the X display's authorisation
 * (xauth), which every run would otherwise make again.
 */
class DisplayAuthReader : public StubProcess
{
public:
    QByteArray read() { return displayAuth(); }
};

/*
 * A run through the super-user command that hands the stub the display's
 * authorisation that the daemon read once, and runs no xauth of its own.
 */
class KeptDisplaySu : public SuProcess
{
public:
    KeptDisplaySu(const QByteArray &user, const QByteArray &command, const char *auth)
        : SuProcess(user, command)
        , m_auth(auth ? QByteArray(auth) : QByteArray())
    {
    }
    ~KeptDisplaySu() override { wipe(m_auth); }

protected:
    QByteArray display() override { return qgetenv("DISPLAY"); }
    QByteArray displayAuth() override { return m_auth; }

private:
    QByteArray m_auth;
};

void log_to_daemon(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    ssize_t n;
    EINTR_LOOP(n, ::write(logChildFd, line.constData(), size_t(line.size())));
}

// Puts the client's descriptors (or /dev/null) on 0 to 2, the result pipe
// on 3 and the daemon's standard error on 4, and closes all else:
// connections, the listening socket, X.
int settle_descriptors(const ExecRequest &req, int resultFd)
{
    int moved[5];
    for (int i = 0; i < 3; ++i) {
        const int null = req.stdio[i] >= 0 ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
        moved[i] = ::fcntl(null >= 0 ? null : req.stdio[i], F_DUPFD_CLOEXEC, scratchFd);
        if (null >= 0) {
            ::close(null);
        }
    }
    moved[resultChildFd] = ::fcntl(resultFd, F_DUPFD_CLOEXEC, scratchFd);
    moved[logChildFd] = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, scratchFd);
    for (int i = 0; i < 5; ++i) {
        if (moved[i] < 0 || ::dup3(moved[i], i, i > STDERR_FILENO ? O_CLOEXEC : 0) < 0) {
            return -1;
        }
    }
    return int(::syscall(SYS_close_range, logChildFd + 1, ~0U, 0));
}

void report(const ExecResult &result)
{
    ssize_t n;
    EINTR_LOOP(n, ::write(resultChildFd, &result, sizeof(result)));
}

/*
 * Turns what the front-end said into the result the daemon passes on.
 * @p passwordGiven: the run had a password, which answers the first
 * prompt only.
 */
ExecResult classify(const StubProcess &proc, int ret, bool passwordGiven)
{
    ExecResult result;
    switch (proc.failure()) {
    case StubProcess::NoFailure:
        if (ret >= 0) {
            result.kind = ExecResult::Ran;
            result.status = ret;
            return result;
        }
        result.failure = StubProcess::ConversationFailed;
        break;
    case StubProcess::PasswordRefused:
        result.kind = ExecResult::Refused;
        return result;
    case StubProcess::PasswordNeeded:
        // A question that the password does not answer (a one-time code
        // after it): no password from the client could, so it is no
        // "no password" for it to ask the person about.
        if (passwordGiven) {
            result.failure = StubProcess::PasswordNeeded;
            break;
        }
        result.kind = ExecResult::NoPassword; // the text is the peer's prompt
        break;
    default:
        result.failure = proc.failure();
        break;
    }
    const QByteArray text = proc.failureText().left(int(sizeof(result.text)) - 1);
    memcpy(result.text, text.constData(), size_t(text.size()));
    return result;
}

[[noreturn]] void run_exec(const ExecRequest &req, char *password, char *auth, int resultFd, pid_t daemon,
                           void (*forgetOthers)())
{
    // Nothing of what other clients gave the daemon stays in the run.
    forgetOthers();
    reset_signals();
    // The run ends with the daemon, and takes nothing of its state along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != daemon) {
        _exit(1);
    }
    if (exec_inherited_fd_limit.rlim_cur != RLIM_INFINITY) {
        ::setrlimit(RLIMIT_NOFILE, &exec_inherited_fd_limit);
    }
    // The run's messages go where the daemon's go: its log file, or the
    // system log (reopened on use: its socket is closed with the rest).
    struct stat st;
    const bool daemonLogsToFile = ::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    ::closelog();
    const int settled = settle_descriptors(req, resultFd);
    qInstallMessageHandler(daemonLogsToFile ? log_to_daemon : veltosud_syslog_handler);
    if (settled < 0) {
        ExecResult failed;
        failed.failure = StubProcess::ConversationFailed;
        report(failed);
        _exit(1);
    }
    delete repo;
    repo = nullptr;
    passwords = nullptr; // not mapped in a child

    std::unique_ptr<StubProcess> proc;
    SuProcess *su = nullptr;
    SshProcess *ssh = nullptr;
    if (req.host.isEmpty()) {
        proc.reset(su = new KeptDisplaySu(req.user, req.command, auth));
    } else {
        proc.reset(ssh = new SshProcess(req.host, req.user, req.command));
        if (!req.controlPath.isEmpty()) {
            ssh->setConnectionSharing(req.controlPath, req.controlPersist);
        }
    }
    wipeBytes(auth, strlen(auth));
    proc->setPriority(req.priority);
    proc->setScheduler(req.scheduler);
    proc->setEnvironment(req.env);
    proc->setTerminal(true);
    // The client's input (or /dev/null) and its end reach the command; where
    // the stub takes them, the command has the client's descriptors themselves.
    proc->setInputSource(STDIN_FILENO);
    proc->setCommandDescriptors(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    // Where the command's errors come apart without them (frames through
    // ssh), they go to the client's standard error.
    proc->setErrorSink([](const QByteArray &errors) {
        ssize_t n;
        EINTR_LOOP(n, ::write(STDERR_FILENO, errors.constData(), size_t(errors.size())));
    });
    proc->setErase(true);
    end_on_term(proc.get());
    // A check reaches the stub and tells it to stop: the command never runs.
    const int ret = su ? su->exec(password, req.check ? SuProcess::Install : SuProcess::NoCheck)
                       : ssh->exec(password, req.check ? 1 : 0);
    const bool passwordGiven = password != nullptr;
    if (password) {
        wipeBytes(password, strlen(password));
    }
    std::fflush(stdout);
    report(classify(*proc, ret, passwordGiven));
    _exit(0);
}

}

void exec_read_display_auth()
{
    QByteArray auth = DisplayAuthReader().read();
    if (!auth.isEmpty() && passwords->keep(PasswordStore::displayAuthKey, auth, 0) < 0) {
        qCWarning(VELTOSUD_LOG) << "Could not keep the X display's authorisation; the runs get none";
    }
    wipe(auth);
}

QByteArray exec_password_command(const ExecRequest &req)
{
    if (!req.host.isEmpty()) {
        return "ssh";
    }
    if (req.user != "root") {
        return "su";
    }
    // Read as SuProcess reads it, without making one: that would cost the
    // daemon's loop more than the configuration's few lines.
    return VeltoSu::VeltoSuPrivate::superUserCommandOf(VeltoSu::VeltoSuPrivate::superUserConfig()).toLatin1();
}

QByteArray exec_password_user(const ExecRequest &req)
{
    const bool stubSwitches = req.priority > 50 || req.scheduler != StubProcess::SchedNormal;
    return req.host.isEmpty() && stubSwitches && exec_password_command(req) == "su" ? QByteArray("root") : req.user;
}

pid_t start_exec(const ExecRequest &req, const char *password, int *resultFd, void (*forgetOthers)())
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0) {
        return -1;
    }
    // The child's copies, which it may wipe; the region of kept passwords is not forked.
    char copy[PasswordStore::maxPassword + 1] = {};
    if (password) {
        strncpy(copy, password, sizeof(copy) - 1);
    }
    char auth[PasswordStore::maxPassword + 1] = {};
    const char *kept = passwords ? passwords->find(PasswordStore::displayAuthKey) : nullptr;
    if (kept && req.host.isEmpty()) {
        strncpy(auth, kept, sizeof(auth) - 1);
    }
    const pid_t daemon = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        run_exec(req, password ? copy : nullptr, auth, pipeFds[1], daemon, forgetOthers);
    }
    wipeBytes(copy, sizeof(copy));
    wipeBytes(auth, sizeof(auth));
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    *resultFd = pipeFds[0];
    return pid;
}

int read_exec_result(int resultFd, ExecResult *result)
{
    ssize_t n;
    EINTR_LOOP(n, ::read(resultFd, result, sizeof(*result)));
    if (n != ssize_t(sizeof(*result))) {
        *result = ExecResult();
        return -1;
    }
    result->text[sizeof(result->text) - 1] = '\0';
    return 0;
}
