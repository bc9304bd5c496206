// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_REPO_H
#define VELTOSUD_REPO_H

#include <QByteArray>
#include <QMap>

/** One kept value with the group it belongs to and when it expires. */
struct Data_entry {
    QByteArray value;
    QByteArray group;
    unsigned int timeout; ///< expiry on the boot-time clock in seconds; 0: never
};

/**
 * The daemon's store of kept values. Entries are dropped when their time
 * has passed (at the next expire()) or when removed; a value is wiped when
 * it is dropped or replaced.
 */
class Repository
{
public:
    Repository();
    ~Repository();

    Repository(const Repository &) = delete;
    Repository &operator=(const Repository &) = delete;

    int expire();

    void add(const QByteArray &key, const Data_entry &data);
    int remove(const QByteArray &key);
    int removeGroup(const QByteArray &group);
    int removeSpecialKey(const QByteArray &key);
    int hasGroup(const QByteArray &group) const;
    QByteArray find(const QByteArray &key) const;
    QByteArray findKeys(const QByteArray &group, char sep) const;

    /** The expiry time of an entry kept for @p seconds from now (0: for ever). */
    static unsigned int expiryAfter(unsigned int seconds);

    /** Whole seconds on the boot-time clock, the clock of every expiry time. */
    static unsigned int clock();

    /** The earliest expiry of all entries; 0: none expires. */
    unsigned int nextExpiry() const { return head_time; }

    /** Wipes and drops every entry. */
    void clear();

private:
    using RepoIterator = QMap<QByteArray, Data_entry>::iterator;
    RepoIterator drop(RepoIterator it);
    void updateHeadTime();

    QMap<QByteArray, Data_entry> repo;
    unsigned int head_time; ///< the earliest expiry of all entries; 0: none expires
};

/** The daemon's one store, created after the fork and never destroyed. */
extern Repository *repo;

#endif
