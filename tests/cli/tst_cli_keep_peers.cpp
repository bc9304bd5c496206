// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// veltosu --keep, -k and --host against the real sudo, su, doas and ssh,
// run as the test user of tests/peers/setup.sh on a private X server.
#include "clirun.h"
#include "daemonharness.h"
#include "peers.h"
#include "ptyprocess.h"
#include "testutil.h"
#include "veltosuclient.h"
#include "xvfb.h"

#include <QRandomGenerator>
#include <QTest>

#include <memory>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>

using namespace VeltoSu;

class CliKeepPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void keptPassword_data();
    void keptPassword();
    void validateThenNothingAsked_data();
    void validateThenNothingAsked();
    void refusedKeptPassword();
    void hostWithoutKeep();
    void keptRunSharesTheConnection();

private:
    using Result = CliRun::Result;
    // Runs the CLI on a terminal, answering each password prompt with the
    // next of @p answers (none left: the run is ended).
    Result run(const QList<QByteArray> &args, QList<QByteArray> answers = {}) const;
    // Sets the configuration of the current row of keptPassword_data(), puts
    // its target options into @p options and returns the password asked.
    QByteArray usePeer(QList<QByteArray> *options);
    // Changes the password of user5 with passwd, reached through su.
    bool changePassword(const QByteArray &from, const QByteArray &to) const;

    PeersConfig m_peers;
    XvfbServer m_x;
    std::unique_ptr<DaemonTest::Daemon> m_daemon; // the runtime directory, and stopping what the CLI started
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
    QByteArray m_changedPassword; // user5's password while a test has changed it
};

void CliKeepPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user");
    QVERIFY2(m_x.start(), qPrintable(m_x.error()));
}

void CliKeepPeersTest::init()
{
    m_daemon = std::make_unique<DaemonTest::Daemon>();
    m_config = std::make_unique<TestUtil::ConfigSandbox>();
}

void CliKeepPeersTest::cleanup()
{
    // run-as-peer.sh puts it back too, however the test ends.
    if (!m_changedPassword.isEmpty() && changePassword(m_changedPassword, m_peers.password5)) {
        m_changedPassword.clear();
    }
    m_daemon.reset(); // stops the daemon by its pid, and with it what it runs
    m_config.reset();
}

CliKeepPeersTest::Result CliKeepPeersTest::run(const QList<QByteArray> &args, QList<QByteArray> answers) const
{
    PtyProcess p;
    p.setEnvironment({"DISPLAY=" + m_x.displayName().toLocal8Bit(),
                      "XAUTHORITY=" + QFile::encodeName(m_x.clientAuthFile()),
                      "XDG_RUNTIME_DIR=" + QFile::encodeName(m_daemon->runtimeDir()),
                      "VELTOSUD_PROGRAM=" VELTOSUD_PATH});
    if (p.exec(CLI_PATH, args) < 0) {
        return Result();
    }
    return CliRun::converse(p, answers, CliRun::EndTheRun);
}

QByteArray CliKeepPeersTest::usePeer(QList<QByteArray> *options)
{
    QFETCH(QByteArray, command);
    QFETCH(QList<QByteArray>, target);
    QFETCH(QByteArray, whose);

    *options = target;
    for (QByteArray &word : *options) {
        word = word == "user2" ? m_peers.user2 : word == "host" ? m_peers.ssh_host : word;
    }
    m_config->setSuperUserConfig("super-user-command=" + (command == "ssh" ? QByteArray("sudo") : command)
                                 + "\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    return whose == "user1" ? m_peers.password1 : m_peers.password2;
}

bool CliKeepPeersTest::changePassword(const QByteArray &from, const QByteArray &to) const
{
    PtyProcess p;
    if (p.exec("su", {m_peers.user5, "-c", "passwd"}) < 0) {
        return false;
    }
    // su's password, then passwd's current one and the new one twice.
    QList<QByteArray> answers{from, from, to, to};
    for (;;) {
        const QByteArray line = p.readLine(true);
        if (line.isNull()) {
            break;
        }
        if (line.endsWith(": ") && !answers.isEmpty()) {
            p.waitSlave();
            p.writeLine(answers.takeFirst(), true);
        }
    }
    return p.waitForChild() == 0 && answers.isEmpty();
}

void CliKeepPeersTest::keptPassword_data()
{
    QTest::addColumn<QByteArray>("command"); // the super-user command, or "ssh"
    QTest::addColumn<QList<QByteArray>>("target"); // the options that say where the command runs
    QTest::addColumn<QByteArray>("whose"); // whose password: "user1" or "user2"

    QTest::newRow("sudo") << QByteArray("sudo") << QList<QByteArray>{"-u", "root"} << QByteArray("user1");
    QTest::newRow("doas") << QByteArray("doas") << QList<QByteArray>{"-u", "root"} << QByteArray("user1");
    QTest::newRow("su to another user") << QByteArray("su") << QList<QByteArray>{"-u", "user2"} << QByteArray("user2");
    QTest::newRow("ssh") << QByteArray("ssh") << QList<QByteArray>{"--host", "host", "-u", "user2"}
                         << QByteArray("user2");
}

void CliKeepPeersTest::keptPassword()
{
    QFETCH(QByteArray, command);
    QList<QByteArray> target;
    const QByteArray password = usePeer(&target);
    const QList<QByteArray> keep = QList<QByteArray>{"--keep"} + target + QList<QByteArray>{"-c", "echo ran; exit 3"};

    // A wrong password is not kept: the next run asks again.
    Result r = run(keep, {"wrong-1", "wrong-2", "wrong-3"});
    QVERIFY2(r.status == 126 && r.output.contains("veltosu: wrong password\n"), r.output.constData());

    r = run(keep, {password});
    QVERIFY2(r.status == 3 && r.prompts == 1 && r.output.contains("ran\n"), r.output.constData());

    r = run(keep);
    QVERIFY2(r.status == 3 && r.prompts == 0, "the second run within the timeout asked for the password");
    QVERIFY2(r.output.contains("ran\n"), r.output.constData());

    QList<QByteArray> forget{"-k"};
    if (command == "ssh") {
        forget << "--host" << m_peers.ssh_host;
    }
    QCOMPARE(run(forget).status, 0);
    r = run(keep, {password});
    QVERIFY2(r.status == 3 && r.prompts == 1, "after -k the password must be asked for again");

    // After the timeout the password is asked for again.
    r = run(forget + QList<QByteArray>{"--keep=1"} + target + QList<QByteArray>{"-c", "true"}, {password});
    QVERIFY2(r.status == 0 && r.prompts == 1, r.output.constData());
    TestUtil::EnvGuard display("DISPLAY", m_x.displayName().toLocal8Bit());
    TestUtil::EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(m_daemon->runtimeDir()));
    VeltosuClient client;
    const int at = target.indexOf("--host");
    client.setHost(at < 0 ? QByteArray() : target.at(at + 1));
    const QByteArray user = target.at(target.indexOf("-u") + 1);
    QVERIFY2(DaemonTest::waitFor([&] { return client.exec("true", user) == 0 && client.exitCode() == VeltosuClient::ExecNoPassword; }, 5000),
             "the password outlived its timeout");
    r = run(keep, {password});
    QVERIFY2(r.status == 3 && r.prompts == 1, r.output.constData());
}

void CliKeepPeersTest::validateThenNothingAsked_data()
{
    keptPassword_data();
}

/*
 * -v asks for the password (again after a wrong one), has it kept and runs
 * nothing; a run with --keep then asks nothing, and after -K it asks
 * again. -n with -v asks nothing: 119 while none is kept.
 */
void CliKeepPeersTest::validateThenNothingAsked()
{
    QFETCH(QByteArray, command);
    QList<QByteArray> target;
    const QByteArray password = usePeer(&target);
    const QList<QByteArray> keep = QList<QByteArray>{"--keep"} + target + QList<QByteArray>{"-c", "echo ran; exit 3"};
    const QList<QByteArray> validate = QList<QByteArray>{"-v"} + target;

    Result r = run(QList<QByteArray>{"-n"} + validate);
    QVERIFY2(r.status == 119 && r.prompts == 0, r.output.constData());
    r = run(validate, {"wrong-1", password});
    QVERIFY2(r.status == 0 && r.prompts == 2, r.output.constData());
    QVERIFY2(r.output.contains("veltosu: wrong password, try again\n"), r.output.constData());
    r = run(keep);
    QVERIFY2(r.status == 3 && r.prompts == 0, "the run after -v asked for the password");
    QVERIFY2(r.output.contains("ran\n"), r.output.constData());

    QList<QByteArray> remove{"-K"};
    if (command == "ssh") {
        remove << "--host" << m_peers.ssh_host;
    }
    QCOMPARE(run(remove).status, 0);
    r = run(keep, {password});
    QVERIFY2(r.status == 3 && r.prompts == 1, "after -K the password must be asked for again");
}

// A kept password that was changed meanwhile is refused, reported as such,
// and forgotten: the daemon does not try it again.
void CliKeepPeersTest::refusedKeptPassword()
{
    if (m_peers.user5.isEmpty() || m_peers.password5.isEmpty()) {
        const char *why = "the real-peer set-up has no user5: run tests/peers/setup.sh --yes again";
        if (qEnvironmentVariable("CI") == QLatin1String("true")) {
            QFAIL(why);
        }
        QSKIP(why);
    }
    m_config->setSuperUserConfig("super-user-command=su\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    const QList<QByteArray> keep{"--keep", "-u", m_peers.user5, "-c", "echo ran; exit 3"};
    Result r = run(keep, {m_peers.password5});
    QVERIFY2(r.status == 3 && r.prompts == 1 && r.output.contains("ran\n"), r.output.constData());

    const QByteArray changed = "Changed" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    QVERIFY2(changePassword(m_peers.password5, changed), "passwd did not change the password");
    m_changedPassword = changed;

    r = run(keep); // ended at the prompt
    QVERIFY2(r.prompts == 1 && r.output.contains("veltosu: the kept password was refused\n"), r.output.constData());
    QVERIFY2(!r.output.contains("ran\n"), r.output.constData());

    r = run(keep, {changed});
    QVERIFY2(r.status == 3 && r.prompts == 1 && r.output.contains("ran\n"), r.output.constData());
    QVERIFY2(!r.output.contains("refused"), "the refused password was tried again");
    r = run(keep);
    QVERIFY2(r.status == 3 && r.prompts == 0, "the new password was not kept");
}

void CliKeepPeersTest::hostWithoutKeep()
{
    const QList<QByteArray> cmd{"--host", m_peers.ssh_host, "-u", m_peers.user2, "-c", "echo ran; exit 4"};
    Result r = run(cmd, {"wrong", m_peers.password2});
    QVERIFY2(r.status == 4 && r.prompts == 2, r.output.constData());
    QVERIFY2(r.output.contains("veltosu: wrong password, try again\n") && r.output.contains("ran\n"),
             r.output.constData());
    r = run(cmd, {m_peers.password2});
    QVERIFY2(r.status == 4 && r.prompts == 1, "without --keep nothing is kept");
}

namespace {

// The local ends of the established TCP connections to port @p port of this
// machine, as the kernel lists them.
QSet<QByteArray> connectionsTo(const QByteArray &port)
{
    const QByteArray hexPort = QByteArray::number(port.toUInt(), 16).toUpper().rightJustified(4, '0');
    QSet<QByteArray> out;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl, local address, remote address, state (01: established)
            if (fields.size() > 3 && fields.at(3) == "01" && fields.at(2).endsWith(':' + hexPort)) {
                out << fields.at(1);
            }
        }
    }
    return out;
}

// The processes of @p user whose command name is @p comm.
QList<pid_t> processesOf(const QByteArray &user, const QByteArray &comm)
{
    const passwd *pw = ::getpwnam(user.constData());
    QList<pid_t> out;
    for (const QString &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/%1/comm").arg(e));
        struct stat st;
        if (pw && e.toInt() > 0 && ::stat(QFile::encodeName(QStringLiteral("/proc/") + e).constData(), &st) == 0
            && st.st_uid == pw->pw_uid && f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == comm) {
            out << e.toInt();
        }
    }
    return out;
}

}

/*
 * A second kept run on the same host and user goes through the first one's
 * connection: it asks nothing and opens none; -k closes it.
 */
void CliKeepPeersTest::keptRunSharesTheConnection()
{
    m_config->setSuperUserConfig("super-user-command=sudo\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    const QList<QByteArray> keep{"--keep", "--host", m_peers.ssh_host, "-u", m_peers.user2, "-c", "echo ran; exit 3"};
    const QSet<QByteArray> before = connectionsTo(m_peers.ssh_port);

    Result r = run(keep, {m_peers.password2});
    QVERIFY2(r.status == 3 && r.prompts == 1 && r.output.contains("ran\n"), r.output.constData());
    const QSet<QByteArray> shared = connectionsTo(m_peers.ssh_port) - before;
    QCOMPARE(shared.size(), 1); // the master's, waiting for the next run

    r = run(keep);
    QVERIFY2(r.status == 3 && r.prompts == 0 && r.output.contains("ran\n"), r.output.constData());
    QCOMPARE(connectionsTo(m_peers.ssh_port) - before, shared);

    // A run that goes on through the connection when -k comes ends as it
    // would have; the connection goes after it.
    Result going;
    std::thread longRun([&] {
        going = run({"--keep", "--host", m_peers.ssh_host, "-u", m_peers.user2, "-c", "sleep 1; echo finished"});
    });
    QVERIFY(DaemonTest::waitFor([&] { return !processesOf(m_peers.user2, "sleep").isEmpty(); }));
    const Result forget = run({"-k", "--host", m_peers.ssh_host});
    longRun.join();
    QCOMPARE(forget.status, 0);
    QVERIFY2(going.status == 0 && going.prompts == 0 && going.output.contains("finished\n"), going.output.constData());
    QVERIFY2(DaemonTest::waitFor([&] { return (connectionsTo(m_peers.ssh_port) - before).isEmpty(); }, 3000),
             "-k left the shared connection open");
    r = run(keep, {m_peers.password2});
    QVERIFY2(r.status == 3 && r.prompts == 1, "after -k the password must be asked for again");
}

QTEST_GUILESS_MAIN(CliKeepPeersTest)
#include "tst_cli_keep_peers.moc"
