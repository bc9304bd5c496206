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
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canary.h"
#include "suprocess.h"
#include "testutil.h"
#include "veltosuclient.h"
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
    for (int i = 0; i < 24; ++i) {
        buf[i] = "0123456789abcdef"[QRandomGenerator::system()->bounded(16)];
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

    SuProcess su("root", "sleep 0.5");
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
    QVERIFY2(!image.contains(password), "the password is in the core of the library's process");
}

QTEST_GUILESS_MAIN(CanaryTest)
#include "tst_canary.moc"
