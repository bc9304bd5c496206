// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The asynchronous job against the fake super-user command and the real stub.

#include "daemonharness.h"
#include "fakesu.h"
#include "job.h"
#include "markedrun.h"
#include "pacedreader.h"
#include "testutil.h"
#include "veltosuclient.h"
#include "veltouser_p.h"
#include "xvfb.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaEnum>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace VeltoSu;
using TestUtil::EnvGuard;

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

const QByteArray password = "job-Pa55word";
const QByteArray prompt = "FAKESU_PROMPT=Password: ";

QByteArray self()
{
    return QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName());
}

QString nameOf(Job::Error error)
{
    return QString::fromLatin1(QMetaEnum::fromType<Job::Error>().valueToKey(int(error)));
}

// What a job did, in order, until it ended.
struct Recorder {
    QStringList events;
    QByteArray output;
    QByteArray errors;
    int readyReads = 0;
    bool ended = false;
    Job::Error error = Job::Error::NoError;
    QByteArray text;
    int exitCode = -100;
    QList<QByteArray> prompts; // of each passwordRequested()
    QList<bool> echoes; // and whether the peer reads the answer with echo on

    // Each request is answered with the next of @p answers; a null one, or
    // none left, cancels.
    void attach(Job &job, const QList<QByteArray> &answers = {})
    {
        QObject::connect(&job, &Job::passwordRequested, &job,
                         [this, &job, answers, asked = 0](const QByteArray &prompt, bool previousFailed) mutable {
                             events << (previousFailed ? QStringLiteral("password again") : QStringLiteral("password"));
                             prompts << prompt;
                             echoes << job.passwordRequest().echo();
                             const QByteArray answer = answers.value(asked++);
                             if (answer.isNull()) {
                                 job.cancel();
                             } else {
                                 job.setPassword(answer);
                             }
                         });
        QObject::connect(&job, &Job::started, &job, [this] { events << QStringLiteral("started"); });
        QObject::connect(&job, &Job::readyReadStandardOutput, &job, [this, &job] {
            if (events.isEmpty() || events.last() != QLatin1String("output")) {
                events << QStringLiteral("output");
            }
            ++readyReads;
            output += job.readAllStandardOutput();
        });
        QObject::connect(&job, &Job::readyReadStandardError, &job,
                         [this, &job] { errors += job.readAllStandardError(); });
        QObject::connect(&job, &Job::finished, &job, [this](int code) {
            events << QStringLiteral("finished %1").arg(code);
            exitCode = code;
            ended = true;
        });
        QObject::connect(&job, &Job::failed, &job, [this](Job::Error reason, const QByteArray &words) {
            events << QStringLiteral("failed ") + nameOf(reason);
            error = reason;
            text = words;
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

using TestUtil::processesWith;

// Whether the processes of @p needle are all gone within a few seconds.
bool goneSoon(const QByteArray &needle)
{
    return DaemonTest::waitFor([&] { return processesWith(needle).isEmpty(); }, 10000);
}

int linesIn(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : -1;
}

}

class JobTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void signalsInOrder_data();
    void signalsInOrder();
    void argumentLists_data();
    void argumentLists();
    void workingDirectory_data();
    void workingDirectory();
    void errorsForPeople();
    void stubFailureIsNoExitStatus();
    void commandTooLongRefusedFirst();
    void processLimitNamed();
    void eventLoopKeepsRunning();
    void startDoesNotWaitForXauth();
    void outputInPiecesAndWhole_data();
    void outputInPiecesAndWhole();
    void boundedOutput_data();
    void boundedOutput();
    void commandWaitsForTheReader_data();
    void commandWaitsForTheReader();
    void inputRoundTrip();
    void errorsApart_data();
    void errorsApart();
    void pipedInputEnds();
    void cancelAtEachStage_data();
    void cancelAtEachStage();
    void destroyedWhileRunning_data();
    void destroyedWhileRunning();
    void cancelStormFromAnotherThread();
    void destroyedMidRunLeavesNothing_data();
    void destroyedMidRunLeavesNothing();
    void timeLimit_data();
    void timeLimit();
    void latePasswordKeepsNoCopy();
    void keptPasswords();
    void keptPasswordWithoutDisplayRunsDirectly();
    void questionsAndHostKeys_data();
    void questionsAndHostKeys();

private:
    void setUp(Job &job, const QByteArray &command, const QList<QByteArray> &env = {}) const;
    // Has the fake su start a stub of the shell @p script in place of the real one.
    void useStub(const QByteArray &script);
    // Has jobs with setKeepPassword() run through a daemon on a private X display while it lives.
    struct ThroughDaemon;

    std::unique_ptr<TestUtil::FakeSu> m_su;
};

struct JobTest::ThroughDaemon {
    XvfbServer x;
    DaemonTest::Daemon daemon;
    std::vector<std::unique_ptr<EnvGuard>> env;

    bool start()
    {
        if (!x.start()) {
            return false;
        }
        env.emplace_back(new EnvGuard("DISPLAY", x.displayName().toLocal8Bit()));
        env.emplace_back(new EnvGuard("XAUTHORITY", QFile::encodeName(x.clientAuthFile())));
        env.emplace_back(new EnvGuard("XDG_RUNTIME_DIR", QFile::encodeName(daemon.runtimeDir())));
        env.emplace_back(new EnvGuard("VELTOSUD_PROGRAM", VELTOSUD_PATH));
        return true;
    }
};

void JobTest::initTestCase()
{
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void JobTest::init()
{
    m_su.reset();
    m_su.reset(new TestUtil::FakeSu(password, "su", STUB_PATH));
}

void JobTest::useStub(const QByteArray &script)
{
    const QString stub = m_su->filePath(QStringLiteral("fakestub"));
    TestUtil::ConfigSandbox::write(stub, "#!/bin/sh\n" + script);
    QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_su->config().setSuperUserConfig("super-user-command=su\ncommand=" FAKESU_PATH "\nveltosu_stub_path="
                                      + QFile::encodeName(stub) + "\n");
}

// The command runs as the caller, whom the stub can become also without root.
void JobTest::setUp(Job &job, const QByteArray &command, const QList<QByteArray> &env) const
{
    job.setUser(self());
    job.setCommand(command);
    job.setEnvironment(QList<QByteArray>{m_su->passwordEntry(), "FAKESU_PROMPT=", "WAYLAND_DISPLAY=veltosu-test",
                                         "DISPLAY="}
                       + env);
}

void JobTest::signalsInOrder_data()
{
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("events");

    const QList<QByteArray> asks{prompt};
    const QList<QByteArray> triesThree{prompt, "FAKESU_TRIES=3"};
    const QByteArray wrong = "wrong";
    QTest::newRow("no password needed") << QList<QByteArray>() << QList<QByteArray>() << 4
                                        << QStringList{"started", "output", "finished 4"};
    QTest::newRow("right password") << asks << QList<QByteArray>{password} << 4
                                    << QStringList{"password", "started", "output", "finished 4"};
    // 3 is also what the front-end returns for a refused password.
    QTest::newRow("right password, command exits 3")
        << asks << QList<QByteArray>{password} << 3 << QStringList{"password", "started", "output", "finished 3"};
    QTest::newRow("wrong password, the peer asks once")
        << asks << QList<QByteArray>{wrong} << 4 << QStringList{"password", "failed PasswordRefused"};
    // The peer asks again in the same run: no second start, no failure.
    QTest::newRow("wrong, then right") << triesThree << QList<QByteArray>{wrong, password} << 4
                                       << QStringList{"password", "password again", "started", "output", "finished 4"};
    QTest::newRow("wrong until the peer gives up")
        << triesThree << QList<QByteArray>{wrong, wrong, wrong} << 4
        << QStringList{"password", "password again", "password again", "failed PasswordRefused"};
    QTest::newRow("cancelled at the second try")
        << triesThree << QList<QByteArray>{wrong, QByteArray()} << 4
        << QStringList{"password", "password again", "failed Cancelled"};
}

void JobTest::signalsInOrder()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, status);
    QFETCH(QStringList, events);

    const QString starts = m_su->filePath(QStringLiteral("starts"));
    Job job;
    setUp(job, "echo ran; exit " + QByteArray::number(status),
          env + QList<QByteArray>{"FAKESU_STARTS=" + QFile::encodeName(starts)});
    Recorder r;
    r.attach(job, answers);
    QVERIFY(job.passwordRequest().isNull());
    job.start();
    QVERIFY(job.isRunning());
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events, events);
    QVERIFY(!job.isRunning());
    QCOMPARE(linesIn(starts), 1); // one start of the super-user command, however often it asked
    QVERIFY(job.passwordRequest().isNull());
    if (events.last().startsWith(QLatin1String("finished"))) {
        QCOMPARE(r.output, QByteArray("ran\n"));
        QCOMPARE(job.exitCode(), status);
        QCOMPARE(job.error(), Job::Error::NoError);
        QVERIFY(job.errorString().isEmpty());
    } else {
        QCOMPARE(job.exitCode(), -1);
        QCOMPARE(job.error(), r.error);
        QCOMPARE(job.failureText(), r.text);
        QVERIFY2(!job.failureText().contains(password), "never a password in the text");
        // The peer's words stay; a cancel has none, and certainly not the prompt.
        QCOMPARE(job.failureText().isEmpty(), r.error == Job::Error::Cancelled);
    }
}

void JobTest::argumentLists_data()
{
    QTest::addColumn<QList<QByteArray>>("words");

    for (const auto &row : TestUtil::hostileArgumentLists()) {
        QTest::newRow(row.first) << row.second;
    }
}

// Each argument reaches the program byte for byte, through the fake su and
// the real stub: printf '%s\0' prints each back behind a NUL.
void JobTest::argumentLists()
{
    QFETCH(QList<QByteArray>, words);

    Job job;
    setUp(job, "never run", {prompt});
    job.setProgram("printf");
    job.setArguments(QList<QByteArray>{"%s\\0"} + words);
    Recorder r;
    r.attach(job, {password});
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events.last(), QStringLiteral("finished 0"));
    QByteArray expected;
    for (const QByteArray &w : words) {
        expected += w + '\0';
    }
    QCOMPARE(r.output, expected);
}

void JobTest::workingDirectory_data()
{
    QTest::addColumn<QByteArray>("name"); // made in a temporary folder; null: none made
    QTest::addColumn<bool>("enters");
    QTest::addColumn<bool>("throughDaemon");

    QTest::newRow("a plain folder") << QByteArray("plain") << true << false;
    QTest::newRow("a hostile name") << QByteArray("My \"notes\"; rm -rf ~ $(id) 'x'\n-") << true << false;
    QTest::newRow("missing") << QByteArray() << false << false;
    // The shell's words about the folder come on the errors' pipe there.
    QTest::newRow("missing, through the daemon") << QByteArray() << false << true;
}

void JobTest::workingDirectory()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, enters);
    QFETCH(bool, throughDaemon);

    ThroughDaemon daemon;
    if (throughDaemon) {
        QVERIFY2(daemon.start(), qPrintable(daemon.x.error()));
    }
    const QByteArray dir = QFile::encodeName(m_su->path()) + '/' + (name.isNull() ? QByteArray("missing") : name);
    if (!name.isNull()) {
        QVERIFY(QDir().mkpath(QFile::decodeName(dir)));
    }
    Job job;
    setUp(job, "echo command; pwd -P");
    job.setWorkingDirectory(dir);
    job.setKeepPassword(throughDaemon ? 300 : 0);
    Recorder r;
    r.attach(job);
    job.start();
    QVERIFY(r.waitForEnd());
    if (enters) {
        QCOMPARE(r.events, (QStringList{"started", "output", "finished 0"}));
        QCOMPARE(r.output, "command\n" + QFileInfo(QFile::decodeName(dir)).canonicalFilePath().toLocal8Bit() + '\n');
    } else {
        // A clear failure before the command: no start, no output.
        QCOMPARE(r.events, QStringList{"failed WorkingDirectoryUnusable"});
        QVERIFY2(job.failureText().contains("missing"), job.failureText().constData());
        QVERIFY2(job.errorString().contains(QLatin1String("working directory")), qPrintable(job.errorString()));
    }
}

// A failure says why in words, and the peer's words after them.
void JobTest::errorsForPeople()
{
    Job job;
    setUp(job, "true", {prompt, "FAKESU_REFUSAL=fakesu: Authentication failure"});
    Recorder r;
    r.attach(job, {"wrong"});
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(job.error(), Job::Error::PasswordRefused);
    QCOMPARE(job.failureText(), QByteArray("fakesu: Authentication failure"));
    QCOMPARE(job.errorString(), QStringLiteral("The password was refused: fakesu: Authentication failure"));
    // The enum has names (qDebug() prints them), and queued connections take it.
    QCOMPARE(nameOf(Job::Error::WorkingDirectoryUnusable), QStringLiteral("WorkingDirectoryUnusable"));
    QVERIFY(QMetaType::type("VeltoSu::Job::Error") != QMetaType::UnknownType);
}

// A stub that gives up after "end", before any command ran (it could not
// take the identity, say), exits with 1: no exit status of the command.
void JobTest::stubFailureIsNoExitStatus()
{
    useStub("echo veltosu_stub\nIFS= read -r answer || exit 1\necho end\n"
            "echo 'veltosu_stub: setuid(): Operation not permitted'\nexit 1\n");
    Job job;
    setUp(job, "true");
    Recorder r;
    r.attach(job);
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events, QStringList{"failed ConversationFailed"});
    QCOMPARE(job.failureText(), QByteArray("veltosu_stub: setuid(): Operation not permitted"));
}

// A command longer than the stub's line is refused before anything is
// started or asked, also before the daemon is looked for.
void JobTest::commandTooLongRefusedFirst()
{
    TestUtil::LogCapture log;
    Job job;
    const QString starts = m_su->filePath(QStringLiteral("starts"));
    setUp(job, "echo " + QByteArray(9000, 'x'), {prompt, "FAKESU_STARTS=" + QFile::encodeName(starts)});
    job.setKeepPassword(300);
    Recorder r;
    r.attach(job, {password});
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events, QStringList{"failed ConversationFailed"});
    QVERIFY2(r.text.startsWith("the command is longer than"), r.text.constData());
    QVERIFY2(!log.contains(QStringLiteral("cannot be kept")), qPrintable(log.all()));
    QVERIFY2(!QFile::exists(starts), "the super-user command was started");
}

/*
 * prlimit --nproc on a program of the job (the window-less example):
 * whether the limit stops the run's thread or the super-user command's
 * process, the job fails saying so by name, and the program does not
 * crash.
 */
void JobTest::processLimitNamed()
{
    const QByteArray named =
        "runasroot: The conversation with the super-user command failed: cannot start a process: resource limit\n";
    QString skip;
    const QList<TestUtil::LimitedRun> runs =
        TestUtil::processLimitRuns(QStringLiteral(RUNASROOT_PATH), {QStringLiteral("true")}, named, &skip);
    if (!skip.isEmpty()) {
        QSKIP(qPrintable(skip));
    }
    int namedRuns = 0;
    for (const TestUtil::LimitedRun &run : runs) {
        QVERIFY2(!run.crashed, qPrintable(QStringLiteral("limit %1: crashed: %2").arg(run.limit).arg(QString::fromLocal8Bit(run.errors))));
        namedRuns += run.errors.endsWith(named) && run.exitCode == 125;
    }
    QVERIFY2(namedRuns > 0, "no run met the limit");
}

void JobTest::eventLoopKeepsRunning()
{
    Job job;
    setUp(job, "sleep 0.5; echo done", {prompt});
    Recorder r;
    r.attach(job, {password});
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

// The X credentials are the run's business: start() does not wait for xauth.
void JobTest::startDoesNotWaitForXauth()
{
    QTemporaryDir bin;
    const QString xauth = bin.filePath(QStringLiteral("xauth"));
    TestUtil::ConfigSandbox::write(xauth, "#!/bin/sh\nsleep 1\n");
    QFile::setPermissions(xauth, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EnvGuard path("PATH", QFile::encodeName(bin.path()) + ':' + qgetenv("PATH"));
    EnvGuard display("DISPLAY", ":98");

    Job job;
    setUp(job, "true");
    Recorder r;
    r.attach(job);
    QElapsedTimer t;
    t.start();
    job.start();
    const qint64 took = t.elapsed();
    job.cancel();
    QVERIFY(r.waitForEnd());
    QVERIFY2(took < 10, qPrintable(QStringLiteral("start() took %1 ms").arg(took)));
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

void JobTest::boundedOutput_data()
{
    QTest::addColumn<QByteArray>("command"); // DIR stands for a folder of the test
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("throughDaemon");
    QTest::addColumn<bool>("hashed"); // the command keeps what it wrote in DIR/sent

    const QByteArray random = "head -c 20000000 /dev/urandom | tee DIR/sent";
    QTest::newRow("1 GB of zeros") << QByteArray("exec head -c 1000000000 /dev/zero")
                                   << qint64(1000000000) << false << false;
    QTest::newRow("every byte value, hashed") << random << qint64(20000000) << false << true;
    QTest::newRow("through the daemon, 200 MB of zeros")
        << QByteArray("exec head -c 200000000 /dev/zero") << qint64(200000000) << true << false;
    QTest::newRow("through the daemon, hashed") << random << qint64(20000000) << true << true;
}

// Much output and a slow reader: the job holds its bound and no more, the
// command waits for the reads, and every byte arrives.
void JobTest::boundedOutput()
{
    QFETCH(QByteArray, command);
    QFETCH(qint64, bytes);
    QFETCH(bool, throughDaemon);
    QFETCH(bool, hashed);

    ThroughDaemon daemon;
    if (throughDaemon) {
        QVERIFY2(daemon.start(), qPrintable(daemon.x.error()));
    }
    QTemporaryDir dir;
    Job job;
    setUp(job, command.replace("DIR", shellQuote(QFile::encodeName(dir.path()))));
    job.setKeepPassword(throughDaemon ? 300 : 0);
    QCOMPARE(job.readBufferSize(), qint64(1024 * 1024));
    Recorder r;
    r.attach(job);
    QObject::disconnect(&job, &Job::readyReadStandardOutput, nullptr, nullptr); // the reader reads
    PacedReader reader(job, 20);
    job.start();
    QVERIFY(r.waitForEnd(240000));
    QCOMPARE(r.events, (QStringList{"started", "finished 0"}));
    QCOMPARE(reader.bytes(), bytes);
    if (hashed) {
        QFile sent(dir.filePath(QStringLiteral("sent")));
        QVERIFY(sent.open(QIODevice::ReadOnly));
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QVERIFY(hash.addData(&sent));
        QCOMPARE(reader.sha256(), hash.result().toHex());
    }
    qInfo("%lld KiB of memory at the most, %lld bytes held unread", reader.peakKiB(), reader.heldAtSwitch());
    // One read past the bound at most.
    QVERIFY2(reader.heldAtSwitch() >= 0 && reader.heldAtSwitch() <= job.readBufferSize() + 64 * 1024,
             qPrintable(QStringLiteral("%1 bytes held").arg(reader.heldAtSwitch())));
    QVERIFY2(reader.peakKiB() < 50 * 1024, qPrintable(QStringLiteral("%1 KiB at the most").arg(reader.peakKiB())));
}

void JobTest::commandWaitsForTheReader_data()
{
    QTest::addColumn<qint64>("bound"); // -1: the default
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("throughDaemon");
    // "at the end": only once finished(); "late": after a pause; "after its end": once the command has
    // ended with the rest in the pipe; "cancel"
    QTest::addColumn<QString>("reader");
    QTest::addColumn<bool>("errors"); // the command writes to its standard error, which is read instead

    QTest::newRow("under the bound, read at the end") << qint64(-1) << 1000000 << false << "at the end" << false;
    QTest::newRow("no bound, read at the end") << qint64(0) << 8000000 << false << "at the end" << false;
    QTest::newRow("past the bound, read late") << qint64(65536) << 4000000 << false << "late" << false;
    QTest::newRow("past the bound, cancelled") << qint64(65536) << 0 << false << "cancel" << false;
    QTest::newRow("errors under the bound, read at the end") << qint64(-1) << 1000000 << false << "at the end"
                                                             << true;
    QTest::newRow("errors past the bound, read late") << qint64(65536) << 4000000 << false << "late" << true;
    QTest::newRow("past the bound, read after its end") << qint64(4096) << 200000 << false << "after its end"
                                                        << false;
    QTest::newRow("errors past the bound, read after their end")
        << qint64(4096) << 200000 << false << "after its end" << true;
    QTest::newRow("through the daemon, under the bound, read at the end")
        << qint64(-1) << 1000000 << true << "at the end" << false;
    QTest::newRow("through the daemon, read late") << qint64(65536) << 4000000 << true << "late" << false;
    QTest::newRow("through the daemon, cancelled") << qint64(65536) << 0 << true << "cancel" << false;
    QTest::newRow("through the daemon, errors read at the end")
        << qint64(-1) << 1000000 << true << "at the end" << true;
    QTest::newRow("through the daemon, errors read late") << qint64(65536) << 4000000 << true << "late" << true;
    // The daemon's pipe holds less.
    QTest::newRow("through the daemon, errors read after their end")
        << qint64(4096) << 50000 << true << "after its end" << true;
}

// Past its bound the job reads no more, and the command waits for the
// program; what is left at the command's end is delivered before finished().
// So it is for the errors, which have a bound of their own.
void JobTest::commandWaitsForTheReader()
{
    QFETCH(qint64, bound);
    QFETCH(int, bytes);
    QFETCH(bool, throughDaemon);
    QFETCH(QString, reader);
    QFETCH(bool, errors);

    ThroughDaemon daemon;
    if (throughDaemon) {
        QVERIFY2(daemon.start(), qPrintable(daemon.x.error()));
    }
    QByteArray marker;
    markedSleep(&marker);
    const QString done = m_su->filePath(QStringLiteral("done"));
    Job job;
    setUp(job, reader == QLatin1String("cancel") ? "exec yes " + marker
                                                 : "head -c " + QByteArray::number(bytes) + " /dev/zero"
                      + (errors ? " >&2" : "") + "; touch " + shellQuote(QFile::encodeName(done)));
    job.setKeepPassword(throughDaemon ? 300 : 0);
    if (bound >= 0) {
        job.setReadBufferSize(bound);
    }
    Recorder r;
    r.attach(job);
    QObject::disconnect(&job, &Job::readyReadStandardOutput, nullptr, nullptr);
    QObject::disconnect(&job, &Job::readyReadStandardError, nullptr, nullptr);
    const auto readyRead = errors ? &Job::readyReadStandardError : &Job::readyReadStandardOutput;
    const auto readAll = [&] { return errors ? job.readAllStandardError() : job.readAllStandardOutput(); };
    bool reading = false;
    QObject::connect(&job, readyRead, &job, [&] {
        if (reading) {
            r.output += readAll();
        }
    });
    QObject::connect(&job, &Job::finished, &job, [&] { r.output += readAll(); });
    QSignalSpy firstOutput(&job, readyRead);
    job.start();
    if (reader == QLatin1String("after its end")) {
        // The rest waits in the pipe for the program, however the run ends.
        QVERIFY(DaemonTest::waitFor([&] { return QFile::exists(done); }, 20000));
        QTest::qWait(500);
        reading = true;
        r.output += readAll();
    } else if (reader != QLatin1String("at the end")) {
        // The job holds its fill: the command waits, unfinished.
        QVERIFY(firstOutput.wait(20000));
        QTest::qWait(500);
        QVERIFY(job.isRunning());
        QVERIFY2(!QFile::exists(done), "the command ran to its end with nobody reading");
        if (reader == QLatin1String("cancel")) {
            job.cancel();
        } else {
            reading = true;
            r.output += readAll();
        }
    }
    QVERIFY(r.waitForEnd(60000));
    if (reader == QLatin1String("cancel")) {
        QCOMPARE(r.events.last(), QStringLiteral("failed Cancelled"));
        QVERIFY2(goneSoon(marker), "nothing of the run may be left running");
        return;
    }
    QCOMPARE(r.events.last(), QStringLiteral("finished 0"));
    QCOMPARE(r.output.size(), bytes);
    QVERIFY(r.output == QByteArray(bytes, '\0'));
    QCOMPARE(errors ? job.readAllStandardOutput() : job.readAllStandardError(), QByteArray());
    QVERIFY(QFile::exists(done));
}

// 1 MB of every byte value into the command's input, and back unchanged.
void JobTest::inputRoundTrip()
{
    QByteArray data;
    data.reserve(1 << 20);
    while (data.size() < (1 << 20)) {
        data += char(data.size() % 256);
    }

    Job job;
    setUp(job, "echo ready; exec head -c 1048576");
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

void JobTest::errorsApart_data()
{
    QTest::addColumn<bool>("throughDaemon");
    QTest::newRow("directly") << false;
    QTest::newRow("through the daemon") << true;
}

// The command's errors come apart from its output, each in its order.
void JobTest::errorsApart()
{
    QFETCH(bool, throughDaemon);
    ThroughDaemon daemon;
    if (throughDaemon) {
        QVERIFY2(daemon.start(), qPrintable(daemon.x.error()));
    }
    Job job;
    setUp(job, "echo out; echo err >&2; echo out2; echo err2 >&2");
    job.setKeepPassword(throughDaemon ? 300 : 0);
    Recorder r;
    r.attach(job);
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events.last(), QStringLiteral("finished 0"));
    QCOMPARE(r.output + job.readAllStandardOutput(), QByteArray("out\nout2\n"));
    QCOMPARE(r.errors + job.readAllStandardError(), QByteArray("err\nerr2\n"));

    // What a run left unread is not the next run's, output nor errors.
    Job unread;
    setUp(unread, "echo out; echo err >&2");
    unread.setKeepPassword(throughDaemon ? 300 : 0);
    for (int run = 0; run < 2; ++run) {
        QSignalSpy finished(&unread, &Job::finished);
        unread.start();
        QVERIFY(finished.wait(20000));
    }
    QCOMPARE(unread.readAllStandardOutput(), QByteArray("out\n"));
    QCOMPARE(unread.readAllStandardError(), QByteArray("err\n"));
}

// Input written before the command runs waits for it; its end ends it.
void JobTest::pipedInputEnds()
{
    Job job;
    setUp(job, "cat; echo end", {prompt});
    Recorder r;
    r.attach(job, {password});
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
        useStub("echo veltosu_stub\nIFS= read -r answer || exit 1\necho command\nIFS= read -r command || exit 1\n"
                "exec sleep " + marker + "\n");
    }
    Job job;
    setUp(job, script.replace("MARK", marker), env);
    Recorder r;
    r.attach(job, {stage == PromptPending ? QByteArray("unused") : password});
    if (stage == PromptPending) {
        QObject::disconnect(&job, &Job::passwordRequested, nullptr, nullptr);
        QObject::connect(&job, &Job::passwordRequested, &job, [&] {
            r.events << QStringLiteral("password");
            QVERIFY(!job.passwordRequest().isNull());
            QCOMPARE(job.passwordRequest().prompt(), QByteArray("Password: "));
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
    QCOMPARE(r.events.last(), QStringLiteral("failed Cancelled"));
    QCOMPARE(r.events.count(QStringLiteral("password")), stage == CommandRuns ? 0 : 1);
    QCOMPARE(job.error(), Job::Error::Cancelled);
    QVERIFY2(job.failureText().isEmpty(), job.failureText().constData()); // not the prompt
    QVERIFY2(processesWith(marker).isEmpty(), "nothing of the run may be left running");
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    QVERIFY2(!TestUtil::processExists(pid.readAll().trimmed().toInt()), "the super-user command must be gone");
}

void JobTest::destroyedWhileRunning_data()
{
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QByteArray>("script"); // MARK stands for the marker

    QTest::newRow("at the prompt") << QList<QByteArray>{prompt} << QByteArray("exec sleep MARK");
    QTest::newRow("command runs") << QList<QByteArray>() << QByteArray("echo started; exec sleep MARK");
    // It takes the run two seconds and SIGKILL to end it; the caller waits for none of that.
    QTest::newRow("command ignores SIGTERM")
        << QList<QByteArray>() << QByteArray("trap '' TERM INT HUP; echo started; exec sleep MARK");
}

// The destructor returns at once; the run ends on its own, and no signal comes.
void JobTest::destroyedWhileRunning()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, script);

    QByteArray marker;
    markedSleep(&marker);
    const QString pidFile = m_su->filePath(QStringLiteral("fakesu.pid"));
    auto *job = new Job;
    setUp(*job, script.replace("MARK", marker), env + QList<QByteArray>{"FAKESU_PIDFILE=" + QFile::encodeName(pidFile)});
    bool ready = false;
    QObject::connect(job, &Job::passwordRequested, [&] { ready = true; });
    QObject::connect(job, &Job::readyReadStandardOutput, [&] { ready = true; });
    job->start();
    QTRY_VERIFY_WITH_TIMEOUT(ready, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!processesWith(marker).isEmpty() || env.contains(prompt), 20000);
    int signalsAfter = 0;
    QObject::connect(job, &Job::readyReadStandardOutput, [&] { ++signalsAfter; });
    QObject::connect(job, &Job::started, [&] { ++signalsAfter; });
    QObject::connect(job, &Job::finished, [&] { ++signalsAfter; });
    QObject::connect(job, &Job::failed, [&] { ++signalsAfter; });
    QElapsedTimer t;
    t.start();
    delete job;
    const qint64 took = t.elapsed();
    QVERIFY2(took < 10, qPrintable(QStringLiteral("the destructor took %1 ms").arg(took)));
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    const int suPid = pid.readAll().trimmed().toInt();
    QVERIFY2(DaemonTest::waitFor([&] { return !TestUtil::processExists(suPid); }, 10000),
             "the super-user command must be gone");
    QVERIFY2(goneSoon(marker), "nothing of the run may be left running");
    QTest::qWait(50);
    QCOMPARE(signalsAfter, 0);
}

/*
 * cancel() from another thread, again and again, while twenty jobs start,
 * run and end on this one: each start ends once, finished with the
 * command's status or failed as cancelled, and nothing crashes.
 */
void JobTest::cancelStormFromAnotherThread()
{
    constexpr int jobCount = 20;
    constexpr int rounds = 100;
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<int> ends(jobCount, 0);
    int wrongEnds = 0;
    int finishedCount = 0;
    for (int i = 0; i < jobCount; ++i) {
        jobs.push_back(std::make_unique<Job>());
        setUp(*jobs.back(), i % 2 ? "exit 4" : "echo out; exit 4");
        Job *const job = jobs.back().get();
        QObject::connect(job, &Job::finished, job, [&, i](int code) {
            ++ends[i];
            ++finishedCount;
            wrongEnds += code != 4;
        });
        QObject::connect(job, &Job::failed, job, [&, i](Job::Error error) {
            ++ends[i];
            wrongEnds += error != Job::Error::Cancelled;
        });
    }
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        QRandomGenerator random(42);
        while (!stop) {
            jobs.at(random.bounded(jobCount))->cancel();
            std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(2000)));
        }
    });
    QElapsedTimer t;
    t.start();
    for (int round = 0; round < rounds; ++round) {
        for (const auto &job : jobs) {
            job->start();
        }
        while (std::any_of(jobs.cbegin(), jobs.cend(), [](const auto &job) { return job->isRunning(); })
               && t.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
    }
    stop = true;
    storm.join();
    for (int i = 0; i < jobCount; ++i) {
        QCOMPARE(ends.at(i), rounds);
    }
    QCOMPARE(wrongEnds, 0);
    // The storm met runs as they ended, not only ones it cancelled.
    QVERIFY2(finishedCount > 0 && finishedCount < jobCount * rounds, qPrintable(QString::number(finishedCount)));
}

void JobTest::destroyedMidRunLeavesNothing_data()
{
    TestUtil::fakeSuCutRows();
}

// Whatever su does with the end of its terminal, nothing of the run is
// left 3 s after the job is destroyed, and the rest of its command line
// does not run.
void JobTest::destroyedMidRunLeavesNothing()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, shape);

    TestUtil::MarkedRun marked;
    auto *job = new Job;
    setUp(*job, marked.command(shape), env);
    job->start();
    QVERIFY2(marked.startsWithin(20000), "the command did not start");
    delete job;
    QString why;
    QVERIFY2(marked.goneWithin(3000, &why), qPrintable(why));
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
    setUp(job, markedSleep(&marker), atPrompt ? QList<QByteArray>{prompt} : QList<QByteArray>());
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
    QCOMPARE(r.events.last(), QStringLiteral("failed TimedOut"));
    QVERIFY2(job.failureText().isEmpty(), job.failureText().constData());
    QCOMPARE(asked, atPrompt ? 1 : 0);
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QVERIFY2(processesWith(marker).isEmpty(), "nothing of the run may be left running");
}

// A password given when none is asked for is not kept anywhere: not in the
// heap, nor in any other writable mapping of ours.
void JobTest::latePasswordKeepsNoCopy()
{
    Job job;
    setUp(job, "true");
    Recorder r;
    r.attach(job);
    job.start();
    QVERIFY(r.waitForEnd());
    // The two halves are never side by side but in the password itself.
    const QByteArray front = "late-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const QByteArray back = "-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    TestUtil::LogCapture log;
    {
        QByteArray given = front + back;
        job.setPassword(given);
        ::explicit_bzero(given.data(), size_t(given.size())); // the caller's own copy
    }
    QVERIFY(log.contains(QStringLiteral("no password is asked for")));
    QFile mem(QStringLiteral("/proc/self/mem"));
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(mem.open(QIODevice::ReadOnly) && maps.open(QIODevice::ReadOnly));
    const QList<QByteArray> regions = maps.readAll().split('\n');
    int found = 0;
    for (const QByteArray &line : regions) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        const bool anonymous = fields.size() == 5 || (fields.size() == 6 && fields.last() == "[heap]");
        if (fields.size() < 5 || !fields.at(1).startsWith("rw") || !anonymous) {
            continue;
        }
        const QList<QByteArray> range = fields.at(0).split('-');
        const qint64 from = range.value(0).toLongLong(nullptr, 16), to = range.value(1).toLongLong(nullptr, 16);
        if (!mem.seek(from)) {
            continue;
        }
        const QByteArray bytes = mem.read(to - from);
        for (int at = bytes.indexOf(front); at >= 0; at = bytes.indexOf(front, at + 1)) {
            found += bytes.mid(at + front.size(), back.size()) == back ? 1 : 0;
        }
    }
    QCOMPARE(found, 0);
}

// Through the daemon: asked once for two jobs, again once it has expired.
void JobTest::keptPasswords()
{
    XvfbServer x;
    QVERIFY2(x.start(), qPrintable(x.error()));
    DaemonTest::Daemon daemon; // the runtime directory, and stopping what the job started
    EnvGuard display("DISPLAY", x.displayName().toLocal8Bit());
    EnvGuard authority("XAUTHORITY", QFile::encodeName(x.clientAuthFile()));
    EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(daemon.runtimeDir()));
    EnvGuard program("VELTOSUD_PROGRAM", VELTOSUD_PATH);

    auto runOnce = [&](int keepSeconds, const QList<QByteArray> &answers, Recorder *r) {
        Job job;
        setUp(job, "read line; echo \"kept $line\"; exit 5", {prompt});
        job.setKeepPassword(keepSeconds);
        r->attach(job, answers);
        job.start();
        job.write("input\n");
        return r->waitForEnd(30000);
    };
    Recorder first, second, afterExpiry;
    QVERIFY(runOnce(1, {"wrong", password}, &first));
    QCOMPARE(first.events, (QStringList{"password", "password again", "started", "output", "finished 5"}));
    // The input waited for the command: no attempt that met a prompt took it.
    QCOMPARE(first.output, QByteArray("kept input\n"));
    QVERIFY(runOnce(1, {}, &second));
    QCOMPARE(second.events, (QStringList{"started", "output", "finished 5"}));

    // Once it has expired, the daemon knows none, and the job asks again.
    const QList<QByteArray> env{m_su->passwordEntry(), prompt};
    QVERIFY(DaemonTest::waitFor(
        [&] {
            VeltosuClient client;
            return client.exec("true", self(), QByteArray(), env) == 0
                && client.exitCode() == VeltosuClient::ExecNoPassword;
        },
        5000));
    QVERIFY(runOnce(300, {password}, &afterExpiry));
    QCOMPARE(afterExpiry.events, (QStringList{"password", "started", "output", "finished 5"}));
}

void JobTest::keptPasswordWithoutDisplayRunsDirectly()
{
    TestUtil::LogCapture log;
    Job job;
    setUp(job, "echo direct", {prompt});
    job.setKeepPassword(300);
    Recorder r;
    r.attach(job, {password});
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events, (QStringList{"password", "started", "output", "finished 0"}));
    QVERIFY2(log.contains(QStringLiteral("cannot be kept")), qPrintable(log.all()));
}

void JobTest::questionsAndHostKeys_data()
{
    QTest::addColumn<QByteArray>("host"); // empty: the fake su here, else the fake ssh
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<int>("hostKey"); // 0: hostKeyRequested() not connected, 1: accept, 2: refuse, 3: cancel
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QList<QByteArray>>("prompts");
    QTest::addColumn<QList<bool>>("echoes");

    const QByteArray code = "424242";
    const QList<QByteArray> withCode{prompt, "FAKESU_NEXT_PROMPT=Verification code: ", "FAKESU_NEXT_ANSWER=" + code};
    const QStringList ran{"started", "output", "finished 4"};
    const QStringList twice = QStringList{"password", "password"} + ran;
    QTest::newRow("a second question of PAM") << QByteArray() << withCode << QList<QByteArray>{password, code} << 0
                                              << twice << QList<QByteArray>{"Password: ", "Verification code: "}
                                              << QList<bool>{false, false};
    QTest::newRow("a second question read with echo on")
        << QByteArray() << (withCode + QList<QByteArray>{"FAKESU_NEXT_ECHO=1"}) << QList<QByteArray>{password, code}
        << 0 << twice << QList<QByteArray>{"Password: ", "Verification code: "} << QList<bool>{false, true};
    QTest::newRow("an account locked before the prompt")
        << QByteArray() << QList<QByteArray>{prompt, "FAKESU_BEFORE=The account is locked due to 2 failed logins.\\n"}
        << QList<QByteArray>{password} << 0 << QStringList{"failed AccountUnusable"} << QList<QByteArray>{}
        << QList<bool>{};

    const QByteArray hop = "user@host's password: ";
    const QByteArray hostKey = "host key [host]:2222 ED25519 SHA256:Zm9yIHRlc3RzIG9ubHksIG5vdCBhIHJlYWwga2V5Lg";
    const QList<QByteArray> newKey{"FAKESSH_HOSTKEY=new"};
    QTest::newRow("the next hop's password") << QByteArray("host") << QList<QByteArray>{"FAKESSH_HOPS=2"}
                                             << QList<QByteArray>{password, password} << 0 << twice
                                             << QList<QByteArray>{hop, hop} << QList<bool>{false, false};
    QTest::newRow("a new host key, accepted")
        << QByteArray("host") << newKey << QList<QByteArray>{password} << 1
        << QStringList{QString::fromLatin1(hostKey), "password"} + ran << QList<QByteArray>{hop} << QList<bool>{false};
    QTest::newRow("a new host key, refused")
        << QByteArray("host") << newKey << QList<QByteArray>{password} << 2
        << QStringList{QString::fromLatin1(hostKey), "failed HostKeyRefused"} << QList<QByteArray>{} << QList<bool>{};
    QTest::newRow("a new host key, cancelled")
        << QByteArray("host") << newKey << QList<QByteArray>{password} << 3
        << QStringList{QString::fromLatin1(hostKey), "failed Cancelled"} << QList<QByteArray>{} << QList<bool>{};
    // Nobody listens: ssh goes on as it did before the signal was there.
    QTest::newRow("a new host key, nobody to ask")
        << QByteArray("host") << newKey << QList<QByteArray>{password} << 0 << QStringList{"password"} + ran
        << QList<QByteArray>{hop} << QList<bool>{false};
}

// How often passwordRequested() comes, with which prompts, and what a
// new host key asks, in one run.
void JobTest::questionsAndHostKeys()
{
    QFETCH(QByteArray, host);
    QFETCH(QList<QByteArray>, env);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, hostKey);
    QFETCH(QStringList, events);
    QFETCH(QList<QByteArray>, prompts);
    QFETCH(QList<bool>, echoes);

    Job job;
    QList<QByteArray> ssh;
    if (!host.isEmpty()) {
        job.setHost(host);
        ssh = {"PATH=" FAKESSH_DIR ":" + qgetenv("PATH"), "FAKESSH_PASSWORD=" + QFile::encodeName(m_su->passwordFile()),
               "FAKESSH_PROMPT=user@host's password: "};
    }
    setUp(job, "echo ran; exit 4", ssh + env);
    Recorder r;
    r.attach(job, answers);
    if (hostKey) {
        connect(&job, &Job::hostKeyRequested, &job,
                [&](const QByteArray &name, const QByteArray &type, const QByteArray &fingerprint) {
                    r.events << QString::fromLatin1("host key " + name + ' ' + type + ' ' + fingerprint);
                    if (hostKey == 1) {
                        job.acceptHostKey();
                    } else if (hostKey == 2) {
                        job.refuseHostKey();
                    } else {
                        job.cancel();
                    }
                });
    }
    job.start();
    QVERIFY(r.waitForEnd());
    QCOMPARE(r.events, events);
    QCOMPARE(r.prompts, prompts);
    QCOMPARE(r.echoes, echoes);
    QVERIFY2(!r.text.contains(password), "never a password in the text");
}

QTEST_GUILESS_MAIN(JobTest)
#include "tst_job.moc"
