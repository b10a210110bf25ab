// The models whose graphs run stored layers more than once, against the
// numpy passes of tests/reference/lm_forward_loop.py. hrm_text: the slot
// count the file must declare and its refusal text, which slots copy
// which stored block (no copies of the low-level stack in cycle 0 when
// l_cycles is 1), its rows with several tokens (the learned start state
// broadcast over them) token by token and at once, six stack applications
// over twelve cache slots. kokoro: a file without the position table
// fails its load, the token values past the factorised width reach the
// logits alone, every pass has its own callbacks, its rows and logits.
// Learned-position models refuse a context longer than their table.
#include "models/hrm-text.h"
#include "models/kokoro.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace test_models_loop {

using gguf_test_files::RodivReference;
using gguf_test_files::TensorSpec;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::one_pass;
using rodiv_test::RowKind;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 } };

struct LoopModels : rodiv_test::TinyModelRun {};

TinyModel hrm(int L, int H, int C) {
    TinyModel m  = gguf_test_files::tiny_arch_row("hrm_text");
    m.hrm_layers = L;
    m.hrm_h      = H;
    m.hrm_c      = C;
    m.n_layer    = L * H * (C + 1);
    return m;
}

const char * name_of(const dade_tensor * t) { return t ? t->name : "(none)"; }

}  // namespace

TEST_F(LoopModels, HrmRefusesASlotCountThatDoesNotMatch) {
    expect_refusals({
        { "hrm_text", "block_count 10 for L 2, H 2, C 2", [](TinyModel & m) { m.block_count = 10; },
          "hrm: cache-slot count 12 (layers_per_stack 2, h_cycles 2, l_cycles 2) does not match block_count 10" },
        { "hrm_text", "block_count 13", [](TinyModel & m) { m.block_count = 13; },
          "hrm: cache-slot count 12 (layers_per_stack 2, h_cycles 2, l_cycles 2) does not match block_count 13" },
        { "hrm_text", "no low-level cycle", [](TinyModel & m) { m.hrm_c = 0; }, "hparams.n_hrm_l_cycles > 0" },
        { "hrm_text", "no high-level cycle", [](TinyModel & m) { m.hrm_h = 0; }, "hparams.n_hrm_h_cycles > 0" },
        { "hrm_text", "empty stacks", [](TinyModel & m) { m.hrm_layers = 0; },
          "hparams.n_hrm_layers_per_stack > 0" },
    });
}

// Slot g L + k of application g reads stored block k (low-level steps) or
// L + k (the high-level step); its record is its own, its weights shared.
TEST_F(LoopModels, HrmSlotsShareTheStackWeights) {
    struct Case {
        int                      L, H, C;
        std::vector<int>         block;  // the stored block of every slot's attn_q
    };
    for (const Case & c : { Case{ 2, 2, 2, { 0, 1, 0, 1, 2, 3, 0, 1, 0, 1, 2, 3 } },
                            Case{ 2, 2, 1, { 0, 1, 2, 3, 0, 1, 2, 3 } }, Case{ 1, 3, 1, { 0, 1, 0, 1, 0, 1 } } }) {
        const std::string what = "L " + std::to_string(c.L) + ", H " + std::to_string(c.H) + ", C " +
                                 std::to_string(c.C);
        model_ptr model = load(write(hrm(c.L, c.H, c.C)));
        ASSERT_NE(model, nullptr) << what;
        ASSERT_EQ(model->hparams.n_layer(), c.block.size()) << what;
        for (size_t il = 0; il < c.block.size(); ++il) {
            EXPECT_EQ(std::string(name_of(model->layers[il].wq)), "blk." + std::to_string(c.block[il]) + ".attn_q.weight")
                << what << ", slot " << il;
            EXPECT_EQ(std::string(name_of(model->layers[il].attn_gate)),
                      "blk." + std::to_string(c.block[il]) + ".attn_gate.weight")
                << what << ", slot " << il;
        }
        EXPECT_EQ(rodiv_hrm_slot(uint32_t(c.L), uint32_t(c.C), uint32_t(c.H - 1), uint32_t(c.C)),
                  uint32_t(c.block.size() - size_t(c.L)))
            << what;
    }
}

// The rows equal numpy's token by token (every application reading its own
// slots' keys of the earlier tokens) and in one batch, for C 2 and C 1.
TEST_F(LoopModels, HrmRowsMatchTheNumpyPass) {
    for (const TinyModel & m : { hrm(2, 2, 2), hrm(2, 2, 1) }) {
        const std::string what  = "C " + std::to_string(m.hrm_c);
        const std::string path  = write(m, "hrm" + std::to_string(m.hrm_c) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return tiny_ctx_params(512, kv); },
                                what);
        ctx_ptr    once(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
        ctx_ptr    steps(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
        const Rows stepped = run_calls(steps.get(), k_calls);
        expect_rows_near(run_calls(once.get(), one_pass(k_calls)), stepped, 1e-5, what + ", one pass");
    }
}

// L 2, H 2, C 2: six stack applications, each ending in its norm at its
// first slot, over twelve cache slots.
TEST_F(LoopModels, HrmAppliesSixStacksOverTwelveSlots) {
    model_ptr model = load(write(hrm(2, 2, 2)));
    ASSERT_NE(model, nullptr);
    const std::set<std::string> seen = rodiv_test::eval_node_names(model.get(), { 1, 5, 9 });
    std::set<std::string>       stacks, slots;
    for (const std::string & n : seen) {
        if (n.rfind("stack_norm-", 0) == 0) {
            stacks.insert(n);
        }
        if (n.rfind("attn_pregate-", 0) == 0) {
            slots.insert(n);
        }
    }
    EXPECT_EQ(stacks, (std::set<std::string>{ "stack_norm-0", "stack_norm-2", "stack_norm-4", "stack_norm-6",
                                              "stack_norm-8", "stack_norm-10" }));
    EXPECT_EQ(slots.size(), 12u);
    EXPECT_EQ(seen.count("attn_pregate-11"), 1u);
}

TEST_F(LoopModels, KokoroWithoutPositionTableFailsTheLoad) {
    TinyModel m = gguf_test_files::tiny_arch_row("kokoro");
    m.omit      = "position_embd.weight,";
    std::string errors;
    EXPECT_EQ(load_logged(m, "nopos.gguf", &errors), nullptr);
    EXPECT_NE(errors.find("position_embd.weight"), std::string::npos) << errors;
}

// Two files whose token rows differ only past the factorised width E:
// the hidden rows agree to the bit, the logits do not; both files' rows
// and logits are numpy's.
TEST_F(LoopModels, KokoroValuesPastTheInputWidthReachOnlyTheLogits) {
    const TinyModel row = gguf_test_files::tiny_arch_row("kokoro");
    const int64_t   E = row.fact_embd, W = row.n_embd;
    ASSERT_LT(E, W);
    auto with_tail = [&](const std::string & tail) {
        TinyModel  m = row;
        TensorSpec t{ "token_embd.weight", DADE_TYPE_F32, { W, m.vocab_size() }, true };
        for (int v = 0; v < m.vocab_size(); ++v) {
            t.seed_parts.push_back({ "head" + std::to_string(v), E });
            t.seed_parts.push_back({ tail + std::to_string(v), W - E });
        }
        t.scale = 0.3f;
        m.omit  = "token_embd.weight,";
        m.extra_tensors.push_back(t);
        return m;
    };
    const std::vector<std::vector<int>> calls = { k_calls[0] };
    Rows                                embd[2], logits[2];
    for (int f = 0; f < 2; ++f) {
        const std::string path  = write(with_tail(f == 0 ? "a" : "b"), "k" + std::to_string(f) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(static_cast<const rodiv_model_kokoro *>(model.get())->n_embd_fact, E);
        rodiv_context_params pe = tiny_ctx_params(512);
        pe.embeddings           = true;
        pe.pooling_type         = 0;
        ctx_ptr e(rodiv_init_from_model(model.get(), pe));
        ASSERT_NE(e, nullptr);
        embd[f] = run_calls(e.get(), calls, 0, RowKind::embd);
        ctx_ptr l(rodiv_init_from_model(model.get(), tiny_ctx_params(512)));
        ASSERT_NE(l, nullptr);
        logits[f] = run_calls(l.get(), calls);

        RodivReference ref;
        ref.model   = path;
        ref.calls   = calls;
        ref.q8_ties = logits[f];
        expect_rows_near(logits[f], reference(ref), 1e-4, "logits, file " + std::to_string(f));
        ref.head    = false;
        ref.norm    = true;
        ref.q8_ties = embd[f];
        expect_rows_near(embd[f], reference(ref), 1e-4, "rows, file " + std::to_string(f));
    }
    EXPECT_EQ(embd[0], embd[1]);
    ASSERT_EQ(logits[0].size(), logits[1].size());
    double d = 0;
    for (size_t r = 0; r < logits[0].size(); ++r) {
        for (size_t i = 0; i < logits[0][r].size(); ++i) {
            d = std::max(d, double(std::fabs(logits[0][r][i] - logits[1][r][i])));
        }
    }
    EXPECT_GT(d, 1e-2);
}

// Twelve passes of block 0: each pass's callbacks carry its number, and the
// model holds no tensor of a later block.
TEST_F(LoopModels, KokoroPassesCarryTheirNumber) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("kokoro")));
    ASSERT_NE(model, nullptr);
    const std::set<std::string> seen = rodiv_test::eval_node_names(model.get(), { 1, 5, 9 });
    for (int il = 0; il < 12; ++il) {
        for (const char * n : { "Qcur-", "kqv_out-", "ffn_inp-", "ffn_out-" }) {
            EXPECT_EQ(seen.count(n + std::to_string(il)), 1u) << n << il;
        }
    }
    EXPECT_EQ(seen.count("kqv_out-12"), 0u);
    EXPECT_EQ(seen.count("inp_proj-0"), 1u);
    for (const auto & [name, t] : model->tensor_map) {
        EXPECT_TRUE(name.rfind("blk.", 0) != 0 || name.rfind("blk.0.", 0) == 0) << name;
    }
    for (size_t il = 1; il < model->layers.size(); ++il) {
        EXPECT_EQ(model->layers[il].wq, nullptr) << il;
    }
}

// A learned position table holds one row per position: a context whose
// sequences are longer is refused when made, naming the architecture and
// both lengths; one of the table's length is served.
TEST_F(LoopModels, LearnedPositionTablesBoundTheContext) {
    for (const char * arch : { "kokoro", "bert", "starcoder" }) {
        model_ptr model = load(write(gguf_test_files::tiny_arch_row(arch)));
        ASSERT_NE(model, nullptr) << arch;
        ASSERT_NE(model->pos_embd, nullptr) << arch;
        ASSERT_EQ(model->pos_embd->ne[1], 256) << arch;
        rodiv_context_params p = tiny_ctx_params(64);
        p.n_ctx                = 512;
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(ctx_ptr(rodiv_init_from_model(model.get(), p)), nullptr) << arch;
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR)
                      .find(std::string(arch) + ": a context of 512 positions per sequence is longer than the 256 "
                                                "rows of its position table (n_ctx_train)"),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
        p.n_ctx = 256;
        EXPECT_NE(ctx_ptr(rodiv_init_from_model(model.get(), p)), nullptr) << arch;
    }
}

}  // namespace test_models_loop
