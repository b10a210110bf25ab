// The gated delta-net graph base: the bare recurrence against a plain token
// loop written here (decay per head or per key channel, the delta rule, the
// output scaled by 1/sqrt(S_v), value heads sharing their key head), and
// each shape violation failing the graph's build with its condition text.
#include "models/delta-net-base.h"
#include "rodiv-graph-context.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
        model.reset(rodiv_model_load_from_file(path.c_str(), rodiv_model_default_params()));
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

} // namespace

}  // namespace test_models_delta_net
