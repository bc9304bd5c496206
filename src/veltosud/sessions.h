// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_SESSIONS_H
#define VELTOSUD_SESSIONS_H

#include <QByteArray>

/*
 * The sessions that the daemon keeps beside a kept password: for a host,
 * the ssh connection that later runs share. A session lives no longer than
 * its password: when the store forgets one (expiry, DEL, a refusal, the
 * daemon's end), end_kept_session() ends what goes with it.
 */

/*
 * The control socket of the ssh connection shared by the runs that use
 * the password of @p key (host, user and "ssh"), in a folder of the
 * runtime directory that only this user may enter; the folder is made on
 * first use. Once a session has ended, the key's next one has a path of
 * its own: no run reaches a master that is closing. Empty when there is no such folder, or the path would be too
 * long for a socket.
 */
QByteArray ssh_control_path(const QByteArray &key);

/*
 * Ends the session that goes with the password of @p key: the shared ssh
 * connection is told to take no new run (`ssh -O stop`, which the loop
 * collects like any child); it goes once the runs that it carries have
 * ended, so that no command is cut short. Nothing happens when there is
 * none.
 */
void end_kept_session(const QByteArray &key);

/*
 * A kept stub, locally: the process of the first run that holds the stub
 * through the super-user command (its keeper), the daemon's end of the
 * socket on which it takes later runs, and what the runs that it takes must
 * share with the first. Only an idle keeper takes a run; one that ends is
 * collected by the loop and forgotten.
 */
struct KeptStub {
    QByteArray key; ///< the key of the password it goes with
    QByteArray user; ///< whom it runs commands as (one key may serve several targets)
    pid_t pid = 0; ///< the keeper
    int control = -1; ///< the daemon's end of the keeper's socket
    int priority = 50;
    int scheduler = 0;
    pid_t run = 0; ///< the run that talks to it now; 0: it is idle
};

/*
 * The kept stub of @p key that is idle and runs commands as @p user at
 * @p priority with @p scheduler; null when there is none. The key alone
 * does not name the target: a password of root's (su at a raised priority)
 * serves runs for every user.
 */
const KeptStub *idle_kept_stub(const QByteArray &key, const QByteArray &user, int priority, int scheduler);

/* The keeper @p keeper is busy with the run of process @p run until that is collected. */
void kept_stub_taken(pid_t keeper, pid_t run);

/* Whether a kept stub of @p key lives, busy or not. */
bool has_kept_stub(const QByteArray &key);

/* Records the keeper @p stub, whose first run is stub.run. Takes stub.control. */
void add_kept_stub(const KeptStub &stub);

/*
 * Told of every child that the loop collects: a keeper that ended is
 * forgotten, and one whose run ended is idle again.
 */
void kept_stub_child_ended(pid_t pid);

/*
 * For the daemon's end: from now on a session ends at once, with the runs
 * it carries (`ssh -O exit`).
 */
void end_sessions_at_once();

/*
 * For the daemon's start: closes the shared connections that an earlier
 * daemon of this display left behind (it was killed before it could).
 */
void end_leftover_sessions();

/*
 * For the daemon's end, after every session was ended: waits up to
 * @p ms for the ssh processes that close them, and kills those left.
 */
void wait_for_ended_sessions(int ms);

#endif
