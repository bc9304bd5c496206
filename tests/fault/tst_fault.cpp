// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// A super-user command and an ssh that die at every step of the run: each
// death is a failure, the child is collected and nothing of it is left, also
// after many runs in one process.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "sshprocess.h"
#include "stubprocess.h"
#include "suprocess.h"
#include "testutil.h"

using namespace VeltoSu;

namespace {

const QByteArray faultPeer = FAULTPEER_PATH;

// Where the fixture dies, in the order of a run.
const char *const steps[] = {"before",         "prompt", "password", "greeting", "display", "display_auth",
                             "command",        "path",   "xwindows_only", "user", "priority", "scheduler",
                             "app_startup_id", "environment", "end"};
const char *const ways[] = {"exit", "kill", "close"};

struct Outcome {
    int result = 0;
    StubProcess::Failure failure = StubProcess::NoFailure;
    QByteArray text;
    pid_t pid = 0;     // the child as the library saw it
    pid_t peerPid = 0; // the fixture as it wrote itself down
};

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Collects every child of the program, as a host with its own SIGCHLD
// handler may.
void reapEverything(int)
{
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

}

class FaultTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void deathAtEveryStep_data();
    void deathAtEveryStep();
    void manyDeathsLeaveNothing();
    void hostThatCollectsEveryChild_data();
    void hostThatCollectsEveryChild();

private:
    Outcome run(const QByteArray &peer, const QByteArray &fault, const QByteArray &command = "true");

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
    std::unique_ptr<TestUtil::EnvGuard> m_path;
};

void FaultTest::initTestCase()
{
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Under the name "ssh" the fixture is the ssh that the library looks up.
    QVERIFY(QFile::link(QString::fromLocal8Bit(faultPeer), m_dir->filePath(QStringLiteral("ssh"))));
    m_path.reset(new TestUtil::EnvGuard("PATH", QFile::encodeName(m_dir->path()) + ':' + qgetenv("PATH")));
    m_config.reset(new TestUtil::ConfigSandbox);
    m_config->setSuperUserConfig("super-user-command=su\ncommand=" + faultPeer
                                 + "\nveltosu_stub_path=" MINISTUB_PATH "\n");
}

Outcome FaultTest::run(const QByteArray &peer, const QByteArray &fault, const QByteArray &command)
{
    const QByteArray pidFile = QFile::encodeName(m_dir->filePath(QStringLiteral("pid")));
    QFile::remove(QString::fromLocal8Bit(pidFile));
    const QList<QByteArray> env{"FAULT=" + fault, "FAULT_PIDFILE=" + pidFile};
    QByteArray password = "fault-password";
    Outcome out;
    std::unique_ptr<StubProcess> process;
    if (peer == "ssh") {
        auto *ssh = new SshProcess("127.0.0.1", "alice", command);
        ssh->setStub(MINISTUB_PATH);
        process.reset(ssh);
        ssh->setEnvironment(env);
        out.result = ssh->exec(password.data());
    } else {
        auto *su = new SuProcess("root", command);
        process.reset(su);
        su->setEnvironment(env);
        out.result = su->exec(password.data());
    }
    out.failure = process->failure();
    out.text = process->failureText();
    out.pid = process->pid();
    QFile written(QString::fromLocal8Bit(pidFile));
    if (written.open(QIODevice::ReadOnly)) {
        out.peerPid = pid_t(written.readAll().trimmed().toInt());
    }
    return out;
}

void FaultTest::deathAtEveryStep_data()
{
    QTest::addColumn<QByteArray>("peer");
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<int>("expected"); // exec()'s result
    QTest::addColumn<int>("reason");   // failure()
    QTest::addColumn<QByteArray>("text"); // in failureText()

    const int failed = StubProcess::ConversationFailed;
    for (const QByteArray &peer : {QByteArray("su"), QByteArray("ssh")}) {
        QTest::addRow("%s, no fault", peer.constData()) << peer << QByteArray() << 0 << int(StubProcess::NoFailure)
                                                        << QByteArray();
        for (const char *step : steps) {
            for (const char *way : ways) {
                const QByteArray fault = QByteArray(step) + ':' + way;
                const bool afterEnd = qstrcmp(step, "end") == 0;
                if (afterEnd && qstrcmp(way, "kill") == 0) {
                    // The command's fate is unknown: no success.
                    QTest::addRow("%s, %s", peer.constData(), fault.constData())
                        << peer << fault << -1 << failed << peer + " was killed by signal 9";
                } else if (afterEnd) {
                    // From "end" on, an exit is the command's own status.
                    QTest::addRow("%s, %s", peer.constData(), fault.constData())
                        << peer << fault << 1 << int(StubProcess::NoFailure) << QByteArray();
                } else {
                    QTest::addRow("%s, %s", peer.constData(), fault.constData())
                        << peer << fault << -1 << failed << QByteArray();
                }
            }
        }
    }
}

void FaultTest::deathAtEveryStep()
{
    QFETCH(QByteArray, peer);
    QFETCH(QByteArray, fault);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QByteArray, text);

    QElapsedTimer t;
    t.start();
    const Outcome out = run(peer, fault);
    QCOMPARE(out.result, expected);
    QCOMPARE(int(out.failure), reason);
    QVERIFY2(out.text.contains(text), out.text.constData());
    QVERIFY(out.pid > 0);
    QCOMPARE(out.peerPid, out.pid);
    QVERIFY(TestUtil::collected(out.pid));
    QVERIFY(!TestUtil::processExists(out.pid));
    // A peer that closed its terminal and lingers is ended, not waited for.
    QVERIFY2(t.elapsed() < 8000, QByteArray::number(t.elapsed()).constData());
}

void FaultTest::manyDeathsLeaveNothing()
{
    QList<QPair<QByteArray, QByteArray>> runs;
    for (const QByteArray &peer : {QByteArray("su"), QByteArray("ssh")}) {
        for (const char *step : steps) {
            for (const char *way : ways) {
                runs.append({peer, QByteArray(step) + ':' + way});
            }
        }
    }
    // Once round, so that everything that is made once is there.
    for (const auto &r : runs) {
        run(r.first, r.second);
    }
    const int fds = openDescriptors();
    const qint64 rss = TestUtil::residentKiB();
    int successes = 0;
    for (int i = 0; i < 500; ++i) {
        const auto &r = runs.at(i % runs.size());
        const Outcome out = run(r.first, r.second);
        successes += out.result == 0 ? 1 : 0;
        QVERIFY(TestUtil::collected(out.pid));
        QVERIFY(!TestUtil::processExists(out.pid));
    }
    QCOMPARE(successes, 0);
    QCOMPARE(openDescriptors(), fds);
    const qint64 grown = TestUtil::residentKiB() - rss;
    qInfo() << "resident memory after 500 runs:" << grown << "KiB more";
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed blocks in quarantine (256 MiB by
    // default), so the resident size grows with every run; it checks for
    // leaks itself at the end.
    Q_UNUSED(grown)
#else
    QVERIFY2(grown < 1024, QByteArray::number(grown).constData());
#endif
}

void FaultTest::hostThatCollectsEveryChild_data()
{
    QTest::addColumn<QByteArray>("peer");
    QTest::newRow("su") << QByteArray("su");
    QTest::newRow("ssh") << QByteArray("ssh");
}

void FaultTest::hostThatCollectsEveryChild()
{
    QFETCH(QByteArray, peer);

    struct sigaction sa = {};
    sa.sa_handler = reapEverything;
    sa.sa_flags = SA_RESTART;
    struct sigaction old;
    ::sigaction(SIGCHLD, &sa, &old);
    TestUtil::LogCapture log;
    const Outcome out = run(peer, QByteArray());
    ::sigaction(SIGCHLD, &old, nullptr);

    // The command may have failed or not: its status is gone, so no success.
    QCOMPARE(out.result, -1);
    QCOMPARE(out.failure, StubProcess::ConversationFailed);
    QVERIFY2(out.text.contains("collected elsewhere"), out.text.constData());
    QVERIFY(log.contains(QStringLiteral("collected elsewhere")));
    QVERIFY(TestUtil::collected(out.pid));
}

QTEST_GUILESS_MAIN(FaultTest)
#include "tst_fault.moc"
