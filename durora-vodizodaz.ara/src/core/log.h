// The image worker's one log channel and its progress reporting.
//
// Code logs with LOG_DEBUG / LOG_INFO / LOG_WARN / LOG_ERROR (or log_printf
// with its own level and source position); the call formats one line,
// "message --- file.cpp:123\n" with the message's trailing line ends
// removed, and hands it to the single log callback the embedding program
// installed. Nothing is logged while no callback is installed. The tensor
// library's messages reach the same callback through dv_dade_log_callback
// (core/dade_log_bridge.h) as "dade: message\n".
//
// Beside the log callback the registry keeps the progress callback (sampling,
// tiling and loading steps; without one, a text bar is drawn on standard
// output), the preview callback with its settings, and the backend
// evaluation observer. The registry has no lock: its setters run between
// requests, its getters and log_printf on any thread.
#pragma once

#include "core/api_types.h"

#include <stdarg.h>
#include <stdint.h>

#include <string>

struct dade_tensor;

// The tensor library scheduler's per-node evaluation callback form.
typedef bool (*dv_backend_eval_cb_t)(struct dade_tensor * t, bool ask, void * user_data);

// printf-style formatting into a std::string; a format that fails to encode
// gives the empty string.
std::string dv_format(const char * format, ...) __attribute__((format(printf, 1, 2)));
std::string dv_vformat(const char * format, va_list ap);

// Formats one message and dispatches it with the location "<last path
// component of file>:<line>".
void log_printf(dv_log_level_t level, const char * file, int line, const char * format, ...)
    __attribute__((format(printf, 4, 5)));

// Assembles the final line and calls the log callback: "dade: message\n"
// for the tag "dade", "message --- tag\n" otherwise.
void dv_log_dispatch(dv_log_level_t level, const std::string & tag, const std::string & message);

#define LOG_VERBOSE(...) log_printf(DV_LOG_VERBOSE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...)   log_printf(DV_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...)    log_printf(DV_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...)    log_printf(DV_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...)   log_printf(DV_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)

// Which sampling pass the previews belong to: the pass counter (restarted by
// dv_set_preview_callback, advanced by dv_begin_preview_pass) and the step
// count of the current pass.
struct dv_preview_info_t {
    int32_t pass;
    int32_t steps;
};

extern "C" {

void dv_set_log_callback(dv_log_cb_t cb, void * data);
void dv_set_progress_callback(dv_progress_cb_t cb, void * data);
// Stores all six and restarts the pass counter at 0.
void dv_set_preview_callback(dv_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy,
                             void * data);
// Nulls remove the observer.
void dv_set_backend_eval_callback(dv_backend_eval_cb_t cb, void * data);
dv_preview_info_t dv_get_preview_info(void);

}

dv_progress_cb_t     dv_get_progress_callback();
void *               dv_get_progress_callback_data();
dv_preview_cb_t      dv_get_preview_callback();
void *               dv_get_preview_callback_data();
preview_t            dv_get_preview_mode();
int                  dv_get_preview_interval();
bool                 dv_should_preview_denoised();
bool                 dv_should_preview_noisy();
dv_backend_eval_cb_t dv_get_backend_eval_callback();
void *               dv_get_backend_eval_callback_data();

// Starts the previews of one sampling run of the given number of steps:
// advances the pass counter, only while a preview callback is installed.
void dv_begin_preview_pass(int steps);

// Per-step progress with the seconds the last step took: to the progress
// callback when one is installed, else as a bar on standard output (nothing
// for step 0; the speed as it/s below one second per step, s/it otherwise).
void pretty_progress(int step, int steps, float time);
// Progress of a transfer that has moved `bytes` in `seconds`: the callback
// receives the average seconds per step; the bar shows MB/s or GB/s.
void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds);
// Draws one bar of 50 cells: "\r  |<cells>| step/steps - speed\033[K", ended
// by a line feed when step equals steps.
void print_progress_line(int step, int steps, const std::string & speed, char fill, bool arrow);
