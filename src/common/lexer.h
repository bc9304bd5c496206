// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_LEXER_H
#define VELTOSU_COMMON_LEXER_H

#include <QByteArray>

/** Joins the keys of one group in a GETK reply; a key may not contain it. */
constexpr char keySeparator = '\007';

/**
 * Splits the command lines that clients send to the daemon into tokens:
 * keywords, words, quoted strings, numbers and line ends.
 *
 * The lexer works on bytes and knows no encoding. It keeps its own copy of
 * the text and never leaves a token behind in memory that it frees or
 * reuses: the previous token is overwritten with the letter x at the start
 * of each lex() call, and both buffers are overwritten on destruction.
 */
class Lexer
{
public:
    enum Tokens : unsigned int {
        Tok_none = 0, ///< end of input, or malformed input
        Tok_exec = 256, ///< "EXEC"
        Tok_pass, ///< "PASS"
        Tok_delCmd, ///< "DEL"
        Tok_ping, ///< "PING"
        Tok_str, ///< a word that is no keyword, or a quoted string
        Tok_num, ///< a run of decimal digits
        Tok_stop, ///< "STOP"
        Tok_set, ///< "SET"
        Tok_get, ///< "GET"
        Tok_delVar, ///< "DELV"
        Tok_delGroup, ///< "DELG"
        Tok_host, ///< "HOST"
        Tok_prio, ///< "PRIO"
        Tok_sched, ///< "SCHD"
        Tok_getKeys, ///< "GETK"
        Tok_chkGroup, ///< "CHKG"
        Tok_delSpecialKey, ///< "DELS"
        Tok_exit, ///< "EXIT"
    };

    explicit Lexer(const QByteArray &input);
    ~Lexer();

    Lexer(const Lexer &) = delete;
    Lexer &operator=(const Lexer &) = delete;

    int lex();
    QByteArray &lval();

private:
    char getByte();
    void stepBack();
    void startToken();
    int lexQuoted();
    int lexWord(char first);

    QByteArray m_Input;
    QByteArray m_Output;
    int in;
};

/**
 * The quoted form of @p value, which Lexer reads back as one Tok_str:
 * bytes below 0x20 as backslash, caret and the byte plus 0x40; backslash
 * and double quote behind a backslash; every other byte as it is; the whole
 * between double quotes. Its buffer is the exact size, so that no copy of
 * a secret value is left behind in a smaller one.
 */
QByteArray quote(const QByteArray &value);

#endif
