// Tensor-split mode: the split states of named tensors against counts
// worked out by hand (fractions, granules, rotations, segments, mirrored and
// partial tensors), the rules' refusals as errors of the load rather than
// ends of the process, and a model spread over two fake devices that
// compute on the CPU against the same model on the CPU alone.
#include "dade-backend-meta.h"
#include "dade-backend-reg.h"
#include "fake_gpu.h"
#include "rodiv-model-split.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace test_rodiv_split_rules {

using gguf_test_files::TinyModel;
using rodiv_test::ModelPtr;
using rodiv_test::Rows;

namespace {

const std::vector<int> k_prompt = { 1, 5, 9, 13, 17, 2, 3 };

struct SplitRun : rodiv_test::TinyModelRun {
    dade_backend_dev_t two[3] = {};
    float              fractions[16] = {};

    void SetUp() override {
        rodiv_test::TinyModelRun::SetUp();
        fake_device::reset_mtl();
        two[0] = dade_backend_reg_dev_get(fake_device::mtl(), 0);
        two[1] = dade_backend_reg_dev_get(fake_device::mtl(), 1);
        two[2] = nullptr;
    }

    ModelPtr load_split(const std::string & path, float f0, float f1) {
        rodiv_model_params p = rodiv_model_default_params();
        p.devices            = two;
        p.split_mode         = RODIV_SPLIT_MODE_TENSOR;
        p.n_gpu_layers       = 999;
        fractions[0]         = f0;
        fractions[1]         = f1;
        p.tensor_split       = fractions;
        return ModelPtr(rodiv_model_load_from_file(path.c_str(), p));
    }

    static Rows logits(rodiv_model * model, bool flash) {
        rodiv_context_params cp = rodiv_test::tiny_ctx_params(64);
        cp.flash_attn_type      = flash ? RODIV_FLASH_ATTN_TYPE_ENABLED : RODIV_FLASH_ATTN_TYPE_DISABLED;
        rodiv_test::CtxPtr ctx(rodiv_init_from_model(model, cp));
        return ctx ? rodiv_test::decode_logits(ctx.get(), k_prompt) : Rows{};
    }
};

TinyModel split_row() {
    TinyModel m = gguf_test_files::tiny_arch_row("rodiv");
    m.n_embd    = 128;
    m.n_head    = 8;
    m.n_head_kv = 4;
    m.n_ff      = 512;
    return m;
}

} // namespace

namespace {

// A loaded ROdIV model (8 heads of 16 over 4 K/V heads, 8 layers) whose
// hyper-parameters, fractions and tensor list a case changes, and tensors
// of any name and shape to ask about.
struct Rules : rodiv_test::TinyModelRun {
    ModelPtr      model;
    dade_context * ctx = nullptr;

    void SetUp() override {
        rodiv_test::TinyModelRun::SetUp();
        TinyModel m = split_row();
        m.n_layer   = 8;
        model       = load(write(m));
        ASSERT_NE(model, nullptr);
        dade_init_params ip = { 64 * dade_tensor_overhead(), nullptr, true };
        ctx                 = dade_init(ip);
    }
    void TearDown() override {
        dade_free(ctx);
        model.reset();
        rodiv_test::TinyModelRun::TearDown();
    }

    void fractions(std::vector<float> f) {
        f.resize(rodiv_max_devices(), 0.0f);
        model->pimpl->tensor_split = f;
    }
    void no_fractions() { model->pimpl->tensor_split.clear(); }

    dade_tensor * tensor(const std::string & name, std::vector<int64_t> ne, dade_type type = DADE_TYPE_F32,
                         bool add = false) {
        ne.resize(4, 1);
        dade_tensor * t = dade_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        dade_set_name(t, name.c_str());
        if (add) {
            model->tensor_map.emplace_back(name, t);
        }
        return t;
    }
    void drop(const std::string & name) {
        auto & tm = model->tensor_map;
        tm.erase(std::remove_if(tm.begin(), tm.end(), [&](const auto & e) { return e.first == name; }), tm.end());
    }

    dade_backend_meta_split_state state(const dade_tensor * t, uint32_t n) {
        return rodiv_meta_split_state_checked(*model, t, n);
    }
    // The refusal's text for t over n devices (empty when it splits).
    std::string refusal(const dade_tensor * t, uint32_t n) {
        try {
            state(t, n);
        } catch (const std::exception & e) {
            return e.what();
        }
        return "";
    }
};

// Each device's count in segment s.
std::vector<int64_t> counts(const dade_backend_meta_split_state & st, uint32_t n, uint32_t s = 0) {
    return std::vector<int64_t>(st.ne + s * n, st.ne + s * n + n);
}

} // namespace

// The cut examples: axis, per-device counts of every segment, repeats.
TEST_F(Rules, CutsFollowFractionsGranulesAndRotations) {
    struct Case {
        const char *                      what;
        std::string                       name;
        std::vector<int64_t>              ne;
        std::vector<float>                fractions;  // empty: none
        uint32_t                          n;
        int                               axis;
        std::vector<std::vector<int64_t>> want;  // per segment
        std::vector<uint32_t>             repeats;
    };
    model->hparams.n_ff_arr[0] = 4096;
    const std::vector<Case> cases = {
        // a 4096-wide up projection over an f32 partner (granule 128)
        { "3:1 along axis 1", "blk.0.ffn_up.weight", { 128, 4096 }, { 3, 1 }, 2, 1, { { 3072, 1024 } }, { 1 } },
        // 500 rounds down to 384; the leftover goes to the last device of
        // the rotation, which layer 1 moves to device 0
        { "1:1, rotation 0", "blk.0.ffn_up.weight", { 128, 1000 }, { 1, 1 }, 2, 1, { { 384, 616 } }, { 1 } },
        { "1:1, rotation 1", "blk.1.ffn_up.weight", { 128, 1000 }, { 1, 1 }, 2, 1, { { 616, 384 } }, { 1 } },
        // no fractions: equal shares, granule 1
        { "thirds", "blk.0.ssm_out.weight", { 1000, 8 }, {}, 3, 0, { { 333, 333, 334 } }, { 1 } },
        // two attention layers of one kind: rotations r and r + 1 move the
        // leftover (K granule 16 over three devices)
        { "keys, layer 0", "blk.0.attn_k.weight", { 128, 64 }, {}, 3, 1, { { 16, 16, 32 } }, { 1 } },
        { "keys, layer 1", "blk.1.attn_k.weight", { 128, 64 }, {}, 3, 1, { { 32, 16, 16 } }, { 1 } },
        { "keys, layer 2", "blk.2.attn_k.weight", { 128, 64 }, {}, 3, 1, { { 16, 32, 16 } }, { 1 } },
        // whole heads (granule 32 = one K/V group of two query heads)
        { "queries 3:1", "blk.0.attn_q.weight", { 128, 128 }, { 3, 1 }, 2, 1, { { 96, 32 } }, { 1 } },
        { "attention output 3:1", "blk.0.attn_output.weight", { 128, 128 }, { 3, 1 }, 2, 0, { { 96, 32 } }, { 1 } },
        // fused q, k, v with k = v: q, then k and v as one segment twice
        { "fused qkv", "blk.0.attn_qkv.weight", { 128, 256 }, { 3, 1 }, 2, 1, { { 96, 32 }, { 48, 16 } }, { 1, 2 } },
        { "fused qkv bias", "blk.0.attn_qkv.bias", { 256 }, { 3, 1 }, 2, 0, { { 96, 32 }, { 48, 16 } }, { 1, 2 } },
        // a gate and up projection stacked: n_ff twice
        { "stacked up", "blk.0.ffn_up.weight", { 128, 8192 }, { 1, 1 }, 2, 1, { { 2048, 2048 } }, { 2 } },
        { "per-head norm", "blk.5.attn_q_norm.weight", { 128, 32 }, { 1, 1 }, 2, 1, { { 16, 16 } }, { 1 } },
        { "one device", "blk.0.ffn_up.weight", { 128, 1000 }, { 1 }, 1, 1, { { 1000 } }, { 1 } },
    };
    for (const Case & c : cases) {
        if (c.fractions.empty()) {
            no_fractions();
        } else {
            fractions(c.fractions);
        }
        const dade_backend_meta_split_state st = state(tensor(c.name, c.ne), c.n);
        EXPECT_EQ(int(st.axis), c.axis) << c.what;
        ASSERT_EQ(st.n_segments, c.want.size()) << c.what;
        for (uint32_t s = 0; s < st.n_segments; ++s) {
            EXPECT_EQ(counts(st, c.n, s), c.want[s]) << c.what << " segment " << s;
            EXPECT_EQ(st.nr[s], c.repeats[s]) << c.what << " segment " << s;
        }
    }
}

// Mirrored tensors have no counts; a partial expert bias holds, per device,
// the share its expert down projection has along that tensor's cut.
TEST_F(Rules, MirroredAndPartialTensors) {
    fractions({ 3, 1 });
    for (const std::string & name : { "blk.3.attn_output.bias", "blk.3.ffn_down.bias", "token_embd.weight",
                                      "blk.3.attn_norm.weight", "rope_freqs.weight" }) {
        const dade_backend_meta_split_state st = state(tensor(name, { 128 }), 2);
        EXPECT_EQ(st.axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED) << name;
        EXPECT_EQ(st.n_segments, 1u) << name;
        EXPECT_EQ(st.nr[0], 1u) << name;
        EXPECT_EQ(counts(st, 2), (std::vector<int64_t>{ 0, 0 })) << name;
    }
    EXPECT_EQ(state(tensor("blk.5.attn_q_norm.weight", { 128, 1 }), 2).axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED);

    // layer 3 has rotation 1: device 1 takes the first quarter, device 0 the rest
    const dade_tensor * down = tensor("blk.3.ffn_down_exps.weight", { 512, 128, 4 }, DADE_TYPE_F32, true);
    const auto          ds   = state(down, 2);
    EXPECT_EQ(ds.axis, DADE_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(counts(ds, 2), (std::vector<int64_t>{ 384, 128 }));
    const auto bs = state(tensor("blk.3.ffn_down_exps.bias", { 128, 4 }), 2);
    EXPECT_EQ(bs.axis, DADE_BACKEND_SPLIT_AXIS_PARTIAL);
    EXPECT_EQ(counts(bs, 2), counts(ds, 2));
}

// The partner sets the block size: without the attention output the SSM
// output stands in (a 256-element block makes the query's granule 256, so
// the whole width lands on the leftover device); without both the tensor
// cannot be cut.
TEST_F(Rules, PartnerFallbackAndMissingPartner) {
    fractions({ 3, 1 });
    drop("blk.7.attn_output.weight");
    tensor("blk.7.ssm_out.weight", { 256, 128 }, DADE_TYPE_Q4_K, true);
    const auto st = state(tensor("blk.7.attn_q.weight", { 128, 128 }), 2);
    EXPECT_EQ(int(st.axis), 1);
    EXPECT_EQ(counts(st, 2)[0] + counts(st, 2)[1], 128);
    EXPECT_EQ(counts(st, 2)[(7 % 2 + 1) % 2], 128) << "the leftover device holds the whole width";
    drop("blk.7.ssm_out.weight");
    EXPECT_EQ(refusal(tensor("blk.7.attn_q.weight", { 128, 128 }), 2),
              "tensor 'blk.7.attn_q.weight' cannot be split over 2 devices: the condition tensor_axis_0 != nullptr "
              "does not hold");
    // a partner with no fallback at all
    drop("blk.6.attn_output.weight");
    EXPECT_EQ(refusal(tensor("blk.6.attn_sinks.weight", { 8 }), 2),
              "tensor 'blk.6.attn_sinks.weight' cannot be split over 2 devices: the condition "
              "!suffix_fallback.empty() does not hold");
}

// Broken expectations come back as errors naming the tensor and the reason.
TEST_F(Rules, BrokenExpectationsAreErrors) {
    fractions({ 1, 1 });
    struct Case {
        std::string          name;
        std::vector<int64_t> ne;
        std::string          reason;
    };
    const std::vector<Case> cases = {
        { "blk.0.attn_qkv.weight", { 128, 250 }, "the condition tensor->ne[axis] == n_embd_q + n_embd_k + n_embd_v does not hold" },
        { "blk.0.ffn_gate_up.weight", { 128, 1000 }, "the condition tensor->ne[axis] == 2*n_ff_exp does not hold" },
        { "blk.x.attn_q.weight", { 128, 128 }, "its name has no layer number" },
        { "blk.0", { 128 }, "the condition length_prefix != std::string::npos does not hold" },
        { "cache_k", { 64 }, "the condition layer_index_start != std::string::npos does not hold" },
        { "blk.99.attn_q.weight", { 128, 128 }, "the condition il < n_layer does not hold" },
        { "blk.99999999999999999999.attn_q.weight", { 128, 128 }, "its layer number is out of range" },
    };
    for (const Case & c : cases) {
        const dade_tensor * t = tensor(c.name, c.ne);
        std::string         got;
        try {
            rodiv_meta_check_split(*model, { t }, 2);
        } catch (const std::exception & e) {
            got = e.what();
        }
        EXPECT_EQ(got, "tensor '" + c.name + "' cannot be split over 2 devices: " + c.reason) << c.name;
    }
    // a head without its weight
    drop("output.weight");
    EXPECT_NE(refusal(tensor("output.bias", { 32 }), 2).find("output_weight != nullptr"), std::string::npos);
    // fractions that are not numbers, or negative
    for (float bad : { NAN, -1.0f, INFINITY }) {
        fractions({ 1, bad });
        std::string got;
        try {
            rodiv_meta_check_split(*model, {}, 2);
        } catch (const std::exception & e) {
            got = e.what();
        }
        EXPECT_NE(got.find("tensor split fraction 1 is"), std::string::npos) << bad;
    }
}

// A head size or group count of 0 would make a granule 0: refused, not a
// division by zero.
TEST_F(Rules, ZeroGranulesAreRefused) {
    fractions({ 1, 1 });
    model->hparams.n_head_kv_arr[2] = 0;  // no K/V groups: the query granule is 0
    EXPECT_EQ(refusal(tensor("blk.2.attn_q.weight", { 128, 128 }), 2),
              "tensor 'blk.2.attn_q.weight' cannot be split over 2 devices: a granule of 0 would make the rounding "
              "divide by zero");
    EXPECT_EQ(refusal(tensor("blk.2.attn_k.weight", { 128, 64 }), 2),
              "tensor 'blk.2.attn_k.weight' cannot be split over 2 devices: a granule of 0 would make the rounding "
              "divide by zero (n_gqa is 0)");
}

TEST_F(SplitRun, TwoDevicesThreeToOneGiveTheSingleDeviceLogits) {
    const std::string path = write(split_row());
    ModelPtr          cpu  = load(path);
    ASSERT_NE(cpu, nullptr);
    rodiv_test::RodivLogCapture log;
    ModelPtr                    split = load_split(path, 3.0f, 1.0f);
    ASSERT_NE(split, nullptr) << log.text(DADE_LOG_LEVEL_ERROR);
    ASSERT_EQ(split->devices.size(), 1u);
    EXPECT_TRUE(split->devices[0].is_meta);
    const Rows want = logits(cpu.get(), true);
    const Rows got  = logits(split.get(), true);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size()) << log.text(DADE_LOG_LEVEL_ERROR);
    rodiv_test::expect_rows_near(got, want, 1e-5, "split logits");
    // both devices held their slices and computed
    fake_device::Device * d0 = fake_device::mtl_device(0);
    fake_device::Device * d1 = fake_device::mtl_device(1);
    EXPECT_GT(d0->n_computes, 0);
    EXPECT_GT(d1->n_computes, 0);
    EXPECT_GT(d0->buffer_bytes, 2 * d1->buffer_bytes) << "device 0 holds three quarters of the cut weights";
}

// Other layouts over the same two devices: a fused Q/K/V with its bias
// (segments), separate biases and an attention output bias (mirrored),
// equal shares without fractions, and a query width that leaves a
// remainder for the rotation to move.
TEST_F(SplitRun, OtherLayoutsGiveTheSingleDeviceLogits) {
    struct Case {
        const char * what;
        TinyModel    m;
        float        f0, f1;
    };
    TinyModel fused      = split_row();
    fused.fused_qkv      = true;
    fused.qkv_fused_bias = true;
    TinyModel biased     = split_row();
    biased.qkv_biases    = "qkv";
    biased.out_bias      = true;
    biased.ffn_bias      = true;
    TinyModel uneven     = split_row();
    uneven.n_head        = 12;  // 3 groups of 4 heads: one group on one device, two on the other
    uneven.n_head_kv     = 3;
    uneven.n_embd        = 192;
    uneven.n_layer       = 3;
    const std::vector<Case> cases = {
        { "fused qkv with its bias, 3:1", fused, 3.0f, 1.0f },
        { "separate biases, 1:1", biased, 1.0f, 1.0f },
        { "no fractions", split_row(), 0.0f, 0.0f },
        { "three groups over two devices at 1:1", uneven, 1.0f, 1.0f },
    };
    for (const Case & c : cases) {
        const std::string path = write(c.m, "layout.gguf");
        ModelPtr          cpu  = load(path);
        ASSERT_NE(cpu, nullptr) << c.what;
        rodiv_test::RodivLogCapture log;
        ModelPtr                    split = load_split(path, c.f0, c.f1);
        ASSERT_NE(split, nullptr) << c.what << ": " << log.text(DADE_LOG_LEVEL_ERROR);
        const Rows want = logits(cpu.get(), true);
        ASSERT_FALSE(want.empty()) << c.what;
        rodiv_test::expect_rows_near(logits(split.get(), true), want, 1e-5, c.what);
    }
}

// Loads the rules refuse end as failed loads with the reason, never as an
// end of the process: fractions that are not numbers, a head bias without
// its head, and an architecture the split mode does not serve.
TEST_F(SplitRun, RefusalsAreFailedLoads) {
    const std::string plain = write(split_row(), "plain.gguf");
    TinyModel         biased = gguf_test_files::tiny_arch_row("qwen2");
    biased.with_output       = false;  // the head is the token table, the bias stays
    const std::string head   = write(biased, "head.gguf");
    const std::string mamba  = write(gguf_test_files::tiny_arch_row("mamba"), "mamba.gguf");
    struct Case {
        std::string path;
        float       f1;
        std::string error;
    };
    const std::vector<Case> cases = {
        { plain, NAN, "error loading model: tensor split fraction 1 is nan" },
        { plain, -1.0f, "error loading model: tensor split fraction 1 is -1" },
        { head, 1.0f, "tensor 'output.bias' cannot be split over 2 devices: the condition output_weight != nullptr" },
        { mamba, 1.0f, "RODIV_SPLIT_MODE_TENSOR not implemented for architecture 'mamba'" },
    };
    for (const Case & c : cases) {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load_split(c.path, 1.0f, c.f1), nullptr) << c.error;
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(c.error), std::string::npos) << log.text(DADE_LOG_LEVEL_ERROR);
    }
}

} // namespace test_rodiv_split_rules
