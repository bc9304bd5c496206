// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// What the real-peer tests take for granted about this machine, checked as
// the test user that run-as-peer.sh runs them as.

#include "peers.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line that the server on 127.0.0.1:@p port sends, or an error text.
QByteArray greetingOf(quint16 port, QString *why)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = QStringLiteral("socket: %1").arg(qt_error_string(errno));
        return {};
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray line;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *why = QStringLiteral("connect to 127.0.0.1:%1: %2").arg(port).arg(qt_error_string(errno));
    } else {
        // The five seconds bound the wait for each piece, not for the whole greeting. A server
        // that closes the connection, or a read error, ends the loop with what has come so far.
        pollfd p = {fd, POLLIN, 0};
        char buf[256];
        while (!line.contains('\n') && ::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            line.append(buf, int(n));
        }
        // The newline must have come: without one indexOf() gives -1, QByteArray::left() makes
        // that an empty text, and the server counts as silent. trimmed() takes off the carriage
        // return, so "SSH-2.0-x\r\n" becomes "SSH-2.0-x".
        line = line.left(line.indexOf('\n')).trimmed();
        if (line.isEmpty()) {
            *why = QStringLiteral("127.0.0.1:%1 sent no greeting").arg(port);
        }
    }
    ::close(fd);
    return line;
}

QList<gid_t> groupsOf(const passwd *pw)
{
    int n = 64;
    QVector<gid_t> gids(n);
    // With more than 64 groups the call returns -1 and puts the number it needs into n; the second
    // call then has room for that many.
    if (::getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &n) < 0) {
        gids.resize(n);
        ::getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &n);
    }
    // On success n is the number of groups found, so the unused rest of the 64 entries is cut off.
    gids.resize(n);
    return QList<gid_t>(gids.cbegin(), gids.cend());
}

}

// Each test checks one assumption, so that a wrongly prepared machine shows up here by name rather
// than as an odd failure in a test that talks to a real peer.
class PeersSetupTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void configLoads();
    void usersAndGroup();
    void runsAsFirstUserNotRoot();
    void sshdAcceptsConnections();
    void sshHostMapsToSshd();
    void peerPrograms_data();
    void peerPrograms();

private:
    PeersConfig m_peers;
};

void PeersSetupTest::initTestCase()
{
    // This runs before the test functions, and a failure here keeps them from running with an
    // empty m_peers.
    VELTOSU_LOAD_PEERS(m_peers);
}

void PeersSetupTest::configLoads()
{
    bool ok = false;
    const uint port = m_peers.ssh_port.toUInt(&ok);
    // The upper bound matters to sshdAcceptsConnections(), which narrows the number to 16 bits:
    // 65536 would turn into port 0.
    QVERIFY2(ok && port > 0 && port < 65536, m_peers.ssh_port.constData());

    // A path without a slash gives an empty directory, which then fails the startsWith('/') check
    // below.
    const auto dirOf = [](const QByteArray &path) { return path.left(path.lastIndexOf('/')); };
    for (const QByteArray &dir : {m_peers.run_dir, dirOf(m_peers.stub_pty), dirOf(m_peers.stub_nopty)}) {
        struct stat st;
        QVERIFY2(dir.startsWith('/') && ::stat(dir.constData(), &st) == 0, dir.constData());
        // Root-owned and not writable by others, so sudo and ssh may run what lies there.
        QVERIFY2(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0755, dir.constData());
    }
    QVERIFY(m_peers.stub_pty != m_peers.stub_nopty);
}

void PeersSetupTest::usersAndGroup()
{
    const passwd *pw1 = ::getpwnam(m_peers.user1.constData());
    QVERIFY2(pw1, m_peers.user1.constData());
    // getpwnam() may reuse its storage, so the first user's id and groups are copied out before
    // the second user is looked up.
    const uid_t uid1 = pw1->pw_uid;
    const QList<gid_t> groups1 = groupsOf(pw1);

    const passwd *pw2 = ::getpwnam(m_peers.user2.constData());
    QVERIFY2(pw2, m_peers.user2.constData());
    QVERIFY(pw2->pw_uid != uid1 && pw2->pw_uid != 0);
    QVERIFY2(QFileInfo(QFile::decodeName(pw2->pw_dir)).isDir(), pw2->pw_dir);
    QCOMPARE(QByteArray(pw2->pw_shell), QByteArray("/bin/bash"));
    const QList<gid_t> groups2 = groupsOf(pw2);

    const group *gr = ::getgrnam(m_peers.group2.constData());
    QVERIFY2(gr, m_peers.group2.constData());
    // getgrouplist() includes the primary group, so it does not matter whether the group is the
    // user's primary or a supplementary one.
    QVERIFY2(groups2.contains(gr->gr_gid), "the second user is not in the group");
    QVERIFY2(!groups1.contains(gr->gr_gid), "the first user is in the second user's group");
}

void PeersSetupTest::runsAsFirstUserNotRoot()
{
    const passwd *pw1 = ::getpwnam(m_peers.user1.constData());
    QVERIFY(pw1);
    QVERIFY(pw1->pw_uid != 0);
    // Both ids count: a process with a changed effective id alone still has the real id of the
    // user who started it.
    QVERIFY2(::getuid() == pw1->pw_uid && ::geteuid() == pw1->pw_uid,
             qPrintable(QStringLiteral("runs as uid %1, not as %2: start it through run-as-peer.sh")
                            .arg(::getuid()).arg(QString::fromLocal8Bit(m_peers.user1))));
    QCOMPARE(qgetenv("HOME"), QByteArray(pw1->pw_dir));
}

void PeersSetupTest::sshdAcceptsConnections()
{
    QString why;
    const QByteArray greeting = greetingOf(quint16(m_peers.ssh_port.toUInt()), &why);
    // On a failed connection the greeting is empty and why holds the reason; on a wrong greeting
    // it is the other way round. Joined, they show whichever there is.
    QVERIFY2(greeting.startsWith("SSH-2.0-"), qPrintable(why + QString::fromLatin1(greeting)));
}

// The library names no port: the test user's ssh configuration supplies it.
void PeersSetupTest::sshHostMapsToSshd()
{
    QProcess ssh;
    // With -G ssh prints the configuration it would use for the host, one lower-case keyword and
    // value a line, and ends without connecting.
    ssh.start(QStringLiteral("ssh"), {QStringLiteral("-G"), QString::fromLocal8Bit(m_peers.ssh_host)});
    QVERIFY2(ssh.waitForFinished(10000), qPrintable(ssh.errorString()));
    QCOMPARE(ssh.exitCode(), 0);
    const QList<QByteArray> lines = ssh.readAllStandardOutput().split('\n');
    // Whole lines are compared, so "port 22" does not pass for "port 2222".
    QVERIFY(lines.contains("hostname 127.0.0.1"));
    QVERIFY2(lines.contains("port " + m_peers.ssh_port), "wrong port for the ssh host");
}

void PeersSetupTest::peerPrograms_data()
{
    QTest::addColumn<QString>("program");
    // One row for each program, so that the report names the missing one and the others are still
    // checked.
    for (const char *name : {"su", "sudo", "doas", "ssh"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void PeersSetupTest::peerPrograms()
{
    QFETCH(QString, program);
    // The search uses the PATH of this process, so a program installed outside the test user's
    // PATH counts as missing.
    const QString path = QStandardPaths::findExecutable(program);
    QVERIFY2(!path.isEmpty(), qPrintable(program + QStringLiteral(" is not on the search path")));
    QVERIFY2(QFileInfo(path).isExecutable(), qPrintable(path));
}

QTEST_GUILESS_MAIN(PeersSetupTest)
#include "tst_peers_setup.moc"
