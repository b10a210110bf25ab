// Helpers shared by the core library tests.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include "dade-impl.h"
#include "test_util.h"

namespace core_test {

using test_util::assert_re;
using test_util::configure_death_tests;
using test_util::LogCapture;
using test_util::re_literal;

inline std::string core_assert_re(const std::string & cond) {
    return assert_re("dade/src/dade.cpp", cond);
}

inline std::string graph_assert_re(const std::string & cond) {
    return assert_re("dade/src/dade-graph.cpp", cond);
}

// A context of its own for each test.
struct Ctx : test_util::Context {
    explicit Ctx(size_t mem_size = 1 << 20, bool no_alloc = false) : Context(mem_size, no_alloc) {}
};

} // namespace core_test
