// Linear, primitive and layout modules computed on the CPU backend against
// numpy counterparts written here (a plain expression per case over the same
// inputs), plus the failure table with exact messages in check order and the
// schemas. A wrong axis mapping shows up as a transposed or shuffled result.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "framework/core/tensor_io.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"
#include "framework/modules/primitives.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_basic {

using namespace engine::core;
using namespace engine::modules;
using audio_test::error_message;
using runtime_test::floats_literal;

using namespace module_test;


// The weight is laid out as [output, input], here [4, 5], so the reference multiplies by its
// transpose. The same projection must hold for each rank, with the leading dimensions carried
// through untouched.
TEST(AudioModulesLinear, RanksOneToFourAndWeightTypes) {
    struct Case {
        const char * name;
        std::vector<int64_t> in;
        dade_type wtype;
        bool bias;
        double tol;
    };
    // Rank 1 works in the same expression because numpy treats [5] @ [5, 4] as a vector product
    // giving [4]. The tolerance follows the precision of the weight type, since rounding the
    // weight dominates the error.
    const Case cases[] = {
        {"rank1", {5}, DADE_TYPE_F32, true, 1e-5},
        {"rank2", {3, 5}, DADE_TYPE_F32, false, 1e-5},
        {"rank3_f16", {2, 3, 5}, DADE_TYPE_F16, true, 2e-3},
        {"rank4_bf16", {2, 3, 1, 5}, DADE_TYPE_BF16, true, 2e-2},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        // The rank varies by row, so the dimensions come from a vector at run time and cannot be
        // written as a braced list for g.input.
        const TensorShape s = TensorShape::from_dims(std::span<const int64_t>(c.in));
        TensorValue x = make_tensor(g.t.build, DADE_TYPE_F32, s);
        // Registering the tensor by hand must happen before the weight is created, because
        // position in this list decides the name: the input has to be a, the weight b and the bias
        // c.
        g.inputs.push_back({x, random_values((size_t) s.num_elements(), 3)});
        LinearWeights w{g.input({4, 5}, c.wtype), std::nullopt};
        // The bias is created for the rows that use it, so the optional stays empty in step with
        // the use_bias flag given to the module below.
        if (c.bias) w.bias = g.input({4});
        const LinearModule m({5, 4, c.bias, 0, false});
        const TensorValue y = m.build(g.t.build, x, w);
        // Just the last dimension changes, from 5 to 4, so [2, 3, 1, 5] must come out as [2, 3, 1,
        // 4] with its unit axis kept. The result type is F32 even when the weight is F16 or BF16.
        EXPECT_EQ(y.shape.to_string(), s.with_last_dim(4).to_string());
        EXPECT_EQ(y.type, DADE_TYPE_F32);
        g.check(y, std::string("a @ b.T") + (c.bias ? " + c" : ""), c.tol);
    }
}

TEST(AudioModulesLinear, QuantisedWeightEntersTheProductAsStored) {
    ModuleGraph g;
    const TensorValue x = g.input({2, 3, 64});
    const LinearWeights w{g.input({5, 64}, DADE_TYPE_Q8_0), g.input({5})};
    const TensorValue y = LinearModule({64, 5, true, 0, false}).build(g.t.build, x, w);
    // The result may be wrapped by later nodes such as the bias addition, so the search follows
    // the first source back to the product. It relies on a product being present somewhere on that
    // chain.
    const dade_tensor * product = y.tensor;
    while (product->op != DADE_OP_MUL_MAT) product = product->src[0];
    // Comparing pointers rather than values catches a cast node placed between the stored weight
    // and the product, which would give close numbers but expand the quantised data.
    EXPECT_EQ(product->src[0], w.weight.tensor) << "the weight is not converted";
    // The product quantises the activations to q8_0 as well.
    g.check(y, "a @ b.T + c", 2e-2);
}

// The graph is built but not computed, so this covers the shape, type and operation name and not
// the rotation values. Even and odd each hold one value per pair, so a last dimension of 1 becomes
// 2. One tensor can serve as all four inputs because they share a shape and are F32.
TEST(AudioModulesPrimitives, RopeInterleavedPairsIsBuiltWithPairShape) {
    runtime_test::CpuTensors t;
    const TensorValue even = make_tensor(t.build, DADE_TYPE_F32, dims({2, 3, 1}));
    const TensorValue y = RopeInterleavedPairsModule().build(t.build, even, even, even, even);
    EXPECT_EQ(y.shape.to_string(), "[2, 3, 2]");
    EXPECT_EQ(y.type, DADE_TYPE_F32);
    EXPECT_STREQ(dade_op_name(y.tensor->op), "ROPE_INTERLEAVED_PAIRS");
}

// A transposed tensor is a view with reordered strides, and the product needs its activations laid
// out contiguously. The first graph expects one copy for that; the second expects none, as its
// input is contiguous already.
TEST(AudioModulesLinear, PermutedInputIsCopiedOnceAndHintsSitOnTheProduct) {
    ModuleGraph g;
    const TensorValue x = g.input({5, 3});
    TransposeConfig tc;
    // The axes array has room for four entries. With rank 2 the first two do the swap, and the
    // remaining 2 and 3 stand for themselves.
    tc.rank = 2;
    tc.axes = {1, 0, 2, 3};
    const TensorValue xt = TransposeModule(tc).build(g.t.build, x);
    LinearWeights w{g.input({2, 5}), std::nullopt};
    const TensorValue y = LinearModule({5, 2, false, 0, true}).build(g.t.build, xt, w);
    const dade_tensor * product = y.tensor;
    while (product->op != DADE_OP_MUL_MAT) product = product->src[0];
    // The last two LinearConfig fields reach the product node as operation parameters: true in the
    // final field appears as 2 in the second slot, and the 0 before it as 0 in the first. The
    // second graph passes false and expects 0 in the second slot.
    EXPECT_EQ(((const int32_t *) (product)->op_params)[1], 2);
    EXPECT_EQ(((const int32_t *) (product)->op_params)[0], 0);
    // The expected chain is product, reshape, copy. If the operand is not a reshape the expression
    // yields DADE_OP_NONE, so the comparison fails without following a source that may not exist.
    EXPECT_EQ(product->src[1]->op == DADE_OP_RESHAPE ? product->src[1]->src[0]->op : DADE_OP_NONE, DADE_OP_CONT);
    // The input [5, 3] becomes [3, 5] when transposed, and multiplying by the transposed weight
    // [5, 2] gives [3, 2].
    g.check(y, "a.T @ b.T");

    ModuleGraph h;
    const TensorValue x2 = h.input({3, 5});
    LinearWeights w2{h.input({2, 5}), std::nullopt};
    const TensorValue y2 = LinearModule({5, 2, false, 0, false}).build(h.t.build, x2, w2);
    // Without a bias the product sits directly beneath the result, so fixed steps through the
    // sources are enough here and no search is needed.
    EXPECT_EQ(y2.tensor->src[0]->op, DADE_OP_MUL_MAT);
    EXPECT_EQ(y2.tensor->src[0]->src[1]->src[0], x2.tensor) << "a contiguous input is used in place";
    EXPECT_EQ(((const int32_t *) (y2.tensor->src[0])->op_params)[1], 0);
}

// Each block owns its graph, so the names a, b and c start afresh in every one.
TEST(AudioModulesPrimitives, MatMulElementwiseBypassAndMask) {
    {
        ModuleGraph g;
        const TensorValue a = g.input({2, 3, 4}), b = g.input({2, 4, 5});
        const TensorValue y = MatMulModule().build(g.t.build, a, b);
        EXPECT_EQ(y.shape.to_string(), "[2, 3, 5]");
        g.check(y, "a @ b");
    }
    {
        // Two plain matrices without a batch dimension must work too, here [3, 4] times [4, 5].
        ModuleGraph g;
        const TensorValue a = g.input({3, 4}), b = g.input({4, 5});
        g.check(MatMulModule().build(g.t.build, a, b), "a @ b");
    }
    // One table covers three modules with the same call shape; ResidualAdd is expected to give the
    // same numbers as Add.
    struct Binary {
        const char * name;
        std::function<TensorValue(ModuleBuildContext &, const TensorValue &, const TensorValue &)> build;
        const char * expr;
    };
    const Binary ops[] = {
        {"add", [](auto & c, auto & x, auto & y) { return AddModule().build(c, x, y); }, "a + b"},
        {"mul", [](auto & c, auto & x, auto & y) { return MulModule().build(c, x, y); }, "a * b"},
        {"residual", [](auto & c, auto & x, auto & y) { return ResidualAddModule().build(c, x, y); }, "a + b"},
    };
    for (const auto & op : ops) {
        SCOPED_TRACE(op.name);
        ModuleGraph g;
        // The right operand is stored as [2, 5, 3] and transposed to [2, 3, 5], so its shape
        // matches the left one while its memory order does not. Code that walked the raw data in
        // storage order would pair the wrong elements.
        const TensorValue a = g.input({2, 3, 5}), b = g.input({2, 5, 3});
        TransposeConfig tc;
        tc.rank = 3;
        tc.axes = {0, 2, 1, 3};
        const TensorValue bt = TransposeModule(tc).build(g.t.build, b);
        // The reference receives b as it is stored, so the letter is replaced by its transpose: "a
        // + b" becomes "a + b.transpose(0, 2, 1)". This replaces the first b in the text, so an
        // expression added to the table must not contain an earlier one.
        g.check(op.build(g.t.build, a, bt), std::string(op.expr).replace(std::string(op.expr).find('b'), 1,
                                                                        "b.transpose(0, 2, 1)"));
    }
    {
        ModuleGraph g;
        // The scale has one entry per position of the last dimension. A scale of 0 returns the
        // original, 1 the transformed input, and values between blend the two.
        const TensorValue a = g.input({2, 3, 4}), b = g.input({2, 3, 4}), s = g.input({4});
        g.check(ScaledBypassModule().build(g.t.build, a, b, s), "a + (b - a) * c");
    }
    {
        ModuleGraph g;
        const TensorValue a = g.input({2, 3, 4, 2});
        // The mask covers batch and axis 2 and is broadcast over axes 1 and 3. Its rows are 1, 0,
        // 1, 1 and 0, 0, 1, 0, so the first batch loses index 1 and the second keeps index 2
        // alone. Different rows reveal a mask applied to the wrong batch.
        const TensorValue m = g.input({2, 4}, DADE_TYPE_I32, {1, 0, 1, 1, 0, 0, 1, 0});
        g.check(TimeMask4dModule().build(g.t.build, a, m), "a * b.reshape(2, 1, 4, 1)");
    }
}

TEST(AudioModulesPrimitives, ReductionsOnEveryAxis) {
    // Each axis is visited twice, once counted from the end and once from the front, so the
    // negative form must resolve to the same dimension.
    for (int axis = -4; axis < 4; axis++) {
        for (bool mean : {true, false}) {
            SCOPED_TRACE(std::to_string(axis) + (mean ? " mean" : " sum"));
            ModuleGraph g;
            const TensorValue a = g.input({2, 3, 4, 5});
            const TensorValue y = mean ? ReduceMeanModule({axis}).build(g.t.build, a)
                                       : ReduceSumModule({axis}).build(g.t.build, a);
            TensorShape want = a.shape;
            // Adding 4 before the remainder maps both forms to one index: -1 becomes 3, and 2
            // becomes 6 % 4 = 2. The reduced axis stays with size 1 instead of being dropped,
            // which matches keepdims in the numpy call.
            want.dims[(axis + 4) % 4] = 1;
            EXPECT_EQ(y.shape.to_string(), want.to_string());
            g.check(y, std::string("a.") + (mean ? "mean" : "sum") + "(axis=" + std::to_string(axis) +
                           ", keepdims=True)");
        }
    }
}

TEST(AudioModulesLayout, EveryLayoutModule) {
    struct Case {
        const char * name;
        std::vector<int64_t> in;
        std::function<TensorValue(ModuleBuildContext &, const TensorValue &)> build;
        const char * expr;
    };
    // The rows fix how each config is read. Slice takes axis, start and length, so {1, 2, 3} means
    // columns 2 to 4. Transpose names the input axis for each output axis, so {2, 0, 1} turns [2,
    // 3, 4] into [4, 2, 3]. Pad2d {1, 2, 3, 0} pads the last axis by 1 and 2 and the one before it
    // by 3 and 0. Padding gives a target length, so 7 frames reach 10 with 3 zeros at the end.
    // Nearest interpolation from 4 to 7 picks indices 0, 0, 1, 1, 2, 2, 3.
    const Case cases[] = {
        {"reshape", {2, 6}, [](auto & c, auto & x) { return ReshapeModule({dims({3, 4})}).build(c, x); },
         "a.reshape(3, 4)"},
        {"transpose", {2, 3, 4},
         [](auto & c, auto & x) { return TransposeModule({{2, 0, 1, 3}, 3}).build(c, x); }, "a.transpose(2, 0, 1)"},
        {"transpose4", {2, 3, 4, 5},
         [](auto & c, auto & x) { return TransposeModule({{3, 1, 0, 2}, 4}).build(c, x); },
         "a.transpose(3, 1, 0, 2)"},
        {"slice", {4, 5}, [](auto & c, auto & x) { return SliceModule({1, 2, 3}).build(c, x); }, "a[:, 2:5]"},
        {"slice_outer", {3, 4, 5}, [](auto & c, auto & x) { return SliceModule({0, 1, 2}).build(c, x); },
         "a[1:3]"},
        {"repeat", {1, 3}, [](auto & c, auto & x) { return RepeatModule({dims({4, 6})}).build(c, x); },
         "np.tile(a, (4, 2))"},
        {"padding", {1, 7, 8}, [](auto & c, auto & x) { return PaddingModule({10}).build(c, x); },
         "np.pad(a, ((0, 0), (0, 3), (0, 0)))"},
        {"reflect", {2, 6}, [](auto & c, auto & x) { return ReflectPad1dModule({5, 2}).build(c, x); },
         "np.pad(a, ((0, 0), (5, 2)), mode='reflect')"},
        {"pad2d", {1, 2, 3, 4}, [](auto & c, auto & x) { return Pad2dModule({1, 2, 3, 0}).build(c, x); },
         "np.pad(a, ((0, 0), (0, 0), (3, 0), (1, 2)))"},
        {"interp_nearest", {2, 3, 4}, [](auto & c, auto & x) { return Interpolate1dModule({7, 0}).build(c, x); },
         "a[..., (np.arange(7) * 4 // 7)]"},
        {"upsample", {1, 2, 2, 3},
         [](auto & c, auto & x) { return NearestUpsample2dModule({4, 6}).build(c, x); },
         "a.repeat(2, axis=2).repeat(2, axis=3)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        const TensorShape s = TensorShape::from_dims(std::span<const int64_t>(c.in));
        TensorValue in = make_tensor(g.t.build, DADE_TYPE_F32, s);
        // The sizes of an axis differ from one another in most rows and the data is random, so
        // reading along the wrong axis moves values to places where the comparison catches them.
        g.inputs.push_back({in, random_values((size_t) s.num_elements(), 5)});
        g.check(c.build(g.t.build, in), c.expr);
    }
}

TEST(AudioModulesLayout, ConcatAndMasking) {
    for (int axis = 0; axis < 3; axis++) {
        SCOPED_TRACE(axis);
        ModuleGraph g;
        std::initializer_list<int64_t> l = {2, 3, 4};
        std::vector<int64_t> r = {2, 3, 4};
        // The right operand gets size 1, 2 or 3 on the joined axis, against 2, 3 or 4 on the left,
        // so the joined sizes are 3, 5 and 7. The other dimensions stay equal, which the module
        // demands.
        r[axis] = 1 + axis;
        const TensorValue a = g.input(l);
        const TensorShape rs = TensorShape::from_dims(std::span<const int64_t>(r));
        TensorValue b = make_tensor(g.t.build, DADE_TYPE_F32, rs);
        g.inputs.push_back({b, random_values((size_t) rs.num_elements(), 9)});
        // The second config field is true for axis 1 and false otherwise. The expected values do
        // not depend on it.
        g.check(ConcatModule({axis, axis == 1}).build(g.t.build, a, b),
                "np.concatenate([a, b], axis=" + std::to_string(axis) + ")");
    }
    ModuleGraph g;
    const TensorValue a = g.input({2, 3, 4});
    // One entry is 2 on purpose: the mask is multiplied in, not tested for being nonzero, so that
    // frame must come out doubled. The mask covers the first two dimensions and is spread over the
    // last.
    const TensorValue m = g.input({2, 3}, DADE_TYPE_I32, {1, 0, 2, 0, 1, 1});
    g.check(MaskingModule().build(g.t.build, a, m), "a * b[..., None]");
}

TEST(AudioModules, FailuresWithExactMessagesInCheckOrder) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    ModuleBuildContext null_ctx;
    auto f32 = [&](std::initializer_list<int64_t> d) { return make_tensor(ctx, DADE_TYPE_F32, dims(d)); };
    // x35 has 5 features. w45 is a valid weight for a 5 to 4 projection, and w54 is the same shape
    // turned round, used where the weight is meant to be rejected.
    const TensorValue x35 = f32({3, 5}), w45 = f32({4, 5}), w54 = f32({5, 4});
    // A transposed view of shape [5, 3]. It holds 15 elements, so reshaping it to [15] passes the
    // count check and fails on its memory layout.
    const TensorValue permuted = TransposeModule({{1, 0, 2, 3}, 2}).build(ctx, x35);
    const TensorValue i32m = make_tensor(ctx, DADE_TYPE_I32, dims({3, 5}));
    const TensorValue f16 = make_tensor(ctx, DADE_TYPE_F16, dims({3, 5}));
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    // Rows with two errors at once establish the check order. A null context is reported ahead of
    // the swapped weight, and the swapped weight ahead of the missing bias. Others mark a limit:
    // rank 3 allows reduce axes -3 to 2, so 3 and -4 fail; a slice from 3 of length 3 ends at 6,
    // past the 5 columns; and a reflect pad of 5 needs at least 6 frames. Add does not broadcast
    // [3] to [2, 3], nor does the bypass scale accept [1] for 5 channels.
    const Case cases[] = {
        {"linear_ctor", [&] { LinearModule({0, 4, false, 0, false}); }, "LinearConfig features must be positive"},
        {"linear_null", [&] { LinearModule({5, 4, true, 0, false}).build(null_ctx, x35, {w54, std::nullopt}); },
         "ModuleBuildContext.dade is null"},
        {"linear_in", [&] { LinearModule({4, 4, false, 0, false}).build(ctx, x35, {w45, std::nullopt}); },
         "input last dimension mismatch: expected 4, got 5"},
        {"linear_weight_before_bias",
         [&] { LinearModule({5, 4, true, 0, false}).build(ctx, x35, {w54, std::nullopt}); },
         "weight shape mismatch: expected [4, 5], got [5, 4]"},
        {"linear_bias", [&] { LinearModule({5, 4, true, 0, false}).build(ctx, x35, {w45, std::nullopt}); },
         "bias is required when LinearConfig.use_bias is true"},
        {"linear_bias_shape", [&] { LinearModule({5, 4, true, 0, false}).build(ctx, x35, {w45, x35}); },
         "bias rank mismatch: expected [4], got [3, 5]"},
        {"matmul_batch", [&] { MatMulModule().build(ctx, f32({2, 3, 4}), f32({3, 4, 5})); },
         "MatMul batch dimensions must match"},
        {"matmul_inner", [&] { MatMulModule().build(ctx, f32({2, 3, 4}), f32({2, 5, 4})); },
         "MatMul inner dimensions must match"},
        {"matmul_rank", [&] { MatMulModule().build(ctx, f32({3, 4}), f32({2, 4, 5})); },
         "rhs rank mismatch: expected between 2 and 2, got 3"},
        {"add_broadcast", [&] { AddModule().build(ctx, f32({2, 3}), f32({3})); },
         "Add rhs rank mismatch: expected [2, 3], got [3]"},
        {"bypass_scale", [&] { ScaledBypassModule().build(ctx, x35, x35, f32({1})); },
         "channel_scale shape mismatch: expected [5], got [1]"},
        {"rope_types", [&] { RopeInterleavedPairsModule().build(ctx, x35, x35, f16, x35); },
         "RopeInterleavedPairs expects matching even/odd type and F32 cos/sin"},
        {"timemask", [&] { TimeMask4dModule().build(ctx, f32({2, 3, 4, 5}), f32({2, 3})); },
         "time_mask shape mismatch: expected [2, 4], got [2, 3]"},
        {"reduce_axis", [&] { ReduceMeanModule({3}).build(ctx, f32({2, 3, 4})); }, "Reduce axis out of range"},
        {"reduce_neg", [&] { ReduceSumModule({-4}).build(ctx, f32({2, 3, 4})); }, "Reduce axis out of range"},
        {"reshape_count", [&] { ReshapeModule({dims({5, 2})}).build(ctx, f32({2, 6})); },
         "Reshape element count mismatch"},
        {"reshape_strided", [&] { ReshapeModule({dims({15})}).build(ctx, permuted); },
         "Reshape requires a contiguous input"},
        {"transpose_perm", [&] { TransposeModule({{0, 0, 1, 3}, 3}).build(ctx, f32({2, 3, 4})); },
         "Transpose axes must form a permutation"},
        {"transpose_range", [&] { TransposeModule({{0, 3, 1, 3}, 3}).build(ctx, f32({2, 3, 4})); },
         "Transpose axis out of range"},
        {"transpose_rank", [&] { TransposeModule({{0, 1, 2, 3}, 2}).build(ctx, f32({2, 3, 4})); },
         "Transpose config rank does not match input rank"},
        {"slice_range", [&] { SliceModule({1, 3, 3}).build(ctx, f32({4, 5})); }, "Slice range is out of bounds"},
        {"slice_axis", [&] { SliceModule({-1, 0, 1}).build(ctx, f32({4, 5})); }, "Slice axis is out of bounds"},
        {"slice_len", [&] { SliceModule({0, 0, 0}).build(ctx, f32({4, 5})); }, "Slice length must be positive"},
        {"concat_dims", [&] { ConcatModule({0, false}).build(ctx, f32({2, 3}), f32({4, 5})); },
         "Concat non-axis dimensions must match"},
        {"concat_rank", [&] { ConcatModule({0, false}).build(ctx, f32({2, 3}), f32({4})); },
         "Concat inputs must have the same rank"},
        {"repeat_multiple", [&] { RepeatModule({dims({4, 5})}).build(ctx, f32({1, 3})); },
         "Repeat output dimensions must be multiples of input dimensions"},
        {"padding_ctor", [&] { PaddingModule({0}); }, "PaddingConfig.target_frames must be positive"},
        {"padding_short", [&] { PaddingModule({5}).build(ctx, f32({1, 7, 8})); },
         "Padding target_frames must be >= input frames"},
        {"reflect_ctor", [&] { ReflectPad1dModule({-1, 0}); }, "ReflectPad1d padding must be non-negative"},
        {"reflect_big", [&] { ReflectPad1dModule({5, 0}).build(ctx, x35); },
         "ReflectPad1d padding must be smaller than the input frame count"},
        {"reflect_f16", [&] { ReflectPad1dModule({1, 1}).build(ctx, f16); },
         "ReflectPad1d requires F32 input data, got f16"},
        {"pad2d_ctor", [&] { Pad2dModule({0, 0, -1, 0}); }, "Pad2d padding must be non-negative"},
        {"interp_mode", [&] { Interpolate1dModule({4, 2}).build(ctx, x35); }, "Unsupported Interpolate1d mode"},
        {"interp_f16", [&] { Interpolate1dModule({4, 0}).build(ctx, f16); },
         "Interpolate1d requires F32 input data, got f16"},
        {"interp_ctor", [&] { Interpolate1dModule({0, 0}); }, "Interpolate1dConfig.output_frames must be positive"},
        {"upsample_ctor", [&] { NearestUpsample2dModule({1, 0}); },
         "NearestUpsample2dConfig output dimensions must be positive"},
        {"masking_type", [&] { MaskingModule().build(ctx, f32({3, 5, 2}), x35); }, "Masking mask must be DADE_TYPE_I32"},
        {"masking_shape", [&] { MaskingModule().build(ctx, f32({3, 4, 2}), i32m); },
         "mask shape mismatch: expected [3, 4], got [3, 5]"},
    };
    // The whole text is compared, so rewording a message or changing how a shape is printed in the
    // library also means changing the table. The closures capture the tensors above by reference
    // and therefore have to run within this scope.
    for (const auto & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
}

TEST(AudioModules, SchemasMatchTheirTables) {
    struct Row {
        // A reference to the module's own static table, so the row checks that object and not a
        // copy of it.
        const ModuleSchema & s;
        const char * name;
        const char * category;
        std::vector<std::string> inputs;  // "name", "name*" parameter, "name?" optional parameter
    };
    const Row rows[] = {
        {LinearModule::static_schema(), "Linear", "nn.primitive", {"input", "weight*", "bias?"}},
        {MatMulModule::static_schema(), "MatMul", "tensor.primitive", {"lhs", "rhs"}},
        {ScaledBypassModule::static_schema(), "ScaledBypass", "nn.primitive",
         {"original", "transformed", "channel_scale*"}},
        {RopeInterleavedPairsModule::static_schema(), "RopeInterleavedPairs", "tensor.position",
         {"even", "odd", "cos", "sin"}},
        {TimeMask4dModule::static_schema(), "TimeMask4d", "tensor.mask", {"input", "mask"}},
        {ResidualAddModule::static_schema(), "ResidualAdd", "nn.primitive", {"input", "residual"}},
        {ReduceSumModule::static_schema(), "ReduceSum", "tensor.primitive", {"input"}},
        {ConcatModule::static_schema(), "Concat", "tensor.layout", {"lhs", "rhs"}},
        {MaskingModule::static_schema(), "Masking", "tensor.layout", {"input", "mask"}},
        {NearestUpsample2dModule::static_schema(), "NearestUpsample2d", "tensor.layout", {"input"}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(r.s.name, r.name);
        EXPECT_STREQ(r.s.category, r.category);
        // The counts must agree before the loop below indexes both lists. As an ASSERT it leaves
        // the whole test, so rows after a failing one are not examined.
        ASSERT_EQ(r.s.input_count, r.inputs.size());
        for (size_t i = 0; i < r.inputs.size(); i++) {
            std::string want = r.inputs[i];
            // An optional input counts as a parameter too. "bias?" therefore expects the name bias
            // with both flags set, "weight*" expects weight with the parameter flag alone, and
            // "input" expects neither flag.
            const bool opt = want.back() == '?', par = opt || want.back() == '*';
            if (par) want.pop_back();
            // One side is a std::string, so this compares the characters and not the pointers.
            EXPECT_EQ(r.s.inputs[i].name, want);
            EXPECT_EQ(r.s.inputs[i].parameter, par);
            EXPECT_EQ(r.s.inputs[i].optional, opt);
        }
        ASSERT_EQ(r.s.output_count, 1u);
        EXPECT_STREQ(r.s.outputs[0].name, "output");
    }
    EXPECT_STREQ(MatMulModule::static_schema().description,
                 "Performs batched matrix multiplication with logical shapes [..., M, K] x [..., K, N] -> [..., M, N].");
    EXPECT_STREQ(LinearModule::static_schema().description,
                 "Applies an affine projection over the last logical dimension.");
    // The addresses must match: the schema reached through an instance has to be the same static
    // object, not an equal copy.
    EXPECT_EQ(&MatMulModule().schema(), &MatMulModule::static_schema());
}

}  // namespace test_modules_basic
