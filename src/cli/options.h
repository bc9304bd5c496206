// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_CLI_OPTIONS_H
#define VELTOSU_CLI_OPTIONS_H

#include <QByteArray>
#include <QList>

namespace Cli {

// How long --keep and -v keep a password when no time is given, in seconds.
constexpr int defaultKeepSeconds = 300;

/** What the command line asks for. */
struct Options {
    enum Info {
        Run, // no --help or --version
        Help,
        Version,
    };

    Info info = Run;
    QByteArray user = "root";
    QByteArray line; // -c
    bool lineGiven = false;
    QList<QByteArray> words; // the command and its arguments
    int priority = 50;
    bool realtime = false;
    bool shell = false; // -s
    bool login = false; // -i
    bool nonInteractive = false; // -n
    bool check = false; // --check
    bool validate = false; // -v
    bool keep = false;
    int keepSeconds = defaultKeepSeconds;
    bool forget = false; // -k
    bool remove = false; // -K
    bool hostGiven = false;
    QByteArray host;
    bool stubGiven = false;
    QByteArray stub; // the stub's path on the host
    bool verbose = false;
};

/*
 * Reads the options of @p argv into @p out. They end at the first word
 * that is not one (the command's name) or at "--". Returns false after one
 * line on standard error that says what is wrong.
 */
bool parseOptions(int argc, char **argv, Options *out);

// The text of --help.
QByteArray helpText();

}

#endif
