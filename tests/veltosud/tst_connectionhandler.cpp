// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "children.h"
#include "handler.h"
#include "repo.h"
#include "stubprocess.h"

#include <QElapsedTimer>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

// A handler on one end of a socket pair, the test as its client on the other.
struct Connection {
    // If socketpair() fails, the handler stays null and the client stays -1, so the caller's
    // QVERIFY on the handler or on send() reports it.
    Connection()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
            // Only this end is non-blocking: handler and client share one thread, so a handle()
            // that waited for more input would hang the test. The handler owns the descriptor,
            // which is why the destructor below closes the client's end alone.
            handler = std::make_unique<ConnectionHandler>(sv[0]);
            client = sv[1];
        }
    }
    ~Connection()
    {
        if (client >= 0) {
            ::close(client);
        }
    }

    // True only if one write took all the bytes. This end blocks, so input larger than the
    // socket's buffer would wait for a reader on this same thread; longLines() sends by itself for
    // that reason.
    bool send(const QByteArray &bytes) const
    {
        return ::write(client, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Everything the handler has answered so far.
    QByteArray replies() const
    {
        QByteArray out;
        char buf[4096];
        pollfd pfd = {client, POLLIN, 0};
        // The zero timeout means this does not wait for an answer, so handle() has to run first.
        // What is read is gone: a second call returns only what came since.
        while (::poll(&pfd, 1, 0) > 0) {
            const ssize_t n = ::read(client, buf, sizeof(buf));
            // Once the other end is closed, poll() keeps reporting the descriptor as readable
            // while read() returns 0, and the loop would not end without this.
            if (n <= 0) {
                break;
            }
            out.append(buf, int(n));
        }
        return out;
    }

    std::unique_ptr<ConnectionHandler> handler;
    int client = -1;
};

// A child that ends as @p how says: "exit N" or "signal N". As a run of
// EXEC does, it first reports on *resultFd, when given, that its command
// ran with @p status, unless @p status is -1.
pid_t startChild(const QByteArray &how, int status = 0, int *resultFd = nullptr)
{
    int fds[2] = {-1, -1};
    if (resultFd && ::pipe2(fds, O_CLOEXEC) < 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With a status of -1 nothing is written, and the reader of the pipe meets its end without
        // a report.
        if (resultFd && status >= 0) {
            ExecResult ran;
            ran.kind = ExecResult::Ran;
            ran.status = status;
            const ssize_t n = ::write(fds[1], &ran, sizeof(ran));
            Q_UNUSED(n)
        }
        // The number follows the 7 characters of "signal ", so "signal 9" gives 9. The default
        // action is put back first because a disposition inherited from the test process could
        // otherwise catch or ignore the signal.
        if (how.startsWith("signal ")) {
            ::signal(how.mid(7).toInt(), SIG_DFL);
            ::raise(how.mid(7).toInt());
        }
        // _exit() skips the exit handlers and the stdio buffers that the fork copied from the test
        // process, so no test output is written twice.
        _exit(how.mid(5).toInt());
    }
    // The parent must drop its copy of the write end, or the read end would not reach end of file
    // when the child ends. The read end goes to the caller, which hands it to adoptRun().
    if (resultFd) {
        ::close(fds[1]);
        *resultFd = fds[0];
    }
    return pid;
}

// Waits until @p pid has ended without collecting it.
void waitUntilEnded(pid_t pid)
{
    // WNOWAIT leaves the child a zombie, so its status is still there for reap_children() to
    // collect.
    siginfo_t info;
    ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
}

}

// Drives ConnectionHandler without a daemon or an event loop: a test writes command lines at the
// client's end, calls handle() itself and reads the replies. handle() returns 0 while the
// connection goes on and -1 when it is over. Runs are played by forked children given to
// adoptRun() and collected by reap_children().
class ConnectionHandlerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void commands_data();
    void commands();
    void partialLineKept();
    void longLines_data();
    void longLines();
    void clientGone();
    void expiry();
    void childrenReapedInOnePass();
    void runEndedBeforeItReported_data();
    void runEndedBeforeItReported();
    // QTest runs the slots in the order declared here. This one sets the static stop request,
    // which init() does not clear, so a test placed after it would start with a stop already
    // requested.
    void stopEndsTheConnection();
};

// Runs before every test function and every data row. The repository is global, so without a new
// one the keys set by one row would be found by the next, and rows such as "get of a missing key"
// would depend on the order.
void ConnectionHandlerTest::init()
{
    delete repo;
    repo = new Repository;
}

void ConnectionHandlerTest::commands_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("ping") << QByteArray("PING\n") << QByteArray("OK\n");
    // On the wire the value holds \^J for a newline and \" for a quote, since a raw newline would
    // end the command. The reply carries the same escapes.
    QTest::newRow("set and get") << QByteArray("SET \"k\" \"v\\^J\\\"\" 0 \"g\"\nGET \"k\"\n")
                                 << QByteArray("OK\nOK \"v\\^J\\\"\"\n");
    QTest::newRow("set replaces") << QByteArray("SET \"k\" \"old\" 0 \"\"\nSET \"k\" \"new\" 0 \"\"\nGET \"k\"\n")
                                  << QByteArray("OK\nOK\nOK \"new\"\n");
    QTest::newRow("empty value") << QByteArray("SET \"k\" \"\" 0 \"\"\nGET \"k\"\n") << QByteArray("OK\nOK \"\"\n");
    QTest::newRow("get of a missing key") << QByteArray("GET \"nope\"\n") << QByteArray("NO \"not found\"\n");
    // The keys come back as a, b although b was set first, joined by \^G. Key c is in group h and
    // is left out.
    QTest::newRow("keys of a group")
        << QByteArray("SET \"b\" \"1\" 0 \"g\"\nSET \"a\" \"2\" 0 \"g\"\nSET \"c\" \"3\" 0 \"h\"\nGETK \"g\"\n")
        << QByteArray("OK\nOK\nOK\nOK \"a\\^Gb\"\n");
    // Listing a group without keys succeeds with an empty string, whereas CHKG answers "not found"
    // for such a group.
    QTest::newRow("keys of an empty group") << QByteArray("GETK \"g\"\n") << QByteArray("OK \"\"\n");
    QTest::newRow("check group") << QByteArray("SET \"k\" \"v\" 0 \"g\"\nCHKG \"g\"\nCHKG \"h\"\n")
                                 << QByteArray("OK\nOK\nNO \"not found\"\n");
    QTest::newRow("delete variable") << QByteArray("SET \"k\" \"v\" 0 \"\"\nDELV \"k\"\nGET \"k\"\nDELV \"k\"\n")
                                     << QByteArray("OK\nOK\nNO \"not found\"\nNO \"not found\"\n");
    QTest::newRow("delete group")
        << QByteArray("SET \"a\" \"1\" 0 \"g\"\nSET \"b\" \"2\" 0 \"h\"\nDELG \"g\"\nGET \"a\"\nGET \"b\"\n")
        << QByteArray("OK\nOK\nOK\nNO \"not found\"\nOK \"2\"\n");
    // Both keys that contain "-pw-" go in one command. GETK "" then lists the group with the empty
    // name, where only z is left, and a second DELS has nothing to delete.
    QTest::newRow("delete by part of the key")
        << QByteArray("SET \"x-pw-1\" \"1\" 0 \"\"\nSET \"y-pw-2\" \"2\" 0 \"\"\nSET \"z\" \"3\" 0 \"\"\nDELS \"-pw-\"\n"
                      "GETK \"\"\nDELS \"-pw-\"\n")
        << QByteArray("OK\nOK\nOK\nOK\nOK \"z\"\nNO \"not found\"\n");
    QTest::newRow("empty key") << QByteArray("SET \"\" \"v\" 0 \"\"\n") << QByteArray("NO \"invalid key\"\n");
    // GETK joins keys with this character, so a key containing it would read back as two.
    QTest::newRow("key holding the key separator")
        << QByteArray("SET \"a\\^Gb\" \"v\" 0 \"\"\n") << QByteArray("NO \"invalid key\"\n");
    QTest::newRow("set without timeout") << QByteArray("SET \"k\" \"v\" \"g\"\n") << QByteArray("NO \"syntax error\"\n");
    QTest::newRow("timeout too large") << QByteArray("SET \"k\" \"v\" 99999999999 \"g\"\n")
                                       << QByteArray("NO \"syntax error\"\n");
    QTest::newRow("trailing argument") << QByteArray("PING 1\n") << QByteArray("NO \"syntax error\"\n");
    QTest::newRow("carriage return") << QByteArray("PING\r\n") << QByteArray("NO \"syntax error\"\n");
    QTest::newRow("unknown word") << QByteArray("HELLO\n") << QByteArray("NO \"unknown command\"\n");
    QTest::newRow("empty line") << QByteArray("\n") << QByteArray("NO \"unknown command\"\n");
    // What the next EXEC uses; no row here starts a command.
    const struct {
        // The command and its answer, both without the newline that the loop below adds. Each pair
        // becomes a row with its own connection, so no setting carries over and EXIT finds no run
        // to report.
        const char *line;
        const char *reply;
    } runSettings[] = {
        {"PASS \"pw\" 10", "OK"},
        {"PASS \"pw\"", "NO \"syntax error\""},
        {"PASS \"p\\^@w\" 10", "NO \"invalid password\""},
        {"HOST \"h\"", "OK"},
        {"PRIO 100", "OK"},
        {"PRIO 101", "NO \"invalid priority\""},
        {"SCHD 1", "OK"},
        {"SCHD 2", "NO \"invalid scheduler\""},
        {"EXEC \"ls\"", "NO \"syntax error\""},
        {"EXEC \"\" \"root\"", "NO \"invalid command\""},
        {"EXEC \"ls\" \"root\" \"q\"", "NO \"invalid options\""},
        {"EXEC \"\" \"\" \"check\"", "NO \"invalid command\""},
        {"EXEC \"ls\" \"root\" \"\" 5", "NO \"syntax error\""},
        {"DEL \"\" \"root\"", "NO \"not found\""},
        {"EXIT", "NO \"no command\""},
    };
    for (const auto &row : runSettings) {
        QTest::addRow("%s", row.line) << QByteArray(row.line) + '\n' << QByteArray(row.reply) + '\n';
    }
}

void ConnectionHandlerTest::commands()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);

    Connection c;
    QVERIFY(c.handler);
    QVERIFY(c.send(input));
    // One call must work through all the lines that are waiting. It returns 0 for refused commands
    // too: an error is answered and the connection stays open.
    QCOMPARE(c.handler->handle(), 0);
    QCOMPARE(c.replies(), expected);
}

void ConnectionHandlerTest::partialLineKept()
{
    Connection c;
    QVERIFY(c.send("PI"));
    QCOMPARE(c.handler->handle(), 0);
    QCOMPARE(c.replies(), QByteArray());
    // This completes the first PING and begins a second, so exactly one OK is due now and the
    // trailing "PI" must survive until the next call.
    QVERIFY(c.send("NG\nPI"));
    QCOMPARE(c.handler->handle(), 0);
    QCOMPARE(c.replies(), QByteArray("OK\n"));
    QVERIFY(c.send("NG\n"));
    QCOMPARE(c.handler->handle(), 0);
    QCOMPARE(c.replies(), QByteArray("OK\n"));
}

void ConnectionHandlerTest::longLines_data()
{
    QTest::addColumn<int>("valueSize");
    QTest::addColumn<bool>("accepted");

    // The value is 65504 bytes and the rest of the SET line adds 15, which makes 65519, just below
    // 64 KiB (65536). In the next row the line has 65551.
    QTest::newRow("just under the limit") << 64 * 1024 - 32 << true;
    QTest::newRow("over the limit") << 64 * 1024 << false;
    QTest::newRow("far over the limit") << 1024 * 1024 << false;
}

void ConnectionHandlerTest::longLines()
{
    QFETCH(int, valueSize);
    QFETCH(bool, accepted);

    Connection c;
    const QByteArray value(valueSize, 'v');
    const QByteArray line = "SET \"k\" \"" + value + "\" 0 \"\"\nGET \"k\"\n";
    const QByteArray answer = "OK\nOK \"" + value + "\"\n";
    QByteArray replies;
    int sent = 0;
    int ret = 0;
    // Sending, handling and reading take turns because neither the line nor its answer need fit in
    // the socket's buffers. The count of rounds turns a stall into a failed comparison instead of
    // a hang.
    for (int round = 0; round < 10000 && ret == 0 && replies.size() < answer.size(); ++round) {
        const ssize_t n = ::send(c.client, line.constData() + sent, size_t(line.size() - sent), MSG_DONTWAIT);
        // When the buffer is full, send() returns -1 and the same position is tried again in the
        // next round.
        sent += n > 0 ? int(n) : 0;
        ret = c.handler->handle();
        replies += c.replies();
    }
    if (accepted) {
        QCOMPARE(ret, 0);
        QCOMPARE(replies, answer);
        return;
    }
    QCOMPARE(ret, -1);
    QCOMPARE(replies, QByteArray("NO \"line too long\"\n"));
    c.handler.reset();
    QVERIFY(::read(c.client, &ret, 1) <= 0); // and then the end (or a reset) of the connection
}

void ConnectionHandlerTest::clientGone()
{
    Connection c;
    ::close(c.client);
    // Keeps the destructor from closing the number a second time, when it might belong to another
    // descriptor.
    c.client = -1;
    QCOMPARE(c.handler->handle(), -1);
}

void ConnectionHandlerTest::expiry()
{
    Connection c;
    QElapsedTimer t;
    // Started before the SET is sent, so the measured time is at least the entry's age and the
    // check for 1000 ms below cannot fail just because of a slow machine.
    t.start();
    QVERIFY(c.send("SET \"k\" \"v\" 1 \"\"\nSET \"keep\" \"v\" 0 \"\"\nGET \"k\"\n"));
    QCOMPARE(c.handler->handle(), 0);
    QCOMPARE(c.replies(), QByteArray("OK\nOK\nOK \"v\"\n"));

    QElapsedTimer deadline;
    deadline.start();
    // Gives up after 5 seconds; the entry is then still there and the find() below fails.
    while (repo->expire() == 0 && deadline.elapsed() < 5000) {
        QTest::qWait(20);
    }
    QVERIFY2(t.elapsed() >= 1000, "an entry must live at least its timeout");
    QVERIFY(repo->find("k").isNull());
    QCOMPARE(repo->find("keep"), QByteArray("v"));
}

void ConnectionHandlerTest::childrenReapedInOnePass()
{
    Connection exits3, killed;
    int resultFd = -1;
    const pid_t exiting = startChild("exit 3", 3, &resultFd);
    exits3.handler->adoptRun(exiting, resultFd);
    // EXIT is asked before the run has been collected, so its reply is held back until
    // reap_children() has done so.
    QVERIFY(exits3.send("EXIT\n"));
    QCOMPARE(exits3.handler->handle(), 0);
    const pid_t killing = startChild("signal 9", 0, &resultFd);
    killed.handler->adoptRun(killing, resultFd);
    QVERIFY(killed.send("EXIT\n"));
    QCOMPARE(killed.handler->handle(), 0);
    // No handler adopts this child, yet the pass must collect it as well.
    const pid_t unclaimed = startChild("exit 5");
    // Saved now because runPid() becomes 0 once the run is collected.
    const pid_t pids[] = {exits3.handler->runPid(), killed.handler->runPid(), unclaimed};
    for (const pid_t pid : pids) {
        waitUntilEnded(pid);
    }

    HandlerTable table(8);
    table[3] = std::move(exits3.handler);
    table[5] = std::move(killed.handler);
    reap_children(table);

    QCOMPARE(table[3]->exitStatus(), 3);
    QCOMPARE(table[3]->runPid(), pid_t(0));
    QCOMPARE(exits3.replies(), QByteArray("OK 3\n"));
    // SIGKILL is 9, so this is 137. The client is still told 0 below, because that is the status
    // the run reported for its command before it was killed.
    QCOMPARE(table[5]->exitStatus(), 128 + SIGKILL); // never 0 for a signal
    QCOMPARE(table[5]->runPid(), pid_t(0));
    QCOMPARE(killed.replies(), QByteArray("OK 0\n"));
    for (const pid_t pid : pids) {
        // waitpid() fails only if the child is already collected; an uncollected one would give
        // its pid here.
        QVERIFY2(::waitpid(pid, nullptr, WNOHANG) < 0, "every ended child is collected in one pass");
    }
}

void ConnectionHandlerTest::runEndedBeforeItReported_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<QByteArray>("reply");
    // What exitStatus() must give: the exit code itself, or 128 plus the signal, so 137 for signal
    // 9 and 139 for signal 11.
    QTest::addColumn<int>("status");

    const QByteArray failed = "NO \"failed\" " + QByteArray::number(VeltoSu::StubProcess::ConversationFailed);
    QTest::newRow("exit 1") << QByteArray("exit 1") << failed + " \"the run ended with status 1 before it reported\"\n"
                            << 1;
    QTest::newRow("killed") << QByteArray("signal 9")
                            << failed + " \"the run was killed by signal 9 before it reported\"\n" << 128 + SIGKILL;
    QTest::newRow("crashed") << QByteArray("signal 11")
                             << failed + " \"the run was killed by signal 11 before it reported\"\n" << 128 + SIGSEGV;
    // The client's output has no reader any more: the command's end, as a
    // shell reports a writer in a pipe whose reader has gone.
    QTest::newRow("SIGPIPE") << QByteArray("signal 13") << QByteArray("OK 141\n") << 128 + SIGPIPE;
}

// A run that ends without its report: its end is told as it was, and a
// signal is 128 + the signal, never 0.
void ConnectionHandlerTest::runEndedBeforeItReported()
{
    QFETCH(QByteArray, how);
    QFETCH(QByteArray, reply);
    QFETCH(int, status);

    Connection c;
    int resultFd = -1;
    // The -1 makes the child end without writing its report.
    const pid_t pid = startChild(how, -1, &resultFd);
    c.handler->adoptRun(pid, resultFd);
    QVERIFY(c.send("EXIT\n"));
    QCOMPARE(c.handler->handle(), 0);
    waitUntilEnded(pid);
    HandlerTable table(4);
    table[3] = std::move(c.handler);
    reap_children(table);
    QCOMPARE(table[3]->exitStatus(), status);
    QCOMPARE(c.replies(), reply);
}

void ConnectionHandlerTest::stopEndsTheConnection()
{
    Connection c;
    QVERIFY(!ConnectionHandler::stopRequested());
    QVERIFY(c.send("STOP\nPING\n"));
    QCOMPARE(c.handler->handle(), -1);
    QVERIFY(ConnectionHandler::stopRequested());
    // Two lines were sent but only STOP is answered: its OK still goes out, and the PING behind it
    // is dropped.
    QCOMPARE(c.replies(), QByteArray("OK\n"));
}

QTEST_GUILESS_MAIN(ConnectionHandlerTest)
#include "tst_connectionhandler.moc"
