// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "daemonharness.h"
#include "fakesudo.h"
#include "memscan.h"

#include <QTemporaryFile>
#include "veltosuclient.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace DaemonTest;
using VeltoSu::VeltosuClient;

namespace {

// A password that appears nowhere by chance, in none of its pieces either.
QByteArray canary()
{
    return MemScan::randomSecret();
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

/*
 * Sends SIGCHLD to a process as fast as it can while it lives: a signal
 * whose handler runs makes the kernel save every register on the stack,
 * wherever the process is at that moment, so a secret that a register
 * still holds lands there.
 */
class SignalStorm
{
public:
    explicit SignalStorm(pid_t pid)
        : m_thread([this, pid] {
            while (!m_stop) {
                ::kill(pid, SIGCHLD);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        })
    {
    }
    ~SignalStorm()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The children of @p pid, from /proc.
QList<pid_t> childrenOf(pid_t pid)
{
    QList<pid_t> out;
    for (const QString &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        pid_t ppid = 0;
        QByteArray comm;
        if (e.toInt() > 0 && procStat(e.toInt(), &ppid, &comm) && ppid == pid) {
            out << e.toInt();
        }
    }
    return out;
}

// How much memory process @p pid has locked, in kB, from /proc; -1: unknown.
int lockedKb(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmLck:")) {
            return line.mid(6).simplified().split(' ').value(0).toInt();
        }
    }
    return -1;
}

}

/*
 * A kept password stays inside the daemon: no reply, process listing or
 * log shows it, its memory holds no piece of it once it is gone (not even
 * where a signal's frame or a register kept one), and a run that the
 * daemon forks gets its own password only.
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
    void runHoldsOnlyItsOwnPassword();
    void storeLockedUnderSmallLimit();
    void expiryWithoutActivity();
    void displayAuthOnlyInTheStore();
    void keptStubHoldsNoSecrets();

private:
    bool startDaemon(const DaemonOptions &base = DaemonOptions());
    // Runs @p command with @p password given and kept for @p keep seconds.
    bool runWith(const QByteArray &password, int keep, const QByteArray &command = "true");
    // Where pieces of @p secret are in the daemon's memory and in a core of it.
    QStringList inDaemon(const QByteArray &secret);

    std::unique_ptr<FakeSudo> m_sudo;
    QByteArray m_password;
    QTemporaryDir m_cores;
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

bool SecretsTest::startDaemon(const DaemonOptions &base)
{
    DaemonOptions opt = base;
    opt.display = qgetenv("DISPLAY");
    // Every message of the daemon and of the library in its runs, debug included.
    opt.env << "QT_LOGGING_RULES=zorv.*.debug=true";
    return m_sudo->daemon().start(opt) == 0;
}

bool SecretsTest::runWith(const QByteArray &password, int keep, const QByteArray &command)
{
    VeltosuClient client;
    if (client.setPass(password.constData(), keep) < 0 || client.exec(command, "root") < 0) {
        return false;
    }
    const int status = client.exitCode();
    if (status != 0) {
        qWarning() << "exit code" << status << client.failure() << client.failureText();
    }
    return status == 0;
}

QStringList SecretsTest::inDaemon(const QByteArray &secret)
{
    const pid_t pid = m_sudo->daemon().pid();
    QString error;
    QStringList hits = MemScan::inProcess(pid, secret, &error);
    if (!error.isEmpty()) {
        return {error};
    }
    QString why;
    const QByteArray image = MemScan::core(pid, m_cores.path(), &why);
    if (image.isNull()) {
        qWarning("no core of the daemon: %s", qPrintable(why));
    }
    return hits + MemScan::find(image, secret, QStringLiteral("core"));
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
    {
        // Signals come while the password is taken, copied, used and kept,
        // and while the run ends.
        SignalStorm storm(m_sudo->daemon().pid());
        QVERIFY(runWith(m_password, how == "expiry" ? 5 : 300));
    }
    QString error;
    QVERIFY2(!MemScan::inProcess(m_sudo->daemon().pid(), m_password, &error).isEmpty(),
             "the scan must find a kept password");

    if (how == "DEL") {
        VeltosuClient client;
        QCOMPARE(client.delCommand("", ""), 0);
    } else if (how == "expiry") {
        QVERIFY(waitFor([&] { return m_sudo->daemon().log().contains(QLatin1String("Expired")); }, 10000));
    } else {
        // The password changes meanwhile: the kept one is refused and dropped.
        m_sudo->su().setPassword("changed");
        SignalStorm storm(m_sudo->daemon().pid());
        VeltosuClient client;
        QCOMPARE(client.exec("true", "root"), 0);
        QCOMPARE(client.exitCode(), int(VeltosuClient::ExecPasswordRefused));
        QCOMPARE(client.exec("true", "root"), 0);
        QCOMPARE(client.exitCode(), int(VeltosuClient::ExecNoPassword)); // never tried again
    }
    const QStringList hits = inDaemon(m_password);
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
}

/*
 * The run of one connection is a fork of the daemon: it must not take
 * along what other connections have sent, such as a password given with
 * PASS for an EXEC that has not come yet.
 */
void SecretsTest::runHoldsOnlyItsOwnPassword()
{
    if (::geteuid() != 0) {
        QSKIP("needs root to read the memory of the daemon's run");
    }
    QVERIFY(startDaemon());
    const QByteArray other = canary();
    VeltosuClient waiting;
    QCOMPARE(waiting.setPass(other.constData(), 300), 0);

    std::atomic<bool> done{false};
    bool ran = false;
    std::thread run([&] {
        ran = runWith(m_password, 300, "sleep 3");
        done = true;
    });
    const pid_t daemon = m_sudo->daemon().pid();
    // The run, and the super-user command and stub that it started.
    QList<pid_t> runs;
    QVERIFY(waitFor([&] {
        runs = childrenOf(daemon);
        return !runs.isEmpty() && !childrenOf(runs.first()).isEmpty();
    }));
    QStringList hits;
    QString error;
    for (const pid_t pid : qAsConst(runs)) {
        hits += MemScan::inProcess(pid, other, &error);
        // A process of the run that has ended meanwhile (the one that passes
        // a kept stub's outcome on goes once the command has ended) holds nothing.
        if (!error.isEmpty() && !TestUtil::processExists(pid)) {
            error.clear();
            continue;
        }
        if (!error.isEmpty()) {
            break;
        }
    }
    run.join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(ran);
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
}

/*
 * The kernel's default limit of locked memory before Linux 5.16 is 64 KiB:
 * the store of kept passwords fits in it.
 */
void SecretsTest::storeLockedUnderSmallLimit()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("under the sanitizers mlock() does nothing");
#endif
    DaemonOptions opt;
    if (::geteuid() == 0) {
        // Root may lock any amount; the limit holds for another user.
        QVERIFY(m_sudo->daemon().prepareStartAs(nobodyUid, nobodyGid, QStringLiteral(VELTOSU_LIBRARY_PATH), &opt));
    }
    rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_MEMLOCK, &old), 0);
    const rlimit small = {64 * 1024, old.rlim_max};
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < small.rlim_cur) {
        QSKIP("the hard limit of locked memory is below 64 KiB here");
    }
    QCOMPARE(::setrlimit(RLIMIT_MEMLOCK, &small), 0);
    const bool started = startDaemon(opt);
    QCOMPARE(::setrlimit(RLIMIT_MEMLOCK, &old), 0);
    QVERIFY2(started, qPrintable(m_sudo->daemon().log()));
    QVERIFY2(!m_sudo->daemon().log().contains(QLatin1String("swapped out")), qPrintable(m_sudo->daemon().log()));
    QVERIFY2(lockedKb(m_sudo->daemon().pid()) > 0, "the store is not locked");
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


/*
 * The X display's authorisation, which the daemon reads once for all its
 * runs, lies in one place of its memory (the store, locked and left out of
 * cores) while runs take it and signals come, and in no log, core, command
 * line or environment.
 */
void SecretsTest::displayAuthOnlyInTheStore()
{
    if (::geteuid() != 0) {
        QSKIP("needs root to read the daemon's memory");
    }
    const QByteArray cookie = QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, 'a')
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, 'b');
    QTemporaryDir bin;
    QFile xauth(bin.filePath(QStringLiteral("xauth")));
    QVERIFY(xauth.open(QIODevice::WriteOnly));
    xauth.write("#!/bin/sh\nprintf '%s/unix%s  MIT-MAGIC-COOKIE-1  " + cookie + "\\n' \"$(uname -n)\" \"$2\"\n");
    xauth.close();
    QVERIFY(xauth.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    const QString asked = bin.filePath(QStringLiteral("asked"));
    DaemonOptions opt;
    opt.env << "PATH=" + QFile::encodeName(bin.path()) + ":" + qgetenv("PATH") << "MINISTUB_ASK=display_auth"
            << "MINISTUB_ASKED=" + QFile::encodeName(asked);
    QVERIFY(startDaemon(opt));
    {
        SignalStorm storm(m_sudo->daemon().pid());
        QVERIFY(runWith(m_password, 300));
        VeltosuClient kept;
        QVERIFY(kept.exec("true", "root") == 0 && kept.exitCode() == 0);
    }
    QFile got(asked);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QVERIFY2(got.readAll().contains(cookie), "the run did not hand on the authorisation");

    QString error;
    const QStringList hits = MemScan::inProcess(m_sudo->daemon().pid(), cookie, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(hits.size() == 1, qPrintable(hits.join(QLatin1Char('\n'))));
    QString why;
    const QByteArray image = MemScan::core(m_sudo->daemon().pid(), m_cores.path(), &why);
    const QStringList inCore = MemScan::find(image, cookie, QStringLiteral("core"));
    QVERIFY2(inCore.isEmpty(), qPrintable(inCore.join(QLatin1Char('\n'))));
    const QStringList seen = procFilesWith(cookie);
    QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char(' '))));
    QVERIFY2(!m_sudo->daemon().log().contains(QString::fromLatin1(cookie)), "the daemon logged the authorisation");
}

/*
 * The keeper of a kept stub, and the stub, hold neither the password nor
 * the display's authorisation once the first run has handed them on: the
 * later runs bring them neither.
 */
void SecretsTest::keptStubHoldsNoSecrets()
{
    if (::geteuid() != 0) {
        QSKIP("needs root to read the memory of the daemon's keeper");
    }
    m_sudo->su().config().setSuperUserConfig("super-user-command=sudo\ncommand=" FAKESU_PATH
                                             "\nveltosu_stub_path=" STUB_PATH "\n");
    const QByteArray cookie = MemScan::randomSecret().toHex().left(32);
    QTemporaryDir bin;
    QFile xauth(bin.filePath(QStringLiteral("xauth")));
    QVERIFY(xauth.open(QIODevice::WriteOnly));
    xauth.write("#!/bin/sh\n[ \"$1\" = list ] && printf '%s/unix%s  MIT-MAGIC-COOKIE-1  " + cookie
                + "\\n' \"$(uname -n)\" \"$2\"\ncat >/dev/null\n");
    xauth.close();
    QVERIFY(xauth.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    DaemonOptions opt;
    opt.env << "PATH=" + QFile::encodeName(bin.path()) + ":" + qgetenv("PATH");
    QVERIFY(startDaemon(opt));
    QTemporaryFile out;
    QVERIFY(out.open());
    for (int i = 0; i < 3; ++i) {
        VeltosuClient client;
        client.setDescriptors(-1, out.handle(), out.handle());
        QVERIFY((i > 0 || client.setPass(m_password.constData(), 300) == 0) && client.exec("echo $PPID", "root") == 0);
        QCOMPARE(client.exitCode(), 0);
    }
    QFile file(out.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> stubs = file.readAll().trimmed().split('\n');
    QCOMPARE(stubs.size(), 3);
    QCOMPARE(stubs.at(2), stubs.at(0)); // one kept stub ran them all
    const QList<pid_t> keepers = childrenOf(m_sudo->daemon().pid());
    QCOMPARE(keepers.size(), 1);
    QStringList hits;
    for (const pid_t pid : {keepers.first(), pid_t(stubs.first().toInt())}) {
        for (const QByteArray &secret : {m_password, cookie}) {
            QString error;
            for (const QString &hit : MemScan::inProcess(pid, secret, &error)) {
                hits << QStringLiteral("%1 (%2): %3").arg(pid).arg(secret == cookie ? "cookie" : "password", hit);
            }
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
    }
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));

    // While a command runs on the kept stub, the run that handed it over
    // (which needs the secrets only until the command has started) holds
    // none of them either. The command waits until the scan is over.
    QTemporaryDir mark;
    const QByteArray started = QFile::encodeName(mark.filePath(QStringLiteral("started")));
    const QByteArray scanned = QFile::encodeName(mark.filePath(QStringLiteral("scanned")));
    std::thread run([&] {
        VeltosuClient client;
        client.setDescriptors(-1, out.handle(), out.handle());
        const QByteArray command = "touch '" + started + "'; i=0; while [ ! -e '" + scanned
            + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done";
        if (client.exec(command, "root") < 0 || client.exitCode() != 0) {
            qWarning() << "the running command:" << client.exitCode() << client.failure() << client.failureText();
        }
    });
    QStringList errors;
    if (waitFor([&] { return QFile::exists(QFile::decodeName(started)); }, 10000)) {
        // The last run's own process may not be collected yet.
        QList<pid_t> running;
        for (const pid_t pid : childrenOf(m_sudo->daemon().pid())) {
            pid_t ppid = 0;
            QByteArray comm;
            char state = 0;
            if (procStat(pid, &ppid, &comm, &state) && state != 'Z') {
                running << pid;
            }
        }
        if (running.size() != 2) {
            errors << QStringLiteral("%1 children of the daemon, not the keeper and the run").arg(running.size());
        }
        for (const pid_t pid : running) {
            for (const QByteArray &secret : {m_password, cookie}) {
                QString error;
                for (const QString &hit : MemScan::inProcess(pid, secret, &error)) {
                    hits << QStringLiteral("%1 (%2, running): %3").arg(pid).arg(secret == cookie ? "cookie" : "password", hit);
                }
                if (!error.isEmpty()) {
                    errors << error;
                }
            }
        }
    } else {
        errors << QStringLiteral("the command did not start");
    }
    QFile(QFile::decodeName(scanned)).open(QIODevice::WriteOnly);
    run.join();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(SecretsTest)
#include "tst_secrets.moc"
