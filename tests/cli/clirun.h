// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_CLIRUN_H
#define VELTOSU_CLIRUN_H

#include "ptyprocess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

#include <csignal>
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

/**
 * Reads what the program started in @p p writes on its terminal, to its
 * end, byte for byte as it came, and answers each password prompt (an
 * unfinished last line in the prompt's shape) and each question about a
 * host key with the next of @p answers; then collects it.
 */
inline Result converse(VeltoSu::PtyProcess &p, QList<QByteArray> answers, WhenNoAnswer whenNone)
{
    Result r;
    int answered = 0; // the output up to here has had its prompt answered
    for (;;) {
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

}

#endif
