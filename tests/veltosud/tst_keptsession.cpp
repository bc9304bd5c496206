// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "daemonharness.h"
#include "fakesudo.h"
#include "veltosuclient.h"
#include "veltouser_p.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <memory>
#include <thread>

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

// A file for the commands' output, which each run appends to.
struct OutFile {
    OutFile() { file.open(); }
    int fd() { return file.handle(); }
    QByteArray text() const { return readFile(file.fileName()); }
    QTemporaryFile file;
};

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

    void stubKept_data();
    void stubKept();
    void keptStubKilledMeanwhile();
    void keptStubBusyOrOtherwise();
    void keptStubServesOnlyItsTarget();
    void keptRunOutlastsItsPassword();

private:
    bool startDaemon(const QList<QByteArray> &env = {});
    // The real stub through the fake, which counts its starts.
    void realStub();
    int starts() const { return readFile(m_dir.filePath(QStringLiteral("starts"))).count('\n'); }
    // A local run as the caller, with the output in @p out; the command's
    // status, or a client's result code.
    int localRun(const QByteArray &command, int out, const QByteArray &pass = QByteArray(), int keep = 300);
    // The daemon's children that still run.
    QList<pid_t> daemonChildren() const;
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
    QFile::remove(m_dir.filePath(QStringLiteral("starts")));
}

void KeptSessionTest::realStub()
{
    m_sudo->su().config().setSuperUserConfig("super-user-command=sudo\ncommand=" FAKESU_PATH
                                             "\nveltosu_stub_path=" STUB_PATH "\n");
    m_env.emplace_back(new EnvGuard("FAKESU_STARTS", QFile::encodeName(m_dir.filePath(QStringLiteral("starts")))));
}

int KeptSessionTest::localRun(const QByteArray &command, int out, const QByteArray &pass, int keep)
{
    const QByteArray caller = QFile::encodeName(VeltoSu::VeltoUser(VeltoSu::VeltoUser::UseEffectiveUID).loginName());
    VeltosuClient client;
    client.setDescriptors(-1, out, out);
    if ((!pass.isNull() && client.setPass(pass.constData(), keep) < 0) || client.exec(command, caller) < 0) {
        return -1000;
    }
    const int status = client.exitCode();
    if (status < 0) {
        qWarning() << "exit code" << status << client.failure() << client.failureText();
    }
    return status;
}

QList<pid_t> KeptSessionTest::daemonChildren() const
{
    QList<pid_t> out;
    for (const QString &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        pid_t ppid = 0;
        QByteArray comm;
        char state = 0;
        const pid_t pid = e.toInt();
        if (pid > 0 && procStat(pid, &ppid, &comm, &state) && ppid == m_sudo->daemon().pid() && state != 'Z') {
            out << pid;
        }
    }
    return out;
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

void KeptSessionTest::stubKept_data()
{
    QTest::addColumn<QByteArray>("end"); // what ends the kept password
    QTest::addColumn<int>("keep");
    QTest::newRow("DEL") << QByteArray("DEL") << 300;
    QTest::newRow("expiry") << QByteArray("expiry") << 2;
    QTest::newRow("the daemon's end") << QByteArray("STOP") << 300;
}

/*
 * Locally, the later runs with the kept password go to the stub of the
 * first: the super-user command starts once, each command's output and
 * status arrive as they are, and whatever ends the password ends the stub.
 */
void KeptSessionTest::stubKept()
{
    QFETCH(QByteArray, end);
    QFETCH(int, keep);
    realStub();
    QVERIFY(startDaemon());
    OutFile out;
    QCOMPARE(localRun("echo one; exit 3", out.fd(), password, keep), 3);
    QCOMPARE(localRun("echo two; echo $PPID; exit 4", out.fd()), 4);
    QCOMPARE(localRun("echo three >&2; kill -INT $$", out.fd()), 128 + SIGINT);
    QCOMPARE(starts(), 1);
    const QList<QByteArray> lines = out.text().split('\n');
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QByteArray("one"));
    QCOMPARE(lines.at(1), QByteArray("two"));
    QCOMPARE(lines.at(3), QByteArray("three"));
    const pid_t stub = lines.at(2).toInt();
    QVERIFY(stub > 0 && TestUtil::processExists(stub));

    if (end == "DEL") {
        VeltosuClient client;
        QCOMPARE(client.delCommand("", ""), 0);
    } else if (end == "STOP") {
        VeltosuClient client;
        QCOMPARE(client.stopServer(), 0);
    }
    QVERIFY(waitFor([stub] { return !TestUtil::processExists(stub); }, 1000 * (keep < 300 ? keep + 2 : 1)));
    if (end != "STOP") {
        QVERIFY(waitFor([this] { return daemonChildren().isEmpty(); }, 1000));
        QCOMPARE(localRun("true", out.fd()), int(VeltosuClient::ExecNoPassword));
    }
}

// A stub that went meanwhile: the next run starts a new one, and asks nothing.
void KeptSessionTest::keptStubKilledMeanwhile()
{
    realStub();
    QVERIFY(startDaemon());
    OutFile out;
    QCOMPARE(localRun("echo $PPID", out.fd(), password), 0);
    const pid_t stub = out.text().trimmed().toInt();
    QVERIFY(stub > 0);
    QCOMPARE(::kill(stub, SIGKILL), 0);
    QVERIFY(waitFor([this] { return daemonChildren().isEmpty(); }, 2000));
    QCOMPARE(localRun("exit 6", out.fd()), 6);
    QCOMPARE(localRun("exit 7", out.fd()), 7);
    QCOMPARE(starts(), 2);
}

/*
 * A run that the kept stub cannot take (another priority, or a terminal
 * among its descriptors) runs on its own, with the kept password, and
 * leaves the stub for the next.
 */
void KeptSessionTest::keptStubBusyOrOtherwise()
{
    realStub();
    QVERIFY(startDaemon());
    OutFile out;
    QCOMPARE(localRun("true", out.fd(), password), 0);
    {
        VeltosuClient client;
        client.setDescriptors(-1, out.fd(), out.fd());
        QCOMPARE(client.setPriority(20), 0);
        QCOMPARE(client.exec("exit 2", QFile::encodeName(VeltoSu::VeltoUser(VeltoSu::VeltoUser::UseEffectiveUID).loginName())), 0);
        QCOMPARE(client.exitCode(), 2);
    }
    QCOMPARE(starts(), 2);
    QCOMPARE(localRun("exit 5", out.fd()), 5);
    QCOMPARE(starts(), 2);
}

/*
 * Through su at a raised priority the password asked is root's, whoever
 * the target: one kept password serves runs for several users. A run for
 * another target than the kept stub's never goes to that stub.
 */
void KeptSessionTest::keptStubServesOnlyItsTarget()
{
    if (::geteuid() != 0) {
        QSKIP("the stub can become another user only as root");
    }
    m_sudo->su().config().setSuperUserConfig("super-user-command=su\ncommand=" FAKESU_PATH
                                             "\nveltosu_stub_path=" STUB_PATH "\n");
    m_env.emplace_back(new EnvGuard("FAKESU_STARTS", QFile::encodeName(m_dir.filePath(QStringLiteral("starts")))));
    QVERIFY(startDaemon());
    OutFile out;
    auto runAs = [&out](const QByteArray &user, const QByteArray &pass) {
        VeltosuClient client;
        client.setDescriptors(-1, out.fd(), out.fd());
        if ((!pass.isNull() && client.setPass(pass.constData(), 300) < 0) || client.setPriority(60) < 0
            || client.exec("id -un", user) < 0) {
            return -1000;
        }
        return client.exitCode();
    };
    QCOMPARE(runAs("root", password), 0);
    QCOMPARE(runAs("nobody", QByteArray()), 0);
    QCOMPARE(runAs("root", QByteArray()), 0);
    QCOMPARE(out.text(), QByteArray("root\nnobody\nroot\n"));
    QCOMPARE(starts(), 2); // root's stub served the third run
}

/*
 * DEL while a command runs on the kept stub lets that command finish, with
 * its output and status, as a shared ssh connection does; the stub ends
 * once it is over.
 */
void KeptSessionTest::keptRunOutlastsItsPassword()
{
    realStub();
    QVERIFY(startDaemon());
    OutFile out;
    QCOMPARE(localRun("true", out.fd(), password), 0);
    int status = -1;
    std::thread run([&] { status = localRun("echo started; sleep 1; echo done; exit 9", out.fd()); });
    const bool started = waitFor([&out] { return out.text().contains("started"); }, 5000);
    VeltosuClient client;
    const int deleted = client.delCommand("", "");
    run.join();
    QVERIFY(started);
    QCOMPARE(deleted, 0);
    QCOMPARE(status, 9);
    QCOMPARE(out.text(), QByteArray("started\ndone\n"));
    QCOMPARE(starts(), 1);
    QVERIFY(waitFor([this] { return daemonChildren().isEmpty(); }, 2000));
}

QTEST_GUILESS_MAIN(KeptSessionTest)
#include "tst_keptsession.moc"
