// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The caller gone mid-run through the real sudo, su, doas and ssh, run as
// the test user of tests/peers/setup.sh: veltosu killed with SIGKILL, a
// job destroyed. 3 s later nothing of the run is left, whatever the peer
// does with the end of its terminal, and the rest of the command line has
// not run.

#include "clirun.h"
#include "job.h"
#include "markedrun.h"
#include "peers.h"
#include "ptyprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;

class NothingLeftPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void cliKilled_data();
    void cliKilled();
    void jobDestroyed_data();
    void jobDestroyed();

private:
    // The current row.
    struct Peer {
        QByteArray command, user, password, shape;
    };

    void peerRows();
    // Sets the configuration of the current row's peer and returns the row.
    Peer usePeer();

    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void NothingLeftPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user: root is never asked for a password");
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void NothingLeftPeersTest::init()
{
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
}

void NothingLeftPeersTest::peerRows()
{
    QTest::addColumn<QByteArray>("command"); // su, sudo, doas; ssh for the host
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("shape"); // of MarkedRun::command()

    // sudo passes the hang-up on to the stub; su lives on and has put the
    // stub in a session of its own; sshd closes the channel. su and doas
    // kill the stub two seconds after they pass SIGTERM on, or at once on
    // a second one: a command that ignores both is killed before.
    const QByteArray plain = "MARK; RAN", deaf = "trap '' HUP TERM; MARK; RAN";
    const struct {
        const char *name;
        QByteArray command, stub, user, password;
    } peers[] = {
        {"sudo", "sudo", m_peers.stub_pty, "root", m_peers.password1},
        {"sudo, no terminal of its own", "sudo", m_peers.stub_nopty, "root", m_peers.password1},
        {"su", "su", m_peers.stub_pty, m_peers.user2, m_peers.password2},
        {"doas", "doas", m_peers.stub_pty, "root", m_peers.password1},
        {"ssh", "ssh", m_peers.stub_pty, m_peers.user2, m_peers.password2},
    };
    for (const auto &peer : peers) {
        QTest::newRow(peer.name) << peer.command << peer.stub << peer.user << peer.password << plain;
        QTest::addRow("%s, a command that ignores SIGHUP and SIGTERM", peer.name)
            << peer.command << peer.stub << peer.user << peer.password << deaf;
    }
}

NothingLeftPeersTest::Peer NothingLeftPeersTest::usePeer()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, shape);
    if (command != "ssh") {
        m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    }
    return {command, user, password, shape};
}

void NothingLeftPeersTest::cliKilled_data()
{
    peerRows();
}

void NothingLeftPeersTest::cliKilled()
{
    const Peer peer = usePeer();
    TestUtil::MarkedRun marked;
    QList<QByteArray> args{"-u", peer.user, "-c", marked.command(peer.shape)};
    if (peer.command == "ssh") {
        args = QList<QByteArray>{"--host", m_peers.ssh_host} + args;
    }
    PtyProcess p;
    p.setEnvironment({"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="});
    QCOMPARE(p.exec(QFile::encodeName(QCoreApplication::applicationDirPath()) + "/veltosu", args), 0);
    // A new host key is taken, the password given, until the command runs.
    QByteArray output;
    int answered = 0;
    QElapsedTimer t;
    t.start();
    while (!marked.startsWithin(0)) {
        QVERIFY2(t.elapsed() < 30000, output.constData());
        if (PtyProcess::waitMS(p.fd(), 100) > 0) {
            output += p.readAll(false);
        }
        const QByteArray last = output.mid(answered);
        if (last.endsWith(CliRun::hostKeyQuestion) || (last.contains("[veltosu] ") && last.endsWith(": "))) {
            answered = output.size();
            CliRun::waitForEchoOff(p);
            p.writeLine(last.endsWith(CliRun::hostKeyQuestion) ? QByteArray("yes") : peer.password, true);
        }
    }
    ::kill(p.pid(), SIGKILL);
    p.waitForChild();
    QString why;
    QVERIFY2(marked.goneWithin(3000, &why), qPrintable(why));
}

void NothingLeftPeersTest::jobDestroyed_data()
{
    peerRows();
}

void NothingLeftPeersTest::jobDestroyed()
{
    const Peer peer = usePeer();
    TestUtil::MarkedRun marked;
    auto *job = new Job;
    job->setUser(peer.user);
    if (peer.command == "ssh") {
        job->setHost(m_peers.ssh_host);
    }
    job->setCommand(marked.command(peer.shape));
    QObject::connect(job, &Job::passwordRequested, [&] { job->setPassword(peer.password); });
    QByteArray why;
    QObject::connect(job, &Job::failed, [&](Job::Error, const QByteArray &text) { why = text; });
    job->start();
    QElapsedTimer t;
    t.start();
    while (!marked.startsWithin(0) && why.isEmpty() && t.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    QVERIFY2(why.isEmpty(), why.constData());
    QVERIFY2(marked.startsWithin(0), "the command did not start");
    delete job;
    QString left;
    QVERIFY2(marked.goneWithin(3000, &left), qPrintable(left));
}

QTEST_GUILESS_MAIN(NothingLeftPeersTest)

#include "tst_nothingleft_peers.moc"
