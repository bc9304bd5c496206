// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltocookie_p.h"

#include "veltosu_debug_p.h"

#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace VeltoSu {
namespace VeltoSuPrivate {

namespace {

// How long xauth may take to start, to print its first line and, once that
// has been read, to end.
constexpr int xauthStartMs = 30000;
constexpr int xauthReplyMs = 100;
constexpr int xauthFinishMs = 100;

/*
 * The first line that @p proc prints, without waiting longer than
 * @p timeout ms for it. A line counts only once it is complete: ended by a
 * newline, or by the end of the output. Returns an empty array when no
 * complete line came in time.
 */
QByteArray readFirstLine(QProcess &proc, int timeout)
{
    const QDeadlineTimer deadline(timeout);
    while (!proc.canReadLine() && proc.state() == QProcess::Running) {
        if (!proc.waitForReadyRead(int(deadline.remainingTime()))) {
            break;
        }
    }
    // A line cut short by a pause in the output would give a wrong key.
    if (!proc.canReadLine() && proc.state() == QProcess::Running) {
        return QByteArray();
    }
    return proc.readLine();
}

}

class VeltoCookiePrivate
{
public:
    QByteArray display;
    QByteArray displayAuth;
};

/**
 * Looks up the display and its authorisation at once; see getXCookie().
 * Failures are logged and leave both values usable, if empty.
 */
VeltoCookie::VeltoCookie()
    : d(new VeltoCookiePrivate)
{
    getXCookie();
}

VeltoCookie::~VeltoCookie() = default;

/**
 * The display name as found in the environment, unchanged (a leading
 * "localhost:" is kept); empty when none was found.
 */
QByteArray VeltoCookie::display() const
{
    return d->display;
}

/**
 * The authorisation protocol name, one blank and the key, as `xauth` lists
 * them for the display; empty when they could not be obtained.
 */
QByteArray VeltoCookie::displayAuth() const
{
    return d->displayAuth;
}

/*
 * Takes the display from DISPLAY, or from WAYLAND_DISPLAY when DISPLAY is
 * empty, and for an X display asks `xauth list` for its entry. Only the first
 * line of xauth's output is used; it must hold exactly the entry's display,
 * the protocol name and the key. No xauth is left running afterwards.
 */
void VeltoCookie::getXCookie()
{
    d->display = qgetenv("DISPLAY");
    if (d->display.isEmpty()) {
        d->display = qgetenv("WAYLAND_DISPLAY");
        if (d->display.isEmpty()) {
            qCDebug(VELTOSU_LOG) << "$DISPLAY is not set.";
        }
        return; // a Wayland display has no X authorisation to look up
    }

    // xauth knows a local display by its number, not as localhost:N.
    QByteArray name = d->display;
    if (name.startsWith("localhost:")) {
        name.remove(0, 9);
    }

    const QString xauth = QStandardPaths::findExecutable(QStringLiteral("xauth"));
    if (xauth.isEmpty()) {
        qCWarning(VELTOSU_LOG) << "Could not run xauth, not found in path";
        return;
    }

    QProcess proc;
    proc.start(xauth, QStringList{QStringLiteral("list"), QString::fromUtf8(name.constData())}, QIODevice::ReadWrite);
    if (!proc.waitForStarted(xauthStartMs)) {
        qCWarning(VELTOSU_LOG) << "Could not run xauth. Found in path:" << xauth;
    } else {
        const QByteArray line = readFirstLine(proc, xauthReplyMs).simplified();
        if (line.isEmpty()) {
            qCWarning(VELTOSU_LOG) << "No X authentication info set for display" << d->display;
        } else {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 3) {
                d->displayAuth = fields.at(1) + ' ' + fields.at(2);
                proc.waitForFinished(xauthFinishMs);
            } else {
                // The line holds the key: never log it.
                qCWarning(VELTOSU_LOG) << "parse error.";
            }
        }
    }

    // Ends an xauth that is slow or hangs; done here rather than by QProcess's
    // destructor, which would also log a warning about it.
    if (proc.state() != QProcess::NotRunning) {
        proc.kill();
        proc.waitForFinished();
    }
}

}
}
