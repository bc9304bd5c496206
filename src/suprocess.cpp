#include "suprocess.h"
#include "suprocess_p.h"

#include "config-veltosu.h"
#include "veltoconfig_p.h"
#include "prompt_p.h"
#include "veltosu_debug.h"
#include "veltouser.h"

#include <QFile>
#include <QStandardPaths>

#include <cctype>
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

/*
 * A configured program path: it must be absolute, as a relative one would
 * be found from wherever the caller stands. Logs why it is refused.
 */
bool isAbsoluteProgram(const VeltoConfigGroup &group, const QString &key)
{
    if (!group.hasKey(key) || group.readEntry(key).startsWith(QLatin1Char('/'))) {
        return true;
    }
    qCCritical(VELTOSU_LOG).noquote() << "Refusing the configured" << key << group.readEntry(key)
                                      << ": not an absolute path.";
    return false;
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
            qCCritical(VELTOSU_LOG) << "Refusing the configured veltosu_stub_path" << path
                                    << ": it holds a control character or a single quote.";
            return QByteArray();
        }
        plain = plain && (std::isalnum(uchar(c)) || std::strchr("/._+-,:@%=", c));
    }
    return plain ? path : '\'' + path + '\'';
}

}

bool SuProcessPrivate::isPrivilegeEscalation() const
{
    return superUserCommand == QLatin1String("sudo") || superUserCommand == QLatin1String("doas");
}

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

QString SuProcess::superUserCommand()
{
    return priv()->superUserCommand;
}

/**
 * Whether the super-user command asks for the caller's own password rather
 * than the target user's: sudo and doas for root, and su to oneself.
 */
bool SuProcess::useUsersOwnPassword()
{
    if (priv()->isPrivilegeEscalation() && m_user == "root") {
        return true;
    }
    return QString::fromUtf8(m_user) == VeltoUser(VeltoUser::UseEffectiveUID).loginName();
}

int SuProcess::checkInstall(const char *password)
{
    return exec(password, Install);
}

int SuProcess::checkNeedPassword()
{
    return exec(nullptr, NeedPassword);
}

/**
 * Runs the command as the target user (NoCheck), or only starts the stub
 * program and tells it to stop (Install), or only finds out whether a
 * password prompt comes (NeedPassword).
 *
 * NoCheck returns the command's exit status, SuIncorrectPassword when the
 * password was refused, and a negative value when the super-user command
 * could not be started or the conversation failed. The checks return 0 on
 * success; Install returns SuNotFound or SuIncorrectPassword, NeedPassword
 * 1 when a password is needed (or the command cannot be started) and 2 when
 * a given password was refused; both return -1 when the conversation failed.
 * Whatever the outcome, the super-user command has ended and been collected
 * when exec() returns.
 *
 * With erase mode on, the caller's password is overwritten with zero bytes
 * after a conversation that did not fail (not by NeedPassword).
 */
int SuProcess::exec(const char *password, int check)
{
    SuProcessPrivate *const dd = priv();
    if (check) {
        setTerminal(true);
    }
    const int notFound = check == NoCheck ? -1 : int(SuNotFound);

    if (isUnsafeUserName(m_user)) {
        qCCritical(VELTOSU_LOG) << VELTOSU_WHERE << "Refusing to run as the user" << m_user
                                << ": not a valid user name.";
        return notFound;
    }

    // Only su can switch to a user other than root.
    if (m_user != "root") {
        dd->superUserCommand = QStringLiteral("su");
    }

    const VeltoConfigGroup group = VeltoSuPrivate::superUserConfig();
    if (!group.errorString().isEmpty()) {
        qCCritical(VELTOSU_LOG).noquote() << group.errorString();
        return notFound;
    }
    if (!isAbsoluteProgram(group, QStringLiteral("command"))
        || !isAbsoluteProgram(group, QStringLiteral("veltosu_stub_path"))) {
        return notFound;
    }
    QByteArray stubPath = QFile::encodeName(
        group.readEntry(QStringLiteral("veltosu_stub_path"), QStringLiteral(VELTOSU_DEFAULT_STUB_PATH)));
    if (dd->superUserCommand == QLatin1String("su") && (stubPath = stubPathForShell(stubPath)).isNull()) {
        return notFound;
    }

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
    args << stubPath << "-";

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
            qCCritical(VELTOSU_LOG) << VELTOSU_WHERE << "Conversation with" << dd->superUserCommand << "failed.";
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
            qCCritical(VELTOSU_LOG) << VELTOSU_WHERE << "Conversation with veltosu_stub failed.";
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
