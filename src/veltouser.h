#ifndef VELTOUSER_H
#define VELTOUSER_H

#include <QString>

#include "veltosu_export.h"

namespace VeltoSu {

/** A user of the local user database. */
class VELTOSU_EXPORT VeltoUser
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
