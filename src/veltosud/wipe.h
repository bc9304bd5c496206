// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_WIPE_H
#define VELTOSUD_WIPE_H

#include <QByteArray>

#include <cstddef>

/*
 * Overwrites n bytes at p with fill. The stores go through a volatile
 * pointer so that the compiler cannot drop them as dead before a free.
 */
inline void wipeBytes(char *p, std::size_t n, char fill = 0)
{
    volatile char *v = p;
    while (n--) {
        *v++ = fill;
    }
}

/*
 * Overwrites the bytes of b with fill, keeping its size. A buffer that is
 * shared with another byte string is left alone: its other owner still
 * reads it and will wipe it in turn.
 */
inline void wipe(QByteArray &b, char fill = 0)
{
    if (!b.isEmpty() && b.isDetached()) {
        wipeBytes(b.data(), std::size_t(b.size()), fill);
    }
}

/*
 * Gives b room for at least capacity bytes without leaving a copy of them
 * behind: QByteArray::reserve() would free the old buffer unwiped, so the
 * bytes go to a new buffer and the old one is wiped before it is freed.
 */
inline void reserveWiped(QByteArray &b, int capacity)
{
    if (b.capacity() >= capacity) {
        return;
    }
    QByteArray bigger;
    bigger.reserve(capacity);
    bigger.append(b);
    wipe(b);
    b.swap(bigger);
}

#endif
