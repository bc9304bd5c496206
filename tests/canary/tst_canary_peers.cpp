// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The secret canary through the real sudo, su, doas and ssh, through the CLI
// with its password typed on a terminal, and through a password kept by the
// daemon: the test users' passwords, the X cookie of a private X server and
// a value kept by the daemon are in no command line or environment that we
// can read, no log message at any level, no file left in /tmp or the
// runtime folder, and no stub X authority file is left. The password is not
// in a core of the process that held the conversation, once it is over.
// Run as the test user of tests/peers/setup.sh.

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

#include "canary.h"
#include "memscan.h"
#include "daemonharness.h"
#include "peers.h"
#include "ptyprocess.h"
#include "sshprocess.h"
#include "suprocess.h"
#include "testutil.h"
#include "veltosuclient.h"
#include "xvfb.h"

using namespace VeltoSu;
using namespace Canary;

namespace {

/**
 * The real-peer set-up with its passwords masked: read in a child, so that
 * no buffer of this process ever held them in the clear (a freed one would
 * show in the core). Returns false with the reason in @p why.
 */
bool loadMasked(PeersConfig *out, const QString &scratch, QString *why)
{
    const QByteArray file = QFile::encodeName(scratch);
    const pid_t child = ::fork();
    if (child == 0) {
        PeersConfig c;
        QString reason;
        if (!PeersConfig::load(&c, &reason)) {
            ::_exit(2);
        }
        QFile original(PeersConfig::path());
        QFile f(scratch);
        if (!original.open(QIODevice::ReadOnly) || !f.open(QIODevice::WriteOnly)) {
            ::_exit(3);
        }
        for (const QByteArray &line : original.readAll().split('\n')) {
            const QByteArray key = line.left(line.indexOf('='));
            f.write(key.startsWith("password") || key == "root_password"
                        ? key + '=' + masked(line.mid(key.size() + 1)).toHex() + '\n'
                        : line + '\n');
        }
        ::_exit(f.flush() ? 0 : 3);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        PeersConfig::load(out, why); // says why
        return false;
    }
    TestUtil::EnvGuard conf("VELTOSU_PEERS_CONF", file);
    if (!PeersConfig::load(out, why)) {
        return false;
    }
    for (QByteArray *p : {&out->password1, &out->password2, &out->root_password, &out->password3, &out->password4}) {
        *p = QByteArray::fromHex(*p);
    }
    return true;
}

}

class CanaryPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void library_data();
    void library();
    void cli();
    void keptPassword();

private:
    // What is looked for besides the passwords.
    Needles needles() const;
    // After a run: the log, files in /tmp and the runtime folder, and the
    // stub's authority files.
    void checkLeftovers(const QString &log, const QDateTime &since, const QStringList &authBefore);

    PeersConfig m_peers;
    XvfbServer m_x;
    QTemporaryDir m_dir;
    std::unique_ptr<DaemonTest::Daemon> m_daemon;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
    std::unique_ptr<TestUtil::EnvGuard> m_display, m_xauthority, m_runtime;
    QByteArray m_value;
};

void CanaryPeersTest::initTestCase()
{
    QString why;
    if (!loadMasked(&m_peers, m_dir.filePath(QStringLiteral("peers.conf")), &why)) {
        if (qEnvironmentVariable("CI") == QLatin1String("true")) {
            QFAIL(qPrintable(why));
        }
        QSKIP(qPrintable(why));
    }
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user");
    QVERIFY2(m_x.start(), qPrintable(m_x.error()));
    QLoggingCategory::setFilterRules(QStringLiteral("zorv.*=true"));
}

void CanaryPeersTest::init()
{
    m_daemon = std::make_unique<DaemonTest::Daemon>();
    m_config = std::make_unique<TestUtil::ConfigSandbox>();
    m_display = std::make_unique<TestUtil::EnvGuard>("DISPLAY", m_x.displayName().toLatin1());
    m_xauthority = std::make_unique<TestUtil::EnvGuard>("XAUTHORITY", QFile::encodeName(m_x.clientAuthFile()));
    m_runtime = std::make_unique<TestUtil::EnvGuard>("XDG_RUNTIME_DIR", QFile::encodeName(m_daemon->runtimeDir()));
    DaemonTest::Daemon::Options opt;
    opt.display = m_x.displayName().toLatin1();
    opt.env << "XAUTHORITY=" + QFile::encodeName(m_x.clientAuthFile());
    QCOMPARE(m_daemon->start(opt), 0);
    m_value = "value" + randomHex(12);
    QCOMPARE(VeltosuClient().setVar("canary", m_value), 0);
}

void CanaryPeersTest::cleanup()
{
    m_runtime.reset();
    m_xauthority.reset();
    m_display.reset();
    m_daemon.reset(); // stops the daemon by its pid, and what it runs
    m_config.reset();
}

Needles CanaryPeersTest::needles() const
{
    const QByteArray cookie = m_x.cookie();
    return {{"cookie", cookie}, {"raw cookie", QByteArray::fromHex(cookie)}, {"daemon value", m_value}};
}

void CanaryPeersTest::checkLeftovers(const QString &log, const QDateTime &since, const QStringList &authBefore)
{
    Needles all = needles();
    for (const QByteArray &p : {m_peers.password1, m_peers.password2, m_peers.root_password}) {
        all.append({"password", masked(p)});
    }
    for (const auto &n : qAsConst(all)) {
        QVERIFY2(!log.toLatin1().contains(n.second), n.first.constData());
    }
    QStringList files = inFiles(QStringLiteral("/tmp"), since, all, false);
    files += inFiles(m_daemon->runtimeDir(), since, all, true);
    QVERIFY2(files.isEmpty(), qPrintable(files.join(QLatin1Char('\n'))));
    const QStringList left = authorityFilesLeft(authBefore, QByteArray::fromHex(m_x.cookie()));
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
}

void CanaryPeersTest::library_data()
{
    QTest::addColumn<QByteArray>("command"); // the super-user command, or "ssh"
    QTest::addColumn<QByteArray>("target"); // "root" or "user2"

    QTest::newRow("sudo") << QByteArray("sudo") << QByteArray("root");
    QTest::newRow("su") << QByteArray("su") << QByteArray("user2");
    QTest::newRow("doas") << QByteArray("doas") << QByteArray("root");
    QTest::newRow("ssh") << QByteArray("ssh") << QByteArray("user2");
}

void CanaryPeersTest::library()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, target);
    const QByteArray user = target == "user2" ? m_peers.user2 : target;
    const QByteArray maskedPassword = target == "user2" ? m_peers.password2 : m_peers.password1;
    m_config->setSuperUserConfig("super-user-command=" + (command == "ssh" ? QByteArray("sudo") : command)
                                 + "\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    const QDateTime since = QDateTime::currentDateTime().addSecs(-1);
    const QStringList authBefore = stubAuthorityFiles();
    TestUtil::LogCapture log;

    // The command waits a moment, so that the samples see it run.
    const QByteArray script = "sleep 0.3";
    SuProcess su(user, script);
    SshProcess ssh(m_peers.ssh_host, user, script);
    StubProcess *const run = command == "ssh" ? static_cast<StubProcess *>(&ssh) : &su;
    run->setErase(true);
    QString core, noCore;
    run->setStartedCallback([&] { core = coreOfCopy(m_dir.filePath(QStringLiteral("core")), &noCore); });

    int result = -2;
    int samples = 0;
    const QStringList hits = sampleWhile(
        [&] {
            char password[128];
            unmask(maskedPassword, password, sizeof(password));
            result = command == "ssh" ? ssh.exec(password) : su.exec(password);
            ::explicit_bzero(password, sizeof(password));
        },
        needles(), {maskedPassword}, &samples);
    QVERIFY2(result == 0, qPrintable(log.all()));
    QVERIFY2(samples >= 3, QByteArray::number(samples).constData());
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
    checkLeftovers(log.all() + m_daemon->log(), since, authBefore);
    if (QTest::currentTestFailed()) {
        return;
    }

    if (!noCore.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("no core of the library's process: ") + noCore));
    }
    const QByteArray image = takeCore(core);
    QVERIFY2(image.contains(maskedPassword), "the core is not of this process");
    const QStringList inCore = MemScan::find(image, masked(maskedPassword), QStringLiteral("core"));
    QVERIFY2(inCore.isEmpty(), qPrintable(QStringLiteral("the password is in the core of the library's process:\n")
                                          + inCore.join(QLatin1Char('\n'))));
}

void CanaryPeersTest::cli()
{
    m_config->setSuperUserConfig("super-user-command=sudo\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    const QByteArray maskedPassword = m_peers.password1;
    const QDateTime since = QDateTime::currentDateTime().addSecs(-1);
    const QStringList authBefore = stubAuthorityFiles();

    // The command says that it runs and waits for a line: meanwhile the CLI
    // has held its conversation, and a core of it is written.
    QByteArray output;
    QString core, noCore;
    int status = -2;
    int samples = 0;
    const QStringList hits = sampleWhile(
        [&] {
            PtyProcess p;
            // --verbose lets the library's messages through, at every level.
            p.setEnvironment({"VELTOSUD_PROGRAM=" VELTOSUD_PATH, "QT_LOGGING_RULES=zorv.*=true"});
            if (p.exec(CLI_PATH, {"--verbose", "-u", "root", "-c", "echo command-runs; read line"}) < 0) {
                return;
            }
            for (;;) {
                const QByteArray line = p.readLine(true);
                if (line.isNull()) {
                    break;
                }
                output += line + '\n';
                if (line.startsWith("[veltosu] ") && line.endsWith(": ")) {
                    p.waitSlave();
                    char password[128];
                    unmask(maskedPassword, password, sizeof(password));
                    p.writeLine(QByteArray(password), true);
                    ::explicit_bzero(password, sizeof(password));
                } else if (line.startsWith("command-runs")) {
                    core = gcore(p.pid(), m_dir.filePath(QStringLiteral("cli-core")), &noCore);
                    p.writeLine("go", true);
                }
            }
            status = p.waitForChild();
        },
        needles(), {maskedPassword}, &samples);
    QVERIFY2(status == 0 && output.contains("command-runs"), output.constData());
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
    checkLeftovers(QString::fromLatin1(output) + m_daemon->log(), since, authBefore);
    if (QTest::currentTestFailed()) {
        return;
    }

    if (!noCore.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("no core of the CLI: ") + noCore));
    }
    const QByteArray image = takeCore(core);
    QVERIFY2(image.contains("command-runs; read line"), "the core is not of the CLI");
    const QStringList inCore = MemScan::find(image, masked(maskedPassword), QStringLiteral("core"));
    QVERIFY2(inCore.isEmpty(),
             qPrintable(QStringLiteral("the password is in the core of the CLI:\n") + inCore.join(QLatin1Char('\n'))));
}

void CanaryPeersTest::keptPassword()
{
    m_config->setSuperUserConfig("super-user-command=sudo\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    const QByteArray maskedPassword = m_peers.password1;
    const QDateTime since = QDateTime::currentDateTime().addSecs(-1);
    const QStringList authBefore = stubAuthorityFiles();
    TestUtil::LogCapture log;

    // The command's output comes back through a pipe: what the daemon's
    // run hands back to us.
    int out[2];
    QVERIFY(::pipe2(out, O_CLOEXEC) == 0);
    int result = -2, exitCode = -2, samples = 0;
    QByteArray failure;
    const QStringList hits = sampleWhile(
        [&] {
            VeltosuClient client;
            char password[128];
            unmask(maskedPassword, password, sizeof(password));
            const int set = client.setPass(password, 60);
            ::explicit_bzero(password, sizeof(password));
            client.setDescriptors(-1, out[1], out[1]);
            result = set == 0 ? client.exec("echo kept-run; sleep 0.3; env; cat /proc/self/cmdline", "root") : set;
            exitCode = client.exitCode();
            failure = client.failureText();
            ::close(out[1]);
        },
        needles(), {maskedPassword}, &samples);
    QByteArray replies;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) {
        replies.append(buf, int(n));
    }
    ::close(out[0]);
    replies += failure;
    QVERIFY2(result == 0 && exitCode == 0 && replies.contains("kept-run"), replies.constData());
    QVERIFY2(samples >= 3, QByteArray::number(samples).constData());
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
    QVERIFY2(!replies.contains(masked(maskedPassword)), "the kept password came back from the daemon");
    checkLeftovers(log.all() + m_daemon->log(), since, authBefore);
}

QTEST_GUILESS_MAIN(CanaryPeersTest)
#include "tst_canary_peers.moc"
