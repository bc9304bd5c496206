// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// SshProcess against a real sshd on 127.0.0.1, run as the test user of
// tests/peers/setup.sh, whose ssh configuration gives the host its port.

#include "leftovers.h"
#include "peers.h"
#include "sshprocess.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::LogCapture;

namespace {

// Qt takes the home directory from HOME, while ssh takes its own from the user database, so the
// two must agree for the tests to look at the file ssh writes. Several tests delete or overwrite
// this file, which is why the run belongs to a dedicated test user and not to somebody's real
// account.
QString knownHosts()
{
    return QDir::homePath() + QStringLiteral("/.ssh/known_hosts");
}

// A missing or unreadable file gives an empty array, the same as an empty file. The tests that
// look for an absent entry rely on this, since after a refusal ssh may not have created
// known_hosts at all.
QByteArray knownHostsText()
{
    QFile hosts(knownHosts());
    return hosts.open(QIODevice::ReadOnly) ? hosts.readAll() : QByteArray();
}

// What ssh-keygen -l says of the keys in known_hosts (their fingerprints).
QByteArray knownFingerprints()
{
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-f"), knownHosts()});
    // The result of the wait is not looked at: if ssh-keygen cannot start or takes longer than 10
    // s, the text returned is empty or partial, and the caller's contains() check then fails and
    // shows it.
    keygen.waitForFinished(10000);
    return keygen.readAllStandardOutput();
}

// What the password callback was asked, in turn.
struct Asked {
    // The password callback appends to these lists once per prompt, so index i means the same
    // prompt in each list that a test fills. proxyJump() leaves echoes empty, so it must not be
    // indexed there.
    QList<QByteArray> prompts;
    QList<bool> secondTries;
    QList<bool> echoes;
};

}

// Qt Test runs the private slots in the order they are declared, and a slot named with _data only
// supplies rows for its namesake. The order matters here: firstContactRecordsHostKey() leaves the
// host's key in known_hosts, and the tests up to changedHostKeyRefused() connect with no host key
// callback set. From there on, the tests that change known_hosts clear it themselves.
class SshProcessPeersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void firstContactRecordsHostKey(); // runs first: known_hosts starts empty
    void runs_data();
    void runs();
    void wrongPasswordComesBackPromptly();
    void passwordCheck_data();
    void passwordCheck();
    void valuesArriveIntact();
    void stubFoundByName();
    void changedHostKeyRefused();
    void hostKeyDecidedByThePerson_data();
    void hostKeyDecidedByThePerson();
    void strictCheckingRefusesAnUnknownHost();
    void refusedConnection();
    void keyboardInteractive_data();
    void keyboardInteractive();
    void proxyJump_data();
    void proxyJump();
    void bannerAndIpv6Hosts_data();
    void bannerAndIpv6Hosts();
    void silentHostTimesOut_data();
    void silentHostTimesOut();

private:
    // Filled once by initTestCase() and then only read. Passwords are copied into local buffers
    // before they go to exec(), so that the values here stay good for the later searches in logs
    // and output.
    PeersConfig m_peers;
};

void SshProcessPeersTest::initTestCase()
{
    VELTOSU_LOAD_PEERS(m_peers);
    // A failure in initTestCase() makes Qt Test skip all the test functions, so a missing stub is
    // reported once, here, instead of as a row of unrelated ssh failures.
    QVERIFY2(QFileInfo::exists(QString::fromLocal8Bit(m_peers.stub_pty)), "the stub was not installed for the test");
    // These change the environment of the whole test process, which child processes inherit by
    // default. The tests thus see a Wayland display name and no X display, whatever session they
    // are started from.
    qunsetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "veltosu-test");
}

void SshProcessPeersTest::firstContactRecordsHostKey()
{
    // Start from no known hosts, even if an earlier run left some, or ssh would have no reason to
    // say that it added a key.
    QFile::remove(knownHosts());
    SshProcess ssh(m_peers.ssh_host, m_peers.user1, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    QCOMPARE(ssh.exec(nullptr, 0), 0); // the key logs user1 in: no prompt, nothing asked
    QVERIFY2(ssh.error().contains("Permanently added"), ssh.error().constData());

    QFile hosts(knownHosts());
    QVERIFY(hosts.open(QIODevice::ReadOnly));
    QVERIFY2(hosts.readAll().contains("[127.0.0.1]:" + m_peers.ssh_port), "the host key was not recorded");

    // The same object runs the command a second time. Its error text must be exactly what it was
    // after the first run: a second "Permanently added" would mean that the key had not been found
    // in known_hosts.
    const QByteArray before = ssh.error();
    QCOMPARE(ssh.exec(nullptr, 0), 0);
    QCOMPARE(ssh.error(), before); // known now: nothing more to say
}

void SshProcessPeersTest::runs_data()
{
    QTest::addColumn<bool>("withPassword"); // user2 needs one, user1 has a key
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");

    // The command ends with "exit 3", so a result of 3 is the command's own status passed through.
    // The install check rows expect 0 instead, which shows that this status is not what they
    // report, and runs() does not look for the command's output there.
    QTest::newRow("password, run") << true << 0 << 3;
    QTest::newRow("password, install check") << true << 1 << 0;
    QTest::newRow("key, run") << false << 0 << 3;
    QTest::newRow("key, install check") << false << 1 << 0;
}

void SshProcessPeersTest::runs()
{
    QFETCH(bool, withPassword);
    QFETCH(int, check);
    QFETCH(int, expected);

    const QByteArray user = withPassword ? m_peers.user2 : m_peers.user1;
    LogCapture log;
    SshProcess ssh(m_peers.ssh_host, user, "id -un; exit 3");
    ssh.setStub(m_peers.stub_pty);
    ssh.setTerminal(true);
    // A copy that exec() gets as a writable pointer. data() detaches it from m_peers.password2, so
    // whatever is written through the pointer leaves the configured password intact for the log
    // check at the end.
    QByteArray buffer = m_peers.password2;
    // No row expects -100, so a result that was never assigned inside the lambda cannot pass for a
    // real one. The other tests that capture the output start from the same value.
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = ssh.exec(withPassword ? buffer.data() : nullptr, check); });
    QCOMPARE(result, expected);
    if (check == 0) {
        QVERIFY2(out.contains(user + "\n"), out.constData());
    }
    QVERIFY(TestUtil::collected(ssh.pid()));
    QVERIFY(!log.all().toUtf8().contains(m_peers.password2));
}

void SshProcessPeersTest::wrongPasswordComesBackPromptly()
{
    LogCapture log;
    SshProcess ssh(m_peers.ssh_host, m_peers.user2, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    QByteArray wrong = wrongPassword();
    // Started just before exec(), so that the limit below covers connecting, the one wrong answer
    // and the end of ssh, but not the set-up above.
    QElapsedTimer t;
    t.start();
    QCOMPARE(ssh.exec(wrong.data(), 0), int(SshProcess::SshIncorrectPassword));
    // ssh refuses in about 2 s; the server's grace time would be 120 s.
    QVERIFY2(t.elapsed() < 10000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    QVERIFY(!log.all().toUtf8().contains(wrong));
}

void SshProcessPeersTest::passwordCheck_data()
{
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<int>("expected");
    // user2 has no key, so ssh comes to its password prompt and the check reports that. user1 gets
    // in with the key and no prompt appears, which gives 0.
    QTest::newRow("prompt") << false << int(SshProcess::SshNeedsPassword);
    QTest::newRow("no prompt") << true << 0;
}

void SshProcessPeersTest::passwordCheck()
{
    QFETCH(bool, withKey);
    QFETCH(int, expected);

    SshProcess ssh(m_peers.ssh_host, withKey ? m_peers.user1 : m_peers.user2, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    QCOMPARE(ssh.checkNeedPassword(), expected);
    if (!withKey) {
        // ssh writes a carriage return first, which may arrive as a read of
        // its own; the prompt is the line with the colon.
        QVERIFY2(ssh.prompt().endsWith(m_peers.user2 + "@127.0.0.1's password: "), ssh.prompt().constData());
        QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left waiting at its prompt");
    }
}

void SshProcessPeersTest::valuesArriveIntact()
{
    // Whole copies of the byte set are appended until the size reaches 6000, so the payload may
    // end somewhat above that and is never cut within a copy.
    QByteArray payload;
    while (payload.size() < 6000) {
        payload += TestUtil::everyByteButNul();
    }
    // The script prints three things: the MD5 of the payload quoted into the command itself, the
    // MD5 of an environment value, and a second environment value as it is. Hashing on the host
    // keeps control bytes out of the captured output, where they could not be compared reliably.
    // The '|' marks the end of the last value, so that lost or added bytes there would show.
    const QByteArray script = "printf %s " + shellQuote(payload) + " | md5sum; printf %s \"$VELTO_PEER_BYTES\" | md5sum;"
                              " printf '%s|' \"$VELTO_PEER_LINES\"; echo; exit 0";
    SshProcess ssh(m_peers.ssh_host, m_peers.user2, script);
    ssh.setStub(m_peers.stub_pty);
    // The second value holds a newline, a backslash and a carriage return, characters that a
    // line-based or escaping transfer would alter. It has to come back byte for byte in front of
    // the '|'.
    ssh.setEnvironment({"VELTO_PEER_BYTES=" + TestUtil::everyByteButNul(), "VELTO_PEER_LINES=a\nb\\c\rd"});
    ssh.setTerminal(true);
    QByteArray buffer = m_peers.password2;
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = ssh.exec(buffer.data(), 0); });
    QCOMPARE(result, 0);
    // The first two lines are the md5sum results, each 32 hexadecimal digits followed by the
    // input's name, hence left(32) below. The size check comes first because at() must not be
    // called beyond the end of the list. The third value contains a newline itself, so it is
    // searched for in the whole output and not by line.
    const QList<QByteArray> lines = out.split('\n');
    QVERIFY2(lines.size() >= 3, out.constData());
    QCOMPARE(lines.at(0).left(32), md5(payload));
    QCOMPARE(lines.at(1).left(32), md5(TestUtil::everyByteButNul()));
    QVERIFY2(out.contains("a\nb\\c\rd|\n"), out.constData());
}

void SshProcessPeersTest::stubFoundByName()
{
    // This test's library keeps no installed stub that the host has: the
    // host runs the one on its PATH, the parent of the command's shell.
    SshProcess ssh(m_peers.ssh_host, m_peers.user1, "readlink /proc/$PPID/exe; exit 4");
    // No setStub() before this, unlike in the tests above: that is what leaves the host to find
    // the stub by name.
    ssh.setTerminal(true);
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = ssh.exec(nullptr, 0); });
    QCOMPARE(result, 4);
    // The kernel gives /proc/PID/exe as a resolved path, so m_peers.stub_pty must be the stub's
    // real path. If it went through a symbolic link, this comparison would fail although the right
    // program ran.
    QVERIFY2(out.contains(m_peers.stub_pty + "\n"), out.constData());
}

void SshProcessPeersTest::changedHostKeyRefused()
{
    // Record another key for the host, as if the server had been replaced.
    QTemporaryDir dir;
    QProcess keygen;
    // The empty -N argument gives the key no passphrase; without it ssh-keygen would stop to ask
    // for one. It writes the private key to "other" and the public one to "other.pub".
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                                                dir.filePath(QStringLiteral("other"))});
    QVERIFY(keygen.waitForFinished(10000));
    QFile pub(dir.filePath(QStringLiteral("other.pub")));
    QVERIFY(pub.open(QIODevice::ReadOnly));
    // A public key line is type, key and comment, separated by spaces. Only the first two go into
    // known_hosts, behind the host in the "[address]:port" form that ssh uses for a port other
    // than 22.
    const QList<QByteArray> fields = pub.readAll().split(' ');
    QFile hosts(knownHosts());
    QVERIFY(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
    hosts.write("[127.0.0.1]:" + m_peers.ssh_port + ' ' + fields.at(0) + ' ' + fields.at(1) + '\n');
    // Closing flushes the buffered line to disk. Without it ssh could read an empty file and treat
    // the host as unknown instead of changed.
    hosts.close();

    QTemporaryDir marker;
    // The host is this same machine, so a file that the remote command touches can be looked for
    // locally. Its absence after the refusal shows that the command did not run.
    const QByteArray ran = marker.filePath(QStringLiteral("ran")).toLocal8Bit();
    SshProcess ssh(m_peers.ssh_host, m_peers.user1, "touch " + ran);
    ssh.setStub(m_peers.stub_pty);
    ssh.setHostKeyCallback([](const QByteArray &, const QByteArray &, const QByteArray &) {
        return true; // never asked: a changed key is refused
    });
    QCOMPARE(ssh.exec(nullptr, 0), -1);
    QCOMPARE(ssh.failure(), StubProcess::HostKeyRefused);
    QVERIFY2(ssh.failureText().contains("has changed and you have requested strict checking"),
             ssh.failureText().constData());
    QVERIFY2(ssh.error().contains("REMOTE HOST IDENTIFICATION HAS CHANGED"), ssh.error().constData());
    QVERIFY(!QFile::exists(QString::fromLocal8Bit(ran)));
    QVERIFY(TestUtil::collected(ssh.pid()));
    // Drop the false key, or later connections to this host and port would be refused as well.
    QFile::remove(knownHosts());
}

void SshProcessPeersTest::hostKeyDecidedByThePerson_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
}

// The person's ssh configuration says nothing of new hosts: ssh asks, and
// the callback decides with what ssh shows.
void SshProcessPeersTest::hostKeyDecidedByThePerson()
{
    QFETCH(bool, accept);

    // Each row needs an unknown host: a key left from the row before would let ssh connect without
    // asking, and the callback would not be called.
    QFile::remove(knownHosts());
    QTemporaryDir marker;
    const QByteArray ran = marker.filePath(QStringLiteral("ran")).toLocal8Bit();
    SshProcess ssh(m_peers.ssh_host, m_peers.user1, "touch " + ran);
    QList<QByteArray> asked;
    ssh.setHostKeyCallback([&](const QByteArray &host, const QByteArray &type, const QByteArray &fingerprint) {
        asked << host << type << fingerprint;
        return accept;
    });
    const int result = ssh.exec(nullptr, 0);
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    // Each call of the callback appends three entries, so 3 means that it was asked exactly once;
    // a second question would make it 6.
    QCOMPARE(asked.size(), 3);
    QCOMPARE(asked.at(0), "[127.0.0.1]:" + m_peers.ssh_port);
    QCOMPARE(asked.at(1), QByteArray("ED25519"));
    QVERIFY2(asked.at(2).startsWith("SHA256:"), asked.at(2).constData());
    const QByteArray hosts = knownHostsText();
    if (accept) {
        QCOMPARE(result, 0);
        // Recorded as ssh records it, with the fingerprint that was shown.
        QVERIFY2(hosts.contains("[127.0.0.1]:" + m_peers.ssh_port + " ssh-ed25519 "), hosts.constData());
        QVERIFY2(knownFingerprints().contains(asked.at(2)), knownFingerprints().constData());
        QVERIFY(QFile::exists(QString::fromLocal8Bit(ran)));
    } else {
        QCOMPARE(result, -1);
        QCOMPARE(ssh.failure(), StubProcess::HostKeyRefused);
        QCOMPARE(ssh.failureText(), QByteArray("Host key verification failed."));
        // Saying no must leave no trace: neither an entry for the host nor the file that the
        // command would have touched.
        QVERIFY2(!hosts.contains("[127.0.0.1]:" + m_peers.ssh_port), hosts.constData());
        QVERIFY(!QFile::exists(QString::fromLocal8Bit(ran)));
    }
    QFile::remove(knownHosts());
}

// "StrictHostKeyChecking yes" in the person's configuration wins: no
// question, no key recorded, the command never runs.
void SshProcessPeersTest::strictCheckingRefusesAnUnknownHost()
{
    VELTOSU_NEED_PEERS(m_peers.ssh_strict_host, "ssh_strict_host");
    QFile::remove(knownHosts());
    QTemporaryDir marker;
    const QByteArray ran = marker.filePath(QStringLiteral("ran")).toLocal8Bit();
    SshProcess ssh(m_peers.ssh_strict_host, m_peers.user1, "touch " + ran);
    bool asked = false;
    // The assignment is also the return value, so the callback would accept the key if it were
    // asked. A refusal can then only come from ssh's own strict checking.
    ssh.setHostKeyCallback([&](const QByteArray &, const QByteArray &, const QByteArray &) { return asked = true; });
    QCOMPARE(ssh.exec(nullptr, 0), -1);
    QCOMPARE(ssh.failure(), StubProcess::HostKeyRefused);
    QCOMPARE(ssh.failureText(), "No ED25519 host key is known for [127.0.0.1]:" + m_peers.ssh_port
                                    + " and you have requested strict checking.");
    QVERIFY(!asked);
    QVERIFY(!knownHostsText().contains("[127.0.0.1]:" + m_peers.ssh_port));
    QVERIFY(!QFile::exists(QString::fromLocal8Bit(ran)));
    QVERIFY(TestUtil::collected(ssh.pid()));
}

void SshProcessPeersTest::refusedConnection()
{
    // Nothing listens at the silent host's port unless a test opens it.
    SshProcess ssh(m_peers.ssh_silent_host, m_peers.user2, "exit 0");
    QElapsedTimer t;
    t.start();
    // No password is given, and none is needed: the connection fails before any login. The kernel
    // turns down a connection to a closed local port at once, so the limit below only has to allow
    // for starting ssh.
    QCOMPARE(ssh.exec(nullptr, 0), -1);
    QCOMPARE(ssh.failure(), StubProcess::HostUnreachable);
    QCOMPARE(ssh.failureText(),
             "ssh: connect to host 127.0.0.1 port " + m_peers.ssh_silent_port + ": Connection refused");
    QVERIFY2(t.elapsed() < 5000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY(TestUtil::collected(ssh.pid()));
}

void SshProcessPeersTest::keyboardInteractive_data()
{
    QTest::addColumn<bool>("withCode"); // user2, whom the server asks a code after the password; else user1
    QTest::addColumn<QList<QByteArray>>("answers"); // the callback's, in turn ("code": the right code)
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QList<QByteArray>>("asked"); // the ends of the prompts the callback got
    QTest::addColumn<QList<bool>>("secondTries");

    const QByteArray password = "Password: ", code = "Verification code: ";
    const int ok = StubProcess::NoFailure;
    // The command exits with 5, which no failure returns.
    QTest::newRow("the password alone") << false << QList<QByteArray>{} << 5 << ok << QList<QByteArray>{}
                                        << QList<bool>{};
    // exec() answers "Password: " with the password it was given, so the callback sees only the
    // code prompt. That is a different question and not a repeated one, hence false for
    // secondTries.
    QTest::newRow("the password, then a code") << true << QList<QByteArray>{"code"} << 5 << ok
                                               << QList<QByteArray>{code} << QList<bool>{false};
    // A wrong code: the server starts over at the password.
    QTest::newRow("a wrong code, then both again")
        << true << QList<QByteArray>{"000000", "password", "code"} << 5 << ok
        << QList<QByteArray>{code, password, code} << QList<bool>{false, true, false};
    // The one answer is a null array, which the callback turns into nullptr, meaning that there is
    // nothing to give. The run then ends with PasswordNeeded, not PasswordRefused, because nothing
    // wrong was sent.
    QTest::newRow("no code to give") << true << QList<QByteArray>{QByteArray()} << -1
                                     << int(StubProcess::PasswordNeeded) << QList<QByteArray>{code}
                                     << QList<bool>{false};
    // Three rounds of password and code. The first password comes from exec(), which leaves five
    // prompts for the callback. secondTries is true at each "Password: ", where the server has
    // started over after a wrong code, and false at each code prompt, which follows a password
    // that was accepted.
    QTest::newRow("wrong codes until ssh gives up")
        << true << QList<QByteArray>{"000000", "password", "000000", "password", "000000"}
        << int(SshProcess::SshIncorrectPassword) << int(StubProcess::PasswordRefused)
        << QList<QByteArray>{code, password, code, password, code} << QList<bool>{false, true, false, true, false};
}

// A server that asks through keyboard-interactive PAM: the password given
// to exec() answers its first prompt, the callback the rest.
void SshProcessPeersTest::keyboardInteractive()
{
    QFETCH(bool, withCode);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QList<QByteArray>, asked);
    QFETCH(QList<bool>, secondTries);
    VELTOSU_NEED_PEERS(m_peers.ssh_code_host, "ssh_code_host");

    const QByteArray user = withCode ? m_peers.user2 : m_peers.user1;
    const QByteArray password = withCode ? m_peers.password2 : m_peers.password1;
    LogCapture log;
    SshProcess ssh(m_peers.ssh_code_host, user, "id -un; exit 5");
    ssh.setTerminal(true);
    Asked got;
    // Declared outside the callback because the callback returns a pointer into it: a local array
    // would be gone before the caller could read the answer.
    QByteArray answer;
    ssh.setPasswordCallback([&](const PasswordRequest &request) -> const char * {
        got.prompts << request.prompt();
        got.secondTries << request.previousFailed();
        got.echoes << request.echo();
        // The prompt has just been appended, so the first call takes index 0. value() gives a null
        // array beyond the end of the list, so an unexpected extra prompt gets nullptr as its
        // answer and then shows up in the count of prompts below.
        answer = answers.value(got.prompts.size() - 1);
        if (answer == "code") {
            answer = m_peers.ssh_code;
        } else if (answer == "password") {
            answer = password;
        }
        return answer.isNull() ? nullptr : answer.constData();
    });
    QByteArray given = password;
    int result = -100;
    QElapsedTimer t;
    t.start();
    const QByteArray out = TestUtil::captureStdout([&] { result = ssh.exec(given.data(), 0); });
    QVERIFY2(result == expected && ssh.failure() == reason,
             qPrintable(outcomeText(result, ssh.failure(), ssh.failureText())));
    // Compared before the loop, which indexes both lists with the same i.
    QCOMPARE(got.prompts.size(), asked.size());
    for (int i = 0; i < asked.size(); ++i) {
        // As ssh shows a server's question: "(user@127.0.0.1) Verification code: ".
        QVERIFY2(got.prompts.at(i).endsWith("(" + user + "@127.0.0.1) " + asked.at(i)), got.prompts.at(i).constData());
        QVERIFY(!got.echoes.at(i));
    }
    QCOMPARE(got.secondTries, secondTries);
    if (expected == 5) {
        QVERIFY2(out.contains(user + "\n"), out.constData());
    }
    QVERIFY2(t.elapsed() < 30000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    // All three secrets are searched for in every row, including those that the row did not use,
    // in the failure text as well as in the log.
    for (const QByteArray &secret : {m_peers.password1, m_peers.password2, m_peers.ssh_code}) {
        QVERIFY2(!ssh.failureText().contains(secret), "an answer in the failure text");
        QVERIFY2(!log.all().toUtf8().contains(secret), "an answer was logged");
    }
}

void SshProcessPeersTest::proxyJump_data()
{
    QTest::addColumn<QList<QByteArray>>("answers"); // the callback's, after the password given to exec()
    QTest::addColumn<int>("expected");
    QTest::addColumn<QList<bool>>("secondTries");

    const QByteArray wrong = wrongPassword();
    QTest::newRow("a password on each hop") << QList<QByteArray>{"password"} << 5 << QList<bool>{false};
    // The password given to exec() serves the jump host. The target's first prompt reads the same
    // but follows a success, so it is not a second try; after the wrong answer the next prompt is
    // one. This gives false, then true.
    QTest::newRow("a wrong one for the second hop")
        << QList<QByteArray>{wrong, "password"} << 5 << QList<bool>{false, true};
    QTest::newRow("none for the second hop") << QList<QByteArray>{QByteArray()} << -1 << QList<bool>{false};
}

// ssh -J: the jump host and the target both ask "user2@127.0.0.1's
// password: "; only ssh's words between them tell a refusal from the
// next hop.
void SshProcessPeersTest::proxyJump()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, expected);
    QFETCH(QList<bool>, secondTries);
    VELTOSU_NEED_PEERS(m_peers.ssh_hop_host, "ssh_hop_host");

    // Both hops must be unknown, so that the host key callback is called for each of them and the
    // order can be checked below.
    QFile::remove(knownHosts());
    SshProcess ssh(m_peers.ssh_hop_host, m_peers.user2, "id -un; exit 5");
    ssh.setTerminal(true);
    QList<QByteArray> hostsAsked;
    ssh.setHostKeyCallback([&](const QByteArray &host, const QByteArray &, const QByteArray &) {
        hostsAsked << host;
        return true;
    });
    Asked got;
    QByteArray answer;
    ssh.setPasswordCallback([&](const PasswordRequest &request) -> const char * {
        got.prompts << request.prompt();
        got.secondTries << request.previousFailed();
        answer = answers.value(got.prompts.size() - 1);
        if (answer == "password") {
            answer = m_peers.password2;
        }
        return answer.isNull() ? nullptr : answer.constData();
    });
    QByteArray given = m_peers.password2;
    int result = -100;
    const QByteArray out = TestUtil::captureStdout([&] { result = ssh.exec(given.data(), 0); });
    QVERIFY2(result == expected, qPrintable(outcomeText(result, ssh.failure(), ssh.failureText())));
    if (expected == 5) {
        QVERIFY2(out.contains(m_peers.user2 + "\n"), out.constData());
    } else {
        QCOMPARE(ssh.failure(), StubProcess::PasswordNeeded);
    }
    for (const QByteArray &prompt : got.prompts) {
        QVERIFY2(prompt.endsWith(m_peers.user2 + "@127.0.0.1's password: "), prompt.constData());
    }
    QCOMPARE(got.secondTries, secondTries);
    // Each hop's key, first the jump host's, then the target's.
    QCOMPARE(hostsAsked.value(0), "[127.0.0.1]:" + m_peers.ssh_jump_port);
    QCOMPARE(hostsAsked.value(1), "[127.0.0.1]:" + m_peers.ssh_port);
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    QString why;
    // For a jump, ssh starts another ssh that carries the connection to the first hop. Collecting
    // ssh.pid() says nothing of that second process, so what is left of it is looked for by the
    // jump host's name.
    QVERIFY2(Peers::nothingLeft(ssh.pid(), "@" + m_peers.ssh_jump_host, 3000, &why), qPrintable(why));
    QFile::remove(knownHosts());
}

void SshProcessPeersTest::bannerAndIpv6Hosts_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("password"); // "right" or "wrong"; empty: password check
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");

    // Loaded into a local object, so that the rows do not depend on initTestCase() having filled
    // m_peers.
    PeersConfig peers;
    PeersConfig::load(&peers, nullptr);
    const int refused = SshProcess::SshIncorrectPassword, needs = SshProcess::SshNeedsPassword;
    // The second sshd shows a banner, lines of which look like a prompt,
    // and listens on ::1 too, which the user's ssh configuration gives its port.
    for (const QByteArray &host : {peers.ssh_banner_host, QByteArray("::1"), QByteArray("[::1]")}) {
        // Three rows for each of three hosts, nine in all. The bare and the bracketed form of ::1
        // are both used because both are accepted ways to write the address.
        const char *h = host.constData();
        QTest::addRow("%s, right password", h) << host << QByteArray("right") << 3 << int(StubProcess::NoFailure);
        QTest::addRow("%s, wrong password", h) << host << QByteArray("wrong") << refused
                                               << int(StubProcess::PasswordRefused);
        QTest::addRow("%s, password check", h) << host << QByteArray() << needs << int(StubProcess::NoFailure);
    }
}

void SshProcessPeersTest::bannerAndIpv6Hosts()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, password);
    QFETCH(int, expected);
    QFETCH(int, reason);

    // This matches "::1" and "[::1]" alike. The rows of the banner host still run on a machine
    // without IPv6 loopback.
    if (host.contains("::1") && m_peers.ssh_ipv6 != "yes") {
        QSKIP("the loopback device has no ::1 here, so the set-up's sshd does not listen there");
    }
    LogCapture log;
    SshProcess ssh(host, m_peers.user2, "id -un; exit 3");
    ssh.setStub(m_peers.stub_pty);
    // The password check rows also end up with the wrong password here, but they do not pass it
    // on: an empty password column leads to checkNeedPassword(), which takes none.
    QByteArray given = password == "right" ? m_peers.password2 : wrongPassword();
    QElapsedTimer t;
    t.start();
    int result = -100;
    QByteArray out;
    if (password.isEmpty()) {
        result = ssh.checkNeedPassword();
    } else {
        ssh.setTerminal(true);
        out = TestUtil::captureStdout([&] { result = ssh.exec(given.data(), 0); });
    }
    // Read before the checks, so that the search for leftover processes at the end does not count
    // against ssh's time.
    const qint64 elapsed = t.elapsed();
    QVERIFY2(result == expected && ssh.failure() == reason,
             qPrintable(outcomeText(result, ssh.failure(), ssh.failureText())));
    if (password == "right") {
        QVERIFY2(out.contains(m_peers.user2 + "\n"), out.constData());
    }
    if (password.isEmpty()) {
        // ssh shows the address without brackets, so "[::1]" must give the same prompt as "::1",
        // ending in "@::1's password: ".
        const QByteArray address = host.contains("::1") ? "::1" : "127.0.0.1";
        QVERIFY2(ssh.prompt().endsWith(m_peers.user2 + "@" + address + "'s password: "), ssh.prompt().constData());
    }
    // The banner came before the prompt, kept with ssh's other words.
    QVERIFY2(ssh.error().contains("Private test host"), ssh.error().constData());
    // sshd refuses a wrong password here after 2 s, or after 4.2 s when
    // it refused one a moment before: its own wait, plus a second.
    QVERIFY2(elapsed < 5200, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    QString why;
    QVERIFY2(Peers::nothingLeft(ssh.pid(), "@" + host, 3000, &why), qPrintable(why));
    QVERIFY(!log.all().toUtf8().contains(m_peers.password2));
}

void SshProcessPeersTest::silentHostTimesOut_data()
{
    QTest::addColumn<int>("check");
    // 0 is passed on to exec() as its check argument. 2 is only this test's mark for calling
    // checkNeedPassword() and never reaches exec().
    QTest::newRow("run") << 0;
    QTest::newRow("password check") << 2;
}

void SshProcessPeersTest::silentHostTimesOut()
{
    QFETCH(int, check);

    // A server that takes the connection and never says a word: the
    // kernel completes it from the listening socket's backlog.
    const int port = m_peers.ssh_silent_port.toInt();
    // SOCK_CLOEXEC keeps the listening socket out of the ssh processes started below. If one
    // inherited it, the port would stay in use after close() here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    // The second row binds the same port shortly after the first has closed it; SO_REUSEADDR keeps
    // connections still winding down from blocking that.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        // The message is put together before close(), which may change errno. The socket is then
        // closed before QFAIL, because QFAIL returns from the function.
        const QString why = QStringLiteral("cannot listen on 127.0.0.1:%1 (%2); run tests/peers/setup.sh --yes "
                                           "again for another port")
                                .arg(port)
                                .arg(qt_error_string(errno));
        ::close(fd);
        QFAIL(qPrintable(why));
    }

    SshProcess ssh(m_peers.ssh_silent_host, m_peers.user2, "exit 0");
    ssh.setStub(m_peers.stub_pty);
    ssh.setTimeout(1000);
    QByteArray given = m_peers.password2;
    QElapsedTimer t;
    t.start();
    const int result = check == 2 ? ssh.checkNeedPassword() : ssh.exec(given.data(), check);
    // The time is taken and the listener closed before the first comparison. A failed QCOMPARE
    // returns at once, and a socket left open would hold the port against the next row.
    const qint64 elapsed = t.elapsed();
    ::close(fd);
    QCOMPARE(result, -1);
    QCOMPARE(ssh.failure(), StubProcess::TimedOut);
    // The lower bound shows that the 1000 ms timeout ended the run and not an earlier error; the
    // upper one leaves less than a second for stopping and collecting ssh.
    QVERIFY2(elapsed >= 1000 && elapsed < 2000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was not collected");
    QString why;
    QVERIFY2(Peers::nothingLeft(ssh.pid(), m_peers.ssh_silent_host, 3000, &why), qPrintable(why));
}

// The guiless main creates a QCoreApplication, so no display is needed. The .moc file has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SshProcessPeersTest)
#include "tst_sshprocess_peers.moc"
