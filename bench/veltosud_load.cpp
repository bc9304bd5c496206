// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * veltosud under load and abuse, each figure printed with its goal and
 * PASS or FAIL:
 *   - 1100 concurrent clients, each answered;
 *   - 1000 clients that close before their reply: the daemon's descriptors
 *     are back to what they were, and it still answers;
 *   - one client that sends a byte a second beside 100 active ones, whose
 *     replies come within 10 ms (99th percentile) and never wait for it;
 *   - a 1 MB line without newline, and 10 MB of lines whose replies are
 *     never read: the connection is closed and the daemon's peak memory
 *     grows by a few MB at most;
 *   - 100000 SET keys with a 2 s timeout: the memory goes back down once
 *     they have expired, without any client activity.
 *
 * Usage: veltosud_load [SLOW_CLIENT_SECONDS]   (default 5)
 * The daemon runs without X in a private runtime directory, started with
 * the usual soft descriptor limit of 1024 (it raises its own), and is
 * stopped by its pid at the end, on a signal, and after 120 s at most.
 * Exits with 0 when every figure meets its goal, 1 otherwise.
 */

#include "daemonbench.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An unused display name: the daemon's socket path is built from it.
constexpr char loadDisplay[] = ":4748";

// The whole run ends after this long, whatever happens.
constexpr unsigned int overallLimitSeconds = 120;

std::string g_dir, g_runDir, g_sock;
volatile pid_t g_daemon = 0;
bool g_allPassed = true;
int g_idleFds = 0; // the daemon's descriptors without clients
long g_peakRssKb = 0; // the daemon's largest VmRSS seen during a flood

// Stops the daemon by its pid and removes the directory; safe in a signal
// handler (the paths are made before any handler is installed).
void cleanUp()
{
    if (g_daemon > 0) {
        kill(g_daemon, SIGKILL);
        waitpid(g_daemon, nullptr, 0);
        g_daemon = 0;
    }
    if (!g_dir.empty()) {
        unlink(g_sock.c_str());
        rmdir(g_runDir.c_str());
        rmdir(g_dir.c_str());
    }
}

void onSignal(int)
{
    cleanUp();
    _exit(1);
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "veltosud_load: %s\n", what);
    cleanUp();
    exit(1);
}

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void verdict(const char *what, double figure, const char *unit, bool pass, const char *goal)
{
    printf("%-44s %12.1f %-4s %s (goal: %s)\n", what, figure, unit, pass ? "PASS" : "FAIL", goal);
    fflush(stdout);
    g_allPassed = g_allPassed && pass;
}

int connectDaemon()
{
    return DaemonBench::connectTo(g_sock);
}

bool sendAll(int fd, const std::string &s)
{
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

bool ping(int fd)
{
    return sendAll(fd, "PING\n") && DaemonBench::readReply(fd);
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM).
long statusKb(pid_t pid, const char *field)
{
    char path[64], line[256];
    snprintf(path, sizeof(path), "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    long kb = -1;
    while (f && fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, strlen(field)) == 0 && line[strlen(field)] == ':') {
            kb = atol(line + strlen(field) + 1);
        }
    }
    if (f) {
        fclose(f);
    }
    return kb;
}

int openFds(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd", int(pid));
    DIR *dir = opendir(path);
    int n = 0;
    while (dir && readdir(dir)) {
        ++n;
    }
    if (dir) {
        closedir(dir);
    }
    return n - 2;
}

// The daemon's descriptors once its start-up work (the X cookie, ssh
// connections left by an earlier daemon) is over: a PING answered, and
// the count unchanged for 300 ms (3 s at most).
int settledFds(pid_t pid)
{
    const int fd = connectDaemon();
    if (fd >= 0) {
        ping(fd);
        close(fd);
    }
    const auto start = Clock::now();
    int count = openFds(pid);
    auto since = Clock::now();
    while (msSince(since) < 300 && msSince(start) < 3000) {
        usleep(10000);
        const int now = openFds(pid);
        if (now != count) {
            count = now;
            since = Clock::now();
        }
    }
    return count;
}

// Prints what the descriptors of @p pid are, for a count that is off.
void showFds(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd", int(pid));
    DIR *dir = opendir(path);
    while (struct dirent *e = dir ? readdir(dir) : nullptr) {
        char link[PATH_MAX + 80], target[PATH_MAX] = {};
        snprintf(link, sizeof(link), "%s/%s", path, e->d_name);
        if (e->d_name[0] != '.' && readlink(link, target, sizeof(target) - 1) > 0) {
            printf("    fd %s -> %s\n", e->d_name, target);
        }
    }
    if (dir) {
        closedir(dir);
    }
}

// Whether the daemon has closed @p fd, waiting up to @p ms for it.
bool closedByDaemon(int fd, int ms)
{
    const auto start = Clock::now();
    char buf[4096];
    while (msSince(start) < ms) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                return true;
            }
        }
    }
    return false;
}

void startDaemon()
{
    // With the usual soft descriptor limit: the daemon raises its own.
    g_daemon = DaemonBench::startDaemon(loadDisplay, g_runDir, 1024);
    if (g_daemon <= 0) {
        g_daemon = 0;
        fail("veltosud did not start");
    }
}

void manyClients()
{
    constexpr int clients = 1100;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = connectDaemon();
        if (fd < 0) {
            break;
        }
        fds.push_back(fd);
    }
    int answered = 0;
    for (const int fd : fds) {
        answered += sendAll(fd, "PING\n");
    }
    // Every reply, read as they come.
    std::vector<pollfd> wait;
    for (const int fd : fds) {
        wait.push_back({fd, POLLIN, 0});
    }
    answered = 0;
    const auto start = Clock::now();
    for (int left = int(wait.size()); left > 0 && msSince(start) < 10000;) {
        if (poll(wait.data(), wait.size(), 100) <= 0) {
            continue;
        }
        for (pollfd &p : wait) {
            if (p.fd >= 0 && p.revents) {
                answered += DaemonBench::readReply(p.fd);
                p.fd = -1;
                --left;
            }
        }
    }
    for (const int fd : fds) {
        close(fd);
    }
    // The next case starts once the daemon has closed them all.
    while (openFds(g_daemon) > g_idleFds && msSince(start) < 15000) {
        usleep(10000);
    }
    verdict("1100 concurrent clients: answered", answered, "", answered == clients, "1100");
}

void clientsThatLeave()
{
    constexpr int clients = 1000;
    const int before = g_idleFds;
    for (int i = 0; i < clients; ++i) {
        const int fd = connectDaemon();
        if (fd >= 0) {
            sendAll(fd, i % 2 ? "PING\n" : "GET \"nothing\"\n");
            close(fd);
        }
    }
    const auto start = Clock::now();
    while (openFds(g_daemon) > before && msSince(start) < 5000) {
        usleep(10000);
    }
    const int left = openFds(g_daemon) - before;
    if (left != 0) {
        showFds(g_daemon);
    }
    const int fd = connectDaemon();
    const bool answers = fd >= 0 && ping(fd);
    if (fd >= 0) {
        close(fd);
    }
    verdict("1000 clients gone before reply: fds kept", left, "", left == 0 && answers, "0, and a PING answered");
}

void slowClientBesideActive(int seconds)
{
    constexpr int active = 100;
    const int slow = connectDaemon();
    std::vector<int> fds;
    for (int i = 0; i < active; ++i) {
        fds.push_back(connectDaemon());
    }
    if (slow < 0 || std::count(fds.begin(), fds.end(), -1) > 0) {
        fail("no connection for the slow client's case");
    }
    // The slow client's line, one byte a second.
    std::thread trickle([&] {
        const std::string line = "PING\n";
        for (int i = 0; i < seconds; ++i) {
            sendAll(slow, line.substr(size_t(i) % line.size(), 1));
            sleep(1);
        }
    });
    // The active clients: each sends a PING every 10 ms or so and times its reply.
    std::vector<double> latencies;
    const auto start = Clock::now();
    bool lost = false;
    while (msSince(start) < seconds * 1000.0 && !lost) {
        for (const int fd : fds) {
            const auto t = Clock::now();
            lost = lost || !ping(fd);
            latencies.push_back(msSince(t));
        }
        usleep(10000);
    }
    trickle.join();
    for (const int fd : fds) {
        close(fd);
    }
    close(slow);
    std::sort(latencies.begin(), latencies.end());
    const double worst = latencies.empty() ? 1e9 : latencies.back();
    printf("%-44s %12zu\n", "  replies timed", latencies.size());
    printf("%-44s %12.3f ms\n", "  median reply", latencies.empty() ? 0 : latencies[latencies.size() / 2]);
    const double p99 = latencies.empty() ? 1e9 : latencies[latencies.size() * 99 / 100];
    // A loop that waited for the slow client would hold every reply for up
    // to its byte a second; one late reply alone is the machine's scheduling.
    verdict("slow client beside 100 active: 99th percentile", p99, "ms", !lost && p99 <= 10.0, "at most 10 ms");
    verdict("  slowest reply", worst, "ms", !lost && worst < 500.0, "under 500 ms, never the slow client's second");
}

// Sends @p total bytes made by @p chunk over one connection, never reading.
// Returns whether the daemon closed the connection.
bool flood(const std::string &chunk, size_t total)
{
    const int fd = connectDaemon();
    if (fd < 0) {
        fail("no connection for the flood");
    }
    bool closed = false;
    const auto start = Clock::now();
    for (size_t sent = 0; sent < total && !closed && msSince(start) < 10000;) {
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
        const ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        g_peakRssKb = std::max(g_peakRssKb, statusKb(g_daemon, "VmRSS"));
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno != EAGAIN) {
            closed = true;
        }
    }
    if (!closed) {
        shutdown(fd, SHUT_WR);
        closed = closedByDaemon(fd, 3000);
    }
    close(fd);
    return closed;
}

void floods()
{
    const long before = g_peakRssKb = statusKb(g_daemon, "VmRSS");
    const bool longLine = flood(std::string(64 * 1024, 'a'), 1024 * 1024);
    std::string lines;
    while (lines.size() < 64 * 1024) {
        lines += "PING\n";
    }
    const bool manyLines = flood(lines, 10 * 1024 * 1024);
    const double grew = double(g_peakRssKb - before) / 1024.0;
    const int fd = connectDaemon();
    const bool answers = fd >= 0 && ping(fd);
    if (fd >= 0) {
        close(fd);
    }
    verdict("1 MB line without newline: closed (1 = yes)", longLine, "", longLine, "closed");
    verdict("10 MB of lines, replies unread: closed", manyLines, "", manyLines, "closed");
    verdict("  peak memory growth during both", grew, "MB", grew < 4.0 && answers, "under 4 MB, daemon answers");
}

void expiringKeys()
{
    constexpr int keys = 100000;
    const long before = statusKb(g_daemon, "VmRSS");
    const int fd = connectDaemon();
    if (fd < 0) {
        fail("no connection for the keys");
    }
    // Sent in batches, their replies read before the next batch.
    constexpr int batch = 1000;
    int stored = 0;
    for (int i = 0; i < keys; i += batch) {
        std::string out;
        for (int j = i; j < i + batch; ++j) {
            out += "SET \"key-" + std::to_string(j) + "\" \"a value of some forty bytes, number " + std::to_string(j)
                + "\" 2 \"load\"\n";
        }
        if (!sendAll(fd, out)) {
            break;
        }
        int replies = 0;
        char buf[4096];
        while (replies < batch) {
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            replies += int(std::count(buf, buf + n, '\n'));
        }
        stored += replies;
    }
    close(fd);
    const long full = statusKb(g_daemon, "VmRSS");
    // Down again once they expired, while no client talks to the daemon.
    const auto start = Clock::now();
    while (statusKb(g_daemon, "VmRSS") > before + 2048 && msSince(start) < 8000) {
        usleep(50000);
    }
    const long after = statusKb(g_daemon, "VmRSS");
    printf("%-44s %12d\n", "100000 SET keys: stored", stored);
    printf("%-44s %12.1f MB\n", "  memory before", before / 1024.0);
    printf("%-44s %12.1f MB\n", "  memory with the keys", full / 1024.0);
    verdict("  memory after they expired", after / 1024.0, "MB", stored == keys && after <= before + 2048,
            "within 2 MB of before");
}

}

int main(int argc, char *argv[])
{
    const int slowSeconds = argc > 1 ? atoi(argv[1]) : 5;
    if (slowSeconds <= 0 || slowSeconds > 60) {
        fprintf(stderr, "usage: %s [SLOW_CLIENT_SECONDS]   (1 to 60; default 5)\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Our own share of descriptors: 1100 clients and a few more.
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 1200) {
        fprintf(stderr, "veltosud_load: the hard descriptor limit %lu is below 1200\n", (unsigned long)rl.rlim_max);
        return 1;
    }

    char dirTemplate[] = "/tmp/veltosud-load-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = dirTemplate;
    g_runDir = g_dir + "/run";
    g_sock = g_runDir + "/veltosud_" + loadDisplay;
    mkdir(g_runDir.c_str(), 0700);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGHUP, onSignal);
    signal(SIGALRM, onSignal);
    alarm(overallLimitSeconds);

    startDaemon();
    g_idleFds = settledFds(g_daemon);
    manyClients();
    clientsThatLeave();
    slowClientBesideActive(slowSeconds);
    floods();
    expiringKeys();
    printf("%s\n", g_allPassed ? "all goals met" : "SOME GOALS MISSED");
    cleanUp();
    return g_allPassed ? 0 : 1;
}
