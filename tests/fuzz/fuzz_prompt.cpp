// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * libFuzzer target for the talk with su, sudo, doas and ssh up to the
 * stub's greeting. The input is a script for fakepeer, which plays the
 * peer on a real pseudo-terminal started as the front-ends start theirs;
 * each "w" step of it is one write, so the fuzzer chooses where the peer's
 * output is split. Its first byte picks the conversation and how the
 * password is given:
 *   bit 0     0: as su, sudo and doas set it up; 1: as ssh does
 *   bits 1-2  0: a password; 1: a callback that gives it; 2: a callback
 *             that gives none; 3: none at all (ssh: stop at the prompt)
 *
 * fakepeer checks that each answer comes only after a prompt, once per
 * prompt, and unchanged: the password only with echo off, the callback's
 * answer to a question read with echo on only at a line in a prompt's
 * shape, yes or no only to ssh's question about a host key. Here the
 * conversation must reach a result within a bound, and a sound one: a
 * greeting that is back in the input for the stub's conversation, a prompt
 * left unanswered only when the callback was not there to answer it, a
 * failure with its reason. The callback runs at most as often as a run
 * asks, and asks for a password read with echo off only from a peer that
 * switches echo off. Each input ends with the peer collected and no
 * descriptor left open.
 */
#include "prompt_p.h"
#include "ptyprocess.h"
#include "ptyprocess_p.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using VeltoSu::StubProcess;
using VeltoSu::VeltoSuPrivate::PeerConversation;

namespace {

const char password[] = "fuzz-Secret-7";
const char echoed[] = "fuzz-Shown-3"; // the answer to a question read with echo on
// fakepeer's status when it found the library answering wrongly.
constexpr int finding = 125;
// How long the peer waits for an answer at its prompt: longer than the
// conversation's longest look-ahead, which the libFuzzer build shortens.
#ifndef VELTOSU_PROMPT_SHORT_WAITS
constexpr int readMs = 150;
#else
constexpr int readMs = 20;
#endif
// Far beyond the longest script (its pauses, and four reads).
constexpr int boundMs = 5000;
// Scripts beyond this add nothing that a shorter one cannot have.
constexpr size_t maxInput = 2048;

// Access to the private data, which the conversation works on.
class FakePeer : public VeltoSu::PtyProcess
{
public:
    VeltoSu::PtyProcessPrivate &priv() { return *d; }
};

void check(bool ok, const char *what, const QByteArray &seen = QByteArray())
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_prompt: %s\n%s\n", what, seen.constData());
        abort();
    }
}

int openDescriptors()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir) {
        return -1;
    }
    int n = 0;
    while (::readdir(dir)) {
        ++n;
    }
    ::closedir(dir);
    return n;
}

// Reads the rest of the peer's output until it has gone, then collects it.
// Returns its wait status; kills it when it outstays the bound.
int collect(FakePeer &peer, QByteArray *output)
{
    const QDeadlineTimer bound(boundMs);
    const int fd = peer.fd();
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ret = ::poll(&pfd, 1, int(bound.remainingTime()));
        if (ret < 0 && errno == EINTR) {
            continue;
        }
        if (ret <= 0) {
            ::kill(peer.pid(), SIGKILL);
            int status;
            ::waitpid(peer.pid(), &status, 0);
            check(false, "the peer did not end", *output);
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            break; // EIO: the peer has gone (what it said last is only for a message)
        }
        output->append(buf, int(n));
    }
    int status = 0;
    pid_t ret;
    while ((ret = ::waitpid(peer.pid(), &status, 0)) < 0 && errno == EINTR) {
    }
    check(ret == peer.pid(), "the peer could not be collected");
    return status;
}

// One conversation with the peer that plays @p script, and its checks.
void converseWith(uint8_t mode, const QByteArray &script)
{
    const bool ssh = mode & 1;
    const int form = (mode >> 1) & 3;
    // As fakepeer reads its script: a line that starts with '-'.
    const bool echoGoesOff = script.startsWith('-') || script.contains("\n-");

    FakePeer peer;
    const int started = peer.exec(FAKEPEER_PATH, {password, QByteArray::number(readMs), script.toHex(), echoed});
    check(started == 0, "fakepeer cannot be started");
    peer.priv().deadline = QDeadlineTimer(boundMs);

    PeerConversation talk(peer, peer.priv());
    talk.stub = "/usr/libexec/veltosu_stub";
    if (ssh) {
        talk.emptyLineAfterPassword = true;
        talk.onMessage = [](const QByteArray &) {};
    }
    talk.passwordEndsAtReturn = true; // as for sudo and doas; su differs only for a password with a CR

    int asked = 0;
    int secondTries = 0;
    const StubProcess::PasswordRequestCallback callback = [&](const VeltoSu::PasswordRequest &request) -> const char * {
        ++asked;
        check(asked > 1 || !request.previousFailed(), "a first request marked as a second try");
        check(asked <= PeerConversation::maxQuestions, "asked more often than a run asks");
        check(request.echo() || echoGoesOff, "the password was asked for, though echo never went off");
        if (request.previousFailed() && ++secondTries > 3) {
            return nullptr; // give up after three tries, as sudo does
        }
        if (form != 1) {
            return nullptr;
        }
        return request.echo() ? echoed : password;
    };
    const auto outcome = talk.converse(form == 0 ? password : nullptr, form == 1 || form == 2 ? callback : nullptr,
                                       ssh && form == 3);

    QByteArray output = talk.text() + '\n';
    const int status = collect(peer, &output);
    check(!(WIFEXITED(status) && WEXITSTATUS(status) == finding), "fakepeer found a wrong answer", output);

    switch (outcome) {
    case PeerConversation::Greeting:
        check(peer.priv().inputBuffer.startsWith("veltosu_stub\n"), "a greeting that is not in the input", output);
        break;
    case PeerConversation::Prompt:
        // The password of converse() answers one prompt only, one read with echo off.
        check(form != 1, "a prompt left unanswered although the callback was there", output);
        break;
    case PeerConversation::Failed:
        check(talk.failure() != StubProcess::NoFailure, "a failure without a reason", output);
        check(talk.failure() != StubProcess::TimedOut, "no result within the bound", output);
        break;
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > maxInput) {
        return 0;
    }
    const int descriptors = openDescriptors();
    converseWith(data[0], QByteArray(reinterpret_cast<const char *>(data) + 1, int(size) - 1));
    check(openDescriptors() == descriptors, "a descriptor was left open");
    return 0;
}
