// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// veltosu: run a command as another user through the configured super-user
// command (su, sudo or doas), from a shell.

#include "childend.h"
#include "config-veltosu.h"
#include "sshprocess.h"
#include "suprocess.h"
#include "veltosuclient.h"
#include "wipe.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using VeltoSu::SshProcess;
using VeltoSu::StubProcess;
using VeltoSu::SuProcess;
using VeltoSu::VeltosuClient;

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
    {StubProcess::HostUnreachable, 117, "host unreachable"},
    {StubProcess::HostKeyRefused, 116, "host key refused"},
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
 * Reads a password from the controlling terminal with echo off (or an
 * answer with echo on, where the peer shows it), into @p buf. Returns 0, or
 * -1 when there is no terminal, the input ended or the answer is too long.
 */
int readPassword(const QByteArray &prompt, char *buf, size_t size, bool echo = false)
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
    if (!echo) {
        noEchoTermios.c_lflag &= ~ECHO;
    }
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
    if (!echo || ret != 0) { // with echo on, the terminal showed the newline
        ignored = ::write(ttyFd, "\n", 1);
    }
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
// A descriptor of the super-user command's process, opened once the stub
// runs the command (the child cannot have been collected yet): a signal
// sent through it after waitForChild() has collected the child reaches no
// one, where one sent to the pid might reach another process that got the
// number meanwhile. -1 where the kernel has no pidfd_open (before 5.3).
volatile sig_atomic_t commandPidFd = -1;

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

// SIGTERM to the super-user command, which may have been collected already.
void sendTerm(pid_t pid)
{
    signalChild(pid, commandPidFd, SIGTERM);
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
            sendTerm(running->pid());
        }
    }
    errno = saved;
}

/**
 * Says in one line why the command did not run ("veltosu: not allowed: u is
 * not in the sudoers file."), from the reason @p failure and the super-user
 * command's own @p words, and returns the exit status for it.
 */
int reportFailure(int failure, const QByteArray &words)
{
    for (const auto &entry : failureStatuses) {
        if (entry.failure == failure) {
            if (words.isEmpty()) {
                std::fprintf(stderr, "veltosu: %s\n", entry.name);
            } else {
                std::fprintf(stderr, "veltosu: %s: %s\n", entry.name, words.constData());
            }
            return entry.status;
        }
    }
    if (words.isEmpty()) {
        std::fprintf(stderr, "veltosu: conversation failed\n");
    } else {
        std::fprintf(stderr, "veltosu: conversation failed: %s\n", words.constData());
    }
    return ExitFailed;
}

// The same for the last run of @p process.
int reportFailure(const StubProcess &process)
{
    return reportFailure(process.failure(), process.failureText());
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
// The password typed for the run; wiped as soon as the command runs,
// since it is not needed while the command runs, and after each try.
char typedPassword[maxPassword];

void passInputAndSize(SuProcess &su)
{
    su.setInputSource(STDIN_FILENO);
    // Keys typed at a terminal show as they do there; piped input must not
    // come back within the output.
    su.setCommandEcho(::isatty(STDIN_FILENO));
    // Only once the password was taken: until then the terminal is ours.
    su.setStartedCallback([&su] {
        wipeBytes(typedPassword, sizeof(typedPassword));
        makeStdinRaw();
        const int fd = openPidFd(su.pid());
        if (fd >= 0) {
            const int old = commandPidFd;
            commandPidFd = fd;
            if (old >= 0) {
                ::close(old);
            }
        }
    });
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

/*
 * The peer's own prompt as we show it: its last line without the control
 * bytes (a terminal would act on them), behind our mark.
 */
QByteArray peersPrompt(const QByteArray &prompt)
{
    QByteArray shown;
    for (const char c : prompt.mid(qMax(prompt.lastIndexOf('\r'), prompt.lastIndexOf('\n')) + 1)) {
        if (uchar(c) >= 0x20 && c != 0x7f) {
            shown += c;
        }
    }
    shown = shown.trimmed();
    return "[veltosu] " + (shown.isEmpty() ? QByteArray("answer:") : shown) + ' ';
}

/**
 * Runs the command of @p process (an SuProcess or SshProcess) in one
 * conversation: the person is asked for the password only when the
 * super-user command or ssh asks for one, and again after a wrong one, up
 * to passwordTries times in all; every further question (a one-time code,
 * the next host's password) is asked with the peer's own words, read with
 * echo on where the peer reads it so. Returns the exit status.
 */
template <class Process>
int runWithPassword(Process &process, const QByteArray &prompt)
{
    char *const password = typedPassword;
    bool typed = false;
    bool noInput = false;
    int refused = 0;
    QByteArray passwordPrompt; // the peer's first prompt, which is ours to word
    process.setPasswordCallback([&](const VeltoSu::PasswordRequest &request) -> const char * {
        if (request.previousFailed()) {
            if (++refused == passwordTries) {
                return nullptr;
            }
            std::fprintf(stderr, "veltosu: wrong password, try again\n");
        }
        if (passwordPrompt.isNull() && !request.echo()) {
            passwordPrompt = request.prompt();
        }
        const bool ours = !request.echo() && request.prompt() == passwordPrompt;
        if (readPassword(ours ? prompt : peersPrompt(request.prompt()), password, sizeof(typedPassword),
                         request.echo())
            < 0) {
            noInput = true;
            return nullptr;
        }
        typed = true;
        return password;
    });
    for (;;) {
        typed = false;
        const int status = process.exec(nullptr);
        wipeBytes(typedPassword, sizeof(typedPassword));
        if (process.failure() == StubProcess::NoFailure) {
            return status;
        }
        if (noInput) {
            return ExitFailed;
        }
        if (process.failure() != StubProcess::PasswordRefused || !typed || refused >= passwordTries
            || ++refused == passwordTries) {
            return reportFailure(process);
        }
        std::fprintf(stderr, "veltosu: wrong password, try again\n");
    }
}

// How long --keep keeps a password when no time is given, in seconds.
constexpr int defaultKeepSeconds = 300;

// The options of kept passwords and other hosts.
struct KeepOptions {
    QCommandLineOption keep{QStringLiteral("keep"),
                            QStringLiteral("Keep the password in the session's credential daemon for <seconds> "
                                           "(--keep alone: 300) and run through it: the password is asked for "
                                           "only when none is kept."),
                            QStringLiteral("seconds")};
    QCommandLineOption forget{{QStringLiteral("k"), QStringLiteral("forget")},
                              QStringLiteral("Forget the kept passwords (of --host, if given) first; alone, only "
                                             "forget them.")};
    QCommandLineOption host{QStringLiteral("host"), QStringLiteral("Run on <host> through ssh, as <user> there."),
                            QStringLiteral("host")};
    QCommandLineOption stub{QStringLiteral("stub"),
                            QStringLiteral("With --host: the stub program's path on the host (default: where this "
                                           "installation keeps it, if it is there on the host, else veltosu_stub "
                                           "on the host's PATH)."),
                            QStringLiteral("path")};
};

/*
 * QCommandLineParser knows no option with an optional value: a bare
 * "--keep" becomes "--keep=300". Words after "--" and the values of the
 * options that take one are left alone.
 */
QStringList expandKeepOption(const QStringList &args)
{
    static const QStringList takeValue = {QStringLiteral("-u"), QStringLiteral("--user"), QStringLiteral("-c"),
                                          QStringLiteral("--command"), QStringLiteral("-p"),
                                          QStringLiteral("--priority"), QStringLiteral("--host"),
                                          QStringLiteral("--stub")};
    QStringList out;
    bool valueNext = false, words = false;
    for (const QString &a : args) {
        const bool isKeep = !words && !valueNext && a == QLatin1String("--keep");
        out << (isKeep ? QStringLiteral("--keep=%1").arg(defaultKeepSeconds) : a);
        words = words || (!valueNext && a == QLatin1String("--"));
        valueNext = !words && !valueNext && takeValue.contains(a);
    }
    return out;
}

// What one run is to do, from the command line.
struct RunRequest {
    QByteArray command;
    QByteArray user;
    QByteArray host; // empty: this machine
    QByteArray stub; // the stub's path on the host; empty: the default
    int priority = 50;
    bool realtime = false;
};

// The prompt under which the person types the password of @p run.
QByteArray promptFor(const RunRequest &run)
{
    if (!run.host.isEmpty()) {
        return "[veltosu] password for " + run.user + '@' + run.host + ": ";
    }
    SuProcess su(run.user, run.command);
    return ourPrompt(su, run.user, run.priority, run.realtime);
}

/*
 * A client connected to the session's daemon, started if need be; null,
 * after one line that says why, when there is none. @p why completes
 * "cannot ...".
 */
std::unique_ptr<VeltosuClient> connectToDaemon(const char *why)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "veltosu: no X display ($DISPLAY is not set), so the password %s\n", why);
        return nullptr;
    }
    auto client = std::make_unique<VeltosuClient>();
    if (client->ping() < 0 && client->startServer() < 0) {
        std::fprintf(stderr, "veltosu: the credential daemon does not start, so the password %s\n", why);
        return nullptr;
    }
    return client;
}

// -k: forgets the passwords kept for the host of @p run (any user). Returns 0, or -1.
int forgetKept(const RunRequest &run)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return 0; // no daemon can keep anything for this session
    }
    VeltosuClient client;
    if (client.ping() < 0) {
        return 0;
    }
    client.setHost(run.host);
    client.delCommand(QByteArray(), QByteArray()); // none kept is no failure
    return 0;
}

/*
 * --keep: runs through the daemon, which answers the prompt with the
 * password it keeps; asks the person only when it knows none, and has it
 * kept for @p keepSeconds once accepted. The command's output reaches our
 * own standard output and error. Returns our exit status, or -1 when there
 * is no daemon (the run is then to be made directly).
 */
int runKept(const RunRequest &run, int keepSeconds)
{
    std::unique_ptr<VeltosuClient> client = connectToDaemon("cannot be kept; running directly");
    if (!client) {
        return -1;
    }
    static char password[maxPassword];
    bool typed = false;
    int tries = 0;
    for (;;) {
        if (client->setHost(run.host) < 0 || client->setPriority(run.priority) < 0
            || client->setScheduler(run.realtime ? StubProcess::SchedRealtime : StubProcess::SchedNormal) < 0
            || (typed && client->setPass(password, keepSeconds) < 0)) {
            wipeBytes(password, sizeof(password));
            return reportFailure(StubProcess::ConversationFailed, "the credential daemon went away");
        }
        wipeBytes(password, sizeof(password));
        // Our input goes to the command, its end included; our terminal is
        // raw while the command runs, as in a direct run (the daemon has the
        // password, so nothing is read from it meanwhile).
        client->setDescriptors(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
        if (client->exec(run.command, run.user) < 0) {
            return reportFailure(StubProcess::ConversationFailed, "the credential daemon refused the command");
        }
        makeStdinRaw();
        const int status = client->exitCode();
        restoreStdin();
        if (status >= 0) {
            return status;
        }
        if (status == VeltosuClient::ExecFailed) {
            return reportFailure(client->failure(), client->failureText());
        }
        if (status == VeltosuClient::ExecPasswordRefused) {
            // A kept password that no longer works is forgotten by now.
            if (typed && ++tries == passwordTries) {
                return reportFailure(StubProcess::PasswordRefused, QByteArray());
            }
            if (typed) {
                std::fprintf(stderr, "veltosu: wrong password, try again\n");
            } else {
                std::fprintf(stderr, "veltosu: the kept password was refused\n");
            }
        }
        if (readPassword(promptFor(run), password, sizeof(password)) < 0) {
            wipeBytes(password, sizeof(password));
            return ExitFailed;
        }
        typed = true;
    }
}

/*
 * ssh's question about a host key it meets for the first time, asked on
 * our terminal as ssh asks it: "yes", "no" or the fingerprint itself.
 * Anything else is asked again; no terminal or the end of input refuses.
 */
bool askAboutHostKey(const QByteArray &host, const QByteArray &keyType, const QByteArray &fingerprint)
{
    FILE *tty = std::fopen("/dev/tty", "r+e");
    if (!tty) {
        std::fprintf(stderr, "veltosu: no terminal to ask whether to trust the key of %s\n", host.constData());
        return false;
    }
    std::fprintf(tty, "The authenticity of host '%s' can't be established.\n%s key fingerprint is %s.\n",
                 host.constData(), keyType.constData(), fingerprint.constData());
    const char *question = "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";
    bool accept = false;
    char line[256];
    for (;;) {
        std::fputs(question, tty);
        std::fflush(tty);
        if (!std::fgets(line, sizeof(line), tty)) {
            std::fputc('\n', tty);
            break;
        }
        const QByteArray answer = QByteArray(line).trimmed();
        if (answer == "yes" || (!fingerprint.isEmpty() && answer == fingerprint)) {
            accept = true;
            break;
        }
        if (answer == "no") {
            break;
        }
        question = "Please type 'yes', 'no' or the fingerprint: ";
    }
    std::fclose(tty);
    return accept;
}

/*
 * --host without --keep: runs through ssh in one conversation, asking for
 * the password when ssh wants one, and again after a wrong one, and each
 * further question of ssh. Returns our exit status.
 */
int runOverSsh(const RunRequest &run)
{
    SshProcess ssh(run.host, run.user, run.command);
    ssh.setPriority(run.priority);
    ssh.setScheduler(run.realtime ? StubProcess::SchedRealtime : StubProcess::SchedNormal);
    ssh.setStub(run.stub);
    ssh.setTerminal(true);
    ssh.setHostKeyCallback(askAboutHostKey);
    return runWithPassword(ssh, promptFor(run));
}

// runKeptOrRemote() found nothing to do: the run is a direct one here.
constexpr int RunDirectly = -1;

/*
 * The runs of --keep, -k and --host. Returns our exit status, or
 * RunDirectly when none of them is asked for (or --keep has no daemon).
 */
int runKeptOrRemote(const QCommandLineParser &parser, const KeepOptions &options, RunRequest run, bool check)
{
    const bool keep = parser.isSet(options.keep), forget = parser.isSet(options.forget);
    run.host = parser.value(options.host).toLocal8Bit();
    if (!keep && !forget && !parser.isSet(options.host) && !parser.isSet(options.stub)) {
        return RunDirectly;
    }
    run.stub = parser.value(options.stub).toLocal8Bit();
    if (parser.isSet(options.stub) && (!parser.isSet(options.host) || keep)) {
        std::fprintf(stderr, parser.isSet(options.host) ? "veltosu: --stub does not go with --keep\n"
                                                        : "veltosu: --stub goes with --host\n");
        return ExitFailed;
    }
    if (check) {
        std::fprintf(stderr, "veltosu: --check goes with neither --keep, -k nor --host\n");
        return ExitFailed;
    }
    if (parser.isSet(options.host) && run.host.isEmpty()) {
        std::fprintf(stderr, "veltosu: --host needs a host name\n");
        return ExitFailed;
    }
    bool ok = false;
    const int keepSeconds = parser.value(options.keep).toInt(&ok);
    if (keep && (!ok || keepSeconds <= 0)) {
        std::fprintf(stderr, "veltosu: --keep takes a number of seconds above 0\n");
        return ExitFailed;
    }
    if (forget) {
        forgetKept(run);
        if (run.command.isEmpty()) {
            return 0;
        }
    }
    if (keep) {
        const int status = runKept(run, keepSeconds);
        if (status >= 0) {
            return status;
        }
    }
    return run.host.isEmpty() ? RunDirectly : runOverSsh(run);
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
    const KeepOptions keepOptions;
    parser.addOptions({keepOptions.keep, keepOptions.forget, keepOptions.host, keepOptions.stub});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command and its arguments."),
                                 QStringLiteral("[-- command [argument...]]"));
    parser.process(expandKeepOption(QCoreApplication::arguments()));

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
    if (command.isEmpty() && !parser.isSet(checkOption) && !parser.isSet(keepOptions.forget)) {
        std::fprintf(stderr, "veltosu: no command given (see --help)\n");
        return ExitFailed;
    }
    const int kept = runKeptOrRemote(parser, keepOptions, RunRequest{command, user, QByteArray(), QByteArray(), priority, realtime},
                                     parser.isSet(checkOption));
    if (kept != RunDirectly) {
        return kept;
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
    if (commandPidFd >= 0) {
        const int fd = commandPidFd;
        commandPidFd = -1;
        ::close(fd);
    }
    restoreStdin();
    return status;
}
