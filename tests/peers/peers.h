// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PEERS_H
#define VELTOSU_PEERS_H

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QString>
#include <QTest>

#include <algorithm>
#include <cctype>
#include <iterator>

/**
 * What tests/peers/setup.sh prepared on this machine for the real-peer tests:
 * the test users and their passwords, the private sshd and the root-owned
 * places where run-as-peer.sh puts the stub.
 *
 * The file is /etc/veltosu-peers/peers.conf, or the one that the environment
 * variable VELTOSU_PEERS_CONF names. It holds plain "key=value" lines; the
 * value is everything after the first '=' up to the end of the line, with
 * "\xHH" standing for the byte of that hex value. A copy made for a test
 * that runs as another user than user1 leaves out the passwords of the
 * others and names their keys in "withheld=" (those stay empty).
 */
struct PeersConfig
{
    QByteArray user1;         // the user the tests run as; may become root through sudo and doas
    QByteArray password1;
    QByteArray user2;         // a second target user, member of group2
    QByteArray password2;
    QByteArray group2;
    QByteArray root_password;
    QByteArray user3;         // a target whose shell refuses logins
    QByteArray password3;
    QByteArray user4;         // a target whose password has expired
    QByteArray password4;
    QByteArray user5;         // a target whose password a test changes; run-as-peer.sh puts it back
    QByteArray password5;     // (both empty in the files of older set-ups)
    QByteArray user6;         // a caller with no sudo or doas rule
    QByteArray password6;
    QByteArray user7;         // a caller whose password holds bytes a terminal acts on; may sudo to root
    QByteArray password7;
    QByteArray user8;         // a target that pam_faillock has locked for su
    QByteArray password8;
    QByteArray ssh_host;      // host name that user1's ssh configuration maps to the private sshd
    QByteArray ssh_port;
    QByteArray ssh_banner_host; // alias of a second sshd that shows a banner; also on ::1 with ssh_ipv6
    QByteArray ssh_banner_port;
    QByteArray ssh_ipv6;      // "yes" when the loopback device has ::1 and the banner sshd listens there
    QByteArray ssh_silent_host; // alias of 127.0.0.1 at ssh_silent_port, where nothing listens
    QByteArray ssh_silent_port;
    QByteArray ssh_code_host; // keyboard-interactive only: the password, then for user2 a one-time code
    QByteArray ssh_code_port;
    QByteArray ssh_code;      // that code
    QByteArray ssh_jump_host; // a ProxyJump host on the way to ssh_hop_host, asking user2's password
    QByteArray ssh_jump_port;
    QByteArray ssh_hop_host;  // the first sshd through ssh_jump_host
    QByteArray ssh_strict_host; // the first sshd with StrictHostKeyChecking yes
    QByteArray stub_pty;      // stub copy that sudo runs on a terminal of its own (use_pty)
    QByteArray stub_nopty;    // stub copy that sudo runs without one
    QByteArray stub_lecture;  // stub copies for which sudo shows its lecture every time,
    QByteArray stub_feedback; // echoes asterisks as the password is typed,
    QByteArray stub_nocolon;  // and asks with a prompt that has no colon
    QByteArray run_dir;

    static QString path()
    {
        const QString env = qEnvironmentVariable("VELTOSU_PEERS_CONF");
        return env.isEmpty() ? QStringLiteral("/etc/veltosu-peers/peers.conf") : env;
    }

    /**
     * Reads the configuration into @p out. Returns false, with the reason in
     * @p why, when the file cannot be read, holds a line without '=', or
     * lacks a key or leaves one empty; @p out is then unchanged.
     */
    static bool load(PeersConfig *out, QString *why)
    {
        QString reason;
        const bool ok = read(out, &reason);
        if (why) {
            *why = reason;
        }
        return ok;
    }

private:
    static bool read(PeersConfig *out, QString *why)
    {
        const QString file = path();
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            *why = QStringLiteral("no real-peer set-up: cannot read %1 (%2); "
                                  "run tests/peers/setup.sh --yes as root on a disposable machine")
                       .arg(file, f.errorString());
            return false;
        }

        PeersConfig c;
        const struct {
            const char *key;
            QByteArray PeersConfig::*field;
        } keys[] = {
            {"user1", &PeersConfig::user1},
            {"password1", &PeersConfig::password1},
            {"user2", &PeersConfig::user2},
            {"password2", &PeersConfig::password2},
            {"group2", &PeersConfig::group2},
            {"root_password", &PeersConfig::root_password},
            {"user3", &PeersConfig::user3},
            {"password3", &PeersConfig::password3},
            {"user4", &PeersConfig::user4},
            {"password4", &PeersConfig::password4},
            {"user5", &PeersConfig::user5},
            {"password5", &PeersConfig::password5},
            {"user6", &PeersConfig::user6},
            {"password6", &PeersConfig::password6},
            {"user7", &PeersConfig::user7},
            {"password7", &PeersConfig::password7},
            {"user8", &PeersConfig::user8},
            {"password8", &PeersConfig::password8},
            {"ssh_host", &PeersConfig::ssh_host},
            {"ssh_port", &PeersConfig::ssh_port},
            {"ssh_banner_host", &PeersConfig::ssh_banner_host},
            {"ssh_banner_port", &PeersConfig::ssh_banner_port},
            {"ssh_ipv6", &PeersConfig::ssh_ipv6},
            {"ssh_silent_host", &PeersConfig::ssh_silent_host},
            {"ssh_silent_port", &PeersConfig::ssh_silent_port},
            {"ssh_code_host", &PeersConfig::ssh_code_host},
            {"ssh_code_port", &PeersConfig::ssh_code_port},
            {"ssh_code", &PeersConfig::ssh_code},
            {"ssh_jump_host", &PeersConfig::ssh_jump_host},
            {"ssh_jump_port", &PeersConfig::ssh_jump_port},
            {"ssh_hop_host", &PeersConfig::ssh_hop_host},
            {"ssh_strict_host", &PeersConfig::ssh_strict_host},
            {"stub_pty", &PeersConfig::stub_pty},
            {"stub_nopty", &PeersConfig::stub_nopty},
            {"stub_lecture", &PeersConfig::stub_lecture},
            {"stub_feedback", &PeersConfig::stub_feedback},
            {"stub_nocolon", &PeersConfig::stub_nocolon},
            {"run_dir", &PeersConfig::run_dir},
        };

        QList<QByteArray> withheld;
        int lineNumber = 0;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray &line : lines) {
            ++lineNumber;
            if (line.trimmed().isEmpty() || line.startsWith('#')) {
                continue;
            }
            const int eq = line.indexOf('=');
            if (eq <= 0) {
                *why = QStringLiteral("%1:%2: not a key=value line").arg(file).arg(lineNumber);
                return false;
            }
            const QByteArray key = line.left(eq).trimmed();
            if (key == "withheld") {
                withheld = line.mid(eq + 1).split(' ');
            }
            for (const auto &k : keys) {
                if (key == k.key) {
                    c.*k.field = unescape(line.mid(eq + 1));
                }
            }
        }
        // Added by later set-ups: a test that needs them says so itself
        // (VELTOSU_NEED_PEERS).
        const auto optional = [](QByteArray PeersConfig::*field) {
            static const QByteArray PeersConfig::*const later[] = {
                &PeersConfig::user5, &PeersConfig::password5, &PeersConfig::user8, &PeersConfig::password8,
                &PeersConfig::ssh_code_host, &PeersConfig::ssh_code_port, &PeersConfig::ssh_code,
                &PeersConfig::ssh_jump_host, &PeersConfig::ssh_jump_port, &PeersConfig::ssh_hop_host,
                &PeersConfig::ssh_strict_host,
            };
            return std::find(std::begin(later), std::end(later), field) != std::end(later);
        };
        for (const auto &k : keys) {
            if ((c.*k.field).isEmpty() && !withheld.contains(k.key) && !optional(k.field)) {
                *why = QStringLiteral("%1: no value for %2").arg(file, QLatin1String(k.key));
                return false;
            }
        }
        *out = c;
        return true;
    }

    // @p value with each "\xHH" turned into its byte.
    static QByteArray unescape(const QByteArray &value)
    {
        QByteArray bytes;
        const auto isHex = [](char c) { return std::isxdigit(uchar(c)); };
        for (int i = 0; i < value.size(); ++i) {
            if (value.at(i) == '\\' && i + 3 < value.size() && value.at(i + 1) == 'x' && isHex(value.at(i + 2))
                && isHex(value.at(i + 3))) {
                bytes += char(value.mid(i + 2, 2).toInt(nullptr, 16));
                i += 3;
            } else {
                bytes += value.at(i);
            }
        }
        return bytes;
    }
};

/**
 * In a test function: loads the real-peer set-up into @p config, or skips
 * the test with the reason why there is none. Under CI=true the set-up must
 * be there, and its absence fails the test.
 */
#define VELTOSU_LOAD_PEERS(config)                                                                                     \
    do {                                                                                                               \
        QString why_;                                                                                                  \
        if (!PeersConfig::load(&(config), &why_)) {                                                                    \
            VELTOSU_PEERS_MISSING(why_);                                                                               \
        }                                                                                                              \
    } while (false)

// Skips the test with the reason @p why; under CI=true, fails it.
#define VELTOSU_PEERS_MISSING(why)                                                                                     \
    do {                                                                                                               \
        if (qEnvironmentVariable("CI") == QLatin1String("true")) {                                                     \
            QFAIL(qPrintable(why));                                                                                    \
        }                                                                                                              \
        QSKIP(qPrintable(why));                                                                                        \
    } while (false)

/**
 * In a test function: skips the test, with the reason, where the set-up is
 * older than the part of it that @p value comes from (named @p key in
 * peers.conf); under CI=true that fails it.
 */
#define VELTOSU_NEED_PEERS(value, key)                                                                                 \
    do {                                                                                                               \
        if ((value).isEmpty()) {                                                                                       \
            VELTOSU_PEERS_MISSING(QStringLiteral("the real-peer set-up has no %1; run tests/peers/setup.sh --yes again") \
                                      .arg(QLatin1String(key)));                                                       \
        }                                                                                                              \
    } while (false)

// What md5sum prints for @p data, before the file name.
inline QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// A password that none of the test users has.
inline QByteArray wrongPassword()
{
    return QByteArrayLiteral("certainly-not-the-password");
}

// The columns of a table of outcomes of a run, after the one that names
// what the rows vary: the right password or a wrong one, the check asked
// for, what exec() returns and the failure it names.
inline void addOutcomeColumns()
{
    QTest::addColumn<bool>("right");
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("reason");
}

// What exec() returned and the failure it named, for a failed check of the outcome.
inline QString outcomeText(int result, int failure, const QByteArray &failureText)
{
    return QStringLiteral("%1, failure %2: %3").arg(result).arg(failure).arg(QString::fromLocal8Bit(failureText));
}

#endif
