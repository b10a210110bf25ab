// The expert feed-forward block computed on the CPU backend against a
// double-precision reference written here with plain loops: router product,
// the four gating functions, group-limited selection, selection bias, weight
// normalisation and scaling, the SwiGLU experts and the weighted sum. Also
// the names it gives (no scaling node for 0 or 1), weights that underflow,
// and the refusal of a per-layer expert count the output cannot hold.
#include "rodiv-graph-context.h"
#include "rodiv-moe-nodes.h"
#include "models/rodiv.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <set>

namespace test_rodiv_graph_moe {

using rodiv_test::BatchBuilder;

namespace {

// The embedding width and the feed-forward width differ, 8 against 6, so a transposed expert
// matrix shows up as a shape or value error. N_EXP equals N_EMBD, which makes the router matrix
// square: swapping its two axes keeps the shape and is caught by the values alone.
constexpr int N_EMBD = 8, N_FF = 6, N_EXP = 8, N_TOK = 3;

// One row of a case table. The rows are written as positional braces, so the order of the first
// eight fields is part of their meaning, and inserting a field among them shifts the existing
// rows. Later fields have defaults and are either left out or set by name after construction. The
// same row drives both the graph and reference().
struct MoeCase {
    const char *                  name;
    rodiv_expert_gating_func_type gating;
    // With one group the reference does no grouping at all and n_group_used is not read, so 0 is
    // acceptable there. With more groups, N_EXP must divide evenly by n_groups, and a group must
    // hold at least two experts because its score is the sum of its two best.
    int                           n_groups;
    int                           n_group_used;
    bool                          bias;
    bool                          norm_w;
    float                         w_scale;
    int                           n_used;
    float                         router_gain = 1.0f;
    llm_ffn_op_type               act         = LLM_FFN_SILU;
    // situ_beta is a divisor in both situ forms and must not be 0. situ_lb has two meanings for
    // its zero: LLM_FFN_SITU then leaves the up value linear, while LLM_FFN_SITU_UNIT divides by
    // it and needs it above 0.
    float                         situ_beta   = 1.0f;
    float                         situ_lb     = 0.0f;
    float                         limit       = 0.0f;  // expert SwiGLU limit of layer 0
    llm_arch                      arch        = LLM_ARCH_UNKNOWN;
    // Added to the weight sum when above 0; at 0 the sum gets a lower floor instead. For
    // LLM_ARCH_DEEPSEEK41 the reference does not look at this value, because that architecture
    // brings its own tiny epsilon.
    float                         wsum_eps    = 0.0f;
};

// SwiGLU with a limit: either the single clamped node (gate capped at the
// limit before silu) or silu capped after it; up is clamped to +-limit in both.
double swiglu_limited_ref(double g, double u, double limit, bool fused) {
    const auto silu = [](double v) { return v / (1 + std::exp(-v)); };
    const double uc = std::clamp(u, -limit, limit);
    // The two forms differ once the gate passes the limit. With g = 3, u = 5 and limit 2 the up
    // value becomes 2 in both; the fused form gives silu(2) x 2 = 3.52, the split form caps
    // silu(3) = 2.86 to 2 and gives 4.
    return fused ? silu(std::min(g, limit)) * uc : std::min(silu(g), limit) * uc;
}

// The gated expert activations, in double.
double act_ref(const MoeCase & c, double g, double u) {
    const auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    switch (c.act) {
        case LLM_FFN_SWIGLU_OAI_MOE: {
            // The gate is capped from above alone, since a large negative gate is already driven
            // to zero by the sigmoid, while the up value is cut on both sides. For g = 10 and u =
            // -9 this gives x = 7 and y = -7, so the result is close to 7 x (-7 + 1) = -42.
            const double x = std::min(g, 7.0), y = std::clamp(u, -7.0, 7.0);
            return x * sig(1.702 * x) * (y + 1);
        }
        case LLM_FFN_SITU: {
            const double b = c.situ_beta, l = c.situ_lb;
            // The test on l comes before the division, so l = 0 selects the linear up value and
            // does not divide by zero. With l above 0 both tanh factors are bounded: for b = 0.5
            // and l = 1.5 the result stays within 0.75 in magnitude.
            return b * std::tanh(g / b) * sig(g) * (l > 0 ? l * std::tanh(u / l) : u);
        }
        // The same shape without the two outer factors, so the result stays within 1 in magnitude.
        // There is no linear fallback here, hence situ_lb must be positive.
        case LLM_FFN_SITU_UNIT: return std::tanh(g / c.situ_beta) * sig(g) * std::tanh(u / c.situ_lb);
        default:
            if (c.limit > 0) {
                // A limit above 0 switches the plain SwiGLU to a limited one, and the architecture
                // decides which of the two forms is expected. Without a limit the case falls
                // through to silu(g) x u.
                return swiglu_limited_ref(g, u, c.limit, c.arch == LLM_ARCH_DEEPSEEK4);
            }
            return g * sig(g) * u;
    }
}

// Weights and inputs in plain arrays, copied into tensors for the graph.
struct MoeData {
    // The arrays are laid out so that a flat copy fills the tensors. Tokens and router rows are
    // N_EMBD values long; up and gate are indexed [expert][ff][embd] and down [expert][embd][ff],
    // last index fastest. reference() and the tests that index these arrays directly rely on this
    // order.
    std::vector<float> x, gate_inp, bias, up, gate, down;

    // One generator feeds the arrays in a fixed order, so a seed fixes them together. Reordering
    // the fills, or adding one before the end, changes the numbers behind it and with them the
    // routing of the tests that need a seed to show a particular effect, such as an odd router id.
    explicit MoeData(uint32_t seed, float router_gain) {
        std::mt19937                          rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        auto fill = [&](std::vector<float> & v, size_t n, float g) {
            v.resize(n);
            for (auto & e : v) {
                e = g * u(rng);
            }
        };
        fill(x, N_EMBD * N_TOK, 1.0f);
        // With inputs within 1 and eight products per logit, a router gain of 3 keeps logits
        // within 24 in magnitude, and a gain of 1 within 8.
        fill(gate_inp, N_EMBD * N_EXP, router_gain);
        // The bias is drawn even when a case does not use it. That keeps up, gate and down the
        // same for a given seed, with or without bias.
        fill(bias, N_EXP, 0.5f);
        fill(up, N_EMBD * N_FF * N_EXP, 0.5f);
        fill(gate, N_EMBD * N_FF * N_EXP, 0.5f);
        fill(down, N_FF * N_EMBD * N_EXP, 0.5f);
    }
};

// out[t][i], in double, following the block's definition.
// With `ids` ([N_TOK][n_used]) the experts run are those ids while the
// weights stay the router's; `chosen_out` receives the router's choice.
std::vector<double> reference(const MoeData & d, const MoeCase & c, const std::vector<int32_t> * ids = nullptr,
                              std::vector<int32_t> * chosen_out = nullptr) {
    // Starts at zero because the experts of a token add their outputs into it one after another.
    // The tokens are independent of each other, so the loop body holds the whole block for one
    // token: logits, probabilities, selection, weights, experts.
    std::vector<double> out(N_EMBD * N_TOK, 0.0);
    for (int t = 0; t < N_TOK; ++t) {
        std::vector<double> logits(N_EXP), probs(N_EXP);
        for (int e = 0; e < N_EXP; ++e) {
            double s = 0;
            for (int j = 0; j < N_EMBD; ++j) {
                // The cast on the first factor makes the product, and therefore the sum, run in
                // double; without it the reference would carry the single-precision rounding that
                // it is meant to measure.
                s += double(d.gate_inp[e * N_EMBD + j]) * d.x[t * N_EMBD + j];
            }
            logits[size_t(e)] = s;
        }
        // Subtracting the largest logit before exp changes neither softmax result nor order, but
        // makes the largest term exp(0) = 1. So z is at least 1 and no term can overflow.
        const double mx = *std::max_element(logits.begin(), logits.end());
        double       z  = 0;
        for (double l : logits) {
            z += std::exp(l - mx);
        }
        for (int e = 0; e < N_EXP; ++e) {
            const double l = logits[size_t(e)];
            switch (c.gating) {
                case RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX:      probs[size_t(e)] = std::exp(l - mx) / z; break;
                case RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID:      probs[size_t(e)] = 1 / (1 + std::exp(-l)); break;
                // Square root of softplus. A logit of 0 gives sqrt(ln 2) = 0.833, and unlike the
                // softmax the values of the experts do not sum to 1.
                case RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS: probs[size_t(e)] = std::sqrt(std::log1p(std::exp(l))); break;
                // Reached by the weight-softmax gating, which selects on raw logits. Its softmax
                // comes later and runs over the chosen experts alone.
                default:                                         probs[size_t(e)] = l; break;
            }
        }
        // Selection scores are a copy, kept apart from the probabilities. The bias and the group
        // mask below change which experts run, while the weights are still read from probs and
        // stay free of both.
        std::vector<double> sel = probs;
        if (c.bias) {
            for (int e = 0; e < N_EXP; ++e) {
                sel[size_t(e)] += d.bias[size_t(e)];
            }
        }
        // These two architectures replace the scores, which discards a bias added just above. One
        // ranks by the logits, the other by their sigmoid; since the sigmoid is increasing, both
        // give the order of the logits.
        if (c.arch == LLM_ARCH_RODIV4) {
            sel = logits;
        } else if (c.arch == LLM_ARCH_GROVEMOE) {
            for (int e = 0; e < N_EXP; ++e) {
                sel[size_t(e)] = 1 / (1 + std::exp(-logits[size_t(e)]));
            }
        }
        if (c.n_groups > 1) {
            const int           per = N_EXP / c.n_groups;
            std::vector<double> gscore(size_t(c.n_groups));
            for (int g = 0; g < c.n_groups; ++g) {
                // A group is a run of consecutive experts. With 8 experts in 2 groups, per is 4
                // and group 1 covers experts 4 to 7, which is also what e / per yields in the mask
                // below.
                std::vector<double> v(sel.begin() + g * per, sel.begin() + (g + 1) * per);
                // Sorting through reverse iterators leaves the largest scores first, so the next
                // line adds the two best of the group. The sort works on a copy; sel keeps its
                // expert order.
                std::sort(v.rbegin(), v.rend());
                gscore[size_t(g)] = v[0] + v[1];
            }
            std::vector<int> order(size_t(c.n_groups));
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [&](int a, int b) { return gscore[size_t(a)] > gscore[size_t(b)]; });
            std::set<int> keep(order.begin(), order.begin() + c.n_group_used);
            for (int e = 0; e < N_EXP; ++e) {
                if (!keep.count(e / per)) {
                    // Minus infinity ranks the experts of dropped groups behind the others without
                    // removing them. The kept groups must therefore hold at least n_used experts:
                    // one kept group of 4 covers the 2 used here.
                    sel[size_t(e)] = -INFINITY;
                }
            }
        }
        std::vector<int> order(N_EXP);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return sel[size_t(a)] > sel[size_t(b)]; });
        std::vector<int>    chosen(order.begin(), order.begin() + c.n_used);
        std::vector<double> w;
        for (int e : chosen) {
            // The weight comes from probs and not from sel, so an expert picked thanks to its bias
            // still contributes with its unbiased probability. The order of w follows the order of
            // chosen, and the later steps pair them by position.
            w.push_back(probs[size_t(e)]);
        }
        // Softmax over the chosen logits alone. Chosen logits of 1 and 0 give weights 0.731 and
        // 0.269 whatever the other six experts scored, and the weights sum to 1 without a further
        // normalisation.
        if (c.gating == RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT) {
            const double m = *std::max_element(w.begin(), w.end());
            double       s = 0;
            for (double & v : w) {
                v = std::exp(v - m);
                s += v;
            }
            for (double & v : w) {
                v /= s;
            }
        }
        if (c.norm_w) {
            double s = std::accumulate(w.begin(), w.end(), 0.0);
            // Three ways to keep the divisor away from zero, tried in this order. The
            // architecture's own epsilon wins over a configured one, and the floor applies when
            // neither is present. If the weights have all underflowed to 0, each way gives 0 and
            // not NaN.
            if (c.arch == LLM_ARCH_DEEPSEEK41) {
                s += 1e-20;
            } else if (c.wsum_eps > 0) {
                // A configured epsilon is added even when the sum is large, so the weights no
                // longer sum to 1. Weights 0.6 and 0.3 with an epsilon of 0.5 become 0.429 and
                // 0.214.
                s += c.wsum_eps;
            } else {
                s = std::max(s, 6.103515625e-5);
            }
            for (double & v : w) {
                v /= s;
            }
        }
        // A scale of 0 means that no scale is set and acts like 1. Applying it literally would
        // turn the block's output into zeros.
        if (c.w_scale != 0.0f && c.w_scale != 1.0f) {
            for (double & v : w) {
                v *= c.w_scale;
            }
        }
        for (size_t k = 0; k < chosen.size(); ++k) {
            if (chosen_out) {
                // Ids are appended token after token, n_used per token, which is the same layout
                // as the ids argument, so a caller can compare the two vectors directly.
                chosen_out->push_back(chosen[k]);
            }
            // Replacement ids swap the expert but not the weight: slot k of the token still uses
            // w[k], the router's weight for its own choice. For token 1 with two used experts the
            // ids are read from positions 2 and 3.
            const int           e = ids ? (*ids)[size_t(t * c.n_used) + k] : chosen[k];
            // one architecture weights the expert's input instead of its output
            const bool          before = c.arch == LLM_ARCH_RODIV4;
            // Weighting the input is not the same as weighting the output, because the activation
            // is not linear: for the plain SwiGLU both gate and up shrink by w before they are
            // multiplied. One of the two factors is therefore held at 1.
            const double        in_w   = before ? w[k] : 1.0;
            const double        out_w  = before ? 1.0 : w[k];
            std::vector<double> act(N_FF);
            for (int f = 0; f < N_FF; ++f) {
                double u = 0, g = 0;
                for (int j = 0; j < N_EMBD; ++j) {
                    const size_t wi = size_t(e) * N_FF * N_EMBD + size_t(f) * N_EMBD + size_t(j);
                    u += double(d.up[wi]) * d.x[t * N_EMBD + j] * in_w;
                    g += double(d.gate[wi]) * d.x[t * N_EMBD + j] * in_w;
                }
                act[size_t(f)] = act_ref(c, g, u);
            }
            for (int i = 0; i < N_EMBD; ++i) {
                double s = 0;
                for (int f = 0; f < N_FF; ++f) {
                    // down is stored with the feed-forward index fastest, the opposite of up and
                    // gate, so the output row i of expert e starts at e x 48 + i x 6.
                    s += double(d.down[size_t(e) * N_EMBD * N_FF + size_t(i) * N_FF + size_t(f)]) * act[size_t(f)];
                }
                out[size_t(t * N_EMBD + i)] += out_w * s;
            }
        }
    }
    return out;
}

// A model with one expert layer, a micro-batch of N_TOK tokens, and the
// graph pieces needed to compute a block on the CPU.
struct MoeFixture : rodiv_test::CpuGraphFixture {
    // params.model points into this object. A copied or moved fixture would still point at the
    // model of the old one, so a fixture is made in place and outlives the graph contexts built
    // from its params.
    rodiv_model_rodiv model{rodiv_model_default_params()};

    MoeFixture(int n_used_layer, int n_groups, int n_group_used) : CpuGraphFixture(N_TOK, 4096, 16 * 1024 * 1024) {
        auto & hp       = model.hparams;
        hp.n_layer_all  = 1;
        hp.n_embd       = N_EMBD;
        hp.n_expert     = N_EXP;
        // This is the expert count of the layer in the model, separate from the count passed to
        // build_moe_ffn. Tests let the two disagree on purpose: 0 here gives no block at all, and
        // 3 against 2 slots is refused.
        hp.n_expert_used_arr[0] = uint32_t(n_used_layer);
        hp.n_expert_groups      = uint32_t(n_groups);
        hp.n_group_used         = uint32_t(n_group_used);
        params.model            = &model;
    }

    // With moe_ids the inputs are filled and the shared expert-id input is
    // read back before the computation may reuse its memory.
    std::vector<float> compute(dade_tensor * out, std::vector<int32_t> * moe_ids = nullptr) {
        // The hook runs inside the base fixture's compute, at a point where the input tensors can
        // be written. The ids are copied into the caller's vector there, since their memory may
        // hold other values once the graph has run.
        return CpuGraphFixture::compute(out, [&] {
            if (moe_ids) {
                res.set_inputs(&params.ubatch);
                EXPECT_EQ(res.t_moe_ids.size(), 1u);
                const dade_tensor * t = res.t_moe_ids.at(0);
                moe_ids->assign((const int32_t *) t->data, (const int32_t *) t->data + dade_nelements(t));
            }
        });
    }

    // Passes on what build_moe_ffn takes as arguments. The architecture, the activation betas, the
    // clamp limit and the weight-sum epsilon of a case are not among them: the graph reads those
    // from the model, so a test that uses them must also copy them into f.model, or graph and
    // reference describe different blocks.
    dade_tensor * build(const llm_graph_context & g, const MoeData & d, const MoeCase & c) {
        dade_tensor * x = dade_reshape_2d(g.ctx0, tensor(d.x, N_EMBD, N_TOK), N_EMBD, N_TOK);
        return g.build_moe_ffn(x, tensor(d.gate_inp, N_EMBD, N_EXP), tensor(d.up, N_EMBD, N_FF, N_EXP),
                               tensor(d.gate, N_EMBD, N_FF, N_EXP), tensor(d.down, N_FF, N_EMBD, N_EXP),
                               c.bias ? tensor(d.bias, N_EXP) : nullptr, N_EXP, c.n_used, c.act, c.norm_w,
                               c.w_scale, c.gating, 0);
    }
};

// Builds each case with three seeds and compares twice: the numbers against reference(), and the
// recorded node names against what the case should produce. The names matter because a needless
// scale or mask node could leave the numbers unchanged.
TEST(MoeFfn, MatchesTheReference) {
    // Fields in order: name, gating, groups, groups used, bias, normalise, scale, experts used.
    // Besides the gatings, the rows cover the edges of the optional steps: one group must give no
    // mask, and a scale of 0 must act like 1.
    const MoeCase cases[] = {
        {"softmax", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, false, 1.0f, 2},
        {"sigmoid_norm", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, 1, 0, false, true, 1.0f, 2},
        {"weight_softmax", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT, 1, 0, false, false, 1.0f, 2},
        {"sqrtsoftplus_scaled", RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS, 1, 0, false, true, 2.5f, 2},
        {"bias_selects", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, 1, 0, true, true, 1.0f, 2},
        {"groups_2_use_1", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 2, 1, false, false, 1.0f, 2},
        {"one_group_no_mask", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 1, false, false, 1.0f, 2},
        {"one_expert", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, false, 1.0f, 1},
        {"scale_zero_no_node", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, false, 0.0f, 2},
    };
    for (const auto & c : cases) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            // A new fixture per seed also gives an empty list of names, so the counts below belong
            // to one build.
            MoeFixture        f(c.n_used, c.n_groups, c.n_group_used);
            MoeData           d(seed, 3.0f);
            llm_graph_context g(f.params);
            dade_tensor *     out = f.build(g, d, c);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->ne[0], N_EMBD);
            EXPECT_EQ(out->ne[1], N_TOK);
            const std::vector<float>  got  = f.compute(out);
            const std::vector<double> want = reference(d, c);
            for (size_t i = 0; i < got.size(); ++i) {
                // The tolerance is absolute near zero and relative for large values: 2e-4 for an
                // expected 0, 2e-3 for an expected 9. The same form is used in the other block
                // comparisons.
                EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << c.name << " seed " << seed << " i " << i;
            }
            const bool scaled = std::count(f.names.begin(), f.names.end(), "ffn_moe_weights_scaled") > 0;
            // Covers both directions: the scaled case must have the node, and the cases with a
            // scale of 1 or 0 must not.
            EXPECT_EQ(scaled, c.w_scale != 0.0f && c.w_scale != 1.0f) << c.name;
            const bool masked = std::count(f.names.begin(), f.names.end(), "ffn_moe_probs_masked") > 0;
            EXPECT_EQ(masked, c.n_groups > 1) << c.name;
        }
    }
}

// Runs the expert block once per activation and checks which node produced it. Matching numbers
// alone would not show whether, for example, the single clamped node or the split chain was used,
// hence the expected node name in each case.
TEST(MoeFfn, ActivationsMatchTheReference) {
    // up/gate gains of 20 push values past the OAI limit of 7 so its clamps count
    struct ActCase {
        MoeCase     c;
        // Multiplies up and gate after they are drawn; down keeps its range. At 20 the weights
        // reach 10, so a gate value can reach 80 in magnitude over eight inputs, far past the
        // clamp of 7.
        float       gain;
        const char *node;
    };
    const auto mk = [](const char * n, llm_ffn_op_type a, float b, float lb) {
        MoeCase c  = {n, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, true, 1.0f, 2};
        c.act      = a;
        c.situ_beta = b;
        c.situ_lb   = lb;
        return c;
    };
    // The same limit of 2 is given to two architectures, one expected to build the split form and
    // one the fused form. Captures mk by reference, which is fine as both live in this test body.
    const auto limited = [&mk](const char * n, llm_arch arch) {
        MoeCase c = mk(n, LLM_FFN_SILU, 1, 0);
        c.limit   = 2.0f;
        c.arch    = arch;
        return c;
    };
    const ActCase cases[] = {
        {mk("oai", LLM_FFN_SWIGLU_OAI_MOE, 1, 0), 20.0f, "ffn_moe_swiglu_oai"},
        {limited("limit_split", LLM_ARCH_UNKNOWN), 6.0f, "ffn_moe_silu_clamped"},
        {limited("limit_fused", LLM_ARCH_DEEPSEEK4), 6.0f, "ffn_moe_swiglu_limited"},
        {mk("no_limit", LLM_FFN_SILU, 1, 0), 6.0f, "ffn_moe_swiglu"},
        // activations far above 1024 so the per-row half-precision scale is not 1
        {[&mk] { MoeCase c = mk("amax_scaled", LLM_FFN_SILU, 1, 0); c.arch = LLM_ARCH_FLINT; return c; }(), 40.0f,
         "ffn_moe_swiglu"},
        {mk("situ_linear", LLM_FFN_SITU, 2.0f, 0.0f), 4.0f, "ffn_moe_situ"},
        {mk("situ_tanh_up", LLM_FFN_SITU, 0.5f, 1.5f), 4.0f, "ffn_moe_situ"},
        {mk("situ_unit", LLM_FFN_SITU_UNIT, 0.5f, 0.75f), 4.0f, "ffn_moe_situ_unit"},
    };
    for (const auto & ac : cases) {
        MoeFixture f(2, 1, 0);
        // The betas, the limit and the architecture reach the graph through the model and reach
        // the reference through the case. Both must be set from the same values, and before the
        // context is built.
        f.model.hparams.situ_beta        = ac.c.situ_beta;
        f.model.hparams.situ_linear_beta = ac.c.situ_lb;
        f.model.hparams.swiglu_clamp_exp[0] = ac.c.limit;
        f.model.arch                        = ac.c.arch;
        MoeData d(5, 3.0f);
        for (auto * w : {&d.up, &d.gate}) {
            for (float & v : *w) {
                v *= ac.gain;
            }
        }
        llm_graph_context g(f.params);
        const auto        got  = f.compute(f.build(g, d, ac.c));
        const auto        want = reference(d, ac.c);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << ac.c.name << " i " << i;
        }
        EXPECT_EQ(std::count(f.names.begin(), f.names.end(), ac.node), 1) << ac.c.name;
    }
}

// One stored [n_embd, 2 F, n_expert] weight holds each expert's F gate rows
// and then its F up rows; the asymmetric activations tell the halves apart.
TEST(MoeFfn, MergedGateUpTakesTheGateRowsFirst) {
    // Uses the merged tensor with an asymmetric activation, bias, normalisation and a scale
    // together, so the merged path is checked along with the optional steps around it.
    MoeCase situ = {"merged_situ", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, 1, 0, true, true, 1.5f, 2};
    situ.act       = LLM_FFN_SITU;
    situ.situ_beta = 0.5f;
    situ.situ_lb   = 1.5f;
    const MoeCase cases[] = {
        situ,
        {"merged_silu", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, true, false, 1.0f, 2},
    };
    for (const auto & c : cases) {
        MoeFixture f(c.n_used, 1, 0);
        f.model.hparams.situ_beta        = c.situ_beta;
        f.model.hparams.situ_linear_beta = c.situ_lb;
        MoeData            d(7, 3.0f);
        std::vector<float> gu;
        // Builds the merged layout expert by expert: 48 gate values followed by 48 up values.
        // Expert e thus starts at 96 e and its up rows at 96 e + 48. Appending the whole gate
        // array and then the whole up array would give the right size with the wrong experts.
        for (int e = 0; e < N_EXP; ++e) {
            const size_t n = size_t(N_FF) * N_EMBD, at = size_t(e) * n;
            gu.insert(gu.end(), d.gate.begin() + long(at), d.gate.begin() + long(at + n));
            gu.insert(gu.end(), d.up.begin() + long(at), d.up.begin() + long(at + n));
        }
        llm_graph_context g(f.params);
        dade_tensor *     x   = dade_reshape_2d(g.ctx0, f.tensor(d.x, N_EMBD, N_TOK), N_EMBD, N_TOK);
        // The separate up and gate arguments are null and the merged tensor, with 12 rows per
        // expert, goes in last. The bias is passed without a condition because both cases set it.
        dade_tensor *     out = g.build_moe_ffn(x, f.tensor(d.gate_inp, N_EMBD, N_EXP), nullptr, nullptr,
                                                f.tensor(d.down, N_FF, N_EMBD, N_EXP), f.tensor(d.bias, N_EXP), N_EXP,
                                                c.n_used, c.act, c.norm_w, c.w_scale, c.gating, 0, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                f.tensor(gu, N_EMBD, 2 * N_FF, N_EXP));
        const auto got  = f.compute(out);
        const auto want = reference(d, c);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << c.name << " i " << i;
        }
    }
}

// Checks the two architectures that ignore the selection bias, one of which also weights the
// expert's input. The case keeps bias = true so that build() does hand the bias tensor over;
// reference() then discards it for these architectures.
TEST(MoeFfn, ArchitectureSelectionAndWeighting) {
    // the bias would change the choice if these architectures kept it
    const auto mk = [](const char * n, llm_arch arch, rodiv_expert_gating_func_type gating) {
        MoeCase c = {n, gating, 1, 0, true, true, 1.0f, 2};
        c.arch    = arch;
        return c;
    };
    const MoeCase cases[] = {
        mk("rodiv4", LLM_ARCH_RODIV4, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX),
        mk("grovemoe", LLM_ARCH_GROVEMOE, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX),
    };
    for (const auto & c : cases) {
        for (uint32_t seed : {4u, 9u}) {
            MoeFixture f(2, 1, 0);
            f.model.arch = c.arch;
            MoeData d(seed, 3.0f);
            // Stretches the bias to at most 2 in magnitude. Softmax and sigmoid values differ by
            // less than 1, so a bias that slipped into the scores would be able to override the
            // router.
            for (float & b : d.bias) {
                b *= 4.0f;
            }
            llm_graph_context g(f.params);
            const auto        got  = f.compute(f.build(g, d, c));
            const auto        want = reference(d, c);
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << c.name << " seed " << seed << " i " << i;
            }
            EXPECT_EQ(std::count(f.names.begin(), f.names.end(), "ffn_moe_weighted"), 1) << c.name;
        }
    }
}

// Chunk experts: a block over fewer experts than the model routes with the
// router's full width, runs expert id / n_group_experts, and weighs it with
// the probability found at that divided id (the ids are divided before the
// weights are gathered).
TEST(MoeFfn, ChunkExpertsDivideTheRoutersChoice) {
    // The router knows 8 experts but the block holds 4, so ids 0 to 7 map in pairs onto experts 0
    // to 3.
    constexpr int N_CHUNK = N_EXP / 2, N_USED = 2;
    for (uint32_t seed : {2u, 5u, 11u}) {
        MoeFixture f(N_USED, 1, 0);
        f.model.arch                    = LLM_ARCH_GROVEMOE;
        f.model.hparams.n_group_experts = 2;
        const MoeData d(seed, 3.0f);
        const size_t  per_exp = size_t(N_EMBD) * N_FF;
        // The block gets the first four experts' weights. The arrays store expert after expert, so
        // a prefix of per_exp x 4 values is exactly those four.
        const std::vector<float> up(d.up.begin(), d.up.begin() + long(per_exp * N_CHUNK));
        const std::vector<float> gate(d.gate.begin(), d.gate.begin() + long(per_exp * N_CHUNK));
        const std::vector<float> down(d.down.begin(), d.down.begin() + long(per_exp * N_CHUNK));

        llm_graph_context g(f.params);
        dade_tensor *     x   = dade_reshape_2d(g.ctx0, f.tensor(d.x, N_EMBD, N_TOK), N_EMBD, N_TOK);
        // The router tensor keeps its full width of 8 while the expert tensors and the expert
        // count say 4. That difference is what makes the block divide the chosen ids.
        dade_tensor *     out = g.build_moe_ffn(x, f.tensor(d.gate_inp, N_EMBD, N_EXP), f.tensor(up, N_EMBD, N_FF, N_CHUNK),
                                                f.tensor(gate, N_EMBD, N_FF, N_CHUNK), f.tensor(down, N_FF, N_EMBD, N_CHUNK),
                                                nullptr, N_CHUNK, N_USED, LLM_FFN_SILU, false, 1.0f,
                                                RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 0);
        const auto got = f.compute(out);

        std::vector<double> want(size_t(N_EMBD) * N_TOK, 0.0);
        std::set<int>       seen_shared;
        for (int t = 0; t < N_TOK; ++t) {
            std::vector<double> logit(N_EXP), prob(N_EXP);
            double              z = 0;
            for (int e = 0; e < N_EXP; ++e) {
                double s = 0;
                for (int j = 0; j < N_EMBD; ++j) {
                    s += double(d.gate_inp[size_t(e * N_EMBD + j)]) * d.x[size_t(t * N_EMBD + j)];
                }
                logit[size_t(e)] = s;
                // No maximum is subtracted here: the logits stay within 24 in magnitude, whose
                // exponential is far inside the range of a double.
                z += std::exp(s);
            }
            for (int e = 0; e < N_EXP; ++e) {
                prob[size_t(e)] = std::exp(logit[size_t(e)]) / z;
            }
            // selection by sigmoid of the logits, over all router experts
            std::vector<int> order(N_EXP);
            std::iota(order.begin(), order.end(), 0);
            // Sorting by logit gives the same order as sorting by its sigmoid, so the sigmoid
            // itself need not be computed.
            std::sort(order.begin(), order.end(), [&](int a, int b) { return logit[size_t(a)] > logit[size_t(b)]; });
            for (int k = 0; k < N_USED; ++k) {
                // If the router picks id 5, expert 2 runs and its weight is the probability at
                // index 2, not at 5. If it picks 4 and 5, expert 2 runs twice with that same
                // weight and both results are added.
                const int e = order[size_t(k)] / 2;
                seen_shared.insert(order[size_t(k)] % 2);
                const double w = prob[size_t(e)];
                for (int i = 0; i < N_EMBD; ++i) {
                    double s = 0;
                    for (int ff = 0; ff < N_FF; ++ff) {
                        double u = 0, gg = 0;
                        for (int j = 0; j < N_EMBD; ++j) {
                            const size_t wi = size_t(e) * per_exp + size_t(ff) * N_EMBD + size_t(j);
                            u += double(up[wi]) * d.x[size_t(t * N_EMBD + j)];
                            gg += double(gate[wi]) * d.x[size_t(t * N_EMBD + j)];
                        }
                        const double a = gg / (1 + std::exp(-gg)) * u;
                        s += double(down[size_t(e) * per_exp + size_t(i) * N_FF + size_t(ff)]) * a;
                    }
                    want[size_t(t * N_EMBD + i)] += w * s;
                }
            }
        }
        // Stops the test on a size mismatch, because the loop below indexes want by the size of
        // got.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << "seed " << seed << " i " << i;
        }
        // odd router ids occur, so the division is exercised
        EXPECT_TRUE(seen_shared.count(1)) << seed;
    }
}

TEST(MoeFfnDeath, ChunkExpertsWithoutGroupSize) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in a child process, so the abort it expects does not end the test program.
    // The model's group size is left unset while four experts meet a router of eight, the
    // combination that needs a divisor.
    EXPECT_DEATH(
        {
            MoeFixture f(2, 1, 0);
            f.model.arch = LLM_ARCH_GROVEMOE;
            const MoeData     d(1, 1.0f);
            llm_graph_context g(f.params);
            dade_tensor *     x = dade_reshape_2d(g.ctx0, f.tensor(d.x, N_EMBD, N_TOK), N_EMBD, N_TOK);
            const std::vector<float> w(size_t(N_EMBD) * N_FF * 4, 0.0f);
            g.build_moe_ffn(x, f.tensor(d.gate_inp, N_EMBD, N_EXP), f.tensor(w, N_EMBD, N_FF, 4),
                            f.tensor(w, N_EMBD, N_FF, 4), f.tensor(w, N_FF, N_EMBD, 4), nullptr, 4, 2, LLM_FFN_SILU,
                            false, 1.0f, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 0);
        },
        "chunk experts need experts_per_group > 0");
}

// With random routing the expert ids come from an input of the graph while the weights remain the
// router's. The test reads the ids that were actually filled in and hands them to reference(), so
// it does not depend on which ids were drawn.
TEST(MoeFfn, RandomRoutingRunsTheInputIdsWithTheRouterWeights) {
    const MoeCase c = {"random", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, true, 1.0f, 2};
    MoeFixture    f(2, 1, 0);
    f.params.cparams.moe_random_routing = true;
    const MoeData d(3, 3.0f);
    llm_graph_context g(f.params);
    std::vector<int32_t> ids;
    // compute() fills ids as a side effect, so it has to come before the reference is evaluated.
    // Two slots for three tokens give six ids, checked next because reference() indexes them
    // without a bounds check.
    const auto           got = f.compute(f.build(g, d, c), &ids);
    ASSERT_EQ(ids.size(), size_t(2 * N_TOK));
    std::vector<int32_t>       router;
    const auto                 want = reference(d, c, &ids, &router);
    EXPECT_NE(ids, router);  // otherwise the test would not show the swap
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << i;
    }
}

TEST(MoeFfn, RandomRoutingNeedsTheModelsExpertCount) {
    // a block over fewer experts than the model keeps the router's choice
    const MoeCase c = {"random", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, true, 1.0f, 2};
    MoeFixture    f(2, 1, 0);
    f.params.cparams.moe_random_routing = true;
    // The model now claims 16 experts while the block still has 8. The random ids are shared over
    // the model's expert count, so the block must fall back to the router, and no id input may
    // appear in the result.
    f.model.hparams.n_expert            = N_EXP * 2;
    const MoeData     d(3, 3.0f);
    llm_graph_context g(f.params);
    const auto        got = f.compute(f.build(g, d, c));
    EXPECT_TRUE(f.res.t_moe_ids.empty());
    const auto want = reference(d, c);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << i;
    }
}

// Checks each form of the weight sum with ordinary weights or with weights that are all zero.
// Sigmoid gating is used because, unlike softmax, it lets the weights of a token vanish together.
TEST(MoeFfn, WeightSumEpsilon) {
    struct Case {
        MoeCase c;
        bool    underflow;
    };
    const auto mk = [](const char * n, llm_arch arch, float eps) {
        MoeCase c  = {n, RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, 1, 0, false, true, 1.0f, 2};
        c.arch     = arch;
        c.wsum_eps = eps;
        return c;
    };
    // In the second row an epsilon of 0.5 is configured but must have no effect, since that
    // architecture uses its own tiny one; adding 0.5 would clearly shrink the output. The last two
    // rows make the sum itself 0 and leave the epsilon as the whole divisor.
    const Case cases[] = {
        {mk("eps_added", LLM_ARCH_UNKNOWN, 0.5f), false},
        {mk("deepseek41_tiny", LLM_ARCH_DEEPSEEK41, 0.5f), false},
        {mk("deepseek41_underflow", LLM_ARCH_DEEPSEEK41, 0.0f), true},
        {mk("eps_underflow", LLM_ARCH_UNKNOWN, 0.25f), true},
    };
    for (const auto & cs : cases) {
        MoeFixture f(2, 1, 0);
        f.model.arch                            = cs.c.arch;
        f.model.hparams.expert_weights_norm_eps = cs.c.wsum_eps;
        MoeData d(11, 3.0f);
        // Eight products of -100 x 1 give a logit of -800 for every expert. Its sigmoid is 0 in
        // single precision and in the reference too, where exp(800) overflows to infinity and 1 /
        // infinity is 0. The expected output is therefore 0.
        if (cs.underflow) {
            for (float & v : d.gate_inp) {
                v = -100.0f;
            }
            std::fill(d.x.begin(), d.x.end(), 1.0f);
        }
        llm_graph_context g(f.params);
        const auto        got  = f.compute(f.build(g, d, cs.c));
        const auto        want = reference(d, cs.c);
        for (size_t i = 0; i < got.size(); ++i) {
            // Stops at the first NaN with the case name, which points at a 0 / 0 in the weight sum
            // more clearly than a failed comparison would.
            ASSERT_FALSE(std::isnan(got[i])) << cs.c.name;
            EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << cs.c.name << " i " << i;
        }
    }
}

// The routing and weighted-sum nodes against the operator chains they
// replace: the same block built both ways gives the same bits, on one and
// on three threads, over the gatings, the selection bias, the three weight
// sums (clamped, plus eps, DeepSeek-4.1's tiny eps), scaling, one, four and
// every expert of eight, and a choice with ties (a router of zeros, where
// the sort's order of equal values decides). The nodes' graph has no sum,
// division or scaling node of its own, no weights node (the sum's node makes
// them) and, with a sigmoid gating, no sigmoid node (the routing nodes take
// the logits).
TEST(MoeFfn, RouteNodesGiveTheChainsBits) {
    const auto mk = [](const char * n, rodiv_expert_gating_func_type gating, bool bias, bool norm, float scale,
                       int used) { return MoeCase{ n, gating, 1, 0, bias, norm, scale, used }; };
    struct Case {
        MoeCase c;
        // Makes the logits equal, so each sigmoid is 0.5 and the choice rests on how equal values
        // are ordered. The three chosen weights then become 1/3 each.
        bool    zeros = false;  // every router logit 0
    };
    Case cases[] = {
        { mk("sigmoid_norm", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, false, true, 1.0f, 2) },
        { mk("sigmoid_bias_scaled", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, true, true, 2.5f, 4) },
        { mk("softmax_plain", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, false, false, 1.0f, 2) },
        { mk("softmax_scaled_only", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, false, false, 0.5f, 1) },
        { mk("sqrtsoftplus_all", RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS, true, true, 1.0f, N_EXP) },
        { mk("eps_added", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, false, true, 1.0f, 4) },
        { mk("deepseek41", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, true, true, 1.0f, 4) },
        { mk("ties", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, false, true, 1.0f, 3), true },
    };
    // These two lines address rows by position: 5 is eps_added and 6 is deepseek41. Inserting or
    // removing a row above them would put the epsilon and the architecture on the wrong case
    // without a compile error.
    cases[5].c.wsum_eps = 0.5f;
    cases[6].c.arch     = LLM_ARCH_DEEPSEEK41;
    for (const Case & cs : cases) {
        for (int threads : { 1, 3 }) {
            std::vector<float> out[2];
            int                sums[2] = {}, gating[2] = {};
            // Pass 0 builds the operator chain, pass 1 the combined nodes. The fixture and the
            // data are made anew from the same seed, so the switch below is the one difference
            // between the passes.
            for (int fused = 0; fused < 2; ++fused) {
                MoeFixture f(cs.c.n_used, 1, 0);
                f.n_threads                             = threads;
                f.model.arch                            = cs.c.arch;
                f.model.hparams.expert_weights_norm_eps = cs.c.wsum_eps;
                MoeData d(5, 3.0f);
                if (cs.zeros) {
                    std::fill(d.gate_inp.begin(), d.gate_inp.end(), 0.0f);
                }
                llm_graph_context g(f.params);
                // The switch belongs to the context and is read while the block is built, so it is
                // set between the two.
                g.moe_route_nodes = fused == 1;
                out[fused]        = f.compute(f.build(g, d, cs.c));
                // A case without normalisation has no sum node but still a weighted node, so
                // adding the two counts gives a number above 0 for every chain and lets one check
                // serve all the cases.
                sums[fused]       = f.count("ffn_moe_weights_sum") + f.count("ffn_moe_weighted");
                gating[fused]     = f.count("ffn_moe_probs") + f.count("ffn_moe_weights");
                if (fused == 0) {
                    // Only the chain is compared with the double reference. The nodes must equal
                    // the chain bit for bit, so they inherit the result of this check.
                    const std::vector<double> want = reference(d, cs.c);
                    for (size_t i = 0; i < want.size(); ++i) {
                        ASSERT_NEAR(out[0][i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << cs.c.name;
                    }
                }
            }
            ASSERT_EQ(out[0].size(), out[1].size());
            // Compares bytes and not values, which is stricter than ==: a sum taken in another
            // order, or 0 against -0, fails here.
            EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0)
                << cs.c.name << " on " << threads << " threads";
            EXPECT_GT(sums[0], 0) << cs.c.name;
            EXPECT_EQ(sums[1], 0) << cs.c.name;
            // the chain has both; the nodes keep a probabilities node only
            // for the gatings other than the sigmoid
            EXPECT_EQ(gating[0], 2) << cs.c.name;
            EXPECT_EQ(gating[1], cs.c.gating == RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID ? 0 : 1) << cs.c.name;
        }
    }
}

// The weighted sum with its routing weights at a model's width (four used
// experts of 1,024 values: split among the threads even for one token) on
// three threads against the same node on one (one task): its units never
// read another unit's output, so the split gives the same bits; and the
// one-task result against a plain loop over the same weights' formula.
TEST(MoeFfn, RoutedSumSplitsAToken) {
    // The width of 1024 matters: the small sizes used elsewhere in these tests would not exercise
    // a split of one token among threads. One token and three tokens are both tried.
    constexpr int64_t n = 1024, S = 4, E = 8;
    for (int64_t T : { int64_t(1), int64_t(3) }) {
        std::vector<float> out[2];
        std::mt19937       rng(5);
        std::uniform_real_distribution<float> d(-3.0f, 3.0f);
        std::vector<float>   ex(size_t(n * S * T)), sc(size_t(E * T));
        std::vector<int32_t> id(size_t(S * T));
        for (float & v : ex) {
            v = d(rng);
        }
        for (float & v : sc) {
            v = d(rng);
        }
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t j = 0; j < S; ++j) {
                // Steps of 3 modulo 8 give distinct experts within a token: token 0 uses 0, 3, 6,
                // 1 and token 1 uses 1, 4, 7, 2. The ids are neither sorted nor equal to the slot
                // number, so reading a score by slot and not by id would be noticed.
                id[size_t(t * S + j)] = int32_t((t + 3 * j) % E);
            }
        }
        for (int pass = 0; pass < 2; ++pass) {
            // The context supplies the tensors' memory itself, so their data can be filled right
            // after creation. 32 MiB is ample: the largest input here is 1024 x 4 x 3 floats, 48
            // KiB.
            dade_init_params ip  = { size_t(32) << 20, nullptr, false };
            dade_context *   ctx = dade_init(ip);
            dade_tensor *    e   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, n, S, T);
            dade_tensor *    s   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, E, T);
            dade_tensor *    ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, S, T);
            std::memcpy(e->data, ex.data(), ex.size() * sizeof(float));
            std::memcpy(s->data, sc.data(), sc.size() * sizeof(float));
            std::memcpy(ids->data, id.data(), id.size() * sizeof(int32_t));
            // Must agree with the plain loop below: sigmoid of the scores at the chosen ids,
            // division by their sum, then a factor of 2.5.
            dade_tensor * sum = moe_routed_sum(ctx, e, s, ids, true, moe_weight_norm::clamp, 0.0f, 2.5f, int(S));
            dade_cgraph * gf  = dade_new_graph(ctx);
            dade_build_forward_expand(gf, sum);
            ASSERT_EQ(dade_graph_compute_with_ctx(ctx, gf, pass == 0 ? 1 : 3), DADE_STATUS_SUCCESS);
            const float * p = static_cast<const float *>(sum->data);
            // The result lives in the context's memory, so it is copied out before the context is
            // freed.
            out[pass].assign(p, p + n * T);
            dade_free(ctx);
        }
        ASSERT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0) << T << " tokens";
        for (int64_t t = 0; t < T; ++t) {
            // The plain formula has no lower bound on the sum and needs none: scores within 3 give
            // sigmoids of at least 0.047, so four of them sum to at least 0.19, far above the
            // small bound that the clamped form applies.
            double w[S], total = 0;
            for (int64_t j = 0; j < S; ++j) {
                w[j] = 1.0 / (1.0 + std::exp(-double(sc[size_t(t * E + id[size_t(t * S + j)])])));
                total += w[j];
            }
            for (int64_t i = 0; i < n; ++i) {
                double want = 0;
                for (int64_t j = 0; j < S; ++j) {
                    want += double(ex[size_t((t * S + j) * n + i)]) * w[j] / total * 2.5;
                }
                ASSERT_NEAR(out[0][size_t(t * n + i)], want, 1e-5 * (1 + std::fabs(want))) << t << " " << i;
            }
        }
    }
}

// Two refusals during graph building. The situ activation multiplies a gate with an up value and
// cannot work without the gate; the unit form divides by the linear beta, which is left unset
// here.
TEST(MoeFfnDeath, SituNeedsGateAndUnitNeedsLinearBeta) {
    const MoeData d(1, 1.0f);
    const auto    situ_without_gate = [&d] {
        MoeFixture        f(2, 1, 0);
        llm_graph_context g(f.params);
        dade_tensor *     x = dade_reshape_2d(g.ctx0, f.tensor(d.x, N_EMBD, N_TOK), N_EMBD, N_TOK);
        g.build_moe_ffn(x, f.tensor(d.gate_inp, N_EMBD, N_EXP), f.tensor(d.up, N_EMBD, N_FF, N_EXP), nullptr,
                        f.tensor(d.down, N_FF, N_EMBD, N_EXP), nullptr, N_EXP, 2, LLM_FFN_SITU, false, 1.0f,
                        RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 0);
    };
    const auto unit_without_lb = [&d] {
        MoeFixture f(2, 1, 0);
        MoeCase    c = {"unit", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, false, 1.0f, 2};
        c.act        = LLM_FFN_SITU_UNIT;
        llm_graph_context g(f.params);
        f.build(g, d, c);
    };
    // The second argument is a pattern searched in the message of the child process, so naming the
    // failed condition is enough. It also makes sure that the abort is the intended one and not
    // another failure on the way.
    EXPECT_DEATH(situ_without_gate(), "has_gate");
    EXPECT_DEATH(unit_without_lb(), "lb > 0.0f");
}

// The default floor on the weight sum, checked without the reference: weights of 0 divided by the
// floor are 0, and 0 times a finite expert output is 0. The comparison is exact because no
// rounding is involved.
TEST(MoeFfn, UnderflowingWeightsGiveZero) {
    // sigmoid of very negative logits is 0 in single precision
    const MoeCase     c = {"underflow", RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, 1, 0, false, true, 1.0f, 2};
    MoeFixture        f(2, 1, 0);
    MoeData           d(7, 1.0f);
    for (float & v : d.gate_inp) {
        v = -100.0f;
    }
    for (int i = 0; i < N_EMBD * N_TOK; ++i) {
        d.x[size_t(i)] = 1.0f;
    }
    llm_graph_context g(f.params);
    const auto        got = f.compute(f.build(g, d, c));
    for (float v : got) {
        EXPECT_EQ(v, 0.0f);
    }
}

// The layer's count of 0 decides, although the call itself still asks for two experts. A caller
// must expect a null tensor for such a layer.
TEST(MoeFfn, NoExpertsGivesNull) {
    const MoeCase     c = {"none", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, false, 1.0f, 2};
    MoeFixture        f(0, 1, 0);
    MoeData           d(1, 1.0f);
    llm_graph_context g(f.params);
    EXPECT_EQ(f.build(g, d, c), nullptr);
}

// Three experts in the layer against two slots in the call. The refusal happens while building, so
// nothing is computed, and the message must name the layer and both counts.
TEST(MoeFfnDeath, LayerCountAboveTheOutputSlots) {
    rodiv_test::configure_death_tests();
    const MoeCase c = {"too_many", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, false, 1.0f, 2};
    EXPECT_DEATH(
        {
            MoeFixture        f(3, 1, 0);
            MoeData           d(1, 1.0f);
            llm_graph_context g(f.params);
            f.build(g, d, c);
        },
        "layer 0 uses 3 experts but the expert output has 2 slots");
}

}  // namespace

namespace {

// On-device sampling: row lists per sequence, one view per sampler slot,
// per-row outputs only from active slots.
TEST(BuildSampling, RowListsAndSlots) {
    rodiv_backend_init();
    rodiv_model_rodiv model{rodiv_model_default_params()};
    model.hparams.n_layer_all = 1;
    model.hparams.n_embd      = 4;

    BatchBuilder bb;
    // The first three entries ask for output and become rows 0, 1 and 2, owned by sequences 5, 3
    // and 5. The last entry, of sequence 3, gives no row. So sequence 5 has two rows and sequence
    // 3 has one, which leaves its second slot inactive.
    bb.tok(1, 0, {5}, true).tok(2, 0, {3}, true).tok(3, 1, {5}, true).tok(4, 1, {3});
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));

    std::vector<std::string>     log;
    rodiv_test::RecordingSampler s3("s3", &log), s5("s5", &log);
    std::vector<std::pair<std::string, size_t>> views;  // name, row
    for (auto * s : {&s3, &s5}) {
        s->apply_fn = [&views](dade_context * ctx, rodiv_sampler_data * d) {
            // Recovers the row from the view: its byte offset into the logits divided by the row
            // stride. With 6 floats per row the stride is 24 bytes, so an offset of 48 means row
            // 2.
            views.emplace_back(d->logits->name, d->logits->view_offs / d->logits->view_src->nb[1]);
            // The sampler delivers a sampled token and no probabilities, which explains the null
            // probabilities expected further down.
            d->sampled = dade_argmax(ctx, d->logits);
        };
    }

    llm_graph_result res(1024);
    llm_graph_params p;
    p.model                         = &model;
    p.ubatch                        = balloc.split_simple(8);
    p.n_outputs                     = 3;
    p.res                           = &res;
    // Two slots per sequence, so the graph holds four sampler applications whatever the number of
    // rows a sequence really has. A fixed number keeps the graph's shape the same from batch to
    // batch.
    p.cparams.n_outputs_max_per_seq = 2;
    p.samplers                      = {{3, &s3.smpl}, {5, &s5.smpl}};
    llm_graph_context g(p);

    // without logits nothing is added
    g.build_sampling();
    EXPECT_TRUE(res.inputs.empty());
    EXPECT_TRUE(log.empty());

    res.t_logits = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, 6, 3);
    g.build_sampling();
    ASSERT_EQ(res.inputs.size(), 1u);
    // Both samplers are reset before the first one is applied, and each is applied once per slot,
    // the inactive slot included.
    EXPECT_EQ(log, (std::vector<std::string>{"reset s3", "reset s5", "apply s3", "apply s3", "apply s5", "apply s5"}));
    // Slot by slot: sequence 3 has its row 1, then falls back to row 0 in the unused slot, and
    // sequence 5 has rows 0 and 2. The fallback view keeps the graph complete without a row of its
    // own.
    const std::vector<std::pair<std::string, size_t>> want = {
        {"logits_seq_3_0", 1}, {"logits_seq_3_1", 0}, {"logits_seq_5_0", 0}, {"logits_seq_5_1", 2}};
    EXPECT_EQ(views, want);
    ASSERT_EQ(res.t_sampled.size(), 3u);
    ASSERT_EQ(res.t_sampled_logits.size(), 3u);
    // Results are stored by output row and not by slot. Row 0 must hold the result of sequence 5,
    // although the inactive slot of sequence 3 also looked at row 0; if inactive slots were
    // stored, they could overwrite it.
    EXPECT_EQ(std::string(res.t_sampled_logits[1]->name), "logits_seq_3_0");
    EXPECT_EQ(std::string(res.t_sampled_logits[0]->name), "logits_seq_5_0");
    EXPECT_EQ(std::string(res.t_sampled_logits[2]->name), "logits_seq_5_1");
    for (auto * t : res.t_sampled) {
        EXPECT_NE(t, nullptr);
    }
    EXPECT_EQ(res.t_sampled_probs[0], nullptr);
    // Counts the inactive slot as well: 4 slots with 2 tensors each make 8, although just three
    // rows carry a result.
    EXPECT_EQ(res.t_sampler_outputs.size(), 8u);  // sampled and logits of four slots

    // no slots: the input is still added and the samplers reset
    llm_graph_result res0(1024);
    p.res                           = &res0;
    p.cparams.n_outputs_max_per_seq = 0;
    llm_graph_context g0(p);
    res0.t_logits = dade_new_tensor_2d(g0.ctx0, DADE_TYPE_F32, 6, 3);
    log.clear();
    g0.build_sampling();
    EXPECT_EQ(res0.inputs.size(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"reset s3", "reset s5"}));
}

}  // namespace

namespace {

// Projection, norm and dense block builders on the CPU against plain loops:
// fused Q/K/V with the three separate biases concatenated, separate Q/K/V
// with a LoRA pair of alpha 0 on Q, and an RMS-normalised SwiGLU block with
// an up scale tensor and a LoRA pair with alpha on the up projection.
struct Mat {
    // A matrix of `out` rows with `in` values each, the layout of a tensor of shape [in, out], so
    // t2 can copy it in one piece. A vector such as a bias or a norm weight is written as in = 1
    // and goes through t1.
    int64_t            in, out;
    std::vector<float> v;  // v[o * in + i]
    // Matrices are drawn from a shared generator, so the order of their declarations decides their
    // values.
    Mat(int64_t in_, int64_t out_, std::mt19937 & rng, float g = 0.5f) : in(in_), out(out_), v(size_t(in_ * out_)) {
        std::uniform_real_distribution<float> u(-g, g);
        for (auto & e : v) {
            e = u(rng);
        }
    }
    // Plain y = W x in double. The vector must have at least `in` values; its length is not
    // checked.
    std::vector<double> apply(const std::vector<double> & x) const {
        std::vector<double> y(size_t(out), 0.0);
        for (int64_t o = 0; o < out; ++o) {
            for (int64_t i = 0; i < in; ++i) {
                y[size_t(o)] += double(v[size_t(o * in + i)]) * x[size_t(i)];
            }
        }
        return y;
    }
};

// Builds four independent pieces in one graph, two projections plus a norm feeding a dense block,
// runs it once and then compares each piece with the formula. Reading intermediate tensors after
// the run is why they need the output mark below.
TEST(Builders, ProjectionsNormAndDenseBlockMatchTheReference) {
    constexpr int E = 8, T = 3, F = 12, R = 2;
    MoeFixture    f(2, 1, 0);
    // Must equal the 1e-5 written into the reference's norm further down.
    f.model.hparams.f_norm_rms_eps = 1e-5f;
    std::mt19937  rng(11);

    Mat wqkv(E, 3 * E, rng), bq(1, E, rng), bk(1, E, rng), bv(1, E, rng);
    Mat wq(E, E, rng), wk(E, E, rng), wv(E, E, rng), qa(E, R, rng), qb(R, E, rng);
    Mat norm_w(1, E, rng, 1.0f), up(E, F, rng), up_s(1, F, rng, 1.0f), gate(E, F, rng), down(F, E, rng);
    Mat ua(E, R, rng), ub(R, F, rng), x(E, T, rng, 1.0f);

    auto t2 = [&](const Mat & m) {
        dade_tensor * t = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, m.in, m.out);
        memcpy(t->data, m.v.data(), m.v.size() * sizeof(float));
        return t;
    };
    auto t1 = [&](const Mat & m) {
        dade_tensor * t = dade_new_tensor_1d(f.wctx, DADE_TYPE_F32, m.out);
        memcpy(t->data, m.v.data(), m.v.size() * sizeof(float));
        return t;
    };

    // Layer 0 has one fused matrix and a bias for each of Q, K and V. Layer 1 has separate
    // matrices and a bias on K alone, so a bias that leaked to Q or V would be seen.
    rodiv_layer l0, l1;
    l0.wqkv = t2(wqkv);
    l0.bq   = t1(bq);
    l0.bk   = t1(bk);
    l0.bv   = t1(bv);
    // The name links the weight to its LoRA pair: the adapters below are keyed by it. The weights
    // left unnamed take part without an adapter.
    l1.wq   = dade_set_name(t2(wq), "blk.1.attn_q.weight");
    l1.wk   = t2(wk);
    l1.wv   = t2(wv);
    l1.bk   = t1(bk);
    dade_tensor * up_t = dade_set_name(t2(up), "blk.0.ffn_up.weight");

    rodiv_adapter_lora lora_q, lora_up;
    lora_q.ab_map["blk.1.attn_q.weight"] = {t2(qa), t2(qb)};
    lora_up.alpha                        = 3.0f;
    lora_up.ab_map["blk.0.ffn_up.weight"] = {t2(ua), t2(ub)};
    // The strength given by the user is 0.5 for both. With an alpha, the factor is strength x
    // alpha / rank = 0.5 x 3 / 2 = 0.75; with an alpha of 0 it is the strength alone, 0.5. params
    // keeps a pointer to this list, so it has to live until the graph is built.
    rodiv_adapter_loras loras             = {{&lora_q, 0.5f}, {&lora_up, 0.5f}};
    f.params.loras                        = &loras;

    llm_graph_context g(f.params);
    dade_tensor *     xt   = t2(x);
    llm_graph_qkv     qkv0 = g.build_qkv(l0, xt, 4, 2, 2, 0);
    llm_graph_qkv     qkv1 = g.build_qkv(l1, xt, 4, 2, 2, 1);
    dade_tensor *     cur  = g.build_norm(xt, t1(norm_w), nullptr, LLM_NORM_RMS, 0);
    dade_tensor *     ffn  = g.build_ffn(cur, up_t, nullptr, t1(up_s), t2(gate), nullptr, nullptr, t2(down), nullptr,
                                         nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, 0);
    EXPECT_EQ(std::count(f.names.begin(), f.names.end(), "wqkv_b"), 1);

    // The projections are made contiguous, because the reader below takes dade_nelements floats in
    // a row from offset 0. That would give the wrong values for a view into the fused product.
    std::vector<dade_tensor *> outs = {dade_cont(g.ctx0, qkv0.q), dade_cont(g.ctx0, qkv0.k), dade_cont(g.ctx0, qkv0.v),
                                       dade_cont(g.ctx0, qkv1.q), dade_cont(g.ctx0, qkv1.k), dade_cont(g.ctx0, qkv1.v),
                                       ffn};
    // Marks the six projections as outputs, so that the allocator does not reuse their memory for
    // later nodes, and adds them to the graph. The last entry is left out, as it goes through
    // f.compute.
    for (size_t i = 0; i + 1 < outs.size(); ++i) {
        dade_set_output(outs[i]);
        dade_build_forward_expand(g.gf, outs[i]);
    }
    f.compute(ffn);
    auto got = [&](dade_tensor * t) {
        std::vector<float> r(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, r.data(), 0, r.size() * sizeof(float));
        return r;
    };

    for (int t = 0; t < T; ++t) {
        std::vector<double> xv(x.v.begin() + t * E, x.v.begin() + (t + 1) * E);
        // fused: rows 0..E-1 are Q, then K, then V, each plus its bias
        const auto fused = wqkv.apply(xv);
        const Mat * bias[3] = {&bq, &bk, &bv};
        for (int part = 0; part < 3; ++part) {
            const auto g0 = got(outs[size_t(part)]);
            for (int i = 0; i < E; ++i) {
                EXPECT_NEAR(g0[size_t(t * E + i)], fused[size_t(part * E + i)] + bias[part]->v[size_t(i)], 1e-5)
                    << "fused part " << part;
            }
        }
        // separate: Q with LoRA of alpha 0 (user scale only), K with bias
        const auto q_ref = wq.apply(xv);
        // The adapter's term is B (A x): down to rank 2, then back up to the full width.
        const auto q_lo  = qb.apply(qa.apply(xv));
        const auto k_ref = wk.apply(xv);
        const auto v_ref = wv.apply(xv);
        const auto gq = got(outs[3]), gk = got(outs[4]), gv = got(outs[5]);
        for (int i = 0; i < E; ++i) {
            EXPECT_NEAR(gq[size_t(t * E + i)], q_ref[size_t(i)] + 0.5 * q_lo[size_t(i)], 1e-5);
            EXPECT_NEAR(gk[size_t(t * E + i)], k_ref[size_t(i)] + bk.v[size_t(i)], 1e-5);
            EXPECT_NEAR(gv[size_t(t * E + i)], v_ref[size_t(i)], 1e-5);
        }
        // RMS norm, then SwiGLU with the up scale and LoRA scaled 0.5 x 3 / 2
        double ss = 0;
        for (double v : xv) {
            ss += v * v;
        }
        // The epsilon is inside the square root, added to the mean of the squares. Placing it
        // outside would give a different norm for small rows.
        const double        inv = 1.0 / std::sqrt(ss / E + 1e-5);
        std::vector<double> n(E);
        for (int i = 0; i < E; ++i) {
            n[size_t(i)] = xv[size_t(i)] * inv * norm_w.v[size_t(i)];
        }
        const auto u  = up.apply(n);
        const auto ul = ub.apply(ua.apply(n));
        const auto gt = gate.apply(n);
        std::vector<double> a(F);
        for (int j = 0; j < F; ++j) {
            // the scale tensor follows the product, LoRA term included
            const double uj = (u[size_t(j)] + 0.75 * ul[size_t(j)]) * up_s.v[size_t(j)];
            a[size_t(j)]    = gt[size_t(j)] / (1 + std::exp(-gt[size_t(j)])) * uj;
        }
        const auto out = down.apply(a);
        const auto gf_ = got(ffn);
        for (int i = 0; i < E; ++i) {
            EXPECT_NEAR(gf_[size_t(t * E + i)], out[size_t(i)], 1e-4 * (1 + std::fabs(out[size_t(i)])));
        }
    }
}

}  // namespace

namespace {

// The embedding input computed on the CPU: a mixed micro-batch (token, row,
// token) takes token-table rows for its token entries and the given row for
// the other; overrides replace the rows of chosen token entries.
struct EmbdCase {
    const char * name;
    std::function<void(BatchBuilder &)> build;
    // The remaining three values of a row count up by 1 from this one, in the token table as well
    // as in the given rows. A shifted or mixed-up column is therefore visible.
    std::vector<float> want;  // first value of each output row
    std::vector<int32_t> mixed_tokens;
    // The positions that the looked-up tokens take in the output. In token, row, token the tokens
    // 3 and 5 go to 0 and 2, and position 1 keeps the given row.
    std::vector<int64_t> mixed_slots;
    // For each entry, the row to pick from the looked-up rows followed by the override rows. With
    // four entries, an index from 0 to 3 keeps the entry's own row and 4 + k takes override k, so
    // {0, 4, 2, 5} replaces entries 1 and 3.
    std::vector<int32_t> override_index;
};

TEST(BuildInpEmbd, MixedAndOverrides) {
    // token table: row r holds 100 r, 100 r + 1, ...
    const EmbdCase cases[] = {
        {"token_row_token", [](BatchBuilder & b) { b.tok(3, 0, {0}).emb(7.f, 1, {0}).tok(5, 2, {0}); },
         {300, 7, 500}, {3, 5}, {0, 2}, {}},
        {"tokens_only", [](BatchBuilder & b) { b.tok(2, 0).tok(4, 1); }, {200, 400}, {2, 4}, {}, {}},
        {"rows_only", [](BatchBuilder & b) { b.emb(1.f, 0).emb(9.f, 1); }, {1, 9}, {}, {}, {}},
        {"overrides_3_and_1",
         [](BatchBuilder & b) { b.tok(1, 0).tok(2, 1).tok(3, 2).tok(4, 3).override_row(3, 50.f).override_row(1, 60.f); },
         // the split lists overrides in micro-batch order: entry 1, then 3
         {100, 60, 300, 50}, {1, 2, 3, 4}, {}, {0, 4, 2, 5}},
    };
    for (const auto & c : cases) {
        MoeFixture f(2, 1, 0);
        f.model.arch           = LLM_ARCH_RODIV;
        // The fixture starts with a width of 8; the table and the rows here are 4 wide, so the
        // model has to be changed before the context is built.
        f.model.hparams.n_embd = 4;
        BatchBuilder bb;
        c.build(bb);
        rodiv_vocab        vocab;
        rodiv_batch_allocr balloc(1, true);
        ASSERT_TRUE(balloc.init(bb.b, vocab, false)) << c.name;
        f.params.ubatch = balloc.split_simple(16);

        // Ten rows bound the token ids a case may use to 0 through 9.
        std::vector<float> table(4 * 10);
        for (int r = 0; r < 10; ++r) {
            for (int i = 0; i < 4; ++i) {
                table[size_t(r * 4 + i)] = float(100 * r + i);
            }
        }
        llm_graph_context g(f.params);
        dade_tensor *     tok_embd = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, 4, 10);
        memcpy(tok_embd->data, table.data(), table.size() * sizeof(float));
        dade_tensor * cur = g.build_inp_embd(tok_embd);

        dade_build_forward_expand(g.gf, cur);
        f.galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
        // The order is fixed: the inputs have no memory until the graph is allocated, set_inputs
        // then writes into that memory, and the computation comes last because it may reuse it.
        ASSERT_TRUE(dade_gallocr_alloc_graph(f.galloc, g.gf));
        f.res.set_inputs(&f.params.ubatch);
        dade_backend_t cpu = dade_backend_cpu_init();
        ASSERT_EQ(dade_backend_graph_compute(cpu, g.gf), DADE_STATUS_SUCCESS);
        dade_backend_free(cpu);

        std::vector<float> out(size_t(dade_nelements(cur)));
        dade_backend_tensor_get(cur, out.data(), 0, out.size() * sizeof(float));
        ASSERT_EQ(out.size(), c.want.size() * 4) << c.name;
        for (size_t r = 0; r < c.want.size(); ++r) {
            for (int i = 0; i < 4; ++i) {
                // Exact comparison: the values are small whole numbers that are moved and not
                // rounded.
                EXPECT_EQ(out[r * 4 + size_t(i)], c.want[r] + float(i)) << c.name << " row " << r;
            }
        }
        // The embedding input is the first one registered, since no other builder has run. The
        // cast is not checked, so adding an input before it would break the lines that follow.
        auto * in = static_cast<llm_graph_input_embd *>(f.res.inputs[0].get());
        // The two index lists are compared when the micro-batch carries a type per entry, which is
        // what makes it a mixed one. For uniform batches the expected lists in the table are not
        // consulted.
        if (in->mixed_tokens && f.params.ubatch.type) {
            const int32_t * mt = (const int32_t *) in->mixed_tokens->data;
            EXPECT_EQ(std::vector<int32_t>(mt, mt + in->mixed_tokens->ne[0]), c.mixed_tokens) << c.name;
            const int64_t * ms = (const int64_t *) in->mixed_slots->data;
            EXPECT_EQ(std::vector<int64_t>(ms, ms + in->mixed_slots->ne[0]), c.mixed_slots) << c.name;
        }
        if (!c.override_index.empty()) {
            const int32_t * oi = (const int32_t *) in->embd_override_index->data;
            EXPECT_EQ(std::vector<int32_t>(oi, oi + 4), c.override_index) << c.name;
        }
        // the same shape reuses the graph; another row count does not
        EXPECT_TRUE(in->can_reuse(f.params)) << c.name;
    }
}

}  // namespace

namespace {

// Entries given as rows of another context's buffer: the row indices are
// written, and a graph without the row input, or with one of another
// length, is not reused for them.
TEST(EmbdInput, RowIndicesWrittenAndReuseNeedsThem) {
    int32_t      rows[3] = {7, 0, 4};
    rodiv_ubatch ub;
    ub.n_tokens          = 3;
    ub.embd_row          = rows;
    dade_init_params ip  = {1 << 16, nullptr, false};
    dade_context *   ctx = dade_init(ip);
    llm_graph_input_embd in(4, 1.0f);
    llm_graph_params     p;
    // The parameters hold their own copy of the micro-batch, so shortening the copy further down
    // leaves ub unchanged.
    p.ubatch = ub;
    EXPECT_FALSE(in.can_reuse(p));  // no row input built
    in.embd_row = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 3);
    EXPECT_TRUE(in.can_reuse(p));
    in.set_input(&ub);
    const int32_t * got = (const int32_t *) in.embd_row->data;
    EXPECT_EQ(std::vector<int32_t>(got, got + 3), (std::vector<int32_t>{7, 0, 4}));
    // Two entries against a row input of length 3. The input's length is baked into the graph, so
    // a shorter batch also needs a new one.
    p.ubatch.n_tokens = 2;
    EXPECT_FALSE(in.can_reuse(p));
    dade_free(ctx);
}

// The index follows the order in which overrides are listed, not the order of the entries. Entry 3
// comes first and gets 4 + 0 = 4, entry 1 gets 4 + 1 = 5, and entries 0 and 2 keep their own rows.
TEST(EmbdInput, OverrideIndexFollowsTheOverrideOrder) {
    // overrides listed for entries 3 then 1 of a 4-entry micro-batch
    rodiv_ubatch ub;
    ub.n_tokens                  = 4;
    int32_t rows[2]              = {3, 1};
    float   values[8]            = {};
    ub.n_embd_overrides          = 2;
    ub.embd_override_rows        = rows;
    ub.embd_override_values      = values;
    dade_init_params ip          = {1 << 16, nullptr, false};
    dade_context *   ctx         = dade_init(ip);
    llm_graph_input_embd in(4, 1.0f);
    in.embd_override_index  = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 4);
    in.embd_override_values = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 2);
    in.set_input(&ub);
    const int32_t * idx = (const int32_t *) in.embd_override_index->data;
    EXPECT_EQ(std::vector<int32_t>(idx, idx + 4), (std::vector<int32_t>{0, 5, 2, 4}));
    dade_free(ctx);
}

}  // namespace

namespace {

// Captured layer inputs land in column blocks of the device buffer, in
// increasing layer order, at the rows of their batch indices.
struct CaptureFixture {
    MoeFixture       f{2, 1, 0};
    std::vector<dade_tensor *> layers;
    dade_tensor *    dev = nullptr;

    explicit CaptureFixture(int dev_blocks) {
        f.model.hparams.n_embd = 4;
        f.params.cparams.embd_layer_inp_dev   = true;
        // Layer 1 is switched off in the middle, so the captures are layers 0, 2 and 3. A column
        // block is therefore not the layer number but its place among the captured layers: layer 2
        // lands in block 1.
        f.params.cparams.embd_layer_inp_flags = {true, false, true, true};
        // Four values per captured layer across, and five rows, more than the three tokens need.
        // It starts zeroed and is put into the params before a context is built from them.
        dev = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, 4 * dev_blocks, 5);
        memset(dev->data, 0, dade_nbytes(dev));
        f.params.layer_inp_dev = dev;
        for (int il = 0; il < 4; ++il) {
            dade_tensor *      t = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, 4, N_TOK);
            std::vector<float> v(4 * N_TOK);
            for (int i = 0; i < 4 * N_TOK; ++i) {
                // Layer and position can be read from the value: 207 is layer 2, token 1, column
                // 3.
                v[size_t(i)] = float(il * 100 + i);
            }
            memcpy(t->data, v.data(), v.size() * sizeof(float));
            layers.push_back(t);
        }
    }

    // To be called on a context built from f.params, before the graph is allocated. It offers the
    // inputs of all four layers, including the one not to be captured, so that the flags do the
    // choosing.
    void build(llm_graph_context & g) {
        for (int il = 0; il < 4; ++il) {
            f.res.t_layer_inp[size_t(il)] = layers[size_t(il)];
        }
        g.build_layer_inp_dev();
    }
};

TEST(LayerInpDev, ColumnBlocksInLayerOrder) {
    CaptureFixture    c(3);
    llm_graph_context g(c.f.params);
    c.build(g);
    c.f.galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(c.f.galloc, g.gf));
    c.f.res.set_inputs(&c.f.params.ubatch);
    dade_backend_t cpu = dade_backend_cpu_init();
    ASSERT_EQ(dade_backend_graph_compute(cpu, g.gf), DADE_STATUS_SUCCESS);
    dade_backend_free(cpu);
    const float * d = (const float *) c.dev->data;
    const int     captured[3] = {0, 2, 3};
    for (int row = 0; row < N_TOK; ++row) {  // batch indices 0..2
        for (int blk = 0; blk < 3; ++blk) {
            for (int i = 0; i < 4; ++i) {
                // A row of the buffer is 3 x 4 = 12 values. For row 1 and block 1 the first value
                // is at 16 and must be 204, the start of token 1 in layer 2.
                EXPECT_EQ(d[row * 12 + blk * 4 + i], float(captured[blk] * 100 + row * 4 + i)) << row << " " << blk;
            }
        }
    }
}

// Two blocks give a width of 8 while three layers are captured. The first two fit; the third would
// end at column 12 and must stop the build before it writes past the row.
TEST(LayerInpDevDeath, BufferNarrowerThanTheCaptures) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            CaptureFixture    c(2);
            llm_graph_context g(c.f.params);
            c.build(g);
        },
        rodiv_test::re_literal("DADE_ASSERT((col + 1) * n_embd <= dev->ne[0]) failed"));
}

// With embeddings on, a pooling type of 0 keeps the logits, and the two other types must clear
// them from the result. The tensor is just a marker here; nothing is computed.
TEST(BuildLogits, KeptOnlyWithoutPooling) {
    for (int pooling : {0, 1, 2}) {
        MoeFixture f(2, 1, 0);
        f.params.cparams.embeddings   = true;
        f.params.cparams.pooling_type = pooling;
        llm_graph_context g(f.params);
        f.res.t_logits = dade_new_tensor_1d(g.ctx0, DADE_TYPE_F32, 4);
        g.build_logits();
        EXPECT_EQ(f.res.t_logits != nullptr, pooling == 0) << pooling;
    }
}

}  // namespace

namespace {

// Prefill banks replace the expert weights; the expert cache hands its own
// device copies; the two never serve one layer; a missing bank is refused.
TEST(MoeOffload, BanksAndCacheReplaceTheWeights) {
    // The expert weights handed to the block and their replacements are drawn from different
    // seeds, so the output tells which set was used. It must match the reference over the
    // replacements.
    const MoeCase c = {"offload", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, true, 1.0f, 2};
    for (int mode = 0; mode < 2; ++mode) {  // 0: slot runtime banks, 1: expert cache
        MoeFixture f(2, 1, 0);
        MoeData    host(1, 3.0f), dev(9, 3.0f);
        // Input and router are not replaced by either mechanism. Copying them makes reference(dev,
        // c) route exactly as the graph does, and the experts' weights stay the one difference.
        dev.x        = host.x;
        dev.gate_inp = host.gate_inp;

        dade_tensor * up   = dade_set_name(f.tensor(host.up, N_EMBD, N_FF, N_EXP), "up_exps");
        dade_tensor * gate = dade_set_name(f.tensor(host.gate, N_EMBD, N_FF, N_EXP), "gate_exps");
        dade_tensor * down = dade_set_name(f.tensor(host.down, N_FF, N_EMBD, N_EXP), "down_exps");
        // Keyed by the tensor object handed to the block, so the very same up, gate and down
        // pointers must be passed to build_moe_ffn below. That is why f.build, which makes its own
        // tensors, is not used.
        std::map<const dade_tensor *, dade_tensor *> copies = {
            {up, f.tensor(dev.up, N_EMBD, N_FF, N_EXP)},
            {gate, f.tensor(dev.gate, N_EMBD, N_FF, N_EXP)},
            {down, f.tensor(dev.down, N_FF, N_EMBD, N_EXP)},
        };
        rodiv_test::RecordingSlotRuntime slots;
        rodiv_test::RecordingMoeCache    cache;
        if (mode == 0) {
            slots.layers        = {0};
            slots.banks         = copies;
            f.params.moe_slots  = &slots;
        } else {
            cache.device       = copies;
            f.params.moe_cache = &cache;
        }
        llm_graph_context g(f.params);
        dade_tensor *     x   = dade_reshape_2d(g.ctx0, f.tensor(host.x, N_EMBD, N_TOK), N_EMBD, N_TOK);
        dade_tensor *     out = g.build_moe_ffn(x, f.tensor(host.gate_inp, N_EMBD, N_EXP), up, gate, down, nullptr,
                                                N_EXP, 2, LLM_FFN_SILU, true, 1.0f, c.gating, 0);
        const auto got  = f.compute(out);
        const auto want = reference(dev, c);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 2e-4 * (1 + std::fabs(want[i]))) << "mode " << mode << " i " << i;
        }
        if (mode == 0) {
            // The slot ids are made once for the layer and before the first bank is asked for,
            // then each of the three weights is fetched once.
            EXPECT_EQ(slots.calls, (std::vector<std::string>{"build_slot_ids 0", "bank_for up_exps",
                                                             "bank_for gate_exps", "bank_for down_exps"}));
            EXPECT_EQ(std::count(f.names.begin(), f.names.end(), "ffn_moe_slots"), 1);
        } else {
            EXPECT_EQ(cache.calls, (std::vector<std::string>{"build_lookup 0", "build_experts", "get_experts up_exps",
                                                             "get_experts gate_exps", "get_experts down_exps"}));
        }
    }
}

// Without banks registered, layer 0 claims the slot runtime but the lookup for its up weight finds
// nothing, and the message must carry that weight's name. With a cache present as well, the build
// must stop because both would serve the layer.
TEST(MoeOffloadDeath, MissingBankAndExclusiveRuntimes) {
    rodiv_test::configure_death_tests();
    const MoeCase c = {"offload", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, false, 1.0f, 2};
    auto run = [&](bool with_cache) {
        MoeFixture                       f(2, 1, 0);
        MoeData                          d(1, 1.0f);
        rodiv_test::RecordingSlotRuntime slots;
        rodiv_test::RecordingMoeCache    cache;
        slots.layers       = {0};
        f.params.moe_slots = &slots;
        if (with_cache) {
            f.params.moe_cache = &cache;
        }
        llm_graph_context g(f.params);
        dade_tensor *     x = dade_reshape_2d(g.ctx0, f.tensor(d.x, N_EMBD, N_TOK), N_EMBD, N_TOK);
        g.build_moe_ffn(x, f.tensor(d.gate_inp, N_EMBD, N_EXP), dade_set_name(f.tensor(d.up, N_EMBD, N_FF, N_EXP), "blk.0.ffn_up_exps.weight"),
                        nullptr, f.tensor(d.down, N_FF, N_EMBD, N_EXP), nullptr, N_EXP, 2, LLM_FFN_SILU, false, 1.0f,
                        c.gating, 0);
    };
    EXPECT_DEATH(run(false), rodiv_test::re_literal("MoE prefill bank missing for 'blk.0.ffn_up_exps.weight'"));
    EXPECT_DEATH(run(true), rodiv_test::re_literal("the MoE cache and the MoE slot runtime are exclusive"));
}

}  // namespace

namespace {

// The decisive check: a two-layer block built only with the context's
// builders (plus attention written here from tensor-library operators) on a
// mixed micro-batch (token, row, token), computed on the CPU, against a
// double-precision reference. Layer 0: fused Q/K/V with the separate biases
// concatenated, dense SwiGLU with an up scale tensor and a LoRA pair with
// alpha on the up projection. Layer 1: separate Q/K/V folded with one
// rotation (sign vector and 2 x 2 x 2 head geometry), so they share one
// rotated activation, a LoRA pair of alpha 0 on Q, and the expert block with
// 8 experts, 2 used.
using Vec = std::vector<double>;

// Divides by the root mean square and multiplies by the norm weight. The epsilon must equal the
// f_norm_rms_eps set on the model, and w holds at least as many values as x.
Vec rms(const Vec & x, const Mat & w) {
    double ss = 0;
    for (double v : x) {
        ss += v * v;
    }
    const double inv = 1.0 / std::sqrt(ss / double(x.size()) + 1e-5);
    Vec          r(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        r[i] = x[i] * inv * w.v[i];
    }
    return r;
}

// Rotates adjacent pairs of each head by pos x base^(-2i/n_rot).
void rope(Vec & v, int n_head, int d, int pos) {
    for (int h = 0; h < n_head; ++h) {
        for (int i = 0; i < d / 2; ++i) {
            // For a head of 4 the first pair turns by pos and the second by pos / 100, as
            // 10000^(-1/2) = 0.01. Position 0 leaves the vector as it was.
            const double th = pos * std::pow(10000.0, -2.0 * i / d);
            double &     a  = v[size_t(h * d + 2 * i)];
            double &     b  = v[size_t(h * d + 2 * i + 1)];
            // a and b refer into v, and the line after next overwrites a, so the old values are
            // needed for b.
            const double a0 = a, b0 = b;
            a               = a0 * std::cos(th) - b0 * std::sin(th);
            b               = a0 * std::sin(th) + b0 * std::cos(th);
        }
    }
}

TEST(Decisive, TwoLayerBlockMatchesTheReference) {
    // Two heads of 4 make up the width of 8, which the final reshape of the attention output
    // relies on.
    constexpr int E = N_EMBD, T = N_TOK, H = 2, D = 4, F = 12, R = 2;
    MoeFixture    f(2, 1, 0);
    auto &        hp = f.model.hparams;
    hp.n_layer_all    = 2;
    hp.n_rot          = D;
    hp.rope_type      = 0;  // adjacent pairs
    hp.f_norm_rms_eps = 1e-5f;
    // The fixture sets the expert count for layer 0 alone, and here layer 1 is the one with
    // experts.
    hp.n_expert_used_arr[1] = 2;
    f.model.arch = LLM_ARCH_RODIV;
    f.model.layers.resize(2);
    f.params.cparams.rope_freq_base  = 10000.0f;
    f.params.cparams.rope_freq_scale = 1.0f;
    f.params.cparams.yarn_ext_factor = 0.0f;

    BatchBuilder bb(E);
    bb.tok(3, 0, {0}).emb(0.25f, 1, {0}).tok(5, 2, {0}, true);
    // Scales the given row before the batch is split, so graph and reference both see the scaled
    // values; the reference reads them from the same builder.
    for (float & v : bb.b.embd_values) {
        v *= 0.1f;
    }
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc(1, true);
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    f.params.ubatch = balloc.split_simple(8);
    // Makes sure that the micro-batch is a mixed one; otherwise the test could pass without
    // touching that path.
    ASSERT_NE(f.params.ubatch.type, nullptr);

    std::mt19937 rng(5);
    Mat          table(E, 10, rng, 1.0f);
    Mat          attn_norm0(1, E, rng, 1.0f), attn_norm1(1, E, rng, 1.0f), ffn_norm0(1, E, rng, 1.0f),
        ffn_norm1(1, E, rng, 1.0f);
    Mat wqkv(E, 3 * E, rng), bq(1, E, rng), bk(1, E, rng), bv(1, E, rng), wo0(E, E, rng);
    Mat wq(E, E, rng), wk(E, E, rng), wv(E, E, rng), wo1(E, E, rng), qa(E, R, rng), qb(R, E, rng);
    Mat up(E, F, rng), up_s(1, F, rng, 1.0f), gate(E, F, rng), down(F, E, rng), ua(E, R, rng), ub(R, F, rng);
    // Its own x is a placeholder: the reference replaces it with the normalised hidden state of
    // layer 1, and the graph does not use it.
    MoeData moe(21, 3.0f);

    auto t2 = [&](const Mat & m) {
        dade_tensor * t = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, m.in, m.out);
        memcpy(t->data, m.v.data(), m.v.size() * sizeof(float));
        return t;
    };
    auto t1 = [&](const Mat & m) {
        dade_tensor * t = dade_new_tensor_1d(f.wctx, DADE_TYPE_F32, m.out);
        memcpy(t->data, m.v.data(), m.v.size() * sizeof(float));
        return t;
    };
    rodiv_layer l[2];
    l[0].wqkv = t2(wqkv);
    l[0].bq   = t1(bq);
    l[0].bk   = t1(bk);
    l[0].bv   = t1(bv);
    l[1].wq   = dade_set_name(t2(wq), "blk.1.attn_q.weight");
    l[1].wk   = t2(wk);
    l[1].wv   = t2(wv);
    // a true (Sylvester) Hadamard rotation: the product is hinted as one
    Mat rot(E, E, rng), sign(1, E, rng, 1.0f);
    // The sign is the parity of the bits shared by row and column: o = 3 and i = 1 share one bit
    // and give a minus. Dividing by sqrt(8) makes the rows unit vectors.
    for (int o = 0; o < E; ++o) {
        for (int i = 0; i < E; ++i) {
            rot.v[size_t(o * E + i)] = (__builtin_popcount(unsigned(o & i)) % 2 ? -1.0f : 1.0f) / std::sqrt(float(E));
        }
    }
    // Keeps just the direction of the random draw; the fold expects signs of +1 or -1.
    for (float & v : sign.v) {
        v = v < 0 ? -1.0f : 1.0f;
    }
    rodiv_hadamard_fold fold;
    fold.rotation = t2(rot);
    fold.sign     = t1(sign);
    fold.a = fold.b = fold.c = 2;
    // The three weights get the same fold, with the same rotation and sign tensors, which allows
    // the rotated activation to be computed once and shared. The weights are used as drawn,
    // meaning they count as already stored in the rotated basis.
    for (dade_tensor * w : {l[1].wq, l[1].wk, l[1].wv}) {
        f.model.hadamard.folded[w] = fold;
    }
    dade_tensor * up_t = dade_set_name(t2(up), "blk.0.ffn_up.weight");

    rodiv_adapter_lora lora_q, lora_up;
    lora_q.ab_map["blk.1.attn_q.weight"]  = {t2(qa), t2(qb)};
    lora_up.alpha                         = 3.0f;
    lora_up.ab_map["blk.0.ffn_up.weight"] = {t2(ua), t2(ub)};
    rodiv_adapter_loras loras             = {{&lora_q, 0.5f}, {&lora_up, 0.5f}};
    f.params.loras                        = &loras;

    // causal mask over the three positions
    dade_tensor * mask = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, T, T);
    // Added to the scores before the softmax: 0 keeps a position, minus infinity gives it a weight
    // of exactly 0. Row q is the asking token and may look at itself and at earlier ones.
    for (int q = 0; q < T; ++q) {
        for (int k = 0; k < T; ++k) {
            ((float *) mask->data)[q * T + k] = k <= q ? 0.0f : -INFINITY;
        }
    }

    llm_graph_context g(f.params);
    dade_context *    c0   = g.ctx0;
    dade_tensor *     inpL = g.build_inp_embd(t2(table));
    dade_tensor *     pos  = g.build_inp_pos();
    const Mat *       attn_norm[2] = {&attn_norm0, &attn_norm1};
    const Mat *       ffn_norm[2]  = {&ffn_norm0, &ffn_norm1};
    const Mat *       wo[2]        = {&wo0, &wo1};
    for (int il = 0; il < 2; ++il) {
        dade_tensor * cur = g.build_norm(inpL, t1(*attn_norm[il]), nullptr, LLM_NORM_RMS, il);
        llm_graph_qkv qkv = g.build_qkv(l[il], cur, D, H, H, il);
        dade_tensor * Q   = g.build_rope(qkv.q, pos, il);
        dade_tensor * K   = g.build_rope(qkv.k, pos, il);
        // Moves the heads outward, from [D, heads, tokens] to [D, tokens, heads], so that the
        // matrix product forms one token-by-token score table per head.
        dade_tensor * q   = dade_permute(c0, Q, 0, 2, 1, 3);
        dade_tensor * k   = dade_permute(c0, K, 0, 2, 1, 3);
        // The scale is 1 / sqrt(4) = 0.5, and the softmax runs over the keys, the first axis of
        // the product.
        dade_tensor * kq  = dade_soft_max_ext(c0, dade_mul_mat(c0, k, q), mask, 1.0f / std::sqrt(float(D)), 0.0f);
        // Values are turned to [tokens, D, heads], because the product sums over the first axis,
        // here the tokens. The copies make the memory contiguous, which the reshape to [E, T] two
        // lines down needs.
        dade_tensor * v   = dade_cont(c0, dade_permute(c0, dade_cont(c0, qkv.v), 1, 2, 0, 3));
        dade_tensor * o   = dade_cont(c0, dade_permute(c0, dade_mul_mat(c0, v, kq), 0, 2, 1, 3));
        cur               = g.build_lora_mm(t2(*wo[il]), dade_reshape_2d(c0, o, E, T));
        inpL              = dade_add(c0, inpL, cur);
        cur               = g.build_norm(inpL, t1(*ffn_norm[il]), nullptr, LLM_NORM_RMS, il);
        // The layers differ in their second half: dense with the LoRA pair in layer 0, experts in
        // layer 1. The residual additions around it are the same.
        if (il == 0) {
            cur = g.build_ffn(cur, up_t, nullptr, t1(up_s), t2(gate), nullptr, nullptr, t2(down), nullptr, nullptr,
                              nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            cur = g.build_moe_ffn(cur, f.tensor(moe.gate_inp, E, N_EXP), f.tensor(moe.up, E, N_FF, N_EXP),
                                  f.tensor(moe.gate, E, N_FF, N_EXP), f.tensor(moe.down, N_FF, E, N_EXP), nullptr,
                                  N_EXP, 2, LLM_FFN_SILU, true, 1.0f, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
        }
        inpL = dade_add(c0, inpL, cur);
    }
    dade_build_forward_expand(g.gf, inpL);
    EXPECT_EQ(f.res.hdmd_inputs.size(), 1u);  // Q, K and V share one rotation product
    f.galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(f.galloc, g.gf));
    f.res.set_inputs(&f.params.ubatch);
    dade_backend_t cpu = dade_backend_cpu_init();
    ASSERT_EQ(dade_backend_graph_compute(cpu, g.gf), DADE_STATUS_SUCCESS);
    dade_backend_free(cpu);
    std::vector<float> got(size_t(E * T));
    dade_backend_tensor_get(inpL, got.data(), 0, got.size() * sizeof(float));

    // reference
    std::vector<Vec> h(T);
    // Table rows of the two tokens; -1 stands for the entry given as a row. This has to follow the
    // batch built above.
    const int        ids[T] = {3, -1, 5};
    for (int t = 0; t < T; ++t) {
        h[size_t(t)].resize(E);
        for (int i = 0; i < E; ++i) {
            h[size_t(t)][size_t(i)] = ids[t] >= 0 ? table.v[size_t(ids[t] * E + i)] : bb.b.embd_values[size_t(i)];
        }
    }
    for (int il = 0; il < 2; ++il) {
        std::vector<Vec> qs(T), ks(T), vs(T);
        for (int t = 0; t < T; ++t) {
            const Vec n = rms(h[size_t(t)], *attn_norm[il]);
            if (il == 0) {
                const Vec all = wqkv.apply(n);
                qs[size_t(t)] = Vec(all.begin(), all.begin() + E);
                ks[size_t(t)] = Vec(all.begin() + E, all.begin() + 2 * E);
                vs[size_t(t)] = Vec(all.begin() + 2 * E, all.end());
                for (int i = 0; i < E; ++i) {
                    qs[size_t(t)][size_t(i)] += bq.v[size_t(i)];
                    ks[size_t(t)][size_t(i)] += bk.v[size_t(i)];
                    vs[size_t(t)][size_t(i)] += bv.v[size_t(i)];
                }
            } else {
                // (a, b, c) = (2, 2, 2): swap b and c, sign, then rotate
                Vec swapped(E);
                // Reads the 8 values as a 2 x 2 x 2 block and exchanges the last two axes. The
                // value at index 2 moves to 4 and that at 4 to 2, index 3 and 5 swap in the same
                // way, and 0, 1, 6 and 7 stay.
                for (int ia = 0; ia < 2; ++ia) {
                    for (int ib = 0; ib < 2; ++ib) {
                        for (int ic = 0; ic < 2; ++ic) {
                            swapped[size_t(ia + 2 * (ic + 2 * ib))] = n[size_t(ia + 2 * (ib + 2 * ic))];
                        }
                    }
                }
                for (int i = 0; i < E; ++i) {
                    // The signs are applied after the swap and before the rotation. The steps do
                    // not commute, so changing the order would change Q, K and V.
                    swapped[size_t(i)] *= sign.v[size_t(i)];
                }
                const Vec rotated = rot.apply(swapped);
                qs[size_t(t)]     = wq.apply(rotated);
                const Vec lo      = qb.apply(qa.apply(n));  // LoRA reads the unrotated input
                for (int i = 0; i < E; ++i) {
                    qs[size_t(t)][size_t(i)] += 0.5 * lo[size_t(i)];
                }
                ks[size_t(t)] = wk.apply(rotated);
                vs[size_t(t)] = wv.apply(rotated);
            }
            // Q and K are turned by the token's position, which equals its index in this batch.
            // The values are left alone.
            rope(qs[size_t(t)], H, D, t);
            rope(ks[size_t(t)], H, D, t);
        }
        std::vector<Vec> attn(T, Vec(E, 0.0));
        for (int t = 0; t < T; ++t) {
            for (int hh = 0; hh < H; ++hh) {
                std::vector<double> s(size_t(t + 1));
                double              mx = -INFINITY;
                // Stopping at k = t has the same effect as the graph's mask, where later keys get
                // weight 0.
                for (int k = 0; k <= t; ++k) {
                    double dot = 0;
                    for (int i = 0; i < D; ++i) {
                        dot += qs[size_t(t)][size_t(hh * D + i)] * ks[size_t(k)][size_t(hh * D + i)];
                    }
                    s[size_t(k)] = dot / std::sqrt(double(D));
                    mx           = std::max(mx, s[size_t(k)]);
                }
                double z = 0;
                for (double & e : s) {
                    e = std::exp(e - mx);
                    z += e;
                }
                for (int k = 0; k <= t; ++k) {
                    for (int i = 0; i < D; ++i) {
                        attn[size_t(t)][size_t(hh * D + i)] += s[size_t(k)] / z * vs[size_t(k)][size_t(hh * D + i)];
                    }
                }
            }
        }
        std::vector<Vec> normed(T);
        for (int t = 0; t < T; ++t) {
            const Vec o = wo[il]->apply(attn[size_t(t)]);
            for (int i = 0; i < E; ++i) {
                // Adding into h in place is possible because Q, K and V of the whole layer were
                // computed beforehand, so no token still needs the old state.
                h[size_t(t)][size_t(i)] += o[size_t(i)];
            }
            normed[size_t(t)] = rms(h[size_t(t)], *ffn_norm[il]);
        }
        if (il == 0) {
            for (int t = 0; t < T; ++t) {
                const Vec & n  = normed[size_t(t)];
                const Vec   u  = up.apply(n);
                const Vec   ul = ub.apply(ua.apply(n));
                const Vec   gt = gate.apply(n);
                Vec         a(F);
                for (int j = 0; j < F; ++j) {
                    const double uj = (u[size_t(j)] + 0.75 * ul[size_t(j)]) * up_s.v[size_t(j)];
                    a[size_t(j)]    = gt[size_t(j)] / (1 + std::exp(-gt[size_t(j)])) * uj;
                }
                const Vec out = down.apply(a);
                for (int i = 0; i < E; ++i) {
                    h[size_t(t)][size_t(i)] += out[size_t(i)];
                }
            }
        } else {
            // Keeps the router and the experts of moe and swaps in the hidden state, cast to float
            // as the type of x demands. reference() returns the block's output alone, so the
            // residual is added afterwards.
            MoeData d = moe;
            for (int t = 0; t < T; ++t) {
                for (int i = 0; i < E; ++i) {
                    d.x[size_t(t * E + i)] = float(normed[size_t(t)][size_t(i)]);
                }
            }
            const MoeCase mc  = {"decisive", RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, 1, 0, false, true, 1.0f, 2};
            const auto    out = reference(d, mc);
            for (int t = 0; t < T; ++t) {
                for (int i = 0; i < E; ++i) {
                    h[size_t(t)][size_t(i)] += out[size_t(t * E + i)];
                }
            }
        }
    }
    for (int t = 0; t < T; ++t) {
        for (int i = 0; i < E; ++i) {
            EXPECT_NEAR(got[size_t(t * E + i)], h[size_t(t)][size_t(i)], 1e-4 * (1 + std::fabs(h[size_t(t)][size_t(i)])))
                << "token " << t << " i " << i;
        }
    }
}

}  // namespace

namespace {

// Compares the tensor pointers: a layer without rotation must hand back the very same node and not
// an equal copy.
TEST(BuildRope, LayerWithoutRopeReturnsItsInput) {
    MoeFixture f(2, 1, 0);
    f.model.layers.resize(1);
    f.model.hparams.n_rot          = 4;
    f.model.hparams.rope_layers[0] = 0;
    llm_graph_context g(f.params);
    dade_tensor *     q = dade_new_tensor_3d(g.ctx0, DADE_TYPE_F32, 4, 2, N_TOK);
    EXPECT_EQ(g.build_rope(q, g.build_inp_pos(), 0), q);
}

// A bare normalisation leaves the name list empty, so the caller is free to name the result. With
// weight and bias, the steps before the bias are named, and the sum with the bias, being the
// result, is not.
TEST(BuildNorm, NamesOnlyWithWeightOrBias) {
    MoeFixture        f(2, 1, 0);
    llm_graph_context g(f.params);
    dade_tensor *     x = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, N_EMBD, N_TOK);
    g.build_norm(x, nullptr, nullptr, LLM_NORM_RMS, 0);
    EXPECT_TRUE(f.names.empty());
    dade_tensor * w = dade_new_tensor_1d(g.ctx0, DADE_TYPE_F32, N_EMBD);
    g.build_norm(x, w, w, LLM_NORM, 0);
    EXPECT_EQ(f.names, (std::vector<std::string>{"norm", "norm_w"}));
}

// The fused bias is put together from Q, K and V, so one missing part means none is built. Just
// the names are examined, hence the tensors hold no values.
TEST(BuildQkv, PartialSeparateBiasesGiveNoFusedBias) {
    MoeFixture        f(2, 1, 0);
    llm_graph_context g(f.params);
    rodiv_layer       l;
    l.wqkv = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, N_EMBD, 3 * N_EMBD);
    l.bq   = dade_new_tensor_1d(g.ctx0, DADE_TYPE_F32, N_EMBD);
    l.bk   = dade_new_tensor_1d(g.ctx0, DADE_TYPE_F32, N_EMBD);
    g.build_qkv(l, dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, N_EMBD, N_TOK), 4, 2, 2, 0);
    EXPECT_EQ(std::count(f.names.begin(), f.names.end(), "wqkv_b"), 0);
}

}  // namespace

namespace {

// Without weights the block is its activation alone, so each row can be
// checked against the formula on the input.
TEST(BuildFfn, UnweightedActivationsMatchTheFormulas) {
    struct Case {
        llm_ffn_op_type op;
        const char *    node;
        // The two gated forms split the row into halves and multiply them, so a width of 4 becomes
        // 2; the others keep the width.
        int64_t         out_w;
    };
    const Case cases[] = {
        {LLM_FFN_RELU_SQR, "ffn_sqr(relu)", 4},
        {LLM_FFN_GELU_ERF, "ffn_gelu_erf", 4},
        {LLM_FFN_SWIGLU, "ffn_swiglu", 2},
        {LLM_FFN_REGLU, "ffn_reglu", 2},
    };
    const std::vector<float> in = {-1.5f, 0.5f, 2.0f, -0.25f, 3.0f, -2.0f, 0.75f, 1.25f, 0.1f, -0.6f, -3.0f, 2.5f};
    for (const auto & c : cases) {
        MoeFixture        f(2, 1, 0);
        llm_graph_context g(f.params);
        dade_tensor *     x   = dade_reshape_2d(g.ctx0, f.tensor(in, 4, N_TOK), 4, N_TOK);
        dade_tensor *     out = g.build_ffn(x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, c.op, LLM_FFN_SEQ, 0);
        ASSERT_EQ(out->ne[0], c.out_w) << c.node;
        const auto got = f.compute(out);
        for (int t = 0; t < N_TOK; ++t) {
            for (int i = 0; i < c.out_w; ++i) {
                const double v = in[size_t(t * 4 + i)];
                double       want;
                switch (c.op) {
                    case LLM_FFN_RELU_SQR: want = v > 0 ? v * v : 0; break;
                    case LLM_FFN_GELU_ERF: want = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); break;
                    // The first half is the gate and the second half the value. For the first row,
                    // output 0 is silu(-1.5) x 2 = -0.547.
                    case LLM_FFN_SWIGLU:   want = v / (1 + std::exp(-v)) * in[size_t(t * 4 + i + 2)]; break;
                    default:               want = std::max(v, 0.0) * in[size_t(t * 4 + i + 2)]; break;
                }
                EXPECT_NEAR(got[size_t(t * c.out_w + i)], want, 1e-5 * (1 + std::fabs(want))) << c.node << " " << t;
            }
        }
        EXPECT_EQ(std::count(f.names.begin(), f.names.end(), c.node), 1) << c.node;
    }
}

TEST(BuildFfnDeath, UnsupportedActivations) {
    // The unit form shares its check with the plain situ, so its expected message names
    // LLM_FFN_SITU.
    const std::pair<llm_ffn_op_type, const char *> cases[] = {
        {LLM_FFN_SWIGLU_OAI_MOE, "LLM_FFN_SWIGLU_OAI_MOE requires a parallel gate"},
        {LLM_FFN_SITU, "LLM_FFN_SITU requires a parallel gate"},
        {LLM_FFN_SITU_UNIT, "LLM_FFN_SITU requires a parallel gate"},
    };
    for (const auto & [op, msg] : cases) {
        // A structured binding cannot be captured directly before C++20, so op is copied into a
        // capture of the same name.
        const auto run = [op = op] {
            MoeFixture               f(2, 1, 0);
            llm_graph_context        g(f.params);
            dade_tensor *            x = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, 4, N_TOK);
            g.build_ffn(x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, op,
                        LLM_FFN_SEQ, 0);
        };
        EXPECT_DEATH(run(), msg);
    }
}

}  // namespace

namespace {

// Gate weight = identity and no up weight, so the block is act(x, x).
TEST(BuildFfn, SwigluLimitSplitAndFused) {
    const std::vector<float> in = {-1.5f, 0.5f, 2.0f, 6.25f, 3.0f, -2.0f, 0.75f, 9.0f, 0.1f, -6.0f, -3.0f, 2.5f};
    std::vector<float>       eye(16, 0.0f);
    for (int i = 0; i < 4; ++i) {
        // Steps of 5 hit the diagonal of the flat 4 x 4 matrix.
        eye[size_t(i * 5)] = 1.0f;
    }
    struct Case {
        llm_arch     arch;
        float        limit;
        const char * node;
    };
    const Case cases[] = {
        {LLM_ARCH_UNKNOWN, 2.5f, "ffn_silu_clamped"},
        {LLM_ARCH_DEEPSEEK4, 2.5f, "ffn_swiglu_limited"},
        {LLM_ARCH_ZAVED, 2.5f, "ffn_silu_clamped"},  // fused only in its expert block
        {LLM_ARCH_UNKNOWN, 0.0f, "ffn_swiglu"},
    };
    for (const auto & c : cases) {
        MoeFixture f(2, 1, 0);
        f.model.arch                          = c.arch;
        // The dense block takes its limit from swiglu_clamp_shexp, while the expert block in the
        // tests above is given swiglu_clamp_exp.
        f.model.hparams.swiglu_clamp_shexp[0] = c.limit;
        llm_graph_context g(f.params);
        dade_tensor *     x   = dade_reshape_2d(g.ctx0, f.tensor(in, 4, N_TOK), 4, N_TOK);
        dade_tensor *     w   = dade_reshape_2d(g.ctx0, f.tensor(eye, 4, 4), 4, 4);
        dade_tensor *     out = g.build_ffn(x, nullptr, nullptr, nullptr, w, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, LLM_FFN_SILU, LLM_FFN_PAR, 0);
        const auto        got = f.compute(out);
        for (size_t i = 0; i < got.size(); ++i) {
            const double v    = in[i];
            // Gate and up are the same value here. For an input of 9 and a limit of 2.5 the fused
            // form gives silu(2.5) x 2.5 = 5.78 and the split form 2.5 x 2.5 = 6.25, so the two
            // are easy to tell apart.
            const double want = c.limit > 0 ? swiglu_limited_ref(v, v, c.limit, c.arch == LLM_ARCH_DEEPSEEK4)
                                            : v / (1 + std::exp(-v)) * v;
            EXPECT_NEAR(got[i], want, 1e-5 * (1 + std::fabs(want))) << c.node << " " << i;
        }
        EXPECT_EQ(std::count(f.names.begin(), f.names.end(), c.node), 1) << c.node;
    }
}

// The dense block's situ on a parallel gate, gate and up weights of their
// own (a swap of the two would change every value), against the formula.
TEST(BuildFfn, SituOnAParallelGate) {
    const std::vector<float> in = {-1.5f, 0.5f, 2.0f, 6.25f, 3.0f, -2.0f, 0.75f, 9.0f, 0.1f, -6.0f, -3.0f, 2.5f};
    std::vector<float>       wg(16), wu(16);
    for (size_t i = 0; i < 16; ++i) {
        // The remainder is turned into an int before the subtraction; with size_t a remainder of 0
        // minus 2 would wrap to a huge number. The periods of 5 and 7 keep the two matrices from
        // being multiples of each other.
        wg[i] = 0.3f * float(int(i % 5) - 2);
        wu[i] = 0.2f * float(int(i % 7) - 3);
    }
    struct Case {
        llm_ffn_op_type op;
        float           beta, lb;
        const char *    node;
    };
    const Case cases[] = {
        {LLM_FFN_SITU, 2.0f, 0.0f, "ffn_situ"},
        {LLM_FFN_SITU, 0.5f, 1.5f, "ffn_situ"},
        {LLM_FFN_SITU_UNIT, 0.5f, 0.75f, "ffn_situ_unit"},
    };
    for (const auto & c : cases) {
        MoeFixture f(2, 1, 0);
        f.model.hparams.situ_beta        = c.beta;
        f.model.hparams.situ_linear_beta = c.lb;
        llm_graph_context g(f.params);
        dade_tensor *     x   = dade_reshape_2d(g.ctx0, f.tensor(in, 4, N_TOK), 4, N_TOK);
        dade_tensor *     out = g.build_ffn(x, dade_reshape_2d(g.ctx0, f.tensor(wu, 4, 4), 4, 4), nullptr, nullptr,
                                            dade_reshape_2d(g.ctx0, f.tensor(wg, 4, 4), 4, 4), nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, c.op, LLM_FFN_PAR, 0);
        const auto got = f.compute(out);
        const auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
        for (int t = 0; t < N_TOK; ++t) {
            for (int o = 0; o < 4; ++o) {
                double gv = 0, uv = 0;
                for (int j = 0; j < 4; ++j) {
                    gv += double(wg[size_t(o * 4 + j)]) * in[size_t(t * 4 + j)];
                    uv += double(wu[size_t(o * 4 + j)]) * in[size_t(t * 4 + j)];
                }
                const double b = c.beta, l = c.lb;
                const double want = c.op == LLM_FFN_SITU_UNIT
                                        ? std::tanh(gv / b) * sig(gv) * std::tanh(uv / l)
                                        : b * std::tanh(gv / b) * sig(gv) * (l > 0 ? l * std::tanh(uv / l) : uv);
                EXPECT_NEAR(got[size_t(t * 4 + o)], want, 1e-5 * (1 + std::fabs(want))) << c.node << " " << t;
            }
        }
        EXPECT_EQ(std::count(f.names.begin(), f.names.end(), c.node), 1) << c.node;
    }
}

// Zero sinks add one exp(0) term to every head's softmax.
TEST(BuildZeroSinks, ZeroPerHead) {
    MoeFixture        f(2, 1, 0);
    llm_graph_context g(f.params);
    dade_tensor *     s = g.build_zero_sinks(5);
    ASSERT_EQ(s->type, DADE_TYPE_F32);
    ASSERT_EQ(s->ne[0], 5);
    // Exactly one value per head, so no further axis may have grown.
    ASSERT_EQ(dade_nelements(s), 5);
    for (float v : f.compute(s)) {
        EXPECT_EQ(v, 0.0f);
    }
}

// Group normalisation views the tokens as channels: 3 tokens in 2 groups
// give groups {0, 1} and {2}, each normalised over all its elements.
TEST(BuildNorm, GroupNormOverTokenGroups) {
    MoeFixture f(2, 1, 0);
    f.model.hparams.n_norm_groups    = 2;
    f.model.hparams.f_norm_group_eps = 1e-3f;
    std::vector<float> in(N_EMBD * N_TOK);
    for (size_t i = 0; i < in.size(); ++i) {
        // Mixes two patterns so that the groups get different means and variances; normalising
        // over the wrong tokens then gives other numbers.
        in[i] = float(std::sin(double(i) * 1.3) * 3.0 + double(i % 5));
    }
    llm_graph_context g(f.params);
    dade_tensor *     x   = dade_reshape_2d(g.ctx0, f.tensor(in, N_EMBD, N_TOK), N_EMBD, N_TOK);
    dade_tensor *     out = g.build_norm(x, nullptr, nullptr, LLM_NORM_GROUP, 0);
    // The grouping needs a different shape inside, so the test checks that the result comes back
    // as width by tokens.
    ASSERT_EQ(dade_n_dims(out), 2);
    EXPECT_EQ(out->ne[0], N_EMBD);
    EXPECT_EQ(out->ne[1], N_TOK);
    const auto got = f.compute(out);
    // Token ranges of the two groups, end exclusive: 16 values in the first and 8 in the last,
    // which is the smaller one because 3 tokens do not divide by 2.
    for (auto [t0, t1] : {std::pair{0, 2}, std::pair{2, 3}}) {
        double m = 0, v = 0;
        const size_t b = size_t(t0 * N_EMBD), e = size_t(t1 * N_EMBD);
        for (size_t i = b; i < e; ++i) {
            m += in[i];
        }
        m /= double(e - b);
        for (size_t i = b; i < e; ++i) {
            v += (in[i] - m) * (in[i] - m);
        }
        // Divides by the number of elements, not by one less, and the epsilon is added to this
        // variance inside the root.
        v /= double(e - b);
        for (size_t i = b; i < e; ++i) {
            const double want = (in[i] - m) / std::sqrt(v + 1e-3);
            EXPECT_NEAR(got[i], want, 1e-4 * (1 + std::fabs(want))) << i;
        }
    }
}

}  // namespace

namespace {

// A token table stored rotated: looked-up rows are multiplied by the
// rotation and then by the sign vector.
TEST(BuildInpEmbd, RotatedTokenTableIsTurnedBack) {
    constexpr int      V = 3;
    MoeFixture         f(2, 1, 0);
    std::vector<float> table(N_EMBD * V), rot(N_EMBD * N_EMBD), sign(N_EMBD), other(N_EMBD * N_EMBD, 0.0f);
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = float(std::cos(double(i) * 0.7)) * 2.0f;
    }
    for (int o = 0; o < N_EMBD; ++o) {
        for (int i = 0; i < N_EMBD; ++i) {
            rot[size_t(o * N_EMBD + i)] = (__builtin_popcount(unsigned(o & i)) % 2 ? -1.0f : 1.0f) / std::sqrt(8.0f);
        }
        // Gives -1 at outputs 0, 3 and 6. The signs are uneven so that applying them to the input
        // and not to the output of the rotation would show.
        sign[size_t(o)] = o % 3 == 0 ? -1.0f : 1.0f;
    }
    dade_tensor * tok_embd = f.tensor(table, N_EMBD, V);
    tok_embd               = dade_reshape_2d(f.wctx, tok_embd, N_EMBD, V);
    // the table counts as present only with a folded weight in it
    f.model.hadamard.folded[f.tensor(other, N_EMBD, N_EMBD)] = {};
    // The key is the reshaped tensor, so that same pointer has to be passed to build_inp_embd.
    // Registering the table under the tensor from before the reshape would not match.
    f.model.hadamard.inverse[tok_embd] = {dade_reshape_2d(f.wctx, f.tensor(rot, N_EMBD, N_EMBD), N_EMBD, N_EMBD),
                                          f.tensor(sign, N_EMBD)};
    llm_graph_context g(f.params);
    dade_tensor *     out = g.build_inp_embd(tok_embd);
    dade_build_forward_expand(f.res.get_gf(), out);
    f.galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(f.galloc, f.res.get_gf()));
    f.res.set_inputs(&f.params.ubatch);
    dade_backend_t cpu = dade_backend_cpu_init();
    ASSERT_EQ(dade_backend_graph_compute(cpu, f.res.get_gf()), DADE_STATUS_SUCCESS);
    std::vector<float> got(N_EMBD * N_TOK);
    dade_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));
    dade_backend_free(cpu);
    for (int t = 0; t < N_TOK; ++t) {
        const int tok = f.params.ubatch.token[t];
        for (int o = 0; o < N_EMBD; ++o) {
            double s = 0;
            for (int i = 0; i < N_EMBD; ++i) {
                // Rotation first and sign last, the reverse of the order used for folded
                // projection weights, where the sign comes before the rotation.
                s += double(rot[size_t(o * N_EMBD + i)]) * table[size_t(tok * N_EMBD + i)];
            }
            EXPECT_NEAR(got[size_t(t * N_EMBD + o)], s * sign[size_t(o)], 1e-5) << t << " " << o;
        }
    }
}

}  // namespace

namespace {

TEST(BuildAmax, PowerOfTwoScalePerRow) {
    // row maxima (by magnitude) 1000, 3000, 0.5 and 70000 give scales 1, 4, 1, 128
    const std::vector<float> in = {1.0f,   -1000.0f, 3.0f,  2.0f,  5.0f, 3000.0f, -7.0f, 1.0f,
                                   0.5f,   0.25f,    -0.1f, 0.0f,  -70000.0f, 4.0f, 9.0f, 1.0f};
    // The scale is the smallest power of two that brings the row's largest magnitude to 1024 or
    // below, and not less than 1. 3000 / 1024 = 2.9 gives 4 and 70000 / 1024 = 68.4 gives 128.
    // Small rows are not scaled up.
    const float              want_s[] = {1.0f, 4.0f, 1.0f, 128.0f};
    MoeFixture               f(2, 1, 0);
    llm_graph_context        g(f.params);
    auto [scaled, s] = g.build_amax_src1_f16(dade_reshape_2d(g.ctx0, f.tensor(in, 4, 4), 4, 4));
    ASSERT_EQ(s->ne[0], 1);
    ASSERT_EQ(s->ne[1], 4);
    // The scale is a second result of the builder. It is added to the graph explicitly, as compute
    // is given just the scaled tensor.
    dade_build_forward_expand(f.res.get_gf(), s);
    const auto got = f.compute(scaled);
    std::vector<float> got_s(4);
    dade_backend_tensor_get(s, got_s.data(), 0, sizeof(float) * 4);
    for (int r = 0; r < 4; ++r) {
        // Relative tolerance, so that a scale of 128 is held to the same precision as a scale of
        // 1.
        EXPECT_NEAR(got_s[size_t(r)], want_s[r], 1e-4 * want_s[r]) << r;
        for (int i = 0; i < 4; ++i) {
            const double w = in[size_t(r * 4 + i)] / want_s[r];
            EXPECT_NEAR(got[size_t(r * 4 + i)], w, 1e-5 * (1 + std::fabs(w))) << r;
            EXPECT_LE(std::fabs(got[size_t(r * 4 + i)]), 1024.0f);
        }
    }
}

}  // namespace

namespace {

TEST(BuildPosBias, OneBiasRowPerBucketAsKvTokensHeads) {
    constexpr int            H = 2, NB = 4;
    const std::vector<int32_t> bucket = {0, 3, 1, 2, 2, 0, 1, 3, 3};  // [3 kv, 3 tokens]
    std::vector<float>         rel(H * NB);
    for (size_t i = 0; i < rel.size(); ++i) {
        rel[i] = float(i) * 1.5f - 4.0f;
    }
    MoeFixture        f(2, 1, 0);
    llm_graph_context g(f.params);
    dade_tensor *     b = dade_new_tensor_2d(f.wctx, DADE_TYPE_I32, 3, 3);
    memcpy(b->data, bucket.data(), bucket.size() * sizeof(int32_t));
    dade_tensor * out = g.build_pos_bias(b, dade_reshape_2d(g.ctx0, f.tensor(rel, H, NB), H, NB));
    ASSERT_EQ(out->ne[0], 3);
    ASSERT_EQ(out->ne[1], 3);
    ASSERT_EQ(out->ne[2], H);
    const auto got = f.compute(out);
    for (int h = 0; h < H; ++h) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                // The bias table has one row of H values per bucket, while the output has the
                // heads outermost. For head 1, token 0 and key 1 the bucket is 3, so output 10
                // must be rel[7] = 6.5.
                EXPECT_EQ(got[size_t(h * 9 + j * 3 + i)], rel[size_t(bucket[size_t(j * 3 + i)] * H + h)]) << h << j << i;
            }
        }
    }
    EXPECT_EQ(std::count(f.names.begin(), f.names.end(), "pos_bias"), 1);
}

TEST(BuildDenseOut, ProjectsThePooledEmbeddings) {
    const std::vector<float> emb = {1, -2, 0.5f, 3, 0.25f, 1, -1, 2, -0.5f, 4, 1.5f, -3};  // [4, 3]
    const std::vector<float> d2  = {0.5f, -1, 2, 0.25f, 1, 1, -0.5f, 0, -2, 0.75f, 1, 0.5f};  // [4 -> 3]
    const std::vector<float> b2  = {0.1f, -0.2f, 0.3f};
    const std::vector<float> d3  = {1, -1, 0.5f, 2, 0.25f, -0.75f};  // [3 -> 2]
    MoeFixture               f(2, 1, 0);
    f.params.cparams.embeddings = true;
    llm_graph_context g(f.params);
    // Only the unpooled embedding is set, so the projection has to start from it and put its
    // result into t_embd_pooled.
    f.res.t_embd = dade_reshape_2d(g.ctx0, f.tensor(emb, 4, 3), 4, 3);
    g.build_dense_out(dade_reshape_2d(g.ctx0, f.tensor(d2, 4, 3), 4, 3), f.tensor(b2, 3),
                      dade_reshape_2d(g.ctx0, f.tensor(d3, 3, 2), 3, 2));
    ASSERT_NE(f.res.t_embd_pooled, nullptr);
    const auto got = f.compute(f.res.t_embd_pooled);
    ASSERT_EQ(got.size(), 6u);
    for (int t = 0; t < 3; ++t) {
        double mid[3];
        for (int o = 0; o < 3; ++o) {
            // The first projection has a bias and the second has none, with no activation in
            // between: widths go 4, 3, 2.
            mid[o] = b2[size_t(o)];
            for (int i = 0; i < 4; ++i) {
                mid[o] += double(d2[size_t(o * 4 + i)]) * emb[size_t(t * 4 + i)];
            }
        }
        for (int o = 0; o < 2; ++o) {
            double w = 0;
            for (int i = 0; i < 3; ++i) {
                w += double(d3[size_t(o * 3 + i)]) * mid[i];
            }
            EXPECT_NEAR(got[size_t(t * 2 + o)], w, 1e-5 * (1 + std::fabs(w))) << t << " " << o;
        }
    }

    // without embeddings, or with no tensor given, nothing is built
    MoeFixture        f2(2, 1, 0);
    llm_graph_context g2(f2.params);
    // Reuses the tensor of the first fixture, as nothing may be built from it. It also serves as
    // the projection argument, where being non-null is enough.
    f2.res.t_embd = f.res.t_embd;
    g2.build_dense_out(f.res.t_embd, nullptr, nullptr);
    EXPECT_EQ(f2.res.t_embd_pooled, nullptr);
    f2.params.cparams.embeddings = true;
    llm_graph_context g3(f2.params);
    g3.build_dense_out(nullptr, nullptr, nullptr);
    EXPECT_EQ(f2.res.t_embd_pooled, nullptr);
}

// A projection is given but the result holds neither a pooled nor a plain embedding to apply it
// to, so the build has to stop.
TEST(BuildDenseOutDeath, NeedsAnEmbedding) {
    const auto run = [] {
        MoeFixture f(2, 1, 0);
        f.params.cparams.embeddings = true;
        llm_graph_context g(f.params);
        g.build_dense_out(nullptr, nullptr, dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, 4, 2));
    };
    EXPECT_DEATH(run(), "missing t_embd_pooled/t_embd");
}

}  // namespace

namespace {

// A device buffer of 5 rows of 6 values, zeroed so that untouched rows can be recognised, and a
// source whose size is chosen by the test. The source counts up from 1, so a copied value cannot
// be mistaken for the zero fill.
struct NextnFixture {
    MoeFixture    f{2, 1, 0};
    dade_tensor * dev = nullptr;
    dade_tensor * src = nullptr;

    NextnFixture(int64_t src_w, int64_t src_rows) {
        dev = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, 6, 5);
        memset(dev->data, 0, dade_nbytes(dev));
        f.params.h_nextn_dev = dev;
        src = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, src_w, src_rows);
        for (int64_t i = 0; i < src_w * src_rows; ++i) {
            ((float *) src->data)[i] = float(i + 1);
        }
    }
};

TEST(HNextnDev, RowsLandAtTheBatchIndices) {
    NextnFixture      n(6, N_TOK);
    llm_graph_context g(n.f.params);
    n.f.res.t_h_nextn = n.src;
    // The builder returns the device buffer itself, not the copy node, in both situations tested
    // here.
    EXPECT_EQ(g.build_h_nextn_dev(), n.dev);
    n.f.galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(n.f.galloc, g.gf));
    n.f.res.set_inputs(&n.f.params.ubatch);
    dade_backend_t cpu = dade_backend_cpu_init();
    ASSERT_EQ(dade_backend_graph_compute(cpu, g.gf), DADE_STATUS_SUCCESS);
    dade_backend_free(cpu);
    const float * d = (const float *) n.dev->data;
    for (int i = 0; i < 6 * 5; ++i) {
        // Three tokens of 6 values fill the first 18 places with 1 to 18, and the last two rows
        // stay 0.
        EXPECT_EQ(d[i], i < 6 * N_TOK ? float(i + 1) : 0.0f) << i;  // batch indices 0..2
    }

    // without hidden rows nothing is copied
    NextnFixture      n2(6, N_TOK);
    llm_graph_context g2(n2.f.params);
    EXPECT_EQ(g2.build_h_nextn_dev(), n2.dev);
    EXPECT_TRUE(n2.f.res.inputs.empty());
}

// One case has the wrong width, 5 against 6, the other one row too many, 4 against 3 tokens. Both
// conditions sit in the same assertion, so one pattern fits; its brackets are escaped by hand
// because the pattern is a regular expression.
TEST(HNextnDevDeath, WidthAndRowsMustMatch) {
    for (auto [w, rows] : {std::pair<int64_t, int64_t>{5, N_TOK}, {6, N_TOK + 1}}) {
        const auto run = [w = w, rows = rows] {
            NextnFixture      n(w, rows);
            llm_graph_context g(n.f.params);
            n.f.res.t_h_nextn = n.src;
            g.build_h_nextn_dev();
        };
        EXPECT_DEATH(run(), "h_nextn_dev->ne\\[0\\] && dade_nrows\\(src\\) == n_tokens");
    }
}

}  // namespace

}  // namespace test_rodiv_graph_moe
