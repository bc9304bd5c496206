// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PEERS_LEFTOVERS_H
#define VELTOSU_PEERS_LEFTOVERS_H

#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>

#include <sys/wait.h>
#include <unistd.h>

namespace Peers {

// Whether @p child and every process running @p needle (a stub path, a
// host alias) are gone within @p ms; else false, with @p why.
inline bool nothingLeft(pid_t child, const QByteArray &needle, int ms, QString *why)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        ::waitpid(child, nullptr, WNOHANG);
        const bool childGone = !TestUtil::processExists(child);
        const QList<int> others = TestUtil::processesWith(needle);
        if (childGone && others.isEmpty()) {
            return true;
        }
        if (t.elapsed() > ms) {
            *why = QStringLiteral("still running: child %1 %2, %3 more with %4")
                       .arg(child)
                       .arg(childGone ? QStringLiteral("gone") : QStringLiteral("alive"))
                       .arg(others.size())
                       .arg(QString::fromLocal8Bit(needle));
            return false;
        }
        ::usleep(20000);
    }
}

}

#endif
