#include "veltocookie.h"

namespace VeltoSu {
namespace VeltoSuPrivate {

class VeltoCookiePrivate
{
public:
    QByteArray display = qgetenv("DISPLAY");
    QByteArray displayAuth;
};

VeltoCookie::VeltoCookie()
    : d(new VeltoCookiePrivate)
{
}

VeltoCookie::~VeltoCookie()
{
    delete d;
}

QByteArray VeltoCookie::display() const
{
    return d->display;
}

QByteArray VeltoCookie::displayAuth() const
{
    return d->displayAuth;
}

}
}
