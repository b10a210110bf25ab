// Dots 3 note and Dots 1: the logits against numpy (sparse full layers,
// dense window layers of their own latent widths, per-head output gates;
// the grouped-query decoder with per-head norms), a micro-batch of two
// streams, the unused NextN block, size labels and the load refusals.
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace test_models_dots {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

rodiv_context_params params(dade_type kv = DADE_TYPE_F32, uint32_t n_seq = 1) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64, kv, n_seq);
    p.kv_unified = false;
    return p;
}

// Each call is one batch; calls[s] of every sequence s go in together, so
// that a batch holds the same number of tokens of each sequence.
Rows run_seqs(rodiv_context * ctx, const std::vector<std::vector<std::vector<int>>> & seqs) {
    const size_t V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    std::vector<Rows>      per(seqs.size());
    std::vector<rodiv_pos> pos(seqs.size(), 0);
    for (size_t c = 0; c < seqs[0].size(); ++c) {
        size_t n = 0;
        for (const auto & s : seqs) {
            n += s[c].size();
        }
        rodiv_batch b = rodiv_batch_init(int32_t(n), 0, 1);
        int32_t     i = 0;
        for (size_t s = 0; s < seqs.size(); ++s) {
            for (int tok : seqs[s][c]) {
                b.token[i]     = tok;
                b.pos[i]       = pos[s]++;
                b.n_seq_id[i]  = 1;
                b.seq_id[i][0] = rodiv_seq_id(s);
                b.logits[i]    = 1;
                ++i;
            }
        }
        b.n_tokens = i;
        EXPECT_EQ(rodiv_decode(ctx, b), 0);
        i = 0;
        for (size_t s = 0; s < seqs.size(); ++s) {
            for (size_t k = 0; k < seqs[s][c].size(); ++k, ++i) {
                const float * row = rodiv_get_logits_ith(ctx, i);
                EXPECT_NE(row, nullptr);
                if (row) {
                    per[s].emplace_back(row, row + V);
                }
            }
        }
        rodiv_batch_free(b);
    }
    Rows out;
    for (const Rows & r : per) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

struct Dots : rodiv_test::TinyModelRun {};

// The decisive check: dots3note with top-k 3 (sparse full layers), and with
// top-k over every cell (dense), against numpy; its window layers attend
// densely within the window of 3 with latents of their own; dots1 as it
// is. Both cache types.
TEST_F(Dots, LogitsMatchNumpy) {
    struct Variant {
        const char * arch;
        int          top_k;
    };
    for (const Variant & v : { Variant{ "dots3note", 3 }, Variant{ "dots3note", 64 }, Variant{ "dots1", 0 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(v.arch);
        if (v.top_k) {
            m.indexer_top_k = v.top_k;
        }
        const std::string name  = std::string(v.arch) + "-" + std::to_string(v.top_k);
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << name;
        expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, name);
    }
}

// Two sequences of one micro-batch live in two streams: the indexer's
// queries and weights split per stream, and each sequence's logits are
// those it has alone.
TEST_F(Dots, TwoStreamsSplitTheIndexerPerStream) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("dots3note"), "two.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 2)));
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<int>> a = { { 1, 5, 9, 13, 17 }, { 3 }, { 7 } };
    const std::vector<std::vector<int>> b = { { 30, 2, 11, 4, 8 }, { 6 }, { 19 } };
    const Rows got = run_seqs(ctx.get(), { a, b });
    Rows       want;
    for (const auto & calls : { a, b }) {
        RodivReference ref;
        ref.model        = path;
        ref.calls        = calls;
        const Rows rows  = reference(ref);
        want.insert(want.end(), rows.begin(), rows.end());
    }
    expect_rows_near(got, want, 1e-4, "two streams");
}

// Window layers carry their own latent widths and no indexer; full layers
// the indexer; the NextN block is logged as unused and never built. Size
// labels by layer count.
TEST_F(Dots, LayersNextNAndLabels) {
    std::string errors, warnings;
    model_ptr   model = load_logged(gguf_test_files::tiny_arch_row("dots3note"), "layers.gguf", &errors, &warnings);
    ASSERT_NE(model, nullptr) << errors;
    const auto & L = model->layers;
    EXPECT_EQ(L[0].attn_kv_a_norm->ne[0], 32);
    EXPECT_EQ(L[1].attn_kv_a_norm->ne[0], 64);
    EXPECT_EQ(L[1].wk_b->ne[0], 64);
    EXPECT_EQ(L[1].wv_b->ne[1], 8);
    EXPECT_EQ(L[0].wk_b->ne[0], 32);
    EXPECT_EQ(L[0].wv_b->ne[1], 16);
    // the cache rows of each kind: latent and rotary part
    EXPECT_EQ(model->hparams.n_embd_k_gqa(0), 32u + 16u);
    EXPECT_EQ(model->hparams.n_embd_k_gqa(1), 64u + 16u);
    EXPECT_NE(L[0].indexer_proj, nullptr);
    EXPECT_EQ(L[1].indexer_proj, nullptr);
    EXPECT_NE(L[3].indexer_proj, nullptr);
    EXPECT_EQ(L[4].nextn_eh_proj, nullptr);
    for (const char * t : { "blk.4.nextn.eh_proj", "blk.4.attn_q_b", "blk.4.ffn_up" }) {
        EXPECT_NE(warnings.find(std::string("model has unused tensor ") + t), std::string::npos) << t;
    }

    struct Label {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Label & c : { Label{ "dots3note", 46, "288B.A19B" }, Label{ "dots3note", 4, "?B" },
                             Label{ "dots1", 62, "142B" }, Label{ "dots1", 3, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_embd    = 32;
        m.n_head    = 2;
        m.n_ff      = 32;
        if (m.arch == "dots3note") {
            m.n_head_kv   = 1;
            m.n_layer     = c.n_layer;
            m.swa_pattern.assign(size_t(c.n_layer + 1), 0);
            m.indexer_types.assign(size_t(c.n_layer), 1);
        } else {
            m.n_head_kv = 2;
            m.n_layer   = c.n_layer;
        }
        model_ptr lm = load(write(m, "label.gguf"));
        ASSERT_NE(lm, nullptr) << c.arch << " " << c.n_layer;
        EXPECT_EQ(lm->type_name(), c.label) << c.arch << " " << c.n_layer;
    }
}

// What a file must give, refused at load with a message naming it.
TEST_F(Dots, LoadRefusals) {
    expect_refusals({
        { "dots3note", "full layer of indexer type 0", [](TinyModel & m) { m.indexer_types = { 1, 0, 0, 0 }; },
          "dots3note: full-attention layer 3 has indexer type 0" },
        { "dots3note", "no latent head sizes",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_u32("dots3note.attention.value_length_mla", 0); };
          },
          "DOTS3NOTE architecture requires MLA" },
        { "dots3note", "rotary part wider than an index head", [](TinyModel & m) { m.indexer_head_size = 8; },
          "hp.n_rot <= hp.indexer_head_size" },
        { "dots3note", "no window pattern",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  gguf_remove_key(b.kv(), "dots3note.attention.sliding_window_pattern");
              };
          },
          "dots3note.attention.sliding_window_pattern" },
        { "dots1", "no gating function", [](TinyModel & m) { m.gating_func = -1; },
          "dots1: the file gives no expert_gating_func" },
        { "dots1", "fewer key and value heads than query heads", [](TinyModel & m) { m.n_head_kv = 2; },
          "wrong shape" },
    });
}

}  // namespace

}  // namespace test_models_dots
