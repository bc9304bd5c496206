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

    /** What exitCode() returns when the command did not run to its end. */
    enum ExecOutcome {
        ExecFailed = -1, ///< no daemon, or the run could not start or converse: see failure()
        ExecPasswordRefused = -2, ///< the password was refused; a kept one is forgotten
        ExecNoPassword = -3, ///< a password is needed and the daemon knows none: send one with setPass()
    };

    int exec(const QByteArray &command, const QByteArray &user, const QByteArray &options = QByteArray(),
             const QList<QByteArray> &env = QList<QByteArray>());
    int exitCode();
    int failure() const;
    QByteArray failureText() const;
    void setDescriptors(int in, int out, int err);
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
    int request(const QByteArray &cmd, QList<QByteArray> *args, int timeoutMs, bool withFds = false);
    ssize_t sendAll(const QByteArray &cmd, bool withFds);
    int readReply(QByteArray *reply, int timeoutMs);
    void disconnect();

    int m_sockfd = -1;
    QByteArray m_sock;
    int m_fds[3] = {-1, -1, -1};
    int m_failure = 0;
    QByteArray m_failureText;
};

#endif
