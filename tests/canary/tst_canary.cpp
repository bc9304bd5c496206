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
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "suprocess.h"
#include "testutil.h"
#include "veltosuclient.h"
#include "xvfb.h"

using namespace VeltoSu;

extern char **environ;

namespace {

// The password is kept masked, so that the test's own memory holds it in
// the clear only where the library is handed it.
constexpr char mask = 0x5a;

QByteArray masked(const QByteArray &plain)
{
    QByteArray out = plain;
    for (char &c : out) {
        c ^= mask;
    }
    return out;
}

QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    for (char &c : raw) {
        c = char(QRandomGenerator::system()->bounded(256));
    }
    return raw.toHex();
}

// Where each of @p needles shows in the command lines and environments of
// the processes that we may read, as "pid/file: name".
// @p maskedPassword is looked for in each file's data with the mask undone.
QStringList inProcesses(const QList<QPair<QByteArray, QByteArray>> &needles, const QByteArray &maskedPassword)
{
    QStringList hits;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.toInt() <= 0) {
            continue;
        }
        for (const char *file : {"cmdline", "environ"}) {
            QFile f(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(file)));
            if (!f.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray data = f.readAll();
            for (const auto &n : needles) {
                if (data.contains(n.second)) {
                    hits << QStringLiteral("%1/%2: %3").arg(pid, QLatin1String(file), QString::fromLatin1(n.first));
                }
            }
            if (masked(data).contains(maskedPassword)) {
                hits << QStringLiteral("%1/%2: password").arg(pid, QLatin1String(file));
            }
        }
    }
    return hits;
}

// Files under @p dir changed since @p since that hold one of @p needles.
QStringList inFiles(const QString &dir, const QDateTime &since, const QList<QPair<QByteArray, QByteArray>> &needles,
                    bool recursive)
{
    QStringList hits;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.lastModified() < since || info.size() > 4 * 1024 * 1024) {
            continue;
        }
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray data = f.readAll();
        for (const auto &n : needles) {
            if (data.contains(n.second)) {
                hits << path + QStringLiteral(": ") + QString::fromLatin1(n.first);
            }
        }
    }
    return hits;
}

QStringList stubAuthorityFiles()
{
    return QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("xauth.*")}, QDir::Files | QDir::Hidden);
}

}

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
    su.setStartedCallback([&] {
        const QString gcore = QStandardPaths::findExecutable(QStringLiteral("gcore"));
        if (gcore.isEmpty()) {
            noCore = QStringLiteral("no gcore (Debian: gdb)");
            return;
        }
        const pid_t copy = ::fork();
        if (copy == 0) {
            for (;;) {
                ::pause();
            }
        }
        if (copy < 0) {
            noCore = QStringLiteral("fork() failed");
            return;
        }
        const QByteArray g = QFile::encodeName(gcore), o = QFile::encodeName(corePrefix),
                         p = QByteArray::number(copy);
        char *const argv[] = {const_cast<char *>(g.constData()), const_cast<char *>("-o"),
                              const_cast<char *>(o.constData()), const_cast<char *>(p.constData()), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t gdb = 0;
        int status = -1;
        if (posix_spawn(&gdb, g.constData(), &quiet, nullptr, argv, environ) == 0) {
            ::waitpid(gdb, &status, 0);
        }
        posix_spawn_file_actions_destroy(&quiet);
        ::kill(copy, SIGKILL);
        ::waitpid(copy, nullptr, 0);
        core = corePrefix + QLatin1Char('.') + QString::number(copy);
        if (!QFile::exists(core)) {
            noCore = QStringLiteral("gcore wrote no core (status %1; ptrace not allowed here?)").arg(status);
        }
    });

    std::atomic<bool> done{false};
    int result = -2;
    std::thread runner([&] {
        char password[64] = {};
        for (int i = 0; i < m_maskedPassword.size(); ++i) {
            password[i] = char(m_maskedPassword.at(i) ^ mask);
        }
        result = su.exec(password);
        ::explicit_bzero(password, sizeof(password));
        done = true;
    });

    // Sampled while the run goes on, and once after it; the password in
    // the clear is made only once the core has been written.
    const QByteArray cookie = m_x.cookie();
    QList<QPair<QByteArray, QByteArray>> needles{
        {"cookie", cookie}, {"raw cookie", QByteArray::fromHex(cookie)}, {"daemon value", m_value}};
    QStringList hits;
    int samples = 0;
    while (!done) {
        hits += inProcesses(needles, m_maskedPassword);
        ++samples;
        QThread::msleep(20);
    }
    runner.join();
    hits += inProcesses(needles, m_maskedPassword);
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
    // Other programs' runs may make and remove theirs meanwhile: ours is
    // the one that holds our cookie.
    for (const QString &name : stubAuthorityFiles()) {
        QFile f(QStringLiteral("/tmp/") + name);
        QVERIFY2(authBefore.contains(name) || !f.open(QIODevice::ReadOnly)
                     || !f.readAll().contains(QByteArray::fromHex(cookie)),
                 qPrintable(name));
    }

    if (!noCore.isEmpty()) {
        QSKIP(qPrintable(QStringLiteral("no core of the library's process: ") + noCore));
    }
    QFile coreFile(core);
    QVERIFY(coreFile.open(QIODevice::ReadOnly));
    const QByteArray image = coreFile.readAll();
    coreFile.remove();
    QVERIFY2(image.contains(m_maskedPassword), "the core is not of this process"); // what the test keeps
    QVERIFY2(!image.contains(password), "the password is in the core of the library's process");
}

QTEST_GUILESS_MAIN(CanaryTest)
#include "tst_canary.moc"
