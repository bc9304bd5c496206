// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The command's locale and search path through the real su, sudo, doas and
// ssh, run as the test user of tests/peers/setup.sh.

#include "peers.h"
#include "sshprocess.h"
#include "suprocess.h"
#include "testutil.h"

#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::EnvGuard;

namespace {

// How a row reaches its target.
struct Route {
    // It picks the password in passwordFor(), and in run() either the ssh branch or the
    // super-user-command that is configured.
    QByteArray command; // su, sudo, doas or ssh
    // Path of an installed stub. run() hands it to ssh with setStub(), and writes it to the
    // configuration as veltosu_stub_path for the other commands.
    QByteArray stub;
    QByteArray target;
};

// The locale variables of the caller, before a row sets its own.
const QList<QByteArray> noLocale = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LC_TIME"};

// Prints what the command has of them.
const QByteArray localeReport = "printf 'LC_ALL=%s LANG=%s LC_MESSAGES=%s LANGUAGE=%s\\n' \"${LC_ALL-unset}\" "
                                "\"${LANG-unset}\" \"${LC_MESSAGES-unset}\" \"${LANGUAGE-unset}\"";

}

// Lets QTest::addColumn() and QFETCH carry a Route, which they pass around inside a QVariant.
Q_DECLARE_METATYPE(Route)

class EnvironmentPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void callersLocale_data();
    void callersLocale();
    void refusalReadInAnyLocale_data();
    void refusalReadInAnyLocale();
    void searchPath_data();
    void searchPath();

private:
    // Static, and called from the _data() functions, so it has no m_peers to use and loads a
    // PeersConfig of its own.
    static void addRoutes(bool all);
    int run(const Route &route, const QByteArray &command, const QByteArray &password, QByteArray *out,
            StubProcess::Failure *failure = nullptr);
    QByteArray passwordFor(const Route &route) const;

    // Filled in initTestCase(); the passwords, the ssh host and the user names that run() and
    // passwordFor() use come from here.
    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

void EnvironmentPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user: root is never asked for a password");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
}

void EnvironmentPeersTest::init()
{
    // Destroys the old sandbox before the new one is constructed. With reset(new ...) alone the
    // order would be the reverse, and the old destructor would run on top of the new sandbox.
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
}

void EnvironmentPeersTest::cleanup()
{
    m_config.reset();
}

// The routes to root through each super-user command; with @p all, also to
// another user and through ssh.
void EnvironmentPeersTest::addRoutes(bool all)
{
    QTest::addColumn<Route>("route");

    // The result of this load is not looked at; the rows just take the stub paths and user names
    // from it.
    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    QTest::newRow("su to root") << Route{"su", peers.stub_pty, "root"};
    QTest::newRow("sudo, own terminal") << Route{"sudo", peers.stub_pty, "root"};
    QTest::newRow("sudo, no terminal of its own") << Route{"sudo", peers.stub_nopty, "root"};
    QTest::newRow("doas") << Route{"doas", peers.stub_pty, "root"};
    if (all) {
        QTest::newRow("su to the second user") << Route{"su", peers.stub_pty, peers.user2};
        QTest::newRow("ssh with a key") << Route{"ssh", peers.stub_pty, peers.user1};
        QTest::newRow("ssh with a password") << Route{"ssh", peers.stub_pty, peers.user2};
    }
}

QByteArray EnvironmentPeersTest::passwordFor(const Route &route) const
{
    // These two ask for the caller's own password, whatever the target, and the caller is user1.
    if (route.command == "sudo" || route.command == "doas") {
        return m_peers.password1;
    }
    if (route.command == "ssh") {
        // user1 is reached with a key. The empty password becomes a null pointer in run(), so ssh
        // is given none.
        return route.target == m_peers.user1 ? QByteArray() : m_peers.password2;
    }
    // su asks for the password of the account it switches to.
    return route.target == "root" ? m_peers.root_password : m_peers.password2;
}

// Runs @p command on @p route; returns what exec() returned, the output in @p out.
int EnvironmentPeersTest::run(const Route &route, const QByteArray &command, const QByteArray &password,
                              QByteArray *out, StubProcess::Failure *failure)
{
    // A copy of its own, as exec() is handed a pointer into the buffer. An empty password is
    // passed as null, which means none given, not as an empty string.
    QByteArray buffer = password;
    char *given = password.isEmpty() ? nullptr : buffer.data();
    // A value no test here expects, so a run in which exec() did not return a result cannot pass
    // for a success.
    int result = -100;
    std::unique_ptr<StubProcess> process;
    if (route.command == "ssh") {
        auto *ssh = new SshProcess(m_peers.ssh_host, route.target, command);
        ssh->setStub(route.stub);
        // Owned through the base class from here on, so that failure() can be read below for
        // either kind of process.
        process.reset(ssh);
        ssh->setTerminal(true);
        *out = TestUtil::captureStdout([&] { result = ssh->exec(given, 0); });
    } else {
        // Written before the SuProcess is constructed, so the row's command and stub are in place
        // whenever the object reads them.
        m_config->setSuperUserConfig("super-user-command=" + route.command + "\nveltosu_stub_path=" + route.stub
                                     + "\n");
        auto *su = new SuProcess(route.target, command);
        process.reset(su);
        su->setTerminal(true);
        *out = TestUtil::captureStdout([&] { result = su->exec(given); });
    }
    if (failure) {
        *failure = process->failure();
    }
    return result;
}

void EnvironmentPeersTest::callersLocale_data()
{
    addRoutes(true);
}

void EnvironmentPeersTest::callersLocale()
{
    QFETCH(Route, route);

    // The peers and ssh talk in the C locale all the same: their prompts
    // and answers are found, and the command speaks the caller's.
    const struct {
        const char *name;
        QList<QByteArray> locale;
        QByteArray seen;
    } callers[] = {
        {"German", {"LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_MESSAGES=de_DE.UTF-8"},
         "LC_ALL=unset LANG=de_DE.UTF-8 LC_MESSAGES=de_DE.UTF-8 LANGUAGE=de\n"},
        {"French", {"LC_ALL=fr_FR.UTF-8", "LANG=fr_FR.UTF-8", "LC_MESSAGES=fr_FR.UTF-8", "LANGUAGE=fr"},
         "LC_ALL=fr_FR.UTF-8 LANG=fr_FR.UTF-8 LC_MESSAGES=fr_FR.UTF-8 LANGUAGE=fr\n"},
    };
    for (const auto &caller : callers) {
        // The bare names come first and the caller's settings after them, so a variable in neither
        // setting list, such as LC_ALL for the German caller, is reported as unset.
        const TestUtil::EnvGuards guards(noLocale + caller.locale);
        QByteArray out;
        const int result = run(route, localeReport, passwordFor(route), &out);
        QVERIFY2(result == 0, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(caller.name)).arg(result)));
        // Compares the end alone: the terminal may have shown other text before the command's
        // line.
        QVERIFY2(out.endsWith(caller.seen), qPrintable(QLatin1String(caller.name) + QStringLiteral(": ")
                                                       + QString::fromLocal8Bit(out)));
    }
}

void EnvironmentPeersTest::refusalReadInAnyLocale_data()
{
    addRoutes(false);
}

void EnvironmentPeersTest::refusalReadInAnyLocale()
{
    QFETCH(Route, route);

    // In this locale a peer could word its refusal in German. The result must still be a refused
    // password and not a failed conversation.
    const TestUtil::EnvGuards guards(noLocale + QList<QByteArray>{"LANG=de_DE.UTF-8", "LANGUAGE=de:fr"});
    QByteArray out;
    StubProcess::Failure failure = StubProcess::NoFailure;
    QCOMPARE(run(route, "exit 0", wrongPassword(), &out, &failure), int(SuProcess::SuIncorrectPassword));
    QCOMPARE(failure, StubProcess::PasswordRefused);
}

void EnvironmentPeersTest::searchPath_data()
{
    addRoutes(true);
}

void EnvironmentPeersTest::searchPath()
{
    QFETCH(Route, route);

    // Folders of the caller's, which it may write to, come first.
    const QByteArray own = "/home/" + m_peers.user1 + "/bin:/tmp/veltosu-caller-bin:.:";
    // Stays in force until the function returns, so the qgetenv("PATH") below yields the extended
    // path, with the caller's folders in front.
    EnvGuard path("PATH", own + qgetenv("PATH"));
    QByteArray out;
    QCOMPARE(run(route, "printf 'path=%s\\n' \"$PATH\"", passwordFor(route), &out), 0);
    // A command run as root gets a fixed path with none of the caller's folders. Any other target
    // gets the caller's PATH whole, the relative "." included.
    const QByteArray expected = route.target == "root" ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                                       : qgetenv("PATH");
    QVERIFY2(out.endsWith("path=" + expected + '\n'), out.constData());
}

QTEST_GUILESS_MAIN(EnvironmentPeersTest)
#include "tst_environment_peers.moc"
