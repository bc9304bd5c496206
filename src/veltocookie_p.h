// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOCOOKIE_P_H
#define VELTOCOOKIE_P_H

#include <QByteArray>

#include <memory>

namespace VeltoSu {
namespace VeltoSuPrivate {

class VeltoCookiePrivate;

/**
 * The display that this program uses and the X authorisation that grants
 * access to it, as the far side of an identity switch needs them.
 *
 * Everything is looked up on the first call of display() or displayAuth():
 * the display name from the environment, the authorisation through `xauth
 * list`. That first call blocks while `xauth` runs, so making the object
 * costs nothing on a thread that must not wait. The authorisation is a
 * secret; it is handed out only by displayAuth() and never logged.
 * forgetAuth() wipes it once it has been handed on; displayAuth() then
 * looks everything up again.
 */
class VeltoCookie
{
public:
    VeltoCookie();
    ~VeltoCookie();

    VeltoCookie(const VeltoCookie &) = delete;
    VeltoCookie &operator=(const VeltoCookie &) = delete;

    QByteArray display() const;
    QByteArray displayAuth();
    void forgetAuth();

private:
    void lookUp() const;
    void getXCookie() const;

    const std::unique_ptr<VeltoCookiePrivate> d;
};

}
}

#endif
