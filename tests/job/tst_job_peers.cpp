// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The job through the real sudo, su, doas and ssh, run as the test user of
// tests/peers/setup.sh: the password given through passwordRequested, the
// terminal's size inside the command, and its input with its end.

#include "job.h"
#include "peers.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;

class JobPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void runs_data();
    void runs();

private:
    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void JobPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user: root is never asked for a password");
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void JobPeersTest::init()
{
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
}

void JobPeersTest::runs_data()
{
    QTest::addColumn<QByteArray>("command"); // su, sudo, doas; ssh for the host
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("stub");

    // sudo relays its own terminal to ours, or (nopty) runs on ours.
    QTest::newRow("sudo") << QByteArray("sudo") << QByteArray("root") << m_peers.password1 << m_peers.stub_pty;
    QTest::newRow("sudo, no terminal of its own")
        << QByteArray("sudo") << QByteArray("root") << m_peers.password1 << m_peers.stub_nopty;
    QTest::newRow("su") << QByteArray("su") << m_peers.user2 << m_peers.password2 << m_peers.stub_pty;
    QTest::newRow("doas") << QByteArray("doas") << QByteArray("root") << m_peers.password1 << m_peers.stub_pty;
    QTest::newRow("ssh") << QByteArray("ssh") << m_peers.user2 << m_peers.password2 << m_peers.stub_pty;
}

void JobPeersTest::runs()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, stub);

    if (command != "ssh") {
        m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    }
    Job job;
    job.setUser(user);
    if (command == "ssh") {
        job.setHost(m_peers.ssh_host);
    }
    // ssh gives the remote command no terminal: there it reads a pipe.
    job.setCommand(command == "ssh" ? "id -un; cat; echo end" : "id -un; stty size; cat; echo end");
    int asked = 0;
    QByteArray output;
    bool ended = false;
    int exitCode = -1;
    QByteArray why;
    QObject::connect(&job, &Job::passwordRequested, [&](const QByteArray &) {
        ++asked;
        job.setPassword(password);
    });
    QObject::connect(&job, &Job::readyReadStandardOutput, [&] { output += job.readAllStandardOutput(); });
    QObject::connect(&job, &Job::finished, [&](int code) {
        exitCode = code;
        ended = true;
    });
    QObject::connect(&job, &Job::failed, [&](StubProcess::Failure reason, const QByteArray &text) {
        why = QByteArray::number(int(reason)) + ": " + text;
        ended = true;
    });
    job.start();
    job.write("piped\n");
    job.closeWriteChannel();
    QElapsedTimer t;
    t.start();
    while (!ended && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    QVERIFY2(ended, output.constData());
    QVERIFY2(why.isEmpty(), why.constData());
    QVERIFY2(exitCode == 0, (QByteArray::number(exitCode) + ": " + output).constData());
    QCOMPARE(asked, 1);
    QVERIFY2(output.contains(user + "\n"), output.constData());
    QVERIFY2(output.count("piped") == 1 && output.trimmed().endsWith("end"), output.constData());
    if (command != "ssh") {
        QVERIFY2(output.contains("24 80"), output.constData()); // the test has no terminal of its own
    }
    QVERIFY2(!output.contains(password), "the password came back");
}

QTEST_GUILESS_MAIN(JobPeersTest)
#include "tst_job_peers.moc"
