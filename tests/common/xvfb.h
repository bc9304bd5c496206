// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_TEST_XVFB_H
#define VELTOSU_TEST_XVFB_H

#include "testutil.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

/**
 * A private X server for one test: Xvfb on a display number it picks
 * itself (-displayfd), with a fresh MIT-MAGIC-COOKIE-1 and an authority
 * file of its own for clients. Stopped by its process id when destroyed.
 */
class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }

    /**
     * Starts the server with one screen of @p screen (WIDTHxHEIGHTxDEPTH);
     * returns false (and sets error()) when it cannot.
     */
    bool start(const QString &screen = QStringLiteral("64x64x16"))
    {
        // Both programs are looked up before anything is started, so a missing one is reported by
        // name and not as a failed start.
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString xauth = QStandardPaths::findExecutable(QStringLiteral("xauth"));
        if (xvfb.isEmpty() || xauth.isEmpty()) {
            m_error = QStringLiteral("Xvfb and xauth are needed (Debian: xvfb, xauth)");
            return false;
        }
        // Sixteen random bytes become 32 hex digits, the form in which xauth takes a key; a byte
        // of 10 gives "0a".
        QByteArray cookie;
        for (int i = 0; i < 16; ++i) {
            cookie += char(QRandomGenerator::global()->bounded(256));
        }
        m_cookie = cookie.toHex();

        // The server loads every entry of its file, whatever display it names.
        if (!runXauth(serverAuthFile(), {QStringLiteral("add"), QStringLiteral(":0"),
                                         QStringLiteral("MIT-MAGIC-COOKIE-1"), QString::fromLatin1(m_cookie)})) {
            return false;
        }

        m_server.setProgram(xvfb);
        // With -displayfd 1 the server writes the display number it chose, and a newline, to its
        // standard output. The authority file it is given here has to be filled before this point.
        m_server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp"), QStringLiteral("-auth"), serverAuthFile(),
                               QStringLiteral("-screen"), QStringLiteral("0"), screen});
        // Messages on the error output must not mix with the number read below; they are kept for
        // the error text.
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start();
        if (!m_server.waitForStarted(10000)) {
            m_error = QStringLiteral("Xvfb did not start: ") + m_server.errorString();
            return false;
        }
        QByteArray number;
        // One read may bring only part of the number, such as "1" and then "02\n", so reading goes
        // on until the newline. The loop also ends when the server exits or is silent for ten
        // seconds.
        while (!number.contains('\n') && m_server.state() == QProcess::Running) {
            if (!m_server.waitForReadyRead(10000)) {
                break;
            }
            number += m_server.readAllStandardOutput();
        }
        bool ok = false;
        // Text such as "102\n" gives 102. If the loop ended with nothing read, the conversion
        // fails and the server is stopped.
        m_display = number.trimmed().toInt(&ok);
        if (!ok) {
            m_error = QStringLiteral("Xvfb gave no display number: ") + QString::fromLocal8Bit(m_server.readAllStandardError());
            stop();
            return false;
        }
        // The clients' entry can be written only now: clients look up their key by display name,
        // and the number is not known before the server has chosen it.
        if (!runXauth(clientAuthFile(), {QStringLiteral("add"), displayName(), QStringLiteral("MIT-MAGIC-COOKIE-1"),
                                         QString::fromLatin1(m_cookie)})) {
            stop();
            return false;
        }
        return true;
    }

    // Runs a second time from the destructor when a test has already called it.
    void stop() { TestUtil::stopProcess(m_server); }

    qint64 pid() const { return m_server.processId(); }
    int displayNumber() const { return m_display; }
    QString displayName() const { return QStringLiteral(":%1").arg(m_display); }
    // The key in hex digits, as xauth prints it, not the raw bytes.
    QByteArray cookie() const { return m_cookie; }
    QString clientAuthFile() const { return m_dir.path() + QStringLiteral("/client.xauth"); }
    QString error() const { return m_error; }

private:
    QString serverAuthFile() const { return m_dir.path() + QStringLiteral("/server.xauth"); }

    // Runs xauth on the given file and waits up to ten seconds for it. A timeout, a program that
    // does not start and a non-zero exit code all return false, with the error output in m_error.
    bool runXauth(const QString &file, const QStringList &args)
    {
        QProcess p;
        p.start(QStringLiteral("xauth"), QStringList{QStringLiteral("-q"), QStringLiteral("-f"), file} + args);
        if (!p.waitForFinished(10000) || p.exitCode() != 0) {
            m_error = QStringLiteral("xauth failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    QProcess m_server;
    QByteArray m_cookie;
    // Stays -1 until start() has read the server's answer.
    int m_display = -1;
    QString m_error;
};

#endif
