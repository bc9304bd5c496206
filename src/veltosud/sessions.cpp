// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "sessions.h"

#include "childend.h"
#include "eintr.h"
#include "veltosud_debug.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QList>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// ssh binds the master's socket under the path and this many more bytes
// (a dot and a random suffix) before it renames it.
constexpr int sshTemporarySuffix = 17;

// The ssh processes that close shared connections, until the daemon's end.
std::vector<pid_t> closers;

// The folder of the control sockets, made if need be; empty when it cannot
// be had, or is not this user's alone.
QByteArray controlFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        return QByteArray();
    }
    const QByteArray dir = runtime.toLocal8Bit() + "/veltosud-ssh";
    if (::mkdir(dir.constData(), 0700) < 0 && errno != EEXIST) {
        qCWarning(VELTOSUD_LOG) << "Not sharing ssh connections: cannot make" << dir << strerror(errno);
        return QByteArray();
    }
    struct stat st;
    if (::lstat(dir.constData(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0) {
        qCWarning(VELTOSUD_LOG) << "Not sharing ssh connections:" << dir << "is not a folder of this user's alone";
        return QByteArray();
    }
    return dir;
}

// The control path of @p key in @p dir: the same key, the same path.
QByteArray controlPathIn(const QByteArray &dir, const QByteArray &key)
{
    return dir + '/' + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
}

// The host without the brackets of an IPv6 address, as ssh takes it.
QByteArray destinationOf(const QByteArray &host)
{
    return host.size() > 2 && host.startsWith('[') && host.endsWith(']') ? host.mid(1, host.size() - 2) : host;
}

// Starts `ssh -O exit` for the master on @p path; returns its pid or -1.
pid_t startCloser(const QByteArray &path, const QByteArray &user, const QByteArray &host)
{
    const QByteArray option = "ControlPath=" + QByteArray(path).replace('%', "%%");
    const QByteArray destination = destinationOf(host);
    const char *argv[] = {"ssh",           "-o", option.constData(), "-O", "exit", "-l", user.constData(), "--",
                          destination.constData(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    ::posix_spawnattr_init(&attr);
    // The daemon blocks the signals it reads from its signalfd and ignores SIGPIPE.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, "ssh", &actions, &attr, const_cast<char **>(argv), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        qCWarning(VELTOSUD_LOG) << "Could not close a shared ssh connection: ssh:" << strerror(err);
        return -1;
    }
    return pid;
}

}

QByteArray ssh_control_path(const QByteArray &key)
{
    const QByteArray dir = controlFolder();
    if (dir.isEmpty()) {
        return QByteArray();
    }
    const QByteArray path = controlPathIn(dir, key);
    if (path.size() + sshTemporarySuffix >= int(sizeof(sockaddr_un::sun_path))) {
        qCWarning(VELTOSUD_LOG) << "Not sharing ssh connections: the runtime directory's path is too long for a socket";
        return QByteArray();
    }
    return path;
}

void end_kept_session(const QByteArray &key)
{
    const QList<QByteArray> parts = key.split('\0');
    if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(2) != "ssh") {
        return;
    }
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        return;
    }
    const QByteArray path = controlPathIn(runtime.toLocal8Bit() + "/veltosud-ssh", key);
    struct stat st;
    if (::lstat(path.constData(), &st) < 0 || !S_ISSOCK(st.st_mode)) {
        return; // no master: the run never got as far, or it has gone on its own
    }
    const pid_t pid = startCloser(path, parts.at(1), parts.at(0));
    if (pid > 0) {
        closers.erase(std::remove_if(closers.begin(), closers.end(),
                                     [](pid_t p) { return ::kill(p, 0) < 0 && errno == ESRCH; }),
                      closers.end());
        closers.push_back(pid);
    }
}

void wait_for_ended_sessions(int ms)
{
    QElapsedTimer t;
    t.start();
    for (const pid_t pid : closers) {
        int status;
        pid_t got;
        while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && t.elapsed() < ms) {
            QThread::msleep(5);
        }
        if (got == 0) {
            endChild(pid, ChildEndings::killAtOnce);
        }
    }
    closers.clear();
}
