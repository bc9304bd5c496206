#include "veltosu_debug.h"

Q_LOGGING_CATEGORY(VELTOSU_LOG, "zorv.veltosu", QtInfoMsg)
