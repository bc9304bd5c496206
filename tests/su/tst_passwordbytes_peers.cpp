// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// SuProcess with a password that holds the bytes a terminal acts on
// (interrupt, XOFF, erase, kill, literal-next, end-of-file, ...), run as the
// user of tests/peers/setup.sh that has such a password.

#include "leftovers.h"
#include "peers.h"
#include "suprocess.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace VeltoSu;

class PasswordBytesPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void passwordBytes_data();
    void passwordBytes();

private:
    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void PasswordBytesPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    const passwd *pw = ::getpwuid(::geteuid());
    QVERIFY2(pw && m_peers.user7 == pw->pw_name, "runs as the user with control bytes in its password "
                                                 "(run-as-peer.sh --as user7)");
    QVERIFY2(m_peers.password7.contains('\x03') && m_peers.password7.contains('\x7f'),
             "the password holds no control bytes: run tests/peers/setup.sh --yes again");
    QVERIFY2(QFileInfo::exists(QString::fromLocal8Bit(m_peers.stub_pty)), "the stub was not installed for the test");
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void PasswordBytesPeersTest::init()
{
    m_config.reset(new TestUtil::ConfigSandbox);
}

void PasswordBytesPeersTest::cleanup()
{
    m_config.reset();
}

void PasswordBytesPeersTest::passwordBytes_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QByteArray>("password"); // "right", "wrong" (the same bytes), or the one to give
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    const int ok = StubProcess::NoFailure, refused = StubProcess::PasswordRefused;
    const int wrong = SuProcess::SuIncorrectPassword;
    // su asks for the target's password: the caller's own here.
    const int failed = StubProcess::ConversationFailed;
    const QByteArray su = "su", sudo = "sudo", right = "right";
    QTest::newRow("su, right password") << su << peers.stub_pty << right << 3 << ok;
    QTest::newRow("su, wrong password") << su << peers.stub_pty << QByteArray("wrong") << wrong << refused;
    QTest::newRow("sudo, right password") << sudo << peers.stub_pty << right << 3 << ok;
    QTest::newRow("sudo, wrong password") << sudo << peers.stub_pty << QByteArray("wrong") << wrong << refused;
    // sudo ends a password at a carriage return however it comes: refused
    // before it is sent, as a part of it would be taken for all of it.
    QTest::newRow("sudo, a carriage return") << sudo << peers.stub_pty << QByteArray("pass\rword") << -1 << failed;
    // With password feedback sudo reads without line mode: no literal-next
    // to send an interrupt behind, and it erases on DEL and ^U itself. Such
    // a password is refused before it is sent.
    QTest::newRow("sudo with feedback, right password") << sudo << peers.stub_feedback << right << -1 << failed;
    QTest::newRow("sudo with feedback, DEL") << sudo << peers.stub_feedback << QByteArray("pass\x7fword") << -1
                                             << failed;
    QTest::newRow("sudo with feedback, ^U") << sudo << peers.stub_feedback << QByteArray("pass\x15word") << -1
                                            << failed;
}

void PasswordBytesPeersTest::passwordBytes()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, password);
    QFETCH(int, expected);
    QFETCH(int, reason);

    m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    // The wrong one has the same bytes in it, one letter changed.
    QByteArray given = password == "right" || password == "wrong" ? m_peers.password7 : password;
    if (password == "wrong") {
        given[0] = given.at(0) == 'x' ? 'y' : 'x';
    }
    const QByteArray kept = given;
    const QByteArray target = command == "su" ? m_peers.user7 : QByteArray("root");
    TestUtil::LogCapture log;
    QElapsedTimer t;
    t.start();
    pid_t child = 0;
    QByteArray out;
    {
        SuProcess su(target, "id -un; exit 3");
        su.setTerminal(true);
        int result = -100;
        out = TestUtil::captureStdout([&] { result = su.exec(given.data()); });
        QVERIFY2(result == expected && su.failure() == reason,
                 qPrintable(outcomeText(result, su.failure(), su.failureText())));
        if (reason == StubProcess::ConversationFailed) {
            // Named by the kind of byte in the way.
            const QByteArray kind = password.contains('\r') ? "a carriage return"
                : password == "right"                       ? "an interrupt, quit or suspend character"
                                                            : "an erase, kill or end-of-file character";
            QVERIFY2(su.failureText().startsWith("the password holds " + kind), su.failureText().constData());
        }
        QVERIFY2(!su.failureText().contains(kept), "a password in the failure text");
        child = su.pid();
        QVERIFY2(TestUtil::collected(child), "the child was not collected");
    }
    if (reason == StubProcess::NoFailure) {
        QVERIFY2(out.contains(target + "\n"), out.constData());
    }
    // su's and sudo's own delay for a refusal is 2 to 3 s here; never a hang.
    QVERIFY2(t.elapsed() < 4000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QString why;
    QVERIFY2(Peers::nothingLeft(child, stub, 5000, &why), qPrintable(why));
    QVERIFY2(!log.all().toUtf8().contains(kept), "the password was logged");
}

QTEST_GUILESS_MAIN(PasswordBytesPeersTest)
#include "tst_passwordbytes_peers.moc"
