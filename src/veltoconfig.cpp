// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosharedconfig_p.h"
#include "veltoconfig_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno> // program_invocation_short_name

namespace VeltoSu {

namespace {

// Read ahead of the named file when IncludeGlobals is set, so its entries hold only until that
// file sets the same group and key.
const QString globalsName = QStringLiteral("veltoglobals");
// Takes the entries that stand above the first header of a file.
const QString defaultGroup = QStringLiteral("<default>");

// The escapes that desktop configuration files use in values.
QString unescape(const QString &value)
{
    if (!value.contains(QLatin1Char('\\'))) {
        return value;
    }
    QString out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash that ends the value has no partner and is kept, which also keeps the at(++i)
        // below in range.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        // Taking both characters at once stops the second backslash of a pair from starting
        // another escape: the four characters a\\n become the three a\n, with no newline.
        const QChar e = value.at(++i);
        switch (e.unicode()) {
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 's': out += QLatin1Char(' '); break;
        case '\\': out += QLatin1Char('\\'); break;
        // An unknown escape keeps its backslash, so \q stays \q.
        default: out += QLatin1Char('\\'); out += e; break;
        }
    }
    return out;
}

}

// Falls back to the name the program was started under when there is no application object or its
// name is empty; /usr/bin/foo then gives "foorc".
QString VeltoSharedConfig::applicationConfigName()
{
    QString app;
    if (QCoreApplication::instance()) {
        app = QCoreApplication::applicationName();
    }
    if (app.isEmpty()) {
        app = QString::fromLocal8Bit(program_invocation_short_name);
    }
    return app + QLatin1String("rc");
}

// Each call reads the files anew into an object of its own. Missing files are no error: with none
// readable, the result simply has no entries.
VeltoSharedConfig::Ptr VeltoSharedConfig::openConfig(const QString &fileName, OpenFlags mode,
                                                     QStandardPaths::StandardLocation type)
{
    std::shared_ptr<VeltoSharedConfig> config(new VeltoSharedConfig);

    // Directories from the system's (lowest precedence) to the user's.
    QStringList dirs;
    if (mode & CascadeConfig) {
        dirs = QStandardPaths::standardLocations(type);
    } else {
        dirs << QStandardPaths::writableLocation(type);
    }
    // Later reads overwrite earlier ones, so the user's directory, which Qt lists first, has to
    // come last.
    std::reverse(dirs.begin(), dirs.end());

    const QString name = fileName.isEmpty() ? applicationConfigName() : fileName;
    QStringList names;
    if ((mode & IncludeGlobals) && name != globalsName) {
        names << globalsName;
    }
    names << name;

    // Files are the outer loop, so the named file in a system directory still overrides the
    // globals in the user's directory.
    for (const QString &file : qAsConst(names)) {
        if (QDir::isAbsolutePath(file)) {
            config->readFile(file);
            continue;
        }
        for (const QString &dir : qAsConst(dirs)) {
            if (!dir.isEmpty()) {
                config->readFile(dir + QLatin1Char('/') + file);
            }
        }
    }
    return config;
}

void VeltoSharedConfig::readFile(const QString &path)
{
    QFile file(path);
    // The isFile() test comes before open() because opening a FIFO for reading could block.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        return;
    }

    // Starts afresh for each file, so the last header of one file never claims the first entries
    // of the next.
    QString group = defaultGroup;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            if (line.endsWith(QLatin1Char(']')) && line.size() > 2) {
                group = line.mid(1, line.size() - 2);
            }
            continue; // a header without its closing bracket is skipped
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Skips a line without "=" (-1) and one with nothing before it (0). Only the first "="
        // splits, so "a=b=c" gives the value "b=c".
        if (eq <= 0) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        if (key.isEmpty()) {
            continue;
        }
        // Trimming comes before unescaping, so a space written as \s survives at either end of the
        // value. A repeated key replaces the earlier value.
        m_groups[group][key] = unescape(line.mid(eq + 1).trimmed());
    }
}

// A key that is present with an empty value counts as found and returns that empty value, not the
// default.
QString VeltoSharedConfig::entry(const QString &group, const QString &key, const QString &defaultValue,
                                 bool *found) const
{
    const auto g = m_groups.constFind(group);
    if (g != m_groups.constEnd()) {
        const auto e = g->constFind(key);
        if (e != g->constEnd()) {
            if (found) {
                *found = true;
            }
            return *e;
        }
    }
    if (found) {
        *found = false;
    }
    return defaultValue;
}

VeltoConfigGroup::VeltoConfigGroup(const VeltoSharedConfig::Ptr &config, const QString &group)
    : m_config(config)
    , m_group(group)
{
}

// Tells a key set to nothing from a missing one, which readEntry() alone cannot; without a
// configuration no key exists.
bool VeltoConfigGroup::hasKey(const QString &key) const
{
    bool found = false;
    if (m_config) {
        m_config->entry(m_group, key, QString(), &found);
    }
    return found;
}

QString VeltoConfigGroup::readEntry(const QString &key, const QString &defaultValue) const
{
    return m_config ? m_config->entry(m_group, key, defaultValue) : defaultValue;
}

QString VeltoConfigGroup::readEntry(const char *key, const char *defaultValue) const
{
    return readEntry(QString::fromUtf8(key), QString::fromUtf8(defaultValue));
}

namespace VeltoSuPrivate {

// The empty file name makes openConfig() use applicationConfigName(), so the settings come from
// the calling program's own "rc" file.
VeltoConfigGroup superUserConfig()
{
    return VeltoConfigGroup(VeltoSharedConfig::openConfig(QString(), VeltoSharedConfig::FullConfig,
                                                          QStandardPaths::GenericConfigLocation),
                            QStringLiteral("super-user-command"));
}

}

}
