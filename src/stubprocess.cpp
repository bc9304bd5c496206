// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "stubprocess.h"
#include "stubprocess_p.h"

#include "peerreader_p.h"
#include "stubescape_p.h"
#include "veltocookie_p.h"
#include "veltosu_debug_p.h"
#include "wipe.h"

#include <QMap>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace VeltoSu {

namespace {

// How long the stub may take to connect to its channel after "end", at
// most: its connection follows at once.
constexpr int channelLimitMs = 10000;

// The stub reads each line with one read of at most 8191 bytes, newline
// included; a longer answer would arrive there in pieces.
constexpr int maxAnswerSize = 8190;

// Escaped, a byte below 0x20 or a backslash takes two bytes.
int escapedSize(const QByteArray &str)
{
    int size = str.size();
    for (const char c : str) {
        if (uchar(c) < 0x20 || c == '\\') {
            ++size;
        }
    }
    return size;
}

// The search path of a command run as root: the system's folders, none that
// the caller can write to.
const QByteArray rootSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

/*
 * The answer to "path": a PATH that the caller put in the environment list
 * is meant (the later entry wins; a name alone removes it, which leaves the
 * command without one); else the fixed one for root; else the caller's own,
 * without one colon in front.
 */
QByteArray searchPath(const QList<QByteArray> &list, const QByteArray &user)
{
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        if (it->startsWith("PATH=")) {
            return it->mid(5);
        }
        if (*it == "PATH") {
            return QByteArray();
        }
    }
    if (user == "root") {
        return rootSearchPath;
    }
    QByteArray path = qgetenv("PATH");
    if (path.startsWith(':')) {
        path.remove(0, 1);
    }
    return path;
}


/*
 * The answer to "wayland_socket": the caller's user id and the Wayland
 * socket @p socket, to which the stub connects for the command while it is
 * still root; or "no" when it is not @p offered (see StubProcessPrivate) or
 * there is no socket.
 */
QByteArray waylandAnswer(const QByteArray &socket, bool offered)
{
    if (!offered || socket.isEmpty()) {
        return "no";
    }
    return QByteArray::number(::getuid()) + ' ' + socket;
}

/*
 * The answer to "channel": where the stub takes the command's standard
 * input, output and error, "NAME TOKEN", kept in @p d until the stub
 * comes for them; "no" when the command keeps the terminal for all three
 * or no channel can be made (said why), or where it is not @p offered.
 */
QByteArray channelAnswer(PtyProcessPrivate &d, bool offered)
{
    auto channel = std::make_unique<VeltoSuPrivate::CommandChannel>();
    if (!offered || !channel->plan(d)) {
        return "no";
    }
    QByteArray answer = channel->listen();
    if (answer.isNull()) {
        return "no";
    }
    d.channel = std::move(channel);
    return answer;
}

// The id of @p user; -1 for none.
uid_t uidOf(const QByteArray &user)
{
    struct passwd pw;
    struct passwd *found = nullptr;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    // An entry from a directory service may be longer than the hint.
    while (::getpwnam_r(user.constData(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    return found ? found->pw_uid : uid_t(-1);
}

/**
 * Lets every byte through the terminal as it is, both ways: the frames of
 * the command's input and output.
 */
void rawTerminal(int fd)
{
    struct termios tio;
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
}

}

/**
 * Lets lines of any length and every byte value through the terminal: in
 * canonical mode it would cut a line at 4095 bytes and take 0x7F as erase.
 * Matters where a program (ssh) reads our terminal on the stub's behalf,
 * and for each later command of a kept stub, whose terminal the stub put
 * back as it was.
 */
void VeltoSuPrivate::passLinesWhole(int fd)
{
    struct termios tio;
    if (::tcgetattr(fd, &tio) == 0) {
        tio.c_lflag &= ~(ICANON | IEXTEN);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
}

/**
 * Makes an object for the command run as root at priority 50 with the
 * normal scheduler, offering X credentials only (setXOnly()). The display's
 * credentials are found from $DISPLAY, with xauth, once the stub asks for
 * them: making the object does not wait for xauth.
 */
StubProcess::StubProcess()
    : StubProcess(*new StubProcessPrivate)
{
}

/**
 * For subclasses: takes ownership of @p dd, as PtyProcess does.
 *
 * @param dd  the subclass's private data, derived from StubProcessPrivate
 */
StubProcess::StubProcess(StubProcessPrivate &dd)
    : PtyProcess(dd)
    , m_XOnly(true)
    , m_priority(50)
    , m_scheduler(SchedNormal)
    , m_user("root")
    , m_cookie(new VeltoSuPrivate::VeltoCookie)
{
}

StubProcess::~StubProcess()
{
    delete m_cookie;
}

/**
 * Quotes @p word for a POSIX shell: the shell reads the result as one word
 * that holds exactly the bytes of @p word, whatever they are (spaces,
 * quotes, ";", "$", newlines, a leading "-", bytes that are not UTF-8).
 * For callers who build a command line for setCommand() themselves.
 *
 * @param word  any bytes but NUL
 * @return the word in single quotes, each single quote in it written as
 *         '\''; "''" for an empty word; a null array when @p word holds a
 *         NUL byte, which no command line can carry
 */
QByteArray shellQuote(const QByteArray &word)
{
    if (word.contains('\0')) {
        return QByteArray();
    }
    QByteArray quoted;
    quoted.reserve(word.size() + 2);
    quoted += '\'';
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

/**
 * Quotes each of @p words with shellQuote() and joins them with single
 * spaces: a command line that runs the program @p words[0] with the
 * arguments that follow, each reaching it unchanged.
 *
 * @param words  the program and its arguments
 * @return the line; a null array when a word holds a NUL byte
 */
QByteArray shellQuote(const QList<QByteArray> &words)
{
    QByteArray line = "";
    for (const QByteArray &word : words) {
        const QByteArray quoted = shellQuote(word);
        if (quoted.isNull()) {
            return QByteArray();
        }
        if (!line.isEmpty()) {
            line += ' ';
        }
        line += quoted;
    }
    return line;
}

/**
 * Sets the command as one shell command line, in place of a program of
 * setProgram().
 *
 * @param command  the command to run: one line for /bin/sh on the far side
 */
void StubProcess::setCommand(const QByteArray &command)
{
    m_command = command;
    static_cast<StubProcessPrivate *>(d)->useProgram = false;
}

/**
 * Sets the command as a program with the arguments of setArguments(), in
 * place of a line of setCommand(), as QProcess takes them: each is quoted
 * with shellQuote() for the far side's shell, so that every byte reaches
 * the program unchanged. The program is found on the far side's PATH
 * unless it holds a slash. A NUL byte in any of them makes exec() fail
 * with ConversationFailed before anything is started.
 *
 * @param program  the program's name or path
 */
void StubProcess::setProgram(const QByteArray &program)
{
    auto *const dd = static_cast<StubProcessPrivate *>(d);
    dd->program = program;
    dd->useProgram = true;
}

/**
 * @param arguments  the arguments of the program of setProgram(), without
 *                   the program's own name
 */
void StubProcess::setArguments(const QList<QByteArray> &arguments)
{
    static_cast<StubProcessPrivate *>(d)->arguments = arguments;
}

/**
 * @param user  the login name of the user to run the command as
 */
void StubProcess::setUser(const QByteArray &user)
{
    m_user = user;
}

/**
 * @param xonly  whether the far side is given the X credentials only
 *               (true, the default) and not the rest of the caller's
 *               environment
 */
void StubProcess::setXOnly(bool xonly)
{
    m_XOnly = xonly;
}

/**
 * Sets the nice value of the command on a scale of 0 (lowest) to 100;
 * 50 is normal, and above 50 needs root on the far side.
 *
 * @param prio  the priority, clamped to 0..100
 */
void StubProcess::setPriority(int prio)
{
    m_priority = qBound(0, prio, 100);
}

/**
 * @param sched  SchedNormal, or SchedRealtime for the real-time scheduler
 *               (which needs root on the far side)
 */
void StubProcess::setScheduler(int sched)
{
    m_scheduler = sched;
}

/**
 * Sets what answers a password prompt when exec() was given no password,
 * and each further question of the peer. It is not asked again after a
 * refusal: a refused answer ends the run with PasswordRefused.
 *
 * @param callback  called on the thread that runs exec(); see
 *                  PasswordCallback. An empty one removes it.
 */
void StubProcess::setPasswordCallback(PasswordCallback callback)
{
    PasswordRequestCallback once;
    if (callback) {
        once = [callback = std::move(callback)](const PasswordRequest &request) -> const char * {
            return request.previousFailed() ? nullptr : callback(request.prompt());
        };
    }
    static_cast<StubProcessPrivate *>(d)->passwordCallback = std::move(once);
}

/**
 * Sets what answers a password prompt when exec() was given no password,
 * each further question of the peer, and each prompt that follows a
 * refusal of its answer: a second try in
 * the same run, where the peer itself asks again, without a new start of
 * the super-user command or ssh (nor, for sudo, its failure delay anew).
 * The run fails with PasswordRefused once the peer gives up, or when the
 * callback answers a second try with nullptr.
 *
 * @param callback  called on the thread that runs exec(); see
 *                  PasswordRequestCallback. An empty one removes it.
 */
void StubProcess::setPasswordCallback(PasswordRequestCallback callback)
{
    static_cast<StubProcessPrivate *>(d)->passwordCallback = std::move(callback);
}

/**
 * Sets what is told that the command has started: the stub has all it
 * needs, and the conversation is over (so the password, if one was asked
 * for, has been taken). A program that reads its own terminal for the
 * password can hand that terminal to the command from then on.
 *
 * @param callback  called once per run, on the thread that runs exec(),
 *                  before the command's output is relayed; not in the
 *                  check modes. An empty one removes it.
 */
void StubProcess::setStartedCallback(std::function<void()> callback)
{
    static_cast<StubProcessPrivate *>(d)->startedCallback = std::move(callback);
}

/**
 * Sets the time limit of the conversation up to the stub's greeting: a peer
 * that has not let the stub greet by then (a silent host, a prompt that
 * nobody answers) is ended and exec() reports TimedOut. The command itself
 * runs without a limit. The default is two minutes.
 *
 * @param ms  the limit in milliseconds; 0 or less: no limit
 */
void StubProcess::setTimeout(int ms)
{
    static_cast<StubProcessPrivate *>(d)->timeoutMs = qMax(0, ms);
}

/** @return the time limit in milliseconds, 0 for none */
int StubProcess::timeout() const
{
    return static_cast<StubProcessPrivate *>(d)->timeoutMs;
}

/**
 * @return why the last exec() did not run the command to its end, or
 *         NoFailure
 */
StubProcess::Failure StubProcess::failure() const
{
    return static_cast<StubProcessPrivate *>(d)->failure;
}

/**
 * @return the peer's own words about the last failure (such as "vsalice
 *         is not in the sudoers file"), or empty. Never holds a password.
 */
QByteArray StubProcess::failureText() const
{
    return static_cast<StubProcessPrivate *>(d)->failureText;
}

/**
 * For the front-ends: records why exec() failed.
 *
 * @param failure  the reason
 * @param text     the peer's own words about it; never a password
 */
void StubProcess::setFailure(Failure failure, const QByteArray &text)
{
    auto *const dd = static_cast<StubProcessPrivate *>(d);
    dd->failure = failure;
    dd->failureText = text;
}

/**
 * Whether the current run has got past the conversation: the stub has been
 * told everything and runs the command. Until then cancel() ends the run
 * and leaves nothing waiting at a prompt; a signal meant for the command
 * goes to it only from then on. Async-signal-safe.
 *
 * @return true once the stub has been told to run the command
 */
bool StubProcess::hasReachedCommand() const
{
    return static_cast<StubProcessPrivate *>(d)->commandReached.load();
}

QByteArray VeltoSuPrivate::unsendableCommand(const QByteArray &command)
{
    if (command.isNull()) {
        return nulInCommand;
    }
    if (escapedSize(command) > maxAnswerSize) {
        return "the command is longer than the " + QByteArray::number(maxAnswerSize)
            + " bytes that the stub takes in one line";
    }
    return QByteArray();
}

bool StubProcessPrivate::commandIsSendable(const QByteArray &line)
{
    failureText = VeltoSuPrivate::unsendableCommand(commandLine(line));
    if (failureText.isNull()) {
        return true;
    }
    qCCritical(VELTOSU_LOG) << "Refusing to run the command:" << failureText;
    failure = StubProcess::ConversationFailed;
    return false;
}

namespace {

// Whether execve()'s @p error means that the program is missing or cannot be run.
bool isNotRunnable(int error)
{
    switch (error) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ELIBBAD:
        return true;
    default:
        return false;
    }
}

}

bool StubProcessPrivate::startPeer(PtyProcess &process, const QByteArray &program, const QList<QByteArray> &args)
{
    // An ignored SIGCHLD (or SA_NOCLDWAIT) makes the kernel collect every
    // child of ours at once, its exit status with it: the command would run
    // and its outcome would be lost, so it is not started at all.
    struct sigaction chld = {};
    if (::sigaction(SIGCHLD, nullptr, &chld) == 0 && (chld.sa_handler == SIG_IGN || (chld.sa_flags & SA_NOCLDWAIT))) {
        failure = StubProcess::ConversationFailed;
        failureText = VeltoSuPrivate::sigchldIgnored;
        qCCritical(VELTOSU_LOG).nospace() << "Not starting " << program << ": " << failureText;
        return false;
    }
    const int result = process.exec(program, args);
    if (result == 0 && startError == 0) {
        return true;
    }
    const pid_t child = process.pid();
    const QByteArray reason(::strerror(startError));
    if (result == 0) {
        ::endChild(child, ChildEndings::killAtOnce); // it has ended, saying so on its terminal
        failure = isNotRunnable(startError) ? StubProcess::CommandNotFound : StubProcess::ConversationFailed;
        failureText = program + ": " + reason;
    } else if (startError == EAGAIN) {
        failure = StubProcess::ConversationFailed;
        failureText = VeltoSuPrivate::processLimit;
    } else {
        failure = StubProcess::ConversationFailed; // no terminal or no process to be had
        failureText = startError ? "cannot start a process: " + reason : QByteArray();
    }
    qCCritical(VELTOSU_LOG).nospace() << "Cannot start " << program << ": " << failureText;
    return false;
}

/** Starts a run: no failure yet, and the time limit counts from now. */
void StubProcess::beginRun()
{
    static_cast<StubProcessPrivate *>(d)->commandReached = false;
    const int ms = static_cast<StubProcessPrivate *>(d)->timeoutMs;
    d->deadline = ms > 0 ? QDeadlineTimer(ms) : QDeadlineTimer(QDeadlineTimer::Forever);
    setFailure(NoFailure);
}

/**
 * Ends a run that did not get to the command: ends and collects the child
 * and records why.
 *
 * @param result   what exec() is to return
 * @param failure  why the command did not run
 * @param text     the peer's words about it, or empty
 * @return @p result
 */
int StubProcess::endRun(int result, Failure failure, const QByteArray &text)
{
    endChild();
    setFailure(failure, text);
    return result;
}

/**
 * Ends the child and collects it, so that nothing is left running or
 * unreaped: su, sudo and doas are killed, ssh is asked first (see
 * ChildEndings).
 */
void StubProcess::endChild()
{
    ::endChild(m_pid, static_cast<StubProcessPrivate *>(d)->ending);
}

/**
 * Relays the command's run with waitForChild() and returns its result. A
 * child that a signal ended, or that the program collected elsewhere, says
 * nothing of the command's fate: that run fails with ConversationFailed.
 *
 * @param peer  the super-user command's name, for failureText()
 * @return what waitForChild() returns
 */
int StubProcess::waitForCommand(const QByteArray &peer)
{
    const int result = waitForChild();
    d->channel.reset();
    if (d->childEnd == PtyProcessPrivate::KilledBySignal) {
        const QByteArray text = d->killedBy > 0 ? peer + " was killed by signal " + QByteArray::number(d->killedBy)
                                                : peer + " was killed by a signal";
        setFailure(ConversationFailed, text);
    } else if (d->childEnd == PtyProcessPrivate::CollectedElsewhere) {
        setFailure(ConversationFailed, peer + " was collected elsewhere in this program; its exit status is unknown");
    }
    return result;
}

/**
 * Ends a password check that reached the stub's greeting: tells the stub
 * to stop rather than leave it waiting, and collects the child.
 *
 * @param check  the check mode, non-zero
 */
void StubProcess::stopStub(int check)
{
    if (converseStub(check) == 0) {
        VeltoSuPrivate::endStoppedPeer(*this);
    } else {
        endChild();
    }
}

/**
 * Collects the super-user command or ssh once the stub was told to stop,
 * without waiting on it for ever: what it still writes is thrown away, and
 * after a moment it is killed (ChildEndings::stoppedStub).
 */
void VeltoSuPrivate::endStoppedPeer(PtyProcess &process)
{
    ::endChild(process.pid(), ChildEndings::stoppedStub, -1, [&process] { process.readAll(false); });
}

/**
 * @param converseResult  what converseStub() returned, not 0
 * @return why the stub conversation failed: StubNotFound when a program
 *         that is not our stub answered (1), else the failure the
 *         conversation recorded, or ConversationFailed
 */
StubProcess::Failure StubProcess::stubFailure(int converseResult) const
{
    if (converseResult == 1) {
        return StubNotFound;
    }
    return failure() != NoFailure ? failure() : ConversationFailed;
}

/**
 * With erase mode on, overwrites the caller's password with zero bytes.
 *
 * @param password  the caller's NUL-terminated buffer, or nullptr
 */
void StubProcess::erasePassword(const char *password)
{
    if (m_erase && password) {
        wipeBytes(const_cast<char *>(password), std::strlen(password));
    }
}

/**
 * @return the X display handed to the stub: the caller's $DISPLAY
 */
QByteArray StubProcess::display()
{
    return m_cookie->display();
}

/**
 * @return the X credentials of display() handed to the stub, as
 *         "PROTOCOL HEXDATA", or empty when there are none
 */
QByteArray StubProcess::displayAuth()
{
    return m_cookie->displayAuth();
}

/**
 * Sends @p str escaped: bytes below 0x20 as a backslash and the byte plus
 * 0x40, a backslash as a backslash and "/", every other byte as it is.
 */
void StubProcess::writeString(const QByteArray &str)
{
    writeLine(VeltoSuPrivate::escapeForStub(str), true);
}

namespace {

// Whether @p value can be sent unescaped as one line. A control byte could
// end the line (a carriage return turns into a newline), stop the terminal's
// output (XOFF) or signal the stub (the interrupt character) on the way.
bool fitsOnePlainLine(const QByteArray &request, const QByteArray &value)
{
    for (const char c : value) {
        if (uchar(c) < 0x20) {
            qCCritical(VELTOSU_LOG) << "The answer to" << request
                                    << "holds a control character; refusing to send it.";
            return false;
        }
    }
    if (value.size() > maxAnswerSize) {
        qCCritical(VELTOSU_LOG) << "The answer to" << request << "is longer than"
                                << maxAnswerSize << "bytes; refusing to send it.";
        return false;
    }
    return true;
}

bool fitsOneEscapedLine(const QByteArray &request, const QByteArray &value)
{
    if (escapedSize(value) > maxAnswerSize) {
        qCCritical(VELTOSU_LOG) << "The answer to" << request << "is longer than"
                                << maxAnswerSize << "bytes when escaped; refusing to send it.";
        return false;
    }
    return true;
}

}

/**
 * Answers the stub program's requests until it says "end". Blocks reading
 * the terminal. Only whole lines are taken: a request in two pieces is
 * joined.
 *
 * Lines before the greeting "veltosu_stub" are the super-user command's own
 * output and are skipped.
 *
 * @param check  non-zero: tell the stub to stop instead of running the
 *               command
 * @return 0 after "end", 1 after a request that is not known, and -1 when
 *         the input ends, the time is up, cancel() was called (failure()
 *         then says which) or an answer cannot be sent as one line
 */
int StubProcess::converseStub(int check)
{
    VeltoSuPrivate::PeerReader reader(*d);
    auto *const dd = static_cast<StubProcessPrivate *>(d);
    auto readWholeLine = [&](QByteArray *line) { return dd->readWholeLine(reader, line); };

    QByteArray line;
    for (;;) {
        if (!readWholeLine(&line)) {
            return -1;
        }
        if (line == "veltosu_stub") {
            break;
        }
    }
    // The time limit is for reaching the stub, not for the command.
    d->deadline = QDeadlineTimer(QDeadlineTimer::Forever);
    // From here our answers must not be read back as requests.
    enableLocalEcho(false);
    VeltoSuPrivate::passLinesWhole(fd());
    // "ok" and the optional requests that we answer: a stub asks those only
    // when they are offered, so that an older library is never asked one.
    writeLine(check ? "stop" : "ok wayland_socket channel keep", true);
    return answerStub(check, reader);
}

/**
 * Answers the stub's requests after its greeting, or after "ok" to a kept
 * stub's "status", until it says "end".
 *
 * @param check   as for converseStub()
 * @param reader  the reader of the stub's lines, which may hold more of them
 * @return as converseStub()
 */
int StubProcess::answerStub(int check, VeltoSuPrivate::PeerReader &reader)
{
    auto *const dd = static_cast<StubProcessPrivate *>(d);
    auto readWholeLine = [&](QByteArray *line) { return dd->readWholeLine(reader, line); };
    QByteArray line;

    // The stub asks several things at once; their answers go out together
    // once no further request is waiting, in one write: each write wakes
    // the stub and a peer that relays the terminal.
    // The answers hold the X cookie: they grow without leaving copies, are
    // wiped once sent, and the cookie is forgotten when the talk is over.
    QByteArray answers;
    struct Forget {
        StubProcess *self;
        QByteArray &answers;
        ~Forget()
        {
            wipe(answers);
            self->m_cookie->forgetAuth();
        }
    } forget{this, answers};
    const ClearRegistersOnExit clear;
    for (;;) {
        if (!d->inputBuffer.contains('\n') && !answers.isEmpty()) {
            writeLine(answers, false);
            wipe(answers);
            answers.clear();
        }
        if (!readWholeLine(&line)) {
            return -1;
        }

        QByteArray plain; // an answer that is sent as it is
        if (line == "display") {
            plain = display();
        } else if (line == "display_auth") {
            plain = displayAuth();
        } else if (line == "command") {
            const QByteArray command = static_cast<StubProcessPrivate *>(d)->commandLine(m_command);
            if (command.isNull()) {
                setFailure(ConversationFailed, VeltoSuPrivate::nulInCommand);
                return -1;
            }
            if (!fitsOneEscapedLine(line, command)) {
                return -1;
            }
            appendWiped(answers, VeltoSuPrivate::escapeForStub(command));
            appendWiped(answers, "\n", 1);
            continue;
        } else if (line == "path") {
            plain = searchPath(environment(), m_user);
        } else if (line == "xwindows_only") {
            plain = m_XOnly ? "no" : "yes";
        } else if (line == "user") {
            plain = m_user;
        } else if (line == "priority") {
            plain = QByteArray::number(m_priority);
        } else if (line == "scheduler") {
            plain = m_scheduler == SchedRealtime ? "realtime" : "normal";
        } else if (line == "app_startup_id") {
            QByteArray id;
            const QList<QByteArray> env = environment();
            for (const QByteArray &entry : env) {
                if (entry.startsWith("DESKTOP_STARTUP_ID=")) {
                    id = entry.mid(19);
                }
            }
            plain = id.isEmpty() ? QByteArray("0") : id;
        } else if (line == "app_start_pid") {
            plain = QByteArray::number(::getpid());
        } else if (line == "wayland_socket") {
            // Not in the launcher's mode, which starts a session of its own.
            const bool offered = static_cast<StubProcessPrivate *>(d)->waylandOffered && m_XOnly;
            plain = waylandAnswer(m_cookie->waylandSocket(), offered);
        } else if (line == "channel") {
            // Frames where the stub runs elsewhere, unless a person types
            // for the command: the keys want the terminal's echo.
            if (dd->framesOffered && !d->commandEcho) {
                d->framed = true;
                appendWiped(answers, "frames\n", 7);
                continue;
            }
            QByteArray answer = channelAnswer(*d, dd->channelOffered);
            appendWiped(answers, answer);
            appendWiped(answers, "\n", 1);
            wipe(answer);
            continue;
        } else if (line == "keep") {
            // Only where nothing of the command comes on the terminal, which
            // then carries the stub's "status" alone.
            dd->stubKept = dd->keepWanted && !check && !d->framed && d->channel && d->channel->givesCallersOwn();
            plain = dd->stubKept ? "yes" : "no";
        } else if (line == "environment") {
            const QList<QByteArray> env = VeltoSuPrivate::callerLocale(environment()) + environment();
            for (const QByteArray &entry : env) {
                if (!fitsOneEscapedLine(line, entry)) {
                    return -1;
                }
            }
            for (const QByteArray &entry : env) {
                // An empty line would end the list there.
                if (entry.isEmpty()) {
                    qCWarning(VELTOSU_LOG) << "Skipping an empty entry of the environment list.";
                    continue;
                }
                // Escaped, an entry takes at most two bytes for each of its own.
                reserveMoreWiped(answers, 2 * entry.size() + 1);
                VeltoSuPrivate::appendEscapedForStub(&answers, entry);
                answers += '\n';
            }
            if (d->commandEcho) {
                // The stub gives its terminal's echo back: where the peer
                // runs it on a terminal of its own (sudo), ours is not the
                // command's, and only the stub can.
                static const char echoEntry[] = "VELTOSU_ECHO=1\n";
                appendWiped(answers, echoEntry, int(sizeof(echoEntry)) - 1);
            }
            appendWiped(answers, "\n", 1);
            continue;
        } else if (line == "end") {
            if (!check && d->channel && !dd->handOverChannel(m_pid, m_user)) {
                return -1;
            }
            if (!check && d->framed) {
                rawTerminal(fd());
            }
            dd->commandReached = check == 0;
            if (!check && dd->startedCallback) {
                dd->startedCallback();
            }
            return 0;
        } else {
            qCWarning(VELTOSU_LOG) << "Unknown request:" << line;
            return 1;
        }

        if (!fitsOnePlainLine(line, plain)) {
            return -1;
        }
        appendWiped(answers, plain);
        appendWiped(answers, "\n", 1);
    }
}

/*
 * Only whole lines count: a relay may hand on a line in pieces. A wait
 * that ends otherwise than with a line records why.
 */
bool StubProcessPrivate::readWholeLine(VeltoSuPrivate::PeerReader &reader, QByteArray *line)
{
    const VeltoSuPrivate::PeerReader::Status status = reader.nextLine(line);
    if (status == VeltoSuPrivate::PeerReader::TimedOut) {
        failure = StubProcess::TimedOut;
        failureText.clear();
    } else if (status == VeltoSuPrivate::PeerReader::Cancelled) {
        failure = StubProcess::Cancelled;
        failureText.clear();
    }
    return status == VeltoSuPrivate::PeerReader::Line;
}

/*
 * Gives the stub the command's descriptors on the channel of this run,
 * once it has proved itself. Records why not (ConversationFailed, or
 * Cancelled) and returns false when that fails: the command never falls
 * back to a channel that another process could reach.
 */
bool StubProcessPrivate::handOverChannel(pid_t child, const QByteArray &user)
{
    const QDeadlineTimer limit(timeoutMs > 0 ? qMin(timeoutMs, channelLimitMs) : channelLimitMs);
    const QByteArray why = channel->handOver(child, uidOf(user), cancelFd, limit);
    if (why.isEmpty()) {
        return true;
    }
    qCCritical(VELTOSU_LOG) << "No channel for the command:" << why;
    failure = why == "cancelled" ? StubProcess::Cancelled : StubProcess::ConversationFailed;
    failureText = failure == StubProcess::Cancelled ? QByteArray() : why;
    return false;
}

void StubProcess::virtual_hook(int id, void *data)
{
    PtyProcess::virtual_hook(id, data);
}

// The locale variables that the command has as the caller has them, or not
// at all: a peer may set them on its own (through PAM, from
// /etc/default/locale). LC_ALL goes as VELTOSU_LC_ALL, see callerLocale().
static const char *const localeNames[] = {"LANG",       "LANGUAGE",   "LC_CTYPE",   "LC_NUMERIC",   "LC_TIME",
                                   "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER",    "LC_NAME",
                                   "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

/*
 * The caller's locale as entries of the environment list, to go before the
 * caller's own list so that what that sets wins: each name above as the
 * caller has it or a removal, every other LC_* the caller has, and its
 * LC_ALL as the list leaves it in VELTOSU_LC_ALL, from which the stub sets
 * LC_ALL or removes it. The super-user command itself runs with LC_ALL=C,
 * and sudo's env_reset and sshd drop what it does not know.
 */
QList<QByteArray> VeltoSuPrivate::callerLocale(const QList<QByteArray> &list)
{
    QMap<QByteArray, QByteArray> has; // name, and its entry as the caller has it
    for (char **e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        const int eq = entry.indexOf('=');
        const QByteArray name = entry.left(eq);
        if (eq > 0 && (name == "LANG" || name == "LANGUAGE" || name.startsWith("LC_"))) {
            has.insert(name, entry);
        }
    }
    QList<QByteArray> out;
    for (const char *name : localeNames) {
        out << has.value(name, name);
        has.remove(name);
    }
    QByteArray lcAll = has.take("LC_ALL").mid(7);
    out << has.values();
    for (const QByteArray &entry : list) {
        if (entry.startsWith("LC_ALL=")) {
            lcAll = entry.mid(7);
        } else if (entry == "LC_ALL") {
            lcAll.clear();
        }
    }
    out << (lcAll.isEmpty() ? QByteArray("VELTOSU_LC_ALL") : "VELTOSU_LC_ALL=" + lcAll);
    return out;
}

}
