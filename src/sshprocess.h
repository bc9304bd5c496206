// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_SSHPROCESS_H
#define VELTOSU_SSHPROCESS_H

#include <QByteArray>

#include "stubprocess.h"
#include "veltosu_export.h"

namespace VeltoSu {

class SshProcessPrivate;

/**
 * Runs a command on another host through ssh.
 *
 * ssh is started with the remote login name, the host and the stub program
 * as the remote command; a host key met for the first time is accepted and
 * recorded, a changed one is refused. exec() answers ssh's password prompt
 * and hands the command to the stub program on the remote host. No X
 * display is offered to the remote side. The messages that ssh prints
 * before its prompt are kept in error().
 */
class VELTOSU_EXPORT SshProcess : public StubProcess
{
public:
    /** Results of exec() and its checks besides the command's exit status. */
    enum Errors {
        SshNotFound = 1,
        SshNeedsPassword,
        SshIncorrectPassword,
    };

    explicit SshProcess(const QByteArray &host = QByteArray(), const QByteArray &user = QByteArray(),
                        const QByteArray &command = QByteArray());
    ~SshProcess() override;

    void setHost(const QByteArray &host);
    void setStub(const QByteArray &stub);

    int exec(const char *password, int check = 0);
    int checkInstall(const char *password);
    int checkNeedPassword();

    QByteArray prompt() const;
    QByteArray error() const;

protected:
    void virtual_hook(int id, void *data) override;
    QByteArray display() override;
    QByteArray displayAuth() override;

private:
    Q_DISABLE_COPY(SshProcess)

    SshProcessPrivate *priv() const;

    void *m_reserved = nullptr; // room for later additions without breaking the ABI
};

}

#endif
