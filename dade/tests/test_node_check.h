// A full check of an operator node record against the layout its
// constructor must produce, shared by the tests of the operator
// constructors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dade.h"

namespace test_util {

// What a constructor must have produced. Unlisted extents are 1, unlisted
// parameter slots zero and unlisted sources null; empty strides mean the
// contiguous strides of the type and extents.
struct NodeExpect {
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

inline void check_node(const dade_tensor * t, const NodeExpect & e) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, e.type) << "type " << dade_type_name(t->type) << ", expected " << dade_type_name(e.type);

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

    EXPECT_EQ(t->op, e.op) << "op " << dade_op_name(t->op) << ", expected " << dade_op_name(e.op);

    for (int i = 0; i < DADE_MAX_OP_PARAMS / 4; ++i) {
        const int32_t want = i < (int) e.params.size() ? e.params[i] : 0;
        EXPECT_EQ(t->op_params[i], want) << "op_params[" << i << "]";
    }

    for (int i = 0; i < DADE_MAX_SRC; ++i) {
        const dade_tensor * want = i < (int) e.src.size() ? e.src[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }

    EXPECT_STREQ(t->name, e.name.c_str()) << "name";
    EXPECT_EQ(t->flags, 0) << "flags";

    EXPECT_EQ(t->view_src, e.view_src) << "view_src";
    EXPECT_EQ(t->view_offs, e.view_offs) << "view_offs";
    if (e.view_src != nullptr && e.view_src->data != nullptr) {
        EXPECT_EQ(t->data, (const char *) e.view_src->data + e.view_offs) << "a view shares its source's data";
    }
}

} // namespace test_util
