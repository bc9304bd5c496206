// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "secrets.h"

#include "repo.h"
#include "veltosud_debug.h"
#include "wipe.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

PasswordStore *passwords = nullptr;

struct PasswordStore::Slot {
    unsigned int expiry; // on the boot-time clock; 0: never
    char bytes[maxPassword + 1]; // NUL-terminated
};

namespace {

// The store is locked against swapping whole, so it fits the smallest limit
// of locked memory that users meet: 64 KiB, the kernel's default before
// Linux 5.16.
constexpr size_t lockLimit = 64 * 1024;

// How many passwords the daemon keeps at once (63); a user has few.
constexpr int slotCount = int(lockLimit / sizeof(PasswordStore::Slot));

}

PasswordStore::PasswordStore()
    : m_keys(slotCount)
{
    const size_t size = sizeof(Slot) * slotCount;
    void *region = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        qCCritical(VELTOSUD_LOG) << "mmap(): " << strerror(errno);
        return;
    }
    ::madvise(region, size, MADV_DONTDUMP);
    // A run that the daemon forks gets a copy of its own password only.
    ::madvise(region, size, MADV_DONTFORK);
    if (::mlock(region, size) < 0) {
        qCWarning(VELTOSUD_LOG) << "Kept passwords may be swapped out: mlock():" << strerror(errno);
    }
    m_slots = static_cast<Slot *>(region);
}

PasswordStore::~PasswordStore()
{
    if (m_slots) {
        wipeAll();
        ::munmap(m_slots, sizeof(Slot) * slotCount);
    }
}

const QByteArray PasswordStore::displayAuthKey = QByteArray("\0display_auth", 13);

QByteArray PasswordStore::makeKey(const QByteArray &host, const QByteArray &user, const QByteArray &command)
{
    return host + '\0' + user + '\0' + command;
}

int PasswordStore::slotOf(const QByteArray &key) const
{
    for (int i = 0; i < slotCount; ++i) {
        if (!m_keys.at(i).isEmpty() && m_keys.at(i) == key) {
            return i;
        }
    }
    return -1;
}

void PasswordStore::drop(int slot)
{
    if (!m_slots) {
        return;
    }
    wipeBytes(m_slots[slot].bytes, sizeof(m_slots[slot].bytes));
    m_slots[slot].expiry = 0;
    m_keys[slot].clear();
}

// Drops the password of @p slot, for good: what goes with it is told first.
void PasswordStore::forget(int slot)
{
    if (m_onForget && !m_keys.at(slot).isEmpty()) {
        const QByteArray key = m_keys.at(slot);
        m_onForget(key);
    }
    drop(slot);
}

/*
 * Keeps @p password under @p key until @p expiry, replacing an older one.
 * Returns 0, or -1 when the password is too long or every slot is taken.
 */
int PasswordStore::keep(const QByteArray &key, const QByteArray &password, unsigned int expiry)
{
    if (!m_slots || password.size() > maxPassword || password.contains('\0')) {
        return -1;
    }
    int slot = slotOf(key);
    if (slot < 0) {
        for (int i = 0; slot < 0 && i < slotCount; ++i) {
            slot = m_keys.at(i).isEmpty() ? i : -1;
        }
    }
    if (slot < 0) {
        return -1;
    }
    drop(slot);
    memcpy(m_slots[slot].bytes, password.constData(), size_t(password.size()));
    clearRegisters(); // the copy went through them
    m_slots[slot].expiry = expiry;
    m_keys[slot] = key;
    return 0;
}

/** The password kept under @p key, NUL-terminated, or null. Valid until the store changes. */
const char *PasswordStore::find(const QByteArray &key) const
{
    const int slot = slotOf(key);
    return slot < 0 ? nullptr : m_slots[slot].bytes;
}

/** How long the password of @p key is kept yet, in seconds; 0: none kept, or kept for ever. */
unsigned int PasswordStore::secondsLeft(const QByteArray &key) const
{
    const int slot = slotOf(key);
    const unsigned int t = Repository::clock();
    return slot < 0 || m_slots[slot].expiry <= t ? 0 : m_slots[slot].expiry - t;
}

/** Wipes the password of @p key; returns 0, or -1 when there was none. */
int PasswordStore::remove(const QByteArray &key)
{
    const int slot = slotOf(key);
    if (slot < 0) {
        return -1;
    }
    forget(slot);
    return 0;
}

/*
 * Wipes the passwords for @p host whose user and command match; an empty
 * @p user or @p command matches any. Returns 0 when one was wiped, else -1.
 */
int PasswordStore::removeMatching(const QByteArray &host, const QByteArray &user, const QByteArray &command)
{
    int found = -1;
    for (int i = 0; i < slotCount; ++i) {
        const QList<QByteArray> parts = m_keys.at(i).split('\0');
        if (parts.size() != 3 || parts.at(0) != host || (!user.isEmpty() && parts.at(1) != user)
            || (!command.isEmpty() && parts.at(2) != command)) {
            continue;
        }
        forget(i);
        found = 0;
    }
    return found;
}

/** Wipes every password whose time has passed; returns how many. */
int PasswordStore::expire()
{
    const unsigned int t = Repository::clock();
    int dropped = 0;
    for (int i = 0; i < slotCount; ++i) {
        if (!m_keys.at(i).isEmpty() && m_slots[i].expiry != 0 && m_slots[i].expiry < t) {
            forget(i);
            ++dropped;
        }
    }
    return dropped;
}

void PasswordStore::wipeAll()
{
    for (int i = 0; i < slotCount; ++i) {
        forget(i);
    }
}

unsigned int PasswordStore::nextExpiry() const
{
    unsigned int next = 0;
    for (int i = 0; i < slotCount; ++i) {
        const unsigned int e = m_keys.at(i).isEmpty() ? 0 : m_slots[i].expiry;
        if (e != 0 && (next == 0 || e < next)) {
            next = e;
        }
    }
    return next;
}
