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
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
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

// The run of a kept stub: the keeper's socket.
constexpr int keeperChildFd = 5;

// Descriptors are moved here first, out of the way of 0 to 5.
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
void end_on_term(StubProcess *run, int wakeFd)
{
    std::thread([run, wakeFd] {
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
        if (wakeFd >= 0) {
            const char wake = 1;
            ssize_t n;
            EINTR_LOOP(n, ::write(wakeFd, &wake, 1));
        }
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
    ~KeptDisplaySu() override { forgetAuth(); }
    // Once the stub has it: a kept stub's later runs need it no more.
    void forgetAuth() { wipe(m_auth); }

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
// on 3, the daemon's standard error on 4 and @p keeperFd (unless -1) on 5,
// and closes all else: connections, the listening socket, X.
int settle_descriptors(const ExecRequest &req, int resultFd, int keeperFd)
{
    int moved[6];
    for (int i = 0; i < 3; ++i) {
        const int null = req.stdio[i] >= 0 ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
        moved[i] = ::fcntl(null >= 0 ? null : req.stdio[i], F_DUPFD_CLOEXEC, scratchFd);
        if (null >= 0) {
            ::close(null);
        }
    }
    moved[resultChildFd] = ::fcntl(resultFd, F_DUPFD_CLOEXEC, scratchFd);
    moved[logChildFd] = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, scratchFd);
    moved[keeperChildFd] = keeperFd >= 0 ? ::fcntl(keeperFd, F_DUPFD_CLOEXEC, scratchFd) : -1;
    const int count = keeperFd >= 0 ? keeperChildFd + 1 : logChildFd + 1;
    for (int i = 0; i < count; ++i) {
        if (moved[i] < 0 || ::dup3(moved[i], i, i > STDERR_FILENO ? O_CLOEXEC : 0) < 0) {
            return -1;
        }
    }
    return int(::syscall(SYS_close_range, unsigned(count), ~0U, 0));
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

/*
 * What every run of EXEC does first: forgets what other clients gave the
 * daemon, takes fresh signals, ends with the daemon and settles its
 * descriptors (see settle_descriptors()). Exits, having reported, when
 * that fails.
 */
void prepare_run(const ExecRequest &req, int resultFd, pid_t daemon, void (*forgetOthers)(), int keeperFd)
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
    const int settled = settle_descriptors(req, resultFd, keeperFd);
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
}

// Where the command's errors go that come apart from its output: the
// client's standard error of the run at hand.
int errorsFd = STDERR_FILENO;

bool writeFull(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n;
        EINTR_LOOP(n, ::send(fd, data, size, MSG_NOSIGNAL));
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

/*
 * Waits for @p size bytes on @p fd; SIGTERM meanwhile (the client or the
 * daemon has gone), which @p term reads (-1: none), goes on to @p keeper.
 * Returns false when @p fd ended first.
 */
bool awaitKeeper(int fd, char *data, size_t size, pid_t keeper, int term)
{
    while (size > 0) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {term, POLLIN, 0}};
        if (::poll(fds, term >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            ssize_t n;
            EINTR_LOOP(n, ::read(term, &info, sizeof(info)));
            if (keeper > 0) {
                ::kill(keeper, SIGTERM);
            }
        }
        if (fds[0].revents) {
            ssize_t n;
            EINTR_LOOP(n, ::read(fd, data, size));
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= size_t(n);
        }
    }
    return true;
}

bool readFull(int fd, char *data, size_t size)
{
    return awaitKeeper(fd, data, size, 0, -1);
}

// What a run hands a keeper: the command and then the environment, each
// entry as its length in four bytes and its bytes, after their number.
constexpr quint32 maxKeptEntry = 1 << 20;
constexpr quint32 maxKeptEntries = 1 << 16;

bool sendKeptRequest(int fd, const ExecRequest &req)
{
    QByteArray out;
    const auto put = [&out](const QByteArray &entry) {
        const quint32 size = quint32(entry.size());
        appendWiped(out, reinterpret_cast<const char *>(&size), int(sizeof(size)));
        appendWiped(out, entry);
    };
    const quint32 count = quint32(req.env.size() + 1);
    appendWiped(out, reinterpret_cast<const char *>(&count), int(sizeof(count)));
    put(req.command);
    for (const QByteArray &entry : req.env) {
        put(entry);
    }
    const bool sent = writeFull(fd, out.constData(), size_t(out.size()));
    wipe(out);
    return sent;
}

bool readKeptRequest(int fd, QByteArray *command, QList<QByteArray> *env)
{
    quint32 count = 0;
    if (!readFull(fd, reinterpret_cast<char *>(&count), sizeof(count)) || count == 0 || count > maxKeptEntries) {
        return false;
    }
    for (quint32 i = 0; i < count; ++i) {
        quint32 size = 0;
        if (!readFull(fd, reinterpret_cast<char *>(&size), sizeof(size)) || size > maxKeptEntry) {
            return false;
        }
        QByteArray entry(int(size), '\0');
        if (!readFull(fd, entry.data(), size)) {
            wipe(entry);
            return false;
        }
        if (i == 0) {
            *command = entry;
        } else {
            env->append(entry);
        }
    }
    return true;
}

// What a run hands a keeper on its socket: its own socket and the client's
// three descriptors.
constexpr int keeperFds = 4;

// One byte and the descriptors of a run, as they go to a keeper.
struct KeeperMessage {
    KeeperMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
    }
    KeeperMessage(const KeeperMessage &) = delete;
    KeeperMessage &operator=(const KeeperMessage &) = delete;

    char byte = 'r';
    struct iovec iov = {&byte, 1};
    struct msghdr msg = {};
    union {
        struct cmsghdr header;
        char buf[CMSG_SPACE(keeperFds * sizeof(int))];
    } control = {}; // last: the header ends in an array of no size
};

/*
 * Takes one run that the keeper's socket brings: its socket and the
 * client's three descriptors, then the command and environment on that
 * socket, which gets a byte once the run is taken and its outcome at the
 * end. Nothing but that run's own reaches the keeper.
 */
void take_kept_run(SuProcess &su)
{
    KeeperMessage message;
    ssize_t n;
    EINTR_LOOP(n, ::recvmsg(resultChildFd, &message.msg, MSG_CMSG_CLOEXEC));
    struct msghdr &msg = message.msg;
    int fds[keeperFds] = {-1, -1, -1, -1};
    int got = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const int k = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < k; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + size_t(i) * sizeof(int), sizeof(int));
                if (got < keeperFds) {
                    fds[got++] = fd;
                } else {
                    ::close(fd);
                }
            }
        }
    }
    QByteArray command;
    QList<QByteArray> env;
    const char taken = 'k';
    if (n == 1 && got == keeperFds && writeFull(fds[0], &taken, 1) && readKeptRequest(fds[0], &command, &env)) {
        errorsFd = fds[3];
        // The run is told whether its command started ('s', once the stub
        // has it all) or not ('n'): only then may it still need the password.
        bool started = false;
        su.setStartedCallback([&started, fd = fds[0]] {
            const char s = 's';
            started = writeFull(fd, &s, 1);
        });
        const int ret = su.runKept(command, env, fds[1], fds[2], fds[3]);
        su.setStartedCallback(nullptr);
        if (!started) {
            const char notStarted = 'n';
            writeFull(fds[0], &notStarted, 1);
        }
        errorsFd = STDERR_FILENO;
        ExecResult result = classify(su, ret, false);
        if (su.failure() == StubProcess::KeptStubGone) {
            result.kind = ExecResult::Failed; // nothing ran: the run goes on without us
        }
        writeFull(fds[0], reinterpret_cast<const char *>(&result), sizeof(result));
    }
    wipe(command);
    for (QByteArray &entry : env) {
        wipe(entry);
    }
    for (int i = 0; i < got; ++i) {
        ::close(fds[i]);
    }
}

/*
 * The keeper, once its first run has reported: holds the kept stub and
 * takes the runs that its socket brings, one at a time, until the stub or
 * its terminal goes, the daemon's end of the socket closes, or SIGTERM
 * (see end_on_term(), which writes to @p wakeFd) ends it.
 */
[[noreturn]] void keep_stub(SuProcess &su, int wakeFd)
{
    // The first run's descriptors are the client's: the keeper holds none.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int i = 0; i < 3 && null >= 0; ++i) {
        ::dup2(null, i);
    }
    if (null > STDERR_FILENO) {
        ::close(null);
    }
    while (su.isStubKept()) {
        // The terminal is watched for its hang-up alone: the idle stub says nothing.
        struct pollfd fds[3] = {{resultChildFd, POLLIN, 0}, {su.fd(), 0, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents || fds[2].revents) {
            break;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            break; // the daemon has ended the session, or has gone
        }
        if (fds[0].revents & POLLIN) {
            take_kept_run(su);
        }
    }
    su.endKept();
    _exit(0);
}

/*
 * Runs @p req once, as the run of an EXEC does, and reports its outcome;
 * with @p keep, a stub that was kept stays with this process, which then
 * becomes its keeper (keep_stub()).
 */
[[noreturn]] void run_once(const ExecRequest &req, char *password, char *auth, bool keep)
{
    std::unique_ptr<StubProcess> proc;
    KeptDisplaySu *su = nullptr;
    SshProcess *ssh = nullptr;
    if (req.host.isEmpty()) {
        proc.reset(su = new KeptDisplaySu(req.user, req.command, auth));
        su->setKeepStub(keep);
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
        EINTR_LOOP(n, ::write(errorsFd, errors.constData(), size_t(errors.size())));
    });
    proc->setErase(true);
    int wake[2] = {-1, -1};
    if (keep && ::pipe2(wake, O_CLOEXEC) < 0) {
        wake[0] = wake[1] = -1;
        su->setKeepStub(false);
    }
    end_on_term(proc.get(), wake[1]);
    // A check reaches the stub and tells it to stop: the command never runs.
    const int ret = su ? su->exec(password, req.check ? SuProcess::Install : SuProcess::NoCheck)
                       : ssh->exec(password, req.check ? 1 : 0);
    const bool passwordGiven = password != nullptr;
    if (password) {
        wipeBytes(password, strlen(password));
    }
    std::fflush(stdout);
    report(classify(*proc, ret, passwordGiven));
    if (su && su->isStubKept()) {
        su->forgetAuth();
        keep_stub(*su, wake[0]);
    }
    _exit(0);
}

[[noreturn]] void run_exec(const ExecRequest &req, char *password, char *auth, int resultFd, pid_t daemon,
                           void (*forgetOthers)())
{
    prepare_run(req, resultFd, daemon, forgetOthers, -1);
    run_once(req, password, auth, false);
}

/*
 * A signalfd for SIGTERM, which the run's mask blocks: a run that waits
 * for a keeper passes it on to the keeper, which ends the command.
 */
int termFd()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    return ::signalfd(-1, &term, SFD_CLOEXEC);
}

// The first run of a keeper: passes on the outcome that it reports.
[[noreturn]] void relay_first(const ExecRequest &req, int resultFd, pid_t daemon, void (*forgetOthers)(),
                              int control, pid_t keeper)
{
    ExecRequest none = req;
    std::fill(std::begin(none.stdio), std::end(none.stdio), -1); // the keeper holds the client's
    prepare_run(none, resultFd, daemon, forgetOthers, control);
    ExecResult result;
    if (!awaitKeeper(keeperChildFd, reinterpret_cast<char *>(&result), sizeof(result), keeper, termFd())) {
        result = ExecResult();
        result.failure = StubProcess::ConversationFailed;
        const char text[] = "the run ended before it reported";
        memcpy(result.text, text, sizeof(text));
    }
    result.text[sizeof(result.text) - 1] = '\0';
    report(result);
    _exit(0);
}

/*
 * A later run on a kept stub: hands its own socket and the client's
 * descriptors to the keeper, then its command and environment, and
 * reports what the keeper says. A keeper that has gone, or whose stub had,
 * before it took the run, leaves it to run as one of its own.
 */
[[noreturn]] void relay_kept(const ExecRequest &req, char *password, char *auth, int resultFd, pid_t daemon,
                             void (*forgetOthers)(), int control, pid_t keeper)
{
    prepare_run(req, resultFd, daemon, forgetOthers, control);
    const int term = termFd();
    int run[2];
    bool handed = false;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, run) == 0) {
        const int fds[keeperFds] = {run[1], STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
        KeeperMessage message;
        struct cmsghdr *c = CMSG_FIRSTHDR(&message.msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(fds));
        std::memcpy(CMSG_DATA(c), fds, sizeof(fds));
        ssize_t n;
        EINTR_LOOP(n, ::sendmsg(keeperChildFd, &message.msg, MSG_NOSIGNAL));
        ::close(run[1]);
        char taken = 0;
        handed = n == 1 && sendKeptRequest(run[0], req) && awaitKeeper(run[0], &taken, 1, keeper, term);
        if (handed) {
            ExecResult result;
            char started = 0;
            const bool told = awaitKeeper(run[0], &started, 1, keeper, term);
            if (started == 's') {
                // The command runs on the kept stub: no run of our own
                // needs the secrets any more, for however long it runs.
                wipeBytes(password, password ? strlen(password) : 0);
                wipeBytes(auth, strlen(auth));
            }
            if (!told || !awaitKeeper(run[0], reinterpret_cast<char *>(&result), sizeof(result), keeper, term)) {
                result = ExecResult();
                result.failure = StubProcess::ConversationFailed;
                const char text[] = "the kept session ended during the run";
                memcpy(result.text, text, sizeof(text));
            }
            if (started == 's' || result.failure != StubProcess::KeptStubGone) {
                wipeBytes(password, password ? strlen(password) : 0);
                wipeBytes(auth, strlen(auth));
                result.text[sizeof(result.text) - 1] = '\0';
                report(result);
                _exit(0);
            }
        }
        ::close(run[0]);
    }
    // Nothing ran: the run starts a super-user command of its own.
    ::close(keeperChildFd);
    if (term >= 0) {
        ::close(term);
    }
    run_once(req, password, auth, false);
}

// The child's copies of the password and of the display's authorisation, which it may wipe.
struct RunSecrets {
    char password[PasswordStore::maxPassword + 1] = {};
    char auth[PasswordStore::maxPassword + 1] = {};
    bool hasPassword = false;

    RunSecrets(const ExecRequest &req, const char *pass)
    {
        if (pass) {
            strncpy(password, pass, sizeof(password) - 1);
            hasPassword = true;
        }
        const char *kept = passwords ? passwords->find(PasswordStore::displayAuthKey) : nullptr;
        if (kept && req.host.isEmpty()) {
            strncpy(auth, kept, sizeof(auth) - 1);
        }
    }
    ~RunSecrets() { forget(); }
    void forget()
    {
        wipeBytes(password, sizeof(password));
        wipeBytes(auth, sizeof(auth));
        hasPassword = false;
    }
    char *pass() { return hasPassword ? password : nullptr; }
};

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
    // The region of kept passwords is not forked.
    RunSecrets secrets(req, password);
    const pid_t daemon = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        run_exec(req, secrets.pass(), secrets.auth, pipeFds[1], daemon, forgetOthers);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    *resultFd = pipeFds[0];
    return pid;
}

pid_t start_keeping_exec(const ExecRequest &req, const char *password, int *resultFd, void (*forgetOthers)(),
                         pid_t *keeper, int *control)
{
    int pipeFds[2];
    int ctl[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0) {
        return -1;
    }
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ctl) < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    RunSecrets secrets(req, password);
    const pid_t daemon = ::getpid();
    const pid_t keeperPid = ::fork();
    if (keeperPid == 0) {
        prepare_run(req, ctl[1], daemon, forgetOthers, -1);
        run_once(req, secrets.pass(), secrets.auth, true);
    }
    ::close(ctl[1]);
    pid_t pid = -1;
    if (keeperPid > 0) {
        secrets.forget(); // the keeper has them; its first run's relay needs none
        pid = ::fork();
        if (pid == 0) {
            relay_first(req, pipeFds[1], daemon, forgetOthers, ctl[0], keeperPid);
        }
        if (pid < 0) {
            ::kill(keeperPid, SIGKILL); // the loop collects it
        }
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(ctl[0]);
        return -1;
    }
    *resultFd = pipeFds[0];
    *keeper = keeperPid;
    *control = ctl[0];
    return pid;
}

pid_t start_kept_run(const ExecRequest &req, const char *password, int *resultFd, void (*forgetOthers)(),
                     pid_t keeper, int control)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0) {
        return -1;
    }
    RunSecrets secrets(req, password);
    const pid_t daemon = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        relay_kept(req, secrets.pass(), secrets.auth, pipeFds[1], daemon, forgetOthers, control, keeper);
    }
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
