// Logical shapes over the tensor library's dims: the dimension mapping,
// creation, wrapping, reshaping, the addressable-layout rule and every
// check's message, against hand-worked values.
#include <gtest/gtest.h>

#include <vector>

#include "audio_test_util.h"
#include "framework/core/tensor.h"
#include "table_fn.h"

namespace test_core_tensor {

using namespace engine::core;
using audio_test::error_message;

namespace {

// Each test makes one of these, so its tensors live in a context of their own. The destructor
// frees that context, and no tensor or build taken from it may be used after that. The struct
// holds a plain pointer, so it must not be copied: two copies would free the same context twice.
struct Ctx {
    dade_context * ctx;
    ModuleBuildContext build;
    Ctx() {
        dade_init_params p = {16 << 20, nullptr, false};
        ctx = dade_init(p);
        build.dade = ctx;
    }
    ~Ctx() { dade_free(ctx); }
};

// Building through from_dims means a shape written here passes the same rank and positivity checks
// that the message table exercises.
TensorShape S(std::initializer_list<int64_t> d) { return TensorShape::from_dims(d); }

}  // namespace

TEST(AudioCoreTensor, DimensionMappingAndShapeArithmetic) {
    // Logical shapes put the slowest dimension first, the library puts the fastest first. The
    // mapping reverses the list and fills up to four entries with 1, so [2, 3, 5] becomes 5, 3, 2,
    // 1.
    EXPECT_EQ(to_dade_dims(S({2, 3, 5})), (std::array<int64_t, 4>{5, 3, 2, 1}));
    EXPECT_EQ(to_dade_dims(S({7})), (std::array<int64_t, 4>{7, 1, 1, 1}));
    EXPECT_EQ(to_dade_dims(S({2, 3, 5, 7})), (std::array<int64_t, 4>{7, 5, 3, 2}));
    // The axis follows the same reversal, rank - 1 - axis: for rank 3, axis 0 gives 2 and axis 2
    // gives 0.
    EXPECT_EQ(logical_axis_to_dade_axis(3, 0), 2);
    EXPECT_EQ(logical_axis_to_dade_axis(3, 2), 0);
    // The prefix is the product of all dimensions but the last: 2 * 3 = 6 for [2, 3, 5], and an
    // empty product, 1, for rank one.
    EXPECT_EQ(S({4}).prefix_elements(), 1);
    EXPECT_EQ(S({2, 3, 5}).prefix_elements(), 6);
    EXPECT_EQ(S({2, 3, 5}).num_elements(), 30);
    // A default shape has rank 0, and its element count is the empty product 1, not 0. The rank 0
    // reshape case in the next test relies on this.
    EXPECT_EQ(TensorShape{}.num_elements(), 1);
    EXPECT_EQ(S({2, 80, 3000}).to_string(), "[2, 80, 3000]");
    EXPECT_EQ(TensorShape{}.to_string(), "[]");
    EXPECT_EQ(S({2, 3}).with_last_dim(9).to_string(), "[2, 9]");
    EXPECT_EQ(S({2, 3}).at(1), 3);
    EXPECT_EQ(S({2, 3}).last_dim(), 3);
    const std::vector<int64_t> dims{4, 1, 6};
    EXPECT_EQ(TensorShape::from_dims(dims).to_string(), "[4, 1, 6]");
}

TEST(AudioCoreTensor, EdgeCaseMessages) {
    Ctx c;
    dade_tensor * t43 = dade_new_tensor_2d(c.ctx, DADE_TYPE_F32, 4, 3);
    // Its first two library dims, 5 and 3, match the logical shape [3, 5] used at the end of this
    // test, although the third is 2. That wrap also declares f16 over this f32 tensor and still
    // passes, so wrapping compares neither the higher dims nor the stored type.
    dade_tensor * t5321 = dade_new_tensor_4d(c.ctx, DADE_TYPE_F32, 5, 3, 2, 1);
    TensorValue v23 = make_tensor(c.build, DADE_TYPE_F32, S({2, 3}));
    TensorValue v45 = make_tensor(c.build, DADE_TYPE_F32, S({4, 5}));
    TensorValue v4 = make_tensor(c.build, DADE_TYPE_F32, S({1, 2, 3, 4}));
    // Left as constructed, its context pointer is null, which the "without context" cases need.
    ModuleBuildContext no_ctx;
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        const char * message;
    };
    // The table also fixes which check answers first when several would fail. "reshape invalid
    // first" has an invalid tensor, no context and rank 0, and must name the tensor. "reshape rank
    // 0" starts from a one-element tensor so that the counts agree (1 and 1) and the rank check is
    // reached. The lambdas capture locals by reference, so they must run inside this test.
    const Case cases[] = {
        {"from_dims empty", [] { TensorShape::from_dims({}); }, "Tensor rank must be between 1 and 4"},
        {"from_dims five", [] { TensorShape::from_dims({1, 2, 3, 4, 5}); }, "Tensor rank must be between 1 and 4"},
        {"from_dims zero", [] { TensorShape::from_dims({3, 0}); }, "Tensor dimensions must be positive"},
        {"from_dims negative", [] { TensorShape::from_dims({-1}); }, "Tensor dimensions must be positive"},
        {"at out of range", [] { S({2, 3}).at(2); }, "TensorShape index out of range"},
        {"last_dim rank 0", [] { TensorShape{}.last_dim(); }, "TensorShape index out of range"},
        {"with_last_dim 0", [] { S({2, 3}).with_last_dim(0); }, "Tensor dimensions must be positive"},
        {"with_last_dim rank 0", [] { TensorShape{}.with_last_dim(2); }, "Tensor rank must be between 1 and 4"},
        {"axis 3 of 3", [] { logical_axis_to_dade_axis(3, 3); }, "Logical axis out of range"},
        {"axis -1", [] { logical_axis_to_dade_axis(3, -1); }, "Logical axis out of range"},
        {"make without context", [&] { make_tensor(no_ctx, DADE_TYPE_F32, S({2})); }, "ModuleBuildContext.dade is null"},
        {"make rank 0", [&] { make_tensor(c.build, DADE_TYPE_F32, TensorShape{}); }, "Tensor rank must be between 1 and 4"},
        {"wrap null", [] { wrap_tensor(nullptr, S({2}), DADE_TYPE_F32); }, "Cannot wrap null dade tensor"},
        {"wrap mismatch", [&] { wrap_tensor(t43, S({3, 5}), DADE_TYPE_F32); },
         "Wrapped dade tensor shape does not match logical shape [3, 5]"},
        {"reshape count", [&] { reshape_tensor(c.build, v23, S({4, 2})); }, "Reshape element count mismatch"},
        {"reshape invalid first", [&] { reshape_tensor(no_ctx, TensorValue{}, TensorShape{}); },
         "Cannot reshape an invalid tensor"},
        {"reshape without context", [&] { reshape_tensor(no_ctx, v23, S({3, 2})); }, "ModuleBuildContext.dade is null"},
        {"reshape rank 0", [&] { reshape_tensor(c.build, make_tensor(c.build, DADE_TYPE_F32, S({1})), TensorShape{}); },
         "Unsupported reshape rank"},
        {"materialize invalid", [&] { ensure_backend_addressable_layout(c.build, TensorValue{}); },
         "Cannot materialize an invalid tensor"},
        {"materialize without context", [&] { ensure_backend_addressable_layout(no_ctx, v23); },
         "ModuleBuildContext.dade is null"},
        {"validate invalid", [] { validate_shape(TensorValue{}, S({1}), "input"); }, "input is invalid"},
        {"validate rank null label", [&] { validate_shape(v45, S({1, 4, 5}), nullptr); },
         "tensor rank mismatch: expected [1, 4, 5], got [4, 5]"},
        {"validate shape", [&] { validate_shape(v45, S({4, 6}), "weight"); },
         "weight shape mismatch: expected [4, 6], got [4, 5]"},
        {"last dim", [&] { validate_last_dim(v45, 7, "x"); }, "x last dimension mismatch: expected 7, got 5"},
        {"last dim invalid", [] { validate_last_dim(TensorValue{}, 7, nullptr); }, "tensor is invalid"},
        {"rank between", [&] { validate_rank_between(v4, 2, 3, "input"); },
         "input rank mismatch: expected between 2 and 3, got 4"},
    };
    for (const Case & k : cases) {
        // The whole text is compared, so a reworded message fails here.
        EXPECT_EQ(error_message(k.f), k.message) << k.name;
    }
    // Dims above the rank are not compared; matching checks pass.
    EXPECT_NO_THROW(wrap_tensor(t5321, S({3, 5}), DADE_TYPE_F16));
    EXPECT_NO_THROW(validate_shape(v45, S({4, 5}), "x"));
    EXPECT_NO_THROW(validate_last_dim(v45, 5, "x"));
    // Both bounds are inclusive: rank 4 passes with an upper bound of 4.
    EXPECT_NO_THROW(validate_rank_between(v4, 1, 4, "x"));
}

TEST(AudioCoreTensor, MakeReshapeAndAddressableLayout) {
    Ctx c;
    TensorValue v = make_tensor(c.build, DADE_TYPE_F16, S({2, 3, 5}));
    ASSERT_TRUE(v.valid());
    EXPECT_EQ(v.tensor->type, DADE_TYPE_F16);
    EXPECT_EQ(v.tensor->ne[0], 5);
    EXPECT_EQ(v.tensor->ne[2], 2);
    // Folding 2 * 3 into 6 keeps all 30 elements and leaves the fastest dimension at 5. The
    // declared type comes along from the source value.
    TensorValue r = reshape_tensor(c.build, v, S({6, 5}));
    EXPECT_EQ(r.tensor->ne[0], 5);
    EXPECT_EQ(r.tensor->ne[1], 6);
    EXPECT_EQ(r.type, DADE_TYPE_F16);

    EXPECT_TRUE(has_backend_addressable_layout(v.tensor));
    EXPECT_FALSE(has_backend_addressable_layout(nullptr));
    // A layout that is already addressable comes back as the very same tensor, with no copy put in
    // between.
    TensorValue same = ensure_backend_addressable_layout(c.build, v);
    EXPECT_EQ(same.tensor, v.tensor);

    // A permuted view: same logical shape and declared type, new tensor.
    TensorValue m = make_tensor(c.build, DADE_TYPE_F32, S({3, 4}));
    // The tensor stores f32 but is declared i32 on purpose: the declared type of the result below
    // can then only have come from the wrapped value.
    TensorValue tr = wrap_tensor(dade_transpose(c.ctx, m.tensor), S({4, 3}), DADE_TYPE_I32);
    EXPECT_FALSE(has_backend_addressable_layout(tr.tensor));
    TensorValue cont = ensure_backend_addressable_layout(c.build, tr);
    // Transposed strides are not addressable, so a new tensor has to take the view's place.
    EXPECT_NE(cont.tensor, tr.tensor);
    EXPECT_EQ(cont.shape.to_string(), "[4, 3]");
    EXPECT_EQ(cont.type, DADE_TYPE_I32);
    EXPECT_TRUE(has_backend_addressable_layout(cont.tensor));

    // A contiguous view at a non-zero offset is not addressable.
    dade_tensor * off = dade_view_1d(c.ctx, m.tensor, 4, 4 * sizeof(float));
    // The view starts 16 bytes in, at the second row of m. Checking contiguity first shows that
    // the offset alone is what rules it out.
    EXPECT_TRUE(dade_is_contiguous(off));
    EXPECT_FALSE(has_backend_addressable_layout(off));
}

}  // namespace test_core_tensor
