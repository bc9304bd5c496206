// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_DAEMONBENCH_H
#define VELTOSU_DAEMONBENCH_H

/*
 * What the benchmarks of veltosud share: a client's connection and reply,
 * and the start of a daemon that this process, its subreaper, collects.
 */

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace DaemonBench {

// Returns a connected socket to @p path, or -1.
inline int connectTo(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads up to and including a reply's newline; false on the end or an error.
inline bool readReply(int fd)
{
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        if (buf[n - 1] == '\n') {
            return true;
        }
    }
}

// The daemons that are children of this process, which is their subreaper.
inline std::vector<pid_t> daemonChildren()
{
    std::vector<pid_t> out;
    DIR *proc = opendir("/proc");
    while (const dirent *e = proc ? readdir(proc) : nullptr) {
        const pid_t pid = atoi(e->d_name);
        char path[64], stat[512] = {};
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        FILE *f = pid > 0 ? fopen(path, "r") : nullptr;
        if (!f) {
            continue;
        }
        const size_t n = fread(stat, 1, sizeof(stat) - 1, f);
        fclose(f);
        const char *close = strrchr(stat, ')');
        int ppid = 0;
        if (n > 0 && close && strstr(stat, "(veltosud)") && sscanf(close + 2, "%*c %d", &ppid) == 1
            && ppid == getpid()) {
            out.push_back(pid);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return out;
}

/*
 * Starts VELTOSUD_PATH for @p display in @p runtimeDir, without an X
 * authority and with its warnings about the missing X server thrown away;
 * @p fdLimit, unless 0, is the soft descriptor limit it starts with. The
 * caller must be a subreaper. Returns the pid of the one daemon the
 * starter left behind, or -1 with every daemon it left killed.
 */
inline pid_t startDaemon(const char *display, const std::string &runtimeDir, rlim_t fdLimit = 0)
{
    const pid_t starter = fork();
    if (starter == 0) {
        setenv("DISPLAY", display, 1);
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        unsetenv("XAUTHORITY");
        if (fdLimit > 0) {
            rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = fdLimit < rl.rlim_max ? fdLimit : rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (!freopen("/dev/null", "w", stderr)) {
            _exit(127);
        }
        execl(VELTOSUD_PATH, VELTOSUD_PATH, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(starter, &status, 0);
    const std::vector<pid_t> daemons = daemonChildren();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || daemons.size() != 1) {
        for (const pid_t d : daemons) {
            kill(d, SIGKILL);
            waitpid(d, nullptr, 0);
        }
        return -1;
    }
    return daemons.front();
}

}

#endif
