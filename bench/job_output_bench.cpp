// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// One VeltoSu::Job of `head -c BYTES /dev/zero` as root, its output read as
// it comes and thrown away; fails unless all of it came and the command
// exited with 0. Timed from outside by channel_bench.sh, beside
// `sudo head -c BYTES /dev/zero | cat`.
//
//   job_output_bench BYTES

#include "job.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

using VeltoSu::Job;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 bytes = argc > 1 ? std::atoll(argv[1]) : 0;
    if (bytes <= 0) {
        std::fprintf(stderr, "usage: job_output_bench BYTES\n");
        return 2;
    }
    Job job;
    job.setProgram("head");
    job.setArguments({"-c", QByteArray::number(bytes), "/dev/zero"});
    qint64 got = 0;
    QObject::connect(&job, &Job::readyReadStandardOutput, [&] { got += job.readAllStandardOutput().size(); });
    QObject::connect(&job, &Job::passwordRequested, [&] {
        std::fprintf(stderr, "job_output_bench: a password was asked for; sudo's timestamp is not valid\n");
        std::exit(1);
    });
    QObject::connect(&job, &Job::finished, [&](int status) {
        got += job.readAllStandardOutput().size();
        if (status != 0 || got != bytes) {
            std::fprintf(stderr, "job_output_bench: status %d, %lld of %lld bytes\n", status, got, bytes);
            std::exit(1);
        }
        app.quit();
    });
    QObject::connect(&job, &Job::failed, [&] {
        std::fprintf(stderr, "job_output_bench: %s\n", qPrintable(job.errorString()));
        std::exit(1);
    });
    job.start();
    return app.exec();
}
