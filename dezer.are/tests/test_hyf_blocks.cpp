// The Engram block and the latent expert block of "hy_v4_flash" computed on
// the CPU backend against plain double-precision loops written here from
// the blocks' definitions: row normalisation and head weighting, the key and
// value projection with its bias, the signed-root stream gate, the per-stream
// scale and the token step; the router over the model width with the routed
// experts in the latent width and the lift back, and the shared experts over
// the model width. A token whose heads all weigh 0 leaves its streams
// exactly as they were.
#include "hyf_engram_fixture.h"
#include "models/hy-v4-flash-blocks.h"
#include "rodiv_test_batch.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace {

using rodiv_test::BatchBuilder;

// A graph context over a stand-in model and a micro-batch of n tokens, with
// host tensors for the weights and the computation on the CPU backend.
struct BlockFixture : rodiv_test::CpuGraphFixture {
    // The graph parameters hold a pointer to this member, so the fixture has to stay in place for
    // as long as a context built from params is in use.
    hyf_test::flash_model model;
    // Seeded the same for each fixture, so a case draws the same data whichever cases ran before
    // it.
    std::mt19937          rng{7};

    // The base is constructed before model exists, so the pointer to it is set in the body and not
    // passed up.
    explicit BlockFixture(int n_tok) : CpuGraphFixture(n_tok, 8192, 32 * 1024 * 1024) {
        model.hparams.n_layer_all = 1;
        params.model              = &model;
    }

    // Draws from [-gain, gain) and advances the shared generator: adding, dropping or moving a
    // call changes the data of each later call on the same fixture.
    std::vector<float> random(size_t n, float gain) {
        std::uniform_real_distribution<float> u(-gain, gain);
        std::vector<float>                    v(n);
        for (float & e : v) {
            e = u(rng);
        }
        return v;
    }
};

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double silu(double v) { return v * sigmoid(v); }

// x / sqrt(mean(x^2) + eps)
std::vector<double> rms(const std::vector<double> & x, double eps) {
    double s = 0;
    for (double v : x) {
        s += v * v;
    }
    // Scales x to a mean square of about 1: (3, 4) has mean square 12.5, so k is 0.283 and the
    // result (0.849, 1.131). With eps inside the root a row of zeros stays zero and is not divided
    // by zero.
    const double        k = 1.0 / std::sqrt(s / double(x.size()) + eps);
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = x[i] * k;
    }
    return out;
}
// Widens to double before squaring, so the reference adds no single-precision rounding to that of
// its inputs.
std::vector<double> rms(const float * x, size_t n, double eps) { return rms(std::vector<double>(x, x + n), eps); }

// ---------------------------------------------------------------------------
// Engram block
// ---------------------------------------------------------------------------

struct EngramData {
    int64_t            E, hc, D, H, T;
    // Flat arrays, the last index running fastest: x is [token][stream][element], rows
    // [token][head][i], w [token][head], and kv holds D * H inputs for each of its E * (hc + 1)
    // outputs. With E = 8 and hc = 2, element 3 of stream 1 of token 2 is x[(2 * 2 + 1) * 8 + 3] =
    // x[43].
    std::vector<float> x, rows, w, kv, kv_b, gate, lookup_norm, pre_gamma, hc_scale;
};

// out[t][s][e] in double, step by step as the block is defined.
std::vector<double> engram_reference(const EngramData & d) {
    const double        eps = 1.1920929e-7;
    std::vector<double> out(size_t(d.E * d.hc * d.T));
    for (int64_t t = 0; t < d.T; ++t) {
        std::vector<double> r(size_t(d.D * d.H));
        // Sum of the token's head weights; it decides at the end whether the token gets a delta at
        // all.
        double              wsum = 0;
        for (int64_t q = 0; q < d.H; ++q) {
            const float *       row = &d.rows[size_t((t * d.H + q) * d.D)];
            std::vector<double> n   = rms(row, size_t(d.D), eps);
            const double        wq  = d.w[size_t(t * d.H + q)];
            wsum += wq;
            for (int64_t i = 0; i < d.D; ++i) {
                // The head weight comes after the normalisation. Put on the raw row it would be
                // divided out again, and a head weighing 0 contributes D zeros here.
                r[size_t(q * d.D + i)] = n[size_t(i)] * d.lookup_norm[size_t(q * d.D + i)] * wq;
            }
        }
        // kv[c][e]: column c of the projection, c < hc the keys, c = hc the value
        std::vector<std::vector<double>> kv(size_t(d.hc + 1), std::vector<double>(size_t(d.E)));
        for (int64_t c = 0; c <= d.hc; ++c) {
            for (int64_t e = 0; e < d.E; ++e) {
                // Output index of the projection. With E = 8 and hc = 2 there are 24 outputs: 0 to
                // 7 are the key of stream 0, 8 to 15 that of stream 1, and 16 to 23 the value.
                const int64_t o = c * d.E + e;
                // The sum starts from the bias, so keys and value are in general not zero even
                // when each head weighs 0. That is why wsum has to switch the delta off
                // explicitly.
                double        s = d.kv_b[size_t(o)];
                for (int64_t i = 0; i < d.D * d.H; ++i) {
                    s += double(d.kv[size_t(o * d.D * d.H + i)]) * r[size_t(i)];
                }
                kv[size_t(c)][size_t(e)] = s;
            }
        }
        std::vector<double> v = rms(kv[size_t(d.hc)], eps);
        for (int64_t e = 0; e < d.E; ++e) {
            // Applied after the normalisation, so pre_gamma sets the size of each element of the
            // value; applied before, the normalisation would undo a common factor.
            v[size_t(e)] *= d.pre_gamma[size_t(e)];
        }
        for (int64_t s = 0; s < d.hc; ++s) {
            const float *       xs = &d.x[size_t((t * d.hc + s) * d.E)];
            // Just the copy used for the dot is normalised. The delta is added to the raw stream
            // xs.
            std::vector<double> nx = rms(xs, size_t(d.E), eps);
            std::vector<double> nk = rms(kv[size_t(s)], eps);
            double              dot = 0;
            for (int64_t e = 0; e < d.E; ++e) {
                dot += nx[size_t(e)] * nk[size_t(e)] * d.gate[size_t(s * d.E + e)];
            }
            // Two normalised vectors of E elements have a dot of at most about E, so with unit
            // gate weights this leaves at most about sqrt(E): 4 for E = 16.
            dot /= std::sqrt(double(d.E));
            const double sign = dot < 0 ? -1.0 : 1.0;
            // The root is taken of the magnitude and the sign put back: a dot of -4 gives
            // sigmoid(-2) = 0.119. The floor keeps the root at 0.001 or more, so a dot of 0,
            // counted as positive, gives 0.50025.
            const double gate = sigmoid(sign * std::sqrt(std::max(std::fabs(dot), 1e-6)));
            for (int64_t e = 0; e < d.E; ++e) {
                // hc_scale is added to the gate and does not multiply it, so an element can pass
                // with a closed gate, or be subtracted when the sum is negative.
                const double scale = gate + d.hc_scale[size_t(s * d.E + e)];
                // The weights in these tests are 0 or 1, so a sum of 0 means that no head of the
                // token counts; the delta is then exactly 0 whatever the bias produced.
                const double delta = wsum > 0 ? v[size_t(e)] * scale : 0.0;
                out[size_t((t * d.hc + s) * d.E + e)] = xs[e] + delta;
            }
        }
    }
    return out;
}

// The case table fills the fields by position, so a new field belongs at the end, with a default
// if the present rows are to stay as they are.
struct EngramCase {
    const char *       name;
    int64_t            E, hc, D, H;
    std::vector<float> w;  // H per token; the token count follows
    bool               f16_gate = false;
};

TEST(HyfEngramBlock, MatchesThePlainLoops) {
    // Each row has weights for three tokens. In the second case token 1 has four zeros, and in the
    // third token 2 has two; these reach the exact comparison at the end of the loop.
    const EngramCase cases[] = {
        { "two_streams_all_heads", 8, 2, 4, 2, { 1, 1, 1, 1, 1, 1 } },
        { "some_heads_off_one_token_none", 8, 2, 4, 4, { 1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0 } },
        { "one_stream", 16, 1, 8, 2, { 1, 1, 0, 1, 0, 0 } },
        { "three_streams_f16_gate", 8, 3, 4, 2, { 1, 1, 1, 0, 1, 1 }, true },
    };
    for (const auto & c : cases) {
        // The length of w must be a multiple of H: 12 weights over 4 heads make 3 tokens.
        const int64_t T = int64_t(c.w.size()) / c.H;
        BlockFixture  f{ int(T) };
        EngramData    d{ c.E, c.hc, c.D, c.H, T, {}, {}, c.w, {}, {}, {}, {}, {}, {} };
        d.x           = f.random(size_t(c.E * c.hc * T), 2.0f);
        d.rows        = f.random(size_t(c.D * c.H * T), 1.5f);
        d.kv          = f.random(size_t(c.D * c.H * c.E * (c.hc + 1)), 0.6f);
        d.kv_b        = f.random(size_t(c.E * (c.hc + 1)), 0.3f);
        d.gate        = f.random(size_t(c.E * c.hc), 1.5f);
        d.lookup_norm = f.random(size_t(c.D * c.H), 1.2f);
        d.pre_gamma   = f.random(size_t(c.E), 1.2f);
        d.hc_scale    = f.random(size_t(c.E * c.hc), 0.5f);
        if (c.f16_gate) {
            // the block converts a stored half-precision gate; the reference
            // reads the values it holds
            for (float & g : d.gate) {
                // Half precision keeps 11 significant bits, a relative error of up to about 5e-4.
                // Without this round trip the two sides would work from different gate weights,
                // and the tolerance below starts at 1e-4.
                g = dade_fp16_to_fp32(dade_fp32_to_fp16(g));
            }
        }

        llm_graph_context  g(f.params);
        hyf_engram_weights w;
        // The first size is the one that runs fastest, so each output owns D * H consecutive
        // inputs, as the reference indexes them.
        w.kv          = f.tensor(d.kv, c.D * c.H, c.E * (c.hc + 1));
        w.kv_b        = f.tensor(d.kv_b, c.E, c.hc + 1);
        w.lookup_norm = f.tensor(d.lookup_norm, c.D, c.H);
        w.pre_gamma   = f.tensor(d.pre_gamma, c.E);
        w.hc_scale    = f.tensor(d.hc_scale, c.E, c.hc);
        if (c.f16_gate) {
            w.gate = dade_new_tensor_2d(f.wctx, DADE_TYPE_F16, c.E, c.hc);
            auto * p = static_cast<dade_fp16_t *>(w.gate->data);
            for (size_t i = 0; i < d.gate.size(); ++i) {
                // Loses nothing: d.gate already holds values that came out of half precision.
                p[i] = dade_fp32_to_fp16(d.gate[i]);
            }
        } else {
            w.gate = f.tensor(d.gate, c.E, c.hc);
        }
        dade_tensor * x    = f.tensor(d.x, c.E, c.hc, T);
        dade_tensor * rows = f.tensor(d.rows, c.D, c.H, T);
        // The block takes the head weights as one flat list, the H weights of token 0 first, then
        // those of token 1.
        dade_tensor * wt   = dade_reshape_1d(f.wctx, f.tensor(d.w, c.H * T), c.H * T);
        dade_tensor * out  = hyf_build_engram(g, w, x, rows, wt, 3);
        // Asserted before the values are read: with another shape the flat index below would pair
        // unrelated elements or run past the end of want.
        ASSERT_EQ(out->ne[0], c.E);
        ASSERT_EQ(out->ne[1], c.hc);
        ASSERT_EQ(out->ne[2], T);

        const std::vector<float>  got  = f.compute(out);
        const std::vector<double> want = engram_reference(d);
        for (size_t i = 0; i < got.size(); ++i) {
            // The tolerance is absolute near zero and relative for large values: an expected 3 may
            // be off by 4e-4.
            EXPECT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << c.name << " i " << i;
        }
        // a token none of whose heads weighs anything keeps its streams bit for bit
        for (int64_t t = 0; t < T; ++t) {
            // In the second case token 1 owns weights 4 to 7, all 0, and its 2 streams of 8
            // elements are outputs 16 to 31.
            if (std::all_of(c.w.begin() + t * c.H, c.w.begin() + (t + 1) * c.H, [](float v) { return v == 0; })) {
                for (int64_t i = 0; i < c.E * c.hc; ++i) {
                    // Exact equality on purpose: a tiny delta left over from the bias would pass
                    // the tolerance above but fail here.
                    EXPECT_EQ(got[size_t(t * c.E * c.hc + i)], d.x[size_t(t * c.E * c.hc + i)]) << c.name << " t " << t;
                }
            }
        }
        // A count of exactly 1 catches a step that was renamed or dropped as well as one that is
        // built twice.
        for (const char * n : { "engram_rows_normed", "engram_kv", "engram_dot", "engram_gate", "engram_scale",
                                "engram_delta" }) {
            EXPECT_EQ(f.count(n), 1) << c.name << " " << n;
        }
    }
}

TEST(HyfEngramBlock, GateIsTheSignedRootOfTheDot) {
    // keys equal to the streams and one head: with gate weights of +1, -1
    // and 0 the streams' dots are +sqrt(n_embd), -sqrt(n_embd) and 0, so the
    // gates are sigmoid(+-n_embd^(1/4)) and sigmoid(sqrt(1e-6)) (0 counts as
    // positive, and |dot| is floored); a pre-gamma of 0 outside element 0
    // and a zero hc_scale leave delta = v0 x gate in element 0 alone.
    const int64_t E = 16, hc = 3, D = 4, H = 1, T = 1;
    BlockFixture  f(1);
    EngramData    d{ E, hc, D, H, T, {}, {}, { 1.0f }, {}, {}, {}, {}, {}, {} };
    d.x.assign(size_t(E * hc), 0.0f);
    d.kv_b.assign(size_t(E * (hc + 1)), 0.0f);
    for (int64_t s = 0; s < hc; ++s) {
        for (int64_t e = 0; e < E; ++e) {
            // Each stream is 1 to 16 and its key gets the same numbers through the bias, so their
            // normalised dot is E before the gate weights act.
            d.x[size_t(s * E + e)]    = float(e + 1);
            d.kv_b[size_t(s * E + e)] = float(e + 1);
        }
    }
    // the value column of the bias: (2, 0, 0, ...)
    d.kv_b[size_t(hc * E)] = 2.0f;
    d.rows                 = { 1, 2, 3, 4 };
    d.lookup_norm.assign(size_t(D), 1.0f);
    // A zero projection cuts the rows off from the result: keys and value are the bias alone, and
    // the numbers in rows do not matter.
    d.kv.assign(size_t(D * H * E * (hc + 1)), 0.0f);
    d.gate.assign(size_t(E * hc), 0.0f);
    // Stream 0 gets gate weights of +1 and stream 1 of -1; stream 2 keeps the zeros and so tests
    // the floor.
    std::fill(d.gate.begin(), d.gate.begin() + E, 1.0f);
    std::fill(d.gate.begin() + E, d.gate.begin() + 2 * E, -1.0f);
    d.pre_gamma.assign(size_t(E), 0.0f);
    d.pre_gamma[0] = 1.0f;
    d.hc_scale.assign(size_t(E * hc), 0.0f);

    llm_graph_context  g(f.params);
    hyf_engram_weights w;
    w.kv          = f.tensor(d.kv, D * H, E * (hc + 1));
    w.kv_b        = f.tensor(d.kv_b, E, hc + 1);
    w.gate        = f.tensor(d.gate, E, hc);
    w.lookup_norm = f.tensor(d.lookup_norm, D, H);
    w.pre_gamma   = f.tensor(d.pre_gamma, E);
    w.hc_scale    = f.tensor(d.hc_scale, E, hc);
    // The single head must weigh more than 0, or the whole delta would be switched off.
    dade_tensor * wt  = dade_reshape_1d(f.wctx, f.tensor(d.w, 1), 1);
    dade_tensor * out = hyf_build_engram(g, w, f.tensor(d.x, E, hc, T), f.tensor(d.rows, D, H, T), wt, 0);
    const std::vector<float> got = f.compute(out);
    // the value (2, 0, ...) normalises to (sqrt(E), 0, ...)
    const double v0   = std::sqrt(double(E));
    // The scaled dot is 16 / 4 = 4 in size, and its root is 2.
    const double root = std::pow(double(E), 0.25);
    // Element 0 of each stream was 1, so the difference is the delta. Here it is 4 x sigmoid(2) =
    // 3.523, for stream 1 it is 4 x sigmoid(-2) = 0.477, and for stream 2 about 2.001.
    EXPECT_NEAR(got[0] - 1.0, v0 * sigmoid(root), 1e-4);
    EXPECT_NEAR(got[size_t(E)] - 1.0, v0 * sigmoid(-root), 1e-4);
    EXPECT_NEAR(got[size_t(2 * E)] - 1.0, v0 * sigmoid(1e-3), 1e-4);
    for (int64_t s = 0; s < hc; ++s) {
        for (int64_t e = 1; e < E; ++e) {
            EXPECT_FLOAT_EQ(got[size_t(s * E + e)], float(e + 1)) << s << " " << e;
        }
    }
}

TEST(HyfEngramBlock, RowsOfAnotherShapeFailTheBuild) {
    BlockFixture       f(2);
    llm_graph_context  g(f.params);
    hyf_engram_weights w;
    // Of the weights just lookup_norm is filled in, for 2 heads of 4 values. The shape check
    // therefore has to come before the block works with the others.
    w.lookup_norm = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, 4, 2);
    dade_tensor * x = dade_new_tensor_3d(f.wctx, DADE_TYPE_F32, 8, 2, 2);
    dade_tensor * wt = dade_new_tensor_1d(f.wctx, DADE_TYPE_F32, 4);
    // Each shape is wrong in one size alone: the row width, then the head count, then the token
    // count. A check that forgot one of the three would let that shape through.
    for (dade_tensor * rows : { dade_new_tensor_3d(f.wctx, DADE_TYPE_F32, 5, 2, 2),
                                dade_new_tensor_3d(f.wctx, DADE_TYPE_F32, 4, 3, 2),
                                dade_new_tensor_3d(f.wctx, DADE_TYPE_F32, 4, 2, 3) }) {
        try {
            hyf_build_engram(g, w, x, rows, wt, 1);
            ADD_FAILURE() << "built with rows " << rows->ne[0] << "x" << rows->ne[1] << "x" << rows->ne[2];
        } catch (const rodiv_check_error & e) {
            // Looks for the text of the condition, so that a failure of some other check does not
            // count as a pass. Rewording the condition in the block means changing it here too.
            EXPECT_NE(std::string(e.what()).find("rows->ne[0] == head_dim && rows->ne[1] == n_cols && "
                                                 "rows->ne[2] == nt"),
                      std::string::npos)
                << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// Latent expert block
// ---------------------------------------------------------------------------

struct MoeCase {
    const char * name;
    bool         latent;  // routed down and up projections
    bool         bias;
    bool         norm_w;
    // Both 0 and 1 leave the weights unscaled.
    float        w_scale;
    // In the reference 1 is a softmax over the experts and 2 a sigmoid for each one.
    uint32_t     gating;
};

// The widths 8, 4, 6 and 5 all differ, so a projection built over the wrong one has another
// element count.
constexpr int64_t ME = 8, ML = 4, MF = 6, MX = 6, MK = 2, MS = 5, MT = 3;  // widths, experts, used, shared, tokens

struct MoeData {
    // up, gate and down hold one matrix per expert back to back; the names in _l are the latent
    // projections, those in _sh the shared experts.
    std::vector<float> x, router, bias, down_l, up_l, up, gate, down, up_sh, gate_sh, down_sh;
};

// w holds n_out rows of x.size() values, starting at index at. Expert 2 with L = 4 and MF = 6
// starts at 2 * 24 = 48.
std::vector<double> matvec(const std::vector<float> & w, const std::vector<double> & x, int64_t n_out, size_t at = 0) {
    std::vector<double> out(size_t(n_out), 0.0);
    for (int64_t o = 0; o < n_out; ++o) {
        for (size_t i = 0; i < x.size(); ++i) {
            out[size_t(o)] += double(w[at + size_t(o) * x.size() + i]) * x[i];
        }
    }
    return out;
}

std::vector<double> moe_reference(const MoeData & d, const MoeCase & c) {
    const int64_t       L = c.latent ? ML : ME;
    std::vector<double> out;
    for (int64_t t = 0; t < MT; ++t) {
        const std::vector<double> x(d.x.begin() + t * ME, d.x.begin() + (t + 1) * ME);
        // The router reads the token in the model width even when the experts work in the latent
        // one.
        const std::vector<double> logits = matvec(d.router, x, MX);
        // The static_cast is needed: probs(size_t(MX)) would declare a function with a parameter
        // called MX.
        std::vector<double>       probs(static_cast<size_t>(MX)), sel(static_cast<size_t>(MX));
        for (int64_t e = 0; e < MX; ++e) {
            const double l = logits[size_t(e)];
            probs[size_t(e)] = c.gating == 2 ? sigmoid(l) : l;
            // The bias counts for the choice of experts alone; the weights are later taken from
            // probs.
            sel[size_t(e)]   = probs[size_t(e)] + (c.bias ? d.bias[size_t(e)] : 0.0);
        }
        if (c.gating == 1) {
            // Subtracting the largest logit keeps exp at 1 or below and leaves the ratios
            // unchanged.
            const double mx = *std::max_element(logits.begin(), logits.end());
            double       z  = 0;
            for (double l : logits) {
                z += std::exp(l - mx);
            }
            for (int64_t e = 0; e < MX; ++e) {
                probs[size_t(e)] = std::exp(logits[size_t(e)] - mx) / z;
                // Computed again because the loop above built sel from the raw logits.
                sel[size_t(e)]   = probs[size_t(e)] + (c.bias ? d.bias[size_t(e)] : 0.0);
            }
        }
        std::vector<int> order(static_cast<size_t>(MX));
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return sel[size_t(a)] > sel[size_t(b)]; });
        std::vector<double> w;
        for (int k = 0; k < MK; ++k) {
            // With probs 0.9, 0.6, 0.5 and biases -0.5, 0, 0 the choice falls on experts 1 and 2,
            // and their weights are 0.6 and 0.5, without the bias.
            w.push_back(probs[size_t(order[size_t(k)])]);
        }
        if (c.norm_w) {
            // The floor keeps the division finite when the chosen weights are close to 0. Weights
            // 0.6 and 0.2 become 0.75 and 0.25.
            const double s = std::max(std::accumulate(w.begin(), w.end(), 0.0), 6.103515625e-5);
            for (double & v : w) {
                v /= s;
            }
        }
        if (c.w_scale != 0.0f && c.w_scale != 1.0f) {
            for (double & v : w) {
                v *= c.w_scale;
            }
        }
        const std::vector<double> xr = c.latent ? matvec(d.down_l, x, ML) : x;
        std::vector<double>       moe(size_t(L), 0.0);
        for (int k = 0; k < MK; ++k) {
            const size_t        e  = size_t(order[size_t(k)]);
            std::vector<double> up = matvec(d.up, xr, MF, e * size_t(MF * L));
            std::vector<double> gt = matvec(d.gate, xr, MF, e * size_t(MF * L));
            std::vector<double> act(static_cast<size_t>(MF));
            for (int64_t j = 0; j < MF; ++j) {
                act[size_t(j)] = silu(gt[size_t(j)]) * up[size_t(j)];
            }
            // down swaps inputs and outputs but has the same MF * L values per expert, so the
            // offset is the same as for up and gate.
            std::vector<double> dn = matvec(d.down, act, L, e * size_t(MF * L));
            for (int64_t i = 0; i < L; ++i) {
                moe[size_t(i)] += w[size_t(k)] * dn[size_t(i)];
            }
        }
        if (c.latent) {
            // The lift is applied once to the weighted sum, not to each expert's output.
            moe = matvec(d.up_l, moe, ME);
        }
        // The shared experts read the original token x, not its latent projection.
        std::vector<double> su = matvec(d.up_sh, x, MS), sg = matvec(d.gate_sh, x, MS);
        for (int64_t j = 0; j < MS; ++j) {
            su[size_t(j)] *= silu(sg[size_t(j)]);
        }
        const std::vector<double> sh = matvec(d.down_sh, su, ME);
        for (int64_t i = 0; i < ME; ++i) {
            out.push_back(moe[size_t(i)] + sh[size_t(i)]);
        }
    }
    return out;
}

TEST(HyfLatentMoe, MatchesThePlainLoops) {
    // The last row has no latent projections, so its experts work on all 8 values; the third is
    // the one with softmax, and it leaves the chosen weights unnormalised.
    const MoeCase cases[] = {
        { "latent_sigmoid_norm", true, false, true, 1.0f, 2 },
        { "latent_bias_scaled", true, true, true, 2.5f, 2 },
        { "latent_softmax", true, false, false, 1.0f, 1 },
        { "model_width_experts", false, true, true, 1.0f, 2 },
    };
    for (const auto & c : cases) {
        BlockFixture f{ int(MT) };
        // These are set before the context is constructed from f.params, so the block sees the
        // case's values however the context reads them.
        auto &       hp = f.model.hparams;
        hp.n_embd                = uint32_t(ME);
        hp.n_expert              = uint32_t(MX);
        hp.n_expert_used_arr[0]  = uint32_t(MK);
        hp.expert_weights_norm   = c.norm_w;
        hp.expert_weights_scale  = c.w_scale;
        hp.expert_gating_func    = c.gating;
        const int64_t L          = c.latent ? ML : ME;

        MoeData d;
        d.x       = f.random(size_t(ME * MT), 1.0f);
        d.router  = f.random(size_t(ME * MX), 2.0f);
        // Drawn in each case, used or not; c.bias and c.latent decide on both sides whether the
        // arrays take part.
        d.bias    = f.random(size_t(MX), 0.5f);
        d.down_l  = f.random(size_t(ME * ML), 0.8f);
        d.up_l    = f.random(size_t(ML * ME), 0.8f);
        d.up      = f.random(size_t(L * MF * MX), 0.6f);
        d.gate    = f.random(size_t(L * MF * MX), 0.6f);
        d.down    = f.random(size_t(MF * L * MX), 0.6f);
        d.up_sh   = f.random(size_t(ME * MS), 0.6f);
        d.gate_sh = f.random(size_t(ME * MS), 0.6f);
        d.down_sh = f.random(size_t(MS * ME), 0.6f);

        llm_graph_context g(f.params);
        rodiv_layer       l;
        l.ffn_gate_inp    = f.tensor(d.router, ME, MX);
        l.ffn_exp_probs_b = c.bias ? f.tensor(d.bias, MX) : nullptr;
        // The expert index comes last and so runs slowest, which matches the offset e * MF * L in
        // the reference.
        l.ffn_up_exps     = f.tensor(d.up, L, MF, MX);
        l.ffn_gate_exps   = f.tensor(d.gate, L, MF, MX);
        l.ffn_down_exps   = f.tensor(d.down, MF, L, MX);
        l.ffn_up_shexp    = f.tensor(d.up_sh, ME, MS);
        l.ffn_gate_shexp  = f.tensor(d.gate_sh, ME, MS);
        l.ffn_down_shexp  = f.tensor(d.down_sh, MS, ME);
        // Both projections are null together, and the expert tensors are then L = ME wide.
        dade_tensor * rd  = c.latent ? f.tensor(d.down_l, ME, ML) : nullptr;
        dade_tensor * ru  = c.latent ? f.tensor(d.up_l, ML, ME) : nullptr;
        dade_tensor * x   = dade_reshape_2d(f.wctx, f.tensor(d.x, ME, MT), ME, MT);
        dade_tensor * out = hyf_build_latent_moe(g, l, rd, ru, x, 0);
        ASSERT_EQ(out->ne[0], ME);
        ASSERT_EQ(out->ne[1], MT);

        const std::vector<float>  got  = f.compute(out);
        const std::vector<double> want = moe_reference(d, c);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << c.name << " i " << i;
        }
        // the router product is the block's own, not a second one inside the expert block
        EXPECT_EQ(f.count("ffn_moe_logits"), 1) << c.name;
        EXPECT_EQ(f.count("ffn_shexp"), 1) << c.name;
        EXPECT_GE(f.count("ffn_moe_out"), 1) << c.name;
    }
}

} // namespace
