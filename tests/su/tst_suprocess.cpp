// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "fakecompositor.h"
#include "stubprocess_p.h"
#include "suprocess.h"
#include "testutil.h"
#include "veltouser_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::LogCapture;

// Lets lists of byte strings be test columns: addColumn() and QFETCH keep the values in a
// QVariant.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// What init() writes to the fake's password file, and so the right password unless a test rewrites
// that file. Several tests also search logs, arguments and texts for it.
const QByteArray password = "s3cret-Pa55";
// Stands in for su, sudo and doas alike. The FAKESU_* variables from fakeEnvironment() steer what
// it prints and how it behaves.
const QByteArray fakeSu = FIXTURE_DIR "/fakesu";
const QByteArray miniStub = MINISTUB_PATH;

// Processes still in the session of @p sid (zombies do not count).
QList<int> sessionMembers(pid_t sid)
{
    // Reads /proc/<pid>/stat of each process and compares its session field with sid. The result
    // is a snapshot, so callers that wait for a session to empty have to call it again.
    QList<int> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // Covers folders that are no process as well as a process that ended after the listing was
        // taken.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray s = stat.readAll();
        // The program name stands in parentheses and may itself hold blanks and parentheses, so
        // the split starts after the last one. "42 (a b) S 1 42 40 ..." leaves "S 1 42 40 ...",
        // which puts the state at index 0 and the session, 40, at index 3.
        const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
        // state, ppid, pgrp, session
        if (fields.size() > 3 && fields.at(0) != "Z" && fields.at(3).toInt() == sid) {
            found << entry.toInt();
        }
    }
    return found;
}

// Waits until the process @p pid has ended and collects it.
bool goneWithin(pid_t pid, int ms)
{
    // Polls about every 10 ms. With ms at 0 the loop body does not run and the answer is false,
    // even for a process that is gone.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        // waitpid() succeeds for a child of ours that has ended and is still uncollected. For a
        // child collected before, it returns -1 and the second test decides.
        if (::waitpid(pid, nullptr, WNOHANG) == pid || !TestUtil::processExists(pid)) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

}

// Runs SuProcess against a scripted super-user command and a small stub, so that each prompt,
// refusal, delay and odd byte can be produced at will and without root. init() gives every row a
// fresh configuration and folder. A test then builds a SuProcess, passes the script's settings
// through fakeEnvironment(), and judges the result code, failure(), the log and the files that the
// fake and the stub wrote.
class SuProcessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void conversations_data();
    void conversations();
    void argumentLists_data();
    void argumentLists();
    void unknownSuperUserCommand_data();
    void unknownSuperUserCommand();
    void otherUserSwitchesToSu();
    void waylandOffered_data();
    void waylandOffered();
    void configuredCommandIsUsedUnchanged();
    void superUserCommandNotFound_data();
    void superUserCommandNotFound();
    void unsafeUserNameRefused_data();
    void unsafeUserNameRefused();
    void erase_data();
    void erase();
    void passwordStaysSecret();
    void useUsersOwnPassword_data();
    void useUsersOwnPassword();
    void configuredPathsAreChecked_data();
    void configuredPathsAreChecked();
    void stubPathWithBlanks_data();
    void stubPathWithBlanks();
    void refusedConfigurationStopsTheRun();
    void timeLimitAndCancel_data();
    void timeLimitAndCancel();
    void passwordCallback();
    void secondTry_data();
    void secondTry();
    void furtherQuestions_data();
    void furtherQuestions();
    void passwordBytesTheTerminalActsOn_data();
    void passwordBytesTheTerminalActsOn();
    void hostsThatHandleSigchld_data();
    void hostsThatHandleSigchld();
    void commandNoLineCarries_data();
    void commandNoLineCarries();
    void slowOutputSink_data();
    void slowOutputSink();

private:
    // Configures the fake super-user command and the mini stub.
    void configure(const QByteArray &superUserCommand, const QByteArray &command = fakeSu);
    // The password file, the prompt and the record file that every fake run needs, followed by the
    // row's own settings.
    QList<QByteArray> fakeEnvironment(const QList<QByteArray> &settings) const;

    // Holds the configuration file that configure() writes; refusedConfigurationStopsTheRun()
    // changes that file's permissions through userDir().
    std::unique_ptr<TestUtil::ConfigSandbox> m_config;
    // The row's scratch folder: "password" is what the fake accepts, and "args" is its record of
    // the arguments it was started with. A missing "args" is how tests show that the super-user
    // command was not started.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void SuProcessTest::init()
{
    // Lets go of the old sandbox first; reset(new ...) on its own would construct the new one
    // while the old one still exists.
    m_config.reset();
    m_config.reset(new TestUtil::ConfigSandbox);
    // Replacing the folder also removes the "args" of the row before, which tests would otherwise
    // take for a start of their own.
    m_dir.reset(new QTemporaryDir);
    TestUtil::ConfigSandbox::write(m_dir->filePath(QStringLiteral("password")), password + "\n");
    // The default for tests that do not care which command it is. Those that do call configure()
    // again or write the whole group themselves.
    configure("su");
}

void SuProcessTest::cleanup()
{
    m_config.reset();
}

void SuProcessTest::configure(const QByteArray &superUserCommand, const QByteArray &command)
{
    // An empty command leaves out the "command=" line, so the super-user command is looked up on
    // PATH by its name. Otherwise the given program runs, and the name just decides the form of
    // its arguments.
    m_config->setSuperUserConfig("super-user-command=" + superUserCommand + "\n"
                                 + (command.isEmpty() ? QByteArray() : "command=" + command + "\n")
                                 + "veltosu_stub_path=" + miniStub + "\n");
}

QList<QByteArray> SuProcessTest::fakeEnvironment(const QList<QByteArray> &settings) const
{
    // These come before the row's settings, and a later entry for the same variable takes effect:
    // "FAKESU_PROMPT=" in a row turns the default prompt off.
    QList<QByteArray> env{"FAKESU_PASSWORD=" + m_dir->filePath(QStringLiteral("password")).toLocal8Bit(),
                          "FAKESU_PROMPT=Password: ",
                          "FAKESU_RECORD=" + m_dir->filePath(QStringLiteral("args")).toLocal8Bit()};
    return env + settings;
}

void SuProcessTest::conversations_data()
{
    QTest::addColumn<QByteArray>("superUserCommand");
    QTest::addColumn<QList<QByteArray>>("settings"); // FAKESU_* and MINISTUB_* variables
    // Null and empty differ here: a null value makes conversations() pass a null pointer to
    // exec().
    QTest::addColumn<QByteArray>("given"); // the password passed; null for none
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason"); // what failure() says

    const int NoCheck = SuProcess::NoCheck, Install = SuProcess::Install, NeedPassword = SuProcess::NeedPassword;
    // Unlike every result code used in these rows, so a 7 can come from nothing but the command
    // itself.
    const int ran = 7; // the command's exit status
    const int refused = SuProcess::SuIncorrectPassword;
    const QList<QByteArray> none;
    const QByteArray wrong = "not-the-password";
    const int ok = StubProcess::NoFailure, pwRefused = StubProcess::PasswordRefused,
              pwNeeded = StubProcess::PasswordNeeded, failed = StubProcess::ConversationFailed;

    // Nine rows for each of the three names, 27 in all: the outcome must not depend on which
    // command is configured.
    for (const QByteArray &cmd : {QByteArray("su"), QByteArray("sudo"), QByteArray("doas")}) {
        const char *c = cmd.constData();
        QTest::addRow("%s: right password", c) << cmd << none << password << NoCheck << ran << ok;
        QTest::addRow("%s: wrong password", c) << cmd << none << wrong << NoCheck << refused << pwRefused;
        // The code is the same as for a wrong password; failure() tells the two apart, as
        // PasswordNeeded here and PasswordRefused there.
        QTest::addRow("%s: no password at a prompt", c) << cmd << none << QByteArray() << NoCheck << refused
                                                         << pwNeeded;
        // An install check reports on the password with 0 and does not hand on the command's
        // status, which would be 7.
        QTest::addRow("%s: install, right password", c) << cmd << none << password << Install << 0 << ok;
        QTest::addRow("%s: install, wrong password", c) << cmd << none << wrong << Install << refused << pwRefused;
        // The answers of a password check: 1 when a prompt came and no password was given, 2 when
        // one was given and refused, 0 when there was no prompt.
        QTest::addRow("%s: password check, prompt", c) << cmd << none << QByteArray() << NeedPassword << 1
                                                        << pwNeeded;
        QTest::addRow("%s: password check, given and refused", c)
            << cmd << none << wrong << NeedPassword << 2 << pwRefused;
        QTest::addRow("%s: password check, no prompt", c)
            << cmd << QList<QByteArray>{"FAKESU_PROMPT="} << QByteArray() << NeedPassword << 0 << ok;
        // A null password is no error as long as nothing asks for one: the command runs and its 7
        // comes back.
        QTest::addRow("%s: no prompt at all", c)
            << cmd << QList<QByteArray>{"FAKESU_PROMPT="} << QByteArray() << NoCheck << ran << ok;
    }

    const QByteArray su = "su", sudo = "sudo", doas = "doas";
    // Blanks of any kind after the colon still leave it a prompt.
    QTest::newRow("prompt with a trailing tab") << su << QList<QByteArray>{"FAKESU_PROMPT=Password:\t"} << password
                                                << NoCheck << ran << ok;
    // The colon is inside a finished line, so this is a message. Taking it for the prompt would
    // send the password too early.
    QTest::newRow("a warning with a colon before the prompt")
        << su << QList<QByteArray>{"FAKESU_BEFORE=Warning: be careful\n"} << password << NoCheck << ran << ok;
    // While the terminal still echoes, the text must have exactly one colon, at its end, to count
    // as a prompt. The password has to wait for the real one that follows.
    QTest::newRow("two colons are no prompt")
        << su << QList<QByteArray>{"FAKESU_BEFORE=Pass:word: ", "FAKESU_GAP=0.3"} << password << NoCheck << ran << ok;
    QTest::newRow("no colon is no prompt")
        << su << QList<QByteArray>{"FAKESU_BEFORE=Password please ", "FAKESU_GAP=0.3"} << password << NoCheck << ran
        << ok;
    // The first "Password: " is overtaken by further output, so it was not waiting for an answer;
    // the one after the newline is.
    QTest::newRow("a prompt followed at once by more output is skipped")
        << su << QList<QByteArray>{"FAKESU_BEFORE=Password: ", "FAKESU_GAP=0.02", "FAKESU_PROMPT=\nPassword: "}
        << password << NoCheck << ran << ok;
    // Stars, with or without blanks around them, are the peer's echo of the password and no
    // message, so the conversation goes on.
    QTest::newRow("starred line") << su << QList<QByteArray>{"FAKESU_AFTER=\n****\n"} << password << NoCheck << ran
                                  << ok;
    QTest::newRow("stars between blanks") << su << QList<QByteArray>{"FAKESU_AFTER=  ** \n"} << password << NoCheck
                                          << ran << ok;
    // Text that is neither stars nor a known refusal makes the conversation fail, with -1 for a
    // run and for an install check alike.
    QTest::newRow("other text after the password")
        << su << QList<QByteArray>{"FAKESU_AFTER=hello\n"} << password << NoCheck << -1 << failed;
    QTest::newRow("other text after the password, install")
        << su << QList<QByteArray>{"FAKESU_AFTER=hello\n"} << password << Install << -1 << failed;
    QTest::newRow("a colon right after the prompt")
        << su << QList<QByteArray>{"FAKESU_AFTER=fakesu: oops\n"} << password << NoCheck << -1 << failed;
    // The prompt is there before echo is off. The password has to wait for the echo, or the
    // terminal would show it.
    QTest::newRow("echo switched off late") << su << QList<QByteArray>{"FAKESU_ECHO_LATE=0.5"} << password << NoCheck
                                            << ran << ok;
    // A peer that stays once the stub was told to stop (as sudo with use_pty
    // now and then does): the check's answer is known, the peer is ended.
    QTest::newRow("install, the peer stays after the stub")
        << sudo << QList<QByteArray>{"FAKESU_LINGER=60"} << password << Install << 0 << ok;
    QTest::newRow("password check, the peer stays after the stub")
        << sudo << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_LINGER=60"} << QByteArray() << NeedPassword << 0 << ok;
    // Not our stub: the command did not run.
    const int stubNotFound = StubProcess::StubNotFound;
    // The password was accepted, but what answered does not talk like the stub. That is reported
    // as StubNotFound and not as a refusal.
    QTest::newRow("stub sends an unknown request")
        << su << QList<QByteArray>{"MINISTUB_REQUEST=foo"} << password << NoCheck << -1 << stubNotFound;
    QTest::newRow("stub sends an unknown request, install")
        << sudo << QList<QByteArray>{"MINISTUB_REQUEST=foo"} << password << Install << -1 << stubNotFound;
    // The check has its answer as soon as the command gets by without a prompt, so the stub's odd
    // request no longer matters and the result is 0.
    QTest::newRow("stub sends an unknown request, password check")
        << doas << QList<QByteArray>{"FAKESU_PROMPT=", "MINISTUB_REQUEST=foo"} << QByteArray() << NeedPassword << 0
        << ok;

    // As the real ones do: echo off first, then the prompt.
    const QByteArray echoFirst = "FAKESU_ECHO_FIRST=1";
    // The first piece, "[sudo] pass", has no colon, and the rest arrives in a later read. The two
    // have to be put together before the prompt is judged.
    QTest::newRow("prompt split over two reads")
        << sudo << QList<QByteArray>{echoFirst, "FAKESU_PROMPT=[sudo] pass", "FAKESU_PIECE=word for u: "} << password
        << NoCheck << ran << ok;
    // Cut right after a colon: its first piece looks like a whole prompt.
    // The rest follows within a few milliseconds, well inside the wait
    // for it, however loaded the machine.
    QTest::newRow("prompt split after a colon")
        << su
        << QList<QByteArray>{echoFirst, "FAKESU_PROMPT=\\ru@:", "FAKESU_PIECE=:1's password: ",
                             "FAKESU_PIECE_SPIN=1500"}
        << password << NoCheck << ran << ok;
    // Once echo is off, the peer is reading a secret and the text needs no colon. In "no colon is
    // no prompt" above, echo is still on and the same kind of text is passed over.
    QTest::newRow("prompt without a colon") << sudo << QList<QByteArray>{echoFirst, "FAKESU_PROMPT=Passphrase> "}
                                            << password << NoCheck << ran << ok;
    // Three colons in one prompt, which the one-colon rule would turn down; echo being off settles
    // it.
    QTest::newRow("IPv6 host in the prompt")
        << su << QList<QByteArray>{echoFirst, "FAKESU_PROMPT=\\ru@::1's password: "} << password << NoCheck << ran
        << ok;
    // Several lines, one of them ending in a colon-free list and none of them a question: the
    // password must go to the last line alone.
    QTest::newRow("sudo's lecture")
        << sudo
        << QList<QByteArray>{echoFirst,
                             "FAKESU_BEFORE=\\nWe trust you have received the usual lecture from the local System\\n"
                             "Administrator. It usually boils down to these three things:\\n\\n"
                             "    #1) Respect the privacy of others.\\n    #2) Think before you type.\\n\\n",
                             "FAKESU_PROMPT=[sudo] password for u: "}
        << password << NoCheck << ran << ok;
    QTest::newRow("password feedback") << sudo << QList<QByteArray>{echoFirst, "FAKESU_AFTER=***********\\n"}
                                       << password << NoCheck << ran << ok;
    // The peer prints three stars and then rubs each out with backspace, blank, backspace. This
    // too has to pass for feedback and not for text.
    QTest::newRow("password feedback rubbed out, as sudo does")
        << sudo << QList<QByteArray>{echoFirst, "FAKESU_AFTER=***\\b \\b\\b \\b\\b \\b\\n"} << password << NoCheck
        << ran << ok;
    // The refusal is followed by a new prompt without a newline. As the password came through
    // exec(), it is not sent again and the run ends as refused.
    QTest::newRow("password feedback, wrong password")
        << sudo
        << QList<QByteArray>{echoFirst, "FAKESU_AFTER=****\\n",
                             "FAKESU_REFUSAL=Sorry, try again.\\n[sudo] password for u: \\c"}
        << wrong << NoCheck << refused << pwRefused;
    const QByteArray notInSudoers = "FAKESU_DENY=u is not in the sudoers file.  This incident will be reported.";
    const int notAllowed = StubProcess::NotAllowed;
    // The password was right, yet the user may not do this. A plain run gives -1, and the two
    // checks below give SuNotAllowed, so a caller can tell this from a wrong password.
    QTest::newRow("not in sudoers") << sudo << QList<QByteArray>{notInSudoers} << password << NoCheck << -1
                                    << notAllowed;
    QTest::newRow("not in sudoers, install") << sudo << QList<QByteArray>{notInSudoers} << password << Install
                                             << int(SuProcess::SuNotAllowed) << notAllowed;
    QTest::newRow("not in sudoers, password check") << sudo << QList<QByteArray>{notInSudoers} << password
                                                    << NeedPassword << int(SuProcess::SuNotAllowed) << notAllowed;
    const int unusable = StubProcess::AccountUnusable;
    // Recognised by the words of the peer. The account cannot be used at all, so asking for
    // another password would not help.
    QTest::newRow("nologin shell") << su << QList<QByteArray>{"FAKESU_DENY=This account is currently not available."}
                                   << password << NoCheck << -1 << unusable;
    // The text ends in a new password question. It must not be answered: the run ends with
    // AccountUnusable.
    QTest::newRow("expired password wants changing")
        << su
        << QList<QByteArray>{"FAKESU_DENY=You are required to change your password immediately (administrator "
                             "enforced).\\nChanging password for u.\\nCurrent password: \\c"}
        << password << NoCheck << -1 << unusable;
    // No prompt comes at all; the message alone has to lead to UnknownUser.
    QTest::newRow("unknown user")
        << su
        << QList<QByteArray>{"FAKESU_PROMPT=",
                             "FAKESU_DENY=su: user u does not exist or the user entry does not contain all the "
                             "required fields"}
        << password << NoCheck << -1 << int(StubProcess::UnknownUser);
    // The message names the stub's path, so what is missing is the stub and not the command that
    // the caller wanted to run.
    QTest::newRow("stub missing") << sudo << QList<QByteArray>{"FAKESU_DENY=sudo: " + miniStub + ": command not found"}
                                  << password << NoCheck << -1 << stubNotFound;
    // The fallback: a message that matches nothing known is a failed conversation and is not
    // guessed to be a refusal.
    QTest::newRow("words it does not know") << su << QList<QByteArray>{"FAKESU_DENY=something odd"} << password
                                            << NoCheck << -1 << failed;
    // A command that exits with the code of a refused password still ran.
    QTest::newRow("command exits with 3") << su << QList<QByteArray>{"MINISTUB_EXIT=3"} << password << NoCheck << 3
                                          << ok;
}

void SuProcessTest::conversations()
{
    QFETCH(QByteArray, superUserCommand);
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QByteArray, given);
    QFETCH(int, check);
    QFETCH(int, expected);
    QFETCH(int, reason);

    configure(superUserCommand);
    // In place before the SuProcess is made, so that messages from its constructor count too.
    LogCapture log;
    pid_t child = 0;
    QElapsedTimer t;
    t.start();
    {
        // Exit status 3 is also the code of a refused password. With NoFailure expected beside it,
        // that row shows that failure() and not the number tells the two apart.
        SuProcess su("root", settings.contains("MINISTUB_EXIT=3") ? "exit 3" : "exit 7");
        su.setEnvironment(fakeEnvironment(settings));
        // exec() gets a writable buffer of its own, so the row's value stays as it was.
        QByteArray buffer = given;
        QCOMPARE(su.exec(given.isNull() ? nullptr : buffer.data(), check), expected);
        QCOMPARE(int(su.failure()), reason);
        QVERIFY2(!su.failureText().contains(password), "a password in the failure text");
        // Needed after the block, when the object that knows the process id no longer exists.
        child = su.pid();
        // Whatever the outcome, nothing is left running or unreaped.
        QVERIFY2(TestUtil::collected(child), "the child was not collected");
    }
    // Measured after the destructor has run, so it covers ending the peer as well. A peer that
    // lingers for 60 s would break the limit if anything waited for it.
    QVERIFY2(t.elapsed() < 5000, "a refusal must come back in the time the command takes to refuse");
    // Nothing stays running once the object is gone.
    QVERIFY2(goneWithin(child, 5000), "the super-user command is still running");
    QVERIFY2(!log.contains(QString::fromLatin1(password)), "the password was logged");
    // A waitpid() that finds no child leaves such a message; its absence shows that the child was
    // collected once.
    QVERIFY2(!log.contains(QStringLiteral("waitpid():")), "the child was collected twice");

    // Looked at for plain runs alone; the install row with a failed conversation is left out here.
    if (reason == StubProcess::ConversationFailed && check == SuProcess::NoCheck) {
        QVERIFY(log.contains(QStringLiteral("Conversation with \"%1\" failed.").arg(QString::fromLatin1(superUserCommand))));
    }
}

void SuProcessTest::argumentLists_data()
{
    QTest::addColumn<QByteArray>("superUserCommand");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("priority");
    QTest::addColumn<int>("scheduler");
    QTest::addColumn<QList<QByteArray>>("expected");

    // The rows show when the stub must start as root: with a priority above 50 or with real-time
    // scheduling. Then root is the user on the command line, although the command is meant for
    // bob.
    const int normal = StubProcess::SchedNormal, realtime = StubProcess::SchedRealtime;
    // su gets the stub as shell text after "-c", while sudo and doas get "-u", the user, and the
    // stub as an argument of its own. The last argument is "-" in both forms.
    QTest::newRow("su, other user") << QByteArray("su") << QByteArray("bob") << 50 << normal
                                    << QList<QByteArray>{"bob", "-c", miniStub, "-"};
    QTest::newRow("su, priority 51 needs root") << QByteArray("su") << QByteArray("bob") << 51 << normal
                                                << QList<QByteArray>{"root", "-c", miniStub, "-"};
    QTest::newRow("su, real-time needs root") << QByteArray("su") << QByteArray("bob") << 50 << realtime
                                              << QList<QByteArray>{"root", "-c", miniStub, "-"};
    QTest::newRow("su, root") << QByteArray("su") << QByteArray("root") << 50 << normal
                              << QList<QByteArray>{"root", "-c", miniStub, "-"};
    QTest::newRow("sudo, root") << QByteArray("sudo") << QByteArray("root") << 50 << normal
                                << QList<QByteArray>{"-u", "root", miniStub, "-"};
    QTest::newRow("doas, root, priority 80") << QByteArray("doas") << QByteArray("root") << 80 << normal
                                             << QList<QByteArray>{"-u", "root", miniStub, "-"};
    // For a target other than root the configured sudo is not used, so the arguments take su's
    // form.
    QTest::newRow("sudo, other user becomes su") << QByteArray("sudo") << QByteArray("bob") << 50 << normal
                                                 << QList<QByteArray>{"bob", "-c", miniStub, "-"};
}

void SuProcessTest::argumentLists()
{
    QFETCH(QByteArray, superUserCommand);
    QFETCH(QByteArray, user);
    QFETCH(int, priority);
    QFETCH(int, scheduler);
    QFETCH(QList<QByteArray>, expected);

    configure(superUserCommand);
    SuProcess su(user, "exit 0");
    su.setPriority(priority);
    su.setScheduler(scheduler);
    // Without a prompt no password is needed, and exec() can be called with a null pointer.
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT="}));
    QCOMPARE(su.exec(nullptr, SuProcess::NoCheck), 0);

    QFile record(m_dir->filePath(QStringLiteral("args")));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QList<QByteArray> args = record.readAll().split('\n');
    // The record ends each argument with a newline, so the split leaves an empty last element:
    // "-u\nroot\n" gives "-u", "root" and "".
    args.removeLast();
    QCOMPARE(args, expected);
}

void SuProcessTest::unknownSuperUserCommand_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("warnings");

    // No setting at all is the normal case and gives su without a word.
    QTest::newRow("not configured") << QByteArray() << QStringLiteral("su") << 0;
    QTest::newRow("sudo") << QByteArray("super-user-command=sudo\n") << QStringLiteral("sudo") << 0;
    QTest::newRow("doas") << QByteArray("super-user-command=doas\n") << QStringLiteral("doas") << 0;
    // The names are compared with their case, so this one counts as unknown.
    QTest::newRow("Sudo") << QByteArray("super-user-command=Sudo\n") << QStringLiteral("su") << 1;
    QTest::newRow("other name") << QByteArray("super-user-command=pkexec\n") << QStringLiteral("su") << 1;
    // A setting that is there but empty is not the same as none: it falls back to su too, but with
    // a warning.
    QTest::newRow("empty") << QByteArray("super-user-command=\n") << QStringLiteral("su") << 1;
}

void SuProcessTest::unknownSuperUserCommand()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, expected);
    QFETCH(int, warnings);

    m_config->setSuperUserConfig(config);
    // Starts before the object is constructed, so the warning is counted wherever the setting is
    // read.
    LogCapture log;
    SuProcess su;
    QCOMPARE(su.superUserCommand(), expected);
    QCOMPARE(log.messages().size(), warnings);
    if (warnings) {
        QCOMPARE(log.messages().first().type, QtWarningMsg);
        QCOMPARE(log.messages().first().text, QStringLiteral("unknown super user command."));
    }
}

void SuProcessTest::otherUserSwitchesToSu()
{
    configure("sudo");
    SuProcess su("bob", "exit 0");
    // Construction keeps the configured name; the change to su happens in exec(), when the target
    // is known.
    QCOMPARE(su.superUserCommand(), QStringLiteral("sudo"));
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT="}));
    QCOMPARE(su.exec(nullptr), 0);
    QCOMPARE(su.superUserCommand(), QStringLiteral("su"));
    // The change lasts: going back to root does not bring sudo back for this object.
    su.setUser("root");
    QCOMPARE(su.exec(nullptr), 0);
    QCOMPARE(su.superUserCommand(), QStringLiteral("su"));
}

void SuProcessTest::waylandOffered_data()
{
    QTest::addColumn<QByteArray>("superUserCommand");
    QTest::addColumn<QByteArray>("target"); // "me": the user running the tests
    QTest::addColumn<int>("priority");
    QTest::addColumn<bool>("xonly");
    QTest::addColumn<bool>("offered");

    // Only a stub that starts as root, or as the caller, reaches the socket.
    QTest::newRow("su to root") << QByteArray("su") << QByteArray("root") << 50 << true << true;
    QTest::newRow("sudo") << QByteArray("sudo") << QByteArray("root") << 50 << true << true;
    QTest::newRow("doas") << QByteArray("doas") << QByteArray("root") << 50 << true << true;
    QTest::newRow("su to ourselves") << QByteArray("su") << QByteArray("me") << 50 << true << true;
    // Here the stub starts as bob, neither root nor the caller, so it is told "no" and the caller
    // gets the note.
    QTest::newRow("su to another user") << QByteArray("su") << QByteArray("bob") << 50 << true << false;
    QTest::newRow("sudo configured, another user") << QByteArray("sudo") << QByteArray("bob") << 50 << true << false;
    // Bob is still the target, but priority 60 makes the stub start as root, which can reach the
    // socket.
    QTest::newRow("another user, started as root") << QByteArray("su") << QByteArray("bob") << 60 << true << true;
    QTest::newRow("the launcher's mode") << QByteArray("su") << QByteArray("root") << 50 << false << false;
}

void SuProcessTest::waylandOffered()
{
    QFETCH(QByteArray, superUserCommand);
    QFETCH(QByteArray, target);
    QFETCH(int, priority);
    QFETCH(bool, xonly);
    QFETCH(bool, offered);

    // The name is looked up when the test runs, as the rows cannot know who runs them.
    if (target == "me") {
        target = QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName());
    }
    QTemporaryDir run;
    QVERIFY(run.isValid());
    const QByteArray socket = QFile::encodeName(run.filePath(QStringLiteral("wayland-9")));
    // Something has to listen on the socket, so that the display named below is a live one.
    const FakeCompositor compositor(socket);
    QVERIFY(compositor.isListening());
    // A bare name, which Wayland joins with XDG_RUNTIME_DIR. The two guards together lead to the
    // socket just made, and the expected answer holds its full path.
    TestUtil::EnvGuard wayland("WAYLAND_DISPLAY", "wayland-9");
    TestUtil::EnvGuard runtime("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
    configure(superUserCommand);
    const QString asked = m_dir->filePath(QStringLiteral("asked"));
    LogCapture log;
    SuProcess su(target, "exit 0");
    su.setPriority(priority);
    su.setXOnly(xonly);
    // Makes the small stub ask for the Wayland socket and write the answer it gets to the file
    // "asked".
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT=", "MINISTUB_ASK=wayland_socket",
                                       "MINISTUB_ASKED=" + QFile::encodeName(asked)}));
    QCOMPARE(su.exec(nullptr), 0);

    QFile answer(asked);
    QVERIFY(answer.open(QIODevice::ReadOnly));
    // An offer is the caller's user id, a blank and the socket's path; a refusal is "no".
    QCOMPARE(answer.readAll(), offered ? QByteArray::number(::getuid()) + ' ' + socket + '\n' : QByteArray("no\n"));
    // Said once where the command could have had one; not in the launcher's mode.
    const QString note = QStringLiteral("The command gets no Wayland connection: su starts it as bob, who cannot "
                                        "reach the caller's Wayland display.");
    // Compares the whole log, so the rows with an offer, and the launcher's mode, must log
    // nothing. Both rows that refuse bob expect the same text, as sudo has become su by then.
    QCOMPARE(log.all(), !offered && xonly ? note : QString());
}

void SuProcessTest::configuredCommandIsUsedUnchanged()
{
    // A configured command runs whatever the super-user command's name; the
    // argument list still follows that name.
    configure("doas", fakeSu);
    SuProcess su("root", "exit 5");
    su.setEnvironment(fakeEnvironment({}));
    QByteArray pw = password;
    QCOMPARE(su.exec(pw.data()), 5);
    QFile record(m_dir->filePath(QStringLiteral("args")));
    QVERIFY(record.open(QIODevice::ReadOnly));
    // The form that doas takes, though the program that ran is the fake: user option, user, stub
    // and "-", one to a line.
    QCOMPARE(record.readAll(), QByteArray("-u\nroot\n" + miniStub + "\n-\n"));
}

void SuProcessTest::superUserCommandNotFound_data()
{
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");
    // A run reports a missing super-user command as -1, like any other failure to run. The two
    // checks have a code of their own for it, SuNotFound.
    QTest::newRow("run") << int(SuProcess::NoCheck) << -1;
    QTest::newRow("install") << int(SuProcess::Install) << int(SuProcess::SuNotFound);
    QTest::newRow("password check") << int(SuProcess::NeedPassword) << int(SuProcess::SuNotFound);
}

void SuProcessTest::superUserCommandNotFound()
{
    QFETCH(int, check);
    QFETCH(int, expected);

    configure("doas", QByteArray()); // looked up on the search path
    // The search path is the scratch folder alone, so no doas can be found even where the system
    // has one.
    TestUtil::EnvGuard path("PATH", m_dir->path().toLocal8Bit());
    SuProcess su("root", "true");
    QByteArray pw = password;
    QCOMPARE(su.exec(pw.data(), check), expected);
}

void SuProcessTest::unsafeUserNameRefused_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");
    // A name with a leading dash would reach su as an option and not as a user, "-c" even as one
    // that takes a command.
    QTest::newRow("option, run") << QByteArray("-c") << int(SuProcess::NoCheck) << -1;
    QTest::newRow("option, install") << QByteArray("--login") << int(SuProcess::Install) << int(SuProcess::SuNotFound);
    QTest::newRow("option, password check") << QByteArray("-") << int(SuProcess::NeedPassword)
                                            << int(SuProcess::SuNotFound);
    // An empty name names nobody, and is refused like the options.
    QTest::newRow("empty, run") << QByteArray("") << int(SuProcess::NoCheck) << -1;
}

void SuProcessTest::unsafeUserNameRefused()
{
    QFETCH(QByteArray, user);
    QFETCH(int, check);
    QFETCH(int, expected);

    LogCapture log;
    SuProcess su(user, "true");
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT="}));
    QCOMPARE(su.exec(nullptr, check), expected);
    // The fake would accept this run without a prompt, so the missing record shows that the name
    // was refused before anything started.
    QVERIFY2(!QFile::exists(m_dir->filePath(QStringLiteral("args"))), "the super-user command was started");
    // Exactly one message, a critical one: the refusal is said, and said once.
    QCOMPARE(log.messages().size(), 1);
    QCOMPARE(log.messages().first().type, QtCriticalMsg);
}

void SuProcessTest::erase_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<int>("check");
    QTest::addColumn<bool>("fromCallback");
    QTest::addColumn<bool>("wiped");

    const QList<QByteArray> none;
    // Text that the conversation does not know, so these runs fail after the password has been
    // sent.
    const QList<QByteArray> failing{"FAKESU_AFTER=hello\n"};
    QTest::newRow("run") << none << password << int(SuProcess::NoCheck) << false << true;
    QTest::newRow("install") << none << password << int(SuProcess::Install) << false << true;
    QTest::newRow("wrong password: the conversation did not fail")
        << none << QByteArray("wrong") << int(SuProcess::NoCheck) << false << true;
    // After a check the caller still needs the password for the run itself, so it is left in
    // place. The same goes for a conversation that failed, in the next row.
    QTest::newRow("password check") << none << password << int(SuProcess::NeedPassword) << false << false;
    QTest::newRow("failed conversation") << failing << password << int(SuProcess::NoCheck) << false << false;
    // The callback's password goes as soon as it is written: before the
    // command runs, and whatever the peer makes of it.
    QTest::newRow("from the callback, run") << none << password << int(SuProcess::NoCheck) << true << true;
    QTest::newRow("from the callback, wrong password")
        << none << QByteArray("wrong") << int(SuProcess::NoCheck) << true << true;
    QTest::newRow("from the callback, failed conversation")
        << failing << password << int(SuProcess::NoCheck) << true << true;
}

void SuProcessTest::erase()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(QByteArray, given);
    QFETCH(int, check);
    QFETCH(bool, fromCallback);
    QFETCH(bool, wiped);

    SuProcess su("root", "exit 0");
    su.setErase(true);
    su.setEnvironment(fakeEnvironment(settings));
    // The length is given because the text starts with a NUL, at which a plain literal would end.
    // For the 11 bytes of the right password the buffer holds 16.
    QByteArray buffer = given + QByteArray("\0tail", 5); // nothing after the NUL is touched
    // A wiped password of 11 bytes leaves 11 NULs and then the untouched "\0tail". Without the
    // wipe the buffer is as it was.
    const QByteArray expected = (wiped ? QByteArray(given.size(), '\0') : given) + QByteArray("\0tail", 5);
    QByteArray whenStarted;
    if (fromCallback) {
        // Returns the buffer itself and not a copy, so that a wipe by the library shows up in the
        // bytes compared below.
        su.setPasswordCallback([&](const QByteArray &) -> const char * { return buffer.constData(); });
        su.setStartedCallback([&] { whenStarted = buffer; });
    }
    // The result is left aside; the conversations test covers it, and here just the buffer counts.
    su.exec(fromCallback ? nullptr : buffer.data(), check);
    QCOMPARE(buffer, expected);
    // The started callback has nothing to report for a run that failed, so its copy is compared
    // for the successful ones alone.
    if (fromCallback && su.failure() == StubProcess::NoFailure) {
        QCOMPARE(whenStarted, expected);
    }
}

void SuProcessTest::passwordStaysSecret()
{
    LogCapture log;
    // The command prints its whole environment, which is one of the places where a password could
    // leak.
    SuProcess su("root", "env; exit 0");
    // Sends the command's output to our stdout, where captureStdout() picks it up.
    su.setTerminal(true);
    su.setEnvironment(fakeEnvironment({}));
    QByteArray pw = password;
    int status = -100;
    const QByteArray env = TestUtil::captureStdout([&] { status = su.exec(pw.data()); });
    QCOMPARE(status, 0);

    QFile args(m_dir->filePath(QStringLiteral("args")));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QVERIFY(!args.readAll().contains(password));
    // Without this the next check could pass on empty output.
    QVERIFY2(env.contains("FAKESU_PROMPT"), env.constData()); // the command sees its environment
    QVERIFY(!env.contains(password));
    QVERIFY(!log.all().toLatin1().contains(password));
}

void SuProcessTest::useUsersOwnPassword_data()
{
    QTest::addColumn<QByteArray>("superUserCommand");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<bool>("expected");

    // The name as the library itself sees it, taken from the effective user id.
    const QByteArray me = VeltoUser(VeltoUser::UseEffectiveUID).loginName().toUtf8();
    QTest::newRow("sudo to root") << QByteArray("sudo") << QByteArray("root") << true;
    QTest::newRow("doas to root") << QByteArray("doas") << QByteArray("root") << true;
    // su asks for root's password, which is the caller's own if the tests run as root and
    // another's otherwise.
    QTest::newRow("su to root") << QByteArray("su") << QByteArray("root") << (::geteuid() == 0);
    QTest::newRow("su to myself") << QByteArray("su") << me << true;
    // A made-up name, so that it cannot be the user who runs the tests.
    QTest::newRow("su to another user") << QByteArray("su") << QByteArray("veltosu-nobody-here") << false;
    QTest::newRow("sudo to another user") << QByteArray("sudo") << QByteArray("veltosu-nobody-here") << false;
}

void SuProcessTest::useUsersOwnPassword()
{
    QFETCH(QByteArray, superUserCommand);
    QFETCH(QByteArray, user);
    QFETCH(bool, expected);

    configure(superUserCommand);
    // No command is given, as nothing is run: the answer comes from the configuration and the user
    // name.
    SuProcess su(user);
    QCOMPARE(su.useUsersOwnPassword(), expected);
}

void SuProcessTest::configuredPathsAreChecked_data()
{
    // %DIR% stands for the scratch folder, whose path is not known until the test runs.
    QTest::addColumn<QByteArray>("config"); // the group's lines, as written in the file
    QTest::addColumn<QString>("error");

    const QByteArray su = "super-user-command=su\ncommand=" + fakeSu + "\n";
    // A relative path would depend on the folder the caller happens to be in, so it is refused and
    // not looked up.
    QTest::newRow("relative command") << QByteArray("super-user-command=su\ncommand=fakesu\nveltosu_stub_path=" + miniStub)
                                      << QStringLiteral("Refusing the configured command \"fakesu\": not an absolute path.");
    QTest::newRow("relative stub path") << su + "veltosu_stub_path=./ministub"
                                        << QStringLiteral("Refusing the configured veltosu_stub_path \"./ministub\": not an absolute path.");
    // Written escaped in the file, the newline would start a second command as root.
    QTest::newRow("stub path with a newline")
        << su + "veltosu_stub_path=" + miniStub + "\\ntouch %DIR%/ran" << QStringLiteral("control character");
    // The quote would end the quoting that su's shell text puts around the stub's path.
    QTest::newRow("stub path with a single quote")
        << su + "veltosu_stub_path=" + miniStub + "'" << QStringLiteral("control character or a single quote");
    // Absolute, but nothing that can run.
    const QByteArray stub = "\nveltosu_stub_path=" + miniStub;
    // The last three rows pass the check for absolute paths and fail when the program is to be
    // started; the system's own error text has to reach the caller.
    QTest::newRow("command that does not exist") << "super-user-command=su\ncommand=%DIR%/nothing-here" + stub
                                                 << QStringLiteral("/nothing-here: No such file or directory");
    QTest::newRow("command that cannot be run") << "super-user-command=sudo\ncommand=%DIR%/not-a-program" + stub
                                                << QStringLiteral("/not-a-program: Permission denied");
    QTest::newRow("command that is a folder") << "super-user-command=su\ncommand=%DIR%" + stub
                                              << QStringLiteral("Permission denied");
}

void SuProcessTest::configuredPathsAreChecked()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, error);

    m_config->setSuperUserConfig(config.replace("%DIR%", QFile::encodeName(m_dir->path())) + "\n");
    // Created without execute permission. It holds a script that leaves a ".ran" file next to
    // itself, so a run by way of a shell would be noticed.
    QFile notAProgram(m_dir->filePath(QStringLiteral("not-a-program")));
    QVERIFY(notAProgram.open(QIODevice::WriteOnly));
    notAProgram.write("#!/bin/sh\ntouch \"$0.ran\"\n");
    // Puts the script on disk before the run could reach it.
    notAProgram.close();
    LogCapture log;
    SuProcess su("root", "exit 0");
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT="}));
    QCOMPARE(su.exec(nullptr), -1);
    QVERIFY2(log.contains(error), qPrintable(log.all()));
    // The same kind of failure for a bad command and a bad stub path: both are settings that
    // cannot be used.
    QCOMPARE(su.failure(), StubProcess::CommandNotFound);
    QVERIFY(QString::fromLocal8Bit(su.failureText()).contains(error));
    QVERIFY2(!QFile::exists(m_dir->filePath(QStringLiteral("args"))), "the super-user command ran");
    // The file that the second command would leave if the newline in the stub path ever reached a
    // shell.
    QVERIFY2(!QFile::exists(m_dir->filePath(QStringLiteral("ran"))), "a second command ran");
    QVERIFY2(!QFile::exists(m_dir->filePath(QStringLiteral("not-a-program.ran"))), "a file without x ran");
    QVERIFY2(TestUtil::collected(su.pid()), "the child was not collected");
}

void SuProcessTest::stubPathWithBlanks_data()
{
    QTest::addColumn<QByteArray>("superUserCommand");
    QTest::addColumn<QByteArray>("argument"); // the stub's argument as the command gets it

    // su hands the text to a shell, so the path has to be quoted. sudo passes arguments on as they
    // are, and quotes would become part of the path.
    QTest::newRow("su: shell text, quoted") << QByteArray("su") << QByteArray("'%1'");
    QTest::newRow("sudo: an argument of its own") << QByteArray("sudo") << QByteArray("%1");
}

void SuProcessTest::stubPathWithBlanks()
{
    QFETCH(QByteArray, superUserCommand);
    QFETCH(QByteArray, argument);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Blanks split an unquoted path, the semicolon would end the command, and "$(here)" would run
    // one. All three have to arrive as plain characters.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a stub; $(here)")));
    const QString stub = dir.filePath(QStringLiteral("a stub; $(here)/ministub"));
    // The copy keeps the permissions of the original, so it can be executed from the odd folder.
    QVERIFY(QFile::copy(QString::fromLocal8Bit(miniStub), stub));
    m_config->setSuperUserConfig("super-user-command=" + superUserCommand + "\ncommand=" + fakeSu
                                 + "\nveltosu_stub_path=" + QFile::encodeName(stub) + "\n");
    SuProcess su("root", "exit 4");
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT="}));
    QCOMPARE(su.exec(nullptr), 4);
    QFile record(m_dir->filePath(QStringLiteral("args")));
    QVERIFY(record.open(QIODevice::ReadOnly));
    // The newlines on both sides make it match a whole argument, followed directly by "-". A path
    // that had been split would not match.
    QVERIFY2(record.readAll().contains('\n' + QByteArray(argument).replace("%1", QFile::encodeName(stub)) + "\n-\n"),
             "the stub path was not passed as expected");
}

void SuProcessTest::refusedConfigurationStopsTheRun()
{
    // Not a quiet fall-back to su and the default stub: the run fails, and says why.
    const QString file = m_config->userDir() + QStringLiteral("/veltoglobals");
    // This is the file that init() has just written. Its contents are still good, so the
    // permission alone is the reason for the refusal.
    QVERIFY(QFile::setPermissions(file, QFile::permissions(file) | QFile::WriteOther));
    LogCapture log;
    SuProcess su("root", "exit 0");
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT="}));
    QCOMPARE(su.exec(nullptr), -1);
    QVERIFY2(log.contains(QStringLiteral("Refusing the configuration file %1: others can write to it.").arg(file)),
             qPrintable(log.all()));
    QVERIFY2(!QFile::exists(m_dir->filePath(QStringLiteral("args"))), "the super-user command ran");
}

void SuProcessTest::timeLimitAndCancel_data()
{
    QTest::addColumn<QList<QByteArray>>("settings");
    QTest::addColumn<bool>("cancel"); // cancel() after a moment, else a time limit
    QTest::addColumn<int>("expected");

    const int timedOut = StubProcess::TimedOut, cancelled = StubProcess::Cancelled;
    // The peer stands still for far longer than the 300 ms limit, at three places: before the
    // prompt, while waiting for echo to go off, and after the password. Each place is tried with a
    // time limit and with cancel().
    QTest::newRow("stalls before the prompt") << QList<QByteArray>{"FAKESU_STALL=30"} << false << timedOut;
    QTest::newRow("echo never goes off") << QList<QByteArray>{"FAKESU_ECHO_LATE=30"} << false << timedOut;
    QTest::newRow("stalls after the password") << QList<QByteArray>{"FAKESU_HANG=30"} << false << timedOut;
    QTest::newRow("cancelled before the prompt") << QList<QByteArray>{"FAKESU_STALL=30"} << true << cancelled;
    QTest::newRow("cancelled waiting for echo") << QList<QByteArray>{"FAKESU_ECHO_LATE=30"} << true << cancelled;
    QTest::newRow("cancelled after the password") << QList<QByteArray>{"FAKESU_HANG=30"} << true << cancelled;
}

void SuProcessTest::timeLimitAndCancel()
{
    QFETCH(QList<QByteArray>, settings);
    QFETCH(bool, cancel);
    QFETCH(int, expected);

    constexpr int limitMs = 300;
    SuProcess su("root", "exit 0");
    su.setEnvironment(fakeEnvironment(settings));
    // With a cancel there is no time limit, so that nothing but cancel() can end the run and the
    // two reasons cannot be mixed up.
    su.setTimeout(cancel ? 0 : limitMs);
    std::thread canceller;
    if (cancel) {
        // Calls cancel() from another thread, as exec() blocks this one. It holds a reference to
        // su and is joined below, before su goes.
        canceller = std::thread([&su] {
            ::usleep(limitMs * 1000);
            su.cancel();
        });
    }
    QByteArray pw = password;
    QElapsedTimer t;
    t.start();
    const int result = su.exec(pw.data());
    // Taken before the join, so that waiting for the thread does not count as time spent in
    // exec().
    const qint64 took = t.elapsed();
    if (canceller.joinable()) {
        canceller.join();
    }
    QCOMPARE(result, -1);
    QCOMPARE(int(su.failure()), expected);
    // Either way the run should end after about 300 ms. It may take up to 1300 ms here, against
    // the 30 s for which the peer would stand still.
    QVERIFY2(took < limitMs + 1000, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QVERIFY2(TestUtil::collected(su.pid()), "the child was not collected");
    // Nothing that the super-user command started is left behind (a sleep).
    QElapsedTimer gone;
    gone.start();
    // The processes of the session may take a moment to disappear after exec() has returned, so
    // they get up to 2 s.
    while (!sessionMembers(su.pid()).isEmpty() && gone.elapsed() < 2000) {
        ::usleep(10000);
    }
    QVERIFY2(sessionMembers(su.pid()).isEmpty(), "processes of the run are left");
}

void SuProcessTest::passwordCallback()
{
    // Asked only at the prompt; a greeting in two pieces is still one.
    SuProcess su("root", "exit 4");
    su.setEnvironment(fakeEnvironment({"FAKESU_ECHO_FIRST=1", "MINISTUB_SPLIT=1"}));
    QByteArray asked;
    QByteArray pw = password;
    // The pointer it returns leads into pw, which lives longer than exec().
    su.setPasswordCallback([&](const QByteArray &prompt) -> const char * {
        asked = prompt;
        return pw.constData();
    });
    QCOMPARE(su.exec(nullptr), 4);
    QCOMPARE(asked, QByteArray("Password: "));
    QCOMPARE(su.failure(), StubProcess::NoFailure);

    // A check for a password answers nothing.
    asked.clear();
    // The callback is still set, and the fake still prompts. The check must find the prompt
    // without asking for a password, so asked stays null.
    QCOMPARE(su.checkNeedPassword(), 1);
    QVERIFY(asked.isNull());

    // Refusing to answer leaves the password needed.
    su.setPasswordCallback([](const QByteArray &) -> const char * { return nullptr; });
    // A callback that returns null leaves the same result as no password at all: the refused code,
    // with PasswordNeeded as the reason.
    QCOMPARE(su.exec(nullptr), int(SuProcess::SuIncorrectPassword));
    QCOMPARE(su.failure(), StubProcess::PasswordNeeded);
}

void SuProcessTest::secondTry_data()
{
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QByteArray>("given"); // to exec(); null: none
    QTest::addColumn<QList<QByteArray>>("answers"); // the callback's, in turn; null: none
    // The two kinds of callback differ in what they can know: a PasswordRequest says whether the
    // last answer failed, a bare prompt does not.
    QTest::addColumn<bool>("wholeRequest"); // the callback of PasswordRequest, else of the prompt
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QList<bool>>("secondTries"); // previousFailed() of each request

    const QByteArray wrong = "wrong";
    const QList<QByteArray> three{"FAKESU_TRIES=3"};
    const int refused = SuProcess::SuIncorrectPassword;
    // previousFailed() is false for the first request and true for the second, and the right
    // answer then lets the command run in the same start.
    QTest::newRow("wrong, then right") << three << QByteArray() << QList<QByteArray>{wrong, password} << true << 4
                                       << int(StubProcess::NoFailure) << QList<bool>{false, true};
    // After three refusals the peer ends by itself, so there is no fourth request.
    QTest::newRow("the peer gives up") << three << QByteArray() << QList<QByteArray>{wrong, wrong, wrong} << true
                                       << refused << int(StubProcess::PasswordRefused)
                                       << QList<bool>{false, true, true};
    // The second answer is null. The reason stays PasswordRefused, and does not become
    // PasswordNeeded, as one password had been refused already.
    QTest::newRow("the caller gives up") << three << QByteArray() << QList<QByteArray>{wrong, QByteArray()} << true
                                         << refused << int(StubProcess::PasswordRefused) << QList<bool>{false, true};
    // sudo's insults say nothing we know; the same prompt again says it all.
    QTest::newRow("a refusal in other words")
        << (three + QList<QByteArray>{"FAKESU_RETRY=You type like a cat."}) << QByteArray()
        << QList<QByteArray>{wrong, password} << true << 4 << int(StubProcess::NoFailure) << QList<bool>{false, true};
    // It could not tell a second try from the first and would give the same answer again, so a
    // refusal ends the run.
    QTest::newRow("a callback of the prompt alone is asked once")
        << three << QByteArray() << QList<QByteArray>{wrong, password} << false << refused
        << int(StubProcess::PasswordRefused) << QList<bool>{false};
    // The callback has the right password but is not asked: a password passed to exec() gets one
    // try.
    QTest::newRow("a password given to exec() is not asked again")
        << three << wrong << QList<QByteArray>{password} << true << refused << int(StubProcess::PasswordRefused)
        << QList<bool>{};
}

// One start of the super-user command, which asks again after a refusal.
void SuProcessTest::secondTry()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, given);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(bool, wholeRequest);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QList<bool>, secondTries);

    const QString starts = m_dir->filePath(QStringLiteral("starts"));
    SuProcess su("root", "exit 4");
    // The fake adds a line to this file at each start, which is how one start with several tries
    // is told from several starts.
    su.setEnvironment(fakeEnvironment(env + QList<QByteArray>{"FAKESU_STARTS=" + QFile::encodeName(starts)}));
    QList<bool> asked;
    QList<QByteArray> prompts;
    // Declared out here so that the pointer returned by next() still leads to live bytes after the
    // lambda has returned.
    QByteArray answer;
    auto next = [&](bool secondTry) -> const char * {
        asked << secondTry;
        // value() gives a null byte array past the end of the list, so a request beyond the
        // prepared answers is turned down with a null pointer.
        answer = answers.value(asked.size() - 1);
        return answer.isNull() ? nullptr : answer.constData();
    };
    if (wholeRequest) {
        // The parameter's type chooses which kind of callback is set; the branch below sets the
        // other.
        su.setPasswordCallback([&](const PasswordRequest &request) -> const char * {
            prompts << request.prompt();
            return next(request.previousFailed());
        });
    } else {
        su.setPasswordCallback([&](const QByteArray &) -> const char * { return next(false); });
    }
    QCOMPARE(su.exec(given.isNull() ? nullptr : given.constData()), expected);
    QCOMPARE(int(su.failure()), reason);
    QCOMPARE(asked, secondTries);
    if (wholeRequest) {
        // Each request must carry the same prompt, without the words of the refusal before it. The
        // detour through QVector is for its constructor with a size and a value, which QList does
        // not have in Qt 5.
        QCOMPARE(prompts, QVector<QByteArray>(secondTries.size(), "Password: ").toList());
    }
    QVERIFY2(!su.failureText().contains(password), "never a password in the text");
    QFile started(starts);
    QVERIFY(started.open(QIODevice::ReadOnly));
    // One line means one start: the later tries went to the same process.
    QCOMPARE(started.readAll().count('\n'), 1);
}

void SuProcessTest::furtherQuestions_data()
{
    QTest::addColumn<QList<QByteArray>>("env");
    QTest::addColumn<QByteArray>("given"); // to exec(); null: none
    QTest::addColumn<bool>("withCallback");
    // One answer for every question, so the expected list of prompts also shows how often the
    // callback was asked.
    QTest::addColumn<QByteArray>("answer"); // the callback's, to each question
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QByteArray>("text"); // failureText()
    QTest::addColumn<QList<QByteArray>>("prompts"); // what the callback was asked
    QTest::addColumn<QList<bool>>("echoes"); // PasswordRequest::echo() of each

    const QByteArray code = "424242", question = "Verification code: ";
    // After the right password the fake asks this second question and accepts just this answer.
    const QList<QByteArray> withCode{"FAKESU_NEXT_PROMPT=" + question, "FAKESU_NEXT_ANSWER=" + code};
    const int refused = SuProcess::SuIncorrectPassword, unusable = StubProcess::AccountUnusable;
    const QByteArray locked = "The account is locked due to 2 failed logins.";
    // exec() has the password for the first prompt, so the callback is asked the second question
    // alone, with echo off.
    QTest::newRow("a second question of PAM") << withCode << password << true << code << 4
                                              << int(StubProcess::NoFailure) << QByteArray()
                                              << QList<QByteArray>{question} << QList<bool>{false};
    // The request tells the caller that the answer will be visible, which lets a dialog show it as
    // plain text.
    QTest::newRow("a second question read with echo on")
        << (withCode + QList<QByteArray>{"FAKESU_NEXT_ECHO=1"}) << password << true << code << 4
        << int(StubProcess::NoFailure) << QByteArray() << QList<QByteArray>{question} << QList<bool>{true};
    // The password had been accepted, but a wrong answer to the second question is a refusal all
    // the same, with the peer's own words as the text.
    QTest::newRow("a wrong answer to it") << withCode << password << true << QByteArray("000000") << refused
                                          << int(StubProcess::PasswordRefused)
                                          << QByteArray("fakesu: Authentication failure")
                                          << QList<QByteArray>{question} << QList<bool>{false};
    // The password given to exec() must not be used for the second question. Without a callback
    // the answer is missing, and the text says which question is open.
    QTest::newRow("nobody to ask") << withCode << password << false << QByteArray() << refused
                                   << int(StubProcess::PasswordNeeded) << QByteArray("Verification code:")
                                   << QList<QByteArray>{} << QList<bool>{};
    // A question read with echo on is never the password's to answer.
    const QByteArray passcode = "Passcode or option (1-3): ";
    QTest::newRow("the first question read with echo on")
        << QList<QByteArray>{"FAKESU_PROMPT_ECHO=1", "FAKESU_PROMPT=" + passcode} << password << true << password
        << 4 << int(StubProcess::NoFailure) << QByteArray() << QList<QByteArray>{passcode} << QList<bool>{true};
    // pam_faillock says so before the prompt; the right password would be refused too.
    QTest::newRow("an account locked before the prompt")
        << QList<QByteArray>{"FAKESU_BEFORE=" + locked + "\\n(10 minutes left to unlock)\\n"} << QByteArray() << true
        << password << -1 << unusable << locked << QList<QByteArray>{} << QList<bool>{};
    // Both messages are there, the lock and the authentication failure. The lock has to win, or
    // the caller would be asked for another password in vain.
    QTest::newRow("a locked account refused without a prompt")
        << QList<QByteArray>{"FAKESU_PROMPT=", "FAKESU_DENY=" + locked + "\\nsu: Authentication failure"}
        << QByteArray() << true << password << -1 << unusable << locked << QList<QByteArray>{} << QList<bool>{};
}

// The questions after the password go to the callback in the same run.
void SuProcessTest::furtherQuestions()
{
    QFETCH(QList<QByteArray>, env);
    QFETCH(QByteArray, given);
    QFETCH(bool, withCallback);
    QFETCH(QByteArray, answer);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QByteArray, text);
    QFETCH(QList<QByteArray>, prompts);
    QFETCH(QList<bool>, echoes);

    SuProcess su("root", "exit 4");
    su.setEnvironment(fakeEnvironment(env));
    QList<QByteArray> asked;
    QList<bool> echoed;
    if (withCallback) {
        su.setPasswordCallback([&](const PasswordRequest &request) -> const char * {
            asked << request.prompt();
            echoed << request.echo();
            // Leads into a local of this test, which outlives exec().
            return answer.constData();
        });
    }
    QByteArray buffer = given;
    QCOMPARE(su.exec(given.isNull() ? nullptr : buffer.data()), expected);
    QCOMPARE(int(su.failure()), reason);
    // Compared as a whole and not by its beginning: a success leaves no text at all, and a failure
    // just the one line.
    QCOMPARE(su.failureText(), text);
    QCOMPARE(asked, prompts);
    QCOMPARE(echoed, echoes);
    QVERIFY2(TestUtil::collected(su.pid()), "the super-user command was left running");
}

void SuProcessTest::initTestCase()
{
    // No display to look up: the tests count the messages they cause.
    qunsetenv("DISPLAY");
    // waylandOffered() sets a display of its own through guards and so does not depend on this.
    qunsetenv("WAYLAND_DISPLAY");
}

void SuProcessTest::passwordBytesTheTerminalActsOn_data()
{
    QTest::addColumn<QByteArray>("given");
    // Handed to the fake as FAKESU_STTY; empty leaves the terminal in line mode.
    QTest::addColumn<QByteArray>("mode"); // the terminal's mode while the peer reads
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QByteArray>("command"); // the super-user command the fake plays

    const int ok = StubProcess::NoFailure, failed = StubProcess::ConversationFailed;
    // The bytes that a terminal takes as signals, flow control or line editing, each tried alone
    // and then all together.
    const struct {
        const char *name;
        char byte;
    } bytes[] = {
        {"XOFF", '\x13'}, {"XON", '\x11'}, {"^C", '\x03'}, {"^\\", '\x1c'}, {"^D", '\x04'},
        {"CR", '\r'}, {"^U", '\x15'}, {"^V", '\x16'}, {"^W", '\x17'}, {"^Z", '\x1a'},
        {"^R", '\x12'}, {"DEL", '\x7f'}, {"^H", '\x08'}, {"ESC", '\x1b'},
    };
    const QByteArray su = "su";
    QByteArray all = "start";
    QByteArray allButEditing = "start"; // what a peer without line mode does not edit
    for (const auto &b : bytes) {
        // For ^C this makes the five bytes "pa", 0x03, "ss". In line mode each of them can be sent
        // behind the literal-next character, so the peer reads the password whole.
        QTest::addRow("%s in line mode", b.name) << QByteArray("pa") + b.byte + "ss" << QByteArray() << 7 << ok << su;
        all += b.byte;
        // Leaves out DEL, ^U and ^D, which a peer that reads without line mode acts on itself,
        // whatever the terminal does.
        if (b.byte != '\x7f' && b.byte != '\x15' && b.byte != '\x04') {
            allButEditing += b.byte;
        }
    }
    // All 14 bytes in a row, to show that one escaped byte does not disturb the next.
    QTest::newRow("all of them in line mode") << all + "end" << QByteArray() << 7 << ok << su;
    QTest::newRow("all but erase, kill and end-of-file, raw mode")
        << allButEditing + "end" << QByteArray("raw") << 7 << ok << su;
    // Without line mode there is no literal-next character: a byte that
    // would signal the peer cannot be sent, nor one that a peer reading so
    // acts on itself (sudo with password feedback erases on DEL and ^U):
    // each is refused before anything is sent.
    QTest::newRow("^C, no line mode") << QByteArray("pa\x03ss") << QByteArray("-icanon") << -1 << failed << su;
    QTest::newRow("XOFF, no line mode") << QByteArray("pa\x13ss") << QByteArray("-icanon") << -1 << failed << su;
    QTest::newRow("DEL, no line mode") << QByteArray("pa\x7fss") << QByteArray("-icanon") << -1 << failed << su;
    QTest::newRow("^U, no line mode") << QByteArray("pa\x15ss") << QByteArray("-icanon") << -1 << failed << su;
    QTest::newRow("^D, no line mode") << QByteArray("pa\x04ss") << QByteArray("-icanon") << -1 << failed << su;
    // Goes through, unlike the rows above: without line mode the terminal does not erase words,
    // and ^W sends no signal.
    QTest::newRow("^W, no line mode") << QByteArray("pa\x17ss") << QByteArray("-icanon") << 7 << ok << su;
    // A newline ends the password at the peer, so what comes after it would be lost or taken for
    // another answer. It is refused even in line mode.
    QTest::newRow("a newline") << QByteArray("pa\nss") << QByteArray() << -1 << failed << su;
    // sudo and doas end the password at a carriage return, however it
    // reaches them; su takes it as part of the password.
    QTest::newRow("CR, sudo") << QByteArray("pa\rss") << QByteArray() << -1 << failed << QByteArray("sudo");
    QTest::newRow("CR, doas") << QByteArray("pa\rss") << QByteArray() << -1 << failed << QByteArray("doas");
    // The counterpart to the carriage return: in line mode DEL reaches sudo as part of the
    // password, so it is sent.
    QTest::newRow("DEL, sudo in line mode") << QByteArray("pa\x7fss") << QByteArray() << 7 << ok << QByteArray("sudo");
}

void SuProcessTest::passwordBytesTheTerminalActsOn()
{
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, mode);
    QFETCH(int, expected);
    QFETCH(int, reason);
    QFETCH(QByteArray, command);

    // Replaces the password from init(), so that the fake accepts the run just when every byte has
    // arrived unchanged.
    TestUtil::ConfigSandbox::write(m_dir->filePath(QStringLiteral("password")), given + "\n");
    if (command == "su") {
        configure("su");
    } else {
        configure(command, fakeSu);
    }
    QElapsedTimer t;
    t.start();
    SuProcess su("root", "exit 7");
    // The mode is set together with echo off before the prompt, as the library has to find out how
    // the peer reads before it sends anything.
    su.setEnvironment(fakeEnvironment({"FAKESU_ECHO_FIRST=1", "FAKESU_STTY=" + mode}));
    // Keeps a peer that waits forever from blocking the test. Such a run still fails, as 5 s is
    // over the limit checked below.
    su.setTimeout(5000);
    QByteArray buffer = given;
    QCOMPARE(su.exec(buffer.data()), expected);
    QCOMPARE(int(su.failure()), reason);
    if (reason != StubProcess::NoFailure) {
        // The text begins with the reason, and the next check makes sure that the password itself
        // is not in it.
        QVERIFY2(su.failureText().startsWith("the password holds "), su.failureText().constData());
        QVERIFY2(!su.failureText().contains(given), "the password in the failure text");
    }
    QVERIFY2(t.elapsed() < 3000, "never a hang");
    QVERIFY2(TestUtil::collected(su.pid()), "the child was not collected");
}

void SuProcessTest::hostsThatHandleSigchld_data()
{
    QTest::addColumn<bool>("reaper"); // a thread collects every child; else SIGCHLD is ignored

    QTest::newRow("SIGCHLD ignored") << false;
    QTest::newRow("a thread collects every child") << true;
}

/*
 * A host program that ignores SIGCHLD (as it inherited from its launcher),
 * or that collects every child of its own with waitpid(-1) on another
 * thread, takes the exit status from us. No run may then pass off a lost
 * status as the command's: with SIGCHLD ignored nothing is started, and
 * says why; a child collected by the host is a failure that says so,
 * unless we collected it first and have its status.
 */
void SuProcessTest::hostsThatHandleSigchld()
{
    QFETCH(bool, reaper);

    // Set to zeros, so no flags and an empty mask; old takes the previous handling, which is put
    // back after the runs.
    struct sigaction ignore = {};
    struct sigaction old = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, reaper ? nullptr : &ignore, &old);
    // Written by this thread and read by the collector, hence atomic.
    std::atomic<bool> stop{false};
    std::thread collector;
    if (reaper) {
        collector = std::thread([&] {
            while (!stop) {
                // Covers both no child at all, -1, and children that are still running, 0. The
                // thread then sleeps briefly, and otherwise goes straight on to the next child.
                if (::waitpid(-1, nullptr, WNOHANG) <= 0) {
                    ::usleep(100);
                }
            }
        });
    }
    // Failures are gathered and checked after the loop. A QVERIFY inside it would return at once,
    // with SIGCHLD still changed and the thread unjoined, and destroying a joinable std::thread
    // ends the program.
    QStringList wrong;
    int lost = 0;
    // Who collects the child first is a race when the thread is there, so one run would show just
    // one of the two outcomes.
    for (int run = 0; run < 20; ++run) {
        SuProcess su("root", "exit 5");
        su.setEnvironment(fakeEnvironment({}));
        QByteArray pw = password;
        const int status = su.exec(pw.data());
        const QByteArray text = su.failureText();
        // True for a failure that gives the cause in exactly the expected words; the text differs
        // between the two hosts.
        const bool named = su.failure() == StubProcess::ConversationFailed
            && text == (reaper ? QByteArray("su was collected elsewhere in this program; its exit status is unknown")
                               : QByteArray(VeltoSuPrivate::sigchldIgnored));
        lost += named;
        // Two outcomes are right: the command's real status 5 without a failure, or -1 with the
        // cause named. Anything else, such as a 0 made out of a lost status, goes on the list.
        if (!(status == 5 && su.failure() == StubProcess::NoFailure) && !(status == -1 && named)) {
            wrong << QStringLiteral("run %1: %2, failure %3: %4").arg(run).arg(status).arg(su.failure()).arg(QString::fromLocal8Bit(text));
        }
    }
    // Has to come before the join, or the thread would not leave its loop.
    stop = true;
    if (collector.joinable()) {
        collector.join();
    }
    ::sigaction(SIGCHLD, &old, nullptr);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    if (!reaper) {
        // With SIGCHLD ignored there is no race, so all 20 runs must be turned down. With the
        // collecting thread any number from 0 to 20 is fine.
        QCOMPARE(lost, 20);
        QVERIFY2(!QFile::exists(m_dir->filePath(QStringLiteral("args"))), "the super-user command was started");
    }
}

void SuProcessTest::commandNoLineCarries_data()
{
    QTest::addColumn<QByteArray>("command"); // as a line; when empty, printf with a NUL byte in an argument
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("NUL in an argument") << QByteArray() << QByteArray(VeltoSuPrivate::nulInCommand);
    // 8191 ordinary bytes, one byte each on the line, are already too many.
    QTest::newRow("longer than the stub's line") << QByteArray(8191, 'x') << QByteArray("the command is longer than");
    // Each newline takes two bytes on the line.
    QTest::newRow("too long once escaped") << QByteArray(4096, '\n') << QByteArray("the command is longer than");
}

// A command the stub cannot take is refused before the super-user command
// starts, so that no password is asked for nothing.
void SuProcessTest::commandNoLineCarries()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, text);

    SuProcess su("root", command);
    // An empty command marks the row whose command is made of a program and an argument list.
    if (command.isEmpty()) {
        su.setProgram("printf");
        // The length keeps the NUL inside the argument; without it the text would end after "a".
        su.setArguments({QByteArray("a\0b", 3)});
    }
    su.setEnvironment(fakeEnvironment({}));
    // Counts the questions: the refusal has to come before anybody is asked for a password.
    int asked = 0;
    su.setPasswordCallback([&](const QByteArray &) -> const char * {
        ++asked;
        return password.constData();
    });
    QCOMPARE(su.exec(nullptr), -1);
    QCOMPARE(su.failure(), StubProcess::ConversationFailed);
    QVERIFY2(su.failureText().startsWith(text), su.failureText().constData());
    QCOMPARE(asked, 0);
    // The fake writes its record when it starts, so the missing file puts the refusal before that.
    QVERIFY2(!QFile::exists(m_dir->filePath(QStringLiteral("args"))), "the super-user command was started");
}

void SuProcessTest::slowOutputSink_data()
{
    QTest::addColumn<QByteArray>("command"); // DIR stands for the test's folder
    QTest::addColumn<qint64>("bytes");
    // Random bytes can be compared just with a copy that the command keeps. For the zeros the
    // count alone is checked, which spares a file of 1 GB.
    QTest::addColumn<bool>("hashed"); // the command keeps what it wrote in DIR/sent

    // Without output processing the terminal passes the bytes on much faster.
    QTest::newRow("1 GB of zeros") << QByteArray("stty -opost; exec head -c 1000000000 /dev/zero")
                                   << qint64(1000000000) << false;
    // Carries every byte value through the terminal, so any that it changed or swallowed would
    // show in the hash.
    QTest::newRow("every byte value, hashed")
        << QByteArray("stty -opost; head -c 20000000 /dev/urandom | tee DIR/sent") << qint64(20000000) << true;
}

// A sink that takes 64 KiB every 100 ms for two seconds, then all it gets:
// the library keeps nothing of the output meanwhile, and every byte arrives.
void SuProcessTest::slowOutputSink()
{
    QFETCH(QByteArray, command);
    QFETCH(qint64, bytes);
    QFETCH(bool, hashed);

    // Runs as the user of the tests, and quotes the folder's path because it becomes part of a
    // shell command.
    SuProcess su(QFile::encodeName(VeltoUser(VeltoUser::UseEffectiveUID).loginName()),
                 command.replace("DIR", shellQuote(QFile::encodeName(m_dir->path()))));
    su.setEnvironment(fakeEnvironment({"FAKESU_PROMPT="}));
    qint64 got = 0;
    // Starts from the use before the run, and is raised by the samples in the sink.
    qint64 peakKiB = TestUtil::memoryInUseKiB();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QElapsedTimer sinceFirst, sinceSample;
    su.setOutputSink([&](const QByteArray &piece) {
        // The slow phase is counted from the first piece, so the time that the start takes does
        // not shorten it.
        if (!sinceFirst.isValid()) {
            sinceFirst.start();
            sinceSample.start();
        }
        got += piece.size();
        hash.addData(piece);
        if (sinceFirst.elapsed() < 2000) {
            // Sleeps in proportion to the size: 65536 bytes take 100000 µs, 4096 bytes take 6250
            // µs. The ULL keeps the product from overflowing, as 65536 times 100000 is more than
            // 32 bits hold.
            QThread::usleep(piece.size() * 100000ULL / (64 * 1024));
        }
        // Samples at most every 100 ms, as pieces can arrive far more often once the sink is fast.
        if (sinceSample.elapsed() >= 100) {
            peakKiB = qMax(peakKiB, TestUtil::memoryInUseKiB());
            sinceSample.start();
        }
    });
    QCOMPARE(su.exec(nullptr), 0);
    // The sink must have had every byte by the time exec() returns, not some time later.
    QCOMPARE(got, bytes);
    if (hashed) {
        QFile sent(m_dir->filePath(QStringLiteral("sent")));
        QVERIFY(sent.open(QIODevice::ReadOnly));
        QCryptographicHash expected(QCryptographicHash::Sha256);
        // Reads the file through to its end in pieces, so the 20 MB are not held in memory.
        QVERIFY(expected.addData(&sent));
        QCOMPARE(hash.result().toHex(), expected.result().toHex());
    }
    // The limit is 51200 KiB, while the big row sends about 976562 KiB. Keeping the output during
    // the slow phase would go far beyond it, so the command has to be held back.
    QVERIFY2(peakKiB < 50 * 1024, qPrintable(QStringLiteral("%1 KiB at the most").arg(peakKiB)));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(SuProcessTest)
#include "tst_suprocess.moc"
