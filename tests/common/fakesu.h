// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_FAKESU_H
#define VELTOSU_FAKESU_H

#include "testutil.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace TestUtil {

/**
 * The fake super-user command of tests/su/fixtures for the lifetime of the
 * object: a fresh configuration that names it as @p as with the stub
 * @p stub, and a directory with the file of the one password it takes.
 * Create it only once the one before is gone, for the configuration's sake.
 */
class FakeSu
{
public:
    FakeSu(const QByteArray &password, const QByteArray &as, const QByteArray &stub)
    {
        m_config.setSuperUserConfig("super-user-command=" + as + "\ncommand=" FAKESU_PATH "\nveltosu_stub_path=" + stub
                                    + "\n");
        setPassword(password);
    }

    // The one password the fake takes from now on.
    void setPassword(const QByteArray &password) const
    {
        ConfigSandbox::write(passwordFile(), password + "\n");
    }
    QString passwordFile() const { return filePath(QStringLiteral("password")); }
    // The entry of the fake's environment that names the password file.
    QByteArray passwordEntry() const { return "FAKESU_PASSWORD=" + QFile::encodeName(passwordFile()); }

    // The directory, for what a test keeps beside the password.
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    ConfigSandbox &config() { return m_config; }

private:
    ConfigSandbox m_config;
    QTemporaryDir m_dir;
};

}

#endif
