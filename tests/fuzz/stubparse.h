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

// The input as a stream the stub can read, as from its terminal.
inline FILE *streamOf(const void *data, size_t size)
{
    return size ? fmemopen(const_cast<void *>(data), size, "r") : fopen("/dev/null", "r");
}

inline void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

#endif
