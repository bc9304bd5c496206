// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// veltosu: run a command as another user through the configured super-user
// command (su, sudo or doas), or on another host through ssh, from a shell.

#include "childend.h"
#include "config-veltosu.h"
#include "console.h"
#include "exitstatus.h"
#include "options.h"
#include "passwordrequest.h"
#include "protocol.h"
#include "sshprocess.h"
#include "suprocess.h"
#include "veltosuclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pwd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using VeltoSu::SshProcess;
using VeltoSu::StubProcess;
using VeltoSu::SuProcess;
using VeltoSu::VeltosuClient;
using namespace Cli;

namespace {

constexpr int passwordTries = 3;

// What one run is to do, from the command line.
struct Request {
    QByteArray command; // one shell command line; empty for -v
    QByteArray user;
    QByteArray host; // empty: this machine
    QByteArray stub; // the stub's path on the host; empty: the default
    int priority = 50;
    bool realtime = false;
    bool nonInteractive = false;
    int keepSeconds = defaultKeepSeconds;
};

QByteArray callerName()
{
    const struct passwd *pw = ::getpwuid(::geteuid());
    return pw ? QByteArray(pw->pw_name) : QByteArray::number(::geteuid());
}

/*
 * Says in one line why the command did not run ("veltosu: not allowed: u is
 * not in the sudoers file."), from the reason @p failure and the super-user
 * command's own @p words, and returns the exit status for it.
 */
int reportFailure(StubProcess::Failure failure, const QByteArray &words = QByteArray())
{
    const ExitStatus &row = exitStatusOf(failure);
    if (words.isEmpty()) {
        std::fprintf(stderr, "veltosu: %s\n", row.name);
    } else {
        std::fprintf(stderr, "veltosu: %s: %s\n", row.name, words.constData());
    }
    return row.status;
}

// Why no password was given for a prompt, in one line; returns 119.
int reportNoPassword(bool nonInteractive, Answer answer)
{
    if (nonInteractive) {
        std::fprintf(stderr, "veltosu: a password is needed, and -n does not let it be asked for\n");
    } else if (answer == Answer::NoTerminal) {
        std::fprintf(stderr, "veltosu: a password is needed, and there is no terminal to read it from\n");
    } else if (answer == Answer::Ended) {
        std::fprintf(stderr, "veltosu: a password is needed, and the input ended before one was typed\n");
    } // too long: said already
    return ExitNoPassword;
}

/*
 * The command line of -s and -i: the target user's shell, as the user
 * database on the far side names it, alone or with @p command given to it.
 * A login shell (-i) starts in the user's home folder, as a login would.
 */
QByteArray shellCommand(const QByteArray &command, bool login)
{
    QByteArray line = "u=$(id -un); s=$(getent passwd \"$u\" | cut -d: -f7); SHELL=${s:-/bin/sh}; export SHELL; ";
    if (login) {
        line += "USER=$u LOGNAME=$u; export USER LOGNAME; cd \"$HOME\" || :; ";
    }
    line += login ? "exec \"$SHELL\" -l" : "exec \"$SHELL\"";
    if (!command.isEmpty()) {
        line += " -c " + VeltoSu::shellQuote(command);
    }
    return line;
}

/*
 * The account that a peer's own prompt names: sudo's "[sudo] password for
 * nina: " (which names root or the target where sudo is set up with
 * rootpw or targetpw) and doas's "doas (nina@host) password: ". Empty for
 * any other prompt, and for a name that is not plain.
 */
QByteArray accountInPrompt(const QByteArray &prompt)
{
    const QByteArray p = prompt.trimmed();
    QByteArray name;
    if (p.startsWith("[sudo] password for ") && p.endsWith(':')) {
        name = p.mid(20, p.size() - 21);
    } else if (p.startsWith("doas (") && p.endsWith(") password:")) {
        const QByteArray inner = p.mid(6, p.size() - 6 - 11);
        name = inner.left(inner.lastIndexOf('@'));
    }
    if (name.size() > 64) {
        return QByteArray();
    }
    for (const char c : name) {
        if (uchar(c) <= ' ' || c == 0x7f || c == ':') {
            return QByteArray();
        }
    }
    return name;
}

/*
 * Whose password su, sudo or doas asks for in @p run where its prompt does
 * not say: the caller's for sudo and doas to root and for su to oneself,
 * root's where the stub takes the identity itself (a raised priority, the
 * real-time scheduler), else the target's.
 */
QByteArray askedAccount(SuProcess &su, const Request &run)
{
    const QByteArray asked = run.priority > 50 || run.realtime ? QByteArray("root") : run.user;
    return asked == run.user && su.useUsersOwnPassword() ? callerName() : asked;
}

QByteArray promptNaming(const QByteArray &account)
{
    return "[veltosu] password for " + account + ": ";
}

/*
 * A further question of the peer (a one-time code, the next host's
 * password) as we show it: the last line of its prompt without the control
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


/*
 * Whether the terminal @p terminal's suspend key reaches a stub that acts
 * on it: a process of its foreground group catches SIGTSTP. Under su none
 * does: su runs the stub in a session of its own, and only blocks the
 * key's signal itself. Where /proc shows no process of the group (it hides
 * other users' processes), the stub is taken to be there.
 */
bool suspendKeyReachesStub(int terminal)
{
    const pid_t group = ::tcgetpgrp(terminal);
    if (group <= 0) {
        return false;
    }
    bool seen = false;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!entry.at(0).isDigit() || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // After the name in parentheses: state, parent, group.
        const QByteArray s = stat.readAll();
        const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 3 || fields.at(2).toInt() != group) {
            continue;
        }
        seen = true;
        QFile status(QStringLiteral("/proc/%1/status").arg(entry));
        if (!status.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("SigCgt:")
                && (line.mid(7).trimmed().toULongLong(nullptr, 16) & (quint64(1) << (SIGTSTP - 1)))) {
                return true;
            }
        }
    }
    return !seen;
}

// The signal that ended the peer, from the library's words for it; 0: none.
int peerKilledBy(const QByteArray &failureText)
{
    const QByteArray marker = " was killed by signal ";
    const int at = failureText.indexOf(marker);
    return at < 0 ? 0 : failureText.mid(at + marker.size()).toInt();
}

/*
 * A run through SuProcess or SshProcess, in one conversation: the person
 * is asked for the password only when the peer asks for one, and again
 * after a wrong one, up to passwordTries times.
 */
class ProcessRun : public Run
{
public:
    ProcessRun(Console &console, StubProcess &process, const Request &request, std::function<int()> exec,
               std::function<QByteArray(const QByteArray &)> account)
        : m_console(console)
        , m_process(process)
        , m_request(request)
        , m_exec(std::move(exec))
        , m_account(std::move(account))
    {
    }
    ~ProcessRun() override
    {
        if (m_pidFd >= 0) {
            ::close(m_pidFd);
        }
    }

    int work() override;

    void cancel() override
    {
        m_cancelled = true;
        m_process.cancel();
    }

    /*
     * An interrupt or quit goes to the command as from its keyboard: the
     * character to a peer that relays our terminal to one of its own, the
     * signal to the group at our terminal otherwise (the stub, which passes
     * it on). Termination goes to the peer, which passes it on; a second one
     * ends the run.
     */
    void passOn(int sig) override
    {
        if (sig == SIGINT || sig == SIGQUIT) {
            if (m_peerRelays) {
                keyToPeer(sig == SIGINT ? m_console.userKey(VINTR, '\x03') : m_console.userKey(VQUIT, '\x1c'));
            } else {
                ::ioctl(m_process.fd(), TIOCSIG, sig);
            }
            return;
        }
        if (m_terminated) {
            m_process.cancel();
            return;
        }
        m_terminated = true;
        // The peer may have been collected meanwhile: through its descriptor
        // the signal then reaches no one, never a process that took its id.
        signalChild(m_process.pid(), m_pidFd, SIGTERM);
    }

    void typed(const char *data, size_t size) override { m_process.writeInput(QByteArray(data, int(size))); }
    bool canSuspend() const override { return m_peerRelays || suspendKeyReachesStub(m_process.fd()); }

    // The suspend key as the stub takes it: see passOn().
    void toggleStop() override
    {
        if (m_peerRelays) {
            keyToPeer(m_console.userKey(VSUSP, '\x1a'));
        } else {
            ::ioctl(m_process.fd(), TIOCSIG, SIGTSTP);
        }
    }

    int commandTerminal() const override { return m_peerRelays ? -1 : m_process.fd(); }

    void windowChanged() override
    {
        struct winsize ws;
        for (int fd = 0; fd < 3; ++fd) {
            if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
                ::ioctl(m_process.fd(), TIOCSWINSZ, &ws);
                return;
            }
        }
    }

private:
    // A signal key for the peer to relay: written at once, not queued
    // behind the typed input, since we may be stopped right after it.
    void keyToPeer(char key)
    {
        ssize_t n;
        do {
            n = ::write(m_process.fd(), &key, 1);
        } while (n < 0 && errno == EINTR);
    }

    void onStarted();
    int outcome(int status, bool typed);

    Console &m_console;
    StubProcess &m_process;
    const Request &m_request;
    std::function<int()> m_exec;
    std::function<QByteArray(const QByteArray &)> m_account;
    Answer m_lastAnswer = Answer::Given;
    int m_refused = 0; // refused passwords and answers, of all tries
    QByteArray m_passwordPrompt; // the peer's first password prompt, which is ours to word
    std::atomic<bool> m_cancelled{false};
    bool m_terminated = false;
    bool m_outputGone = false;
    bool m_peerRelays = false; // set before the console hears that the command runs
    int m_pidFd = -1;
};

int ProcessRun::work()
{
    bool typed = false;
    // Every question of the peer: its password prompt in our words, each
    // further one (a one-time code, the next host's password) in its own,
    // read with echo on where the peer reads it so. A refusal in the same
    // run asks again, within the three tries in all.
    m_process.setPasswordCallback([this, &typed](const VeltoSu::PasswordRequest &request) -> const char * {
        if (request.previousFailed()) {
            if (++m_refused >= passwordTries) {
                return nullptr;
            }
            std::fprintf(stderr, "veltosu: wrong password, try again\n");
        }
        if (m_request.nonInteractive) {
            return nullptr;
        }
        if (m_passwordPrompt.isNull() && !request.echo()) {
            m_passwordPrompt = request.prompt();
        }
        const bool ours = !request.echo() && request.prompt() == m_passwordPrompt;
        m_lastAnswer = m_console.ask(
            {ours ? promptNaming(m_account(request.prompt())) : peersPrompt(request.prompt()), request.echo()});
        typed = m_lastAnswer == Answer::Given;
        return typed ? m_console.answer() : nullptr;
    });
    m_process.setStartedCallback([this] { onStarted(); });
    // The typed password is wiped as soon as it has been written to the peer.
    m_process.setErase(true);
    m_process.setTerminal(true);
    m_process.setOutputSink([this](const QByteArray &output) {
        if (!m_outputGone && !Cli::writeAll(STDOUT_FILENO, output.constData(), size_t(output.size())) && errno == EPIPE) {
            m_outputGone = true;
            m_console.outputGone();
        }
    });
    // Where the command's errors come apart (in frames through ssh), they
    // go to our standard error.
    m_process.setErrorSink([](const QByteArray &errors) {
        Cli::writeAll(STDERR_FILENO, errors.constData(), size_t(errors.size()));
    });
    // Where they are no terminal, the command reads and writes our own
    // descriptors itself, as a command run from a shell does.
    m_process.setCommandDescriptors(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    if (m_console.inputIsTerminal()) {
        // Typed keys come through typed(), and show as they do at a terminal.
        m_process.setCommandEcho(true);
    } else {
        // Piped input must not come back within the output.
        m_process.setInputSource(STDIN_FILENO);
    }
    for (;;) {
        typed = false;
        m_lastAnswer = Answer::Given;
        const int status = m_exec();
        m_console.wipeAnswer();
        const int result = outcome(status, typed);
        if (result >= 0) {
            return result;
        }
        std::fprintf(stderr, "veltosu: wrong password, try again\n");
    }
}

/*
 * Once the command runs: how signals and the suspend key are to reach it
 * (a peer that relays our terminal to one of its own leaves ours raw), and
 * a descriptor of the peer for passing signals on (the peer cannot
 * have been collected yet).
 */
void ProcessRun::onStarted()
{
    struct termios tio;
    m_peerRelays = ::tcgetattr(m_process.fd(), &tio) == 0 && !(tio.c_lflag & ISIG);
    if (m_pidFd < 0) {
        m_pidFd = openPidFd(m_process.pid());
    }
    m_console.commandStarted();
}

// Our exit status after one exec() that returned @p status; -1 for another try.
int ProcessRun::outcome(int status, bool typed)
{
    const StubProcess::Failure failure = m_process.failure();
    if (m_cancelled) {
        return reportFailure(StubProcess::Cancelled);
    }
    if (failure == StubProcess::NoFailure) {
        return status;
    }
    if (failure == StubProcess::PasswordNeeded) {
        return reportNoPassword(m_request.nonInteractive, m_lastAnswer);
    }
    // The peer died of a signal once the command ran (su ends its session
    // so on Ctrl-C): as a shell reports a command that did.
    const int sig = m_process.hasReachedCommand() ? peerKilledBy(m_process.failureText()) : 0;
    if (sig > 0) {
        return 128 + sig;
    }
    if (failure != StubProcess::PasswordRefused || !typed || m_refused >= passwordTries
        || ++m_refused == passwordTries) {
        return reportFailure(failure, m_process.failureText());
    }
    return -1;
}

/*
 * --check: starts the stub and tells it to stop, so that nothing is left
 * waiting; says whether a password is needed.
 */
class CheckRun : public Run
{
public:
    explicit CheckRun(SuProcess &su)
        : m_su(su)
    {
    }

    int work() override
    {
        m_su.checkInstall(nullptr);
        const StubProcess::Failure failure = m_su.failure();
        if (m_cancelled) {
            return reportFailure(StubProcess::Cancelled);
        }
        if (failure == StubProcess::NoFailure || failure == StubProcess::PasswordNeeded) {
            const bool needed = failure == StubProcess::PasswordNeeded;
            std::printf(needed ? "A password is needed.\n" : "No password is needed.\n");
            return needed ? 1 : 0;
        }
        return reportFailure(failure, m_su.failureText());
    }
    void cancel() override
    {
        m_cancelled = true;
        m_su.cancel();
    }
    void passOn(int) override {}
    void typed(const char *, size_t) override {}

private:
    SuProcess &m_su;
    std::atomic<bool> m_cancelled{false};
};

/*
 * A client connected to the session's daemon, started if need be; null,
 * after one line that says why, when there is none. @p why completes
 * "the password ...".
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

// -k and -K: forgets the passwords kept for @p host (any user).
void forgetKept(const QByteArray &host)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return; // no daemon can keep anything for this session
    }
    VeltosuClient client;
    if (client.ping() < 0) {
        return;
    }
    client.setHost(host);
    client.delCommand(QByteArray(), QByteArray()); // none kept is no failure
}

/*
 * --keep and -v: runs through the daemon, which answers the prompt with the
 * password it keeps; asks the person only when it knows none, and has it
 * kept for the request's time once accepted. The command's output reaches
 * our own standard output and error; keys typed at our terminal reach it
 * through us, so that the suspend key and the signals are ours to act on.
 * With -v (@p checkOnly) the password is only checked and kept.
 */
class KeptRun : public Run
{
public:
    KeptRun(Console &console, VeltosuClient &client, const Request &request, const QByteArray &prompt,
            bool checkOnly)
        : m_console(console)
        , m_client(client)
        , m_request(request)
        , m_prompt(prompt)
        , m_checkOnly(checkOnly)
    {
    }
    ~KeptRun() override
    {
        for (const int fd : m_pipe) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Whether the suspend key can reach the stub (see ProcessRun).
    void setSuspendable(bool suspendable) { m_suspendable = suspendable; }

    int work() override;

    // The daemon ends what it runs for us once our connection is gone.
    void cancel() override
    {
        reportFailure(StubProcess::Cancelled);
        m_console.leave(ExitCancelled);
    }

    void passOn(int sig) override
    {
        if ((sig == SIGINT || sig == SIGQUIT) && m_pipe[1] >= 0) {
            const char key = sig == SIGINT ? m_console.userKey(VINTR, '\x03') : m_console.userKey(VQUIT, '\x1c');
            typed(&key, 1);
            return;
        }
        m_console.leave(128 + sig);
    }

    void typed(const char *data, size_t size) override
    {
        m_pending.append(data, int(size));
        flushInput();
    }
    int blockedInputFd() const override { return m_pending.isEmpty() ? -1 : m_pipe[1]; }
    void flushInput() override
    {
        while (!m_pending.isEmpty()) {
            const ssize_t n = ::write(m_pipe[1], m_pending.constData(), size_t(m_pending.size()));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (errno != EAGAIN) {
                    m_pending.clear(); // nobody reads it any more
                }
                return;
            }
            m_pending.remove(0, int(n));
        }
    }
    bool canSuspend() const override { return m_suspendable && m_pipe[1] >= 0; }
    void toggleStop() override
    {
        const char key = m_console.userKey(VSUSP, '\x1a');
        typed(&key, 1);
    }

private:
    Console &m_console;
    VeltosuClient &m_client;
    const Request &m_request;
    QByteArray m_prompt;
    bool m_checkOnly;
    bool m_suspendable = true;
    int m_pipe[2] = {-1, -1}; // the command's input, when keys are typed for it
    QByteArray m_pending; // typed, not yet taken by the pipe
};

int KeptRun::work()
{
    if (!m_checkOnly && m_console.inputIsTerminal() && ::pipe2(m_pipe, O_CLOEXEC) == 0) {
        ::fcntl(m_pipe[1], F_SETFL, O_NONBLOCK);
    }
    bool typed = false;
    int tries = 0;
    for (;;) {
        if (m_client.setHost(m_request.host) < 0 || m_client.setPriority(m_request.priority) < 0
            || m_client.setScheduler(m_request.realtime ? StubProcess::SchedRealtime : StubProcess::SchedNormal) < 0
            || (typed && m_client.setPass(m_console.answer(), m_request.keepSeconds) < 0)) {
            m_console.wipeAnswer();
            return reportFailure(StubProcess::ConversationFailed, "the credential daemon went away");
        }
        m_console.wipeAnswer();
        int status;
        if (m_checkOnly) {
            status = m_client.exec(QByteArray(), m_request.user, Protocol::checkOption) < 0 ? VeltosuClient::ExecFailed
                                                                              : m_client.exitCode();
        } else {
            m_client.setDescriptors(m_pipe[0] >= 0 ? m_pipe[0] : STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
            if (m_client.exec(m_request.command, m_request.user) < 0) {
                return reportFailure(StubProcess::ConversationFailed, "the credential daemon refused the command");
            }
            m_console.commandStarted();
            status = m_client.exitCode();
            m_console.commandEnded();
        }
        if (status >= 0) {
            return status;
        }
        if (status == VeltosuClient::ExecFailed) {
            return reportFailure(StubProcess::Failure(m_client.failure()), m_client.failureText());
        }
        if (status == VeltosuClient::ExecPasswordRefused) {
            // A kept password that no longer works is forgotten by now.
            if (typed && ++tries == passwordTries) {
                return reportFailure(StubProcess::PasswordRefused);
            }
            std::fprintf(stderr, typed ? "veltosu: wrong password, try again\n"
                                       : "veltosu: the kept password was refused\n");
        }
        if (m_request.nonInteractive) {
            return reportNoPassword(true, Answer::NoTerminal);
        }
        const Answer answer = m_console.ask({m_prompt, false});
        if (answer != Answer::Given) {
            return reportNoPassword(false, answer);
        }
        typed = true;
    }
}

// Checks what goes together on the command line; false after one line that says why.
bool usageIsSound(const Options &o, bool haveCommand)
{
    const char *problem = nullptr;
    if (o.lineGiven && !o.words.isEmpty()) {
        problem = "give the command either with -c or after the options, not both";
    } else if (o.shell && o.login) {
        problem = "-s and -i do not go together";
    } else if (o.check && (o.keep || o.forget || o.remove || o.validate || o.hostGiven)) {
        problem = "--check goes with neither --keep, -k, -K, -v nor --host";
    } else if (o.remove && (haveCommand || o.keep || o.validate || o.shell || o.login)) {
        problem = "-K runs nothing: it goes with no command (-k forgets and then runs one)";
    } else if (o.validate && (haveCommand || o.shell || o.login)) {
        problem = "-v runs nothing: it goes with no command (--keep keeps the password of a run)";
    } else if (o.hostGiven && o.host.isEmpty()) {
        problem = "--host needs a host name";
    } else if (o.stubGiven && !o.hostGiven) {
        problem = "--stub goes with --host";
    } else if (o.stubGiven && (o.keep || o.validate)) {
        problem = "--stub goes with neither --keep nor -v";
    } else if (!haveCommand && !o.check && !o.remove && !o.forget && !o.validate && !o.shell && !o.login) {
        problem = "no command given";
    }
    if (problem) {
        std::fprintf(stderr, "veltosu: %s (see --help)\n", problem);
    }
    return !problem;
}

/*
 * ssh's question about a host key that it meets for the first time, asked
 * on our terminal as ssh asks it: "yes", "no" or the fingerprint itself.
 * Anything else is asked again; no terminal or the end of input refuses.
 */
bool askAboutHostKey(Console &console, const QByteArray &host, const QByteArray &keyType,
                     const QByteArray &fingerprint)
{
    QByteArray question = "The authenticity of host '" + host + "' can't be established.\n" + keyType
        + " key fingerprint is " + fingerprint + ".\nAre you sure you want to continue connecting "
          "(yes/no/[fingerprint])? ";
    for (;;) {
        const Answer answer = console.ask({question, true});
        if (answer == Answer::NoTerminal) {
            std::fprintf(stderr, "veltosu: no terminal to ask whether to trust the key of %s\n", host.constData());
        }
        if (answer != Answer::Given) {
            return false;
        }
        const QByteArray typed = QByteArray(console.answer()).trimmed();
        console.wipeAnswer();
        if (typed == "yes" || (!fingerprint.isEmpty() && typed == fingerprint)) {
            return true;
        }
        if (typed == "no") {
            return false;
        }
        question = "Please type 'yes', 'no' or the fingerprint: ";
    }
}

// The run through ssh or the super-user command, asking for the password itself.
int runDirectly(Console &console, const Request &request)
{
    if (!request.host.isEmpty()) {
        SshProcess ssh(request.host, request.user, request.command);
        ssh.setPriority(request.priority);
        ssh.setScheduler(request.realtime ? StubProcess::SchedRealtime : StubProcess::SchedNormal);
        ssh.setStub(request.stub);
        ssh.setHostKeyCallback([&console](const QByteArray &host, const QByteArray &keyType,
                                          const QByteArray &fingerprint) {
            return askAboutHostKey(console, host, keyType, fingerprint);
        });
        const QByteArray account = request.user + '@' + request.host;
        ProcessRun run(console, ssh, request, [&ssh] { return ssh.exec(nullptr); },
                       [account](const QByteArray &) { return account; });
        return console.run(run);
    }
    SuProcess su(request.user, request.command);
    su.setPriority(request.priority);
    su.setScheduler(request.realtime ? StubProcess::SchedRealtime : StubProcess::SchedNormal);
    ProcessRun run(console, su, request, [&su] { return su.exec(nullptr); },
                   [&su, &request](const QByteArray &prompt) {
                       const QByteArray named = accountInPrompt(prompt);
                       return named.isEmpty() ? askedAccount(su, request) : named;
                   });
    return console.run(run);
}

// --keep and -v; RunDirectly when --keep finds no daemon.
constexpr int RunDirectly = -1;

int runKept(Console &console, const Request &request, bool checkOnly)
{
    std::unique_ptr<VeltosuClient> client =
        connectToDaemon(checkOnly ? "cannot be kept" : "cannot be kept; running directly");
    if (!client) {
        return checkOnly ? int(ExitUsage) : RunDirectly;
    }
    QByteArray account = request.user + '@' + request.host;
    bool viaSu = false;
    if (request.host.isEmpty()) {
        SuProcess su(request.user, request.command);
        account = askedAccount(su, request);
        viaSu = request.user != "root" || su.superUserCommand() == QLatin1String("su");
    }
    KeptRun run(console, *client, request, promptNaming(account), checkOnly);
    run.setSuspendable(!viaSu);
    return console.run(run);
}

}

int main(int argc, char **argv)
{
    // First of all: the signals are blocked before anything else runs.
    Console console;

    Options options;
    if (!parseOptions(argc, argv, &options)) {
        return ExitUsage;
    }
    if (options.info == Options::Help) {
        const QByteArray help = helpText();
        std::fwrite(help.constData(), 1, size_t(help.size()), stdout);
        return 0;
    }
    if (options.info == Options::Version) {
        std::printf("veltosu %s\n", VELTOSU_VERSION_STRING);
        return 0;
    }

    // No QCoreApplication: a run has no event loop, and building one (its
    // event dispatcher, its text codecs) is time that every run would wait
    // for. What it did that a run needs is done here: the caller's locale
    // (messages, the encoding of file names) and the name that the
    // configuration file is found by.
    std::setlocale(LC_ALL, "");
    QCoreApplication::setApplicationName(QStringLiteral("veltosu"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTOSU_VERSION_STRING));
    // veltosu says itself what went wrong; the library's details (such as a
    // missing display, which matters to no command run from a shell) only
    // on request.
    if (!options.verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("zorv.veltosu*=false"));
    }

    Request request;
    if (options.lineGiven) {
        request.command = options.line;
    } else {
        request.command = VeltoSu::shellQuote(options.words); // words hold no NUL
    }
    if (!usageIsSound(options, !request.command.isEmpty())) {
        return ExitUsage;
    }
    if (options.shell || options.login) {
        request.command = shellCommand(request.command, options.login);
    }
    request.user = options.user;
    request.host = options.host;
    request.stub = options.stub;
    request.priority = options.priority;
    request.realtime = options.realtime;
    request.nonInteractive = options.nonInteractive;
    request.keepSeconds = options.keepSeconds;

    if (options.remove || options.forget) {
        forgetKept(request.host);
        if (request.command.isEmpty() && !options.validate) {
            return 0;
        }
    }
    if (options.check) {
        SuProcess su(request.user, request.command);
        su.setPriority(request.priority);
        su.setScheduler(request.realtime ? StubProcess::SchedRealtime : StubProcess::SchedNormal);
        CheckRun run(su);
        return console.run(run);
    }
    if (options.validate || options.keep) {
        const int status = runKept(console, request, options.validate);
        if (status != RunDirectly) {
            return status;
        }
    }
    return runDirectly(console, request);
}
