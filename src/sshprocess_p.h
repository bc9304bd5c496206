// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_SSHPROCESS_P_H
#define VELTOSU_SSHPROCESS_P_H

#include <QByteArray>

#include "stubprocess_p.h"

namespace VeltoSu {

class SshProcessPrivate : public StubProcessPrivate
{
public:
    explicit SshProcessPrivate(const QByteArray &host)
        : host(host)
    {
    }

    QByteArray remoteCommand() const;

    QByteArray prompt;
    QByteArray host;
    QByteArray error;
    QByteArray stub; // setStub(); empty: the installed one, else by name
    SshProcess::HostKeyCallback hostKeyCallback;
    QByteArray controlPath; // setConnectionSharing(); empty: ssh's own configuration decides
    int controlPersist = 0;
};

}

#endif
