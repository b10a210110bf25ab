// The executor reaches every operator kernel through its table: whole model
// graphs compute through dade_graph_compute, and two different kernel routes
// to the same quantity agree.

#include "test_cpu_util.h"
#include "dade-cpu/kernels.h"
#include "dade-ops-model.h"

#include <set>
#include <string>

namespace test_cpu_graph {

namespace {

using namespace cpu_test;

TEST(CpuGraph, EveryOperatorHasAKernel) {
    // operators that only describe a layout: the executor never runs them
    const std::set<int> layout_only = { DADE_OP_NONE, DADE_OP_RESHAPE, DADE_OP_VIEW, DADE_OP_PERMUTE,
                                        DADE_OP_TRANSPOSE };
    for (int op = 0; op < DADE_OP_COUNT; ++op) {
        const bool has = dade_cpu_kernel_table.forward[op] != nullptr;
        EXPECT_EQ(has, layout_only.count(op) == 0) << dade_op_name((dade_op) op);
    }
    EXPECT_NE(dade_cpu_kernel_table.rms_norm_mul_fused, nullptr);
    EXPECT_NE(dade_cpu_kernel_table.fwht, nullptr);
}

// Attention computed by the fused kernel equals the unfused chain
// softmax(scale * K^T Q + mask) V built from products and soft-max.
TEST(CpuGraph, FusedAttentionEqualsProductsAndSoftMax) {
    const int D = 64, n_q = 5, n_kv = 37, H = 4;
    const float scale = 1.0f / 8.0f;
    std::mt19937 rng(7);
    context ctx(64);
    dade_tensor * q = dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, n_q, H);
    dade_tensor * k = dade_new_tensor_3d(ctx, DADE_TYPE_F16, D, n_kv, H);
    dade_tensor * v = dade_new_tensor_3d(ctx, DADE_TYPE_F16, D, n_kv, H);
    // causal mask over the last n_q keys, padded rows
    dade_tensor * mask = dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_kv, 8);
    fill_uniform(q, rng, -1.0f, 1.0f);
    fill_uniform(k, rng, -1.0f, 1.0f);
    fill_uniform(v, rng, -1.0f, 1.0f);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < n_kv; ++j) {
            set(mask, j <= n_kv - n_q + i ? 0.0f : -INFINITY, j, i);
        }
    }

    // fused: result [D, H, n_q]
    dade_tensor * fused = dade_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);

    // unfused: kq [n_kv, n_q, H] -> soft-max -> V^T (kq) [D, n_q, H]
    dade_tensor * kq   = dade_mul_mat(ctx, k, q);
    dade_tensor * mask_rows = dade_view_2d(ctx, mask, n_kv, n_q, mask->nb[1], 0);
    dade_tensor * p    = dade_soft_max_ext(ctx, kq, mask_rows, scale, 0.0f);
    dade_tensor * vt   = dade_cont(ctx, dade_cast(ctx, dade_transpose(ctx, v), DADE_TYPE_F32));
    dade_tensor * kqv  = dade_mul_mat(ctx, vt, p);
    dade_tensor * plain = dade_cont(ctx, dade_permute(ctx, kqv, 0, 2, 1, 3)); // [D, H, n_q]

    dade_cgraph * gf = graph_of(ctx, { fused, plain });
    ASSERT_EQ(compute(gf, 3), DADE_STATUS_SUCCESS);
    ASSERT_EQ(fused->ne[0], D);
    ASSERT_EQ(fused->ne[1], H);
    ASSERT_EQ(fused->ne[2], n_q);
    for (int t = 0; t < n_q; ++t) {
        for (int h = 0; h < H; ++h) {
            for (int d = 0; d < D; ++d) {
                // the fused kernel rounds the query to f16 for the f16 cache
                ASSERT_NEAR(get(fused, d, h, t), get(plain, d, h, t), 2e-3f) << d << " " << h << " " << t;
            }
        }
    }
}

// A transformer block of every kind of node runs through the executor, with
// the same bits at every thread count.
TEST(CpuGraph, TransformerBlockIsThreadCountIndependent) {
    const int D = 32, H = 2, n = 6, d_ff = 96, E = D * H;
    std::mt19937 rng(11);
    context ctx(64);
    dade_tensor * x     = dade_new_tensor_2d(ctx, DADE_TYPE_F32, E, n);
    dade_tensor * norm_w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, E);
    dade_tensor * wq    = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, E, E);
    dade_tensor * wk    = dade_new_tensor_2d(ctx, DADE_TYPE_F16, E, E);
    dade_tensor * wv    = dade_new_tensor_2d(ctx, DADE_TYPE_F32, E, E);
    dade_tensor * wo    = dade_new_tensor_2d(ctx, DADE_TYPE_F32, E, E);
    dade_tensor * w_up  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, E, 2 * d_ff);
    dade_tensor * w_dn  = dade_new_tensor_2d(ctx, DADE_TYPE_F16, d_ff, E);
    dade_tensor * pos   = dade_new_tensor_1d(ctx, DADE_TYPE_I32, n);
    dade_tensor * sinks = dade_new_tensor_1d(ctx, DADE_TYPE_F32, H);
    for (dade_tensor * t : { x, norm_w, wk, wv, wo, w_up, w_dn, sinks }) {
        fill_uniform(t, rng, -0.5f, 0.5f);
    }
    {
        std::vector<float> tmp(E * E);
        test_util::uniform_float u(-0.5f, 0.5f);
        for (float & f : tmp) {
            f = u(rng);
        }
        dade_get_type_traits(DADE_TYPE_Q8_0)->from_float_ref(tmp.data(), wq->data, E * E);
    }
    for (int i = 0; i < n; ++i) {
        ((int32_t *) pos->data)[i] = i;
    }

    dade_tensor * h  = dade_mul(ctx, dade_rms_norm(ctx, x, 1e-5f), norm_w);
    dade_tensor * qh = dade_reshape_3d(ctx, dade_mul_mat(ctx, wq, h), D, H, n);
    dade_tensor * kh = dade_reshape_3d(ctx, dade_mul_mat(ctx, wk, h), D, H, n);
    dade_tensor * vh = dade_reshape_3d(ctx, dade_mul_mat(ctx, wv, h), D, H, n);
    qh = dade_rope_ext(ctx, qh, pos, nullptr, D, DADE_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    kh = dade_rope_ext(ctx, kh, pos, nullptr, D, DADE_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    dade_tensor * q = dade_permute(ctx, qh, 0, 2, 1, 3);
    dade_tensor * k = dade_cast(ctx, dade_permute(ctx, kh, 0, 2, 1, 3), DADE_TYPE_F16);
    dade_tensor * v = dade_cast(ctx, dade_permute(ctx, vh, 0, 2, 1, 3), DADE_TYPE_F16);
    dade_tensor * mask = dade_new_tensor_2d(ctx, DADE_TYPE_F16, n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            set(mask, j <= i ? 0.0f : -INFINITY, j, i);
        }
    }
    dade_tensor * att = dade_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt((float) D), 0.0f, 0.0f);
    dade_flash_attn_ext_add_sinks(att, sinks);
    dade_tensor * o   = dade_mul_mat(ctx, wo, dade_reshape_2d(ctx, att, E, n));
    dade_tensor * x1  = dade_add(ctx, x, o);
    dade_tensor * ff  = dade_mul_mat(ctx, w_dn, dade_swiglu(ctx, dade_mul_mat(ctx, w_up, dade_rms_norm(ctx, x1, 1e-5f))));
    dade_tensor * out = dade_add(ctx, x1, ff);

    dade_cgraph * gf = graph_of(ctx, { out });
    std::vector<float> first;
    for (int threads : { 1, 2, 3, 8 }) {
        ASSERT_EQ(compute(gf, threads), DADE_STATUS_SUCCESS) << threads;
        std::vector<float> got((const float *) out->data, (const float *) out->data + E * n);
        for (float f : got) {
            ASSERT_TRUE(std::isfinite(f));
        }
        if (first.empty()) {
            first = got;
        } else {
            ASSERT_EQ(memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0) << threads << " threads";
        }
    }
}

// Gated units read rows through their stride: a view with padded rows gives
// the same result as its contiguous copy.
TEST(CpuGraph, GluOnPaddedRowsEqualsContiguousCopy) {
    std::mt19937 rng(5);
    context ctx(16);
    // 12 rows of 2 x 8 values, each followed by 4 unused values
    dade_tensor * big = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 20, 12);
    fill_uniform(big, rng, -3.0f, 3.0f);
    dade_tensor * view   = dade_view_2d(ctx, big, 16, 12, big->nb[1], 0);
    dade_tensor * g_view = dade_swiglu(ctx, view);
    dade_tensor * g_cont = dade_swiglu(ctx, dade_cont(ctx, view));
    dade_tensor * a_view = dade_view_2d(ctx, big, 8, 12, big->nb[1], 0);
    dade_tensor * b_view = dade_view_2d(ctx, big, 8, 12, big->nb[1], 8 * sizeof(float));
    dade_tensor * s_view = dade_swiglu_split(ctx, a_view, b_view);
    dade_tensor * s_cont = dade_swiglu_split(ctx, dade_cont(ctx, a_view), dade_cont(ctx, b_view));
    dade_cgraph * gf = graph_of(ctx, { g_view, g_cont, s_view, s_cont });
    ASSERT_EQ(compute(gf, 3), DADE_STATUS_SUCCESS);
    ASSERT_EQ(dade_nbytes(g_view), dade_nbytes(g_cont));
    EXPECT_EQ(memcmp(g_view->data, g_cont->data, dade_nbytes(g_cont)), 0);
    EXPECT_EQ(memcmp(s_view->data, s_cont->data, dade_nbytes(s_cont)), 0);
    EXPECT_EQ(memcmp(g_view->data, s_view->data, dade_nbytes(s_view)), 0);
}

} // namespace

}  // namespace test_cpu_graph
