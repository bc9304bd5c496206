// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "sshprocess.h"
#include "sshprocess_p.h"

#include "installdirs_p.h"
#include "prompt_p.h"
#include "veltocookie_p.h"
#include "veltosu_debug_p.h"

#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace VeltoSu {

namespace {

// ssh prints this while it waits for forwarded connections after the
// command has ended; it would wait for ever.
const QByteArray forwardedConnectionsWait = "Waiting for forwarded connections to terminate";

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

// A host name, an IPv4 address or an IPv6 address (bracketed or not) with its zone.
bool isSafeHost(const QByteArray &host)
{
    return isSafeName(host, ":[]%");
}

// The host as ssh takes it: ssh resolves "[::1]" as a name, so an IPv6
// address loses its brackets.
QByteArray destinationOf(const QByteArray &host)
{
    if (host.size() > 2 && host.startsWith('[') && host.endsWith(']')) {
        return host.mid(1, host.size() - 2);
    }
    return host;
}

// ssh as the child will find it: along the PATH of its environment.
bool sshIsThere(const QList<QByteArray> &env)
{
    QByteArray path = qgetenv("PATH");
    for (const QByteArray &entry : env) {
        if (entry.startsWith("PATH=")) {
            path = entry.mid(5);
        } else if (entry == "PATH") {
            path.clear();
        }
    }
    const QStringList dirs = QFile::decodeName(path).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return !dirs.isEmpty() && !QStandardPaths::findExecutable(QStringLiteral("ssh"), dirs).isEmpty();
}

// A login name; "@" for the names of directory services.
bool isSafeUser(const QByteArray &user)
{
    return isSafeName(user, "@");
}

// The stub's name on the remote PATH, where no installed one is found.
const QByteArray stubName = "veltosu_stub";

// The lines of ssh's question about a new host key: the host-key callback
// shows them its own way, so they do not go to the terminal as messages.
bool isHostKeyQuestionLine(const QByteArray &line)
{
    return line.contains("The authenticity of host '") || line.contains(" key fingerprint is ")
        || line.contains("This key is not known by any other names")
        || line.contains("This host key is known by the following other names");
}

}

/*
 * The remote command: the stub of setStub() as it is, else the stub where
 * this installation keeps its own (the same packages put it at the same
 * place on the host), else the one on the remote PATH. A POSIX shell, csh
 * and fish all read the command so.
 */
QByteArray SshProcessPrivate::remoteCommand() const
{
    if (!stub.isEmpty()) {
        return stub;
    }
    const QByteArray installed = shellQuote(internalProgramPath(InternalProgram::Stub));
    return "test -x " + installed + " && exec " + installed + " || exec " + stubName;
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
    priv()->ending = ChildEndings::sshAtPrompt; // at its prompt ssh puts the terminal back first
    priv()->waylandOffered = false; // the stub runs on another host
    priv()->channelOffered = false; // and cannot reach a local socket:
    priv()->framesOffered = true; // the command's input and output go in frames
    m_user = user;
    m_command = command;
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
 * Names the stub program on the host. By default ssh runs the stub at the
 * place where this installation keeps its own (the library's libexec
 * folder) when it is there on the host, and else "veltosu_stub" on the
 * host's PATH.
 *
 * @param stub  the stub's path on the host, used as the remote command as
 *              it is; empty: the default
 */
void SshProcess::setStub(const QByteArray &stub)
{
    priv()->stub = stub;
}

/**
 * Sets who decides about a host key that ssh meets for the first time,
 * where the person's ssh configuration leaves that to a question. Without
 * one such a key is accepted and recorded.
 *
 * @param callback  see HostKeyCallback; an empty one removes it
 */
void SshProcess::setHostKeyCallback(HostKeyCallback callback)
{
    priv()->hostKeyCallback = std::move(callback);
}

/**
 * Shares one connection to the host among the runs: the first run's ssh
 * becomes the master of the connection and stays for @p persistSeconds
 * after its last run has ended, listening on the control socket
 * @p controlPath; a later run with the same path (for the same host and
 * user) goes through it, without a new connection and without a password.
 * The caller owns the socket's folder, which only its user may enter, and
 * ends the master with `ssh -O exit` when the sharing is to end.
 *
 * A path that ssh would read otherwise than as it stands (one with a blank,
 * a quote or a control byte) shares nothing: the run then connects as
 * without sharing.
 *
 * @param controlPath     the control socket's path; empty: no sharing
 *                        beyond what the user's ssh configuration sets
 * @param persistSeconds  how long the master waits for the next run; 0:
 *                        until it is told to end
 */
void SshProcess::setConnectionSharing(const QByteArray &controlPath, int persistSeconds)
{
    SshProcessPrivate *const dd = priv();
    dd->controlPath.clear();
    for (const char c : controlPath) {
        if (uchar(c) <= 0x20 || c == '"' || c == '\'' || c == '\\' || c == 0x7f) {
            qCWarning(VELTOSU_LOG) << "Not sharing the connection: ssh would misread the control path" << controlPath;
            return;
        }
    }
    // ssh expands %-sequences in the path; ours stands as it is.
    dd->controlPath = QByteArray(controlPath).replace('%', "%%");
    dd->controlPersist = qMax(0, persistSeconds);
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
 * @return 0 when the stub was reached, SshIncorrectPassword when ssh
 *         refused the password, SshNotFound when the host or user is one
 *         that ssh would misread or ssh could not be started on a
 *         terminal, and -1 for every other failure (also when ssh is
 *         missing)
 */
int SshProcess::checkInstall(const char *password)
{
    return exec(password, 1);
}

/**
 * Finds out whether ssh asks for a password: exec() with check 2.
 *
 * @return 0 when no password is needed, SshNeedsPassword when one is (the
 *         prompt is then in prompt()), and SshNotFound or -1 as
 *         checkInstall() returns them
 */
int SshProcess::checkNeedPassword()
{
    return exec(nullptr, 2);
}

/**
 * Runs the command on the host (check 0), or only starts the stub program
 * there and tells it to stop (check 1), or only finds out whether ssh asks
 * for a password (check 2). Blocks until ssh has ended and been collected;
 * ssh is never left running at a prompt. cancel() and the time limit
 * (setTimeout()) end it early.
 *
 * @p password answers ssh's first password prompt only. Every other prompt
 * (the first one when no password is given, a one-time code after the
 * password, the next host's password on a ProxyJump, a second try after a
 * refusal) is answered with what the password callback gives, and goes
 * unanswered without one (not by the password check). A question about a
 * host key goes to the host-key callback. With erase mode on, the caller's
 * password is overwritten with zero bytes once ssh has answered it (not by
 * the password check).
 *
 * @param password  the password to answer ssh's first password prompt
 *                  with, NUL-terminated, or nullptr
 * @param check     0, 1 or 2
 * @return check 0: the command's exit status; check 1: 0; check 2: 0 when
 *         no password is needed and SshNeedsPassword when it is (the prompt
 *         is then in prompt()). All modes return SshIncorrectPassword when
 *         ssh refused the password. The checks return SshNotFound when the
 *         host or user is one that ssh would misread or ssh could not be
 *         started on a terminal, where check 0 returns -1; every other
 *         failure gives -1 (also when ssh is missing). failure() and
 *         failureText() tell why.
 */
int SshProcess::exec(const char *password, int check)
{
    SshProcessPrivate *const dd = priv();
    beginRun();
    const int notFound = check ? int(SshNotFound) : -1;

    if (!isSafeHost(dd->host)) {
        qCCritical(VELTOSU_LOG) << "Not a valid host name, not connecting to" << dd->host;
        setFailure(HostUnreachable, dd->host);
        return notFound;
    }
    if (!isSafeUser(m_user)) {
        qCCritical(VELTOSU_LOG) << "Not a valid user name, not logging in as" << m_user;
        setFailure(UnknownUser, m_user);
        return notFound;
    }
    if (!check && !dd->commandIsSendable(m_command)) {
        return -1;
    }
    if (!sshIsThere(environment())) {
        setFailure(CommandNotFound, "ssh");
        return -1;
    }

    if (m_XOnly && !m_cookie->waylandSocket().isEmpty()) {
        qCInfo(VELTOSU_LOG).nospace().noquote()
            << "The command on " << dd->host << " gets no Wayland connection: ssh cannot hand one over.";
    }

    QList<QByteArray> args;
    if (!dd->controlPath.isEmpty()) {
        args << "-o" << "ControlMaster=auto" << "-o" << "ControlPath=" + dd->controlPath << "-o"
             << "ControlPersist=" + (dd->controlPersist > 0 ? QByteArray::number(dd->controlPersist) : QByteArray("yes"));
    }
    args << "-l" << m_user << destinationOf(dd->host) << dd->remoteCommand();
    if (!dd->startPeer(*this, "ssh", args)) {
        return notFound;
    }

    VeltoSuPrivate::PeerConversation talk(*this, *dd);
    talk.stub = dd->stub.isEmpty() ? stubName : dd->stub;
    talk.emptyLineAfterPassword = true;
    talk.passwordEndsAtReturn = true;
    // ssh says "Permission denied, please try again." before it asks its
    // password again; the same prompt without it is the next hop's.
    talk.announcedRepeatSuffix = "'s password: ";
    talk.eraseCallbackAnswer = m_erase;
    talk.onMessage = [this, dd](const QByteArray &line) {
        dd->error += line;
        dd->error += '\n';
        if (m_terminal && !(dd->hostKeyCallback && isHostKeyQuestionLine(line))) {
            std::fprintf(stderr, "ssh: %s\n", line.constData());
        }
    };
    if (dd->hostKeyCallback) {
        talk.onHostKey = [dd](const VeltoSuPrivate::HostKeyQuestion &question) {
            return dd->hostKeyCallback(question.host, question.keyType, question.fingerprint);
        };
    }
    const PasswordRequestCallback none;
    const auto outcome = talk.converse(password, check == 2 ? none : dd->passwordCallback, check == 2);

    if (outcome == VeltoSuPrivate::PeerConversation::Prompt) {
        if (check == 2) {
            dd->prompt = talk.text();
            return endRun(SshNeedsPassword, NoFailure); // don't leave ssh waiting at its prompt
        }
        if (!check) {
            qCCritical(VELTOSU_LOG) << "Conversation with ssh failed.";
        }
        if (talk.passwordSent()) {
            erasePassword(password); // ssh took it and asked for more
        }
        return endRun(-1, PasswordNeeded, talk.text().trimmed());
    }
    if (outcome == VeltoSuPrivate::PeerConversation::Failed) {
        const Failure why = talk.failure();
        if (why != ConversationFailed && why != TimedOut && why != Cancelled) {
            erasePassword(password); // ssh has answered it
        }
        if (why == PasswordRefused) {
            return endRun(SshIncorrectPassword, why, talk.text());
        }
        if (!check) {
            qCCritical(VELTOSU_LOG) << "Conversation with ssh failed.";
        }
        return endRun(-1, why, talk.text());
    }

    if (check == 2) {
        stopStub(check);
        return 0;
    }

    erasePassword(password);
    const int o = converseStub(check);
    if (o != 0) {
        const Failure why = stubFailure(o);
        if (!check) {
            qCCritical(VELTOSU_LOG) << "Conversation with veltosu_stub failed.";
        }
        return endRun(-1, why);
    }
    if (check == 1) {
        VeltoSuPrivate::endStoppedPeer(*this);
        return 0;
    }
    setExitString(forwardedConnectionsWait);
    return waitForCommand("ssh");
}

void SshProcess::virtual_hook(int id, void *data)
{
    StubProcess::virtual_hook(id, data);
}

}
