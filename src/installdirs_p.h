// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_INSTALLDIRS_P_H
#define VELTOSU_INSTALLDIRS_P_H

#include <QByteArray>

namespace VeltoSu {

enum class InternalProgram { Stub, Daemon };

// The path of an internal program, found at run time from where the code
// that asks is installed, so that any prefix or staging directory works.
QByteArray internalProgramPath(InternalProgram program);

} // namespace VeltoSu

#endif
