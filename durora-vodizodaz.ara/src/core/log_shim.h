// TEMPORARY: stands in for the runtime's logging until it lands on this
// branch; removed then.
#pragma once

enum dv_log_level_t { DV_LOG_DEBUG0 = 0, DV_LOG_DEBUG = 1, DV_LOG_INFO = 2, DV_LOG_WARN = 3, DV_LOG_ERROR = 4 };
typedef void (*dv_log_cb_t)(dv_log_level_t level, const char * text, void * data);

void log_printf(dv_log_level_t level, const char * file, int line, const char * format, ...)
    __attribute__((format(printf, 4, 5)));
void dv_set_log_callback(dv_log_cb_t cb, void * data);

#define LOG_DEBUG(...) log_printf(DV_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...)  log_printf(DV_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...)  log_printf(DV_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) log_printf(DV_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
