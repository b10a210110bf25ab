// What the DeepSeek-V2 classes read from a file and how their graph varies
// with it: the query layouts, the absorbed and the expanded latent
// attention, the attention temperature, the gating and weight rules against
// numpy; the attention-scale rule, the default gating of the large files,
// the layouts without a query rank, size labels and the load refusals.
#include "models/deepseek2.h"
#include "rodiv-context.h"
#include "rodiv-memory.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace test_models_deepseek2 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

rodiv_context_params params(dade_type kv = DADE_TYPE_F32) {
    rodiv_context_params p = rodiv_context_default_params();
    p.n_ctx                = 256;
    p.n_batch = p.n_ubatch = 64;
    p.n_seq_max            = 1;
    p.type_k = p.type_v = kv;
    p.flash_attn_type   = RODIV_FLASH_ATTN_TYPE_DISABLED;
    p.n_threads = p.n_threads_batch = 2;
    return p;
}

Rows run_calls(rodiv_context * ctx, const std::vector<std::vector<int>> & calls) {
    Rows         out;
    const size_t V   = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    rodiv_pos    pos = 0;
    for (const auto & call : calls) {
        rodiv_batch b = rodiv_batch_init(int32_t(call.size()), 0, 1);
        for (size_t i = 0; i < call.size(); ++i) {
            b.token[i]     = call[i];
            b.pos[i]       = pos++;
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = 1;
        }
        b.n_tokens = int32_t(call.size());
        EXPECT_EQ(rodiv_decode(ctx, b), 0);
        for (size_t i = 0; i < call.size(); ++i) {
            const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
            EXPECT_NE(row, nullptr);
            if (row) {
                out.emplace_back(row, row + V);
            }
        }
        rodiv_batch_free(b);
    }
    return out;
}

struct DeepSeek2 : rodiv_test::TinyModelRun {
    // a load whose failure text comes back in errors
    model_ptr load_logged(const TinyModel & m, const std::string & name, std::string * errors, bool no_alloc = false) {
        const std::string path = write(m, name);
        rodiv_test::RodivLogCapture log;
        model_ptr model = load(path, 0, 0, true, true, no_alloc);
        *errors = log.text(DADE_LOG_LEVEL_ERROR);
        return model;
    }

    // a narrow row for files of many layers, read without their weights
    static TinyModel deep(int n_layer) {
        TinyModel m = gguf_test_files::tiny_arch_row("deepseek2");
        m.n_layer   = n_layer;
        m.n_embd    = 32;
        m.n_head    = 2;
        m.n_ff      = 32;
        m.n_nextn   = 0;
        if (n_layer == 26 || n_layer == 27) {
            m.n_lora_q = 0;  // these files use the plain query
        }
        return m;
    }
};

// The graph's variants against the numpy pass, with an f32 and an f16
// cache: the low-rank and the plain query, the absorbed form over the
// key-only cache and the expanded one over a key/value cache, the
// temperature input, and the gating and weight rules of the expert layers.
TEST_F(DeepSeek2, GraphVariantsMatchTheNumpyPass) {
    struct Variant {
        const char *                     name;
        std::function<void(TinyModel &)> set;
    };
    const Variant variants[] = {
        { "absorbed, low-rank query", [](TinyModel &) {} },
        { "absorbed, plain query", [](TinyModel & m) { m.n_lora_q = 0; } },
        { "expanded, low-rank query", [](TinyModel & m) { m.mla = false; } },
        { "expanded, plain query", [](TinyModel & m) { m.mla = false; m.n_lora_q = 0; } },
        { "temperature every 3 positions", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_f32("deepseek2.attention.temperature_scale", 0.4f);
                  b.set_u32("deepseek2.attention.temperature_length", 3);
              };
          } },
        { "expanded with temperature", [](TinyModel & m) {
              m.mla      = false;
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_f32("deepseek2.attention.temperature_scale", 0.4f);
                  b.set_u32("deepseek2.attention.temperature_length", 3);
              };
          } },
        { "sigmoid gating, normed and scaled weights", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_u32("deepseek2.expert_gating_func", 2);
                  b.set_bool("deepseek2.expert_weights_norm", true);
                  b.set_f32("deepseek2.expert_weights_scale", 2.5f);
              };
          } },
        { "merged gate and up experts", [](TinyModel & m) { m.merged_gate_up = true; } },
        { "no dense lead, no router bias", [](TinyModel & m) {
              m.n_dense_lead = 0;
              m.omit         = "exp_probs_b,";
          } },
    };
    int k = 0;
    for (const Variant & v : variants) {
        TinyModel m = gguf_test_files::tiny_arch_row("deepseek2");
        v.set(m);
        const std::string path  = write(m, "v" + std::to_string(k++) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << v.name;
        EXPECT_EQ(model->hparams.is_mla(), m.mla) << v.name;
        EXPECT_EQ(model->layers[0].wq == nullptr, m.n_lora_q != 0) << v.name;
        EXPECT_EQ(model->layers[1].ffn_gate_up_exps != nullptr, m.merged_gate_up) << v.name;
        for (dade_type kv : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params(kv)));
            ASSERT_NE(ctx, nullptr) << v.name;
            RodivReference ref;
            ref.model  = path;
            ref.calls  = k_calls;
            ref.kv_f16 = kv == DADE_TYPE_F16;
            expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4,
                             std::string(v.name) + (ref.kv_f16 ? ", f16 cache" : ", f32 cache"));
        }
    }
}

// The absorbed form keeps one latent row per token and layer (the latent
// and its rotary part) and no values; the expanded form per-head keys and
// values.
TEST_F(DeepSeek2, TheAbsorbedFormCachesTheLatentRowAlone) {
    for (bool mla : { true, false }) {
        TinyModel m = gguf_test_files::tiny_arch_row("deepseek2");
        m.mla       = mla;
        model_ptr model = load(write(m, mla ? "mla.gguf" : "exp.gguf"));
        ASSERT_NE(model, nullptr);
        const rodiv_hparams & hp = model->hparams;
        if (mla) {
            EXPECT_EQ(hp.n_embd_k_gqa(0), 32u + 16u);
            EXPECT_EQ(hp.n_embd_head_k_mla(), 48u);
            EXPECT_EQ(hp.n_embd_head_v_mla(), 16u);
        } else {
            EXPECT_EQ(hp.n_embd_k_gqa(0), 4u * 48u);
            EXPECT_EQ(hp.n_embd_v_gqa(0), 4u * 16u);
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F16)));
        ASSERT_NE(ctx, nullptr);
        // three trunk layers of 256 cells: f16 keys (and values)
        const size_t per_cell = mla ? 48 * 2 : (4 * 48 + 4 * 16) * 2;
        rodiv_memory_t mem = rodiv_get_memory(ctx.get());
        ASSERT_NE(mem, nullptr);
        size_t bytes = 0;
        for (const auto & [buft, n] : mem->memory_breakdown()) {
            bytes += n;
        }
        EXPECT_EQ(bytes, size_t(3) * 256 * per_cell) << (mla ? "absorbed" : "expanded");
    }
}

// kq_scale = ((1 + 0.1 m x) a (1 + 0.1 x))^2 / sqrt(dk), x = ln(1/freq_scale).
TEST_F(DeepSeek2, AttentionScaleRule) {
    struct Case {
        float freq_scale, attn_factor, log_mul;
        uint32_t dk;
        double want;
    };
    const double x4 = std::log(4.0);
    const Case   cases[] = {
        { 1.0f, 1.0f, 1.0f, 48, 1.0 / std::sqrt(48.0) },
        { 1.0f, 1.5f, 1.0f, 192, 2.25 / std::sqrt(192.0) },  // a^2 / sqrt(dk) whatever m
        { 1.0f, 1.5f, 0.0f, 192, 2.25 / std::sqrt(192.0) },
        { 0.25f, 1.0f, 1.0f, 192, std::pow((1 + 0.1 * x4) * (1 + 0.1 * x4), 2) / std::sqrt(192.0) },
        { 0.25f, 1.0f, 0.1f, 192, std::pow((1 + 0.01 * x4) * (1 + 0.1 * x4), 2) / std::sqrt(192.0) },
        { 0.25f, 0.8f, 0.0f, 192, std::pow(0.8 * (1 + 0.1 * x4), 2) / std::sqrt(192.0) },
    };
    for (const Case & c : cases) {
        EXPECT_NEAR(rodiv_deepseek2_kq_scale(c.freq_scale, c.attn_factor, c.log_mul, c.dk), c.want, 1e-6 * c.want)
            << c.freq_scale << " " << c.attn_factor << " " << c.log_mul;
    }
    // the file's multiplier 0.1 is kept as 1.0, the scale's factor of x
    TinyModel m = gguf_test_files::tiny_arch_row("deepseek2");
    m.extra_kv  = [](GgufBuilder & b) { b.set_f32("deepseek2.rope.scaling.yarn_log_multiplier", 0.1f); };
    std::string err;
    model_ptr   model = load_logged(m, "mul.gguf", &err);
    ASSERT_NE(model, nullptr) << err;
    EXPECT_EQ(model->hparams.rope_yarn_log_mul, 1.0f);
    TinyModel none = gguf_test_files::tiny_arch_row("deepseek2");
    model_ptr plain = load_logged(none, "nomul.gguf", &err);
    ASSERT_NE(plain, nullptr) << err;
    EXPECT_EQ(plain->hparams.rope_yarn_log_mul, 0.0f);
}

// The default gating: sigmoid for 47- and 48-layer files of 154,880 tokens
// (the count from "vocab_size"), softmax otherwise; a key in the file is
// kept. Size labels by layer count.
TEST_F(DeepSeek2, DefaultGatingAndSizeLabels) {
    struct Case {
        int          n_layer;
        uint32_t     vocab_size;  // 0: no key
        int          gating_key;  // -1: no key
        uint32_t     gating;
        const char * label;
    };
    const Case cases[] = {
        { 47, 154880, -1, 2, "30B.A3B" }, { 48, 154880, -1, 2, "?B" },  { 47, 0, -1, 1, "30B.A3B" },
        { 48, 151552, -1, 1, "?B" },      { 27, 154880, -1, 1, "16B" }, { 47, 154880, 1, 1, "30B.A3B" },
        { 60, 0, 4, 4, "236B" },          { 61, 0, -1, 1, "671B" },     { 3, 0, 2, 2, "?B" },
    };
    for (const Case & c : cases) {
        TinyModel m = deep(c.n_layer);
        m.extra_kv  = [c](GgufBuilder & b) {
            if (c.vocab_size) {
                b.set_u32("deepseek2.vocab_size", c.vocab_size);
            }
            if (c.gating_key >= 0) {
                b.set_u32("deepseek2.expert_gating_func", uint32_t(c.gating_key));
            }
        };
        std::string err;
        model_ptr   model = load_logged(m, "g.gguf", &err);
        ASSERT_NE(model, nullptr) << c.n_layer << ": " << err;
        EXPECT_EQ(model->hparams.expert_gating_func, c.gating) << c.n_layer << " " << c.vocab_size;
        EXPECT_EQ(model->type_name(), c.label) << c.n_layer;
    }
}

// Files of 26 or 27 layers (and 48 with 128,256 tokens) carry no query rank
// and use the plain query; any other file without it fails its load.
TEST_F(DeepSeek2, LayoutsWithoutAQueryRank) {
    struct Case {
        int      n_layer;
        uint32_t vocab_size;
        bool     loads;
    };
    for (const Case & c : { Case{ 27, 0, true }, Case{ 26, 0, true }, Case{ 48, 128256, true },
                            Case{ 60, 0, false }, Case{ 48, 0, false } }) {
        TinyModel m  = deep(c.n_layer);
        m.n_lora_q   = 0;
        m.q_lora_key = false;
        m.extra_kv   = [c](GgufBuilder & b) {
            if (c.vocab_size) {
                b.set_u32("deepseek2.vocab_size", c.vocab_size);
            }
        };
        std::string err;
        model_ptr   model = load_logged(m, "q.gguf", &err);
        EXPECT_EQ(model != nullptr, c.loads) << c.n_layer << ": " << err;
        if (model) {
            EXPECT_EQ(model->hparams.n_lora_q, 0u);
            EXPECT_NE(model->layers[0].wq, nullptr);
        } else {
            EXPECT_NE(err.find("deepseek2.attention.q_lora_rank"), std::string::npos) << err;
        }
    }
    // the plain 27-layer file runs
    TinyModel m  = deep(27);
    m.n_lora_q   = 0;
    m.q_lora_key = false;
    const std::string path  = write(m, "q27.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
    RodivReference ref;
    ref.model = path;
    ref.calls = { k_calls[0] };
    expect_rows_near(run_calls(ctx.get(), ref.calls), reference(ref), 1e-4, "27 layers, plain query");
}

// Widths a file gets wrong fail its load with the condition's text, naming
// the class's file.
TEST_F(DeepSeek2, LoadRefusals) {
    struct Case {
        const char *                     arch;
        const char *                     name;
        std::function<void(TinyModel &)> set;
        const char *                     text;
    };
    const Case cases[] = {
        { "deepseek2", "rotary part as wide as the key head",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_u32("deepseek2.rope.dimension_count", 48); };
          },
          "n_embd_head_qk_nope >= 1" },
        { "deepseek2", "latent key heads", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_u32("deepseek2.attention.head_count_kv", 2); };
          },
          "hp.n_head_kv(0) == 1" },
        { "deepseek2", "cache row narrower than the latent", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_u32("deepseek2.attention.key_length", 40); };
          },
          "hp.n_embd_head_k == hp.n_lora_kv + hp.n_rot" },
        { "deepseek2", "no experts", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_u32("deepseek2.expert_count", 0);
                  b.set_u32("deepseek2.expert_used_count", 0);
              };
          },
          "n_expert must be > 0" },
        { "deepseek2-ocr", "head sizes", [](TinyModel & m) { m.n_embd_head = 8; },
          "n_embed_head == n_embd_head_k && n_embed_head == n_embd_head_v" },
        { "deepseek2-ocr", "frequency base", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_f32("deepseek2-ocr.rope.freq_base", 20000.0f); };
          },
          "fabs(freq_base - 10000.0) < 1e-4" },
        { "deepseek2-ocr", "no experts", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_u32("deepseek2-ocr.expert_count", 0);
                  b.set_u32("deepseek2-ocr.expert_used_count", 0);
              };
          },
          "n_expert must be > 0" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        c.set(m);
        std::string err;
        model_ptr   model = load_logged(m, "r.gguf", &err);
        EXPECT_EQ(model, nullptr) << c.name;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
        if (std::string(c.text).find("must be") == std::string::npos) {
            EXPECT_NE(err.find(std::string("dezer.are/src/models/deepseek2.cpp")), std::string::npos) << err;
        }
    }
}

}  // namespace

}  // namespace test_models_deepseek2
