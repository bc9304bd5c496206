#include "veltouser.h"

#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace VeltoSu {

VeltoUser::VeltoUser(UIDMode mode)
{
    lookUp(mode == UseEffectiveUID ? ::geteuid() : ::getuid());
}

VeltoUser::VeltoUser(uid_t uid)
{
    lookUp(uid);
}

void VeltoUser::lookUp(uid_t uid)
{
    m_uid = uid;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    struct passwd pw;
    struct passwd *result = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    if (result) {
        m_valid = true;
        m_loginName = QFile::decodeName(pw.pw_name);
        m_homeDir = QFile::decodeName(pw.pw_dir);
    }
}

}
