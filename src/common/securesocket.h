// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_SECURESOCKET_H
#define VELTOSU_COMMON_SECURESOCKET_H

/**
 * The credentials of a connection's peer, taken from the socket itself
 * (SO_PEERCRED) when the object is made. When they cannot be read, all
 * three are -1, which matches no user: a failed check is a refusal.
 */
class SocketSecurity
{
public:
    explicit SocketSecurity(int fd);

    int peerPid() const { return pid; }
    int peerUid() const { return uid; }
    int peerGid() const { return gid; }

    /** Whether the peer runs as the daemon's own user. */
    bool peerIsOwnUser() const;

private:
    int pid;
    int gid;
    int uid;
};

#endif
