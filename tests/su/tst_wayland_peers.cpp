// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The command's displays through the real su, sudo and doas: a headless
// weston and a real Wayland client, an Xvfb beside it, and a socket of
// another user. Run as the test user of tests/peers/setup.sh.

#include "peers.h"
#include "suprocess.h"
#include "testutil.h"
#include "weston.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::EnvGuard;
using TestUtil::LogCapture;

namespace {

// How a row reaches its target.
struct Route {
    QByteArray command; // su, sudo or doas
    QByteArray stub;
    QByteArray target;
    int priority;
};

// Prints whether the Wayland client reached the compositor, the X display
// the command got, and who it ran as.
const QByteArray waylandReport = "if wayland-info >/dev/null 2>&1; then echo wayland=connected; else echo "
                                 "wayland=none; fi; echo \"display=${DISPLAY-unset}\"; id -un";

uid_t uidOf(const QByteArray &user)
{
    const struct passwd *pw = ::getpwnam(user.constData());
    return pw ? pw->pw_uid : uid_t(-1);
}

}

class WaylandPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void waylandClientConnects_data();
    void waylandClientConnects();
    void xAndWaylandBoth_data();
    void xAndWaylandBoth();
    void noConnectionForAStubOfAnotherUser();
    void socketOfAnotherUserRefused();

private:
    void addRoutes(bool otherTargets);
    QByteArray run(const Route &route, const QByteArray &command, int *status, QString *log = nullptr);

    PeersConfig m_peers;
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
    std::unique_ptr<WestonServer> m_weston;
    std::unique_ptr<EnvGuard> m_runtime;
    std::unique_ptr<EnvGuard> m_wayland;
};

Q_DECLARE_METATYPE(Route)

void WaylandPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user: root is never asked for a password");
    const QString missing = WestonServer::missing();
    if (!missing.isEmpty()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true")) {
            QFAIL(qPrintable(missing + QStringLiteral("; tests/peers/setup.sh installs them")));
        }
        QSKIP(qPrintable(missing));
    }
    qunsetenv("DISPLAY");
    m_weston.reset(new WestonServer);
    QVERIFY2(m_weston->start(), qPrintable(m_weston->error()));
    // A session's: its runtime folder is the caller's alone (0700).
    m_runtime.reset(new EnvGuard("XDG_RUNTIME_DIR", m_weston->runtimeDir()));
    m_wayland.reset(new EnvGuard("WAYLAND_DISPLAY", m_weston->socketName()));
}

void WaylandPeersTest::cleanupTestCase()
{
    m_wayland.reset();
    m_runtime.reset();
    m_weston.reset();
}

void WaylandPeersTest::init()
{
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
}

void WaylandPeersTest::cleanup()
{
    m_config.reset();
}

void WaylandPeersTest::addRoutes(bool otherTargets)
{
    QTest::addColumn<Route>("route");

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    QTest::newRow("su to root") << Route{"su", peers.stub_pty, "root", 50};
    QTest::newRow("sudo, own terminal") << Route{"sudo", peers.stub_pty, "root", 50};
    QTest::newRow("sudo, no terminal of its own") << Route{"sudo", peers.stub_nopty, "root", 50};
    QTest::newRow("doas") << Route{"doas", peers.stub_pty, "root", 50};
    if (otherTargets) {
        // su starts the stub as root, which connects and then becomes the target.
        QTest::newRow("su to the second user, started as root") << Route{"su", peers.stub_pty, peers.user2, 60};
    }
}

// Runs @p command on @p route with the right password; returns its output.
QByteArray WaylandPeersTest::run(const Route &route, const QByteArray &command, int *status, QString *log)
{
    m_config->setSuperUserConfig("super-user-command=" + route.command + "\nveltosu_stub_path=" + route.stub + "\n");
    QByteArray password = route.command != "su" ? m_peers.password1
        : route.target == "root" || route.priority > 50 ? m_peers.root_password
                                                         : m_peers.password2;
    LogCapture capture;
    SuProcess su(route.target, command);
    su.setPriority(route.priority);
    su.setTerminal(true);
    const QByteArray out = TestUtil::captureStdout([&] { *status = su.exec(password.data()); });
    if (log) {
        *log = capture.all();
    }
    return out;
}

void WaylandPeersTest::waylandClientConnects_data()
{
    addRoutes(true);
}

void WaylandPeersTest::waylandClientConnects()
{
    QFETCH(Route, route);

    // A Wayland-only session: no X display, and none made up for the command.
    int status = -1;
    const QByteArray out = run(route, waylandReport, &status);
    QCOMPARE(status, 0);
    QCOMPARE(out, "wayland=connected\ndisplay=unset\n" + route.target + '\n');
}

void WaylandPeersTest::xAndWaylandBoth_data()
{
    addRoutes(true);
}

void WaylandPeersTest::xAndWaylandBoth()
{
    QFETCH(Route, route);

    XvfbServer x;
    QVERIFY2(x.start(), qPrintable(x.error()));
    EnvGuard display("DISPLAY", x.displayName().toLatin1());
    EnvGuard authority("XAUTHORITY", QFile::encodeName(x.clientAuthFile()));
    const QByteArray xclient = m_peers.run_dir + "/xclient";
    int status = -1;
    const QByteArray out = run(route, xclient + "; " + waylandReport, &status);
    QCOMPARE(status, 0);
    QCOMPARE(out, "X connected, 1 screen(s)\nwayland=connected\ndisplay=" + x.displayName().toLatin1() + '\n'
                 + route.target + '\n');
}

void WaylandPeersTest::noConnectionForAStubOfAnotherUser()
{
    // su starts the stub as the target, who cannot reach our runtime
    // folder: the command runs without, and the library says why.
    int status = -1;
    QString log;
    QByteArray out = run({"su", m_peers.stub_pty, m_peers.user2, 50}, waylandReport, &status, &log);
    QCOMPARE(status, 0);
    // The test's own record of the message comes on the same output.
    out.remove(0, out.startsWith("QINFO") ? out.indexOf('\n') + 1 : 0);
    QCOMPARE(out, "wayland=none\ndisplay=unset\n" + m_peers.user2 + '\n');
    QCOMPARE(log, QStringLiteral("The command gets no Wayland connection: su starts it as %1, who cannot reach the "
                                 "caller's Wayland display.")
                      .arg(QString::fromLatin1(m_peers.user2)));
}

void WaylandPeersTest::socketOfAnotherUserRefused()
{
    // The second user leaves a socket in a folder that both may write to.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                  | QFileDevice::ExeOther));
    const QByteArray socket = QFile::encodeName(dir.filePath(QStringLiteral("wayland-other")));
    int status = -1;
    run({"su", m_peers.stub_pty, m_peers.user2, 50}, m_peers.run_dir + "/bindsocket " + socket, &status);
    QCOMPARE(status, 0);
    QVERIFY(QFileInfo(QFile::decodeName(socket)).exists());

    EnvGuard wayland("WAYLAND_DISPLAY", socket);
    const QByteArray out = run({"sudo", m_peers.stub_pty, "root", 50}, waylandReport, &status);
    QCOMPARE(status, 0);
    const QByteArray said = "veltosu_stub: no Wayland connection for the command: " + socket
        + " belongs to user " + QByteArray::number(uidOf(m_peers.user2)) + " (" + m_peers.user2
        + "), not to the caller, user " + QByteArray::number(::getuid()) + " (" + m_peers.user1 + ")\n";
    QCOMPARE(out, said + "wayland=none\ndisplay=unset\nroot\n");
}

QTEST_GUILESS_MAIN(WaylandPeersTest)
#include "tst_wayland_peers.moc"
