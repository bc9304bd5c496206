// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosud_debug.h"

#include <syslog.h>

// Turns Qt's log messages into syslog entries, matching each message type to a priority under the
// LOG_AUTHPRIV facility.
Q_LOGGING_CATEGORY(VELTOSUD_LOG, "zorv.su.veltosud", QtInfoMsg)

void veltosud_syslog_handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static bool opened = false;
    if (!opened) {
        ::openlog("veltosud", LOG_PID, LOG_AUTHPRIV);
        opened = true;
    }
    // QtDebugMsg has no case below and keeps this priority through the default branch.
    int priority = LOG_DEBUG;
    switch (type) {
    case QtInfoMsg:
        priority = LOG_INFO;
        break;
    case QtWarningMsg:
        priority = LOG_WARNING;
        break;
    case QtCriticalMsg:
        priority = LOG_CRIT;
        break;
    case QtFatalMsg:
        priority = LOG_ALERT;
        break;
    default:
        break;
    }
    // The named copy keeps the bytes alive until syslog() has read them.
    const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit().trimmed();
    ::syslog(priority, "%s", text.constData());
}
