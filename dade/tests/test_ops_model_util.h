// Helpers shared by the tests of the model-level operator constructors: a
// records-only context per test, a full check of a node record against its
// expected layout, and death checks on the exact assertion text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dade.h"
#include "test_node_check.h"
#include "test_util.h"
#include "table_fn.h"

namespace ops_model_test {

using test_util::assert_re;
using test_util::fbits;
using test_util::check_node;
using test_util::re_literal;

using Expect = test_util::NodeExpect;

struct Row {
    std::string label;
    runtime_test::table_fn<dade_tensor *()> build;
    Expect expect;
};

struct DeathRow {
    std::string label;
    runtime_test::table_fn<void()> run;
    std::string cond;
};

inline void run_rows(const std::vector<Row> & rows) {
    for (const Row & row : rows) {
        SCOPED_TRACE(row.label);
        check_node(row.build(), row.expect);
    }
}

inline void run_death_rows(const std::string & file, const std::vector<DeathRow> & rows) {
    for (const DeathRow & row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_DEATH(row.run(), assert_re(file, row.cond));
    }
}

// A records-only context of its own for each test; aborts skip the
// backtrace. The tests start no threads, so death tests simply fork.
class OpsModelTest : public ::testing::Test {
protected:
    dade_context * ctx = nullptr;

    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        setenv("DADE_NO_BACKTRACE", "1", 1);
        dade_init_params params = { 16u << 20, NULL, true };
        ctx = dade_init(params);
    }

    void TearDown() override { dade_free(ctx); }

    dade_tensor * t1(dade_type type, int64_t ne0) { return dade_new_tensor_1d(ctx, type, ne0); }
    dade_tensor * t2(dade_type type, int64_t ne0, int64_t ne1) { return dade_new_tensor_2d(ctx, type, ne0, ne1); }
    dade_tensor * t3(dade_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
        return dade_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    }
    dade_tensor * t4(dade_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
        return dade_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }
    // a named input, for results whose name derives from it
    dade_tensor * named(dade_tensor * t, const char * name) { return dade_set_name(t, name); }

    // a record with swapped dimensions 0 and 1 (as a transpose would leave
    // it), made without the layout constructors
    dade_tensor * swapped01(dade_type type, int64_t ne0, int64_t ne1) {
        dade_tensor * base = t2(type, ne1, ne0);
        dade_tensor * t = dade_view_tensor(ctx, base);
        t->ne[0] = ne0;
        t->ne[1] = ne1;
        const size_t nb0 = t->nb[0];
        t->nb[0] = t->nb[1];
        t->nb[1] = nb0;
        return t;
    }
};

} // namespace ops_model_test
