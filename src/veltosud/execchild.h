// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_EXECCHILD_H
#define VELTOSUD_EXECCHILD_H

#include <QByteArray>
#include <QList>

#include <sys/resource.h>
#include <sys/types.h>

/** What one EXEC runs, as the connection set it up. */
struct ExecRequest {
    QByteArray command;
    QByteArray user;
    QByteArray host; ///< empty: this machine, through the super-user command
    int priority = 50;
    int scheduler = 0;
    QList<QByteArray> env;
    int stdio[3] = {-1, -1, -1}; ///< the client's descriptors for the command; -1: /dev/null
    bool check = false; ///< only check the password: the stub is started and told to stop
    QByteArray controlPath; ///< through ssh: the control socket of the shared connection; empty: none
    int controlPersist = 0; ///< how long that connection waits for the next run, in seconds
};

/** The outcome of one EXEC, as its run reports it back to the daemon. */
struct ExecResult {
    enum Kind : int {
        Ran, ///< the command ran; status is its exit status
        Refused, ///< the password was refused
        NoPassword, ///< a password was asked for and none was known
        Failed, ///< the run could not start or converse; failure says why
    };
    int kind = Failed;
    int status = -1;
    int failure = 0; ///< a StubProcess::Failure
    char text[256] = {}; ///< the peer's own words (NoPassword: its prompt), NUL-terminated; never a password
};

/*
 * The descriptor limit the daemon was started with, which the daemon
 * raises for its own connections; the runs of EXEC get it back, so that a
 * command sees the limit its user set.
 */
extern rlimit exec_inherited_fd_limit;

/*
 * The program that asks for the password of a run: "ssh" for another host,
 * else the super-user command that SuProcess will use for @p user.
 */
QByteArray exec_password_command(const ExecRequest &req);

/*
 * The user whose password a run asks for: the login on another host, and
 * for su the identity it switches to (root when the stub takes the target
 * identity itself, for a raised priority or the real-time scheduler).
 */
QByteArray exec_password_user(const ExecRequest &req);

/*
 * Reads the X display's authorisation once, for the runs of EXEC, and
 * keeps it with the passwords: no run asks xauth again.
 */
void exec_read_display_auth();

/*
 * Forks a child of the daemon that runs @p req with @p password (null:
 * none) and reports an ExecResult on the descriptor returned in
 * @p resultFd before it exits. The child first calls @p forgetOthers,
 * which wipes what the daemon holds for its clients: the fork copied it
 * all, and the run needs none of it. Returns the child's process id, or -1.
 */
pid_t start_exec(const ExecRequest &req, const char *password, int *resultFd, void (*forgetOthers)());

/*
 * As start_exec(), for a run whose stub is to be kept: forks the keeper,
 * which runs @p req as start_exec()'s child does and then, where the stub
 * was kept, stays with it and takes later runs (start_kept_run()) on the
 * socket returned in @p control; and the run that reports the first
 * outcome on @p resultFd, whose process id is returned. The keeper's is
 * returned in @p keeper. Returns -1 when either cannot be started.
 */
pid_t start_keeping_exec(const ExecRequest &req, const char *password, int *resultFd, void (*forgetOthers)(),
                         pid_t *keeper, int *control);

/*
 * Forks a run of @p req on the kept stub of the keeper @p keeper, whose
 * socket is @p control: it hands the command, environment and the
 * client's descriptors over and reports the outcome on @p resultFd. Where
 * the keeper has gone before it took the run, the run goes on as one of
 * start_exec(), with @p password. Returns the run's process id, or -1.
 */
pid_t start_kept_run(const ExecRequest &req, const char *password, int *resultFd, void (*forgetOthers)(),
                     pid_t keeper, int control);

/*
 * Reads the result that the run of @p resultFd reported. Returns 0, or -1
 * when it ended without reporting one (it was killed, for one).
 */
int read_exec_result(int resultFd, ExecResult *result);

#endif
