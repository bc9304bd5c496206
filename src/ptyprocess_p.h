// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PTYPROCESS_P_H
#define VELTOSU_PTYPROCESS_P_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <memory>

#include <sys/types.h>

#include "veltopty_p.h"

namespace VeltoSu {

class PtyProcessPrivate
{
public:
    PtyProcessPrivate();
    virtual ~PtyProcessPrivate();

    QList<QByteArray> env;
    std::unique_ptr<VeltoPty> pty;
    QByteArray inputBuffer;

    // Becomes readable once cancel() was called: waits on the child poll
    // it beside their own descriptors. -1 when no eventfd could be made.
    int cancelFd = -1;

    // When the conversation must have ended; waits before it give up then.
    QDeadlineTimer deadline{QDeadlineTimer::Forever};

private:
    Q_DISABLE_COPY(PtyProcessPrivate)
};

namespace VeltoSuPrivate {

// Whether our own child @p pid has ended, without collecting it.
bool childHasEnded(pid_t pid);

// Writes all of @p buf to @p fd, also while it is non-blocking.
bool writeAll(int fd, const char *buf, size_t len);

}

}

#endif
