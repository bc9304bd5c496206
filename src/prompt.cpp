// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "prompt_p.h"
#include "ptyprocess_p.h"

#include <QtGlobal>

#include <cctype>
#include <cstring>

namespace VeltoSu {
namespace VeltoSuPrivate {

/**
 * Whether @p line is a password prompt: exactly one colon, and nothing but
 * white space after it ("Password: " is one, "a:b" and "a: b:" are not).
 */
bool isPasswordPrompt(const QByteArray &line)
{
    int colon = 0;
    int j = 0;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (c == ':') {
            j = i;
            ++colon;
        } else if (!std::isspace(uchar(c))) {
            ++j;
        }
    }
    return colon == 1 && j < line.size() && line.at(j) == ':';
}

/**
 * Writes the password and a newline to @p fd, copying it nowhere. Both are
 * written whole also while the master is non-blocking, as readLine() may
 * have left it; errors are not reported.
 */
void writePassword(int fd, const char *password)
{
    writeAll(fd, password, std::strlen(password));
    writeAll(fd, "\n", 1);
}

}
}
