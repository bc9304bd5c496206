#include "veltosu_debug_p.h"

Q_LOGGING_CATEGORY(VELTOSU_LOG, "zorv.veltosu", QtInfoMsg)
