// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_SUPROCESS_P_H
#define VELTOSU_SUPROCESS_P_H

#include <QString>

#include "stubprocess_p.h"
#include "veltoconfig.h"

namespace VeltoSu {

class SuProcessPrivate : public StubProcessPrivate
{
public:
    bool isPrivilegeEscalation() const;

    QString superUserCommand;
    // Read once, when the process is made: it names the super-user command,
    // the stub and the program that gets the password.
    VeltoConfigGroup config = VeltoSuPrivate::superUserConfig();
};

}

#endif
