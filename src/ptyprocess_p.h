#ifndef VELTOSU_PTYPROCESS_P_H
#define VELTOSU_PTYPROCESS_P_H

#include <QByteArray>
#include <QList>

#include <memory>

#include "veltopty.h"

namespace VeltoSu {

class PtyProcessPrivate
{
public:
    PtyProcessPrivate() = default;
    virtual ~PtyProcessPrivate() = default;

    QList<QByteArray> env;
    std::unique_ptr<VeltoPty> pty;
    QByteArray inputBuffer;

private:
    Q_DISABLE_COPY(PtyProcessPrivate)
};

}

#endif
