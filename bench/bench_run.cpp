// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// One run of the library, for veltosu_bench, which times it from outside
// as a whole process beside pty_driver.
//
//   veltosu_bench_run su|sudo|doas TARGET [OPTIONS]   (the configured super-user command)
//   veltosu_bench_run ssh HOST USER [OPTIONS]
//   veltosu_bench_run exec RUNS [OPTIONS]    median of PtyProcess::exec() of /bin/true, in us
//   veltosu_bench_run construct RUNS         median of making an SuProcess, in us
//   veltosu_bench_run stub RUNS STUB [--env N]  median of a whole run of the stub
//                                            program STUB started directly, in us
//
// Options: --command LINE (default "true"), --env N (N more environment
// entries for the command). The password, if any, is the first line of
// standard input. The exit status is the run's result; the medians go to
// standard output.

#include "ptyprocess.h"
#include "sshprocess.h"
#include "stubprocess.h"
#include "suprocess.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace VeltoSu;

namespace {

using Clock = std::chrono::steady_clock;

QList<QByteArray> benchEnvironment(int entries)
{
    QList<QByteArray> env;
    for (int i = 0; i < entries; ++i) {
        env << "VELTOSU_BENCH_" + QByteArray::number(i) + "=a value of some thirty bytes";
    }
    return env;
}

// The stub program on a terminal of its own, as su and doas start it once
// they have the password, but without them: what the stub's conversation
// and its run of the command cost.
class DirectStub : public StubProcess
{
public:
    int run(const QByteArray &stub)
    {
        if (exec(stub, {"-"}) < 0) {
            return -1;
        }
        return converseStub(0) == 0 ? waitForChild() : -1;
    }
};

long long microseconds(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

long long median(std::vector<long long> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int usage()
{
    std::fprintf(stderr,
                 "usage: veltosu_bench_run su|sudo|doas TARGET [--command LINE] [--env N] <PASSWORD_FILE\n"
                 "       veltosu_bench_run ssh HOST USER [--command LINE] [--env N] <PASSWORD_FILE\n"
                 "       veltosu_bench_run exec RUNS [--env N]\n"
                 "       veltosu_bench_run construct RUNS\n"
                 "       veltosu_bench_run stub RUNS STUB [--env N]\n");
    return 125;
}

}

int main(int argc, char **argv)
{
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    const bool ssh = mode == "ssh";
    int positional = ssh || mode == "stub" ? 2 : 1;
    if (argc < 2 + positional) {
        return usage();
    }

    QByteArray command = "true";
    int entries = 0;
    for (int i = 2 + positional; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--command") && i + 1 < argc) {
            command = argv[++i];
        } else if (!std::strcmp(argv[i], "--env") && i + 1 < argc) {
            entries = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    if (!qEnvironmentVariableIsSet("VELTOSU_BENCH_VERBOSE")) {
        QLoggingCategory::setFilterRules(QStringLiteral("zorv.veltosu*=false"));
    }
    const QList<QByteArray> env = benchEnvironment(entries);

    if (mode == "stub") {
        const struct passwd *pw = ::getpwuid(::getuid());
        if (!pw) {
            return 125;
        }
        std::vector<long long> times;
        for (int i = 0, runs = std::max(1, std::atoi(argv[2])); i < runs; ++i) {
            DirectStub stub;
            stub.setUser(pw->pw_name);
            stub.setCommand(command);
            stub.setEnvironment(env);
            const Clock::time_point start = Clock::now();
            if (stub.run(argv[3]) != 0) {
                return 1;
            }
            times.push_back(microseconds(Clock::now() - start));
        }
        std::printf("%lld\n", median(times));
        return 0;
    }
    if (mode == "exec" || mode == "construct") {
        const int runs = std::max(1, std::atoi(argv[2]));
        std::vector<long long> times;
        for (int i = 0; i < runs; ++i) {
            if (mode == "construct") {
                const Clock::time_point start = Clock::now();
                SuProcess su("root", command);
                times.push_back(microseconds(Clock::now() - start));
                continue;
            }
            PtyProcess p;
            p.setEnvironment(env);
            const Clock::time_point start = Clock::now();
            if (p.exec("/bin/true", {}) < 0) {
                return 1;
            }
            times.push_back(microseconds(Clock::now() - start));
            if (p.waitForChild() != 0) {
                return 1;
            }
        }
        std::printf("%lld\n", median(times));
        return 0;
    }

    static char password[1024];
    const bool havePassword = std::fgets(password, sizeof(password), stdin) != nullptr;
    password[std::strcspn(password, "\n")] = '\0';

    if (ssh) {
        SshProcess p(argv[2], argv[3], command);
        p.setEnvironment(env);
        p.setTerminal(true);
        return p.exec(havePassword ? password : nullptr);
    }
    if (mode != "su" && mode != "sudo" && mode != "doas") {
        return usage();
    }
    SuProcess p(argv[2], command);
    if (p.superUserCommand() != QLatin1String(mode.c_str())) {
        std::fprintf(stderr, "veltosu_bench_run: the configured super-user command is %s, not %s\n",
                     qPrintable(p.superUserCommand()), mode.c_str());
        return 125;
    }
    p.setEnvironment(env);
    p.setTerminal(true);
    return p.exec(havePassword ? password : nullptr);
}
