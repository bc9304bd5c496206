// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * Round trips per second of veltosud against a minimal echo server on a
 * Unix socket, side by side: PING, and SET/GET alternating, from 1, 10 and
 * 100 concurrent clients. Each client sends one request and waits for its
 * one-line reply before it sends the next; the echo server answers the
 * same requests with the same bytes, which is the most any server on
 * this machine's Unix sockets can do. The ratio daemon/echo is the figure
 * to watch (goal: at least 0.7).
 *
 * Usage: veltosud_bench [SECONDS_PER_CASE]   (default 2)
 * The daemon runs without X in a private runtime directory and is stopped
 * with STOP at the end; the echo server is stopped by its pid.
 */

#include "daemonbench.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Concurrent clients of each case.
const int clientCounts[] = {1, 10, 100};

// The echo server reads and writes back at most this much at a time.
constexpr size_t echoChunk = 4096;

// An unused display name: the daemon's socket path is built from it.
constexpr char benchDisplay[] = ":4747";

// What the benchmark made, so that every way out can take it away again.
std::string g_dir, g_runDir, g_echoSock, g_daemonSock;
volatile pid_t g_echo = 0;
volatile pid_t g_daemon = 0;

// Stops the servers by their pids and removes the directory; safe in a
// signal handler (the paths are made before any handler is installed).
void cleanUp()
{
    if (g_daemon > 0) {
        kill(g_daemon, SIGKILL);
    }
    if (g_echo > 0) {
        kill(g_echo, SIGKILL);
    }
    if (!g_dir.empty()) {
        unlink(g_echoSock.c_str());
        unlink(g_daemonSock.c_str()); // a daemon ended by SIGKILL leaves it
        rmdir(g_runDir.c_str());
        rmdir(g_dir.c_str());
    }
}

[[noreturn]] void fail()
{
    cleanUp();
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    exit(1);
}

void onSignal(int)
{
    cleanUp();
    _exit(1);
}

// Sends @p request and reads up to and including its reply's newline.
bool roundTrip(int fd, const std::string &request)
{
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())
        && DaemonBench::readReply(fd);
}

// The echo server: one poll loop, every byte read is written back.
[[noreturn]] void runEchoServer(int listenFd)
{
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    char buf[echoChunk];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0 || send(fds[i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) {
                close(fds[i].fd);
                fds[i].fd = -fds[i].fd - 1; // ignored by poll from now on
            }
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
    }
}

pid_t startEchoServer(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 128) < 0) {
        perror("echo server");
        fail();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        runEchoServer(fd);
    }
    close(fd);
    return pid;
}

pid_t startDaemon(const std::string &runtimeDir)
{
    const pid_t daemon = DaemonBench::startDaemon(benchDisplay, runtimeDir);
    if (daemon < 0) {
        fprintf(stderr, "veltosud did not start\n");
        fail();
    }
    return daemon;
}

struct Workload {
    const char *name;
    // The requests of client number i, sent in turn.
    std::vector<std::string> (*requests)(int i);
};

std::vector<std::string> pingRequests(int)
{
    return {"PING\n"};
}

std::vector<std::string> setGetRequests(int i)
{
    const std::string key = "\"key-" + std::to_string(i) + "\"";
    return {"SET " + key + " \"a value of client " + std::to_string(i) + "\" 0 \"bench\"\n", "GET " + key + "\n"};
}

const Workload workloads[] = {{"PING", pingRequests}, {"SET/GET", setGetRequests}};

// Round trips per second of @p clients clients against the server at @p path.
double measure(const std::string &path, const Workload &w, int clients, double seconds)
{
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<int> connected{0};
    std::vector<long> counts(size_t(clients), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const std::vector<std::string> requests = w.requests(i);
            const int fd = DaemonBench::connectTo(path);
            if (fd < 0) {
                fprintf(stderr, "a client could not connect to %s\n", path.c_str());
                failed = true;
            }
            ++connected;
            while (!go) {
                std::this_thread::yield();
            }
            long n = 0;
            for (size_t r = 0; fd >= 0 && !stop; r = (r + 1) % requests.size()) {
                if (!roundTrip(fd, requests[r])) {
                    fprintf(stderr, "a round trip to %s failed\n", path.c_str());
                    failed = true;
                    break;
                }
                ++n;
            }
            counts[size_t(i)] = n;
            if (fd >= 0) {
                close(fd);
            }
        });
    }
    while (connected < clients) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        fail(); // a client that counts nothing would make the figure wrong
    }
    long total = 0;
    for (const long c : counts) {
        total += c;
    }
    return double(total) / elapsed;
}

}

int main(int argc, char *argv[])
{
    const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    if (seconds <= 0) {
        fprintf(stderr, "usage: %s [SECONDS_PER_CASE]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    char dirTemplate[] = "/tmp/veltosud-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = dirTemplate;
    g_runDir = g_dir + "/run";
    g_echoSock = g_dir + "/echo.sock";
    const std::string runtimeDir = g_runDir;
    mkdir(runtimeDir.c_str(), 0700);

    const std::string echoPath = g_echoSock;
    const std::string daemonPath = g_daemonSock = runtimeDir + "/veltosud_" + benchDisplay;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGHUP, onSignal);
    const pid_t echo = g_echo = startEchoServer(echoPath);
    const pid_t daemon = g_daemon = startDaemon(runtimeDir);

    printf("%-8s %8s %14s %14s %7s\n", "request", "clients", "echo rt/s", "veltosud rt/s", "ratio");
    double worst = 1e9;
    for (const Workload &w : workloads) {
        for (const int clients : clientCounts) {
            const double e = measure(echoPath, w, clients, seconds);
            const double d = measure(daemonPath, w, clients, seconds);
            const double ratio = e > 0 ? d / e : 0;
            worst = ratio < worst ? ratio : worst;
            printf("%-8s %8d %14.0f %14.0f %7.2f\n", w.name, clients, e, d, ratio);
            fflush(stdout);
        }
    }
    printf("lowest ratio %.2f (goal: at least 0.70)\n", worst);

    const int fd = DaemonBench::connectTo(daemonPath);
    if (fd < 0 || !roundTrip(fd, "STOP\n")) {
        kill(daemon, SIGKILL);
    }
    if (fd >= 0) {
        close(fd);
    }
    waitpid(daemon, nullptr, 0);
    g_daemon = 0;
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    g_echo = 0;
    cleanUp();
    return 0;
}
