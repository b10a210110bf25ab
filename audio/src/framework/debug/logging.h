// The audio engine's one log channel: leveled messages, trace and timing
// lines with named values and sampled tensor contents, and scope timers.
// Logging is off until the program switches it on; while off, every call
// returns after one relaxed read of an atomic flag. Lines go to standard
// output or to the configured file, each written and flushed whole under
// one process-wide mutex.
#pragma once

#include <cstdint>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <atomic>
#include <fstream>
#include <memory>

namespace engine::debug {

enum class LogLevel { debug = 0, info = 1, warning = 2, error = 3 };

std::string to_string(LogLevel level);

struct LoggingConfig {
    bool enabled = false;
    std::optional<std::string> log_file;
};

struct LoggerState {
    std::optional<std::string> log_file_path;
    std::unique_ptr<std::ofstream> stream;
};

std::mutex & logger_mutex();
LoggerState & logger_state();
std::atomic<bool> & logger_enabled_flag();

void configure_logging(const LoggingConfig & config);
void reset_logging();

inline bool log_enabled() { return logger_enabled_flag().load(std::memory_order_relaxed); }
inline bool trace_log_enabled() { return log_enabled(); }
inline bool timing_log_enabled() { return log_enabled(); }

void log_message(std::string_view line);
void log_message(LogLevel level, std::string_view component, std::string_view message);

// Value texts of trace and timing lines.
std::string format_scalar(std::string_view value);
std::string format_scalar(double value);
std::string format_scalar(int64_t value);
std::string format_scalar(uint64_t value);
std::string format_scalar(bool value);

// Writes "[<tag> ts=<timestamp>] <name> <value>"; callers test the flag.
void write_tagged_line(const char * tag, std::string_view name, const std::string & value);

// Trace and timing lines of one named value. Each inline form reads the flag
// and formats nothing while logging is off. A text literal takes the string
// view form (not bool, which a pointer would otherwise convert to).
#define ENGINE_DEBUG_SCALAR_LOGGER(fn, tag, enabled, T)                   \
    inline void fn(std::string_view name, T value) {                     \
        if (enabled()) {                                                  \
            write_tagged_line(tag, name, format_scalar(value));           \
        }                                                                 \
    }
#define ENGINE_DEBUG_SCALAR_LOGGERS(fn, tag, enabled)                     \
    ENGINE_DEBUG_SCALAR_LOGGER(fn, tag, enabled, std::string_view)        \
    ENGINE_DEBUG_SCALAR_LOGGER(fn, tag, enabled, double)                  \
    ENGINE_DEBUG_SCALAR_LOGGER(fn, tag, enabled, int64_t)                 \
    ENGINE_DEBUG_SCALAR_LOGGER(fn, tag, enabled, uint64_t)                \
    ENGINE_DEBUG_SCALAR_LOGGER(fn, tag, enabled, bool)                    \
    inline void fn(std::string_view name, const char * value) { fn(name, std::string_view(value)); }

ENGINE_DEBUG_SCALAR_LOGGERS(trace_log_scalar, "TRACE", trace_log_enabled)
ENGINE_DEBUG_SCALAR_LOGGERS(timing_log_scalar, "TIMING", timing_log_enabled)
#undef ENGINE_DEBUG_SCALAR_LOGGERS
#undef ENGINE_DEBUG_SCALAR_LOGGER

void trace_log_f32(std::string_view name, const std::vector<int64_t> & dims, const std::vector<float> & values);
void trace_log_i32(std::string_view name, const std::vector<int64_t> & dims, const std::vector<int32_t> & values);

std::string format_dims(const std::vector<int64_t> & dims);
std::vector<size_t> sample_point_indices(size_t count, size_t max_points);
std::string sample_points_f32(const std::vector<float> & values);
std::string sample_points_i32(const std::vector<int32_t> & values);

// Milliseconds from `start` to now on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class ScopeTimer {
public:
    ScopeTimer(LogLevel level, std::string_view component, std::string_view label);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer & operator=(const ScopeTimer &) = delete;

private:
    bool enabled_;
    LogLevel level_;
    std::string component_;
    std::string label_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace engine::debug
