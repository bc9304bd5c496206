// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_VELTOSHAREDCONFIG_H
#define VELTOSU_COMMON_VELTOSHAREDCONFIG_H

#include <QHash>
#include <QStandardPaths>
#include <QString>

#include <memory>

namespace VeltoSu {

/**
 * Read-only desktop configuration: INI-style text files with "[group]"
 * headers and "key=value" lines.
 *
 * A configuration is the merge of several files. For an empty name with
 * FullConfig it is the application's own file "<application name>rc" plus the
 * global file "veltoglobals", each looked up in every directory of the given
 * location (for GenericConfigLocation: $XDG_CONFIG_HOME, then each directory
 * of $XDG_CONFIG_DIRS). The user's entries win over the system's, and the
 * application's file wins over the global one. A missing file, group or key
 * reads as the caller's default; a malformed line is skipped.
 *
 * As the configuration decides which programs run, a file is not read when
 * it, or a folder on its way, belongs to another user than the caller or
 * root, or when others can write to it; nor when it is larger than 1 MB.
 * errorString() then names the first such file and the reason.
 */
class VeltoSharedConfig
{
public:
    enum OpenFlag {
        SimpleConfig = 0x00, ///< only the user's copy of the named file
        IncludeGlobals = 0x01, ///< also the global file "veltoglobals"
        CascadeConfig = 0x02, ///< also the copies in the system directories
        FullConfig = IncludeGlobals | CascadeConfig,
    };
    Q_DECLARE_FLAGS(OpenFlags, OpenFlag)

    using Ptr = std::shared_ptr<const VeltoSharedConfig>;

    static Ptr openConfig(const QString &fileName = QString(),
                          OpenFlags mode = FullConfig,
                          QStandardPaths::StandardLocation type = QStandardPaths::GenericConfigLocation);

    QString entry(const QString &group, const QString &key, const QString &defaultValue, bool *found = nullptr) const;

    /** Why a file was refused, naming it; empty when none was. */
    QString errorString() const;

    /** The name of the application's own file: "<application name>rc". */
    static QString applicationConfigName();

private:
    VeltoSharedConfig() = default;
    void readFile(const QString &path);

    QHash<QString, QHash<QString, QString>> m_groups;
    QString m_error;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(VeltoSharedConfig::OpenFlags)

/** One group of a configuration. */
class VeltoConfigGroup
{
public:
    VeltoConfigGroup(const VeltoSharedConfig::Ptr &config, const QString &group);

    bool hasKey(const QString &key) const;

    /** The configuration's errorString(). */
    QString errorString() const;

    /** The stored text of @p key, or @p defaultValue when it is not stored. */
    QString readEntry(const QString &key, const QString &defaultValue = QString()) const;
    QString readEntry(const char *key, const char *defaultValue) const;

private:
    VeltoSharedConfig::Ptr m_config;
    QString m_group;
};

}

#endif
