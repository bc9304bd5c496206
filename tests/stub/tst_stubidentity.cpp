// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "peers.h"
#include "stubtest.h"

#include <QTest>

#include <algorithm>
#include <csignal>
#include <grp.h>
#include <vector>

using namespace StubTest;

namespace {

// Checks, as root, that a command run through runPiped takes on another user's uid, gid, full
// group list and home directory. initTestCase picks the user and stores the expected identity from
// the system's user and group databases in the fixture's members, which switchesIdentity then
// compares with what the command wrote to a sandbox file. Each data row ends the command
// differently, so status reporting and removal of the X authority file are checked for normal
// exits and for a kill.
QList<QByteArray> sortedNumbers(QList<QByteArray> list)
{
    std::sort(list.begin(), list.end(), [](const QByteArray &a, const QByteArray &b) {
        return a.toLongLong() < b.toLongLong();
    });
    return list;
}

}

class StubIdentityTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void switchesIdentity_data();
    void switchesIdentity();

private:
    QByteArray m_user;
    QByteArray m_group; // a supplementary group the user must have; may be empty
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    QByteArray m_home;
    QList<QByteArray> m_groups; // every group id of the user, as id -G lists them
};

void StubIdentityTest::initTestCase()
{
    // QSKIP here in initTestCase skips the data rows too, so they never run with the members
    // unset.
    if (::geteuid() != 0) {
        QSKIP("switching to another user needs root");
    }
    // The second user of the real-peer set-up has a supplementary group.
    PeersConfig peers;
    if (PeersConfig::load(&peers, nullptr)) {
        m_user = peers.user2;
        m_group = peers.group2;
    } else {
        // m_group stays empty on this path, which turns off the supplementary group check below.
        m_user = "nobody";
    }
    qInfo("switching to the user %s", m_user.constData());
    const struct passwd *pw = ::getpwnam(m_user.constData());
    QVERIFY2(pw, qPrintable(QStringLiteral("no test user %1").arg(QString::fromLocal8Bit(m_user))));
    QVERIFY2(pw->pw_uid != 0, "the test user must not be root");
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    // getpwnam returns static storage that a later lookup may overwrite, so the fields are copied
    // out now.
    m_home = pw->pw_dir;

    int count = 256;
    std::vector<gid_t> groups(count);
    // On entry count is the capacity, on success the number of groups found, with m_gid among
    // them. A user in more than 256 groups gives -1 and fails here.
    QVERIFY(::getgrouplist(m_user.constData(), m_gid, groups.data(), &count) >= 0);
    for (int i = 0; i < count; ++i) {
        m_groups << QByteArray::number(groups[i]);
    }
    m_groups = sortedNumbers(m_groups);
    if (!m_group.isEmpty()) {
        const struct group *gr = ::getgrnam(m_group.constData());
        QVERIFY2(gr, m_group.constData());
        QVERIFY2(m_groups.contains(QByteArray::number(gr->gr_gid)), "group2 is not a group of user2");
    }
}

void StubIdentityTest::switchesIdentity_data()
{
    QTest::addColumn<QByteArray>("tail"); // how the command ends
    QTest::addColumn<int>("status");

    QTest::newRow("exits 0") << QByteArray("exit 0") << 0;
    QTest::newRow("exits 3") << QByteArray("exit 3") << 3;
    // $$ is the shell's own pid, so the shell dies by signal 9 and the expected status is 128 + 9
    // = 137.
    QTest::newRow("killed by a signal") << QByteArray("kill -KILL $$") << 128 + SIGKILL;
}

void StubIdentityTest::switchesIdentity()
{
    QFETCH(QByteArray, tail);
    QFETCH(int, status);

    Sandbox box;
    QVERIFY(box.isValid());
    QVERIFY(box.giveLogTo(m_uid, m_gid));
    Answers a;
    a.user = m_user;
    a.display = ":7";
    a.displayAuth = "MIT-MAGIC-COOKIE-1 00112233";
    a.path = box.path();
    // The identity is written before tail runs, so the file is complete even in the row that kills
    // the shell.
    a.command = "cd /; { id -u; id -g; id -G; echo \"$HOME\"; } >" + box.file("identity") + "; " + tail;
    const PipedRun run = runPiped(a, box);
    QVERIFY(run.finished);
    QCOMPARE(run.requests, requestsThenEnd(requestCount()));
    QVERIFY2(run.errors.isEmpty(), run.errors.constData());
    QCOMPARE(run.status, status);

    const QList<QByteArray> seen = box.read("identity").split('\n');
    // Four lines, each ending in a newline, split into five parts, the last one empty. This check
    // also guards the at() calls below.
    QCOMPARE(seen.size(), 5);
    QCOMPARE(seen.at(0), QByteArray::number(m_uid));
    QCOMPARE(seen.at(1), QByteArray::number(m_gid));
    // Both sides are sorted by value, since id -G need not list groups in getgrouplist's order; 27
    // comes before 1000, which a byte-wise sort would reverse.
    QCOMPARE(sortedNumbers(seen.at(2).split(' ')), m_groups);
    QCOMPARE(seen.at(3), m_home);

    // The fake xauth ran as the user, on a file the user made for itself.
    QCOMPARE(box.xauth("uid"), QList<QByteArray>{QByteArray::number(m_uid)});
    QCOMPARE(box.xauth("file"), QList<QByteArray>{QByteArray::number(m_uid) + " 600"});
    QCOMPARE(box.xauth("input"), QList<QByteArray>{"add :7 MIT-MAGIC-COOKIE-1 00112233"});
    const QList<QByteArray> files = box.xauth("path");
    QCOMPARE(files.size(), 1);
    QVERIFY2(!QFile::exists(QFile::decodeName(files.at(0))), "the authority file outlived the command");
}

QTEST_GUILESS_MAIN(StubIdentityTest)

#include "tst_stubidentity.moc"
