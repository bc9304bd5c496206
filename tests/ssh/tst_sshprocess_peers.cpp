// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// SshProcess against a real sshd on 127.0.0.1, run as the test user of
// tests/peers/setup.sh, whose ssh configuration gives the host its port.

#include "leftovers.h"
#include "peers.h"
#include "sshprocess.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::LogCapture;

namespace {

QString knownHosts()
{
    return QDir::homePath() + QStringLiteral("/.ssh/known_hosts");
}

}

class SshProcessPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void firstContactRecordsHostKey(); // runs first: known_hosts starts empty
    void runs_data();
    void runs();
    void wrongPasswordComesBackPromptly();
    void passwordCheck_data();
    void passwordCheck();
    void valuesArriveIntact();
    void stubFoundByName();
    void changedHostKeyRefused();
    void bannerAndIpv6Hosts_data();
    void bannerAndIpv6Hosts();
    void silentHostTimesOut_data();
    void silentHostTimesOut();

private:
    PeersConfig m_peers;
};

void SshProcessPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(QFileInfo::exists(QString::fromLocal8Bit(m_peers.stub_pty)), "the stub was not installed for the test");
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void SshProcessPeersTest::firstContactRecordsHostKey()
{
    QFile::remove(knownHosts());
    SshProcess ssh(m_peers.ssh_host, m_peers.user1, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    QCOMPARE(ssh.exec(nullptr, 0), 0); // the key logs user1 in: no prompt, nothing asked
    QVERIFY2(ssh.error().contains("Permanently added"), ssh.error().constData());

    QFile hosts(knownHosts());
    QVERIFY(hosts.open(QIODevice::ReadOnly));
    QVERIFY2(hosts.readAll().contains("[127.0.0.1]:" + m_peers.ssh_port), "the host key was not recorded");

    const QByteArray before = ssh.error();
    QCOMPARE(ssh.exec(nullptr, 0), 0);
    QCOMPARE(ssh.error(), before); // known now: nothing more to say
}

void SshProcessPeersTest::runs_data()
{
    QTest::addColumn<bool>("withPassword"); // user2 needs one, user1 has a key
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");

    QTest::newRow("password, run") << true << 0 << 3;
    QTest::newRow("password, install check") << true << 1 << 0;
    QTest::newRow("key, run") << false << 0 << 3;
    QTest::newRow("key, install check") << false << 1 << 0;
}

void SshProcessPeersTest::runs()
{
    QFETCH(bool, withPassword);
    QFETCH(int, check);
    QFETCH(int, expected);

    const QByteArray user = withPassword ? m_peers.user2 : m_peers.user1;
    LogCapture log;
    SshProcess ssh(m_peers.ssh_host, user, "id -un; exit 3");
    ssh.setStub(m_peers.stub_pty);
    ssh.setTerminal(true);
    QByteArray buffer = m_peers.password2;
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = ssh.exec(withPassword ? buffer.data() : nullptr, check); });
    QCOMPARE(result, expected);
    if (check == 0) {
        QVERIFY2(out.contains(user + "\n"), out.constData());
    }
    QVERIFY(TestUtil::collected(ssh.pid()));
    QVERIFY(!log.all().toUtf8().contains(m_peers.password2));
}

void SshProcessPeersTest::wrongPasswordComesBackPromptly()
{
    LogCapture log;
    SshProcess ssh(m_peers.ssh_host, m_peers.user2, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    QByteArray wrong = wrongPassword();
    QElapsedTimer t;
    t.start();
    QCOMPARE(ssh.exec(wrong.data(), 0), int(SshProcess::SshIncorrectPassword));
    // ssh refuses in about 2 s; the server's grace time would be 120 s.
    QVERIFY2(t.elapsed() < 10000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    QVERIFY(!log.all().toUtf8().contains(wrong));
}

void SshProcessPeersTest::passwordCheck_data()
{
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<int>("expected");
    QTest::newRow("prompt") << false << int(SshProcess::SshNeedsPassword);
    QTest::newRow("no prompt") << true << 0;
}

void SshProcessPeersTest::passwordCheck()
{
    QFETCH(bool, withKey);
    QFETCH(int, expected);

    SshProcess ssh(m_peers.ssh_host, withKey ? m_peers.user1 : m_peers.user2, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    QCOMPARE(ssh.checkNeedPassword(), expected);
    if (!withKey) {
        // ssh writes a carriage return first, which may arrive as a read of
        // its own; the prompt is the line with the colon.
        QVERIFY2(ssh.prompt().endsWith(m_peers.user2 + "@127.0.0.1's password: "), ssh.prompt().constData());
        QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left waiting at its prompt");
    }
}

void SshProcessPeersTest::valuesArriveIntact()
{
    QByteArray payload;
    while (payload.size() < 6000) {
        payload += TestUtil::everyByteButNul();
    }
    const QByteArray script = "printf %s " + shellQuote(payload) + " | md5sum; printf %s \"$VELTO_PEER_BYTES\" | md5sum;"
                              " printf '%s|' \"$VELTO_PEER_LINES\"; echo; exit 0";
    SshProcess ssh(m_peers.ssh_host, m_peers.user2, script);
    ssh.setStub(m_peers.stub_pty);
    ssh.setEnvironment({"VELTO_PEER_BYTES=" + TestUtil::everyByteButNul(), "VELTO_PEER_LINES=a\nb\\c\rd"});
    ssh.setTerminal(true);
    QByteArray buffer = m_peers.password2;
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = ssh.exec(buffer.data(), 0); });
    QCOMPARE(result, 0);
    const QList<QByteArray> lines = out.split('\n');
    QVERIFY2(lines.size() >= 3, out.constData());
    QCOMPARE(lines.at(0).left(32), md5(payload));
    QCOMPARE(lines.at(1).left(32), md5(TestUtil::everyByteButNul()));
    QVERIFY2(out.contains("a\nb\\c\rd|\n"), out.constData());
}

void SshProcessPeersTest::stubFoundByName()
{
    // The default remote command is the bare name, found on the server's PATH.
    SshProcess ssh(m_peers.ssh_host, m_peers.user1, "exit 4");
    QCOMPARE(ssh.exec(nullptr, 0), 4);
}

void SshProcessPeersTest::changedHostKeyRefused()
{
    // Record another key for the host, as if the server had been replaced.
    QTemporaryDir dir;
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                                                dir.filePath(QStringLiteral("other"))});
    QVERIFY(keygen.waitForFinished(10000));
    QFile pub(dir.filePath(QStringLiteral("other.pub")));
    QVERIFY(pub.open(QIODevice::ReadOnly));
    const QList<QByteArray> fields = pub.readAll().split(' ');
    QFile hosts(knownHosts());
    QVERIFY(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
    hosts.write("[127.0.0.1]:" + m_peers.ssh_port + ' ' + fields.at(0) + ' ' + fields.at(1) + '\n');
    hosts.close();

    QTemporaryDir marker;
    const QByteArray ran = marker.filePath(QStringLiteral("ran")).toLocal8Bit();
    SshProcess ssh(m_peers.ssh_host, m_peers.user1, "touch " + ran);
    ssh.setStub(m_peers.stub_pty);
    QCOMPARE(ssh.exec(nullptr, 0), -1);
    QVERIFY2(ssh.error().contains("REMOTE HOST IDENTIFICATION HAS CHANGED"), ssh.error().constData());
    QVERIFY(!QFile::exists(QString::fromLocal8Bit(ran)));
    QVERIFY(TestUtil::collected(ssh.pid()));
    QFile::remove(knownHosts());
}

void SshProcessPeersTest::bannerAndIpv6Hosts_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("password"); // "right" or "wrong"; empty: password check
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    const int refused = SshProcess::SshIncorrectPassword, needs = SshProcess::SshNeedsPassword;
    // The second sshd shows a banner, lines of which look like a prompt,
    // and listens on ::1 too, which the user's ssh configuration gives its port.
    for (const QByteArray &host : {peers.ssh_banner_host, QByteArray("::1"), QByteArray("[::1]")}) {
        const char *h = host.constData();
        QTest::addRow("%s, right password", h) << host << QByteArray("right") << 3 << int(StubProcess::NoFailure);
        QTest::addRow("%s, wrong password", h) << host << QByteArray("wrong") << refused
                                               << int(StubProcess::PasswordRefused);
        QTest::addRow("%s, password check", h) << host << QByteArray() << needs << int(StubProcess::NoFailure);
    }
}

void SshProcessPeersTest::bannerAndIpv6Hosts()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, password);
    QFETCH(int, expected);
    QFETCH(int, reason);

    if (host.contains("::1") && m_peers.ssh_ipv6 != "yes") {
        QSKIP("the loopback device has no ::1 here, so the set-up's sshd does not listen there");
    }
    LogCapture log;
    SshProcess ssh(host, m_peers.user2, "id -un; exit 3");
    ssh.setStub(m_peers.stub_pty);
    QByteArray given = password == "right" ? m_peers.password2 : wrongPassword();
    QElapsedTimer t;
    t.start();
    int result = -100;
    QByteArray out;
    if (password.isEmpty()) {
        result = ssh.checkNeedPassword();
    } else {
        ssh.setTerminal(true);
        out = TestUtil::captureStdout([&] { result = ssh.exec(given.data(), 0); });
    }
    const qint64 elapsed = t.elapsed();
    QVERIFY2(result == expected && ssh.failure() == reason,
             qPrintable(outcomeText(result, ssh.failure(), ssh.failureText())));
    if (password == "right") {
        QVERIFY2(out.contains(m_peers.user2 + "\n"), out.constData());
    }
    if (password.isEmpty()) {
        const QByteArray address = host.contains("::1") ? "::1" : "127.0.0.1";
        QVERIFY2(ssh.prompt().endsWith(m_peers.user2 + "@" + address + "'s password: "), ssh.prompt().constData());
    }
    // The banner came before the prompt, kept with ssh's other words.
    QVERIFY2(ssh.error().contains("Private test host"), ssh.error().constData());
    // sshd refuses a wrong password here after 2 s, or after 4.2 s when
    // it refused one a moment before: its own wait, plus a second.
    QVERIFY2(elapsed < 5200, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    QString why;
    QVERIFY2(Peers::nothingLeft(ssh.pid(), "@" + host, 3000, &why), qPrintable(why));
    QVERIFY(!log.all().toUtf8().contains(m_peers.password2));
}

void SshProcessPeersTest::silentHostTimesOut_data()
{
    QTest::addColumn<int>("check");
    QTest::newRow("run") << 0;
    QTest::newRow("password check") << 2;
}

void SshProcessPeersTest::silentHostTimesOut()
{
    QFETCH(int, check);

    // A server that takes the connection and never says a word: the
    // kernel completes it from the listening socket's backlog.
    const int port = m_peers.ssh_silent_port.toInt();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        const QString why = QStringLiteral("cannot listen on 127.0.0.1:%1 (%2); run tests/peers/setup.sh --yes "
                                           "again for another port")
                                .arg(port)
                                .arg(qt_error_string(errno));
        ::close(fd);
        QFAIL(qPrintable(why));
    }

    SshProcess ssh(m_peers.ssh_silent_host, m_peers.user2, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    ssh.setTimeout(1000);
    QByteArray given = m_peers.password2;
    QElapsedTimer t;
    t.start();
    const int result = check == 2 ? ssh.checkNeedPassword() : ssh.exec(given.data(), check);
    const qint64 elapsed = t.elapsed();
    ::close(fd);
    QCOMPARE(result, -1);
    QCOMPARE(ssh.failure(), StubProcess::TimedOut);
    QVERIFY2(elapsed >= 1000 && elapsed < 2000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was not collected");
    QString why;
    QVERIFY2(Peers::nothingLeft(ssh.pid(), m_peers.ssh_silent_host, 3000, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(SshProcessPeersTest)
#include "tst_sshprocess_peers.moc"
