// The inkling2 model class: its file checks and their texts (the
// convolution length, the padded vocabulary, the logarithmic scale, the
// clips, the head grouping), what loads at the edges, the hop width of a
// split model, the tensors a stage creates, the fusion level read from the
// environment and the kernels and relative tables baked at level 2.
#include "models/inkling2.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace test_models_inkling2 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using model_ptr = rodiv_test::ModelPtr;
using ctx_ptr   = rodiv_test::CtxPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::one_pass;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

// a prompt longer than the window and the full layers' extent, then steps
const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25, 2, 6, 10, 14, 18, 22, 26 }, { 3 }, { 7 },
                                                { 11 } };

const char * k_dims  = "inkling2: invalid dimensions, vocabulary, or layer pattern";
const char * k_pos   = "inkling2: normalization, clipping and scaling parameters must be finite and positive";
const char * k_log   = "inkling2: invalid logarithmic scale";
const char * k_heads = "inkling2: invalid attention or expert dimensions";

struct Inkling2Model : rodiv_test::TinyModelRun {};

TinyModel row() { return gguf_test_files::tiny_arch_row("inkling2"); }

std::function<void(GgufBuilder &)> f32_key(const std::string & key, float v) {
    return [key, v](GgufBuilder & b) { b.set_f32("inkling2." + key, v); };
}

std::function<void(GgufBuilder &)> u32_key(const std::string & key, uint32_t v) {
    return [key, v](GgufBuilder & b) { b.set_u32("inkling2." + key, v); };
}

const rodiv_model_inkling2 & ink(const model_ptr & m) { return *static_cast<const rodiv_model_inkling2 *>(m.get()); }

}  // namespace

TEST_F(Inkling2Model, RefusesBadFilesWithTheirTexts) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expect_refusals({
        { "inkling2", "one convolution tap", [](TinyModel & m) { m.ink_conv = 1; }, k_dims },
        { "inkling2", "65 convolution taps", [](TinyModel & m) { m.ink_conv = 65; }, k_dims },
        { "inkling2", "Vu = V + 1",
          [](TinyModel & m) {
              m.vocab_pad = 0;
              m.extra_kv  = u32_key("vocab_size_unpadded", uint32_t(m.vocab_size() + 1));
          },
          k_dims },
        { "inkling2", "Vu 0", [](TinyModel & m) { m.extra_kv = u32_key("vocab_size_unpadded", 0); }, k_dims },
        { "inkling2", "a pattern one layer short", [](TinyModel & m) { m.swa_pattern.pop_back(); }, k_dims },
        { "inkling2", "block size 0", [](TinyModel & m) { m.attn_res_block = 0; }, k_dims },
        { "inkling2", "relative extent 2^31", [](TinyModel & m) { m.extra_kv = u32_key("attention.relative_extent", 0x80000000u); },
          k_dims },
        { "inkling2", "log floor 0", [](TinyModel & m) { m.extra_kv = u32_key("attention.log_scale_floor", 0); }, k_dims },
        { "inkling2", "qk_clip 0", [](TinyModel & m) { m.extra_kv = f32_key("attention.qk_clip", 0.0f); }, k_pos },
        { "inkling2", "rel_clip NaN", [nan](TinyModel & m) { m.extra_kv = f32_key("attention.relative_clip", nan); },
          k_pos },
        { "inkling2", "situ beta infinite",
          [inf](TinyModel & m) { m.extra_kv = f32_key("activation.situ_beta", inf); }, k_pos },
        { "inkling2", "situ linear beta -1",
          [](TinyModel & m) { m.extra_kv = f32_key("activation.situ_linear_beta", -1.0f); }, k_pos },
        { "inkling2", "RMS epsilon 0",
          [](TinyModel & m) { m.extra_kv = f32_key("attention.layer_norm_rms_epsilon", 0.0f); }, k_pos },
        { "inkling2", "log_alpha -0.5",
          [](TinyModel & m) { m.extra_kv = f32_key("attention.log_scale_alpha", -0.5f); }, k_log },
        { "inkling2", "log_alpha infinite",
          [inf](TinyModel & m) { m.extra_kv = f32_key("attention.log_scale_alpha", inf); }, k_log },
        { "inkling2", "H 6 over Hkv 4",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_u32("inkling2.attention.head_count", 6);
                  b.set_u32("inkling2.attention.head_count_kv", 4);
              };
          },
          k_heads },
        { "inkling2", "layer 3's expert width 0",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_arr_i32("inkling2.expert_feed_forward_length", { 16, 16, 16, 0, 16, 16, 16, 16, 16, 16 });
              };
          },
          k_heads },
        { "inkling2", "expert width 0",
          [](TinyModel & m) { m.extra_kv = u32_key("expert_feed_forward_length", 0); }, k_heads },
        { "inkling2", "a tokenizer one token longer than Vu",
          [](TinyModel & m) { m.extra_kv = u32_key("vocab_size_unpadded", uint32_t(m.vocab_size() - 1)); },
          "inkling2: tokenizer size must equal the unpadded vocabulary size" },
    });
}

// The edges that pass: 2 and 64 taps, an unpadded head, log_alpha 0 and
// -0, a subnormal clip; the rolling state is (K - 1) x the widest layer's
// 2 (Hkv D + n_embd) channels.
TEST_F(Inkling2Model, LoadsAtTheEdges) {
    struct Case {
        const char *                       name;
        std::function<void(TinyModel &)>   set;
    };
    const float sub = std::numeric_limits<float>::denorm_min();
    const std::vector<Case> cases = {
        { "two taps", [](TinyModel & m) { m.ink_conv = 2; } },
        { "64 taps", [](TinyModel & m) { m.ink_conv = 64; } },
        { "Vu = V", [](TinyModel & m) { m.vocab_pad = 0; } },
        { "log_alpha 0", [](TinyModel & m) { m.extra_kv = f32_key("attention.log_scale_alpha", 0.0f); } },
        { "log_alpha -0", [](TinyModel & m) { m.extra_kv = f32_key("attention.log_scale_alpha", -0.0f); } },
        { "a subnormal qk_clip", [sub](TinyModel & m) { m.extra_kv = f32_key("attention.qk_clip", sub); } },
    };
    for (const Case & c : cases) {
        TinyModel m = row();
        c.set(m);
        std::string errors;
        model_ptr   model = load_logged(m, "edge.gguf", &errors, true);
        ASSERT_NE(model, nullptr) << c.name << ": " << errors;
        const rodiv_hparams & hp = model->hparams;
        const uint32_t        C  = 2 * (uint32_t(m.n_head_kv * m.head_dim()) + uint32_t(m.n_embd));
        EXPECT_EQ(hp.n_embd_r(), C * uint32_t(m.ink_conv - 1)) << c.name;
        EXPECT_EQ(hp.n_vocab, uint32_t(m.vocab_size())) << c.name;
        EXPECT_EQ(ink(model).n_vocab_padded, uint32_t(m.vocab_size() + m.vocab_pad)) << c.name;
        EXPECT_EQ(hp.swa_type, RODIV_SWA_TYPE_STANDARD) << c.name;
        EXPECT_TRUE(hp.moe_router_f32) << c.name;
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            EXPECT_FALSE(hp.has_rope(il)) << c.name << ", layer " << il;
            EXPECT_EQ(hp.is_swa(il), m.swa_pattern[il] != 0) << c.name << ", layer " << il;
        }
    }
}

// Ten layers in blocks of 4: every stage of a split hands on 4 n_embd
// values per token (the current sum and ceil(10 / 4) block sums), blocks of
// 1 need 11; one stage holding the model keeps the default widths.
TEST_F(Inkling2Model, HopWidthOfEveryStage) {
    struct Case {
        int  block, start, end;
        bool first, last;
        int  vecs;  // 0: the defaults
    };
    const std::vector<Case> cases = {
        { 4, 0, 5, true, false, 4 },  { 4, 5, 10, false, true, 4 }, { 4, 3, 7, false, false, 4 },
        { 4, 0, 10, true, false, 4 }, { 1, 0, 4, true, false, 11 }, { 4, 0, 0, true, true, 0 },
        { 4, 0, 10, true, true, 0 },
    };
    for (const Case & c : cases) {
        TinyModel m      = row();
        m.attn_res_block = c.block;
        const std::string what = "B " + std::to_string(c.block) + ", [" + std::to_string(c.start) + ", " +
                                 std::to_string(c.end) + ")" + (c.first ? " first" : "") + (c.last ? " last" : "");
        model_ptr model = load(write(m), c.start, c.end, c.first, c.last, true);
        ASSERT_NE(model, nullptr) << what;
        const rodiv_hparams & hp = model->hparams;
        if (c.vecs == 0) {
            EXPECT_EQ(hp.n_embd_inp, 0u) << what;
            EXPECT_EQ(hp.n_embd_out_v(), hp.n_embd) << what;
        } else {
            EXPECT_EQ(hp.n_embd_inp, uint32_t(c.vecs) * hp.n_embd) << what;
            EXPECT_EQ(hp.n_embd_out, uint32_t(c.vecs) * hp.n_embd) << what;
        }
    }
}

// A middle stage [3, 7) holds layers 3-6 alone, without embedding or head;
// window layers have one attention norm and a single mixing query, full
// ones three input norms, the convolution gates and three queries; layer 0
// has no mixing query; a file without exp_probs_b loads.
TEST_F(Inkling2Model, StageTensors) {
    TinyModel m = row();
    m.omit      = "exp_probs_b.bias,";
    model_ptr mid = load(write(m), 3, 7, false, false, true);
    ASSERT_NE(mid, nullptr);
    const auto & a = ink(mid);
    EXPECT_EQ(a.tok_embd, nullptr);
    EXPECT_EQ(a.tok_embd_norm, nullptr);
    EXPECT_EQ(a.output, nullptr);
    EXPECT_EQ(a.output_res_query, nullptr);
    ASSERT_EQ(a.ink_layers.size(), 10u);
    for (int il = 0; il < 10; ++il) {
        const rodiv_inkling2_layer & l    = a.ink_layers[size_t(il)];
        const bool                   used = il >= 3 && il < 7;
        EXPECT_EQ(l.attn_q != nullptr, used) << il;
        if (!used) {
            continue;
        }
        const bool swa = m.swa_pattern[size_t(il)] != 0;
        EXPECT_EQ(l.attn_norm != nullptr, swa) << il;
        EXPECT_EQ(l.attn_q_inp_norm != nullptr, !swa) << il;
        EXPECT_EQ(l.attn_k_conv_proj != nullptr, !swa) << il;
        ASSERT_NE(l.attn_res_query, nullptr) << il;
        EXPECT_EQ(l.attn_res_query->ne[1], swa ? 1 : 3) << il;
        EXPECT_EQ(l.attn_rel_bias->ne[1], swa ? 4 : 12) << il;
        EXPECT_EQ(l.exp_probs_b, nullptr) << il;
    }
    model_ptr whole = load(write(row(), "whole.gguf"), 0, 0, true, true, true);
    ASSERT_NE(whole, nullptr);
    const auto & w = ink(whole);
    EXPECT_NE(w.tok_embd_norm, nullptr);
    EXPECT_NE(w.output_res_query, nullptr);
    EXPECT_NE(w.ink_layers[9].exp_probs_b, nullptr);
    EXPECT_EQ(w.ink_layers[0].attn_res_query, nullptr);
    EXPECT_NE(w.ink_layers[1].attn_res_query, nullptr);
    EXPECT_EQ(w.output->ne[1], int64_t(row().vocab_size() + row().vocab_pad));
}

TEST(Inkling2Fusion, LevelFromTheEnvironment) {
    struct Case {
        const char * no_fusion;
        const char * fusion;
        int          level;
    };
    for (const Case & c : { Case{ "", nullptr, 0 }, Case{ "1", "exact", 0 }, Case{ "", "Exact", 0 },
                            Case{ nullptr, nullptr, 2 }, Case{ nullptr, "exact", 1 }, Case{ nullptr, "Exact", 2 },
                            Case{ nullptr, "", 2 }, Case{ nullptr, "0", 2 } }) {
        EXPECT_EQ(inkling2_fusion_level_of(c.no_fusion, c.fusion), c.level)
            << (c.no_fusion ? c.no_fusion : "(unset)") << " / " << (c.fusion ? c.fusion : "(unset)");
    }
    // this process's level is that of its environment, fixed at first use
    const int level = inkling2_fusion_level_of(std::getenv("RODIV_INKLING2_NO_FUSION"),
                                               std::getenv("RODIV_INKLING2_FUSION"));
    EXPECT_EQ(inkling2_fusion_level(), level);
    setenv("RODIV_INKLING2_NO_FUSION", "", 1);
    EXPECT_EQ(inkling2_fusion_level(), level);
    unsetenv("RODIV_INKLING2_NO_FUSION");
}

// The baked list at this process's level: empty at 0, one none entry per
// layer at 1; at 2 every f32 kernel gets 1 added to its current tap and all
// taps scaled by 1 / sqrt(K << shift + 1) (shift 1 for the key and value
// kernels of full-attention layers), and the relative table is scaled by
// rel_clip with a zero row appended.
TEST_F(Inkling2Model, BakedWeightsAtThisLevel) {
    const TinyModel   m     = row();
    const std::string path  = write(m);
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & a     = ink(model);
    const int    level = inkling2_fusion_level();
    EXPECT_EQ(a.fusion, level);
    EXPECT_FLOAT_EQ(model->hparams.expert_weights_norm_eps, level == 0 ? 1e-20f : 0.0f);
    if (level == 0) {
        EXPECT_TRUE(a.baked.empty());
        return;
    }
    ASSERT_EQ(a.baked.size(), 10u);
    if (level == 1) {
        for (const auto & b : a.baked) {
            EXPECT_EQ(b.k_conv, nullptr);
            EXPECT_EQ(b.rel_bias, nullptr);
        }
        return;
    }
    auto values = [](const dade_tensor * t) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    const int64_t K = m.ink_conv;
    for (int il = 0; il < 10; ++il) {
        const rodiv_inkling2_layer &            l   = a.ink_layers[size_t(il)];
        const rodiv_model_inkling2::baked_conv & b  = a.baked[size_t(il)];
        const bool                              swa = m.swa_pattern[size_t(il)] != 0;
        const std::string                       at  = "layer " + std::to_string(il);
        struct Kernel {
            const dade_tensor * src;
            const dade_tensor * out;
            int                 shift;
        };
        for (const Kernel & k : { Kernel{ l.attn_k_conv, b.k_conv, swa ? 0 : 1 },
                                  Kernel{ l.attn_v_conv, b.v_conv, swa ? 0 : 1 },
                                  Kernel{ l.attn_post_conv, b.attn_post_conv, 0 },
                                  Kernel{ l.ffn_post_conv, b.ffn_post_conv, 0 } }) {
            ASSERT_NE(k.out, nullptr) << at;
            ASSERT_EQ(k.out->ne[0], K) << at;
            ASSERT_EQ(k.out->ne[1], k.src->ne[1]) << at;
            const std::vector<float> w = values(k.src), got = values(k.out);
            const double             s = 1.0 / std::sqrt(double((K << k.shift) + 1));
            for (size_t i = 0; i < w.size(); ++i) {
                const double want = (double(w[i]) + (int64_t(i) % K == K - 1 ? 1.0 : 0.0)) * s;
                ASSERT_NEAR(got[i], want, 1e-6) << at << " " << k.src->name << " [" << i << "]";
            }
        }
        ASSERT_NE(b.rel_bias, nullptr) << at;
        const std::vector<float> rel = values(l.attn_rel_bias), got = values(b.rel_bias);
        ASSERT_EQ(b.rel_bias->ne[1], l.attn_rel_bias->ne[1] + 1) << at;
        for (size_t i = 0; i < got.size(); ++i) {
            const float want = i < rel.size() ? rel[i] * 2.0f : 0.0f;  // the row's rel_clip is 2
            ASSERT_FLOAT_EQ(got[i], want) << at << " rel [" << i << "]";
        }
        EXPECT_EQ(std::string(b.k_conv->name), "blk." + std::to_string(il) + ".attn_k_conv.baked") << at;
    }
}

// The graph at this process's fusion level against numpy, with an F32 and
// an F16 cache, and token by token against one batch.
// With B 1 every layer closes a block (ten archived sums).
TEST_F(Inkling2Model, GraphMatchesTheNumpyPassAndStepsEqualOneBatch) {
    for (int B : { 4, 1 }) {
        TinyModel m      = row();
        m.attn_res_block = B;
        const std::string what  = "B " + std::to_string(B);
        const std::string path  = write(m, "b" + std::to_string(B) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        // flash attention asked for (the conformance rows run without it):
        // the relative bias must still reach the scores in f32. With an f16
        // cache one cached value rounded a step apart from numpy's (its f32
        // value a few units off the f64 one, beyond the settled ties) moves
        // B 4's logits by 1.1e-4 of their scale: 2e-4 there (the f32 cache
        // stays within 1e-4, in practice 3e-6).
        expect_numpy_each_cache(model.get(), path, k_calls,
                                [](dade_type kv) {
                                    rodiv_context_params p = tiny_ctx_params(512, kv);
                                    p.flash_attn_type      = RODIV_FLASH_ATTN_TYPE_ENABLED;
                                    return p;
                                },
                                what, 2e-4);
        ctx_ptr once(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
        ctx_ptr steps(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
        ASSERT_NE(once, nullptr) << what;
        const Rows stepped = run_calls(steps.get(), k_calls);
        expect_rows_near(run_calls(once.get(), one_pass(k_calls)), stepped, 1e-5, what + ", one pass");
    }
}

// A stage of window layers only (0 and 1) builds no log scale (nor the
// positions it is made from); one that reaches the full-attention layer 2
// builds it.
TEST_F(Inkling2Model, OnlyStagesWithFullAttentionReadPositions) {
    const std::string path = write(row());
    for (int end : { 2, 3 }) {
        model_ptr model = load(path, 0, end, true, false);
        ASSERT_NE(model, nullptr) << end;
        const std::set<std::string> seen =
            rodiv_test::eval_node_names(model.get(), { 1, 5, 9 }, rodiv_test::stage_ctx_params(0, end, false));
        EXPECT_EQ(seen.count("log_scale"), end == 3 ? 1u : 0u) << end;
    }
}

// A split at every layer boundary (two stages), and into three, equals the
// whole model within 1e-5; every hop row is 4 n_embd wide (the current sum
// and up to three block sums of 10 layers in blocks of 4).
TEST_F(Inkling2Model, SplitAtEveryBoundaryEqualsTheWholeModel) {
    const TinyModel   m    = row();
    const std::string path = write(m);
    const Rows        want = run_stages(path, { 0, 0 }, k_calls);
    ASSERT_FALSE(want.empty());
    std::vector<std::vector<int>> splits;
    for (int at = 1; at < m.n_layer; ++at) {
        splits.push_back({ 0, at, 0 });
    }
    splits.push_back({ 0, 3, 8, 0 });
    for (const auto & b : splits) {
        std::string what = "stages";
        for (size_t i = 0; i + 1 < b.size(); ++i) {
            what += " " + std::to_string(b[i]);
        }
        size_t hop = 0;
        expect_rows_near(run_stages(path, b, k_calls, &hop), want, 1e-5, what);
        EXPECT_EQ(hop, size_t(4 * m.n_embd)) << what;
    }
}

// The looped row (12 physical layers, the core 4-7 run three times): numpy
// over its 20 execution positions, token by token against one batch, and
// a split at every execution position, 9 and 14 inside the later passes
// among them, equal to the whole model; the hop rows are 4 n_embd wide.
TEST_F(Inkling2Model, LoopRowMatchesNumpyAndSplitsAtEveryPosition) {
    const TinyModel   m     = gguf_test_files::tiny_arch_row("inkling2_loop");
    const std::string path  = write(m, "loop.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_layer(), 20u);
    // a prompt of 7 (past the window of 4): over twenty positions a longer
    // one holds more f16 rounding ties than the numpy pass settles
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 } };
    expect_numpy_each_cache(model.get(), path, calls, [](dade_type kv) { return tiny_ctx_params(512, kv); },
                            "inkling2_loop");
    ctx_ptr once(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
    ctx_ptr steps(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
    ASSERT_NE(once, nullptr);
    const Rows stepped = run_calls(steps.get(), k_calls);
    expect_rows_near(run_calls(once.get(), one_pass(k_calls)), stepped, 1e-5, "inkling2_loop, one pass");

    const Rows want = run_stages(path, { 0, 0 }, k_calls);
    ASSERT_FALSE(want.empty());
    for (int at = 1; at < 20; ++at) {
        size_t hop = 0;
        expect_rows_near(run_stages(path, { 0, at, 0 }, k_calls, &hop), want, 1e-5,
                         "split at position " + std::to_string(at));
        EXPECT_EQ(hop, size_t(4 * m.n_embd)) << at;
    }
}

// From fusion level 1 on, a single token takes the shortcut graph: mixes
// over cached normalised sources, uncopied rows, the relative bias picked
// per head in one node, the fused activation, gate and convolution-tap
// nodes and, in the looped row's later passes, the q/k/v gates as one
// stacked product each (and, with the stacks set aside, each kind of
// their products side by side and one node norming their results).
// Decoded token by token after a prompt it equals the same model forced
// to the plain graph (level 0) within 1e-5 and evaluates fewer nodes per
// step. Level 2's baked weights
// are set aside so the two runs differ by the shortcuts alone.
TEST_F(Inkling2Model, SingleTokenShortcutsEqualThePlainGraph) {
    if (inkling2_fusion_level() == 0) {
        GTEST_SKIP() << "the shortcuts and stacked gates are made from fusion level 1 on";
    }
    auto values = [](const dade_tensor * t) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    struct Counter {
        bool   on    = false;
        size_t nodes = 0;
    };
    const std::vector<std::vector<int>> prompt = { { 1, 5, 9, 13, 17, 21, 25 } };
    const std::vector<std::vector<int>> steps  = { { 3 }, { 7 }, { 11 }, { 15 } };
    for (const char * arch : { "inkling2", "inkling2_loop" }) {
        const TinyModel   m     = gguf_test_files::tiny_arch_row(arch);
        const std::string path  = write(m, std::string(arch) + "-steps.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        auto & mk = const_cast<rodiv_model_inkling2 &>(ink(model));
        for (const rodiv_inkling2_loop_layer & lp : mk.loop_layers) {
            const rodiv_inkling2_loop_layer & want = lp;
            struct Stack {
                const dade_tensor *                  got;
                const std::array<dade_tensor *, 4> & parts;
            };
            for (const Stack & st : { Stack{ want.qkv_down_stack, want.ctrl_down },
                                      Stack{ want.qkv_gain_stack, want.ctrl_gain },
                                      Stack{ want.qkv_forget_stack, want.ctrl_forget } }) {
                ASSERT_NE(st.got, nullptr) << arch;
                ASSERT_EQ(st.got->ne[0], st.parts[0]->ne[0]);
                ASSERT_EQ(st.got->ne[1], st.parts[0]->ne[1]);
                ASSERT_EQ(st.got->ne[2], 3);
                std::vector<float> cat;
                for (size_t j = 0; j < 3; ++j) {
                    const std::vector<float> v = values(st.parts[j]);
                    cat.insert(cat.end(), v.begin(), v.end());
                }
                EXPECT_EQ(values(st.got), cat) << st.got->name;
            }
        }
        std::vector<rodiv_model_inkling2::baked_conv> baked(mk.baked.size());
        std::swap(mk.baked, baked);
        const int level = mk.fusion;
        auto      run   = [&](int fusion, size_t & per_step) {
            mk.fusion              = fusion;
            Counter              c;
            rodiv_context_params p = tiny_ctx_params(512);
            p.cb_eval              = [](dade_tensor *, bool ask, void * ud) {
                auto * k = static_cast<Counter *>(ud);
                k->nodes += ask && k->on ? 1 : 0;
                return false;
            };
            p.cb_eval_user_data = &c;
            ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
            EXPECT_NE(ctx, nullptr);
            if (!ctx) {
                return Rows{};
            }
            run_calls(ctx.get(), prompt);
            c.on            = true;
            const Rows rows = run_calls(ctx.get(), steps);
            per_step        = c.nodes / steps.size();
            return rows;
        };
        size_t     fast_nodes = 0, plain_nodes = 0, unstacked_nodes = 0;
        const Rows fast  = run(1, fast_nodes);
        const Rows plain = run(0, plain_nodes);
        // the later passes' gates without their stacks, as a model whose
        // gates are not f32 has them: each kind of the three gates'
        // products side by side and their results normed by one node
        std::vector<std::array<dade_tensor *, 3>> stacks;
        for (rodiv_inkling2_loop_layer & lp : mk.loop_layers) {
            stacks.push_back({ lp.qkv_down_stack, lp.qkv_gain_stack, lp.qkv_forget_stack });
            lp.qkv_down_stack = lp.qkv_gain_stack = lp.qkv_forget_stack = nullptr;
        }
        const Rows unstacked = run(1, unstacked_nodes);
        for (size_t i = 0; i < stacks.size(); ++i) {
            mk.loop_layers[i].qkv_down_stack   = stacks[i][0];
            mk.loop_layers[i].qkv_gain_stack   = stacks[i][1];
            mk.loop_layers[i].qkv_forget_stack = stacks[i][2];
        }
        mk.fusion = level;
        std::swap(mk.baked, baked);
        ASSERT_FALSE(plain.empty()) << arch;
        expect_rows_near(fast, plain, 1e-5, std::string(arch) + ", steps at level 1 against level 0");
        expect_rows_near(unstacked, plain, 1e-5, std::string(arch) + ", unstacked gates against level 0");
        EXPECT_LT(fast_nodes, plain_nodes) << arch;
    }
}

// The attention always carries the relative bias and never takes the flash
// path, so the value cache is stored transposed whatever flash attention
// is asked for: the product reads it in place, no step copies it (a node
// "v_cont"), and a context asking for flash attention gives the logits of
// one that does not, on F16 and F32 caches.
TEST_F(Inkling2Model, ValueCacheIsReadInPlace) {
    struct Counter {
        size_t copies = 0;
    };
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17 }, { 3 }, { 7 }, { 11 } };
    const TinyModel   m     = gguf_test_files::tiny_arch_row("inkling2_loop");
    const std::string path  = write(m, "inkling2_loop-vcache.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    for (dade_type kv : { DADE_TYPE_F16, DADE_TYPE_F32 }) {
        auto run = [&](rodiv_flash_attn_type fa, Counter & c) {
            rodiv_context_params p = tiny_ctx_params(512, kv);
            p.flash_attn_type      = fa;
            p.cb_eval              = [](dade_tensor * t, bool ask, void * ud) {
                if (ask && std::string(t->name).rfind("v_cont", 0) == 0) {
                    static_cast<Counter *>(ud)->copies += 1;
                }
                return false;
            };
            p.cb_eval_user_data = &c;
            ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
            EXPECT_NE(ctx, nullptr);
            return ctx ? run_calls(ctx.get(), calls) : Rows{};
        };
        Counter    asked, off;
        const Rows with_fa = run(RODIV_FLASH_ATTN_TYPE_ENABLED, asked);
        const Rows without = run(RODIV_FLASH_ATTN_TYPE_DISABLED, off);
        ASSERT_FALSE(with_fa.empty());
        EXPECT_EQ(asked.copies, 0u) << dade_type_name(kv);
        EXPECT_EQ(off.copies, 0u) << dade_type_name(kv);
        expect_rows_near(with_fa, without, 1e-6, std::string("flash attention asked, ") + dade_type_name(kv));
    }
}

// The looped file's conditions fail its load with their texts: S 0, a core
// past the layers, one pass without "loop.varying" (with it one pass loads).
TEST_F(Inkling2Model, LoopFileConditions) {
    const char * bad = "inkling2_loop: invalid loop core";
    expect_refusals({
        { "inkling2_loop", "S 0", [](TinyModel & m) { m.loop_start = 0; },
          "inkling2_loop: invalid loop core [0, 8) with block size 4, 3 passes or gate rank 8 for 12 layers" },
        { "inkling2_loop", "E = T + 1", [](TinyModel & m) { m.loop_end = 13; }, bad },
        { "inkling2_loop", "P 1", [](TinyModel & m) { m.loop_count = 1; },
          "inkling2_loop: invalid loop core [4, 8) with block size 4, 1 passes or gate rank 8 for 12 layers" },
        { "inkling2_loop", "gate rank 0", [](TinyModel & m) { m.loop_rank = 0; }, "gate rank 0 for 12 layers" },
        { "inkling2_loop", "a core not on block boundaries", [](TinyModel & m) { m.loop_start = 2; }, bad },
    });
    TinyModel one   = gguf_test_files::tiny_arch_row("inkling2_loop");
    one.loop_count  = 1;
    one.extra_kv    = [](GgufBuilder & b) { b.set_bool("inkling2_loop.loop.varying", true); };
    model_ptr model = load(write(one, "varying.gguf"), 0, 0, true, true, true);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_layer(), 12u);
}

// A stage over positions [8, 16) (both later passes) loads the weights of
// physical layers 4-7 and the loop tensors of core layers 4-7; a stage over
// [0, 8) loads physical 0-7 and no loop tensor. Every later-pass layer
// finds its physical layer's weights.
TEST_F(Inkling2Model, LoopStageTensors) {
    const std::string path = write(gguf_test_files::tiny_arch_row("inkling2_loop"), "loop.gguf");
    struct Stage {
        int  start, end;
        int  phys0, phys1;
        bool loop;
    };
    for (const Stage & st : { Stage{ 8, 16, 4, 8, true }, Stage{ 0, 8, 0, 8, false } }) {
        model_ptr model = load(path, st.start, st.end, st.start == 0, false, true);
        ASSERT_NE(model, nullptr) << st.start;
        const auto & a = ink(model);
        ASSERT_EQ(a.ink_layers.size(), 20u);
        for (int il = 0; il < 12; ++il) {
            EXPECT_EQ(a.ink_layers[size_t(il)].attn_q != nullptr, il >= st.phys0 && il < st.phys1)
                << st.start << " " << il;
        }
        ASSERT_EQ(a.loop_layers.size(), 4u);
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(a.loop_layers[size_t(q)].msg_query != nullptr, st.loop) << st.start << " " << q;
            EXPECT_EQ(a.loop_layers[size_t(q)].ctrl_forget[3] != nullptr, st.loop) << st.start << " " << q;
        }
        for (int il = 12; il < 20; ++il) {
            EXPECT_EQ(a.ink_layers[size_t(il)].attn_q, a.ink_layers[size_t(4 + (il - 12) % 4)].attn_q) << il;
        }
    }
}

// Heads of 32 in F16 store the query clips ({32, H}) in F16 as well: the
// graph reads them, and the rows stay near numpy's over the same f16 values
// (the runtime rounds the activations entering each product to f16 too).
TEST_F(Inkling2Model, HalfPrecisionClipWeights) {
    TinyModel m   = row();
    m.type        = DADE_TYPE_F16;
    m.n_embd_head = 32;
    const std::string path  = write(m, "f16.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(ink(model).ink_layers[2].attn_q_clip->type, DADE_TYPE_F16);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
    ASSERT_NE(ctx, nullptr);
    const Rows     got = run_calls(ctx.get(), { k_calls[0] });
    RodivReference ref;
    ref.model = path;
    ref.calls = { k_calls[0] };
    expect_rows_near(got, reference(ref), 2e-2, "inkling2 f16");
}

}  // namespace test_models_inkling2
