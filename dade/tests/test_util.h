// Helpers shared by the test binaries of the tensor library: death-test
// setup, patterns of the assertion messages, a capture of the log, a context
// per test, float bits and a walk over a tensor's indices. The topic headers
// (test_core_util.h, test_backend_fakes.h, kernel_harness.h, ...) bring these
// into their own namespaces.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <math.h>

#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dade.h"

namespace test_util {

// ---------------------------------------------------------------------------
// Random values
// ---------------------------------------------------------------------------

// std::uniform_real_distribution<float>'s draws from std::mt19937, value for
// value, without its cost per draw: the standard library works out the
// generator's range in bits with two long double logarithms on every draw,
// which the test compilers leave in (they took half a kernel test's time).
// With 32 random bits, one draw a value: u / 2^32 in float (the largest
// float below 1 where u rounds up to 2^32), scaled to [lo, hi) as the
// distribution scales it. Any other generator goes to the distribution.
class uniform_float {
  public:
    explicit uniform_float(float lo = 0.0f, float hi = 1.0f) : lo_(lo), hi_(hi) {}

    template <typename Rng> float operator()(Rng & rng) {
        if constexpr (std::is_same_v<Rng, std::mt19937>) {
            float c = (float) rng() / 4294967296.0f;
            if (c >= 1.0f) {
                c = nextafterf(1.0f, 0.0f);
            }
            return c * (hi_ - lo_) + lo_;
        } else {
            return std::uniform_real_distribution<float>(lo_, hi_)(rng);
        }
    }

  private:
    float lo_, hi_;
};

// ---------------------------------------------------------------------------
// Death tests
// ---------------------------------------------------------------------------

// Death tests re-run the test binary in a fresh process ("threadsafe"), and
// the aborts they provoke skip the backtrace so that the output stays small.
// Callers run it at static initialisation, when the framework's own flags
// may not be constructed yet: the style is set once the framework starts,
// by a global environment's set-up.
struct DeathTestStyle : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

inline bool configure_death_tests() {
    static const bool registered = [] {
        testing::AddGlobalTestEnvironment(new DeathTestStyle);
        return true;
    }();
    setenv("DADE_NO_BACKTRACE", "1", 1);
    return registered;
}

// Caps the process's address space (RLIMIT_AS) at what it maps now plus
// `extra` bytes, for a death test's child that must meet a failing
// allocation; false when the limit cannot be set.
inline bool cap_address_space(size_t extra) {
    long   pages = 0;
    FILE * statm = fopen("/proc/self/statm", "r");
    if (!statm) {
        return false;
    }
    const bool read = fscanf(statm, "%ld", &pages) == 1;
    fclose(statm);
    if (!read) {
        return false;
    }
    const rlim_t  limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(extra);
    struct rlimit lim   = { limit, limit };
    return setrlimit(RLIMIT_AS, &lim) == 0;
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

// The abort message of a failed DADE_ASSERT with this condition text.
inline std::string assert_re(const std::string & cond) {
    return re_literal("DADE_ASSERT(" + cond + ") failed");
}

// The same message, raised at a line of the given source file.
inline std::string assert_re(const std::string & file, const std::string & cond) {
    return re_literal(file) + ":[0-9]+: " + assert_re(cond);
}

// ---------------------------------------------------------------------------
// Log capture
// ---------------------------------------------------------------------------

// Collects the library's log lines instead of writing them to standard
// error while it lives; the callback in place before is put back after.
struct LogCapture {
    std::vector<std::pair<dade_log_level, std::string>> lines;

    dade_log_callback prev_cb = nullptr;
    void *            prev_ud = nullptr;

    LogCapture() {
        dade_log_get(&prev_cb, &prev_ud);
        dade_log_set(&LogCapture::callback, this);
    }
    ~LogCapture() { dade_log_set(prev_cb, prev_ud); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    static void callback(enum dade_log_level level, const char * text, void * user_data) {
        static_cast<LogCapture *>(user_data)->lines.emplace_back(level, text);
    }

    // All captured text, concatenated.
    std::string text() const {
        std::string s;
        for (const auto & l : lines) {
            s += l.second;
        }
        return s;
    }

    // The text of the lines at one level, concatenated.
    std::string text(dade_log_level level) const {
        std::string s;
        for (const auto & l : lines) {
            if (l.first == level) {
                s += l.second;
            }
        }
        return s;
    }

    // The lines at one level, in order.
    std::vector<std::string> texts(dade_log_level level) const {
        std::vector<std::string> out;
        for (const auto & l : lines) {
            if (l.first == level) {
                out.push_back(l.second);
            }
        }
        return out;
    }

    // The lines at every other level, in order.
    std::vector<std::string> texts_except(dade_log_level level) const {
        std::vector<std::string> out;
        for (const auto & l : lines) {
            if (l.first != level) {
                out.push_back(l.second);
            }
        }
        return out;
    }

    std::vector<std::string> errors() const { return texts(DADE_LOG_LEVEL_ERROR); }

    bool contains(dade_log_level level, const std::string & text) const {
        for (const auto & l : lines) {
            if (l.first == level && l.second == text) {
                return true;
            }
        }
        return false;
    }
};

// ---------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------

// A context owned by the test; the topic headers give it their defaults.
struct Context {
    dade_context * ctx;
    Context(size_t mem_size, bool no_alloc) {
        dade_init_params params = { mem_size, nullptr, no_alloc };
        ctx = dade_init(params);
    }
    ~Context() { dade_free(ctx); }
    Context(const Context &) = delete;
    Context & operator=(const Context &) = delete;
    operator dade_context *() const { return ctx; }
};

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// The bits of f as an operator parameter slot holds them.
inline int32_t fbits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

// Calls f(i0, i1, i2, i3) for every element index of t, i0 fastest.
template <typename F>
void for_each_index(const struct dade_tensor * t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0)
                    f(i0, i1, i2, i3);
}

} // namespace test_util
