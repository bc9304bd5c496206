#ifndef VELTOCONFIG_P_H
#define VELTOCONFIG_P_H

#include "veltoconfig.h"

namespace VeltoSu {
namespace VeltoSuPrivate {

// The group "super-user-command" of the program's full configuration, read afresh.
VeltoConfigGroup superUserConfig();

}
}

#endif
