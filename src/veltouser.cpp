// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltouser_p.h"

#include <QFile>

#include <cerrno>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace VeltoSu {

VeltoUser::VeltoUser(UIDMode mode)
{
    const uid_t uid = mode == UseEffectiveUID ? ::geteuid() : ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when there is no fixed limit; either size is only a first guess.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    struct passwd pw;
    struct passwd *result = nullptr;
    // The error is the return value, not errno; ERANGE doubles the buffer, say 16384 to 32768.
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    // Null for a missing entry and for a failed lookup alike; the name then stays empty.
    if (result) {
        m_loginName = QFile::decodeName(pw.pw_name);
    }
}

}
