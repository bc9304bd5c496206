// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// veltosu: run a command as another user through the configured super-user
// command (su, sudo or doas), from a shell.

#include "config-veltosu.h"
#include "suprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using VeltoSu::StubProcess;
using VeltoSu::SuProcess;

namespace {

// Exit statuses of our own; any other status is the command's.
constexpr int ExitFailed = 125; // bad usage, or the conversation failed

// Each reason that the command did not run has its own exit status and
// name; the README and --help list them.
const struct {
    StubProcess::Failure failure;
    int status;
    const char *name;
} failureStatuses[] = {
    {StubProcess::CommandNotFound, 127, "super-user command not found"},
    {StubProcess::PasswordRefused, 126, "wrong password"},
    {StubProcess::ConversationFailed, 125, "conversation failed"},
    {StubProcess::TimedOut, 124, "timed out"},
    {StubProcess::NotAllowed, 123, "not allowed"},
    {StubProcess::AccountUnusable, 122, "account unusable"},
    {StubProcess::UnknownUser, 121, "unknown user"},
    {StubProcess::StubNotFound, 120, "stub not found"},
    {StubProcess::PasswordNeeded, 119, "password needed"},
    {StubProcess::Cancelled, 118, "cancelled"},
};

// Longest password we read; longer input is refused rather than cut.
constexpr size_t maxPassword = 1024;
constexpr int passwordTries = 3;

// The terminal that a password is being read from, for the signal handler.
int ttyFd = -1;
struct termios savedTermios;
struct termios noEchoTermios;
QByteArray passwordPrompt;
volatile sig_atomic_t echoIsOff = 0;
volatile sig_atomic_t askedAgain = 0;

constexpr int signalsWhileReading[] = {SIGINT, SIGTERM, SIGQUIT, SIGTSTP};

void restoreEcho()
{
    if (echoIsOff) {
        ::tcsetattr(ttyFd, TCSAFLUSH, &savedTermios);
        echoIsOff = 0;
    }
}

/*
 * A signal while the password is typed: give the terminal its echo back and
 * take the signal as if it had not been caught. Only a stop returns here,
 * once the program is continued: then echo goes off again and the prompt is
 * shown anew, since what was typed before is gone.
 */
void onSignalWhileReading(int sig)
{
    const int saved = errno;
    restoreEcho();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction ours;
    ::sigaction(sig, &dfl, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);

    ::sigprocmask(SIG_BLOCK, &only, nullptr);
    ::sigaction(sig, &ours, nullptr);
    ::tcsetattr(ttyFd, TCSAFLUSH, &noEchoTermios);
    echoIsOff = 1;
    ssize_t ignored = ::write(ttyFd, passwordPrompt.constData(), size_t(passwordPrompt.size()));
    Q_UNUSED(ignored)
    askedAgain = 1;
    errno = saved;
}

/**
 * Reads a password from the controlling terminal with echo off, into
 * @p buf. Returns 0, or -1 when there is no terminal, the input ended or
 * the password is too long.
 */
int readPassword(const QByteArray &prompt, char *buf, size_t size)
{
    ttyFd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ttyFd < 0) {
        std::fprintf(stderr, "veltosu: no terminal to read the password from\n");
        return -1;
    }
    if (::tcgetattr(ttyFd, &savedTermios) < 0) {
        std::fprintf(stderr, "veltosu: cannot set the terminal: %s\n", std::strerror(errno));
        ::close(ttyFd);
        return -1;
    }
    noEchoTermios = savedTermios;
    noEchoTermios.c_lflag &= ~ECHO;
    passwordPrompt = prompt;
    askedAgain = 0;

    // The signals are taken only while we wait for a key, so that a new
    // prompt always starts the password afresh.
    sigset_t caught, unblocked;
    sigemptyset(&caught);
    for (const int sig : signalsWhileReading) {
        sigaddset(&caught, sig);
    }
    ::sigprocmask(SIG_BLOCK, &caught, &unblocked);
    struct sigaction sa = {};
    sa.sa_handler = onSignalWhileReading;
    struct sigaction old[std::size(signalsWhileReading)];
    for (size_t i = 0; i < std::size(signalsWhileReading); ++i) {
        ::sigaction(signalsWhileReading[i], &sa, &old[i]);
    }

    ssize_t ignored = ::write(ttyFd, prompt.constData(), size_t(prompt.size()));
    echoIsOff = 1;
    ::tcsetattr(ttyFd, TCSAFLUSH, &noEchoTermios);

    size_t len = 0;
    int ret = -1;
    for (;;) {
        struct pollfd pfd = {ttyFd, POLLIN, 0};
        if (::ppoll(&pfd, 1, nullptr, &unblocked) < 0) {
            if (errno != EINTR) {
                break;
            }
            if (askedAgain) {
                askedAgain = 0;
                len = 0;
            }
            continue;
        }
        char c;
        const ssize_t n = ::read(ttyFd, &c, 1);
        if (n <= 0) {
            break; // the input ended
        }
        if (c == '\n' || c == '\r') {
            ret = 0;
            break;
        }
        if (len + 1 >= size) {
            std::fprintf(stderr, "\nveltosu: the password is too long\n");
            break;
        }
        buf[len++] = c;
    }
    buf[ret == 0 ? len : 0] = '\0';

    restoreEcho();
    ignored = ::write(ttyFd, "\n", 1);
    Q_UNUSED(ignored)
    for (size_t i = 0; i < std::size(signalsWhileReading); ++i) {
        ::sigaction(signalsWhileReading[i], &old[i], nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    ::close(ttyFd);
    ttyFd = -1;
    return ret;
}

void restoreStdin();

// The run that the signal handlers pass a signal on to.
SuProcess *running = nullptr;
volatile sig_atomic_t signalPassedOn = 0;

/**
 * An interrupt or termination signal before the command runs ends the
 * conversation: nothing is left waiting at a prompt, and veltosu says
 * "cancelled". Returns whether it did.
 */
bool cancelConversation(int sig)
{
    if (!running || running->hasReachedCommand() || (sig != SIGINT && sig != SIGTERM && sig != SIGHUP)) {
        return false;
    }
    running->cancel();
    return true;
}

/**
 * A signal while the command runs goes on to it: its terminal gets the
 * interrupt character, as from the keyboard, and the super-user command a
 * SIGTERM, which it passes on. A second signal ends veltosu at once.
 */
void onSignalWhileRunning(int sig)
{
    const int saved = errno;
    if (signalPassedOn) {
        restoreStdin();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    if (cancelConversation(sig)) {
        errno = saved;
        return;
    }
    signalPassedOn = 1;
    if (running && running->pid() > 0) {
        ssize_t ignored = ::write(running->fd(), "\x03", 1);
        Q_UNUSED(ignored)
        if (sig != SIGINT) {
            ::kill(running->pid(), SIGTERM);
        }
    }
    errno = saved;
}

/**
 * Says in one line why the command did not run ("veltosu: not allowed: u is
 * not in the sudoers file.") and returns the exit status for it.
 */
int reportFailure(const SuProcess &su)
{
    for (const auto &entry : failureStatuses) {
        if (entry.failure == su.failure()) {
            const QByteArray words = su.failureText();
            if (words.isEmpty()) {
                std::fprintf(stderr, "veltosu: %s\n", entry.name);
            } else {
                std::fprintf(stderr, "veltosu: %s: %s\n", entry.name, words.constData());
            }
            return entry.status;
        }
    }
    std::fprintf(stderr, "veltosu: conversation failed\n");
    return ExitFailed;
}

// The exit statuses, for --help.
QString failureStatusHelp()
{
    QString text;
    for (const auto &entry : failureStatuses) {
        text += QStringLiteral("\n  %1  %2").arg(entry.status).arg(QLatin1String(entry.name));
    }
    return text;
}

// The caller's terminal while the command runs: raw, so that every key
// goes to the command, whose own terminal does the line editing and turns
// the interrupt key into a signal. Output processing stays as it was.
struct termios stdinTermios;
volatile sig_atomic_t stdinIsRaw = 0;

void restoreStdin()
{
    if (stdinIsRaw) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &stdinTermios);
        stdinIsRaw = 0;
    }
}

void makeStdinRaw()
{
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &stdinTermios) < 0) {
        return;
    }
    struct termios raw = stdinTermios;
    ::cfmakeraw(&raw);
    raw.c_oflag = stdinTermios.c_oflag;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) {
        stdinIsRaw = 1;
        std::atexit(restoreStdin);
    }
}

// The size of the caller's terminal goes on to the command's.
void onWindowChange(int)
{
    const int saved = errno;
    struct winsize ws;
    if (running && running->fd() >= 0) {
        for (int fd = 0; fd < 3; ++fd) {
            if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
                ::ioctl(running->fd(), TIOCSWINSZ, &ws);
                break;
            }
        }
    }
    errno = saved;
}

/**
 * Hands our standard input to the command while it runs (its end arrives
 * as the end of the command's input) and keeps the command's terminal as
 * large as ours.
 */
void passInputAndSize(SuProcess &su)
{
    su.setInputSource(STDIN_FILENO);
    // Keys typed at a terminal show as they do there; piped input must not
    // come back within the output.
    su.setCommandEcho(::isatty(STDIN_FILENO));
    // Only once the password was taken: until then the terminal is ours.
    su.setStartedCallback(makeStdinRaw);
    struct sigaction sa = {};
    sa.sa_handler = onWindowChange;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
}

// One shell word that stands for @p word exactly.
QByteArray shellQuote(const QByteArray &word)
{
    QByteArray quoted = word;
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

void configure(SuProcess &su, int priority, bool realtime)
{
    su.setPriority(priority);
    su.setScheduler(realtime ? StubProcess::SchedRealtime : StubProcess::SchedNormal);
}

// Our prompt for the password that su asks: root's when the stub is to take
// the identity itself, even for the caller's own name.
QByteArray ourPrompt(SuProcess &su, const QByteArray &user, int priority, bool realtime)
{
    const QByteArray asked = priority > 50 || realtime ? QByteArray("root") : user;
    return asked == user && su.useUsersOwnPassword() ? QByteArray("[veltosu] your password: ")
                                                      : "[veltosu] password for " + asked + ": ";
}

/**
 * Runs the command in one conversation: the person is asked for the
 * password only when the super-user command asks for one, and again after
 * a wrong one, up to passwordTries times. Returns the exit status.
 */
int runWithPassword(SuProcess &su, const QByteArray &prompt)
{
    static char password[maxPassword];
    bool typed = false;
    bool noInput = false;
    su.setPasswordCallback([&](const QByteArray &) -> const char * {
        if (readPassword(prompt, password, sizeof(password)) < 0) {
            noInput = true;
            return nullptr;
        }
        typed = true;
        return password;
    });
    for (int tries = 1;; ++tries) {
        typed = false;
        const int status = su.exec(nullptr);
        ::explicit_bzero(password, sizeof(password));
        if (su.failure() == StubProcess::NoFailure) {
            return status;
        }
        if (noInput) {
            return ExitFailed;
        }
        if (su.failure() != StubProcess::PasswordRefused || !typed || tries == passwordTries) {
            return reportFailure(su);
        }
        std::fprintf(stderr, "veltosu: wrong password, try again\n");
    }
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltosu"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTOSU_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs a command as another user (root unless -u says otherwise) through the configured "
        "super-user command: su, sudo or doas. The command is one shell command line (-c) or the "
        "words after \"--\". The password, when one is needed, is read from the terminal.\n\n"
        "The command's output is shown; it reads our standard input (keys typed at a terminal go to it "
        "as they are typed, once the password was taken) and sees our terminal's size. An interrupt or "
        "termination signal is passed on to the command.\n\n"
        "Exit status: the command's own, or when it did not run, one of these (veltosu then says why "
        "in one line, with the super-user command's own words):")
        + failureStatusHelp()
        + QStringLiteral("\nWith --check: 0 when no password is needed, 1 when one is."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption userOption({QStringLiteral("u"), QStringLiteral("user")},
                                        QStringLiteral("Run as <user>."), QStringLiteral("user"),
                                        QStringLiteral("root"));
    const QCommandLineOption commandOption({QStringLiteral("c"), QStringLiteral("command")},
                                           QStringLiteral("The command as one shell command line."),
                                           QStringLiteral("line"));
    const QCommandLineOption priorityOption(
        {QStringLiteral("p"), QStringLiteral("priority")},
        QStringLiteral("Priority from 0 to 100 (50 is normal; above 50 needs root, and the command "
                       "still runs as the user)."),
        QStringLiteral("priority"), QStringLiteral("50"));
    const QCommandLineOption realtimeOption({QStringLiteral("r"), QStringLiteral("realtime")},
                                            QStringLiteral("Ask for the real-time scheduler."));
    const QCommandLineOption checkOption({QStringLiteral("n"), QStringLiteral("check")},
                                         QStringLiteral("Only say whether a password is needed."));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Also show the library's own messages."));
    parser.addOptions({userOption, commandOption, priorityOption, realtimeOption, checkOption, verboseOption});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command and its arguments."),
                                 QStringLiteral("[-- command [argument...]]"));
    parser.process(app);

    // veltosu says itself what went wrong; the library's details (such as a
    // missing display, which matters to no command run from a shell) only
    // on request.
    if (!parser.isSet(verboseOption)) {
        QLoggingCategory::setFilterRules(QStringLiteral("zorv.veltosu*=false"));
    }

    const QByteArray user = parser.value(userOption).toLocal8Bit();
    bool ok = false;
    const int priority = parser.value(priorityOption).toInt(&ok);
    if (!ok || priority < 0 || priority > 100) {
        std::fprintf(stderr, "veltosu: the priority must be a number from 0 to 100\n");
        return ExitFailed;
    }
    const bool realtime = parser.isSet(realtimeOption);

    QByteArray command;
    const QStringList words = parser.positionalArguments();
    if (parser.isSet(commandOption)) {
        if (!words.isEmpty()) {
            std::fprintf(stderr, "veltosu: give the command either with -c or after \"--\", not both\n");
            return ExitFailed;
        }
        command = parser.value(commandOption).toLocal8Bit();
    } else {
        QList<QByteArray> quoted;
        for (const QString &word : words) {
            quoted << shellQuote(word.toLocal8Bit());
        }
        command = quoted.join(' ');
    }
    if (command.isEmpty() && !parser.isSet(checkOption)) {
        std::fprintf(stderr, "veltosu: no command given (see --help)\n");
        return ExitFailed;
    }

    SuProcess su(user, command);
    configure(su, priority, realtime);
    if (parser.isSet(checkOption)) {
        // The stub is started and told to stop: nothing is left waiting.
        su.checkInstall(nullptr);
        if (su.failure() == StubProcess::NoFailure || su.failure() == StubProcess::PasswordNeeded) {
            const bool needsPassword = su.failure() == StubProcess::PasswordNeeded;
            std::printf(needsPassword ? "A password is needed.\n" : "No password is needed.\n");
            return needsPassword ? 1 : 0;
        }
        return reportFailure(su);
    }

    su.setTerminal(true);
    running = &su;
    struct sigaction sa = {};
    sa.sa_handler = onSignalWhileRunning;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
    }
    passInputAndSize(su);
    const int status = runWithPassword(su, ourPrompt(su, user, priority, realtime));
    running = nullptr;
    restoreStdin();
    return status;
}
