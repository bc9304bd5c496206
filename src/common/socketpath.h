// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_SOCKETPATH_H
#define VELTOSU_COMMON_SOCKETPATH_H

#include <QByteArray>

/*
 * The display name from $DISPLAY with a final screen number removed
 * (":0.0" gives ":0"), in the local 8-bit encoding; empty when $DISPLAY
 * is unset or empty.
 */
QByteArray veltosudDisplayName();

/*
 * The daemon's socket for this user and display: "<runtime dir>/veltosud_"
 * followed by veltosudDisplayName(). Empty when there is no display name or
 * no runtime directory. Daemon and clients both use this one rule.
 */
QByteArray veltosudSocketPath();

#endif
