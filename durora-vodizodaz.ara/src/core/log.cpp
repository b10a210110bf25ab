// The log registry, line assembly and the text progress bar. Short messages
// (under 128 characters, the usual case) are formatted on the stack; longer
// ones are formatted a second time into a buffer of their exact length.
#include "core/log.h"

#include "core/dade_log_bridge.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

// Keeps the registered callbacks in file-level variables and routes log lines and progress through
// them. Log messages are formatted first and then meet in one dispatch function, which drops them
// when no callback is set. Progress differs: without a callback it is drawn as a bar on stdout.
// Setting the preview callback also restarts the pass counter, so it has to come before the first
// preview pass.
dv_log_cb_t          dv_log_cb                = nullptr;
void *               dv_log_cb_data           = nullptr;
dv_progress_cb_t     dv_progress_cb           = nullptr;
void *               dv_progress_cb_data      = nullptr;
dv_preview_cb_t      dv_preview_cb            = nullptr;
void *               dv_preview_cb_data       = nullptr;
preview_t            dv_preview_mode          = PREVIEW_NONE;
int                  dv_preview_interval      = 1;
bool                 dv_preview_denoised      = true;
bool                 dv_preview_noisy         = false;
dv_preview_info_t    dv_preview_info          = { 0, 0 };
dv_backend_eval_cb_t dv_backend_eval_cb       = nullptr;
void *               dv_backend_eval_cb_data  = nullptr;

const char * last_path_component(const char * path) {
    if (path == nullptr) {
        return "";
    }
    // A forward slash wins, and backslashes are looked at only when there is none:
    // "src/core/log.cpp" and "core\log.cpp" both give "log.cpp".
    const char * slash = strrchr(path, '/');
    if (slash != nullptr) {
        return slash + 1;
    }
    const char * backslash = strrchr(path, '\\');
    return backslash != nullptr ? backslash + 1 : path;
}

} // namespace

std::string dv_vformat(const char * format, va_list ap) {
    char small[128];
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy, taken beforehand. The
    // caller still ends ap itself.
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof(small), format, ap);
    std::string out;
    // The returned length leaves out the terminator, so 127 characters still fit and 128 take the
    // second pass. A negative result is a formatting error and gives an empty string.
    if (n >= 0 && n < (int) sizeof(small)) {
        out.assign(small, (size_t) n);
    } else if (n >= 0) {
        // One extra byte makes room for the terminator that vsnprintf writes; the later resize
        // drops it again.
        out.resize((size_t) n + 1);
        const int m = vsnprintf(out.data(), out.size(), format, again);
        if (m < 0) {
            out.clear();
        } else {
            out.resize((size_t) m);
        }
    }
    va_end(again);
    return out;
}

std::string dv_format(const char * format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = dv_vformat(format, ap);
    va_end(ap);
    return out;
}

void dv_log_dispatch(dv_log_level_t level, const std::string & tag, const std::string & message) {
    if (dv_log_cb == nullptr) {
        return;
    }
    std::string text = message;
    // Trailing line ends are stripped so that the line passed on ends in exactly one newline,
    // whether or not the message had its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // Library messages carry the tag in front and others carry it behind: "loaded" becomes "dade:
    // loaded" or "loaded --- log.cpp:12".
    if (tag == "dade") {
        text = tag + ": " + text + "\n";
    } else {
        text += " --- ";
        text += tag;
        text += "\n";
    }
    // The pointer belongs to a local string, so a callback that wants the text later has to copy
    // it.
    dv_log_cb(level, text.c_str(), dv_log_cb_data);
}

void log_printf(dv_log_level_t level, const char * file, int line, const char * format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string message = dv_vformat(format, ap);
    va_end(ap);
    dv_log_dispatch(level, dv_format("%s:%d", last_path_component(file), line), message);
}

void dv_dade_log_callback(enum dade_log_level level, const char * text, void * user_data) {
    (void) user_data;
    dv_log_level_t out = DV_LOG_DEBUG;
    switch (level) {
        case DADE_LOG_LEVEL_INFO:  out = DV_LOG_INFO;  break;
        case DADE_LOG_LEVEL_WARN:  out = DV_LOG_WARN;  break;
        case DADE_LOG_LEVEL_ERROR: out = DV_LOG_ERROR; break;
        default:                   out = DV_LOG_DEBUG; break;
    }
    // Null text becomes an empty message, since the std::string parameter cannot be built from a
    // null pointer.
    dv_log_dispatch(out, "dade", text != nullptr ? text : "");
}

extern "C" void dv_set_log_callback(dv_log_cb_t cb, void * data) {
    dv_log_cb      = cb;
    dv_log_cb_data = data;
}

extern "C" void dv_set_progress_callback(dv_progress_cb_t cb, void * data) {
    dv_progress_cb      = cb;
    dv_progress_cb_data = data;
}

extern "C" void dv_set_preview_callback(dv_preview_cb_t cb, preview_t mode, int interval, bool denoised,
                                        bool noisy, void * data) {
    dv_preview_cb       = cb;
    dv_preview_mode     = mode;
    dv_preview_interval = interval;
    dv_preview_denoised = denoised;
    dv_preview_noisy    = noisy;
    dv_preview_cb_data  = data;
    // Counting starts afresh with each registration, so the first pass begun afterwards is number
    // 1.
    dv_preview_info     = { 0, 0 };
}

extern "C" void dv_set_backend_eval_callback(dv_backend_eval_cb_t cb, void * data) {
    dv_backend_eval_cb      = cb;
    dv_backend_eval_cb_data = data;
}

extern "C" dv_preview_info_t dv_get_preview_info(void) {
    return dv_preview_info;
}

dv_progress_cb_t dv_get_progress_callback() { return dv_progress_cb; }
void * dv_get_progress_callback_data() { return dv_progress_cb_data; }
dv_preview_cb_t dv_get_preview_callback() { return dv_preview_cb; }
void * dv_get_preview_callback_data() { return dv_preview_cb_data; }
preview_t dv_get_preview_mode() { return dv_preview_mode; }
int dv_get_preview_interval() { return dv_preview_interval; }
bool dv_should_preview_denoised() { return dv_preview_denoised; }
bool dv_should_preview_noisy() { return dv_preview_noisy; }
dv_backend_eval_cb_t dv_get_backend_eval_callback() { return dv_backend_eval_cb; }
void * dv_get_backend_eval_callback_data() { return dv_backend_eval_cb_data; }

void dv_begin_preview_pass(int steps) {
    // Passes are not counted while no preview callback is set.
    if (dv_preview_cb == nullptr) {
        return;
    }
    dv_preview_info.pass += 1;
    dv_preview_info.steps = steps;
}

void print_progress_line(int step, int steps, const std::string & speed, char fill, bool arrow) {
    // Stays 0 when steps is zero or negative, which avoids the division.
    int pos = 0;
    if (steps > 0) {
        // clamped before the conversion: a step far beyond the count (or a
        // negative one) draws a full (or an empty) bar instead of converting
        // a float that no int can hold
        float p = (float) step * 50.0f / (float) steps;
        p = p > 50.0f ? 50.0f : (p < -1.0f ? -1.0f : p);
        pos = (int) p;
    }
    char bar[2 + 1 + 50 + 1 + 1];
    size_t n = 0;
    bar[n++] = ' ';
    bar[n++] = ' ';
    bar[n++] = '|';
    for (int j = 0; j < 50; ++j) {
        char c = fill;
        // Step 5 of 20 gives 12.5, so pos is 12: columns 0 to 11 are filled, column 12 holds the
        // arrow or the fill character, and the rest is blank. At the last step pos is 50, past the
        // final column, so the bar is full; at -1 it is blank.
        if (j > pos) {
            c = ' ';
        } else if (arrow && j == pos && j != 49) {
            c = '>';
        }
        bar[n++] = c;
    }
    bar[n++] = '|';
    bar[n]   = '\0';
    // The carriage return redraws over the previous line and the escape sequence erases what a
    // longer one left behind. Only the final step ends the line, hence the explicit flush for the
    // others.
    printf("\r%s %i/%i - %s\033[K%s", bar, step, steps, speed.c_str(), step == steps ? "\n" : "");
    fflush(stdout);
}

void pretty_progress(int step, int steps, float time) {
    // A callback replaces the bar entirely and also receives step 0, which the bar skips.
    if (dv_progress_cb != nullptr) {
        dv_progress_cb(step, steps, time, dv_progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    // Time is seconds per step, shown as a rate when below one second: 0.25 prints 4.00it/s and
    // 2.5 prints 2.50s/it. Zero takes the second form, so nothing is divided by it.
    const std::string speed = (time > 0.0f && time < 1.0f) ? dv_format("%.2f%s", 1.0f / time, "it/s")
                                                            : dv_format("%.2f%s", time, "s/it");
    print_progress_line(step, steps, speed, '=', true);
}

void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds) {
    if (dv_progress_cb != nullptr) {
        // The callback gets average seconds per step; the small addend keeps step 0 from dividing
        // by zero.
        dv_progress_cb(step, steps, seconds / ((float) step + 0.000001f), dv_progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    std::string speed;
    if (seconds > 0.0f) {
        const double rate = (double) bytes / (double) seconds / 1048576.0;
        // Units are powers of 1024: 3 GiB in 2 seconds is 1536 MB/s and prints as 1.50GB/s.
        speed = rate >= 1024.0 ? dv_format("%.2fGB/s", rate / 1024.0) : dv_format("%.2fMB/s", rate);
    } else {
        speed = dv_format("%.2fMB/s", 0.0);
    }
    print_progress_line(step, steps, speed, '#', false);
}
