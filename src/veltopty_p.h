// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOPTY_P_H
#define VELTOPTY_P_H

#include <QtGlobal>

struct termios;

namespace VeltoSu {

/**
 * One pseudo-terminal pair: the master side that the library keeps, and the
 * slave side that becomes the child's terminal. Both descriptors are
 * close-on-exec, so other children of the host program never inherit them.
 */
class VeltoPty
{
public:
    VeltoPty();
    ~VeltoPty();

    bool open();

    int masterFd() const { return m_masterFd; }
    int slaveFd() const { return m_slaveFd; }

    // In the child: start a new session and make the slave its controlling terminal.
    void setCTty() const;
    void closeSlave();

    // Termios calls go to the master; on Linux they act on the pair's terminal.
    bool tcGetAttr(struct ::termios *ttmode) const;
    bool setEcho(bool enable);

private:
    Q_DISABLE_COPY(VeltoPty)

    int m_masterFd = -1;
    int m_slaveFd = -1;
};

}

#endif
