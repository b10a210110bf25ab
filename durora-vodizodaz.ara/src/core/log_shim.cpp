// TEMPORARY: see log_shim.h.
#include "core/log_shim.h"

#include <cstdarg>
#include <cstdio>
#include <string>

// Keeps one callback with its data pointer and turns each log call into a single line for it,
// skipping the formatting while none is installed.
static dv_log_cb_t g_cb;
static void *      g_data;

void dv_set_log_callback(dv_log_cb_t cb, void * data) {
    g_cb   = cb;
    g_data = data;
}

void log_printf(dv_log_level_t level, const char * file, int line, const char * format, ...) {
    if (!g_cb) {
        return;
    }
    char    buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::string f = file;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name stays
    // whole.
    f             = f.substr(f.find_last_of('/') + 1);
    std::string s = std::string(buf) + " --- " + f + ":" + std::to_string(line) + "\n";
    g_cb(level, s.c_str(), g_data);
}
