// The gated delta-net graph base: the bare recurrence against a plain token
// loop written here (decay per head or per key channel, the delta rule, the
// output scaled by 1/sqrt(S_v), value heads sharing their key head), and
// each shape violation failing the graph's build with its condition text.
#include "memory_harness.h"
#include "models/delta-net-base.h"
#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_models_delta_net {

using gguf_test_files::TinyModel;

namespace {

using rodiv_test::ModelFree;

struct Shapes {
    int64_t S = 4, H_k = 2, H_v = 4, T = 5, n_seqs = 2;
    int64_t g0 = 1;  // 1: one gate per head; S: one per key channel
    // a spoiled extent: operand name ("q", "k", "v", "g", "b", "s"), index, value
    std::string bad;
    int         bad_dim = 0;
    int64_t     bad_val = 0;
};

// Builds q, k, v, g, b and s as inputs of the given shapes and the
// recurrence over them.
struct Probe : llm_build_delta_net_base {
    dade_tensor *q, *k, *v, *g, *b, *s, *out = nullptr, *state = nullptr;

    Probe(const llm_graph_params & params, const Shapes & sh) : llm_build_delta_net_base(params) {
        auto make = [&](const char * name, int64_t a, int64_t b_, int64_t c, int64_t d) {
            int64_t ne[4] = { a, b_, c, d };
            if (sh.bad == name) {
                ne[sh.bad_dim] = sh.bad_val;
            }
            dade_tensor * t = dade_new_tensor_4d(ctx0, DADE_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            dade_set_input(t);
            dade_set_name(t, name);
            return t;
        };
        q = make("q", sh.S, sh.H_k, sh.T, sh.n_seqs);
        k = make("k", sh.S, sh.H_k, sh.T, sh.n_seqs);
        v = make("v", sh.S, sh.H_v, sh.T, sh.n_seqs);
        g = make("g", sh.g0, sh.H_v, sh.T, sh.n_seqs);
        b = make("b", 1, sh.H_v, sh.T, sh.n_seqs);
        s = make("s", sh.S, sh.S, sh.H_v, sh.n_seqs);
        auto r = build_delta_net(q, k, v, g, b, s);
        out    = dade_cont(ctx0, r.first);
        state  = dade_cont(ctx0, r.second);
        dade_build_forward_expand(gf, out);
        dade_build_forward_expand(gf, state);
    }
};

struct DeltaNet : ::testing::Test {
    std::string                             dir;
    std::unique_ptr<rodiv_model, ModelFree> model;
    llm_graph_result                        res{ 4096 };
    rodiv_test::UbatchBuilder               ub;
    rodiv_ubatch                            batch;

    void SetUp() override {
        rodiv_backend_init();
        dir                    = gguf_test::make_temp_dir();
        const std::string path = dir + "/m.gguf";
        ASSERT_TRUE(gguf_test_files::write_tiny_model(path, TinyModel{}));
        model.reset(rodiv_model_load_from_file(path.c_str(), rodiv_test::cpu_model_params()));
        ASSERT_NE(model, nullptr);
        ub.add(0, { 0 }, 1);
        batch = ub.build();
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    llm_graph_params params() {
        llm_graph_params p;
        p.model     = model.get();
        p.ubatch    = batch;
        p.res       = &res;
        p.n_outputs = 1;
        res.reset();
        return p;
    }
};

std::vector<float> seeded(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float>                    v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

TEST_F(DeltaNet, RecurrenceEqualsATokenLoop) {
    for (int64_t g0 : { int64_t(1), int64_t(4) }) {
        Shapes sh;
        sh.g0 = g0;
        const int64_t S = sh.S, H_k = sh.H_k, H_v = sh.H_v, T = sh.T, N = sh.n_seqs;
        Probe         pr(params(), sh);

        const auto q = seeded(size_t(S * H_k * T * N), 1, -1, 1);
        const auto k = seeded(size_t(S * H_k * T * N), 2, -0.5f, 0.5f);
        const auto v = seeded(size_t(S * H_v * T * N), 3, -1, 1);
        const auto g = seeded(size_t(g0 * H_v * T * N), 4, -1.0f, -0.05f);
        const auto b = seeded(size_t(H_v * T * N), 5, 0.1f, 0.9f);
        const auto s = seeded(size_t(S * S * H_v * N), 6, -0.3f, 0.3f);

        dade_backend_t cpu    = dade_backend_cpu_init();
        dade_gallocr_t galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
        ASSERT_TRUE(dade_gallocr_alloc_graph(galloc, pr.gf));
        dade_backend_tensor_set(pr.q, q.data(), 0, q.size() * 4);
        dade_backend_tensor_set(pr.k, k.data(), 0, k.size() * 4);
        dade_backend_tensor_set(pr.v, v.data(), 0, v.size() * 4);
        dade_backend_tensor_set(pr.g, g.data(), 0, g.size() * 4);
        dade_backend_tensor_set(pr.b, b.data(), 0, b.size() * 4);
        dade_backend_tensor_set(pr.s, s.data(), 0, s.size() * 4);
        ASSERT_EQ(dade_backend_graph_compute(cpu, pr.gf), DADE_STATUS_SUCCESS);
        std::vector<float> out(size_t(S * H_v * T * N)), state(s.size());
        dade_backend_tensor_get(pr.out, out.data(), 0, out.size() * 4);
        dade_backend_tensor_get(pr.state, state.data(), 0, state.size() * 4);
        dade_gallocr_free(galloc);
        dade_backend_free(cpu);

        // the loop: value head h reads query and key head h mod H_k
        double worst = 0, worst_s = 0;
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t h = 0; h < H_v; ++h) {
                const int64_t hk = h % H_k;
                std::vector<double> M(size_t(S * S));
                for (int64_t i = 0; i < S * S; ++i) {
                    M[size_t(i)] = s[size_t(((n * H_v + h) * S * S) + i)];
                }
                for (int64_t t = 0; t < T; ++t) {
                    auto at = [&](int64_t width, int64_t heads, int64_t head, int64_t j) {
                        return size_t(((n * T + t) * heads + head) * width + j);
                    };
                    for (int64_t i = 0; i < S; ++i) {
                        for (int64_t j = 0; j < S; ++j) {
                            const double gv = g0 == 1 ? g[at(1, H_v, h, 0)] : g[at(S, H_v, h, j)];
                            M[size_t(i * S + j)] *= std::exp(gv);
                        }
                    }
                    const double beta = b[at(1, H_v, h, 0)];
                    for (int64_t i = 0; i < S; ++i) {
                        double sk = 0;
                        for (int64_t j = 0; j < S; ++j) {
                            sk += M[size_t(i * S + j)] * k[at(S, H_k, hk, j)];
                        }
                        const double d = beta * (v[at(S, H_v, h, i)] - sk);
                        for (int64_t j = 0; j < S; ++j) {
                            M[size_t(i * S + j)] += d * k[at(S, H_k, hk, j)];
                        }
                    }
                    for (int64_t i = 0; i < S; ++i) {
                        double o = 0;
                        for (int64_t j = 0; j < S; ++j) {
                            o += M[size_t(i * S + j)] * q[at(S, H_k, hk, j)];
                        }
                        o /= std::sqrt(double(S));
                        worst = std::max(worst, std::fabs(o - out[at(S, H_v, h, i)]));
                    }
                }
                for (int64_t i = 0; i < S * S; ++i) {
                    worst_s = std::max(worst_s, std::fabs(M[size_t(i)] - state[size_t((n * H_v + h) * S * S + i)]));
                }
            }
        }
        EXPECT_LT(worst, 1e-5) << "gate width " << g0;
        EXPECT_LT(worst_s, 1e-5) << "gate width " << g0;
    }
}

TEST_F(DeltaNet, ShapeViolationsFailTheGraphBuild) {
    struct Case {
        const char * bad;
        int          dim;
        int64_t      val;
        const char * cond;
    };
    const Case cases[] = {
        { "v", 0, 8, "S_k == S_v" },
        { "v", 1, 3, "H_v % H_k == 0" },
        { "k", 2, 4, "k->ne[0] == S_k && k->ne[1] == H_k && k->ne[2] == n_tokens && k->ne[3] == n_seqs" },
        { "v", 3, 1, "v->ne[0] == S_v && v->ne[1] == H_v && v->ne[2] == n_tokens && v->ne[3] == n_seqs" },
        { "g", 0, 2, "g->ne[0] == 1 || g->ne[0] == S_v" },
        { "g", 1, 2, "g->ne[1] == H_v && g->ne[2] == n_tokens && g->ne[3] == n_seqs" },
        { "b", 0, 4, "b->ne[0] == 1 && b->ne[1] == H_v && b->ne[2] == n_tokens && b->ne[3] == n_seqs" },
        { "s", 2, 2, "s->ne[0] == S_v && s->ne[1] == S_v && s->ne[2] == H_v && s->ne[3] == n_seqs" },
    };
    for (const Case & c : cases) {
        Shapes sh;
        sh.bad     = c.bad;
        sh.bad_dim = c.dim;
        sh.bad_val = c.val;
        std::string text;
        try {
            Probe pr(params(), sh);
        } catch (const rodiv_graph_check_error & e) {
            text = e.what();
        }
        EXPECT_NE(text.find("dezer.are/src/models/delta-net-base.cpp:"), std::string::npos) << c.cond << ": " << text;
        EXPECT_NE(text.find(std::string("check failed: ") + c.cond), std::string::npos) << c.cond << ": " << text;
    }
    // and the next build goes on
    Shapes ok;
    EXPECT_NO_THROW(Probe pr(params(), ok));
}

// -- one delta-net layer over the recurrent memory --

// Key and value heads of S channels: H_k query and key heads, H_v value
// heads; the convolution runs over the q, k and v channels together.
constexpr int64_t kS = 4, kHk = 2, kHv = 4, kConv = 4;
constexpr int64_t kC = kS * kHv + 2 * kS * kHk;  // convolved channels: q, k, then v
constexpr int64_t kStateW = kS * kS * kHv;         // one s row
constexpr int64_t kCarryW = (kConv - 1) * kC;      // one r row

// Seeded inputs of a token, in [lo, hi): its convolution input column, its
// gates and its write strengths, so the loop can rebuild them from the ids.
float token_input(rodiv_token tok, int64_t i, uint32_t salt, float lo, float hi) {
    uint64_t z = uint64_t(uint32_t(tok)) * 0x9E3779B97F4A7C15ull + uint64_t(i) * 0xBF58476D1CE4E5B9ull + salt;
    z ^= z >> 31;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 29;
    return lo + (hi - lo) * float(z >> 40) / float(1 << 24);
}
float x_of(rodiv_token tok, int64_t c) { return token_input(tok, c, 11, -1.0f, 1.0f); }
float g_of(rodiv_token tok, int64_t i) { return token_input(tok, i, 12, -1.0f, -0.05f); }
float b_of(rodiv_token tok, int64_t h) { return token_input(tok, h, 13, 0.1f, 0.9f); }

const std::vector<float> & conv_taps() {
    static const std::vector<float> w = seeded(size_t(kConv * kC), 21, -0.6f, 0.6f);  // [kConv, kC]
    return w;
}

struct DeltaModel {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    DeltaModel() {
        rodiv_backend_init();
        runtime_test::set_recurrent_hparams(m.hparams, 1, { 0 }, uint32_t(kS * kHv), uint32_t(kS), uint32_t(kConv));
        m.hparams.ssm_n_group = uint32_t(kHk);  // the q and k channels of the convolution
        m.layers.resize(1);
    }
};

// The layer: the micro-batch's inputs through build_conv_state, the short
// convolution, q, k and v cut from its channels, the gathered states and
// build_recurrent_attn.
struct DeltaLayer : llm_build_delta_net_base {
    dade_tensor *x, *w, *g, *b, *out;

    DeltaLayer(const llm_graph_params & params, const rodiv_memory_recurrent_context & rc, int64_t g0)
        : llm_build_delta_net_base(params) {
        const int64_t T = ubatch.n_seq_tokens, N = ubatch.n_seqs;
        auto input = [&](int64_t a, int64_t b_, int64_t c, int64_t d) {
            dade_tensor * t = dade_new_tensor_4d(ctx0, DADE_TYPE_F32, a, b_, c, d);
            dade_set_input(t);
            return t;
        };
        x = input(kC, T, N, 1);
        w = input(kConv, kC, 1, 1);
        g = input(g0, kHv, T, N);
        b = input(1, kHv, T, N);

        llm_graph_input_rs * inp  = build_rs_inp();
        dade_tensor *        x3   = dade_reshape_3d(ctx0, x, kC, T, N);
        dade_tensor *        conv = build_conv_state(inp, rc.get_r_l(0), x3, kConv, kC, 0);
        conv = dade_ssm_conv(ctx0, conv, dade_reshape_2d(ctx0, w, kConv, kC));  // [kC, T, N]
        auto part = [&](int64_t first, int64_t heads) {
            dade_tensor * v3 = dade_view_3d(ctx0, conv, kS * heads, T, N, conv->nb[1], conv->nb[2],
                                            size_t(first) * sizeof(float));
            return dade_reshape_4d(ctx0, dade_cont(ctx0, v3), kS, heads, T, N);
        };
        dade_tensor * q = part(0, kHk);
        dade_tensor * k = part(kS * kHk, kHk);
        dade_tensor * v = part(2 * kS * kHk, kHv);
        dade_tensor * s = build_rs(inp, rc.get_s_l(0), int32_t(kStateW), int32_t(N));
        s               = dade_reshape_4d(ctx0, s, kS, kS, kHv, N);
        out = dade_cont(ctx0, build_recurrent_attn(inp, rc.get_s_l(0), q, k, v, g, b, s, 0));
        dade_build_forward_expand(gf, out);
    }
};

// Builds and computes the layer over one applied micro-batch; returns the
// output rows, S_v x H_v values per token in micro-batch order.
std::vector<float> run_layer(const DeltaModel & md, uint32_t n_rs_seq, int64_t g0,
                             const rodiv_memory_recurrent_context & rc, const rodiv_ubatch & ub) {
    rodiv_backend_init();
    llm_graph_result res(1024);
    llm_graph_params p;
    p.model            = &md.m;
    p.ubatch           = ub;
    p.mctx             = &rc;
    p.res              = &res;
    p.cparams.n_rs_seq = n_rs_seq;

    const int64_t T = ub.n_seq_tokens, N = ub.n_seqs;
    std::vector<float> out(size_t(kS * kHv * T * N));
    DeltaLayer        layer(p, rc, g0);
    dade_gallocr_t    galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
    EXPECT_TRUE(dade_gallocr_alloc_graph(galloc, res.get_gf()));
    res.set_inputs(&p.ubatch);

    std::vector<float> xs(size_t(kC * T * N)), gs(size_t(g0 * kHv * T * N)), bs(size_t(kHv * T * N));
    for (int64_t t = 0; t < T * N; ++t) {
        const rodiv_token tok = ub.token[t];
        for (int64_t c = 0; c < kC; ++c) {
            xs[size_t(t * kC + c)] = x_of(tok, c);
        }
        for (int64_t i = 0; i < g0 * kHv; ++i) {
            gs[size_t(t * g0 * kHv + i)] = g_of(tok, i);
        }
        for (int64_t h = 0; h < kHv; ++h) {
            bs[size_t(t * kHv + h)] = b_of(tok, h);
        }
    }
    dade_backend_tensor_set(layer.x, xs.data(), 0, xs.size() * sizeof(float));
    dade_backend_tensor_set(layer.w, conv_taps().data(), 0, conv_taps().size() * sizeof(float));
    dade_backend_tensor_set(layer.g, gs.data(), 0, gs.size() * sizeof(float));
    dade_backend_tensor_set(layer.b, bs.data(), 0, bs.size() * sizeof(float));
    dade_backend_t cpu = dade_backend_cpu_init();
    EXPECT_EQ(dade_backend_graph_compute(cpu, res.get_gf()), DADE_STATUS_SUCCESS);
    dade_backend_tensor_get(layer.out, out.data(), 0, out.size() * sizeof(float));
    dade_backend_free(cpu);
    dade_gallocr_free(galloc);
    return out;
}

// The plain loop over one sequence's tokens from a zero state: per token
// the output row, and the state and the carried convolution columns after
// it, in the memory's row layouts.
struct Replay {
    std::vector<std::vector<double>> out, state, carry;
};

Replay replay_layer(const std::vector<rodiv_token> & toks, int64_t g0) {
    const auto &        w = conv_taps();
    Replay              r;
    std::vector<double> M(size_t(kStateW), 0.0);  // per value head: S rows over the value dimension
    auto col = [&](int64_t t, int64_t c) { return t < 0 ? 0.0 : double(x_of(toks[size_t(t)], c)); };
    for (int64_t t = 0; t < int64_t(toks.size()); ++t) {
        const rodiv_token   tok = toks[size_t(t)];
        std::vector<double> conv(size_t(kC), 0.0);
        for (int64_t c = 0; c < kC; ++c) {
            for (int64_t i = 0; i < kConv; ++i) {
                conv[size_t(c)] += double(w[size_t(c * kConv + i)]) * col(t - (kConv - 1) + i, c);
            }
        }
        std::vector<double> o(size_t(kS * kHv), 0.0);
        for (int64_t h = 0; h < kHv; ++h) {
            const int64_t hk = h % kHk;
            const double *qh = &conv[size_t(hk * kS)], *kh = &conv[size_t(kS * kHk + hk * kS)],
                         *vh = &conv[size_t(2 * kS * kHk + h * kS)];
            double *      Sm = &M[size_t(h * kS * kS)];
            for (int64_t i = 0; i < kS; ++i) {
                for (int64_t j = 0; j < kS; ++j) {
                    Sm[i * kS + j] *= std::exp(double(g0 == 1 ? g_of(tok, h) : g_of(tok, h * kS + j)));
                }
            }
            const double beta = b_of(tok, h);
            for (int64_t i = 0; i < kS; ++i) {
                double sk = 0;
                for (int64_t j = 0; j < kS; ++j) {
                    sk += Sm[i * kS + j] * kh[j];
                }
                const double d = beta * (vh[i] - sk);
                for (int64_t j = 0; j < kS; ++j) {
                    Sm[i * kS + j] += d * kh[j];
                }
            }
            for (int64_t i = 0; i < kS; ++i) {
                double acc = 0;
                for (int64_t j = 0; j < kS; ++j) {
                    acc += Sm[i * kS + j] * qh[j];
                }
                o[size_t(h * kS + i)] = acc / std::sqrt(double(kS));
            }
        }
        std::vector<double> carry(size_t(kCarryW), 0.0);
        for (int64_t c = 0; c < kC; ++c) {
            for (int64_t i = 0; i < kConv - 1; ++i) {
                carry[size_t(c * (kConv - 1) + i)] = col(t - (kConv - 2) + i, c);
            }
        }
        r.out.push_back(o);
        r.state.push_back(M);
        r.carry.push_back(carry);
    }
    return r;
}

// Row `row` of plane p of a state tensor of `size` rows per plane.
std::vector<float> plane_row(const dade_tensor * t, uint32_t size, uint32_t p, uint32_t row) {
    std::vector<float> v(size_t(t->ne[0]));
    dade_backend_tensor_get(t, v.data(), (size_t(p) * size + row) * t->nb[1], v.size() * sizeof(float));
    return v;
}

double worst_diff(const std::vector<float> & got, const std::vector<double> & want) {
    if (got.size() != want.size()) {
        return INFINITY;
    }
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    }
    return worst;
}

// Decodes batches of tokens through a recurrent memory with the layer,
// keeping each sequence's kept tokens for the loop and checking, after
// every micro-batch, its output rows and the planes it must write and keep.
struct DeltaRun {
    DeltaModel                                         md;
    uint32_t                                           n_rs_seq;
    int64_t                                            g0;
    rodiv_memory_recurrent                             mem;
    std::map<rodiv_seq_id, std::vector<rodiv_token>>   kept;
    std::vector<std::vector<float>>                    outs;  // every token's output row, in decode order
    std::vector<std::pair<uint32_t, uint32_t>>         shapes;  // (n_seqs, n_seq_tokens) of each micro-batch

    DeltaRun(uint32_t n_rs_seq_, int64_t g0_)
        : n_rs_seq(n_rs_seq_), g0(g0_), mem(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, 4, 4, n_rs_seq_, nullptr) {}

    void decode(const std::vector<std::pair<rodiv_seq_id, std::vector<rodiv_token>>> & seqs, uint32_t n_ubatch) {
        std::vector<runtime_test::HarnessToken> toks;
        for (const auto & [s, ids] : seqs) {
            for (rodiv_token id : ids) {
                toks.push_back({ id, rodiv_pos(kept[s].size()), { s } });
                kept[s].push_back(id);
            }
        }
        // what each micro-batch adds: the sequences' token counts so far
        std::map<rodiv_seq_id, size_t> done;
        for (const auto & [s, ids] : seqs) {
            done[s] = kept[s].size() - ids.size();
        }
        const int st = runtime_test::decode(mem, toks, n_ubatch, 1, [&](const rodiv_memory_context_i & c,
                                                                      const rodiv_ubatch & ub) {
            const auto &   rc   = static_cast<const rodiv_memory_recurrent_context &>(c);
            const uint32_t head = rc.get_head(), size = rc.get_size();
            const uint32_t T = ub.n_seq_tokens, N = ub.n_seqs, K = n_rs_seq + 1;
            shapes.push_back({ N, T });
            std::vector<std::vector<float>> s_before, r_before;
            for (uint32_t p = 0; p < K; ++p) {
                for (uint32_t i = 0; i < N; ++i) {
                    s_before.push_back(plane_row(rc.get_s_l(0), size, p, head + i));
                    r_before.push_back(plane_row(rc.get_r_l(0), size, p, head + i));
                }
            }
            const std::vector<float> out = run_layer(md, n_rs_seq, g0, rc, ub);
            for (uint32_t i = 0; i < N; ++i) {
                const rodiv_seq_id seq = ub.seq_id[i * T][0];
                ASSERT_EQ(mem.cells[size_t(seq)].tail, int32_t(head + i)) << "sequence " << seq;
                const size_t first = done[seq];
                done[seq] += T;
                const std::vector<rodiv_token> hist(kept[seq].begin(), kept[seq].begin() + long(done[seq]));
                const Replay                   want = replay_layer(hist, g0);
                for (uint32_t j = 0; j < T; ++j) {
                    EXPECT_EQ(ub.token[i * T + j], hist[first + j]);
                    const std::vector<float> row(out.begin() + long((i * T + j) * kS * kHv),
                                                 out.begin() + long((i * T + j + 1) * kS * kHv));
                    EXPECT_LT(worst_diff(row, want.out[first + j]), 2e-5)
                        << "sequence " << seq << " token " << first + j;
                    outs.push_back(row);
                }
                // plane p: the state p tokens before the end; planes the
                // micro-batch did not reach keep what they held
                for (uint32_t p = 0; p < K; ++p) {
                    const auto s_now = plane_row(rc.get_s_l(0), size, p, head + i);
                    const auto r_now = plane_row(rc.get_r_l(0), size, p, head + i);
                    if (p < T) {
                        const size_t t = hist.size() - 1 - p;
                        EXPECT_LT(worst_diff(s_now, want.state[t]), 2e-5) << "sequence " << seq << " plane " << p;
                        EXPECT_LT(worst_diff(r_now, want.carry[t]), 1e-6) << "sequence " << seq << " plane " << p;
                    } else {
                        EXPECT_EQ(s_now, s_before[p * N + i]) << "sequence " << seq << " plane " << p;
                        EXPECT_EQ(r_now, r_before[p * N + i]) << "sequence " << seq << " plane " << p;
                    }
                }
            }
        });
        ASSERT_EQ(st, 0);
    }

    // Removes the tokens of s from position p0 on.
    bool remove_tail(rodiv_seq_id s, rodiv_pos p0) {
        const bool ok = mem.seq_rm(s, p0, -1);
        if (ok) {
            kept[s].resize(size_t(p0));
        }
        return ok;
    }
};

std::vector<rodiv_token> ids(rodiv_token first, int n) {
    std::vector<rodiv_token> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(first + i);
    }
    return v;
}

// n_rs_seq 3: ten tokens of two sequences write planes 0-3 with the states
// after tokens 9..6; two more write planes 0-1 and leave planes 2-3; the
// second sequence alone lands at its own cell (a head past 0).
TEST(DeltaNetLayer, RollbackPlanesOfEachMicroBatch) {
    for (int64_t g0 : { int64_t(1), kS }) {
        SCOPED_TRACE(g0);
        DeltaRun run(3, g0);
        run.decode({ { 0, ids(100, 10) }, { 1, ids(200, 10) } }, 32);
        run.decode({ { 0, ids(300, 2) }, { 1, ids(400, 2) } }, 32);
        run.decode({ { 1, ids(500, 3) } }, 32);
        const std::vector<std::pair<uint32_t, uint32_t>> shapes = { { 2, 10 }, { 2, 2 }, { 1, 3 } };
        EXPECT_EQ(run.shapes, shapes);
    }
}

// After a micro-batch of n_rs_seq + 1 tokens (a drafted block), a removal
// of its last k tokens is consumed through plane k: the next micro-batch
// continues from the state and the carried columns after the last kept
// token, as the loop over the kept tokens does, and the other sequence goes
// on from its live state. Without rollback planes the removal is refused.
TEST(DeltaNetLayer, RemovedTailContinuesFromItsPlane) {
    for (uint32_t k : { 1u, 3u }) {
        SCOPED_TRACE(k);
        DeltaRun run(3, kS);
        run.decode({ { 0, ids(100, 10) }, { 1, ids(200, 10) } }, 32);
        run.decode({ { 0, ids(300, 4) }, { 1, ids(400, 4) } }, 32);
        ASSERT_TRUE(run.remove_tail(0, rodiv_pos(14 - k)));
        run.decode({ { 0, ids(600, 4) }, { 1, ids(700, 4) } }, 32);
        EXPECT_EQ(run.kept[0].size(), size_t(18 - k));
        EXPECT_EQ(run.kept[1].size(), size_t(18));
    }
    DeltaRun none(0, kS);
    none.decode({ { 0, ids(100, 10) } }, 32);
    none.decode({ { 0, ids(300, 4) } }, 32);
    EXPECT_FALSE(none.remove_tail(0, 12));
}

// One sequence split over two micro-batches (the second reading the
// columns and the state the first carried) equals one micro-batch of the
// same tokens, row for row and in every plane.
TEST(DeltaNetLayer, SplitOverTwoMicroBatchesEqualsOne) {
    for (uint32_t n_rs_seq : { 0u, 3u }) {
        SCOPED_TRACE(n_rs_seq);
        DeltaRun once(n_rs_seq, kS), split(n_rs_seq, kS);
        once.decode({ { 0, ids(100, 10) } }, 16);
        split.decode({ { 0, ids(100, 10) } }, 6);
        ASSERT_EQ(once.shapes, (std::vector<std::pair<uint32_t, uint32_t>>{ { 1, 10 } }));
        ASSERT_EQ(split.shapes, (std::vector<std::pair<uint32_t, uint32_t>>{ { 1, 6 }, { 1, 4 } }));
        ASSERT_EQ(once.outs.size(), split.outs.size());
        for (size_t t = 0; t < once.outs.size(); ++t) {
            const std::vector<double> want(once.outs[t].begin(), once.outs[t].end());
            EXPECT_LT(worst_diff(split.outs[t], want), 1e-6) << "token " << t;
        }
        for (uint32_t p = 0; p <= n_rs_seq; ++p) {
            const uint32_t cell = uint32_t(once.mem.cells[0].tail);
            EXPECT_EQ(plane_row(once.mem.s_l[0], once.mem.size, p, cell),
                      plane_row(split.mem.s_l[0], split.mem.size, p, uint32_t(split.mem.cells[0].tail)))
                << "plane " << p;
        }
    }
}

} // namespace

}  // namespace test_models_delta_net
