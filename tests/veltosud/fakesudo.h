// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_FAKESUDO_H
#define VELTOSU_FAKESUDO_H

#include "daemonharness.h"
#include "fakesu.h"

#include <memory>
#include <vector>

namespace DaemonTest {

/**
 * What a test of the daemon's runs needs, for the lifetime of the object:
 * a daemon with its own runtime directory (not started yet), the fake su
 * standing in for sudo with the small stub, taking @p password, and
 * DISPLAY (unused), XDG_RUNTIME_DIR and the fake's settings set here.
 */
class FakeSudo
{
public:
    explicit FakeSudo(const QByteArray &password)
        : m_su(password, "sudo", MINISTUB_PATH)
        , m_daemon(std::make_unique<Daemon>())
    {
        m_env.emplace_back(new TestUtil::EnvGuard("DISPLAY", unusedDisplay()));
        m_env.emplace_back(new TestUtil::EnvGuard("XDG_RUNTIME_DIR", QFile::encodeName(m_daemon->runtimeDir())));
        m_env.emplace_back(new TestUtil::EnvGuard("FAKESU_PROMPT", "[sudo] password for you: "));
        m_env.emplace_back(new TestUtil::EnvGuard("FAKESU_PASSWORD", QFile::encodeName(m_su.passwordFile())));
    }
    // The daemon stops first, then the environment and the configuration go back.
    ~FakeSudo()
    {
        m_daemon.reset();
        m_env.clear();
    }

    Daemon &daemon() { return *m_daemon; }
    TestUtil::FakeSu &su() { return m_su; }

private:
    TestUtil::FakeSu m_su;
    std::unique_ptr<Daemon> m_daemon;
    std::vector<std::unique_ptr<TestUtil::EnvGuard>> m_env;
};

}

#endif
