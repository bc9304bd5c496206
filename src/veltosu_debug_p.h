// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_DEBUG_P_H
#define VELTOSU_DEBUG_P_H

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(VELTOSU_LOG)

// The location prefix that most of the library's messages start with:
// the items "[", the source file, ":", the line and "] ".
#define VELTOSU_WHERE "[" << __FILE__ << ":" << __LINE__ << "] "

#endif
