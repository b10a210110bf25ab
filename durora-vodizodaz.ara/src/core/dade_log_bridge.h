// The bridge that carries the tensor library's messages into the worker's
// log channel. Install it before using the library:
//   dade_log_set(dv_dade_log_callback, nullptr);
// Information, warning and error keep their level; debug, unlevelled and
// continuation messages arrive at the debug level. Each message arrives as
// "dade: text\n" with the text's own trailing line ends removed.
#pragma once

#include "dade.h"

void dv_dade_log_callback(enum dade_log_level level, const char * text, void * user_data);
