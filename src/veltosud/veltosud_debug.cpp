#include "veltosud_debug.h"

Q_LOGGING_CATEGORY(VELTOSUD_LOG, "zorv.su.veltosud", QtInfoMsg)
