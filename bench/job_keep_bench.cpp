// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// Times VeltoSu::Job from start() to finished() for `true` through sudo
// with a password that the credential daemon keeps, against `sudo -n true`
// with a valid timestamp, by turns. Run by job_keep_bench.sh, which sets up
// sudo's timestamps and the daemon's directories; the password comes in
// $VELTOSU_BENCH_PASSWORD.
//
//   job_keep_bench [RUNS]

#include "job.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using VeltoSu::Job;

namespace {

[[noreturn]] void fail(const char *why)
{
    std::fprintf(stderr, "job_keep_bench: %s\n", why);
    std::exit(1);
}

// Runs sudo with @p args, the password on its standard input when asked
// for one; returns its exit status.
int sudo(std::vector<const char *> args, const QByteArray &input = QByteArray())
{
    int in[2];
    if (::pipe(in) < 0) {
        fail("no pipe");
    }
    args.insert(args.begin(), "sudo");
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    pid_t pid;
    if (posix_spawnp(&pid, "sudo", &actions, nullptr, const_cast<char **>(args.data()), environ) != 0) {
        fail("sudo cannot be started");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (!input.isEmpty() && ::write(in[1], input.constData(), size_t(input.size())) < 0 && errno != EPIPE) {
        fail("cannot write to sudo");
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One job of `true` as root with kept passwords, in microseconds from
// start() to finished(). A job that asks (nothing kept) gets @p password,
// or none: then the bench fails, as the kept password did not answer.
qint64 timeJob(const QByteArray &password)
{
    Job job;
    job.setProgram("true");
    job.setKeepPassword(600);
    bool ended = false;
    QObject::connect(&job, &Job::passwordRequested, [&] {
        if (password.isEmpty()) {
            fail("the job asked for a password: none was kept");
        }
        job.setPassword(password);
    });
    QObject::connect(&job, &Job::finished, [&](int status) {
        if (status != 0) {
            fail("true did not exit with 0");
        }
        ended = true;
    });
    QObject::connect(&job, &Job::failed, [&] {
        std::fprintf(stderr, "job_keep_bench: %s\n", qPrintable(job.errorString()));
        std::exit(1);
    });
    QElapsedTimer t;
    t.start();
    job.start();
    while (!ended) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return t.nsecsElapsed() / 1000;
}

// `sudo -n true`, in microseconds, with a fresh timestamp.
qint64 timeSudo(const QByteArray &password)
{
    sudo({"-K"});
    if (sudo({"-S", "-p", "", "-v"}, password + '\n') != 0) {
        fail("sudo -v did not take the password");
    }
    QElapsedTimer t;
    t.start();
    if (sudo({"-n", "true"}) != 0) {
        fail("sudo -n true failed: no valid timestamp");
    }
    return t.nsecsElapsed() / 1000;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN); // a sudo that does not read its input
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    const QByteArray password = qgetenv("VELTOSU_BENCH_PASSWORD");
    if (runs < 1 || password.isEmpty()) {
        fail("usage: VELTOSU_BENCH_PASSWORD=... job_keep_bench [RUNS]");
    }

    // The daemon keeps the password from now on; sudo's own timestamp is
    // dropped before each job, so that the kept password answers sudo.
    sudo({"-K"});
    timeJob(password);
    // By turns, which side goes first alternating: the job with the kept
    // password answering sudo, sudo with a valid timestamp, and for a
    // picture of the library's own share, the job while sudo's timestamp
    // is valid (sudo asks nothing then).
    std::vector<double> jobs, sudos, jobsNoAuth, ratios;
    for (int turn = -1; turn < runs; ++turn) {
        qint64 job = 0, plain = 0, noAuth = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side + turn) % 2 == 0) {
                sudo({"-K"});
                job = timeJob(QByteArray());
            } else {
                plain = timeSudo(password);
                noAuth = timeJob(QByteArray());
            }
        }
        if (turn < 0) {
            continue; // one uncounted turn of each
        }
        jobs.push_back(job / 1000.0);
        sudos.push_back(plain / 1000.0);
        jobsNoAuth.push_back(noAuth / 1000.0);
        ratios.push_back(double(job) / double(plain));
    }
    sudo({"-K"});
    const double j = median(jobs), s = median(sudos);
    std::printf("Job, kept password (start() to finished()):  %7.2f ms (median of %d)\n", j, runs);
    std::printf("sudo -n true, valid timestamp:               %7.2f ms (median of %d)\n", s, runs);
    std::printf("ratio of the medians:                        %7.2f (turn by turn: %.2f)\n", j / s, median(ratios));
    std::printf("Job while sudo's timestamp is valid:         %7.2f ms (no password needed)\n", median(jobsNoAuth));
    return 0;
}
