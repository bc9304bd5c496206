// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * A kept stub through the fake super-user command and the real stub: later
 * commands run on the stub of the first, without a new start of the
 * super-user command, each with its own environment and descriptors.
 */
#include "fakesu.h"
#include "suprocess.h"
#include "testutil.h"
#include "veltouser_p.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace VeltoSu;

namespace {

const QByteArray password = "kept-Pa55word";

// A file of the test's folder, open for the command's output or errors.
class OutFile
{
public:
    OutFile(const QTemporaryDir &dir, const char *name)
        : m_path(dir.filePath(QLatin1String(name)))
        , m_fd(::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
    }
    ~OutFile() { ::close(m_fd); }
    int fd() const { return m_fd; }
    QByteArray text() const
    {
        QFile f(m_path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QString m_path;
    int m_fd;
};

bool goneWithin(pid_t pid, int ms)
{
    QElapsedTimer t;
    t.start();
    while (TestUtil::processExists(pid)) {
        if (t.elapsed() > ms) {
            return false;
        }
        ::usleep(10000);
    }
    return true;
}

QByteArray me()
{
    return VeltoUser(VeltoUser::UseEffectiveUID).loginName().toLocal8Bit();
}

}

class KeptStubTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void laterCommandsReuseTheStub();
    void laterAnswersPassWhole();
    void stubGoneMeanwhile();
    void terminalIsNotKept();
    void olderStubRunsOnce();

private:
    int starts() const;
    void useStub(const QByteArray &stub);

    std::unique_ptr<TestUtil::FakeSu> m_su;
    std::unique_ptr<TestUtil::EnvGuard> m_starts;
    std::unique_ptr<TestUtil::EnvGuard> m_prompt;
    std::unique_ptr<TestUtil::EnvGuard> m_password;
    std::unique_ptr<TestUtil::EnvGuard> m_pidfile;
    QTemporaryDir m_dir;
};

void KeptStubTest::init()
{
    useStub(STUB_PATH);
}

void KeptStubTest::useStub(const QByteArray &stub)
{
    m_su.reset();
    m_su = std::make_unique<TestUtil::FakeSu>(password, "su", stub);
    QFile::remove(m_dir.filePath(QStringLiteral("starts")));
    m_starts = std::make_unique<TestUtil::EnvGuard>("FAKESU_STARTS", QFile::encodeName(m_dir.filePath(QStringLiteral("starts"))));
    m_pidfile = std::make_unique<TestUtil::EnvGuard>("FAKESU_PIDFILE", QFile::encodeName(m_dir.filePath(QStringLiteral("pid"))));
    m_prompt = std::make_unique<TestUtil::EnvGuard>("FAKESU_PROMPT", "Password: ");
    m_password = std::make_unique<TestUtil::EnvGuard>("FAKESU_PASSWORD", QFile::encodeName(m_su->passwordFile()));
}

void KeptStubTest::cleanup()
{
    m_starts.reset();
    m_prompt.reset();
    m_password.reset();
    m_pidfile.reset();
    m_su.reset();
}

int KeptStubTest::starts() const
{
    QFile f(m_dir.filePath(QStringLiteral("starts")));
    return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
}

/*
 * The first command starts the super-user command; the later ones run on
 * its stub: their output and status arrive exactly, each sees its own
 * environment and none of an earlier one's, and endKept() ends it all.
 */
void KeptStubTest::laterCommandsReuseTheStub()
{
    OutFile out(m_dir, "out"), err(m_dir, "err");
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QByteArray pass = password;
    pid_t su = 0;
    {
        SuProcess proc(me(), "echo first; echo oops >&2; exit 3");
        proc.setKeepStub(true);
        proc.setCommandDescriptors(null, out.fd(), err.fd());
        QCOMPARE(proc.exec(pass.constData()), 3);
        QVERIFY(proc.isStubKept());
        su = proc.pid();

        QCOMPARE(proc.runKept("echo \"second $KEPT_SECOND\"; exit 4", {"KEPT_SECOND=2"}, null,
                              out.fd(), err.fd()),
                 4);
        QCOMPARE(proc.failure(), StubProcess::NoFailure);
        // A command that a signal ends, as a shell tells it.
        QCOMPARE(proc.runKept("kill -TERM $$", {}, null, out.fd(), err.fd()), 128 + SIGTERM);
        QCOMPARE(proc.runKept("echo \"third ${KEPT_SECOND:-none}\"", {}, null, out.fd(), err.fd()), 0);
        QVERIFY(proc.isStubKept());
        QCOMPARE(starts(), 1);
        QVERIFY(TestUtil::processExists(su));
        proc.endKept();
        QVERIFY(!proc.isStubKept());
        QVERIFY(!TestUtil::processExists(su));
        QCOMPARE(proc.runKept("true", {}, null, out.fd(), err.fd()), -1);
        QCOMPARE(proc.failure(), StubProcess::KeptStubGone);
    }
    ::close(null);
    QCOMPARE(out.text(), QByteArray("first\nsecond 2\nthird none\n"));
    QCOMPARE(err.text(), QByteArray("oops\n"));
}

/*
 * A later command's answers cross the terminal as the first's do: lines
 * longer than a terminal's canonical line, and bytes that its line editing
 * and signal keys would take (DEL, ^C, ^U, ^W, ^\\).
 */
void KeptStubTest::laterAnswersPassWhole()
{
    OutFile out(m_dir, "out");
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QByteArray value;
    for (int i = 0; value.size() < 6000; ++i) {
        value += "keys\x7f\x03\x15\x17\x1c-" + QByteArray::number(i);
    }
    const QByteArray command = ": " + QByteArray(5000, 'x') + "; printf %s \"$KEPT_LONG\"";
    QByteArray pass = password;
    SuProcess proc(me(), "true");
    proc.setKeepStub(true);
    proc.setCommandDescriptors(null, out.fd(), out.fd());
    QCOMPARE(proc.exec(pass.constData()), 0);
    QVERIFY(proc.isStubKept());
    for (int run = 0; run < 2; ++run) {
        QCOMPARE(proc.runKept(command, {"KEPT_LONG=" + value}, null, out.fd(), out.fd()), 0);
    }
    QCOMPARE(starts(), 1);
    proc.endKept();
    ::close(null);
    QCOMPARE(out.text(), value + value);
}

// A stub killed between two commands: the next says so, and runs nothing.
void KeptStubTest::stubGoneMeanwhile()
{
    OutFile out(m_dir, "out");
    QByteArray pass = password;
    SuProcess proc(me(), "echo $PPID");
    proc.setKeepStub(true);
    proc.setCommandDescriptors(out.fd(), out.fd(), out.fd());
    QCOMPARE(proc.exec(pass.constData()), 0);
    QVERIFY(proc.isStubKept());
    const pid_t stub = out.text().trimmed().toInt();
    QVERIFY(stub > 0);
    QCOMPARE(::kill(stub, SIGKILL), 0);
    QVERIFY(goneWithin(stub, 2000));
    QCOMPARE(proc.runKept("echo ran", {}, out.fd(), out.fd(), out.fd()), -1);
    QCOMPARE(proc.failure(), StubProcess::KeptStubGone);
    QVERIFY(!proc.isStubKept());
    QVERIFY(!out.text().contains("ran"));
}

// A command whose output is a terminal (or goes through us) is not kept.
void KeptStubTest::terminalIsNotKept()
{
    QByteArray pass = password;
    SuProcess proc(me(), "exit 7");
    proc.setKeepStub(true);
    QCOMPARE(proc.exec(pass.constData()), 7);
    QVERIFY(!proc.isStubKept());
}

// A stub that does not know "keep" runs its one command as before.
void KeptStubTest::olderStubRunsOnce()
{
    useStub(MINISTUB_PATH);
    OutFile out(m_dir, "out");
    QByteArray pass = password;
    SuProcess proc(me(), "exit 5");
    proc.setKeepStub(true);
    proc.setCommandDescriptors(out.fd(), out.fd(), out.fd());
    QCOMPARE(proc.exec(pass.constData()), 5);
    QVERIFY(!proc.isStubKept());
    QCOMPARE(proc.runKept("true", {}, out.fd(), out.fd(), out.fd()), -1);
    QCOMPARE(proc.failure(), StubProcess::KeptStubGone);
}

QTEST_GUILESS_MAIN(KeptStubTest)
#include "tst_keptstub.moc"
