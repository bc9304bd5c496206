// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_MARKEDRUN_H
#define VELTOSU_MARKEDRUN_H

#include "testutil.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QTest>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace TestUtil {

// Looks every 20 ms whether @p done holds, for at most @p ms.
inline bool waitUpTo(int ms, const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        ::usleep(20000);
    }
    return true;
}

/**
 * A command to be cut off mid-run, and what tells whether it was: it waits
 * in a sleep under a marker of its own, and the rest of its command line
 * would then touch a file in /tmp (which the target of any test can write
 * in). A scan of /proc finds what is left of the run, the file whether the
 * rest ran.
 */
class MarkedRun
{
public:
    MarkedRun()
        : m_marker("1000." + QByteArray::number(QRandomGenerator::global()->bounded(100000000, 999999999)))
        , m_file("/tmp/veltosu-ran-" + m_marker.mid(5))
    {
    }
    ~MarkedRun()
    {
        // What a failing test leaves is killed, as far as we may.
        for (const int pid : running()) {
            ::kill(pid, SIGKILL);
        }
        QFile::remove(QFile::decodeName(m_file));
    }
    MarkedRun(const MarkedRun &) = delete;
    MarkedRun &operator=(const MarkedRun &) = delete;

    /**
     * The command line: @p shape with MARK for "sleep" under the marker and
     * RAN for touching the file; MARKER alone for the marker as it is.
     */
    QByteArray command(QByteArray shape = "MARK; RAN") const
    {
        return shape.replace("MARKER", m_marker).replace("MARK", "sleep " + m_marker).replace("RAN", "touch " + m_file);
    }

    // The processes whose command line holds the marker (the front-end's
    // too, where it is given the command), but ourselves.
    QList<int> running() const { return processesWith(m_marker); }

    // Waits up to @p ms for the command's sleep to run.
    bool startsWithin(int ms) const
    {
        const QByteArray sleep = QByteArray("sleep") + '\0' + m_marker + '\0';
        return waitUpTo(ms, [&] { return !processesWith(sleep, true).isEmpty(); });
    }

    /**
     * Whether nothing of the run is left within @p ms and the rest of its
     * command line did not run; else false with @p why.
     */
    bool goneWithin(int ms, QString *why) const
    {
        if (!waitUpTo(ms, [this] { return running().isEmpty(); })) {
            *why = QStringLiteral("%1 processes of the run still there after %2 ms")
                       .arg(running().size())
                       .arg(ms);
            return false;
        }
        // A shell that outlived its sleep would touch the file at once.
        ::usleep(100000);
        if (QFile::exists(QFile::decodeName(m_file))) {
            *why = QStringLiteral("the rest of the command line ran");
            return false;
        }
        return true;
    }

private:
    QByteArray m_marker;
    QByteArray m_file;
};

/*
 * The rows of a run through the fake su that is cut off: the fake's "env"
 * and the "shape" of MarkedRun::command(). The stub is su's own process,
 * which the hang-up reaches, or in a session of its own with su living
 * on, as util-linux su runs it; the command may ignore SIGHUP and SIGTERM.
 */
inline void fakeSuCutRows()
{
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QByteArray>("shape");

    const QByteArray plain = "MARK; RAN";
    const QList<QByteArray> own{"FAKESU_SETSID=1"};
    QTest::newRow("stub in su's process") << QList<QByteArray>() << plain;
    QTest::newRow("stub in a session of its own") << own << plain;
    QTest::newRow("a pipeline, stub in a session of its own") << own << QByteArray("MARK | cat; RAN");
    QTest::newRow("command ignores SIGHUP and SIGTERM") << own << QByteArray("trap '' HUP TERM; MARK; RAN");
}

}

#endif
