// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * libFuzzer target for the stub program's conversation: the input is all
 * that the library could answer. Besides what the sanitizers catch, it
 * checks that every conversation ends with "end", that no more answers are
 * taken than were asked for, that no answer holds a newline or passes the
 * line limit, and that what is kept of the environment is sound.
 */
#include "stubparse.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int in = inputOf(data, size);
    char *requests = nullptr;
    size_t requestsSize = 0;
    FILE *out = open_memstream(&requests, &requestsSize);
    check(out != nullptr);

    const int result = talk(in, out);
    fclose(out);
    close(in);

    // Each request is a line; the last one is always "end".
    size_t lines = 0;
    for (size_t i = 0; i < requestsSize; ++i) {
        lines += requests[i] == '\n';
    }
    check(requestsSize >= 4 && strcmp(requests + requestsSize - 4, "end\n") == 0);
    check(lines <= NPARAMS + 2);
    check(result != 1 || lines == 2);
    free(requests);

    size_t answered = 0;
    for (size_t i = 0; i < NPARAMS && params[i].value; ++i, ++answered) {
        const size_t len = strlen(params[i].value);
        check(len <= READSIZE - 2 && !strchr(params[i].value, '\n'));
    }
    check(result != 0 || answered == NPARAMS);
    if (result == 0) {
        // As the child does it: the command in a buffer of READSIZE + 1.
        char buf[READSIZE + 1];
        check(strlen(params[P_COMMAND].value) < sizeof(buf));
        strcpy(buf, params[P_COMMAND].value);
        check(dequote(buf) <= strlen(params[P_COMMAND].value));
    }
    // Unescaped, an entry only shrinks; none is empty.
    for (const envent *e = envlist; e; e = e->next) {
        check(e->entry[0] != '\0' && strlen(e->entry) <= READSIZE - 2);
    }
    forgettalk();
    return 0;
}
