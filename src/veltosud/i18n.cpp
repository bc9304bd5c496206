// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "i18n.h"

#include <libintl.h>

namespace {

// The daemon's message catalogue, looked up in the system's locale directory.
constexpr char textDomain[] = "veltosud";

}

QString i18n(const char *text)
{
    return QString::fromUtf8(dgettext(textDomain, text));
}
