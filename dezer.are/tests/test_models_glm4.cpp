// What the GLM-4 classes read from a file: the gating default, the expert
// width when its key is 0, the norms glm4moe has and lacks, size labels,
// the refusal of embedding rows without RoPE sections and of files without
// experts.
#include "models/glm4.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace test_models_glm4 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

// Settings for every context in these tests. The longest input, k_toks with 7 tokens, fits well
// inside the batch and micro-batch size of 64, so a prompt is never split. The F32 key and value
// types avoid rounding to a narrower format, which matters because rows are compared within 1e-4.
rodiv_context_params params() {
    rodiv_context_params p = rodiv_context_default_params();
    p.n_ctx                = 256;
    p.n_batch = p.n_ubatch = 64;
    p.n_seq_max            = 1;
    p.type_k = p.type_v = DADE_TYPE_F32;
    p.flash_attn_type   = RODIV_FLASH_ATTN_TYPE_DISABLED;
    p.n_threads = p.n_threads_batch = 2;
    return p;
}

// Decodes toks as sequence 0 in one batch and returns one row of V logits per token. Positions
// start at 0, so a context used before must have its memory cleared first. Failures are recorded
// without stopping: a missing row is skipped, which leaves the result shorter than toks.
Rows decode_all(rodiv_context * ctx, const std::vector<int> & toks) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = rodiv_pos(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        // Output is requested for every token, not just the last, because the loop below reads row
        // i for each i.
        b.logits[i]    = 1;
    }
    b.n_tokens = int32_t(toks.size());
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    rodiv_batch_free(b);
    Rows         out;
    const size_t V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    for (size_t i = 0; i < toks.size(); ++i) {
        const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
        EXPECT_NE(row, nullptr);
        if (row) {
            // Copied out of the context's buffer, so the rows stay valid after the context decodes
            // again or is freed.
            out.emplace_back(row, row + V);
        }
    }
    return out;
}

struct Glm4 : rodiv_test::TinyModelRun {
    // Returns null when the load fails instead of asserting, so the same helper serves tests that
    // expect a model and tests that expect a refusal. The error text is filled in either way.
    model_ptr load_logged(const TinyModel & m, const std::string & name, std::string * errors) {
        const std::string path = write(m, name);
        // Must exist before the load starts, or the messages of a failing load would be missed.
        rodiv_test::RodivLogCapture log;
        model_ptr model = load(path);
        *errors = log.text(DADE_LOG_LEVEL_ERROR);
        return model;
    }
};

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25 };

// Sigmoid routing when the gating key is 0 or absent, the file's value
// otherwise; experts of n_ff / n_expert_used when their width key is 0.
TEST_F(Glm4, GatingDefaultAndTheExpertWidth) {
    struct Case {
        const char * name;
        int          gating_key;  // -1: absent
        bool         width_key_0;
        // Expected hparams value: 2 for sigmoid, 1 for softmax.
        uint32_t     gating;
    };
    for (const Case & c : { Case{ "absent", -1, false, 2 }, Case{ "0", 0, false, 2 }, Case{ "softmax", 1, false, 1 },
                            Case{ "width 0", -1, true, 2 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("glm4moe");
        if (c.width_key_0) {
            // The key will say 0, so the loader has to arrive at this same quotient by itself; any
            // other result would disagree with the tensors in the file.
            m.n_ff_exp = m.n_ff / m.n_expert_used;  // the tensors' width
        }
        m.extra_kv = [c](GgufBuilder & b) {
            if (c.gating_key >= 0) {
                b.set_u32("glm4moe.expert_gating_func", uint32_t(c.gating_key));
            }
            if (c.width_key_0) {
                b.set_u32("glm4moe.expert_feed_forward_length", 0);
            }
        };
        const std::string path = write(m, std::string("g") + c.name + ".gguf");
        model_ptr model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.expert_gating_func, c.gating) << c.name;
        // Layer 1 must be an expert layer in this row; the assertion below stops the test before a
        // null tensor is dereferenced.
        const rodiv_layer & l = model->layers[1];
        ASSERT_NE(l.ffn_up_exps, nullptr);
        EXPECT_EQ(l.ffn_up_exps->ne[1], m.n_ff_exp) << c.name;
        // no feed-forward norm: the post-attention norm takes its place
        EXPECT_EQ(l.ffn_norm, nullptr);
        EXPECT_NE(l.attn_post_norm, nullptr);
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr);
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        // Checks that the settings also reach the graph: a gating function read correctly but not
        // applied would pass the field checks above and show up here.
        expect_rows_near(decode_all(ctx.get(), k_toks), reference(ref), 1e-4, c.name);
    }
}

TEST_F(Glm4, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    // Only the architecture and the layer count vary, so they alone decide the label: 17 layers of
    // glm4 give 1B, while a count with no known size, such as 2, gives ?B.
    for (const Case & c : { Case{ "glm4", 17, "1B" }, Case{ "glm4", 40, "9B" }, Case{ "glm4", 61, "32B" },
                            Case{ "glm4", 2, "?B" }, Case{ "glm4moe", 46, "106B.A12B" },
                            Case{ "glm4moe", 48, "102B.A12B" }, Case{ "glm4moe", 92, "355B.A32B" },
                            Case{ "glm4moe", 3, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        // Small widths keep even the 92-layer file cheap to write and load. Two heads over 16
        // leave 8 values per head.
        m.n_embd    = 16;
        m.n_head    = 2;
        m.n_head_kv = 1;
        m.n_ff      = 16;
        m.n_ff_exp  = 16;
        std::string err;
        model_ptr   model = load_logged(m, "s.gguf", &err);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer << ": " << err;
        EXPECT_EQ(model->type_name(), c.label) << c.arch << " " << c.n_layer;
    }
}

// Embedding rows on a model without RoPE sections fail the graph, naming
// the reason; the next token batch decodes.
TEST_F(Glm4, EmbeddingRowsWithoutRopeSections) {
    for (const char * arch : { "glm4", "glm4moe" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        ctx_ptr       ctx(rodiv_init_from_model(model.get(), params()));
        const int64_t E = model->hparams.n_embd;
        // A nonzero second argument makes the batch carry embedding rows of E floats instead of
        // token ids.
        rodiv_batch   b = rodiv_batch_init(2, int32_t(E), 1);
        for (int t = 0; t < 2; ++t) {
            for (int64_t i = 0; i < E; ++i) {
                // Row t starts at t * E. Values cycle from 0 to 0.06 and are the same in both
                // rows; they are never compared, since this decode has to fail.
                b.embd[t * E + i] = 0.01f * float(i % 7);
            }
            b.pos[t]       = t;
            b.n_seq_id[t]  = 1;
            b.seq_id[t][0] = 0;
            b.logits[t]    = 1;
        }
        b.n_tokens = 2;
        {
            // Scoped to the failing decode, so the text searched below comes from that call alone.
            rodiv_test::RodivLogCapture log;
            EXPECT_NE(rodiv_decode(ctx.get(), b), 0) << arch;
            EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("This GGUF does not support multimodal. Please reconvert it."),
                      std::string::npos)
                << log.text(DADE_LOG_LEVEL_ERROR);
        }
        rodiv_batch_free(b);
        // decode_all starts again at position 0, and the reference knows nothing of the failed
        // batch, so the memory has to be empty here.
        rodiv_memory_clear(rodiv_get_memory(ctx.get()), true);
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(decode_all(ctx.get(), k_toks), reference(ref), 1e-4, std::string(arch) + " after");
    }
}

// A file whose expert layers have no experts fails its load with the
// class's text, before any width is divided by the count.
TEST_F(Glm4, FilesWithoutExperts) {
    TinyModel m = gguf_test_files::tiny_arch_row("glm4moe");
    m.extra_kv  = [](GgufBuilder & b) {
        b.set_u32("glm4moe.expert_count", 0);
        b.set_u32("glm4moe.expert_used_count", 0);
        // With the width key at 0 too, the width would have to come from n_ff / n_expert_used, a
        // division by zero unless the count is refused first.
        b.set_u32("glm4moe.expert_feed_forward_length", 0);
    };
    std::string err;
    EXPECT_EQ(load_logged(m, "none.gguf", &err), nullptr);
    EXPECT_NE(err.find("n_expert must be > 0 for GLM4_MOE MoE layers"), std::string::npos) << err;
    // The message carries the path of the source that raised it, which ties the refusal to this
    // class; moving that source file means changing this string.
    EXPECT_NE(err.find("dezer.are/src/models/glm4-moe.cpp"), std::string::npos) << err;
}

}  // namespace

}  // namespace test_models_glm4
