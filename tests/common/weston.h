// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_TEST_WESTON_H
#define VELTOSU_TEST_WESTON_H

#include "testutil.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

/**
 * A private Wayland compositor for one test: weston with its headless
 * back-end and no helper clients, on a runtime folder of its own (mode
 * 0700, as a session's is). Stopped by its process id when destroyed.
 */
class WestonServer
{
public:
    WestonServer() = default;
    ~WestonServer() { stop(); }

    /** Why a test with weston and wayland-info cannot run here; empty when it can. */
    static QString missing()
    {
        for (const char *program : {"weston", "wayland-info"}) {
            if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty()) {
                return QStringLiteral("needs weston and wayland-info (Debian: weston, wayland-utils)");
            }
        }
        return QString();
    }

    /** Starts the compositor; returns false (and sets error()) when it cannot. */
    bool start()
    {
        if (!m_dir.isValid() || !QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                          | QFileDevice::ExeOwner)) {
            m_error = QStringLiteral("no runtime folder");
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DISPLAY"));
        m_server.setProcessEnvironment(env);
        m_server.setProgram(QStringLiteral("weston"));
        m_server.setArguments({QStringLiteral("--backend=headless-backend.so"),
                               QStringLiteral("--shell=fullscreen-shell.so"), QStringLiteral("--no-config"),
                               QStringLiteral("--idle-time=0"), QStringLiteral("--socket=") + QLatin1String(name)});
        m_server.setStandardOutputFile(m_dir.filePath(QStringLiteral("log")));
        m_server.setStandardErrorFile(m_dir.filePath(QStringLiteral("log")), QIODevice::Append);
        m_server.start();
        if (!m_server.waitForStarted(10000)) {
            m_error = QStringLiteral("weston did not start: ") + m_server.errorString();
            return false;
        }
        // It is ready once its socket is there.
        QElapsedTimer t;
        t.start();
        while (!QFileInfo(QFile::decodeName(socketPath())).exists()) {
            if (m_server.waitForFinished(10) || t.hasExpired(10000)) {
                m_error = QStringLiteral("weston made no socket: ") + QString::fromLocal8Bit(log());
                stop();
                return false;
            }
        }
        return true;
    }

    void stop() { TestUtil::stopProcess(m_server); }

    qint64 pid() const { return m_server.processId(); }
    QByteArray runtimeDir() const { return QFile::encodeName(m_dir.path()); }
    QByteArray socketName() const { return name; }
    QByteArray socketPath() const { return runtimeDir() + '/' + name; }
    QString error() const { return m_error; }

    QByteArray log() const
    {
        QFile f(m_dir.filePath(QStringLiteral("log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    static constexpr const char *name = "wayland-veltosu";

    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_error;
};

#endif
