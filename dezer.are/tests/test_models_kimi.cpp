// The Kimi decoders (kimi-k3, kimi-k31, kimi-linear) over their hybrid
// memories, against the numpy pass of tests/reference/lm_forward_kimi.py,
// which writes KDA as a per-token loop over heads and key channels:
// - two sequences of 17 tokens decoded token by token, in pieces of 5 and
//   in one pass give the same logits (1e-5) and numpy's (1e-4), so their
//   convolution histories and states never mix;
// - KDA's gate forms (no bound or a bound that is not a number: softplus; a
//   bound: inside (bound, 0)), the stored convolution history after one
//   step, a write strength of 0 and the read of one token from a zero
//   state, each against a plain loop over the nodes' values;
// - K3's residual blocks of 0 and 1, its latent and full-width experts and
//   its unclamped situ; K3.1's indexer types, short contexts and masked
//   cells; Kimi Linear's fused projections, its one output row and its
//   unscaled routing weights; the model labels and the load refusals.
#include "models/kimi.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test_models_kimi {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

struct Kimi : rodiv_test::TinyModelRun {};

const std::vector<std::string> k_rows = { "kimi-k3", "kimi-k31", "kimi-linear" };

std::vector<int> prompt(int seed) {
    std::vector<int> t;
    for (int i = 0; i < 17; ++i) {
        t.push_back((i * 7 + seed) % 32);
    }
    return t;
}

// Both sequences in every batch, in pieces of n tokens each; the rows of
// sequence 0, then those of sequence 1.
std::pair<Rows, Rows> decode_two(rodiv_context * ctx, const std::vector<int> & a, const std::vector<int> & b,
                                 size_t n) {
    std::pair<Rows, Rows> out;
    const size_t          V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    for (size_t at = 0; at < a.size(); at += n) {
        const size_t m  = std::min(n, a.size() - at);
        rodiv_batch  bt = rodiv_batch_init(int32_t(2 * m), 0, 1);
        for (size_t i = 0; i < 2 * m; ++i) {
            const int s     = int(i / m);
            const size_t k  = at + i % m;
            bt.token[i]     = s == 0 ? a[k] : b[k];
            bt.pos[i]       = rodiv_pos(k);
            bt.n_seq_id[i]  = 1;
            bt.seq_id[i][0] = s;
            bt.logits[i]    = 1;
        }
        bt.n_tokens = int32_t(2 * m);
        EXPECT_EQ(rodiv_decode(ctx, bt), 0);
        rodiv_batch_free(bt);
        for (size_t i = 0; i < 2 * m; ++i) {
            const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
            EXPECT_NE(row, nullptr);
            if (row) {
                (i < m ? out.first : out.second).emplace_back(row, row + V);
            }
        }
    }
    return out;
}

// The f32 values of a weight tensor.
std::vector<float> values(const dade_tensor * t) {
    std::vector<float> v(size_t(dade_nelements(t)));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// w {in, out} times the column x of in values.
std::vector<double> matvec(const std::vector<float> & w, const float * x, size_t in) {
    std::vector<double> y(w.size() / in, 0.0);
    for (size_t r = 0; r < y.size(); ++r) {
        for (size_t e = 0; e < in; ++e) {
            y[r] += double(w[r * in + e]) * double(x[e]);
        }
    }
    return y;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

void expect_near_all(const std::vector<float> & got, const std::vector<double> & want, double tol,
                     const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 1e-6;
    for (double w : want) {
        scale = std::max(scale, std::fabs(w));
    }
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(double(got[i]), want[i], tol * scale) << what << " element " << i;
    }
}

// The values of layer 0's KDA nodes of one decode.
struct KdaTaps : rodiv_test::Taps {
    KdaTaps() {
        names = { "attn_norm-0", "kda_q_conv-0", "kda_k_conv-0", "kda_v_conv-0", "kda_g1-0", "kda_beta-0",
                  "kda_scan_out-0" };
    }
    const std::vector<float> & at(const std::string & n) const {
        const std::vector<float> * v = last(n + "-0");
        EXPECT_NE(v, nullptr) << n;
        static const std::vector<float> none;
        return v ? *v : none;
    }
};

}  // namespace

// The decisive check: stepwise equals batch equals numpy, for each row,
// with two sequences in every batch.
TEST_F(Kimi, StepwiseEqualsBatchEqualsNumpy) {
    const std::vector<int> a = prompt(3), b = prompt(11);
    for (const std::string & arch : k_rows) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), arch + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        std::vector<std::pair<Rows, Rows>> runs;
        for (size_t n : { size_t(1), size_t(5), a.size() }) {
            ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 2)));
            ASSERT_NE(ctx, nullptr) << arch;
            runs.push_back(decode_two(ctx.get(), a, b, n));
        }
        for (size_t r = 1; r < runs.size(); ++r) {
            expect_rows_near(runs[r].first, runs[0].first, 1e-5, arch + " sequence 0, run " + std::to_string(r));
            expect_rows_near(runs[r].second, runs[0].second, 1e-5, arch + " sequence 1, run " + std::to_string(r));
        }
        for (int s = 0; s < 2; ++s) {
            gguf_test_files::RodivReference ref;
            ref.model = path;
            ref.calls = { s == 0 ? a : b };
            expect_rows_near(s == 0 ? runs[2].first : runs[2].second, reference(ref), 1e-4,
                             arch + " against numpy, sequence " + std::to_string(s));
        }
    }
}

// KDA's layer 0 of the kimi-k3 row against plain loops over its own nodes
// and weights: the three convolutions over the carried inputs (zeros before
// the prompt; after one step the previous d_conv - 2 inputs and the new
// one), the gate (a bound of -5: g = -5 sigmoid(-f a) per channel; no bound
// or a bound that is not a number: softplus(f) a, the two files' logits
// alike), the write strength and the delta-rule recurrence from the
// convolved streams.
TEST_F(Kimi, KdaLayerAgainstPlainLoops) {
    struct Case {
        const char * name;
        int          bound;  // 0 the file's -5, 1 none, 2 not a number
    };
    Rows softplus_logits;
    for (const Case & c : { Case{ "bound -5", 0 }, Case{ "no bound", 1 }, Case{ "bound NaN", 2 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("kimi-k3");
        if (c.bound == 1) {
            m.extra_kv = [](gguf_test_files::GgufBuilder & b) { gguf_remove_key(b.kv(), "kimi-k3.kda.gate_lower_bound"); };
        } else if (c.bound == 2) {
            m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_f32("kimi-k3.kda.gate_lower_bound", NAN); };
        }
        const std::string path  = write(m, std::string("kda-") + std::to_string(c.bound) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        const auto &        km = static_cast<const rodiv_model_kimi_k3 &>(*model);
        const rodiv_layer & l  = km.layers[0];
        ASSERT_TRUE(km.hparams.is_recr(0));
        const size_t E = size_t(km.hparams.n_embd), H = size_t(km.hparams.n_head(0)), Dk = km.hparams.kda_head_dim;
        const size_t D = H * Dk, taps_n = km.hparams.ssm_d_conv;
        const std::vector<float> Wq = values(l.wq), Wk = values(l.wk), Wv = values(l.wv);
        const std::vector<float> Cq = values(l.ssm_conv1d_q), Ck = values(l.ssm_conv1d_k), Cv = values(l.ssm_conv1d_v);
        const std::vector<float> fa = values(l.ssm_f_a), fb = values(km.kimi_layers[0].ssm_f_b);
        const std::vector<float> dt = values(l.ssm_dt_b), A = values(l.ssm_a), Wb = values(l.ssm_beta);

        KdaTaps              taps;
        rodiv_context_params p = rodiv_test::tiny_ctx_params(512);
        p.cb_eval              = rodiv_test::Taps::eval;
        p.cb_eval_user_data    = &taps;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);

        // every projected input of the three streams, in order
        std::vector<std::vector<double>> ys[3];
        const std::vector<float> *       W[3] = { &Wq, &Wk, &Wv };
        const std::vector<float> *       C[3] = { &Cq, &Ck, &Cv };
        const char *                     conv_name[3] = { "kda_q_conv", "kda_k_conv", "kda_v_conv" };
        std::vector<int>                 toks = prompt(3);
        std::vector<std::vector<int>>    calls = { toks, { 5 }, { 9 } };
        for (size_t call = 0; call < calls.size(); ++call) {
            taps.got.clear();
            rodiv_test::run_calls(ctx.get(), { calls[call] });
            const std::vector<float> & n = taps.at("attn_norm");
            const size_t               T = calls[call].size();
            ASSERT_EQ(n.size(), E * T) << c.name;
            const size_t first = ys[0].size();
            for (int s = 0; s < 3; ++s) {
                for (size_t t = 0; t < T; ++t) {
                    ys[s].push_back(matvec(*W[s], &n[t * E], E));
                }
            }
            // convolutions: d_conv inputs ending at each token, zeros before the first
            std::vector<double> conv[3];
            for (int s = 0; s < 3; ++s) {
                std::vector<double> want;
                for (size_t t = 0; t < T; ++t) {
                    for (size_t ch = 0; ch < D; ++ch) {
                        double acc = 0;
                        for (size_t i = 0; i < taps_n; ++i) {
                            const long at = long(first + t) - long(taps_n - 1) + long(i);
                            acc += at < 0 ? 0.0 : (*C[s])[ch * taps_n + i] * ys[s][size_t(at)][ch];
                        }
                        want.push_back(acc * sigmoid(acc));
                    }
                }
                expect_near_all(taps.at(conv_name[s]), want, 1e-5, std::string(c.name) + " " + conv_name[s] +
                                                                       ", call " + std::to_string(call));
                conv[s] = want;
            }
            // gate and write strength
            std::vector<double> g_want, b_want;
            for (size_t t = 0; t < T; ++t) {
                const std::vector<double> low = matvec(fa, &n[t * E], E);
                std::vector<float>        lowf(low.begin(), low.end());
                const std::vector<double> f = matvec(fb, lowf.data(), Dk);
                for (size_t ch = 0; ch < D; ++ch) {
                    const double fc = f[ch] + dt[ch], a = A[ch / Dk];
                    g_want.push_back(c.bound == 0 ? -5.0 * sigmoid(-fc * a) : std::log1p(std::exp(fc)) * a);
                }
                const std::vector<double> bl = matvec(Wb, &n[t * E], E);
                for (size_t h = 0; h < H; ++h) {
                    b_want.push_back(sigmoid(bl[h]));
                }
            }
            expect_near_all(taps.at("kda_g1"), g_want, 1e-5, std::string(c.name) + " gate");
            expect_near_all(taps.at("kda_beta"), b_want, 1e-5, std::string(c.name) + " beta");
            if (call == 0) {
                // the recurrence from a zero state over the prompt
                std::vector<double> S(H * Dk * Dk, 0.0), o_want;
                for (size_t t = 0; t < T; ++t) {
                    for (size_t h = 0; h < H; ++h) {
                        const double * q = &conv[0][(t * H + h) * Dk];
                        const double * k = &conv[1][(t * H + h) * Dk];
                        const double * v = &conv[2][(t * H + h) * Dk];
                        double         qq = 0, kk = 0;
                        for (size_t j = 0; j < Dk; ++j) {
                            qq += q[j] * q[j];
                            kk += k[j] * k[j];
                        }
                        qq = std::sqrt(qq + km.hparams.f_norm_rms_eps);
                        kk = std::sqrt(kk + km.hparams.f_norm_rms_eps);
                        double * M = &S[h * Dk * Dk];  // M[m * Dk + j]
                        for (size_t m = 0; m < Dk; ++m) {
                            for (size_t j = 0; j < Dk; ++j) {
                                M[m * Dk + j] *= std::exp(double(g_want[(t * H + h) * Dk + j]));
                            }
                        }
                        for (size_t m = 0; m < Dk; ++m) {
                            double read = 0;
                            for (size_t j = 0; j < Dk; ++j) {
                                read += M[m * Dk + j] * k[j] / kk;
                            }
                            const double delta = b_want[t * H + h] * (v[m] - read);
                            for (size_t j = 0; j < Dk; ++j) {
                                M[m * Dk + j] += delta * k[j] / kk;
                            }
                        }
                        for (size_t m = 0; m < Dk; ++m) {
                            double o = 0;
                            for (size_t j = 0; j < Dk; ++j) {
                                o += M[m * Dk + j] * q[j] / qq;
                            }
                            o_want.push_back(o / std::sqrt(double(Dk)));
                        }
                    }
                }
                expect_near_all(taps.at("kda_scan_out"), o_want, 1e-4, std::string(c.name) + " recurrence");
            }
        }
        if (c.bound != 0) {
            // a bound that is not a number is no bound
            ctx_ptr    fresh(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
            const Rows rows = rodiv_test::run_calls(fresh.get(), calls);
            if (softplus_logits.empty()) {
                softplus_logits = rows;
            } else {
                expect_rows_near(rows, softplus_logits, 0.0, "NaN bound against none");
            }
        }
    }
}

// A file's variant of a row against numpy over a prompt and two steps.
struct Variant {
    const char *                      name;
    const char *                      arch;
    std::function<void(TinyModel &)> set;
};

void expect_variants_match_numpy(Kimi & t, const std::vector<Variant> & cases) {
    for (const Variant & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        c.set(m);
        const std::string path  = t.write(m, std::string(c.arch) + "-variant.gguf");
        model_ptr         model = Kimi::load(path);
        ASSERT_NE(model, nullptr) << c.name;
        gguf_test_files::RodivReference ref;
        ref.model = path;
        ref.calls = { prompt(5), { 7 }, { 19 } };
        ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
        ASSERT_NE(ctx, nullptr) << c.name;
        expect_rows_near(rodiv_test::run_calls(ctx.get(), ref.calls), t.reference(ref), 1e-4, c.name);
    }
}

// K3's residual blocks, expert widths and situ bound against numpy; B 0
// creates no score tensors and builds no mix; without a latent width the
// experts are n_embd wide and no routed projection exists.
TEST_F(Kimi, K3Variants) {
    expect_variants_match_numpy(
        *this, { { "B 0: a plain residual", "kimi-k3", [](TinyModel & m) { m.attn_res_block = 0; } },
                 { "B 1: every layer a block start", "kimi-k3", [](TinyModel & m) { m.attn_res_block = 1; } },
                 { "B 3: a block across both layer kinds", "kimi-k3", [](TinyModel & m) { m.attn_res_block = 3; } },
                 { "no latent width", "kimi-k3", [](TinyModel & m) { m.n_lat = 0; } },
                 { "situ without the linear bound", "kimi-k3",
                   [](TinyModel & m) {
                       m.extra_kv = [](gguf_test_files::GgufBuilder & b) {
                           b.set_f32("kimi-k3.activation.situ_linear_beta", 0.0f);
                       };
                   } },
                 { "no routed norm, softmax routing", "kimi-k3",
                   [](TinyModel & m) {
                       m.omit        = "ffn_routed_norm.weight,";
                       m.gating_func = 1;
                   } } });

    TinyModel m      = gguf_test_files::tiny_arch_row("kimi-k3");
    m.attn_res_block = 0;
    m.n_lat          = 0;
    model_ptr model  = load(write(m, "plain.gguf"));
    ASSERT_NE(model, nullptr);
    const auto & km = static_cast<const rodiv_model_kimi_k3 &>(*model);
    EXPECT_EQ(km.output_res_score, nullptr);
    for (size_t il = 0; il < km.kimi_layers.size(); ++il) {
        EXPECT_EQ(km.kimi_layers[il].attn_res_score, nullptr) << il;
        EXPECT_EQ(km.kimi_layers[il].ffn_routed_down, nullptr) << il;
        if (km.layers[il].ffn_gate_exps) {
            EXPECT_EQ(km.layers[il].ffn_gate_exps->ne[0], km.hparams.n_embd) << il;
        }
    }
    const std::set<std::string> seen = rodiv_test::eval_node_names(model.get(), prompt(5));
    for (const std::string & n : seen) {
        EXPECT_EQ(n.rfind("res_probs", 0), std::string::npos) << n;
    }
}

// A batch whose only output is its last row gives that row of the full
// run: K3's final mix and Kimi Linear's last attention run on every row
// before the selection.
TEST_F(Kimi, OneOutputRowEqualsTheFullRun) {
    for (const std::string & arch : k_rows) {
        model_ptr model = load(write(gguf_test_files::tiny_arch_row(arch), arch + ".gguf"));
        ASSERT_NE(model, nullptr) << arch;
        const std::vector<int> toks = prompt(9);
        ctx_ptr                full(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
        const Rows             all = rodiv_test::run_calls(full.get(), { toks });
        ctx_ptr                one(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
        const int32_t          n = int32_t(toks.size());
        ASSERT_EQ(rodiv_test::decode_some_outputs(one.get(), toks, [n](int32_t i) { return i == n - 1; }), 0);
        const float * row = rodiv_get_logits_ith(one.get(), n - 1);
        ASSERT_NE(row, nullptr) << arch;
        expect_rows_near({ std::vector<float>(row, row + all.back().size()) }, { all.back() }, 1e-6, arch);
    }
}

// K3.1's selection: without indexer types every latent-attention layer is
// a full indexer layer; with fewer cells than top_k every allowed cell is
// kept, so the rows equal those of a top_k no context reaches, and past
// top_k cells they differ.
TEST_F(Kimi, K31Selection) {
    expect_variants_match_numpy(
        *this, { { "no indexer types", "kimi-k31", [](TinyModel & m) { m.indexer_types.clear(); } },
                 { "top_k 3", "kimi-k31", [](TinyModel & m) { m.indexer_top_k = 3; } } });

    TinyModel m = gguf_test_files::tiny_arch_row("kimi-k31");
    m.indexer_types.clear();
    model_ptr all_full = load(write(m, "full.gguf"));
    ASSERT_NE(all_full, nullptr);
    for (uint32_t il = 0; il < all_full->hparams.n_layer(); ++il) {
        EXPECT_EQ(all_full->layers[il].indexer_attn_q_b != nullptr, !all_full->hparams.is_recr(il)) << il;
    }

    const std::vector<int> toks = prompt(2);  // 17 tokens, top_k 8
    model_ptr              sparse = load(write(gguf_test_files::tiny_arch_row("kimi-k31"), "k8.gguf"));
    TinyModel              wide   = gguf_test_files::tiny_arch_row("kimi-k31");
    wide.indexer_top_k            = 64;
    model_ptr dense               = load(write(wide, "k64.gguf"));
    ASSERT_NE(sparse, nullptr);
    ASSERT_NE(dense, nullptr);
    ctx_ptr    cs(rodiv_init_from_model(sparse.get(), rodiv_test::tiny_ctx_params(512)));
    ctx_ptr    cd(rodiv_init_from_model(dense.get(), rodiv_test::tiny_ctx_params(512)));
    const Rows rs = rodiv_test::run_calls(cs.get(), { toks });
    const Rows rd = rodiv_test::run_calls(cd.get(), { toks });
    ASSERT_EQ(rs.size(), toks.size());
    expect_rows_near(Rows(rs.begin(), rs.begin() + 8), Rows(rd.begin(), rd.begin() + 8), 1e-6,
                     "eight cells or fewer");
    double far = 0;
    for (size_t r = 8; r < rs.size(); ++r) {
        for (size_t i = 0; i < rs[r].size(); ++i) {
            far = std::max(far, double(std::fabs(rs[r][i] - rd[r][i])));
        }
    }
    EXPECT_GT(far, 1e-3) << "past eight cells the selection leaves some out";
}

// Kimi Linear's fused attn_qkv (holding the separate file's rows) splits
// into query, key and value slices: the logits equal the separate file's;
// a routing scale of 1 is no scale.
TEST_F(Kimi, LinearFusedProjectionsAndRouting) {
    TinyModel sep = gguf_test_files::tiny_arch_row("kimi-linear");
    TinyModel fus = sep;
    fus.fused_qkv = true;
    TinyModel one = sep;
    one.extra_kv  = [](gguf_test_files::GgufBuilder & b) { b.set_f32("kimi-linear.expert_weights_scale", 1.0f); };
    const std::vector<std::vector<int>> calls = { prompt(4), { 3 }, { 8 } };
    Rows                                base;
    for (const auto & [name, m] : { std::pair<const char *, TinyModel>{ "separate", sep }, { "fused", fus },
                                    { "scale 1", one } }) {
        model_ptr model = load(write(m, std::string(name) + ".gguf"));
        ASSERT_NE(model, nullptr) << name;
        EXPECT_EQ(model->layers[0].wqkv != nullptr, std::string(name) == "fused") << name;
        ctx_ptr    ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
        const Rows rows = rodiv_test::run_calls(ctx.get(), calls);
        if (base.empty()) {
            base = rows;
        } else {
            expect_rows_near(rows, base, 1e-6, name);
        }
    }
}

// The labels by layer count: 93 layers of K3 or K3.1 are "2.8T.A50B", 27
// of Kimi Linear "48B.A3B", any other count "?B".
TEST_F(Kimi, ModelLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "kimi-k3", 93, "2.8T.A50B" }, Case{ "kimi-k31", 93, "2.8T.A50B" },
                            Case{ "kimi-linear", 27, "48B.A3B" }, Case{ "kimi-k3", 4, "?B" },
                            Case{ "kimi-linear", 4, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        m.type      = DADE_TYPE_F16;
        m.recurrent_layers.assign(size_t(c.n_layer), 0);
        for (int il = 0; il < c.n_layer; il += 3) {
            m.recurrent_layers[size_t(il)] = 1;
        }
        m.indexer_types.clear();
        model_ptr model = load(write(m, std::string(c.arch) + std::to_string(c.n_layer) + ".gguf"), 0, 0, true, true,
                               true);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(c.label), std::string::npos) << c.arch << ": " << desc;
    }
}

// What a file gives that a class cannot run fails the load with its text.
TEST_F(Kimi, LoadRefusals) {
    auto u32 = [](const std::string & key, uint32_t v) {
        return [key, v](TinyModel & m) {
            m.extra_kv = [key, v](gguf_test_files::GgufBuilder & b) { b.set_u32(key, v); };
        };
    };
    expect_refusals({
        { "kimi-k3", "one tap", u32("kimi-k3.ssm.conv_kernel", 1), "KDA's convolutions need at least 2 taps" },
        { "kimi-linear", "one tap", u32("kimi-linear.ssm.conv_kernel", 1), "KDA's convolutions need at least 2 taps" },
        { "kimi-k3", "gating 5", u32("kimi-k3.expert_gating_func", 5), "expert_gating_func 5 is none of" },
        { "kimi-linear", "gating 0", u32("kimi-linear.expert_gating_func", 0), "expert_gating_func 0 is none of" },
        { "kimi-k3", "3 expert groups of 4 experts", u32("kimi-k3.expert_group_count", 3),
          "hparams.n_expert % hparams.n_expert_groups == 0" },
        { "kimi-k31", "top_k 0", u32("kimi-k31.attention.indexer.top_k", 0),
          "kimi-k31: attention.indexer.top_k is 0, so no latent-attention layer could select" },
        { "kimi-k31", "no query latent", u32("kimi-k31.attention.q_lora_rank", 0),
          "the indexer queries come from the MLA q latent" },
        { "kimi-k31", "a shared first latent layer",
          [](TinyModel & m) { m.indexer_types = { 1, 0, 1, 1, 0, 1 }; },
          "layer 1 is the first and a shared indexer layer" },
        { "kimi-k3", "fused KDA projections only",
          [](TinyModel & m) {
              m.omit = "attn_q.weight,attn_k.weight,attn_v.weight,";
              for (const char * l : { "blk.0.", "blk.2." }) {
                  m.extra_tensors.push_back({ std::string(l) + "attn_qkv.weight", DADE_TYPE_F32, { 64, 384 }, true });
              }
          },
          "KDA layer 0 holds only the fused attn_qkv" },
        { "kimi-linear", "no shared expert", [](TinyModel & m) { m.omit = "ffn_gate_shexp.weight,"; },
          "lacks part of its shared expert" },
        { "kimi-linear", "no query projection",
          [](TinyModel & m) {
              m.fused_qkv = true;
              m.omit      = "attn_q.weight,";
          },
          "blk.1.attn_q.weight" },
    });
}

}  // namespace test_models_kimi
