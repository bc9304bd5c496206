// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "sshprocess.h"
#include "sshprocess_p.h"

#include "prompt_p.h"
#include "veltosu_debug_p.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace VeltoSu {

namespace {

// ssh prints this while it waits for forwarded connections after the
// command has ended; it would wait for ever.
const QByteArray forwardedConnectionsWait = "Waiting for forwarded connections to terminate";

// How ssh says that the server refused the password: "Permission denied,
// please try again." while it may ask again, and "user@host: Permission
// denied (publickey,password)." when it gives up. The remote side's own
// "...: Permission denied" lines (a home directory sshd cannot enter, a
// stub that cannot be run) are no refusal.
bool isPasswordRefusal(const QByteArray &line)
{
    static const QByteArray refused = "Permission denied";
    return line.trimmed().startsWith(refused) || line.contains(": " + refused + " (");
}

// How long ssh gets to end on SIGTERM before it is killed, and how often
// it is looked at meanwhile.
constexpr int endGraceMs = 1000;
constexpr int endStepMs = 10;

// Whether @p c may stand in a name that ssh puts into commands of its own
// (ProxyCommand, LocalCommand, Match exec), which a shell runs.
bool isNameByte(char c, const char *extra)
{
    // strchr() would find the terminator for a NUL byte.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
        || c == '_' || (c != '\0' && std::strchr(extra, c) != nullptr);
}

/**
 * Whether @p name can be handed to ssh: not empty, not an option, and made
 * only of name bytes and the bytes of @p extra.
 */
bool isSafeName(const QByteArray &name, const char *extra)
{
    if (name.isEmpty() || name.startsWith('-')) {
        return false;
    }
    for (const char c : name) {
        if (!isNameByte(c, extra)) {
            return false;
        }
    }
    return true;
}

// A host name, an IPv4 address or a bracketed IPv6 address with its zone.
bool isSafeHost(const QByteArray &host)
{
    return isSafeName(host, ":[]%");
}

// A login name; "@" for the names of directory services.
bool isSafeUser(const QByteArray &user)
{
    return isSafeName(user, "@");
}

}

/**
 * Makes an object that runs @p command on @p host as @p user.
 *
 * @param host     the host name or address
 * @param user     the remote login name
 * @param command  the command, one line for /bin/sh on the host
 */
SshProcess::SshProcess(const QByteArray &host, const QByteArray &user, const QByteArray &command)
    : StubProcess(*new SshProcessPrivate(host))
{
    m_user = user;
    m_command = command;
    std::srand(unsigned(std::time(nullptr)));
}

SshProcess::~SshProcess() = default;

SshProcessPrivate *SshProcess::priv() const
{
    return static_cast<SshProcessPrivate *>(d);
}

/**
 * @param host  the host name or address to connect to
 */
void SshProcess::setHost(const QByteArray &host)
{
    priv()->host = host;
}

/**
 * @param stub  the stub program's path on the host (default "veltosu_stub",
 *              found on the remote PATH)
 */
void SshProcess::setStub(const QByteArray &stub)
{
    priv()->stub = stub;
}

/**
 * @return the password prompt that the last password check found
 */
QByteArray SshProcess::prompt() const
{
    return priv()->prompt;
}

/**
 * @return every line that ssh printed before its prompt in all runs of this
 *         object, each followed by a newline
 */
QByteArray SshProcess::error() const
{
    return priv()->error;
}

// The remote side gets no display.
/**
 * @return "no": no X display is offered to the remote side
 */
QByteArray SshProcess::display()
{
    return "no";
}

/**
 * @return "no": no X credentials are offered to the remote side
 */
QByteArray SshProcess::displayAuth()
{
    return "no";
}

/**
 * Checks a password without running the command: exec() with check 1.
 *
 * @param password  the password, NUL-terminated
 * @return 0 when the stub was reached, SshIncorrectPassword, or -1
 */
int SshProcess::checkInstall(const char *password)
{
    return exec(password, 1);
}

/**
 * Finds out whether ssh asks for a password: exec() with check 2.
 *
 * @return 0 when no password is needed, SshNeedsPassword when one is (the
 *         prompt is then in prompt()), or -1
 */
int SshProcess::checkNeedPassword()
{
    return exec(nullptr, 2);
}

/**
 * Runs the command on the host (check 0), or only starts the stub program
 * there and tells it to stop (check 1), or only finds out whether ssh asks
 * for a password (check 2). Blocks until ssh has ended and been collected;
 * ssh is never left running at a prompt.
 *
 * With erase mode on, the caller's password is overwritten with zero bytes
 * after a conversation that did not fail (not by the password check).
 *
 * @param password  the password to answer ssh's prompt with, NUL-terminated,
 *                  or nullptr
 * @param check     0, 1 or 2
 * @return check 0: the command's exit status; check 1: 0; check 2: 0 when
 *         no password is needed and SshNeedsPassword when it is. All modes
 *         return SshIncorrectPassword when ssh refused the password, and -1
 *         when the conversation failed; a host or user that ssh would misread
 *         is refused with -1 (SshNotFound in the checks).
 */
int SshProcess::exec(const char *password, int check)
{
    SshProcessPrivate *const dd = priv();
    if (check) {
        setTerminal(true);
    }
    const int notFound = check ? int(SshNotFound) : -1;

    if (!isSafeHost(dd->host)) {
        qCCritical(VELTOSU_LOG) << "Not a valid host name, not connecting to" << dd->host;
        return notFound;
    }
    if (!isSafeUser(m_user)) {
        qCCritical(VELTOSU_LOG) << "Not a valid user name, not logging in as" << m_user;
        return notFound;
    }

    const QList<QByteArray> args{"-l", m_user, "-o", "StrictHostKeyChecking=accept-new", dd->host, dd->stub};
    if (PtyProcess::exec("ssh", args) < 0) {
        return notFound;
    }

    const int ret = converseSsh(password, check);
    if (ret < 0) {
        if (!check) {
            qCCritical(VELTOSU_LOG) << "Conversation with ssh failed.";
        }
        endChild();
        return ret;
    }
    if (check == 2) {
        if (ret == 0) {
            // The stub greeted: tell it to stop rather than leave it waiting.
            if (converseStub(check) == 0) {
                waitForChild();
            } else {
                endChild();
            }
        } else {
            endChild(); // don't leave ssh waiting at its prompt
        }
        return ret;
    }

    if (m_erase && password) {
        std::memset(const_cast<char *>(password), 0, std::strlen(password));
    }
    if (ret == SshIncorrectPassword) {
        endChild();
        return ret;
    }

    // 1: not a stub program of ours. Either way the command did not run.
    if (converseStub(check) != 0) {
        if (!check) {
            qCCritical(VELTOSU_LOG) << "Conversation with veltosu_stub failed.";
        }
        endChild();
        return -1;
    }
    if (check == 1) {
        waitForChild();
        return 0;
    }
    setExitString(forwardedConnectionsWait);
    return waitForChild();
}

/**
 * Ends ssh and collects it.
 *
 * At its prompt ssh catches SIGTERM, to put the terminal back before it
 * ends. A signal that comes after the prompt is written but before ssh reads
 * is taken all the same, and ssh then goes on waiting for an answer; so it
 * gets a moment to end, and is killed if it has not.
 */
void SshProcess::endChild()
{
    ::kill(m_pid, SIGTERM);
    const struct timespec step = {0, endStepMs * 1000 * 1000};
    int waited = 0;
    while (!VeltoSuPrivate::childHasEnded(m_pid) && waited < endGraceMs) {
        ::nanosleep(&step, nullptr);
        waited += endStepMs;
    }
    if (!VeltoSuPrivate::childHasEnded(m_pid)) {
        ::kill(m_pid, SIGKILL);
    }
    waitForChild();
}

/**
 * Reads ssh's output: keeps its messages in error(), answers its password
 * prompt once echo is off, and stops at the stub program's greeting, which it
 * leaves for the stub conversation. Returns 0 at the greeting,
 * SshNeedsPassword at a prompt in a password check, SshIncorrectPassword
 * when ssh refuses the password, and -1 when the input ends, the line right
 * after the password is not empty, or a prompt comes without a password.
 */
int SshProcess::converseSsh(const char *password, int check)
{
    SshProcessPrivate *const dd = priv();
    enum {
        WaitForPrompt,
        PasswordWritten,
        WaitForGreeting,
    } state = WaitForPrompt;

    for (;;) {
        const QByteArray line = readLine(true);
        if (line.isNull()) {
            return -1;
        }

        if (state == PasswordWritten) {
            // ssh ends the answered prompt with an empty line.
            if (!line.isEmpty()) {
                return -1;
            }
            state = WaitForGreeting;
        } else if (line == "veltosu_stub") {
            unreadLine(line, true);
            return 0;
        } else if (state == WaitForGreeting) {
            // A refused password makes ssh say so and ask again, until the
            // server's grace time ends; other lines are the remote side's.
            if (isPasswordRefusal(line) || VeltoSuPrivate::isPasswordPrompt(line)) {
                return SshIncorrectPassword;
            }
        } else if (!line.isEmpty() && VeltoSuPrivate::isPasswordPrompt(line)) {
            if (check == 2) {
                dd->prompt = line;
                return SshNeedsPassword;
            }
            if (!password || waitSlave()) {
                return -1;
            }
            VeltoSuPrivate::writePassword(fd(), password);
            state = PasswordWritten;
        } else {
            dd->error += line;
            dd->error += '\n';
            if (m_terminal) {
                std::fprintf(stderr, "ssh: %s\n", line.constData());
            }
        }
    }
}

void SshProcess::virtual_hook(int id, void *data)
{
    StubProcess::virtual_hook(id, data);
}

}
