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
 * that starts with "OK" or "NO", that a password of PASS never appears in a
 * reply, and that the handler takes the whole input or closes the connection.
 */
#include "execchild.h"
#include "handler.h"
#include "repo.h"
#include "secrets.h"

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

// The passwords that PASS gave in this input; none may come back in a reply.
QList<QByteArray> passGiven;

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

// Remembers the passwords that PASS lines of @p input carry (as the lexer reads them, roughly: the quoted word).
void notePasswords(const QByteArray &input)
{
    passGiven.clear();
    for (const QByteArray &line : input.split('\n')) {
        if (line.startsWith("PASS \"")) {
            const int end = line.indexOf('"', 6);
            const QByteArray pass = line.mid(6, end < 0 ? -1 : end - 6);
            if (pass.size() >= 4 && !pass.contains('\\')) {
                passGiven << pass;
            }
        }
    }
}

void checkReplies(const QByteArray &replies)
{
    for (const QByteArray &line : replies.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        check(line.startsWith("OK") || line.startsWith("NO"));
        check(line.size() == 2 || line.at(2) == ' ');
        for (const QByteArray &pass : qAsConst(passGiven)) {
            check(!line.contains(pass));
        }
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
    if (h.m_pid <= 0) {
        return;
    }
    h.m_pid = 0;
    h.m_exitCode = 0;
    h.m_hasExitCode = true;
    h.sendExitCode();
}

int pendingBytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}

// The stand-ins of the daemon's runs: no child, a result at once.
rlimit exec_inherited_fd_limit = {RLIM_INFINITY, RLIM_INFINITY};

QByteArray exec_password_command(const ExecRequest &req)
{
    return req.host.isEmpty() ? QByteArray("sudo") : QByteArray("ssh");
}

QByteArray exec_password_user(const ExecRequest &req)
{
    return req.user;
}

pid_t start_exec(const ExecRequest &req, const char *password, int *resultFd)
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!passwords) {
        // The handler's warnings (a refused EXEC, a long line) would drown the fuzzer's output.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        passwords = new PasswordStore();
    }
    repo = new Repository();
    const QByteArray input = firstCommands(data, size);
    notePasswords(input);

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
    checkReplies(replies);

    delete repo;
    repo = nullptr;
    passwords->wipeAll();
    return 0;
}
