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
 * end, and answers each password prompt with the next of @p answers; then
 * collects it.
 */
inline Result converse(VeltoSu::PtyProcess &p, QList<QByteArray> answers, WhenNoAnswer whenNone)
{
    Result r;
    for (;;) {
        const QByteArray line = p.readLine(true);
        if (line.isNull()) {
            break;
        }
        r.output += line + '\n';
        if (line.startsWith("[veltosu] ") && line.endsWith(": ")) {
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
    }
    r.status = p.waitForChild();
    return r;
}

}

#endif
