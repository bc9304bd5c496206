#ifndef VELTOSU_VELTOCOOKIE_H
#define VELTOSU_VELTOCOOKIE_H

#include <QByteArray>

#include "veltosu_export.h"

namespace VeltoSu {
namespace VeltoSuPrivate {

class VeltoCookiePrivate;

// Placeholder until the X credentials land: no display, no authorisation.
class VELTOSU_EXPORT VeltoCookie
{
public:
    VeltoCookie();
    ~VeltoCookie();
    QByteArray display() const;
    QByteArray displayAuth() const;

private:
    Q_DISABLE_COPY(VeltoCookie)
    VeltoCookiePrivate *const d;
};

}
}

#endif
