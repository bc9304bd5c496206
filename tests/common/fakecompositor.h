// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_TEST_FAKECOMPOSITOR_H
#define VELTOSU_TEST_FAKECOMPOSITOR_H

#include <QByteArray>
#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/**
 * Stands in for a Wayland compositor: a Unix socket that listens at a path
 * of the test's, and tells what a client sent through its connection. The
 * socket file is removed with the object.
 */
class FakeCompositor
{
public:
    explicit FakeCompositor(const QByteArray &path)
        : m_path(path)
    {
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        if (size_t(path.size()) >= sizeof(addr.sun_path)) {
            return;
        }
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0
            || ::listen(m_listener, 4) < 0) {
            closeListener();
        }
    }
    ~FakeCompositor()
    {
        closeListener();
        if (m_client >= 0) {
            ::close(m_client);
        }
        ::unlink(m_path.constData());
    }
    FakeCompositor(const FakeCompositor &) = delete;
    FakeCompositor &operator=(const FakeCompositor &) = delete;

    bool isListening() const { return m_listener >= 0; }
    QByteArray path() const { return m_path; }

    // Nothing answers at the path any more; the socket file stays.
    void closeListener()
    {
        if (m_listener >= 0) {
            ::close(m_listener);
            m_listener = -1;
        }
    }

    /**
     * Takes the first client within @p ms and reads what it sends until it
     * closes its end, everywhere it is open. Returns false when no client
     * came, or the connection stayed open, for that long.
     */
    bool receive(QByteArray *data, int ms)
    {
        const QDeadlineTimer deadline(ms);
        if (m_client < 0) {
            if (!waitReadable(m_listener, deadline)) {
                return false;
            }
            m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (m_client < 0) {
                return false;
            }
        }
        for (;;) {
            if (!waitReadable(m_client, deadline)) {
                return false;
            }
            char buf[256];
            const ssize_t n = ::read(m_client, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n == 0;
            }
            data->append(buf, int(n));
        }
    }

    // Whether a client is waiting to be taken, looking for @p ms.
    bool hasPendingClient(int ms) { return m_listener >= 0 && waitReadable(m_listener, QDeadlineTimer(ms)); }

private:
    static bool waitReadable(int fd, const QDeadlineTimer &deadline)
    {
        for (;;) {
            struct pollfd pfd = {fd, POLLIN, 0};
            const int ret = ::poll(&pfd, 1, int(qMax<qint64>(0, deadline.remainingTime())));
            if (ret < 0 && errno == EINTR) {
                continue;
            }
            return ret > 0;
        }
    }

    QByteArray m_path;
    int m_listener = -1;
    int m_client = -1;
};

#endif
