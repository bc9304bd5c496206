// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_SECRETS_H
#define VELTOSUD_SECRETS_H

#include <QByteArray>
#include <QVector>

/**
 * The passwords that the daemon keeps, apart from the Repository of
 * variables: no command reads them back, they only go to a run that the
 * daemon starts itself.
 *
 * The password bytes sit in one fixed region of memory that is locked
 * against swapping where the limit allows and left out of core dumps; a
 * password is wiped there when it expires, is removed or replaced, and
 * when the store is destroyed.
 */
class PasswordStore
{
public:
    PasswordStore();
    ~PasswordStore();

    PasswordStore(const PasswordStore &) = delete;
    PasswordStore &operator=(const PasswordStore &) = delete;

    /** The longest password kept, in bytes. */
    static constexpr int maxPassword = 1023;

    /*
     * The key under which the X display's authorisation is kept, for the
     * runs of EXEC: no key of makeKey() is like it, and no DEL matches it.
     */
    static const QByteArray displayAuthKey;

    /** The key of the password for @p user through @p command on @p host (empty: this machine). */
    static QByteArray makeKey(const QByteArray &host, const QByteArray &user, const QByteArray &command);

    int keep(const QByteArray &key, const QByteArray &password, unsigned int expiry);
    const char *find(const QByteArray &key) const;
    unsigned int secondsLeft(const QByteArray &key) const;
    int remove(const QByteArray &key);
    int removeMatching(const QByteArray &host, const QByteArray &user, const QByteArray &command);
    int expire();
    void wipeAll();

    /*
     * Called with the key of every password that the store forgets (it
     * expired, was removed or wiped; not when it is replaced by a newer
     * one), before it goes: what is kept with a password goes with it.
     */
    using ForgetHook = void (*)(const QByteArray &key);
    void setForgetHook(ForgetHook hook) { m_onForget = hook; }

    /** The earliest expiry of all passwords on the boot-time clock; 0: none expires. */
    unsigned int nextExpiry() const;

    struct Slot;

private:
    int slotOf(const QByteArray &key) const;
    void drop(int slot);
    void forget(int slot);

    Slot *m_slots = nullptr; ///< the locked region
    QVector<QByteArray> m_keys; ///< the key of each slot; empty: free
    ForgetHook m_onForget = nullptr;
};

/** The daemon's one password store, created after the fork. */
extern PasswordStore *passwords;

#endif
