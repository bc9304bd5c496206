// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosharedconfig.h"
#include "veltoconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno> // program_invocation_short_name
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace VeltoSu {

namespace {

const QString globalsName = QStringLiteral("veltoglobals");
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
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar e = value.at(++i);
        switch (e.unicode()) {
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 's': out += QLatin1Char(' '); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: out += QLatin1Char('\\'); out += e; break;
        }
    }
    return out;
}

// Larger than any real configuration; more is refused, not read.
constexpr qint64 maxFileSize = 1024 * 1024;

// Room for one entry of the user or group database, as the system suggests.
std::vector<char> entryBuffer(int sizeName)
{
    const long size = ::sysconf(sizeName);
    return std::vector<char>(size > 0 ? size_t(size) : 16384);
}

/*
 * The caller's own group, where the system gives each user a group of
 * their own (and a umask of 002 makes files group-writable): no one else
 * is in it. The databases are read with the reentrant calls, as the check
 * runs on whatever thread reads the configuration.
 */
bool isOwnPrivateGroup(gid_t gid)
{
    std::vector<char> pwBuf = entryBuffer(_SC_GETPW_R_SIZE_MAX);
    struct passwd pw;
    struct passwd *pwFound = nullptr;
    while (::getpwuid_r(::getuid(), &pw, pwBuf.data(), pwBuf.size(), &pwFound) == ERANGE) {
        pwBuf.resize(pwBuf.size() * 2);
    }
    if (!pwFound || pw.pw_gid != gid) {
        return false;
    }
    const QByteArray user(pw.pw_name);
    std::vector<char> grBuf = entryBuffer(_SC_GETGR_R_SIZE_MAX);
    struct group gr;
    struct group *grFound = nullptr;
    while (::getgrgid_r(gid, &gr, grBuf.data(), grBuf.size(), &grFound) == ERANGE) {
        grBuf.resize(grBuf.size() * 2);
    }
    if (!grFound || user != gr.gr_name) {
        return false;
    }
    for (char **member = gr.gr_mem; *member; ++member) {
        if (user != *member) {
            return false;
        }
    }
    return true;
}

/*
 * Why a file or folder that decides what runs cannot be trusted, or an
 * empty text: it must belong to the caller or root, and no one else may
 * write to it. A sticky folder (such as /tmp) lets no one else replace
 * what is ours in it.
 */
QString untrustedBecause(const struct stat &st)
{
    if (st.st_uid != ::getuid() && st.st_uid != 0) {
        return QStringLiteral("it belongs to user %1, neither you nor root").arg(st.st_uid);
    }
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        return QString();
    }
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !isOwnPrivateGroup(st.st_gid))) {
        return QStringLiteral("others can write to it");
    }
    return QString();
}

// The same for every folder on the way to the file, from its own to "/".
QString untrustedFolderBecause(const QString &path)
{
    QString dir = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    while (!dir.isEmpty()) {
        struct stat st;
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0) {
            return QStringLiteral("its folder %1 cannot be examined: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        }
        const QString why = untrustedBecause(st);
        if (!why.isEmpty()) {
            return QStringLiteral("its folder %1: %2").arg(dir, why);
        }
        if (dir == QLatin1String("/")) {
            break;
        }
        dir = QFileInfo(dir).path();
    }
    return QString();
}

}

QString VeltoSharedConfig::applicationConfigName()
{
    // Set by the program, or named by Qt after it; empty without either.
    QString app = QCoreApplication::applicationName();
    if (app.isEmpty()) {
        app = QString::fromLocal8Bit(program_invocation_short_name);
    }
    return app + QLatin1String("rc");
}

VeltoSharedConfig::Ptr VeltoSharedConfig::openConfig(const QString &fileName, OpenFlags mode,
                                                     QStandardPaths::StandardLocation type)
{
    std::shared_ptr<VeltoSharedConfig> config(new VeltoSharedConfig);

    // The directories, the user's (highest precedence) first.
    QStringList dirs;
    if (mode & CascadeConfig) {
        dirs = QStandardPaths::standardLocations(type);
    } else {
        dirs << QStandardPaths::writableLocation(type);
    }
    // A directory named twice ($XDG_CONFIG_HOME in $XDG_CONFIG_DIRS too) is
    // read once, where it takes precedence.
    dirs.removeDuplicates();
    // Read from the system's to the user's: a later file wins.
    std::reverse(dirs.begin(), dirs.end());

    const QString name = fileName.isEmpty() ? applicationConfigName() : fileName;
    QStringList names;
    if ((mode & IncludeGlobals) && name != globalsName) {
        names << globalsName;
    }
    names << name;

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
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        return;
    }

    // What is examined is what is read: the open file, not its name.
    struct stat st;
    QString why;
    if (::fstat(file.handle(), &st) != 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
    } else if ((why = untrustedBecause(st)).isEmpty() && (why = untrustedFolderBecause(path)).isEmpty()
               && st.st_size > maxFileSize) {
        why = QStringLiteral("it is larger than 1 MB");
    }
    QByteArray content;
    if (why.isEmpty()) {
        content = file.read(maxFileSize + 1);
        if (content.size() > maxFileSize) {
            why = QStringLiteral("it is larger than 1 MB");
        }
    }
    if (!why.isEmpty()) {
        if (m_error.isEmpty()) {
            m_error = QStringLiteral("Refusing the configuration file %1: %2.").arg(path, why);
        }
        return;
    }

    QString group = defaultGroup;
    for (const QByteArray &raw : content.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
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
        if (eq <= 0) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        if (key.isEmpty()) {
            continue;
        }
        m_groups[group][key] = unescape(line.mid(eq + 1).trimmed());
    }
}

QString VeltoSharedConfig::errorString() const
{
    return m_error;
}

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

bool VeltoConfigGroup::hasKey(const QString &key) const
{
    bool found = false;
    if (m_config) {
        m_config->entry(m_group, key, QString(), &found);
    }
    return found;
}

QString VeltoConfigGroup::errorString() const
{
    return m_config ? m_config->errorString() : QString();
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

VeltoConfigGroup superUserConfig()
{
    return VeltoConfigGroup(VeltoSharedConfig::openConfig(QString(), VeltoSharedConfig::FullConfig,
                                                          QStandardPaths::GenericConfigLocation),
                            QStringLiteral("super-user-command"));
}

QString superUserCommandOf(const VeltoConfigGroup &group, bool *known)
{
    const QString command = group.readEntry("super-user-command", "su");
    const bool isKnown = command == QLatin1String("su") || command == QLatin1String("sudo")
        || command == QLatin1String("doas");
    if (known) {
        *known = isKnown;
    }
    return isKnown ? command : QStringLiteral("su");
}

}

}
