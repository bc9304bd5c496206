#ifndef VELTOSU_DEBUG_H
#define VELTOSU_DEBUG_H

#include <QLoggingCategory>

#include "veltosu_export.h"

VELTOSU_EXPORT Q_DECLARE_LOGGING_CATEGORY(VELTOSU_LOG)

// The location prefix that most of the library's messages start with:
// the items "[", the source file, ":", the line and "] ".
#define VELTOSU_WHERE "[" << __FILE__ << ":" << __LINE__ << "] "

#endif
