// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "peerreader_p.h"

#include "ptyprocess_p.h"

#include <cerrno>
#include <poll.h>
#include <termios.h>

namespace VeltoSu {
namespace VeltoSuPrivate {

PeerReader::PeerReader(PtyProcessPrivate &d)
    : d(d)
{
}

// False also when there is no terminal or its mode can't be read, so false means "on or unknown".
bool PeerReader::echoIsOff() const
{
    struct ::termios tio;
    return d.pty && d.pty->tcGetAttr(&tio) && !(tio.c_lflag & ECHO);
}

void PeerReader::dropPartial()
{
    if (d.inputBuffer.indexOf('\n') < 0) {
        d.inputBuffer.clear();
    }
    // With a stale count of 10, a new piece of 4 bytes would not exceed it and next() would hold
    // it back.
    m_reported = 0;
}

/**
 * Waits up to @p ms (-1: no limit) for output and appends it to the input.
 * Returns Partial when bytes came, else why not.
 */
PeerReader::Status PeerReader::fill(int ms)
{
    const int fd = d.pty ? d.pty->masterFd() : -1;
    if (fd < 0) {
        return Ended;
    }
    for (;;) {
        int timeout = ms;
        if (!d.deadline.isForever()) {
            // Read anew on each pass, so retries after EINTR or EAGAIN can't outlast the deadline.
            // With ms = -1 and 3000 ms left, poll() gets 3000; with ms = 100 it gets 100.
            const qint64 left = d.deadline.remainingTime();
            if (left == 0) {
                return TimedOut;
            }
            if (timeout < 0 || left < timeout) {
                timeout = int(left);
            }
        }
        struct pollfd pfd[2] = {{fd, POLLIN, 0}, {d.cancelFd, POLLIN, 0}};
        const int ret = ::poll(pfd, d.cancelFd >= 0 ? 2 : 1, timeout);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Ended;
        }
        // Tested before the read, so cancelling wins over waiting output. Without a cancel
        // descriptor poll() skips this entry and its revents stays 0.
        if (ret > 0 && (pfd[1].revents & POLLIN)) {
            return Cancelled;
        }
        if (ret == 0) {
            // poll() ran out either on the deadline or only on the caller's ms.
            if (!d.deadline.isForever() && d.deadline.hasExpired()) {
                return TimedOut;
            }
            return Quiet;
        }
        char buf[4096];
        const ssize_t n = readMaster(fd, buf, sizeof(buf));
        if (n > 0) {
            d.inputBuffer.append(buf, int(n));
            return Partial;
        }
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        return Ended; // every writer has closed the terminal
    }
}

PeerReader::Status PeerReader::next(QByteArray *text, int ms)
{
    for (;;) {
        const int nl = d.inputBuffer.indexOf('\n');
        if (nl >= 0) {
            *text = d.inputBuffer.left(nl);
            d.inputBuffer.remove(0, nl + 1);
            m_reported = 0;
            return Line;
        }
        // Hands out the whole unfinished line again, not just its new bytes: "Pass" and then
        // "word: " gives "Pass", then "Password: ".
        if (d.inputBuffer.size() > m_reported) {
            m_reported = d.inputBuffer.size();
            *text = d.inputBuffer;
            return Partial;
        }
        const Status status = fill(ms);
        if (status != Partial) {
            return status;
        }
    }
}

PeerReader::Status PeerReader::nextLine(QByteArray *line)
{
    for (;;) {
        const Status status = next(line);
        if (status != Partial) {
            return status;
        }
    }
}

PeerReader::Status PeerReader::waitForMore(int ms)
{
    // Bytes already buffered but not handed out count as more. The count stays as it is, so next()
    // still reports them.
    if (d.inputBuffer.size() > m_reported) {
        return Partial;
    }
    return fill(ms);
}

}
}
