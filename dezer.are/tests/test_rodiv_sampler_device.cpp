// The device road: chains prepared against the CPU backend's buffer type
// build their graphs, which are computed on the CPU backend and compared with
// the host chain on the same logits and the same draw (the host reference
// draws from std::mt19937 directly; rows whose draw falls near a bin edge
// are passed over, since the device works in single precision). A fake
// device that refuses TOP_K shows the host fallback.
#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "fake_gpu.h"
#include "rodiv-sampler.h"
#include "rodiv_test_util.h"
#include "sampler_device_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace test_rodiv_sampler_device {

namespace {

using rodiv_test::RodivLogCapture;

double canonical(std::mt19937 & rng) {
    const double a = (double) rng();
    const double b = (double) rng();
    return (a + b * 4294967296.0) * 0x1p-64;
}

std::vector<float> random_row(int64_t n, uint32_t seed) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> d(0.0f, 2.0f);
    std::vector<float>              row(n);
    for (float & v : row) {
        v = d(rng);
    }
    return row;
}

// The host dist on the candidates the device kept, in the device's order
// (top-k keeps its k in no particular order); and whether the draw u lies
// within a margin of a bin edge of that order's distribution.
struct HostRef {
    rodiv_token token;
    bool        near_edge;
};

HostRef host_dist(rodiv_sampler * dist, const std::vector<float> & row, const std::vector<int32_t> & ids, double u) {
    std::vector<rodiv_token_data> cur;
    float                         mx = -INFINITY;
    for (int32_t id : ids) {
        cur.push_back({id, row[id], 0.0f});
        mx = std::max(mx, row[id]);
    }
    double total = 0;
    for (const auto & c : cur) {
        total += std::exp((double) c.logit - mx);
    }
    bool   near = false;
    double cum  = 0;
    for (const auto & c : cur) {
        cum += std::exp((double) c.logit - mx) / total;
        near = near || std::fabs(cum - u) < 1e-4;
    }
    rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
    rodiv_sampler_apply(dist, &a);
    return {cur[a.selected].id, near};
}

TEST(SamplerDevice, TopKDistMatchesHost) {
    const int64_t n = 200;
    for (const int k : {1, 5, 40, 500}) {  // 500: k above the row length
        SCOPED_TRACE(k);
        const uint32_t  seed  = 77 + k;
        rodiv_sampler * chain = make_chain({rodiv_sampler_init_top_k(k), rodiv_sampler_init_dist(seed)});
        ASSERT_TRUE(chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 1));
        EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 0)), "+top-k");
        EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 1)), "+dist");
        rodiv_sampler * host = rodiv_sampler_init_dist(seed);
        std::mt19937    ref(seed);

        DeviceGraph g(chain, n, 1);
        EXPECT_NE(dade_get_tensor(g.ctx, "uniform_0"), nullptr);
        const int64_t kept = std::min<int64_t>(k, n);
        ASSERT_EQ(dade_nelements(g.out[0].candidates), kept);
        int compared = 0;
        for (int step = 0; step < 20; ++step) {
            const auto row = random_row(n, 1000 * k + step);
            g.compute(chain, row);
            std::vector<int32_t> ids(kept);
            dade_backend_tensor_get(g.out[0].candidates, ids.data(), 0, kept * sizeof(int32_t));
            const HostRef r = host_dist(host, row, ids, canonical(ref));
            if (!r.near_edge) {
                EXPECT_EQ(g.token(0), r.token) << step;
                compared++;
            }
        }
        EXPECT_GE(compared, 15);
        rodiv_sampler_free(host);
        rodiv_sampler_free(chain);
    }
}

TEST(SamplerDevice, GreedyMatchesHostAndCountsProbeNodes) {
    rodiv_sampler * chain = make_chain({rodiv_sampler_init_greedy()});
    ASSERT_TRUE(chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 1));
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 0)), "+greedy");
    // the probe: the logits input, its one-dimensional form and the argmax
    EXPECT_EQ(rodiv_sampler_backend_n_nodes(chain), 3);
    DeviceGraph g(chain, 50, 1);
    for (int step = 0; step < 5; ++step) {
        const auto row = random_row(50, step);
        g.compute(chain, row);
        EXPECT_EQ(g.token(0), (int32_t) (std::max_element(row.begin(), row.end()) - row.begin()));
    }
    rodiv_sampler_free(chain);

    rodiv_sampler * tk = make_chain({rodiv_sampler_init_top_k(3), rodiv_sampler_init_dist(1)});
    ASSERT_TRUE(tk->iface->backend_init(tk, dade_backend_cpu_buffer_type(), 1));
    // the probe's tensors, counted by hand: logits, top_k, its 2-d view and
    // gather, the logits' view and gather; uniform, softmax, cumsum, sub,
    // step, sum, clamp, scale_bias, cast and the token gather
    EXPECT_GE(rodiv_sampler_backend_n_nodes(tk), 14);
    rodiv_sampler_free(tk);
}

TEST(SamplerDevice, MultiRowHostStreamAdvancesPerAcceptedToken) {
    const uint32_t  seed  = 4242;
    rodiv_sampler * chain = make_chain({rodiv_sampler_init_dist(seed)});
    ASSERT_TRUE(chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 4));
    DeviceGraph g(chain, 16, 4);
    std::mt19937 ref(seed);
    for (int decode = 0; decode < 5; ++decode) {
        rodiv_sampler_backend_begin(chain);
        g.compute(chain, random_row(16, decode));
        // the first uniform of each decode is the next host draw
        float u0 = 0;
        dade_backend_tensor_get(dade_get_tensor(g.ctx, "uniform_0"), &u0, 0, sizeof(u0));
        EXPECT_EQ(u0, (float) canonical(ref)) << decode;
        float u3 = 0;
        dade_backend_tensor_get(dade_get_tensor(g.ctx, "uniform_3"), &u3, 0, sizeof(u3));
        std::mt19937 ahead = ref;
        canonical(ahead);
        canonical(ahead);
        EXPECT_EQ(u3, (float) canonical(ahead)) << decode;
        rodiv_sampler_accept(chain, g.token(0));  // one accepted token
    }
    rodiv_sampler_free(chain);
}

// A host-only sampler standing in for one without a device form.
const rodiv_sampler_i host_only_i = {
    [](const rodiv_sampler *) { return "host-only"; }, nullptr,
    [](rodiv_sampler *, rodiv_token_data_array *) {}, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(SamplerDevice, OnlyLeadingRunIsMarked) {
    rodiv_sampler * chain = make_chain(
        {rodiv_sampler_init_top_k(3), rodiv_sampler_init(&host_only_i, nullptr), rodiv_sampler_init_dist(1)});
    EXPECT_FALSE(chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 1));
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 0)), "+top-k");
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 2)), "dist");  // never asked

    // the device keeps 3 candidates; the host runs the rest and selects
    DeviceGraph g(chain, 10, 1);
    const auto  row = random_row(10, 3);
    g.compute(chain, row);
    EXPECT_EQ(g.out[0].sampled, nullptr);
    EXPECT_EQ(dade_nelements(g.out[0].candidates), 3);
    std::vector<int32_t> ids(3);
    dade_backend_tensor_get(g.out[0].candidates, ids.data(), 0, 3 * sizeof(int32_t));
    std::vector<float> l(3);
    dade_backend_tensor_get(g.out[0].logits, l.data(), 0, 3 * sizeof(float));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l[i], row[ids[i]]);
    }
    rodiv_sampler_free(chain);
}

TEST(SamplerDevice, RefusedOperationFallsBackToHost) {
    fake_device::Config cfg;
    cfg.name        = "REFUSER0";
    cfg.supports_op = [](const dade_tensor * t) { return t->op != DADE_OP_TOP_K; };
    dade_backend_reg_t          reg  = fake_device::register_backend("sampler-refuser", {cfg});
    dade_backend_buffer_type_t  buft = dade_backend_dev_buffer_type(dade_backend_reg_dev_get(reg, 0));

    std::vector<std::string> log;
    rodiv_sampler *          chain = make_chain({rodiv_sampler_init_top_k(3), rodiv_sampler_init_dist(1)});
    RodivLogCapture          cap;
    EXPECT_FALSE(chain->iface->backend_init(chain, buft, 1));
    EXPECT_NE(cap.text().find("rodiv_sampler_backend_support: device 'REFUSER0' does not have support for op " +
                              std::string(dade_op_name(DADE_OP_TOP_K)) + " needed for sampler 'top-k'\n"),
              std::string::npos)
        << cap.text();
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 0)), "-top-k");
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(chain, 1)), "dist");

    // the host runs the whole chain: top-k cuts to 3, dist selects
    std::vector<rodiv_token_data> cur;
    for (int i = 0; i < 10; ++i) {
        cur.push_back({i, (float) i, 0.0f});
    }
    rodiv_token_data_array a = {cur.data(), cur.size(), -1, false};
    rodiv_sampler_apply(chain, &a);
    EXPECT_EQ(a.size, 3u);
    EXPECT_GE(a.selected, 0);
    rodiv_sampler_free(chain);
}

TEST(SamplerDevice, BufferTypeWithoutDevicePasses) {
    static dade_backend_buffer_type plain{};  // no device
    rodiv_sampler * g = rodiv_sampler_init_top_k(2);
    EXPECT_TRUE(rodiv_sampler_backend_support(g, &plain));
    rodiv_sampler_free(g);
}

TEST(SamplerDevice, PreparingTwiceStops) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            rodiv_sampler * chain = make_chain({rodiv_sampler_init_greedy()});
            chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 1);
            chain->iface->backend_init(chain, dade_backend_cpu_buffer_type(), 1);
        },
        "called twice");
}

}  // namespace

}  // namespace test_rodiv_sampler_device
