// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_VELTOSUCLIENT_H
#define VELTOSU_VELTOSUCLIENT_H

#include <QByteArray>
#include <QList>

#include "veltosu_export.h"

namespace VeltoSu {

class VeltosuClientPrivate;

/**
 * The client side of the veltosud protocol: finds the daemon of the current
 * user and display, starts and stops it, keeps variables in it, and runs
 * commands as other users through it with passwords that it keeps, so that
 * a person types a password once for a while rather than for every command.
 *
 * One object holds at most one connection, opened on the first command and
 * kept until the object is destroyed. When the daemon has gone in between,
 * the next command opens a new connection to the one that listens now.
 * Every operation blocks until the daemon has answered, at most
 * replyTimeout() (exitCode() waits for the command's end). Operations
 * returning int give 0 for success and -1 for failure (no daemon, a
 * refused command, a broken connection) unless said otherwise.
 *
 * A typical run, asking the person only when the daemon knows no password:
 * @code
 * VeltosuClient client;
 * if (client.ping() < 0)
 *     client.startServer();
 * client.exec("apt-get update", "root");
 * int status = client.exitCode();
 * if (status == VeltosuClient::ExecNoPassword) {
 *     client.setPass(askThePerson(), 300);   // kept 300 s once accepted
 *     client.exec("apt-get update", "root");
 *     status = client.exitCode();
 * }
 * @endcode
 */
class VELTOSU_EXPORT VeltosuClient
{
public:
    /** What exitCode() returns when the command did not run to its end. */
    enum ExecOutcome {
        ExecFailed = -1, ///< no daemon, or the run could not start or converse: see failure()
        ExecPasswordRefused = -2, ///< the password was refused; a kept one is forgotten
        ExecNoPassword = -3, ///< a password is needed and the daemon knows none: give one with setPass()
    };

    /** Makes a client of the daemon of this user and display; it connects on its first command. */
    VeltosuClient();
    /** Closes the connection; a command that it started through exec() and that still runs is ended. */
    ~VeltosuClient();

    /**
     * Starts @p command (one shell command line) as @p user, on the host of
     * setHost() through ssh or here through the configured super-user
     * command, with the password of setPass() or the one the daemon keeps
     * for that host, user and super-user command.
     *
     * @param command  the command: one shell command line
     * @param user     the user to run it as
     * @param options  none is defined yet: leave it empty
     * @param env      NAME=value entries for the super-user command's environment
     * @return 0 once the command was started (its outcome is exitCode()'s),
     *         -1 when the daemon refused it (also "busy", while the last
     *         command of this object still runs) or did not answer
     */
    int exec(const QByteArray &command, const QByteArray &user, const QByteArray &options = QByteArray(),
             const QList<QByteArray> &env = QList<QByteArray>());

    /**
     * Waits, with no time limit, until the command of the last exec() has
     * ended, and returns its exit status (0 to 255; a command ended by a
     * signal gives 128 + the signal, as shells report it), or an
     * ExecOutcome: ExecPasswordRefused, ExecNoPassword, or ExecFailed when
     * the run could not start or converse or the daemon went away (then
     * failure() and failureText() say more). Asked again, it returns the
     * same.
     *
     * @return the exit status, or an ExecOutcome
     */
    int exitCode();

    /** @return why the last exitCode() was not the command's status: a StubProcess::Failure value */
    int failure() const;

    /**
     * More on failure(): the peer's own words, or what the daemon said;
     * never a password. After ExecNoPassword, the prompt that the
     * super-user command or ssh showed.
     *
     * @return the words, or empty
     */
    QByteArray failureText() const;

    /**
     * Ends what this object waits for, and may be called from any thread:
     * a waiting exitCode() returns ExecFailed at once with failure()
     * StubProcess::Cancelled, and its connection is closed, so that the
     * daemon ends the command. Every later operation fails; a new object
     * starts afresh.
     */
    void cancel();

    /**
     * The next exec() hands these descriptors to the daemon: the command
     * reads @p in and its output reaches @p out and @p err unchanged, as in
     * a run of its own. -1 gives it /dev/null (the default for all three).
     * The descriptors stay the caller's.
     *
     * @param in   the command's standard input
     * @param out  its standard output
     * @param err  its standard error
     */
    void setDescriptors(int in, int out, int err);

    /**
     * Gives the next exec() the password @p pass (NUL-terminated, at most
     * 1023 bytes). The daemon keeps it for @p timeout seconds once the
     * command ran with it (0: it is not kept), and forgets it at once if
     * it is refused. Only the daemon's own runs ever read it back.
     *
     * @param pass     the password
     * @param timeout  how long it is kept, in seconds
     * @return 0, or -1
     */
    int setPass(const char *pass, int timeout);

    /**
     * @param host  runs the next exec() on @p host through ssh; an empty host: on this machine
     * @return 0, or -1
     */
    int setHost(const QByteArray &host);

    /**
     * @param priority  the priority of the next exec(): 0 to 100, 50 being normal
     * @return 0, or -1 (also for a priority out of range)
     */
    int setPriority(int priority);

    /**
     * @param scheduler  the scheduler of the next exec(): StubProcess::SchedNormal or StubProcess::SchedRealtime
     * @return 0, or -1
     */
    int setScheduler(int scheduler);

    /**
     * Forgets the passwords kept for @p user through the super-user command
     * @p command ("su", "sudo", "doas", "ssh") on the host of setHost(); an
     * empty @p user or @p command stands for any.
     *
     * @param command  the super-user command, or empty
     * @param user     the user, or empty
     * @return 0, or -1 when none was kept
     */
    int delCommand(const QByteArray &command, const QByteArray &user);

    /**
     * Keeps a variable, replacing an earlier value.
     *
     * @param key      its key: not empty, without the byte 0x07
     * @param value    its value
     * @param timeout  how long it is kept, in seconds (0: until removed)
     * @param group    its group, or empty
     * @return 0, or -1
     */
    int setVar(const QByteArray &key, const QByteArray &value, int timeout = 0, const QByteArray &group = QByteArray());
    /**
     * @param key  the variable's key
     * @return the value kept under @p key, or a null byte string when there is none
     */
    QByteArray getVar(const QByteArray &key);
    /**
     * @param group  the group
     * @return the keys of the variables of @p group; empty when there are none
     */
    QList<QByteArray> getKeys(const QByteArray &group);
    /**
     * @param group  the group
     * @return whether @p group holds a variable
     */
    bool findGroup(const QByteArray &group);
    /**
     * @param key  the variable's key
     * @return 0 when it was removed, else -1
     */
    int delVar(const QByteArray &key);
    /**
     * @param special_key  the text to look for in the keys
     * @return 0 when variables whose key contains it were removed, else -1
     */
    int delVars(const QByteArray &special_key);
    /**
     * @param group  the group
     * @return 0 when its variables were removed, else -1
     */
    int delGroup(const QByteArray &group);

    /** @return 0 when the daemon of this user and display answers, else -1 */
    int ping();
    /** Ends the daemon. @return 0 once it has gone (its socket file first), else -1 */
    int stopServer();
    /** Starts the daemon. @return 0 once it answers, else -1 (for one, when one already runs) */
    int startServer();
    /** @return whether the daemon program carries the set-group-id bit */
    bool isServerSGID();

    /** @return how long an operation waits for the daemon's reply, in milliseconds (default 10000) */
    int replyTimeout() const;
    /**
     * @param milliseconds  how long an operation waits for the daemon's
     *                      reply; 0 or less is refused with a warning, and
     *                      the old limit stays
     */
    void setReplyTimeout(int milliseconds);

    /**
     * @param value  any bytes
     * @return the quoted form of @p value on a command line of the protocol (also used in replies)
     */
    static QByteArray escape(const QByteArray &value);

    /** @return the daemon program: $VELTOSUD_PROGRAM if set, else the installed one */
    static QByteArray daemonPath();

private:
    Q_DISABLE_COPY(VeltosuClient)
    int connect();
    int command(const QByteArray &cmd, QByteArray *result = nullptr);
    int request(const QByteArray &cmd, QList<QByteArray> *args, int timeoutMs, bool withFds = false);
    ssize_t sendAll(const QByteArray &cmd, bool withFds);
    int readReply(QByteArray *reply, int timeoutMs);
    void disconnect();

    VeltosuClientPrivate *d;
};

}

#endif
