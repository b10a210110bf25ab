// The fused RWKV nodes against the chains of separate operators they
// replace, built in the same graph from the same random rows and compared
// bit for bit: the layer norm (alone and after the residual sum, and then
// with the interpolations of its normed rows), the interpolation planes,
// the decay with the keys and their rank-one correction, the value
// residual, the time mix's output (with and without its group norm and
// gate), the LoRA activations, the channel mix's activation and the
// token-shift store into the memory's rows, at 1, 5 and 160 tokens and on
// 1 and 3 threads (a few tokens' values take one task, 160 tokens' rows
// are split among the threads; a split of the units that read another
// unit's rows, or a sum in another order, shows as a changed bit). The
// chains' exponentials, tangents and sigmoids are the executor's vector
// forms, as the nodes' are; against the backend's operators (the C
// library's functions) each node is within a few units in the last place.
#include "models/rwkv-nodes.h"

#include "rodiv_test_fused.h"

#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "dade-scalar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace test_models_rwkv_nodes {

namespace {

constexpr int64_t E = 256, H = 64, N = E / H;

struct Graph {
    dade_context * ctx = nullptr;
    std::mt19937   rng{ 7 };
    Graph() {
        dade_init_params ip = { size_t(64) << 20, nullptr, false };
        ctx                 = dade_init(ip);
    }
    ~Graph() { dade_free(ctx); }

    // Values spread over [lo, hi], with a few rows far from 0 so that the
    // norms' sums carry rounding.
    dade_tensor * rows(int64_t n1, int64_t n2 = 1, int64_t n3 = 1, float lo = -2.0f, float hi = 2.0f) {
        dade_tensor *                         t = dade_new_tensor_4d(ctx, DADE_TYPE_F32, E, n1, n2, n3);
        std::uniform_real_distribution<float> d(lo, hi);
        float *                               p = static_cast<float *>(t->data);
        for (int64_t i = 0; i < dade_nelements(t); ++i) {
            p[i] = d(rng) + (i % 37 == 0 ? 40.0f : 0.0f);
        }
        return t;
    }
    dade_tensor * vec(float lo = -1.0f, float hi = 1.0f) { return rows(1, 1, 1, lo, hi); }

    // The chains' exponentials, tangents and sigmoids: the executor's vector
    // forms the fused nodes take, or the backend's operators (the C
    // library's functions).
    bool          backend = false;
    dade_tensor * exp(dade_tensor * x) { return backend ? dade_exp(ctx, x) : rodiv_test::vm_exp(ctx, x); }
    dade_tensor * tanh(dade_tensor * x) { return backend ? dade_tanh(ctx, x) : rodiv_test::vm_tanh(ctx, x); }
    dade_tensor * sigmoid(dade_tensor * x) { return backend ? dade_sigmoid(ctx, x) : rodiv_test::vm_sigmoid(ctx, x); }
};

std::vector<uint8_t> bytes(const dade_tensor * t) { return rodiv_test::row_bytes(t); }

// A view of plane p of a [E, T, P] node or chain result.
dade_tensor * plane(dade_context * ctx, dade_tensor * t, int64_t T, int p) {
    return dade_view_2d(ctx, t, E, T, size_t(E) * sizeof(float), size_t(p) * size_t(E * T) * sizeof(float));
}

// Pairs of (fused, chain) results for T tokens.
using Build = std::function<std::vector<std::pair<dade_tensor *, dade_tensor *>>(Graph &, int64_t T)>;

struct Case {
    const char * name;
    Build        build;
};

dade_tensor * heads(dade_context * ctx, dade_tensor * t, int64_t T) { return dade_reshape_3d(ctx, t, H, N, T); }

dade_tensor * chain_output(dade_context * c, int64_t T, dade_tensor * y, dade_tensor * k, dade_tensor * r,
                           dade_tensor * v, dade_tensor * r_k, dade_tensor * w, dade_tensor * b, dade_tensor * g) {
    dade_tensor * out = y;
    if (w) {
        out = dade_reshape_2d(c, dade_norm(c, heads(c, y, T), 64e-5f), E, T);
        out = dade_add(c, dade_mul(c, out, w), b);
    }
    dade_tensor * rk = dade_sum_rows(c, dade_mul(c, dade_mul(c, heads(c, k, T), heads(c, r, T)),
                                                  dade_reshape_2d(c, r_k, H, N)));
    out = dade_add(c, out, dade_reshape_2d(c, dade_mul(c, heads(c, v, T), rk), E, T));
    return g ? dade_mul(c, out, g) : out;
}

const Case k_cases[] = {
    { "layer norm",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  x = g.rows(T), * w = g.vec(), * b = g.vec();
          dade_tensor *  chain = dade_add(c, dade_mul(c, dade_norm(c, x, 1e-5f), w), b);
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{ { rwkv_layer_norm(c, x, w, b, 1e-5f),
                                                                         chain } };
      } },
    { "residual sum and layer norm",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  x = g.rows(T), * res = g.rows(T), * w = g.vec(), * b = g.vec();
          dade_tensor *  sum   = dade_add(c, x, res);
          dade_tensor *  chain = dade_add(c, dade_mul(c, dade_norm(c, sum, 1e-5f), w), b);
          dade_tensor *  fused = rwkv_add_layer_norm(c, x, res, w, b, 1e-5f);
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{ { plane(c, fused, T, 0), sum },
                                                                       { plane(c, fused, T, 1), chain } };
      } },
    { "residual sum, layer norm and interpolations",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  x = g.rows(T), * res = g.rows(T), * w = g.vec(), * b = g.vec(), * prev = g.rows(T);
          dade_tensor *  lerp = dade_new_tensor_4d(c, DADE_TYPE_F32, E, 1, 1, 6);
          std::memcpy(lerp->data, g.rows(6)->data, dade_nbytes(lerp));
          dade_tensor * sum    = dade_add(c, x, res);
          dade_tensor * normed = dade_add(c, dade_mul(c, dade_norm(c, sum, 1e-5f), w), b);
          dade_tensor * lerped = dade_add(c, dade_mul(c, dade_repeat_4d(c, dade_sub(c, prev, normed), E, T, 1, 6), lerp),
                                          normed);
          dade_tensor * fused  = rwkv_add_norm_lerp(c, x, res, w, b, 1e-5f, prev, lerp);
          std::vector<std::pair<dade_tensor *, dade_tensor *>> out = { { plane(c, fused, T, 0), sum },
                                                                       { plane(c, fused, T, 1), normed } };
          for (int p = 0; p < 6; ++p) {
              out.emplace_back(plane(c, fused, T, 2 + p), plane(c, lerped, T, p));
          }
          // the channel mix's single plane
          dade_tensor * lk = dade_new_tensor_3d(c, DADE_TYPE_F32, E, 1, 1);
          std::memcpy(lk->data, g.vec()->data, dade_nbytes(lk));
          out.emplace_back(plane(c, rwkv_add_norm_lerp(c, x, res, w, b, 1e-5f, prev, lk), T, 2),
                           dade_add(c, dade_mul(c, dade_sub(c, prev, normed), lk), normed));
          return out;
      } },
    { "interpolation planes",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  cur = g.rows(T), * prev = g.rows(T);
          dade_tensor *  lerp = dade_new_tensor_4d(c, DADE_TYPE_F32, E, 1, 1, 6);
          std::memcpy(lerp->data, g.rows(6)->data, dade_nbytes(lerp));
          dade_tensor * sx    = dade_repeat_4d(c, dade_sub(c, prev, cur), E, T, 1, 6);
          dade_tensor * chain = dade_add(c, dade_mul(c, sx, lerp), cur);
          dade_tensor * fused = rwkv7_lerp_planes(c, cur, prev, lerp);
          std::vector<std::pair<dade_tensor *, dade_tensor *>> out;
          for (int p = 0; p < 6; ++p) {
              out.emplace_back(plane(c, fused, T, p), plane(c, chain, T, p));
          }
          // the channel mix's single plane
          dade_tensor * lk = dade_new_tensor_3d(c, DADE_TYPE_F32, E, 1, 1);
          std::memcpy(lk->data, g.vec()->data, dade_nbytes(lk));
          out.emplace_back(rwkv7_lerp_planes(c, cur, prev, lk),
                           dade_add(c, dade_mul(c, dade_sub(c, prev, cur), lk), cur));
          return out;
      } },
    { "decay and keys",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  w = g.rows(T, 1, 1, -6.0f, 6.0f), * w0 = g.vec();
          dade_tensor *  k = g.rows(T), * a = g.rows(T), * a0 = g.vec(), * k_k = g.vec(), * k_a = g.vec();
          dade_tensor *  decay = g.exp(dade_scale(c, g.sigmoid(dade_add(c, w, w0)), -0.606531f));
          dade_tensor *  lr    = g.sigmoid(dade_add(c, a, a0));
          dade_tensor *  kk = dade_reshape_2d(c, dade_l2_norm(c, heads(c, dade_mul(c, k, k_k), T), 1e-12f), E, T);
          dade_tensor *  ka = dade_mul(c, k, k_a);
          dade_tensor *  k_new = dade_add(c, k, dade_sub(c, dade_mul(c, lr, ka), ka));
          dade_tensor *  in    = rwkv7_wkv_inputs(c, w, w0, k, a, a0, k_k, k_a, H);
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{
              { plane(c, in, T, 0), decay },
              { plane(c, in, T, 1), k_new },
              { plane(c, in, T, 2), dade_neg(c, kk) },
              { plane(c, in, T, 3), dade_mul(c, kk, lr) },
          };
      } },
    { "value residual",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  v = g.rows(T), * first = g.rows(T), * mix = g.rows(T), * v0 = g.vec();
          dade_tensor *  s     = g.sigmoid(dade_add(c, mix, v0));
          dade_tensor *  chain = dade_add(c, v, dade_mul(c, dade_sub(c, first, v), s));
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{ { rwkv7_value_mix(c, v, first, mix, v0),
                                                                         chain } };
      } },
    { "output with group norm and gate",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  y = g.rows(T), * k = g.rows(T), * r = g.rows(T), * v = g.rows(T), * gate = g.rows(T);
          dade_tensor *  r_k = g.vec(), * w = g.vec(), * b = g.vec();
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{
              { rwkv7_output(c, y, k, r, v, r_k, w, b, gate, H), chain_output(c, T, y, k, r, v, r_k, w, b, gate) },
              { rwkv7_output(c, y, k, r, v, r_k, w, b, nullptr, H),
                chain_output(c, T, y, k, r, v, r_k, w, b, nullptr) },
              { rwkv7_output(c, y, k, r, v, r_k, nullptr, nullptr, gate, H),
                chain_output(c, T, y, k, r, v, r_k, nullptr, nullptr, gate) },
          };
      } },
    { "lora activations",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          // wide rows, and narrow ones as the LoRA ranks are
          dade_tensor * x = g.rows(T, 1, 1, -12.0f, 12.0f);
          dade_tensor * n = dade_view_2d(c, g.rows(T, 1, 1, -12.0f, 12.0f), 96, T, size_t(E) * sizeof(float), 0);
          n               = dade_cont(c, n);
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{
              { rwkv7_tanh(c, x), g.tanh(x) },
              { rwkv7_sigmoid(c, x), g.sigmoid(x) },
              { rwkv7_tanh(c, n), g.tanh(n) },
              { rwkv7_sigmoid(c, n), g.sigmoid(n) },
          };
      } },
    { "token-shift store",
      [](Graph & g, int64_t T) {
          // T sequences of two tokens: each sequence's last row of each block
          dade_context * c   = g.ctx;
          dade_tensor *  att = g.rows(2, T), * ffn = g.rows(2, T);
          auto last = [&](dade_tensor * t) { return dade_view_3d(c, t, E, 1, T, t->nb[1], t->nb[2], t->nb[1]); };
          dade_tensor * into  = dade_new_tensor_3d(c, DADE_TYPE_F32, E, 2, T);
          dade_tensor * chain = dade_cpy(c, dade_concat(c, last(att), last(ffn), 1), dade_new_tensor_3d(c, DADE_TYPE_F32, E, 2, T));
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{ { rwkv_shift_store(c, into, last(att), last(ffn)),
                                                                         chain } };
      } },
    { "squared relu",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          dade_tensor *  x = g.rows(T);
          return std::vector<std::pair<dade_tensor *, dade_tensor *>>{ { rwkv7_relu_sq(c, x),
                                                                         dade_sqr(c, dade_relu(c, x)) } };
      } },
};

}  // namespace

TEST(RwkvNodes, EachFusedNodeIsItsChainToTheBit) {
    for (const Case & tc : k_cases) {
        for (int64_t T : { 1, 5, 160 }) {
            for (int threads : { 1, 3 }) {
                SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(T) + " tokens, " +
                             std::to_string(threads) + " threads");
                Graph         g;
                const auto    pairs = tc.build(g, T);
                dade_cgraph * gf    = dade_new_graph(g.ctx);
                for (const auto & [fused, chain] : pairs) {
                    dade_build_forward_expand(gf, fused);
                    dade_build_forward_expand(gf, chain);
                }
                ASSERT_EQ(dade_graph_compute_with_ctx(g.ctx, gf, threads), DADE_STATUS_SUCCESS);
                for (size_t i = 0; i < pairs.size(); ++i) {
                    const auto want = bytes(pairs[i].second);
                    ASSERT_EQ(bytes(pairs[i].first).size(), want.size()) << "result " << i;
                    EXPECT_TRUE(bytes(pairs[i].first) == want) << "result " << i;
                }
            }
        }
    }
}

// Against the chains of the backend's operators, whose exponentials,
// tangents and sigmoids are the C library's: within a few units in the
// last place of each value (the keys' difference of two products by a few
// units of its larger term: the absolute part).
TEST(RwkvNodes, EachFusedNodeIsNearTheBackendOperatorsChain) {
    for (const Case & tc : k_cases) {
        for (int threads : { 1, 3 }) {
            SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(threads) + " threads");
            Graph g;
            g.backend = true;
            rodiv_test::expect_fused_near(g.ctx, tc.build(g, 5), threads, 1e-6, 1e-6);
        }
    }
}

// A half-precision weight vector is converted once and gives the same bits
// as its f32 copy.
TEST(RwkvNodes, HalfPrecisionVectorsAreConverted) {
    Graph          g;
    dade_context * c  = g.ctx;
    dade_tensor *  x  = g.rows(3), * w = g.vec(), * b = g.vec();
    dade_tensor *  wh = dade_new_tensor_1d(c, DADE_TYPE_F16, E);
    dade_tensor *  bh = dade_new_tensor_1d(c, DADE_TYPE_F16, E);
    dade_fp32_to_fp16_row(static_cast<const float *>(w->data), static_cast<dade_fp16_t *>(wh->data), E);
    dade_fp32_to_fp16_row(static_cast<const float *>(b->data), static_cast<dade_fp16_t *>(bh->data), E);
    dade_fp16_to_fp32_row(static_cast<const dade_fp16_t *>(wh->data), static_cast<float *>(w->data), E);
    dade_fp16_to_fp32_row(static_cast<const dade_fp16_t *>(bh->data), static_cast<float *>(b->data), E);
    dade_tensor * half = rwkv_layer_norm(c, x, wh, bh, 1e-5f);
    dade_tensor * full = rwkv_layer_norm(c, x, w, b, 1e-5f);
    dade_cgraph * gf   = dade_new_graph(c);
    dade_build_forward_expand(gf, half);
    dade_build_forward_expand(gf, full);
    ASSERT_EQ(dade_graph_compute_with_ctx(c, gf, 2), DADE_STATUS_SUCCESS);
    EXPECT_TRUE(bytes(half) == bytes(full));
}

}  // namespace test_models_rwkv_nodes
