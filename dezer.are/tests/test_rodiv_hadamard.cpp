// Folded files: the "vornel.hadamard." keys are checked while the
// hyper-parameters load (a table of accepted and refused files), the
// weights are bound to shared rotations after the data load, and a file
// folded by the numpy script (tests/reference/hadamard_fold.py) gives the
// unfolded file's logits, for ROdIV (separate and tied heads, identity and
// explicit signs) and for Qwen3.5's delta-net layers and its draft step.
#include "dade-backend.h"
#include "python_scripts.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_rodiv_hadamard {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::ModelPtr;
using rodiv_test::Rows;

namespace {

const std::vector<int> k_prompt = { 1, 5, 9, 13, 17, 21, 25 };

// The keys of a folded file in the tiny model, changed by each case.
struct Keys {
    int                      version    = 1;  // negative: no key
    int                      tied       = -1; // -1: no key
    uint32_t                 block      = 16;
    std::string              transform  = "normalized-sylvester-walsh-hadamard";
    std::string              axis       = "input-last-dimension";
    std::string              sign_mode  = "identity";
    std::vector<int32_t>     widths, values;
    std::vector<std::string> names = { "blk.0.ffn_down.weight" };
    std::vector<std::string> inverse;
};

std::function<void(GgufBuilder &)> key_writer(const Keys & k) {
    return [k](GgufBuilder & b) {
        if (k.version >= 0) {
            b.set_u32("vornel.hadamard.version", uint32_t(k.version));
            b.set_u32("vornel.hadamard.block_size", k.block);
            b.set_str("vornel.hadamard.transform", k.transform);
            b.set_str("vornel.hadamard.axis", k.axis);
            b.set_str("vornel.hadamard.sign_mode", k.sign_mode);
            b.set_arr_str("vornel.hadamard.weight_names", k.names);
        }
        if (k.tied >= 0) {
            b.set_bool("vornel.hadamard.tied_output", k.tied != 0);
        }
        if (k.sign_mode == "explicit") {
            b.set_arr_i32("vornel.hadamard.sign_widths", k.widths);
            b.set_arr_i32("vornel.hadamard.sign_values", k.values);
        }
        if (!k.inverse.empty()) {
            b.set_arr_str("vornel.hadamard.inverse_weight_names", k.inverse);
        }
    };
}

std::vector<int32_t> ones(size_t n) { return std::vector<int32_t>(n, 1); }

struct Hadamard : rodiv_test::TinyModelRun {
    // The kit model of m with keys k, loaded (without allocation where
    // asked: the keys are read, nothing is bound); errors gets the error lines.
    ModelPtr load_keys(TinyModel m, const Keys & k, std::string * errors, bool no_alloc = false) {
        m.extra_kv = key_writer(k);
        return load_logged(m, "keys.gguf", errors, no_alloc);
    }

    // src folded by the numpy script into dst with the given options.
    void fold(const std::string & src, const std::string & dst, const std::vector<std::string> & opts) {
        std::vector<std::string> argv = { HADAMARD_FOLD_PY, src, dst };
        argv.insert(argv.end(), opts.begin(), opts.end());
        const python_scripts::Run r = python_scripts::run(argv);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    static Rows logits(rodiv_model * model) {
        rodiv_test::CtxPtr ctx(rodiv_init_from_model(model, rodiv_test::tiny_ctx_params(64)));
        EXPECT_NE(ctx, nullptr);
        return ctx ? rodiv_test::decode_logits(ctx.get(), k_prompt) : Rows{};
    }
};

// A draft context's logits for one step after the main context's row of
// the prompt's last token (four position planes, as Qwen3.5's rows carry).
Rows draft_step(rodiv_model * model) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    rodiv_test::CtxPtr   main(rodiv_init_from_model(model, p));
    EXPECT_NE(main, nullptr);
    if (!main) {
        return {};
    }
    rodiv_set_embeddings_nextn(main.get(), true, false);
    EXPECT_EQ(rodiv_test::decode_prompt(main.get(), k_prompt), 0);
    const float * hr = rodiv_get_embeddings_nextn_ith(main.get(), int32_t(k_prompt.size()) - 1);
    EXPECT_NE(hr, nullptr);
    if (!hr) {
        return {};
    }
    std::vector<float> h(hr, hr + rodiv_model_n_embd(model));
    p.ctx_type = RODIV_CONTEXT_TYPE_MTP;
    rodiv_test::CtxPtr mtp(rodiv_init_from_model(model, p));
    EXPECT_NE(mtp, nullptr);
    if (!mtp) {
        return {};
    }
    rodiv_set_embeddings_nextn(mtp.get(), true, false);
    rodiv_batch_ext * b      = rodiv_batch_ext_init(mtp.get());
    const int32_t     i      = rodiv_batch_ext_add_token(b, 0, 3);
    const rodiv_pos   pos    = rodiv_pos(k_prompt.size());
    const rodiv_pos   pl[4]  = { pos, pos, pos, 0 };
    EXPECT_TRUE(rodiv_batch_ext_set_pos(b, i, pl));
    EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, i, rodiv_embd{ h.data(), 1, h.size() }));
    EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, i, true));
    const int32_t st = rodiv_process(mtp.get(), 1, b);
    rodiv_batch_ext_free(b);
    EXPECT_EQ(st, 0);
    const float * l = st == 0 ? rodiv_get_logits_ith(mtp.get(), 0) : nullptr;
    EXPECT_NE(l, nullptr);
    return l ? Rows{ std::vector<float>(l, l + rodiv_vocab_n_tokens(rodiv_model_get_vocab(model))) } : Rows{};
}

} // namespace

// The keys as read with the hyper-parameters: each case loads without
// allocation (nothing bound) and is accepted or refused with its text.
TEST_F(Hadamard, KeysAreCheckedWhileTheHyperParametersLoad) {
    struct Case {
        const char *                      what;
        std::function<void(Keys &)>       edit;
        std::string                       error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        { "version 1", [](Keys &) {}, "" },
        { "version 3", [](Keys & k) { k.version = 3; }, "unsupported vornel.hadamard.version: 3" },
        { "version 1 tied", [](Keys & k) { k.tied = 1; },
          "vornel.hadamard version 2 requires tied_output=true; version 1 forbids it" },
        { "version 2 untied", [](Keys & k) { k.version = 2; },
          "vornel.hadamard version 2 requires tied_output=true; version 1 forbids it" },
        { "version 2 tied with an output weight", [](Keys & k) { k.version = 2, k.tied = 1; },
          "vornel.hadamard.tied_output requires output.weight to be absent" },
        { "block 0", [](Keys & k) { k.block = 0; }, "invalid vornel.hadamard.block_size: 0" },
        { "block 3", [](Keys & k) { k.block = 3; }, "invalid vornel.hadamard.block_size: 3" },
        { "block 96", [](Keys & k) { k.block = 96; }, "invalid vornel.hadamard.block_size: 96" },
        { "block 1", [](Keys & k) { k.block = 1; }, "" },
        { "block 64", [](Keys & k) { k.block = 64; }, "" },
        { "block 128", [](Keys & k) { k.block = 128; }, "" },
        // capped before a b x b rotation could be asked for
        { "block 2^20", [](Keys & k) { k.block = 1u << 20; },
          "invalid vornel.hadamard.block_size: 1048576 (the rotation block is at most 4096)" },
        { "transform", [](Keys & k) { k.transform = "dct"; }, "unsupported vornel.hadamard.transform: dct" },
        { "axis", [](Keys & k) { k.axis = "output"; }, "unsupported vornel.hadamard.axis: output" },
        { "sign mode", [](Keys & k) { k.sign_mode = "random"; }, "unsupported vornel.hadamard.sign_mode: random" },
        { "no names", [](Keys & k) { k.names.clear(); }, "vornel.hadamard.weight_names is empty" },
        { "explicit without widths", [](Keys & k) { k.sign_mode = "explicit"; },
          "vornel.hadamard.sign_mode is explicit but sign_widths is empty" },
        { "768 signs", [](Keys & k) { k.block = 128, k.sign_mode = "explicit", k.widths = { 256, 512 }, k.values = ones(768); },
          "" },
        { "767 signs", [](Keys & k) { k.block = 128, k.sign_mode = "explicit", k.widths = { 256, 512 }, k.values = ones(767); },
          "invalid vornel.hadamard sign width: 512" },
        { "769 signs", [](Keys & k) { k.block = 128, k.sign_mode = "explicit", k.widths = { 256, 512 }, k.values = ones(769); },
          "vornel.hadamard.sign_values length mismatch" },
        { "width not a block multiple", [](Keys & k) { k.sign_mode = "explicit", k.widths = { 24 }, k.values = ones(24); },
          "invalid vornel.hadamard sign width: 24" },
        { "duplicate width", [](Keys & k) { k.sign_mode = "explicit", k.widths = { 16, 16 }, k.values = ones(32); },
          "duplicate vornel.hadamard sign width: 16" },
        { "sign 2", [](Keys & k) { k.sign_mode = "explicit", k.widths = { 16 }, k.values = ones(16), k.values[3] = 2; },
          "vornel.hadamard sign values must be +/-1" },
        { "block 3 expert down", [](Keys & k) { k.names = { "blk.3.ffn_down_exps.weight" }; }, "" },
        { "block number not digits", [](Keys & k) { k.names = { "blk.x.ffn_down.weight" }; },
          "vornel.hadamard: weight 'blk.x.ffn_down.weight' is not on a verified Hadamard-aware matmul path" },
        { "attn_norm", [](Keys & k) { k.names = { "blk.0.attn_norm.weight" }; },
          "vornel.hadamard: weight 'blk.0.attn_norm.weight' is not on a verified Hadamard-aware matmul path" },
        { "duplicate name", [](Keys & k) { k.names = { "output.weight", "output.weight" }; },
          "duplicate vornel.hadamard weight: output.weight" },
        { "inverse other table", [](Keys & k) { k.inverse = { "output.weight" }; },
          "vornel.hadamard: weight 'output.weight' is not a verified inverse-after-lookup table" },
        { "inverse also folded", [](Keys & k) { k.names = { "token_embd.weight" }, k.inverse = { "token_embd.weight" }; },
          "vornel.hadamard: weight 'token_embd.weight' is not on a verified Hadamard-aware matmul path" },
        { "tied without version", [](Keys & k) { k.version = -1, k.tied = 1; },
          "vornel.hadamard.tied_output requires version 2" },
    };
    for (const Case & c : cases) {
        Keys k;
        c.edit(k);
        std::string errors;
        ModelPtr    model = load_keys(gguf_test_files::tiny_arch_row("rodiv"), k, &errors, true);
        if (c.error.empty()) {
            EXPECT_NE(model, nullptr) << c.what << ": " << errors;
        } else {
            EXPECT_EQ(model, nullptr) << c.what;
            EXPECT_NE(errors.find(c.error), std::string::npos) << c.what << ": " << errors;
        }
    }

    // A latent table read by a tied head needs version 2; an unverified
    // architecture is refused whatever its names.
    TinyModel untied = gguf_test_files::tiny_arch_row("rodiv");
    untied.with_output = false;
    Keys inv;
    inv.inverse = { "token_embd.weight" };
    std::string errors;
    EXPECT_EQ(load_keys(untied, inv, &errors, true), nullptr);
    EXPECT_NE(errors.find("a tied Hadamard output requires version 2 and tied_output=true"), std::string::npos) << errors;
    Keys plain;
    EXPECT_EQ(load_keys(gguf_test_files::tiny_arch_row("qwen2"), plain, &errors, true), nullptr);
    EXPECT_NE(errors.find("vornel.hadamard: arch 'qwen2' is not verified to apply the activation transform to all "
                          "folded weights"),
              std::string::npos)
        << errors;
}

// Without keys nothing is recorded or bound; with them binding checks the
// tensor's input width and presence, shares one rotation per block size and
// one sign vector per width, and builds the normalised Sylvester matrix.
TEST_F(Hadamard, BindingSharesRotationsAndChecksTheWeights) {
    std::string errors;
    ModelPtr    none = load_logged(gguf_test_files::tiny_arch_row("rodiv"), "none.gguf", &errors);
    ASSERT_NE(none, nullptr) << errors;
    EXPECT_TRUE(none->hadamard.weight_names.empty());
    EXPECT_TRUE(none->hadamard.folded.empty());
    EXPECT_TRUE(none->hadamard.inverse.empty());

    struct Case {
        int         n_ff;
        uint32_t    block;
        std::string name, error;
    };
    for (const Case & c : { Case{ 4096, 128, "blk.0.ffn_down.weight", "" },
                            Case{ 4000, 128, "blk.0.ffn_down.weight",
                                  "vornel.hadamard block size 128 does not divide input dimension 4000 for "
                                  "blk.0.ffn_down.weight" },
                            Case{ 128, 16, "blk.9.ffn_down.weight",
                                  "vornel.hadamard weight not found: blk.9.ffn_down.weight" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("rodiv");
        m.n_ff      = c.n_ff;
        Keys k;
        k.block = c.block;
        k.names = { c.name };
        ModelPtr model = load_keys(m, k, &errors);
        if (c.error.empty()) {
            ASSERT_NE(model, nullptr) << errors;
            EXPECT_EQ(model->hadamard.folded.size(), 1u);
        } else {
            EXPECT_EQ(model, nullptr) << c.n_ff << " " << c.name;
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        }
    }

    // b = 2: [[1, 1], [1, -1]] / sqrt(2); the weights of both widths share
    // it, each width its own sign vector
    Keys k;
    k.block     = 2;
    k.names     = { "blk.0.attn_q.weight", "blk.1.attn_q.weight", "blk.0.ffn_down.weight", "output.weight" };
    k.sign_mode = "explicit";
    k.widths    = { 64, 128 };
    k.values    = ones(192);
    k.values[1] = -1;
    ModelPtr model = load_keys(gguf_test_files::tiny_arch_row("rodiv"), k, &errors);
    ASSERT_NE(model, nullptr) << errors;
    const auto & folded = model->hadamard.folded;
    ASSERT_EQ(folded.size(), 4u);
    std::set<const dade_tensor *> rotations, signs;
    for (const auto & [w, f] : folded) {
        rotations.insert(f.rotation);
        signs.insert(f.sign);
        ASSERT_NE(f.sign, nullptr);
        EXPECT_EQ(f.sign->ne[0], w->ne[0]);
    }
    EXPECT_EQ(rotations.size(), 1u);
    EXPECT_EQ(signs.size(), 2u);
    const dade_tensor * r = *rotations.begin();
    ASSERT_EQ(r->ne[0], 2);
    ASSERT_EQ(r->ne[1], 2);
    float v[4];
    dade_backend_tensor_get(const_cast<dade_tensor *>(r), v, 0, sizeof(v));
    const float s = 1.0f / sqrtf(2.0f);
    EXPECT_EQ(v[0], s);
    EXPECT_EQ(v[1], s);
    EXPECT_EQ(v[2], s);
    EXPECT_EQ(v[3], -s);
    EXPECT_NEAR(v[0], 0.70710678, 1e-7);
}

// The decisive check: a file folded by numpy gives the unfolded file's
// logits, every matrix input folded, the table stored rotated; with a
// separate head (version 1) and a tied one (version 2), identity and
// explicit signs, blocks of 16 and 64.
TEST_F(Hadamard, FoldedRodivGivesTheUnfoldedLogits) {
    struct Case {
        bool                     with_output;
        std::vector<std::string> opts;
    };
    for (const Case & c : { Case{ true, { "--block", "16" } }, Case{ true, { "--block", "64", "--signs", "7" } },
                            Case{ false, { "--block", "32", "--signs", "3" } } }) {
        TinyModel m        = gguf_test_files::tiny_arch_row("rodiv");
        m.with_output      = c.with_output;
        const std::string plain = write(m, "plain.gguf");
        const std::string what  = std::string(c.with_output ? "separate head " : "tied head ") + c.opts[1];
        fold(plain, dir + "/folded.gguf", c.opts);
        std::string errors;
        ModelPtr    a = load(plain);
        rodiv_test::RodivLogCapture log;
        ModelPtr    b = load(dir + "/folded.gguf");
        ASSERT_NE(b, nullptr) << what << ": " << log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_FALSE(b->hadamard.folded.empty());
        EXPECT_EQ(b->hadamard.inverse.size(), 1u);
        const Rows want = logits(a.get());
        ASSERT_EQ(want.size(), k_prompt.size());
        expect_rows_near(logits(b.get()), want, 1e-4, what);
    }
}

// Qwen3.5: the gated delta-net output projections folded per value-head
// group, the attention and feed-forward weights, the table stored rotated;
// the trunk's logits and the NextN draft step (its rows looked up in the
// rotated table are turned back) equal the unfolded file's.
TEST_F(Hadamard, FoldedQwen35TrunkAndDraftStepGiveTheUnfoldedRows) {
    TinyModel m = gguf_test_files::tiny_arch_row("qwen35");
    m.n_nextn   = 1;
    m.nextn_own = "";
    const std::string plain = write(m, "plain.gguf");
    fold(plain, dir + "/folded.gguf", { "--block", "16", "--signs", "5", "--gdn-grouped" });
    rodiv_model_params p = rodiv_test::cpu_model_params();
    p.load_nextn         = true;
    ModelPtr a(rodiv_model_load_from_file(plain.c_str(), p));
    ASSERT_NE(a, nullptr);
    rodiv_test::RodivLogCapture log;
    ModelPtr b(rodiv_model_load_from_file((dir + "/folded.gguf").c_str(), p));
    ASSERT_NE(b, nullptr) << log.text(DADE_LOG_LEVEL_ERROR);
    bool grouped = false;
    for (const auto & [w, f] : b->hadamard.folded) {
        grouped = grouped || f.c >= 2;
    }
    EXPECT_TRUE(grouped) << "no grouped delta-net projection";
    expect_rows_near(logits(b.get()), logits(a.get()), 1e-4, "trunk");
    const Rows want = draft_step(a.get());
    ASSERT_EQ(want.size(), 1u);
    expect_rows_near(draft_step(b.get()), want, 1e-4, "draft step");
}

} // namespace test_rodiv_hadamard
