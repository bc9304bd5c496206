// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// veltosu through the real sudo, su and doas, run as the test user of
// tests/peers/setup.sh: piped input reaches the command once, and its end
// ends it.

#include "peers.h"
#include "ptyprocess.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;

class CliPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void pipedInput_data();
    void pipedInput();

private:
    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void CliPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user: root is never asked for a password");
}

void CliPeersTest::init()
{
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
}

void CliPeersTest::pipedInput_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");

    QTest::newRow("sudo") << QByteArray("sudo") << m_peers.stub_pty << QByteArray("root") << m_peers.password1;
    QTest::newRow("sudo, no terminal of its own")
        << QByteArray("sudo") << m_peers.stub_nopty << QByteArray("root") << m_peers.password1;
    QTest::newRow("su") << QByteArray("su") << m_peers.stub_pty << m_peers.user2 << m_peers.password2;
    QTest::newRow("doas") << QByteArray("doas") << m_peers.stub_pty << QByteArray("root") << m_peers.password1;
}

// printf 'hi\n' | veltosu -- cat, with the password typed at the terminal.
void CliPeersTest::pipedInput()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);

    m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    const QByteArray cli = QFile::encodeName(QCoreApplication::applicationDirPath()) + "/veltosu";
    PtyProcess p;
    p.setEnvironment({"WAYLAND_DISPLAY=veltosu-test", "DISPLAY="});
    QCOMPARE(p.exec("/bin/sh", {"-c", "printf 'hi\\n' | \"$0\" -u \"$1\" -- cat; echo \"status=$?\"", cli, user}), 0);
    QByteArray output;
    int asked = 0;
    for (QByteArray line = p.readLine(true); !line.isNull(); line = p.readLine(true)) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        output += line + '\n';
        if (line.startsWith("[veltosu] ")) {
            ++asked;
            p.waitSlave();
            p.writeLine(password, true);
        }
    }
    QCOMPARE(p.waitForChild(), 0);
    QCOMPARE(asked, 1);
    QVERIFY2(output.count("hi\n") == 1, output.constData()); // the command's, never an echo
    QVERIFY2(output.endsWith("hi\nstatus=0\n"), output.constData());
    QVERIFY2(!output.contains(password), "the password came back");
}

QTEST_GUILESS_MAIN(CliPeersTest)
#include "tst_cli_peers.moc"
