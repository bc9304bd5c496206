// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_EINTR_H
#define VELTOSU_COMMON_EINTR_H

#include <cerrno>

// Retries a system call that a signal interrupted; the one place that does so.
#define EINTR_LOOP(var, cmd)                                                                                           \
    do {                                                                                                               \
        var = cmd;                                                                                                     \
    } while (var == -1 && errno == EINTR)

#endif
