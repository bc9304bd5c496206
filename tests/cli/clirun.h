// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_CLIRUN_H
#define VELTOSU_CLIRUN_H

#include "ptyprocess.h"
#include "testutil.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <termios.h>
#include <unistd.h>

/** What the tests of the veltosu program share. */
namespace CliRun {

struct Result {
    int status = -100;
    QByteArray output;
    int prompts = 0; // the password prompts (and questions) the program showed
    QList<QByteArray> shown; // each as it stood on the terminal
};

// How the program asks about a host key, as ssh does, and asks again.
const QByteArray hostKeyQuestion = "(yes/no/[fingerprint])? ";
const QByteArray hostKeyAgain = "Please type 'yes', 'no' or the fingerprint: ";

/**
 * Waits until the program on @p p has switched its terminal's echo off to
 * read a password, at most @p ms: an answer it reads with echo on (a
 * one-time code shown as typed, a host key's yes or no) never sees that.
 */
inline void waitForEchoOff(VeltoSu::PtyProcess &p, int ms = 500)
{
    QElapsedTimer t;
    t.start();
    struct termios tio;
    while (t.elapsed() < ms && ::tcgetattr(p.fd(), &tio) == 0 && (tio.c_lflag & ECHO)) {
        ::usleep(5000);
    }
}

// What a prompt gets once every answer is used up.
enum WhenNoAnswer {
    EndTheRun, // SIGTERM to the program
    LeaveItWaiting,
};

// How long a program may say nothing before the conversation gives up on it.
constexpr int silenceMs = 120000;

/**
 * Reads what the program started in @p p writes on its terminal, to its
 * end, byte for byte as it came, and answers each password prompt (an
 * unfinished last line in the prompt's shape) and each question about a
 * host key with the next of @p answers; then collects it. A program that
 * says nothing for silenceMs is ended, and the output says so: a test then
 * fails with what was on the terminal, not at its time limit.
 */
inline Result converse(VeltoSu::PtyProcess &p, QList<QByteArray> answers, WhenNoAnswer whenNone)
{
    Result r;
    int answered = 0; // the output up to here has had its prompt answered
    for (;;) {
        if (VeltoSu::PtyProcess::waitMS(p.fd(), silenceMs) == 0) {
            r.output += "\n[the program said nothing for " + QByteArray::number(silenceMs / 1000) + " s]\n";
            ::kill(p.pid(), SIGTERM);
            if (VeltoSu::PtyProcess::waitMS(p.fd(), 10000) == 0) {
                ::kill(p.pid(), SIGKILL);
            }
            while (!p.readAll(true).isEmpty()) {
            }
            break;
        }
        const QByteArray chunk = p.readAll(true);
        if (chunk.isEmpty()) {
            break;
        }
        r.output += chunk;
        const int lineStart = r.output.lastIndexOf('\n') + 1;
        const QByteArray last = r.output.mid(lineStart);
        const bool prompt = last.startsWith("[veltosu] ") && last.endsWith(": ");
        if (lineStart < answered || !(prompt || last.endsWith(hostKeyQuestion) || last == hostKeyAgain)) {
            continue;
        }
        answered = r.output.size();
        ++r.prompts;
        r.shown << last;
        if (answers.isEmpty()) {
            if (whenNone == EndTheRun) {
                ::kill(p.pid(), SIGTERM);
                break;
            }
            continue;
        }
        waitForEchoOff(p);
        p.writeLine(answers.takeFirst(), true);
    }
    r.status = p.waitForChild();
    return r;
}

// Polls @p done every 10 ms until it holds or 5 s have passed.
inline bool waitFor(const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 5000) {
            return false;
        }
        ::usleep(10000);
    }
    return true;
}

/*
 * Reads what the program on @p p writes until @p marker has come after the
 * first @p after (true) or 10 s have passed or the output ended (false);
 * everything read goes to @p output.
 */
inline bool readUntilAfter(VeltoSu::PtyProcess &p, const QByteArray &after, const QByteArray &marker,
                           QByteArray *output)
{
    QElapsedTimer t;
    t.start();
    const auto found = [&] {
        const int at = output->indexOf(after);
        return at >= 0 && output->indexOf(marker, at + after.size()) >= 0;
    };
    while (!found()) {
        const int left = int(10000 - t.elapsed());
        if (left <= 0 || VeltoSu::PtyProcess::waitMS(p.fd(), left) <= 0) {
            return false;
        }
        const QByteArray chunk = p.readAll(false);
        if (chunk.isEmpty()) {
            return false;
        }
        *output += chunk;
    }
    return true;
}

inline bool readUntil(VeltoSu::PtyProcess &p, const QByteArray &marker, QByteArray *output)
{
    return readUntilAfter(p, QByteArray(), marker, output);
}

// Everything the program on @p p writes to its end, after @p output.
inline void readToEnd(VeltoSu::PtyProcess &p, QByteArray *output)
{
    for (QByteArray chunk = p.readAll(true); !chunk.isEmpty(); chunk = p.readAll(true)) {
        *output += chunk;
    }
}

// Waits for veltosu's password prompt and answers it with @p password.
inline void answerPrompt(VeltoSu::PtyProcess &p, const QByteArray &password, QByteArray *output)
{
    QVERIFY2(readUntil(p, "[veltosu] ", output), output->constData());
    QCOMPARE(p.waitSlave(), 0);
    p.writeLine(password, true);
}

/*
 * Reads the first line of veltosu started on @p p, its password prompt,
 * into @p prompt, types Ctrl-C and checks that the run is cancelled (118,
 * nothing run) and the terminal echoes again.
 */
inline void interruptAtThePrompt(VeltoSu::PtyProcess &p, QByteArray *prompt)
{
    *prompt = p.readLine(true);
    QVERIFY2(prompt->startsWith("[veltosu] "), prompt->constData());
    QCOMPARE(p.waitSlave(), 0);
    p.writeLine("\x03", false);
    QByteArray output;
    readToEnd(p, &output);
    QCOMPARE(p.waitForChild(), 118);
    QVERIFY2(output.contains("veltosu: cancelled"), output.constData());
    QVERIFY2(!output.contains("ran"), output.constData());
    struct termios tio;
    QVERIFY(::tcgetattr(p.fd(), &tio) == 0);
    QVERIFY2(tio.c_lflag & ECHO, "echo stayed off");
}

/*
 * In an interactive bash on a terminal, with @p env: runs the veltosu
 * command line @p cli (to which a command is added), answers its password
 * prompt with @p password and types Ctrl-Z while the command runs. When
 * @p stops, that stops the command and veltosu, the shell has its terminal
 * as it was, and fg goes on with both; else nothing stops. Either way the
 * command then reads a typed line, which its terminal echoes, and ends with
 * its own status, and the terminal is as it was before.
 */
inline void suspendAndResume(const QByteArray &cli, const QList<QByteArray> &env, const QByteArray &password,
                             bool stops)
{
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty()) {
        QSKIP("needs bash for a shell with job control");
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    VeltoSu::PtyProcess shell;
    shell.setEnvironment(env + QList<QByteArray>{"PS1=$ ", "HISTFILE=/dev/null"});
    QVERIFY(shell.exec("bash", {"--norc", "--noprofile", "-i"}) == 0);
    const auto say = [&](const QByteArray &line) { shell.writeLine(line, true); };
    QByteArray output;
    say("cd " + QFile::encodeName(dir.path()) + " && stty -a >before");
    // What the command says is computed, so that the echo of the line
    // typed here does not look like it.
    say(cli + " -c 'echo pid=$(($$+0)) ready$((1+1)); head -n 1 >typed; sleep 0.3; echo done$((2+2)); exit 4'");
    answerPrompt(shell, password, &output);
    if (QTest::currentTestFailed()) {
        return;
    }
    QVERIFY2(readUntil(shell, " ready2", &output), output.constData());
    const int at = output.lastIndexOf("pid=");
    const pid_t command = output.mid(at + 4, output.indexOf(' ', at) - at - 4).toInt();
    QVERIFY(command > 0);

    shell.writeLine("\x1a", false); // Ctrl-Z
    if (stops) {
        QVERIFY2(readUntil(shell, "Stopped", &output), output.constData());
        QVERIFY2(waitFor([command] { return TestUtil::processState(command) == 'T'; }), "the command was not stopped");
        say("stty -a >during; fg");
        QVERIFY2(readUntil(shell, "; fg\n", &output), output.constData());
        QVERIFY2(waitFor([command] { return TestUtil::processState(command) != 'T'; }), "the command stayed stopped");
    }
    say("first line");
    QVERIFY2(readUntil(shell, "done4", &output), output.constData());
    QVERIFY2(stops || !output.contains("Stopped"), output.constData());
    QVERIFY2(output.contains("first line"), "the typed line was not echoed"); // head writes to a file
    // Keys typed before veltosu has ended would be the command's: the
    // shell's prompt comes first.
    QVERIFY2(readUntilAfter(shell, "done4", "$ ", &output), output.constData());
    say("echo status=$?; stty -a >after; cat typed; cmp before after && echo sa''me");
    QVERIFY2(readUntil(shell, "same", &output), output.constData());
    QVERIFY2(output.contains("status=4"), output.constData());
    QVERIFY2(output.contains("first line\n"), "the typed line did not reach the command");
    if (stops) {
        QFile before(dir.filePath(QStringLiteral("before"))), during(dir.filePath(QStringLiteral("during")));
        QVERIFY(before.open(QIODevice::ReadOnly) && during.open(QIODevice::ReadOnly));
        QCOMPARE(during.readAll(), before.readAll()); // the shell's terminal while stopped
    }
    say("exit");
    while (!shell.readLine(true).isNull()) {
    }
    shell.waitForChild();
}

}

#endif
