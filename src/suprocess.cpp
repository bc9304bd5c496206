// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "suprocess.h"
#include "suprocess_p.h"

#include "installdirs_p.h"
#include "veltoconfig.h"
#include "veltocookie_p.h"
#include "peerreader_p.h"
#include "prompt_p.h"
#include "ptyprocess_p.h"
#include "veltosu_debug_p.h"
#include "veltouser_p.h"

#include <QFile>
#include <QStandardPaths>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace VeltoSu {

namespace {

// A user name that su would read as an option, or an empty one.
bool isUnsafeUserName(const QByteArray &user)
{
    return user.isEmpty() || user.startsWith('-');
}

/*
 * Why a configured program path is refused, or an empty text: it must be
 * absolute, as a relative one would be found from wherever the caller stands.
 */
QString relativeProgramError(const VeltoConfigGroup &group, const QString &key)
{
    const QString value = group.readEntry(key);
    if (!group.hasKey(key) || value.startsWith(QLatin1Char('/'))) {
        return QString();
    }
    return QStringLiteral("Refusing the configured %1 \"%2\": not an absolute path.").arg(key, value);
}

/*
 * The stub path as su hands it to the target's shell: as it is when it
 * holds only plain path bytes, else in single quotes. A control byte (a
 * newline would start a second command) or a single quote is refused:
 * returns a null array.
 */
QByteArray stubPathForShell(const QByteArray &path)
{
    bool plain = true;
    for (const char c : path) {
        if (uchar(c) < 0x20 || c == 0x7f || c == '\'') {
            return QByteArray();
        }
        plain = plain && (std::isalnum(uchar(c)) || std::strchr("/._+-,:@%=", c));
    }
    return plain ? path : '\'' + path + '\'';
}

/*
 * Whether a stub that starts as @p startUser can connect to the caller's
 * Wayland socket, which lies in a folder of the caller's alone: as root, or
 * as the caller.
 */
bool stubReachesWayland(const QByteArray &startUser)
{
    return startUser == "root" || QString::fromUtf8(startUser) == VeltoUser(VeltoUser::UseEffectiveUID).loginName();
}

}

bool SuProcessPrivate::isPrivilegeEscalation() const
{
    return superUserCommand == QLatin1String("sudo") || superUserCommand == QLatin1String("doas");
}

/**
 * Makes an object that runs @p command as @p user through the configured
 * super-user command (read from the configuration now).
 *
 * @param user     the target user's login name
 * @param command  the command, one line for /bin/sh
 */
SuProcess::SuProcess(const QByteArray &user, const QByteArray &command)
    : StubProcess(*new SuProcessPrivate)
{
    m_user = user;
    m_command = command;

    SuProcessPrivate *const dd = priv();
    bool known = true;
    dd->superUserCommand = VeltoSuPrivate::superUserCommandOf(dd->config, &known);
    if (!known) {
        qCWarning(VELTOSU_LOG) << "unknown super user command.";
    }
}

/** Ends a kept stub first (endKept()). */
SuProcess::~SuProcess()
{
    endKept();
}

SuProcessPrivate *SuProcess::priv() const
{
    return static_cast<SuProcessPrivate *>(d);
}

/**
 * @return the super-user command used: "su", "sudo" or "doas"
 */
QString SuProcess::superUserCommand()
{
    return priv()->superUserCommand;
}

/**
 * @return whether the super-user command asks for the caller's own password
 *         rather than the target user's: sudo and doas for root, and su to
 *         oneself
 */
bool SuProcess::useUsersOwnPassword()
{
    if (priv()->isPrivilegeEscalation() && m_user == "root") {
        return true;
    }
    return QString::fromUtf8(m_user) == VeltoUser(VeltoUser::UseEffectiveUID).loginName();
}

/**
 * Checks a password without running the command: exec() with Install.
 *
 * @param password  the password, NUL-terminated
 * @return 0 when the stub was reached, SuNotFound or SuIncorrectPassword
 */
int SuProcess::checkInstall(const char *password)
{
    return exec(password, Install);
}

/**
 * Finds out whether a password is needed, without running the command:
 * exec() with NeedPassword.
 *
 * @return 0 when none is needed, 1 when one is (or the super-user command
 *         cannot be started), -1 when the conversation failed
 */
int SuProcess::checkNeedPassword()
{
    return exec(nullptr, NeedPassword);
}

/**
 * Runs the command as the target user (NoCheck), or only starts the stub
 * program and tells it to stop (Install), or only finds out whether a
 * password prompt comes (NeedPassword). Blocks until the super-user command
 * has ended and been collected, whatever the outcome; cancel() and the time
 * limit (setTimeout()) end it early.
 *
 * @p password answers the first password prompt only; every other prompt
 * (the first one when no password is given, a second question of PAM such
 * as a one-time code, a second try after a refusal) is answered with what
 * the password callback gives (not by NeedPassword). With erase mode on,
 * the caller's password is overwritten with zero bytes once the peer has
 * answered it (not by NeedPassword).
 *
 * @param password  the password to answer the prompt with, NUL-terminated,
 *                  or nullptr
 * @param check     NoCheck, Install or NeedPassword
 * @return with NoCheck the command's exit status, SuIncorrectPassword when
 *         the password was refused or none was there for the prompt, and a
 *         negative value otherwise. The checks return 0 on success; Install
 *         returns SuNotFound, SuNotAllowed or SuIncorrectPassword,
 *         NeedPassword 1 when a password is needed (or the command cannot be
 *         started) and 2 when a given password was refused or the caller is
 *         not allowed; both return -1 for every other failure. failure() and
 *         failureText() tell why in every mode.
 */
int SuProcess::exec(const char *password, int check)
{
    SuProcessPrivate *const dd = priv();
    endKept();
    beginRun();
    dd->peerMayRelay = true; // sudo runs commands on a terminal of its own

    if (isUnsafeUserName(m_user)) {
        qCCritical(VELTOSU_LOG) << "Refusing to run as the user" << m_user
                                << ": not a valid user name.";
        setFailure(UnknownUser, m_user);
        return check == NoCheck ? -1 : int(SuNotFound);
    }

    if (check == NoCheck && !dd->commandIsSendable(m_command)) {
        return -1;
    }

    // Only su can switch to a user other than root.
    if (m_user != "root") {
        dd->superUserCommand = QStringLiteral("su");
    }

    // The configuration names the program that gets the password and what
    // runs as root: refused, it ends the run here, and says why.
    const VeltoConfigGroup &group = dd->config;
    QString refusal = group.errorString();
    for (const QString &key : {QStringLiteral("command"), QStringLiteral("veltosu_stub_path")}) {
        if (refusal.isEmpty()) {
            refusal = relativeProgramError(group, key);
        }
    }
    const QString stubPath = group.readEntry(QStringLiteral("veltosu_stub_path"), QString());
    const QByteArray stub = stubPath.isEmpty() ? internalProgramPath(InternalProgram::Stub) : QFile::encodeName(stubPath);
    QByteArray stubArgument = stub;
    if (refusal.isEmpty() && dd->superUserCommand == QLatin1String("su")
        && (stubArgument = stubPathForShell(stub)).isNull()) {
        refusal = QStringLiteral("Refusing the configured veltosu_stub_path \"%1\": it holds a control character "
                                 "or a single quote.")
                      .arg(QFile::decodeName(stub));
    }
    if (!refusal.isEmpty()) {
        qCCritical(VELTOSU_LOG).noquote() << refusal;
        setFailure(CommandNotFound, refusal.toLocal8Bit());
        return checkResult(check, CommandNotFound);
    }

    QList<QByteArray> args;
    if (dd->isPrivilegeEscalation()) {
        args << "-u";
    }
    // A higher priority or the real-time scheduler needs root; the stub then
    // takes the target user's identity itself.
    const QByteArray startUser = m_scheduler != SchedNormal || m_priority > 50 ? QByteArray("root") : m_user;
    args << startUser;
    dd->waylandOffered = stubReachesWayland(startUser);
    if (!dd->waylandOffered && m_XOnly && !m_cookie->waylandSocket().isEmpty()) {
        qCInfo(VELTOSU_LOG).nospace().noquote()
            << "The command gets no Wayland connection: " << dd->superUserCommand << " starts it as " << startUser
            << ", who cannot reach the caller's Wayland display.";
    }
    if (dd->superUserCommand == QLatin1String("su")) {
        args << "-c";
    }
    args << stubArgument << "-";

    const QByteArray command = QFile::encodeName(
        group.readEntry(QStringLiteral("command"), QStandardPaths::findExecutable(dd->superUserCommand)));
    if (command.isEmpty()) {
        setFailure(CommandNotFound, dd->superUserCommand.toLocal8Bit());
        return checkResult(check, CommandNotFound);
    }
    if (!dd->startPeer(*this, command, args)) {
        return check == NoCheck ? -1 : int(SuNotFound);
    }

    VeltoSuPrivate::PeerConversation talk(*this, *dd);
    talk.stub = stub;
    talk.passwordEndsAtReturn = dd->isPrivilegeEscalation();
    talk.eraseCallbackAnswer = m_erase;
    const PasswordRequestCallback none;
    const auto outcome = talk.converse(password, check == NeedPassword ? none : dd->passwordCallback, false);

    if (outcome == VeltoSuPrivate::PeerConversation::Prompt) {
        // No answer for it: nothing more is needed of the super-user command.
        if (talk.passwordSent()) {
            erasePassword(password); // it took the password and asked for more
        }
        return endRun(check == NeedPassword ? 1 : int(SuIncorrectPassword), PasswordNeeded, talk.text().trimmed());
    }
    if (outcome == VeltoSuPrivate::PeerConversation::Failed) {
        const Failure why = talk.failure();
        if (check != NeedPassword && why != ConversationFailed && why != TimedOut && why != Cancelled) {
            erasePassword(password); // the peer has answered it
        }
        const int result = checkResult(check, why);
        if (result < 0 && check == NoCheck) {
            qCCritical(VELTOSU_LOG) << "Conversation with" << dd->superUserCommand << "failed.";
        }
        return endRun(result, why, talk.text());
    }

    if (check == NeedPassword) {
        stopStub(check);
        return 0;
    }

    erasePassword(password);
    const int o = converseStub(check);
    if (o != 0) {
        dd->stubKept = false; // it said yes to "keep", but never got its command
        const Failure why = stubFailure(o);
        if (check == NoCheck && o < 0) {
            qCCritical(VELTOSU_LOG) << "Conversation with veltosu_stub failed.";
        }
        return endRun(checkResult(check, why), why, failureText());
    }
    if (check == Install) {
        VeltoSuPrivate::endStoppedPeer(*this);
        return 0;
    }
    if (dd->stubKept) {
        return waitKeptStatus(true);
    }
    return waitForCommand(dd->superUserCommand.toLocal8Bit());
}

/**
 * Asks for a kept stub: where the command of exec() takes all three of its
 * descriptors from the caller (setCommandDescriptors(), none of them a
 * terminal), the stub stays once that command has ended, ready for the next
 * one of runKept(), which needs no new start of the super-user command and
 * no password. Set before exec(); an older stub that does not know it runs
 * one command as before (isStubKept() then says false).
 *
 * @param keep  whether to keep the stub
 */
void SuProcess::setKeepStub(bool keep)
{
    priv()->keepWanted = keep;
}

/** @return whether the stub of the last exec() waits for a command of runKept() */
bool SuProcess::isStubKept() const
{
    return priv()->stubKept;
}

/**
 * Runs @p command with @p environment (as setEnvironment() takes it) and
 * the descriptors @p in, @p out and @p err (none of them a terminal) on the
 * kept stub of the last exec(), as the target user of that run, with its
 * priority, scheduler and display. Blocks until the command has ended.
 *
 * @param command      the command, one line for /bin/sh
 * @param environment  the command's environment list
 * @param in           the command's standard input
 * @param out          the command's standard output
 * @param err          the command's standard error
 * @return the command's exit status, as exec(); -1 when it did not run
 *         to its end: failure() is KeptStubGone when the stub had gone
 *         before it took the command (nothing ran; a new exec() starts a
 *         new one), else why the run failed. The stub stays kept only
 *         after a command that ran to its end.
 */
int SuProcess::runKept(const QByteArray &command, const QList<QByteArray> &environment, int in, int out, int err)
{
    SuProcessPrivate *const dd = priv();
    beginRun();
    if (!dd->stubKept) {
        setFailure(KeptStubGone, "no stub is kept");
        return -1;
    }
    for (const int fd : {in, out, err}) {
        if (fd < 0 || ::fcntl(fd, F_GETFD) < 0 || ::isatty(fd)) {
            setFailure(ConversationFailed, "a kept stub takes three open descriptors that are no terminal");
            return -1;
        }
    }
    setCommand(command);
    if (!dd->commandIsSendable(m_command)) {
        return -1;
    }
    setEnvironment(environment);
    setCommandDescriptors(in, out, err);
    // The stub waits after its "status": "ok" lets it ask for this command,
    // whose answers may be as long and hold any byte as for the first.
    VeltoSuPrivate::passLinesWhole(fd());
    writeLine("ok", true);
    VeltoSuPrivate::PeerReader reader(*d);
    if (answerStub(0, reader) != 0) {
        // Nothing ran: the command starts only once the stub has all. The
        // session ends here, whatever came between.
        const Failure why = failure() == NoFailure ? KeptStubGone : failure();
        const QByteArray text = why == KeptStubGone ? QByteArray("the kept stub has gone") : failureText();
        dd->stubKept = false;
        endChild();
        setFailure(why, text);
        return -1;
    }
    return waitKeptStatus(false);
}

/**
 * Ends a kept stub: tells it to stop and collects the super-user command,
 * which is killed should it not end by itself in a moment. Nothing happens
 * when no stub is kept.
 */
void SuProcess::endKept()
{
    SuProcessPrivate *const dd = priv();
    if (!dd->stubKept) {
        return;
    }
    dd->stubKept = false;
    d->channel.reset();
    writeLine("stop", true);
    VeltoSuPrivate::endStoppedPeer(*this);
}

/*
 * Waits for the kept stub's "status N" once it runs the command; the
 * stub's own words meanwhile (its command has all of its descriptors
 * elsewhere) go to the error sink. A stub that ends first, after the first
 * command (@p first), leaves the exit status of the super-user command;
 * after a later one, a failure.
 */
int SuProcess::waitKeptStatus(bool first)
{
    SuProcessPrivate *const dd = priv();
    d->channel.reset();
    // The command runs without a time limit.
    d->deadline = QDeadlineTimer(QDeadlineTimer::Forever);
    VeltoSuPrivate::PeerReader reader(*d);
    QByteArray line;
    while (dd->readWholeLine(reader, &line)) {
        bool ok = false;
        const int status = line.startsWith("status ") ? line.mid(7).toInt(&ok) : -1;
        if (ok && status >= 0) {
            return status;
        }
        if (d->errorSink) {
            d->errorSink(line + '\n');
        }
    }
    dd->stubKept = false;
    if (failure() == Cancelled) {
        endChild();
        return -1;
    }
    if (first) {
        return waitForCommand(dd->superUserCommand.toLocal8Bit());
    }
    endChild();
    setFailure(ConversationFailed, "the kept stub ended before its command had");
    return -1;
}

/** What exec() returns in the mode @p check for a run that failed with @p failure. */
int SuProcess::checkResult(int check, Failure failure) const
{
    switch (failure) {
    case PasswordRefused:
        return check == NeedPassword ? 2 : int(SuIncorrectPassword);
    case PasswordNeeded:
        return check == NeedPassword ? 1 : int(SuIncorrectPassword);
    case NotAllowed:
        return check == NoCheck ? -1 : int(SuNotAllowed);
    case CommandNotFound:
        return check == NoCheck ? -1 : int(SuNotFound);
    default:
        return -1;
    }
}

void SuProcess::virtual_hook(int id, void *data)
{
    StubProcess::virtual_hook(id, data);
}

}
