// The fused inkling2 nodes against the chains of separate operators they
// replace in the graph, built in one graph from the same random values and
// compared bit for bit: the experts' situ activation from the merged
// gate/up product (plain with and without the linear bound, and the unit
// form; contiguous and with padded rows), the looped variant's gate over
// strided row views, the convolution taps of full-attention layers (one
// sequence and one step per sequence, scaled and not), the attention
// output's sigmoid gate (of contiguous rows, and of the heads' rows as the
// value product leaves them), a single token's relative bias per head, and the
// bounded norms of queries, keys and relative rows (with and without their
// weights, f32 or half precision, below and above the bound, scaled after
// or not, times a per-token log scale or not), and the block mixes'
// stacking, weighted-sum and norm nodes. At
// 1, 5 and 40 tokens (the bias: one token, as the graph uses it) and on 1
// and 3 threads: a split of the units that read another unit's values, an
// operation in another order or another function shows as a changed bit.
// The chains' tangents and sigmoids are the executor's vector forms, as
// the nodes' are; against the backend's operators (the C library's
// functions) each node is within a few units in the last place.
#include "models/inkling2-nodes.h"

#include "rodiv_test_fused.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "dade-scalar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace test_models_inkling2_nodes {

namespace {

constexpr int64_t F = 200, E = 160;

struct Graph {
    dade_context * ctx = nullptr;
    std::mt19937   rng{ 11 };
    Graph() {
        dade_init_params ip = { size_t(64) << 20, nullptr, false };
        ctx                 = dade_init(ip);
    }
    ~Graph() { dade_free(ctx); }

    // The chains' tangents and sigmoids: the executor's vector forms the
    // fused nodes take, or the backend's operators (the C library's).
    bool          backend = false;
    dade_tensor * tanh(dade_tensor * x) { return backend ? dade_tanh(ctx, x) : rodiv_test::vm_tanh(ctx, x); }
    dade_tensor * sigmoid(dade_tensor * x) { return backend ? dade_sigmoid(ctx, x) : rodiv_test::vm_sigmoid(ctx, x); }

    // f32 values over [-6, 6] with a few far out, where tanh saturates and
    // the sigmoid's exponential over- or underflows
    dade_tensor * values(int64_t n0, int64_t n1, int64_t n2 = 1) {
        dade_tensor * t = dade_new_tensor_3d(ctx, DADE_TYPE_F32, n0, n1, n2);
        float *       p = static_cast<float *>(t->data);
        for (int64_t i = 0; i < dade_nelements(t); ++i) {
            p[i] = uniform(-6.0f, 6.0f) * (i % 29 == 0 ? 20.0f : 1.0f);
        }
        return t;
    }

    // std::uniform_real_distribution<float>(a, b)(rng), its arithmetic
    // step for step (one 32-bit draw over 2^32, below 1, times b - a plus
    // a): the same values, without the long-double logarithm of the
    // generator's range that the library's form takes on every draw (most
    // of these tests' time for their values, as test code is compiled)
    float uniform(float a, float b) {
        float u = float(rng() - std::mt19937::min()) / 4294967296.0f;
        if (u >= 1.0f) {
            u = std::nextafter(1.0f, 0.0f);
        }
        return u * (b - a) + a;
    }
};

// The graph's chain: the halves copied out, beta tanh(a / beta) sigmoid(a)
// times lin_beta tanh(b / lin_beta) (or b), the outer factors left out in
// the unit form.
dade_tensor * chain_situ(Graph & g, dade_tensor * gu, float beta, float lb, bool unit) {
    dade_context * c   = g.ctx;
    const int64_t f    = gu->ne[0] / 2;
    dade_tensor * gate = dade_cont(c, dade_view_3d(c, gu, f, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], 0));
    dade_tensor * up   = dade_cont(c, dade_view_3d(c, gu, f, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2],
                                                   size_t(f) * gu->nb[0]));
    dade_tensor * act  = dade_mul(c, g.tanh(dade_scale(c, gate, 1.0f / beta)), g.sigmoid(gate));
    if (!unit) {
        act = dade_scale(c, act, beta);
    }
    if (lb > 0.0f) {
        up = g.tanh(dade_scale(c, up, 1.0f / lb));
        if (!unit) {
            up = dade_scale(c, up, lb);
        }
    }
    return dade_mul(c, act, up);
}

// The graph's per-token taps: tap i of every group multiplies the input
// i steps back, the products summed from tap 0 on and added to y.
dade_tensor * chain_taps(dade_context * c, dade_tensor * y, dade_tensor * u, dade_tensor * proj, int64_t K,
                         float scale) {
    const int64_t Cx = y->ne[0], T = y->ne[1], S = u->ne[2], Ts = T / S, G = proj->ne[0] / K;
    dade_tensor * p   = dade_reshape_3d(c, scale != 1.0f ? dade_scale(c, proj, scale) : proj, K, G, T);
    dade_tensor * acc = nullptr;
    for (int64_t i = 0; i < K; ++i) {
        dade_tensor * d  = dade_view_3d(c, u, Ts, Cx, S, u->nb[1], u->nb[2], size_t(K - 1 - i) * u->nb[0]);
        d                = dade_reshape_3d(c, dade_cont(c, dade_transpose(c, d)), Cx / G, G, T);
        dade_tensor * ti = dade_view_3d(c, p, 1, G, T, p->nb[1], p->nb[2], size_t(i) * p->nb[0]);
        dade_tensor * t  = dade_mul(c, d, ti);
        acc              = acc ? dade_add(c, acc, t) : t;
    }
    return dade_add(c, y, dade_reshape_2d(c, acc, Cx, T));
}

using Pairs = rodiv_test::FusedPairs;
using Build = std::function<Pairs(Graph &, int64_t T)>;

struct Case {
    const char * name;
    Build        build;
};

const Case k_cases[] = {
    { "situ",
      [](Graph & g, int64_t T) {
          dade_context * c  = g.ctx;
          dade_tensor *  gu = g.values(2 * F, 4, T);
          return Pairs{
              { inkling2_situ_merged(c, gu, 2.5f, 0.7f, false), chain_situ(g, gu, 2.5f, 0.7f, false) },
              { inkling2_situ_merged(c, gu, 3.0f, 0.0f, false), chain_situ(g, gu, 3.0f, 0.0f, false) },
              { inkling2_situ_merged(c, gu, 1.3f, 4.0f, true), chain_situ(g, gu, 1.3f, 4.0f, true) },
          };
      } },
    { "situ over padded rows",
      [](Graph & g, int64_t T) {
          dade_context * c    = g.ctx;
          dade_tensor *  wide = g.values(2 * F + 24, 4, T);
          dade_tensor *  gu   = dade_view_3d(c, wide, 2 * F, 4, T, wide->nb[1], wide->nb[2], 0);
          return Pairs{ { inkling2_situ_merged(c, gu, 2.0f, 1.5f, false), chain_situ(g, gu, 2.0f, 1.5f, false) } };
      } },
    { "convolution taps",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          Pairs          out;
          // one sequence, and the tokens as sequences of one step each
          for (int64_t S : { int64_t(1), T }) {
              constexpr int64_t K = 4, G = 2, C = 96;
              dade_tensor *     y    = dade_reshape_2d(c, g.values(C, T), C, T);
              dade_tensor *     u    = g.values(K - 1 + T / S, C, S);
              dade_tensor *     proj = dade_reshape_2d(c, g.values(G * K, T), G * K, T);
              out.push_back({ inkling2_conv_taps(c, y, u, proj, K, 1.0f), chain_taps(c, y, u, proj, K, 1.0f) });
              out.push_back({ inkling2_conv_taps(c, y, u, proj, K, 0.33f), chain_taps(c, y, u, proj, K, 0.33f) });
          }
          return out;
      } },
    { "gate",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          // x and m as the graph hands them: columns of a mix result
          dade_tensor *  xs = g.values(E, 3, T), * ms = g.values(E, 4, T);
          dade_tensor *  x  = dade_view_2d(c, xs, E, T, xs->nb[2], xs->nb[1]);
          dade_tensor *  m  = dade_view_2d(c, ms, E, T, ms->nb[2], 2 * ms->nb[1]);
          dade_tensor *  gz = dade_reshape_2d(c, g.values(E, T), E, T);
          dade_tensor *  fz = dade_reshape_2d(c, g.values(E, T), E, T);
          dade_tensor *  chain =
              dade_add(c, dade_sub(c, x, dade_mul(c, g.tanh(fz), x)), dade_mul(c, g.tanh(gz), m));
          return Pairs{ { inkling2_gate_mix(c, x, m, gz, fz), chain } };
      } },
    { "bounded norms",
      [](Graph & g, int64_t T) {
          dade_context * c = g.ctx;
          // heads of 64 and of 8 values, weights repeated over the tokens;
          // a bound of 40 exceeds most rows' norms (those rows scale by
          // 1 / 40), one of 0.5 none
          dade_tensor * q  = g.values(64, 16, T), * wq = dade_reshape_2d(c, g.values(64, 16), 64, 16);
          dade_tensor * k  = g.values(64, 4, T);
          dade_tensor * r  = g.values(8, 16, T), * wr = dade_reshape_2d(c, g.values(8, 16), 8, 16);
          auto          l2 = [&](dade_tensor * x, dade_tensor * w, float b) {
              return dade_l2_norm(c, w ? dade_mul(c, x, w) : x, b);
          };
          // weights stored in half precision (the chain casts them), and
          // a per-token log scale of at least 1 multiplied last
          dade_tensor * wq16 = dade_new_tensor_2d(c, DADE_TYPE_F16, 64, 16);
          dade_tensor * wr16 = dade_new_tensor_2d(c, DADE_TYPE_F16, 8, 16);
          for (dade_tensor * h : { wq16, wr16 }) {
              auto * p = static_cast<dade_fp16_t *>(h->data);
              for (int64_t i = 0; i < dade_nelements(h); ++i) {
                  p[i] = dade_fp32_to_fp16(float(int64_t(g.rng() % 2001) - 1000) / 300.0f);
              }
          }
          dade_tensor * ls = dade_new_tensor_3d(c, DADE_TYPE_F32, 1, 1, T);
          for (int64_t t = 0; t < T; ++t) {
              static_cast<float *>(ls->data)[t] = 1.0f + std::log(1.0f + float(t) / 3.0f) * 0.37f;
          }
          auto f32 = [&](dade_tensor * h) { return dade_cast(c, h, DADE_TYPE_F32); };
          return Pairs{
              { inkling2_clip_rows(c, q, wq, 40.0f, 1.0f, nullptr), l2(q, wq, 40.0f) },
              { inkling2_clip_rows(c, q, wq, 0.5f, 1.0f, nullptr), l2(q, wq, 0.5f) },
              { inkling2_clip_rows(c, k, nullptr, 40.0f, 40.0f, nullptr), dade_scale(c, l2(k, nullptr, 40.0f), 40.0f) },
              { inkling2_clip_rows(c, r, wr, 3.0f, 3.0f, nullptr), dade_scale(c, l2(r, wr, 3.0f), 3.0f) },
              { inkling2_clip_rows(c, q, wq16, 0.5f, 1.0f, ls), dade_mul(c, l2(q, f32(wq16), 0.5f), ls) },
              { inkling2_clip_rows(c, r, wr16, 3.0f, 3.0f, ls),
                dade_mul(c, dade_scale(c, l2(r, f32(wr16), 3.0f), 3.0f), ls) },
              { inkling2_clip_rows(c, k, nullptr, 40.0f, 40.0f, ls),
                dade_mul(c, dade_scale(c, l2(k, nullptr, 40.0f), 40.0f), ls) },
          };
      } },
    { "sigmoid gate",
      [](Graph & g, int64_t T) {
          dade_context * c   = g.ctx;
          dade_tensor *  att = dade_reshape_2d(c, g.values(E, T), E, T);
          dade_tensor *  gz  = dade_reshape_2d(c, g.values(E, T), E, T);
          return Pairs{ { inkling2_sigmoid_gate(c, att, gz), dade_mul(c, att, g.sigmoid(gz)) } };
      } },
    { "sigmoid gate over the heads",
      [](Graph & g, int64_t T) {
          // the value product's result {D, T, H} permuted to the heads'
          // rows, against its contiguous copy gated
          constexpr int64_t D = 32, H = 5;
          dade_context *    c     = g.ctx;
          dade_tensor *     kqv   = g.values(D, T, H);
          dade_tensor *     heads = dade_permute(c, kqv, 0, 2, 1, 3);
          dade_tensor *     gz    = dade_reshape_2d(c, g.values(D * H, T), D * H, T);
          dade_tensor *     cont  = dade_cont_2d(c, heads, D * H, T);
          return Pairs{ { inkling2_sigmoid_gate_heads(c, heads, gz), dade_mul(c, cont, g.sigmoid(gz)) } };
      } },
};

}  // namespace

TEST(Inkling2Nodes, EachFusedNodeIsItsChainToTheBit) {
    for (const Case & tc : k_cases) {
        for (int64_t T : { 1, 5, 40 }) {
            for (int threads : { 1, 3 }) {
                SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(T) + " tokens, " +
                             std::to_string(threads) + " threads");
                Graph g;
                rodiv_test::expect_fused_bits(g.ctx, tc.build(g, T), threads);
            }
        }
    }
}

// Against the chains of the backend's operators, whose tangents and
// sigmoids are the C library's: within a few units in the last place of
// each value (the functions differ by about one unit each; the looped gate's
// difference of two products by a few units of its larger term, the 1e-6
// absolute part).
TEST(Inkling2Nodes, EachFusedNodeIsNearTheBackendOperatorsChain) {
    for (const Case & tc : k_cases) {
        for (int threads : { 1, 3 }) {
            SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(threads) + " threads");
            Graph g;
            g.backend = true;
            rodiv_test::expect_fused_near(g.ctx, tc.build(g, 40), threads, 1e-6, 1e-6);
        }
    }
}

// One token's bias per head and cache cell: the node against the gather
// over the index repeated for every head, with distances at both ends of
// the table (0 and X) among them; plain, and with each head's sink logit
// subtracted before the gather and the result scaled after it (as the
// decode step hands the attention its bias); and added to the scores.
TEST(Inkling2Nodes, RelativeBiasRowsAreTheRepeatedGather) {
    constexpr int64_t X1 = 65, H = 12, n_kv = 256;
    for (int threads : { 1, 3 }) {
        for (bool sunk : { false, true }) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (sunk ? ", less the sinks, scaled" : ""));
            Graph          g;
            dade_context * c   = g.ctx;
            dade_tensor *  kb  = dade_reshape_2d(c, g.values(X1, H), X1, H);
            dade_tensor *  sk  = dade_reshape_2d(c, g.values(H, 1), H, 1);
            dade_tensor *  idx = dade_new_tensor_1d(c, DADE_TYPE_I32, n_kv);
            auto *         ix  = static_cast<int32_t *>(idx->data);
            for (int64_t i = 0; i < n_kv; ++i) {
                ix[i] = i == 0 ? 0 : i == 1 ? int32_t(X1 - 1) : int32_t(g.rng() % uint32_t(X1));
            }
            const float   scale = sunk ? 1.0f / 0.37f : 1.0f;
            dade_tensor * src   = sunk ? dade_sub(c, kb, dade_reshape_2d(c, sk, 1, H)) : kb;
            dade_tensor * rep   = dade_repeat_4d(c, idx, n_kv, H, 1, 1);
            dade_tensor * chain = dade_get_rows(c, dade_reshape_3d(c, src, 1, X1, H), rep);
            chain               = dade_reshape_4d(c, chain, n_kv, 1, H, 1);
            if (sunk) {
                chain = dade_scale(c, chain, scale);
            }
            dade_tensor * fused = inkling2_rel_bias_rows(c, kb, idx, sunk ? sk : nullptr, scale);
            ASSERT_EQ(fused->ne[0], n_kv);
            ASSERT_EQ(fused->ne[1], 1);
            ASSERT_EQ(fused->ne[2], H);
            rodiv_test::expect_fused_bits(c, { { fused, chain } }, threads);
            // the attention's scores with the bias added, as their sum
            dade_tensor * kq     = g.values(n_kv, 1, H);
            dade_tensor * summed = inkling2_rel_bias_rows(c, kb, idx, sunk ? sk : nullptr, scale,
                                                          dade_reshape_4d(c, kq, n_kv, 1, H, 1));
            rodiv_test::expect_fused_bits(c, { { summed, dade_add(c, dade_reshape_4d(c, kq, n_kv, 1, H, 1), chain) } },
                                          threads);
            // and the value itself at a known cell: head 3, cell 1 reads
            // the last distance of head 3's row
            const float want = static_cast<const float *>(kb->data)[3 * X1 + X1 - 1];
            const float sk3  = static_cast<const float *>(sk->data)[3];
            EXPECT_EQ(static_cast<const float *>(fused->data)[3 * n_kv + 1], sunk ? (want - sk3) * scale : want);
        }
    }
}

// One token's mix for q queries over its stacked sources: the node reads
// the stack {E, k} in place and makes the weights from the logits {q, k},
// the chain (as the graph builds it for one query) takes the soft max of
// the logits and multiplies the transposed copy {k, E} of the stack by the
// weights. Source counts of one vector, below and at its width, past it
// and past the product's 32-value blocks (where the dot product's
// accumulators split the sum), on one and three threads (the largest cases
// split among tasks): for one query, and for several over a single source
// (the messages' mix over the previous pass's final sum alone), bit for
// bit with the chain; for the three and four queries of full-attention
// layers and messages over several sources (the graph keeps the chain for
// those: the product adds several columns' sums in other orders, and keeps
// only the weights' node, bit for bit with the chain's soft max) within
// rounding of a plain double-precision loop, as every case is.
TEST(Inkling2Nodes, MixWeightedIsTheSoftMaxAndTheTransposedStacksProduct) {
    struct MixCase {
        int64_t E, k, q;
    };
    const MixCase cases[] = { { 1024, 1, 1 }, { 1024, 1, 4 }, { 160, 1, 3 }, { 1024, 2, 1 },  { 1024, 3, 3 },
                              { 160, 7, 4 },  { 1024, 8, 1 }, { 1024, 9, 3 }, { 33, 31, 1 }, { 257, 33, 4 },
                              { 1024, 40, 1 } };
    const float   scale   = 1.0f / 32.0f;
    for (const MixCase & mc : cases) {
        for (int threads : { 1, 3 }) {
            SCOPED_TRACE(std::to_string(mc.E) + " x " + std::to_string(mc.k) + " sources, " + std::to_string(mc.q) +
                         " queries, " + std::to_string(threads) + " threads");
            Graph          g;
            dade_context * c    = g.ctx;
            dade_tensor *  keys = dade_reshape_2d(c, g.values(mc.E, mc.k), mc.E, mc.k);
            dade_tensor *  lg   = dade_reshape_2d(c, g.values(mc.q, mc.k), mc.q, mc.k);
            dade_tensor *  lt   = mc.q == 1 ? dade_reshape_2d(c, lg, mc.k, 1) : dade_cont(c, dade_transpose(c, lg));
            dade_tensor *  w    = dade_soft_max_ext(c, lt, nullptr, scale, 0.0f);
            dade_tensor *  chain = dade_mul_mat(c, dade_cont(c, dade_transpose(c, keys)), w);
            dade_tensor *  fused = inkling2_mix_weighted(c, keys, lg, scale);
            ASSERT_EQ(fused->ne[0], mc.E);
            ASSERT_EQ(fused->ne[1], mc.q);
            if (mc.q == 1 || mc.k == 1) {
                // a single source (the messages' mix over the previous
                // pass's final sum alone) too: every sum has one term
                if (mc.k == 1) {
                    // a negative zero, which a sum started from +0 would lose
                    static_cast<float *>(keys->data)[5] = -0.0f;
                }
                rodiv_test::expect_fused_bits(c, { { fused, chain } }, threads);
            } else {
                // the weights alone, as the graph takes them for several
                // queries, are the chain's
                rodiv_test::expect_fused_bits(c, { { inkling2_mix_weights(c, lg, scale), w } }, threads);
                ASSERT_TRUE(rodiv_test::compute_pairs(c, { { fused, chain } }, threads));
            }
            const float * kv  = static_cast<const float *>(keys->data);
            const float * lv  = static_cast<const float *>(lg->data);
            const float * out = static_cast<const float *>(fused->data);
            for (int64_t j = 0; j < mc.q; ++j) {
                double mx = -INFINITY, sum = 0;
                for (int64_t i = 0; i < mc.k; ++i) {
                    mx = std::max(mx, double(lv[i * mc.q + j]) * scale);
                }
                std::vector<double> p(size_t(mc.k));
                for (int64_t i = 0; i < mc.k; ++i) {
                    p[size_t(i)] = std::exp(double(lv[i * mc.q + j]) * scale - mx);
                    sum += p[size_t(i)];
                }
                for (int64_t e = 0; e < mc.E; ++e) {
                    double want = 0, mag = 0;
                    for (int64_t i = 0; i < mc.k; ++i) {
                        want += double(kv[i * mc.E + e]) * p[size_t(i)] / sum;
                        mag += std::abs(double(kv[i * mc.E + e]) * p[size_t(i)] / sum);
                    }
                    ASSERT_NEAR(out[j * mc.E + e], want, 1e-6 * mag + 1e-30) << "query " << j << ", row " << e;
                }
            }
        }
    }
}

// One token's stacked keys: the node against the RMS norm (epsilon 1e-6)
// concatenated before or after the earlier columns, and alone; at a width
// the norm's eight-value blocks divide and at one they do not, with values
// whose squares' sum the norm's fast form and its exact form would round
// apart (large and tiny values side by side).
TEST(Inkling2Nodes, MixStackIsTheNormBesideTheEarlierColumns) {
    for (int64_t E : { int64_t(1024), int64_t(157) }) {
        for (int64_t k : { int64_t(0), int64_t(1), int64_t(3) }) {
            for (bool first : { false, true }) {
                SCOPED_TRACE(std::to_string(E) + " values, " + std::to_string(k) + " earlier columns, x " +
                             (first ? "first" : "last"));
                Graph          g;
                dade_context * c = g.ctx;
                dade_tensor *  x = dade_reshape_2d(c, g.values(E, 1), E, 1);
                auto *         xv = static_cast<float *>(x->data);
                xv[3]             = 3.0e18f;
                xv[E - 2]         = 1.0e-20f;
                dade_tensor * prev  = k > 0 ? dade_reshape_2d(c, g.values(E, k), E, k) : nullptr;
                dade_tensor * n     = dade_rms_norm(c, x, 1e-6f);
                dade_tensor * chain = !prev ? n : first ? dade_concat(c, n, prev, 1) : dade_concat(c, prev, n, 1);
                dade_tensor * fused = inkling2_mix_stack(c, prev, x, first);
                ASSERT_EQ(fused->ne[0], E);
                ASSERT_EQ(fused->ne[1], k + 1);
                rodiv_test::expect_fused_bits(c, { { fused, chain } }, 1);
            }
        }
    }
}

// A step's residual sum stacked as mix keys: the node against the addition,
// the RMS norm of the sum and the two concatenations after the earlier
// columns (none, one or three), at a width the norm's blocks divide and at
// one they do not, with a large and a tiny value side by side. Catches the
// norm taken of one addend instead of the sum, a sum in the wrong column or
// the earlier columns shifted.
TEST(Inkling2Nodes, MixStackSumIsTheSumItsNormAndTheEarlierColumns) {
    for (int64_t E : { int64_t(1024), int64_t(157) }) {
        for (int64_t k : { int64_t(0), int64_t(1), int64_t(3) }) {
            SCOPED_TRACE(std::to_string(E) + " values, " + std::to_string(k) + " earlier columns");
            Graph          g;
            dade_context * c  = g.ctx;
            dade_tensor *  a  = dade_reshape_2d(c, g.values(E, 1), E, 1);
            dade_tensor *  b  = dade_reshape_2d(c, g.values(E, 1), E, 1);
            auto *         av = static_cast<float *>(a->data);
            av[3]             = 3.0e18f;
            av[E - 2]         = 1.0e-20f;
            dade_tensor * prev  = k > 0 ? dade_reshape_2d(c, g.values(E, k), E, k) : nullptr;
            dade_tensor * sum   = dade_add(c, a, b);
            dade_tensor * n     = dade_rms_norm(c, sum, 1e-6f);
            dade_tensor * chain = dade_concat(c, prev ? dade_concat(c, prev, n, 1) : n, sum, 1);
            dade_tensor * fused = inkling2_mix_stack_sum(c, prev, a, b);
            ASSERT_EQ(fused->ne[0], E);
            ASSERT_EQ(fused->ne[1], k + 2);
            rodiv_test::expect_fused_bits(c, { { fused, chain } }, 1);
        }
    }
}

// A single query's mix normed with its weight as one node, against the
// soft max, the transposed stack's product, the RMS norm and the product
// with the weight (which the executor runs as its fused norm), at widths
// 1024 and 157, 1 to 9 sources, two epsilons, on one and three threads.
// Catches the norm taken before the weighted sum, a wrong epsilon or the
// weight left out.
TEST(Inkling2Nodes, MixWeightedNormIsTheMixAndItsWeightedNorm) {
    struct Case {
        int64_t E, k;
        float   eps;
    };
    const Case  cases[] = { { 1024, 1, 1e-6f }, { 1024, 5, 1e-5f }, { 157, 9, 1e-6f }, { 157, 2, 1e-5f } };
    const float scale   = 1.0f / 32.0f;
    for (const Case & mc : cases) {
        for (int threads : { 1, 3 }) {
            SCOPED_TRACE(std::to_string(mc.E) + " x " + std::to_string(mc.k) + " sources, eps " +
                         std::to_string(mc.eps) + ", " + std::to_string(threads) + " threads");
            Graph          g;
            dade_context * c    = g.ctx;
            dade_tensor *  keys = dade_reshape_2d(c, g.values(mc.E, mc.k), mc.E, mc.k);
            dade_tensor *  lg   = dade_reshape_2d(c, g.values(1, mc.k), 1, mc.k);
            dade_tensor *  w    = dade_reshape_1d(c, g.values(mc.E, 1), mc.E);
            dade_tensor *  sm   = dade_soft_max_ext(c, dade_reshape_2d(c, lg, mc.k, 1), nullptr, scale, 0.0f);
            dade_tensor *  mix  = dade_mul_mat(c, dade_cont(c, dade_transpose(c, keys)), sm);
            dade_tensor *  chain = dade_mul(c, dade_rms_norm(c, mix, mc.eps), w);
            dade_tensor *  fused = inkling2_mix_weighted_norm(c, keys, lg, scale, w, mc.eps);
            ASSERT_EQ(fused->ne[0], mc.E);
            ASSERT_EQ(fused->ne[1], 1);
            rodiv_test::expect_fused_bits(c, { { fused, chain } }, threads);
        }
    }
}

// A token's three attention inputs normed by one node, against three RMS
// norms each multiplied by its weight (which the executor runs as its
// fused norm): the inputs as columns of one mix result and as separate
// rows, the three weights distinct and one weight thrice (a window layer's
// norm), at a width the norm's blocks divide and at one they do not, with
// a large and a tiny value side by side. Catches a column normed with
// another's weight or factor, a wrong epsilon or the columns swapped.
TEST(Inkling2Nodes, WeightedNormsAreTheThreeNormsAndTheirWeights) {
    for (int64_t E : { int64_t(1024), int64_t(157) }) {
        for (bool columns : { true, false }) {
            for (bool one_weight : { false, true }) {
                SCOPED_TRACE(std::to_string(E) + " values, " + (columns ? "columns" : "rows") +
                             (one_weight ? ", one weight" : ", three weights"));
                Graph          g;
                dade_context * c = g.ctx;
                dade_tensor *  x[3];
                dade_tensor *  t = dade_reshape_2d(c, g.values(E, 3), E, 3);
                for (int j = 0; j < 3; ++j) {
                    x[j] = columns ? dade_view_2d(c, t, E, 1, t->nb[1], size_t(j) * t->nb[1])
                                   : dade_reshape_2d(c, g.values(E, 1), E, 1);
                    auto * xv = static_cast<float *>(x[j]->data);
                    xv[3 + j] = 3.0e18f;
                    xv[E - 2] = 1.0e-20f;
                }
                dade_tensor * w[3];
                for (int j = 0; j < 3; ++j) {
                    w[j] = one_weight && j > 0 ? w[0] : dade_reshape_1d(c, g.values(E, 1), E);
                }
                const float   eps   = 1e-5f;
                dade_tensor * fused = inkling2_weighted_norms(c, x[0], x[1], x[2], w[0], w[1], w[2], eps);
                ASSERT_EQ(fused->ne[0], E);
                ASSERT_EQ(fused->ne[1], 3);
                rodiv_test::FusedPairs pairs;
                for (int j = 0; j < 3; ++j) {
                    dade_tensor * chain = dade_mul(c, dade_rms_norm(c, x[j], eps), w[j]);
                    pairs.push_back({ dade_view_2d(c, fused, E, 1, fused->nb[1], size_t(j) * fused->nb[1]), chain });
                }
                rodiv_test::expect_fused_bits(c, pairs, 1);
            }
        }
    }
}

// A later-pass layer's gate inputs for one token against the chain of the
// other path: the norms of the block mix's columns and of the messages,
// and each gate's concatenation of its two normalised inputs (the window
// layers' single column serving all three gates), then message 3's norm.
TEST(Inkling2Nodes, ControlInputsAreTheNormsConcatenated) {
    constexpr int64_t E = 160;
    for (int64_t n : { int64_t(1), int64_t(3) }) {
        SCOPED_TRACE(std::to_string(n) + " mix columns");
        Graph          g;
        dade_context * c  = g.ctx;
        dade_tensor *  t  = dade_reshape_2d(c, g.values(E, n), E, n);
        dade_tensor *  m  = dade_reshape_2d(c, g.values(E, 4), E, 4);
        dade_tensor *  tn = dade_rms_norm(c, t, 1e-6f);
        dade_tensor *  mn = dade_rms_norm(c, m, 1e-6f);
        auto col = [&](dade_tensor * x, int64_t j) { return dade_view_2d(c, x, E, 1, x->nb[1], size_t(j) * x->nb[1]); };
        dade_tensor * chain = nullptr;
        for (int64_t j = 0; j < 3; ++j) {
            dade_tensor * zin = dade_concat(c, col(tn, n == 1 ? 0 : j), col(mn, j), 0);
            chain             = chain ? dade_concat(c, chain, zin, 0) : zin;
        }
        chain               = dade_concat(c, chain, col(mn, 3), 0);
        dade_tensor * fused = inkling2_control_inputs(c, t, m);
        ASSERT_EQ(fused->ne[0], E);
        ASSERT_EQ(fused->ne[1], 7);
        rodiv_test::expect_fused_bits(c, { { dade_reshape_2d(c, fused, 7 * E, 1), chain } }, 1);
    }
}

// One token's attention rows as one node against the chain the graph
// builds otherwise: the clip nodes of the query (unit bound), the key
// (bounded and scaled) and the relative rows (unit or scaled), the value's
// RMS norm, packed one after the other; weights in f32 and in half
// precision, with and without a log scale, on one and three threads (the
// node takes one task).
TEST(Inkling2Nodes, AttentionRowsAreTheirClipsAndNorm) {
    constexpr int64_t D = 64, H = 16, Hkv = 4, R = 8;
    const inkling2_row_bounds bounds{ 6.5f, 2.25f, 1e-5f };
    for (int threads : { 1, 3 }) {
        for (bool half : { false, true }) {
            for (bool scaled : { false, true }) {
                for (bool rel_unit : { false, true }) {
                    SCOPED_TRACE(std::to_string(threads) + " threads" + (half ? ", f16 weights" : "") +
                                 (scaled ? ", log scale" : "") + (rel_unit ? ", unit relative rows" : ""));
                    Graph          g;
                    dade_context * c  = g.ctx;
                    dade_tensor *  q  = g.values(D, H, 1), * k = g.values(D, Hkv, 1), * v = g.values(D, Hkv, 1);
                    dade_tensor *  r  = g.values(R, H, 1);
                    dade_tensor *  wq = dade_reshape_2d(c, g.values(D, H), D, H);
                    dade_tensor *  wr = dade_reshape_2d(c, g.values(R, H), R, H);
                    if (half) {
                        for (dade_tensor ** w : { &wq, &wr }) {
                            dade_tensor * h = dade_new_tensor_2d(c, DADE_TYPE_F16, (*w)->ne[0], (*w)->ne[1]);
                            for (int64_t i = 0; i < dade_nelements(h); ++i) {
                                static_cast<dade_fp16_t *>(h->data)[i] =
                                    dade_fp32_to_fp16(static_cast<const float *>((*w)->data)[i]);
                            }
                            *w = h;
                        }
                    }
                    dade_tensor * ls = nullptr;
                    if (scaled) {
                        ls                                = dade_new_tensor_3d(c, DADE_TYPE_F32, 1, 1, 1);
                        static_cast<float *>(ls->data)[0] = 1.37f;
                    }
                    auto flat = [&](dade_tensor * t) { return dade_reshape_1d(c, t, dade_nelements(t)); };
                    dade_tensor * chain = flat(inkling2_clip_rows(c, q, wq, bounds.qk_clip, 1.0f, ls));
                    chain = dade_concat(c, chain, flat(inkling2_clip_rows(c, k, nullptr, bounds.qk_clip,
                                                                          bounds.qk_clip, nullptr)), 0);
                    chain = dade_concat(c, chain, flat(dade_rms_norm(c, v, bounds.eps)), 0);
                    chain = dade_concat(c, chain, flat(inkling2_clip_rows(c, r, wr, bounds.rel_clip,
                                                                          rel_unit ? 1.0f : bounds.rel_clip, ls)), 0);
                    dade_tensor * fused = inkling2_attn_rows(c, q, wq, k, v, r, wr, ls, &bounds, rel_unit);
                    ASSERT_EQ(fused->ne[0], D * H + 2 * D * Hkv + R * H);
                    rodiv_test::expect_fused_bits(c, { { fused, chain } }, threads);
                }
            }
        }
    }
}

}  // namespace test_models_inkling2_nodes
