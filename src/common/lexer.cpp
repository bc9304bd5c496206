// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "lexer.h"

#include "wipe.h"

#include <cstring>

namespace {

// lex() returns the byte itself for the end of a line.
constexpr int lineEnd = '\n';

// Words longer than this are never keywords.
constexpr int longestKeyword = 4;

// What freed or reused token memory is overwritten with.
constexpr char wipeFill = 'x';

struct Keyword {
    const char *text;
    Lexer::Tokens token;
};

const Keyword keywords[] = {
    {"EXEC", Lexer::Tok_exec},     {"PASS", Lexer::Tok_pass},         {"DEL", Lexer::Tok_delCmd},
    {"PING", Lexer::Tok_ping},     {"EXIT", Lexer::Tok_exit},         {"STOP", Lexer::Tok_stop},
    {"SET", Lexer::Tok_set},       {"GET", Lexer::Tok_get},           {"HOST", Lexer::Tok_host},
    {"SCHD", Lexer::Tok_sched},    {"PRIO", Lexer::Tok_prio},         {"DELV", Lexer::Tok_delVar},
    {"DELG", Lexer::Tok_delGroup}, {"DELS", Lexer::Tok_delSpecialKey}, {"GETK", Lexer::Tok_getKeys},
    {"CHKG", Lexer::Tok_chkGroup},
};

// Classification as the C library does it in the POSIX locale; bytes of
// 0x80 and above are neither control bytes nor white space.
bool isControl(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}

/** Takes a copy of @p input of its own; the caller's buffer is never touched. */
Lexer::Lexer(const QByteArray &input)
    : m_Input(input.constData(), input.size())
    , in(0)
{
    // A token is never longer than the input, so m_Output never moves.
    m_Output.reserve(m_Input.size() + 1);
}

Lexer::~Lexer()
{
    wipe(m_Input, wipeFill);
    wipe(m_Output, wipeFill);
}

/** The text of the token that the last lex() call read. */
QByteArray &Lexer::lval()
{
    return m_Output;
}

// The next byte of the input, or 0 past its end; always advances.
char Lexer::getByte()
{
    const char c = in < m_Input.size() ? m_Input.at(in) : '\0';
    ++in;
    return c;
}

void Lexer::stepBack()
{
    --in;
}

// Overwrites the previous token and empties m_Output, keeping its buffer.
// A caller that still shares the buffer owns that text now: start afresh.
void Lexer::startToken()
{
    if (m_Output.isDetached()) {
        wipe(m_Output, wipeFill);
        m_Output.resize(0);
    } else {
        m_Output = QByteArray();
        m_Output.reserve(m_Input.size() + 1);
    }
}

/*
 * Returns the code of the next token: a Tokens value, or 10 for the end
 * of a line when the newline is the first byte that this call reads.
 * Malformed input and the end of the input give Tok_none.
 */
int Lexer::lex()
{
    char c = getByte();
    startToken();

    if (c == '\n') {
        return lineEnd;
    }
    if (isControl(c)) {
        return Tok_none;
    }
    if (isSpace(c)) {
        do {
            c = getByte();
        } while (isSpace(c));
    }
    if (isDigit(c)) {
        do {
            m_Output.append(c);
            c = getByte();
        } while (isDigit(c));
        stepBack();
        return Tok_num;
    }
    if (c == '"') {
        return lexQuoted();
    }
    return lexWord(c);
}

/*
 * Reads a quoted string after its opening quote. Returns Tok_str once the
 * closing quote is consumed, or Tok_none on a control byte, the end of the
 * input or a broken escape; m_Output then holds what was read so far.
 */
int Lexer::lexQuoted()
{
    for (;;) {
        const char c = getByte();
        if (c == '"') {
            return Tok_str;
        }
        if (isControl(c)) {
            return Tok_none;
        }
        if (c != '\\') {
            m_Output.append(c);
            continue;
        }
        const char e = getByte();
        if (isControl(e)) {
            return Tok_none;
        }
        if (e != '^') {
            m_Output.append(e);
            continue;
        }
        const char f = getByte();
        if (f == '"' || isControl(f)) {
            return Tok_none;
        }
        m_Output.append(static_cast<char>(static_cast<unsigned char>(f) - 0x40));
    }
}

/*
 * Reads a word that begins with @p first up to the next white-space or
 * control byte, which is left unread. Returns the keyword's token, or
 * Tok_str for any other word; a control byte as @p first gives an empty word.
 */
int Lexer::lexWord(char first)
{
    char c = first;
    while (!isSpace(c) && !isControl(c)) {
        m_Output.append(c);
        c = getByte();
    }
    stepBack();

    if (m_Output.size() > longestKeyword) {
        return Tok_str;
    }
    for (const Keyword &k : keywords) {
        if (m_Output == k.text) {
            return k.token;
        }
    }
    return Tok_str;
}

QByteArray quote(const QByteArray &value)
{
    int length = value.size() + 2;
    for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        length += u < 0x20 ? 2 : (c == '\\' || c == '"') ? 1 : 0;
    }
    QByteArray out;
    out.reserve(length);
    out.append('"');
    for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20) {
            out.append('\\');
            out.append('^');
            out.append(static_cast<char>(u + 0x40));
        } else if (c == '\\' || c == '"') {
            out.append('\\');
            out.append(c);
        } else {
            out.append(c);
        }
    }
    out.append('"');
    return out;
}
