// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_STUBESCAPE_P_H
#define VELTOSU_STUBESCAPE_P_H

#include <QByteArray>

namespace VeltoSu {
namespace VeltoSuPrivate {

/**
 * The stub's escaping of free-form answers: a byte below 0x20 as a
 * backslash and the byte plus 0x40, a backslash as a backslash and "/",
 * every other byte as it is. The result holds no control byte, so it
 * travels as one line through the terminal. Appends to @p out.
 */
inline void appendEscapedForStub(QByteArray *out, const QByteArray &str)
{
    for (const char c : str) {
        if (uchar(c) < 0x20) {
            *out += '\\';
            *out += char(uchar(c) + 0x40);
        } else if (c == '\\') {
            *out += "\\/";
        } else {
            *out += c;
        }
    }
}

// @p str escaped as appendEscapedForStub() does it.
inline QByteArray escapeForStub(const QByteArray &str)
{
    QByteArray out;
    out.reserve(str.size() + str.size() / 8);
    appendEscapedForStub(&out, str);
    return out;
}

}
}

#endif
