// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// SuProcess for a caller that neither sudoers nor doas.conf lets become
// root, run as that user of tests/peers/setup.sh.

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

// Each row runs one command as root that must not run, and checks the result code, the failure
// kind and the peer's own words. It then checks that no process stays behind and that the password
// shows up neither in the failure text nor in the log.
class NotAllowedPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void notAllowed_data();
    void notAllowed();

private:
    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void NotAllowedPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    const passwd *pw = ::getpwuid(::geteuid());
    // The expected outcomes hold for this one account, so a run as another user stops here and
    // does not fail row by row.
    QVERIFY2(pw && m_peers.user6 == pw->pw_name, "runs as the caller without rules (run-as-peer.sh --as user6)");
    QVERIFY2(QFileInfo::exists(QString::fromLocal8Bit(m_peers.stub_pty)), "the stub was not installed for the test");
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void NotAllowedPeersTest::init()
{
    m_config.reset(new TestUtil::ConfigSandbox);
}

void NotAllowedPeersTest::cleanup()
{
    m_config.reset();
}

void NotAllowedPeersTest::notAllowed_data()
{
    QTest::addColumn<QByteArray>("command");
    // Adds the columns between "command" and "words". The rows fill them in the order right,
    // check, expected, reason, which notAllowed() fetches by name.
    addOutcomeColumns();
    QTest::addColumn<QByteArray>("words");

    // The same denial is reported differently by mode: a plain run returns -1, while an install or
    // password check returns SuNotAllowed. failure() is NotAllowed in each case.
    const int run = SuProcess::NoCheck, install = SuProcess::Install, check = SuProcess::NeedPassword;
    const int notAllowed = StubProcess::NotAllowed, refused = StubProcess::PasswordRefused;
    const int suNotAllowed = SuProcess::SuNotAllowed;
    // sudo asks for the password before it looks at sudoers: a wrong one is
    // refused as such, and only the right one learns that it may not.
    const QByteArray sudoers = "is not in the sudoers file";
    QTest::newRow("sudo, right password, run") << QByteArray("sudo") << true << run << -1 << notAllowed << sudoers;
    QTest::newRow("sudo, right password, install") << QByteArray("sudo") << true << install << suNotAllowed
                                                   << notAllowed << sudoers;
    QTest::newRow("sudo, right password, password check")
        << QByteArray("sudo") << true << check << suNotAllowed << notAllowed << sudoers;
    QTest::newRow("sudo, wrong password, run") << QByteArray("sudo") << false << run
                                               << int(SuProcess::SuIncorrectPassword) << refused
                                               << QByteArray("Sorry, try again.");
    // A password check answers 2 for a password that was given and refused, where a plain run
    // returns SuIncorrectPassword.
    QTest::newRow("sudo, wrong password, password check")
        << QByteArray("sudo") << false << check << 2 << refused << QByteArray("Sorry, try again.");
    // doas looks at its rules first and asks nothing.
    const QByteArray doas = "doas: Operation not permitted";
    QTest::newRow("doas, right password, run") << QByteArray("doas") << true << run << -1 << notAllowed << doas;
    QTest::newRow("doas, wrong password, run") << QByteArray("doas") << false << run << -1 << notAllowed << doas;
    QTest::newRow("doas, right password, install") << QByteArray("doas") << true << install << suNotAllowed
                                                   << notAllowed << doas;
    QTest::newRow("doas, wrong password, password check")
        << QByteArray("doas") << false << check << suNotAllowed << notAllowed << doas;
}

void NotAllowedPeersTest::notAllowed()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, right);
    QFETCH(int, check);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QByteArray, words);

    m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    QByteArray given = right ? m_peers.password6 : wrongPassword();
    // Stays intact whatever exec() does to its buffer: given.data() detaches the two, so the
    // searches below look for the real password.
    const QByteArray kept = given;
    // Set up before the run, so that it takes in what the run logs from its start.
    TestUtil::LogCapture log;
    QElapsedTimer t;
    t.start();
    pid_t child = 0;
    {
        // A status of 3 is also the code for a refused password, so the result alone could not
        // tell a command that ran from a refusal. The check of failure() next to it does.
        SuProcess su("root", "exit 3");
        const int result = su.exec(given.data(), check);
        QVERIFY2(result == expected && su.failure() == reason,
                 qPrintable(outcomeText(result, su.failure(), su.failureText())));
        QVERIFY2(su.failureText().contains(words), su.failureText().constData());
        QVERIFY2(!su.failureText().contains(kept), "a password in the failure text");
        // Kept outside the block, because nothingLeft() looks for leftovers after the SuProcess
        // has been destroyed.
        child = su.pid();
        QVERIFY2(TestUtil::collected(child), "the child was not collected");
    }
    // sudo's own delay for a refusal is about 2 s here, doas asks nothing.
    QVERIFY2(t.elapsed() < 3000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QString why;
    // Looks for what is left of the child and of the stub at this path; on failure, why says what
    // was found.
    QVERIFY2(Peers::nothingLeft(child, m_peers.stub_pty, 5000, &why), qPrintable(why));
    QVERIFY2(!log.all().toUtf8().contains(kept), "the password was logged");
}

QTEST_GUILESS_MAIN(NotAllowedPeersTest)
#include "tst_notallowed_peers.moc"
