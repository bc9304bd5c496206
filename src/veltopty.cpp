// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "veltopty_p.h"

#include "eintr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace VeltoSu {

// Opens a pseudo-terminal pair, holds its descriptors and switches the terminal's echo through the
// master. open() must succeed before the other calls have a terminal to act on; closeSlave() can
// drop the slave early, while the master stays open until destruction.
VeltoPty::VeltoPty() = default;

VeltoPty::~VeltoPty()
{
    closeSlave();
    if (m_masterFd >= 0) {
        ::close(m_masterFd);
    }
}

/**
 * Opens a new pair. Returns true when both sides are open; on failure nothing
 * stays open and errno says why.
 */
bool VeltoPty::open()
{
    // An open master is enough for success: after closeSlave(), another call does not bring the
    // slave back.
    if (m_masterFd >= 0) {
        return true;
    }
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return false;
    }
    char name[PATH_MAX];
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0 || ::ptsname_r(master, name, sizeof(name)) != 0) {
        // close() may overwrite errno, which has to report the earlier failure.
        const int saved = errno;
        ::close(master);
        errno = saved;
        return false;
    }
    int slave;
    EINTR_LOOP(slave, ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave < 0) {
        const int saved = errno;
        ::close(master);
        errno = saved;
        return false;
    }
    // Stored only once both opens succeeded, so a failure leaves both members at -1.
    m_masterFd = master;
    m_slaveFd = slave;
    return true;
}

// setsid() goes first: TIOCSCTTY needs a session leader that has no controlling terminal yet.
void VeltoPty::setCTty() const
{
    ::setsid();
    ::ioctl(m_slaveFd, TIOCSCTTY, 0);
}

void VeltoPty::closeSlave()
{
    if (m_slaveFd >= 0) {
        ::close(m_slaveFd);
        // Keeps the destructor from closing a reused descriptor number.
        m_slaveFd = -1;
    }
}

bool VeltoPty::tcGetAttr(struct ::termios *ttmode) const
{
    return ::tcgetattr(m_masterFd, ttmode) == 0;
}

bool VeltoPty::setEcho(bool enable)
{
    struct ::termios ttmode;
    if (!tcGetAttr(&ttmode)) {
        return false;
    }
    // Changes ECHO alone; the other modes go back as read.
    if (enable) {
        ttmode.c_lflag |= ECHO;
    } else {
        ttmode.c_lflag &= ~ECHO;
    }
    int ret;
    EINTR_LOOP(ret, ::tcsetattr(m_masterFd, TCSANOW, &ttmode));
    return ret == 0;
}

}
