// What gpt-oss, OpenELM and Orion read from a file and what their graphs
// hand out: gpt-oss's alternating window layers and their rotation base, its
// next-token rows (every row of the batch when asked for all tokens, else
// the output rows) and layer inputs against the numpy pass of
// tests/reference/lm_forward_oai.py, OpenELM's per-layer widths and tied
// head, the load refusals and the size labels.
#include "models/openai-moe.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_openai_moe {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks = { 4, 8, 15, 16, 23 };

struct OpenAiMoe : rodiv_test::TinyModelRun {
    // k_toks at positions 0.. with only rows 1 and 4 asked out
    static void decode_two_outputs(rodiv_context * ctx) {
        rodiv_batch b = rodiv_batch_init(int32_t(k_toks.size()), 0, 1);
        for (size_t i = 0; i < k_toks.size(); ++i) {
            b.token[i]     = k_toks[i];
            b.pos[i]       = int32_t(i);
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = i == 1 || i == 4;
        }
        b.n_tokens = int32_t(k_toks.size());
        EXPECT_EQ(rodiv_decode(ctx, b), 0);
        rodiv_batch_free(b);
    }
    // numpy's rows of k_toks: logits, or the hidden rows after layer `end`
    Rows numpy(const std::string & path, bool head, int end = -1) {
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        ref.head  = head;
        if (end >= 0) {
            ref.layer_start = 0;
            ref.layer_end   = end;
        }
        return reference(ref);
    }
};

// Without a pattern key even layers use the window and odd ones see every
// position; the window layers rotate at the file's window base, with the
// training scale.
TEST_F(OpenAiMoe, GptOssWindowLayers) {
    TinyModel m = gguf_test_files::tiny_arch_row("gpt-oss");
    m.n_layer   = 6;
    model_ptr model = load(write(m));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_STANDARD);
    EXPECT_EQ(model->hparams.n_swa, 3u);
    for (uint32_t il = 0; il < 6; ++il) {
        EXPECT_EQ(model->hparams.is_swa(il), il % 2 == 0) << il;
    }
    EXPECT_EQ(model->hparams.rope_freq_base_train_swa, 500.0f);
    EXPECT_EQ(model->hparams.rope_freq_scale_train_swa, model->hparams.rope_freq_scale_train);
}

// Next-token rows asked for every token: one row per token of the batch,
// the hidden rows after the last layer, while the logits hold the output
// rows alone; masked, the next-token rows are the output rows; not asked,
// there are none.
TEST_F(OpenAiMoe, GptOssNextTokenRows) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("gpt-oss"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const Rows logits = numpy(path, true);
    const Rows hidden = numpy(path, false);
    const size_t V = 32, E = 64;
    struct Case {
        const char * name;
        bool         nextn, masked;
    };
    for (const Case & c : { Case{ "every token", true, false }, Case{ "masked", true, true },
                            Case{ "not asked", false, false } }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << c.name;
        rodiv_set_embeddings_nextn(ctx.get(), c.nextn, c.masked);
        decode_two_outputs(ctx.get());
        // logits: the output rows, as numpy's
        for (int i : { 1, 4 }) {
            const float * row = rodiv_get_logits_ith(ctx.get(), i);
            ASSERT_NE(row, nullptr) << c.name << " " << i;
            expect_rows_near({ std::vector<float>(row, row + V) }, { logits[size_t(i)] }, 1e-4,
                             std::string(c.name) + ", logits " + std::to_string(i));
        }
        EXPECT_EQ(rodiv_get_logits_ith(ctx.get(), 0), nullptr) << c.name;
        if (!c.nextn) {
            EXPECT_EQ(rodiv_get_embeddings_nextn(ctx.get()), nullptr) << c.name;
            continue;
        }
        const std::vector<int> rows = c.masked ? std::vector<int>{ 1, 4 } : std::vector<int>{ 0, 1, 2, 3, 4 };
        for (int i : rows) {
            const float * h = rodiv_get_embeddings_nextn_ith(ctx.get(), i);
            ASSERT_NE(h, nullptr) << c.name << " " << i;
            expect_rows_near({ std::vector<float>(h, h + E) }, { hidden[size_t(i)] }, 1e-4,
                             std::string(c.name) + ", next-token row " + std::to_string(i));
        }
        if (c.masked) {
            EXPECT_EQ(rodiv_get_embeddings_nextn_ith(ctx.get(), 0), nullptr) << "a row that is no output";
        }
    }
}

// The input of each layer, asked for, is numpy's hidden row after the
// layers before it.
TEST_F(OpenAiMoe, GptOssLayerInputs) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("gpt-oss"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_context_params p = tiny_ctx_params(32);
    p.embeddings           = true;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    for (uint32_t lid : { 1u, 2u, 3u }) {
        rodiv_set_embeddings_layer_inp(ctx.get(), lid, true);
    }
    rodiv_test::run_calls(ctx.get(), { k_toks });
    for (uint32_t lid : { 1u, 2u, 3u }) {
        const float * rows = rodiv_get_embeddings_layer_inp(ctx.get(), lid);
        ASSERT_NE(rows, nullptr) << lid;
        const Rows want = numpy(path, false, int(lid));
        for (size_t i = 0; i < k_toks.size(); ++i) {
            expect_rows_near({ std::vector<float>(rows + i * 64, rows + (i + 1) * 64) }, { want[i] }, 1e-4,
                             "input of layer " + std::to_string(lid) + ", row " + std::to_string(i));
        }
    }
}

// Each OpenELM layer is as wide as its own head count; an "output.weight"
// in the file is not the head (numpy uses the token table).
TEST_F(OpenAiMoe, OpenElmWidthsAndTiedHead) {
    TinyModel m   = gguf_test_files::tiny_arch_row("openelm");
    m.with_output = true;
    const std::string path  = write(m);
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const int64_t heads[] = { 2, 4, 4 }, ff[] = { 64, 96, 128 };
    for (size_t il = 0; il < 3; ++il) {
        EXPECT_EQ(model->hparams.n_head(uint32_t(il)), uint32_t(heads[il])) << il;
        EXPECT_EQ(model->layers[il].wo->ne[0], 16 * heads[il]) << il;
        EXPECT_EQ(model->layers[il].ffn_up->ne[1], ff[il]) << il;
    }
    ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    ASSERT_NE(ctx, nullptr);
    expect_rows_near(rodiv_test::run_calls(ctx.get(), { k_toks }), numpy(path, true), 1e-4, "openelm with output.weight");
}

TEST_F(OpenAiMoe, LoadRefusals) {
    auto drop = [](const char * key) {
        return [key](TinyModel & m) { m.extra_kv = [key](GgufBuilder & b) { gguf_remove_key(b.kv(), key); }; };
    };
    auto no_output = [](TinyModel & m) { m.with_output = false; };
    expect_refusals({
        { "gpt-oss", "without a window", drop("gpt-oss.attention.sliding_window"), "gpt-oss.attention.sliding_window" },
        { "gpt-oss", "without the expert width", drop("gpt-oss.expert_feed_forward_length"),
          "gpt-oss.expert_feed_forward_length" },
        { "gpt-oss", "without output", no_output, "output.weight" },
        { "gpt-oss", "key length past the rotation",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_u32("gpt-oss.rope.dimension_count", 8); };
          },
          "n_rot == hp.n_embd_head_k" },
        { "orion", "without output", no_output, "output.weight" },
        { "openelm", "head counts for 2 of 3 layers",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_arr_i32("openelm.attention.head_count", { 2, 4 }); };
          },
          "openelm.attention.head_count has wrong array length" },
        { "openelm", "a layer without heads",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_arr_i32("openelm.attention.head_count_kv", { 1, 0, 2 }); };
          },
          "h > 0 && hkv > 0" },
    });
}

TEST_F(OpenAiMoe, SizeLabels) {
    struct Case {
        llm_arch     arch;
        uint32_t     n_layer;
        const char * label;
    };
    for (const Case & c :
         { Case{ LLM_ARCH_GPT_OSS, 24, "20B" }, Case{ LLM_ARCH_GPT_OSS, 36, "120B" }, Case{ LLM_ARCH_GPT_OSS, 4, "?B" },
           Case{ LLM_ARCH_OPENELM, 16, "270M" }, Case{ LLM_ARCH_OPENELM, 20, "450M" },
           Case{ LLM_ARCH_OPENELM, 28, "1B" }, Case{ LLM_ARCH_OPENELM, 36, "3B" }, Case{ LLM_ARCH_OPENELM, 24, "?B" },
           Case{ LLM_ARCH_OPENELM, 32, "?B" }, Case{ LLM_ARCH_ORION, 40, "14B" }, Case{ LLM_ARCH_ORION, 2, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_oai_elm_orion_type(c.arch, c.n_layer)), c.label)
            << llm_arch_name(c.arch) << " of " << c.n_layer;
    }
    TinyModel m = gguf_test_files::tiny_arch_row("openelm");
    m.n_layer   = 28;
    model_ptr model = load(write(m, "openelm28.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_name(), "1B");
}

}  // namespace

}  // namespace test_models_openai_moe
