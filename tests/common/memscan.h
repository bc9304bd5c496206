// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// Looks for a secret in the memory of a process: in every readable region
// of a running process, and in a core of it, register notes included. The
// secret is looked for piece by piece, not only whole: a copy may have
// been cut at any byte (a vector register holds 16 or 32 bytes of it, a
// general register 8, a stack slot what the compiler spilled), and where
// the cuts fall depends on the CPU's string routines.
#ifndef VELTOSU_TEST_MEMSCAN_H
#define VELTOSU_TEST_MEMSCAN_H

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace MemScan {

// The smallest piece of a secret that counts as a copy of it: no register
// is narrower. Eight bytes of a secret drawn from 62 letters and digits do
// not appear by chance in a process; for hex text (an X cookie as xauth
// prints it) take 16, which carry as much chance as 8 bytes.
constexpr int pieceSize = 8;
constexpr int hexPieceSize = 16;

// Regions larger than this are a sanitizer's shadow memory, not the program's.
constexpr qulonglong largestRegion = 256ULL * 1024 * 1024;

/** A secret that appears nowhere by chance, in none of its pieces either. */
inline QByteArray randomSecret(int size = 31)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray out;
    for (int i = 0; i < size; ++i) {
        out += letters[QRandomGenerator::system()->bounded(int(sizeof(letters)) - 1)];
    }
    return out;
}

/**
 * Where pieces of @p secret lie in @p data: one line per place, "WHERE+0xOFFSET: bytes A..B
 * of the secret", each place once, with the longest piece found there.
 */
inline QStringList find(const QByteArray &data, const QByteArray &secret, const QString &where, int size = pieceSize)
{
    QStringList hits;
    if (secret.size() < size) {
        return hits;
    }
    // Each place where a piece begins, with the secret's offset of that piece.
    QSet<qint64> seen;
    for (int first = 0; first + size <= secret.size(); ++first) {
        const QByteArray piece = secret.mid(first, size);
        for (int at = data.indexOf(piece); at >= 0; at = data.indexOf(piece, at + 1)) {
            const qint64 start = qint64(at) - first;
            if (seen.contains(start)) {
                continue;
            }
            seen.insert(start);
            int last = first + size;
            while (last < secret.size() && at + (last - first) < data.size() && data.at(at + (last - first)) == secret.at(last)) {
                ++last;
            }
            hits << QStringLiteral("%1+0x%2: bytes %3..%4 of %5")
                        .arg(where)
                        .arg(qulonglong(at), 0, 16)
                        .arg(first)
                        .arg(last - 1)
                        .arg(secret.size());
        }
    }
    return hits;
}

/**
 * Where pieces of @p secret lie in the readable regions of process @p pid,
 * as find() says. Reading another process's memory needs root (or
 * ptrace rights over it); @p error says why when it cannot be read.
 */
inline QStringList inProcess(pid_t pid, const QByteArray &secret, QString *error, int size = pieceSize)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QFile mem(QStringLiteral("/proc/%1/mem").arg(pid));
    if (!maps.open(QIODevice::ReadOnly) || !mem.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot read the memory of %1 (%2 %3)").arg(pid).arg(maps.errorString(), mem.errorString());
        return {};
    }
    error->clear();
    QStringList hits;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 2 || f.at(1).at(0) != 'r') {
            continue;
        }
        const QList<QByteArray> range = f.at(0).split('-');
        const qulonglong start = range.at(0).toULongLong(nullptr, 16), end = range.at(1).toULongLong(nullptr, 16);
        if (end - start > largestRegion || !mem.seek(qint64(start))) {
            continue;
        }
        const QString name = f.size() >= 6 ? QString::fromLocal8Bit(f.at(5)) : QStringLiteral("[anon]");
        hits += find(mem.read(qint64(end - start)), secret, QStringLiteral("%1 %2").arg(name, QString::fromLatin1(f.at(0))),
                     size);
    }
    return hits;
}

/**
 * Writes a core of @p pid with gdb's gcore to @p prefix.PID and returns its
 * path, or an empty string with the reason in @p why: no gcore (Debian's
 * gdb), no right to trace, or a sanitizer build, whose core gdb writes only
 * in part. The process is stopped while the core is written.
 */
inline QString gcore(pid_t pid, const QString &prefix, QString *why)
{
#ifdef __SANITIZE_ADDRESS__
    *why = QStringLiteral("the core of a sanitizer build is not complete");
    return QString();
#endif
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gcore"));
    if (program.isEmpty()) {
        *why = QStringLiteral("no gcore (Debian: gdb)");
        return QString();
    }
    const QByteArray g = QFile::encodeName(program), o = QFile::encodeName(prefix), p = QByteArray::number(pid);
    char *const argv[] = {const_cast<char *>(g.constData()), const_cast<char *>("-o"), const_cast<char *>(o.constData()),
                          const_cast<char *>(p.constData()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t gdb = 0;
    int status = -1;
    if (posix_spawn(&gdb, g.constData(), &quiet, nullptr, argv, environ) == 0) {
        while (::waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
    const QString core = prefix + QLatin1Char('.') + QString::number(pid);
    if (!QFile::exists(core)) {
        *why = QStringLiteral("gcore wrote no core (status %1; ptrace not allowed here?)").arg(status);
        return QString();
    }
    return core;
}

/**
 * Writes a core of @p pid into @p dir (see gcore()) and returns its image
 * (regions and the register notes of every thread), or a null array with
 * the reason in @p why.
 */
inline QByteArray core(pid_t pid, const QString &dir, QString *why)
{
    const QString path = gcore(pid, dir + QStringLiteral("/core"), why);
    if (path.isEmpty()) {
        return QByteArray();
    }
    QFile f(path);
    const QByteArray image = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    f.remove();
    return image;
}

}

#endif
