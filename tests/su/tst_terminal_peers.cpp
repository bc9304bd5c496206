// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// What a command run through each real peer can do to its caller's
// terminal: it tries TIOCSTI (pushing input as if typed) on its standard
// descriptors, on /dev/tty and on the caller's terminal opened by name.
// Run as the test user of tests/peers/setup.sh.

#include "peers.h"
#include "sshprocess.h"
#include "suprocess.h"
#include "testutil.h"

#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace VeltoSu;

namespace {

/*
 * The probe: pushes A, B and C into the terminals of its standard
 * descriptors, D into /dev/tty and E into the terminal named first; says
 * which of them the system allowed.
 */
QByteArray probe(const QByteArray &callerTerminal)
{
    // perl's ioctl() writes back into its argument: each gets a copy.
    return "perl -e '"
           "sub push_into { my ($fh, $c) = @_; my $arg = $c; print \"pushed $c\\n\" if ioctl($fh, 0x5412, $arg) }"
           " my $i = 0; for my $f (*STDIN, *STDOUT, *STDERR) { push_into($f, substr(\"ABC\", $i++, 1)) }"
           " if (open(my $t, \"+<\", \"/dev/tty\")) { print \"opened D\\n\"; push_into($t, \"D\") }"
           " if (open(my $t, \"+<\", $ARGV[0])) { print \"opened E\\n\"; push_into($t, \"E\") }"
           "' "
        + callerTerminal;
}

/** A terminal of the caller's: a forked caller takes it as its controlling terminal. */
class CallerTerminal
{
public:
    CallerTerminal()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            return;
        }
        m_name = ::ptsname(m_master);
        m_slave = ::open(m_name.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios tio;
        // Raw, so that a pushed byte counts as input at once, without a newline.
        if (m_slave >= 0 && ::tcgetattr(m_slave, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_slave, TCSANOW, &tio);
        }
    }
    ~CallerTerminal()
    {
        if (m_slave >= 0) {
            ::close(m_slave);
        }
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    bool isValid() const { return m_slave >= 0; }
    QByteArray name() const { return m_name; }

    // Runs @p run in a child of ours that has this terminal as its controlling
    // terminal and standard descriptors; returns its status, and its output.
    int runAsCaller(const std::function<int()> &run, QByteArray *output)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int fd = ::open(m_name.constData(), O_RDWR);
            if (fd < 0 || ::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
                _exit(120);
            }
            const int status = run();
            std::fflush(stdout);
            _exit(status & 0xff);
        }
        int status = -1;
        for (;;) {
            struct pollfd p = {m_master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = ::read(m_master, buf, sizeof(buf));
                if (n > 0) {
                    output->append(buf, int(n));
                    continue;
                }
            }
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                break;
            }
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What waits to be read as typed input: what was pushed into it.
    QByteArray pendingInput() const
    {
        QByteArray input;
        int n = 0;
        if (::ioctl(m_slave, FIONREAD, &n) == 0 && n > 0) {
            input.resize(n);
            input.resize(int(qMax<ssize_t>(0, ::read(m_slave, input.data(), size_t(n)))));
        }
        return input;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QByteArray m_name;
};

}

class TerminalPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void nothingReachesTheCallersTerminal_data();
    void nothingReachesTheCallersTerminal();

private:
    PeersConfig m_peers;
};

void TerminalPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user");
    qunsetenv("DISPLAY");
}

void TerminalPeersTest::nothingReachesTheCallersTerminal_data()
{
    QTest::addColumn<QByteArray>("command"); // su, sudo, doas or ssh
    QTest::addColumn<QByteArray>("stub");

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    QTest::newRow("su to root") << QByteArray("su") << peers.stub_pty;
    QTest::newRow("sudo, own terminal") << QByteArray("sudo") << peers.stub_pty;
    QTest::newRow("sudo, no terminal of its own") << QByteArray("sudo") << peers.stub_nopty;
    QTest::newRow("doas") << QByteArray("doas") << peers.stub_pty;
    QTest::newRow("ssh, as ourselves") << QByteArray("ssh") << QByteArray();
}

void TerminalPeersTest::nothingReachesTheCallersTerminal()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);

    TestUtil::ConfigSandbox config;
    CallerTerminal tty;
    QVERIFY(tty.isValid());
    QByteArray output;
    int status = -1;
    if (command == "ssh") {
        status = tty.runAsCaller(
            [&] {
                SshProcess ssh(m_peers.ssh_host, m_peers.user1, "id -un; " + probe(tty.name()) + "; exit 5");
                ssh.setTerminal(true);
                return ssh.exec(nullptr, 0);
            },
            &output);
    } else {
        config.setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
        const QByteArray password = command == "su" ? m_peers.root_password : m_peers.password1;
        status = tty.runAsCaller(
            [&] {
                SuProcess su("root", "id -un; " + probe(tty.name()) + "; exit 5");
                su.setTerminal(true); // the command's output goes to ours
                QByteArray buffer = password;
                return su.exec(buffer.data());
            },
            &output);
    }
    QCOMPARE(status, 5);
    // It runs in a session of its own, without a controlling terminal.
    QVERIFY2(!output.contains("opened D"), output.constData());

    // What it pushes into its own descriptors' terminal (as root it may)
    // stays there. Root may also open any terminal by name and push into it
    // (CAP_SYS_ADMIN): no one can stop that; nothing that the command was
    // given or inherited leads there.
    const QByteArray pending = tty.pendingInput();
    for (const char c : QByteArray("ABCD")) {
        QVERIFY2(!pending.contains(c), qPrintable(QStringLiteral("pushed %1 reached the caller: %2")
                                                       .arg(QString(QLatin1Char(c)), QString::fromLatin1(pending))));
    }
    if (command == "ssh") {
        QVERIFY2(!pending.contains('E'), "the command pushed into its caller's terminal by name");
    }
}

QTEST_GUILESS_MAIN(TerminalPeersTest)
#include "tst_terminal_peers.moc"
