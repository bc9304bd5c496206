// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "job.h"
#include "job_p.h"

#include "eintr.h"
#include "sshprocess.h"
#include "stubprocess_p.h"
#include "suprocess.h"
#include "veltosu_debug_p.h"
#include "veltosuclient.h"
#include "wipe.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace VeltoSu {

// The job's errors are the front-ends' failures, and one more.
static_assert(int(Job::Error::PasswordRefused) == StubProcess::PasswordRefused
                  && int(Job::Error::HostKeyRefused) == StubProcess::HostKeyRefused
                  && int(Job::Error::Cancelled) == StubProcess::Cancelled,
              "Job::Error follows StubProcess::Failure");

namespace {

// How often a run through the daemon asks for a password that it refuses,
// as the CLI and sudo do.
constexpr int keptPasswordTries = 3;

// Output that may come before the command starts (the stub's notices, the
// shell's word about the working directory) is held back until the start
// is known; past this much, it is let through as the command's.
constexpr int maxHeldOutput = 64 * 1024;

// How long the program's end waits for runs that destroyed jobs left to end.
constexpr int abandonedRunsWaitMs = 5000;

// The runs whose thread has not ended yet, destroyed jobs' among them.
std::mutex liveLock;
std::condition_variable liveEnded;
int liveRuns = 0;

// At the program's end (QCoreApplication's destructor), the runs that
// destroyed jobs left behind get a moment to end what they started.
void waitForAbandonedRuns()
{
    std::unique_lock<std::mutex> lock(liveLock);
    liveEnded.wait_for(lock, std::chrono::milliseconds(abandonedRunsWaitMs), [] { return liveRuns == 0; });
}

/*
 * The line the far side's shell runs: into the working directory first (a
 * folder that cannot be entered ends it there, saying so with the marker),
 * then the marker line that tells the job the command starts, then the
 * command. The marker is new for each run, so that no output can pass for
 * it.
 */
QByteArray lineForShell(const QByteArray &command, const QByteArray &directory, const QByteArray &marker)
{
    QByteArray line;
    if (!directory.isEmpty()) {
        line += "CDPATH= cd -- " + shellQuote(directory) + " || { printf '%s\\n' " + shellQuote(marker + ":no")
            + "; exit 1; }\n";
    }
    line += "printf '%s\\n' " + shellQuote(marker + ":ok") + '\n';
    return line + command;
}

QByteArray newMarker()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return "veltosu-start-" + QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex();
}

}

JobRun::JobRun(Job *job, const JobSetup &setup)
    : m_setup(setup)
    , m_marker(newMarker())
    , m_job(job)
    , m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_output.setBound(setup.readBufferSize);
    m_errors.setBound(setup.readBufferSize);
}

JobRun::~JobRun()
{
    discard(m_password);
    discard(m_answer);
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

/*
 * Runs on the run's thread from start to end: through the daemon when
 * passwords are kept (or directly, where no daemon can be had), and posts
 * the outcome to the job last.
 */
void JobRun::run()
{
    QByteArray command = m_setup.useProgram ? shellQuote(QList<QByteArray>{m_setup.program} + m_setup.arguments)
                                            : m_setup.command;
    JobOutcome outcome;
    const QByteArray line = command.isEmpty() ? QByteArray() : lineForShell(command, m_setup.workingDirectory, m_marker);
    if (command.isNull() || shellQuote(m_setup.workingDirectory).isNull()) {
        outcome = {Job::Error::ConversationFailed, -1, VeltoSuPrivate::nulInCommand};
    } else if (command.isEmpty()) {
        outcome = {Job::Error::ConversationFailed, -1, "no command was given"};
    } else if (const QByteArray why = VeltoSuPrivate::unsendableCommand(line); !why.isNull()) {
        outcome = {Job::Error::ConversationFailed, -1, why}; // before anything starts, also through the daemon
    } else {
        bool direct = m_setup.keepSeconds <= 0;
        if (!direct) {
            outcome = runThroughDaemon(line, &direct);
        }
        if (direct) {
            outcome = runDirectly(line);
        }
    }

    // What the conversation left of the password below this frame.
    scrubStack();
    finish(outcome);
}

/*
 * Ends the run with @p outcome, unless it was cancelled or timed out: drops
 * what it held and posts the end to the job, last.
 */
void JobRun::finish(JobOutcome outcome)
{
    std::lock_guard<std::mutex> lock(m_lock);
    discard(m_answer);
    discard(m_password);
    discard(m_input);
    // Cancelled, the peer's last words (often the prompt) say nothing of why.
    if (m_timedOut || m_cancelled) {
        outcome = {m_timedOut ? Job::Error::TimedOut : Job::Error::Cancelled, -1, QByteArray()};
    }
    postLocked([outcome](Job *job) {
        JobPrivate *const d = job->d;
        if (d->worker.joinable()) {
            d->worker.join(); // it has done all it had to
        }
        d->timer.stop();
        d->running = false;
        d->output += d->run->takeOutput(); // for readAllStandardOutput() after the end
        d->errors += d->run->takeErrors();
        {
            std::lock_guard<std::mutex> lock(d->runLock);
            d->run.reset();
        }
        d->exitCode = outcome.exitCode;
        d->error = outcome.error;
        d->failureText = outcome.text;
        if (outcome.error == Job::Error::NoError) {
            Q_EMIT job->finished(outcome.exitCode);
        } else {
            Q_EMIT job->failed(outcome.error, outcome.text);
        }
    });
}

JobOutcome JobRun::runDirectly(const QByteArray &line)
{
    std::unique_ptr<StubProcess> process;
    SuProcess *su = nullptr;
    SshProcess *ssh = nullptr;
    if (m_setup.host.isEmpty()) {
        process.reset(su = new SuProcess(m_setup.user, line));
    } else {
        process.reset(ssh = new SshProcess(m_setup.host, m_setup.user, line));
    }
    process->setPriority(m_setup.priority);
    process->setScheduler(m_setup.scheduler);
    process->setEnvironment(m_setup.environment);
    process->setErase(false);
    process->setPasswordCallback([this](const PasswordRequest &request) { return ask(request); });
    if (ssh && m_setup.askAboutHostKeys) {
        ssh->setHostKeyCallback([this](const QByteArray &host, const QByteArray &keyType, const QByteArray &fingerprint) {
            return askAboutHostKey(host, keyType, fingerprint);
        });
    }
    // Only the command's output, never the conversation's, reaches the sink,
    // and the relay reads no more of it while the program has its fill unread.
    process->setOutputSink([this](const QByteArray &piece) { takeCommandOutput(piece); });
    PtyProcessPrivate::get(*process)->outputBound = &m_output;
    process->setErrorSink([this](const QByteArray &piece) { takeCommandErrors(piece); });
    PtyProcessPrivate::get(*process)->errorBound = &m_errors;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_cancelled) {
            return JobOutcome();
        }
        m_process = process.get();
        // Held until the command runs, never written to a password prompt.
        process->writeInput(m_input);
        discard(m_input);
        if (m_inputClosed) {
            process->closeInput();
        }
        m_inputToProcess = true;
    }
    const int result = su ? su->exec(nullptr) : ssh->exec(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_process = nullptr;
        m_inputToProcess = false;
    }
    StubProcess::Failure failure = process->failure();
    if (failure == StubProcess::NoFailure && result >= 0) {
        return outcomeOfCommand(result);
    }
    if (failure == StubProcess::NoFailure) {
        failure = StubProcess::ConversationFailed; // never a failure passed off as an exit status
    }
    return {Job::Error(failure), -1, process->failureText()};
}

/*
 * The run through the credential daemon: asks the person only when the
 * daemon keeps no password (or the kept one was refused), and has it kept
 * for setKeepPassword()'s time once the command ran with it. Sets
 * @p direct, and returns nothing, where no daemon can be had: the run is
 * then made directly, as the CLI makes it.
 */
JobOutcome JobRun::runThroughDaemon(const QByteArray &line, bool *direct)
{
    *direct = false;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        qCWarning(VELTOSU_LOG) << "No X display ($DISPLAY is not set), so the password cannot be kept;"
                               << "running directly.";
        *direct = true;
        return JobOutcome();
    }
    VeltosuClient client;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_cancelled) {
            return JobOutcome();
        }
        m_client = &client;
    }
    const auto released = qScopeGuard([this] {
        std::lock_guard<std::mutex> lock(m_lock);
        m_client = nullptr;
    });
    if (client.ping() < 0 && client.startServer() < 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_cancelled) {
            qCWarning(VELTOSU_LOG) << "The credential daemon does not start, so the password cannot be kept;"
                                   << "running directly.";
            *direct = true;
        }
        return JobOutcome();
    }

    QByteArray prompt;
    bool typed = false; // the last attempt had a password from the person
    bool previousFailed = false;
    int refused = 0;
    for (int attempt = 0; attempt < 2 * keptPasswordTries + 2; ++attempt) {
        if (typed) {
            const int given = client.setPass(m_answer.constData(), m_setup.keepSeconds);
            discard(m_answer);
            if (given < 0) {
                return {Job::Error::ConversationFailed, -1, "the credential daemon went away"};
            }
        }
        int status = VeltosuClient::ExecFailed;
        const JobOutcome failed = daemonAttempt(client, line, &status);
        if (failed.error != Job::Error::NoError) {
            return failed;
        }
        if (status >= 0) {
            return outcomeOfCommand(status);
        }
        if (status == VeltosuClient::ExecFailed) {
            return {Job::Error(client.failure()), -1, client.failureText()};
        }
        // A password refused, or none known. A refused one is forgotten by now.
        if (typed && ++refused == keptPasswordTries) {
            return {Job::Error::PasswordRefused, -1, QByteArray()};
        }
        if (status == VeltosuClient::ExecNoPassword) {
            prompt = client.failureText();
            if (prompt.isEmpty()) {
                prompt = "Password: "; // a daemon that does not pass the peer's prompt on
            }
        } else {
            previousFailed = true;
            if (!typed) {
                continue; // the kept password was refused: the next attempt shows the prompt
            }
        }
        if (!ask(PasswordRequest(prompt, previousFailed))) {
            return JobOutcome(); // cancelled
        }
        typed = true;
    }
    return {Job::Error::ConversationFailed, -1, "the credential daemon refused every password"};
}

/*
 * One EXEC of the daemon with the command's input and output on our
 * descriptors, relayed while it runs. @p status gets what exitCode() gave;
 * a failure of the talk with the daemon is returned.
 */
JobOutcome JobRun::daemonAttempt(VeltosuClient &client, const QByteArray &line, int *status)
{
    if (client.setHost(m_setup.host) < 0 || client.setPriority(m_setup.priority) < 0
        || client.setScheduler(m_setup.scheduler) < 0) {
        return {Job::Error::ConversationFailed, -1, "the credential daemon went away"};
    }
    // Input through a socket, which a command that stops reading cannot turn
    // into SIGPIPE for this program; output and errors through pipes.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0) {
        return {Job::Error::ConversationFailed, -1, "no socket for the command's input"};
    }
    if (::pipe2(out, O_CLOEXEC) < 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {Job::Error::ConversationFailed, -1, "no pipe for the command's output"};
    }
    if (::pipe2(err, O_CLOEXEC) < 0) {
        for (const int fd : {in[0], in[1], out[0], out[1]}) {
            ::close(fd);
        }
        return {Job::Error::ConversationFailed, -1, "no pipe for the command's errors"};
    }
    ::shutdown(in[1], SHUT_RD);
    client.setDescriptors(in[0], out[1], err[1]);
    const int started = client.exec(line, m_setup.user, QByteArray(), m_setup.environment);
    for (const int fd : {in[0], out[1], err[1]}) {
        ::close(fd);
    }
    if (started < 0) {
        for (const int fd : {in[1], out[0], err[0]}) {
            ::close(fd);
        }
        return {Job::Error::ConversationFailed, -1, "the credential daemon refused the command"};
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_relayEnds = false;
    }
    std::thread relay;
    try {
        relay = std::thread([this, &in, &out, &err] { relayPipes(out[0], err[0], in[1]); });
    } catch (const std::system_error &) {
        // The process limit counts threads too: the run is given up.
        for (const int fd : {in[1], out[0], err[0]}) {
            ::close(fd);
        }
        client.cancel();
        return {Job::Error::ConversationFailed, -1, VeltoSuPrivate::processLimit};
    }
    *status = client.exitCode();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_relayEnds = true;
    }
    wakeRelay();
    relay.join();
    ::close(out[0]);
    ::close(err[0]);
    return JobOutcome();
}

/*
 * Relays a run through the daemon: its output from @p outFd and its errors
 * from @p errFd to the job, each held to its own bound, the job's input to
 * @p inFd once the command runs, and the input's end. Ends at the end of
 * both pipes, or once the run has ended (m_relayEnds) with what is still
 * there, waiting for the program to read where a bound is full. Closes
 * @p inFd.
 */
void JobRun::relayPipes(int outFd, int errFd, int inFd)
{
    struct Pipe {
        int fd;
        VeltoSuPrivate::BoundedOutput &held;
        void (JobRun::*take)(const QByteArray &);
        bool full = false;
    } pipes[2] = {{outFd, m_output, &JobRun::takeCommandOutput}, {errFd, m_errors, &JobRun::takeCommandErrors}};
    for (const int fd : {outFd, errFd, inFd}) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    for (;;) {
        bool wantToWrite = false;
        bool ending = false;
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            cancelled = m_cancelled;
            ending = m_relayEnds;
            if (m_started && inFd >= 0) {
                if (m_input.isEmpty() && m_inputClosed) {
                    ::close(inFd);
                    inFd = -1;
                }
                wantToWrite = !m_input.isEmpty();
            }
        }
        // While the program has its fill of output or errors unread, that
        // pipe is not read: the command waits for it. Once cancelled, they
        // are not wanted, and nothing must hold up the run's end.
        bool more = false;
        for (Pipe &p : pipes) {
            p.full = !cancelled && p.held.isFull();
            more = more || (p.fd >= 0 && (!ending || VeltoSuPrivate::hasDataToRead(p.fd)));
        }
        if (!more) {
            break; // both have ended, or all that was there has been taken
        }
        struct pollfd pfd[6] = {{pipes[0].full ? -1 : pipes[0].fd, POLLIN, 0},
                                {pipes[1].full ? -1 : pipes[1].fd, POLLIN, 0},
                                {m_wakeFd, POLLIN, 0},
                                {wantToWrite ? inFd : -1, POLLOUT, 0},
                                {pipes[0].full ? pipes[0].held.roomFd() : -1, POLLIN, 0},
                                {pipes[1].full ? pipes[1].held.roomFd() : -1, POLLIN, 0}};
        int ret;
        EINTR_LOOP(ret, ::poll(pfd, 6, -1));
        if (ret < 0) {
            break;
        }
        if (pfd[2].revents & POLLIN) {
            uint64_t count;
            ssize_t n;
            EINTR_LOOP(n, ::read(m_wakeFd, &count, sizeof(count)));
            Q_UNUSED(n)
        }
        // The output first: the line that tells the command's start comes
        // before anything the command writes to either.
        for (int i = 0; i < 2; ++i) {
            Pipe &p = pipes[i];
            if (pfd[4 + i].revents & POLLIN) {
                p.held.clearRoom();
            }
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[16384];
            ssize_t n;
            EINTR_LOOP(n, ::read(p.fd, buf, sizeof(buf)));
            if (n > 0) {
                if (!cancelled) {
                    (this->*p.take)(QByteArray(buf, int(n)));
                }
            } else if (n == 0 || errno != EAGAIN) {
                p.fd = -1; // closed by the caller
            }
        }
        if (pfd[3].revents & (POLLOUT | POLLERR | POLLHUP)) {
            std::lock_guard<std::mutex> lock(m_lock);
            ssize_t n;
            EINTR_LOOP(n, ::send(inFd, m_input.constData(), size_t(m_input.size()), MSG_NOSIGNAL | MSG_DONTWAIT));
            if (n > 0) {
                m_input.remove(0, int(n));
            } else if (n < 0 && errno != EAGAIN) {
                m_input.clear(); // the command no longer reads
            }
        }
    }
    if (inFd >= 0) {
        ::close(inFd);
    }
}

/*
 * The outcome of a run whose stub ran the shell's line and ended with
 * @p status: the command's, once it started; else the working directory
 * or the stub failed, in the words that came instead.
 */
JobOutcome JobRun::outcomeOfCommand(int status)
{
    if (m_noDirectory) {
        return {Job::Error::WorkingDirectoryUnusable, -1, m_beforeStart.trimmed()};
    }
    if (!m_started) {
        const QByteArray words = m_beforeStart.trimmed();
        return {Job::Error::ConversationFailed, -1, words.isEmpty() ? QByteArray("the command did not start") : words};
    }
    return {Job::Error::NoError, status, QByteArray()};
}

/*
 * Takes the command's output, on the run's thread: until the marker line
 * has come it is held back, then it goes to the job, the marker taken out.
 */
void JobRun::takeCommandOutput(const QByteArray &piece)
{
    if (m_started) {
        if (!m_noDirectory) {
            deliver(piece);
        }
        return;
    }
    m_beforeStart += piece;
    const int at = m_beforeStart.indexOf(m_marker);
    const int end = at < 0 ? -1 : m_beforeStart.indexOf('\n', at);
    if (end < 0) {
        if (m_beforeStart.size() > maxHeldOutput) {
            qCWarning(VELTOSU_LOG) << "The command's start was not seen; its output is passed on as it is.";
            m_started = true;
            post([](Job *job) { Q_EMIT job->started(); });
            deliver(m_beforeStart);
            m_beforeStart.clear();
        }
        return;
    }
    const QByteArray tag = m_beforeStart.mid(at + m_marker.size(), end - at - m_marker.size()).trimmed();
    const QByteArray rest = m_beforeStart.left(at) + m_beforeStart.mid(end + 1);
    m_started = true;
    if (tag == ":no") {
        m_noDirectory = true;
        m_beforeStart = m_beforeStart.left(at); // the shell's words about the folder
        return;
    }
    m_beforeStart.clear();
    post([](Job *job) { Q_EMIT job->started(); });
    deliver(rest);
}

void JobRun::deliver(const QByteArray &output)
{
    if (m_output.append(output)) {
        post([](Job *job) { Q_EMIT job->readyReadStandardOutput(); });
    }
}

/*
 * Takes the command's errors, where they come apart from its output: until
 * the command runs they are the shell's words about the folder, and held
 * with the output before the marker.
 */
void JobRun::takeCommandErrors(const QByteArray &piece)
{
    if (!m_started || m_noDirectory) {
        m_beforeStart += piece;
    } else if (m_errors.append(piece)) {
        post([](Job *job) { Q_EMIT job->readyReadStandardError(); });
    }
}

/*
 * Called on the run's thread when a prompt comes: passwordRequested() goes
 * out on the job's thread and the run waits for setPassword() or a cancel
 * (which the destructor makes too). Returns the run's own copy of the
 * password, valid until the next request or the run's end, or nullptr.
 */
const char *JobRun::ask(const PasswordRequest &request)
{
    std::unique_lock<std::mutex> lock(m_lock);
    discard(m_answer);
    if (m_cancelled) {
        return nullptr;
    }
    m_passwordGiven = false;
    m_request = request;
    const QByteArray prompt = request.prompt();
    const bool previousFailed = request.previousFailed();
    postLocked([prompt, previousFailed](Job *job) { Q_EMIT job->passwordRequested(prompt, previousFailed); });
    m_answered.wait(lock, [this] { return m_passwordGiven || m_cancelled; });
    m_request = PasswordRequest();
    if (m_cancelled) {
        discard(m_password);
        return nullptr;
    }
    // Taken, not copied: setPassword()'s copy is the only one there is.
    m_answer.swap(m_password);
    return m_answer.constData();
}

/*
 * Called on the run's thread when ssh asks about a host key it meets for
 * the first time: hostKeyRequested() goes out on the job's thread and the
 * run waits for acceptHostKey(), refuseHostKey() or a cancel. Returns
 * whether the key was accepted.
 */
bool JobRun::askAboutHostKey(const QByteArray &host, const QByteArray &keyType, const QByteArray &fingerprint)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_cancelled) {
        return false;
    }
    m_hostKeyAsked = true;
    m_hostKeyDecided = false;
    postLocked([host, keyType, fingerprint](Job *job) { Q_EMIT job->hostKeyRequested(host, keyType, fingerprint); });
    m_answered.wait(lock, [this] { return m_hostKeyDecided || m_cancelled; });
    m_hostKeyAsked = false;
    return m_hostKeyDecided && m_hostKeyAccepted && !m_cancelled;
}

// Whether a question about a host key waited for the answer @p accept.
bool JobRun::decideHostKey(bool accept)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_hostKeyAsked || m_hostKeyDecided) {
            return false;
        }
        m_hostKeyAccepted = accept;
        m_hostKeyDecided = true;
    }
    m_answered.notify_all();
    return true;
}

// Posts @p f to the job's thread, unless the job is gone.
void JobRun::post(std::function<void(Job *)> f)
{
    std::lock_guard<std::mutex> lock(m_lock);
    postLocked(std::move(f));
}

void JobRun::postLocked(std::function<void(Job *)> f)
{
    if (m_job) {
        Job *const job = m_job;
        QMetaObject::invokeMethod(job, [job, f = std::move(f)] { f(job); }, Qt::QueuedConnection);
    }
}

void JobRun::cancel(bool timedOut)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_cancelled = true;
        m_timedOut = m_timedOut || timedOut;
        if (m_process) {
            m_process->cancel();
        }
        if (m_client) {
            m_client->cancel();
        }
    }
    wakeRelay();
    m_answered.notify_all();
}

// The job is being destroyed: nothing more is posted to it, and the run ends on its own.
void JobRun::abandon()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_job = nullptr;
    }
    cancel(false);
}

// Whether a request waited for @p password; only then is a copy kept.
bool JobRun::setPassword(const QByteArray &password)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_request.isNull() || m_passwordGiven) {
            return false;
        }
        discard(m_password);
        m_password = password;
        m_password.detach();
        clearRegisters(); // the copy went through them
        m_passwordGiven = true;
    }
    m_answered.notify_all();
    return true;
}

PasswordRequest JobRun::request()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_passwordGiven ? PasswordRequest() : m_request;
}

void JobRun::write(const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_inputToProcess) {
        m_process->writeInput(data);
        return;
    }
    m_input += data;
    wakeRelay();
}

void JobRun::closeInput()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_inputToProcess) {
        m_process->closeInput();
        return;
    }
    m_inputClosed = true;
    wakeRelay();
}

// Wakes the relay of a run through the daemon, to look at its input and end anew.
void JobRun::wakeRelay()
{
    const uint64_t one = 1;
    ssize_t n;
    EINTR_LOOP(n, ::write(m_wakeFd, &one, sizeof(one)));
    Q_UNUSED(n)
}

QByteArray JobRun::takeOutput(qint64 maxSize)
{
    return m_output.take(maxSize);
}

QByteArray JobRun::takeErrors()
{
    return m_errors.take();
}

void JobRun::setReadBufferSize(qint64 size)
{
    m_output.setBound(size);
    m_errors.setBound(size);
}

/**
 * Makes a job that runs nothing yet: as root, through the configured
 * super-user command, on this machine, at the normal priority.
 *
 * @param parent  the QObject parent
 */
Job::Job(QObject *parent)
    : QObject(parent)
    , d(new JobPrivate)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        qRegisterMetaType<Job::Error>("VeltoSu::Job::Error");
        qRegisterMetaType<PasswordRequest>("VeltoSu::PasswordRequest");
        qAddPostRoutine(waitForAbandonedRuns);
    });
    d->timer.setSingleShot(true);
    connect(&d->timer, &QTimer::timeout, this, [this] {
        if (d->run) {
            d->run->cancel(true);
        }
    });
}

/**
 * Destroys the job at once, also while it runs: the run is cancelled and
 * ends on a thread of its own, ending and collecting everything it started
 * (super-user command, stub, command), without the caller waiting for it.
 * No signal comes after the destructor. When the program ends
 * (QCoreApplication's destructor), runs still ending get up to five
 * seconds.
 */
Job::~Job()
{
    if (d->run) {
        d->run->abandon();
    }
    if (d->worker.joinable()) {
        d->worker.detach(); // it holds what it needs; the job's part is over
    }
    delete d;
}

/** @param user  the login name to run the command as; "root" by default */
void Job::setUser(const QByteArray &user)
{
    d->setup.user = user;
}

/**
 * Sets the command as a program with the arguments of setArguments(), in
 * place of a line of setCommand(), as QProcess takes them. Each is quoted
 * with shellQuote() for the far side's shell: every byte but NUL reaches
 * the program unchanged (spaces, quotes, ";", newlines, a leading "-",
 * bytes that are not UTF-8). The program is found on the far side's PATH
 * unless it holds a slash. A NUL byte fails the run with
 * Error::ConversationFailed before anything starts.
 *
 * @param program  the program's name or path
 */
void Job::setProgram(const QByteArray &program)
{
    d->setup.program = program;
    d->setup.useProgram = true;
}

/**
 * @param arguments  the arguments of the program of setProgram(), without
 *                   its own name
 */
void Job::setArguments(const QList<QByteArray> &arguments)
{
    d->setup.arguments = arguments;
}

/**
 * Sets the command as one line for /bin/sh on the far side, in place of a
 * program of setProgram(). Words that come from elsewhere (file names)
 * must be quoted with shellQuote().
 *
 * @param command  the shell command line
 */
void Job::setCommand(const QByteArray &command)
{
    d->setup.command = command;
    d->setup.useProgram = false;
}

/**
 * Starts the command in @p directory on the far side, entered as the
 * target user. A folder that does not exist there, or that the user
 * cannot enter, fails the run with Error::WorkingDirectoryUnusable, the
 * shell's words in failureText(), before the command starts. A relative
 * path is taken from where the command would start without it. Empty (the
 * default): where the super-user command or ssh starts it.
 *
 * @param directory  the folder's path
 */
void Job::setWorkingDirectory(const QByteArray &directory)
{
    d->setup.workingDirectory = directory;
}

/** @param host  runs the command on @p host through ssh; empty (the default): locally */
void Job::setHost(const QByteArray &host)
{
    d->setup.host = host;
}

/** @param priority  the command's priority, as StubProcess::setPriority() takes it */
void Job::setPriority(int priority)
{
    d->setup.priority = priority;
}

/** @param scheduler  StubProcess::SchedNormal or StubProcess::SchedRealtime */
void Job::setScheduler(int scheduler)
{
    d->setup.scheduler = scheduler;
}

/** @param environment  entries NAME=value for the super-user command's environment */
void Job::setEnvironment(const QList<QByteArray> &environment)
{
    d->setup.environment = environment;
}

/**
 * A limit for the whole run, from start() on, in milliseconds; 0 (the
 * default) for none. The time the person takes to answer
 * passwordRequested() counts. A run that outlasts it is cancelled and fails
 * with Error::TimedOut.
 *
 * Apart from it, the conversation up to the stub's greeting has the limit
 * of StubProcess::setTimeout() (2 minutes) for the peer's silence alone:
 * the wait for the password does not count there.
 *
 * @param msecs  the limit
 */
void Job::setTimeout(int msecs)
{
    d->timeoutMs = qMax(0, msecs);
}

/**
 * Runs through the session's credential daemon, veltosud, started on
 * demand, which keeps an accepted password for @p seconds: passwordRequested()
 * comes only when it keeps none for the host, user and super-user command,
 * or the kept one is refused (then it is forgotten). A password is kept
 * only once the command ran with it; a refused one is asked again, up to
 * three times. Without an X display ($DISPLAY) or a daemon that starts,
 * the run is made directly, as without this setting, and a warning says
 * why. Through the daemon each try is a new start of the super-user
 * command.
 *
 * @param seconds  how long a password is kept; 0 (the default): no daemon
 */
void Job::setKeepPassword(int seconds)
{
    d->setup.keepSeconds = qMax(0, seconds);
}

/** @return whether a run goes on: from start() until finished() or failed() */
bool Job::isRunning() const
{
    return d->running;
}

/**
 * Starts the run and returns at once: the configuration, the X
 * credentials and the daemon are all dealt with on the run's thread. A job
 * runs once at a time; start() while it runs is a mistake and is ignored.
 * It may be started anew once it has ended, also from a slot of finished()
 * or failed().
 */
void Job::start()
{
    if (d->running) {
        qCWarning(VELTOSU_LOG) << "Job::start() while the job runs; ignored.";
        return;
    }
    if (d->worker.joinable()) {
        d->worker.join(); // the last run's thread has finished its work
    }
    d->running = true;
    d->exitCode = -1;
    d->error = Error::NoError;
    d->failureText.clear();
    d->output.clear();
    d->errors.clear();
    // Nobody to ask: ssh's own configuration decides, as without the job.
    d->setup.askAboutHostKeys = isSignalConnected(QMetaMethod::fromSignal(&Job::hostKeyRequested));
    {
        std::lock_guard<std::mutex> lock(d->runLock);
        d->run = std::make_shared<JobRun>(this, d->setup);
    }
    {
        std::lock_guard<std::mutex> lock(liveLock);
        ++liveRuns;
    }
    try {
        d->worker = std::thread([run = d->run]() mutable {
            run->run();
            run.reset();
            std::lock_guard<std::mutex> lock(liveLock);
            --liveRuns;
            liveEnded.notify_all();
        });
    } catch (const std::system_error &) {
        // The process limit counts threads too: the run fails as one whose
        // process cannot start, through the event loop as every end comes.
        {
            std::lock_guard<std::mutex> lock(liveLock);
            --liveRuns;
        }
        d->run->finish({Error::ConversationFailed, -1, VeltoSuPrivate::processLimit});
        return;
    }
    if (d->timeoutMs > 0) {
        d->timer.start(d->timeoutMs);
    }
}

/**
 * @return the request that waits for setPassword(), with its prompt,
 *         whether the previous password was refused and whether the peer
 *         reads the answer with echo on (PasswordRequest::echo()); a null
 *         request when none waits
 */
PasswordRequest Job::passwordRequest() const
{
    return d->run ? d->run->request() : PasswordRequest();
}

/**
 * Answers passwordRequested(). The job's copy of the password goes to the
 * super-user command and is wiped as soon as it has been written there.
 * Called while no request waits (before it, twice, or after the run), it
 * keeps no copy at all, with a warning.
 *
 * @param password  the password
 */
void Job::setPassword(const QByteArray &password)
{
    if (!d->run || !d->run->setPassword(password)) {
        qCWarning(VELTOSU_LOG) << "Job::setPassword() while no password is asked for; it is dropped.";
    }
}

/**
 * Answers hostKeyRequested(): ssh goes on and records the key in the
 * person's known_hosts, as it does when the person types "yes".
 */
void Job::acceptHostKey()
{
    if (!d->run || !d->run->decideHostKey(true)) {
        qCWarning(VELTOSU_LOG) << "Job::acceptHostKey() while no host key is asked about; ignored.";
    }
}

/**
 * Answers hostKeyRequested(): ssh records nothing and ends, and the run
 * fails with Error::HostKeyRefused.
 */
void Job::refuseHostKey()
{
    if (!d->run || !d->run->decideHostKey(false)) {
        qCWarning(VELTOSU_LOG) << "Job::refuseHostKey() while no host key is asked about; ignored.";
    }
}

/**
 * Ends the run at whatever stage it is: the whole chain (super-user
 * command, stub, command) is ended and collected, then failed() comes with
 * Error::Cancelled and an empty text, on the job's thread.
 *
 * Unlike the job's other functions, cancel() may be called from any
 * thread while the job exists, as SuProcess::cancel() may. A cancel() that
 * comes while the run ends, or from another thread while start() is
 * called, cancels the run that goes on at that moment, if any: a run that
 * has already ended keeps its outcome.
 */
void Job::cancel()
{
    std::shared_ptr<JobRun> run;
    {
        std::lock_guard<std::mutex> lock(d->runLock);
        run = d->run;
    }
    if (run) {
        run->cancel(false);
    }
}

/**
 * Queues @p data for the command's input. It is written once the command
 * runs, never to a password prompt; outside a run it is dropped.
 *
 * @param data  the bytes
 */
void Job::write(const QByteArray &data)
{
    if (!d->running) {
        qCWarning(VELTOSU_LOG) << "Job::write() without a running job; the bytes are dropped.";
        return;
    }
    d->run->write(data);
}

/** Ends the command's input once the queued bytes are written. */
void Job::closeWriteChannel()
{
    if (d->running) {
        d->run->closeInput();
    }
}

/**
 * Takes the output that waits to be read: all of it, from the last read on.
 * Reading makes room, so that a command that waits for it goes on; it may
 * be called from a slot of readyReadStandardOutput() and of finished().
 *
 * @return the output that came since the last read
 */
QByteArray Job::readAllStandardOutput()
{
    return readStandardOutput(-1);
}

/**
 * Takes the command's errors that wait to be read, where they come apart
 * from its output: through su, sudo, doas and ssh with a stub that takes
 * the command's own channel, directly or through the credential daemon
 * (setKeepPassword()). With an older stub the errors come with the output.
 * They are held up to readBufferSize() apart from the output, and what is
 * left when the command ends waits for the program to read it, as the
 * output does.
 *
 * @return the errors that came since the last read
 */
QByteArray Job::readAllStandardError()
{
    QByteArray errors;
    errors.swap(d->errors);
    return d->run ? errors + d->run->takeErrors() : errors;
}

/**
 * Takes at most @p maxSize bytes of the output that waits to be read, the
 * oldest first, as QIODevice::read() does; the rest waits for the next
 * read.
 *
 * @param maxSize  how much to take at most; -1 for all
 * @return the bytes; empty when none wait
 */
QByteArray Job::readStandardOutput(qint64 maxSize)
{
    QByteArray out;
    if (maxSize < 0 || maxSize >= d->output.size()) {
        out.swap(d->output);
    } else {
        out = d->output.left(int(maxSize));
        d->output.remove(0, int(maxSize));
    }
    if (d->run && (maxSize < 0 || out.size() < maxSize)) {
        out += d->run->takeOutput(maxSize < 0 ? -1 : maxSize - out.size());
    }
    return out;
}

/**
 * Sets how much of the command's output the job holds for the program to
 * read, as QAbstractSocket::setReadBufferSize() does for a socket: once
 * that much waits unread, the job reads no more of the command's output
 * until the program reads, so the command's writes block and it waits,
 * rather than memory grows. Only the command's output counts; the
 * conversation before it is read as always. Nothing is lost: what the
 * command wrote before it ended is all delivered before finished().
 *
 * A program that reads only once the run has ended (in a slot of
 * finished()) gets everything of a command that writes less than the
 * bound; a command that writes more waits for a read that never comes.
 * Such a program reads in a slot of readyReadStandardOutput() instead, or
 * sets a bound of 0. It takes effect at once, also while a run goes on.
 *
 * @param size  the bound in bytes; 0 for none, so that output is held
 *              however much it is (as before this setting); 1 MiB by
 *              default
 */
void Job::setReadBufferSize(qint64 size)
{
    d->setup.readBufferSize = qMax<qint64>(0, size);
    if (d->run) {
        d->run->setReadBufferSize(d->setup.readBufferSize);
    }
}

/** @return the bound of setReadBufferSize(): 1 MiB unless set, 0 for none */
qint64 Job::readBufferSize() const
{
    return d->setup.readBufferSize;
}

/** @return the command's exit status after finished(); -1 before and after failed() */
int Job::exitCode() const
{
    return d->exitCode;
}

/** @return why the last run failed; Error::NoError until then and after finished() */
Job::Error Job::error() const
{
    return d->error;
}

/**
 * @return error() in words for a person, translated where the program
 *         installed a translation (context "VeltoSu::Job"), followed by the
 *         peer's own words when there are any; empty for Error::NoError
 */
QString Job::errorString() const
{
    QString text;
    switch (d->error) {
    case Error::NoError:
        return QString();
    case Error::PasswordRefused:
        text = tr("The password was refused");
        break;
    case Error::PasswordNeeded:
        text = tr("A password is needed");
        break;
    case Error::NotAllowed:
        text = tr("Not allowed to run the command as this user");
        break;
    case Error::AccountUnusable:
        text = tr("The account cannot be used");
        break;
    case Error::UnknownUser:
        text = tr("The user does not exist");
        break;
    case Error::CommandNotFound:
        text = tr("The super-user command or ssh was not found");
        break;
    case Error::StubNotFound:
        text = tr("The helper program veltosu_stub was not found or cannot run");
        break;
    case Error::HostUnreachable:
        text = tr("The host cannot be reached");
        break;
    case Error::HostKeyRefused:
        text = tr("The host's key does not match the one recorded");
        break;
    case Error::ConversationFailed:
        text = tr("The conversation with the super-user command failed");
        break;
    case Error::TimedOut:
        text = tr("Timed out");
        break;
    case Error::Cancelled:
        text = tr("Cancelled");
        break;
    case Error::WorkingDirectoryUnusable:
        text = tr("The working directory cannot be entered");
        break;
    }
    return d->failureText.isEmpty() ? text : tr("%1: %2").arg(text, QString::fromLocal8Bit(d->failureText));
}

/**
 * @return the peer's own words about the last failure (such as "alice is
 *         not in the sudoers file", or the shell's about the working
 *         directory), or empty; never a password, and empty after a cancel
 *         or time-out
 */
QByteArray Job::failureText() const
{
    return d->failureText;
}

}

// The meta-object code goes into this object file, so that every library
// built from the object files has it.
#include "moc_job.cpp"
