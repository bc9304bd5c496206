// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosud_debug.h"

Q_LOGGING_CATEGORY(VELTOSUD_LOG, "zorv.su.veltosud", QtInfoMsg)
