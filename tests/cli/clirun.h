// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_CLIRUN_H
#define VELTOSU_CLIRUN_H

#include "ptyprocess.h"

#include <QByteArray>
#include <QList>

#include <csignal>

/** What the tests of the veltosu program share. */
namespace CliRun {

struct Result {
    int status = -100;
    QByteArray output;
    int prompts = 0; // the password prompts the program showed
};

// What a prompt gets once every answer is used up.
enum WhenNoAnswer {
    EndTheRun, // SIGTERM to the program
    LeaveItWaiting,
};

/**
 * Reads what the program started in @p p writes on its terminal, to its
 * end, byte for byte as it came, and answers each password prompt (an
 * unfinished last line in the prompt's shape) with the next of
 * @p answers; then collects it.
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
        if (lineStart < answered || !last.startsWith("[veltosu] ") || !last.endsWith(": ")) {
            continue;
        }
        answered = r.output.size();
        ++r.prompts;
        if (answers.isEmpty()) {
            if (whenNone == EndTheRun) {
                ::kill(p.pid(), SIGTERM);
                break;
            }
            continue;
        }
        p.waitSlave();
        p.writeLine(answers.takeFirst(), true);
    }
    r.status = p.waitForChild();
    return r;
}

}

#endif
