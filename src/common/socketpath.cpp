// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "socketpath.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>

// Builds the path afresh from the environment on each call, so processes meet at one socket only
// when their display and runtime directory agree.
QByteArray veltosudDisplayName()
{
    QString display = QString::fromLocal8Bit(qgetenv("DISPLAY"));
    // Anchored at the end: "host.1:0.0" gives "host.1:0", and ":0" stays whole.
    display.remove(QRegularExpression(QStringLiteral("\\.[0-9]+$")));
    return display.toLocal8Bit();
}

QByteArray veltosudSocketPath()
{
    const QByteArray display = veltosudDisplayName();
    const QString runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (display.isEmpty() || runtimeDir.isEmpty()) {
        return QByteArray();
    }
    return runtimeDir.toLocal8Bit() + "/veltosud_" + display;
}
