// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PASSWORDREQUEST_H
#define VELTOSU_PASSWORDREQUEST_H

#include <QByteArray>
#include <QMetaType>
#include <QSharedDataPointer>

#include "veltosu_export.h"

namespace VeltoSu {

class PasswordRequestData;

/**
 * One request of the super-user command or ssh for a password or another
 * answer (a one-time code, a second host's password, a question of the
 * far side's PAM): its prompt, whether the answer before it was refused,
 * and whether the peer shows the answer as it is typed. The password callback of
 * StubProcess gets one for each prompt, and Job::passwordRequest() holds
 * the one that waits for an answer.
 *
 * It is a small value class, cheap to copy, that may tell more about a
 * request in later versions without a change to the functions that take it.
 */
class VELTOSU_EXPORT PasswordRequest
{
public:
    PasswordRequest();
    PasswordRequest(const QByteArray &prompt, bool previousFailed, bool echo = false);
    PasswordRequest(const PasswordRequest &other);
    PasswordRequest &operator=(const PasswordRequest &other);
    ~PasswordRequest();

    QByteArray prompt() const;
    bool previousFailed() const;
    bool echo() const;
    bool isNull() const;

private:
    QSharedDataPointer<PasswordRequestData> d;
};

}

Q_DECLARE_METATYPE(VeltoSu::PasswordRequest)

#endif
