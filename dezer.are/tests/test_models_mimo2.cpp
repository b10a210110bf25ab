// What the MiMo2 class reads from a file and how its graphs use it: the
// window layers' rotation base (10000 without the key), the value scale,
// experts chosen over dense tensors, the size labels, the next-token rows
// of the trunk, the draft steps of each MTP layer through an MTP context
// with the head fallbacks, and the files and offsets it refuses. Rows are
// checked against the numpy pass of tests/reference/lm_forward_mimo2.py.
#include "models/mimo2.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace test_models_mimo2 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::decode_draft;
using rodiv_test::decode_prompt;
using rodiv_test::expect_rows_near;
using rodiv_test::output_rows;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks   = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };
const std::vector<int> k_prompt = { 1, 5, 9, 13 };
const std::vector<int> k_draft  = { 5, 9, 13, 17 };

rodiv_context_params params(int32_t ctx_type = RODIV_CONTEXT_TYPE_GENERAL) {
    rodiv_context_params p = tiny_ctx_params(64);
    p.ctx_type             = ctx_type;
    return p;
}

struct Mimo2 : rodiv_test::TinyModelRun {
    void expect_numpy(rodiv_model * model, const std::string & path, const std::string & what) {
        ctx_ptr ctx(rodiv_init_from_model(model, tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << what;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, what);
    }

    // the names of the nodes a decode of k_toks evaluates
    std::set<std::string> node_names(rodiv_model * model) {
        std::set<std::string> seen;
        rodiv_context_params  p = tiny_ctx_params(32);
        p.cb_eval               = [](dade_tensor * t, bool ask, void * ud) {
            if (ask) {
                static_cast<std::set<std::string> *>(ud)->insert(t->name);
            }
            return false;
        };
        p.cb_eval_user_data = &seen;
        ctx_ptr ctx(rodiv_init_from_model(model, p));
        EXPECT_NE(ctx, nullptr);
        if (ctx) {
            run_calls(ctx.get(), { k_toks });
        }
        return seen;
    }

    // the trunk's next-token rows of k_prompt, every token's
    Rows trunk_rows(rodiv_model * model) {
        ctx_ptr trunk(rodiv_init_from_model(model, params()));
        EXPECT_NE(trunk, nullptr);
        rodiv_set_embeddings_nextn(trunk.get(), true, false);
        EXPECT_EQ(decode_prompt(trunk.get(), k_prompt), 0);
        Rows h;
        for (int i = 0; i < int(k_prompt.size()); ++i) {
            const float * r = rodiv_get_embeddings_nextn_ith(trunk.get(), i);
            EXPECT_NE(r, nullptr) << "row " << i;
            if (r) {
                h.emplace_back(r, r + model->hparams.n_embd);
            }
        }
        return h;
    }
};

// Window layers rotate at 10000 without "rope.freq_base_swa" whatever the
// file's base (500 in the kit's row), at the key's value with it; the
// others at the context's base; numpy agrees with both files.
TEST_F(Mimo2, WindowBase) {
    for (float swa_base : { 0.0f, 700.0f }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("mimo2");
        m.rope_base_swa = swa_base;
        const std::string what  = swa_base == 0 ? "no window base" : "window base 700";
        const std::string path  = write(m, "base.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        rodiv_cparams cp{};
        cp.rope_freq_base  = 500.0f;
        cp.rope_freq_scale = 1.0f;
        EXPECT_EQ(model->get_rope_params(cp, 0).freq_base, swa_base == 0 ? 10000.0f : 700.0f) << what;
        EXPECT_EQ(model->get_rope_params(cp, 2).freq_base, 500.0f) << what;
        EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_STANDARD);
        const std::vector<bool> swa = { true, true, false, true, true, false };
        for (uint32_t il = 0; il < 6; ++il) {
            EXPECT_EQ(model->hparams.is_swa(il), swa[il]) << what << ", layer " << il;
        }
        expect_numpy(model.get(), path, what);
    }
}

// A value scale of 0.5 halves every attention output (numpy's pass, and a
// scaled node in every layer); 1.0 or no key leaves none.
TEST_F(Mimo2, ValueScale) {
    struct Case {
        const char * name;
        float        value;  // < 0: no key
        bool         scaled;
    };
    for (const Case & c : { Case{ "0.5", 0.5f, true }, Case{ "1.0", 1.0f, false }, Case{ "no key", -1.0f, false } }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("mimo2");
        m.value_scale   = c.value < 0 ? 0.0f : c.value;
        const std::string path  = write(m, "vs.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.f_attn_value_scale, c.scaled ? 0.5f : 0.0f) << c.name;
        const auto names = node_names(model.get());
        for (int il = 0; il < 4; ++il) {
            EXPECT_EQ(names.count("attn_out_scaled-" + std::to_string(il)), c.scaled ? 1u : 0u) << c.name << " " << il;
        }
        expect_numpy(model.get(), path, std::string("value scale ") + c.name);
    }
}

// Layer 3 holds the dense tensors and the experts: the experts run.
TEST_F(Mimo2, ExpertsWinOverDenseTensors) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("mimo2")));
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->layers[3].ffn_up, nullptr);
    const auto names = node_names(model.get());
    EXPECT_EQ(names.count("ffn_out-0"), 1u);
    EXPECT_EQ(names.count("ffn_moe_out-0"), 0u);
    EXPECT_EQ(names.count("ffn_moe_out-3"), 1u);
    EXPECT_EQ(names.count("ffn_out-3"), 0u);
}

TEST_F(Mimo2, SizeLabels) {
    EXPECT_STREQ(llm_type_name(rodiv_model_mimo2_type(48)), "310B.A15B");
    EXPECT_STREQ(llm_type_name(rodiv_model_mimo2_type(47)), "?B");
    for (int main : { 48, 47 }) {
        TinyModel m   = gguf_test_files::tiny_arch_row("mimo2");
        m.n_layer     = main;
        m.n_nextn     = 1;
        m.swa_pattern = std::vector<int>(size_t(main + 1), 0);
        model_ptr model = load(write(m, "labels.gguf"));
        ASSERT_NE(model, nullptr) << main;
        EXPECT_EQ(model->type_name(), main == 48 ? "310B.A15B" : "?B") << main << " main layers";
    }
}

// Unmasked next-token rows hold every token's hidden row after the last
// main layer (before the output norm), masked only the outputs'; the
// logits stay those of the output rows.
TEST_F(Mimo2, TrunkNextNRows) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("mimo2"));
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    RodivReference ref;
    ref.model = path;
    ref.calls = { k_prompt };
    const Rows logits = reference(ref);
    ref.head          = false;
    const Rows hidden = reference(ref);
    for (bool masked : { false, true }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr);
        rodiv_set_embeddings_nextn(ctx.get(), true, masked);
        ASSERT_EQ(decode_prompt(ctx.get(), k_prompt), 0);
        const float * last = rodiv_get_logits_ith(ctx.get(), 3);
        ASSERT_NE(last, nullptr);
        expect_rows_near({ std::vector<float>(last, last + logits[3].size()) }, { logits[3] }, 1e-4, "logits");
        EXPECT_EQ(rodiv_get_logits_ith(ctx.get(), 0), nullptr);
        for (int i = 0; i < 4; ++i) {
            const float * h = rodiv_get_embeddings_nextn_ith(ctx.get(), i);
            if (masked && i < 3) {
                EXPECT_EQ(h, nullptr) << "masked row " << i;
                continue;
            }
            ASSERT_NE(h, nullptr) << "row " << i;
            expect_rows_near({ std::vector<float>(h, h + model->hparams.n_embd) }, { hidden[size_t(i)] }, 1e-4,
                             "h_nextn row " + std::to_string(i));
        }
    }
}

// The decisive check: each MTP layer (offset 0 with its own table, head
// norm and head; offset 1 with its layer output norm and the model's head;
// then without that norm, the model's output norm) drafts numpy's NextN
// step for tokens fed with the trunk's rows, and a further step fed with
// the MTP graph's own next-token row continues over the layer's cache.
TEST_F(Mimo2, DraftStepsEqualNumpyNextNStep) {
    struct Case {
        const char * name;
        int          offset;
        std::string  omit;
    };
    for (const Case & c : { Case{ "offset 0, own head", 0, "" }, Case{ "offset 1, layer output norm", 1, "" },
                            Case{ "offset 1, model's norm", 1, "layer_output_norm.weight," } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("mimo2");
        m.omit      = c.omit;
        const std::string path  = write(m, "mtp.gguf");
        model_ptr         model = load_nextn(path);
        ASSERT_NE(model, nullptr) << c.name;
        const Rows h = trunk_rows(model.get());
        ASSERT_EQ(h.size(), 4u);

        ctx_ptr mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
        ASSERT_NE(mtp, nullptr) << c.name;
        rodiv_set_nextn_layer_offset(mtp.get(), c.offset);
        rodiv_set_embeddings_nextn(mtp.get(), true, false);
        ASSERT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0) << c.name;
        Rows got = output_rows(mtp.get(), k_draft.size());
        // the MTP graph's next-token rows: the output rows only, each the
        // input of the next step
        const float * own = rodiv_get_embeddings_nextn_ith(mtp.get(), 3);
        ASSERT_NE(own, nullptr) << c.name;
        const std::vector<float> h_own(own, own + model->hparams.n_embd);
        ASSERT_EQ(decode_draft(mtp.get(), { 21 }, { h_own }, 4), 0) << c.name;
        const Rows more = output_rows(mtp.get(), 1);
        got.insert(got.end(), more.begin(), more.end());

        RodivReference ref;
        ref.model      = path;
        ref.mtp_tokens = { 5, 9, 13, 17, 21 };
        ref.mtp_h      = h;
        ref.mtp_h.push_back(h_own);
        ref.mtp_offset = c.offset;
        expect_rows_near(got, reference(ref), 1e-4, c.name);
    }
}

// An offset outside the MTP layers fails the draft's graph with its text;
// the context drafts again once the offset is mended.
TEST_F(Mimo2, OffsetOutOfRangeFailsTheGraph) {
    model_ptr model = load_nextn(write(gguf_test_files::tiny_arch_row("mimo2")));
    ASSERT_NE(model, nullptr);
    const Rows h(4, std::vector<float>(size_t(model->hparams.n_embd), 0.25f));
    ctx_ptr    mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
    ASSERT_NE(mtp, nullptr);
    rodiv_set_nextn_layer_offset(mtp.get(), 2);
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_NE(decode_draft(mtp.get(), k_draft, h, 0), 0);
        const std::string err = log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(err.find("nextn_layer_offset out of range [0, n_layer_nextn)"), std::string::npos) << err;
        EXPECT_NE(err.find("dezer.are/src/models/mimo2"), std::string::npos) << err;
    }
    rodiv_set_nextn_layer_offset(mtp.get(), 1);
    EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0);
}

// Files whose layers no graph could evaluate are refused at load: a main
// layer without experts or dense block, MTP layers without their
// projection (loaded for drafting); without drafting the MTP layers are
// not read and the same file serves.
TEST_F(Mimo2, LoadRefusals) {
    auto omit = [](const char * names) { return [names](TinyModel & m) { m.omit = names; }; };
    expect_refusals({
        { "mimo2", "layer 0 without dense block", omit("ffn_up.weight,"), "mimo2 layer 0 has neither" },
        { "mimo2", "without output", [](TinyModel & m) { m.with_output = false; }, "output.weight" },
    });
    TinyModel m = gguf_test_files::tiny_arch_row("mimo2");
    m.omit      = "nextn.eh_proj.weight,";
    const std::string path = write(m, "no-eh.gguf");
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load_nextn(path), nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("mimo2 MTP layer 4 lacks nextn.eh_proj"), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    EXPECT_NE(load(path), nullptr) << "without drafting";
}

}  // namespace

}  // namespace test_models_mimo2
