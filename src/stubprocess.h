#ifndef VELTOSU_STUBPROCESS_H
#define VELTOSU_STUBPROCESS_H

#include <QByteArray>

#include "ptyprocess.h"
#include "veltosu_export.h"

namespace VeltoSu {

namespace VeltoSuPrivate {
class VeltoCookie;
}

class StubProcessPrivate;

/**
 * Holds what the far side of an identity switch needs (the command, target
 * user, priority, scheduler, X-only flag and display credentials) and hands
 * it to the stub program veltosu_stub by answering its requests.
 *
 * The front-ends SuProcess and SshProcess derive from it: they start the
 * super-user command or ssh with the stub as the program to run, deal with
 * the password prompt, and then call converseStub().
 */
class VELTOSU_EXPORT StubProcess : public PtyProcess
{
public:
    enum Scheduler {
        SchedNormal = 0,
        SchedRealtime = 1,
    };

    StubProcess();
    ~StubProcess() override;

    void setCommand(const QByteArray &command);
    void setUser(const QByteArray &user);
    void setXOnly(bool xonly);
    void setPriority(int prio);
    void setScheduler(int sched);

protected:
    explicit StubProcess(StubProcessPrivate &dd);

    int converseStub(int check);

    void virtual_hook(int id, void *data) override;
    virtual QByteArray display();
    virtual QByteArray displayAuth();

    bool m_XOnly;
    int m_priority;
    int m_scheduler;
    QByteArray m_command;
    QByteArray m_user;
    VeltoSuPrivate::VeltoCookie *m_cookie;

private:
    Q_DISABLE_COPY(StubProcess)

    void writeString(const QByteArray &str);

    void *m_reserved = nullptr; // room for later additions without breaking the ABI
};

}

#endif
