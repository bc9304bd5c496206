// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_VELTOSUCLIENT_H
#define VELTOSUD_VELTOSUCLIENT_H

#include <QByteArray>
#include <QList>

#include <sys/types.h>

/**
 * The client side of the daemon protocol: finds the socket of the current
 * user and display, starts and stops the daemon, and keeps variables in it.
 *
 * One object holds at most one connection, opened on the first command and
 * kept until the object is destroyed. When the daemon has gone in between,
 * the next command opens a new connection to the one that listens now. Every operation blocks until the
 * daemon has answered. Operations returning int give 0 for success and -1
 * for failure (no daemon, a refused command, a broken connection).
 */
class VeltosuClient
{
public:
    VeltosuClient();
    ~VeltosuClient();

    VeltosuClient(const VeltosuClient &) = delete;
    VeltosuClient &operator=(const VeltosuClient &) = delete;

    // Commands that the daemon does not support yet; they return -1.
    int exec(const QByteArray &command, const QByteArray &user, const QByteArray &options = QByteArray(),
             const QList<QByteArray> &env = QList<QByteArray>());
    int exitCode();
    int setPass(const char *pass, int timeout);
    int setHost(const QByteArray &host);
    int setPriority(int priority);
    int setScheduler(int scheduler);
    int delCommand(const QByteArray &command, const QByteArray &user);

    int setVar(const QByteArray &key, const QByteArray &value, int timeout = 0, const QByteArray &group = QByteArray());
    QByteArray getVar(const QByteArray &key);
    QList<QByteArray> getKeys(const QByteArray &group);
    bool findGroup(const QByteArray &group);
    int delVar(const QByteArray &key);
    int delVars(const QByteArray &special_key);
    int delGroup(const QByteArray &group);

    int ping();
    int stopServer();
    int startServer();
    bool isServerSGID();

    /** The quoted form of @p value on a command line (also used for replies). */
    static QByteArray escape(const QByteArray &value);

    /** The daemon program: $VELTOSUD_PROGRAM if set, else the installed one. */
    static QByteArray daemonPath();

private:
    int connect();
    int command(const QByteArray &cmd, QByteArray *result = nullptr);
    ssize_t sendAll(const QByteArray &cmd);
    int readReply(QByteArray *reply);
    void disconnect();

    int m_sockfd = -1;
    QByteArray m_sock;
};

#endif
