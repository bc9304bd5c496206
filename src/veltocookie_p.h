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
 * The displays that this program uses and the X authorisation that grants
 * access to the X display, as the far side of an identity switch needs them.
 *
 * The X display is looked up on the first call of display() or
 * displayAuth(): its name from the environment, the authorisation through
 * `xauth list`. That first call blocks while `xauth` runs, so making the
 * object costs nothing on a thread that must not wait. The authorisation is
 * a secret; it is handed out only by displayAuth() and never logged.
 * forgetAuth() wipes it once it has been handed on; displayAuth() then
 * looks everything up again. The Wayland socket is found from the
 * environment alone, on the first call of waylandSocket().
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
    QByteArray waylandSocket() const;

private:
    void lookUp() const;
    void getXCookie() const;

    const std::unique_ptr<VeltoCookiePrivate> d;
};

}
}

#endif
