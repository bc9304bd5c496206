// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// Secrets that must not show anywhere: a random password, the X cookie of a
// private X server and a value kept by the daemon, through a run of the
// library with the real stub. While the run goes on and after it, none of
// them is in a command line or environment that we can read, in a log
// message at any level, or in a file left in /tmp or the runtime folder; the
// password is not in a core of the library's process either, once the
// conversation is over.

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canary.h"
#include "memscan.h"
#include "suprocess.h"
#include "testutil.h"
#include "veltosuclient.h"
#include "veltouser_p.h"
#include "xvfb.h"

using namespace VeltoSu;
using namespace Canary;

class CanaryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void secretsShowNowhere();
    void hostKeepsNothingAfterRun_data();
    void hostKeepsNothingAfterRun();

private:
    XvfbServer m_x;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
    std::unique_ptr<TestUtil::EnvGuard> m_display, m_xauthority, m_runtime, m_program;
    QByteArray m_maskedPassword;
    QByteArray m_value;
    bool m_daemon = false;
};

void CanaryTest::initTestCase()
{
    if (!m_x.start()) {
        QSKIP(qPrintable(m_x.error()));
    }
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    const QString runtime = m_dir->filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    m_display.reset(new TestUtil::EnvGuard("DISPLAY", m_x.displayName().toLatin1()));
    m_xauthority.reset(new TestUtil::EnvGuard("XAUTHORITY", QFile::encodeName(m_x.clientAuthFile())));
    m_runtime.reset(new TestUtil::EnvGuard("XDG_RUNTIME_DIR", QFile::encodeName(runtime)));
    m_program.reset(new TestUtil::EnvGuard("VELTOSUD_PROGRAM", VELTOSUD_PATH));
    m_config.reset(new TestUtil::ConfigSandbox);
    m_config->setSuperUserConfig("super-user-command=su\ncommand=" FAKESU_PATH "\nveltosu_stub_path=" STUB_PATH "\n");
    QLoggingCategory::setFilterRules(QStringLiteral("zorv.*=true"));

    // The fake su reads the right password from a file: written from a
    // buffer that is wiped at once.
    char buf[32] = {};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < 24; ++i) {
        buf[i] = letters[QRandomGenerator::system()->bounded(int(sizeof(letters)) - 1)];
        m_maskedPassword += char(buf[i] ^ mask);
    }
    const QByteArray file = QFile::encodeName(m_dir->filePath(QStringLiteral("password")));
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, buf, std::strlen(buf)), ssize_t(24));
    ::explicit_bzero(buf, sizeof(buf));
    ::close(fd);

    m_value = "value" + randomHex(12);
    VeltosuClient client;
    m_daemon = client.startServer() == 0 && client.setVar("canary", m_value) == 0;
    QVERIFY2(m_daemon, "veltosud did not take the value");
}

void CanaryTest::cleanupTestCase()
{
    if (m_daemon) {
        VeltosuClient().stopServer();
    }
    m_x.stop();
}

void CanaryTest::secretsShowNowhere()
{
    const QDateTime start = QDateTime::currentDateTime().addSecs(-1);
    const QStringList authBefore = stubAuthorityFiles();
    TestUtil::LogCapture log;

    // The real stub takes the target's identity, which only root may
    // change: the target is the caller.
    SuProcess su(QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName()), "sleep 0.5");
    su.setErase(true);
    su.setEnvironment({"FAKESU_PASSWORD=" + QFile::encodeName(m_dir->filePath(QStringLiteral("password"))),
                       "FAKESU_PROMPT=Password: "});

    // Once the conversation is over, a copy of the process is stopped and
    // its core written.
    const QString corePrefix = m_dir->filePath(QStringLiteral("core"));
    QString core;
    QString noCore;
    su.setStartedCallback([&] { core = coreOfCopy(corePrefix, &noCore); });

    // Sampled while the run goes on, and once after it; the password in
    // the clear is made only once the core has been written.
    const QByteArray cookie = m_x.cookie();
    Needles needles{
        {"cookie", cookie}, {"raw cookie", QByteArray::fromHex(cookie)}, {"daemon value", m_value}};
    int result = -2;
    int samples = 0;
    const QStringList hits = sampleWhile(
        [&] {
            char password[64];
            unmask(m_maskedPassword, password, sizeof(password));
            result = su.exec(password);
            ::explicit_bzero(password, sizeof(password));
        },
        needles, {m_maskedPassword}, &samples);
    const QByteArray password = masked(m_maskedPassword);
    needles.append({"password", password});
    QCOMPARE(result, 0);
    QVERIFY2(samples >= 3, QByteArray::number(samples).constData());
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));

    QVERIFY2(QLoggingCategory("zorv.veltosu").isDebugEnabled(), "the debug messages were not switched on");
    for (const auto &n : needles) {
        QVERIFY2(!log.all().toLatin1().contains(n.second), n.first.constData());
    }

    QStringList files = inFiles(QStringLiteral("/tmp"), start, needles, false);
    files += inFiles(qEnvironmentVariable("XDG_RUNTIME_DIR"), start, needles, true);
    QVERIFY2(files.isEmpty(), qPrintable(files.join(QLatin1Char('\n'))));
    const QStringList left = authorityFilesLeft(authBefore, QByteArray::fromHex(cookie));
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));

    if (!noCore.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("no core of the library's process: ") + noCore));
    }
    const QByteArray image = takeCore(core);
    QVERIFY2(image.contains(m_maskedPassword), "the core is not of this process"); // what the test keeps
    const QStringList inCore = MemScan::find(image, password, QStringLiteral("core"));
    QVERIFY2(inCore.isEmpty(), qPrintable(QStringLiteral("the password is in the core of the library's process:\n")
                                          + inCore.join(QLatin1Char('\n'))));
}

void CanaryTest::hostKeepsNothingAfterRun_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::newRow("SuProcess") << QByteArray("su");
    QTest::newRow("Job, and a password given after the run") << QByteArray("job-late");
}

/*
 * A program that used the library holds no piece of the password, nor of
 * the X cookie, once its run is over: in no readable region of its memory,
 * and not in a core of it, whose notes hold its registers.
 */
void CanaryTest::hostKeepsNothingAfterRun()
{
    QFETCH(QByteArray, mode);
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FAKESU_PASSWORD"), m_dir->filePath(QStringLiteral("password")));
    env.insert(QStringLiteral("FAKESU_PROMPT"), QStringLiteral("Password: "));
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QStringLiteral(SECRETHOST_PATH), {QString::fromLatin1(mode)});
    QVERIFY(host.waitForStarted());
    const QByteArray password = masked(m_maskedPassword);
    const QByteArray late = MemScan::randomSecret(24);
    host.write(mode == "su" ? password + '\n' : password + '\n' + late + '\n');
    QVERIFY(host.waitForReadyRead(30000));
    while (!host.canReadLine() && host.waitForReadyRead(10000)) {
    }
    QCOMPARE(host.readLine(), QByteArray("done 0\n"));

    const QByteArray cookie = m_x.cookie();
    QString error;
    QStringList hits;
    for (const QByteArray &secret : {password, late}) {
        for (const QString &hit : MemScan::inProcess(pid_t(host.processId()), secret, &error)) {
            hits << (secret == late ? QStringLiteral("late password: ") : QStringLiteral("password: ")) + hit;
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    hits += MemScan::inProcess(pid_t(host.processId()), cookie, &error, MemScan::hexPieceSize);
    hits += MemScan::inProcess(pid_t(host.processId()), QByteArray::fromHex(cookie), &error);
    QString why;
    const QByteArray image = MemScan::core(pid_t(host.processId()), m_dir->path(), &why);
    if (image.isNull()) {
        qWarning("no core of the host: %s", qPrintable(why));
    }
    hits += MemScan::find(image, password, QStringLiteral("core"));
    hits += MemScan::find(image, late, QStringLiteral("core"));
    hits += MemScan::find(image, cookie, QStringLiteral("core"), MemScan::hexPieceSize);
    host.closeWriteChannel();
    QVERIFY(host.waitForFinished());
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(CanaryTest)
#include "tst_canary.moc"
