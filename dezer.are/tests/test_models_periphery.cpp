// What the periphery decoders read from a file and how their graphs use it,
// each against the numpy pass of tests/reference/lm_forward.py (the module
// of its family beside it): GPT-2's size labels, tied and biased heads and
// the bound of its position table on the context and on every batch
// position; GPT-NeoX's labels by layer count and width, its parallel and
// sequential residuals and its required head; SmolLM3's unrotated layers,
// Seed-OSS's callback names, PocketTTS's tied head and its refusals;
// PLaMo3's window pattern and base, and its per-layer key/value heads;
// PLM's latent-derived keys, its tied head and refusals; SenseNova-U1's
// position planes, its rotation sections and its head-size refusal; Dream's
// forced bidirectional attention and unused head bias, EuroBERT's normed
// rows without a head; Domyn-edge's rotation pattern, its base on every
// layer and its refusals; every decoder row over micro-batches of 1, 3 and 7
// rows.
#include "models/dream.h"
#include "models/gpt2.h"
#include "models/plamo3.h"
#include "models/plm.h"
#include "models/sensenova-u1.h"
#include "models/smollm3.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_models_periphery {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };

struct Periphery : rodiv_test::TinyModelRun {};

void drop_key(TinyModel & m, const std::string & key) {
    m.extra_kv = [key](GgufBuilder & b) { gguf_remove_key(b.kv(), key.c_str()); };
}

// One decode of toks on sequence 0 from position p0; rodiv_decode's result.
int32_t decode_at(rodiv_context * ctx, const std::vector<int> & toks, rodiv_pos p0) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = p0 + rodiv_pos(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = true;
    }
    b.n_tokens      = int32_t(toks.size());
    const int32_t r = rodiv_decode(ctx, b);
    rodiv_batch_free(b);
    return r;
}

TEST_F(Periphery, SizeLabels) {
    struct Case {
        uint32_t     n_layer, n_ff;
        bool         neox;
        const char * label;
    };
    for (const Case & c : { Case{ 12, 0, false, "0.1B" }, Case{ 24, 0, false, "0.4B" }, Case{ 36, 0, false, "0.8B" },
                            Case{ 48, 0, false, "1.5B" }, Case{ 13, 0, false, "?B" }, Case{ 16, 0, false, "?B" },
                            Case{ 24, 4096, true, "410M" }, Case{ 24, 5000, true, "?B" }, Case{ 6, 512, true, "14M" },
                            Case{ 44, 24576, true, "20B" }, Case{ 32, 16384, true, "6.9B" } }) {
        const llm_type t = c.neox ? rodiv_model_gptneox_type(c.n_layer, c.n_ff) : rodiv_model_gpt2_type(c.n_layer);
        EXPECT_STREQ(llm_type_name(t), c.label) << (c.neox ? "gptneox " : "gpt2 ") << c.n_layer << " " << c.n_ff;
    }
    struct File {
        const char * arch;
        int          n_layer, n_ff;
        const char * label;
    };
    for (const File & f : { File{ "gpt2", 24, 32, "0.4B" }, File{ "gpt2", 13, 32, "?B" },
                            File{ "gptneox", 24, 4096, "410M" }, File{ "gptneox", 24, 5000, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(f.arch);
        m.n_layer   = f.n_layer;
        m.n_embd    = 32;
        m.n_ff      = f.n_ff;
        model_ptr model = load(write(m, "labels.gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << f.arch << " " << f.n_layer;
        EXPECT_EQ(model->type_name(), f.label) << f.arch << " " << f.n_layer << " layers, n_ff " << f.n_ff;
    }
}

// GPT-2's head: "output" with its bias (the kit's row), "output" without a
// bias, and without "output" the token table, to which a bias in the file
// is still added; each gives numpy's rows, and the bias moves them.
TEST_F(Periphery, Gpt2Heads) {
    TinyModel m      = gguf_test_files::tiny_arch_row("gpt2");
    const auto biased = expect_numpy_rows(m, k_toks, "gpt2 biased head");
    m.head_bias       = false;
    const auto plain  = expect_numpy_rows(m, k_toks, "gpt2 without the head's bias");
    ASSERT_FALSE(biased.empty() || plain.empty());
    EXPECT_NE(biased[0], plain[0]);
    m.with_output = false;
    expect_numpy_rows(m, k_toks, "gpt2 tied");
    {
        model_ptr model = load(write(m, "tied.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output, model->tok_embd);
    }
    m.head_bias = true;
    expect_numpy_rows(m, k_toks, "gpt2 tied with a bias");
}

// The position table has the file's 256 rows: a context of 512 positions is
// refused when made; in a context of 256, a batch reaching position 255 is
// served and one at 256 refused, naming the position and the table, before
// any row is read (the sequence then goes on from 255 as before).
TEST_F(Periphery, Gpt2PositionsBeyondTheTableAreRefused) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("gpt2")));
    ASSERT_NE(model, nullptr);
    {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(32);
        p.n_ctx                = 512;
        rodiv_test::RodivLogCapture log;
        ctx_ptr                     longer(rodiv_init_from_model(model.get(), p));
        EXPECT_EQ(longer, nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("gpt2: a context of 512 positions per sequence is longer than "
                                                      "the 256 rows"),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(32)));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(decode_at(ctx.get(), { 1, 5, 9 }, 253), 0);
    rodiv_test::RodivLogCapture log;
    EXPECT_LT(decode_at(ctx.get(), { 13 }, 256), 0);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("gpt2: token 0 is at position 256, outside the 256 rows of its "
                                                  "position table"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
    // keys shifted past the table leave the next position outside it too
    rodiv_memory_seq_add(rodiv_get_memory(ctx.get()), 0, 0, -1, 2);
    EXPECT_LT(decode_at(ctx.get(), { 13 }, 258), 0);
    rodiv_memory_seq_add(rodiv_get_memory(ctx.get()), 0, 0, -1, -2);
    EXPECT_EQ(decode_at(ctx.get(), { 13 }, 256 - 0), -1);
    EXPECT_EQ(decode_at(ctx.get(), { 13 }, 255) < 0, true);  // 255 is taken: the sequence ended there
}

// GPT-NeoX with the parallel residual (the kit's row) and without: numpy's
// rows each, and the two differ; only the sequential form has the
// attention sum ("ffn_inp"). A file without the switch or the head is
// refused.
TEST_F(Periphery, GptNeoxResiduals) {
    TinyModel  m        = gguf_test_files::tiny_arch_row("gptneox");
    const auto parallel = expect_numpy_rows(m, k_toks, "gptneox parallel residual");
    {
        model_ptr model = load(write(m, "par.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(rodiv_test::eval_node_names(model.get(), k_toks).count("ffn_inp-0"), 0u);
    }
    m.extra_kv            = [](GgufBuilder & b) { b.set_bool("gptneox.use_parallel_residual", false); };
    const auto sequential = expect_numpy_rows(m, k_toks, "gptneox sequential residual");
    ASSERT_FALSE(parallel.empty() || sequential.empty());
    EXPECT_NE(parallel[1], sequential[1]);
    {
        model_ptr model = load(write(m, "seq.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(rodiv_test::eval_node_names(model.get(), k_toks).count("ffn_inp-0"), 1u);
    }
    expect_refusals({ { "gptneox", "without output", [](TinyModel & t) { t.with_output = false; }, "output.weight" },
                      { "gptneox", "without the residual switch",
                        [](TinyModel & t) { drop_key(t, "gptneox.use_parallel_residual"); },
                        "gptneox.use_parallel_residual" },
                      { "gpt2", "without the norm epsilon",
                        [](TinyModel & t) { drop_key(t, "gpt2.attention.layer_norm_epsilon"); },
                        "gpt2.attention.layer_norm_epsilon" } });
}

TEST_F(Periphery, QwenPatternLabels) {
    struct Case {
        llm_type (*type)(uint32_t);
        uint32_t     n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ rodiv_model_smollm3_type, 36, "3B" }, Case{ rodiv_model_smollm3_type, 32, "?B" },
                            Case{ rodiv_model_seed_oss_type, 64, "36B" }, Case{ rodiv_model_seed_oss_type, 36, "?B" },
                            Case{ rodiv_model_pockettts_type, 6, "109M" },
                            Case{ rodiv_model_pockettts_type, 24, "335M" },
                            Case{ rodiv_model_pockettts_type, 12, "?B" } }) {
        EXPECT_STREQ(llm_type_name(c.type(c.n_layer)), c.label) << c.n_layer << " layers";
    }
}

// A 36-layer SmolLM3 file turns 27 layers and leaves 3, 7, ..., 35 as they
// are (their rotation covers no dimension); the kit's 4-layer row, whose
// layer 3 is unrotated, is checked against numpy in the conformance table.
TEST_F(Periphery, SmolLm3SkipsTheRotationOnEveryFourthLayer) {
    TinyModel m = gguf_test_files::tiny_arch_row("smollm3");
    m.n_layer   = 36;
    m.n_embd    = 32;
    m.n_ff      = 32;
    model_ptr model = load(write(m, "smollm3-36.gguf"), 0, 0, true, true, true);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_name(), "3B");
    int turned = 0;
    for (uint32_t il = 0; il < 36; ++il) {
        EXPECT_EQ(model->hparams.has_rope(il), (il + 1) % 4 != 0) << il;
        turned += model->hparams.has_rope(il) ? 1 : 0;
    }
    EXPECT_EQ(turned, 27);
}

// The names a layer gives its nodes: SmolLM3 and Seed-OSS name the
// attention output "attn_out"; Seed-OSS names the normed feed-forward input
// "attn_post_norm" and has no "ffn_norm".
TEST_F(Periphery, CallbackNames) {
    struct Case {
        const char * arch;
        const char * present;
        const char * absent;
    };
    for (const Case & c : { Case{ "smollm3", "attn_out-0", "attn_post_norm-0" },
                            Case{ "smollm3", "ffn_norm-1", "pos_embd" },
                            Case{ "seed_oss", "attn_post_norm-0", "ffn_norm-0" },
                            Case{ "seed_oss", "attn_out-1", "ffn_norm-1" } }) {
        model_ptr model = load(write(gguf_test_files::tiny_arch_row(c.arch), "names.gguf"));
        ASSERT_NE(model, nullptr) << c.arch;
        const auto names = rodiv_test::eval_node_names(model.get(), k_toks);
        EXPECT_EQ(names.count(c.present), 1u) << c.arch << " " << c.present;
        EXPECT_EQ(names.count(c.absent), 0u) << c.arch << " " << c.absent;
    }
}

// PocketTTS with the fused Q/K/V gives numpy's rows as the separate ones
// do; its head is always the token table, so a file that also holds
// "output" is refused by the tensor count, and a layer without a complete
// set of projections is refused at load, naming the layer.
TEST_F(Periphery, PocketTtsProjectionsAndHead) {
    TinyModel m = gguf_test_files::tiny_arch_row("pockettts");
    m.fused_qkv = true;
    {
        // (the GELU table's f16 ties settled against the runtime's rows)
        const std::string path  = write(m, "fused.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr);
        const rodiv_test::Rows          got = rodiv_test::run_calls(ctx.get(), { k_toks });
        gguf_test_files::RodivReference ref;
        ref.model   = path;
        ref.calls   = { k_toks };
        ref.q8_ties = got;
        rodiv_test::expect_rows_near(got, reference(ref), 1e-4, "pockettts fused Q/K/V");
    }
    {
        model_ptr model = load(write(gguf_test_files::tiny_arch_row("pockettts"), "tied.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output, model->tok_embd);
    }
    expect_refusals({ { "pockettts", "with output", [](TinyModel & t) { t.with_output = true; },
                        "wrong number of tensors" },
                      { "pockettts", "without Q/K/V",
                        [](TinyModel & t) { t.omit = "attn_q.weight,attn_k.weight,attn_v.weight,"; },
                        "pockettts: layer 0 has neither the fused attn_qkv nor all of attn_q, attn_k and attn_v" },
                      { "pockettts", "without K", [](TinyModel & t) { t.omit = "attn_k.weight,"; },
                        "pockettts: layer 0 has neither" } });
}

// PLaMo3's window: without one (or at 0) the pattern the file still holds
// is not read and one cache serves every layer; with one and no pattern
// key, 24 layers attend in full on 7, 15 and 23 only; without
// "rope.freq_base_swa" the window layers turn at 10000. Layer 1 of the kit's
// row has half the key/value heads: its fused projection is narrower, and
// the rows are numpy's with and without the window.
TEST_F(Periphery, Plamo3WindowsAndHeads) {
    EXPECT_STREQ(llm_type_name(rodiv_model_plamo3_type(24)), "2B");
    EXPECT_STREQ(llm_type_name(rodiv_model_plamo3_type(20)), "?B");
    TinyModel m     = gguf_test_files::tiny_arch_row("plamo3");
    {
        model_ptr model = load(write(m, "plamo3.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_STANDARD);
        for (uint32_t il = 0; il < 4; ++il) {
            EXPECT_EQ(model->hparams.is_swa(il), il % 2 == 0) << il;
        }
        EXPECT_EQ(model->layers[0].wqkv->ne[1], 16 * (4 + 2 + 2));
        EXPECT_EQ(model->layers[1].wqkv->ne[1], 16 * (4 + 1 + 1));
        EXPECT_EQ(model->hparams.n_embd_k_gqa(1), 16u);
    }
    expect_numpy_rows(m, k_toks, "plamo3 window");
    TinyModel none = m;
    none.n_swa     = 0;
    {
        model_ptr model = load(write(none, "plamo3-none.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_NONE);
        for (uint32_t il = 0; il < 4; ++il) {
            EXPECT_FALSE(model->hparams.is_swa(il)) << il;
        }
    }
    expect_numpy_rows(none, k_toks, "plamo3 without a window");
    TinyModel base     = m;
    base.rope_base_swa = 0;
    {
        model_ptr model = load(write(base, "plamo3-base.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.rope_freq_base_train_swa, 10000.0f);
    }
    expect_numpy_rows(base, k_toks, "plamo3 at the default window base");

    TinyModel deep = m;
    deep.n_layer   = 24;
    deep.n_embd    = 32;
    deep.n_ff      = 32;
    drop_key(deep, "plamo3.attention.sliding_window_pattern");
    model_ptr model = load(write(deep, "plamo3-24.gguf"), 0, 0, true, true, true);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_name(), "2B");
    for (uint32_t il = 0; il < 24; ++il) {
        EXPECT_EQ(model->hparams.is_swa(il), il != 7 && il != 15 && il != 23) << il;
    }
}

// PLM: the kit's row (keys of 24 values, 16 from the latent then 8 turned)
// gives numpy's rows; at k = 192, r = 64, v = 128 and 8 heads the latent
// expands to 8 x 256 values and each query head turns its values 128-191
// (the rotation's offset). A file with "output", fewer key/value heads than
// query heads, or a rotary part wider than a head is refused.
TEST_F(Periphery, PlmLatentKeys) {
    EXPECT_STREQ(llm_type_name(rodiv_model_plm_type(32)), "1.8B");
    EXPECT_STREQ(llm_type_name(rodiv_model_plm_type(30)), "?B");
    TinyModel m = gguf_test_files::tiny_arch_row("plm");
    expect_numpy_rows(m, k_toks, "plm");
    {
        model_ptr model = load(write(m, "plm.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output, model->tok_embd);
    }
    TinyModel wide  = m;
    wide.n_embd     = 256;
    wide.n_head     = 8;
    wide.n_head_kv  = 8;
    wide.n_rot      = 64;
    wide.n_ff       = 32;
    wide.extra_kv   = [](GgufBuilder & b) {
        b.set_u32("plm.attention.key_length", 192);
        b.set_u32("plm.attention.value_length", 128);
    };
    // (the kit's widths are its own: the shapes follow the keys)
    wide.omit = "attn_q.weight,attn_kv_b.weight,attn_output.weight,";
    for (int il = 0; il < wide.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        wide.extra_tensors.push_back({ p + "attn_q.weight", DADE_TYPE_F32, { 256, 8 * 192 }, true });
        wide.extra_tensors.push_back({ p + "attn_kv_b.weight", DADE_TYPE_F32, { 32, 8 * 256 }, true });
        wide.extra_tensors.push_back({ p + "attn_output.weight", DADE_TYPE_F32, { 8 * 128, 256 }, true });
    }
    model_ptr model = load(write(wide, "plm-wide.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->layers[0].wkv_b->ne[1], 8 * 256);
    struct Seen {
        int offset = -1, dims = -1;
    } seen;
    rodiv_context_params p = rodiv_test::tiny_ctx_params(32);
    p.cb_eval              = [](dade_tensor * t, bool ask, void * ud) {
        // (the turned queries, named "q_states" last; the rotated count and
        // the first turned value are the node's parameters 1 and 15)
        if (ask && std::string(t->name) == "q_states-0" && t->op == DADE_OP_ROPE) {
            auto * s  = static_cast<Seen *>(ud);
            s->dims   = t->op_params[1];
            s->offset = t->op_params[15];
        }
        return false;
    };
    p.cb_eval_user_data = &seen;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_at(ctx.get(), { 1, 2 }, 0), 0);
    EXPECT_EQ(seen.dims, 64);
    EXPECT_EQ(seen.offset, 128);

    expect_refusals({ { "plm", "with output", [](TinyModel & t) { t.with_output = true; }, "wrong number of tensors" },
                      { "plm", "fewer key/value heads", [](TinyModel & t) { t.n_head_kv = 2; },
                        "plm: layer 0 has 2 key/value heads for 4 query heads" },
                      { "plm", "a rotary part wider than a head", [](TinyModel & t) { t.n_rot = 32; },
                        "plm: the rotary part of 32 values is wider than a key head of 24" } });
}

// SenseNova-U1's position input: token ids at 5, 6, 7 give 5, 6, 7 and nine
// zeros (the batch's copies in the other planes left out); embedding rows
// keep their four planes as given.
TEST_F(Periphery, SenseNovaPositionPlanes) {
    dade_init_params ip{ 1 << 16, nullptr, false };
    dade_context *   ctx = dade_init(ip);
    ASSERT_NE(ctx, nullptr);
    llm_graph_input_pos_sensenova_u1 inp;
    inp.pos                        = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 12);
    std::vector<rodiv_token> toks  = { 1, 2, 3 };
    std::vector<rodiv_pos>   pos   = { 5, 6, 7, 5, 6, 7, 5, 6, 7, 0, 0, 0 };
    rodiv_ubatch             ub{};
    ub.n_tokens = 3;
    ub.token    = toks.data();
    ub.pos      = pos.data();
    inp.set_input(&ub);
    const auto * got = static_cast<const int32_t *>(inp.pos->data);
    EXPECT_EQ(std::vector<int32_t>(got, got + 12), (std::vector<int32_t>{ 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
    std::vector<rodiv_pos> planes = { 4, 4, 4, 9, 8, 7, 1, 2, 3, 0, 1, 0 };
    ub.token                      = nullptr;
    ub.pos                        = planes.data();
    inp.set_input(&ub);
    EXPECT_EQ(std::vector<int32_t>(got, got + 12), std::vector<int32_t>(planes.begin(), planes.end()));
    dade_free(ctx);
}

// The kit's row gives numpy's rows. At d = 128 each Q head turns three
// sections: values 0-63 (by the temporal plane), 64-95 and 96-127 (the
// spatial ones), read off the rope nodes behind "Qcur". A head of 130
// values is refused though it is even, and so is a file without the
// spatial base.
TEST_F(Periphery, SenseNovaSectionsAndHeadSize) {
    EXPECT_STREQ(llm_type_name(rodiv_model_sensenova_u1_type(42)), "8B");
    TinyModel m = gguf_test_files::tiny_arch_row("sensenova_u1");
    expect_numpy_rows(m, k_toks, "sensenova_u1");

    TinyModel wide = m;
    wide.n_embd    = 256;
    wide.n_head    = 2;
    wide.n_head_kv = 1;
    wide.n_ff      = 32;
    model_ptr model = load(write(wide, "sensenova-128.gguf"));
    ASSERT_NE(model, nullptr);
    std::vector<std::pair<int, int>> sections;  // (first value, count), outermost node first
    rodiv_context_params p = rodiv_test::tiny_ctx_params(32);
    p.cb_eval              = [](dade_tensor * t, bool ask, void * ud) {
        if (ask && std::string(t->name) == "Qcur-0") {
            auto * s = static_cast<std::vector<std::pair<int, int>> *>(ud);
            for (dade_tensor * r = t; r && r->op == DADE_OP_ROPE; r = r->src[0]) {
                s->emplace_back(r->op_params[15], r->op_params[1]);
            }
        }
        return false;
    };
    p.cb_eval_user_data = &sections;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_at(ctx.get(), { 1, 2 }, 0), 0);
    EXPECT_EQ(sections, (std::vector<std::pair<int, int>>{ { 96, 32 }, { 64, 32 }, { 0, 64 } }));

    // caller rows at distinct planes turn the spatial sections too (token
    // ids have 0 in both): numpy's rows, away from those at equal planes
    std::vector<std::vector<float>> rows;
    std::vector<std::vector<int>>   planes, flat;
    for (int t = 0; t < 7; ++t) {
        std::vector<float> r(64);
        for (size_t j = 0; j < r.size(); ++j) {
            r[j] = 0.5f * std::cos(0.23f * float(t * 64 + int(j)));
        }
        rows.push_back(r);
        planes.push_back({ t, 2 * t + 1, 11 - t, (3 * t) % 5 });
        flat.push_back({ t, 0, 0, 0 });
    }
    const std::string path = write(m, "sensenova.gguf");
    model_ptr         small = load(path);
    ASSERT_NE(small, nullptr);
    rodiv_test::Rows by[2];
    for (int k = 0; k < 2; ++k) {
        ctx_ptr c(rodiv_init_from_model(small.get(), rodiv_test::tiny_ctx_params(32)));
        ASSERT_NE(c, nullptr);
        by[k] = rodiv_test::decode_planes(c.get(), rows, k == 0 ? planes : flat);
        gguf_test_files::RodivReference ref;
        ref.model     = path;
        ref.calls     = { std::vector<int>(rows.size(), 0) };
        ref.embd      = rows;
        ref.positions = k == 0 ? planes : flat;
        rodiv_test::expect_rows_near(by[k], reference(ref), 1e-4, k == 0 ? "distinct planes" : "temporal plane alone");
    }
    EXPECT_GT(std::fabs(by[0][3][0] - by[1][3][0]) + std::fabs(by[0][3][1] - by[1][3][1]), 1e-3);

    expect_refusals({ { "sensenova_u1", "heads of 130", [](TinyModel & t) { t.n_embd_head = 130; },
                        "SenseNova U1 requires equal Q/K/V head sizes divisible by four" },
                      { "sensenova_u1", "without the spatial base",
                        [](TinyModel & t) { drop_key(t, "sensenova_u1.rope.freq_base_spatial"); },
                        "sensenova_u1.rope.freq_base_spatial" } });
}

// Dream attends both ways whatever the file says (its row leaves the key
// at its default; here it also says true): numpy's bidirectional logits. A
// head bias in the file loads and leaves the logits as they were.
TEST_F(Periphery, DreamIsBidirectionalAndIgnoresTheHeadBias) {
    EXPECT_STREQ(llm_type_name(rodiv_model_dream_type(28)), "7B");
    EXPECT_STREQ(llm_type_name(rodiv_model_dream_type(24)), "?B");
    TinyModel m = gguf_test_files::tiny_arch_row("dream");
    m.extra_kv  = [](GgufBuilder & b) { b.set_bool("dream.attention.causal", true); };
    {
        model_ptr model = load(write(m, "dream.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_FALSE(model->hparams.causal_attn);
    }
    const auto plain = expect_numpy_rows(m, k_toks, "dream");
    m.extra_tensors  = { { "output.bias", DADE_TYPE_F32, { 32 }, true } };
    {
        model_ptr model = load(write(m, "dream-bias.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_NE(model->output_b, nullptr);
    }
    const auto biased = expect_numpy_rows(m, k_toks, "dream with a head bias");
    rodiv_test::expect_rows_near(biased, plain, 1e-7, "dream: the bias changes nothing");
}

// EuroBERT: 12 layers are "0.1B", other counts keep the type unset; its
// rows are the normed hidden rows of the output rows (numpy's), with
// neither a control vector's "l_out" nor logits.
TEST_F(Periphery, EuroBertReturnsNormedRows) {
    for (int n : { 12, 6 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("eurobert");
        m.n_layer   = n;
        m.n_embd    = 32;
        m.n_ff      = 32;
        model_ptr model = load(write(m, "eurobert-labels.gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), n == 12 ? "0.1B" : "?B") << n;
    }
    const std::string path  = write(gguf_test_files::tiny_arch_row("eurobert"), "eurobert.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_context_params p = rodiv_test::tiny_ctx_params(32);
    p.embeddings           = true;
    p.pooling_type         = 0;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    const rodiv_test::Rows          got = rodiv_test::run_calls(ctx.get(), { k_toks }, 0, rodiv_test::RowKind::embd);
    gguf_test_files::RodivReference ref;
    ref.model = path;
    ref.calls = { k_toks };
    ref.head  = false;
    ref.norm  = true;
    rodiv_test::expect_rows_near(got, reference(ref), 1e-4, "eurobert rows");
    EXPECT_EQ(rodiv_get_logits(ctx.get()), nullptr);
    const auto names = rodiv_test::eval_node_names(model.get(), k_toks, p);
    EXPECT_EQ(names.count("l_out-0"), 0u);
    EXPECT_EQ(names.count("result_output"), 0u);
}

// Domyn-edge: the kit's row turns its window layers 0, 1 and 3 by 8 of 16
// values and leaves its full layer 2 unrotated (numpy's rows, also checked
// in the conformance table over a window-sized cache); a context's base
// reaches the window layers too. Refused: a window rotation wider than the
// window heads, a file without its pattern arrays, and query head counts
// that differ from layer 0's.
TEST_F(Periphery, DomynEdgeRotationPatternAndRefusals) {
    EXPECT_STREQ(llm_type_name(rodiv_model_domyn_edge_type(36)), "4B");
    EXPECT_STREQ(llm_type_name(rodiv_model_domyn_edge_type(32)), "?B");
    TinyModel m = gguf_test_files::tiny_arch_row("domynedge");
    expect_numpy_rows(m, k_toks, "domynedge");
    model_ptr model = load(write(m, "domyn.gguf"));
    ASSERT_NE(model, nullptr);
    rodiv_cparams cp{};
    cp.rope_freq_base  = 1234.0f;
    cp.rope_freq_scale = 0.5f;
    for (int il = 0; il < 4; ++il) {
        const rodiv_rope_params r = model->get_rope_params(cp, il);
        EXPECT_EQ(r.n_rot, il == 2 ? 0 : 8) << il;
        EXPECT_EQ(r.freq_base, 1234.0f) << il;
        EXPECT_EQ(r.freq_scale, 0.5f) << il;
    }
    expect_refusals({ { "domynedge", "a window rotation of 32",
                        [](TinyModel & t) {
                            t.extra_kv = [](GgufBuilder & b) { b.set_u32("domynedge.rope.dimension_count_swa", 32); };
                        },
                        "invalid n_rot_swa: 32, max 16" },
                      { "domynedge", "without the window pattern",
                        [](TinyModel & t) { drop_key(t, "domynedge.attention.sliding_window_pattern"); },
                        "domynedge.attention.sliding_window_pattern" },
                      { "domynedge", "without the rotation pattern",
                        [](TinyModel & t) { drop_key(t, "domynedge.attention.rope_pattern"); },
                        "domynedge.attention.rope_pattern" },
                      { "domynedge", "query heads per layer",
                        [](TinyModel & t) {
                            t.extra_kv = [](GgufBuilder & b) {
                                b.set_arr_i32("domynedge.attention.head_count", { 4, 2, 4, 4 });
                            };
                        },
                        "domynedge: layer 1 has 2 query heads where layer 0 has 4" } });
}

// Domyn-edge's window layers have heads of their own size: at 8 values
// ("key_length_swa", "value_length_swa") beside the full layer's 16, each
// window layer's Q, K, V, output projection and K norm are sized by 8, its
// cache rows too, and a decode runs to finite logits.
TEST_F(Periphery, DomynEdgeWindowHeadSizes) {
    TinyModel m = gguf_test_files::tiny_arch_row("domynedge");
    m.extra_kv  = [](GgufBuilder & b) {
        b.set_u32("domynedge.attention.key_length_swa", 8);
        b.set_u32("domynedge.attention.value_length_swa", 8);
    };
    m.omit = "attn_q.weight,attn_k.weight,attn_v.weight,attn_output.weight,attn_k_norm.weight,";
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p  = "blk." + std::to_string(il) + ".";
        const int64_t     hk = m.swa_pattern[size_t(il)] ? 8 : 16;
        m.extra_tensors.push_back({ p + "attn_q.weight", DADE_TYPE_F32, { 64, 4 * hk }, true });
        m.extra_tensors.push_back({ p + "attn_k.weight", DADE_TYPE_F32, { 64, 2 * hk }, true });
        m.extra_tensors.push_back({ p + "attn_v.weight", DADE_TYPE_F32, { 64, 2 * hk }, true });
        m.extra_tensors.push_back({ p + "attn_output.weight", DADE_TYPE_F32, { 4 * hk, 64 }, true });
        m.extra_tensors.push_back({ p + "attn_k_norm.weight", DADE_TYPE_F32, { hk }, true });
    }
    model_ptr model = load(write(m, "domyn-swa-heads.gguf"));
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < 4; ++il) {
        const int64_t hk = il == 2 ? 16 : 8;
        EXPECT_EQ(model->layers[il].wq->ne[1], 4 * hk) << il;
        EXPECT_EQ(model->layers[il].wo->ne[0], 4 * hk) << il;
        EXPECT_EQ(model->hparams.n_embd_k_gqa(il), uint32_t(2 * hk)) << il;
    }
    ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(32)));
    ASSERT_NE(ctx, nullptr);
    const rodiv_test::Rows got = rodiv_test::run_calls(ctx.get(), { k_toks });
    ASSERT_EQ(got.size(), k_toks.size());
    for (const auto & r : got) {
        for (float x : r) {
            ASSERT_TRUE(std::isfinite(x));
        }
    }
}

// Every cached decoder row of these families, its prompt and steps in one
// pass cut into micro-batches of 1, 3 and 7 rows, gives numpy's rows (its
// f16 ties settled against each run).
TEST_F(Periphery, RowsOverMicroBatchesMatchNumpy) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };
    const auto                          whole = rodiv_test::one_pass(calls);
    std::vector<std::string>            archs = { "gpt2", "gptneox" };
    for (const std::string & a : gguf_test_files::tiny_periphery_row_names()) {
        if (!gguf_test_files::tiny_periphery_row_is_batch(a)) {
            archs.push_back(a);
        }
    }
    for (const std::string & arch : archs) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), arch + "-ub.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        for (uint32_t ub : { 1u, 3u, 7u }) {
            rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
            p.n_ubatch             = ub;
            ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
            ASSERT_NE(ctx, nullptr) << arch;
            const rodiv_test::Rows          got = rodiv_test::run_calls(ctx.get(), whole);
            gguf_test_files::RodivReference ref;
            ref.model   = path;
            ref.calls   = whole;
            ref.q8_ties = got;
            rodiv_test::expect_rows_near(got, reference(ref), 1e-4, arch + ", n_ubatch " + std::to_string(ub));
        }
    }
}

}  // namespace

}  // namespace test_models_periphery
