// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOUSER_P_H
#define VELTOUSER_P_H

#include <QString>

namespace VeltoSu {

/** A user of the local user database. */
class VeltoUser
{
public:
    enum UIDMode {
        UseEffectiveUID = 0, ///< the process's effective user id
        UseRealUserID = 1, ///< the process's real user id
    };

    explicit VeltoUser(UIDMode mode = UseEffectiveUID);

    // Empty when the user has no entry in the user database.
    QString loginName() const { return m_loginName; }

private:
    QString m_loginName;
};

}

#endif
