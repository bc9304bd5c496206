// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosharedconfig_p.h"
#include "testutil.h"

#include <QTest>

using namespace VeltoSu;
using TestUtil::ConfigSandbox;

class VeltoConfigTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void precedence_data();
    void precedence();
    void malformedLinesAreSkipped();
    void missingFileGroupOrKey();
    void flags();
};

// Which file holds which value of [g] key; the winner is expected.
void VeltoConfigTest::precedence_data()
{
    QTest::addColumn<QStringList>("files"); // "where:value", where is user|sys1|sys2 and app|glob
    QTest::addColumn<QString>("expected");

    QTest::newRow("user over system") << QStringList{QStringLiteral("sys1-app:sys"), QStringLiteral("user-app:user")}
                                      << QStringLiteral("user");
    QTest::newRow("first system directory over the second")
        << QStringList{QStringLiteral("sys2-app:second"), QStringLiteral("sys1-app:first")} << QStringLiteral("first");
    QTest::newRow("application over global")
        << QStringList{QStringLiteral("user-glob:global"), QStringLiteral("user-app:app")} << QStringLiteral("app");
    QTest::newRow("system application file over user global file")
        << QStringList{QStringLiteral("user-glob:global"), QStringLiteral("sys2-app:app")} << QStringLiteral("app");
    QTest::newRow("global alone") << QStringList{QStringLiteral("sys1-glob:g")} << QStringLiteral("g");
    QTest::newRow("user global over system global")
        << QStringList{QStringLiteral("sys1-glob:sys"), QStringLiteral("user-glob:user")} << QStringLiteral("user");
}

void VeltoConfigTest::precedence()
{
    QFETCH(QStringList, files);
    QFETCH(QString, expected);

    ConfigSandbox sandbox;
    for (const QString &file : files) {
        const QString where = file.section(QLatin1Char(':'), 0, 0);
        const QString value = file.section(QLatin1Char(':'), 1);
        const QString dir = where.startsWith(QLatin1String("user")) ? sandbox.userDir()
            : where.startsWith(QLatin1String("sys1"))               ? sandbox.systemDir(0)
                                                                    : sandbox.systemDir(1);
        const QString name = where.endsWith(QLatin1String("app")) ? VeltoSharedConfig::applicationConfigName()
                                                                  : QStringLiteral("veltoglobals");
        ConfigSandbox::write(dir + QLatin1Char('/') + name, "[other]\nkey=wrong\n[g]\nkey=" + value.toUtf8() + "\n");
    }
    const VeltoConfigGroup group(VeltoSharedConfig::openConfig(), QStringLiteral("g"));
    QCOMPARE(group.readEntry("key", "default"), expected);
}

void VeltoConfigTest::malformedLinesAreSkipped()
{
    ConfigSandbox sandbox;
    ConfigSandbox::write(sandbox.userDir() + QStringLiteral("/veltoglobals"),
                         "garbage line\n"
                         "[unclosed\n"
                         "=novalue\n"
                         "# comment=1\n"
                         "[g]\n"
                         "  spaced  =  value with spaces  \n"
                         "\xff\xfe=binary\n"
                         "escaped=a\\sb\\tc\\\\d\n"
                         "empty=\n"
                         "twice=1\n"
                         "twice=2\n");
    const VeltoConfigGroup g(VeltoSharedConfig::openConfig(), QStringLiteral("g"));
    QCOMPARE(g.readEntry("spaced", "x"), QStringLiteral("value with spaces"));
    QCOMPARE(g.readEntry("escaped", "x"), QStringLiteral("a b\tc\\d"));
    QCOMPARE(g.readEntry("empty", "x"), QString());
    QVERIFY(g.hasKey(QStringLiteral("empty")));
    QCOMPARE(g.readEntry("twice", "x"), QStringLiteral("2"));
    QCOMPARE(g.readEntry("# comment", "x"), QStringLiteral("x"));
}

void VeltoConfigTest::missingFileGroupOrKey()
{
    ConfigSandbox sandbox;
    QCOMPARE(VeltoConfigGroup(VeltoSharedConfig::openConfig(), QStringLiteral("g")).readEntry("k", "d"),
             QStringLiteral("d"));
    ConfigSandbox::write(sandbox.userDir() + QStringLiteral("/veltoglobals"), "[g]\nk=v\n");
    QCOMPARE(VeltoConfigGroup(VeltoSharedConfig::openConfig(), QStringLiteral("h")).readEntry("k", "d"),
             QStringLiteral("d"));
    QCOMPARE(VeltoConfigGroup(VeltoSharedConfig::openConfig(), QStringLiteral("g")).readEntry("j", "d"),
             QStringLiteral("d"));
    QCOMPARE(VeltoConfigGroup(VeltoSharedConfig::openConfig(), QStringLiteral("g")).readEntry("k", "d"),
             QStringLiteral("v"));
}

void VeltoConfigTest::flags()
{
    ConfigSandbox sandbox;
    ConfigSandbox::write(sandbox.systemDir(0) + QStringLiteral("/veltoglobals"), "[g]\nsys=1\n");
    ConfigSandbox::write(sandbox.userDir() + QStringLiteral("/veltoglobals"), "[g]\nglob=1\n");
    ConfigSandbox::write(sandbox.userDir() + QStringLiteral("/named"), "[g]\nnamed=1\n");

    const auto simple = VeltoSharedConfig::openConfig(QStringLiteral("named"), VeltoSharedConfig::SimpleConfig);
    QCOMPARE(VeltoConfigGroup(simple, QStringLiteral("g")).readEntry("named", "0"), QStringLiteral("1"));
    QCOMPARE(VeltoConfigGroup(simple, QStringLiteral("g")).readEntry("glob", "0"), QStringLiteral("0"));

    const auto noCascade = VeltoSharedConfig::openConfig(QString(), VeltoSharedConfig::IncludeGlobals);
    QCOMPARE(VeltoConfigGroup(noCascade, QStringLiteral("g")).readEntry("glob", "0"), QStringLiteral("1"));
    QCOMPARE(VeltoConfigGroup(noCascade, QStringLiteral("g")).readEntry("sys", "0"), QStringLiteral("0"));

    const auto full = VeltoSharedConfig::openConfig();
    QCOMPARE(VeltoConfigGroup(full, QStringLiteral("g")).readEntry("sys", "0"), QStringLiteral("1"));
}

QTEST_GUILESS_MAIN(VeltoConfigTest)
#include "tst_veltoconfig.moc"
