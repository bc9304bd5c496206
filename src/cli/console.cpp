// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "console.h"

#include "eintr.h"
#include "exitstatus.h"
#include "wipe.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Cli {

namespace {

// The signals veltosu takes. The rest keep what the program was given.
constexpr int takenSignals[] = {SIGHUP, SIGINT,  SIGQUIT, SIGTERM,  SIGTSTP, SIGTTIN,
                                SIGTTOU, SIGCONT, SIGWINCH, SIGCHLD, SIGPIPE};

sigset_t takenSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : takenSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

/*
 * The one buffer that typed answers live in: a page of its own, locked
 * against swapping where the limit allows and left out of core dumps. An
 * answer is wiped as soon as it has been handed on (the library does that
 * once it has written it to the peer) and whenever a question ends
 * otherwise.
 */
alignas(4096) char typedAnswer[4096];
static_assert(maxAnswer <= sizeof(typedAnswer), "the answer fits its page");

void writeAll(int fd, const QByteArray &text)
{
    Cli::writeAll(fd, text.constData(), size_t(text.size()));
}

}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

Console::Console()
{
    // SIGCHLD ignored by whoever started us (or SA_NOCLDWAIT) would have
    // the kernel collect the super-user command, and its status with it.
    struct sigaction chld = {};
    chld.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &chld, nullptr);
    const sigset_t set = takenSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ::mlock(typedAnswer, sizeof(typedAnswer));
    ::madvise(typedAnswer, sizeof(typedAnswer), MADV_DONTDUMP);
    m_stdinIsTty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &m_stdinSaved) == 0;
}

Console::~Console()
{
    restoreInput();
    for (const int fd : {m_signalFd, m_wakeFd, m_ttyFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

int Console::run(Run &run)
{
    int result = 0;
    std::thread worker;
    try {
        worker = std::thread([&] {
            result = run.work();
            notify(Done);
        });
    } catch (const std::system_error &) {
        // The process limit counts threads too.
        const ExitStatus &row = exitStatusOf(VeltoSu::StubProcess::ConversationFailed);
        std::fprintf(stderr, "veltosu: %s: cannot start a process: resource limit\n", row.name);
        return row.status;
    }
    serve(run);
    worker.join();
    restoreInput();
    return result;
}

[[noreturn]] void Console::leave(int status)
{
    if (m_asking) {
        hideQuestion();
    }
    restoreInput();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void Console::notify(unsigned what)
{
    std::unique_lock<std::mutex> lock(m_lock);
    wake(what);
}

// Tells the console's thread @p what has happened; m_lock is held.
void Console::wake(unsigned what)
{
    m_wakes |= what;
    const uint64_t one = 1;
    ssize_t n;
    EINTR_LOOP(n, ::write(m_wakeFd, &one, sizeof(one)));
}

void Console::serve(Run &run)
{
    bool done = false;
    while (!done) {
        struct pollfd pfds[4];
        nfds_t n = 0;
        pfds[n++] = {m_signalFd, POLLIN, 0};
        pfds[n++] = {m_wakeFd, POLLIN, 0};
        const nfds_t ttyAt = m_asking ? n : 0;
        if (m_asking) {
            pfds[n++] = {m_ttyFd, POLLIN, 0};
        }
        const int blocked = run.blockedInputFd();
        const nfds_t inputAt = blocked >= 0 || m_stdinRaw ? n : 0;
        if (blocked >= 0) {
            pfds[n++] = {blocked, POLLOUT, 0};
        } else if (m_stdinRaw && !m_inputEnded) {
            pfds[n++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (::poll(pfds, n, -1) < 0) {
            continue; // EINTR: stopped and continued
        }

        if (pfds[0].revents & POLLIN) {
            struct signalfd_siginfo info[8];
            ssize_t got;
            while ((got = ::read(m_signalFd, info, sizeof(info))) > 0) {
                for (size_t i = 0; i < size_t(got) / sizeof(info[0]); ++i) {
                    onSignal(run, int(info[i].ssi_signo));
                }
            }
        }
        if (pfds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = ::read(m_wakeFd, &count, sizeof(count));
            Q_UNUSED(ignored)
            unsigned what;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                what = m_wakes;
                m_wakes = 0;
            }
            onWake(run, what);
            done = what & Done;
        }
        if (ttyAt > 0 && m_asking && (pfds[ttyAt].revents & (POLLIN | POLLHUP | POLLERR))) {
            readAnswer();
        }
        if (inputAt > 0 && inputAt < n && pfds[inputAt].revents) {
            if (pfds[inputAt].fd == blocked) {
                run.flushInput();
            } else if (m_stdinRaw) {
                relayInput(run);
            }
        }
    }
}

void Console::onSignal(Run &run, int sig)
{
    switch (sig) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
    case SIGQUIT:
        if (m_commandRuns) {
            run.passOn(sig);
        } else if (!m_cancelled) {
            m_cancelled = true;
            if (m_asking) {
                hideQuestion();
                endQuestion(Answer::Cancelled);
            }
            run.cancel();
        }
        break;
    case SIGTSTP:
        if (m_asking) {
            // What was typed is gone with the prompt: asked anew.
            hideQuestion();
            stopSelf(SIGTSTP);
            showQuestion();
        } else if (!m_commandRuns) {
            stopSelf(SIGTSTP);
        } else if (run.canSuspend()) {
            suspend(run);
        }
        break;
    case SIGCONT:
        // Continued after a stop that was not ours to prepare (SIGSTOP).
        if (m_commandRuns && !m_stdinRaw && inForeground(STDIN_FILENO)) {
            makeInputRaw();
        }
        break;
    case SIGWINCH:
        if (m_commandRuns) {
            run.windowChanged();
        }
        break;
    default: // SIGCHLD, SIGTTIN, SIGTTOU, SIGPIPE: nothing to do here
        break;
    }
}

// In the order they happen: a question never comes while a command runs.
void Console::onWake(Run &run, unsigned what)
{
    if (what & Started) {
        m_commandRuns = true;
        m_inputEnded = false;
        if (inForeground(STDIN_FILENO)) {
            makeInputRaw();
        }
        run.windowChanged(); // it may have changed while the password was typed
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_startTaken = true;
        }
        m_answered.notify_all();
    }
    if (what & Ended) {
        m_commandRuns = false;
        restoreInput();
    }
    if (what & Asked) {
        beginQuestion();
    }
    if ((what & OutputGone) && !m_outputGone) {
        // As a command writing to the pipe itself would be ended.
        m_outputGone = true;
        if (m_commandRuns) {
            run.passOn(SIGTERM);
        }
    }
}

Answer Console::ask(const Question &question)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_question = question;
    m_hasAnswer = false;
    wake(Asked);
    m_answered.wait(lock, [this] { return m_hasAnswer; });
    return m_answer;
}

char *Console::answer()
{
    return typedAnswer;
}

void Console::wipeAnswer()
{
    wipeBytes(typedAnswer, sizeof(typedAnswer));
}

/*
 * Waits until the console has taken the terminal for the command: no key
 * typed for the command is to reach our terminal's own line mode, nor the
 * command's output to come before.
 */
void Console::commandStarted()
{
    wipeAnswer(); // handed on by now, if the library has not wiped it already
    std::unique_lock<std::mutex> lock(m_lock);
    m_startTaken = false;
    wake(Started);
    m_answered.wait(lock, [this] { return m_startTaken; });
}

void Console::commandEnded()
{
    notify(Ended);
}

void Console::outputGone()
{
    notify(OutputGone);
}

char Console::userKey(int index, char fallback) const
{
    if (m_stdinIsTty && m_stdinSaved.c_cc[index] != _POSIX_VDISABLE) {
        return char(m_stdinSaved.c_cc[index]);
    }
    return fallback;
}

void Console::beginQuestion()
{
    if (m_cancelled) {
        endQuestion(Answer::Cancelled);
        return;
    }
    m_ttyFd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_ttyFd >= 0 && ::tcgetattr(m_ttyFd, &m_ttySaved) < 0) {
        ::close(m_ttyFd);
        m_ttyFd = -1;
    }
    if (m_ttyFd < 0) {
        endQuestion(Answer::NoTerminal);
        return;
    }
    // Asked from the background: wait to be brought to the foreground, as
    // a read of the terminal would. Without job control there is no waiting.
    for (int i = 0; i < 2 && !inForeground(m_ttyFd); ++i) {
        stopSelf(SIGTTIN);
    }
    m_asking = true;
    showQuestion();
}

void Console::showQuestion()
{
    struct termios tio = m_ttySaved;
    if (!m_question.echo) {
        tio.c_lflag &= ~(ECHO | ECHONL);
    }
    int ret;
    EINTR_LOOP(ret, ::tcsetattr(m_ttyFd, TCSAFLUSH, &tio));
    m_answerLength = 0;
    writeAll(m_ttyFd, m_question.text);
}

// Gives the terminal back as it was, on a new line unless the terminal's
// own echo of an answer has ended one.
void Console::hideQuestion(bool echoedLine)
{
    int ret;
    EINTR_LOOP(ret, ::tcsetattr(m_ttyFd, TCSAFLUSH, &m_ttySaved));
    if (!(echoedLine && m_question.echo)) {
        writeAll(m_ttyFd, "\n");
    }
}

/*
 * Takes what has been typed, straight into the answer's buffer. The
 * terminal is in line mode, so the line comes once Return is pressed.
 */
void Console::readAnswer()
{
    for (;;) {
        if (m_answerLength + 1 >= maxAnswer) {
            hideQuestion();
            std::fprintf(stderr, "veltosu: the answer is too long\n");
            endQuestion(Answer::TooLong);
            return;
        }
        char *const at = typedAnswer + m_answerLength;
        ssize_t n;
        EINTR_LOOP(n, ::read(m_ttyFd, at, 1));
        if (n < 0 && errno == EAGAIN) {
            clearRegisters();
            return;
        }
        if (n <= 0) {
            hideQuestion();
            endQuestion(n == 0 ? Answer::Ended : Answer::NoTerminal);
            return;
        }
        if (*at == '\n' || *at == '\r') {
            *at = '\0';
            hideQuestion(true); // the line that Return ended
            endQuestion(Answer::Given);
            return;
        }
        ++m_answerLength;
    }
}

void Console::endQuestion(Answer answer)
{
    if (m_ttyFd >= 0) {
        ::close(m_ttyFd);
        m_ttyFd = -1;
    }
    m_asking = false;
    m_answerLength = 0;
    if (answer != Answer::Given) {
        wipeAnswer();
    }
    clearRegisters();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_answer = answer;
        m_hasAnswer = true;
    }
    m_answered.notify_all();
}

void Console::relayInput(Run &run)
{
    char buf[4096];
    ssize_t n;
    EINTR_LOOP(n, ::read(STDIN_FILENO, buf, sizeof(buf)));
    if (n < 0 && errno == EAGAIN) {
        return;
    }
    if (n <= 0) {
        m_inputEnded = true; // a hang-up: its signal follows
        return;
    }
    QByteArray input(buf, int(n));
    while (!input.isEmpty()) {
        const int key = suspendKey(run);
        const int at = key >= 0 ? input.indexOf(char(key)) : -1;
        // Whether it reaches the command is looked at only for the key itself.
        if (at < 0 || !run.canSuspend()) {
            run.typed(input.constData(), size_t(input.size()));
            break;
        }
        run.typed(input.constData(), size_t(at));
        input.remove(0, at + 1);
        suspend(run);
    }
}

/*
 * The key that stops the command, as its terminal has it set (no key
 * where it reads raw input); where the peer runs the command on a terminal
 * of its own, which is not ours to see, as ours was set. -1: none.
 */
int Console::suspendKey(const Run &run) const
{
    struct termios tio = m_stdinSaved;
    const int fd = run.commandTerminal();
    if (fd >= 0 && ::tcgetattr(fd, &tio) < 0) {
        return -1;
    }
    if (!(tio.c_lflag & ISIG) || tio.c_cc[VSUSP] == _POSIX_VDISABLE) {
        return -1;
    }
    return uchar(tio.c_cc[VSUSP]);
}

/*
 * Ctrl-Z: the command stops, our terminal gets its own settings back and
 * we stop, as a job of the shell; once continued, the terminal goes raw
 * again (in the foreground) and the command goes on.
 */
void Console::suspend(Run &run)
{
    if (!underJobControl()) {
        return; // nobody would continue us, nor the command
    }
    run.toggleStop();
    restoreInput();
    stopSelf(SIGTSTP);
    if (inForeground(STDIN_FILENO)) {
        makeInputRaw();
    }
    run.windowChanged();
    run.toggleStop();
}

/*
 * Stops us (the whole job, as the terminal's key would) with @p sig's
 * default action, which lets the shell take the terminal back; returns
 * once we are continued. Nothing happens where the signal is ignored or
 * our process group is orphaned.
 */
void Console::stopSelf(int sig)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::killpg(::getpgrp(), sig);
    sigset_t one, old;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // The pending signal takes its default action here, in this thread.
    ::pthread_sigmask(SIG_UNBLOCK, &one, &old);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/*
 * Whether a shell's job control can stop us and continue us: our parent
 * is in our session but not in our process group. Elsewhere (a session
 * or group of our own) a stop signal does nothing.
 */
bool Console::underJobControl() const
{
    const pid_t parent = ::getppid();
    return ::getsid(parent) == ::getsid(0) && ::getpgid(parent) != ::getpgrp();
}

// Whether our process group is the foreground of the terminal @p fd (or
// the terminal is not the one that job control works on).
bool Console::inForeground(int fd) const
{
    const pid_t group = ::tcgetpgrp(fd);
    return group < 0 || group == ::getpgrp();
}

/*
 * Our terminal while the command runs: raw, so that every key goes to the
 * command, whose own terminal does the line editing, the echo and the
 * signal keys. Output processing stays as it was.
 */
void Console::makeInputRaw()
{
    if (!m_stdinIsTty || m_stdinRaw || ::tcgetattr(STDIN_FILENO, &m_stdinSaved) < 0) {
        return;
    }
    struct termios raw = m_stdinSaved;
    ::cfmakeraw(&raw);
    raw.c_oflag = m_stdinSaved.c_oflag;
    int ret;
    EINTR_LOOP(ret, ::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw));
    m_stdinRaw = ret == 0;
}

void Console::restoreInput()
{
    if (m_stdinRaw) {
        int ret;
        EINTR_LOOP(ret, ::tcsetattr(STDIN_FILENO, TCSADRAIN, &m_stdinSaved));
        m_stdinRaw = false;
    }
}

}
