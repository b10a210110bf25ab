// Helpers shared by the core library tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include "dade-impl.h"

namespace core_test {

// Death tests re-run the test binary in a fresh process ("threadsafe"), and
// the aborts they provoke skip the backtrace so that the output stays small.
inline bool configure_death_tests() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("DADE_NO_BACKTRACE", "1", 1);
    return true;
}

// The text as a POSIX extended regular expression matching it literally.
inline std::string re_literal(const std::string & text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The message of a failed DADE_ASSERT in the given source file.
inline std::string assert_re(const std::string & file, const std::string & cond) {
    return re_literal(file) + ":[0-9]+: " + re_literal("DADE_ASSERT(" + cond + ") failed");
}

inline std::string core_assert_re(const std::string & cond) {
    return assert_re("dade/src/dade.cpp", cond);
}

inline std::string graph_assert_re(const std::string & cond) {
    return assert_re("dade/src/dade-graph.cpp", cond);
}

// A context of its own for each test.
struct Ctx {
    dade_context * ctx;
    explicit Ctx(size_t mem_size = 1 << 20, bool no_alloc = false) {
        dade_init_params params = { mem_size, NULL, no_alloc };
        ctx = dade_init(params);
    }
    ~Ctx() { dade_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
    operator dade_context *() const { return ctx; }
};

// Collects log messages instead of writing them to standard error.
struct LogCapture {
    std::string text;
    std::vector<std::pair<int, std::string>> messages;
    dade_log_callback prev_cb = nullptr;
    void * prev_ud = nullptr;

    LogCapture() {
        dade_log_get(&prev_cb, &prev_ud);
        dade_log_set(&LogCapture::callback, this);
    }
    ~LogCapture() { dade_log_set(prev_cb, prev_ud); }

    static void callback(enum dade_log_level level, const char * t, void * ud) {
        auto * self = static_cast<LogCapture *>(ud);
        self->text += t;
        self->messages.emplace_back((int) level, t);
    }
};

} // namespace core_test
