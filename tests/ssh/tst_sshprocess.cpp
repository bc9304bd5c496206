// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "fakecompositor.h"
#include "installdirs_p.h"
#include "prompt_p.h"
#include "sshprocess.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::LogCapture;

// Runs SshProcess against a fake ssh, so that whole login conversations take place with a real
// child process but without a network. A test describes the fake's behaviour in FAKESSH_ and
// MINISTUB_ variables, hands them to setEnvironment(), and then calls exec() or one of the checks.
// The fake leaves traces in a temporary directory that is new for each row, such as the arguments
// it was given, and the tests compare these with the exit status, the failure reason, the
// callbacks' arguments and the captured log. Several tests also make sure that the child was
// collected, whatever the outcome.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// init() writes this to the file the fake compares with, and conversations() and questions()
// search the log for it. It has to be a text that no ordinary message contains.
const QByteArray password = "ssh-Pa55word";
// FIXTURE_DIR has to be a string literal: the compiler joins it with "/bin".
const QByteArray fakeBin = FIXTURE_DIR "/bin";
const QByteArray code = "424242";
// What the fake ssh shows of the host's key.
const QByteArray fakeHost = "[host]:2222";
// hostKeys() looks for exactly this text in the callback's arguments, in error() and on descriptor
// 2, so it must be the same as what the fake prints.
const QByteArray fakeFingerprint = "SHA256:Zm9yIHRlc3RzIG9ubHksIG5vdCBhIHJlYWwga2V5Lg";

// The remote command without setStub(): the stub where this build keeps
// it, else the one on the remote PATH.
QByteArray defaultRemoteCommand()
{
    // The result is one string that a shell on the other side takes apart, so the path has to be
    // quoted for that shell.
    const QByteArray installed = shellQuote(internalProgramPath(InternalProgram::Stub));
    // A successful exec replaces the shell, so the part after "||" is reached when the test for an
    // executable file fails. The path therefore stands in the command twice, once to be tested and
    // once to be run.
    return "test -x " + installed + " && exec " + installed + " || exec veltosu_stub";
}

// Makes display() and displayAuth() callable from outside, so that noDisplayForTheRemoteSide() can
// ask for the values directly without a conversation.
class TestSsh : public SshProcess
{
public:
    using SshProcess::SshProcess;
    using SshProcess::display;
    using SshProcess::displayAuth;
};

}

// QTest calls the private slots by itself. A slot whose name ends in _data only fills the table
// for the slot of the same name without the ending, which then runs once for each row. The helpers
// further down are no slots, or QTest would take them for tests.
class SshProcessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void argumentList_data();
    void argumentList();
    void connectionSharing_data();
    void connectionSharing();
    void conversations_data();
    void conversations();
    void questions_data();
    void questions();
    void hostKeys_data();
    void hostKeys();
    void hostKeyQuestionIsRead_data();
    void hostKeyQuestionIsRead();
    void silentHostTimesOut_data();
    void silentHostTimesOut();
    void passwordCheckFindsPrompt();
    void messagesBeforePromptAreKept();
    void exitString_data();
    void exitString();
    void erase_data();
    void erase();
    void unsafeHostOrUserRefused_data();
    void unsafeHostOrUserRefused();
    void sshNotFound_data();
    void sshNotFound();
    void noDisplayForTheRemoteSide();
    void noWaylandForTheRemoteSide();

private:
    QList<QByteArray> fakeEnvironment(const QList<QByteArray> &settings) const;
    QList<QByteArray> recordedArgs() const;

    // Replaced by init(), which deletes the previous directory with all its files. A record left
    // by one row can therefore not be mistaken for that of the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Lives as long as the test object, so the fake ssh is found in every test. sshNotFound() puts
    // a guard of its own on top for one row, and the tests after it count on this PATH being back.
    std::unique_ptr<TestUtil::EnvGuard> m_path;
};

void SshProcessTest::initTestCase()
{
    // The results must not depend on the desktop the tests are started from. The two tests about
    // displays set these variables themselves.
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    // The fake's directory comes first, so a search for "ssh" ends there. The old PATH stays
    // behind it because the fake needs ordinary programs such as sleep.
    m_path.reset(new TestUtil::EnvGuard("PATH", fakeBin + ":" + qgetenv("PATH")));
}

// QTest calls this before each row of a table, not just once for each test function.
void SshProcessTest::init()
{
    m_dir.reset(new QTemporaryDir);
    TestUtil::ConfigSandbox::write(m_dir->filePath(QStringLiteral("password")), password + "\n");
}

// Puts the settings of a test behind the common ones. Tests name a variable a second time to
// change it, as "FAKESSH_PROMPT=" does to have no prompt at all, and count on the later entry
// winning.
QList<QByteArray> SshProcessTest::fakeEnvironment(const QList<QByteArray> &settings) const
{
    // The variable holds the path of the password file, not the password itself.
    QList<QByteArray> env{"FAKESSH_PASSWORD=" + m_dir->filePath(QStringLiteral("password")).toLocal8Bit(),
                          "FAKESSH_PROMPT=user@host's password: ",
                          "FAKESSH_RECORD=" + m_dir->filePath(QStringLiteral("args")).toLocal8Bit()};
    return env + settings;
}

QList<QByteArray> SshProcessTest::recordedArgs() const
{
    QFile record(m_dir->filePath(QStringLiteral("args")));
    if (!record.open(QIODevice::ReadOnly)) {
        // No file means that the fake never ran. unsafeHostOrUserRefused() relies on the empty
        // list for this case.
        return {};
    }
    QList<QByteArray> args = record.readAll().split('\n');
    // Each argument ends with a newline, so split() returns one empty item too many: "-l\nalice\n"
    // becomes "-l", "alice" and "". An empty file gives a single empty item, so there is always
    // one to remove.
    args.removeLast();
    return args;
}

void SshProcessTest::argumentList_data()
{
    QTest::addColumn<QByteArray>("host");
    // An empty newHost or stub means that the setter is not called at all, so the row shows what
    // the constructor alone sets up.
    QTest::addColumn<QByteArray>("newHost");
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QList<QByteArray>>("expected");

    // No option of ours stands before the person's ssh configuration.
    QTest::newRow("default stub") << QByteArray("example.org") << QByteArray() << QByteArray()
                                  << QList<QByteArray>{"-l", "alice", "example.org", defaultRemoteCommand()};
    QTest::newRow("another stub") << QByteArray("example.org") << QByteArray() << QByteArray(MINISTUB_PATH)
                                  << QList<QByteArray>{"-l", "alice", "example.org", MINISTUB_PATH};
    // ssh takes an IPv6 address without its brackets.
    QTest::newRow("host changed") << QByteArray("example.org") << QByteArray("[::1]") << QByteArray(MINISTUB_PATH)
                                  << QList<QByteArray>{"-l", "alice", "::1", MINISTUB_PATH};
    // The percent sign before the zone stays single in the host argument, while
    // connectionSharing_data() expects it doubled in a ControlPath.
    QTest::newRow("IPv6 without brackets") << QByteArray("example.org") << QByteArray("fe80::1%lo")
                                           << QByteArray(MINISTUB_PATH)
                                           << QList<QByteArray>{"-l", "alice", "fe80::1%lo", MINISTUB_PATH};
}

void SshProcessTest::argumentList()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, newHost);
    QFETCH(QByteArray, stub);
    QFETCH(QList<QByteArray>, expected);

    SshProcess ssh(host, "alice", "exit 0");
    // Called after the constructor on purpose: the new host must replace the first one in the
    // arguments, not be added to them.
    if (!newHost.isEmpty()) {
        ssh.setHost(newHost);
    }
    if (!stub.isEmpty()) {
        ssh.setStub(stub);
    }
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT="}));
    ssh.checkNeedPassword(); // the fake cannot run "veltosu_stub"; only the arguments matter
    // Compares the whole list with its order. ssh takes what follows the host as the remote
    // command, so an argument that slips behind the host would change its meaning.
    QCOMPARE(recordedArgs(), expected);
}

void SshProcessTest::connectionSharing_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("persist");
    QTest::addColumn<QList<QByteArray>>("options"); // before "-l"

    QTest::newRow("shared for a minute") << QByteArray("/run/user/1000/cm/ab12") << 60
                                         << QList<QByteArray>{"-o", "ControlMaster=auto", "-o",
                                                              "ControlPath=/run/user/1000/cm/ab12", "-o",
                                                              "ControlPersist=60"};
    // ssh would expand %h and the like; a path with a percent sign stays as it is.
    QTest::newRow("a percent sign") << QByteArray("/tmp/100%h/cm") << 5
                                    << QList<QByteArray>{"-o", "ControlMaster=auto", "-o", "ControlPath=/tmp/100%%h/cm",
                                                         "-o", "ControlPersist=5"};
    // A persist time of 0 stands for no time limit and is passed as the word "yes", while other
    // values are passed as a number of seconds.
    QTest::newRow("until told to end") << QByteArray("/tmp/cm") << 0
                                       << QList<QByteArray>{"-o", "ControlMaster=auto", "-o", "ControlPath=/tmp/cm",
                                                            "-o", "ControlPersist=yes"};
    // ssh would read a blank or a quote as the end of the option: no sharing.
    QTest::newRow("a blank") << QByteArray("/tmp/my dir/cm") << 60 << QList<QByteArray>{};
    QTest::newRow("a quote") << QByteArray("/tmp/my\"dir/cm") << 60 << QList<QByteArray>{};
    // Without a path the 60 seconds have no effect: not even ControlPersist may appear among the
    // arguments.
    QTest::newRow("none") << QByteArray() << 60 << QList<QByteArray>{};
}

void SshProcessTest::connectionSharing()
{
    QFETCH(QByteArray, path);
    QFETCH(int, persist);
    QFETCH(QList<QByteArray>, options);

    SshProcess ssh("example.org", "alice", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setConnectionSharing(path, persist);
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT="}));
    ssh.checkNeedPassword();
    const QList<QByteArray> login{"-l", "alice", "example.org", MINISTUB_PATH};
    // The sharing options have to come before the login arguments. Where a row expects no options,
    // the list must be exactly the plain login, so a refused path may not leave half of the
    // options behind.
    QCOMPARE(recordedArgs(), options + login);
}

void SshProcessTest::conversations_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    // A null array makes the test pass nullptr to exec(), which means that the caller has no
    // password.
    QTest::addColumn<QByteArray>("given");
    // The second argument of exec(): 0 runs the command, 1 is the install check and 2 the password
    // check.
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");

    const QList<QByteArray> none;
    // The status of the "exit 7" that conversations() runs. As a successful check gives 0, a 7
    // proves that the command itself was run and its status handed through.
    const int ran = 7;
    const int refused = SshProcess::SshIncorrectPassword;
    QTest::newRow("right password") << none << password << 0 << ran;
    // The 0 instead of 7 shows that an install check talks to the stub but does not run the
    // command.
    QTest::newRow("install check") << none << password << 1 << 0;
    QTest::newRow("no prompt") << QList<QByteArray>{"FAKESSH_PROMPT="} << QByteArray() << 0 << ran;
    QTest::newRow("password check, no prompt") << QList<QByteArray>{"FAKESSH_PROMPT="} << QByteArray() << 2 << 0;
    // The same prompt without a password counts differently by mode: here it is the answer the
    // check was looking for, while a run or an install check fails with -1 in the rows below.
    QTest::newRow("password check, prompt") << none << QByteArray() << 2 << int(SshProcess::SshNeedsPassword);
    QTest::newRow("wrong password") << none << QByteArray("wrong") << 0 << refused;
    QTest::newRow("wrong password, install check") << none << QByteArray("wrong") << 1 << refused;
    // A wrong password can show in two ways, as a repeated prompt or as the end of ssh. The caller
    // must get the same result for both.
    QTest::newRow("wrong password, ssh gives up") << QList<QByteArray>{"FAKESSH_TRIES=1"} << QByteArray("wrong") << 0
                                                  << refused;
    QTest::newRow("prompt without a password") << none << QByteArray() << 0 << -1;
    QTest::newRow("prompt without a password, install check") << none << QByteArray() << 1 << -1;
    // ssh takes a SIGTERM that comes just before it reads, and reads on.
    const QList<QByteArray> deaf{"FAKESSH_DEAF=1"};
    QTest::newRow("password check, ssh deaf to SIGTERM") << deaf << QByteArray() << 2
                                                         << int(SshProcess::SshNeedsPassword);
    QTest::newRow("prompt without a password, ssh deaf to SIGTERM") << deaf << QByteArray() << 0 << -1;
    // ssh ends the hidden entry of a password with a line break of its own, so what follows has to
    // begin with one. "hello\n" does not and fails the conversation, as does a greeting that
    // follows at once in the next row, while "\nWelcome\n" is accepted and skipped.
    QTest::newRow("a line right after the password") << QList<QByteArray>{"FAKESSH_AFTER=hello\n"} << password << 0
                                                     << -1;
    QTest::newRow("the greeting right after the password")
        << QList<QByteArray>{"FAKESSH_AFTER="} << password << 0 << -1;
    QTest::newRow("output before the greeting after the password")
        << QList<QByteArray>{"FAKESSH_AFTER=\nWelcome\n"} << password << 0 << ran;
    // The remote side's own denials are no refusal of the password.
    QTest::newRow("sshd cannot enter the home directory")
        << QList<QByteArray>{"FAKESSH_AFTER=\nCould not chdir to home directory /home/u: Permission denied\n"}
        << password << 0 << ran;
    // A request the stub makes and nobody knows ends a run with -1. The password check in the next
    // row still gives 0, as it only has to find out that no prompt came.
    QTest::newRow("stub sends an unknown request") << QList<QByteArray>{"MINISTUB_REQUEST=foo"} << password << 0
                                                   << -1;
    QTest::newRow("stub sends an unknown request, password check")
        << QList<QByteArray>{"FAKESSH_PROMPT=", "MINISTUB_REQUEST=foo"} << QByteArray() << 2 << 0;
}

void SshProcessTest::conversations()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QByteArray, given);
    QFETCH(int, check);
    QFETCH(int, expected);

    LogCapture log;
    QElapsedTimer t;
    t.start();
    // Declared outside the block because the process id is still needed after the SshProcess
    // object is gone.
    pid_t child = 0;
    {
        // The object is destroyed at the end of the block, before the log is searched. A second
        // waitpid() made by the destructor would therefore be noticed too.
        SshProcess ssh("host", "user", "exit 7");
        ssh.setStub(MINISTUB_PATH);
        ssh.setEnvironment(fakeEnvironment(settings));
        // exec() takes a writable buffer, so it gets a copy. isNull() and not isEmpty() decides
        // below whether there is a password, since an empty password is still a password.
        QByteArray buffer = given;
        QCOMPARE(ssh.exec(given.isNull() ? nullptr : buffer.data(), check), expected);
        child = ssh.pid();
        // Whatever the outcome, ssh has ended and been collected.
        QVERIFY2(TestUtil::collected(child), "ssh was left running");
    }
    // The rows with a deaf ssh would wait on a process that goes on reading if SIGTERM were the
    // only means to end it. The limit turns such a wait into a failure.
    QVERIFY2(t.elapsed() < 5000, "the conversation must come back promptly");
    TestUtil::reap(child);
    QVERIFY(!log.all().toLatin1().contains(password));
    QVERIFY2(!log.contains(QStringLiteral("waitpid():")), "ssh was collected twice");
    // Only a failed run has to say so in the log. A check that returns -1 is not held to it.
    if (expected == -1 && check == 0) {
        QVERIFY(log.contains(QStringLiteral("failed.")));
    }
}

void SshProcessTest::questions_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<QByteArray>("given"); // to exec(); null: none
    QTest::addColumn<bool>("withCallback");
    QTest::addColumn<QList<QByteArray>>("answers"); // the callback's, in turn
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QByteArray>("text"); // failureText(); null: not looked at
    QTest::addColumn<QList<QByteArray>>("prompts"); // what the callback was asked, in turn
    QTest::addColumn<QList<bool>>("echoes"); // PasswordRequest::echo() of each
    QTest::addColumn<QList<bool>>("secondTries"); // PasswordRequest::previousFailed() of each

    const int ran = 7, refused = SshProcess::SshIncorrectPassword;
    const int ok = StubProcess::NoFailure, pwRefused = StubProcess::PasswordRefused,
              pwNeeded = StubProcess::PasswordNeeded;
    // As ssh shows the questions of a server's keyboard-interactive PAM.
    const QByteArray kbdPassword = "\r(user@host) Password: ", kbdCode = "\r(user@host) Verification code: ";
    const QList<QByteArray> withCode{"FAKESSH_CODE_PROMPT=" + kbdCode, "FAKESSH_CODE=" + code};
    // The order matters: rows without a code question use kbd.mid(0, 2) to keep the mode and the
    // password prompt and drop the two code settings. A new setting must go behind these first
    // two.
    const QList<QByteArray> kbd = QList<QByteArray>{"FAKESSH_KBD=1", "FAKESSH_PROMPT=" + kbdPassword} + withCode;
    const QList<QByteArray> twoHops{"FAKESSH_HOPS=2"};
    const QByteArray hop = "user@host's password: ";
    const QByteArray wrong = "wrong";

    QTest::newRow("a code after the password") << withCode << password << true << QList<QByteArray>{code} << ran
                                               << ok << QByteArray() << QList<QByteArray>{kbdCode} << QList<bool>{false}
                                               << QList<bool>{false};
    QTest::newRow("a code read with echo on")
        << (withCode + QList<QByteArray>{"FAKESSH_CODE_ECHO=1"}) << password << true << QList<QByteArray>{code} << ran
        << ok << QByteArray() << QList<QByteArray>{kbdCode} << QList<bool>{true} << QList<bool>{false};
    // The failure text is the prompt without the carriage return before it and the blank after it,
    // although the callback of the row above gets the prompt unchanged.
    QTest::newRow("a code, and nobody to ask") << withCode << password << false << QList<QByteArray>{} << -1
                                               << pwNeeded << QByteArray("(user@host) Verification code:")
                                               << QList<QByteArray>{} << QList<bool>{} << QList<bool>{};
    // exec() gets no password here, so the callback answers all four questions. The wrong "000000"
    // makes the server begin again with the password, and that third question alone is marked as a
    // second try. The code question after it belongs to a new attempt and counts as fresh.
    QTest::newRow("a wrong code: the password once more")
        << kbd << QByteArray() << true << QList<QByteArray>{password, "000000", password, code} << ran << ok
        << QByteArray() << QList<QByteArray>{kbdPassword, kbdCode, kbdPassword, kbdCode} << QList<bool>{false, false, false, false}
        << QList<bool>{false, false, true, false};
    // ssh says why it asks its own prompt again; without those words the
    // same text is the next host's on a ProxyJump.
    QTest::newRow("the next hop asks the same") << twoHops << password << true << QList<QByteArray>{password} << ran
                                                << ok << QByteArray() << QList<QByteArray>{hop} << QList<bool>{false}
                                                << QList<bool>{false};
    QTest::newRow("the next hop, and nobody to ask") << twoHops << password << false << QList<QByteArray>{} << -1
                                                     << pwNeeded << QByteArray("user@host's password:")
                                                     << QList<QByteArray>{} << QList<bool>{}
                                                     << QList<bool>{};
    // The password given to exec() is used up by the first hop, so the callback is asked for the
    // second one only. Its "wrong" is refused, and the repeated prompt carries the mark of a
    // failed try.
    QTest::newRow("a wrong password for the next hop")
        << twoHops << password << true << QList<QByteArray>{wrong, password} << ran << ok
        << QByteArray() << QList<QByteArray>{hop, hop} << QList<bool>{false, false} << QList<bool>{false, true};
    QTest::newRow("keyboard-interactive asks again without a word")
        << kbd.mid(0, 2) << QByteArray() << true << QList<QByteArray>{wrong, password} << ran << ok
        << QByteArray() << QList<QByteArray>{kbdPassword, kbdPassword} << QList<bool>{false, false} << QList<bool>{false, true};
    // The callback has the right password ready but is not asked, as the empty list of prompts
    // shows. A refusal of the password given to exec() ends the conversation.
    QTest::newRow("the password of exec() answers only once")
        << kbd.mid(0, 2) << wrong << true << QList<QByteArray>{password} << refused << pwRefused
        << QByteArray() << QList<QByteArray>{} << QList<bool>{} << QList<bool>{};
    // Taken from the conversation's own constant, so that the row below follows when the limit is
    // changed.
    const int most = VeltoSuPrivate::PeerConversation::maxQuestions;
    // Builds a list of n equal values. The detour over QVector is for its constructor that takes a
    // count and a value; decltype makes the same lambda serve for byte arrays and for bool.
    const auto times = [](int n, auto value) { return QVector<decltype(value)>(n, value).toList(); };
    QList<bool> again = times(most, true);
    // The first question cannot be a repeated one; each later question follows a refused answer.
    again[0] = false;
    // Two more answers are ready than may be asked for, so the end comes from the limit and not
    // from a callback that has run out of answers. The callback must be asked exactly as often as
    // the limit allows.
    QTest::newRow("a peer that keeps asking") << kbd.mid(0, 2) << QByteArray() << true
                                              << times(most + 2, wrong) << refused << pwRefused
                                              << QByteArray() << times(most, kbdPassword) << times(most, false)
                                              << again;
    // The message comes before the prompt, and the prompt is then not answered: the callback has a
    // password but is not asked. Of the two lines only the first becomes the failure text. The
    // doubled backslashes leave the escapes for the fake to turn into line breaks.
    QTest::newRow("an account locked before the prompt")
        << QList<QByteArray>{"FAKESSH_KBD=1", "FAKESSH_PROMPT=" + kbdPassword,
                             "FAKESSH_BEFORE=The account is locked due to 2 failed logins.\\r\\n"
                             "(10 minutes left to unlock)\\r\\n"}
        << QByteArray() << true << QList<QByteArray>{password} << -1 << int(StubProcess::AccountUnusable)
        << QByteArray("The account is locked due to 2 failed logins.") << QList<QByteArray>{} << QList<bool>{} << QList<bool>{};
}

// Each question after the first password goes to the callback with its own
// text and echo, in one run of ssh.
void SshProcessTest::questions()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QByteArray, given);
    QFETCH(bool, withCallback);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QByteArray, text);
    QFETCH(QList<QByteArray>, prompts);
    QFETCH(QList<bool>, echoes);
    QFETCH(QList<bool>, secondTries);

    LogCapture log;
    SshProcess ssh("host", "user", "exit 7");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment(settings));
    QList<QByteArray> asked;
    QList<bool> echoed, retried;
    // Must outlive the callback, which returns a pointer into it. An array local to the lambda
    // would be gone before the answer is read.
    QByteArray answer;
    if (withCallback) {
        ssh.setPasswordCallback([&](const PasswordRequest &request) -> const char * {
            asked << request.prompt();
            echoed << request.echo();
            retried << request.previousFailed();
            // The question was added to the list just above, so size() - 1 is its index: the first
            // question takes answer 0. Beyond the last answer value() gives a null array, which is
            // passed on as nullptr, no answer.
            answer = answers.value(asked.size() - 1);
            return answer.isNull() ? nullptr : answer.constData();
        });
    }
    QElapsedTimer t;
    t.start();
    QByteArray buffer = given;
    const int result = ssh.exec(given.isNull() ? nullptr : buffer.data(), 0);
    // Both values are checked in one step so that the message can show them together with the
    // failure text. Two separate comparisons would stop at the first and hide the rest.
    QVERIFY2(result == expected && ssh.failure() == reason,
             qPrintable(QStringLiteral("%1, failure %2: %3").arg(result).arg(ssh.failure())
                            .arg(QString::fromLocal8Bit(ssh.failureText()))));
    QCOMPARE(asked, prompts);
    QCOMPARE(echoed, echoes);
    QCOMPARE(retried, secondTries);
    QVERIFY2(t.elapsed() < 10000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
    // Neither answer may turn up in the texts a person sees, whether the conversation went well or
    // not.
    for (const QByteArray &secret : {password, code}) {
        QVERIFY2(!ssh.failureText().contains(secret), "an answer in the failure text");
        QVERIFY2(!log.all().toLatin1().contains(secret), "an answer was logged");
    }
    if (!text.isNull()) {
        QCOMPARE(ssh.failureText(), text);
    }
}

void SshProcessTest::hostKeys_data()
{
    QTest::addColumn<QByteArray>("hostKey"); // FAKESSH_HOSTKEY
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<int>("decision"); // 0: no callback, 1: accept, 2: refuse
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QByteArray>("text"); // failureText()
    QTest::addColumn<bool>("recorded"); // the fake's known_hosts got the key

    const QList<QByteArray> none;
    const int ran = 7, refusedKey = StubProcess::HostKeyRefused, ok = StubProcess::NoFailure;
    QTest::newRow("first contact, accepted") << QByteArray("new") << none << 1 << ran << ok << QByteArray() << true;
    QTest::newRow("first contact, refused") << QByteArray("new") << none << 2 << -1 << refusedKey
                                            << QByteArray("Host key verification failed.") << false;
    // Without a callback the key is accepted and recorded, just as if a person had agreed to it.
    QTest::newRow("first contact, nobody to ask: accepted")
        << QByteArray("new") << none << 0 << ran << ok << QByteArray() << true;
    // The callback would accept, but it is not asked: a changed key is refused by ssh itself and
    // nothing is recorded.
    QTest::newRow("changed key") << QByteArray("changed") << none << 1 << -1 << refusedKey
                                 << "Host key for " + fakeHost + " has changed and you have requested strict checking."
                                 << false;
    QTest::newRow("unknown key, strict checking")
        << QByteArray("strict") << none << 1 << -1 << refusedKey
        << "No ED25519 host key is known for " + fakeHost + " and you have requested strict checking." << false;
    // No host key is involved here. ssh ends with 255, its status for errors of its own, and the
    // message before it has to lead to the reason.
    QTest::newRow("connection refused")
        << QByteArray() << QList<QByteArray>{"FAKESSH_BEFORE=ssh: connect to host host port 22: Connection refused\\r\\n",
                                             "FAKESSH_EXIT=255"}
        << 1 << -1 << int(StubProcess::HostUnreachable)
        << QByteArray("ssh: connect to host host port 22: Connection refused") << false;
}

// The person decides about a new host key; ssh refuses a changed one.
void SshProcessTest::hostKeys()
{
    QFETCH(QByteArray, hostKey);
    QFETCH(QList<QByteArray>, settings);
    QFETCH(int, decision);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QByteArray, text);
    QFETCH(bool, recorded);

    // Lies in the directory made for this row, so the file exists only if the fake has written it
    // during this run.
    const QString known = m_dir->filePath(QStringLiteral("known"));
    SshProcess ssh("host", "user", "exit 7");
    ssh.setStub(MINISTUB_PATH);
    // Needed for the check of descriptor 2 below: outside terminal mode the messages of ssh are
    // not copied there.
    ssh.setTerminal(true);
    ssh.setEnvironment(fakeEnvironment(settings + QList<QByteArray>{"FAKESSH_HOSTKEY=" + hostKey,
                                                                    "FAKESSH_KNOWN=" + QFile::encodeName(known)}));
    QList<QByteArray> asked;
    if (decision) {
        ssh.setHostKeyCallback([&](const QByteArray &host, const QByteArray &type, const QByteArray &fingerprint) {
            asked << host << type << fingerprint;
            return decision == 1;
        });
    }
    QByteArray buffer = password;
    // A value that no row expects, so the test cannot pass if the lambda that sets it is not run.
    int result = -100;
    const QByteArray err = TestUtil::captureFd(2, [&] { result = ssh.exec(buffer.data(), 0); });
    QVERIFY2(result == expected && ssh.failure() == reason,
             qPrintable(QStringLiteral("%1, failure %2: %3").arg(result).arg(ssh.failure())
                            .arg(QString::fromLocal8Bit(ssh.failureText()))));
    QCOMPARE(ssh.failureText(), text);
    QCOMPARE(QFile::exists(known), recorded);
    const bool question = hostKey == "new";
    const QList<QByteArray> shown{fakeHost, "ED25519", fakeFingerprint};
    // The condition reads as (question && decision) ? shown : empty. Each call of the callback
    // adds three items, so asking twice would give six and fail.
    QCOMPARE(asked, question && decision ? shown : QList<QByteArray>());
    // The question is the callback's to show; without one, ssh's words go
    // to the terminal as its other messages do.
    QCOMPARE(err.contains("ssh: ED25519 key fingerprint is " + fakeFingerprint), question && !decision);
    // error() keeps the words about the key even when the callback took over the question and the
    // terminal got nothing.
    QVERIFY2(ssh.error().contains(fakeFingerprint) == question, ssh.error().constData());
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
}

void SshProcessTest::hostKeyQuestionIsRead_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("question");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("keyType");
    QTest::addColumn<QByteArray>("fingerprint");

    const QByteArray ask = "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";
    // The host is the part before the address in parentheses and keeps its brackets and port. The
    // full stop at the end of the fingerprint line does not belong to the fingerprint.
    QTest::newRow("first contact")
        << QList<QByteArray>{"\rThe authenticity of host '[127.0.0.1]:2222 ([127.0.0.1]:2222)' can't be established.",
                             "ED25519 key fingerprint is SHA256:D2KzxLoNxS76NImzguvImopW9mSFDP5vQmd7yWecRgs.",
                             "This key is not known by any other names."}
        << ask << QByteArray("[127.0.0.1]:2222") << QByteArray("ED25519")
        << QByteArray("SHA256:D2KzxLoNxS76NImzguvImopW9mSFDP5vQmd7yWecRgs");
    // The lines hold a second host: the jump host's name stands in the warning before the question
    // and among the other names after it. Neither may be taken for the host that is asked about.
    QTest::newRow("through a jump host, known by another name")
        << QList<QByteArray>{"Warning: Permanently added '[127.0.0.1]:48374' (ED25519) to the list of known hosts.",
                             "\rThe authenticity of host 'target.example (<no hostip for proxy command>)' can't be "
                             "established.",
                             "ECDSA key fingerprint is SHA256:abc.", "This host key is known by the following other "
                             "names/addresses:", "    ~/.ssh/known_hosts:1: [127.0.0.1]:48374"}
        << ask << QByteArray("target.example") << QByteArray("ECDSA") << QByteArray("SHA256:abc");
    // This question offers no fingerprint as an answer, and the fingerprint has several colons, so
    // it must not be cut at the first or last of them.
    QTest::newRow("an older ssh") << QList<QByteArray>{"The authenticity of host 'h (192.0.2.7)' can't be established.",
                                                       "RSA key fingerprint is MD5:01:02:03."}
                                  << QByteArray("Are you sure you want to continue connecting (yes/no)? ")
                                  << QByteArray("h") << QByteArray("RSA") << QByteArray("MD5:01:02:03");
    // The question is still recognised without the lines that explain it; only the details stay
    // empty.
    QTest::newRow("no lines before it") << QList<QByteArray>{} << ask << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("not the question") << QList<QByteArray>{} << QByteArray("Continue (yes/no)? ") << QByteArray()
                                      << QByteArray() << QByteArray();
}

void SshProcessTest::hostKeyQuestionIsRead()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, question);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, keyType);
    QFETCH(QByteArray, fingerprint);

    // The expected value comes from the question itself instead of a column. The comparison is
    // case-sensitive, and "Continue (yes/no)? " lacks the second word anyway, so it counts as no
    // host key question.
    QCOMPARE(VeltoSuPrivate::isHostKeyQuestion(question), question.contains("continue connecting"));
    const VeltoSuPrivate::HostKeyQuestion q = VeltoSuPrivate::hostKeyQuestionIn(lines);
    QCOMPARE(q.host, host);
    QCOMPARE(q.keyType, keyType);
    QCOMPARE(q.fingerprint, fingerprint);
}

void SshProcessTest::silentHostTimesOut_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<int>("check");

    const QList<QByteArray> before{"FAKESSH_SILENT=1"}, after{"FAKESSH_SILENT_AFTER=1"};
    QTest::newRow("silent from the start") << before << password << 0;
    QTest::newRow("silent from the start, password check") << before << QByteArray() << 2;
    QTest::newRow("silent after the password") << after << password << 0;
    QTest::newRow("silent after the password, install check") << after << password << 1;
    // A question after the password that is no prompt: nothing answers it.
    QTest::newRow("a question that is no prompt")
        << QList<QByteArray>{"FAKESSH_CODE_PROMPT=Press a key to go on", "FAKESSH_CODE_ECHO=1"} << password << 0;
}

void SshProcessTest::silentHostTimesOut()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QByteArray, given);
    QFETCH(int, check);

    // In milliseconds. With the checks below, exec() has to return between 300 and 1300 ms after
    // the start.
    constexpr int limit = 300;
    QElapsedTimer t;
    t.start();
    SshProcess ssh("host", "user", "exit 7");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment(settings));
    ssh.setTimeout(limit);
    QByteArray buffer = given;
    QCOMPARE(ssh.exec(given.isNull() ? nullptr : buffer.data(), check), -1);
    // Other failures give -1 as well, so only the reason tells that it was the time limit.
    QCOMPARE(ssh.failure(), StubProcess::TimedOut);
    QVERIFY2(t.elapsed() >= limit, "it gave up before the time limit");
    QVERIFY2(t.elapsed() < limit + 1000, qPrintable(QStringLiteral("took %1 ms").arg(t.elapsed())));
    // ssh (here the sleep it became) has ended and been collected.
    QVERIFY2(TestUtil::collected(ssh.pid()), "ssh was left running");
}

void SshProcessTest::passwordCheckFindsPrompt()
{
    SshProcess ssh("host", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT=\rbob@host's password: "}));
    QCOMPARE(ssh.checkNeedPassword(), int(SshProcess::SshNeedsPassword));
    // prompt() gives the text as ssh wrote it, with the carriage return and the last blank, while
    // failureText() gives it without them.
    QCOMPARE(ssh.prompt(), QByteArray("\rbob@host's password: "));
    QVERIFY(TestUtil::collected(ssh.pid()));
}

void SshProcessTest::messagesBeforePromptAreKept()
{
    SshProcess ssh("host", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment(
        {"FAKESSH_BEFORE=Warning: Permanently added 'host' (ED25519) to the list of known hosts.\n\nnote: second\n"}));
    QByteArray pw = password;
    {
        // A check leaves terminal mode as it is: off, ssh's words go to error() only.
        SshProcess quietCheck("host", "user", "exit 0");
        quietCheck.setStub(MINISTUB_PATH);
        quietCheck.setEnvironment(fakeEnvironment({"FAKESSH_BEFORE=first: one\n"}));
        // A failed QCOMPARE returns from the lambda only: QTest records the failure, and the lines
        // after captureFd() still run.
        const QByteArray silent = TestUtil::captureFd(2, [&] { QCOMPARE(quietCheck.checkInstall(pw.data()), 0); });
        QVERIFY2(!silent.contains("ssh: first"), silent.constData());
        QCOMPARE(quietCheck.error(), QByteArray("first: one\n"));
    }
    ssh.setTerminal(true);
    // Each call gets a fresh copy, because the buffer is handed over as writable memory.
    pw = password;
    const QByteArray err = TestUtil::captureFd(2, [&] { QCOMPARE(ssh.checkInstall(pw.data()), 0); });
    const QByteArray first = "Warning: Permanently added 'host' (ED25519) to the list of known hosts.\n\nnote: second\n";
    QCOMPARE(ssh.error(), first);
    // The prefix goes before each line, also before the empty one, which becomes "ssh: " alone.
    // error(), checked above, has the same text without prefixes.
    QVERIFY2(err.contains("ssh: Warning: Permanently added 'host' (ED25519) to the list of known hosts.\nssh: \nssh: note: second\n"),
             err.constData());

    // A normal run does not copy them, and error() keeps growing.
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_BEFORE=third: one\n"}));
    ssh.setTerminal(false);
    pw = password;
    const QByteArray quiet = TestUtil::captureFd(2, [&] { QCOMPARE(ssh.exec(pw.data(), 0), 0); });
    QVERIFY2(!quiet.contains("ssh: third"), quiet.constData());
    QCOMPARE(ssh.error(), first + "third: one\n");
}

void SshProcessTest::exitString_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("linger");
    QTest::addColumn<int>("expected");

    // ssh has to be ended once this line appears, and that counts as success: the result is 0
    // although the command is "exit 4".
    QTest::newRow("at the start of a line") << QByteArray("Waiting for forwarded connections to terminate\n") << true
                                            << 0;
    QTest::newRow("after other lines") << QByteArray("bye\nWaiting for forwarded connections to terminate\n") << true
                                       << 0;
    // Text that only contains the words must not end ssh. It goes on to its own end, so the 4 of
    // the command comes through.
    QTest::newRow("in the middle of a line")
        << QByteArray("x Waiting for forwarded connections to terminate\n") << false << 4;
}

void SshProcessTest::exitString()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, linger);
    QFETCH(int, expected);

    SshProcess ssh("host", "user", "exit 4");
    ssh.setStub(MINISTUB_PATH);
    QList<QByteArray> settings{"FAKESSH_PROMPT=", "FAKESSH_TAIL=" + tail};
    // Waiting for forwarded connections, or a while after the text: a wrong
    // SIGTERM would show as status 0.
    settings << (linger ? QByteArray("FAKESSH_LINGER=1") : QByteArray("FAKESSH_PAUSE=0.5"));
    ssh.setEnvironment(fakeEnvironment(settings));
    QElapsedTimer t;
    t.start();
    QCOMPARE(ssh.exec(nullptr, 0), expected);
    // A lingering ssh waits for connections and does not end by itself in time, so a missed exit
    // string shows here.
    QVERIFY2(t.elapsed() < 10000, "ssh should have been ended by the exit string");
}

void SshProcessTest::erase_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<int>("check");
    QTest::addColumn<bool>("wiped");

    QTest::newRow("run") << QList<QByteArray>{} << 0 << true;
    QTest::newRow("install check") << QList<QByteArray>{} << 1 << true;
    // This mode does not send the password, so the caller finds it unchanged and can use it for
    // the run that follows.
    QTest::newRow("password check") << QList<QByteArray>{} << 2 << false;
    // The text after the password breaks off the conversation, and in that case the buffer still
    // holds the password when exec() returns.
    QTest::newRow("failed conversation") << QList<QByteArray>{"FAKESSH_AFTER=hello\n"} << 0 << false;
}

void SshProcessTest::erase()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(int, check);
    QFETCH(bool, wiped);

    SshProcess ssh("host", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setErase(true);
    ssh.setEnvironment(fakeEnvironment(settings));
    // The copy shares its data with the constant until data() is called, which detaches it. Wiping
    // the buffer therefore leaves the constant as it is for the comparison and for later tests.
    QByteArray buffer = password;
    ssh.exec(buffer.data(), check);
    // The length stays the same and every byte becomes zero, since exec() sees a plain pointer and
    // can only overwrite.
    QCOMPARE(buffer, wiped ? QByteArray(password.size(), '\0') : password);
}

void SshProcessTest::unsafeHostOrUserRefused_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");

    // A refused host or user gives this value in both check modes, while a run gives -1.
    const int notFound = SshProcess::SshNotFound;
    // ssh would read a host that begins with a dash as an option, and this option runs a command
    // on the local machine.
    QTest::newRow("host is an option") << QByteArray("-oProxyCommand=touch /tmp/x") << QByteArray("u") << 0 << -1;
    QTest::newRow("host is an option, check") << QByteArray("-oProxyCommand=true") << QByteArray("u") << 1 << notFound;
    QTest::newRow("host with a blank") << QByteArray("host -oX=y") << QByteArray("u") << 2 << notFound;
    QTest::newRow("host with a newline") << QByteArray("host\nx") << QByteArray("u") << 0 << -1;
    QTest::newRow("host with shell characters") << QByteArray("h$(touch x)") << QByteArray("u") << 0 << -1;
    QTest::newRow("empty host") << QByteArray() << QByteArray("u") << 0 << -1;
    // The length is given because a QByteArray made from the pointer alone would end at the NUL
    // byte and hold the harmless "host".
    QTest::newRow("host with a NUL byte") << QByteArray("host\0-oX=y", 11) << QByteArray("u") << 0 << -1;
    QTest::newRow("user is an option") << QByteArray("host") << QByteArray("-oProxyCommand=x") << 0 << -1;
    QTest::newRow("user with a tab") << QByteArray("host") << QByteArray("a\tb") << 2 << notFound;
    QTest::newRow("user with shell characters") << QByteArray("host") << QByteArray("u$(touch x)") << 0 << -1;
    QTest::newRow("user with a semicolon") << QByteArray("host") << QByteArray("u;id") << 1 << notFound;
    QTest::newRow("empty user") << QByteArray("host") << QByteArray() << 1 << notFound;
}

void SshProcessTest::unsafeHostOrUserRefused()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, user);
    QFETCH(int, check);
    QFETCH(int, expected);

    // Starts before the object is made, so a message from the constructor would count towards the
    // single one allowed below.
    LogCapture log;
    SshProcess ssh(host, user, "true");
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT="}));
    QCOMPARE(ssh.exec(nullptr, check), expected);
    // The refusal has to come before ssh is started. The fake records its arguments when it runs,
    // so an empty record shows that it did not.
    QVERIFY2(recordedArgs().isEmpty(), "ssh was started");
    QCOMPARE(log.messages().size(), 1);
    QCOMPARE(log.messages().first().type, QtCriticalMsg);
}

void SshProcessTest::sshNotFound_data()
{
    QTest::addColumn<int>("check");
    QTest::newRow("run") << 0;
    QTest::newRow("install check") << 1;
    QTest::newRow("password check") << 2;
}

void SshProcessTest::sshNotFound()
{
    QFETCH(int, check);
    // This directory holds nothing but the password file, so the search for ssh finds neither the
    // fake nor an installed one.
    TestUtil::EnvGuard path("PATH", m_dir->path().toLocal8Bit());
    SshProcess ssh("host", "user", "true");
    QByteArray pw = password;
    // All three modes give -1 here, unlike a refused host, for which the checks return
    // SshNotFound.
    QCOMPARE(ssh.exec(pw.data(), check), -1);
    QVERIFY(TestUtil::collected(ssh.pid()));
}

void SshProcessTest::noDisplayForTheRemoteSide()
{
    // Set only while the object is constructed, then removed again, since the other tests expect
    // no display. Even with a display at hand, the remote side must be told "no".
    qputenv("DISPLAY", ":0");
    TestSsh ssh("host", "user", "true");
    qunsetenv("DISPLAY");
    QCOMPARE(ssh.display(), QByteArray("no"));
    QCOMPARE(ssh.displayAuth(), QByteArray("no"));
}

void SshProcessTest::noWaylandForTheRemoteSide()
{
    QTemporaryDir run;
    QVERIFY(run.isValid());
    // A socket that really accepts connections: the "no" below must come from the use of ssh and
    // not from a compositor that cannot be reached.
    const FakeCompositor compositor(QFile::encodeName(run.filePath(QStringLiteral("wayland-3"))));
    QVERIFY(compositor.isListening());
    // The name is relative, and Wayland looks for it in XDG_RUNTIME_DIR, so both variables are
    // needed to lead to the socket above.
    TestUtil::EnvGuard wayland("WAYLAND_DISPLAY", "wayland-3");
    TestUtil::EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
    const QString asked = m_dir->filePath(QStringLiteral("asked"));
    LogCapture log;
    SshProcess ssh("host.example", "user", "exit 0");
    ssh.setStub(MINISTUB_PATH);
    ssh.setEnvironment(fakeEnvironment({"FAKESSH_PROMPT=", "MINISTUB_ASK=wayland_socket",
                                        "MINISTUB_ASKED=" + QFile::encodeName(asked)}));
    QCOMPARE(ssh.exec(nullptr, 0), 0);

    QFile answer(asked);
    QVERIFY(answer.open(QIODevice::ReadOnly));
    // The stub asked for a Wayland socket and wrote down the reply it got. The command still runs,
    // as the status 0 above shows.
    QCOMPARE(answer.readAll(), QByteArray("no\n"));
    // Compares the whole log, so the person is told the reason once and nothing else is logged.
    QCOMPARE(log.all(), QStringLiteral("The command on host.example gets no Wayland connection: ssh cannot hand one "
                                       "over."));
}

// Gives the tests a QCoreApplication and no graphical one, so they run without a display. The moc
// file has to be included below it because a class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(SshProcessTest)
#include "tst_sshprocess.moc"
