// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PACEDREADER_H
#define VELTOSU_PACEDREADER_H

#include "job.h"
#include "testutil.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QTimer>

#include <algorithm>

/**
 * Reads a job's output as a slow program does: 64 KiB every 100 ms for the
 * first slowReads reads, then all that comes, as it comes. Counts and
 * hashes what it reads, and samples the process's memory at every tick,
 * the slow ones and the fast ones, until the job ends.
 */
class PacedReader
{
public:
    static constexpr int slowPiece = 64 * 1024;
    static constexpr int tickMs = 100;

    PacedReader(VeltoSu::Job &job, int slowReads)
        : m_job(job)
        , m_slowReads(slowReads)
    {
        QObject::connect(&job, &VeltoSu::Job::readyReadStandardOutput, &job, [this] {
            if (isFast()) {
                take(m_job.readAllStandardOutput());
            }
        });
        QObject::connect(&job, &VeltoSu::Job::finished, &job, [this] {
            take(m_job.readAllStandardOutput());
            m_timer.stop();
        });
        QObject::connect(&job, &VeltoSu::Job::failed, &job, [this] { m_timer.stop(); });
        QObject::connect(&m_timer, &QTimer::timeout, &job, [this] {
            sample();
            if (!isFast()) {
                take(m_job.readStandardOutput(slowPiece));
                if (++m_readsDone == m_slowReads) {
                    const QByteArray held = m_job.readAllStandardOutput();
                    m_heldAtSwitch = held.size();
                    take(held); // from now on readyRead reads
                }
            }
        });
        m_timer.start(tickMs);
        sample();
    }

    qint64 bytes() const { return m_bytes; }
    QByteArray sha256() const { return m_hash.result().toHex(); }
    qint64 peakKiB() const { return m_peakKiB; }
    // How much waited unread when the slow reads were over; -1 before.
    qint64 heldAtSwitch() const { return m_heldAtSwitch; }

private:
    bool isFast() const { return m_readsDone >= m_slowReads; }

    void take(const QByteArray &piece)
    {
        m_bytes += piece.size();
        m_hash.addData(piece);
    }

    void sample() { m_peakKiB = std::max(m_peakKiB, TestUtil::memoryInUseKiB()); }

    VeltoSu::Job &m_job;
    const int m_slowReads;
    int m_readsDone = 0;
    qint64 m_bytes = 0;
    qint64 m_heldAtSwitch = -1;
    qint64 m_peakKiB = 0;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    QTimer m_timer;
};

#endif
