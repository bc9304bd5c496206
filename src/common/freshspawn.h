// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_FRESHSPAWN_H
#define VELTOSU_COMMON_FRESHSPAWN_H

#include <spawn.h>
#include <sys/types.h>

/*
 * Starts @p program with posix_spawn() (posix_spawnp(), along the PATH of
 * this process, with @p searchPath), which is safe in a threaded program,
 * with its signals as in a fresh process: every disposition at its default
 * and none blocked, whatever this process ignores or blocks. Returns
 * posix_spawn()'s result: 0, or an error number.
 */
int spawnFresh(pid_t *pid, const char *program, bool searchPath, const posix_spawn_file_actions_t *actions,
               char *const argv[], char *const envp[]);

#endif
