// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// How often PtyProcess::waitForChild() wakes, and how much processor time it
// takes, while its child sleeps without writing anything.

#include "ptyprocess.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

// The processor time of this thread in nanoseconds, exact where the kernel
// keeps scheduler statistics (getrusage() counts in whole ticks).
double threadCpuNs()
{
    if (std::FILE *f = std::fopen("/proc/thread-self/schedstat", "r")) {
        unsigned long long ns = 0;
        const int n = std::fscanf(f, "%llu", &ns);
        std::fclose(f);
        if (n == 1) {
            return double(ns);
        }
    }
    struct rusage ru;
    ::getrusage(RUSAGE_THREAD, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e9 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e3;
}

}

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (seconds < 1) {
        std::fprintf(stderr, "usage: idle_wakeups [seconds, default 5]\n");
        return 2;
    }
    VeltoSu::PtyProcess proc;
    if (proc.exec("sleep", {QByteArray::number(seconds)}) < 0) {
        std::fprintf(stderr, "idle_wakeups: cannot start sleep\n");
        return 1;
    }
    struct rusage before, after;
    ::getrusage(RUSAGE_THREAD, &before);
    const double cpuBefore = threadCpuNs();
    QElapsedTimer timer;
    timer.start();
    const int status = proc.waitForChild();
    const double wall = timer.nsecsElapsed() / 1e9;
    const double cpuNs = threadCpuNs() - cpuBefore;
    ::getrusage(RUSAGE_THREAD, &after);

    const long wakeups = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
    std::printf("waitForChild over %.2f s (status %d): %.1f wake-ups/s, %.3f ms cpu/s\n", wall, status,
                wakeups / wall, cpuNs / 1e6 / wall);
    return 0;
}
