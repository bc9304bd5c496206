// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "daemonharness.h"
#include "fakesudo.h"
#include "veltosuclient.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace DaemonTest;
using TestUtil::EnvGuard;
using VeltoSu::VeltosuClient;

namespace {

const QByteArray password = "correct pony staple";
const QByteArray cookie = "00112233445566778899aabbccddeeff";

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeProgram(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size()
        && f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The sockets in @p dir.
QStringList socketsIn(const QString &dir)
{
    QStringList out;
    for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::System | QDir::Files)) {
        struct stat st;
        if (::lstat(QFile::encodeName(info.filePath()).constData(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            out << info.fileName();
        }
    }
    return out;
}

}

/*
 * What the daemon keeps beside a password: the ssh connection that later
 * runs on the same host share, and the X display's authorisation that it
 * reads once for all runs.
 */
class KeptSessionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void sshConnectionShared_data();
    void sshConnectionShared();
    void sshUnkeptRunSharesNothing();
    void sshLeftoverClosedAtNextStart();
    void sshConnectionClosedToOthers();
    void xauthReadOnceForAllRuns();

private:
    bool startDaemon(const QList<QByteArray> &env = {});
    // Points the daemon's ssh at the fake, which asks for the password and
    // records its connections; the remote stub is the small one.
    void fakeSsh();
    int sshRun(const QByteArray &command, const QByteArray &pass, int keep = 300);
    QString controlFolder() const { return m_sudo->daemon().runtimeDir() + QStringLiteral("/veltosud-ssh_") + qEnvironmentVariable("DISPLAY"); }
    QByteArray connections() const { return readFile(m_dir.filePath(QStringLiteral("connections"))); }

    std::unique_ptr<FakeSudo> m_sudo;
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<EnvGuard>> m_env;
};

void KeptSessionTest::init()
{
    m_sudo = std::make_unique<FakeSudo>(password);
    QFile::remove(m_dir.filePath(QStringLiteral("connections")));
}

void KeptSessionTest::cleanup()
{
    m_sudo.reset();
    m_env.clear();
}

bool KeptSessionTest::startDaemon(const QList<QByteArray> &env)
{
    DaemonOptions opt;
    opt.display = qgetenv("DISPLAY");
    opt.env = env;
    return m_sudo->daemon().start(opt) == 0;
}

void KeptSessionTest::fakeSsh()
{
    m_env.emplace_back(new EnvGuard("PATH", FAKESSH_DIR ":" + qgetenv("PATH")));
    m_env.emplace_back(new EnvGuard("FAKESSH_STUB", MINISTUB_PATH));
    m_env.emplace_back(new EnvGuard("FAKESSH_PROMPT", "user@host's password: "));
    m_env.emplace_back(new EnvGuard("FAKESSH_PASSWORD", QFile::encodeName(m_sudo->su().passwordFile())));
    m_env.emplace_back(
        new EnvGuard("FAKESSH_CONNECTIONS", QFile::encodeName(m_dir.filePath(QStringLiteral("connections")))));
    m_env.emplace_back(new EnvGuard("FAKESSH_BINDSOCKET", BINDSOCKET_PATH));
}

int KeptSessionTest::sshRun(const QByteArray &command, const QByteArray &pass, int keep)
{
    VeltosuClient client;
    if (client.setHost("host") < 0 || (!pass.isNull() && client.setPass(pass.constData(), keep) < 0)
        || client.exec(command, "someone") < 0) {
        return -1000;
    }
    const int status = client.exitCode();
    if (status < 0) {
        qWarning() << "exit code" << status << client.failure() << client.failureText();
    }
    return status;
}

void KeptSessionTest::sshConnectionShared_data()
{
    QTest::addColumn<QByteArray>("end"); // what ends the kept password
    QTest::addColumn<int>("keep");
    QTest::newRow("DEL") << QByteArray("DEL") << 300;
    QTest::newRow("expiry") << QByteArray("expiry") << 2;
    QTest::newRow("a refusal") << QByteArray("refusal") << 300;
    QTest::newRow("the daemon's end") << QByteArray("STOP") << 300;
}

/*
 * The second run on the same host and user goes through the first one's
 * connection: no new login, no password. Whatever ends the kept password
 * closes the connection with it.
 */
void KeptSessionTest::sshConnectionShared()
{
    QFETCH(QByteArray, end);
    QFETCH(int, keep);
    fakeSsh();
    QVERIFY(startDaemon());

    QCOMPARE(sshRun("exit 3", password, keep), 3);
    const QStringList masters = socketsIn(controlFolder());
    QCOMPARE(masters.size(), 1);
    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(controlFolder()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
    QCOMPARE(st.st_uid, ::getuid());

    // A wrong password is not asked for, nor typed: the connection is shared.
    QCOMPARE(sshRun("exit 4", QByteArray()), 4);
    QCOMPARE(connections(), QByteArray("connect\nshared\n"));

    if (end == "DEL") {
        VeltosuClient client;
        QCOMPARE(client.setHost("host"), 0);
        QCOMPARE(client.delCommand("", ""), 0);
    } else if (end == "refusal") {
        // The master is gone meanwhile: a new login is refused, and the
        // password is forgotten (the closing finds no master).
        QFile::remove(controlFolder() + QLatin1Char('/') + masters.first());
        m_sudo->su().setPassword("changed meanwhile");
        QCOMPARE(sshRun("true", QByteArray()), int(VeltosuClient::ExecPasswordRefused));
        QCOMPARE(sshRun("true", QByteArray()), int(VeltosuClient::ExecNoPassword));
        QCOMPARE(connections(), QByteArray("connect\nshared\nconnect\nconnect\n"));
        return;
    } else if (end == "STOP") {
        VeltosuClient client;
        QCOMPARE(client.stopServer(), 0);
        QVERIFY(waitFor([this] { return !QFile::exists(m_sudo->daemon().socketPath(qgetenv("DISPLAY"))); }));
    }
    QVERIFY2(waitFor([this] { return socketsIn(controlFolder()).isEmpty(); }, 1000 * (keep < 300 ? keep + 3 : 1)),
             connections().constData());
    // The daemon's end closes it at once; else the runs it carries finish first.
    const QByteArray closing = end == "STOP" ? "exit\n" : "stop\n";
    QVERIFY(waitFor([&] { return connections().endsWith(closing); }, 1000));
    if (end != "STOP") {
        // The password went with it: the next run asks.
        QCOMPARE(sshRun("true", QByteArray()), int(VeltosuClient::ExecNoPassword));
    }
}

// A run whose password is not kept leaves no connection behind.
void KeptSessionTest::sshUnkeptRunSharesNothing()
{
    fakeSsh();
    m_env.emplace_back(new EnvGuard("FAKESSH_RECORD", QFile::encodeName(m_dir.filePath(QStringLiteral("args")))));
    QVERIFY(startDaemon());
    QCOMPARE(sshRun("exit 5", password, 0), 5);
    QVERIFY(!readFile(m_dir.filePath(QStringLiteral("args"))).contains("Control"));
    QCOMPARE(sshRun("true", QByteArray()), int(VeltosuClient::ExecNoPassword));
    QVERIFY(socketsIn(controlFolder()).isEmpty());
}

// A daemon killed outright leaves its connection; the next one closes it.
void KeptSessionTest::sshLeftoverClosedAtNextStart()
{
    fakeSsh();
    QVERIFY(startDaemon());
    QCOMPARE(sshRun("true", password), 0);
    QCOMPARE(socketsIn(controlFolder()).size(), 1);
    const pid_t first = m_sudo->daemon().pid();
    QCOMPARE(::kill(first, SIGKILL), 0);
    QVERIFY(waitFor([first] { return ::waitpid(first, nullptr, WNOHANG) == first; }));
    QVERIFY(startDaemon());
    QVERIFY(waitFor([this] { return socketsIn(controlFolder()).isEmpty(); }, 1000));
    QCOMPARE(connections(), QByteArray("connect\nstop\n"));
}

/*
 * Another user cannot reach the shared connection: the folder of its
 * socket lets no one else in, even where the runtime directory and the
 * socket itself would.
 */
void KeptSessionTest::sshConnectionClosedToOthers()
{
    if (::geteuid() != 0) {
        QSKIP("needs root to try as another user");
    }
    fakeSsh();
    QVERIFY(startDaemon());
    QCOMPARE(sshRun("true", password), 0);
    const QStringList masters = socketsIn(controlFolder());
    QCOMPARE(masters.size(), 1);
    const QByteArray socket = QFile::encodeName(controlFolder() + QLatin1Char('/') + masters.first());
    const QByteArray runtime = QFile::encodeName(m_sudo->daemon().runtimeDir());
    const QByteArray top = QFile::encodeName(QFileInfo(m_sudo->daemon().runtimeDir()).path());
    QCOMPARE(::chmod(top.constData(), 0711), 0);
    QCOMPARE(::chmod(runtime.constData(), 0711), 0);
    QCOMPARE(::chmod(socket.constData(), 0777), 0);

    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) < 0 || ::setgid(nobodyGid) < 0 || ::setuid(nobodyUid) < 0) {
            _exit(2);
        }
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, socket.constData(), sizeof(addr.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool refused = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 && errno == EACCES;
        _exit(refused ? 0 : 1);
    }
    int status = -1;
    QCOMPARE(::waitpid(child, &status, 0), child);
    ::chmod(runtime.constData(), 0700);
    ::chmod(top.constData(), 0700);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "another user reached the control socket");
}

/*
 * The daemon asks xauth for the display's authorisation when it starts,
 * and every run hands the stub that: no run waits for xauth.
 */
void KeptSessionTest::xauthReadOnceForAllRuns()
{
    const QString runs = m_dir.filePath(QStringLiteral("xauth-runs"));
    QVERIFY(writeProgram(m_dir.filePath(QStringLiteral("xauth")),
                         "#!/bin/sh\necho \"$*\" >>'" + QFile::encodeName(runs)
                             + "'\nprintf '%s/unix%s  MIT-MAGIC-COOKIE-1  " + cookie + "\\n' \"$(uname -n)\" \"$2\"\n"));
    const QString asked = m_dir.filePath(QStringLiteral("asked"));
    QVERIFY(startDaemon({"PATH=" + QFile::encodeName(m_dir.path()) + ":" + qgetenv("PATH"), "MINISTUB_ASK=display_auth",
                         "MINISTUB_ASKED=" + QFile::encodeName(asked)}));
    QCOMPARE(readFile(runs).count('\n'), 1);
    for (int run = 0; run < 2; ++run) {
        VeltosuClient client;
        QCOMPARE(client.setPass(password.constData(), 300), 0);
        QCOMPARE(client.exec("true", "root"), 0);
        QCOMPARE(client.exitCode(), 0);
        QCOMPARE(readFile(asked), "MIT-MAGIC-COOKIE-1 " + cookie + "\n");
        QFile::remove(asked);
    }
    QCOMPARE(readFile(runs), "list " + qgetenv("DISPLAY") + "\n");
}

QTEST_GUILESS_MAIN(KeptSessionTest)
#include "tst_keptsession.moc"
