#ifndef VELTOSU_STUBPROCESS_P_H
#define VELTOSU_STUBPROCESS_P_H

#include "ptyprocess_p.h"

namespace VeltoSu {

class StubProcessPrivate : public PtyProcessPrivate
{
};

}

#endif
