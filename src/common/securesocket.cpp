// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "securesocket.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

// Asks the kernel for the peer's credentials once, at construction; later checks use that stored
// answer.
SocketSecurity::SocketSecurity(int fd)
    : pid(-1)
    , gid(-1)
    , uid(-1)
{
    ucred cred = {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
        pid = int(cred.pid);
        gid = int(cred.gid);
        uid = int(cred.uid);
    }
}

bool SocketSecurity::peerIsOwnUser() const
{
    // The sign is tested first, as uid_t is unsigned and -1 would convert to 4294967295.
    return uid >= 0 && uid_t(uid) == ::getuid();
}
