// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_HANDLER_H
#define VELTOSUD_HANDLER_H

#include "securesocket.h"

#include <QByteArray>

#include <sys/types.h>

class Lexer;

/**
 * Serves one client connection: reads its command lines, answers each with
 * one line, and keeps and hands out variables in the daemon's Repository.
 *
 * The handler owns the connection's descriptor and closes it when destroyed.
 * A peer of another user is refused when the handler is made: it gets one
 * refusal line, the connection is shut down, and handle() then reports the
 * connection finished.
 */
class ConnectionHandler : public SocketSecurity
{
public:
    explicit ConnectionHandler(int fd);
    ~ConnectionHandler();

    ConnectionHandler(const ConnectionHandler &) = delete;
    ConnectionHandler &operator=(const ConnectionHandler &) = delete;

    int handle();
    void sendExitCode();

    /** Whether a client has asked the daemon to end (STOP). */
    static bool stopRequested();

    int m_exitCode = 0;
    bool m_hasExitCode = false;
    bool m_needExitCode = false;
    pid_t m_pid = 0; ///< the command this handler started; 0 when none

private:
    int doCommand(const QByteArray &line);
    int doSet(Lexer &lexer);
    int doLookup(int keyword, Lexer &lexer);
    int syntaxError();
    int notFound();
    int respond(int ok, const QByteArray &arg = QByteArray());
    int refuse(const char *reason);
    int readInput();
    void consume(int n);

    int m_Fd;
    bool m_refused = false;
    QByteArray m_Buf; ///< received bytes not yet answered: at most a partial line

    static bool s_stopRequested;
};

#endif
