// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_CHANNEL_P_H
#define VELTOSU_CHANNEL_P_H

#include <QByteArray>
#include <QDeadlineTimer>

#include <sys/types.h>

namespace VeltoSu {

class PtyProcessPrivate;

namespace VeltoSuPrivate {

// Where the process that connected to the channel stands in the process tree.
enum class PeerPlace {
    InTheRun, // it descends from the child we started
    Outside, // its ancestry is visible and leads elsewhere, or it is gone
    Unseen, // /proc hides it from us (hidepid): only its token and user count
};

/*
 * Where a peer stands: @p lookupError is the errno of reading its entry in
 * /proc (0 when it was read), @p procOptions the options /proc is mounted
 * with, @p descends whether the ancestry that was read leads to our child.
 */
PeerPlace placeOfPeer(int lookupError, const QByteArray &procOptions, bool descends);

/**
 * The private channel of a local run, on which the stub takes the
 * command's standard input, output and error, so that the command reads
 * and writes them directly instead of through the terminal.
 *
 * plan() decides for each of the three what the command gets: a
 * descriptor of the caller's (setCommandDescriptors(), or the input
 * source), a pipe of ours that the relay feeds or reads, or the terminal.
 * listen() makes a fresh abstract socket with a random name and a one-time
 * token, which the stub is told; handOver() waits for the stub, checks the
 * token and that the peer runs as @p user or root inside the run we
 * started, and passes the descriptors with SCM_RIGHTS. Anyone else who
 * connects is refused and the wait goes on, up to a number of refusals.
 */
class CommandChannel
{
public:
    enum Slot { In = 0, Out = 1, Err = 2 };

    CommandChannel() = default;
    ~CommandChannel();

    // Decides the three, making the pipes; false when all stay the
    // terminal, when no channel is needed.
    bool plan(const PtyProcessPrivate &d);
    // The answer for the stub, "NAME TOKEN"; null (logged) when no socket
    // could be made.
    QByteArray listen();
    // Empty when the descriptors are handed over, "cancelled" after
    // cancel(), else why not.
    QByteArray handOver(pid_t child, uid_t user, int cancelFd, const QDeadlineTimer &deadline);

    // Whether the command gets the caller's own descriptors for all three:
    // nothing of it comes on the terminal, nor through a pipe of ours.
    bool givesCallersOwn() const
    {
        for (int slot = In; slot <= Err; ++slot) {
            if (m_give[slot] < 0 || m_ownGive[slot]) {
                return false;
            }
        }
        return true;
    }
    // Whether the command got a descriptor (the caller's or a pipe) for @p slot.
    bool isHanded(Slot slot) const { return m_handed && m_give[slot] >= 0; }
    // Our end of the pipe for @p slot, once handed; -1 when there is none.
    int end(Slot slot) const { return m_handed ? m_ours[slot] : -1; }
    // Closes our end of @p slot: the end of the command's input.
    void closeEnd(Slot slot);

private:
    Q_DISABLE_COPY(CommandChannel)

    bool makePipe(Slot slot);
    int accept(int cancelFd, const QDeadlineTimer &deadline, pid_t child);
    QByteArray refusal(int conn, pid_t child, uid_t user, const QDeadlineTimer &deadline);
    bool send(int conn);
    void closeGiven();

    int m_give[3] = {-1, -1, -1}; // what the command gets; -1: the terminal
    bool m_ownGive[3] = {false, false, false}; // m_give is our pipe's far end
    int m_ours[3] = {-1, -1, -1}; // our end of each pipe
    int m_listen = -1;
    QByteArray m_token;
    bool m_handed = false;
};

}
}

#endif
