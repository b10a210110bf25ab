// The log channel's state and line formatting. The enabled flag is the
// fast path: it is read without the lock and written only under it, so a
// disabled call costs one atomic load; everything that writes or
// reconfigures holds the one logger mutex, which keeps lines whole.
#include "framework/debug/logging.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace engine::debug {

// A value outside the four levels, such as one cast from an integer, falls through the switch and
// gives "unknown".
std::string to_string(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
    }
    return "unknown";
}

// A function-local static is built on first use, and the language makes that thread-safe, so code
// that logs during static initialisation elsewhere still finds a constructed mutex. It is not
// recursive: nothing that holds it may call log_message or configure_logging.
std::mutex & logger_mutex() {
    static std::mutex m;
    return m;
}

// Plain data with no locking of its own; hold logger_mutex for as long as the reference is used.
LoggerState & logger_state() {
    static LoggerState state;
    return state;
}

std::atomic<bool> & logger_enabled_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

// Output selection; the caller holds the mutex.
std::ostream & select_output() {
    LoggerState & st = logger_state();
    if (!st.log_file_path || st.log_file_path->empty()) {
        return std::cout;
    }
    if (st.stream && st.stream->is_open()) {
        return *st.stream;
    }
    // Cleared first so that a stale value from an earlier call is not reported as the reason for
    // this failure. The append mode below keeps lines already in the file when it is reopened.
    errno = 0;
    auto s = std::make_unique<std::ofstream>(*st.log_file_path, std::ios::out | std::ios::app);
    if (!s->is_open()) {
        // Copied before the message is built, since the string work may itself change errno.
        const int error = errno;
        throw std::runtime_error("Failed to open log file: " + *st.log_file_path +
                                 (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
    // Stored only after a successful open, so a failure leaves no half-open stream behind and the
    // next call tries again.
    st.stream = std::move(s);
    return *st.stream;
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form is needed because write_tagged_line builds its timestamp before the mutex
    // is taken, possibly on several threads at once.
    localtime_r(&now, &tm);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
    return std::string(buf, n);
}

}  // namespace

// Turns logging off, swaps the target, then turns it on again, all under the mutex. If opening the
// new file throws, the flag stays false, so a bad path leaves logging disabled.
void configure_logging(const LoggingConfig & config) {
    std::lock_guard<std::mutex> lock(logger_mutex());
    logger_enabled_flag().store(false, std::memory_order_relaxed);
    LoggerState & st = logger_state();
    // An unchanged path keeps its open stream. A changed one closes the old file here, even when
    // the new configuration is disabled.
    if (st.log_file_path != config.log_file) {
        st.stream.reset();
        st.log_file_path = config.log_file;
    }
    // Opens the file now so that a bad path fails in this call and not at the first logged line.
    // The returned stream is not needed; select_output keeps it in the state.
    if (config.enabled && st.log_file_path && !st.log_file_path->empty()) {
        select_output();
    }
    logger_enabled_flag().store(config.enabled, std::memory_order_relaxed);
}

void reset_logging() { configure_logging(LoggingConfig{}); }

void log_message(std::string_view line) {
    if (!log_enabled()) {
        return;
    }
    std::lock_guard<std::mutex> lock(logger_mutex());
    // configure_logging may have switched logging off while this thread waited for the mutex, so
    // the flag is read again. Relaxed order is enough because the mutex orders the rest of the
    // state.
    if (!log_enabled()) {
        return;
    }
    std::ostream & out = select_output();
    // One write of the line with its newline, then a flush: the line leaves
    // whole even if the stream buffers in pieces.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out.flush();
}

// Builds "[info][mixer] ready", or "[info] ready" when the component is empty. The line is put
// together without the lock, which the one-argument form takes.
void log_message(LogLevel level, std::string_view component, std::string_view message) {
    if (!log_enabled()) {
        return;
    }
    std::string line = "[" + to_string(level) + "]";
    if (!component.empty()) {
        line += "[";
        line += component;
        line += "]";
    }
    line += " ";
    line += message;
    log_message(line);
}

std::string format_scalar(std::string_view value) { return std::string(value); }

std::string format_scalar(double value) {
    char buf[64];
    // Without a precision this gives the shortest text that reads back as the same double,
    // independent of locale: 0.1 becomes "0.1", not a long run of digits.
    auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general);
    if (r.ec == std::errc()) {
        return std::string(buf, r.ptr);
    }
    std::ostringstream os;
    // 17 significant digits are enough for any double to survive the round trip through text.
    os.precision(17);
    os << value;
    return os.str();
}

std::string format_scalar(int64_t value) { return std::to_string(value); }
std::string format_scalar(uint64_t value) { return std::to_string(value); }
std::string format_scalar(bool value) { return value ? "1" : "0"; }

void write_tagged_line(const char * tag, std::string_view name, const std::string & value) {
    std::string line = "[";
    line += tag;
    line += " ts=" + timestamp() + "] ";
    line += name;
    line += " ";
    line += value;
    log_message(line);
}

std::string format_dims(const std::vector<int64_t> & dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); i++) {
        if (i) {
            s += ",";
        }
        s += std::to_string(dims[i]);
    }
    return s + "]";
}

// Picks ascending, distinct indices that represent a long array. max_points decides only whether
// to thin; the thinned set comes from the fixed 14 + 12 + 14 = 40 points, which matches the limit
// sample_points passes.
std::vector<size_t> sample_point_indices(size_t count, size_t max_points) {
    std::vector<size_t> out;
    if (count == 0) {
        return out;
    }
    if (max_points >= count) {
        out.resize(count);
        for (size_t i = 0; i < count; i++) {
            out[i] = i;
        }
        return out;
    }
    // Splits the range into thirds, the outer two sampled slightly more densely. For count 100 the
    // bounds are 0, 33, 66 and 100.
    const size_t bounds[4] = {0, count / 3, 2 * count / 3, count};
    const size_t points[3] = {14, 12, 14};
    for (int r = 0; r < 3; r++) {
        const size_t lo = bounds[r], hi = bounds[r + 1], k = points[r];
        if (lo >= hi) {
            continue;
        }
        auto push = [&](size_t idx) {
            if (out.empty() || out.back() != idx) {
                out.push_back(idx);
            }
        };
        // A third with no more elements than points is taken whole.
        if (k >= hi - lo) {
            for (size_t i = lo; i < hi; i++) {
                push(i);
            }
            continue;
        }
        for (size_t i = 0; i < k; i++) {
            // Spreads k points evenly from lo to hi - 1, both included. With lo 0, hi 33 and k 14
            // the step is 32/13, giving 0, 2, 4, 7 and so on up to 32. The divisor k - 1 is
            // nonzero because each entry of points exceeds one.
            const double f = static_cast<double>(i) / static_cast<double>(k - 1) * static_cast<double>(hi - lo - 1);
            push(lo + static_cast<size_t>(std::trunc(f)));
        }
    }
    if (out.empty() || out.front() != 0) {
        out.insert(out.begin(), 0);
    }
    if (out.back() != count - 1) {
        out.push_back(count - 1);
    }
    std::vector<size_t> dedup;
    for (size_t v : out) {
        if (dedup.empty() || dedup.back() != v) {
            dedup.push_back(v);
        }
    }
    return dedup;
}

namespace {

template <typename T>
std::string sample_points(const std::vector<T> & values) {
    if (values.empty()) {
        return "[]";
    }
    std::ostringstream os;
    os << "[";
    bool first = true;
    for (size_t i : sample_point_indices(values.size(), 40)) {
        if (!first) {
            os << ",";
        }
        first = false;
        // Each sample carries its index, so gaps stay visible: values 0.5 and 2 print as
        // "[0:0.5,1:2]".
        os << i << ":" << values[i];
    }
    os << "]";
    return os.str();
}

template <typename T>
void trace_tensor(std::string_view name, const std::vector<int64_t> & dims, const std::vector<T> & values) {
    // Tested before any formatting, so a disabled trace does not walk the values or build strings.
    if (!trace_log_enabled()) {
        return;
    }
    // size is the number of values held, printed beside the shape without being compared with it,
    // so a mismatch shows in the line.
    write_tagged_line("TRACE", name,
                      "shape=" + format_dims(dims) + " size=" + std::to_string(values.size()) +
                          " samples=" + sample_points(values));
}

}  // namespace

std::string sample_points_f32(const std::vector<float> & values) { return sample_points(values); }
std::string sample_points_i32(const std::vector<int32_t> & values) { return sample_points(values); }

void trace_log_f32(std::string_view name, const std::vector<int64_t> & dims, const std::vector<float> & values) {
    trace_tensor(name, dims, values);
}
void trace_log_i32(std::string_view name, const std::vector<int64_t> & dims, const std::vector<int32_t> & values) {
    trace_tensor(name, dims, values);
}

// The flag is captured once: a timer created while logging is off stays silent even if logging is
// enabled before it ends, as its start_ was not set. Component and label are copied, so the
// caller's views need not outlive the constructor.
ScopeTimer::ScopeTimer(LogLevel level, std::string_view component, std::string_view label)
    : enabled_(log_enabled()), level_(level), component_(component), label_(label) {
    if (enabled_) {
        start_ = std::chrono::steady_clock::now();
    }
}

ScopeTimer::~ScopeTimer() {
    if (!enabled_) {
        return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    try {
        // Whole microseconds, rounded down: 1999 ns prints as "1 us". If logging was switched off
        // during the scope, log_message drops the line.
        log_message(level_, component_, label_ + " took " + std::to_string(ns / 1000) + " us");
    } catch (...) {
        // A destructor must not throw; a log file that cannot be reopened
        // loses this one line.
    }
}

}  // namespace engine::debug
