// Qwen3.5 files and runs: which layers are delta-net layers (the interval
// rule, the per-layer key that decides alone, NextN blocks), the size
// labels and the load refusals; a stage split at every boundary gives the
// whole model's logits; and micro-batches of 1, 3 and 7 tokens, which carry
// the convolution columns and the delta-net states from one to the next,
// give the independent numpy pass's logits (tests/reference/lm_forward.py).
#include "models/qwen35.h"
#include "dade-backend.h"
#include "dade-alloc.h"
#include "fake_gpu.h"
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test_models_qwen35 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

rodiv_context_params params(uint32_t n_ubatch = 512) {
    rodiv_context_params p = rodiv_context_default_params();
    p.n_ctx                = 256;
    p.n_batch              = 512;
    p.n_ubatch             = n_ubatch;
    p.type_k = p.type_v = DADE_TYPE_F32;
    p.flash_attn_type   = RODIV_FLASH_ATTN_TYPE_DISABLED;
    p.n_threads = p.n_threads_batch = 2;
    return p;
}

// Decodes the calls on sequence 0, every token an output; the rows are
// logits, or the embedding rows with embd. With rows given, those are the
// input in place of the tokens, with the four position planes that rows of
// a multi-section rotation carry ([p, p, p, 0] for text).
Rows decode(rodiv_context * ctx, const std::vector<std::vector<int>> & calls, bool embd, const Rows * rows = nullptr) {
    const rodiv_model * model = rodiv_get_model(ctx);
    const int32_t       E     = rodiv_model_n_embd(model);
    const size_t        w = embd ? size_t(E) : size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(model)));
    Rows                out;
    rodiv_pos           pos = 0;
    size_t              at  = 0;
    for (const auto & call : calls) {
        const int32_t n = int32_t(call.size());
        rodiv_batch   b = rodiv_batch_init(rows ? 4 * n : n, rows ? E : 0, 1);
        for (int32_t i = 0; i < n; ++i) {
            if (rows) {
                std::copy((*rows)[at + size_t(i)].begin(), (*rows)[at + size_t(i)].end(), b.embd + size_t(i) * size_t(E));
                for (int32_t p = 1; p < 4; ++p) {
                    b.pos[p * n + i] = p < 3 ? pos + i : 0;
                }
            } else {
                b.token[i] = call[size_t(i)];
            }
            b.pos[i]       = pos + i;
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = 1;
        }
        b.n_tokens = n;
        EXPECT_EQ(rodiv_decode(ctx, b), 0);
        for (int32_t i = 0; i < n; ++i) {
            const float * r = embd ? rodiv_get_embeddings_ith(ctx, i) : rodiv_get_logits_ith(ctx, i);
            EXPECT_NE(r, nullptr);
            if (r) {
                out.emplace_back(r, r + w);
            }
        }
        rodiv_batch_free(b);
        pos += n;
        at += size_t(n);
    }
    return out;
}

struct Qwen35 : rodiv_test::TinyModelRun {
    // the row with n decoder layers, loaded; errors receives the load's log
    model_ptr load_row(TinyModel m, std::string * errors = nullptr) {
        const std::string path = write(m);
        rodiv_test::RodivLogCapture log;
        model_ptr         model = load(path);
        if (errors) {
            *errors = log.text(DADE_LOG_LEVEL_ERROR);
        }
        return model;
    }
};

std::vector<uint32_t> full_layers(const rodiv_model & m) {
    std::vector<uint32_t> out;
    for (uint32_t il = 0; il < m.hparams.n_layer_all; ++il) {
        if (!m.hparams.is_recr(il)) {
            out.push_back(il);
        }
    }
    return out;
}

TEST_F(Qwen35, LayerKinds) {
    struct Case {
        const char *          name;
        int                   n_layer;
        int                   interval;  // "full_attention_interval", 0 for none
        std::vector<int>      recurrent; // "attention.recurrent_layers", one per block
        int                   nextn;     // NextN blocks after the decoder layers
        std::vector<uint32_t> full;
    };
    const Case cases[] = {
        { "no keys", 24, 0, {}, 0, { 3, 7, 11, 15, 19, 23 } },
        { "interval 1", 6, 1, {}, 0, { 0, 1, 2, 3, 4, 5 } },
        { "interval 3", 8, 3, {}, 0, { 2, 5 } },
        { "a NextN block is an attention layer", 4, 0, {}, 1, { 3, 4 } },
        // the key decides alone: a NextN block marked recurrent is one
        { "the per-block key", 4, 2, { 1, 0, 0, 1, 1 }, 1, { 1, 2 } },
    };
    for (const Case & c : cases) {
        TinyModel m          = gguf_test_files::tiny_arch_row("qwen35");
        m.n_layer            = c.n_layer;
        m.full_attn_interval = c.interval;
        if (!c.recurrent.empty()) {
            m.recurrent_layers.assign(c.recurrent.begin(), c.recurrent.begin() + c.n_layer);
        }
        if (c.nextn > 0) {
            const std::vector<int> all = c.recurrent;
            const int              n   = c.nextn;
            m.block_count              = c.n_layer + n;
            m.extra_kv                 = [all, n](GgufBuilder & b) {
                b.set_u32("qwen35.nextn_predict_layers", uint32_t(n));
                if (!all.empty()) {
                    b.set_arr_i32("qwen35.attention.recurrent_layers", all);
                }
            };
        }
        std::string errors;
        model_ptr   model = load_row(m, &errors);
        ASSERT_NE(model, nullptr) << c.name << ": " << errors;
        EXPECT_EQ(full_layers(*model), c.full) << c.name;
    }
}

TEST_F(Qwen35, SizeLabels) {
    struct Case {
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ 24, "2B" }, Case{ 32, "9B" }, Case{ 64, "27B" }, Case{ 4, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
        m.n_layer   = c.n_layer;
        m.n_ff      = 32;
        model_ptr model = load_row(m);
        ASSERT_NE(model, nullptr) << c.n_layer;
        EXPECT_EQ(model->type_name(), c.label) << c.n_layer;
    }
    EXPECT_STREQ(llm_type_name(rodiv_qwen35_type(24, 1024)), "0.8B");
    EXPECT_STREQ(llm_type_name(rodiv_qwen35_type(32, 2560)), "4B");
    EXPECT_STREQ(llm_type_name(rodiv_qwen35_type(64, 1024)), "27B");
}

TEST_F(Qwen35, LoadRefusals) {
    struct Case {
        const char * key;
        uint32_t     value;
        const char * error;
    };
    const Case cases[] = {
        { "qwen35.full_attention_interval", 0, "qwen35: full_attention_interval must be greater than 0" },
        { "qwen35.ssm.inner_size", 48,
          "qwen35: ssm.inner_size (48) must equal ssm.state_size (16) x ssm.time_step_rank (4)" },
        { "qwen35.ssm.group_count", 0, "qwen35: ssm.group_count must be greater than 0" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
        m.extra_kv  = [c](GgufBuilder & b) { b.set_u32(c.key, c.value); };
        std::string errors;
        EXPECT_EQ(load_row(m, &errors), nullptr) << c.key;
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.key << ": " << errors;
    }
}

// The first stage's rows after its last layer, fed as input rows to the
// rest, give the whole model's logits; one split leaves a first stage of
// delta-net layers alone (no position input), a three-way split a middle
// stage that is neither first nor last.
TEST_F(Qwen35, StagesEqualTheWholeModel) {
    // also a file with an embedding projection, which only the last stage
    // holds: the stages before it hand on the hidden rows
    for (const int cls_out : { 0, 24 }) {
        TinyModel row = gguf_test_files::tiny_arch_row("qwen35");
        row.cls_out   = cls_out;
        const std::string path  = write(row, "m" + std::to_string(cls_out) + ".gguf");
        model_ptr         whole = load(path);
        ASSERT_NE(whole, nullptr);
        ctx_ptr    cw(rodiv_init_from_model(whole.get(), params()));
        const Rows want = decode(cw.get(), k_calls, false);

        const std::vector<std::vector<int>> splits = { { 0, 1, 4 }, { 0, 2, 4 }, { 0, 3, 4 }, { 0, 1, 3, 4 } };
        for (const auto & cut : splits) {
            std::string what = "projection " + std::to_string(cls_out) + ", split";
            for (int b : cut) {
                what += " " + std::to_string(b);
            }
            Rows rows;
            for (size_t s = 0; s + 1 < cut.size(); ++s) {
                const bool first = s == 0, last = s + 2 == cut.size();
                model_ptr  model = load(path, cut[s], cut[s + 1], first, last);
                ASSERT_NE(model, nullptr) << what;
                rodiv_context_params p = params();
                p.embeddings           = !last;
                p.is_last_stage        = last;
                p.stage_layer_range    = { cut[s], cut[s + 1] };
                ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
                ASSERT_NE(ctx, nullptr) << what;
                rows = decode(ctx.get(), k_calls, !last, first ? nullptr : &rows);
            }
            expect_rows_near(rows, want, 1e-5, what);
        }
    }
}

// The output width is the projection's where the stage holds it, else
// n_embd: a stage before the last one hands on hidden rows, and a file that
// declares the width without the tensor hands out the normed rows.
TEST_F(Qwen35, OutputWidthIsTheProjectionsWhereTheStageHoldsIt) {
    TinyModel with = gguf_test_files::tiny_arch_row("qwen35");
    with.cls_out   = 24;
    TinyModel without = gguf_test_files::tiny_arch_row("qwen35");
    without.extra_kv  = [](GgufBuilder & b) { b.set_u32("qwen35.embedding_length_out", 24); };
    const std::string p_with = write(with, "with.gguf"), p_without = write(without, "without.gguf");
    struct Case {
        const std::string & path;
        int                 start, end;
        bool                first, last;
        int                 width;
    };
    const Case cases[] = {
        { p_with, 0, 0, true, true, 24 },    { p_with, 0, 2, true, false, 64 }, { p_with, 1, 3, false, false, 64 },
        { p_with, 2, 0, false, true, 24 },   { p_without, 0, 0, true, true, 64 },
    };
    for (const Case & c : cases) {
        model_ptr model = load(c.path, c.start, c.end, c.first, c.last);
        ASSERT_NE(model, nullptr) << c.path << " " << c.start;
        EXPECT_EQ(rodiv_model_n_embd_out(model.get()), c.width) << c.path << " " << c.start << " " << c.end;
    }

    model_ptr model = load(p_without);
    ASSERT_NE(model, nullptr);
    rodiv_context_params p = params();
    p.embeddings           = true;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    RodivReference ref;
    ref.model = p_without;
    ref.calls = { k_calls[0] };
    ref.head  = false;
    ref.norm  = true;
    expect_rows_near(decode(ctx.get(), { k_calls[0] }, true), reference(ref), 1e-4, "declared width without the tensor");
}

// A stage whose layers are all delta-net layers (0-2 of the row) builds
// no position input, neither in its reserved graphs nor in a decoded one;
// a stage that holds the attention layer 3 builds one.
TEST_F(Qwen35, OnlyDeltaNetLayersBuildNoPositionInput) {
    const std::string path = write(gguf_test_files::tiny_arch_row("qwen35"));
    auto has_pos = [](const llm_graph_result * res) {
        for (const auto & in : res->inputs) {
            if (dynamic_cast<const llm_graph_input_pos *>(in.get())) {
                return true;
            }
        }
        return false;
    };
    struct Case {
        int  start, end;
        bool pos;
    };
    for (const Case & c : { Case{ 0, 3, false }, Case{ 1, 2, false }, Case{ 2, 4, true }, Case{ 0, 4, true } }) {
        const std::string what = "[" + std::to_string(c.start) + ", " + std::to_string(c.end) + ")";
        const bool first = c.start == 0, last = c.end == 4;
        model_ptr  model = load(path, c.start, c.end, first, last);
        ASSERT_NE(model, nullptr) << what;
        rodiv_context_params p = params();
        p.embeddings           = !last;
        p.is_last_stage        = last;
        p.stage_layer_range    = { c.start, c.end };
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << what;
        ASSERT_NE(ctx->get_gf_res_reserve(), nullptr) << what;
        EXPECT_EQ(has_pos(ctx->get_gf_res_reserve()), c.pos) << what << " reserved";
        const Rows rows(3, std::vector<float>(size_t(rodiv_model_n_embd(model.get())), 0.25f));
        decode(ctx.get(), { { 1, 5, 9 } }, !last, first ? nullptr : &rows);
        ASSERT_NE(ctx->get_gf_res_prev(), nullptr) << what;
        EXPECT_EQ(has_pos(ctx->get_gf_res_prev()), c.pos) << what << " decoded";
    }
}

// "cls.output" (with or without its bias) projects the normed rows the
// context hands out to embedding_length_out values: a plain loop over the
// file's projection and numpy's normed rows; the logits stay numpy's, read
// from the normed rows, not from the projection.
TEST_F(Qwen35, EmbeddingProjectionOfTheNormedRows) {
    const int n_out = 24;
    for (bool bias : { true, false }) {
        const std::string what = bias ? "with bias" : "without bias";
        TinyModel m    = gguf_test_files::tiny_arch_row("qwen35");
        m.cls_out      = n_out;
        m.cls_out_bias = bias;
        const std::string path  = write(m, "cls-" + std::to_string(bias) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        const auto & q35 = dynamic_cast<const rodiv_model_qwen35 &>(*model);
        ASSERT_NE(q35.cls_out, nullptr) << what;
        EXPECT_EQ(q35.cls_out_b != nullptr, bias) << what;

        RodivReference ref;
        ref.model         = path;
        ref.calls         = { k_calls[0] };
        const Rows logits = reference(ref);
        ref.head          = false;
        ref.norm          = true;
        const Rows normed = reference(ref);

        std::vector<float> w(size_t(64 * n_out)), b(size_t(n_out), 0.0f);
        dade_backend_tensor_get(q35.cls_out, w.data(), 0, w.size() * sizeof(float));
        if (bias) {
            dade_backend_tensor_get(q35.cls_out_b, b.data(), 0, b.size() * sizeof(float));
        }
        Rows want;
        for (const std::vector<float> & h : normed) {
            std::vector<float> e(b);
            for (int o = 0; o < n_out; ++o) {
                for (int i = 0; i < 64; ++i) {
                    e[size_t(o)] += w[size_t(o * 64 + i)] * h[size_t(i)];
                }
            }
            want.push_back(e);
        }

        rodiv_context_params p = params();
        p.embeddings           = true;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << what;
        const int32_t n     = int32_t(k_calls[0].size());
        rodiv_batch   batch = rodiv_batch_init(n, 0, 1);
        for (int32_t i = 0; i < n; ++i) {
            batch.token[i]     = k_calls[0][size_t(i)];
            batch.pos[i]       = i;
            batch.n_seq_id[i]  = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i]    = 1;
        }
        batch.n_tokens = n;
        ASSERT_EQ(rodiv_decode(ctx.get(), batch), 0) << what;
        rodiv_batch_free(batch);
        Rows got_e, got_l;
        for (int32_t i = 0; i < n; ++i) {
            const float * e = rodiv_get_embeddings_ith(ctx.get(), i);
            const float * l = rodiv_get_logits_ith(ctx.get(), i);
            ASSERT_NE(e, nullptr) << what;
            ASSERT_NE(l, nullptr) << what;
            got_e.emplace_back(e, e + n_out);
            got_l.emplace_back(l, l + logits[0].size());
        }
        expect_rows_near(got_e, want, 1e-4, what + " rows");
        expect_rows_near(got_l, logits, 1e-4, what + " logits");
    }
}

// The node names a context's graphs build, as the evaluation callback
// sees them.
bool record_name(dade_tensor * t, bool ask, void * user) {
    if (ask) {
        static_cast<std::set<std::string> *>(user)->insert(dade_get_name(t));
    }
    return false;
}

// The expert form refuses a delta-net layer without its separate
// projections, and an expert width that would divide by no used expert.
TEST_F(Qwen35, ExpertFormRefusals) {
    struct Case {
        const char * name;
        const char * drop;
        bool         no_width;
        const char * error;
    };
    const Case cases[] = {
        { "no attn_qkv", "blk.1.attn_qkv.weight", false, "qwen35moe: delta-net layer 1 needs attn_qkv and attn_gate" },
        { "no attn_gate", "blk.0.attn_gate.weight", false, "qwen35moe: delta-net layer 0 needs attn_qkv and attn_gate" },
        // (the hyper-parameters refuse it before the width is reached)
        { "no expert used", nullptr, true, "check failed: n_expert_used_max > 0" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen35moe");
        if (c.no_width) {
            m.n_ff_exp      = 0;
            m.n_expert_used = 0;
        }
        m.weight_scale = 0.3f;
        std::vector<gguf_test_files::TensorSpec> tensors = gguf_test_files::tiny_rodiv_tensors(m);
        if (c.drop) {
            std::erase_if(tensors, [&](const gguf_test_files::TensorSpec & t) { return t.name == c.drop; });
        }
        GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        b.add_tensors(tensors);
        const std::string path = dir + "/refused.gguf";
        ASSERT_TRUE(b.write(path));
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load(path), nullptr) << c.name;
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(c.error), std::string::npos)
            << c.name << ": " << log.text(DADE_LOG_LEVEL_ERROR);
    }
}

// The fused projections (rows of attn_qkv then attn_gate, of ssm_beta then
// ssm_alpha) give the separate tensors' logits, load none of the separate
// tensors and build their own nodes; the separate form builds neither.
TEST_F(Qwen35, FusedProjectionsEqualTheSeparateOnes) {
    TinyModel fused      = gguf_test_files::tiny_arch_row("qwen35");
    fused.fused_qkvz     = true;
    const std::string ps = write(gguf_test_files::tiny_arch_row("qwen35"), "separate.gguf");
    const std::string pf = write(fused, "fused.gguf");
    model_ptr         ms = load(ps);
    model_ptr         mf = load(pf);
    ASSERT_NE(ms, nullptr);
    ASSERT_NE(mf, nullptr);
    const rodiv_layer & l0 = mf->layers[0];
    EXPECT_NE(l0.wqkv_gate, nullptr);
    EXPECT_NE(l0.ssm_beta_alpha, nullptr);
    EXPECT_EQ(l0.wqkv, nullptr);
    EXPECT_EQ(l0.wq_gate, nullptr);
    EXPECT_EQ(l0.ssm_beta, nullptr);
    EXPECT_EQ(l0.ssm_alpha, nullptr);

    Rows                  rows[2];
    std::set<std::string> names[2];
    for (int i = 0; i < 2; ++i) {
        rodiv_context_params p = params();
        p.cb_eval              = record_name;
        p.cb_eval_user_data    = &names[i];
        ctx_ptr ctx(rodiv_init_from_model((i ? mf : ms).get(), p));
        ASSERT_NE(ctx, nullptr);
        rows[i] = decode(ctx.get(), k_calls, false);
    }
    expect_rows_near(rows[1], rows[0], 1e-6, "fused");
    for (const char * n : { "linear_attn_qkvz-0", "beta_alpha-0" }) {
        EXPECT_EQ(names[1].count(n), 1u) << n;
        EXPECT_EQ(names[0].count(n), 0u) << n;
    }
}

// With next-token rows on and unmasked, a prompt whose last token alone is
// an output gives every token's normed row (numpy's rows after the output
// norm) and the logits of the output only; masked, the rows of the outputs.
TEST_F(Qwen35, NextTokenRowsOfEveryToken) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("qwen35"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    RodivReference ref;
    ref.model        = path;
    ref.calls        = { k_calls[0] };
    ref.head         = false;
    ref.norm         = true;
    const Rows normed = reference(ref);
    ref.head          = true;
    ref.norm          = false;
    const Rows logits = reference(ref);
    const size_t E = size_t(rodiv_model_n_embd(model.get())), V = logits[0].size();

    for (bool masked : { false, true }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr);
        rodiv_set_embeddings_nextn(ctx.get(), true, masked);
        const int32_t n = int32_t(k_calls[0].size());
        rodiv_batch   b = rodiv_batch_init(n, 0, 1);
        for (int32_t i = 0; i < n; ++i) {
            b.token[i]     = k_calls[0][size_t(i)];
            b.pos[i]       = i;
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = i == n - 1;
        }
        b.n_tokens = n;
        ASSERT_EQ(rodiv_decode(ctx.get(), b), 0);
        rodiv_batch_free(b);

        Rows got, want;
        for (int32_t i = masked ? n - 1 : 0; i < n; ++i) {
            const float * r = rodiv_get_embeddings_nextn_ith(ctx.get(), i);
            ASSERT_NE(r, nullptr) << masked << " " << i;
            got.emplace_back(r, r + E);
            want.push_back(normed[size_t(i)]);
        }
        expect_rows_near(got, want, 1e-4, masked ? "masked next-token rows" : "next-token rows");
        const float * last = rodiv_get_logits_ith(ctx.get(), n - 1);
        ASSERT_NE(last, nullptr);
        expect_rows_near({ std::vector<float>(last, last + V) }, { logits.back() }, 1e-4, "the output's logits");
        EXPECT_EQ(rodiv_get_logits_ith(ctx.get(), 0), nullptr);
    }
}

// A file with its NextN block, loaded with it.
model_ptr load_with_nextn(const std::string & path, std::string * errors = nullptr) {
    rodiv_model_params p = rodiv_model_default_params();
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    p.devices    = cpu_only;
    p.load_nextn = true;
    rodiv_test::RodivLogCapture log;
    model_ptr model(rodiv_model_load_from_file(path.c_str(), p));
    if (errors) {
        *errors = log.text(DADE_LOG_LEVEL_ERROR);
    }
    return model;
}

// The main context's normed row of the prompt's last token.
std::vector<float> main_row(rodiv_model * model, const std::vector<int> & prompt) {
    ctx_ptr ctx(rodiv_init_from_model(model, params()));
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return {};
    }
    rodiv_set_embeddings_nextn(ctx.get(), true, false);
    decode(ctx.get(), { prompt }, false);
    const float * r = rodiv_get_embeddings_nextn_ith(ctx.get(), int32_t(prompt.size()) - 1);
    EXPECT_NE(r, nullptr);
    return r ? std::vector<float>(r, r + rodiv_model_n_embd(model)) : std::vector<float>{};
}

// Draft steps through an MTP context: each step one token at its position
// with the row the step before returned (the first: the main context's);
// the logits of each step. A failed decode ends the steps; status receives
// the last decode's status, or -1 when the context could not be made (its
// graph reservation builds the draft graph).
Rows draft(rodiv_model * model, std::vector<float> h, const std::vector<std::pair<int, int>> & steps,
           int32_t * status = nullptr) {
    rodiv_context_params p = params();
    p.ctx_type             = RODIV_CONTEXT_TYPE_MTP;
    ctx_ptr ctx(rodiv_init_from_model(model, p));
    Rows    out;
    if (status) {
        *status = ctx ? 0 : -1;
    } else {
        EXPECT_NE(ctx, nullptr);
    }
    if (!ctx) {
        return out;
    }
    rodiv_set_embeddings_nextn(ctx.get(), true, false);
    const int32_t V = rodiv_vocab_n_tokens(rodiv_model_get_vocab(model));
    rodiv_batch_ext * b = rodiv_batch_ext_init(ctx.get());
    for (const auto & [tok, pos] : steps) {
        rodiv_batch_ext_clear(b);
        const int32_t   i      = rodiv_batch_ext_add_token(b, 0, tok);
        const rodiv_pos planes[4] = { pos, pos, pos, 0 };
        EXPECT_TRUE(rodiv_batch_ext_set_pos(b, i, planes));
        EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, i, rodiv_embd{ h.data(), 1, h.size() }));
        EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, i, true));
        const int32_t st = rodiv_process(ctx.get(), 1, b);
        if (status) {
            *status = st;
        }
        if (st != 0) {
            break;
        }
        const float * logits = rodiv_get_logits_ith(ctx.get(), 0);
        const float * next   = rodiv_get_embeddings_nextn_ith(ctx.get(), 0);
        EXPECT_NE(logits, nullptr);
        EXPECT_NE(next, nullptr);
        if (!logits || !next) {
            break;
        }
        out.emplace_back(logits, logits + V);
        h.assign(next, next + h.size());
    }
    rodiv_batch_ext_free(b);
    return out;
}

// The draft head against numpy's NextN block: one step from the main
// context's row, then three chained steps, over the block's own table, head
// and head norm and, without them, the model's; the expert form's block has
// routed experts and the gated shared expert.
TEST_F(Qwen35, DraftStepsEqualTheNumpyNextNBlock) {
    const std::vector<std::pair<int, int>> steps = { { 3, 7 }, { 7, 8 }, { 11, 9 } };
    struct Case {
        const char * arch;
        const char * own;
    };
    for (const Case & c : { Case{ "qwen35", "ehn" }, Case{ "qwen35", "" }, Case{ "qwen35moe", "ehn" },
                            Case{ "qwen3next", "ehn" } }) {
        const char * own = c.own;
        TinyModel    m   = gguf_test_files::tiny_arch_row(c.arch);
        m.n_nextn   = 1;
        m.nextn_own = own;
        const std::string path  = write(m, std::string(c.arch) + "-nextn-" + own + ".gguf");
        std::string       errors;
        model_ptr         model = load_with_nextn(path, &errors);
        ASSERT_NE(model, nullptr) << errors;
        EXPECT_EQ(model->layers[4].nextn_shared_head_head != nullptr, *own != 0);

        const std::vector<float> h = main_row(model.get(), k_calls[0]);
        RodivReference           ref;
        ref.model = path;
        ref.calls = { k_calls[0] };
        ref.mtp   = { steps[0] };
        expect_rows_near(draft(model.get(), h, { steps[0] }), reference(ref), 1e-4,
                         std::string(c.arch) + " one step, own '" + own + "'");
        ref.mtp = steps;
        expect_rows_near(draft(model.get(), h, steps), reference(ref), 1e-4,
                         std::string(c.arch) + " three steps, own '" + own + "'");
    }
}

// An embedding projection ("cls.output", narrower and wider than n_embd)
// widens or narrows the embedding rows only: the NextN rows stay the hidden
// rows at n_embd, kept for every token of a batch of two sequences split
// into micro-batches of 3 (so the rows come back reordered) and for the
// outputs when masked, bit for bit those of the same file without the
// projection and numpy's normed rows; each embedding row is the projection
// of its token's NextN row; and draft steps fed the main context's row
// give numpy's NextN block.
TEST_F(Qwen35, NextNRowsKeepTheHiddenWidthUnderAnEmbeddingProjection) {
    const std::vector<int>                 seq0 = k_calls[0], seq1 = { 2, 30, 4, 8, 16 };
    const std::vector<std::pair<int, int>> steps = { { 3, 7 }, { 7, 8 }, { 11, 9 } };
    TinyModel                              plain = gguf_test_files::tiny_arch_row("qwen35");
    plain.n_nextn                                = 1;
    const std::string plain_path                 = write(plain, "plain.gguf");
    model_ptr         plain_model                = load_with_nextn(plain_path);
    ASSERT_NE(plain_model, nullptr);
    const size_t H = size_t(rodiv_model_n_embd(plain_model.get()));

    RodivReference ref;
    ref.model = plain_path;
    ref.head  = false;
    ref.norm  = true;
    ref.calls = { seq0 };
    const Rows normed0 = reference(ref);
    ref.calls          = { seq1 };
    const Rows normed1 = reference(ref);

    // Batch index -> (sequence, position): seq0's tokens, then seq1's; the
    // outputs are all tokens, or only the given batch indices.
    struct Run {
        Rows nextn, embd;
    };
    auto run = [&](rodiv_model * model, bool masked, const std::vector<int32_t> & outs) {
        rodiv_context_params p = params(3);
        p.n_seq_max            = 2;
        p.embeddings           = true;
        ctx_ptr ctx(rodiv_init_from_model(model, p));
        Run     r;
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            return r;
        }
        rodiv_set_embeddings_nextn(ctx.get(), true, masked);
        const int32_t n = int32_t(seq0.size() + seq1.size());
        rodiv_batch   b = rodiv_batch_init(n, 0, 1);
        for (int32_t i = 0; i < n; ++i) {
            const bool first = size_t(i) < seq0.size();
            const int  pos   = first ? i : i - int32_t(seq0.size());
            b.token[i]       = first ? seq0[size_t(i)] : seq1[size_t(pos)];
            b.pos[i]         = pos;
            b.n_seq_id[i]    = 1;
            b.seq_id[i][0]   = first ? 0 : 1;
            b.logits[i]      = outs.empty() || std::find(outs.begin(), outs.end(), i) != outs.end();
        }
        b.n_tokens = n;
        EXPECT_EQ(rodiv_decode(ctx.get(), b), 0);
        const std::vector<int8_t> is_out(b.logits, b.logits + n);
        rodiv_batch_free(b);
        const int32_t E = rodiv_model_n_embd_out(model);
        for (int32_t i = 0; i < n; ++i) {
            if (!is_out[size_t(i)]) {
                continue;
            }
            const float * h = rodiv_get_embeddings_nextn_ith(ctx.get(), i);
            const float * e = rodiv_get_embeddings_ith(ctx.get(), i);
            EXPECT_NE(h, nullptr) << i;
            EXPECT_NE(e, nullptr) << i;
            if (h && e) {
                r.nextn.emplace_back(h, h + H);
                r.embd.emplace_back(e, e + E);
            }
        }
        return r;
    };
    auto want_rows = [&](const std::vector<int32_t> & outs) {
        Rows w;
        for (size_t i = 0; i < seq0.size() + seq1.size(); ++i) {
            if (outs.empty() || std::find(outs.begin(), outs.end(), int32_t(i)) != outs.end()) {
                w.push_back(i < seq0.size() ? normed0[i] : normed1[i - seq0.size()]);
            }
        }
        return w;
    };

    for (int n_out : { 24, 96 }) {
        TinyModel m    = plain;
        m.cls_out      = n_out;
        m.cls_out_bias = true;
        const std::string path  = write(m, "cls-" + std::to_string(n_out) + ".gguf");
        model_ptr         model = load_with_nextn(path);
        ASSERT_NE(model, nullptr) << n_out;
        ASSERT_EQ(rodiv_model_n_embd_out(model.get()), n_out);
        const auto & q35 = dynamic_cast<const rodiv_model_qwen35 &>(*model);
        ASSERT_NE(q35.cls_out, nullptr);
        ASSERT_NE(q35.cls_out_b, nullptr);
        std::vector<float> w(H * size_t(n_out)), bias(static_cast<size_t>(n_out));
        dade_backend_tensor_get(q35.cls_out, w.data(), 0, w.size() * sizeof(float));
        dade_backend_tensor_get(q35.cls_out_b, bias.data(), 0, bias.size() * sizeof(float));

        for (const bool masked : { false, true }) {
            // masked: outputs out of batch order within the micro-batches
            const std::vector<int32_t> outs = masked ? std::vector<int32_t>{ 1, 6, 8, 11 } : std::vector<int32_t>{};
            const std::string what = std::to_string(n_out) + (masked ? " masked" : " every token");
            const Run got  = run(model.get(), masked, outs);
            const Run base = run(plain_model.get(), masked, outs);
            ASSERT_EQ(got.nextn.size(), want_rows(outs).size()) << what;
            EXPECT_TRUE(got.nextn == base.nextn) << what << ": not the rows of the file without the projection";
            expect_rows_near(got.nextn, want_rows(outs), 1e-4, what + " NextN rows");
            Rows proj;
            for (const std::vector<float> & h : got.nextn) {
                std::vector<float> e(bias);
                for (int o = 0; o < n_out; ++o) {
                    for (size_t i = 0; i < H; ++i) {
                        e[size_t(o)] += w[size_t(o) * H + i] * h[i];
                    }
                }
                proj.push_back(e);
            }
            expect_rows_near(got.embd, proj, 1e-4, what + " embedding rows");
        }

        const std::vector<float> h = main_row(model.get(), seq0);
        EXPECT_TRUE(h == main_row(plain_model.get(), seq0)) << n_out << ": the main context's row";
        RodivReference dref;
        dref.model      = path;
        dref.calls      = { seq0 };
        dref.mtp        = steps;
        const Rows want = reference(dref);
        const Rows got  = draft(model.get(), h, steps);
        expect_rows_near(got, want, 1e-4, std::to_string(n_out) + " draft steps");
        EXPECT_TRUE(got == draft(plain_model.get(), h, steps)) << n_out << ": the draft steps of the file without it";
    }
}

// The device road of NextN rows: the main context on a GPU-like device
// (computing through the CPU kernels) writes every token's NextN row into
// its device buffer, n_embd wide under an embedding projection of 24; the
// rows read back are numpy's normed rows, and an MTP context fed by row
// index from that buffer drafts numpy's NextN block step.
TEST_F(Qwen35, NextNDeviceRowsFeedTheDraftContext) {
    static dade_backend_reg_t reg = [] {
        fake_device::Config c;
        c.name           = "FNEXTN";
        c.compute_on_cpu = true;
        return fake_device::register_backend("NEXTNDEV", { c });
    }();
    TinyModel m    = gguf_test_files::tiny_arch_row("qwen35");
    m.n_nextn      = 1;
    m.cls_out      = 24;
    m.cls_out_bias = true;
    const std::string  path    = write(m, "cls-device.gguf");
    rodiv_model_params mp      = rodiv_model_default_params();
    dade_backend_dev_t devs[2] = { dade_backend_reg_dev_get(reg, 0), nullptr };
    mp.devices                 = devs;
    mp.n_gpu_layers            = 999;
    mp.load_nextn              = true;
    model_ptr model(rodiv_model_load_from_file(path.c_str(), mp));
    ASSERT_NE(model, nullptr);
    const size_t H = size_t(rodiv_model_n_embd(model.get()));

    const std::vector<int> prompt = k_calls[0];
    RodivReference         ref;
    ref.model = path;
    ref.calls = { prompt };
    ref.head  = false;
    ref.norm  = true;
    const Rows normed = reference(ref);

    ctx_ptr main(rodiv_init_from_model(model.get(), params()));
    ASSERT_NE(main, nullptr);
    rodiv_set_embeddings_nextn(main.get(), true, false);
    ASSERT_TRUE(rodiv_set_embeddings_nextn_dev(main.get(), true));
    decode(main.get(), { prompt }, false);
    std::vector<float> rows(prompt.size() * H);
    ASSERT_TRUE(rodiv_get_embeddings_nextn_rows(main.get(), 0, int64_t(prompt.size()), rows.data()));
    Rows got;
    for (size_t i = 0; i < prompt.size(); ++i) {
        got.emplace_back(rows.begin() + ptrdiff_t(i * H), rows.begin() + ptrdiff_t((i + 1) * H));
    }
    expect_rows_near(got, normed, 1e-4, "device NextN rows");

    rodiv_context_params p = params();
    p.ctx_type             = RODIV_CONTEXT_TYPE_MTP;
    ctx_ptr mtp(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(mtp, nullptr);
    ASSERT_TRUE(rodiv_set_ctx_state_src(mtp.get(), main.get()));
    rodiv_set_embeddings_nextn(mtp.get(), true, true);
    rodiv_batch_ext * b = rodiv_batch_ext_init(mtp.get());
    const auto [tok, pos] = std::pair<int, int>{ 3, 7 };
    const int32_t   i         = rodiv_batch_ext_add_token(b, 0, tok);
    const rodiv_pos planes[4] = { pos, pos, pos, 0 };
    EXPECT_TRUE(rodiv_batch_ext_set_pos(b, i, planes));
    EXPECT_TRUE(rodiv_batch_ext_set_embd_state_row(b, i, int32_t(prompt.size()) - 1));
    EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, i, true));
    ASSERT_EQ(rodiv_process(mtp.get(), 1, b), 0);
    rodiv_batch_ext_free(b);
    const float * logits = rodiv_get_logits_ith(mtp.get(), 0);
    ASSERT_NE(logits, nullptr);
    RodivReference dref;
    dref.model = path;
    dref.calls = { prompt };
    dref.mtp   = { { tok, pos } };
    const Rows want = reference(dref);
    ASSERT_EQ(want.size(), 1u);
    expect_rows_near({ std::vector<float>(logits, logits + want[0].size()) }, want, 1e-4, "draft step from device rows");
}

// A draft head whose token table is registered as stored rotated (an
// inverse-after-lookup transform: the normalised 16-wide Hadamard matrix H,
// applied to each 16-value block of a looked-up row and computed by the
// fast transform, then a scale vector s) turns the rows back: the table's
// rows are replaced by H (x / s) block by block (H is its own inverse), and
// the draft steps give numpy's over the file as written. The block's own
// table and, without it, the model's are each registered. (Files that
// declare folded weights are refused at load in this build; the transform
// is registered here on the loaded model.)
TEST_F(Qwen35, DraftHeadTurnsARotatedTableBack) {
    const std::vector<std::pair<int, int>> steps = { { 3, 7 }, { 7, 8 } };
    const int64_t w = 16, E = 64;
    std::vector<float> rot(static_cast<size_t>(w * w)), scale(static_cast<size_t>(E));
    for (int64_t o = 0; o < w; ++o) {
        for (int64_t k = 0; k < w; ++k) {
            rot[size_t(o * w + k)] = (__builtin_popcountll(uint64_t(o & k)) % 2 ? -1.0f : 1.0f) / 4.0f;
        }
    }
    for (int64_t i = 0; i < E; ++i) {
        scale[size_t(i)] = i % 3 == 0 ? -1.25f : 0.8f + 0.01f * float(i);
    }
    for (const char * own : { "ehn", "" }) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
        m.n_nextn   = 1;
        m.nextn_own = own;
        const std::string path = write(m, std::string("rotated-") + own + ".gguf");
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices    = cpu_only;
        p.load_nextn = true;
        p.load_mode  = RODIV_LOAD_MODE_NONE;  // the table is rewritten in place
        model_ptr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model, nullptr) << own;
        const std::vector<float> h = main_row(model.get(), k_calls[0]);

        dade_tensor * table = *own ? model->layers[4].nextn_embed_tokens : model->tok_embd;
        ASSERT_NE(table, nullptr) << own;
        ASSERT_EQ(table->type, DADE_TYPE_F32) << own;
        std::vector<float> t(size_t(dade_nelements(table)));
        dade_backend_tensor_get(table, t.data(), 0, t.size() * sizeof(float));
        for (size_t row = 0; row < t.size(); row += size_t(E)) {
            for (int64_t b = 0; b < E; b += w) {
                float x[16];
                for (int64_t o = 0; o < w; ++o) {
                    x[o] = t[row + size_t(b + o)] / scale[size_t(b + o)];
                }
                for (int64_t k = 0; k < w; ++k) {
                    float v = 0.0f;
                    for (int64_t o = 0; o < w; ++o) {
                        v += rot[size_t(o * w + k)] * x[o];
                    }
                    t[row + size_t(b + k)] = v;
                }
            }
        }
        dade_backend_tensor_set(table, t.data(), 0, t.size() * sizeof(float));

        dade_init_params ip = { 4 * dade_tensor_overhead(), nullptr, true };
        dade_context *   tc = dade_init(ip);
        dade_tensor *    rt = dade_new_tensor_2d(tc, DADE_TYPE_F32, w, w);
        dade_tensor *    st = dade_new_tensor_1d(tc, DADE_TYPE_F32, E);
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(tc, dade_backend_cpu_buffer_type());
        ASSERT_NE(buf, nullptr);
        dade_backend_tensor_set(rt, rot.data(), 0, rot.size() * sizeof(float));
        dade_backend_tensor_set(st, scale.data(), 0, scale.size() * sizeof(float));
        model->hadamard.inverse[table] = { rt, st };

        RodivReference ref;
        ref.model = path;
        ref.calls = { k_calls[0] };
        ref.mtp   = steps;
        expect_rows_near(draft(model.get(), h, steps), reference(ref), 1e-4, std::string("own '") + own + "'");
        model->hadamard.inverse.clear();
        dade_backend_buffer_free(buf);
        dade_free(tc);
    }
}

// A second NextN block, or a block without its projection, fails the draft
// graph's build with the check's text and the source file (the draft
// context's graph reservation, so the context is refused) and the main
// context decodes on.
TEST_F(Qwen35, DraftGraphChecks) {
    struct Case {
        const char * name;
        int          n_nextn;
        const char * drop;  // a tensor left out of the file
        const char * text;
    };
    const Case cases[] = {
        { "two NextN blocks", 2, nullptr,
          "hparams.n_layer_nextn == 1 && \"QWEN35 MTP currently only supports a single MTP block\"" },
        { "no projection", 1, "blk.4.nextn.eh_proj.weight", "layer.nextn_eh_proj && \"MTP block missing nextn.eh_proj\"" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
        m.n_nextn   = c.n_nextn;
        std::vector<gguf_test_files::TensorSpec> tensors = gguf_test_files::tiny_rodiv_tensors(m);
        if (c.drop) {
            std::erase_if(tensors, [&](const gguf_test_files::TensorSpec & t) { return t.name == c.drop; });
        }
        m.weight_scale = 0.3f;
        GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        b.add_tensors(tensors);
        const std::string path = dir + "/checks.gguf";
        ASSERT_TRUE(b.write(path));
        model_ptr model = load_with_nextn(path);
        ASSERT_NE(model, nullptr) << c.name;

        rodiv_test::RodivLogCapture log;
        int32_t                     st = 0;
        EXPECT_TRUE(draft(model.get(), std::vector<float>(size_t(rodiv_model_n_embd(model.get())), 0.5f), { { 3, 0 } },
                          &st)
                        .empty())
            << c.name;
        EXPECT_NE(st, 0) << c.name;
        const std::string errors = log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
        EXPECT_NE(errors.find("dezer.are/src/models/qwen35"), std::string::npos) << c.name << ": " << errors;
        EXPECT_EQ(main_row(model.get(), k_calls[0]).size(), size_t(rodiv_model_n_embd(model.get()))) << c.name;
    }
}

// The NextN block is created on a whole-model stage only, and there only
// when the load asks for it.
TEST_F(Qwen35, NextNTensorsOnlyOnAWholeModelStage) {
    TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
    m.n_nextn   = 1;
    const std::string path = write(m);
    struct Case {
        int  start, end;
        bool first, last, nextn, want;
    };
    const Case cases[] = {
        { 0, 0, true, true, true, true },    { 0, 0, true, true, false, false }, { 0, 2, true, false, true, false },
        { 2, 4, false, true, true, false },  { 1, 3, false, false, true, false },
    };
    for (const Case & c : cases) {
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices        = cpu_only;
        p.layer_start    = c.start;
        p.layer_end      = c.end;
        p.is_first_stage = c.first;
        p.is_last_stage  = c.last;
        p.load_nextn     = c.nextn;
        model_ptr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model, nullptr) << c.start << " " << c.end;
        EXPECT_EQ(model->layers[4].nextn_eh_proj != nullptr, c.want) << c.start << " " << c.end << " " << c.nextn;
        EXPECT_EQ(model->layers[4].wq != nullptr, c.want) << c.start << " " << c.end << " " << c.nextn;
    }
}

// Without an expert window the expert form routes nothing early, and says
// so on every graph build.
TEST_F(Qwen35, ExpertFormWithoutAWindowRoutesNothingEarly) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("qwen35moe"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_test::RodivLogCapture log;
    ctx_ptr                     ctx(rodiv_init_from_model(model.get(), params()));
    ASSERT_NE(ctx, nullptr);
    decode(ctx.get(), { k_calls[0] }, false);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_INFO).find("MoE lookahead tensors 0 k 0 mode 0\n"), std::string::npos);
}

// Qwen3-Next's projections per key-head group ("ssm_in") and flat
// ("attn_qkv", "attn_gate", the same rows regathered) are one model; with
// both in a file the flat ones are used (the grouped one here holds other
// values).
TEST_F(Qwen35, Qwen3NextGroupedAndFlatProjections) {
    TinyModel grouped = gguf_test_files::tiny_arch_row("qwen3next");
    TinyModel flat    = grouped;
    flat.fused_qkvz   = false;
    TinyModel both    = flat;
    for (int il : { 0, 1, 2 }) {
        const std::string name = "blk." + std::to_string(il) + ".ssm_in.weight";
        both.extra_tensors.push_back({ name, DADE_TYPE_F32, { 64, 2 * (32 + 64) }, true });
    }
    Rows rows[3];
    int  i = 0;
    for (const TinyModel * m : { &grouped, &flat, &both }) {
        model_ptr model = load(write(*m, "next-" + std::to_string(i) + ".gguf"));
        ASSERT_NE(model, nullptr) << i;
        EXPECT_EQ(model->layers[0].ssm_in != nullptr, i != 1) << i;
        EXPECT_EQ(model->layers[0].wqkv != nullptr, i != 0) << i;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << i;
        rows[i++] = decode(ctx.get(), k_calls, false);
    }
    expect_rows_near(rows[1], rows[0], 1e-5, "flat against grouped");
    expect_rows_near(rows[2], rows[1], 1e-6, "both against flat");
}

// With an expert window and lookahead k 4, a stage of layers 10-19 routes
// early for layers 10-18 (three nodes each; layer 19's next layer lies
// outside the stage) and says so on every graph build.
TEST_F(Qwen35, ExpertWindowRoutesEarlyWithinTheStage) {
    TinyModel m = gguf_test_files::tiny_arch_row("qwen35moe");
    m.n_layer   = 20;
    m.n_ff      = 64;
    const std::string path = write(m);
    rodiv_model_params p = rodiv_model_default_params();
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    p.devices        = cpu_only;
    p.layer_start    = 10;
    p.layer_end      = 20;
    p.is_first_stage = false;
    p.expert_window  = 3;
    p.lookahead_k    = 4;
    p.lookahead_mode = 1;
    model_ptr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model, nullptr);
    rodiv_context_params cp = params();
    cp.stage_layer_range    = { 10, 20 };
    rodiv_test::RodivLogCapture log;
    ctx_ptr                     ctx(rodiv_init_from_model(model.get(), cp));
    ASSERT_NE(ctx, nullptr);
    const Rows rows(3, std::vector<float>(64, 0.25f));
    decode(ctx.get(), { { 0, 0, 0 } }, false, &rows);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_INFO).find("MoE lookahead tensors 27 k 4 mode 1\n"), std::string::npos)
        << log.text(DADE_LOG_LEVEL_INFO).substr(0, 2000);
}

// A window of 3 expert slots with the lookahead measuring, or prefetching
// from the host, gives the logits of every expert resident.
TEST_F(Qwen35, ExpertWindowWithLookaheadGivesTheResidentLogits) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("qwen35moe"));
    model_ptr         whole = load(path);
    ASSERT_NE(whole, nullptr);
    ctx_ptr    cw(rodiv_init_from_model(whole.get(), params()));
    const Rows want = decode(cw.get(), k_calls, false);
    for (int mode : { 1, 2 }) {
        if (mode == 2) {
            setenv("DUDAVO_MOE_PREFETCH_HOST", "1", 1);
        }
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices        = cpu_only;
        p.expert_window  = 3;
        p.lookahead_k    = 2;
        p.lookahead_mode = mode;
        model_ptr windowed(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(windowed, nullptr) << mode;
        ctx_ptr ctx(rodiv_init_from_model(windowed.get(), params()));
        ASSERT_NE(ctx, nullptr) << mode;
        expect_rows_near(decode(ctx.get(), k_calls, false), want, 1e-6, "lookahead mode " + std::to_string(mode));
        unsetenv("DUDAVO_MOE_PREFETCH_HOST");
    }
}

// Decodes ids on sequence 0 from position pos, every token an output.
Rows decode_at(rodiv_context * ctx, const std::vector<int> & ids, rodiv_pos pos) {
    const int32_t V = rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx)));
    rodiv_batch   b = rodiv_batch_init(int32_t(ids.size()), 0, 1);
    for (size_t i = 0; i < ids.size(); ++i) {
        b.token[i]     = ids[i];
        b.pos[i]       = pos + rodiv_pos(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    b.n_tokens = int32_t(ids.size());
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    rodiv_batch_free(b);
    Rows out;
    for (size_t i = 0; i < ids.size(); ++i) {
        const float * r = rodiv_get_logits_ith(ctx, int32_t(i));
        EXPECT_NE(r, nullptr);
        if (r) {
            out.emplace_back(r, r + V);
        }
    }
    return out;
}

// Rollback keeps n_rs_seq + 1 tokens of every sequence for a later
// micro-batch, so a micro-batch no larger than that tail is refused.
TEST_F(Qwen35, RollbackTailNeedsALargerMicroBatch) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("qwen35"), "qwen35-tail.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    struct Case {
        uint32_t n_rs_seq, n_ubatch;
        bool     ok;
    };
    for (const Case c : { Case{ 3, 4, false }, Case{ 3, 3, false }, Case{ 3, 5, true }, Case{ 0, 1, true } }) {
        SCOPED_TRACE(std::to_string(c.n_rs_seq) + " " + std::to_string(c.n_ubatch));
        rodiv_context_params p = params();
        p.n_rs_seq             = c.n_rs_seq;
        p.n_ubatch             = c.n_ubatch;
        rodiv_test::RodivLogCapture log;
        ctx_ptr                     ctx(rodiv_init_from_model(model.get(), p));
        EXPECT_EQ(ctx != nullptr, c.ok) << log.text();
        if (!c.ok) {
            EXPECT_NE(log.text().find("n_ubatch (" + std::to_string(c.n_ubatch) + ") must be greater than n_rs_seq + 1 (4)"),
                      std::string::npos)
                << log.text();
        } else if (ctx) {
            EXPECT_EQ(rodiv_n_rs_seq(ctx.get()), c.n_rs_seq);
        }
    }
}

// With rollback planes (n_rs_seq 3), a drafted block of 4 tokens whose last
// k are then removed continues from the delta-net states and convolution
// columns after the kept ones: the next tokens give the numpy pass over
// the kept tokens, in the hybrid rows that roll back (qwen3next keeps no
// planes: the sweep over every recurrent row checks its refusal).
TEST_F(Qwen35, RemovedDraftTokensRollBackTheRecurrentState) {
    const std::vector<int> prompt = k_calls[0], draft = { 3, 7, 11, 2 }, next = { 30, 4 };
    for (const char * arch : { "qwen35", "qwen35moe" }) {
        for (int k : { 1, 3 }) {
            const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
            model_ptr         model = load(path);
            ASSERT_NE(model, nullptr) << arch;
            rodiv_context_params p = params();
            p.n_rs_seq             = 3;
            ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
            ASSERT_NE(ctx, nullptr) << arch;
            ASSERT_EQ(rodiv_n_rs_seq(ctx.get()), 3u) << arch;
            const rodiv_pos n = rodiv_pos(prompt.size());
            decode_at(ctx.get(), prompt, 0);
            decode_at(ctx.get(), draft, n);
            const rodiv_pos kept = n + rodiv_pos(draft.size()) - k;
            ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, kept, -1)) << arch << " " << k;
            const Rows got = decode_at(ctx.get(), next, kept);

            std::vector<int> tokens = prompt;
            tokens.insert(tokens.end(), draft.begin(), draft.end() - k);
            tokens.insert(tokens.end(), next.begin(), next.end());
            RodivReference ref;
            ref.model = path;
            ref.calls = { tokens };
            const Rows all = reference(ref);
            expect_rows_near(got, Rows(all.end() - long(next.size()), all.end()), 1e-4,
                             std::string(arch) + " after removing " + std::to_string(k));
        }
    }
}

// 32 value heads over 16 key heads: Qwen3-Next's value heads 0 and 1 read
// key head 0, Qwen3.5's value heads 0 and 16 (the numpy pass maps each
// alike; either mapping in the other form gives other logits).
TEST_F(Qwen35, ValueHeadsOnTheirKeyHeads) {
    for (const char * arch : { "qwen35", "qwen3next" }) {
        TinyModel m   = gguf_test_files::tiny_arch_row(arch);
        m.ssm_k_heads = 16;
        m.ssm_v_heads = 32;
        m.ssm_head    = 2;
        const std::string path  = write(m, std::string(arch) + "-32-16.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << arch;
        RodivReference ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(decode(ctx.get(), k_calls, false), reference(ref), 1e-4, std::string(arch) + " 32 over 16");
    }
}

// Micro-batches of 1, 3 and 7 tokens against the numpy pass: a 7-token
// prompt split into 7, 3 + 3 + 1 or one micro-batch, then single steps.
TEST_F(Qwen35, MicroBatchSizesGiveTheNumpyLogits) {
    for (const char * arch : { "qwen35", "qwen35moe", "qwen3next" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        RodivReference ref;
        ref.model       = path;
        ref.calls       = k_calls;
        const Rows want = reference(ref);
        for (uint32_t n_ubatch : { 1u, 3u, 7u }) {
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params(n_ubatch)));
            ASSERT_NE(ctx, nullptr) << arch << " " << n_ubatch;
            expect_rows_near(decode(ctx.get(), k_calls, false), want, 1e-4,
                             std::string(arch) + " n_ubatch " + std::to_string(n_ubatch));
        }
    }
}

// Qwen3-Next runs every layer whatever range a stage names: a load over
// part of the layers, first or not, last or not, holds every layer's
// tensors and the NextN block, and a context over that range keeps memory
// for every layer and gives numpy's whole-model logits (the normed rows on
// a context that is not last) over carried micro-batches, and the draft
// head drafts from it.
TEST_F(Qwen35, Qwen3NextLoadsEveryLayerWhateverTheRange) {
    TinyModel m = gguf_test_files::tiny_arch_row("qwen3next");
    m.n_nextn   = 1;
    const std::string path = write(m, "next-range.gguf");
    RodivReference    ref;
    ref.model         = path;
    ref.calls         = k_calls;
    const Rows logits = reference(ref);
    ref.head          = false;
    ref.norm          = true;
    const Rows normed = reference(ref);
    ref.calls         = { k_calls[0] };
    ref.head          = true;
    ref.norm          = false;
    ref.mtp           = { { 3, 7 } };
    const Rows drafted = reference(ref);

    struct Case {
        int  start, end;
        bool first, last;
    };
    for (const Case & c : { Case{ 1, 3, true, true }, Case{ 2, 0, false, true }, Case{ 0, 1, true, false } }) {
        const std::string what = "[" + std::to_string(c.start) + ", " + std::to_string(c.end) + ")" +
                                 (c.first ? " first" : "") + (c.last ? " last" : "");
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices        = cpu_only;
        p.layer_start    = c.start;
        p.layer_end      = c.end;
        p.is_first_stage = c.first;
        p.is_last_stage  = c.last;
        p.load_nextn     = true;
        rodiv_test::RodivLogCapture log;
        model_ptr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model, nullptr) << what << ": " << log.text(DADE_LOG_LEVEL_ERROR);
        const uint32_t n_all = model->hparams.n_layer_all;
        ASSERT_EQ(n_all, 5u) << what;
        for (uint32_t il = 0; il < n_all; ++il) {
            const rodiv_layer & l = model->layers[il];
            EXPECT_NE(l.attn_norm, nullptr) << what << " layer " << il;
            EXPECT_NE(l.ffn_gate_inp, nullptr) << what << " layer " << il;
            EXPECT_NE(model->hparams.is_recr(il) ? l.ssm_out : l.wo, nullptr) << what << " layer " << il;
        }
        EXPECT_NE(model->layers[4].nextn_eh_proj, nullptr) << what;
        EXPECT_NE(model->tok_embd, nullptr) << what;
        EXPECT_NE(model->output, nullptr) << what;

        rodiv_context_params cp = params(3);
        cp.stage_layer_range    = { c.start, c.end };
        cp.is_last_stage        = c.last;
        cp.embeddings           = !c.last;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), cp));
        ASSERT_NE(ctx, nullptr) << what;
        expect_rows_near(decode(ctx.get(), k_calls, !c.last), c.last ? logits : normed, 1e-4, what);
        if (c.last) {
            expect_rows_near(draft(model.get(), main_row(model.get(), k_calls[0]), { { 3, 7 } }), drafted, 1e-4,
                             what + " draft step");
        }
    }
}

// Qwen3-Next refuses value heads that are no multiple of the key heads and
// a file without experts, before any tensor is made.
TEST_F(Qwen35, Qwen3NextRefusals) {
    struct Case {
        const char *                       name;
        std::function<void(GgufBuilder &)> keys;
        const char *                       error;
    };
    const Case cases[] = {
        { "three key heads", [](GgufBuilder & b) { b.set_u32("qwen3next.ssm.group_count", 3); },
          "qwen3next: ssm.time_step_rank (4) must be a multiple of ssm.group_count (3)" },
        { "no experts",
          [](GgufBuilder & b) {
              b.set_u32("qwen3next.expert_count", 0);
              b.set_u32("qwen3next.expert_used_count", 0);
          },
          "qwen3next model cannot have zero experts" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen3next");
        m.extra_kv  = c.keys;
        std::string errors;
        EXPECT_EQ(load_row(m, &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.name << ": " << errors;
    }
}

} // namespace

}  // namespace test_models_qwen35
