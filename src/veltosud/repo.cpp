// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "repo.h"

#include "wipe.h"

#include <climits>
#include <ctime>

Repository *repo = nullptr;

// Whole seconds on a clock that does not jump with the wall clock and goes
// on counting while the machine is suspended.
unsigned int Repository::clock()
{
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<unsigned int>(ts.tv_sec);
}

Repository::Repository()
    : head_time(0)
{
}

Repository::~Repository()
{
    clear();
}

void Repository::clear()
{
    for (RepoIterator it = repo.begin(); it != repo.end();) {
        it = drop(it);
    }
    head_time = 0;
}

/*
 * An entry set now for @p seconds lives at least that long: it is dropped
 * once the clock has passed the returned time. Saturates instead of
 * wrapping; 0 seconds means no expiry.
 */
unsigned int Repository::expiryAfter(unsigned int seconds)
{
    if (seconds == 0) {
        return 0;
    }
    const unsigned int t = clock();
    return seconds > UINT_MAX - t ? UINT_MAX : t + seconds;
}

// Wipes and erases one entry; returns the iterator after it.
Repository::RepoIterator Repository::drop(RepoIterator it)
{
    wipe(it->value);
    return repo.erase(it);
}

void Repository::updateHeadTime()
{
    head_time = 0;
    for (const Data_entry &e : qAsConst(repo)) {
        if (e.timeout != 0 && (head_time == 0 || e.timeout < head_time)) {
            head_time = e.timeout;
        }
    }
}

/** Drops every entry whose time has passed; returns how many it dropped. */
int Repository::expire()
{
    const unsigned int t = clock();
    if (head_time == 0 || t <= head_time) {
        return 0;
    }
    int dropped = 0;
    for (RepoIterator it = repo.begin(); it != repo.end();) {
        if (it->timeout != 0 && it->timeout < t) {
            it = drop(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    updateHeadTime();
    return dropped;
}

/** Keeps @p data under @p key; an older value of that key is wiped. */
void Repository::add(const QByteArray &key, const Data_entry &data)
{
    RepoIterator it = repo.find(key);
    if (it != repo.end()) {
        drop(it);
    }
    repo.insert(key, data);
    if (data.timeout != 0 && (head_time == 0 || data.timeout < head_time)) {
        head_time = data.timeout;
    }
}

/** Returns 0 when an entry of @p key was removed, -1 when there was none. */
int Repository::remove(const QByteArray &key)
{
    RepoIterator it = repo.find(key);
    if (it == repo.end()) {
        return -1;
    }
    drop(it);
    return 0;
}

/** Returns 0 when entries of @p group were removed, -1 when there were none. */
int Repository::removeGroup(const QByteArray &group)
{
    int found = -1;
    for (RepoIterator it = repo.begin(); it != repo.end();) {
        if (it->group == group) {
            it = drop(it);
            found = 0;
        } else {
            ++it;
        }
    }
    return found;
}

/*
 * Removes every entry whose key contains @p key. Returns 0 when one was
 * removed, -1 when none matched or @p key is empty.
 */
int Repository::removeSpecialKey(const QByteArray &key)
{
    if (key.isEmpty()) {
        return -1;
    }
    int found = -1;
    for (RepoIterator it = repo.begin(); it != repo.end();) {
        if (it.key().contains(key)) {
            it = drop(it);
            found = 0;
        } else {
            ++it;
        }
    }
    return found;
}

/** Returns 1 when an entry of @p group exists, else 0. */
int Repository::hasGroup(const QByteArray &group) const
{
    for (const Data_entry &e : repo) {
        if (e.group == group) {
            return 1;
        }
    }
    return 0;
}

/** The value kept under @p key, or a null byte string. */
QByteArray Repository::find(const QByteArray &key) const
{
    const auto it = repo.constFind(key);
    return it == repo.constEnd() ? QByteArray() : it->value;
}

/** The keys of the entries of @p group in key order, joined by @p sep. */
QByteArray Repository::findKeys(const QByteArray &group, char sep) const
{
    QByteArray keys;
    bool first = true;
    for (auto it = repo.constBegin(); it != repo.constEnd(); ++it) {
        if (it->group == group) {
            if (!first) {
                keys += sep;
            }
            keys += it.key();
            first = false;
        }
    }
    return keys;
}
