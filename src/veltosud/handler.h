// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_HANDLER_H
#define VELTOSUD_HANDLER_H

#include "execchild.h"
#include "securesocket.h"

#include <QByteArray>

#include <sys/types.h>

#include <memory>
#include <vector>

class ChildEnder;
class Lexer;
struct cmsghdr;

/**
 * Serves one client connection: reads its command lines, answers each with
 * one line, keeps and hands out variables in the daemon's Repository, and
 * runs commands as other users with the passwords of the PasswordStore.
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
    int flush();

    /** The run of this connection's last EXEC while it has not been collected; 0 when none. */
    pid_t runPid() const { return m_pid; }
    void adoptRun(pid_t pid, int resultFd);
    void runEnded(int waitStatus);
    /**
     * How the last run ended, once it was collected, as a shell tells it:
     * its exit status, or 128 + the signal that ended it; -1 before.
     */
    int exitStatus() const { return m_hasExitCode ? m_exitCode : -1; }

    /** Whether replies wait for the client to take them (the loop then waits to write). */
    bool hasPendingReplies() const { return !m_out.isEmpty(); }

    /** Whether a client has asked the daemon to end (STOP). */
    static bool stopRequested();

    /*
     * The runs whose connection closed before they ended: each was asked
     * to end, and is killed once it outlasts its grace time. The loop
     * sleeps at most msUntilOrphansDue() (-1: no limit), then calls
     * endOverdueOrphans(); reap_children() tells orphanCollected() of
     * every run that it collects.
     */
    static int msUntilOrphansDue();
    static void endOverdueOrphans();
    static void orphanCollected(pid_t pid);

    /*
     * Wipes what every connection holds of its clients' secrets: passwords
     * of PASS, lines not yet carried out, replies not yet taken. For the
     * forked run of one EXEC, which needs none of it.
     */
    static void forgetAllSecrets();

private:
    int doCommand(const QByteArray &line);
    int doSet(Lexer &lexer);
    int doLookup(int keyword, Lexer &lexer);
    int syntaxError();
    int notFound();
    int respond(int ok, const QByteArray &arg = QByteArray());
    int refuse(const char *reason);
    int readInput();
    int processLines();
    void consume(int n);
    void takeDescriptors(const cmsghdr *rights);
    void closeDescriptors();

    int doPass(Lexer &lexer);
    int doHost(Lexer &lexer);
    int doNumber(int keyword, Lexer &lexer);
    int doExec(Lexer &lexer);
    int doDel(Lexer &lexer);
    int doExit(Lexer &lexer);
    void collectResult();
    void unreportedEnd();
    int sendResult();
    void sendExitCode();
    QByteArray makeKey(const ExecRequest &req) const;
    pid_t startRun(const ExecRequest &req, const char *password, int *resultFd);

    int m_Fd;
    bool m_refused = false;
    QByteArray m_Buf; ///< received bytes not yet answered: at most a partial line
    QByteArray m_out; ///< replies the client has not taken yet; wiped as they go

    // What the next EXEC uses, as PASS, HOST, PRIO and SCHD set it.
    QByteArray m_Pass; ///< wiped once the EXEC that used it has ended
    int m_Timeout = 0; ///< how long a password of PASS is kept once accepted
    QByteArray m_Host;
    int m_Priority = 50;
    int m_Scheduler = 0;
    int m_passedFds[3] = {-1, -1, -1}; ///< descriptors the client sent for its command

    // The last EXEC of this connection.
    pid_t m_pid = 0; ///< its run; 0 once collected
    int m_resultFd = -1; ///< where its run reports; -1 once read
    int m_exitCode = 0; ///< its exit status, or 128 + the signal that ended it
    int m_killedBy = 0; ///< the signal that ended it; 0 when it exited
    bool m_hasExitCode = false; ///< its run has been collected
    bool m_needExitCode = false; ///< an EXIT waits for it
    QByteArray m_execKey; ///< the key of its password in the store
    QByteArray m_execPass; ///< the password of PASS it was given; wiped when settled
    int m_execTimeout = 0;
    bool m_usedKept = false; ///< it was given a kept password
    bool m_execShares = false; ///< it shares its ssh connection with later runs
    ExecResult m_result;

    void forgetSecrets();

    static bool s_stopRequested;
    static std::vector<ConnectionHandler *> s_all; ///< every handler that lives
    static std::vector<std::unique_ptr<ChildEnder>> s_orphans; ///< runs that lost their connection
};

#endif
