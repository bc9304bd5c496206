// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The asynchronous job against the fake super-user command and the real stub.

#include "fakesu.h"
#include "job.h"
#include "testutil.h"
#include "veltouser_p.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace VeltoSu;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

const QByteArray password = "job-Pa55word";

// What a job did, in order, until it ended.
struct Recorder {
    QStringList events;
    QByteArray output;
    int readyReads = 0;
    bool ended = false;
    StubProcess::Failure failure = StubProcess::NoFailure;
    int exitCode = -100;

    void attach(Job &job, const QByteArray &answer = QByteArray())
    {
        QObject::connect(&job, &Job::passwordRequested, &job, [this, &job, answer](const QByteArray &) {
            events << QStringLiteral("password");
            if (answer.isNull()) {
                job.cancel();
            } else {
                job.setPassword(answer);
            }
        });
        QObject::connect(&job, &Job::readyReadStandardOutput, &job, [this, &job] {
            if (events.isEmpty() || events.last() != QLatin1String("output")) {
                events << QStringLiteral("output");
            }
            ++readyReads;
            output += job.readAllStandardOutput();
        });
        QObject::connect(&job, &Job::finished, &job, [this](int code) {
            events << QStringLiteral("finished %1").arg(code);
            exitCode = code;
            ended = true;
        });
        QObject::connect(&job, &Job::failed, &job, [this](StubProcess::Failure reason, const QByteArray &) {
            events << QStringLiteral("failed %1").arg(int(reason));
            failure = reason;
            ended = true;
        });
    }

    // Runs the event loop until the job has ended or @p ms have passed.
    bool waitForEnd(int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (!ended && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return ended;
    }
};

// A command line that sleeps and can be found again in /proc.
QByteArray markedSleep(QByteArray *marker)
{
    *marker = "29." + QByteArray::number(QRandomGenerator::global()->bounded(100000, 999999));
    return "exec sleep " + *marker;
}

// Processes, other than ourselves, whose command line holds @p needle.
QList<int> processesWith(const QByteArray &needle)
{
    QList<int> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (isPid && pid != ::getpid() && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle)
            && TestUtil::processExists(pid)) {
            found << pid;
        }
    }
    return found;
}

}

class JobTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void signalsInOrder_data();
    void signalsInOrder();
    void eventLoopKeepsRunning();
    void outputInPiecesAndWhole_data();
    void outputInPiecesAndWhole();
    void inputRoundTrip();
    void pipedInputEnds();
    void cancelAtEachStage_data();
    void cancelAtEachStage();
    void destroyedWhileRunning();
    void destroyedAtPrompt();
    void timeLimit_data();
    void timeLimit();

private:
    void setUp(Job &job, const QByteArray &command, const QList<QByteArray> &env = {}) const;

    std::unique_ptr<TestUtil::FakeSu> m_su;
};

void JobTest::init()
{
    m_su.reset();
    m_su.reset(new TestUtil::FakeSu(password, "su", STUB_PATH));
}

// The command runs as the caller, whom the stub can become also without root.
void JobTest::setUp(Job &job, const QByteArray &command, const QList<QByteArray> &env) const
{
    job.setUser(QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName()));
    job.setCommand(command);
    job.setEnvironment(QList<QByteArray>{m_su->passwordEntry(),
                                         "FAKESU_PROMPT=", "WAYLAND_DISPLAY=veltosu-test", "DISPLAY="}
                       + env);
}

void JobTest::signalsInOrder_data()
{
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("events");

    const QList<QByteArray> prompt{"FAKESU_PROMPT=Password: "};
    QTest::newRow("no password needed") << QList<QByteArray>() << QByteArray() << 4
                                        << QStringList{"output", "finished 4"};
    QTest::newRow("right password") << prompt << password << 4 << QStringList{"password", "output", "finished 4"};
    // 3 is also what the front-end returns for a refused password.
    QTest::newRow("right password, command exits 3")
        << prompt << password << 3 << QStringList{"password", "output", "finished 3"};
    // One request a run: a refused password ends it.
    QTest::newRow("wrong password") << prompt << QByteArray("wrong") << 4
                                    << QStringList{"password", QStringLiteral("failed %1").arg(StubProcess::PasswordRefused)};
}

void JobTest::signalsInOrder()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QStringList, events);

    Job job;
    setUp(job, "echo ran; exit " + QByteArray::number(status), env);
    Recorder r;
    r.attach(job, answer);
    job.start();
    QVERIFY(job.isRunning());
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events, events);
    QVERIFY(!job.isRunning());
    if (events.last().startsWith(QLatin1String("finished"))) {
        QCOMPARE(r.output, QByteArray("ran\n"));
        QCOMPARE(job.exitCode(), status);
        QCOMPARE(job.failure(), StubProcess::NoFailure);
    } else {
        QCOMPARE(int(job.failure()), int(StubProcess::PasswordRefused));
        QVERIFY2(!job.failureText().contains(password), "never a password in the text");
    }
}

void JobTest::eventLoopKeepsRunning()
{
    Job job;
    setUp(job, "sleep 0.5; echo done", {"FAKESU_PROMPT=Password: "});
    Recorder r;
    r.attach(job, password);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    QElapsedTimer t;
    t.start();
    job.start();
    QVERIFY(r.waitForEnd());
    const qint64 ran = t.elapsed();
    QCOMPARE(r.output, QByteArray("done\n"));
    // Half the ticks that fit in the run is plenty for a loop that never froze.
    QVERIFY2(ticks >= ran / 20 / 2, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(ran)));
}

void JobTest::outputInPiecesAndWhole_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("minReadyReads");

    QTest::newRow("in pieces") << QByteArray("printf a; sleep 0.2; printf b; sleep 0.2; printf c") << QByteArray("abc")
                               << 3;
    QTest::newRow("much at once") << QByteArray("head -c 1000000 /dev/zero | tr '\\0' x")
                                  << QByteArray(1000000, 'x') << 1;
}

void JobTest::outputInPiecesAndWhole()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);
    QFETCH(int, minReadyReads);

    Job job;
    setUp(job, command);
    Recorder r;
    r.attach(job);
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events.last(), QStringLiteral("finished 0"));
    QCOMPARE(r.output.size(), expected.size());
    QVERIFY(r.output == expected);
    QVERIFY2(r.readyReads >= minReadyReads, qPrintable(QString::number(r.readyReads)));
}

// 1 MB of every byte value through a terminal in raw mode, and back unchanged.
void JobTest::inputRoundTrip()
{
    QByteArray data;
    data.reserve(1 << 20);
    while (data.size() < (1 << 20)) {
        data += char(data.size() % 256);
    }

    Job job;
    setUp(job, "stty raw -echo; echo ready; exec head -c 1048576");
    Recorder r;
    r.attach(job);
    bool written = false;
    QObject::connect(&job, &Job::readyReadStandardOutput, &job, [&] {
        if (!written && r.output.startsWith("ready\n")) {
            written = true;
            job.write(data);
        }
    });
    job.start();
    QVERIFY2(r.waitForEnd(60000), qPrintable(QStringLiteral("%1 bytes back").arg(r.output.size())));
    QCOMPARE(r.events.last(), QStringLiteral("finished 0"));
    QCOMPARE(r.output.size(), data.size() + 6);
    QVERIFY2(r.output.mid(6) == data, "the bytes must come back unchanged");
}

// Input written before the command runs waits for it; its end ends it.
void JobTest::pipedInputEnds()
{
    Job job;
    setUp(job, "cat; echo end", {"FAKESU_PROMPT=Password: "});
    Recorder r;
    r.attach(job, password);
    job.start();
    job.write("hi\nno newline");
    job.closeWriteChannel();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events.last(), QStringLiteral("finished 0"));
    QCOMPARE(r.output, QByteArray("hi\nno newlineend\n"));
}

// Where a run is when cancel() comes.
enum Stage {
    PromptPending, // passwordRequested() came and is not answered yet
    AfterPassword, // answered; the super-user command is still busy
    StubTalk, // the stub greeted and has not said "end"
    CommandRuns, // the command has written its first line
};

void JobTest::cancelAtEachStage_data()
{
    QTest::addColumn<QList<QByteArray>>("env"); // MARK stands for the marker
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("stage");

    const QByteArray prompt = "FAKESU_PROMPT=Password: ";
    QTest::newRow("at the prompt, before the password")
        << QList<QByteArray>{prompt} << QByteArray("exec sleep MARK") << int(PromptPending);
    QTest::newRow("after the password, peer busy")
        << QList<QByteArray>{prompt, "FAKESU_HANG=MARK"} << QByteArray("true") << int(AfterPassword);
    QTest::newRow("stub conversation") << QList<QByteArray>{prompt} << QByteArray("true") << int(StubTalk);
    QTest::newRow("command silent") << QList<QByteArray>() << QByteArray("echo started; exec sleep MARK")
                                    << int(CommandRuns);
    QTest::newRow("command ignores SIGTERM")
        << QList<QByteArray>() << QByteArray("trap '' TERM; echo started; exec sleep MARK") << int(CommandRuns);
    QTest::newRow("command writes") << QList<QByteArray>()
                                    << QByteArray("echo started; while :; do echo MARK; done") << int(CommandRuns);
}

void JobTest::cancelAtEachStage()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, script);
    QFETCH(int, stage);

    QByteArray marker;
    markedSleep(&marker);
    for (QByteArray &entry : env) {
        entry.replace("MARK", marker);
    }
    const QString pidFile = m_su->filePath(QStringLiteral("fakesu.pid"));
    env << "FAKESU_PIDFILE=" + QFile::encodeName(pidFile);
    if (stage == StubTalk) {
        // A stub that greets, takes the command and then keeps quiet.
        const QString stub = m_su->filePath(QStringLiteral("quietstub"));
        TestUtil::ConfigSandbox::write(stub, "#!/bin/sh\necho veltosu_stub\nIFS= read -r answer || exit 1\n"
                                             "echo command\nIFS= read -r command || exit 1\nexec sleep "
                                             + marker + "\n");
        QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_su->config().setSuperUserConfig("super-user-command=su\ncommand=" FAKESU_PATH "\nveltosu_stub_path="
                                     + QFile::encodeName(stub) + "\n");
    }
    Job job;
    setUp(job, script.replace("MARK", marker), env);
    Recorder r;
    r.attach(job, stage == PromptPending ? QByteArray("unused") : password);
    if (stage == PromptPending) {
        QObject::disconnect(&job, &Job::passwordRequested, nullptr, nullptr);
        QObject::connect(&job, &Job::passwordRequested, &job, [&] {
            r.events << QStringLiteral("password");
            QTimer::singleShot(100, &job, &Job::cancel); // the dialog is still open
        });
    } else if (stage == AfterPassword || stage == StubTalk) {
        // Cancel once the marked sleep runs: the peer's, or the stub's.
        QTimer *poll = new QTimer(&job);
        QObject::connect(poll, &QTimer::timeout, &job, [&job, poll, marker] {
            if (!processesWith(marker).isEmpty()) {
                poll->stop();
                job.cancel();
            }
        });
        poll->start(20);
    } else {
        QObject::connect(&job, &Job::readyReadStandardOutput, &job, [&] {
            if (r.output.contains("started")) {
                job.cancel();
            }
        });
    }
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events.last(), QStringLiteral("failed %1").arg(StubProcess::Cancelled));
    QCOMPARE(r.events.count(QStringLiteral("password")), stage == CommandRuns ? 0 : 1);
    QCOMPARE(job.failure(), StubProcess::Cancelled);
    QVERIFY2(processesWith(marker).isEmpty(), "nothing of the run may be left running");
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    QVERIFY2(!TestUtil::processExists(pid.readAll().trimmed().toInt()), "the super-user command must be gone");
}

// Destroyed while passwordRequested() waits for an answer: the conversation
// wakes, everything ends, and no signal comes.
void JobTest::destroyedAtPrompt()
{
    const QString pidFile = m_su->filePath(QStringLiteral("fakesu.pid"));
    auto *job = new Job;
    setUp(*job, "true", {"FAKESU_PROMPT=Password: ", "FAKESU_PIDFILE=" + QFile::encodeName(pidFile)});
    bool asked = false;
    int signalsAfter = 0;
    QObject::connect(job, &Job::passwordRequested, [&] { asked = true; });
    job->start();
    QTRY_VERIFY_WITH_TIMEOUT(asked, 20000);
    QObject::connect(job, &Job::readyReadStandardOutput, [&] { ++signalsAfter; });
    QObject::connect(job, &Job::finished, [&] { ++signalsAfter; });
    QObject::connect(job, &Job::failed, [&] { ++signalsAfter; });
    QElapsedTimer t;
    t.start();
    delete job;
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QTest::qWait(100);
    QCOMPARE(signalsAfter, 0);
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    QVERIFY2(!TestUtil::processExists(pid.readAll().trimmed().toInt()), "the super-user command must be gone");
}

void JobTest::destroyedWhileRunning()
{
    QByteArray marker;
    int signalsAfter = 0;
    bool started = false;
    {
        auto *job = new Job;
        setUp(*job, "echo started; " + markedSleep(&marker));
        QObject::connect(job, &Job::readyReadStandardOutput, [&] { started = true; });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(started, 20000);
        QObject::connect(job, &Job::readyReadStandardOutput, [&] { ++signalsAfter; });
        QObject::connect(job, &Job::finished, [&] { ++signalsAfter; });
        QObject::connect(job, &Job::failed, [&] { ++signalsAfter; });
        delete job;
    }
    QTest::qWait(100);
    QCOMPARE(signalsAfter, 0);
    QVERIFY2(processesWith(marker).isEmpty(), "nothing of the run may be left running");
}

void JobTest::timeLimit_data()
{
    QTest::addColumn<bool>("atPrompt");

    QTest::newRow("command runs") << false;
    // The limit is for the whole run: the unanswered prompt counts.
    QTest::newRow("password not answered") << true;
}

void JobTest::timeLimit()
{
    QFETCH(bool, atPrompt);

    QByteArray marker;
    Job job;
    setUp(job, markedSleep(&marker), atPrompt ? QList<QByteArray>{"FAKESU_PROMPT=Password: "} : QList<QByteArray>());
    job.setTimeout(300);
    Recorder r;
    r.attach(job);
    int asked = 0;
    if (atPrompt) {
        QObject::disconnect(&job, &Job::passwordRequested, nullptr, nullptr);
        QObject::connect(&job, &Job::passwordRequested, &job, [&] { ++asked; });
    }
    QElapsedTimer t;
    t.start();
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events.last(), QStringLiteral("failed %1").arg(StubProcess::TimedOut));
    QCOMPARE(asked, atPrompt ? 1 : 0);
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QVERIFY2(processesWith(marker).isEmpty(), "nothing of the run may be left running");
}

QTEST_GUILESS_MAIN(JobTest)
#include "tst_job.moc"
