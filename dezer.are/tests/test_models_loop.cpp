// The models whose graphs run stored layers more than once, against the
// numpy passes of tests/reference/lm_forward_loop.py. hrm_text: the slot
// count the file must declare and its refusal text (counts whose product
// passes 32 and 64 bits included), which slots copy which stored block (no
// copies of the low-level stack in cycle 0 when l_cycles is 1), its rows
// with several tokens (the learned start state broadcast over them) token
// by token and at once, six stack applications over twelve cache slots.
// kokoro: a file without the position table fails its load and one wider
// than the model is refused, the token values past the factorised width
// reach the logits alone, every pass has its own callbacks, its rows and
// logits. Learned-position models refuse a context longer than their table.
// The inkling2 numberings: a looped core's logical layers, execution
// positions, steps and hop shapes against tables worked out by hand, the
// layers and loop tensors a stage needs, the refused cores and the slot
// limit.
#include "models/hrm-text.h"
#include "models/inkling2-layout.h"
#include "models/kokoro.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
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
        // counts whose product passes 32 bits, and one past 64 bits (shown saturated)
        { "hrm_text", "a stack of 2^31 layers",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) {
                  b.set_u32("hrm_text.hrm.layers_per_stack", 0x80000000u);
                  b.set_u32("hrm_text.hrm.l_cycles", 1);
              };
          },
          "hrm: cache-slot count 8589934592 (layers_per_stack 2147483648, h_cycles 2, l_cycles 1) does not match "
          "block_count 12" },
        { "hrm_text", "counts past 64 bits",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) {
                  for (const char * k : { "layers_per_stack", "h_cycles", "l_cycles" }) {
                      b.set_u32(std::string("hrm_text.hrm.") + k, 0xffffffffu);
                  }
              };
          },
          "hrm: cache-slot count 18446744073709551615 (layers_per_stack 4294967295, h_cycles 4294967295, "
          "l_cycles 4294967295) does not match block_count 12" },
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

// Without a position table the input width falls back to n_embd and the
// load fails on the missing tensor; a table wider than the model cannot be
// projected up to it.
TEST_F(LoopModels, KokoroFileChecks) {
    TinyModel m = gguf_test_files::tiny_arch_row("kokoro");
    m.omit      = "position_embd.weight,";
    std::string errors;
    EXPECT_EQ(load_logged(m, "nopos.gguf", &errors), nullptr);
    EXPECT_NE(errors.find("position_embd.weight"), std::string::npos) << errors;
    expect_refusals({
        { "kokoro", "position rows wider than the model", [](TinyModel & k) { k.fact_embd = 80; },
          "E >= 1 && E <= n_embd" },
    });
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

// T 12, B 4, core [4, 8) run 3 times: 4 core layers, 8 later-pass steps,
// 20 logical layers. Positions 8-15 run logical 12-19 on physical 4-7
// twice, each pass starting with the one block sum before the core.
TEST(Inkling2Layout, LoopedCoreNumberings) {
    const inkling2_layout l = inkling2_loop_layout(12, 4, 4, 8, 3, 2, false, false);
    EXPECT_EQ(l.core(), 4);
    EXPECT_EQ(l.extra(), 8);
    EXPECT_EQ(l.n_logical(), 20);
    for (int p = 0; p < 20; ++p) {
        inkling2_loop_step want{ p, p, -1, -1 };
        if (p >= 8 && p < 16) {
            want = { 12 + (p - 8), 4 + (p - 8) % 4, (p - 8) % 4 == 0 ? 1 : -1, (p - 8) % 4 };
        } else if (p >= 16) {
            want = { p - 8, p - 8, -1, -1 };
        }
        EXPECT_EQ(l.step(p), want) << "position " << p;
        EXPECT_EQ(l.stage_exec_pos(l.step(p).layer), p) << "position " << p;
        EXPECT_EQ(l.layer_phys(l.step(p).layer), l.step(p).phys) << "position " << p;
    }
    EXPECT_EQ(l.stage_exec_pos(9), 17);
    EXPECT_EQ(l.stage_exec_pos(14), 10);

    struct Hop {
        int                p;
        inkling2_hop_shape want;
    };
    for (const Hop & h : { Hop{ 1, { 1, 0, false } }, Hop{ 4, { 1, 0, false } }, Hop{ 5, { 2, 0, false } },
                           Hop{ 8, { 2, 0, false } }, Hop{ 9, { 2, 0, true } }, Hop{ 10, { 2, 0, true } },
                           Hop{ 12, { 2, 0, false } }, Hop{ 15, { 2, 0, true } }, Hop{ 16, { 2, 0, false } },
                           Hop{ 18, { 3, 0, false } }, Hop{ 20, { 3, 0, false } } }) {
        EXPECT_EQ(l.hop_at(h.p), h.want) << "boundary before " << h.p;
    }
    EXPECT_EQ(l.hop_vecs(), 4);

    // a core of two blocks: inside a later pass the first block's sum of the
    // previous pass waits in the bank
    const inkling2_layout w = inkling2_loop_layout(12, 2, 2, 6, 2, 2, false, false);
    EXPECT_EQ(w.hop_at(7), (inkling2_hop_shape{ 2, 1, true }));
    EXPECT_EQ(w.hop_at(9), (inkling2_hop_shape{ 3, 1, true }));
    EXPECT_EQ(w.hop_at(10), (inkling2_hop_shape{ 3, 0, false }));
    EXPECT_EQ(w.hop_vecs(), 7);  // the coda's 6 blocks and the current sum
}

TEST(Inkling2Layout, WhatAStageLoads) {
    const inkling2_layout l = inkling2_loop_layout(12, 4, 4, 8, 3, 2, false, false);
    struct Case {
        int              start, end;
        std::vector<int> phys, loop;
    };
    for (const Case & c : { Case{ 8, 16, { 4, 5, 6, 7 }, { 4, 5, 6, 7 } },
                            Case{ 0, 8, { 0, 1, 2, 3, 4, 5, 6, 7 }, {} },
                            Case{ 9, 10, { 5 }, { 5 } },
                            Case{ 14, 18, { 6, 7, 8, 9 }, { 6, 7 } },
                            Case{ 16, 20, { 8, 9, 10, 11 }, {} } }) {
        std::vector<int> phys, loop;
        for (int il = 0; il < 12; ++il) {
            if (l.stage_uses_weights(il, c.start, c.end)) {
                phys.push_back(il);
            }
            if (l.stage_uses_loop_tensors(il, c.start, c.end)) {
                loop.push_back(il);
            }
        }
        EXPECT_EQ(phys, c.phys) << "[" << c.start << ", " << c.end << ")";
        EXPECT_EQ(loop, c.loop) << "[" << c.start << ", " << c.end << ")";
    }
}

// Without a core the three numberings agree and a hop carries ceil(p / B)
// block sums: 10 layers in blocks of 4 hand on 4 vectors at most.
TEST(Inkling2Layout, PlainModel) {
    const inkling2_layout l = inkling2_plain_layout(10, 4);
    EXPECT_EQ(l.n_logical(), 10);
    for (int p = 0; p < 10; ++p) {
        EXPECT_EQ(l.step(p), (inkling2_loop_step{ p, p, -1, -1 }));
        EXPECT_EQ(l.stage_exec_pos(p), p);
        EXPECT_EQ(l.hop_at(p + 1).blocks, (p + 4) / 4);
        EXPECT_EQ(l.stage_uses_loop_tensors(p, 0, 10), false);
    }
    EXPECT_EQ(l.hop_vecs(), 4);
}

TEST(Inkling2Layout, RefusedCoresAndSlotCounts) {
    struct Case {
        const char * name;
        uint32_t     T, B, S, E, P, rank;
        bool         varying, nextn;
        const char * text;  // empty: accepted
    };
    for (const Case & c : {
             Case{ "core from layer 0", 12, 4, 0, 8, 3, 2, false, false,
                   "inkling2_loop: invalid loop core [0, 8) with block size 4, 3 passes or gate rank 2 for 12 layers" },
             Case{ "core past the layers", 12, 1, 4, 13, 3, 2, false, false,
                   "inkling2_loop: invalid loop core [4, 13) with block size 1, 3 passes or gate rank 2 for 12 layers" },
             Case{ "one pass", 12, 4, 4, 8, 1, 2, false, false,
                   "inkling2_loop: invalid loop core [4, 8) with block size 4, 1 passes or gate rank 2 for 12 layers" },
             Case{ "one pass, varying", 12, 4, 4, 8, 1, 2, true, false, "" },
             Case{ "no pass, varying", 12, 4, 4, 8, 0, 2, true, false,
                   "inkling2_loop: invalid loop core [4, 8) with block size 4, 0 passes or gate rank 2 for 12 layers" },
             Case{ "gate rank 0", 12, 4, 4, 8, 3, 0, false, false,
                   "inkling2_loop: invalid loop core [4, 8) with block size 4, 3 passes or gate rank 0 for 12 layers" },
             Case{ "core off the blocks", 12, 4, 4, 6, 3, 2, false, false,
                   "inkling2_loop: invalid loop core [4, 6) with block size 4, 3 passes or gate rank 2 for 12 layers" },
             Case{ "block size 0", 12, 0, 4, 8, 3, 2, false, false,
                   "inkling2_loop: invalid loop core [4, 8) with block size 0, 3 passes or gate rank 2 for 12 layers" },
             Case{ "layers past the model", 12, 4, 4, 8, 3, 2, false, true,
                   "inkling2_loop: invalid loop core [4, 8) with block size 4, 3 passes or gate rank 2 for 12 layers" },
             Case{ "520 slots", 500, 4, 20, 40, 2, 2, false, false,
                   "inkling2_loop: 520 cache slots exceed the maximum of 512" },
             Case{ "512 slots", 500, 4, 20, 32, 2, 2, false, false, "" },
             Case{ "slots past 32 bits", 12, 4, 4, 8, 0xffffffffu, 2, false, false,
                   "inkling2_loop: 17179869188 cache slots exceed the maximum of 512" },
         }) {
        std::string got;
        try {
            inkling2_loop_layout(c.T, c.B, c.S, c.E, c.P, c.rank, c.varying, c.nextn);
        } catch (const std::runtime_error & e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.text) << c.name;
    }
}

}  // namespace test_models_loop
