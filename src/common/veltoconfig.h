// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_VELTOCONFIG_H
#define VELTOSU_COMMON_VELTOCONFIG_H

#include "veltosharedconfig.h"

namespace VeltoSu {
namespace VeltoSuPrivate {

// The group "super-user-command" of the program's full configuration, read afresh.
VeltoConfigGroup superUserConfig();

// The super-user command that @p group names: "su", "sudo" or "doas"; "su"
// when it names none. Another name also gives "su", with *known false.
QString superUserCommandOf(const VeltoConfigGroup &group, bool *known = nullptr);

}
}

#endif
