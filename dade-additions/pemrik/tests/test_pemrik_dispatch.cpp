// How the audio program's CPU executor plans, routes and refuses: the
// planner's stop for operators without a CPU kernel, the copy rules of the
// in-band scale, the refusals before a graph runs (named operator and
// type), the precision and type limits of shared kernels in this build, and
// the bias-mask attention builder against numpy.

#include "kernel_harness.h"
#include "pemrik_test_util.h"
#include "dade-impl.h"

#include <math.h>

#include <functional>
#include <vector>

namespace test_pemrik_dispatch {

namespace {

using namespace pemrik_test;
using test_util::assert_re;
using test_util::LogCapture;

const bool death_setup = test_util::configure_death_tests();

dade_tensor * t4(dade_context * ctx, dade_type type, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return dade_new_tensor_4d(ctx, type, a, b, c, d);
}

// Plans and computes out's graph on n threads with the executor; returns the
// status (the log is captured by the caller when it wants it).
dade_status run_graph(dade_context * ctx, dade_tensor * out, int n_threads) {
    // The graph is allocated from ctx as well, so the context needs room for it besides the
    // tensors.
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, out);
    return dade_graph_compute_with_ctx(ctx, g, n_threads);
}

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------

struct NoKernel { const char * name; std::function<dade_tensor *(dade_context *)> build; };

// The graphs are planned and never computed, so the stop has to come from the planner's task
// count. This is why contexts without tensor data are enough.
TEST(PemrikPlanningDeathTest, OperatorsWithoutKernelStopPlanning) {
    // Each entry holds a function rather than a finished node, so the tensors are created in the
    // context that the death statement opens in its child process.
    const NoKernel cases[] = {
        { "SAGE_ATTN2", [](dade_context * c) { dade_tensor * q = t4(c, DADE_TYPE_F16, 64, 4, 2); return dade_sage_attn2(c, q, q, q, 1.0f, false); } },
        { "SAGE_ATTN2_I8", [](dade_context * c) { return dade_sage_attn2_i8(c, t4(c, DADE_TYPE_I8, 64, 4, 2), t4(c, DADE_TYPE_I8, 64, 4, 2), t4(c, DADE_TYPE_F16, 64, 4, 2), t4(c, DADE_TYPE_F32, 4, 2), t4(c, DADE_TYPE_F32, 1, 2), 1.0f, false); } },
        { "CONVROT_LINEAR", [](dade_context * c) { return dade_convrot_linear(c, t4(c, DADE_TYPE_I8, 64, 3), t4(c, DADE_TYPE_F32, 64, 2), t4(c, DADE_TYPE_F32, 3), nullptr, 32); } },
        { "CONV_3D_CONCAT_PAD_SPATIAL_GEMM", [](dade_context * c) { dade_tensor * a = t4(c, DADE_TYPE_F32, 4, 4, 2, 1); return dade_conv_3d_concat_pad_spatial_gemm(c, a, a, t4(c, DADE_TYPE_F32, 3, 3, 3, 1), 0, 0, 0, 0, 0, 0); } },
        { "RMS_NORM_CHANNELS", [](dade_context * c) { return dade_rms_norm_channels(c, t4(c, DADE_TYPE_F32, 2, 2, 2, 3), t4(c, DADE_TYPE_F32, 3), 1e-6f); } },
        { "RMS_NORM_CHANNELS_SILU", [](dade_context * c) { return dade_rms_norm_channels_silu(c, t4(c, DADE_TYPE_F32, 2, 2, 2, 3), t4(c, DADE_TYPE_F32, 3), 1e-6f); } },
        { "RMS_NORM_CHANNELS_ADD_BIAS_SILU", [](dade_context * c) { dade_tensor * g = t4(c, DADE_TYPE_F32, 3); return dade_rms_norm_channels_add_bias_silu(c, t4(c, DADE_TYPE_F32, 2, 2, 2, 3), g, g, 1e-6f); } },
        { "ROPE_INTERLEAVED_PAIRS", [](dade_context * c) { dade_tensor * e = t4(c, DADE_TYPE_F32, 1, 4); return dade_rope_interleaved_pairs(c, e, e, e, e); } },
        { "COL2IM_1D", [](dade_context * c) { return dade_col2im_1d(c, t4(c, DADE_TYPE_F32, 6, 4), 1, 2, 0); } },
    };
    for (const NoKernel & k : cases) {
        // The line break after the name in the pattern matters: without it, SAGE_ATTN2 would also
        // match a message about SAGE_ATTN2_I8, and RMS_NORM_CHANNELS one about its SILU form.
        EXPECT_DEATH(
            {
                test_util::Context ctx(4 << 20, true);
                dade_cgraph * g = dade_new_graph(ctx);
                dade_build_forward_expand(g, k.build(ctx));
                dade_graph_plan(g, 2, nullptr);
            },
            "dade_get_n_tasks: op not implemented: " + std::string(k.name) + "\n.*fatal error")
            << k.name;
    }
}

TEST(PemrikPlanning, TaskCountsOfThisBuild) {
    test_util::Context ctx(4 << 20, true);
    dade_tensor * f = t4(ctx, DADE_TYPE_F32, 8, 4);
    dade_tensor * i8 = t4(ctx, DADE_TYPE_I8_S, 8, 4);
    dade_tensor * ids = t4(ctx, DADE_TYPE_I32, 2);
    struct Case { const char * what; dade_tensor * node; int tasks; };
    // The counts are the answers to a request for 5 threads: an operator that is not split reports
    // 1, and one that is split reports all 5.
    const Case cases[] = {
        { "MUL_MAT_ACC", dade_mul_mat_acc(ctx, f, f, t4(ctx, DADE_TYPE_F32, 4, 4)), 1 },
        { "SNAKE_1D", dade_snake_1d(ctx, f, t4(ctx, DADE_TYPE_F32, 8)), 1 },
        { "ROUND_BF16", dade_round_bf16(ctx, f), 1 },
        { "GET_ROWS", dade_get_rows(ctx, t4(ctx, DADE_TYPE_F32, 512, 1024), ids), 1 },
        { "SET_ROWS", dade_set_rows(ctx, f, t4(ctx, DADE_TYPE_F32, 8, 2), ids), 1 },
        { "ADD_SCALED", dade_add_scaled(ctx, i8, i8, t4(ctx, DADE_TYPE_F32, 8)), 5 },
        { "DIAG_MASK_INF", dade_diag_mask_inf(ctx, f, 0), 5 },
        { "IM2COL_FAST_1D", dade_conv_1d_fast_1d_im2col(ctx, t4(ctx, DADE_TYPE_F32, 3, 4, 2), f, 1, 0, 1)->src[0]->src[0], 5 },
        { "ADD1", dade_add1(ctx, f, t4(ctx, DADE_TYPE_F32, 1)), 5 },
    };
    for (const Case & c : cases) {
        // A builder may return a reshape wrapped around the operator of interest, so reshapes are
        // peeled off first.
        const dade_tensor * n = c.node;
        while (n->op == DADE_OP_RESHAPE) n = n->src[0];
        // The convolution builder returns a chain of nodes, and the expansion sits down its src[0]
        // side. The loop ends solely on finding that operator, so a case with this label must have
        // one on that path.
        if (std::string(c.what) == "IM2COL_FAST_1D") {
            while (n->op != DADE_OP_IM2COL_FAST_1D) n = n->src[0];
        }
        // Asks about the bare node, so neither a graph nor a plan is needed for these counts.
        EXPECT_EQ(dade_get_n_tasks(n, 5), c.tasks) << c.what;
    }
    // i8_s kernels reserve one f32 per element and one per task
    dade_tensor * as = dade_add_scaled(ctx, i8, i8, t4(ctx, DADE_TYPE_F32, 8));
    // A graph of its own for this node, so the work size below is not raised by the other cases'
    // operators.
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, as);
    // The 8 by 4 tensor has 32 elements and the plan has 3 tasks, so the kernel's share is 4 * 35
    // = 140 bytes. With the further 64 * 3 the plan comes to 332.
    EXPECT_EQ(dade_graph_plan(g, 3, nullptr).work_size, 4u * (32 + 3) + 64 * 3);
}

TEST(PemrikPlanningDeathTest, UnknownUnaryMemberStops) {
    // The node is built in the regular way and its op_params[0] overwritten afterwards, so the
    // builder is not what stops. dade_get_n_tasks has to reject the value by itself.
    EXPECT_DEATH(
        {
            test_util::Context ctx(1 << 20, true);
            dade_tensor * u = dade_round_bf16(ctx, t4(ctx, DADE_TYPE_F32, 4));
            u->op_params[0] = 23;
            dade_get_n_tasks(u, 2);
        },
        "fatal error");
}

// ---------------------------------------------------------------------------
// Copies and the in-band scale
// ---------------------------------------------------------------------------

TEST(PemrikCopy, SameTypeCopiesCarryTheScale) {
    // from_view makes the source a view of every second row, which halves the number of rows
    // copied.
    struct Case { const char * what; dade_type type; int64_t ne0, ne1; bool from_view; };
    const Case cases[] = {
        { "i8_s whole", DADE_TYPE_I8_S, 10, 6, false },
        { "i8_s from a strided view", DADE_TYPE_I8_S, 10, 6, true },
        { "i2_s whole", DADE_TYPE_I2_S, 256, 3, false },
    };
    for (const Case & c : cases) {
        kh::runner r;
        dade_tensor * src = t4(r.ctx, c.type, c.ne0, c.ne1);
        std::mt19937 rng(3);
        // Fills the whole of dade_nbytes, which includes the bytes behind the elements, so the
        // scale must be set after this loop or it would be overwritten. The generator's seed is
        // fixed, so the bytes repeat from run to run.
        for (size_t i = 0; i < dade_nbytes(src); ++i) ((uint8_t *) src->data)[i] = (uint8_t) rng();
        set_in_band_scale(src, 0.375f);
        dade_tensor * from = src;
        dade_tensor * dst  = t4(r.ctx, c.type, c.ne0, c.ne1);
        // The view takes rows 0, 2 and 4 of the six, by doubling the row stride. It ends before
        // src does, so the scale the copy must deliver lies outside the view's own rows, with the
        // tensor it was taken from.
        if (c.from_view) {
            // every other row of src: not contiguous
            from = dade_view_2d(r.ctx, src, c.ne0, c.ne1 / 2, src->nb[1] * 2, 0);
            dst  = t4(r.ctx, c.type, c.ne0, c.ne1 / 2);
        }
        dade_tensor * out = dade_cpy(r.ctx, from, dst);
        for (int n : { 1, 3, 8 }) {
            kh::run_opts o;
            o.through_graph = true;
            r.compute(out, n, o);
            // Read from dst rather than from the copy's result node, to show that the scale
            // arrived in the destination's own storage.
            EXPECT_EQ(in_band_scale(dst), 0.375f) << c.what << " at " << n;
            for (int64_t j = 0; j < dst->ne[1]; ++j) {
                // Each side is stepped by its own stride: for the view, row 1 of dst at byte 10 is
                // compared with byte 20 of src. Going row by row also keeps the trailer out of the
                // comparison.
                EXPECT_EQ(memcmp((char *) dst->data + j * dst->nb[1], (char *) from->data + j * from->nb[1], dst->nb[1]), 0)
                    << c.what << " row " << j;
            }
        }
    }
}

// These refusals come back as a status and a log line instead of ending the process, so plain
// expectations do and no death test is needed.
TEST(PemrikCopy, RefusedBeforeAnythingRunsWithOperatorAndTypeNamed) {
    struct Case { const char * what; const char * needle; std::function<dade_tensor *(dade_context *)> build; };
    const Case cases[] = {
        { "i8_s to f32", "CPY on i8_s", [](dade_context * c) { return dade_cpy(c, t4(c, DADE_TYPE_I8_S, 8, 2), t4(c, DADE_TYPE_F32, 8, 2)); } },
        { "i2_s to f16", "CPY on i2_s", [](dade_context * c) { return dade_cpy(c, t4(c, DADE_TYPE_I2_S, 128), t4(c, DADE_TYPE_F16, 128)); } },
        { "cast of i8_s", "CPY on i8_s", [](dade_context * c) { return dade_cast(c, t4(c, DADE_TYPE_I8_S, 8, 2), DADE_TYPE_F32); } },
        { "i8_s weights in MUL_MAT", "MUL_MAT on i8_s", [](dade_context * c) { return dade_mul_mat(c, t4(c, DADE_TYPE_I8_S, 8, 2), t4(c, DADE_TYPE_F32, 8, 3)); } },
        { "into a view of an i8_s tensor", "CPY on i8_s", [](dade_context * c) {
              // The view covers rows 0 and 1 of four, so it ends at byte 16 of 32, well before its
              // root's scale. Compare the test after this one, where the view reaches the end and
              // the copy goes through.
              dade_tensor * big = t4(c, DADE_TYPE_I8_S, 8, 4);
              dade_tensor * part = dade_view_2d(c, big, 8, 2, big->nb[1], 0);
              return dade_cpy(c, t4(c, DADE_TYPE_I8_S, 8, 2), part); } },
    };
    for (const Case & c : cases) {
        // The inputs are left unfilled: the graph is expected to be refused before a kernel reads
        // them.
        test_util::Context ctx(4 << 20, false);
        dade_tensor * out = c.build(ctx);
        // Created after the build, so the captured text belongs to the run alone.
        LogCapture log;
        EXPECT_EQ(run_graph(ctx, out, 2), DADE_STATUS_FAILED) << c.what;
        // Searches error messages only, while the failure output prints the log of all levels to
        // help with diagnosis.
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(c.needle), std::string::npos) << c.what << ": " << log.text();
    }
}

TEST(PemrikCopy, IntoTheTrailingPartOfATensorIsAllowed) {
    // a view that ends where its root ends owns the root's in-band slot
    kh::runner r;
    // Source and destination have the same shape, and the view spans all four rows of big, so its
    // last byte is also the last element byte of its root.
    dade_tensor * big = t4(r.ctx, DADE_TYPE_I8_S, 8, 4);
    memset(big->data, 0, dade_nbytes(big));
    dade_tensor * whole = dade_view_2d(r.ctx, big, 8, 4, big->nb[1], 0);
    dade_tensor * src = t4(r.ctx, DADE_TYPE_I8_S, 8, 4);
    // The fill also covers the trailer, so the scale has to be written after it.
    memset(src->data, 7, dade_nbytes(src));
    set_in_band_scale(src, 2.0f);
    kh::run_opts o;
    o.through_graph = true;
    r.compute(dade_cpy(r.ctx, src, whole), 2, o);
    // The copy was addressed to the view, yet the scale is looked up through the root, which is
    // where later users of big would find it.
    EXPECT_EQ(in_band_scale(big), 2.0f);
    // Index 31 is the last of the 8 * 4 elements, so the copy reached the end of the data just in
    // front of the trailer.
    EXPECT_EQ(((int8_t *) big->data)[31], 7);
}

TEST(PemrikCopyDeathTest, FloatIntoIntegerTypeIsNotImplemented) {
    // Unlike the refusals tested above, which return a failed status, this conversion ends the
    // process, so it has to run in a death test's child.
    EXPECT_DEATH(
        {
            test_util::Context ctx(4 << 20, false);
            dade_tensor * f = t4(ctx, DADE_TYPE_F32, 8, 2);
            memset(f->data, 0, dade_nbytes(f));
            run_graph(ctx, dade_cpy(ctx, f, t4(ctx, DADE_TYPE_I8_S, 8, 2)), 1);
        },
        "not implemented");
}

// ---------------------------------------------------------------------------
// Shared kernels with this build's limits
// ---------------------------------------------------------------------------

TEST(PemrikSharedKernelsDeathTest, PrecisionAndTypeLimits) {
    // The shapes and types are those of FlashAttentionTakesF32Precision below, which succeeds;
    // what this case changes to provoke the stop is the precision value.
    EXPECT_DEATH(
        {
            test_util::Context ctx(8 << 20, false);
            dade_tensor * q = t4(ctx, DADE_TYPE_F32, 64, 2, 2);
            dade_tensor * kv = t4(ctx, DADE_TYPE_F16, 64, 4, 2);
            memset(q->data, 0, dade_nbytes(q));
            memset(kv->data, 0, dade_nbytes(kv));
            dade_tensor * fa = dade_flash_attn_ext(ctx, q, kv, kv, nullptr, 1.0f, 0.0f, 0.0f);
            dade_flash_attn_ext_set_prec(fa, (dade_prec) 5);
            run_graph(ctx, fa, 1);
        },
        "fatal error");
    // A second death statement has its own child process, so the stop provoked above does not keep
    // this one from running.
    EXPECT_DEATH(
        {
            test_util::Context ctx(1 << 20, false);
            dade_tensor * x = t4(ctx, DADE_TYPE_BF16, 8);
            memset(x->data, 0, dade_nbytes(x));
            run_graph(ctx, dade_gelu(ctx, x), 1);
        },
        "fatal error");
}

TEST(PemrikSharedKernels, FlashAttentionTakesF32Precision) {
    test_util::Context ctx(8 << 20, false);
    dade_tensor * q = t4(ctx, DADE_TYPE_F32, 64, 2, 2);
    dade_tensor * kv = t4(ctx, DADE_TYPE_F16, 64, 4, 2);
    kh::fill_uniform(q, 1);
    kh::fill_uniform(kv, 2);
    dade_tensor * fa = dade_flash_attn_ext(ctx, q, kv, kv, nullptr, 0.125f, 0.0f, 0.0f);
    dade_flash_attn_ext_set_prec(fa, DADE_PREC_F32);
    // Checks that the precision is accepted and the graph completes. Attention values are compared
    // in the EqualsNumpy test.
    EXPECT_EQ(run_graph(ctx, fa, 2), DADE_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Attention with an additive bias
// ---------------------------------------------------------------------------

int count_ops(dade_cgraph * g, dade_op op) {
    int n = 0;
    // Adds the outcome of the comparison, 0 or 1, for each node. Inputs that no operator produced
    // are not among the graph's nodes and so don't count.
    for (int i = 0; i < dade_graph_n_nodes(g); ++i) n += dade_graph_node(g, i)->op == op;
    return n;
}

TEST(PemrikBiasMaskAttention, GraphShapeOfTheBuilder) {
    // The graphs are inspected and never run, so the tensors need no data.
    test_util::Context ctx(8 << 20, true);
    dade_tensor * q = t4(ctx, DADE_TYPE_F32, 64, 5, 4);
    dade_tensor * k = t4(ctx, DADE_TYPE_F16, 64, 7, 2);
    struct Case { const char * what; dade_tensor * bias; dade_tensor * mask; int scale, cpy, repeat, add; };
    // An f32 bias is scaled and then converted, giving one SCALE and one CPY; an f16 bias needs no
    // conversion. A mask with one head for four is first repeated over the heads and then added,
    // which brings one REPEAT and one ADD on top.
    const Case cases[] = {
        { "f32 bias, no mask", t4(ctx, DADE_TYPE_F32, 7, 5, 4), nullptr, 1, 1, 0, 0 },
        { "f16 bias, no mask", t4(ctx, DADE_TYPE_F16, 7, 5, 4), nullptr, 1, 0, 0, 0 },
        { "mask of fewer heads", t4(ctx, DADE_TYPE_F32, 7, 5, 4), t4(ctx, DADE_TYPE_F32, 7, 5, 1), 1, 1, 1, 1 },
    };
    for (const Case & c : cases) {
        dade_tensor * out = dade_flash_attn_ext_with_bias_mask(ctx, q, k, k, c.bias, c.mask, 0.5f, 0.0f, 0.0f);
        dade_cgraph * g = dade_new_graph(ctx);
        dade_build_forward_expand(g, out);
        EXPECT_EQ(out->op, DADE_OP_FLASH_ATTN_EXT) << c.what;
        // src[3] is the attention's mask input. It must be f16 whatever type the bias had, which
        // is what the conversion counted below is for.
        EXPECT_EQ(out->src[3]->type, DADE_TYPE_F16) << c.what;
        EXPECT_EQ(count_ops(g, DADE_OP_SCALE), c.scale) << c.what;
        EXPECT_EQ(count_ops(g, DADE_OP_CPY), c.cpy) << c.what;
        EXPECT_EQ(count_ops(g, DADE_OP_REPEAT), c.repeat) << c.what;
        EXPECT_EQ(count_ops(g, DADE_OP_ADD), c.add) << c.what;
    }
}

TEST(PemrikBiasMaskAttention, EqualsNumpy) {
    // Four query heads share two key and value heads, so the run also covers grouped heads. All
    // five sizes differ, so mixed-up axes are unlikely to go unnoticed.
    const int64_t D = 64, T = 5, S = 9, H = 4, G = 2;
    kh::runner r(32);
    dade_tensor * q = t4(r.ctx, DADE_TYPE_F32, D, T, H);
    dade_tensor * k = t4(r.ctx, DADE_TYPE_F16, D, S, G);
    dade_tensor * v = t4(r.ctx, DADE_TYPE_F16, D, S, G);
    dade_tensor * bias = t4(r.ctx, DADE_TYPE_F32, S, T, H);
    dade_tensor * mask = t4(r.ctx, DADE_TYPE_F32, S, T, 1);
    kh::fill_uniform(q, 1);
    kh::fill_uniform(k, 2);
    kh::fill_uniform(v, 3);
    kh::fill_uniform(bias, 4, -2.0f, 2.0f);
    // i % S is the source position and i / S the query position. Query 0 may see sources 0 to 3,
    // and query 4 loses source 8 alone, so no row is masked out entirely.
    kh::fill(mask, [&](int64_t i) { return (i % S) > (i / S) + 3 ? -INFINITY : 0.0f; });
    const float scale = 0.125f;
    dade_tensor * out = dade_flash_attn_ext_with_bias_mask(r.ctx, q, k, v, bias, mask, scale, 0.0f, 0.0f);
    kh::run_opts o;
    o.through_graph = true;
    r.compute(out, 3, o);

    ScratchDir dir;
    // Sizes are listed slowest first for numpy, with a leading batch axis of 1; the values keep
    // their memory order.
    write_npy(dir.file("q"), { 1, H, T, D }, kh::values(q));
    write_npy(dir.file("k"), { 1, G, S, D }, kh::values(k));
    write_npy(dir.file("v"), { 1, G, S, D }, kh::values(v));
    write_npy(dir.file("bias"), { 1, H, T, S }, kh::values(bias));
    // the mask broadcast over the heads; the attention sees scale*bias + mask
    // rounded to f16, which the tolerance covers
    const std::vector<float> m = kh::values(mask);
    // The 45 mask values are appended once per head, giving the 4 * 45 = 180 that the shape
    // written below announces.
    std::vector<float> mh;
    for (int64_t h = 0; h < H; ++h) mh.insert(mh.end(), m.begin(), m.end());
    write_npy(dir.file("mask"), { 1, H, T, S }, mh);
    write_npy(dir.file("params"), { 1 }, std::vector<float>{ scale });
    ASSERT_TRUE(run_reference("attn", dir));
    const auto want = read_npy<double>(dir.file("y")); // [1, H, T, D]
    // the result is [D, H, T]: heads before positions
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t d = 0; d < D; ++d) {
                // The two sides order heads and positions differently, so got is read by
                // coordinates and want by a flat index: h 1, t 2, d 3 is (1 * 5 + 2) * 64 + 3 =
                // 451.
                EXPECT_NEAR(kh::get(out, d, h, t), want[(size_t) ((h * T + t) * D + d)], 2e-3) << h << " " << t << " " << d;
            }
        }
    }
}

} // namespace

}  // namespace test_pemrik_dispatch
