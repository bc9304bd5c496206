// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_DEBUG_H
#define VELTOSUD_DEBUG_H

#include <QLoggingCategory>

// The daemon's messages: category "zorv.su.veltosud", info and above by default.
Q_DECLARE_LOGGING_CATEGORY(VELTOSUD_LOG)

/* A Qt message handler that sends each message to the system log as "veltosud". */
void veltosud_syslog_handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

#endif
