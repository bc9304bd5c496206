// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "options.h"

#include "exitstatus.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace Cli {

namespace {

// Keys of the options that have no letter.
enum : int {
    // The keys start at 256, above the value of a letter, so key < 256 tells an option with a
    // letter from one that is only long.
    OptCheck = 256,
    OptKeep,
    OptHost,
    OptStub,
    OptVerbose,
    OptHelpAll,
};

/*
 * Every option, once: the parser, --help and the error messages read this
 * table, and the man page, the README and the shell completions list the
 * same options (a test compares them).
 */
const struct OptionSpec {
    int key; // its letter, or one of the keys above
    const char *name;
    int arg; // no_argument, required_argument or optional_argument
    // Null where arg is no_argument. A row that takes a value needs a name here, since helpText()
    // puts it between angle brackets.
    const char *value; // the value's name in --help
    const char *help;
} optionSpecs[] = {
    {'u', "user", required_argument, "user", "Run as <user> (default: root)."},
    {'c', "command", required_argument, "line", "The command as one shell command line."},
    {'s', "shell", no_argument, nullptr,
     "Run the target user's shell: alone, or with the command given to it."},
    {'i', "login", no_argument, nullptr,
     "Run the target user's shell as a login shell, in that user's home folder: alone, or with the command "
     "given to it."},
    {'p', "priority", required_argument, "priority",
     "Priority from 0 to 100 (50 is normal; above 50 needs root, and the command still runs as the user)."},
    {'r', "realtime", no_argument, nullptr, "Ask for the real-time scheduler."},
    {'n', "non-interactive", no_argument, nullptr,
     "Never ask for a password: when one is needed, say so and exit with 119; otherwise run the command."},
    {OptCheck, "check", no_argument, nullptr, "Only say whether a password is needed; run nothing."},
    {'v', "validate", no_argument, nullptr,
     "Ask for the password unless one is kept, and keep it in the session's credential daemon as --keep does; "
     "run nothing."},
    {OptKeep, "keep", optional_argument, "seconds",
     "Run through the session's credential daemon, which keeps the password for <seconds> (default 300; the "
     "time is given only as --keep=SECONDS): it is asked for only when none is kept."},
    {'k', "forget", no_argument, nullptr,
     "Forget the kept passwords (of --host, if given) first, then run the command if one is given."},
    {'K', "remove", no_argument, nullptr, "Forget the kept passwords (of --host, if given) and run nothing."},
    {OptHost, "host", required_argument, "host", "Run on <host> through ssh, as <user> there."},
    {OptStub, "stub", required_argument, "path",
     "With --host: the stub program's path on the host (default: where this installation keeps it, if it is "
     "there on the host, else veltosu_stub on the host's PATH)."},
    {OptVerbose, "verbose", no_argument, nullptr, "Also show the library's own messages."},
    {'h', "help", no_argument, nullptr, "Show this help and exit."},
    {OptHelpAll, "help-all", no_argument, nullptr, "The same as --help."},
    {'V', "version", no_argument, nullptr, "Show the version and exit."},
};

// Searches the table row by row. Null means that no row has the key, as for the 0 that
// getopt_long() leaves in optopt after a long option it does not know.
const OptionSpec *specOf(int key)
{
    for (const OptionSpec &spec : optionSpecs) {
        if (spec.key == key) {
            return &spec;
        }
    }
    return nullptr;
}

// How the option @p key is named in a message about the word @p given:
// "-u", or "--user" when it was given long.
QByteArray spelling(int key, const char *given)
{
    const OptionSpec *spec = specOf(key);
    if (!spec) {
        return QByteArray(given).split('=').first();
    }
    // The letter comes from the key and not from the word, so a missing value in "-nu" is reported
    // for "-u".
    if (key < 256 && std::strncmp(given, "--", 2) != 0) {
        return QByteArray("-") + char(key);
    }
    // The table's full name is used, so the abbreviation "--us" is reported as "--user".
    return QByteArray("--") + spec->name;
}

// The result is always false, so that parseOptions() can print its message and fail in one return
// statement.
bool usageError(const QByteArray &text)
{
    std::fprintf(stderr, "veltosu: %s (see --help)\n", text.constData());
    return false;
}

// Takes digits only: "60" passes, while "-5", "1.5" and the empty word do not. The word is never
// converted, so its length does not matter.
bool isNumber(const char *word)
{
    if (!*word) {
        return false;
    }
    for (const char *c = word; *c; ++c) {
        // The cast is needed because isdigit() is undefined for a negative char, which a byte
        // above 0x7f can be.
        if (!std::isdigit(uchar(*c))) {
            return false;
        }
    }
    return true;
}

// Appends @p text to @p out, wrapped at 79 columns, each line after the
// first indented by @p indent.
void appendWrapped(QByteArray *out, const QByteArray &text, int column, int indent)
{
    // column is how much of the current line is already filled, and column == indent means that no
    // word stands on it yet. With indent 30 and column 75, a word of 3 bytes still fits (75 + 1 +
    // 3 = 79), and one of 4 starts a new line. A word too long for a whole line is put at the
    // line's start and runs over, since breaking there would only leave an empty line.
    constexpr int width = 79;
    for (const QByteArray &word : text.split(' ')) {
        if (column > indent && column + 1 + word.size() > width) {
            *out += '\n' + QByteArray(indent, ' ');
            column = indent;
        } else if (column > indent) {
            *out += ' ';
            ++column;
        }
        *out += word;
        column += word.size();
    }
    *out += '\n';
}

}

// Builds getopt_long()'s two tables from optionSpecs, then stores each option as it comes. @p out
// should hold the defaults, since fields of options not given are left alone; after false it may
// be partly filled. Whether the options go together is not checked here but in usageIsSound().
bool parseOptions(int argc, char **argv, Options *out)
{
    std::string letters = "+:"; // stop at the first word that is no option; tell a missing value
    std::vector<option> longOptions;
    for (const OptionSpec &spec : optionSpecs) {
        // The table gives "+:u:c:sip:rnvkKhV", where a colon after a letter means that it needs a
        // value. The one optional value belongs to --keep, which has no letter, so the "::" form
        // is not needed.
        if (spec.key < 256) {
            letters += char(spec.key);
            if (spec.arg == required_argument) {
                letters += ':';
            }
        }
        // With a null flag getopt_long() returns the key itself, so "-u" and "--user" reach the
        // same case below.
        longOptions.push_back({spec.name, spec.arg, nullptr, spec.key});
    }
    // The row of zeros ends the list; without it getopt_long() would read past the vector.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    ::opterr = 0;
    ::optind = 1;
    int keepEndsAt = -1; // where the words begin after a bare --keep
    for (;;) {
        // Kept for the error messages, because getopt_long() moves optind on: after a last word
        // "-u" without its value, optind is already past that word.
        const int at = ::optind;
        const int key = ::getopt_long(argc, argv, letters.c_str(), longOptions.data(), nullptr);
        if (key == -1) {
            break;
        }
        switch (key) {
        case 'u':
            out->user = ::optarg;
            break;
        case 'c':
            out->line = ::optarg;
            // A flag of its own, since -c '' also leaves the line empty but still must not be
            // combined with words after the options.
            out->lineGiven = true;
            break;
        case 's':
            out->shell = true;
            break;
        case 'i':
            out->login = true;
            break;
        case 'p': {
            bool ok = false;
            out->priority = QByteArray(::optarg).toInt(&ok);
            // ok is false for an empty value, for one that is no number and for one too large for
            // an int; a number such as -5 converts and fails the range check.
            if (!ok || out->priority < 0 || out->priority > 100) {
                return usageError("the priority must be a number from 0 to 100");
            }
            break;
        }
        case 'r':
            out->realtime = true;
            break;
        case 'n':
            out->nonInteractive = true;
            break;
        case OptCheck:
            out->check = true;
            break;
        case 'v':
            out->validate = true;
            break;
        case OptKeep:
            out->keep = true;
            // getopt_long() takes an optional value only from the same word, after "=". "--keep="
            // gives an empty value, which fails the conversion below, while a bare --keep gives
            // null and leaves keepSeconds as it was.
            if (::optarg) {
                bool ok = false;
                out->keepSeconds = QByteArray(::optarg).toInt(&ok);
                if (!ok || out->keepSeconds <= 0) {
                    return usageError("--keep takes a number of seconds above 0, as --keep=300");
                }
            } else {
                // Compared with optind after the loop. In "--keep 60" both are the index of "60",
                // which is refused; in "--keep -- 60" the "--" has moved optind one further, so
                // "60" is taken as the command.
                keepEndsAt = ::optind;
            }
            break;
        case 'k':
            out->forget = true;
            break;
        case 'K':
            out->remove = true;
            break;
        case OptHost:
            out->host = ::optarg;
            out->hostGiven = true;
            break;
        case OptStub:
            out->stub = ::optarg;
            out->stubGiven = true;
            break;
        case OptVerbose:
            out->verbose = true;
            break;
        case 'h':
        case OptHelpAll:
            // Parsing goes on, so a wrong option after --help is still an error, and the later of
            // --help and --version wins.
            out->info = Options::Help;
            break;
        case 'V':
            out->info = Options::Version;
            break;
        case ':':
            // The ':' that leads the option letters makes getopt_long() return ':' for a missing
            // value, apart from the '?' of other errors, with the option's key in optopt.
            return usageError(spelling(::optopt, argv[at]) + " needs a value");
        default: { // '?'
            const QByteArray word = QByteArray(argv[at]).split('=').first();
            // A word of letters gets here only for a letter that is not in the table. optopt names
            // it, so "-nx" is reported as "-x".
            if (!word.startsWith("--")) {
                return usageError(QByteArray("unknown option -") + char(::optopt));
            }
            // For a value given to a long option that takes none, optopt holds that option's key:
            // "--check=1" gives "--check takes no value". It is 0 when the name is unknown or fits
            // several options.
            if (::optopt != 0) {
                return usageError(spelling(::optopt, argv[at]) + " takes no value");
            }
            return usageError("unknown or ambiguous option " + word);
        }
        }
    }
    // "--keep 60 -- id" is not "keep for 60 seconds": said so before
    // anything is asked or run, rather than running a command "60".
    if (keepEndsAt >= 0 && keepEndsAt == ::optind && ::optind < argc && isNumber(argv[::optind])) {
        const QByteArray seconds(argv[::optind]);
        return usageError("the time of --keep is given as --keep=" + seconds
                          + "; a word after --keep is the command (after --, to run one of that name)");
    }
    // optind is now at the first word of the command, past a "--" if there was one. The rest is
    // taken unread, so options among these words stay the command's own.
    for (int i = ::optind; i < argc; ++i) {
        out->words << QByteArray(argv[i]);
    }
    return true;
}

// Options and exit statuses come from the same tables that the parser and the failure messages
// use, so a new row shows up here by itself.
QByteArray helpText()
{
    QByteArray text =
        "Usage: veltosu [options] [--] command [argument...]\n"
        "       veltosu [options] -c 'shell command line'\n"
        "       veltosu [options] -s | -i [command [argument...]]\n"
        "       veltosu [options] -v | -K | --check\n"
        "\n";
    appendWrapped(&text,
                  "Runs a command as another user (root unless -u says otherwise) through the configured "
                  "super-user command: su, sudo or doas, or on another host through ssh. The password, when one "
                  "is needed, is read from the terminal, asked for as the account whose password it is. Options "
                  "end at the first word of the command.",
                  0, 0);
    text += '\n';
    appendWrapped(&text,
                  "The command's output is shown; it reads our standard input (keys typed at a terminal go to it "
                  "as they are typed, and its terminal echoes them as the command has it set) and sees our "
                  "terminal's size. Ctrl-Z stops the command and veltosu, and fg goes on with both. An interrupt "
                  "or termination signal before the command runs cancels; after that it is passed on to the "
                  "command.",
                  0, 0);
    text += "\nOptions:\n";
    constexpr int helpColumn = 30;
    for (const OptionSpec &spec : optionSpecs) {
        // Both beginnings are 8 characters wide, so the long names line up whether or not there is
        // a letter.
        QByteArray left = spec.key < 256 ? QByteArray("  -") + char(spec.key) + ", --" : QByteArray("      --");
        left += spec.name;
        if (spec.arg == required_argument) {
            left += QByteArray(" <") + spec.value + '>';
        } else if (spec.arg == optional_argument) {
            left += QByteArray("[=<") + spec.value + ">]";
        }
        // At least two spaces must separate the option from its help. "  -p, --priority
        // <priority>" is 27 long and gets 3 spaces; from 29 on, the help would start on a line of
        // its own, at the same column.
        if (left.size() + 2 > helpColumn) {
            text += left + '\n' + QByteArray(helpColumn, ' ');
        } else {
            text += left + QByteArray(helpColumn - left.size(), ' ');
        }
        // The text starts at column 30 and wraps back to it, which leaves 49 columns for the help.
        appendWrapped(&text, spec.help, helpColumn, helpColumn);
    }
    text += '\n';
    appendWrapped(&text,
                  "Exit status: the command's own (128 + the signal when a signal ended it), or when it did not "
                  "run, one of these (veltosu then says why in one line, with the super-user command's own "
                  "words):",
                  0, 0);
    for (const ExitStatus &row : exitStatuses) {
        text += "  " + QByteArray::number(row.status) + "  " + row.meaning + '\n';
    }
    text += "With --check: 0 when no password is needed, 1 when one is.\n";
    return text;
}

}
