// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PTYPROCESS_P_H
#define VELTOSU_PTYPROCESS_P_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>

#include <memory>

#include <sys/types.h>

#include "channel_p.h"
#include "veltopty_p.h"
#include "ptyprocess.h"

namespace VeltoSu {

namespace VeltoSuPrivate {
class BoundedOutput;
}

class PtyProcessPrivate
{
public:
    PtyProcessPrivate();
    virtual ~PtyProcessPrivate();

    static PtyProcessPrivate *get(PtyProcess &q) { return q.d; }

    QList<QByteArray> env;
    std::unique_ptr<VeltoPty> pty;
    QByteArray inputBuffer;

    // Becomes readable once cancel() was called: waits on the child poll
    // it beside their own descriptors. -1 when no eventfd could be made.
    int cancelFd = -1;

    // Why the last exec() started no program: the errno of the fork, or
    // of the child's execve() (ENOENT also when the program was not found
    // on the PATH); 0 when it started one.
    int startError = 0;

    // When the conversation must have ended; waits before it give up then.
    QDeadlineTimer deadline{QDeadlineTimer::Forever};
    PtyProcess::OutputSink outputSink;
    // Where the sink keeps output for the program to read (the job's):
    // while it is full, the relay reads no more. Null: the sink takes all.
    VeltoSuPrivate::BoundedOutput *outputBound = nullptr;

    // Input for the command: writeInput() adds to pendingInput under
    // inputLock and wakes waitForChild() through inputWakeFd (an eventfd).
    QMutex inputLock;
    QByteArray pendingInput;
    bool inputClosed = false;
    int inputWakeFd = -1;
    int inputSourceFd = -1; // read by waitForChild() while the command runs

    // setCommandDescriptors() and setErrorSink(); the channel of the run
    // that the stub took them on, where it asked for one.
    int commandFds[3] = {-1, -1, -1};
    PtyProcess::OutputSink errorSink;
    VeltoSuPrivate::BoundedOutput *errorBound = nullptr; // what the error sink holds, as outputBound
    std::unique_ptr<VeltoSuPrivate::CommandChannel> channel;
    // Through ssh: the command's input, output and errors go in frames on
    // the terminal, which is raw from the stub's "end" on.
    bool framed = false;

    // How the last waitForChild() saw the child end, when that was no exit.
    enum ChildEnd { NotEnded, KilledBySignal, CollectedElsewhere };
    ChildEnd childEnd = NotEnded;
    int killedBy = 0; // the signal of KilledBySignal; 0 when unknown
    // Set by a front-end whose peer may run the command on a terminal of
    // its own and relay ours to it in raw mode (sudo's use_pty). When ours
    // is raw already as waitForChild() begins (rawAtStart), the end of input
    // is the end-of-file byte, passed on to the command's terminal: line
    // mode on ours would make the peer read an end and give up the relay.
    bool peerMayRelay = false;
    bool rawAtStart = false;
    bool commandEcho = false; // setCommandEcho()

    // 0: the size of the host's terminal, else 80x24.
    int rows = 0;
    int columns = 0;

private:
    Q_DISABLE_COPY(PtyProcessPrivate)
};

namespace VeltoSuPrivate {

// Writes all of @p buf to @p fd, also while it is non-blocking.
bool writeAll(int fd, const char *buf, size_t len);

// read() on a master; EIO (the child side hung up) is the end of the output.
ssize_t readMaster(int fd, char *buf, size_t len);

}

}

#endif
