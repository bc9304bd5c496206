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
 * as the remote command (see setStub()), and with the person's own ssh
 * configuration, which no option overrides. exec() answers ssh's prompts
 * and hands the command to the stub program on the remote host. No X
 * display is offered to the remote side. The messages that ssh prints
 * before its first prompt are kept in error().
 *
 * Host keys are ssh's to check, as the configuration says: a key that
 * differs from the one recorded is always refused (HostKeyRefused, with
 * ssh's words); a host met for the first time is refused with
 * "StrictHostKeyChecking yes" and accepted with "accept-new" or "no". Where
 * ssh would ask (its default, and "ask"), the host-key callback decides
 * (setHostKeyCallback()); without one the key is accepted and recorded, as
 * ssh does with "accept-new".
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

    /**
     * Decides about a host key that ssh meets for the first time: returns
     * true to accept it (ssh records it in known_hosts), false to refuse it
     * (the run fails with HostKeyRefused). Gets the host as ssh names it
     * (such as "[192.0.2.7]:2222"), the key type (such as "ED25519") and
     * the fingerprint (such as "SHA256:..."), for the person to compare
     * with the one the host's owner gave. Called on the thread that runs
     * exec().
     */
    using HostKeyCallback =
        std::function<bool(const QByteArray &host, const QByteArray &keyType, const QByteArray &fingerprint)>;

    explicit SshProcess(const QByteArray &host = QByteArray(), const QByteArray &user = QByteArray(),
                        const QByteArray &command = QByteArray());
    ~SshProcess() override;

    void setHost(const QByteArray &host);
    void setStub(const QByteArray &stub);
    void setHostKeyCallback(HostKeyCallback callback);
    void setConnectionSharing(const QByteArray &controlPath, int persistSeconds);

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
