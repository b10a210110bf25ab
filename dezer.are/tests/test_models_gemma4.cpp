// The Gemma 3n and Gemma 4 classes against the numpy pass of
// tests/reference/lm_forward_gemma.py: the AltUp streams, laurel branch,
// per-layer inputs, Gaussian top-k and shared caches of gemma3n; what the
// classes read from a file (cache sharing, the softcap, labels) and refuse.
#include "models/gemma.h"
#include "models/gemma-inputs.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test_models_gemma4 {

using gguf_test_files::TinyModel;

namespace {

using model_ptr = rodiv_test::ModelPtr;
using ctx_ptr   = rodiv_test::CtxPtr;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 } };

rodiv_context_params params(dade_type kv = DADE_TYPE_F32) { return rodiv_test::tiny_ctx_params(512, kv, 1); }

struct Gemma4Family : rodiv_test::TinyModelRun {};

// Rows the caller gives, 7 at positions 0-6.
Rows caller_rows(int64_t width) {
    Rows rows;
    for (int t = 0; t < 7; ++t) {
        std::vector<float> r(static_cast<size_t>(width));
        for (int64_t i = 0; i < width; ++i) {
            r[size_t(i)] = 0.05f * float(std::sin(0.7 * double(t * width + i)));
        }
        rows.push_back(r);
    }
    return rows;
}

// 21 layers: layer 20 reads layer 18's cache; numpy's pass follows the
// streams, the laurel branch, the per-layer rows and the cut gates.
TEST_F(Gemma4Family, Gemma3nLogitsMatchTheNumpyPass) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("gemma3n"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, "gemma3n");
}

// Caller rows carry no token: every row takes token 0's per-layer row and
// keeps a factor of 1.
TEST_F(Gemma4Family, Gemma3nCallerRowsUseTokenZerosPerLayerRow) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("gemma3n"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const Rows embd = caller_rows(model->hparams.n_embd);
    ctx_ptr    ctx(rodiv_init_from_model(model.get(), params()));
    const Rows got = rodiv_test::decode_stage(ctx.get(), {}, embd, 0);
    gguf_test_files::RodivReference ref;
    ref.model   = path;
    ref.calls   = { { 3, 3, 3, 3, 3, 3, 3 } };  // ignored beside the rows
    ref.embd    = embd;
    ref.q8_ties = got;
    rodiv_test::expect_rows_near(got, reference(ref), 1e-4, "gemma3n caller rows");
}

// Layers from 20 on share: 20 layers keep their own caches; at 21 and 25
// the window layer 20 reads layer 18 and the full layer 21 layer 19. The
// softcap is 30 whatever the file says, and 21 layers name no size.
TEST_F(Gemma4Family, Gemma3nSharingSoftcapAndLabels) {
    struct Case {
        const char *          name;
        int                   n_layer;
        std::vector<uint32_t> sources;  // of layers 20 on
    };
    const Case cases[] = { { "20 layers", 20, {} }, { "21 layers", 21, { 18 } }, { "25 layers", 25, { 18, 18, 18, 18, 19 } } };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("gemma3n");
        m.n_layer   = c.n_layer;
        model_ptr model = load(write(m, std::string(c.name) + ".gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        const rodiv_hparams & hp = model->hparams;
        for (uint32_t il = 0; il < uint32_t(c.n_layer); ++il) {
            const uint32_t want = il < 20 ? il : c.sources[il - 20];
            EXPECT_EQ(hp.kv_source(il), want) << c.name << " layer " << il;
        }
        EXPECT_FLOAT_EQ(hp.f_final_logit_softcapping, 30.0f) << c.name;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find("?B"), std::string::npos) << desc;
    }
    // a cap in the file is not read
    TinyModel plain = gguf_test_files::tiny_arch_row("gemma3n");
    TinyModel capped = plain;
    capped.final_softcap = 2.0f;
    model_ptr a = load(write(plain, "plain.gguf"));
    model_ptr b = load(write(capped, "capped.gguf"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ctx_ptr ca(rodiv_init_from_model(a.get(), params()));
    ctx_ptr cb(rodiv_init_from_model(b.get(), params()));
    EXPECT_EQ(rodiv_test::run_calls(ca.get(), { { 1, 2, 3 } }), rodiv_test::run_calls(cb.get(), { { 1, 2, 3 } }));
}

// Window layers with heads of 16 and full layers with heads of 32 over the
// shared factor table, V from K's projection on layer 1, layers 4 and 5 on
// the caches of layers 2 and 3; and the same with experts on layers 1 and 4.
TEST_F(Gemma4Family, Gemma4LogitsMatchTheNumpyPass) {
    for (int n_expert : { 0, 4 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("gemma4");
        m.n_expert      = n_expert;
        m.n_expert_used = n_expert > 0 ? 2 : 0;
        m.n_ff_exp      = n_expert > 0 ? 32 : 0;
        const std::string name  = n_expert > 0 ? "gemma4 experts" : "gemma4";
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << name;
        expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, name);
    }
}

// A 64-token prompt of two sequences (32 each) whose outputs are the rows
// flagged in outs; the logits of those rows in order.
Rows two_sequence_prompt(rodiv_context * ctx, const std::vector<int> & outs) {
    rodiv_batch b = rodiv_batch_init(64, 0, 1);
    for (int i = 0; i < 64; ++i) {
        b.token[i]     = (i * 7 + 3 + (i / 32) * 5) % 32;  // the sequences differ
        b.pos[i]       = i % 32;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = i / 32;
        b.logits[i]    = 0;
    }
    for (int i : outs) {
        b.logits[i] = 1;
    }
    b.n_tokens = 64;
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    rodiv_batch_free(b);
    Rows rows;
    for (int i : outs) {
        const float * r = rodiv_get_logits_ith(ctx, i);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            rows.emplace_back(r, r + 32);
        }
    }
    return rows;
}

// The trailing layers on the kept rows give the logits of the graph that
// carries every row (the capture of a sharing layer's input switches
// pruning off without changing the logits).
TEST_F(Gemma4Family, PrunedRowsGiveTheUnprunedLogits) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("gemma4")));
    ASSERT_NE(model, nullptr);
    std::vector<int> every(64);
    for (int i = 0; i < 64; ++i) {
        every[size_t(i)] = i;
    }
    struct Case {
        const char *     name;
        std::vector<int> outs;
    };
    const Case cases[] = { { "one output per sequence", { 31, 63 } },
                           { "every row an output", every },
                           { "three outputs in one sequence, none in the other", { 3, 17, 30 } } };
    // a stream per sequence: the masks have two slices of 32 rows
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 2);
    p.kv_unified           = false;
    for (const Case & c : cases) {
        ctx_ptr pruned(rodiv_init_from_model(model.get(), p));
        ctx_ptr whole(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(pruned, nullptr);
        ASSERT_NE(whole, nullptr);
        rodiv_set_embeddings_layer_inp(whole.get(), 4, true);
        const Rows a = two_sequence_prompt(pruned.get(), c.outs);
        const Rows b = two_sequence_prompt(whole.get(), c.outs);
        rodiv_test::expect_rows_near(a, b, 1e-5, c.name);
    }
}

// Pruning is on unless a row past the shared layers is asked for: the
// embeddings of all rows, the captured input of a sharing layer, or
// unmasked NextN rows; the captured input of an earlier layer keeps it.
TEST_F(Gemma4Family, WhatSwitchesPruningOff) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("gemma4")));
    ASSERT_NE(model, nullptr);
    struct Case {
        const char *                               name;
        std::function<void(rodiv_context_params &)> set;
        std::function<void(rodiv_context *)>         set_ctx;
        bool                                       pruned;
    };
    const Case cases[] = {
        { "plain", [](rodiv_context_params &) {}, [](rodiv_context *) {}, true },
        { "embeddings of all rows", [](rodiv_context_params & p) { p.embeddings = true; }, [](rodiv_context *) {},
          false },
        { "captured input of layer 4", [](rodiv_context_params &) {},
          [](rodiv_context * c) { rodiv_set_embeddings_layer_inp(c, 4, true); }, false },
        { "captured input of layer 3", [](rodiv_context_params &) {},
          [](rodiv_context * c) { rodiv_set_embeddings_layer_inp(c, 3, true); }, true },
        { "unmasked NextN rows", [](rodiv_context_params &) {},
          [](rodiv_context * c) { rodiv_set_embeddings_nextn(c, true, false); }, false },
        { "masked NextN rows", [](rodiv_context_params &) {},
          [](rodiv_context * c) { rodiv_set_embeddings_nextn(c, true, true); }, true },
    };
    for (const Case & c : cases) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(32);
        c.set(p);
        std::set<std::string> seen;
        p.cb_eval = [](dade_tensor * t, bool ask, void * ud) {
            if (ask) {
                static_cast<std::set<std::string> *>(ud)->insert(t->name);
            }
            return false;
        };
        p.cb_eval_user_data = &seen;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << c.name;
        c.set_ctx(ctx.get());
        rodiv_test::run_calls(ctx.get(), { { 1, 2, 3, 4 } }, 0,
                              p.embeddings ? rodiv_test::RowKind::embd : rodiv_test::RowKind::logits);
        EXPECT_EQ(seen.count("inp_pruned-4"), c.pruned ? 1u : 0u) << c.name;
    }
}

// The kept rows per slice, their ids and the output order, and when a
// built graph serves the next micro-batch.
TEST(Gemma4Prune, KeepIdsOutputOrderAndReuse) {
    struct Case {
        const char *         name;
        std::vector<int8_t>  output;  // two slices of 4
        int64_t              m;
        std::vector<int32_t> take;
        std::vector<int32_t> order;
    };
    const Case cases[] = {
        { "one output each", { 0, 0, 0, 1, 0, 1, 0, 0 }, 1, { 3, 5 }, { 0, 1 } },
        { "every row", { 1, 1, 1, 1, 1, 1, 1, 1 }, 4, { 0, 1, 2, 3, 4, 5, 6, 7 }, { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { "short slice pads with its last output", { 1, 0, 1, 1, 0, 1, 0, 0 }, 3, { 0, 2, 3, 5, 5, 5 },
          { 0, 1, 2, 3 } },
        { "a slice without outputs takes its first row", { 0, 1, 1, 0, 0, 0, 0, 0 }, 2, { 1, 2, 4, 4 }, { 0, 1 } },
    };
    for (const Case & c : cases) {
        std::vector<int8_t> out = c.output;
        rodiv_ubatch        ub;
        ub.n_tokens = 8;
        ub.output   = out.data();
        EXPECT_EQ(llm_graph_input_gemma4_prune::max_outputs_per_slice(ub, 2, 4), c.m) << c.name;
        std::vector<int32_t> take, order;
        llm_graph_input_gemma4_prune::plan(ub, 2, 4, c.m, take, order);
        EXPECT_EQ(take, c.take) << c.name;
        EXPECT_EQ(order, c.order) << c.name;
    }
    rodiv_ubatch none;
    EXPECT_EQ(llm_graph_input_gemma4_prune::max_outputs_per_slice(none, 0, 4), 0);

    // reuse: the same token count and the same largest count per slice
    llm_graph_input_gemma4_prune inp(2, 4, 1);
    std::vector<int8_t>          same  = { 1, 0, 0, 0, 0, 0, 1, 0 };
    std::vector<int8_t>          more  = { 1, 1, 0, 0, 0, 0, 1, 0 };
    llm_graph_params             gp{};
    gp.ubatch.n_tokens = 8;
    gp.ubatch.output   = same.data();
    EXPECT_TRUE(inp.can_reuse(gp));
    gp.ubatch.output = more.data();
    EXPECT_FALSE(inp.can_reuse(gp));
    gp.ubatch.output   = same.data();
    gp.ubatch.n_tokens = 4;
    EXPECT_FALSE(inp.can_reuse(gp));
}

// A micro-batch without an output row runs the layers that store keys and
// values and none after them: the next step sees the caches a whole
// prompt leaves.
TEST_F(Gemma4Family, AMicroBatchWithoutOutputsStillFillsTheCaches) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("gemma4")));
    ASSERT_NE(model, nullptr);
    ctx_ptr     split(rodiv_init_from_model(model.get(), params()));
    ctx_ptr     whole(rodiv_init_from_model(model.get(), params()));
    rodiv_batch b = rodiv_batch_init(4, 0, 1);
    for (int i = 0; i < 4; ++i) {
        b.token[i]     = 2 * i + 1;
        b.pos[i]       = i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 0;
    }
    b.n_tokens = 4;
    ASSERT_EQ(rodiv_decode(split.get(), b), 0);
    rodiv_batch_free(b);
    const Rows step = rodiv_test::decode_stage(split.get(), { 9 }, {}, 4);
    const Rows all  = rodiv_test::run_calls(whole.get(), { { 1, 3, 5, 7, 9 } });
    ASSERT_EQ(all.size(), 5u);
    rodiv_test::expect_rows_near(step, { all[4] }, 1e-5, "after a micro-batch without outputs");
}

// What gemma4 reads from a file: the cache each layer reads, the
// per-layer tables, the softcap and the label; and the layouts it refuses.
TEST_F(Gemma4Family, Gemma4FileTables) {
    struct Case {
        const char *                    name;
        std::function<void(TinyModel &)> set;
        std::vector<uint32_t>           sources;
        bool                            per_layer;
        float                           softcap;
    };
    const Case cases[] = {
        { "the row", [](TinyModel &) {}, { 0, 1, 2, 3, 2, 3 }, true, 30.0f },
        { "no shared_kv_layers", [](TinyModel & m) { m.n_shared_kv = 0; }, { 0, 1, 2, 3, 4, 5 }, true, 30.0f },
        { "no per-layer inputs", [](TinyModel & m) { m.n_per_layer = 0; }, { 0, 1, 2, 3, 2, 3 }, false, 30.0f },
        { "a cap of 5", [](TinyModel & m) { m.final_softcap = 5.0f; }, { 0, 1, 2, 3, 2, 3 }, true, 5.0f },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("gemma4");
        c.set(m);
        model_ptr model = load(write(m, std::string(c.name) + ".gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        for (uint32_t il = 0; il < 6; ++il) {
            EXPECT_EQ(model->hparams.kv_source(il), c.sources[il]) << c.name << " layer " << il;
        }
        EXPECT_EQ(model->per_layer_tok_embd != nullptr, c.per_layer) << c.name;
        EXPECT_EQ(static_cast<const rodiv_model_gemma4 &>(*model).per_layer_model_proj != nullptr, c.per_layer)
            << c.name;
        EXPECT_FLOAT_EQ(model->hparams.f_final_logit_softcapping, c.softcap) << c.name;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find("?B"), std::string::npos) << desc;
    }
    expect_refusals({
        { "gemma4", "a full layer over a window cache",
          [](TinyModel & m) { m.swa_pattern = { 1, 1, 1, 1, 1, 0 }; },
          "layer 5 reads the cache of layer 3, a window layer" },
        { "gemma4", "one layer of its own", [](TinyModel & m) { m.n_shared_kv = 5; },
          "hparams.n_layer_kv_from_start >= 2" },
    });
}

// The per-layer input serves the next micro-batch when it has as many
// token ids, or when both have none.
TEST_F(Gemma4Family, PerLayerInputReuse) {
    model_ptr loaded = load(write(gguf_test_files::tiny_arch_row("gemma4")));
    ASSERT_NE(loaded, nullptr);
    const rodiv_model &        model = *loaded;
    llm_graph_input_gemma4_ple with_ids(model);
    dade_tensor                ids{};
    ids.ne[0]         = 5;
    with_ids.tokens   = &ids;
    llm_graph_input_gemma4_ple without(model);
    rodiv_token       toks[5] = { 1, 2, 3, 4, 5 };
    llm_graph_params  gp{};
    gp.ubatch.n_tokens = 5;
    gp.ubatch.token    = toks;
    EXPECT_TRUE(with_ids.can_reuse(gp));
    EXPECT_FALSE(without.can_reuse(gp));
    gp.ubatch.n_tokens = 4;
    EXPECT_FALSE(with_ids.can_reuse(gp));
    gp.ubatch.token = nullptr;
    EXPECT_FALSE(with_ids.can_reuse(gp));
    EXPECT_TRUE(without.can_reuse(gp));
}

// EmbeddingGemma 2: each row holds n_embd_out (48) values, the output
// projection of the final norm, and the pooled row is their mean; numpy's
// encoder gives both. A file with a fused attn_qkv in place of the three
// projections is refused.
TEST_F(Gemma4Family, Embedding2RowsMatchTheNumpyPass) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 6, 30, 11 } };
    const std::string                   path  = write(gguf_test_files::tiny_arch_row("gemma-embedding2"));
    model_ptr                           model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 48);
    gguf_test_files::RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    ref.head  = false;
    ref.norm  = true;
    for (int32_t pooling : { 0, 1 }) {
        rodiv_context_params p = params();
        p.embeddings           = true;
        p.pooling_type         = pooling;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        const rodiv_test::RowKind kind = pooling == 0 ? rodiv_test::RowKind::embd : rodiv_test::RowKind::pooled;
        const Rows                got  = rodiv_test::run_calls(ctx.get(), calls, 0, kind);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].size(), 48u);
        ref.pool_mean = pooling == 1;
        ref.q8_ties   = got;
        rodiv_test::expect_rows_near(got, reference(ref), 1e-4, pooling == 0 ? "rows" : "pooled");
    }
    TinyModel fused = gguf_test_files::tiny_arch_row("gemma-embedding2");
    fused.extra_tensors.push_back({ "blk.0.attn_qkv.weight", DADE_TYPE_F32, { 64, 128 }, true });
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, fused);
    std::vector<gguf_test_files::TensorSpec> specs;
    for (const auto & t : gguf_test_files::tiny_rodiv_tensors(fused)) {
        if (t.name != "blk.0.attn_q.weight" && t.name != "blk.0.attn_k.weight" && t.name != "blk.0.attn_v.weight") {
            specs.push_back(t);
        }
    }
    b.add_tensors(specs);
    ASSERT_TRUE(b.write(dir + "/fused.gguf"));
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(load(dir + "/fused.gguf"), nullptr);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("blk.0.attn_q.weight' not found"), std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
}

// The assistant over a gemma4 target's caches: three chained draft steps,
// each fed the "h_nextn" row (64 wide, the target's width) of the step
// before (the first the target's last NextN row), give numpy's logits and
// rows; the target's softcap (30) is not applied.
TEST_F(Gemma4Family, AssistantDraftsOverTheTargetsCaches) {
    const std::string target_path = write(gguf_test_files::tiny_arch_row("gemma4"), "target.gguf");
    const std::string draft_path  = write(gguf_test_files::tiny_arch_row("gemma4-assistant"), "assistant.gguf");
    model_ptr         target      = load(target_path);
    model_ptr         draft       = load(draft_path);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(draft->hparams.n_embd_nextn(), 64u);

    const std::vector<int> prompt = { 1, 5, 9, 13, 17, 21, 25 };
    ctx_ptr                tctx(rodiv_init_from_model(target.get(), params()));
    ASSERT_NE(tctx, nullptr);
    rodiv_set_embeddings_nextn(tctx.get(), true, false);
    rodiv_test::run_calls(tctx.get(), { prompt });
    const float * h0 = rodiv_get_embeddings_nextn_ith(tctx.get(), 6);
    ASSERT_NE(h0, nullptr);
    std::vector<float> h(h0, h0 + 64);

    rodiv_context_params p = params();
    p.ctx_other            = tctx.get();
    ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
    ASSERT_NE(dctx, nullptr);
    rodiv_set_embeddings_nextn(dctx.get(), true, false);
    // the drafts stand at the position after the target's cells (the
    // context keeps sequence positions consecutive over the shared cells)
    const std::vector<std::pair<int, int>> steps = { { 3, 7 }, { 11, 7 }, { 30, 7 } };
    Rows logits, rows;
    for (const auto & [tok, pos] : steps) {
        ASSERT_EQ(rodiv_test::decode_draft(dctx.get(), { tok }, { h }, pos), 0);
        const float * l = rodiv_get_logits_ith(dctx.get(), 0);
        const float * n = rodiv_get_embeddings_nextn_ith(dctx.get(), 0);
        ASSERT_NE(l, nullptr);
        ASSERT_NE(n, nullptr);
        logits.emplace_back(l, l + 32);
        h.assign(n, n + 64);
        rows.push_back(h);
    }
    gguf_test_files::RodivReference ref;
    ref.model           = target_path;
    ref.calls           = { prompt };
    ref.assistant       = draft_path;
    ref.assistant_steps = steps;
    rodiv_test::expect_rows_near(logits, reference(ref), 1e-4, "assistant logits");
    ref.assistant_h = true;
    rodiv_test::expect_rows_near(rows, reference(ref), 1e-4, "assistant h_nextn");
}

// An embedding row given to the assistant is scaled by sqrt(T) as the
// target's token row is: the target's own row of a token gives that token's
// draft logits, and the row already scaled (so scaled twice) does not.
TEST_F(Gemma4Family, AssistantScalesGivenEmbeddingRowsAsTokenRows) {
    model_ptr target = load(write(gguf_test_files::tiny_arch_row("gemma4"), "target.gguf"));
    model_ptr draft  = load(write(gguf_test_files::tiny_arch_row("gemma4-assistant"), "assistant.gguf"));
    ASSERT_NE(target, nullptr);
    ASSERT_NE(draft, nullptr);
    const dade_tensor * table = target->tok_embd;
    ASSERT_EQ(table->type, DADE_TYPE_F32);
    const int64_t      T   = table->ne[0];
    const int          tok = 11;
    std::vector<float> row(static_cast<size_t>(T));
    dade_backend_tensor_get(table, row.data(), size_t(tok) * table->nb[1], row.size() * sizeof(float));
    std::vector<float> twice(row);
    for (float & v : twice) {
        v *= std::sqrt(float(T));
    }

    ctx_ptr tctx(rodiv_init_from_model(target.get(), params()));
    ASSERT_NE(tctx, nullptr);
    rodiv_test::run_calls(tctx.get(), { { 1, 5, 9, 13, 17, 21, 25 } });
    rodiv_context_params p = params();
    p.ctx_other            = tctx.get();
    const std::vector<float> h(64, 0.05f);
    // one draft step at position 7, the token as an id or as a given row
    auto step = [&](const std::vector<float> * given) {
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        EXPECT_NE(dctx, nullptr);
        if (!dctx) {
            return std::vector<float>();
        }
        if (given == nullptr) {
            EXPECT_EQ(rodiv_test::decode_draft(dctx.get(), { tok }, { h }, 7), 0);
        } else {
            rodiv_batch_ext * b   = rodiv_batch_ext_new(*dctx);
            const int32_t     at  = rodiv_batch_ext_add_embd(b, 0, { given->data(), 1, uint64_t(given->size()) });
            const rodiv_pos   pos = 7;
            EXPECT_EQ(at, 0);
            EXPECT_TRUE(rodiv_batch_ext_set_pos(b, at, &pos));
            EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, at, { h.data(), 1, uint64_t(h.size()) }));
            EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, at, true));
            EXPECT_EQ(dctx->decode(*b), 0);
            rodiv_batch_ext_free(b);
        }
        const float * l = rodiv_get_logits_ith(dctx.get(), 0);
        EXPECT_NE(l, nullptr);
        return l ? std::vector<float>(l, l + 32) : std::vector<float>();
    };
    const std::vector<float> by_id = step(nullptr), by_row = step(&row), by_twice = step(&twice);
    ASSERT_EQ(by_id.size(), 32u);
    ASSERT_EQ(by_row.size(), 32u);
    ASSERT_EQ(by_twice.size(), 32u);
    float same = 0.0f, apart = 0.0f;
    for (size_t i = 0; i < 32; ++i) {
        same  = std::max(same, std::fabs(by_id[i] - by_row[i]));
        apart = std::max(apart, std::fabs(by_id[i] - by_twice[i]));
    }
    EXPECT_LE(same, 1e-5f);
    EXPECT_GT(apart, 1e-2f);
}

// A draft never reads a freed target: freed first, the target detaches its
// drafts, whose next decode fails with a message; a draft freed first
// leaves its target, which then frees cleanly.
TEST_F(Gemma4Family, ADraftOutlivingItsTargetRefusesToDecode) {
    model_ptr target = load(write(gguf_test_files::tiny_arch_row("gemma4"), "target.gguf"));
    model_ptr draft  = load(write(gguf_test_files::tiny_arch_row("gemma4-assistant"), "assistant.gguf"));
    ASSERT_NE(target, nullptr);
    ASSERT_NE(draft, nullptr);
    const std::vector<float> h(64, 0.1f);
    for (bool target_first : { true, false }) {
        ctx_ptr tctx(rodiv_init_from_model(target.get(), params()));
        ASSERT_NE(tctx, nullptr);
        rodiv_test::run_calls(tctx.get(), { { 1, 2, 3 } });
        rodiv_context_params p = params();
        p.ctx_other            = tctx.get();
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        ASSERT_NE(dctx, nullptr);
        ASSERT_EQ(rodiv_test::decode_draft(dctx.get(), { 4 }, { h }, 3), 0);
        if (!target_first) {
            dctx.reset();
            EXPECT_TRUE(tctx->drafts.empty());
            continue;
        }
        tctx.reset();
        rodiv_test::RodivLogCapture log;
        EXPECT_NE(rodiv_test::decode_draft(dctx.get(), { 5 }, { h }, 3), 0);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("the target context this gemma4-assistant draft reads was freed"),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
}

}  // namespace

}  // namespace test_models_gemma4
