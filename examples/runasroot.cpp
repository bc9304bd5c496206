// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// Runs a command as root without blocking the event loop: asks for the
// password on the terminal only when one is needed, prints the output as it
// comes and exits with the command's status.
//
//     runasroot ls -l /root

#include <VeltoSu/job.h>

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

// Reads the answer with echo off, unless the peer shows it (a one-time code
// that the far side asks for in the open).
static QByteArray askPassword(const QByteArray &prompt, bool echo)
{
    std::fputs(prompt.isEmpty() ? "Password: " : prompt.constData(), stderr);
    struct termios saved, quiet;
    const bool tty = !echo && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        quiet = saved;
        quiet.c_lflag &= ~ECHO;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const QByteArray password = QTextStream(stdin).readLine().toLocal8Bit();
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (!echo) {
        std::fputs("\n", stderr); // the terminal showed none
    }
    return password;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: runasroot PROGRAM [ARGUMENT...]\n");
        return 2;
    }

    VeltoSu::Job job;
    // Each argument reaches the program as it is: no quoting to get wrong.
    job.setProgram(argv[1]);
    QList<QByteArray> arguments;
    for (int i = 2; i < argc; ++i) {
        arguments << argv[i];
    }
    job.setArguments(arguments);
    QObject::connect(&job, &VeltoSu::Job::passwordRequested, [&job](const QByteArray &prompt, bool previousFailed) {
        if (previousFailed) {
            std::fputs("Sorry, try again.\n", stderr);
        }
        job.setPassword(askPassword(prompt, job.passwordRequest().echo()));
    });
    QObject::connect(&job, &VeltoSu::Job::readyReadStandardOutput, [&job] {
        const QByteArray output = job.readAllStandardOutput();
        std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
        std::fflush(stdout);
    });
    QObject::connect(&job, &VeltoSu::Job::finished, &app, &QCoreApplication::exit);
    QObject::connect(&job, &VeltoSu::Job::failed, [&job] {
        std::fprintf(stderr, "runasroot: %s\n", qPrintable(job.errorString()));
        QCoreApplication::exit(125);
    });
    job.start();
    return app.exec();
}
