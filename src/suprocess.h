// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_SUPROCESS_H
#define VELTOSU_SUPROCESS_H

#include <QByteArray>
#include <QString>

#include "stubprocess.h"
#include "veltosu_export.h"

namespace VeltoSu {

class SuProcessPrivate;

/**
 * Runs a command as another local user, as a rule root, through the
 * configured super-user command: su, sudo or doas.
 *
 * The super-user command is chosen from the configuration group
 * "super-user-command" (key "super-user-command": "su", "sudo" or "doas";
 * default "su"). For a target user other than root, su is used whatever is
 * configured. exec() answers the password prompt, hands the command to the
 * stub program and waits for it; checkInstall() and checkNeedPassword() only
 * find out whether the password is right or whether one is needed.
 */
class VELTOSU_EXPORT SuProcess : public StubProcess
{
public:
    /** Results of exec() and its checks besides the command's exit status. */
    enum Errors {
        SuNotFound = 1,
        SuNotAllowed,
        SuIncorrectPassword,
    };

    /** What exec() does: run the command, or only one of the checks. */
    enum checkMode {
        NoCheck = 0,
        Install = 1,
        NeedPassword = 2,
    };

    explicit SuProcess(const QByteArray &user = "root", const QByteArray &command = QByteArray());
    ~SuProcess() override;

    int exec(const char *password, int check = NoCheck);
    int checkInstall(const char *password);
    int checkNeedPassword();

    QString superUserCommand();
    bool useUsersOwnPassword();

    void setKeepStub(bool keep);
    bool isStubKept() const;
    int runKept(const QByteArray &command, const QList<QByteArray> &environment, int in, int out, int err);
    void endKept();

protected:
    void virtual_hook(int id, void *data) override;

private:
    Q_DISABLE_COPY(SuProcess)

    int checkResult(int check, Failure failure) const;
    int waitKeptStatus(bool first);
    SuProcessPrivate *priv() const;

    void *m_reserved = nullptr; // room for later additions without breaking the ABI
};

}

#endif
