// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * libFuzzer target for the daemon's command lexer. Besides what the
 * sanitizers catch, it checks that every input ends in Tok_none, that only
 * token codes come back, and that the writer's quoted form of the input
 * reads back unchanged unless it holds the byte 0x7F.
 */
#include "lexer.h"
#include "veltosuclient.h"

#include <cstdint>
#include <cstdlib>

using VeltoSu::VeltosuClient;

namespace {

bool isTokenCode(int code)
{
    return code == int(Lexer::Tok_none) || code == '\n' || (code >= int(Lexer::Tok_exec) && code <= int(Lexer::Tok_exit));
}

void lexToTheEnd(const QByteArray &input)
{
    Lexer lexer(input);
    // Every call that does not return Tok_none consumes at least one byte.
    for (int calls = 0; calls <= input.size() + 1; ++calls) {
        const int code = lexer.lex();
        if (!isTokenCode(code) || lexer.lval().size() > input.size()) {
            abort();
        }
        if (code == Lexer::Tok_none) {
            return;
        }
    }
    abort(); // the input never ended
}

void quotedFormReadsBack(const QByteArray &value)
{
    if (value.contains('\x7f')) {
        return;
    }
    Lexer lexer(VeltosuClient::escape(value));
    if (lexer.lex() != Lexer::Tok_str || lexer.lval() != value || lexer.lex() != Lexer::Tok_none) {
        abort();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    lexToTheEnd(input);
    quotedFormReadsBack(input);
    return 0;
}
