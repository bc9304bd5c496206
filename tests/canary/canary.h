// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// What the secret-canary tests look for, and where: command lines and
// environments of the processes that we may read, files, the X authority
// files of the stub, and a core of a copy of this process.
#ifndef VELTOSU_TEST_CANARY_H
#define VELTOSU_TEST_CANARY_H

#include "memscan.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QList>
#include <QPair>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Canary {

// A name for what is looked for, and its bytes.
using Needles = QList<QPair<QByteArray, QByteArray>>;

// Passwords are kept masked, so that the test's own memory holds them in
// the clear only where the library is handed them.
constexpr char mask = 0x5a;

inline QByteArray masked(const QByteArray &plain)
{
    QByteArray out = plain;
    for (char &c : out) {
        c ^= mask;
    }
    return out;
}

inline QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    for (char &c : raw) {
        c = char(QRandomGenerator::system()->bounded(256));
    }
    return raw.toHex();
}

/**
 * The password @p maskedPassword in the clear in @p buf of @p size bytes,
 * NUL-terminated; wipe it with explicit_bzero() after use.
 */
inline void unmask(const QByteArray &maskedPassword, char *buf, int size)
{
    int i = 0;
    for (; i < maskedPassword.size() && i < size - 1; ++i) {
        buf[i] = char(maskedPassword.at(i) ^ mask);
    }
    buf[i] = '\0';
}

/**
 * Where each of @p needles shows in the command lines and environments of
 * the processes that we may read, as "pid/file: name". Each of
 * @p maskedPasswords is looked for in each file's data with the mask undone.
 */
inline QStringList inProcesses(const Needles &needles, const QList<QByteArray> &maskedPasswords)
{
    QStringList hits;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.toInt() <= 0) {
            continue;
        }
        for (const char *file : {"cmdline", "environ"}) {
            QFile f(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(file)));
            if (!f.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray data = f.readAll();
            for (const auto &n : needles) {
                if (data.contains(n.second)) {
                    hits << QStringLiteral("%1/%2: %3").arg(pid, QLatin1String(file), QString::fromLatin1(n.first));
                }
            }
            const QByteArray unmasked = masked(data);
            for (const QByteArray &p : maskedPasswords) {
                if (unmasked.contains(p)) {
                    hits << QStringLiteral("%1/%2: password").arg(pid, QLatin1String(file));
                }
            }
        }
    }
    return hits;
}

/**
 * Runs @p run on a thread of its own and samples the processes every 20 ms
 * while it goes on, and once after it. Returns the hits; @p samples counts
 * the samples taken during the run.
 */
inline QStringList sampleWhile(const std::function<void()> &run, const Needles &needles,
                               const QList<QByteArray> &maskedPasswords, int *samples)
{
    std::atomic<bool> done{false};
    std::thread runner([&] {
        run();
        done = true;
    });
    QStringList hits;
    *samples = 0;
    while (!done) {
        hits += inProcesses(needles, maskedPasswords);
        ++*samples;
        QThread::msleep(20);
    }
    runner.join();
    return hits + inProcesses(needles, maskedPasswords);
}

/** Files under @p dir changed since @p since that hold one of @p needles. */
inline QStringList inFiles(const QString &dir, const QDateTime &since, const Needles &needles, bool recursive)
{
    QStringList hits;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.lastModified() < since || info.size() > 4 * 1024 * 1024) {
            continue;
        }
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray data = f.readAll();
        for (const auto &n : needles) {
            if (data.contains(n.second)) {
                hits << path + QStringLiteral(": ") + QString::fromLatin1(n.first);
            }
        }
    }
    return hits;
}

/** The stub's private X authority files in /tmp. */
inline QStringList stubAuthorityFiles()
{
    return QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("xauth.*")}, QDir::Files | QDir::Hidden);
}

/**
 * The stub X authority files that were not in @p before and hold
 * @p rawCookie: other programs' runs may make and remove theirs meanwhile,
 * ours are the ones with our cookie. Those we cannot read (another user's)
 * cannot be ours either.
 */
inline QStringList authorityFilesLeft(const QStringList &before, const QByteArray &rawCookie)
{
    QStringList left;
    for (const QString &name : stubAuthorityFiles()) {
        QFile f(QStringLiteral("/tmp/") + name);
        if (!before.contains(name) && f.open(QIODevice::ReadOnly) && f.readAll().contains(rawCookie)) {
            left << name;
        }
    }
    return left;
}

using MemScan::gcore;

/**
 * Writes a core of a stopped copy of this process (fork()ed at this
 * moment, so the running conversation is not disturbed); see gcore().
 */
inline QString coreOfCopy(const QString &prefix, QString *why)
{
    const pid_t copy = ::fork();
    if (copy == 0) {
        for (;;) {
            ::pause();
        }
    }
    if (copy < 0) {
        *why = QStringLiteral("fork() failed");
        return QString();
    }
    const QString core = gcore(copy, prefix, why);
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    return core;
}

/** The image of @p core, which is removed. */
inline QByteArray takeCore(const QString &core)
{
    QFile f(core);
    const QByteArray image = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    f.remove();
    return image;
}

}

#endif
