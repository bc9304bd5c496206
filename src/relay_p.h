// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_RELAY_P_H
#define VELTOSU_RELAY_P_H

#include <QByteArray>

#include <functional>
#include <mutex>

#include <csignal>
#include <sys/types.h>

#include "ptyprocess.h"

struct pollfd;

namespace VeltoSu {

class PtyProcessPrivate;

namespace VeltoSuPrivate {

/**
 * Finds the exit string at the start of each line of the child's output,
 * also when a line arrives over several reads.
 */
class ExitStringScanner
{
public:
    // Returns how many lines of @p output begin with @p exit.
    int feed(const QByteArray &output, const QByteArray &exit);

private:
    QByteArray m_line; // the child's output from the start of the current line on
    bool m_midLine = false;
};

// Whether bytes wait to be read from @p fd right now (-1: none); its end is none.
bool hasDataToRead(int fd);

// The frame that ends the command's input through ssh: kind 'i', length 0.
constexpr char endOfInputFrame[5] = {'i', 0, 0, 0, 0};

class RelayOutput;

/**
 * Through ssh, the stub sends the command's output and errors in frames on
 * the terminal: a kind byte ('o' output, 'e' errors, 'x' nothing more),
 * the length in four bytes, the most significant first, and as many bytes.
 * What comes after the last frame (ssh's own words) is passed on as it is.
 */
class FrameReader
{
public:
    void feed(const QByteArray &bytes, RelayOutput &output, RelayOutput &errors, bool childCollected);

private:
    QByteArray m_header;
    qint64 m_want = 0; // bytes of the current frame still to come
    char m_kind = 0;
    bool m_done = false;
};

/**
 * The child's input while its command runs: the bytes that writeInput()
 * queues from any thread, what the input source gives, and the end of the
 * input once closeInput() or the source's end asks for it. What is taken
 * is written to the descriptor as the child takes it, never blocking: the
 * child may be waiting for us to read its output.
 */
class RelayInput
{
public:
    /**
     * @param d         the queue, the source and the wake-up of writeInput()
     * @param to        where the input goes: the master, or the pipe of
     *                  the command's channel
     * @param fromSource  whether the input source is read: not when the
     *                  command has it as its own standard input
     * @param endInput  makes the child's next read return 0; told whether
     *                  the last byte written ended a line
     */
    RelayInput(PtyProcessPrivate &d, int to, bool fromSource, std::function<void(bool atLineStart)> endInput);

    // Takes what writeInput() and closeInput() queued, and their wake-up.
    void takeQueued();
    // One read of the input source; its end, or a failure, ends the input.
    void readSource();
    // Writes what the child takes now, and the end once all is written.
    void write();

    // Whether bytes wait for the child to take them.
    bool hasPending() const { return !m_pending.isEmpty(); }
    // Readable when writeInput() or closeInput() queued something; -1: none.
    int wakeFd() const;
    // The input source while more of it is wanted, else -1.
    int sourceToWatch() const;
    // Where the input goes.
    int target() const { return m_to; }

private:
    PtyProcessPrivate &d;
    const int m_to;
    const std::function<void(bool)> m_endInput;
    void add(const char *data, int size);

    QByteArray m_pending; // taken from the queue and the source, not yet written
    const bool m_framed; // each piece goes in a frame of its own
    bool m_ended = false; // nothing more is to come
    bool m_endSent = false;
    bool m_lineStart = true; // the last byte written ended a line
    bool m_sourceOpen;
};

/**
 * Output that waits for the program to read it, held up to a bound: the
 * relay's thread appends what a source gave, any thread takes it. Once it
 * holds the bound, isFull() tells the relay to read no more of that source,
 * so that the command's writes block rather than memory grows, and
 * roomFd() becomes readable when a take() (or a larger bound) makes room.
 * The relay reads at most one more piece past the bound.
 */
class BoundedOutput
{
public:
    // The bound unless setBound() says otherwise.
    static constexpr qint64 defaultBound = 1024 * 1024;

    BoundedOutput();
    ~BoundedOutput();

    // @p bytes of unread output at most; 0 for no bound.
    void setBound(qint64 bytes);

    // Appends @p piece; returns whether the reader is to be told: the first
    // piece since its last take().
    bool append(const QByteArray &piece);
    // Takes up to @p maxSize bytes (all for -1) from the front.
    QByteArray take(qint64 maxSize = -1);

    bool isFull() const;
    // Readable once room was made; -1 when no eventfd could be had (then
    // the output is never full).
    int roomFd() const { return m_roomFd; }
    // Clears roomFd(), before the relay looks at isFull() anew.
    void clearRoom();

private:
    bool isFullLocked() const;
    void makeRoomLocked(bool wasFull);

    mutable std::mutex m_lock;
    QByteArray m_data;
    int m_head = 0; // m_data before it has been taken already
    qint64 m_bound = defaultBound;
    bool m_told = false;
    const int m_roomFd;
};

/**
 * Where the child's output goes: to the output sink when one is set, else
 * to standard output in terminal mode, else nowhere. At every line that
 * begins with the exit string the child gets SIGTERM. A sink that keeps
 * the output for the program to read has it in a BoundedOutput: while that
 * is full, the relay reads none of this output.
 */
class RelayOutput
{
public:
    RelayOutput(const PtyProcess::OutputSink &sink, bool terminal, const QByteArray &exitString, pid_t child,
                BoundedOutput *bound = nullptr);

    // Passes @p output on. Once the child is collected its id may belong to
    // another process: the exit string then sends nothing.
    void pass(const QByteArray &output, bool childCollected);

    // Whether the output goes anywhere.
    bool isPassedOn() const { return bool(m_sink) || m_terminal; }
    // Whether the exit string has sent SIGTERM.
    bool hasTerminated() const { return m_terminated; }

    // Whether the program has yet to read what the sink holds: the source is
    // then not to be read. Only a read can change it from another thread,
    // and only to false.
    bool isFull() const { return m_bound && m_bound->isFull(); }
    // What becomes readable once the program reads, for the relay to watch
    // once isFull() said so (not asked anew: a read may come in between,
    // and roomFd() has then woken already); -1 without a bound.
    int roomFd() const { return m_bound ? m_bound->roomFd() : -1; }
    // Takes the wake-up of roomFd().
    void takeRoom()
    {
        if (m_bound) {
            m_bound->clearRoom();
        }
    }

private:
    const PtyProcess::OutputSink &m_sink;
    BoundedOutput *const m_bound;
    const bool m_terminal;
    const QByteArray m_exitString;
    const pid_t m_child;
    ExitStringScanner m_scanner;
    bool m_terminated = false;
};

/**
 * The relay of waitForChild(): sleeps until something happens (output,
 * input, the child's end, cancel()), and passes on what came from the
 * master to the output and from the input to the master. The child's end
 * is seen through its process descriptor; where the kernel has none, the
 * relay wakes every 100 ms to let its caller look.
 */
class Relay
{
public:
    enum Event {
        Running, // nothing for the caller to do
        ChildMayHaveEnded, // look whether the child has ended
        Cancelled, // cancel() was called
        Failed, // waiting failed; logged
    };

    /**
     * @param errors  where the command's errors go that come on @p errFd
     * @param outFd   our end of the pipe of the command's output, or -1
     * @param errFd   the same for its errors
     */
    Relay(PtyProcess &q, PtyProcessPrivate &d, RelayInput &input, RelayOutput &output, RelayOutput &errors, int pidFd,
          int outFd = -1, int errFd = -1);

    // Writes what the child takes, waits once, and passes on what came.
    Event step();
    // Passes on what waits on the master, as much as the output has room
    // for; returns whether there was any.
    bool drain(bool childCollected);
    // Once the child is collected: passes on everything that waits on the
    // master and the channel's pipes, waiting for the program to read while
    // the output or the errors hold their bound; cancel() drops the rest.
    void passTheRest();

private:
    void passMaster(const QByteArray &output, bool childCollected);
    bool passPipeRest(int *fd, RelayOutput &to);
    bool passMasterRest();

    struct Watch;
    Watch watch() const;
    int wait(Watch &w, bool buffered) const;
    void take(const Watch &w, bool buffered);
    bool readPipe(int *fd, RelayOutput &to, bool childCollected);

    PtyProcess &q;
    PtyProcessPrivate &d;
    RelayInput &m_input;
    RelayOutput &m_output;
    RelayOutput &m_errors;
    const int m_pidFd;
    int m_outFd; // -1 once the pipe has ended
    int m_errFd;
    FrameReader m_frames;
    bool m_hungUp = false; // every writer has closed the terminal
};

/**
 * What waitForChild() returns once checkPidExited() has found the child
 * @p pid in @p state (errno @p error with Error): its exit status; 0 when
 * the exit string's SIGTERM (@p terminated) ended it; -1 with a warning
 * when another signal ended it (read from @p how, null when unknown) or the
 * program collected it elsewhere, which is recorded in @p d; 1 when
 * collecting it failed otherwise, and 0 when no child was started.
 */
int childEndResult(PtyProcessPrivate &d, pid_t pid, int state, int error, const siginfo_t *how, bool terminated);

}
}

#endif
