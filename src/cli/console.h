// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_CLI_CONSOLE_H
#define VELTOSU_CLI_CONSOLE_H

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <termios.h>

namespace Cli {

// The longest answer read; longer input is refused rather than cut.
constexpr std::size_t maxAnswer = 1024;

// Writes all of @p data to @p fd, waiting while it is full (a stopped
// terminal, a slow reader). False on an error.
bool writeAll(int fd, const char *data, std::size_t size);

/** What a run asks the person at the terminal. */
struct Question {
    QByteArray text; // shown as it is: "[veltosu] password for nina: "
    bool echo = false; // whether the typed keys show
};

/** How a question was answered. */
enum class Answer {
    Given, // in Console::answer()
    NoTerminal,
    Ended, // the input ended (Ctrl-D)
    TooLong,
    Cancelled, // a signal to end the run came meanwhile
};

/**
 * One run of a command as the console drives it. work() runs on a thread
 * of its own; everything else is called on the console's thread while
 * work() runs.
 */
class Run
{
public:
    virtual ~Run() = default;

    // The whole run; returns veltosu's exit status.
    virtual int work() = 0;
    // A signal to end the run came before the command started.
    virtual void cancel() = 0;
    // SIGINT, SIGQUIT, SIGTERM or SIGHUP came once the command runs.
    virtual void passOn(int sig) = 0;
    // Keys typed for the command.
    virtual void typed(const char *data, std::size_t size) = 0;
    // Whether typed input waits to be written to blockedInputFd(), which
    // flushInput() then writes.
    virtual int blockedInputFd() const { return -1; }
    virtual void flushInput() {}
    // Whether Ctrl-Z and SIGTSTP stop the command (and veltosu); if not,
    // they are the command's to act on.
    virtual bool canSuspend() const { return false; }
    // Stops the command, or lets it go on after a stop.
    virtual void toggleStop() {}
    // The command's terminal, whose settings tell the suspend key; -1
    // where the peer runs the command on a terminal of its own.
    virtual int commandTerminal() const { return -1; }
    // Our terminal's size has changed.
    virtual void windowChanged() {}
};

/**
 * The person's side of a run: the signals that veltosu takes, the terminal
 * that passwords are read from, and our standard input while the command
 * runs.
 *
 * No signal handler ever runs in veltosu: a handler's frame, which the
 * kernel pushes onto the stack, holds the registers of the moment, and
 * those may hold bytes of a password. The signals that matter are blocked
 * in every thread from the start and read from a signalfd, beside the
 * terminal, by the thread that serves the console.
 */
class Console
{
public:
    Console();
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    /**
     * Runs run.work() on a thread of its own and serves it meanwhile:
     * signals, its questions, typed input. Returns what work() returned.
     */
    int run(Run &run);
    /** Ends veltosu at once with @p status, our terminal as it was. */
    [[noreturn]] void leave(int status);

    // On the run's thread, while run() serves it:

    /** Asks @p question; blocks until it is answered. */
    Answer ask(const Question &question);
    /** The last answer Given, NUL-terminated: the one buffer that typed answers live in. */
    char *answer();
    void wipeAnswer();
    /** The command runs: typed keys go to it from now on. Returns once the console knows. */
    void commandStarted();
    /** No command runs any more (it is to be asked again). */
    void commandEnded();
    /** Our standard output has gone (a pipe whose reader ended). */
    void outputGone();

    /** A control character of our terminal as it was set (VINTR...), or @p fallback. */
    char userKey(int index, char fallback) const;
    /** Whether our standard input is a terminal. */
    bool inputIsTerminal() const { return m_stdinIsTty; }

private:
    enum Wake : unsigned {
        Asked = 1,
        Started = 2,
        Ended = 4,
        OutputGone = 8,
        Done = 16,
    };

    void notify(unsigned what);
    void wake(unsigned what);
    void serve(Run &run);
    void onSignal(Run &run, int sig);
    void onWake(Run &run, unsigned what);

    void beginQuestion();
    void readAnswer();
    void endQuestion(Answer answer);
    void hideQuestion(bool echoedLine = false);
    void showQuestion();

    void relayInput(Run &run);
    int suspendKey(const Run &run) const;
    void suspend(Run &run);
    void stopSelf(int sig);
    bool underJobControl() const;
    bool inForeground(int fd) const;
    void makeInputRaw();
    void restoreInput();

    int m_signalFd = -1;
    int m_wakeFd = -1;

    // Shared with the run's thread.
    std::mutex m_lock;
    std::condition_variable m_answered;
    unsigned m_wakes = 0;
    Question m_question;
    bool m_hasAnswer = false;
    bool m_startTaken = false;
    Answer m_answer = Answer::NoTerminal;

    // The console thread's own.
    bool m_commandRuns = false;
    bool m_cancelled = false;
    bool m_outputGone = false;
    int m_ttyFd = -1; // the terminal a question is read from
    bool m_asking = false;
    std::size_t m_answerLength = 0;
    struct termios m_ttySaved = {};
    bool m_stdinIsTty = false;
    bool m_stdinRaw = false;
    bool m_inputEnded = false;
    struct termios m_stdinSaved = {};
};

}

#endif
