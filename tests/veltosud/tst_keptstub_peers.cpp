// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The daemon's kept stub against the real sudo, su and doas, run as the
// test user of tests/peers/setup.sh on a private X server.
#include "daemonharness.h"
#include "peers.h"
#include "testutil.h"
#include "veltosuclient.h"
#include "xvfb.h"

#include <QTemporaryFile>
#include <QTest>

#include <memory>

using namespace VeltoSu;

class KeptStubPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void secondRunOnTheFirstsStub_data();
    void secondRunOnTheFirstsStub();

private:
    PeersConfig m_peers;
    XvfbServer m_x;
    std::unique_ptr<DaemonTest::Daemon> m_daemon;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
    std::vector<std::unique_ptr<TestUtil::EnvGuard>> m_env;
};

void KeptStubPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user");
    QVERIFY2(m_x.start(), qPrintable(m_x.error()));
}

void KeptStubPeersTest::init()
{
    m_daemon = std::make_unique<DaemonTest::Daemon>();
    m_config = std::make_unique<TestUtil::ConfigSandbox>();
    m_env.emplace_back(new TestUtil::EnvGuard("DISPLAY", m_x.displayName().toLocal8Bit()));
    m_env.emplace_back(new TestUtil::EnvGuard("XAUTHORITY", QFile::encodeName(m_x.clientAuthFile())));
    m_env.emplace_back(new TestUtil::EnvGuard("XDG_RUNTIME_DIR", QFile::encodeName(m_daemon->runtimeDir())));
}

void KeptStubPeersTest::cleanup()
{
    m_daemon.reset(); // stops the daemon by its pid, and with it what it runs
    m_env.clear();
    m_config.reset();
}

void KeptStubPeersTest::secondRunOnTheFirstsStub_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("toUser2"); // the target: user2 (through su), else root
    QTest::newRow("sudo") << QByteArray("sudo") << false;
    QTest::newRow("doas") << QByteArray("doas") << false;
    QTest::newRow("su to another user") << QByteArray("su") << true;
}

/*
 * The second run with the kept password goes to the first run's stub: the
 * same process runs it (so no super-user command started again, and no
 * prompt came), as the target, with its own output and status; -k (DEL)
 * ends the stub within a second.
 */
void KeptStubPeersTest::secondRunOnTheFirstsStub()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, toUser2);
    m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    DaemonTest::DaemonOptions opt;
    opt.display = m_x.displayName().toLocal8Bit();
    QCOMPARE(m_daemon->start(opt), 0);
    const QByteArray user = toUser2 ? m_peers.user2 : QByteArray("root");
    const QByteArray password = toUser2 ? m_peers.password2 : m_peers.password1;

    QTemporaryFile out;
    QVERIFY(out.open());
    const auto run = [&](const QByteArray &line, bool withPassword) {
        VeltosuClient client;
        client.setDescriptors(-1, out.handle(), out.handle());
        if ((withPassword && client.setPass(password.constData(), 300) < 0) || client.exec(line, user) < 0) {
            return -1000;
        }
        return client.exitCode();
    };
    QCOMPARE(run("echo $PPID $(id -un); exit 3", true), 3);
    QCOMPARE(run("echo $PPID $(id -un); exit 4", false), 4);
    QFile file(out.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), lines.at(1));
    QCOMPARE(lines.at(0).split(' ').value(1), user);
    const pid_t stub = lines.at(0).split(' ').value(0).toInt();
    QVERIFY(TestUtil::processExists(stub));

    VeltosuClient client;
    QCOMPARE(client.delCommand("", ""), 0);
    QVERIFY2(DaemonTest::waitFor([stub] { return !TestUtil::processExists(stub); }, 1000), "the kept stub outlived -k");
}

QTEST_GUILESS_MAIN(KeptStubPeersTest)
#include "tst_keptstub_peers.moc"
