// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_VELTOABOUTDATA_H
#define VELTOSUD_VELTOABOUTDATA_H

#include <QList>
#include <QString>

class QCommandLineParser;

/**
 * What a program says about itself: names, version, description, licence,
 * authors and where to report problems. Besides Qt's --help and --version,
 * setupCommandLine() adds --author and --license, which
 * processCommandLine() answers by printing and ending the program.
 */
class VeltoAboutData
{
public:
    enum LicenseKey {
        License_Unknown,
        License_GPL_V2,
        License_GPL_V3,
        License_LGPL_V2_1,
        License_BSD_2_Clause,
        License_MIT,
    };

    struct Author {
        QString name;
        QString task;
        QString emailAddress;
    };

    static constexpr const char *defaultBugAddress = "submit@bugs.zorv.org";

    VeltoAboutData(const QString &componentName, const QString &displayName, const QString &version,
                   const QString &shortDescription, LicenseKey licenseType, const QString &copyrightStatement,
                   const QString &otherText = QString(), const QString &homePageAddress = QString(),
                   const QString &bugAddress = QString::fromLatin1(defaultBugAddress));

    VeltoAboutData &addAuthor(const QString &name, const QString &task = QString(),
                              const QString &emailAddress = QString());

    QString componentName() const { return m_componentName; }
    QString version() const { return m_version; }
    QString licenseName() const;
    QString licenseText() const;

    /** Gives the application the name and version of @p about. */
    static void setApplicationData(const VeltoAboutData &about);

    bool setupCommandLine(QCommandLineParser *parser);
    void processCommandLine(QCommandLineParser *parser);

private:
    QString authorText() const;

    QString m_componentName;
    QString m_displayName;
    QString m_version;
    QString m_shortDescription;
    LicenseKey m_licenseType;
    QString m_copyrightStatement;
    QString m_bugAddress;
    QList<Author> m_authors;
};

#endif
