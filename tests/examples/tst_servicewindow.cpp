// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// The window example, driven under a private Xvfb as a person would drive
// it: xdotool presses Run, types the password into the dialog and confirms
// it; the output view's text is read from the program's log on standard
// output. Screenshots of the dialog and of the finished run are kept under
// the build directory's artifacts/ folder.

#include "fakesu.h"
#include "testutil.h"
#include "veltouser_p.h"
#include "xvfb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace VeltoSu;

namespace {

const QByteArray password = "window-Pa55word";

// The programs that drive the window and take its picture.
const QStringList tools = {QStringLiteral("xdotool"), QStringLiteral("xwd"), QStringLiteral("xwdtopnm"),
                           QStringLiteral("pnmtopng")};

}

class ServiceWindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void passwordThroughTheDialog();

private:
    // Runs xdotool with @p args on our display: whether it succeeded, and its output in @p out.
    bool xdotool(const QStringList &args, QByteArray *out = nullptr);
    // The window that xdotool finds by the name @p pattern once it shows; empty when none does.
    QString findWindow(const QString &pattern);
    // A picture of the whole screen, as ARTIFACTS_DIR/@p name.
    void screenshot(const QString &name);
    // Waits until the window's standard output holds @p text.
    bool waitForOutput(const QByteArray &text, int ms = 20000);

    XvfbServer m_x;
    QProcess m_window;
    QByteArray m_output;
};

void ServiceWindowTest::initTestCase()
{
    for (const QString &tool : tools) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            const QString why = tool + QStringLiteral(" is needed (Debian: xdotool x11-apps netpbm)");
            if (qEnvironmentVariable("CI") == QLatin1String("true")) {
                QFAIL(qPrintable(why));
            }
            QSKIP(qPrintable(why));
        }
    }
    QVERIFY2(m_x.start(QStringLiteral("800x600x24")), qPrintable(m_x.error()));
    QDir().mkpath(QStringLiteral(ARTIFACTS_DIR));
}

void ServiceWindowTest::cleanupTestCase()
{
    if (m_window.state() != QProcess::NotRunning) {
        m_window.terminate(); // SIGTERM to its process id
        if (!m_window.waitForFinished(5000)) {
            m_window.kill();
            m_window.waitForFinished(5000);
        }
    }
}

bool ServiceWindowTest::xdotool(const QStringList &args, QByteArray *out)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_x.displayName());
    env.insert(QStringLiteral("XAUTHORITY"), m_x.clientAuthFile());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        qWarning() << "xdotool" << args << "failed:" << p.readAllStandardError();
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out) {
        *out = p.readAllStandardOutput();
    }
    return true;
}

QString ServiceWindowTest::findWindow(const QString &pattern)
{
    QByteArray found;
    xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             pattern},
            &found);
    return QString::fromLatin1(found.trimmed().split('\n').last());
}

void ServiceWindowTest::screenshot(const QString &name)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_x.displayName());
    env.insert(QStringLiteral("XAUTHORITY"), m_x.clientAuthFile());
    p.setProcessEnvironment(env);
    const QString file = QStringLiteral(ARTIFACTS_DIR "/") + name;
    p.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >\"$1\""),
             QStringLiteral("sh"), file});
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0 && QFileInfo(file).size() > 0, qPrintable(QStringLiteral("no screenshot ") + file));
    qInfo("screenshot: %s", qPrintable(file));
}

bool ServiceWindowTest::waitForOutput(const QByteArray &text, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!m_output.contains(text) && t.elapsed() < ms && m_window.state() == QProcess::Running) {
        m_window.waitForReadyRead(100);
        m_output += m_window.readAllStandardOutput();
    }
    m_output += m_window.readAllStandardOutput();
    return m_output.contains(text);
}

void ServiceWindowTest::passwordThroughTheDialog()
{
    TestUtil::FakeSu su(password, "su", STUB_PATH); // its configuration reaches the window through the environment
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_x.displayName());
    env.insert(QStringLiteral("XAUTHORITY"), m_x.clientAuthFile());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("FAKESU_PASSWORD"), su.passwordFile());
    env.insert(QStringLiteral("FAKESU_PROMPT"), QStringLiteral("Password: "));
    m_window.setProcessEnvironment(env);
    m_window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString user = VeltoUser(VeltoUser::UseEffectiveUID).loginName();
    m_window.start(QStringLiteral(SERVICEWINDOW_PATH),
                   {QStringLiteral("--user"), user, QStringLiteral("--"), QStringLiteral("printf"),
                    QStringLiteral("%s\\n"), QStringLiteral("hello from the window"), QStringLiteral("it's me")});
    QVERIFY(m_window.waitForStarted(10000));

    const QString window = findWindow(QStringLiteral("^Run as "));
    QVERIFY2(!window.isEmpty(), "the window did not show");
    // Run, through its shortcut: the window has no default button.
    QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"),
                     QStringLiteral("alt+r")}));

    const QString dialog = findWindow(QStringLiteral("^Password$"));
    QVERIFY2(!dialog.isEmpty(), "the password dialog did not show");
    QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog, QStringLiteral("type"),
                     QStringLiteral("--delay"), QStringLiteral("5"), QString::fromLatin1(password)}));
    QTest::qWait(300); // mapped is not yet painted: a moment for the picture
    screenshot(QStringLiteral("servicewindow-password.png"));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")})); // the dialog's OK

    QVERIFY2(waitForOutput("Finished with exit status 0."), m_output.constData());
    QVERIFY2(m_output.startsWith("hello from the window\nit's me\n"), m_output.constData());
    QVERIFY2(!m_output.contains(password), "the password came back");
    QTest::qWait(300);
    screenshot(QStringLiteral("servicewindow-finished.png"));
}

QTEST_GUILESS_MAIN(ServiceWindowTest)
#include "tst_servicewindow.moc"
