// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// SuProcess against the real su, sudo and doas, run as the test user of
// tests/peers/setup.sh.

#include "leftovers.h"
#include "peers.h"
#include "suprocess.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;
using Peers::nothingLeft;
using TestUtil::LogCapture;

// Runs SuProcess through su, sudo and doas and checks the result code, the failure reason, the
// output, the time taken and that no process stays behind. Qt Test turns the rows of each data
// function into separate runs, and each run writes its command and stub into a fresh configuration
// sandbox before it builds a SuProcess and calls exec. The account names, passwords and stub paths
// come from PeersConfig: the test bodies read the copy filled in initTestCase, while the data
// functions that need one load their own.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// How the super-user command is reached in a row.
struct Route {
    QByteArray command; // su, sudo or doas
    QByteArray stub; // which stub copy: sudo's use_pty is off for one of them
};

}

// Qt Test finds the private slots by name: a function ending in _data supplies the rows of the
// test it is named after, and init and cleanup run around every row. State passed between slots is
// limited to the two members, so rows do not depend on each other through this object.
class SuProcessPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void matrix_data();
    void matrix();
    void stubTakesTheTargetIdentity_data();
    void stubTakesTheTargetIdentity();
    void valuesArriveIntact_data();
    void valuesArriveIntact();
    void refusedAnswerAfterTheSwitch_data();
    void refusedAnswerAfterTheSwitch();
    void unusableAccounts_data();
    void unusableAccounts();
    void lockedAccount_data();
    void lockedAccount();
    void sudoSettingsOfOtherMachines_data();
    void sudoSettingsOfOtherMachines();

private:
    void configure(const Route &route);
    QByteArray passwordFor(const QByteArray &command, const QByteArray &target) const;

    // Filled once in initTestCase and only read afterwards.
    PeersConfig m_peers;
    // Holds a sandbox only between init and cleanup, so configure must not be called outside a
    // running row.
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
};

// A failure here keeps Qt Test from running any of the test functions, so the conditions checked
// below hold for all of them.
void SuProcessPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    QVERIFY2(::geteuid() != 0, "the real-peer tests run as the test user: root is never asked for a password");
    QVERIFY2(QFileInfo::exists(QString::fromLocal8Bit(m_peers.stub_pty)), "the stub was not installed for the test");
    // Child processes inherit this environment. Dropping DISPLAY and fixing WAYLAND_DISPLAY makes
    // the rows see the same display settings whatever session starts them.
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void SuProcessPeersTest::init()
{
    // The old sandbox has to be gone before the new one is built. A single reset with the new
    // object would construct it first and run the old destructor afterwards, on top of what the
    // new one had set up.
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
}

void SuProcessPeersTest::cleanup()
{
    m_config.reset();
}

void SuProcessPeersTest::configure(const Route &route)
{
    m_config->setSuperUserConfig("super-user-command=" + route.command + "\nveltosu_stub_path=" + route.stub + "\n");
}

// su asks for the password of the account it switches to, so the target matters only there. Any
// target other than root gets password2, which makes this valid for root and user2 only; the tests
// for other accounts pick their passwords themselves.
QByteArray SuProcessPeersTest::passwordFor(const QByteArray &command, const QByteArray &target) const
{
    if (command != "su") {
        return m_peers.password1; // sudo and doas ask for the caller's own
    }
    return target == "root" ? m_peers.root_password : m_peers.password2;
}

// Crosses five routes with nine cases, giving 45 rows. A new route or case is multiplied by the
// whole other table.
void SuProcessPeersTest::matrix_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("password"); // "right", "wrong" or "none"
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    const struct {
        const char *name;
        QByteArray command;
        QByteArray stub;
        QByteArray target;
    } routes[] = {
        {"su to root", "su", peers.stub_pty, "root"},
        {"su to the second user", "su", peers.stub_pty, peers.user2},
        {"sudo, own terminal", "sudo", peers.stub_pty, "root"},
        {"sudo, no terminal of its own", "sudo", peers.stub_nopty, "root"},
        {"doas", "doas", peers.stub_pty, "root"},
    };
    const int refused = SuProcess::SuIncorrectPassword;
    // What comes back depends on the check. With NoCheck it is the exit status of the command, so
    // the "exit 3" in matrix() gives 3, while Install gives 0 for the same command. Those two
    // report a wrong and a missing password alike, whereas NeedPassword tells them apart as 2 and
    // 1, with 0 for a right one.
    const struct {
        const char *name;
        QByteArray password;
        int check;
        int expected;
    } cases[] = {
        {"right password, run", "right", SuProcess::NoCheck, 3},
        {"wrong password, run", "wrong", SuProcess::NoCheck, refused},
        {"no password, run", "none", SuProcess::NoCheck, refused},
        {"right password, install", "right", SuProcess::Install, 0},
        {"wrong password, install", "wrong", SuProcess::Install, refused},
        {"no password, install", "none", SuProcess::Install, refused},
        {"right password, password check", "right", SuProcess::NeedPassword, 0},
        {"wrong password, password check", "wrong", SuProcess::NeedPassword, 2},
        {"no password, password check", "none", SuProcess::NeedPassword, 1},
    };
    for (const auto &r : routes) {
        for (const auto &c : cases) {
            // The values must follow the order of the addColumn calls above. The names combine as
            // in "doas: wrong password, run".
            QTest::addRow("%s: %s", r.name, c.name)
                << r.command << r.stub << r.target << c.password << c.check << c.expected;
        }
    }
}

void SuProcessPeersTest::matrix()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, password);
    QFETCH(int, check);
    QFETCH(int, expected);

    configure({command, stub});
    // "none" gives a null array, not just an empty one, and the isNull() test at the exec call
    // turns that into a null pointer.
    const QByteArray given = password == "right" ? passwordFor(command, target)
        : password == "wrong"                    ? wrongPassword()
                                                 : QByteArray();
    LogCapture log;
    QElapsedTimer t;
    // No row expects -100, so a run in which exec never assigned a result cannot pass.
    int result = -100;
    pid_t child = 0;
    QByteArray out;
    StubProcess::Failure lastFailure = StubProcess::NoFailure;
    t.start();
    {
        // The block ends the life of the SuProcess before the search for leftovers, so its
        // destructor has had its turn by then. The pid and the failure are copied out because they
        // are needed after that.
        SuProcess su(target, "id -un; exit 3");
        su.setTerminal(true);
        // exec gets a writable pointer, so it works on a separate buffer: data() detaches it from
        // the array it shares with given. The log check at the end therefore still compares
        // against the original password.
        QByteArray buffer = given;
        out = TestUtil::captureStdout([&] { result = su.exec(given.isNull() ? nullptr : buffer.data(), check); });
        child = su.pid();
        lastFailure = su.failure();
        // Whatever the outcome, the super-user command has been collected.
        QVERIFY2(TestUtil::collected(child), "the child was not collected");
    }
    const qint64 elapsed = t.elapsed();

    QCOMPARE(result, expected);
    // The reason depends on the password alone, not on the check: a wrong password is
    // PasswordRefused even where the result is 2.
    const StubProcess::Failure reason = password == "wrong" ? StubProcess::PasswordRefused
        : password == "none"                                ? StubProcess::PasswordNeeded
                                                            : StubProcess::NoFailure;
    QCOMPARE(lastFailure, reason);
    if (check == SuProcess::NoCheck && password == "right") {
        QVERIFY2(out.contains(target + "\n"), out.constData()); // it ran, and as the target
    }
    // A refusal comes back in the time the command itself takes to refuse
    // (su about 3 s, sudo and doas about 2 s here), not after a time-out.
    QVERIFY2(elapsed < 8000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    QString why;
    QVERIFY2(nothingLeft(child, stub, 5000, &why), qPrintable(why));
    // Every string contains the empty one, so without the isEmpty() guard the rows with no
    // password would always fail here.
    QVERIFY2(given.isEmpty() || !log.all().toUtf8().contains(given), "the password was logged");
}

void SuProcessPeersTest::stubTakesTheTargetIdentity_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("priority");
    QTest::addColumn<int>("scheduler");

    QTest::newRow("su, priority 51") << QByteArray("su") << 51 << int(StubProcess::SchedNormal);
    QTest::newRow("su, real-time") << QByteArray("su") << 50 << int(StubProcess::SchedRealtime);
    QTest::newRow("sudo configured, priority 60") << QByteArray("sudo") << 60 << int(StubProcess::SchedNormal);
}

void SuProcessPeersTest::stubTakesTheTargetIdentity()
{
    QFETCH(QByteArray, command);
    QFETCH(int, priority);
    QFETCH(int, scheduler);

    // "root" is the super-user command's user; the stub becomes the target.
    configure({command, m_peers.stub_pty});
    // The target is user2, but the password below is root's, since that is the user the super-user
    // command switches to before the stub changes to the target.
    SuProcess su(m_peers.user2, "id -un; id -Gn; echo \"home=$HOME\"; exit 0");
    su.setPriority(priority);
    su.setScheduler(scheduler);
    su.setTerminal(true);
    QByteArray buffer = m_peers.root_password;
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = su.exec(buffer.data()); });
    QCOMPARE(result, 0);
    QVERIFY2(out.contains(m_peers.user2 + "\n"), out.constData());
    // id -Gn lists the supplementary groups too, so this covers more of the identity than the user
    // name does.
    QVERIFY2(out.contains(m_peers.group2), out.constData());
    QVERIFY2(out.contains("home=/home/" + m_peers.user2), out.constData());
}

// These rows also serve refusedAnswerAfterTheSwitch, so a route added here is tested there as
// well.
void SuProcessPeersTest::valuesArriveIntact_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QByteArray>("target");

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    QTest::newRow("su") << QByteArray("su") << peers.stub_pty << peers.user2;
    QTest::newRow("sudo, own terminal") << QByteArray("sudo") << peers.stub_pty << QByteArray("root");
    QTest::newRow("sudo, no terminal of its own") << QByteArray("sudo") << peers.stub_nopty << QByteArray("root");
    QTest::newRow("doas") << QByteArray("doas") << peers.stub_pty << QByteArray("root");
}

void SuProcessPeersTest::valuesArriveIntact()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, target);

    configure({command, stub});
    // A command of several kilobytes holding every byte value but NUL, and
    // environment entries with every byte value and escaped line breaks.
    QByteArray payload;
    // Whole sets are appended until the size is reached, so the last one is never cut short.
    while (payload.size() < 6000) {
        payload += TestUtil::everyByteButNul();
    }
    // Arbitrary bytes are compared by checksum, because line breaks among them would upset the
    // splitting of the output into lines. The third value is printed as it is, and the "|" behind
    // it marks where it ends, so a lost or added byte at its end would show.
    const QByteArray script = "printf %s " + shellQuote(payload) + " | md5sum; printf %s \"$VELTO_PEER_BYTES\" | md5sum;"
                              " printf '%s|' \"$VELTO_PEER_LINES\"; echo; exit 0";
    SuProcess su(target, script);
    // After C++ escaping, the second value is a, line feed, b, one backslash, c, carriage return,
    // d.
    su.setEnvironment({"VELTO_PEER_BYTES=" + TestUtil::everyByteButNul(), "VELTO_PEER_LINES=a\nb\\c\rd"});
    su.setTerminal(true);
    QByteArray buffer = passwordFor(command, target);
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = su.exec(buffer.data()); });
    QCOMPARE(result, 0);
    // Two checksum lines come first, then the third value, which its own line feed spreads over
    // two more. The size check keeps at() within range when the output is short.
    const QList<QByteArray> lines = out.split('\n');
    QVERIFY2(lines.size() >= 4, out.constData());
    // md5sum prints 32 hexadecimal digits followed by the input name, which left(32) cuts off.
    QCOMPARE(lines.at(0).left(32), md5(payload));
    QCOMPARE(lines.at(1).left(32), md5(TestUtil::everyByteButNul()));
    QVERIFY2(out.contains("a\nb\\c\rd|\n"), out.constData());
}

void SuProcessPeersTest::refusedAnswerAfterTheSwitch_data()
{
    valuesArriveIntact_data();
}

void SuProcessPeersTest::refusedAnswerAfterTheSwitch()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, stub);
    QFETCH(QByteArray, target);

    // The password is taken, and then an answer is refused as too long for
    // the stub's line (a command that long is refused before anything
    // starts; an environment entry only when the stub asks for it). Past
    // the switch sudo and doas take no signal of ours, and the child must
    // still end and be collected.
    configure({command, stub});
    pid_t child = 0;
    {
        SuProcess su(target, "true");
        // The name and equals sign take 16 bytes, so the entry is 9016 bytes long.
        su.setEnvironment({"VELTO_PEER_LONG=" + QByteArray(9000, 'a')});
        QByteArray buffer = passwordFor(command, target);
        QCOMPARE(su.exec(buffer.data()), -1);
        child = su.pid();
        QVERIFY2(TestUtil::collected(child), "the child was not collected");
    }
    QString why;
    QVERIFY2(nothingLeft(child, stub, 5000, &why), qPrintable(why));
}

void SuProcessPeersTest::unusableAccounts_data()
{
    QTest::addColumn<QByteArray>("target");
    addOutcomeColumns();

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    // Copied into int because Qt Test requires a streamed value to have exactly the type of its
    // column, and an enumerator would not match.
    const int unusable = StubProcess::AccountUnusable, refused = StubProcess::PasswordRefused;
    const int run = SuProcess::NoCheck, install = SuProcess::Install;
    // Three rows for each of two accounts. The right password brings out that the account is
    // unusable, while a wrong one is reported as an ordinary refusal.
    for (const QByteArray &target : {peers.user3, peers.user4}) {
        const char *t = target.constData();
        QTest::addRow("%s, right password, run", t) << target << true << run << -1 << unusable;
        QTest::addRow("%s, right password, install", t) << target << true << install << -1 << unusable;
        QTest::addRow("%s, wrong password, run", t) << target << false << run << int(SuProcess::SuIncorrectPassword)
                                                    << refused;
    }
}

void SuProcessPeersTest::unusableAccounts()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, right);
    QFETCH(int, check);
    QFETCH(int, expected);
    QFETCH(int, reason);

    configure({"su", m_peers.stub_pty});
    QByteArray given = right ? (target == m_peers.user3 ? m_peers.password3 : m_peers.password4)
                             : wrongPassword();
    QElapsedTimer t;
    t.start();
    SuProcess su(target, "exit 0");
    const int result = su.exec(given.data(), check);
    const qint64 elapsed = t.elapsed();
    QCOMPARE(result, expected);
    QCOMPARE(int(su.failure()), reason);
    QVERIFY2(!su.failureText().isEmpty(), "the peer's words are missing");
    QVERIFY2(!su.failureText().contains(given), "a password in the failure text");
    // su's own delay for a refusal is about 3 s here; never a time-out.
    QVERIFY2(elapsed < 4500, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    QVERIFY2(TestUtil::collected(su.pid()), "the child was not collected");
    QString why;
    // The SuProcess is still alive here, unlike in matrix(), so exec itself must have cleared
    // everything away without help from the destructor.
    QVERIFY2(nothingLeft(su.pid(), m_peers.stub_pty, 5000, &why), qPrintable(why));
}

void SuProcessPeersTest::lockedAccount_data()
{
    QTest::addColumn<QByteArray>("given"); // "right", "wrong", or empty: the callback's to answer
    QTest::newRow("the right password") << QByteArray("right");
    QTest::newRow("a wrong password") << QByteArray("wrong");
    QTest::newRow("nothing given: the callback is never asked") << QByteArray();
}

// pam_faillock says before the prompt that the account is locked: no
// password can help, so none is sent, and the run ends at the prompt.
void SuProcessPeersTest::lockedAccount()
{
    QFETCH(QByteArray, given);
    VELTOSU_NEED_PEERS(m_peers.user8, "user8");

    configure({"su", m_peers.stub_pty});
    QByteArray password = given == "right" ? m_peers.password8 : given == "wrong" ? wrongPassword() : QByteArray();
    QElapsedTimer t;
    t.start();
    SuProcess su(m_peers.user8, "exit 0");
    bool asked = false;
    // Records that it was called and would answer with the right password; the check further down
    // requires that it never is.
    su.setPasswordCallback([&](const PasswordRequest &) -> const char * {
        asked = true;
        return m_peers.password8.constData();
    });
    // data() of an empty array is not null, so the case with nothing given has to be turned into a
    // null pointer explicitly.
    const int result = su.exec(password.isEmpty() ? nullptr : password.data());
    // Both conditions share one check so that a failure message shows the result, the reason and
    // the text together.
    QVERIFY2(result == -1 && su.failure() == StubProcess::AccountUnusable,
             qPrintable(outcomeText(result, su.failure(), su.failureText())));
    // Compared as a whole, count included, so the account must stand at exactly two failed logins
    // in every row.
    QCOMPARE(su.failureText(), QByteArray("The account is locked due to 2 failed logins."));
    QVERIFY(!asked);
    // No refusal of a password to wait for: su's delay never comes.
    QVERIFY2(t.elapsed() < 2000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY2(TestUtil::collected(su.pid()), "the child was not collected");
}

void SuProcessPeersTest::sudoSettingsOfOtherMachines_data()
{
    QTest::addColumn<QByteArray>("stub");
    addOutcomeColumns();

    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    // Each setting is tied to its own stub copy, so the stub path written by configure selects it.
    // Three settings with four cases each give 12 rows.
    const struct {
        const char *name;
        QByteArray stub;
    } settings[] = {
        {"lecture every time", peers.stub_lecture},
        {"password feedback", peers.stub_feedback},
        {"prompt without a colon", peers.stub_nocolon},
    };
    const int ok = StubProcess::NoFailure, refused = StubProcess::PasswordRefused;
    for (const auto &s : settings) {
        QTest::addRow("%s: right password, run", s.name) << s.stub << true << int(SuProcess::NoCheck) << 3 << ok;
        QTest::addRow("%s: wrong password, run", s.name)
            << s.stub << false << int(SuProcess::NoCheck) << int(SuProcess::SuIncorrectPassword) << refused;
        QTest::addRow("%s: right password, password check", s.name)
            << s.stub << true << int(SuProcess::NeedPassword) << 0 << ok;
        QTest::addRow("%s: wrong password, password check", s.name)
            << s.stub << false << int(SuProcess::NeedPassword) << 2 << refused;
    }
}

void SuProcessPeersTest::sudoSettingsOfOtherMachines()
{
    QFETCH(QByteArray, stub);
    QFETCH(bool, right);
    QFETCH(int, check);
    QFETCH(int, expected);
    QFETCH(int, reason);

    configure({"sudo", stub});
    QByteArray given = right ? m_peers.password1 : wrongPassword();
    QElapsedTimer t;
    t.start();
    pid_t child = 0;
    {
        SuProcess su("root", "exit 3");
        const int result = su.exec(given.data(), check);
        QVERIFY2(result == expected && su.failure() == reason,
                 qPrintable(outcomeText(result, su.failure(), su.failureText())));
        child = su.pid();
        QVERIFY2(TestUtil::collected(child), "the child was not collected");
    }
    // sudo's own delay for a refusal is about 2 s here.
    QVERIFY2(t.elapsed() < 3500, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QString why;
    QVERIFY2(nothingLeft(child, stub, 5000, &why), qPrintable(why));
}

// Creates a QCoreApplication only, so the tests need no display server.
QTEST_GUILESS_MAIN(SuProcessPeersTest)
#include "tst_suprocess_peers.moc"
