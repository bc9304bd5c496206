// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// How fast the library gets a command run through the real su, sudo, doas
// and ssh, beside the least a program must do for it (pty_driver), plus
// what the library costs while the command runs and what environment
// entries and the display's credentials cost. See bench/README.md.
//
// Runs as the test user of tests/peers/setup.sh (bench/peer-bench.sh puts
// it there), with pty_driver, veltosu_bench_run and veltosu beside it.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Args = std::vector<std::string>;

std::string tmpDir;
std::string helperDir;
int runs = 15;
bool showSpread = false; // --spread

void removeTmpDir()
{
    if (tmpDir.empty()) {
        return;
    }
    const std::string rm = "rm -rf '" + tmpDir + "'"; // made by mkdtemp(): no quote in it
    if (std::system(rm.c_str()) != 0) {
        std::fprintf(stderr, "veltosu_bench: could not remove %s\n", tmpDir.c_str());
    }
    tmpDir.clear();
}

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "veltosu_bench: %s\n", why.c_str());
    removeTmpDir();
    std::exit(1);
}

double now()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::map<std::string, std::string> readPeers()
{
    const char *env = std::getenv("VELTOSU_PEERS_CONF");
    const std::string path = env && *env ? env : "/etc/veltosu-peers/peers.conf";
    std::ifstream in(path);
    if (!in) {
        die("cannot read " + path + ": run tests/peers/setup.sh --yes as root, and this through bench/peer-bench.sh");
    }
    std::map<std::string, std::string> conf;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#') {
            conf[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    for (const char *key : {"user2", "password1", "password2", "root_password", "ssh_host", "stub_pty"}) {
        if (conf[key].empty()) {
            die(path + " has no " + key);
        }
    }
    return conf;
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path);
    out << content;
    if (!out) {
        die("cannot write " + path);
    }
}

// A configuration home whose global file names @p command and the stub.
std::string configHome(const std::string &command, const std::string &stub)
{
    const std::string dir = tmpDir + "/config-" + command;
    ::mkdir(dir.c_str(), 0700);
    writeFile(dir + "/veltoglobals",
              "[super-user-command]\nsuper-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    return dir;
}

// What a child gets: our environment with @p set (NAME=value) put in and
// the names of @p unset taken out.
std::vector<std::string> childEnvironment(const Args &set, const Args &unset = {})
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = std::find(unset.begin(), unset.end(), name) != unset.end();
        for (const std::string &s : set) {
            drop = drop || s.substr(0, s.find('=')) == name;
        }
        if (!drop) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

struct Job {
    Args argv;
    std::vector<std::string> env;
    std::string password; // first line of its standard input
};

std::vector<char *> pointers(const std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (const std::string &s : v) {
        p.push_back(const_cast<char *>(s.c_str()));
    }
    p.push_back(nullptr);
    return p;
}

// Starts @p job with its password on a pipe, its output going to
// /dev/null and its messages to a file of our own.
pid_t start(const Job &job, const std::string &stdoutPath = "/dev/null")
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) < 0) {
        die(std::string("pipe: ") + std::strerror(errno));
    }
    const std::vector<char *> argv = pointers(job.argv);
    const std::vector<char *> envp = pointers(job.env);
    const std::string errPath = tmpDir + "/stderr";
    const pid_t pid = ::fork();
    if (pid < 0) {
        die(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) {
            _exit(125);
        }
        ::dup2(pipeFds[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(125);
    }
    ::close(pipeFds[0]);
    const std::string line = job.password + "\n";
    if (job.password.empty() || ::write(pipeFds[1], line.data(), line.size()) != ssize_t(line.size())) {
        // no password, or the child ended at once: it says why itself
    }
    ::close(pipeFds[1]);
    return pid;
}

int finish(pid_t pid)
{
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string lastMessages()
{
    std::ifstream in(tmpDir + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The seconds that @p job takes; a failed run ends the benchmark.
double timed(const Job &job)
{
    const double t0 = now();
    const int status = finish(start(job));
    const double t = now() - t0;
    if (status != 0) {
        die("exit status " + std::to_string(status) + " from " + job.argv[0] + " " +
            (job.argv.size() > 1 ? job.argv[1] : "") + ":\n" + lastMessages());
    }
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The medians of two jobs run by turns, and the ratio of their times turn
// by turn: b's run over a's in the same turn.
struct Pair {
    double first = 0;  // median seconds of a
    double second = 0; // and of b
    double turnRatio = 0; // the median of the turns' ratios
    double turnLow = 0;   // and where it lies with 95% confidence
    double turnHigh = 0;
};

// The median of @p v and the order statistics around it that hold it with
// 95% confidence, whatever the distribution (n/2 -+ 0.98 sqrt(n)).
void medianWithin(std::vector<double> v, double *mid, double *low, double *high)
{
    std::sort(v.begin(), v.end());
    const double n = double(v.size());
    const double reach = 0.98 * std::sqrt(n);
    *mid = median(v);
    *low = v[size_t(std::max(0.0, std::floor(n / 2 - reach)))];
    *high = v[size_t(std::min(n - 1, std::ceil(n / 2 + reach)))];
}

// Median seconds of @p a and of @p b in @p count runs each, taken by turns
// (which one goes first alternates), after one run of each that is not
// counted. Drift of the machine's speed over the seconds of a bench moves
// both runs of a turn alike, so the turns' ratios vary much less than the
// two medians do.
Pair interleaved(const Job &a, const Job &b, int count = runs)
{
    timed(a);
    timed(b);
    std::vector<double> ta, tb, ratios;
    for (int i = 0; i < count; ++i) {
        if (i % 2) {
            tb.push_back(timed(b));
            ta.push_back(timed(a));
        } else {
            ta.push_back(timed(a));
            tb.push_back(timed(b));
        }
        ratios.push_back(tb.back() / ta.back());
    }
    Pair p;
    p.first = median(ta);
    p.second = median(tb);
    medianWithin(ratios, &p.turnRatio, &p.turnLow, &p.turnHigh);
    if (showSpread) {
        std::sort(ta.begin(), ta.end());
        std::sort(tb.begin(), tb.end());
        auto at = [](const std::vector<double> &v, double q) { return v[size_t(q * double(v.size() - 1))] * 1e3; };
        std::printf("  %-30s", "  min, quartiles, max");
        for (const std::vector<double> *v : {&ta, &tb}) {
            std::printf("  %.1f %.1f %.1f %.1f %.1f", at(*v, 0), at(*v, 0.25), at(*v, 0.5), at(*v, 0.75), at(*v, 1));
        }
        std::printf("\n");
    }
    return p;
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// The ratio of the medians, which the goal is set for, and under it the
// steadier ratio turn by turn with its 95% interval.
void printRow(const char *what, const Pair &t, double goal)
{
    const double ratio = t.second / t.first;
    std::printf("  %-30s %9.1f %9.1f %8.2f  <= %-5.2f %s\n", what, t.first * 1e3, t.second * 1e3, ratio, goal,
                verdict(ratio <= goal));
    std::printf("  %-30s %19s %8.2f  (%.2f-%.2f)\n", "  turn by turn", "", t.turnRatio, t.turnLow, t.turnHigh);
    std::fflush(stdout);
}

std::string helper(const char *name)
{
    const std::string path = helperDir + "/" + name;
    if (::access(path.c_str(), X_OK) != 0) {
        die("no " + path + ": it must lie beside veltosu_bench");
    }
    return path;
}

// The process ids whose parent is @p pid, and theirs, and so on.
std::vector<pid_t> descendants(pid_t pid)
{
    std::map<pid_t, pid_t> parent;
    DIR *proc = ::opendir("/proc");
    while (struct dirent *e = proc ? ::readdir(proc) : nullptr) {
        const pid_t p = std::atoi(e->d_name);
        if (p <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = s.rfind(')');
        if (close != std::string::npos) {
            char state;
            pid_t pp = 0;
            if (std::sscanf(s.c_str() + close + 1, " %c %d", &state, &pp) == 2) {
                parent[p] = pp;
            }
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    for (const auto &entry : parent) {
        for (pid_t up = entry.second; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == pid) {
                found.push_back(entry.first);
                break;
            }
        }
    }
    return found;
}

bool runsSleep(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.compare(0, 6, std::string("sleep\0", 6)) == 0;
}

// Context switches of every thread of @p pid: the times it was woken or
// preempted.
long long contextSwitches(pid_t pid)
{
    long long sum = 0;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(taskDir.c_str());
    while (struct dirent *e = dir ? ::readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(taskDir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                sum += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
    }
    if (dir) {
        ::closedir(dir);
    }
    return sum;
}

// Processor time of @p pid in seconds, to the nanosecond (the clock ticks
// of /proc/PID/stat are too coarse for a fraction of a millisecond).
double processorTime(pid_t pid)
{
    clockid_t clock;
    struct timespec ts;
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) {
        die("cannot read the processor time of the library's process");
    }
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The library's process while its command sleeps 5 s without output.
void idle(const Job &job)
{
    const double window = 3.0;
    const pid_t pid = start(job);
    // Measure only once the command runs: the conversation is over then.
    const double t0 = now();
    for (;;) {
        const std::vector<pid_t> below = descendants(pid);
        if (std::any_of(below.begin(), below.end(), runsSleep)) {
            break;
        }
        if (now() - t0 > 1.5) {
            ::kill(pid, SIGTERM);
            finish(pid);
            die("the command did not start within 1.5 s:\n" + lastMessages());
        }
        ::usleep(5000);
    }
    ::usleep(100000); // the stub's last answer and the start of waitForChild()
    const long long switches0 = contextSwitches(pid);
    const double cpu0 = processorTime(pid);
    const double w0 = now();
    ::usleep(useconds_t(window * 1e6));
    const long long switches1 = contextSwitches(pid);
    const double cpu1 = processorTime(pid);
    const double seconds = now() - w0;
    const int status = finish(pid);
    if (status != 0) {
        die("exit status " + std::to_string(status) + " from the idle run:\n" + lastMessages());
    }
    const double wakeups = (switches1 - switches0) / seconds;
    const double cpuMs = (cpu1 - cpu0) * 1e3 / seconds;
    std::printf("  %-30s %9s %9s %8.1f  <= 1     %s\n", "wake-ups per second", "", "", wakeups,
                verdict(wakeups <= 1));
    std::printf("  %-30s %9s %9s %8.3f  <  0.5   %s\n", "processor time, ms per second", "", "", cpuMs,
                verdict(cpuMs < 0.5));
}

// The median that a run of veltosu_bench_run in one of its timing modes prints.
double printedMicroseconds(const Job &job)
{
    const std::string out = tmpDir + "/stdout";
    const int status = finish(start(job, out));
    if (status != 0) {
        die(job.argv[1] + " run failed:\n" + lastMessages());
    }
    std::ifstream in(out);
    double us = -1;
    if (!(in >> us)) {
        die("no figure from the " + job.argv[1] + " run");
    }
    return us;
}

// An X authority file with one entry for display :@p display, made by xauth.
std::string xauthority(int display)
{
    const std::string file = tmpDir + "/Xauthority";
    const Job add{{"/usr/bin/xauth", "-f", file, "add", ":" + std::to_string(display), "MIT-MAGIC-COOKIE-1",
                   "00112233445566778899aabbccddeeff"},
                  childEnvironment({}), ""};
    if (::access(add.argv[0].c_str(), X_OK) != 0 || finish(start(add)) != 0) {
        return std::string();
    }
    return file;
}

void usage()
{
    std::fprintf(stderr, "usage: veltosu_bench [--runs N] [--spread]\n");
    std::exit(2);
}

}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--spread")) {
            showSpread = true;
        } else {
            usage();
        }
    }
    if (::geteuid() == 0) {
        die("run as the test user (bench/peer-bench.sh): root is never asked for a password");
    }

    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        die("cannot find my own directory");
    }
    self[n] = '\0';
    helperDir = std::string(self, std::strrchr(self, '/'));
    const std::string driver = helper("pty_driver");
    const std::string run = helper("veltosu_bench_run");
    const std::string cli = helper("veltosu");

    char tmpl[] = "/tmp/veltosu_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        die(std::string("mkdtemp: ") + std::strerror(errno));
    }
    tmpDir = tmpl;
    const std::string systemConfig = tmpDir + "/system";
    ::mkdir(systemConfig.c_str(), 0700);

    auto conf = readPeers();
    const std::string stub = conf["stub_pty"];
    // The library's runs get no display (as in the real-peer tests), and
    // their configuration from nowhere but their own file.
    auto env = [&](const std::string &command, Args more = {}) {
        more.push_back("XDG_CONFIG_HOME=" + configHome(command, stub));
        more.push_back("XDG_CONFIG_DIRS=" + systemConfig);
        more.push_back("WAYLAND_DISPLAY=veltosu-bench");
        return childEnvironment(more, {"DISPLAY", "XAUTHORITY"});
    };

    std::printf("veltosu_bench: medians of %d runs each (%d for the environment), taken by turns; times in ms\n",
                runs, 2 * runs);
    std::printf("  %-30s %9s %9s %8s  %s\n", "`true` as root through", "driver", "library", "ratio", "goal");
    const struct {
        const char *name;
        Args driverArgv;
        Args libraryArgv;
        std::string password;
        double goal;
    } routes[] = {
        {"sudo", {"/usr/bin/sudo", "-u", "root", "true"}, {run, "sudo", "root"}, conf["password1"], 1.15},
        {"su", {"/usr/bin/su", "root", "-c", "true"}, {run, "su", "root"}, conf["root_password"], 1.15},
        {"doas", {"/usr/bin/doas", "-u", "root", "true"}, {run, "doas", "root"}, conf["password1"], 1.15},
        {"ssh (to user2, password)",
         {"/usr/bin/ssh", "-l", conf["user2"], "-o", "StrictHostKeyChecking=accept-new", conf["ssh_host"], "true"},
         {run, "ssh", conf["ssh_host"], conf["user2"]},
         conf["password2"],
         1.05},
    };
    for (const auto &r : routes) {
        const std::string command = r.libraryArgv[1] == "ssh" ? "sudo" : r.libraryArgv[1];
        Args driverArgv{driver};
        driverArgv.insert(driverArgv.end(), r.driverArgv.begin(), r.driverArgv.end());
        const auto t = interleaved({driverArgv, env(command), r.password}, {r.libraryArgv, env(command), r.password});
        printRow(r.name, t, r.goal);
    }

    {
        const Job bare{{driver, "/usr/bin/sudo", "-u", "root", "true"}, env("sudo"), conf["password1"]};
        const Job viaCli{{driver, cli, "--", "true"}, env("sudo"), conf["password1"]};
        std::printf("  %-30s %9s %9s\n", "", "driver", "CLI");
        const auto t = interleaved(bare, viaCli);
        printRow("veltosu -- true (sudo)", t, 1.25);
    }

    std::printf("  %-30s\n", "library (sudo), command sleeps 5 s");
    idle({{run, "sudo", "root", "--command", "sleep 5"}, env("sudo"), conf["password1"]});

    std::printf("  %-30s %9s %9s %8s\n", "1000 environment entries", "without", "with", "added");
    {
        const Job without{{run, "sudo", "root"}, env("sudo"), conf["password1"]};
        const Job with{{run, "sudo", "root", "--env", "1000"}, env("sudo"), conf["password1"]};
        // A difference of a few milliseconds between runs that differ by
        // more than that from one to the next: twice the runs.
        const auto t = interleaved(without, with, 2 * runs);
        const double added = (t.second - t.first) * 1e3;
        std::printf("  %-30s %9.1f %9.1f %+8.1f\n", "library, `true` through sudo", t.first * 1e3, t.second * 1e3,
                    added);
        // Two shares of that are not the library's: what sudo itself makes
        // of 1000 more entries in its environment (the library gives them
        // to it as well as to the stub), and what the shell that runs the
        // command does with them at its start.
        Args entries;
        for (int i = 0; i < 1000; ++i) {
            entries.push_back("VELTOSU_BENCH_" + std::to_string(i) + "=a value of some thirty bytes");
        }
        const Args sudoTrue{driver, "/usr/bin/sudo", "-u", "root", "true"};
        const auto d = interleaved({sudoTrue, env("sudo"), conf["password1"]},
                                   {sudoTrue, env("sudo", entries), conf["password1"]}, 2 * runs);
        const double sudoShare = (d.second - d.first) * 1e3;
        std::printf("  %-30s %9.1f %9.1f %+8.1f\n", "driver, sudo's own share", d.first * 1e3, d.second * 1e3,
                    sudoShare);
        const Args shTrue{"/bin/sh", "-c", "true"};
        const auto sh = interleaved({shTrue, env("sudo"), ""}, {shTrue, env("sudo", entries), ""}, 2 * runs);
        const double shellShare = (sh.second - sh.first) * 1e3;
        std::printf("  %-30s %9.1f %9.1f %+8.1f\n", "/bin/sh -c true, the shell's", sh.first * 1e3,
                    sh.second * 1e3, shellShare);
        // The library's own share, timed inside one process and so free of
        // sudo's spread: the stub program started directly on the terminal
        // (as su and doas start it), given the list and running `true`, less
        // the shell's share within it.
        // By turns, as everywhere: seven processes each way, the median of
        // their medians.
        std::vector<double> without0, with1;
        const std::string stubRuns = std::to_string(std::max(runs / 2, 9));
        for (int i = 0; i < 7; ++i) {
            without0.push_back(printedMicroseconds({{run, "stub", stubRuns, stub}, env("sudo"), ""}));
            with1.push_back(printedMicroseconds({{run, "stub", stubRuns, stub, "--env", "1000"}, env("sudo"), ""}));
        }
        const double direct0 = median(without0);
        const double direct1 = median(with1);
        std::printf("  %-30s %9.1f %9.1f %+8.1f\n", "the stub run directly", direct0 / 1e3, direct1 / 1e3,
                    (direct1 - direct0) / 1e3);
        const double own = (direct1 - direct0) / 1e3 - shellShare;
        std::printf("  %-30s %9s %9s %+8.1f  <  3     %s\n", "the library's own share", "", "", own, verdict(own < 3));
        const std::string execRuns = std::to_string(std::max(runs, 21));
        const double us0 = printedMicroseconds({{run, "exec", execRuns}, env("sudo"), ""});
        const double us1 = printedMicroseconds({{run, "exec", execRuns, "--env", "1000"}, env("sudo"), ""});
        std::printf("  %-30s %9.2f %9.2f %+8.2f\n", "PtyProcess::exec() alone", us0 / 1e3, us1 / 1e3,
                    (us1 - us0) / 1e3);
    }

    std::printf("  %-30s %9s %9s %8s\n", "making an SuProcess", "no X", "X, xauth", "added");
    {
        const std::string constructRuns = std::to_string(std::max(runs, 21));
        const double plain = printedMicroseconds({{run, "construct", constructRuns}, env("sudo"), ""});
        const int display = 73;
        const std::string file = xauthority(display);
        if (file.empty()) {
            std::printf("  %-30s %9.2f   (no /usr/bin/xauth to make an authority file with)\n", "", plain / 1e3);
        } else {
            const double x = printedMicroseconds(
                {{run, "construct", constructRuns},
                 childEnvironment({"XDG_CONFIG_HOME=" + configHome("sudo", stub), "XDG_CONFIG_DIRS=" + systemConfig,
                                   "DISPLAY=:" + std::to_string(display), "XAUTHORITY=" + file}),
                 ""});
            std::printf("  %-30s %9.2f %9.2f %+8.2f\n", "", plain / 1e3, x / 1e3, (x - plain) / 1e3);
        }
    }

    removeTmpDir();
    return 0;
}
