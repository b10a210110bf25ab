// Helpers shared by the tests of the basic operator constructors: a context
// per test, a full check of a node record against its expected layout, and
// death checks on the exact assertion text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "dade-impl.h"
#include "test_node_check.h"
#include "test_util.h"
#include "table_fn.h"

namespace ops_basic_test {

using test_util::configure_death_tests;
using test_util::fbits;
using test_util::re_literal;

// The abort message of a failed DADE_ASSERT(cond) in the given source file.
inline std::string assert_re(const std::string & file, const std::string & cond) {
    return test_util::assert_re(file, cond) + "\n";
}

// Two contexts per test: one that holds tensor data (so that view data
// pointers can be compared) and one in records-only mode for huge shapes.
struct Env {
    dade_context * ctx;
    dade_context * rec;
    Env() {
        // the arena is mapped lazily: untouched pages cost nothing
        ctx = dade_init({ (size_t) 64 << 20, NULL, false });
        rec = dade_init({ (size_t) 1 << 20, NULL, true });
    }
    ~Env() {
        dade_free(ctx);
        dade_free(rec);
    }
    Env(const Env &) = delete;
    Env & operator=(const Env &) = delete;

    dade_tensor * t(dade_type type, std::vector<int64_t> ne, const char * name = nullptr) const {
        return make(ctx, type, ne, name);
    }
    dade_tensor * r(dade_type type, std::vector<int64_t> ne, const char * name = nullptr) const {
        return make(rec, type, ne, name);
    }
    static dade_tensor * make(dade_context * c, dade_type type, const std::vector<int64_t> & ne, const char * name) {
        dade_tensor * x = dade_new_tensor(c, type, (int) ne.size(), ne.data());
        if (name) {
            dade_set_name(x, name);
        }
        return x;
    }
};

using Expect = test_util::NodeExpect;
using test_util::check_node;

// One row of a table of well-formed calls: builds the inputs, calls the
// constructor and states the record it must produce.
struct Row {
    std::string name;
    runtime_test::table_fn<std::pair<dade_tensor *, Expect>(Env &)> build;
};

// One row of a table of misuse: the call must end the process with the
// assertion text of the given source file.
struct DeathRow {
    std::string name;
    runtime_test::table_fn<void(Env &)> call;
    std::string file;
    std::string cond;
};

// Parameter printing in failure messages: the row's name.
inline void PrintTo(const Row & row, std::ostream * os) { *os << row.name; }
inline void PrintTo(const DeathRow & row, std::ostream * os) { *os << row.name; }

inline std::string row_name(const testing::TestParamInfo<Row> & info) { return info.param.name; }
inline std::string death_row_name(const testing::TestParamInfo<DeathRow> & info) { return info.param.name; }

class RowTest : public testing::TestWithParam<Row> {};
class DeathRowTest : public testing::TestWithParam<DeathRow> {};

inline void run_row(const Row & row) {
    Env env;
    auto [result, expect] = row.build(env);
    check_node(result, expect);
}

inline void run_death_row(const DeathRow & row) {
    Env env;
    EXPECT_DEATH(row.call(env), assert_re(row.file, row.cond));
}

} // namespace ops_basic_test

// Defines the table tests of one constructor family from the tables `rows`
// and `death_rows` (functions returning std::vector<Row> / <DeathRow>).
#define OPS_BASIC_ROW_TESTS(Suite, rows)                                                       \
    class Suite : public ops_basic_test::RowTest {};                                         \
    TEST_P(Suite, BuildsRecord) { ops_basic_test::run_row(GetParam()); }                     \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite, testing::ValuesIn(rows()), ops_basic_test::row_name)

#define OPS_BASIC_DEATH_TESTS(Suite, death_rows)                                               \
    class Suite : public ops_basic_test::DeathRowTest {};                                    \
    TEST_P(Suite, AbortsWithCondition) { ops_basic_test::run_death_row(GetParam()); }        \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite, testing::ValuesIn(death_rows()), ops_basic_test::death_row_name)

#define OPS_BASIC_TABLE_TESTS(Suite, rows, death_rows) \
    OPS_BASIC_ROW_TESTS(Suite, rows);                  \
    OPS_BASIC_DEATH_TESTS(Suite##Death, death_rows)
