// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "daemonharness.h"
#include "fakesudo.h"
#include "veltosuclient.h"

#include <QRandomGenerator>
#include <QTest>

#include <memory>

using namespace DaemonTest;
using VeltoSu::VeltosuClient;

namespace {

// A password that appears nowhere by chance.
QByteArray canary()
{
    QByteArray out = "canary-";
    for (int i = 0; i < 24; ++i) {
        out += char('a' + QRandomGenerator::global()->bounded(26));
    }
    return out;
}

// Whether @p needle is in any readable region of process @p pid (root only).
bool inMemoryOf(pid_t pid, const QByteArray &needle, QString *why)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QFile mem(QStringLiteral("/proc/%1/mem").arg(pid));
    if (!maps.open(QIODevice::ReadOnly) || !mem.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *why = QStringLiteral("cannot read the memory of %1").arg(pid);
        return false;
    }
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 2 || f.at(1).at(0) != 'r') {
            continue;
        }
        const QList<QByteArray> range = f.at(0).split('-');
        const qulonglong start = range.at(0).toULongLong(nullptr, 16), end = range.at(1).toULongLong(nullptr, 16);
        // Beyond this size a region is a sanitizer's shadow, not the heap.
        if (end - start > 256 * 1024 * 1024 || !mem.seek(qint64(start))) {
            continue;
        }
        const QByteArray bytes = mem.read(qint64(end - start));
        if (bytes.contains(needle)) {
            *why = QStringLiteral("found in %1").arg(QString::fromLatin1(line));
            return true;
        }
    }
    return false;
}

// The /proc files of other processes that hold @p needle in their command line or environment.
QStringList procFilesWith(const QByteArray &needle)
{
    QStringList out;
    for (const QString &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        for (const char *name : {"cmdline", "environ"}) {
            QFile f(QStringLiteral("/proc/%1/%2").arg(e, QLatin1String(name)));
            if (e.toInt() > 0 && e.toInt() != ::getpid() && f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) {
                out << f.fileName();
            }
        }
    }
    return out;
}

}

/*
 * A kept password stays inside the daemon: no reply, process listing or
 * log shows it, and its memory holds it no longer once it is gone.
 */
class SecretsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void keptPasswordStaysInside();
    void goneFromMemory_data();
    void goneFromMemory();
    void expiryWithoutActivity();

private:
    bool startDaemon();
    // Runs "true" with @p password given and kept for @p keep seconds.
    bool runWith(const QByteArray &password, int keep);

    std::unique_ptr<FakeSudo> m_sudo;
    QByteArray m_password;
};

void SecretsTest::init()
{
    m_password = canary();
    m_sudo = std::make_unique<FakeSudo>(m_password);
}

void SecretsTest::cleanup()
{
    m_sudo.reset();
}

bool SecretsTest::startDaemon()
{
    DaemonOptions opt;
    opt.display = qgetenv("DISPLAY");
    // Every message of the daemon and of the library in its runs, debug included.
    opt.env << "QT_LOGGING_RULES=zorv.*.debug=true";
    return m_sudo->daemon().start(opt) == 0;
}

bool SecretsTest::runWith(const QByteArray &password, int keep)
{
    VeltosuClient client;
    if (client.setPass(password.constData(), keep) < 0 || client.exec("true", "root") < 0) {
        return false;
    }
    const int status = client.exitCode();
    if (status != 0) {
        qWarning() << "exit code" << status << client.failure() << client.failureText();
    }
    return status == 0;
}

void SecretsTest::keptPasswordStaysInside()
{
    QVERIFY(startDaemon());
    QVERIFY(runWith(m_password, 300));

    VeltosuClient client;
    QCOMPARE(client.getKeys(""), QList<QByteArray>());
    for (const QByteArray &key : {QByteArray(""), QByteArray("root"), QByteArray("sudo"), QByteArray("\0root\0sudo", 10)}) {
        QVERIFY(client.getVar(key).isNull());
    }
    QVERIFY(client.exec("true", "root") == 0 && client.exitCode() == 0); // it is kept, and used

    // What a client of the same user can ask for on the socket itself.
    const int fd = connectTo(m_sudo->daemon().socketPath(qgetenv("DISPLAY")));
    QVERIFY(fd >= 0);
    QByteArray replies;
    for (const QByteArray &request :
         {QByteArray("GETK \"\"\n"), QByteArray("GET \"\"\n"), QByteArray("GET \"root\"\n"),
          QByteArray("GET \"sudo\"\n"), QByteArray("CHKG \"\"\n"), QByteArray("EXIT\n"), QByteArray("PASS\n"),
          QByteArray("HOST \"\"\n"), QByteArray("DEL\n"), QByteArray("PING\n")}) {
        const QByteArray reply = roundTrip(fd, request);
        QVERIFY2(!reply.isNull(), request.constData());
        replies += reply;
    }
    ::close(fd);
    QVERIFY2(!replies.contains(m_password), replies.constData());
    const QStringList seen = procFilesWith(m_password);
    QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char(' '))));
    QVERIFY2(!m_sudo->daemon().log().contains(QString::fromLatin1(m_password)), "the daemon logged the password");
}

void SecretsTest::goneFromMemory_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::newRow("DEL") << QByteArray("DEL");
    QTest::newRow("expiry") << QByteArray("expiry");
    QTest::newRow("refused") << QByteArray("refused");
}

void SecretsTest::goneFromMemory()
{
    QFETCH(QByteArray, how);
    if (::geteuid() != 0) {
        QSKIP("needs root to read the daemon's memory");
    }
    QVERIFY(startDaemon());
    QVERIFY(runWith(m_password, how == "expiry" ? 2 : 300));
    QString why;
    QVERIFY2(inMemoryOf(m_sudo->daemon().pid(), m_password, &why), "the scan must find a kept password");

    if (how == "DEL") {
        VeltosuClient client;
        QCOMPARE(client.delCommand("", ""), 0);
    } else if (how == "expiry") {
        QVERIFY(waitFor([&] { return m_sudo->daemon().log().contains(QLatin1String("Expired")); }));
    } else {
        // The password changes meanwhile: the kept one is refused and dropped.
        m_sudo->su().setPassword("changed");
        VeltosuClient client;
        QCOMPARE(client.exec("true", "root"), 0);
        QCOMPARE(client.exitCode(), int(VeltosuClient::ExecPasswordRefused));
        QCOMPARE(client.exec("true", "root"), 0);
        QCOMPARE(client.exitCode(), int(VeltosuClient::ExecNoPassword)); // never tried again
    }
    QVERIFY2(!inMemoryOf(m_sudo->daemon().pid(), m_password, &why), qPrintable(why));
}

void SecretsTest::expiryWithoutActivity()
{
    QVERIFY(startDaemon());
    QElapsedTimer t;
    t.start();
    {
        VeltosuClient client;
        QCOMPARE(client.setVar("short", "v", 1), 0);
    }
    // Only the log is watched: no client talks to the daemon meanwhile.
    QVERIFY(waitFor([&] { return m_sudo->daemon().log().contains(QLatin1String("Expired 1 kept entries")); }, 4000));
    QVERIFY2(t.elapsed() >= 1000, "an entry must live at least its timeout");
}

QTEST_GUILESS_MAIN(SecretsTest)
#include "tst_secrets.moc"
