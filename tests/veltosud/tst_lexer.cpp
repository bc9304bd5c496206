// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "lexer.h"
#include "veltosuclient.h"

#include <QTest>

using VeltoSu::VeltosuClient;

namespace {

// One token as the test expects it: its code and, for text tokens, its text.
struct Token {
    // A Lexer::Tok_ value, or the character's own code, as with '\n'.
    int code;
    QByteArray text;

    // The text counts for Tok_none too, so a row can pin down what a broken-off string had read so
    // far.
    bool operator==(const Token &o) const { return code == o.code && text == o.text; }
};

// The text is shown in hex because rows hold NUL, control and high bytes: PING is followed by
// 50494e47 after its code and a colon.
QString describe(const QList<Token> &tokens)
{
    QStringList parts;
    for (const Token &t : tokens) {
        parts << QStringLiteral("%1:%2").arg(t.code).arg(QString::fromLatin1(t.text.toHex()));
    }
    return parts.join(QLatin1Char(' '));
}

// Lexes @p input until Tok_none (at most 64 tokens).
QList<Token> lexAll(const QByteArray &input)
{
    Lexer lexer(input);
    QList<Token> out;
    // The cap ends the loop even if the lexer never reports the end. The list then lacks the
    // closing Tok_none that the rows expect, so the test fails instead of hanging.
    for (int i = 0; i < 64; ++i) {
        const int code = lexer.lex();
        out.append({code, lexer.lval()});
        if (code == Lexer::Tok_none) {
            break;
        }
    }
    return out;
}

}

// Lets QTest keep a token list in a data column and QFETCH take it out. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(QList<Token>)

class LexerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest pairs a test with its rows by the _data suffix, so the two names must change together.
    void tokens_data();
    void tokens();
    void keywords_data();
    void keywords();
    void quotingRoundTrip_data();
    void quotingRoundTrip();
    void quotedFormLength();
    void previousTokenOverwritten();
    void callerInputUntouched();
};

void LexerTest::tokens_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<Token>>("expected");

    // A newline is returned as its own character code, with empty text.
    const int nl = '\n';
    const Token none{Lexer::Tok_none, ""};
    auto str = [](const QByteArray &t) { return Token{Lexer::Tok_str, t}; };
    auto num = [](const QByteArray &t) { return Token{Lexer::Tok_num, t}; };

    QTest::newRow("empty input") << QByteArray() << QList<Token>{none};
    QTest::newRow("two newlines") << QByteArray("\n\n") << QList<Token>{{nl, ""}, {nl, ""}, none};
    QTest::newRow("PING newline") << QByteArray("PING\n") << QList<Token>{{Lexer::Tok_ping, "PING"}, {nl, ""}, none};
    // Once a space has started the skipping, reaching the end of input gives an empty Tok_str;
    // Tok_none comes only from the next call.
    QTest::newRow("PING space newline: the space skipping swallows the newline")
        << QByteArray("PING \n") << QList<Token>{{Lexer::Tok_ping, "PING"}, str(""), none};
    QTest::newRow("a single space") << QByteArray(" ") << QList<Token>{str(""), none};
    // A carriage return ends the word but starts no token. It gives Tok_none, where lexAll stops,
    // so the newline behind it is not seen.
    QTest::newRow("carriage return before newline")
        << QByteArray("PING\r\n") << QList<Token>{{Lexer::Tok_ping, "PING"}, none};
    // A tab straight after a word is refused like the carriage return; the next row shows that it
    // is skipped once a space came first.
    QTest::newRow("token starting with a tab")
        << QByteArray("EXEC\t\"x\"") << QList<Token>{{Lexer::Tok_exec, "EXEC"}, none};
    QTest::newRow("space then tab is skipped")
        << QByteArray("EXEC \t\"x\"") << QList<Token>{{Lexer::Tok_exec, "EXEC"}, str("x"), none};
    QTest::newRow("PRIO 50") << QByteArray("PRIO 50\n")
                             << QList<Token>{{Lexer::Tok_prio, "PRIO"}, num("50"), {nl, ""}, none};
    // A number ends at the first byte that is not a digit, with no separator needed.
    QTest::newRow("number then word") << QByteArray("12ab") << QList<Token>{num("12"), str("ab"), none};
    QTest::newRow("sign makes a word") << QByteArray("-12") << QList<Token>{str("-12"), none};
    QTest::newRow("lower-case keyword") << QByteArray("exec") << QList<Token>{str("exec"), none};
    QTest::newRow("keyword with a letter more") << QByteArray("EXECX") << QList<Token>{str("EXECX"), none};
    QTest::newRow("quotes inside a word") << QByteArray("ab\"c\"") << QList<Token>{str("ab\"c\""), none};
    // The failure is Tok_none itself, carrying the partial text, so the list has one entry and not
    // a string followed by none.
    QTest::newRow("unterminated string keeps what it read")
        << QByteArray("\"abc") << QList<Token>{{Lexer::Tok_none, "abc"}};
    QTest::newRow("escaped 0x40 is NUL") << QByteArray("\"\\^@\"") << QList<Token>{str(QByteArray(1, '\0')), none};
    // The byte after the caret is lowered by 0x40: 'a' is 0x61, which gives 0x21, the exclamation
    // mark.
    QTest::newRow("caret a is 0x21") << QByteArray("\"\\^a\"") << QList<Token>{str("!"), none};
    QTest::newRow("backslash n is the letter n") << QByteArray("\"\\n\"") << QList<Token>{str("n"), none};
    QTest::newRow("raw tab in a string") << QByteArray("\"a\tb\"") << QList<Token>{{Lexer::Tok_none, "a"}};
    // The quote is 0x22, below 0x40, so it cannot follow a caret: the string is refused and not
    // closed there.
    QTest::newRow("caret then quote") << QByteArray("\"\\^\"\"") << QList<Token>{none};
    QTest::newRow("raw DEL") << QByteArray("\"\x7f\"") << QList<Token>{none};
    QTest::newRow("DEL after backslash") << QByteArray("\"\\\x7f\"") << QList<Token>{none};
    QTest::newRow("DEL after caret") << QByteArray("\"\\^\x7f\"") << QList<Token>{none};
    // 0xBF less 0x40 is 0x7F. The check is on the byte as written, so DEL gets through in this
    // form though the three rows above refuse it raw.
    QTest::newRow("caret 0xBF is DEL") << QByteArray("\"\\^\xbf\"") << QList<Token>{str("\x7f"), none};
    QTest::newRow("high bytes are word bytes") << QByteArray("\xff\x80") << QList<Token>{str("\xff\x80"), none};
    QTest::newRow("newline inside a string") << QByteArray("\"a\nb\"") << QList<Token>{{Lexer::Tok_none, "a"}};
    QTest::newRow("end of input after the keyword stays Tok_none")
        << QByteArray("STOP") << QList<Token>{{Lexer::Tok_stop, "STOP"}, none};
    QTest::newRow("EXEC line with inner quotes")
        << QByteArray("EXEC \"bash -c \\\"ls -la\\\"\" \"testuser\"\n")
        << QList<Token>{{Lexer::Tok_exec, "EXEC"}, str("bash -c \"ls -la\""), str("testuser"), {nl, ""}, none};
}

void LexerTest::tokens()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<Token>, expected);
    const QList<Token> got = lexAll(input);
    // Both lists go into the message in describe's form, so a failing row can be compared byte by
    // byte.
    QVERIFY2(got == expected, qPrintable(QStringLiteral("got %1, want %2").arg(describe(got), describe(expected))));
}

void LexerTest::keywords_data()
{
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<int>("token");

    QTest::newRow("EXEC") << QByteArray("EXEC") << int(Lexer::Tok_exec);
    QTest::newRow("PASS") << QByteArray("PASS") << int(Lexer::Tok_pass);
    QTest::newRow("DEL") << QByteArray("DEL") << int(Lexer::Tok_delCmd);
    QTest::newRow("PING") << QByteArray("PING") << int(Lexer::Tok_ping);
    QTest::newRow("STOP") << QByteArray("STOP") << int(Lexer::Tok_stop);
    QTest::newRow("SET") << QByteArray("SET") << int(Lexer::Tok_set);
    QTest::newRow("GET") << QByteArray("GET") << int(Lexer::Tok_get);
    // DELV, DELG and DELS begin with another keyword, DEL, so these rows also show that the whole
    // word is matched.
    QTest::newRow("DELV") << QByteArray("DELV") << int(Lexer::Tok_delVar);
    QTest::newRow("DELG") << QByteArray("DELG") << int(Lexer::Tok_delGroup);
    QTest::newRow("HOST") << QByteArray("HOST") << int(Lexer::Tok_host);
    QTest::newRow("PRIO") << QByteArray("PRIO") << int(Lexer::Tok_prio);
    QTest::newRow("SCHD") << QByteArray("SCHD") << int(Lexer::Tok_sched);
    QTest::newRow("GETK") << QByteArray("GETK") << int(Lexer::Tok_getKeys);
    QTest::newRow("CHKG") << QByteArray("CHKG") << int(Lexer::Tok_chkGroup);
    QTest::newRow("DELS") << QByteArray("DELS") << int(Lexer::Tok_delSpecialKey);
    QTest::newRow("EXIT") << QByteArray("EXIT") << int(Lexer::Tok_exit);
    QTest::newRow("quoted keyword is a string") << QByteArray("\"PING\"") << int(Lexer::Tok_str);
    QTest::newRow("prefix of a keyword") << QByteArray("PIN") << int(Lexer::Tok_str);
}

void LexerTest::keywords()
{
    QFETCH(QByteArray, word);
    QFETCH(int, token);
    // The newline ends the word, and the second lex() checks that reading the word did not swallow
    // it.
    Lexer lexer(word + '\n');
    QCOMPARE(lexer.lex(), token);
    QCOMPARE(lexer.lex(), int('\n'));
}

void LexerTest::quotingRoundTrip_data()
{
    QTest::addColumn<QByteArray>("value");

    for (int b = 0; b < 256; ++b) {
        if (b == 0x7f) {
            continue; // the writer copies it raw and the reader refuses it
        }
        // The letters on both sides would show a byte that is lost or that changes how its
        // neighbour is read.
        QTest::addRow("byte 0x%02x", b) << QByteArray("a") + char(b) + QByteArray("b");
    }
    QByteArray controls;
    for (int b = 0; b < 0x20; ++b) {
        controls += char(b);
    }
    QTest::newRow("all control bytes") << controls;
    QTest::newRow("quote and backslash") << QByteArray("a\"b\\c");
    // The quoted form is just two quotes, which must read as a Tok_str with empty text and not as
    // the end of input.
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("high bytes") << QByteArray("\xff\x80");
}

void LexerTest::quotingRoundTrip()
{
    QFETCH(QByteArray, value);
    const QByteArray quoted = VeltosuClient::escape(value);
    Lexer lexer(quoted);
    QCOMPARE(lexer.lex(), int(Lexer::Tok_str));
    QCOMPARE(lexer.lval(), value);
    // Nothing may be left over: the closing quote that escape() wrote is the one the lexer stopped
    // at.
    QCOMPARE(lexer.lex(), int(Lexer::Tok_none));
}

void LexerTest::quotedFormLength()
{
    QCOMPARE(VeltosuClient::escape(QByteArray("a\"b\\c")), QByteArray("\"a\\\"b\\\\c\""));
    // Control bytes are raised by 0x40: tab 0x09 becomes I, newline 0x0A becomes J, and 0x1C
    // becomes 0x5C, a backslash that is not doubled after the caret.
    QCOMPARE(VeltosuClient::escape(QByteArray("\t\n\x1c")), QByteArray("\"\\^I\\^J\\^\\\""));
    // Built by length, since a string literal would end at the NUL.
    QCOMPARE(VeltosuClient::escape(QByteArray(1, '\0')), QByteArray("\"\\^@\""));
    QCOMPARE(VeltosuClient::escape(QByteArray("\x7f\xff")), QByteArray("\"\x7f\xff\""));
}

// A token's text must not linger in the lexer's buffer once the next token is read, as it may be a
// password.
void LexerTest::previousTokenOverwritten()
{
    Lexer lexer("SECRETWORD a");
    QCOMPARE(lexer.lex(), int(Lexer::Tok_str));
    const char *buffer = lexer.lval().constData(); // not copied: the lexer's own buffer
    QCOMPARE(lexer.lex(), int(Lexer::Tok_str));
    QCOMPARE(lexer.lval(), QByteArray("a"));
    QCOMPARE(lexer.lval().constData(), buffer);
    // SECRETWORD has ten letters. The new token "a" and its closing NUL take the first two places,
    // and the eight left over must hold x.
    QCOMPARE(QByteArray(buffer + 2, 8), QByteArray("xxxxxxxx"));
}

void LexerTest::callerInputUntouched()
{
    const QByteArray input("SET \"k\" \"secret\" 0 \"g\"\n");
    // A deep copy: a plain assignment would share the data with input, and an overwrite in place
    // would change both and go unnoticed.
    const QByteArray copy(input.constData(), input.size());
    {
        // The lexer is destroyed before the comparison, so what its destructor does to the buffer
        // is covered too.
        Lexer lexer(input);
        while (lexer.lex() != Lexer::Tok_none) {
        }
    }
    QCOMPARE(input, copy);
}

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(LexerTest)
#include "tst_lexer.moc"
