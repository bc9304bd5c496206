// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// Relay throughput of PtyProcess::waitForChild() in terminal mode, beside the
// bare limit of the same pseudo-terminal, and the processor time that
// waitForChild() spends while its child is silent.
//
// Both sides start the same writer child through PtyProcess::exec(), so the
// terminal, its modes and the child are the same; only the reader differs:
// waitForChild() on one side, a minimal blocking read/write loop on the
// other. Everything read goes to /dev/null; the figures go to stderr.

#include "ptyprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using VeltoSu::PtyProcess;

namespace {

constexpr double megabyte = 1000.0 * 1000.0;

struct Sample {
    double seconds = 0;
    double cpuSeconds = 0; // user + system of this process, children excluded
    long long bytes = -1; // what reached standard output; -1 when unknown
    bool ok = false;
};

double wallClock()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processorTime()
{
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Bytes this process has passed to write() so far, or -1 where the kernel
// does not tell.
long long bytesWritten()
{
    // The thread's own figure: the process's one also counts children it has reaped.
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/io", int(::getpid()));
    FILE *io = ::fopen(path, "re");
    if (!io) {
        return -1;
    }
    long long value = -1;
    char line[128];
    while (::fgets(line, sizeof(line), io)) {
        if (::sscanf(line, "wchar: %lld", &value) == 1) {
            break;
        }
    }
    ::fclose(io);
    return value;
}

// The machine's processor time so far, summed over all processors, in
// seconds: what was busy, and what the hypervisor gave to others while this
// machine wanted it (steal). Both -1 where the kernel does not tell.
struct MachineTime {
    double busy = -1;
    double steal = -1;
};

MachineTime machineTime()
{
    MachineTime t;
    FILE *stat = ::fopen("/proc/stat", "re");
    if (!stat) {
        return t;
    }
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
    const int n = ::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                           &iowait, &irq, &softirq, &steal);
    ::fclose(stat);
    if (n == 8) {
        const double tick = ::sysconf(_SC_CLK_TCK);
        t.busy = (user + nice + system + irq + softirq) / tick;
        t.steal = steal / tick;
    }
    return t;
}

// Processor time of this process and of the children it has collected.
double ownAndChildrenTime()
{
    struct rusage ru;
    ::getrusage(RUSAGE_CHILDREN, &ru);
    const double children = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec
        + ru.ru_stime.tv_usec / 1e6;
    return processorTime() + children;
}

// Sends descriptor 1 to /dev/null while it lives.
class StdoutToNull
{
public:
    StdoutToNull()
    {
        ::fflush(stdout);
        m_saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~StdoutToNull()
    {
        ::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }

private:
    int m_saved;
};

QList<QByteArray> writerArgs(long long bytes)
{
    return {QByteArray::number(bytes)};
}

Sample relayRun(long long bytes)
{
    Sample s;
    PtyProcess proc;
    proc.setTerminal(true);
    StdoutToNull toNull;
    const long long written0 = bytesWritten();
    const double cpu0 = processorTime();
    const double t0 = wallClock();
    if (proc.exec(PTY_WRITER_PATH, writerArgs(bytes)) < 0) {
        return s;
    }
    const int status = proc.waitForChild();
    s.seconds = wallClock() - t0;
    s.cpuSeconds = processorTime() - cpu0;
    const long long written1 = bytesWritten();
    if (written0 >= 0 && written1 >= 0) {
        s.bytes = written1 - written0;
    }
    s.ok = status == 0;
    return s;
}

Sample bareRun(long long bytes)
{
    Sample s;
    PtyProcess proc; // only to start the child on the same kind of terminal
    StdoutToNull toNull;
    const double cpu0 = processorTime();
    const double t0 = wallClock();
    if (proc.exec(PTY_WRITER_PATH, writerArgs(bytes)) < 0) {
        return s;
    }
    const int master = proc.fd();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
    static char buf[32768];
    long long total = 0;
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // EIO once the child has closed the terminal
        }
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(1, buf + off, n - off);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return s;
            }
            off += w;
        }
        total += n;
    }
    int status;
    pid_t ret;
    do {
        ret = ::waitpid(proc.pid(), &status, 0);
    } while (ret < 0 && errno == EINTR);
    s.seconds = wallClock() - t0;
    s.cpuSeconds = processorTime() - cpu0;
    s.bytes = total;
    s.ok = ret == proc.pid() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

template<typename Get>
double median(const std::vector<Sample> &samples, Get get)
{
    std::vector<double> v;
    for (const Sample &s : samples) {
        v.push_back(get(s));
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double throughput(const Sample &s, long long bytes)
{
    return bytes / megabyte / s.seconds;
}

void printSide(const char *name, const std::vector<Sample> &samples, long long bytes)
{
    std::fprintf(stderr, "%-22s %8.1f MB/s  cpu %5.3f s  runs:", name,
                 median(samples, [bytes](const Sample &s) { return throughput(s, bytes); }),
                 median(samples, [](const Sample &s) { return s.cpuSeconds; }));
    for (const Sample &s : samples) {
        std::fprintf(stderr, " %.1f", throughput(s, bytes));
    }
    std::fprintf(stderr, "\n");
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Compares the relay throughput of PtyProcess::waitForChild() in terminal mode with a bare "
        "read/write loop on the same pseudo-terminal, and measures its processor time while the child is idle."));
    parser.addHelpOption();
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Timed runs per side."),
                                        QStringLiteral("n"), QStringLiteral("7"));
    const QCommandLineOption megabytesOption(QStringLiteral("megabytes"),
                                             QStringLiteral("Megabytes (10^6 bytes) the child writes per run."),
                                             QStringLiteral("n"), QStringLiteral("200"));
    const QCommandLineOption idleOption(QStringLiteral("idle-seconds"),
                                        QStringLiteral("Seconds the idle child sleeps (0 skips it)."),
                                        QStringLiteral("n"), QStringLiteral("5"));
    parser.addOptions({runsOption, megabytesOption, idleOption});
    parser.process(app);

    bool okRuns, okMegabytes, okIdle;
    const int runs = parser.value(runsOption).toInt(&okRuns);
    const int megabytes = parser.value(megabytesOption).toInt(&okMegabytes);
    const int idleSeconds = parser.value(idleOption).toInt(&okIdle);
    if (!okRuns || runs < 1 || !okMegabytes || megabytes < 1 || !okIdle || idleSeconds < 0) {
        std::fprintf(stderr, "pty_relay: --runs and --megabytes take a positive number, --idle-seconds one of 0 or more\n");
        return 2;
    }
    const long long bytes = static_cast<long long>(megabytes * megabyte);

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::fprintf(stderr, "pty_relay: %d MB through the pseudo-terminal, median of %d interleaved runs per side\n",
                 megabytes, runs);
    std::fprintf(stderr, "machine: %ld cores online, load average %.2f %.2f %.2f\n",
                 ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);

    std::vector<Sample> bare, relay;
    bool failed = false;
    const MachineTime machine0 = machineTime();
    const double own0 = ownAndChildrenTime();
    const double wall0 = wallClock();
    for (int i = 0; i < runs; ++i) {
        // Alternate which side goes first, so that neither always meets a
        // terminal and caches left warm (or cold) by the other.
        if (i % 2 == 0) {
            bare.push_back(bareRun(bytes));
            relay.push_back(relayRun(bytes));
        } else {
            relay.push_back(relayRun(bytes));
            bare.push_back(bareRun(bytes));
        }
        if (!bare.back().ok || !relay.back().ok) {
            std::fprintf(stderr, "pty_relay: run %d failed (the writer did not exit with 0)\n", i + 1);
            failed = true;
        }
        if (bare.back().bytes != bytes) {
            std::fprintf(stderr, "pty_relay: run %d: the bare loop got %lld of %lld bytes\n", i + 1,
                         bare.back().bytes, bytes);
        }
        if (relay.back().bytes >= 0 && relay.back().bytes != bytes) {
            std::fprintf(stderr, "pty_relay: run %d: waitForChild relayed %lld of %lld bytes\n", i + 1,
                         relay.back().bytes, bytes);
        }
    }
    const MachineTime machine1 = machineTime();
    const double own = ownAndChildrenTime() - own0;
    const double wall = wallClock() - wall0;
    if (failed) {
        return 1;
    }
    if (machine0.busy >= 0 && machine1.busy >= 0) {
        // Kernel workers that move the bytes count as others here.
        std::fprintf(stderr,
                     "during the runs: others kept %.1f cores busy on average (kernel workers included), "
                     "steal %.1f%%\n",
                     (machine1.busy - machine0.busy - own) / wall,
                     100 * (machine1.steal - machine0.steal) / (wall * ::sysconf(_SC_NPROCESSORS_ONLN)));
    }

    printSide("bare pty read/write", bare, bytes);
    printSide("waitForChild relay", relay, bytes);
    const double bareRate = median(bare, [bytes](const Sample &s) { return throughput(s, bytes); });
    const double relayRate = median(relay, [bytes](const Sample &s) { return throughput(s, bytes); });
    std::fprintf(stderr, "ratio relay/bare       %8.3f  (goal >= 0.9)\n", relayRate / bareRate);

    if (idleSeconds > 0) {
        PtyProcess proc;
        proc.setTerminal(true);
        StdoutToNull toNull;
        if (proc.exec("sleep", {QByteArray::number(idleSeconds)}) < 0) {
            return 1;
        }
        const double cpu0 = processorTime();
        const double t0 = wallClock();
        const int status = proc.waitForChild();
        const double cpu = processorTime() - cpu0;
        const double wall = wallClock() - t0;
        std::fprintf(stderr, "idle waitForChild      %8.1f ms cpu (user+system) over %.2f s, child status %d\n",
                     cpu * 1000, wall, status);
    }
    return 0;
}
