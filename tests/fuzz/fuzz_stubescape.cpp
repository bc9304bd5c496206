// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * libFuzzer target for the escaping between the library and the stub
 * program: every value that the library writes (StubProcess::writeString)
 * is read back by the stub's line reader and dequote() byte for byte, as
 * a single line, both on its own and as the command and the environment
 * entry of a whole conversation.
 */
#include "stubparse.h"
#include "stubescape_p.h"

#include <QByteArray>

#include <cstdint>
#include <cstring>

namespace {

// The line as the stub reads it, unescaped; null when it read none.
QByteArray readBack(const QByteArray &line)
{
    const int in = inputOf(line.constData(), size_t(line.size()));
    FILE *out = fopen("/dev/null", "w");
    check(out != nullptr);
    char buf[READSIZE + 1];
    QByteArray value;
    if (readanswer(in, out, buf) == 0) {
        char *copy = xstrdup(buf);
        value = QByteArray(copy, int(dequote(copy)));
    }
    fclose(out);
    close(in);
    return value;
}

void wholeConversation(const QByteArray &value, const QByteArray &escaped)
{
    // The value as the command; fixed answers to the rest.
    const char *const answers[] = {"ok wayland_socket", "no", "", nullptr, "/bin", "no", "root", "50", "normal", "0", "no"};
    QByteArray input;
    for (const char *answer : answers) {
        input += (answer ? QByteArray(answer) : escaped) + '\n';
    }
    const QByteArray entry = "V=" + value;
    input += VeltoSu::VeltoSuPrivate::escapeForStub(entry) + "\n\n";

    const int in = inputOf(input.constData(), size_t(input.size()));
    FILE *out = fopen("/dev/null", "w");
    check(out != nullptr);
    check(talk(in, out) == 0);
    fclose(out);
    close(in);

    check(strlen(params[P_COMMAND].value) == size_t(escaped.size()));
    char buf[READSIZE + 1];
    strcpy(buf, params[P_COMMAND].value);
    check(QByteArray(buf, int(dequote(buf))) == value);
    // A C string ends at a NUL: the entry is what comes before it.
    check(envlist && !envlist->next && QByteArray(envlist->entry) == QByteArray(entry.constData()));
    forgettalk();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char *>(data), int(size));
    const QByteArray escaped = VeltoSu::VeltoSuPrivate::escapeForStub(value);
    // The library refuses what does not fit in one line of the stub's.
    if (escaped.size() + 4 > READSIZE - 2) {
        return 0;
    }
    for (const char c : escaped) {
        check(uchar(c) >= 0x20);
    }
    check(readBack(escaped + '\n') == value);
    forgettalk();
    wholeConversation(value, escaped);
    return 0;
}
