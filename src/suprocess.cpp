// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "suprocess.h"
#include "suprocess_p.h"

#include "installdirs_p.h"
#include "veltoconfig_p.h"
#include "prompt_p.h"
#include "veltosu_debug_p.h"
#include "veltouser_p.h"

#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace VeltoSu {

namespace {

// A user name that su would read as an option, or an empty one.
bool isUnsafeUserName(const QByteArray &user)
{
    return user.isEmpty() || user.startsWith('-');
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
    dd->superUserCommand = VeltoSuPrivate::superUserConfig().readEntry("super-user-command", "su");
    if (dd->superUserCommand != QLatin1String("sudo") && dd->superUserCommand != QLatin1String("doas")
        && dd->superUserCommand != QLatin1String("su")) {
        qCWarning(VELTOSU_LOG) << "unknown super user command.";
        dd->superUserCommand = QStringLiteral("su");
    }
}

SuProcess::~SuProcess() = default;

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
 * has ended and been collected, whatever the outcome; cancel() ends it
 * early.
 *
 * With erase mode on, the caller's password is overwritten with zero bytes
 * after a conversation that did not fail (not by NeedPassword).
 *
 * @param password  the password to answer the prompt with, NUL-terminated,
 *                  or nullptr
 * @param check     NoCheck, Install or NeedPassword
 * @return with NoCheck the command's exit status, SuIncorrectPassword when
 *         the password was refused, and a negative value when the super-user
 *         command could not be started or the conversation failed. The checks
 *         return 0 on success; Install returns SuNotFound or
 *         SuIncorrectPassword, NeedPassword 1 when a password is needed (or
 *         the command cannot be started) and 2 when a given password was
 *         refused; both return -1 when the conversation failed.
 */
int SuProcess::exec(const char *password, int check)
{
    SuProcessPrivate *const dd = priv();
    if (check) {
        setTerminal(true);
    }
    const int notFound = check == NoCheck ? -1 : int(SuNotFound);

    if (isUnsafeUserName(m_user)) {
        qCCritical(VELTOSU_LOG) << "Refusing to run as the user" << m_user
                                << ": not a valid user name.";
        return notFound;
    }

    // Only su can switch to a user other than root.
    if (m_user != "root") {
        dd->superUserCommand = QStringLiteral("su");
    }

    const VeltoConfigGroup group = VeltoSuPrivate::superUserConfig();
    QList<QByteArray> args;
    if (dd->isPrivilegeEscalation()) {
        args << "-u";
    }
    // A higher priority or the real-time scheduler needs root; the stub then
    // takes the target user's identity itself.
    if (m_scheduler != SchedNormal || m_priority > 50) {
        args << "root";
    } else {
        args << m_user;
    }
    if (dd->superUserCommand == QLatin1String("su")) {
        args << "-c";
    }
    const QString stubPath = group.readEntry(QStringLiteral("veltosu_stub_path"), QString());
    args << (stubPath.isEmpty() ? internalProgramPath(InternalProgram::Stub) : QFile::encodeName(stubPath));
    args << "-";

    const QByteArray command = QFile::encodeName(
        group.readEntry(QStringLiteral("command"), QStandardPaths::findExecutable(dd->superUserCommand)));
    if (command.isEmpty()) {
        return notFound;
    }
    if (PtyProcess::exec(command, args) < 0) {
        return notFound;
    }

    const int ret = converseSU(password);
    if (ret == error) {
        if (!check) {
            qCCritical(VELTOSU_LOG) << "Conversation with" << dd->superUserCommand << "failed.";
        }
        endChild();
        return ret;
    }

    if (check == NeedPassword) {
        if (ret == ok) {
            // The stub greeted: tell it to stop rather than leave it waiting.
            if (converseStub(check) == 0) {
                waitForChild();
            } else {
                endChild();
            }
            return ret;
        }
        // At a prompt (killme) or refused (notauthorized): nothing more is
        // needed of the super-user command.
        if (!endChild()) {
            return -1;
        }
        return ret;
    }

    if (m_erase && password) {
        std::memset(const_cast<char *>(password), 0, std::strlen(password));
    }

    if (ret != ok) {
        endChild();
        return SuIncorrectPassword;
    }

    const int o = converseStub(check);
    if (o < 0) {
        if (!check) {
            qCCritical(VELTOSU_LOG) << "Conversation with veltosu_stub failed.";
        }
        endChild();
        return o;
    }
    if (o == 1) {
        endChild();
        return SuIncorrectPassword;
    }
    if (check == Install) {
        waitForChild();
        return 0;
    }
    return waitForChild();
}

/**
 * Ends the super-user command and collects it, so that nothing is left
 * running or unreaped. Returns false when it could not be signalled.
 */
bool SuProcess::endChild()
{
    if (::kill(m_pid, SIGKILL) < 0) {
        return false;
    }
    return waitForChild() >= 0;
}

/**
 * Reads the super-user command's output: finds its password prompt, answers
 * it once the terminal's echo is off, and stops at the stub's greeting,
 * which it leaves for the stub conversation. Returns ok at the greeting,
 * killme at a prompt when there is no password, notauthorized when the
 * password was refused, and error otherwise.
 */
int SuProcess::converseSU(const char *password)
{
    enum {
        WaitForPrompt,
        CheckStar,
        HandleStub,
    } state = WaitForPrompt;

    for (;;) {
        const QByteArray line = readLine(true);
        if (line.isNull() || (line.contains(':') && state != WaitForPrompt)) {
            return state == HandleStub ? notauthorized : error;
        }
        if (line == "veltosu_stub") {
            unreadLine(line, true);
            return ok;
        }

        switch (state) {
        case WaitForPrompt:
            // A prompt is the last thing printed before the command waits.
            if (waitMS(fd(), 100) > 0) {
                continue;
            }
            if (line.isEmpty() || !VeltoSuPrivate::isPasswordPrompt(line)) {
                continue;
            }
            if (!password) {
                return killme;
            }
            if (waitSlave()) {
                return error;
            }
            VeltoSuPrivate::writePassword(fd(), password);
            state = CheckStar;
            break;
        case CheckStar: {
            const QByteArray rest = line.trimmed();
            for (const char c : rest) {
                if (c != '*') {
                    return error;
                }
            }
            state = HandleStub;
            break;
        }
        case HandleStub:
            break;
        }
    }
}

void SuProcess::virtual_hook(int id, void *data)
{
    StubProcess::virtual_hook(id, data);
}

}
