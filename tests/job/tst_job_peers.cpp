// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The job through the real sudo, su, doas and ssh, run as the test user of
// tests/peers/setup.sh: the password given through passwordRequested, the
// terminal's size inside the command, and its input with its end; a second
// try in one run of sudo; passwords kept by the daemon for sudo and su.

#include "daemonharness.h"
#include "job.h"
#include "pacedreader.h"
#include "peers.h"
#include "testutil.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;

namespace {

// The pids of our children that run @p program (by its name in /proc).
QList<int> childrenNamed(const QByteArray &program)
{
    QList<int> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray s = stat.readAll();
        const int open = s.indexOf('('), close = s.lastIndexOf(')');
        const QList<QByteArray> fields = s.mid(close + 2).split(' ');
        if (open > 0 && s.mid(open + 1, close - open - 1) == program && fields.value(1).toInt() == ::getpid()) {
            found << entry.toInt();
        }
    }
    return found;
}

// One run of @p job to its end, answering each request with the next of
// @p answers; what it did.
struct Run {
    QList<bool> requests; // previousFailed() of each
    QByteArray output;
    int exitCode = -1;
    QByteArray why; // the failure, or empty
    QList<QList<int>> sudoAtEachRequest;
};

Run runToEnd(Job &job, const QList<QByteArray> &answers)
{
    Run r;
    bool ended = false;
    QObject::connect(&job, &Job::passwordRequested, [&](const QByteArray &, bool previousFailed) {
        r.requests << previousFailed;
        r.sudoAtEachRequest << childrenNamed("sudo");
        job.setPassword(answers.value(r.requests.size() - 1, "no-more-answers"));
    });
    QObject::connect(&job, &Job::readyReadStandardOutput, [&] { r.output += job.readAllStandardOutput(); });
    QObject::connect(&job, &Job::finished, [&](int code) {
        r.exitCode = code;
        ended = true;
    });
    QObject::connect(&job, &Job::failed, [&](Job::Error reason, const QByteArray &text) {
        r.why = QByteArray::number(int(reason)) + ": " + text;
        ended = true;
    });
    job.start();
    QElapsedTimer t;
    t.start();
    while (!ended && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    if (!ended) {
        r.why = "did not end";
    }
    return r;
}

}

class JobPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void runs_data();
    void runs();
    void bytesArriveWhole_data() { runs_data(); }
    void bytesArriveWhole();
    void secondTryThroughSudo();
    void keptPasswords_data();
    void keptPasswords();
    void boundedOutputThroughSudo();

private:
    // Sets up @p job for the current row's peer and target user; returns
    // the password that the peer asks.
    QByteArray useRow(Job &job);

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

QByteArray JobPeersTest::useRow(Job &job)
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, stub);

    if (command != "ssh") {
        m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + stub + "\n");
    }
    job.setUser(user);
    if (command == "ssh") {
        job.setHost(m_peers.ssh_host);
    }
    return password;
}

void JobPeersTest::runs()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, user);

    Job job;
    const QByteArray password = useRow(job);
    // ssh gives the remote command no terminal: there it reads a pipe. A
    // local command has the job's pipes, and no terminal either.
    job.setCommand(command == "ssh" ? "id -un; cat; echo end" : "id -un; [ -t 0 ] || [ -t 1 ] || echo pipes; cat; echo end");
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
    QObject::connect(&job, &Job::failed, [&](Job::Error reason, const QByteArray &text) {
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
        QVERIFY2(output.contains("pipes\n"), output.constData());
    }
    QVERIFY2(!output.contains(password), "the password came back");
}

// Every byte written to the job reaches the command as it was, and its end
// ends it: through the local peers on the job's pipes, through ssh in
// frames; the command's errors come apart from its output.
void JobPeersTest::bytesArriveWhole()
{
    QByteArray bytes;
    while (bytes.size() < (4 << 20)) {
        bytes += char(bytes.size() % 256);
    }
    Job job;
    const QByteArray password = useRow(job);
    job.setCommand("sha256sum; echo apart >&2");
    QByteArray output;
    QByteArray errors;
    bool ended = false;
    int exitCode = -1;
    QObject::connect(&job, &Job::passwordRequested, [&] { job.setPassword(password); });
    QObject::connect(&job, &Job::readyReadStandardOutput, [&] { output += job.readAllStandardOutput(); });
    QObject::connect(&job, &Job::readyReadStandardError, [&] { errors += job.readAllStandardError(); });
    QObject::connect(&job, &Job::finished, [&](int code) {
        exitCode = code;
        ended = true;
    });
    QObject::connect(&job, &Job::failed, [&] { ended = true; });
    job.start();
    job.write(bytes);
    job.closeWriteChannel();
    QElapsedTimer t;
    t.start();
    while (!ended && t.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    QVERIFY2(ended, output.constData());
    QVERIFY2(exitCode == 0, qPrintable(job.errorString()));
    output += job.readAllStandardOutput();
    errors += job.readAllStandardError();
    QCOMPARE(output, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "  -\n");
    QCOMPARE(errors, QByteArray("apart\n"));
}

// A wrong password, then the right one, in one run of sudo: it asks again
// itself, and no second sudo is started.
void JobPeersTest::secondTryThroughSudo()
{
    m_config->setSuperUserConfig("super-user-command=sudo\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    Job job;
    job.setProgram("id");
    job.setArguments({"-un"});
    const Run r = runToEnd(job, {wrongPassword(), m_peers.password1});
    QVERIFY2(r.why.isEmpty(), r.why.constData());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output, QByteArray("root\n"));
    QCOMPARE(r.requests, (QList<bool>{false, true}));
    QCOMPARE(r.sudoAtEachRequest.size(), 2);
    QCOMPARE(r.sudoAtEachRequest.at(0).size(), 1);
    QCOMPARE(r.sudoAtEachRequest.at(1), r.sudoAtEachRequest.at(0)); // the same sudo asked twice
}

void JobPeersTest::keptPasswords_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("otherUser"); // su to user2, else root through sudo

    QTest::newRow("sudo") << QByteArray("sudo") << false;
    QTest::newRow("su to another user") << QByteArray("su") << true;
}

// Asked once for two jobs through the daemon; a wrong password is asked
// again and never kept.
void JobPeersTest::keptPasswords()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, otherUser);

    XvfbServer x;
    QVERIFY2(x.start(), qPrintable(x.error()));
    DaemonTest::Daemon daemon; // the runtime directory, and stopping what the jobs started
    TestUtil::EnvGuard display("DISPLAY", x.displayName().toLocal8Bit());
    TestUtil::EnvGuard authority("XAUTHORITY", QFile::encodeName(x.clientAuthFile()));
    TestUtil::EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(daemon.runtimeDir()));
    TestUtil::EnvGuard program("VELTOSUD_PROGRAM", VELTOSUD_PATH);
    m_config->setSuperUserConfig("super-user-command=" + command + "\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    const QByteArray user = otherUser ? m_peers.user2 : QByteArray("root");
    const QByteArray password = otherUser ? m_peers.password2 : m_peers.password1;

    auto job = [&] {
        auto j = std::make_unique<Job>();
        j->setUser(user);
        j->setCommand("id -un; exit 3");
        j->setKeepPassword(300);
        return j;
    };
    auto first = job();
    const Run r1 = runToEnd(*first, {wrongPassword(), password});
    QVERIFY2(r1.why.isEmpty(), r1.why.constData());
    QCOMPARE(r1.exitCode, 3);
    QCOMPARE(r1.output, user + '\n');
    QCOMPARE(r1.requests, (QList<bool>{false, true}));

    auto second = job();
    const Run r2 = runToEnd(*second, {});
    QVERIFY2(r2.why.isEmpty(), r2.why.constData());
    QCOMPARE(r2.exitCode, 3);
    QCOMPARE(r2.output, user + '\n');
    QCOMPARE(r2.requests, QList<bool>{}); // the kept password answered
}

// 1 GB of output through sudo with a reader that takes 64
// KiB every 100 ms for two seconds: the job holds its bound, memory stays
// small, and every byte arrives.
void JobPeersTest::boundedOutputThroughSudo()
{
    m_config->setSuperUserConfig("super-user-command=sudo\nveltosu_stub_path=" + m_peers.stub_pty + "\n");
    Job job;
    job.setCommand("exec head -c 1000000000 /dev/zero");
    QObject::connect(&job, &Job::passwordRequested, [&] { job.setPassword(m_peers.password1); });
    bool ended = false;
    int exitCode = -1;
    QObject::connect(&job, &Job::finished, [&](int code) {
        exitCode = code;
        ended = true;
    });
    QObject::connect(&job, &Job::failed, [&] { ended = true; });
    PacedReader reader(job, 20);
    job.start();
    QElapsedTimer t;
    t.start();
    while (!ended && t.elapsed() < 300000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    QVERIFY2(ended, "did not end");
    QVERIFY2(exitCode == 0, qPrintable(job.errorString()));
    QCOMPARE(reader.bytes(), qint64(1000000000));
    qInfo("%lld KiB of memory at the most, %lld bytes held unread", reader.peakKiB(), reader.heldAtSwitch());
    QVERIFY2(reader.heldAtSwitch() >= 0 && reader.heldAtSwitch() <= job.readBufferSize() + 64 * 1024,
             qPrintable(QStringLiteral("%1 bytes held").arg(reader.heldAtSwitch())));
    QVERIFY2(reader.peakKiB() < 50 * 1024, qPrintable(QStringLiteral("%1 KiB at the most").arg(reader.peakKiB())));
}

QTEST_GUILESS_MAIN(JobPeersTest)
#include "tst_job_peers.moc"
