// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosharedconfig.h"
#include "testutil.h"

#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VeltoSu;
using TestUtil::ConfigSandbox;

// Checks how VeltoSharedConfig picks between configuration files and which files it refuses,
// reading results through VeltoConfigGroup. Each test builds a ConfigSandbox, writes small files
// into its user and system folders, then opens the configuration and compares the values read with
// those expected. Files and permissions have to be in place before openConfig is called on them.
// The two _data methods supply rows to the tests of the same name, which Qt Test runs once per
// row.
class VeltoConfigTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void precedence_data();
    void precedence();
    void folderNamedTwiceKeepsItsFirstPlace();
    void malformedLinesAreSkipped();
    void missingFileGroupOrKey();
    void flags();
    void untrustedFilesAreRefused_data();
    void untrustedFilesAreRefused();
};

// Which file holds which value of [g] key; the winner is expected.
void VeltoConfigTest::precedence_data()
{
    QTest::addColumn<QStringList>("files"); // "where:value", where is user|sys1|sys2 and app|glob
    QTest::addColumn<QString>("expected");

    // A row names its files as "place-kind:value", so "sys1-app:sys" puts key=sys in the
    // application file of the first system folder.
    QTest::newRow("user over system") << QStringList{QStringLiteral("sys1-app:sys"), QStringLiteral("user-app:user")}
                                      << QStringLiteral("user");
    QTest::newRow("first system directory over the second")
        << QStringList{QStringLiteral("sys2-app:second"), QStringLiteral("sys1-app:first")} << QStringLiteral("first");
    QTest::newRow("application over global")
        << QStringList{QStringLiteral("user-glob:global"), QStringLiteral("user-app:app")} << QStringLiteral("app");
    // The kind of file outranks the folder: an application file in even the second system folder
    // beats the user's own globals.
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
        // With no end index, section() returns everything after the first colon, so a value could
        // itself contain colons.
        const QString value = file.section(QLatin1Char(':'), 1);
        const QString dir = where.startsWith(QLatin1String("user")) ? sandbox.userDir()
            : where.startsWith(QLatin1String("sys1"))               ? sandbox.systemDir(0)
                                                                    : sandbox.systemDir(1);
        const QString name = where.endsWith(QLatin1String("app")) ? VeltoSharedConfig::applicationConfigName()
                                                                  : QStringLiteral("veltoglobals");
        // The [other] group comes first with the same key, so a reader that ignored group headers
        // or mixed up groups could return "wrong".
        ConfigSandbox::write(dir + QLatin1Char('/') + name, "[other]\nkey=wrong\n[g]\nkey=" + value.toUtf8() + "\n");
    }
    const VeltoConfigGroup group(VeltoSharedConfig::openConfig(), QStringLiteral("g"));
    QCOMPARE(group.readEntry("key", "default"), expected);
}

void VeltoConfigTest::folderNamedTwiceKeepsItsFirstPlace()
{
    // The user's folder among the system's too, after another: it is read
    // once, and still first.
    ConfigSandbox sandbox;
    const TestUtil::EnvGuard dirs("XDG_CONFIG_DIRS",
                                  QFile::encodeName(sandbox.systemDir(0) + QLatin1Char(':') + sandbox.userDir()));
    const QString app = QLatin1Char('/') + VeltoSharedConfig::applicationConfigName();
    ConfigSandbox::write(sandbox.userDir() + app, "[g]\nkey=user\n");
    ConfigSandbox::write(sandbox.systemDir(0) + app, "[g]\nkey=system\nonly=system\n");
    const VeltoConfigGroup group(VeltoSharedConfig::openConfig(), QStringLiteral("g"));
    // Had the later mention of the user's folder set its rank, the system folder would come first
    // and this would read "system".
    QCOMPARE(group.readEntry("key", "default"), QStringLiteral("user"));
    // The system file is still consulted for keys the user's file lacks, so precedence works key
    // by key rather than file by file.
    QCOMPARE(group.readEntry("only", "default"), QStringLiteral("system"));
}

// Puts the bad lines before and among good ones in a single file, so the good keys can be read
// only if parsing carries on past each bad line.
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
    // A key present with nothing after the equals sign gives an empty string, not the default "x";
    // hasKey tells it apart from a missing key.
    QCOMPARE(g.readEntry("empty", "x"), QString());
    QVERIFY(g.hasKey(QStringLiteral("empty")));
    // When a key is repeated in a group, the last line wins.
    QCOMPARE(g.readEntry("twice", "x"), QStringLiteral("2"));
    QCOMPARE(g.readEntry("# comment", "x"), QStringLiteral("x"));
}

// Goes from no file at all to a missing group, then a missing key. The last lookup, which finds
// "v", shows that the file was being read, so the earlier defaults came from the names asked for.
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

    // SimpleConfig reads the named file alone: glob=1 sits in the same user folder, yet the lookup
    // falls back to "0".
    const auto simple = VeltoSharedConfig::openConfig(QStringLiteral("named"), VeltoSharedConfig::SimpleConfig);
    QCOMPARE(VeltoConfigGroup(simple, QStringLiteral("g")).readEntry("named", "0"), QStringLiteral("1"));
    QCOMPARE(VeltoConfigGroup(simple, QStringLiteral("g")).readEntry("glob", "0"), QStringLiteral("0"));

    // IncludeGlobals by itself adds the user's globals but not those of the system folders, so
    // glob is found and sys is not.
    const auto noCascade = VeltoSharedConfig::openConfig(QString(), VeltoSharedConfig::IncludeGlobals);
    QCOMPARE(VeltoConfigGroup(noCascade, QStringLiteral("g")).readEntry("glob", "0"), QStringLiteral("1"));
    QCOMPARE(VeltoConfigGroup(noCascade, QStringLiteral("g")).readEntry("sys", "0"), QStringLiteral("0"));

    const auto full = VeltoSharedConfig::openConfig();
    QCOMPARE(VeltoConfigGroup(full, QStringLiteral("g")).readEntry("sys", "0"), QStringLiteral("1"));
}

namespace {

// Whether the caller's group is theirs alone, as with user private groups.
bool ownGroupIsPrivate()
{
    // Both lookups return pointers to storage owned by the C library, which later calls of the
    // same kind may overwrite, so the results are used here and not kept.
    const struct passwd *pw = ::getpwuid(::getuid());
    const struct group *gr = pw ? ::getgrgid(pw->pw_gid) : nullptr;
    // A null gr also covers a failed user lookup, so the names are compared only when both entries
    // exist. A user "ann" whose primary group is "users" stops here.
    if (!gr || qstrcmp(gr->gr_name, pw->pw_name) != 0) {
        return false;
    }
    // gr_mem ends with a null pointer and may be empty. The user's own name in it does no harm;
    // any other name makes the group shared.
    for (char **m = gr->gr_mem; *m; ++m) {
        if (qstrcmp(*m, pw->pw_name) != 0) {
            return false;
        }
    }
    return true;
}

}

void VeltoConfigTest::untrustedFilesAreRefused_data()
{
    QTest::addColumn<bool>("folder"); // change the user's folder, else the file
    QTest::addColumn<int>("mode");    // -1: as made
    QTest::addColumn<int>("owner");   // -1: ours
    QTest::addColumn<int>("group");   // -1: ours
    QTest::addColumn<int>("size");    // 0: a few bytes
    QTest::addColumn<QString>("reason"); // empty: accepted

    // The number serves as both user and group id and is spelled out in the expected reasons
    // below, so those strings must change with it.
    const int nobody = 65534, mb = 1024 * 1024;
    QTest::newRow("ours") << false << 0644 << -1 << -1 << 0 << QString();
    QTest::newRow("writable by all") << false << 0666 << -1 << -1 << 0 << QStringLiteral("others can write to it");
    QTest::newRow("another user's") << false << -1 << nobody << -1 << 0
                                    << QStringLiteral("it belongs to user 65534, neither you nor root");
    QTest::newRow("group-writable, a shared group")
        << false << 0664 << -1 << nobody << 0 << QStringLiteral("others can write to it");
    // Mode 0664 is accepted only if the group has no one else in it, which depends on the account
    // running the test, so the row is added only where that holds.
    if (ownGroupIsPrivate()) {
        QTest::newRow("group-writable, our own group") << false << 0664 << -1 << -1 << 0 << QString();
    }
    QTest::newRow("folder writable by all") << true << 0777 << -1 << -1 << 0 << QStringLiteral("others can write to it");
    // In a sticky folder, users other than root can't rename or delete entries owned by someone
    // else, so the user's file can't be swapped despite mode 01777.
    QTest::newRow("sticky folder writable by all") << true << 01777 << -1 << -1 << 0 << QString();
    QTest::newRow("another user's folder") << true << 0755 << nobody << -1 << 0
                                           << QStringLiteral("it belongs to user 65534, neither you nor root");
    // The limit is inclusive: 1048576 bytes are accepted and 1048577 refused.
    QTest::newRow("1 MB") << false << -1 << -1 << -1 << mb << QString();
    QTest::newRow("over 1 MB") << false << -1 << -1 << -1 << mb + 1 << QStringLiteral("it is larger than 1 MB");
}

void VeltoConfigTest::untrustedFilesAreRefused()
{
    // The configuration names the programs that get the password and run
    // as root: no one but the caller and root may have a say in it.
    QFETCH(bool, folder);
    QFETCH(int, mode);
    QFETCH(int, owner);
    QFETCH(int, group);
    QFETCH(int, size);
    QFETCH(QString, reason);

    // Giving a file to another user takes root, so without it these rows are skipped and the rest
    // still run.
    if ((owner != -1 || group != -1) && ::geteuid() != 0) {
        QSKIP("needs root to give the file away");
    }
    ConfigSandbox sandbox;
    const QString file = sandbox.userDir() + QStringLiteral("/veltoglobals");
    QByteArray content = "[g]\nk=v\n";
    if (size) {
        // Pads with one comment line to exactly the size asked for. The content so far is 8 bytes,
        // and '#' and the newline add 2, so 1048576 needs 1048566 x's.
        content += '#' + QByteArray(size - content.size() - 2, 'x') + '\n';
    }
    ConfigSandbox::write(file, content);
    const QByteArray changed = QFile::encodeName(folder ? sandbox.userDir() : file);
    if (mode != -1) {
        // An explicit chmod gives the exact mode, as the umask doesn't apply to it. A failure ends
        // the row here, before the configuration is opened.
        QCOMPARE(::chmod(changed.constData(), mode_t(mode)), 0);
    }
    if (owner != -1 || group != -1) {
        // An id of -1 tells chown to leave that owner or group as it is, so the table's "ours"
        // passes straight through.
        QCOMPARE(::chown(changed.constData(), uid_t(owner), gid_t(group)), 0);
    }

    const auto config = VeltoSharedConfig::openConfig();
    const VeltoConfigGroup g(config, QStringLiteral("g"));
    if (reason.isEmpty()) {
        QCOMPARE(config->errorString(), QString());
        QCOMPARE(g.readEntry("k", "default"), QStringLiteral("v"));
        return;
    }
    // A refused file acts as if absent: lookups give the default, and the cause is found only in
    // errorString.
    QCOMPARE(g.readEntry("k", "default"), QStringLiteral("default"));
    const QString where = folder ? QStringLiteral("its folder %1: ").arg(sandbox.userDir()) : QString();
    // The three-argument arg() fills all places in one pass, so a percent sign in a path isn't
    // taken for a placeholder. The final full stop comes from the template, which is why the
    // reasons in the table have none.
    QCOMPARE(config->errorString(), QStringLiteral("Refusing the configuration file %1: %2%3.").arg(file, where, reason));
    QCOMPARE(g.errorString(), config->errorString());
}

QTEST_GUILESS_MAIN(VeltoConfigTest)
#include "tst_veltoconfig.moc"
