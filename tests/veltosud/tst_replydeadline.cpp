// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltosuclient.h"

#include "testutil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using TestUtil::EnvGuard;

using VeltoSu::VeltosuClient;

// A reply limit short enough to wait out in a test.
constexpr int replyLimitMs = 1000;

/*
 * The client against a fake daemon that sends its reply one byte at a
 * time: the limit holds for the whole reply, not for each byte of it.
 */
class ReplyDeadlineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void slowReply_data();
    void slowReply();
};

void ReplyDeadlineTest::slowReply_data()
{
    QTest::addColumn<int>("byteIntervalMs");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("result");

    QTest::newRow("in pieces within the limit") << replyLimitMs / 10 << QByteArray("OK\n") << 0;
    QTest::newRow("each byte in time, the whole too late")
        << replyLimitMs * 3 / 10 << QByteArray("OK \"trickled\"\n") << -1;
}

void ReplyDeadlineTest::slowReply()
{
    QFETCH(int, byteIntervalMs);
    QFETCH(QByteArray, reply);
    QFETCH(int, result);

    QTemporaryDir runtime;
    EnvGuard runtimeDir("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EnvGuard display("DISPLAY", ":4799");
    const QByteArray path = QFile::encodeName(runtime.path()) + "/veltosud_:4799";

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    QVERIFY(size_t(path.size()) < sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    QCOMPARE(::listen(listener, 1), 0);

    // Reads one command line, then trickles the reply until it is sent or the client has gone.
    std::thread server([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char c = 0;
        while (fd >= 0 && c != '\n' && ::read(fd, &c, 1) == 1) {
        }
        for (const char b : qAsConst(reply)) {
            if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(byteIntervalMs));
        }
        ::close(fd);
    });

    QElapsedTimer t;
    t.start();
    int got;
    {
        VeltosuClient client;
        client.setReplyTimeout(replyLimitMs);
        got = client.ping();
    }
    const qint64 elapsed = t.elapsed();
    server.join();
    ::close(listener);

    QCOMPARE(got, result);
    if (result < 0) {
        QVERIFY2(elapsed < 2 * replyLimitMs, qPrintable(QStringLiteral("gave up after %1 ms").arg(elapsed)));
    }
}

QTEST_GUILESS_MAIN(ReplyDeadlineTest)
#include "tst_replydeadline.moc"
