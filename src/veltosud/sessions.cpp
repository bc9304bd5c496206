// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "sessions.h"

#include "childend.h"
#include "eintr.h"
#include "socketpath.h"
#include "freshspawn.h"
#include "veltosud_debug.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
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

// At the daemon's end a connection is closed at once ("exit"), with what
// runs through it; else it takes no new run and goes once the runs that
// it carries have ended ("stop").
bool closeAtOnce = false;

// How often the session of each key has ended in this daemon: a new one
// gets a new control path, so that no run reaches a master that is closing.
QHash<QByteArray, unsigned int> generations;

// The kept stubs, one at most for each key.
std::vector<KeptStub> keptStubs;

void addCloser(pid_t pid);

// Asks the keeper of @p stub to end its stub; the loop collects it, and the
// daemon's end waits for it as for the closers of ssh connections. A keeper
// busy with a run ends its stub once that run is over (its socket to us is
// closed then), as `ssh -O stop` lets a command on a shared connection
// finish: only the daemon's end cuts the command short.
void endKeptStub(KeptStub &stub)
{
    if (stub.run == 0 || closeAtOnce) {
        ::kill(stub.pid, SIGTERM);
    }
    addCloser(stub.pid);
    ::close(stub.control);
    stub.control = -1;
}

// This daemon's own part of every control path: no master that an earlier
// daemon left behind is reached.
const QByteArray &daemonNonce()
{
    static const QByteArray nonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    return nonce;
}

// The folder of the control sockets of this display's daemon.
QByteArray controlFolderPath()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QByteArray() : runtime.toLocal8Bit() + "/veltosud-ssh_" + veltosudDisplayName();
}

// The folder of the control sockets, made if need be; empty when it cannot
// be had, or is not this user's alone.
QByteArray controlFolder()
{
    const QByteArray dir = controlFolderPath();
    if (dir.isEmpty()) {
        return QByteArray();
    }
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

// The control path of the current session of @p key in @p dir.
QByteArray controlPathIn(const QByteArray &dir, const QByteArray &key)
{
    const QByteArray name = daemonNonce() + '\0' + QByteArray::number(generations.value(key)) + '\0' + key;
    return dir + '/' + QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(16);
}

bool isSocket(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void addCloser(pid_t pid)
{
    if (pid > 0) {
        closers.erase(std::remove_if(closers.begin(), closers.end(),
                                     [](pid_t p) { return ::kill(p, 0) < 0 && errno == ESRCH; }),
                      closers.end());
        closers.push_back(pid);
    }
}

// The host without the brackets of an IPv6 address, as ssh takes it.
QByteArray destinationOf(const QByteArray &host)
{
    return host.size() > 2 && host.startsWith('[') && host.endsWith(']') ? host.mid(1, host.size() - 2) : host;
}

// Starts `ssh -O stop` (or exit) for the master on @p path; returns its pid or -1.
pid_t startCloser(const QByteArray &path, const QByteArray &user, const QByteArray &host)
{
    const QByteArray option = "ControlPath=" + QByteArray(path).replace('%', "%%");
    const QByteArray destination = destinationOf(host);
    std::vector<const char *> argv{"ssh", "-o", option.constData(), "-O", closeAtOnce ? "exit" : "stop"};
    if (!user.isEmpty()) {
        argv.insert(argv.end(), {"-l", user.constData()});
    }
    argv.insert(argv.end(), {"--", destination.constData(), nullptr});
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    // The daemon blocks the signals it reads from its signalfd and ignores SIGPIPE.
    pid_t pid = -1;
    const int err = spawnFresh(&pid, "ssh", true, &actions, const_cast<char **>(argv.data()), environ);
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

const KeptStub *idle_kept_stub(const QByteArray &key, const QByteArray &user, int priority, int scheduler)
{
    for (const KeptStub &stub : keptStubs) {
        if (stub.key == key && stub.user == user && stub.run == 0 && stub.priority == priority
            && stub.scheduler == scheduler) {
            return &stub;
        }
    }
    return nullptr;
}

void kept_stub_taken(pid_t keeper, pid_t run)
{
    for (KeptStub &stub : keptStubs) {
        if (stub.pid == keeper) {
            stub.run = run;
        }
    }
}

bool has_kept_stub(const QByteArray &key)
{
    return std::any_of(keptStubs.begin(), keptStubs.end(), [&key](const KeptStub &s) { return s.key == key; });
}

void add_kept_stub(const KeptStub &stub)
{
    keptStubs.push_back(stub);
}

void kept_stub_child_ended(pid_t pid)
{
    for (auto it = keptStubs.begin(); it != keptStubs.end(); ++it) {
        if (it->pid == pid) {
            if (it->control >= 0) {
                ::close(it->control);
            }
            keptStubs.erase(it);
            return;
        }
        if (it->run == pid) {
            it->run = 0;
        }
    }
}

void end_kept_session(const QByteArray &key)
{
    for (auto it = keptStubs.begin(); it != keptStubs.end();) {
        if (it->key == key) {
            endKeptStub(*it);
            it = keptStubs.erase(it);
        } else {
            ++it;
        }
    }
    const QList<QByteArray> parts = key.split('\0');
    if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(2) != "ssh") {
        return;
    }
    const QByteArray dir = controlFolderPath();
    if (dir.isEmpty()) {
        return;
    }
    const QByteArray path = controlPathIn(dir, key);
    // The next run starts a session of its own, whatever this one does.
    generations[key] += 1;
    if (isSocket(path)) { // else no master: the run never got as far, or it has gone on its own
        addCloser(startCloser(path, parts.at(1), parts.at(0)));
    }
}

void end_sessions_at_once()
{
    closeAtOnce = true;
}

void end_leftover_sessions()
{
    const QByteArray dir = controlFolderPath();
    QDir folder(QFile::decodeName(dir));
    if (dir.isEmpty() || !folder.exists()) {
        return;
    }
    for (const QString &name : folder.entryList(QDir::System | QDir::Files)) {
        const QByteArray path = dir + '/' + QFile::encodeName(name);
        if (isSocket(path)) {
            // The destination is needed, and unused: the path names the master.
            addCloser(startCloser(path, QByteArray(), "localhost"));
        }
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
