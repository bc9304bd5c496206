#ifndef VELTOUSER_H
#define VELTOUSER_H

#include <QString>

#include <sys/types.h>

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
    explicit VeltoUser(uid_t uid);

    bool isValid() const { return m_valid; }
    uid_t userId() const { return m_uid; }
    QString loginName() const { return m_loginName; }
    QString homeDir() const { return m_homeDir; }

private:
    void lookUp(uid_t uid);

    bool m_valid = false;
    uid_t m_uid = uid_t(-1);
    QString m_loginName;
    QString m_homeDir;
};

}

#endif
