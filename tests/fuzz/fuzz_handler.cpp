// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * libFuzzer target for the daemon's command handling: up to 256 command
 * lines of the input go through a socket pair to a ConnectionHandler, which
 * answers them as the daemon does, with the daemon's own store of values
 * and passwords. EXEC starts no child: a stand-in hands back a result
 * chosen by the command's first byte (the command ran with some status, the
 * password was refused, none was known, or the run failed), and the input
 * is served as the daemon's loop serves it, the command ending at once.
 *
 * Beside what the sanitizers catch, it checks that every reply is one line
 * that starts with "OK" or "NO", that a password of PASS never shapes a
 * reply, and that the handler takes the whole input or closes the
 * connection. A password may well look like a word of a reply ("fail" in
 * "failed") or like a value that the input sets and reads back; so the
 * input is served a second time with each password of PASS swapped for
 * other bytes of the same length, and the replies must be the same.
 */
#include "execchild.h"
#include "handler.h"
#include "repo.h"
#include "secrets.h"
#include "sessions.h"

#include <QByteArray>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The most command lines of one input.
constexpr int maxCommands = 256;

// A pid that no process can have (above the kernel's largest), for the
// handler's stand-in command: its destructor would signal a real one.
constexpr pid_t standInPid = 0x7ffffff0;

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

// The input up to and including its maxCommands-th newline.
QByteArray firstCommands(const uint8_t *data, size_t size)
{
    const QByteArray all(reinterpret_cast<const char *>(data), int(size));
    int end = -1;
    for (int n = 0; n < maxCommands; ++n) {
        end = all.indexOf('\n', end + 1);
        if (end < 0) {
            return all;
        }
    }
    return all.left(end + 1);
}

// @p input with the password of each PASS line (the quoted word, when it
// holds no escape) made other at the same length: each byte that the lexer
// takes as it is turned into the next such byte of its kind (printable or
// above 0x7f). Control bytes stay, for the lexer refuses them.
QByteArray withOtherPasswords(const QByteArray &input)
{
    auto plain = [](uchar c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
    QList<QByteArray> lines = input.split('\n');
    for (QByteArray &line : lines) {
        if (!line.startsWith("PASS \"")) {
            continue;
        }
        const int end = line.indexOf('"', 6);
        const int stop = end < 0 ? line.size() : end;
        if (line.mid(6, stop - 6).contains('\\')) {
            continue;
        }
        for (int i = 6; i < stop; ++i) {
            uchar c = uchar(line.at(i));
            if (c >= 0x80) {
                c = uchar(0x80 + (c - 0x80 + 1) % 0x80);
            } else if (plain(c)) {
                do {
                    c = uchar(c == 0x7e ? 0x20 : c + 1);
                } while (!plain(c));
            }
            line[i] = char(c);
        }
    }
    return lines.join('\n');
}

void checkReplies(const QByteArray &replies)
{
    for (const QByteArray &line : replies.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        check(line.startsWith("OK") || line.startsWith("NO"));
        check(line.size() == 2 || line.at(2) == ' ');
    }
}

// Reads what the handler has sent so far.
void drain(int fd, QByteArray *replies)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        replies->append(buf, int(n));
    }
}

// What the daemon's loop does once a handler's command has ended.
void endCommand(ConnectionHandler &h)
{
    if (h.runPid() > 0) {
        h.runEnded(0);
    }
}

int pendingBytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}

// The stand-ins of the daemon's runs: no child, a result at once.
rlimit exec_inherited_fd_limit = {RLIM_INFINITY, RLIM_INFINITY};

// No shared connections: nothing is run through ssh here.
QByteArray ssh_control_path(const QByteArray &)
{
    return QByteArray();
}

void end_kept_session(const QByteArray &)
{
}

// No kept stubs: one counts as busy, so that every run is one of its own.
const KeptStub *idle_kept_stub(const QByteArray &, const QByteArray &, int, int)
{
    return nullptr;
}

bool has_kept_stub(const QByteArray &)
{
    return true;
}

void kept_stub_taken(pid_t, pid_t)
{
}

void add_kept_stub(const KeptStub &)
{
}

pid_t start_keeping_exec(const ExecRequest &, const char *, int *, void (*)(), pid_t *, int *)
{
    std::abort();
}

pid_t start_kept_run(const ExecRequest &, const char *, int *, void (*)(), pid_t, int)
{
    std::abort();
}

QByteArray exec_password_command(const ExecRequest &req)
{
    return req.host.isEmpty() ? QByteArray("sudo") : QByteArray("ssh");
}

QByteArray exec_password_user(const ExecRequest &req)
{
    return req.user;
}

pid_t start_exec(const ExecRequest &req, const char *password, int *resultFd, void (*)())
{
    check(!req.command.isEmpty() && !req.user.isEmpty());
    check(!password || strlen(password) <= size_t(PasswordStore::maxPassword));
    ExecResult result;
    const char how = req.command.at(0);
    if (how == 'f') {
        return -1; // fork failed
    }
    result.kind = how == 'r' ? ExecResult::Refused
        : how == 'n'         ? ExecResult::NoPassword
        : how == 'x'         ? ExecResult::Failed
                             : ExecResult::Ran;
    if (!password && result.kind == ExecResult::Ran) {
        result.kind = ExecResult::NoPassword;
    }
    result.status = uint8_t(req.command.size());
    strncpy(result.text, "stand-in", sizeof(result.text) - 1);
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    if (how != 'k') { // 'k': the run was killed before it reported
        check(::write(fds[1], &result, sizeof(result)) == ssize_t(sizeof(result)));
    }
    ::close(fds[1]);
    *resultFd = fds[0];
    return standInPid;
}

int read_exec_result(int resultFd, ExecResult *result)
{
    const ssize_t n = ::read(resultFd, result, sizeof(*result));
    if (n != ssize_t(sizeof(*result))) {
        *result = ExecResult();
        return -1;
    }
    result->text[sizeof(result->text) - 1] = '\0';
    return 0;
}

// Serves @p input to a handler as the daemon's loop would, with a store of
// values of its own and no password kept, and returns all the replies.
static QByteArray serve(const QByteArray &input)
{
    repo = new Repository();
    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    QByteArray replies;
    {
        ConnectionHandler h(pair[1]); // owns and closes pair[1]
        int sent = 0;
        bool open = true;
        while (open) {
            if (sent < input.size()) {
                const ssize_t n = ::send(pair[0], input.constData() + sent, size_t(input.size() - sent),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                sent += int(qMax<ssize_t>(n, 0));
            }
            if (sent == input.size() && pendingBytes(pair[1]) == 0) {
                ::shutdown(pair[0], SHUT_WR); // the client leaves
            }
            open = h.handle() == 0;
            endCommand(h);
            drain(pair[0], &replies);
        }
        endCommand(h);
    }
    drain(pair[0], &replies);
    ::close(pair[0]);

    delete repo;
    repo = nullptr;
    passwords->wipeAll();
    return replies;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!passwords) {
        // The handler's warnings (a refused EXEC, a long line) would drown the fuzzer's output.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        passwords = new PasswordStore();
    }
    const QByteArray input = firstCommands(data, size);
    const QByteArray replies = serve(input);
    checkReplies(replies);
    const QByteArray other = withOtherPasswords(input);
    if (other != input) {
        check(serve(other) == replies);
    }
    return 0;
}
