// The expert slot runtime over a tiny windowed MoE model (16 experts, 2 used,
// window 4): construction refuses in the documented order, the layer, bank
// and micro-batch rules answer as their tables say, and the slot operator
// places experts by least recent use, installs the file's bytes into slots
// and prefill banks, keeps the lookahead figures and ends the process on a
// malformed call. The references are the file builder's bytes of each
// expert and hand-worked slot maps.
#include "rodiv_test_moe_slot.h"

#include <gtest/gtest.h>

#include <functional>

#include "dade-cpu.h"

namespace test_rodiv_moe_slot {

using rodiv_test::MoeKit;
using rodiv_test::RodivLogCapture;
using rodiv_test::thrown_text;
using impl = rodiv_moe_slot_runtime::impl;

// Gives the text the constructor throws, or an empty string when construction succeeds, so one
// comparison covers both refusal and acceptance.
std::string construct_error(const rodiv_model & model) {
    return thrown_text([&] { rodiv_moe_slot_runtime rt(model, nullptr, 0); });
}

TEST(MoeSlotRuntime, RefusalsComeInTheirOrder) {
    // Case i applies faults i..4 together and must report fault i: each
    // check runs before the ones after it.
    struct Fault {
        const char *                        error;
        std::function<void(rodiv_model &)>  apply;
    };
    // Declared outside the fault's lambda because the model keeps a pointer to it: it must still
    // be alive when the constructor reads the layer's tensors, after apply has returned.
    dade_tensor misshapen;
    const Fault faults[] = {
        { "MoE slot runtime constructed with no window", [](rodiv_model & m) { m.expert_window = 0; } },
        { "duplicate MoE expert span 'blk.0.ffn_gate_exps.weight'",
          [](rodiv_model & m) { m.expert_spans.insert(m.expert_spans.begin() + 1, m.expert_spans[0]); } },
        { "MoE expert tensor 'blk.1.ffn_up_exps.weight' is 67108865 bytes and does not fit the 67108864-byte pinned "
          "arena",
          [](rodiv_model & m) { m.expert_spans.back().expert_bytes = 67108865; } },
        { "incomplete MoE slot bindings for layer 0", [](rodiv_model & m) { m.layers[0].ffn_up_exps = nullptr; } },
        { "MoE slot tensor 'blk.1.ffn_gate_exps.weight' ne[2]=3 nb[2]=32768, file expert stride 32768 window 4",
          [&](rodiv_model & m) {
              // The copy keeps the real nb[2] of 32768, equal to the file's stride, so ne[2]=3
              // against a window of 4 is the one mismatch in the reported text.
              misshapen       = *m.layers[1].ffn_gate_exps;
              misshapen.ne[2] = 3;
              m.layers[1].ffn_gate_exps = &misshapen;
          } },
    };
    // Case 0 carries all five faults and case 4 the last alone. The faults edit the model in
    // place, so each case starts from a newly loaded kit.
    for (size_t i = 0; i < std::size(faults); ++i) {
        MoeKit kit;
        ASSERT_NE(kit.load(4), nullptr);
        // Fault 2 edits the last span and its expected text names this tensor. Fault 1 inserts at
        // index 1, so the last span is still this one when both are applied.
        ASSERT_EQ(kit.model->expert_spans.back().name, "blk.1.ffn_up_exps.weight");
        for (size_t j = i; j < std::size(faults); ++j) {
            faults[j].apply(*kit.model);
        }
        EXPECT_EQ(construct_error(*kit.model), faults[i].error) << i;
    }
}

TEST(MoeSlotRuntime, RefusesWhatWasNotVirtualised) {
    {
        // a dense model given a window: nothing to serve
        MoeKit kit;
        kit.m.n_expert = kit.m.n_expert_used = 0;
        ASSERT_NE(kit.load(4), nullptr);
        // Set by hand so that the no-window check passes and the constructor gets as far as
        // looking for expert weights.
        kit.model->expert_window = 4;
        EXPECT_EQ(construct_error(*kit.model), "MoE slot runtime found no virtualized expert weights");
    }
    {
        MoeKit kit;
        ASSERT_NE(kit.load(4), nullptr);
        // Layer 0 still points at its up tensor while the span describing it is gone. The span's
        // position in the list matters here: index 2 must be the tensor named in the expected
        // text.
        kit.model->expert_spans.erase(kit.model->expert_spans.begin() + 2);
        EXPECT_EQ(construct_error(*kit.model), "routed expert weight 'blk.0.ffn_up_exps.weight' was not virtualized");
    }
}

TEST(MoeSlotRuntime, ExpertSliceOfExactlyHalfAnArenaIsAccepted) {
    MoeKit kit;
    ASSERT_NE(kit.load(4), nullptr);
    // 67108864 bytes is 64 MiB, the size of one of the two arena parts. The limit is inclusive:
    // this size passes, and one byte more is refused in the order test above.
    kit.model->expert_spans[0].expert_bytes = 67108864;
    EXPECT_EQ(construct_error(*kit.model), "");
}

TEST(MoeSlotRuntime, LayerBankAndMicroBatchRules) {
    MoeKit kit;
    ASSERT_NE(kit.load(4), nullptr);
    // layer 1 loses its expert weights: the runtime does not serve it
    kit.model->layers[1].ffn_gate_exps = kit.model->layers[1].ffn_up_exps = kit.model->layers[1].ffn_down_exps =
        nullptr;
    // Taking the bank from one tensor of a layer that is still served lets bank_for be asked about
    // an expert weight without a bank, beside a tensor that is no expert weight at all.
    dade_tensor * no_bank = kit.model->layers[0].ffn_down_exps;
    for (auto & s : kit.model->expert_spans) {
        if (s.name == no_bank->name) {
            s.prefill_bank = nullptr;
        }
    }
    // The capture has to exist before the runtime, because the lines checked next are logged
    // during construction.
    RodivLogCapture        cap;
    rodiv_moe_slot_runtime rt(*kit.model, nullptr, 0);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("MoE slots: pinned arena 64 MiB x 2 on 0 device(s), readers 4\n"),
              std::string::npos);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("MoE slots: window=4 experts=16 layers=1 prefill_bank=3 tensors "),
              std::string::npos);

    // two layers: 2 is past the list
    const std::pair<int, bool> layers[] = { { -1, false }, { 0, true }, { 1, false }, { 2, false } };
    // Layer 1 is in the model but lost its weights, so being a valid index is not enough for a
    // layer to be used. Indices outside the list answer false instead of failing.
    for (const auto & [il, want] : layers) {
        EXPECT_EQ(rt.uses_layer(il), want) << il;
    }
    const dade_tensor * gate = kit.model->layers[0].ffn_gate_exps;
    EXPECT_EQ(rt.bank_for(nullptr), nullptr);
    EXPECT_EQ(rt.bank_for(kit.model->layers[0].wq), nullptr);
    EXPECT_EQ(rt.bank_for(no_bank), nullptr);
    ASSERT_NE(rt.bank_for(gate), nullptr);
    // The bank has room for all 16 experts along ne[2], where the slot tensor has room for the
    // window's 4.
    EXPECT_EQ(rt.bank_for(gate)->ne[2], 16);
    EXPECT_EQ(rt.window(), 4);

    // Starts with the wrong size on purpose: the call must bring the vector to one entry per model
    // layer, here 2, and that includes layer 1, which is not served.
    std::vector<rodiv_moe_lookahead_layer> la(5);
    rt.lookahead_layers(la);
    ASSERT_EQ(la.size(), 2u);
    for (size_t i = 0; i < la.size(); ++i) {
        EXPECT_EQ(la[i].layer, int(i));
        EXPECT_EQ(la[i].misses + la[i].pred + la[i].routed + la[i].hit + la[i].covered + la[i].waste, 0u);
    }
    EXPECT_EQ(rt.lookahead_k(), 0);
    EXPECT_EQ(rt.prefetch().active, 0);
}

TEST(MoeSlotRuntime, MicroBatchTakesTheBankRoadPastTheWindow) {
    struct Case {
        int     window;
        int64_t tokens;
        bool    bank;
    };
    // The kit uses 8 experts per token, and the bank is taken when tokens x 8 exceeds the window.
    // With window 16, 2 tokens need 16 and still fit, while 3 need 24 and do not. The rule sees
    // the token count alone, so experts shared between tokens do not lower the figure.
    const Case cases[] = { { 8, 0, false }, { 8, 1, false }, { 8, 2, true }, { 16, 2, false }, { 16, 3, true } };
    for (int window : { 8, 16 }) {
        MoeKit kit;
        // The kit's figures must be set before load, which builds the model from them.
        kit.m.n_expert      = 32;
        kit.m.n_expert_used = 8;
        ASSERT_NE(kit.load(window), nullptr);
        rodiv_moe_slot_runtime rt(*kit.model, nullptr, 0);
        for (const Case & c : cases) {
            if (c.window == window) {
                EXPECT_EQ(rt.ubatch_uses_bank(c.tokens), c.bank) << window << " " << c.tokens;
            }
        }
    }
}

// -- the slot operator --

struct MoeSlotMap : ::testing::Test {
    // Members are destroyed in reverse order, so the runtime goes before the kit whose model it
    // was built over. Keep the kit first.
    MoeKit                                  kit;
    std::unique_ptr<rodiv_moe_slot_runtime> rt;
    // Borrowed from rt and valid as long as rt lives; make sets both together.
    impl *                                  r = nullptr;

    // Called by each test instead of a SetUp so that a test can change kit.m first. It returns
    // void because ASSERT_NE needs that.
    void make(int window = 4, int k = 0, int mode = 0) {
        ASSERT_NE(kit.load(window, k, mode), nullptr);
        rt = std::make_unique<rodiv_moe_slot_runtime>(*kit.model, nullptr, 0);
        r  = rt->internals();
    }

    // Runs the operator directly, without a graph, on k ids per token. The output starts at -7,
    // which is neither a slot nor an expert id, so an entry the operator leaves unwritten shows up
    // in the comparison.
    std::vector<int32_t> map(int il, int k, const std::vector<int32_t> & routed, dade_tensor * la = nullptr) {
        dade_tensor * in  = kit.ids(k, routed);
        dade_tensor * out = kit.ids(k, std::vector<int32_t>(routed.size(), -7));
        rt->process(il, in, out, la);
        return MoeKit::values(out);
    }

    // Every slot of every layer holds the file's bytes of its expert.
    void expect_slots_hold_their_experts() {
        // Compares tensor bytes with the slot table, so it catches a table updated without its
        // copy. Negative entries are free slots and are skipped. It cannot be used after
        // set_slots, which changes the table and copies no bytes.
        for (size_t il = 0; il < r->layers.size(); ++il) {
            const impl::layer_state & L = r->layers[il];
            for (int s = 0; s < r->window; ++s) {
                const int e = L.slot_expert[size_t(s)];
                if (e < 0) {
                    continue;
                }
                for (const auto & b : L.bindings) {
                    EXPECT_EQ(MoeKit::tensor_slice(b.tensor, size_t(s) * b.tensor->nb[2], b.span->expert_bytes),
                              kit.expert_bytes(b.span->name, e))
                        << b.span->name << " slot " << s << " expert " << e;
                }
            }
        }
    }

    // Writes both directions of the mapping, slot to expert and expert to slot, which must agree.
    // Experts that held these slots before keep their old expert_slot entry; the caller has to
    // clear those. The clock is set to 9, so the next two uses are stamped 10 and 11.
    void set_slots(int il, const std::vector<int32_t> & experts, const std::vector<uint64_t> & stamps) {
        impl::layer_state & L = r->layers[size_t(il)];
        for (size_t s = 0; s < experts.size(); ++s) {
            L.slot_expert[s]                     = experts[s];
            L.expert_slot[size_t(experts[s])]    = int32_t(s);
            L.slot_stamp[s]                      = stamps[s];
        }
        L.clock = 9;
    }
};

TEST_F(MoeSlotMap, LeastRecentlyUsedSlotThatIsNotNeeded) {
    make();
    struct Case {
        const char *         name;
        std::vector<int32_t> routed, want_out;
        int                  slot_of_8;
    };
    // slots hold experts 1, 2, 3, 4 with stamps 9, 5, 5, 7
    const Case cases[] = {
        { "2 and 8: slot 1 ties but holds a needed expert", { 2, 8 }, { 1, 2 }, 2 },
        { "1 and 8: slots 1 and 2 tie, the lower wins", { 1, 8 }, { 0, 1 }, 1 },
    };
    for (const Case & c : cases) {
        set_slots(0, { 1, 2, 3, 4 }, { 9, 5, 5, 7 });
        // The first case leaves expert 8 recorded in slot 2. Without this reset the second case
        // would find it resident and count no miss.
        for (int e = 0; e < 16; ++e) {
            if (e < 1 || e > 4) {
                r->layers[0].expert_slot[size_t(e)] = -1;
            }
        }
        // The counter runs on across the cases, so each case checks the difference.
        const int64_t misses = r->misses;
        EXPECT_EQ(map(0, 2, c.routed), c.want_out) << c.name;
        EXPECT_EQ(r->layers[0].expert_slot[8], c.slot_of_8) << c.name;
        EXPECT_EQ(r->misses - misses, 1) << c.name;
        // the evicted expert is no longer resident
        const int evicted = c.slot_of_8 == 2 ? 3 : 2;
        EXPECT_EQ(r->layers[0].expert_slot[size_t(evicted)], -1) << c.name;
        // stamps: each use advances the clock, the last use is the highest
        EXPECT_EQ(r->layers[0].slot_stamp[size_t(c.want_out[1])], 11u) << c.name;
        // the slot holds expert 8's bytes (others hold nothing installed yet)
        for (const auto & b : r->layers[0].bindings) {
            EXPECT_EQ(MoeKit::tensor_slice(b.tensor, size_t(c.slot_of_8) * b.tensor->nb[2], b.span->expert_bytes),
                      kit.expert_bytes(b.span->name, 8))
                << c.name;
        }
    }
}

TEST_F(MoeSlotMap, EmptySlotsFillFromTheLowestAndResidentExpertsCopyNothing) {
    make();
    EXPECT_EQ(map(0, 2, { 5, 5 }), (std::vector<int32_t>{ 0, 0 }));  // one install for a repeat
    EXPECT_EQ(r->misses.load(), 1);
    // Slot 0 holds expert 5, so the free slots 1 and 2 go out in the order of the ids, not by
    // expert number.
    EXPECT_EQ(map(0, 2, { 9, 6 }), (std::vector<int32_t>{ 1, 2 }));
    EXPECT_EQ(map(1, 2, { 9, 6 }), (std::vector<int32_t>{ 0, 1 }));  // layers have their own slots
    expect_slots_hold_their_experts();
    // An expert is three tensor slices. Multiplying the first binding's size by 3 relies on the
    // three slices being equally large.
    const int64_t per_expert = int64_t(3 * r->layers[0].bindings[0].span->expert_bytes);
    EXPECT_EQ(r->bytes.load(), r->misses.load() * per_expert);
    // Experts 5, 9 and 6 in layer 0 plus 9 and 6 in layer 1; the repeated 5 and the second layer's
    // separate slots both show in this total.
    EXPECT_EQ(r->misses.load(), 5);

    const rodiv_moe_slot_counters before = rt->counters();
    const uint64_t                clock  = r->layers[0].clock;
    EXPECT_EQ(map(0, 2, { 6, 5 }), (std::vector<int32_t>{ 2, 0 }));
    const rodiv_moe_slot_counters after = rt->counters();
    EXPECT_EQ(after.misses, before.misses);
    EXPECT_EQ(after.bytes, before.bytes);
    // Distinct experts are counted per call whether or not they were resident, so two hits add 2
    // here and nothing to misses or bytes.
    EXPECT_EQ(after.unique_experts, before.unique_experts + 2);
    EXPECT_EQ(r->layers[0].clock, clock + 2);
    // Expert 5 sits in slot 0 and was routed last, so a hit renews its stamp just as an install
    // does.
    EXPECT_EQ(r->layers[0].slot_stamp[0], clock + 2);
}

TEST_F(MoeSlotMap, BankRoadReturnsTheIdsAndCopiesOnlyWhatIsMissing) {
    make();
    // 3 tokens x 2 used > window 4
    const std::vector<int32_t> routed = { 3, 7, 7, 12, 0, 3 };
    // A bank is indexed by expert id, so the ids pass through unchanged. Six ids hold four
    // distinct experts, 3, 7, 12 and 0, hence four installs.
    EXPECT_EQ(map(0, 2, routed), routed);
    EXPECT_EQ(r->bank_installs.load(), 4);
    const int64_t per_expert = int64_t(3 * r->layers[0].bindings[0].span->expert_bytes);
    EXPECT_EQ(r->bank_copy_bytes.load(), 4 * per_expert);
    // The slot road's counters stay at zero: bank installs are kept in figures of their own.
    EXPECT_EQ(r->misses.load() + r->unique_experts.load(), 0);
    for (const auto & b : r->layers[0].bindings) {
        for (int e : { 0, 3, 7, 12 }) {
            EXPECT_EQ(MoeKit::tensor_slice(b.span->prefill_bank, size_t(e) * b.span->prefill_bank->nb[2],
                                           b.span->expert_bytes),
                      kit.expert_bytes(b.span->name, e))
                << b.span->name << " " << e;
        }
    }
    // a repeat copies nothing
    EXPECT_EQ(map(0, 2, routed), routed);
    EXPECT_EQ(r->bank_installs.load(), 4);
    EXPECT_EQ(r->bank_copy_bytes.load(), 4 * per_expert);
    // layer 1 shares the banks: its experts are copied again
    ASSERT_EQ(r->layers[1].bindings[0].span->prefill_bank, r->layers[0].bindings[0].span->prefill_bank);
    // The same expert numbers are already in the bank, but with layer 0's bytes. Reusing them by
    // number alone would give layer 1 the wrong weights, so four more installs bring the total to
    // 8.
    EXPECT_EQ(map(1, 2, routed), routed);
    EXPECT_EQ(r->bank_installs.load(), 8);
    for (const auto & b : r->layers[1].bindings) {
        EXPECT_EQ(MoeKit::tensor_slice(b.span->prefill_bank, size_t(7) * b.span->prefill_bank->nb[2],
                                       b.span->expert_bytes),
                  kit.expert_bytes(b.span->name, 7));
    }
    // the slots were left alone
    for (const auto & L : r->layers) {
        for (int32_t s : L.slot_expert) {
            EXPECT_EQ(s, kSlotFree);
        }
    }
}

TEST_F(MoeSlotMap, LookaheadFiguresOfAPrediction) {
    kit.m.n_expert = 64;
    make(4, 4, 1);
    // With 64 experts, 70 is out of range and is dropped, and the second 3 is a repeat, which
    // leaves 3 and 9: pred is 2. Unlike a routed id out of range, this does not end the process.
    dade_tensor * pred = kit.ids(4, { 3, 9, 3, 70 });
    // Ids handed in with layer 0 are a prediction for layer 1 and are held until that layer is
    // processed.
    map(0, 2, { 1, 2 }, pred);
    EXPECT_EQ(r->pred_layer, 1);
    // 3 was predicted and routed, 9 was predicted and not used, 4 was routed without a prediction.
    // Both 3 and 4 still miss, so the prediction alone had not put 3 into a slot.
    map(1, 2, { 3, 4 });
    std::vector<rodiv_moe_lookahead_layer> la;
    rt->lookahead_layers(la);
    ASSERT_EQ(la.size(), 2u);
    const rodiv_moe_lookahead_layer & l = la[1];
    EXPECT_EQ(l.pred, 2u);
    EXPECT_EQ(l.hit, 1u);
    EXPECT_EQ(l.covered, 1u);
    EXPECT_EQ(l.waste, 1u);
    EXPECT_EQ(l.misses, 2u);
    EXPECT_EQ(l.routed, 2u);
    EXPECT_EQ(la[0].pred, 0u);
    EXPECT_EQ(la[0].routed, 2u);
    // Layer 1's call used up the prediction and brought no new one, so nothing is left pending.
    EXPECT_EQ(r->pred_layer, -1);
}

TEST_F(MoeSlotMap, BuildsOneNodePerServedLayer) {
    make();
    dade_init_params ip  = { dade_tensor_overhead() * 8 + dade_graph_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    dade_tensor *    ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 2, 1);
    // The model has layers 0 and 1. For layer 2 the ids come back as they are, with no node, and
    // the call is not counted: slot_maps is 2 after three calls.
    EXPECT_EQ(rt->build_slot_ids(ctx, ids, nullptr, nullptr, 2, nullptr), ids);
    dade_tensor * node = rt->build_slot_ids(ctx, ids, nullptr, nullptr, 1, nullptr);
    EXPECT_NE(node, ids);
    EXPECT_EQ(node->src[0], ids);
    dade_tensor * la    = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 4, 1);
    dade_tensor * node2 = rt->build_slot_ids(ctx, ids, nullptr, nullptr, 0, la);
    EXPECT_EQ(node2->src[1], la);
    EXPECT_EQ(rt->counters().slot_maps, 2);
    dade_free(ctx);
}

TEST_F(MoeSlotMap, OperatorRunsInsideAGraphWithLookaheadIds) {
    // the early router's ids reach the operator as its second source, as a
    // test graph hands them in; two compute threads, one does the work
    make(4, 2, 1);
    dade_init_params ip  = { dade_tensor_overhead() * 8 + dade_graph_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(ip);
    dade_tensor *    ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 2, 1);
    dade_tensor *    la  = dade_new_tensor_2d(ctx, DADE_TYPE_I32, 2, 1);
    dade_tensor *    node = rt->build_slot_ids(ctx, ids, nullptr, nullptr, 0, la);
    dade_cgraph *    gf   = dade_new_graph(ctx);
    dade_build_forward_expand(gf, node);
    // Allocation covers the tensors the context holds at this point, so it must follow the
    // building of the node and precede the writes to ids and la.
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    const int32_t routed[2] = { 11, 4 }, pred[2] = { 6, 4 };
    dade_backend_tensor_set(ids, routed, 0, sizeof(routed));
    dade_backend_tensor_set(la, pred, 0, sizeof(pred));
    dade_backend_t cpu = dade_backend_cpu_init();
    dade_backend_cpu_set_n_threads(cpu, 2);
    ASSERT_EQ(dade_backend_graph_compute(cpu, gf), DADE_STATUS_SUCCESS);
    EXPECT_EQ(MoeKit::values(node), (std::vector<int32_t>{ 0, 1 }));
    EXPECT_EQ(r->pred_layer, 1);
    // Expert 4 stays in the prediction although layer 0 has just installed it, since layer 1 has
    // its own slots. The predicted ids add no misses either.
    EXPECT_EQ(r->pred_ids, (std::vector<int32_t>{ 6, 4 }));
    EXPECT_EQ(rt->counters().misses, 2);
    EXPECT_GT(rt->counters().process_ns, 0);
    EXPECT_EQ(rt->counters().timing_calls, 0);  // timing is off in this process
    expect_slots_hold_their_experts();
    dade_backend_free(cpu);
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

using MoeSlotMapDeathTest = MoeSlotMap;

// Each EXPECT_DEATH statement runs in a child process, so one make serves all of them and nothing
// a statement changes reaches the next.
TEST_F(MoeSlotMapDeathTest, MalformedCallsEndTheProcess) {
    rodiv_test::configure_death_tests();
    make();
    EXPECT_DEATH(map(0, 2, { 3, 16 }), "MoE expert id 16 is outside 0..15 at layer 0");
    // Five ids on one token are still one token to the bank rule, so the call stays on the slot
    // road, where five distinct experts cannot all be held in 4 slots.
    EXPECT_DEATH(map(0, 5, { 1, 2, 3, 4, 5 }), "layer 0 needs 5 experts in one ubatch but the window is 4");
    EXPECT_DEATH(map(2, 2, { 1, 2 }), "invalid MoE slot map tensors at layer 2");
    // Both tensors hold two ids, but one is 2 x 1 and the other 1 x 2: an equal element count is
    // not enough.
    EXPECT_DEATH(
        {
            dade_tensor * in  = kit.ids(2, { 1, 2 });
            dade_tensor * out = kit.ids(1, { 0, 0 });
            rt->process(0, in, out, nullptr);
        },
        "invalid MoE slot map tensors at layer 0");
}

TEST_F(MoeSlotMapDeathTest, FailedInstallEndsTheProcessWithItsText) {
    rodiv_test::configure_death_tests();
    make();
    // A read of 0 bytes means end of file. The replacement is made inside the statement, so it
    // stays in the child and has to be made again for the second case.
    EXPECT_DEATH(
        {
            r->files.pread_fn = [](int, void *, size_t, off_t) -> ssize_t { return 0; };
            map(0, 2, { 1, 2 });
        },
        "MoE expert install failed at layer 0: MoE expert read failed in '.*moe.gguf' at [0-9]+: eof");
    // Three tokens of two ids pass the window of 4, so the same failed read is reported by the
    // bank road with its own text.
    EXPECT_DEATH(
        {
            r->files.pread_fn = [](int, void *, size_t, off_t) -> ssize_t { return 0; };
            map(0, 2, { 1, 2, 3, 4, 5, 6 });
        },
        "MoE prefill-bank install failed at layer 0: MoE expert read failed in");
}

TEST(MoeSlotKit, EveryExpertHasItsOwnBytes) {
    // a slot filled with the wrong expert must show as a byte mismatch
    MoeKit kit;
    for (const char * name : { "blk.0.ffn_gate_exps.weight", "blk.1.ffn_down_exps.weight" }) {
        for (int a = 0; a < kit.m.n_expert; ++a) {
            for (int b = a + 1; b < kit.m.n_expert; ++b) {
                EXPECT_NE(kit.expert_bytes(name, a), kit.expert_bytes(name, b)) << name << " " << a << " " << b;
            }
        }
    }
    // The layers share banks, so the bank test can tell a stale copy of layer 0 only if the same
    // expert differs between layers.
    EXPECT_NE(kit.expert_bytes("blk.0.ffn_up_exps.weight", 3), kit.expert_bytes("blk.1.ffn_up_exps.weight", 3));
}

TEST(MoeSlotItems, AnItemWithoutADestinationIsRefused) {
    rodiv_moe_expert_span span;
    span.name = "blk.0.ffn_up_exps.weight";
    impl::binding b{ nullptr, &span };
    // The refusal is an exception, unlike the operator's malformed calls, so its text can be read
    // in this process.
    EXPECT_EQ(thrown_text([&] { impl::item_for(b, nullptr, 3, 1); }),
              "MoE copy item for 'blk.0.ffn_up_exps.weight' expert 3 has no destination");
}

} // namespace test_rodiv_moe_slot
