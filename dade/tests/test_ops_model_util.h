// Helpers shared by the tests of the model-level operator constructors: a
// records-only context per test, a full check of a node record against its
// expected layout, and death checks on the exact assertion text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dade.h"

namespace ops_model_test {

inline int32_t fbits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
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
    return re_literal(file) + ":[0-9]+: " + re_literal("DADE_ASSERT(" + cond + ") failed");
}

// What a constructor must have produced. Unlisted extents are 1, unlisted
// parameter slots and sources are zero/null; empty strides mean contiguous.
struct Expect {
    dade_type type;
    std::vector<int64_t> ne;
    std::vector<size_t> nb;
    dade_op op;
    std::vector<int32_t> params = {};
    std::vector<const dade_tensor *> src = {};
    std::string name = "";
    const dade_tensor * view_src = nullptr;
    size_t view_offs = 0;
};

inline void contiguous_strides(dade_type type, const int64_t ne[4], size_t nb[4]) {
    nb[0] = dade_type_size(type);
    nb[1] = nb[0] * (size_t) (ne[0] / dade_blck_size(type));
    nb[2] = nb[1] * (size_t) ne[1];
    nb[3] = nb[2] * (size_t) ne[2];
}

inline void expect_node(const dade_tensor * t, const Expect & e) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(dade_type_name(t->type), std::string(dade_type_name(e.type))) << "type";

    int64_t ne[4] = { 1, 1, 1, 1 };
    for (size_t i = 0; i < e.ne.size(); ++i) {
        ne[i] = e.ne[i];
    }
    size_t nb[4];
    if (e.nb.empty()) {
        contiguous_strides(e.type, ne, nb);
    } else {
        for (int i = 0; i < 4; ++i) {
            nb[i] = e.nb[(size_t) i];
        }
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t->ne[i], ne[i]) << "ne[" << i << "]";
        EXPECT_EQ(t->nb[i], nb[i]) << "nb[" << i << "]";
    }

    EXPECT_EQ(std::string(dade_op_name(t->op)), std::string(dade_op_name(e.op))) << "op";

    for (size_t i = 0; i < 16; ++i) {
        const int32_t want = i < e.params.size() ? e.params[i] : 0;
        EXPECT_EQ(t->op_params[i], want) << "op_params[" << i << "]";
    }
    for (size_t i = 0; i < DADE_MAX_SRC; ++i) {
        const dade_tensor * want = i < e.src.size() ? e.src[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }

    EXPECT_EQ(std::string(t->name), e.name) << "name";
    EXPECT_EQ(t->view_src, e.view_src) << "view_src";
    EXPECT_EQ(t->view_offs, e.view_offs) << "view_offs";
    EXPECT_EQ(t->flags, 0) << "flags";
}

struct Row {
    std::string label;
    std::function<dade_tensor *()> build;
    Expect expect;
};

struct DeathRow {
    std::string label;
    std::function<void()> run;
    std::string cond;
};

inline void run_rows(const std::vector<Row> & rows) {
    for (const Row & row : rows) {
        SCOPED_TRACE(row.label);
        expect_node(row.build(), row.expect);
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
