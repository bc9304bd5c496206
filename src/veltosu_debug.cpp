// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosu_debug_p.h"

Q_LOGGING_CATEGORY(VELTOSU_LOG, "zorv.veltosu", QtInfoMsg)
