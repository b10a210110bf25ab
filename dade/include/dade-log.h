// The library's log levels and the call its code logs through. Apart from
// dade.h (which holds the callbacks a user installs), so that code every
// build of the library shares can log as the rest does.
#pragma once

#include "dade-abort.h"

enum dade_log_level {
    DADE_LOG_LEVEL_NONE  = 0,
    DADE_LOG_LEVEL_DEBUG = 1,
    DADE_LOG_LEVEL_INFO  = 2,
    DADE_LOG_LEVEL_WARN  = 3,
    DADE_LOG_LEVEL_ERROR = 4,
    DADE_LOG_LEVEL_CONT  = 5, // continues the previous message
};

DADE_API DADE_ATTRIBUTE_FORMAT(2, 3)
void dade_log_internal(enum dade_log_level level, const char * format, ...);
