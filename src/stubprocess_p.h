#ifndef VELTOSU_STUBPROCESS_P_H
#define VELTOSU_STUBPROCESS_P_H

#include "ptyprocess_p.h"

namespace VeltoSu {

class StubProcessPrivate : public PtyProcessPrivate
{
};

namespace VeltoSuPrivate {

// What the front-ends share in their talk with su, sudo, doas and ssh.
bool isPasswordPrompt(const QByteArray &line);
void writePassword(int fd, const char *password);

}

}

#endif
