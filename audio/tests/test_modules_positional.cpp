// Rotary positions and the KV row writer. RoPE (NEOX) and the split
// rotation are computed on the CPU backend and checked against numpy's
// rotate-half written here; the row writer's scatter is checked row by row
// against the rows it was given, every other row unchanged. The edge lists
// of both are tables of cases with the exact messages.
#include <gtest/gtest.h>

#include "framework/core/tensor_io.h"
#include "framework/modules/optimizations/fast_kv_set_rows.h"
#include "framework/modules/positional.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_positional {

using namespace engine::modules;
using namespace module_test;
using audio_test::error_message;

namespace {

// Checks rotary position modules and cache row writes, with refusals listed as tables of named
// calls and expected texts. An ErrorCase holds the call unrun until expect_errors invokes it
// through error_message; the text "(no exception)" marks a call that must succeed, so accepted and
// refused inputs can sit side by side. The numeric tests build a ModuleGraph and compare with
// numpy, where inputs are lettered a, b, c in the order they are added. The row writer is instead
// run by hand, because its result has to be read from the cache tensor itself.
struct ErrorCase {
    const char * name;
    runtime_test::table_fn<void()> f;
    std::string message;
};

// Mismatches are reported with EXPECT_EQ, so the remaining rows of the table still run.
void expect_errors(const std::vector<ErrorCase> & cases) {
    for (const auto & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
}

// The last axis is split into halves, and element i of the first half rotates with element i of
// the second. Pair i turns by pos * theta^(-2i / D): with D = 16 and theta = 10000, pair 0 turns
// by pos and pair 4 by pos * 0.01, so position 9 gives 0.09 radians. Optional factors divide the
// frequency. Positions run along axis 1 and are shared by batch and heads.
const char * kRopeRef = R"(
def neox(x, pos, theta, ff=None):
    D = x.shape[-1]
    inv = theta ** (-np.arange(D // 2) * 2.0 / D)
    if ff is not None:
        inv = inv / ff
    ang = pos.astype(np.float64)[None, :, None, None] * inv
    a, b = x[..., :D // 2], x[..., D // 2:]
    return np.concatenate([a * np.cos(ang) - b * np.sin(ang), b * np.cos(ang) + a * np.sin(ang)], axis=-1)
)";

}  // namespace

TEST(AudioModulesPositional, RopeNeoxMatchesNumpy) {
    for (bool factors : {false, true}) {
        SCOPED_TRACE(factors ? "frequency factors" : "plain");
        ModuleGraph g;
        const TensorValue x = g.input({2, 7, 3, 16});
        // The positions have gaps, so using the step number in place of the given value would
        // show: step 6 has to rotate as position 511. Position 0 has angle zero and leaves its
        // step unchanged.
        const TensorValue pos = g.input({7}, DADE_TYPE_I32, {0, 1, 2, 5, 9, 40, 511});
        std::vector<float> ff(8);
        // One factor for each of the 16 / 2 = 8 pairs, rising from 1.0 to 4.5. As they all differ,
        // applying them in the wrong order changes the result.
        for (size_t i = 0; i < ff.size(); i++) ff[i] = 1.0f + 0.5f * (float) i;
        const TensorValue f = g.input({8}, DADE_TYPE_F32, ff);
        // The third value is the base that the reference receives as theta, so it must be changed
        // together with the 10000.0 in the expression below.
        RoPEConfig c{16, 2, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
        // The factors are passed by pointer, and null selects the plain frequencies. The tensor is
        // created in both runs, but the plain reference does not mention c.
        const TensorValue out = RoPEModule(c).build(g.t.build, x, pos, factors ? &f : nullptr);
        EXPECT_EQ(out.shape.to_string(), "[2, 7, 3, 16]");
        g.check(out, std::string(kRopeRef) + "r = neox(a, b, 10000.0" + (factors ? ", c)" : ")"), 2e-5);
    }
}

TEST(AudioModulesPositional, SplitRopeBroadcastsTables) {
    // Tables of batch 1 are repeated over the batch; batch-sized tables are
    // used as they are; all-zero sines and unit cosines leave the input.
    for (int64_t table_batch : {1, 2}) {
        // The tables are half as wide as the input, 3 against 6, since one cosine and sine serve a
        // pair. They are ordinary inputs, not values of a real angle, so the check covers the
        // arithmetic of the rotation and not how tables are made.
        ModuleGraph g;
        const TensorValue x = g.input({2, 3, 5, 6});
        const TensorValue cs = g.input({table_batch, 3, 5, 3});
        const TensorValue sn = g.input({table_batch, 3, 5, 3});
        const TensorValue out = SplitRoPEModule({6}).build(g.t.build, x, cs, sn);
        g.check(out, "np.concatenate([a[..., :3] * b - a[..., 3:] * c, a[..., 3:] * b + a[..., :3] * c], axis=-1)");
    }
    ModuleGraph g;
    const TensorValue x = g.input({1, 10, 32});
    // With cosine 1 and sine 0 the rotation changes nothing, which leaves the split into heads to
    // be checked alone, at tolerance zero. The size is 4 heads * 10 steps * 4 pairs = 160.
    const TensorValue cs = g.input({1, 4, 10, 4}, DADE_TYPE_F32, std::vector<float>(160, 1.0f));
    const TensorValue sn = g.input({1, 4, 10, 4}, DADE_TYPE_F32, std::vector<float>(160, 0.0f));
    const TensorValue out = SplitRoPEAttentionModule({4, 8}).build(g.t.build, x, cs, sn);
    EXPECT_EQ(out.shape.to_string(), "[1, 4, 10, 8]");
    // The 32 features are cut into 4 runs of 8 before the head axis moves ahead of the steps.
    // Feature 8 of step t thus becomes feature 0 of head 1 at step t.
    g.check(out, "a.reshape(1, 10, 4, 8).transpose(0, 2, 1, 3)", 0.0);
}

// These calls build graph nodes without allocating or running anything, so the listed errors must
// come from types, shapes and configuration.
TEST(AudioModulesPositional, EdgeCases) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    const auto f32 = [&](std::initializer_list<int64_t> d, dade_type ty = DADE_TYPE_F32) {
        return make_tensor(ctx, ty, dims(d));
    };
    // Axis 1 has 7 entries and axis 2 has 16, so a positions tensor of length 16 shows whether the
    // wrong axis is being counted.
    const TensorValue x = f32({1, 7, 16, 64});
    const TensorValue pos7 = f32({7}, DADE_TYPE_I32);
    // A valid batch-1 table for the [2, 3, 5, 6] inputs below. Pairing it with one bad table makes
    // clear which of cosine and sine is refused.
    const TensorValue tab = f32({1, 3, 5, 3});
    const RoPEModule rope64({64, 2});
    // Several rows sit next to a limit: 32 factors suit 64 dimensions, while 64 factors are
    // refused because one serves a pair. A table batch of 3 fails since it is neither 1 nor the
    // input's 2. Odd sizes cannot be split into halves, and 4 heads of 8 need a width of 32, not
    // 30.
    expect_errors({
        {"rope_ok", [&] { rope64.build(ctx, x, pos7, nullptr); }, "(no exception)"},
        {"rope_ctor", [&] { RoPEModule({0, 2}); }, "RoPEConfig.dimensions must be positive"},
        {"rope_positions", [&] { rope64.build(ctx, x, f32({16}, DADE_TYPE_I32), nullptr); },
         "positions shape mismatch: expected [7], got [16]"},
        {"rope_i64", [&] { rope64.build(ctx, x, f32({7}, DADE_TYPE_I64), nullptr); },
         "RoPE positions must be DADE_TYPE_I32"},
        {"rope_dims", [&] { RoPEModule({128, 2}).build(ctx, x, pos7, nullptr); },
         "RoPE dimensions exceed input last dimension"},
        {"rope_rank", [&] { rope64.build(ctx, f32({64}), pos7, nullptr); },
         "input rank mismatch: expected between 2 and 4, got 1"},
        {"rope_ff32", [&] { const TensorValue ff = f32({32}); rope64.build(ctx, x, pos7, &ff); }, "(no exception)"},
        {"rope_ff64", [&] { const TensorValue ff = f32({64}); rope64.build(ctx, x, pos7, &ff); },
         "RoPE frequency factors shape mismatch: expected [32], got [64]"},
        {"split_ctor", [&] { SplitRoPEModule({0}); }, "SplitRoPEConfig.dimensions must be positive"},
        {"split_odd", [&] { SplitRoPEModule({7}); }, "SplitRoPEConfig.dimensions must be even"},
        {"split_batch", [&] { SplitRoPEModule({6}).build(ctx, f32({2, 3, 5, 6}), f32({3, 3, 5, 3}), tab); },
         "SplitRoPE cos shape mismatch"},
        {"split_sin", [&] { SplitRoPEModule({6}).build(ctx, f32({2, 3, 5, 6}), tab, f32({1, 3, 5, 4})); },
         "SplitRoPE sin shape mismatch"},
        {"split_rank", [&] { SplitRoPEModule({6}).build(ctx, f32({2, 3, 5, 6}), f32({3, 5, 3}), tab); },
         "cos rank mismatch: expected between 4 and 4, got 3"},
        {"split_width", [&] { SplitRoPEModule({6}).build(ctx, f32({2, 3, 5, 8}), tab, tab); },
         "input last dimension mismatch: expected 6, got 8"},
        {"attn_heads", [&] { SplitRoPEAttentionModule({0, 8}); }, "SplitRoPEAttentionConfig.heads must be positive"},
        {"attn_dim", [&] { SplitRoPEAttentionModule({4, 0}); }, "SplitRoPEAttentionConfig.head_dim must be positive"},
        {"attn_odd", [&] { SplitRoPEAttentionModule({4, 5}); }, "SplitRoPEAttentionConfig.head_dim must be even"},
        {"attn_width", [&] { SplitRoPEAttentionModule({4, 8}).build(ctx, f32({1, 10, 30}), tab, tab); },
         "input last dimension mismatch: expected 32, got 30"},
    });
}

// Row 17 of a 512-step cache receives the row; a batch of four writes its
// flat rows; mode 1 converts into an F16 cache and records the cache tensor
// as the write's destination source.
TEST(AudioModulesPositional, FastKvSetRowsWritesGivenRows) {
    struct Case {
        const char * name;
        int64_t B, S;
        dade_type cache_type;
        int32_t mode;
        std::vector<int64_t> rows;
        bool block;
    };
    // Rows are numbered across the whole cache as batch * S + step. In "batched", with S = 16, the
    // entries are step 3 of batch 0, step 0 of batch 1, step 15 of batch 2 and step 7 of batch 3.
    // The block rows are unsorted in {4, 9, 2} and touch both ends of the cache in {0, 11}.
    const Case cases[] = {
        {"single", 1, 512, DADE_TYPE_F32, 0, {17}, false},
        {"batched", 4, 16, DADE_TYPE_F32, 0, {3, 16 + 0, 32 + 15, 48 + 7}, false},
        {"f16_mode1", 2, 8, DADE_TYPE_F16, 1, {5, 8 + 2}, false},
        {"bf16_mode1_i32", 1, 8, DADE_TYPE_BF16, 1, {7}, false},
        {"block", 1, 12, DADE_TYPE_F32, 0, {4, 9, 2}, true},
        {"block_f16", 1, 12, DADE_TYPE_F16, 1, {0, 11}, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // W is the number of floats in one cache row, 2 * 4 = 8, and turns a row number into an
        // offset in the flat data.
        const int64_t H = 2, D = 4, W = H * D, n = (int64_t) c.rows.size();
        ModuleGraph g;
        const TensorValue cache = g.input({c.B, c.S, H, D}, c.cache_type);
        // A block brings n rows for a single sequence, whereas the plain form brings one row for
        // each batch entry. Either way the source holds n rows of W floats, so the expected values
        // can be worked out by one loop.
        const TensorValue row = c.block ? g.input({1, n, H, D}) : g.input({c.B, 1, H, D});
        std::vector<float> idx(c.rows.begin(), c.rows.end());
        const TensorValue index = g.input({n}, DADE_TYPE_I32, idx);
        const FastKVSetRowsModule writer({c.mode});
        const TensorValue out =
            c.block ? writer.build_block(g.t.build, cache, row, index) : writer.build(g.t.build, cache, row, index);
        EXPECT_EQ(out.shape.to_string(), cache.shape.to_string());
        EXPECT_EQ(out.type, c.cache_type);
        if (c.mode == 1) {
            // The output is a reshape, so src[0] is the write node and its src[2] the tensor
            // written to. An intermediate copy would fail here.
            EXPECT_EQ(out.tensor->src[0]->src[2], cache.tensor);  // below the final reshape
        }
        // The order matters: nodes are built first, then memory is allocated, and only then can
        // data be written, since the tensors have no storage before alloc.
        dade_cgraph * gr = dade_new_graph(g.t.ctx);
        dade_build_forward_expand(gr, out.tensor);
        g.t.alloc();
        write_tensor_float(cache, g.inputs[0].data);
        write_tensor_float(row, g.inputs[1].data);
        write_tensor_i32(index, std::vector<int32_t>(c.rows.begin(), c.rows.end()));
        // ASSERT ends the test on a failed compute, so the cache is not compared after a run that
        // did not finish.
        ASSERT_EQ(dade_backend_graph_compute(g.t.exec.backend(), gr), DADE_STATUS_SUCCESS);
        // Reading the cache rather than the output shows that the write happened in place.
        const std::vector<float> got = read_tensor_float(cache.tensor);
        // Starting from the original cache data makes the final comparison cover untouched rows
        // too. As it is exact, that data must already be representable in the cache type.
        std::vector<float> want = g.inputs[0].data;
        for (int64_t j = 0; j < n; j++) {
            for (int64_t e = 0; e < W; e++) {
                float v = g.inputs[1].data[(size_t) (j * W + e)];
                // The written row is f32 and gets rounded on its way into a half-precision cache,
                // so the expected value takes the same round trip. For example, 0.1 becomes
                // 0.0999755859375 in F16.
                if (c.cache_type == DADE_TYPE_F16) v = dade_fp16_to_fp32(dade_fp32_to_fp16(v));
                if (c.cache_type == DADE_TYPE_BF16) v = dade_bf16_to_fp32(dade_fp32_to_bf16(v));
                // Source row j lands at cache row rows[j]. In the "block" case j = 1 goes to row
                // 9, so source floats 8 to 15 replace cache floats 72 to 79.
                want[(size_t) (c.rows[(size_t) j] * W + e)] = v;
            }
        }
        EXPECT_EQ(got, want);
    }
}

TEST(AudioModulesPositional, FastKvSetRowsRefusals) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    // A default-constructed context has no dade context. The plain build reports that by name,
    // while build_block folds it into its general block message.
    ModuleBuildContext null_ctx;
    const auto make = [&](std::initializer_list<int64_t> d, dade_type ty = DADE_TYPE_F32) {
        return make_tensor(ctx, ty, dims(d));
    };
    const TensorValue cache = make({1, 512, 8, 64});
    const TensorValue row = make({1, 1, 8, 64});
    const TensorValue i1 = make({1}, DADE_TYPE_I32);
    // With a batch of four, an index of length 4 is accepted, and lengths 1 and 2 are refused with
    // different messages.
    const TensorValue cache4 = make({4, 512, 8, 64});
    const TensorValue row4 = make({4, 1, 8, 64});
    const TensorValue f16 = make({1, 512, 8, 64}, DADE_TYPE_F16);
    const TensorValue q8 = make({1, 512, 8, 64}, DADE_TYPE_Q8_0);
    TransposeConfig swap;
    swap.axes = {0, 2, 1, 3};
    swap.rank = 4;
    // Swapping axes 1 and 2 of [1, 8, 512, 64] gives the same shape as the regular cache, [1, 512,
    // 8, 64]. Shape checks therefore pass, and the memory layout is what remains to be refused.
    const TensorValue permuted = TransposeModule(swap).build(ctx, make({1, 8, 512, 64}));
    // Mode 0 takes an f32 cache, and mode 1 also accepts f16 and bf16. Quantised caches are
    // refused even in mode 1, and the incoming row must be f32 in both.
    const FastKVSetRowsModule m0({0}), m1({1});
    // Each refusal changes one thing from a call that succeeds, apart from the type or batch the
    // case needs. A block may not have more rows than the cache has steps, so 600 fails against
    // 512 while 5 passes. The plain build also takes I64 indices, as batched_ok shows.
    expect_errors({
        {"ok", [&] { m0.build(ctx, cache, row, i1); }, "(no exception)"},
        {"null", [&] { m0.build(null_ctx, cache, row, i1); }, "ModuleBuildContext.dade is null"},
        {"cache_rank", [&] { m0.build(ctx, make({512, 8, 64}), row, i1); },
         "cache rank mismatch: expected between 4 and 4, got 3"},
        {"row_shape", [&] { m0.build(ctx, cache, make({1, 2, 8, 64}), i1); },
         "row shape mismatch: expected [1, 1, 8, 64], got [1, 2, 8, 64]"},
        {"index_two", [&] { m0.build(ctx, cache4, row4, make({2}, DADE_TYPE_I32)); },
         "FastKVSetRowsModule row_index must have shape {1} or {batch}"},
        {"index_rank", [&] { m0.build(ctx, cache, row, make({1, 1}, DADE_TYPE_I32)); },
         "FastKVSetRowsModule row_index must have shape {1} or {batch}"},
        {"batched_ok", [&] { m0.build(ctx, cache4, row4, make({4}, DADE_TYPE_I64)); }, "(no exception)"},
        {"single_batch", [&] { m0.build(ctx, cache4, row4, i1); },
         "FastKVSetRowsModule single row_index mode requires batch size 1"},
        {"f16_mode0", [&] { m0.build(ctx, f16, row, i1); }, "FastKVSetRowsModule requires f32 cache and row tensors"},
        {"f16_mode1", [&] { m1.build(ctx, f16, row, i1); }, "(no exception)"},
        {"q8_mode1", [&] { m1.build(ctx, q8, row, i1); },
         "FastKVSetRowsModule requires an f32/f16/bf16 cache and an f32 row tensor"},
        {"f16_row", [&] { m1.build(ctx, cache, make({1, 1, 8, 64}, DADE_TYPE_F16), i1); },
         "FastKVSetRowsModule requires an f32/f16/bf16 cache and an f32 row tensor"},
        {"float_index", [&] { m0.build(ctx, cache, row, make({1})); },
         "FastKVSetRowsModule requires i32 or i64 row_index tensor"},
        {"permuted", [&] { m0.build(ctx, permuted, row, i1); },
         "FastKVSetRowsModule requires a contiguous cache tensor"},
        {"block_ok", [&] { m0.build_block(ctx, cache, make({1, 5, 8, 64}), make({5}, DADE_TYPE_I32)); },
         "(no exception)"},
        {"block_long", [&] { m0.build_block(ctx, cache, make({1, 600, 8, 64}), make({600}, DADE_TYPE_I32)); },
         "FastKVSetRowsModule block requires one sequence, f32 rows and integer indices"},
        {"block_null", [&] { m0.build_block(null_ctx, cache, make({1, 5, 8, 64}), make({5}, DADE_TYPE_I32)); },
         "FastKVSetRowsModule block requires one sequence, f32 rows and integer indices"},
        {"block_batch", [&] { m0.build_block(ctx, cache4, make({1, 5, 8, 64}), make({5}, DADE_TYPE_I32)); },
         "FastKVSetRowsModule block requires one sequence, f32 rows and integer indices"},
        {"block_float_index", [&] { m0.build_block(ctx, cache, make({1, 5, 8, 64}), make({5})); },
         "FastKVSetRowsModule block requires one sequence, f32 rows and integer indices"},
        {"block_rows_rank", [&] { m0.build_block(ctx, cache, make({5, 8, 64}), make({5}, DADE_TYPE_I32)); },
         "rows rank mismatch: expected between 4 and 4, got 3"},
        {"block_rows_shape", [&] { m0.build_block(ctx, cache, make({1, 5, 4, 64}), make({5}, DADE_TYPE_I32)); },
         "rows shape mismatch: expected [1, 5, 8, 64], got [1, 5, 4, 64]"},
        {"block_indices", [&] { m0.build_block(ctx, cache, make({1, 5, 8, 64}), make({4}, DADE_TYPE_I32)); },
         "indices shape mismatch: expected [5], got [4]"},
        {"block_f16_mode0", [&] { m0.build_block(ctx, f16, make({1, 5, 8, 64}), make({5}, DADE_TYPE_I32)); },
         "FastKVSetRowsModule block cache type or layout is unsupported"},
        {"block_permuted", [&] { m0.build_block(ctx, permuted, make({1, 5, 8, 64}), make({5}, DADE_TYPE_I32)); },
         "FastKVSetRowsModule block cache type or layout is unsupported"},
    });
}

// Host-made indices are bounded before upload, in both index types; a
// refused list leaves the index tensor as it was.
TEST(AudioModulesPositional, HostRowIndicesAreRangeChecked) {
    runtime_test::CpuTensors t;
    const TensorValue i32 = make_tensor(t.build, DADE_TYPE_I32, dims({2}));
    const TensorValue i64 = make_tensor(t.build, DADE_TYPE_I64, dims({2}));
    t.alloc();
    // A known pattern is stored first, so that a partly written refused list can be noticed
    // afterwards.
    write_tensor_i32(i32, std::vector<int32_t>{7, 7});
    // For 16 rows the valid range is 0 to 15, and good uses both ends. In high the first entry is
    // valid and the second is one past the end, so the whole list has to be checked before
    // anything is stored.
    const std::vector<int64_t> good = {0, 15}, high = {3, 16}, low = {-1, 2}, one = {1};
    expect_errors({
        {"high", [&] { upload_kv_row_indices(i32, high, 16); },
         "FastKVSetRowsModule row index out of range: 16 for a cache of 16 rows"},
        {"low", [&] { upload_kv_row_indices(i64, low, 16); },
         "FastKVSetRowsModule row index out of range: -1 for a cache of 16 rows"},
        {"count", [&] { upload_kv_row_indices(i32, one, 16); },
         "FastKVSetRowsModule row index count 1 does not match the index tensor of 2 entries"},
    });
    // Both refused I32 uploads, the one out of range and the one with the wrong count, must have
    // left the pattern alone.
    EXPECT_EQ(read_tensor_i32(i32.tensor), (std::vector<int32_t>{7, 7}));
    upload_kv_row_indices(i32, good, 16);
    upload_kv_row_indices(i64, good, 16);
    EXPECT_EQ(read_tensor_i32(i32.tensor), (std::vector<int32_t>{0, 15}));
    // The 64-bit tensor is read as raw bytes and copied into integers: two entries of 8 bytes make
    // the 16 copied below. This shows the indices were stored at full width rather than as 32-bit
    // values.
    std::vector<uint8_t> bytes = read_tensor_bytes(i64.tensor);
    std::vector<int64_t> back(2);
    std::memcpy(back.data(), bytes.data(), 16);
    EXPECT_EQ(back, good);
}

}  // namespace test_modules_positional
