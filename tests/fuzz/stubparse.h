// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_FUZZ_STUBPARSE_H
#define VELTOSU_FUZZ_STUBPARSE_H

/*
 * The stub program's conversation alone (talk(), its line reader and
 * dequote()), compiled into the fuzz targets: nothing is run. Its messages
 * go to /dev/null, so that a run of millions of inputs stays readable.
 */

#include <stdio.h>

static FILE *stubMessages()
{
    static FILE *null = fopen("/dev/null", "w");
    return null;
}

#define VELTOSU_STUB_PARSE_ONLY
#undef stderr
#define stderr stubMessages()
#include "../../src/veltosu_stub.cpp"
#undef stderr
#define stderr stderr

#include <cstdlib>

#include <sys/mman.h>

// A descriptor that reads @p data and then ends, as the stub's terminal would.
inline int inputOf(const void *data, size_t size)
{
    const int fd = memfd_create("stub-input", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0) {
        abort();
    }
    return fd;
}

inline void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

#endif
