// Granite switch: the router's per-token adapter choice and the adapter
// products, against tests/reference/lm_forward_core.py's pass (its own
// router over the sequence's tokens, one sequence at a time), over two
// sequences sharing batches; and the file refusals of its adapter keys.
#include "models/granite-switch.h"
#include "rodiv-context.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace test_models_granite_switch {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::tiny_ctx_params;

// the adapter ids of every batch, in token order
bool record_ids(dade_tensor * t, bool ask, void * ud) {
    const bool want = std::string(t->name) == "adapter_ids";
    if (ask) {
        return want;
    }
    if (!want) {
        return true;
    }
    std::vector<int32_t> v(size_t(dade_nelements(t)));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
    auto & all = *static_cast<std::vector<int32_t> *>(ud);
    all.insert(all.end(), v.begin(), v.end());
    return true;
}

struct Switch : rodiv_test::TinyModelRun {};

// The kit's activation ids 29, 30, 31 switch adapters 1, 2 and 3 on.
// Sequence A: no activation token up to position 9, adapter 2's token at
// position 10, then more tokens in two later batches; sequence B shares
// every batch: nothing in the first, adapter 1's token at its position 7 in
// the second, adapter 3's at position 10 in the third, where 1 and 3 in
// view average to 2. Each token's adapter is the expected one and every
// logit row is numpy's for its sequence alone.
TEST_F(Switch, RoutingPerTokenAndSequence) {
    const TinyModel   m     = gguf_test_files::tiny_arch_row("graniteswitch");
    const std::string path  = write(m, "switch.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    struct Seq {
        std::vector<std::vector<int>> calls;
        std::vector<std::vector<int>> adapters;
    };
    const Seq a{ { { 1, 5, 9, 13, 17, 21, 25, 3, 7, 11, 30 }, { 2, 4, 6 }, { 8 } },
                 { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 }, { 2, 2, 2 }, { 2 } } };
    const Seq b{ { { 12, 14, 16, 18, 20, 22 }, { 24, 29, 26, 28 }, { 31, 1, 3 } },
                 { { 0, 0, 0, 0, 0, 0 }, { 0, 1, 1, 1 }, { 2, 2, 2 } } };

    std::vector<int32_t> ids;
    rodiv_context_params p = tiny_ctx_params(32, DADE_TYPE_F32, 2);
    p.cb_eval              = record_ids;
    p.cb_eval_user_data    = &ids;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    Rows got[2];
    int  pos[2] = { 0, 0 };
    for (size_t call = 0; call < a.calls.size(); ++call) {
        const std::vector<int> * toks[2] = { &a.calls[call], &b.calls[call] };
        const int   n = int(toks[0]->size() + toks[1]->size());
        rodiv_batch bt = rodiv_batch_init(n, 0, 2);
        int         k  = 0;
        for (int s = 0; s < 2; ++s) {
            for (int tok : *toks[s]) {
                bt.token[k]     = tok;
                bt.pos[k]       = pos[s]++;
                bt.n_seq_id[k]  = 1;
                bt.seq_id[k][0] = s;
                bt.logits[k]    = 1;
                ++k;
            }
        }
        bt.n_tokens = n;
        ids.clear();
        ASSERT_EQ(rodiv_decode(ctx.get(), bt), 0) << "call " << call;
        rodiv_batch_free(bt);
        // the micro-batch orders its rows by sequence in its own way: the
        // ids are compared as a multiset, and each row's own adapter shows
        // in its logits, which numpy computes with its own router
        std::vector<int32_t> want = a.adapters[call];
        want.insert(want.end(), b.adapters[call].begin(), b.adapters[call].end());
        std::sort(ids.begin(), ids.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids, want) << "call " << call;
        k = 0;
        for (int s = 0; s < 2; ++s) {
            for (size_t i = 0; i < toks[s]->size(); ++i, ++k) {
                const float * row = rodiv_get_logits_ith(ctx.get(), k);
                ASSERT_NE(row, nullptr);
                got[s].emplace_back(row, row + m.n_vocab);
            }
        }
    }
    for (int s = 0; s < 2; ++s) {
        RodivReference ref;
        ref.model = path;
        ref.calls = s == 0 ? a.calls : b.calls;
        expect_rows_near(got[s], reference(ref), 1e-4, s == 0 ? "sequence A" : "sequence B");
    }
}

// The adapter keys as the file gives them: counts at and past the limits,
// array lengths, a substitute past the vocabulary, the default gain; a
// failing file is refused before any adapter tensor is made (they are left
// out of it).
TEST_F(Switch, AdapterKeys) {
    const std::string no_lora =
        "attn_q.lora_a,attn_q.lora_b,attn_k.lora_a,attn_k.lora_b,attn_v.lora_a,attn_v.lora_b,attn_output.lora_a,"
        "attn_output.lora_b,ffn_gate.lora_a,ffn_gate.lora_b,ffn_up.lora_a,ffn_up.lora_b,ffn_down.lora_a,"
        "ffn_down.lora_b,";
    struct Case {
        const char *     name;
        int              count, rank;
        std::vector<int> activate, substitute;
        const char *     message;  // nullptr: loads
    };
    const std::vector<int> a4096(4096, 29), s4096(4096, 2);
    for (const Case & c : {
             Case{ "no adapters", 0, 2, {}, {}, nullptr },
             Case{ "4096 adapters", 4096, 1, a4096, s4096, nullptr },
             Case{ "4097 adapters", 4097, 2, {}, {}, "graniteswitch: invalid adapter count 4097" },
             Case{ "rank 4097", 3, 4097, { 29, 30, 31 }, { 2, 4, 6 }, "graniteswitch: invalid lora rank 4097" },
             Case{ "3 ids, 2 substitutes", 3, 2, { 29, 30, 31 }, { 2, 4 },
                   "graniteswitch: adapter token id arrays (3 activate, 2 substitute) do not match adapter count 3" },
             Case{ "substitute n_vocab", 3, 2, { 29, 30, 31 }, { 2, 32, 6 },
                   "graniteswitch: substitute token id 32 out of range [0, 32)" } }) {
        TinyModel m          = gguf_test_files::tiny_arch_row("graniteswitch");
        m.n_adapters         = c.count;
        m.adapter_rank       = c.rank;
        m.adapter_activate   = c.activate;
        m.adapter_substitute = c.substitute;
        if (c.count == 4096) {
            // small enough that 4097 slices of every pair stay a few megabytes
            m.n_layer = 1;
            m.n_embd  = 16;
            m.n_ff    = 16;
        }
        if (c.message && std::string(c.message).find("substitute token id") == std::string::npos) {
            m.omit = no_lora;
        }
        std::string errors;
        model_ptr   model = load_logged(m, "keys.gguf", &errors, c.count == 4096);
        if (!c.message) {
            ASSERT_NE(model, nullptr) << c.name << ": " << errors;
            const auto & sw = static_cast<const rodiv_model_granite_switch &>(*model);
            EXPECT_EQ(sw.n_adapters, uint32_t(c.count)) << c.name;
            EXPECT_EQ(sw.router_gain, 15.0f) << c.name;
            EXPECT_EQ(sw.lora[0][rodiv_model_granite_switch::q].a->ne[2], c.count + 1) << c.name;
            EXPECT_EQ(model->hparams.n_layer(), uint32_t(m.n_layer)) << c.name;
            EXPECT_FALSE(model->hparams.has_rope(uint32_t(m.n_layer))) << c.name;
            continue;
        }
        EXPECT_EQ(model, nullptr) << c.name;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.name << ": " << errors;
    }
    TinyModel m     = gguf_test_files::tiny_arch_row("graniteswitch");
    m.router_gain   = 7.5f;
    model_ptr model = load(write(m, "gain.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(static_cast<const rodiv_model_granite_switch &>(*model).router_gain, 7.5f);
}

// Without adapters every token takes slice 0 (numpy's rows); a batch of
// embedding rows without token ids is refused, and the context serves
// tokens after it.
TEST_F(Switch, NoAdaptersAndEmbeddingRows) {
    TinyModel m          = gguf_test_files::tiny_arch_row("graniteswitch");
    m.n_adapters         = 0;
    m.adapter_activate   = {};
    m.adapter_substitute = {};
    expect_numpy_rows(m, { 1, 29, 30, 31, 5 }, "graniteswitch without adapters");

    model_ptr model = load(write(gguf_test_files::tiny_arch_row("graniteswitch"), "embd.gguf"));
    ASSERT_NE(model, nullptr);
    ctx_ptr       ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    const int64_t E  = model->hparams.n_embd;
    rodiv_batch   bt = rodiv_batch_init(2, int32_t(E), 1);
    for (int t = 0; t < 2; ++t) {
        for (int64_t i = 0; i < E; ++i) {
            bt.embd[t * E + i] = 0.01f * float(i);
        }
        bt.pos[t]       = t;
        bt.n_seq_id[t]  = 1;
        bt.seq_id[t][0] = 0;
        bt.logits[t]    = 1;
    }
    bt.n_tokens = 2;
    EXPECT_NE(rodiv_decode(ctx.get(), bt), 0);
    rodiv_batch_free(bt);
    EXPECT_FALSE(rodiv_test::run_calls(ctx.get(), { { 1, 2 } }).empty());
}

}  // namespace

}  // namespace test_models_granite_switch
