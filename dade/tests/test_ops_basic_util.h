// Helpers shared by the tests of the basic operator constructors: a context
// per test, a full check of a node record against its expected layout, and
// death checks on the exact assertion text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dade-impl.h"

namespace ops_basic_test {

inline int32_t fbits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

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

// The abort message of a failed DADE_ASSERT(cond) in the given source file.
inline std::string assert_re(const std::string & file, const std::string & cond) {
    return re_literal(file) + ":[0-9]+: " + re_literal("DADE_ASSERT(" + cond + ") failed") + "\n";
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

// What a constructor must have produced. Unlisted extents are 1, unlisted
// parameter slots zero and unlisted sources null; empty strides mean the
// contiguous strides of the type and extents.
struct Expect {
    dade_type type;
    std::vector<int64_t> ne;
    std::vector<size_t> nb;
    dade_op op;
    std::vector<int32_t> params;
    std::vector<const dade_tensor *> src;
    std::string name;
    const dade_tensor * view_src = nullptr;
    size_t view_offs = 0;
};

inline void check_node(const dade_tensor * t, const Expect & e) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, e.type) << "type " << dade_type_name(t->type);

    int64_t ne[DADE_MAX_DIMS];
    for (int i = 0; i < DADE_MAX_DIMS; ++i) {
        ne[i] = i < (int) e.ne.size() ? e.ne[i] : 1;
        EXPECT_EQ(t->ne[i], ne[i]) << "ne[" << i << "]";
    }

    size_t nb[DADE_MAX_DIMS];
    if (e.nb.empty()) {
        nb[0] = dade_type_size(e.type);
        nb[1] = nb[0] * (size_t) (ne[0] / dade_blck_size(e.type));
        nb[2] = nb[1] * (size_t) ne[1];
        nb[3] = nb[2] * (size_t) ne[2];
    } else {
        for (int i = 0; i < DADE_MAX_DIMS; ++i) {
            nb[i] = e.nb.at(i);
        }
    }
    for (int i = 0; i < DADE_MAX_DIMS; ++i) {
        EXPECT_EQ(t->nb[i], nb[i]) << "nb[" << i << "]";
    }

    EXPECT_EQ(t->op, e.op) << "op " << dade_op_name(t->op);

    for (int i = 0; i < DADE_MAX_OP_PARAMS / 4; ++i) {
        const int32_t want = i < (int) e.params.size() ? e.params[i] : 0;
        EXPECT_EQ(t->op_params[i], want) << "op_params[" << i << "]";
    }

    for (int i = 0; i < DADE_MAX_SRC; ++i) {
        const dade_tensor * want = i < (int) e.src.size() ? e.src[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }

    EXPECT_STREQ(t->name, e.name.c_str());
    EXPECT_EQ(t->flags, 0);

    EXPECT_EQ(t->view_src, e.view_src) << "view_src";
    EXPECT_EQ(t->view_offs, e.view_offs) << "view_offs";
    if (e.view_src != nullptr && e.view_src->data != nullptr) {
        EXPECT_EQ(t->data, (const char *) e.view_src->data + e.view_offs) << "a view shares its source's data";
    }
}

// One row of a table of well-formed calls: builds the inputs, calls the
// constructor and states the record it must produce.
struct Row {
    std::string name;
    std::function<std::pair<dade_tensor *, Expect>(Env &)> build;
};

// One row of a table of misuse: the call must end the process with the
// assertion text of the given source file.
struct DeathRow {
    std::string name;
    std::function<void(Env &)> call;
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
