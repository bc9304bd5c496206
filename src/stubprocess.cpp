#include "stubprocess.h"
#include "stubprocess_p.h"

#include "eintr_p.h"
#include "prompt_p.h"
#include "veltocookie.h"
#include "veltosu_debug.h"

#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace VeltoSu {

namespace {

// How long a child asked to end with SIGTERM gets before it is killed, and
// how often it is looked at meanwhile.
constexpr int endGraceMs = 1000;
constexpr int endStepMs = 10;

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

/**
 * Lets lines of any length and every byte value through the terminal: in
 * canonical mode it would cut a line at 4095 bytes and take 0x7F as erase.
 * Matters where a program (ssh) reads our terminal on the stub's behalf.
 */
void passLinesWhole(int fd)
{
    struct termios tio;
    if (::tcgetattr(fd, &tio) == 0) {
        tio.c_lflag &= ~(ICANON | IEXTEN);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
}

}

StubProcess::StubProcess()
    : StubProcess(*new StubProcessPrivate)
{
}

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

void StubProcess::setCommand(const QByteArray &command)
{
    m_command = command;
}

void StubProcess::setUser(const QByteArray &user)
{
    m_user = user;
}

void StubProcess::setXOnly(bool xonly)
{
    m_XOnly = xonly;
}

/** Stores the priority, clamped to 0..100. */
void StubProcess::setPriority(int prio)
{
    m_priority = qBound(0, prio, 100);
}

void StubProcess::setScheduler(int sched)
{
    m_scheduler = sched;
}

void StubProcess::setPasswordCallback(PasswordCallback callback)
{
    static_cast<StubProcessPrivate *>(d)->passwordCallback = std::move(callback);
}

/**
 * Sets the time limit of the conversation up to the stub's greeting, in
 * milliseconds: a peer that has not let the stub greet by then (a silent
 * host, a prompt that nobody answers) is ended and exec() reports TimedOut.
 * The command itself runs without a limit. 0 or less: no limit. The
 * default is two minutes.
 */
void StubProcess::setTimeout(int ms)
{
    static_cast<StubProcessPrivate *>(d)->timeoutMs = qMax(0, ms);
}

int StubProcess::timeout() const
{
    return static_cast<StubProcessPrivate *>(d)->timeoutMs;
}

StubProcess::Failure StubProcess::failure() const
{
    return static_cast<StubProcessPrivate *>(d)->failure;
}

/**
 * The peer's own words about the last failure (such as "vsalice is not in
 * the sudoers file"), or empty. Never holds a password.
 */
QByteArray StubProcess::failureText() const
{
    return static_cast<StubProcessPrivate *>(d)->failureText;
}

void StubProcess::setFailure(Failure failure, const QByteArray &text)
{
    auto *const dd = static_cast<StubProcessPrivate *>(d);
    dd->failure = failure;
    dd->failureText = text;
}

/** Starts a run: no failure yet, and the time limit counts from now. */
void StubProcess::beginRun()
{
    const int ms = static_cast<StubProcessPrivate *>(d)->timeoutMs;
    d->deadline = ms > 0 ? QDeadlineTimer(ms) : QDeadlineTimer(QDeadlineTimer::Forever);
    setFailure(NoFailure);
}

/**
 * Ends a run that did not get to the command: ends and collects the child,
 * records why, and returns @p result.
 */
int StubProcess::endRun(int result, Failure failure, const QByteArray &text)
{
    endChild();
    setFailure(failure, text);
    return result;
}

/**
 * Ends the child and collects it, so that nothing is left running or
 * unreaped. A child asked with SIGTERM (ssh, which puts its terminal back
 * first) gets a moment to end and is then killed: a signal that comes
 * after the prompt is answered but before ssh reads may be lost.
 */
void StubProcess::endChild()
{
    if (m_pid <= 0) {
        return;
    }
    const int sig = static_cast<StubProcessPrivate *>(d)->endSignal;
    if (::kill(m_pid, sig) == 0 && sig != SIGKILL) {
        const struct timespec step = {0, endStepMs * 1000 * 1000};
        for (int waited = 0; waited < endGraceMs && !VeltoSuPrivate::childHasEnded(m_pid); waited += endStepMs) {
            ::nanosleep(&step, nullptr);
        }
        if (!VeltoSuPrivate::childHasEnded(m_pid)) {
            ::kill(m_pid, SIGKILL);
        }
    }
    pid_t ret;
    EINTR_LOOP(ret, ::waitpid(m_pid, nullptr, 0));
    Q_UNUSED(ret)
}

/** With erase mode on, overwrites the caller's @p password with zero bytes. */
void StubProcess::erasePassword(const char *password)
{
    if (m_erase && password) {
        std::memset(const_cast<char *>(password), 0, std::strlen(password));
    }
}

QByteArray StubProcess::display()
{
    return m_cookie->display();
}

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
    QByteArray out;
    out.reserve(escapedSize(str));
    for (const char c : str) {
        if (uchar(c) < 0x20) {
            out += '\\';
            out += char(uchar(c) + 0x40);
        } else if (c == '\\') {
            out += "\\/";
        } else {
            out += c;
        }
    }
    writeLine(out, true);
}

namespace {

// Whether @p value can be sent unescaped as one line. A control byte could
// end the line (a carriage return turns into a newline), stop the terminal's
// output (XOFF) or signal the stub (the interrupt character) on the way.
bool fitsOnePlainLine(const QByteArray &request, const QByteArray &value)
{
    for (const char c : value) {
        if (uchar(c) < 0x20) {
            qCCritical(VELTOSU_LOG) << VELTOSU_WHERE << "The answer to" << request
                                    << "holds a control character; refusing to send it.";
            return false;
        }
    }
    if (value.size() > maxAnswerSize) {
        qCCritical(VELTOSU_LOG) << VELTOSU_WHERE << "The answer to" << request << "is longer than"
                                << maxAnswerSize << "bytes; refusing to send it.";
        return false;
    }
    return true;
}

bool fitsOneEscapedLine(const QByteArray &request, const QByteArray &value)
{
    if (escapedSize(value) > maxAnswerSize) {
        qCCritical(VELTOSU_LOG) << VELTOSU_WHERE << "The answer to" << request << "is longer than"
                                << maxAnswerSize << "bytes when escaped; refusing to send it.";
        return false;
    }
    return true;
}

}

/**
 * Answers the stub program's requests until it says "end".
 *
 * Lines before the greeting "veltosu_stub" are the super-user command's own
 * output and are skipped. With a non-zero @p check the stub is told to stop
 * instead of running the command. Returns 0 after "end", 1 after a request
 * that is not known, and -1 when the input ends, the time is up, cancel()
 * was called (failure() then says which) or an answer cannot be sent as one
 * line. Only whole lines are taken: a request in two pieces is joined.
 */
int StubProcess::converseStub(int check)
{
    VeltoSuPrivate::PeerReader reader(*d);
    // Only whole lines count: a relay may hand on a line in pieces. A wait
    // that ends otherwise than with a line records why.
    auto readWholeLine = [&](QByteArray *line) {
        const VeltoSuPrivate::PeerReader::Status status = reader.nextLine(line);
        if (status == VeltoSuPrivate::PeerReader::TimedOut) {
            setFailure(TimedOut);
        } else if (status == VeltoSuPrivate::PeerReader::Cancelled) {
            setFailure(Cancelled);
        }
        return status == VeltoSuPrivate::PeerReader::Line;
    };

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
    passLinesWhole(fd());
    writeLine(check ? "stop" : "ok", true);

    for (;;) {
        if (!readWholeLine(&line)) {
            return -1;
        }

        QByteArray plain; // an answer that is sent as it is
        if (line == "display") {
            plain = display();
        } else if (line == "display_auth") {
            plain = displayAuth();
        } else if (line == "command") {
            if (!fitsOneEscapedLine(line, m_command)) {
                return -1;
            }
            writeString(m_command);
            continue;
        } else if (line == "path") {
            QByteArray path = qgetenv("PATH");
            if (path.startsWith(':')) {
                path.remove(0, 1);
            }
            if (m_user == "root") {
                path = path.isEmpty() ? QByteArray("/sbin:/bin:/usr/sbin:/usr/bin")
                                      : QByteArray("/sbin:/bin:/usr/sbin:/usr/bin:") + path;
            }
            plain = path;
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
        } else if (line == "environment") {
            const QList<QByteArray> env = environment();
            for (const QByteArray &entry : env) {
                if (!fitsOneEscapedLine(line, entry)) {
                    return -1;
                }
            }
            for (const QByteArray &entry : env) {
                // An empty line would end the list there.
                if (entry.isEmpty()) {
                    qCWarning(VELTOSU_LOG) << VELTOSU_WHERE << "Skipping an empty entry of the environment list.";
                    continue;
                }
                writeString(entry);
            }
            writeLine(QByteArray(), true);
            continue;
        } else if (line == "end") {
            return 0;
        } else {
            qCWarning(VELTOSU_LOG) << VELTOSU_WHERE << "Unknown request:" << line;
            return 1;
        }

        if (!fitsOnePlainLine(line, plain)) {
            return -1;
        }
        writeLine(plain, true);
    }
}

void StubProcess::virtual_hook(int id, void *data)
{
    PtyProcess::virtual_hook(id, data);
}

}
