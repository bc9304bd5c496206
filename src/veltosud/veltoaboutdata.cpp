// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltoaboutdata.h"

#include "i18n.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {

// Answers a program's command-line questions about itself from the facts given to the constructor
// and addAuthor(). setupCommandLine() registers the options, and once the parser has parsed the
// arguments, processCommandLine() looks for --author and --license, builds the text and ends the
// process through printAndExit(). Licence wording comes from one static table, which licenseName()
// and licenseText() search by the stored key. setApplicationData() separately passes the name and
// version to QCoreApplication.
struct LicenseInfo {
    VeltoAboutData::LicenseKey key;
    const char *name;
    const char *text;
};

// The strings stay untranslated here and go through i18n() at each use, so the table needs no
// locale when it is initialised. A key without a row falls back to the "unknown" texts.
const LicenseInfo licenses[] = {
    {VeltoAboutData::License_GPL_V2, "GPL v2",
     "This program is distributed under the terms of the GNU General Public License, version 2."},
    {VeltoAboutData::License_GPL_V3, "GPL v3",
     "This program is distributed under the terms of the GNU General Public License, version 3."},
    {VeltoAboutData::License_LGPL_V2_1, "LGPL v2.1",
     "This program is distributed under the terms of the GNU Lesser General Public License, version 2.1."},
    {VeltoAboutData::License_BSD_2_Clause, "BSD License",
     "This program is distributed under the terms of the two-clause BSD licence."},
    {VeltoAboutData::License_MIT, "MIT License", "This program is distributed under the terms of the MIT licence."},
};

// The result points into the static table, so it stays valid and must not be freed; it is null
// when no row has the key, which both callers check.
const LicenseInfo *licenseOf(VeltoAboutData::LicenseKey key)
{
    for (const LicenseInfo &l : licenses) {
        if (l.key == key) {
            return &l;
        }
    }
    return nullptr;
}

// exit() runs the static destructors and atexit handlers, but not the destructors of objects still
// on the callers' stacks.
[[noreturn]] void printAndExit(const QString &text)
{
    fputs(qPrintable(text), stdout);
    fflush(stdout);
    exit(0);
}

}

// The other text and the home page are taken from callers that give them; nothing shows them.
VeltoAboutData::VeltoAboutData(const QString &componentName, const QString &displayName, const QString &version,
                               const QString &shortDescription, LicenseKey licenseType,
                               const QString &copyrightStatement, const QString & /*otherText*/,
                               const QString & /*homePageAddress*/, const QString &bugAddress)
    : m_componentName(componentName)
    , m_displayName(displayName)
    , m_version(version)
    , m_shortDescription(shortDescription)
    , m_licenseType(licenseType)
    , m_copyrightStatement(copyrightStatement)
    , m_bugAddress(bugAddress)
{
}

// Authors are listed in the order they were added; returning the object lets calls be chained.
VeltoAboutData &VeltoAboutData::addAuthor(const QString &name, const QString &task, const QString &emailAddress)
{
    m_authors.append({name, task, emailAddress});
    return *this;
}

QString VeltoAboutData::licenseName() const
{
    const LicenseInfo *l = licenseOf(m_licenseType);
    return l ? i18n(l->name) : i18n("Unknown licence");
}

QString VeltoAboutData::licenseText() const
{
    const LicenseInfo *l = licenseOf(m_licenseType);
    return l ? i18n(l->text) : i18n("No licence terms were given.");
}

void VeltoAboutData::setApplicationData(const VeltoAboutData &about)
{
    QCoreApplication::setApplicationName(about.componentName());
    // QCommandLineParser prints this version for --version, so it has to be set before the
    // arguments are processed.
    QCoreApplication::setApplicationVersion(about.version());
}

/*
 * Registers the standard options: --help, --version, --author, --license.
 * Returns false when the parser already knew one of them.
 */
bool VeltoAboutData::setupCommandLine(QCommandLineParser *parser)
{
    parser->setApplicationDescription(m_shortDescription);
    parser->addHelpOption();
    parser->addVersionOption();
    // The && stops at the first refusal: if "author" is already taken, "license" is not added.
    return parser->addOption(QCommandLineOption(QStringLiteral("author"), i18n("Show author information.")))
        && parser->addOption(QCommandLineOption(QStringLiteral("license"), i18n("Show license information.")));
}

/** Answers --author and --license by printing to standard output and exiting with 0. */
void VeltoAboutData::processCommandLine(QCommandLineParser *parser)
{
    // isSet() only knows the options after the parser has parsed the arguments. With both options
    // given, --author wins, as printAndExit() does not return.
    if (parser->isSet(QStringLiteral("author"))) {
        printAndExit(authorText());
    }
    if (parser->isSet(QStringLiteral("license"))) {
        QString text = m_displayName + QLatin1Char(' ') + m_version + QLatin1Char('\n');
        if (!m_copyrightStatement.isEmpty()) {
            text += m_copyrightStatement + QLatin1Char('\n');
        }
        printAndExit(text + licenseName() + QStringLiteral(": ") + licenseText() + QLatin1Char('\n'));
    }
}

QString VeltoAboutData::authorText() const
{
    QString text;
    if (m_authors.isEmpty()) {
        text = i18n("This application was written by somebody who wants to remain anonymous.") + QLatin1Char('\n');
    } else {
        text = m_displayName + QLatin1Char(' ') + i18n("was written by") + QLatin1Char('\n');
        for (const Author &a : m_authors) {
            // Empty parts vanish with their punctuation: name "N" with task "T" and no address
            // gives "    N, T".
            text += QStringLiteral("    ") + a.name;
            if (!a.emailAddress.isEmpty()) {
                text += QStringLiteral(" <") + a.emailAddress + QLatin1Char('>');
            }
            if (!a.task.isEmpty()) {
                text += QStringLiteral(", ") + a.task;
            }
            text += QLatin1Char('\n');
        }
    }
    // Applies with or without listed authors.
    if (!m_bugAddress.isEmpty()) {
        text += i18n("Please report problems to") + QLatin1Char(' ') + m_bugAddress + QLatin1Char('\n');
    }
    return text;
}
