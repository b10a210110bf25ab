// Helpers shared by the runtime's tests: checking a host-tensor failure
// (its one standard-error line and its exception text), installing a
// parallel executor for a scope as the engine does around a library call,
// and reading the records a Python reference prints.
#pragma once

#include "core/log.h"
#include "core/parallel.h"
#include "core/tensor.h"
#include "python_scripts.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dv_test {

// Runs fn, which must fail through the tensor error path with exactly this
// message: std::invalid_argument carrying the message, and the line
// "dv::Tensor error: <message>\n" alone on standard error.
inline void expect_tensor_error(const std::function<void()> & fn, const std::string & message) {
    testing::internal::CaptureStderr();
    std::string what;
    bool threw_other = false;
    try {
        fn();
    } catch (const std::invalid_argument & e) {
        what = e.what();
    } catch (...) {
        threw_other = true;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(threw_other) << "expected std::invalid_argument: " << message;
    EXPECT_EQ(what, message);
    EXPECT_EQ(err, "dv::Tensor error: " + message + "\n");
}

// A table of failing calls and their messages, each checked as above.
struct ErrorCase {
    const char *          name;
    std::function<void()> run;
    std::string           message;
};

inline void expect_tensor_errors(const std::vector<ErrorCase> & cases) {
    for (const ErrorCase & c : cases) {
        SCOPED_TRACE(c.name);
        expect_tensor_error(c.run, c.message);
    }
}

// Collects the log lines (level and text) while it lives; the log callback
// is removed afterwards, so that no later test logs into a dead object.
struct LogCapture {
    struct Line {
        int         level;
        std::string text;
    };
    std::vector<Line> lines;

    LogCapture() { dv_set_log_callback(&LogCapture::collect, this); }
    ~LogCapture() { dv_set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    // Worker threads log too (the loader's, for one): lines are added under
    // a lock.
    static void collect(dv_log_level_t level, const char * text, void * data) {
        LogCapture *                self = static_cast<LogCapture *>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back({ (int) level, text });
    }
    std::mutex mutex;
    // "message --- file:line\n" -> "message" (the position is the last
    // " --- " of a line: a message may hold the separator itself)
    static std::string message_of(const std::string & line) { return line.substr(0, line.rfind(" --- ")); }

    // How many lines carry exactly this message (without its position) at
    // this level.
    size_t count(dv_log_level_t level, const std::string & message) const {
        size_t n = 0;
        for (const Line & l : lines) {
            n += l.level == (int) level && message_of(l.text) == message;
        }
        return n;
    }

    // The messages at this level logged from source files whose tag
    // begins with source ("diffusion_engine" for all of the engine's).
    std::vector<std::string> at(dv_log_level_t level, const std::string & source) const {
        std::vector<std::string> out;
        for (const Line & l : lines) {
            const size_t at = l.text.rfind(" --- ");
            if (l.level == (int) level && at != std::string::npos && l.text.compare(at + 5, source.size(), source) == 0) {
                out.push_back(message_of(l.text));
            }
        }
        return out;
    }

    // The messages (without their positions) logged at this level, in order.
    std::vector<std::string> at(dv_log_level_t level) const {
        std::vector<std::string> out;
        for (const Line & l : lines) {
            if (l.level == (int) level) {
                out.push_back(message_of(l.text));
            }
        }
        return out;
    }
};

// The thread's current executor for the lifetime of the scope; the previous
// one comes back at its end (what the engine does around each call).
struct ExecutorScope {
    dv::ParallelExecutor * saved;
    explicit ExecutorScope(dv::ParallelExecutor * ex) : saved(dv::parallel_detail::executor) {
        dv::parallel_detail::executor = ex;
    }
    ~ExecutorScope() { dv::parallel_detail::executor = saved; }
    ExecutorScope(const ExecutorScope &) = delete;
    ExecutorScope & operator=(const ExecutorScope &) = delete;
};

inline uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

inline float bits_float(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// Output of a Python reference run as `python3 <script> <args>`: one record
// per line, whitespace-separated words. Fails the test when the script
// cannot run or exits with an error. The run is a process forked from the
// program's script server (tests/support/python_scripts.h).
// The words of the line [start, end) of text, as views into it.
inline void line_words(const std::string & text, size_t start, size_t end, std::vector<std::string_view> & words) {
    words.clear();
    const char * p = text.data() + start;
    const char * e = text.data() + end;
    while (p < e) {
        while (p < e && *p == ' ') {
            ++p;
        }
        if (p == e) {
            break;
        }
        const char * q = (const char *) memchr(p, ' ', (size_t) (e - p));
        if (!q) {
            q = e;
        }
        words.emplace_back(p, (size_t) (q - p));
        p = q;
    }
}

// Calls fn(words) for each line the reference script prints.
template <typename Fn> void for_each_reference_line(const std::string & script, const std::string & args, Fn && fn) {
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + DV_REFERENCE_DIR + "/" + script + "' " + args;
    const python_scripts::Run r = python_scripts::run_command(cmd);
    EXPECT_NE(r.status, -1) << cmd;
    std::vector<std::string_view> words;
    size_t                        start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) {
            end = r.out.size();
        }
        line_words(r.out, start, end, words);
        fn(words);
        start = end + 1;
    }
    EXPECT_EQ(r.status, 0) << cmd;
}

inline std::vector<std::vector<std::string>> run_reference(const std::string & script, const std::string & args) {
    std::vector<std::vector<std::string>> lines;
    for_each_reference_line(script, args, [&](const std::vector<std::string_view> & words) {
        lines.emplace_back(words.begin(), words.end());
    });
    return lines;
}

// Runs a Python script written to `path` with `args` and reads the one
// unsigned count it prints (a test's independent sum over a file header).
inline uint64_t run_python_count(const std::string & path, const std::string & script, const std::string & args) {
    std::ofstream(path) << script;
    const std::string         cmd = std::string("'") + RUNTIME_PYTHON + "' '" + path + "' " + args;
    const python_scripts::Run r   = python_scripts::run_command(cmd);
    if (r.status == -1) {
        ADD_FAILURE() << cmd;
        return 0;
    }
    unsigned long long v = 0;
    EXPECT_EQ(sscanf(r.out.c_str(), "%llu", &v), 1) << cmd;
    EXPECT_EQ(r.status, 0) << cmd;
    return uint64_t(v);
}

// The records of tensor_reference.py and interpolate_reference.py: a case
// line ("case <kind> <words...>") followed by its tensors ("tensor <label>
// <rank> <extents...> <float bits in hex...>").
struct RefCase {
    std::string                        kind;
    std::vector<std::string>           words;
    std::vector<std::string>           labels;
    std::vector<dv::Tensor<float>>     tensors;

    const dv::Tensor<float> & tensor(const std::string & label) const {
        for (size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] == label) {
                return tensors[i];
            }
        }
        ADD_FAILURE() << "reference case without tensor " << label;
        static const dv::Tensor<float> none;
        return none;
    }
};

// A float's bits as the references print them, read in place. A word that
// is not one to eight hex digits takes std::stoul's path, so a malformed
// word fails (or reads) exactly as it always did.
inline uint32_t reference_bits(std::string_view word) {
    // each byte's digit value, 16 for a byte that is no hex digit
    static constexpr auto digit = [] {
        std::array<uint8_t, 256> t{};
        for (int c = 0; c < 256; ++c) {
            t[c] = c >= '0' && c <= '9' ? uint8_t(c - '0')
                 : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                        : uint8_t(16);
        }
        return t;
    }();
    if (!word.empty() && word.size() <= 8) {
        uint32_t v   = 0;
        uint32_t bad = 0;
        for (const char c : word) {
            const uint32_t d = digit[(uint8_t) c];
            bad |= d;
            v = v << 4 | (d & 15);
        }
        if (!(bad & 16)) {
            return v;
        }
    }
    return (uint32_t) std::stoul(std::string(word), nullptr, 16);
}

inline std::vector<RefCase> reference_cases(const std::string & script, const std::string & args) {
    std::vector<RefCase> cases;
    for_each_reference_line(script, args, [&](const std::vector<std::string_view> & w) {
        if (w.size() >= 2 && w[0] == "case") {
            RefCase c;
            c.kind = std::string(w[1]);
            c.words.assign(w.begin() + 2, w.end());
            cases.push_back(std::move(c));
        } else if (w.size() >= 3 && w[0] == "tensor" && !cases.empty()) {
            const size_t rank = (size_t) std::stoul(std::string(w[2]));
            std::vector<int64_t> shape;
            for (size_t i = 0; i < rank; ++i) {
                shape.push_back(std::stoll(std::string(w.at(3 + i))));
            }
            std::vector<float> values;
            values.reserve(w.size() > 3 + rank ? w.size() - 3 - rank : 0);
            for (size_t i = 3 + rank; i < w.size(); ++i) {
                values.push_back(bits_float(reference_bits(w[i])));
            }
            cases.back().labels.emplace_back(w[1]);
            cases.back().tensors.emplace_back(std::move(shape), std::move(values));
        } else if (!w.empty()) {
            ADD_FAILURE() << "unexpected reference record " << w[0];
        }
    });
    return cases;
}

// Equal shapes and bit-identical elements (NaNs included).
inline ::testing::AssertionResult same_tensor(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    if (a.shape() != b.shape()) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(a.shape()) << " vs "
                                             << dv::tensor_shape_to_string(b.shape());
    }
    for (int64_t i = 0; i < a.numel(); ++i) {
        if (float_bits(a[i]) != float_bits(b[i])) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace dv_test
