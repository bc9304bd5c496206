// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "freshspawn.h"

#include <csignal>

// Describes the child's signal state in a spawn attribute object, so this process's own
// dispositions and mask stay untouched.
int spawnFresh(pid_t *pid, const char *program, bool searchPath, const posix_spawn_file_actions_t *actions,
               char *const argv[], char *const envp[])
{
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    // Each set takes effect only through its flag below.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int err = searchPath ? ::posix_spawnp(pid, program, actions, &attr, argv, envp)
                               : ::posix_spawn(pid, program, actions, &attr, argv, envp);
    ::posix_spawnattr_destroy(&attr);
    // The error was returned, not left in errno, so the cleanup cannot overwrite it.
    return err;
}
