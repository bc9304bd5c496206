// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PROMPT_P_H
#define VELTOSU_PROMPT_P_H

#include <QByteArray>

namespace VeltoSu {
namespace VeltoSuPrivate {

// What the front-ends share in their talk with su, sudo, doas and ssh.
bool isPasswordPrompt(const QByteArray &line);
void writePassword(int fd, const char *password);

}
}

#endif
