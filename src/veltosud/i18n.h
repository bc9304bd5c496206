// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_I18N_H
#define VELTOSUD_I18N_H

#include <QString>

/*
 * The translation of @p text in the daemon's message catalogue "veltosud",
 * or the text itself when there is none.
 */
QString i18n(const char *text);

#endif
