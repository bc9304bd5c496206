// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_PTYPROCESS_H
#define VELTOSU_PTYPROCESS_H

#include <QByteArray>
#include <QList>

#include <functional>

#include <sys/types.h>

#include "veltosu_export.h"

namespace VeltoSu {

class PtyProcessPrivate;

/**
 * Runs one child on a fresh pseudo-terminal and talks to it line by line.
 *
 * This is the base of the library's front-ends: exec() starts the child with
 * a cleaned environment, readLine(), writeLine() and unreadLine() converse
 * with it, waitSlave() waits until it has switched echo off (it is reading a
 * password), and waitForChild() relays the rest of its output and returns
 * its exit status. Everything blocks the calling thread; one object serves
 * one thread, the one that calls exec() (cancel(), isCancelled(), waitMS(),
 * writeInput() and closeInput() excepted, which any thread may call while a
 * run goes on). The subclasses follow the same rules.
 */
class VELTOSU_EXPORT PtyProcess
{
public:
    /** What checkPidExited() returns when the process has not exited normally. */
    enum checkPidStatus {
        Error = -1,
        NotExited = -2,
        Killed = -3,
    };

    PtyProcess();
    virtual ~PtyProcess();

    int exec(const QByteArray &command, const QList<QByteArray> &args);

    QByteArray readAll(bool block = true);
    QByteArray readLine(bool block = true);
    void writeLine(const QByteArray &line, bool addNewline = true);
    void unreadLine(const QByteArray &line, bool addNewline = true);

    void setExitString(const QByteArray &exit);
    int waitForChild();
    int waitSlave();
    int enableLocalEcho(bool enable = true);

    void setTerminal(bool terminal);
    void setErase(bool erase);
    void setEnvironment(const QList<QByteArray> &env);

    /**
     * Receives the child's output while waitForChild() runs, on the thread
     * that runs it, in pieces as they arrive.
     */
    using OutputSink = std::function<void(const QByteArray &output)>;
    void setOutputSink(OutputSink sink);
    void setErrorSink(OutputSink sink);
    void setCommandDescriptors(int in, int out, int err);

    void writeInput(const QByteArray &data);
    void closeInput();
    void setInputSource(int fd);
    void setCommandEcho(bool echo);
    void setWindowSize(int rows, int columns);

    int fd() const;
    int pid() const;

    void cancel();
    bool isCancelled() const;

    static int waitMS(int fd, int ms);
    static bool checkPid(pid_t pid);
    static int checkPidExited(pid_t pid);

protected:
    explicit PtyProcess(PtyProcessPrivate &dd);

    QList<QByteArray> environment() const;
    virtual void virtual_hook(int id, void *data);

    bool m_erase;
    bool m_terminal;
    int m_pid;
    QByteArray m_command;
    QByteArray m_exitString;

    PtyProcessPrivate *const d;

private:
    Q_DISABLE_COPY(PtyProcess)
    friend class PtyProcessPrivate;

    int init();
    void applyWindowSize();
    void wakeInput();
    void endChildOnCancel(int pidFd);
    void sendEndOfInput(bool atLineStart);
};

}

#endif
