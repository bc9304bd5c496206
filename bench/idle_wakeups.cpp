// How often PtyProcess::waitForChild() wakes, and how much processor time it
// takes, while its child sleeps without writing anything.

#include "ptyprocess.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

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
    QElapsedTimer timer;
    timer.start();
    const int status = proc.waitForChild();
    const double wall = timer.nsecsElapsed() / 1e9;
    ::getrusage(RUSAGE_THREAD, &after);

    const long wakeups = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
    auto us = [](const struct timeval &tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
    const double cpuUs = us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
    std::printf("waitForChild over %.2f s (status %d): %.1f wake-ups/s, %.3f ms cpu/s\n", wall, status,
                wakeups / wall, cpuUs / 1000.0 / wall);
    return 0;
}
