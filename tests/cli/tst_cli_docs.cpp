// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// What veltosu says of itself, held to its one status table and its
// options: --help, the README, veltosu(1) and the shell completions.

#include "exitstatus.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

// Checks that what the program documents agrees with what it does. Helpers run the built program
// or read files from the source tree, and parse the exit status lists and option names out of the
// text. The test slots then compare those results with the compiled table in Cli::exitStatuses,
// with each other and with the completion scripts. The last test runs the bash completion in a
// real bash and looks at its replies. Helpers report failure only as empty results, so the slots
// must insist on content before trusting a comparison.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

using Rows = QList<QPair<int, QByteArray>>;

// A file that cannot be opened reads as empty. The caller then finds no rows or no option names in
// it, and its test fails there.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray help(const QString &option)
{
    QProcess p;
    p.start(QStringLiteral(CLI_PATH), {option});
    p.waitForFinished();
    return p.readAllStandardOutput();
}

// The table as the program has it.
Rows tableRows()
{
    Rows rows;
    for (const Cli::ExitStatus &row : Cli::exitStatuses) {
        rows << qMakePair(row.status, QByteArray(row.meaning));
    }
    return rows;
}

// "  127  super-user command not found" in the exit status part of --help.
Rows helpRows()
{
    Rows rows;
    const QByteArray text = help(QStringLiteral("--help"));
    // The cut comes first so that a numbered line earlier in the help text cannot pass for a
    // status row.
    const QByteArray part = text.mid(text.indexOf("Exit status"));
    const QRegularExpression row(QStringLiteral("^  (\\d+)  (.+)$"), QRegularExpression::MultilineOption);
    for (auto m = row.globalMatch(QString::fromUtf8(part)); m.hasNext();) {
        const auto match = m.next();
        rows << qMakePair(match.captured(1).toInt(), match.captured(2).toUtf8());
    }
    return rows;
}

// "| 127 | super-user command not found |" in the README.
Rows readmeRows()
{
    Rows rows;
    // Only rows whose first cell is a number match, which leaves out the header and the dashed
    // separator. Any other two-column table in the README that starts with a number would be
    // picked up too.
    const QRegularExpression row(QStringLiteral("^\\| (\\d+) \\| (.+) \\|$"), QRegularExpression::MultilineOption);
    for (auto m = row.globalMatch(QString::fromUtf8(readFile(QStringLiteral(SOURCE_DIR "/README.md"))));
         m.hasNext();) {
        const auto match = m.next();
        rows << qMakePair(match.captured(1).toInt(), match.captured(2).toUtf8());
    }
    return rows;
}

// ".TP", ".B 127", then the text up to the next request, under EXIT STATUS.
Rows manRows()
{
    Rows rows;
    const QByteArray page = readFile(QStringLiteral(SOURCE_DIR "/docs/man/veltosu.1"));
    const int from = page.indexOf(".SH EXIT STATUS");
    const QList<QByteArray> lines = page.mid(from, page.indexOf("\n.SH ", from + 1) - from).split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Bold text counts as a status only straight after .TP. The test for i == 0 keeps
        // lines.at(i - 1) within the list.
        if (!lines.at(i).startsWith(".B ") || i == 0 || lines.at(i - 1) != ".TP") {
            continue;
        }
        QList<QByteArray> text;
        // A meaning may be wrapped over several source lines. They are joined with single spaces,
        // so the wrapping does not affect the comparison.
        for (int j = i + 1; j < lines.size() && !lines.at(j).startsWith('.'); ++j) {
            text << lines.at(j);
        }
        // mid(3) drops ".B ", so ".B 127" gives 127. The page writes a hyphen as "\-", which is
        // turned back to match the program's wording.
        rows << qMakePair(lines.at(i).mid(3).toInt(), text.join(' ').replace("\\-", "-"));
    }
    return rows;
}

// The long options that --help lists.
QSet<QByteArray> helpOptions()
{
    QSet<QByteArray> names;
    // The four spaces stand where "-x, " would be for an option with no short form. The capture
    // ends at the first character that is not a small letter or hyphen, so "--keep=" yields
    // "keep".
    const QRegularExpression option(QStringLiteral("^  (?:-[a-zA-Z], |    )--([a-z][a-z-]*)"),
                                    QRegularExpression::MultilineOption);
    for (auto m = option.globalMatch(QString::fromUtf8(help(QStringLiteral("--help")))); m.hasNext();) {
        names << m.next().captured(1).toUtf8();
    }
    return names;
}

}

class CliDocsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusTable_data();
    void statusTable();
    void completionsKnowEveryOption_data();
    void completionsKnowEveryOption();
    void helpAllIsHelp();
    void bashCompletes_data();
    void bashCompletes();
};

void CliDocsTest::statusTable_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::newRow("--help") << helpRows();
    QTest::newRow("README") << readmeRows();
    QTest::newRow("veltosu(1)") << manRows();
}

// Every place shows the program's own table: the same statuses, in the same
// order, in the same words.
void CliDocsTest::statusTable()
{
    QFETCH(Rows, rows);
    const Rows table = tableRows();
    // Without this, an empty table would equal a document in which no rows were found.
    QVERIFY(!table.isEmpty());
    QCOMPARE(rows, table);
}

void CliDocsTest::completionsKnowEveryOption_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::newRow("bash") << readFile(QStringLiteral(SOURCE_DIR "/src/cli/completion/veltosu.bash"));
    QTest::newRow("zsh") << readFile(QStringLiteral(SOURCE_DIR "/src/cli/completion/_veltosu"));
}

void CliDocsTest::completionsKnowEveryOption()
{
    QFETCH(QByteArray, script);
    const QSet<QByteArray> options = helpOptions();
    // If the program did not run, the set would be empty and the loop below would check nothing.
    QVERIFY2(options.size() > 10, "--help lists no options");
    for (const QByteArray &name : options) {
        // The lookahead demands the whole name: "--help-all" in the script does not count as
        // "--help".
        const QRegularExpression named(QStringLiteral("--%1(?![a-z-])").arg(QString::fromUtf8(name)));
        QVERIFY2(named.match(QString::fromUtf8(script)).hasMatch(), ("--" + name + " is not completed").constData());
    }
    // And no option that veltosu does not have.
    const QRegularExpression any(QStringLiteral("--([a-z][a-z-]*[a-z])"));
    for (auto m = any.globalMatch(QString::fromUtf8(script)); m.hasNext();) {
        const QByteArray name = m.next().captured(1).toUtf8();
        QVERIFY2(options.contains(name), ("--" + name + " is completed but unknown").constData());
    }
}

// --help-all shows veltosu's options only, none of Qt's own.
void CliDocsTest::helpAllIsHelp()
{
    const QByteArray all = help(QStringLiteral("--help-all"));
    QCOMPARE(all, help(QStringLiteral("--help")));
    // Equality alone would also hold if both outputs listed Qt's options.
    QVERIFY(!all.contains("qmljsdebugger"));
}

void CliDocsTest::bashCompletes_data()
{
    QTest::addColumn<QList<QByteArray>>("words"); // the last is the one completed
    // An empty value in either of these columns turns that check off for the row.
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<QByteArray>("notOffered");

    QTest::newRow("an option") << QList<QByteArray>{"veltosu", "--ke"} << QByteArray("--keep=") << QByteArray();
    QTest::newRow("a user") << QList<QByteArray>{"veltosu", "-u", "roo"} << QByteArray("root") << QByteArray();
    QTest::newRow("a command") << QList<QByteArray>{"veltosu", "-u", "root", "printen"} << QByteArray("printenv")
                               << QByteArray();
    // From the command's first word on, its own completion: not veltosu's options.
    QTest::newRow("the command's options") << QList<QByteArray>{"veltosu", "ls", "--ke"} << QByteArray()
                                           << QByteArray("--keep");
}

void CliDocsTest::bashCompletes()
{
    QFETCH(QList<QByteArray>, words);
    QFETCH(QByteArray, offered);
    QFETCH(QByteArray, notOffered);

    const QString framework = QStringLiteral("/usr/share/bash-completion/bash_completion");
    if (!QFile::exists(framework)) {
        QSKIP("needs bash-completion (the Debian package) for the completion functions it builds on");
    }
    // This sets up by hand what bash provides when Tab is pressed. $1 is the completion script,
    // and after the shift the remaining arguments are the words typed. For "veltosu -u roo",
    // COMP_CWORD is 2 and COMP_POINT is 14, the end of the line. The function gets the command,
    // the current word and the one before it, here "veltosu", "roo" and "-u".
    const QByteArray script = "source " + QFile::encodeName(framework) + " 2>/dev/null; source \"$1\"; shift;"
                              " COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"$*\";"
                              " COMP_POINT=${#COMP_LINE}; _veltosu veltosu \"${COMP_WORDS[COMP_CWORD]}\""
                              " \"${COMP_WORDS[COMP_CWORD-1]}\" 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // With -c, the first argument after the script becomes $0, so "bash" fills that place and the
    // path lands in $1.
    QStringList args{QStringLiteral("-c"), QString::fromUtf8(script), QStringLiteral("bash"),
                     QStringLiteral(SOURCE_DIR "/src/cli/completion/veltosu.bash")};
    for (const QByteArray &word : words) {
        args << QString::fromUtf8(word);
    }
    QProcess bash;
    bash.start(QStringLiteral("bash"), args);
    QVERIFY(bash.waitForFinished());
    // The replies come one to a line, so contains() needs a whole reply to match, while the check
    // below rejects any reply that merely begins with the unwanted text.
    const QList<QByteArray> replies = bash.readAllStandardOutput().split('\n');
    if (!offered.isEmpty()) {
        QVERIFY2(replies.contains(offered), replies.join(' ').constData());
    }
    if (!notOffered.isEmpty()) {
        for (const QByteArray &reply : replies) {
            QVERIFY2(!reply.startsWith(notOffered), replies.join(' ').constData());
        }
    }
}

QTEST_GUILESS_MAIN(CliDocsTest)
#include "tst_cli_docs.moc"
