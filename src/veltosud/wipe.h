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

#endif
