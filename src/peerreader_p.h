// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PEERREADER_P_H
#define VELTOSU_PEERREADER_P_H

#include <QByteArray>

namespace VeltoSu {

class PtyProcessPrivate;

namespace VeltoSuPrivate {

/**
 * Reads the peer's output from the master of @p d: whole lines, and the
 * line that has no newline yet. Every wait ends at the deadline and when
 * cancel() is called.
 */
class PeerReader
{
public:
    enum Status {
        Line, // a whole line, taken from the input
        Partial, // what has come of a line without a newline; left in the input
        Quiet, // nothing new within the time asked for
        Ended, // nothing more can be read
        TimedOut,
        Cancelled,
    };

    explicit PeerReader(PtyProcessPrivate &d);

    // A whole line when there is one; else new bytes of the unfinished line
    // (Partial) once they come, or Quiet after @p ms (-1: no limit).
    Status next(QByteArray *text, int ms = -1);
    // Only whole lines: an unfinished one is waited for until its newline.
    Status nextLine(QByteArray *line);
    // Waits up to @p ms for more output; returns Partial when it came.
    Status waitForMore(int ms);
    // Drops the unfinished line (a prompt that was answered).
    void dropPartial();
    bool echoIsOff() const;

private:
    Status fill(int ms);

    PtyProcessPrivate &d;
    int m_reported = 0; // bytes of the unfinished line already handed out
};

}
}

#endif
