// The graph result and the reuse rules: each rule of allow_reuse changed
// alone turns a reusable pair of parameters into a rebuild; inputs that keep
// the default can_reuse block reuse; reset keeps its metadata buffer unless
// its size changes; set_outputs refuses capture bits it cannot honour.
#include "rodiv-graph.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <functional>

namespace test_rodiv_graph_result {

using rodiv_test::BatchBuilder;

namespace {

// A validated allocator together with the vocabulary it points at.
struct Alloc {
    // Declared before balloc, so it is built first and destroyed last; balloc keeps pointing at it
    // once init has run.
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc;

    explicit Alloc(const BatchBuilder & bb, bool mixed = true) : balloc(uint32_t(bb.b.n_pos_per_embd), mixed) {
        // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a
        // constructor cannot do, so a failed init is reported and the test goes on.
        EXPECT_TRUE(balloc.init(bb.b, vocab, false));
    }
};

// The allocator dies on return, so the micro-batch has to live on the data block it owns. Each
// call starts from a new allocator, so two calls with the same builder can match only by content.
// The limit of 64 is far above the two or three tokens used here, which leaves everything in one
// micro-batch.
rodiv_ubatch ubatch_of(const BatchBuilder & bb, bool equal = false) {
    Alloc a(bb);
    return equal ? a.balloc.split_equal(64, false, 0) : a.balloc.split_simple(64);
}

// Two tokens of sequence 0, one output.
BatchBuilder two_tokens() {
    BatchBuilder bb;
    bb.tok(1, 0).tok(2, 1, {0}, true);
    return bb;
}

// The output count is stated by hand, not derived from ub; the default of 1 fits builders that
// flag one token. All other fields keep their defaults, so two results differ only in what was
// passed here.
llm_graph_params params_for(const rodiv_ubatch & ub, uint32_t n_outputs = 1) {
    llm_graph_params p;
    p.ubatch    = ub;
    p.n_outputs = n_outputs;
    return p;
}

int g_model;  // stands for a model; only its address is compared
rodiv_adapter_loras g_loras;
rodiv_sampler       g_smpl_a, g_smpl_b;

// One row of the table: change edits a copy of the base parameters in place, and name is printed
// on failure to tell which row broke.
struct ReuseRule {
    const char *                          name;
    std::function<void(llm_graph_params &)> change;
};

TEST(AllowReuse, EachRuleChangedAloneFlipsTheAnswer) {
    const BatchBuilder bb = two_tokens();
    const llm_graph_params base = params_for(ubatch_of(bb));
    // Must hold before the table runs: if an equal pair were already refused, every EXPECT_FALSE
    // below would pass without testing its rule.
    ASSERT_TRUE(base.allow_reuse(params_for(ubatch_of(bb))));

    const std::vector<ReuseRule> rules = {
        {"1_n_tokens", [](llm_graph_params & p) {
             BatchBuilder b;
             // Three tokens instead of two but still one output, so n_outputs stays right at 1 and
             // the token count is what differs.
             b.tok(1, 0).tok(2, 1).tok(3, 2, {0}, true);
             p.ubatch = ubatch_of(b);
         }},
        {"1_equal_seqs", [&](llm_graph_params & p) { p.ubatch = ubatch_of(bb, true); }},
        {"2_kind_array", [](llm_graph_params & p) {
             BatchBuilder b;
             // Still two entries and one output as in the base, but the second is an embedding row
             // instead of a token.
             b.tok(1, 0).emb(0.f, 1, {0}, true);
             p.ubatch = ubatch_of(b);
         }},
        {"3_tokens_then_rows", [](llm_graph_params & p) {
             BatchBuilder b;
             b.emb(0.f, 0).emb(1.f, 1, {0}, true);
             p.ubatch = ubatch_of(b);
         }},
        {"4_state_embedding", [](llm_graph_params & p) {
             BatchBuilder b;
             b.tok(1, 0).tok(2, 1, {0}, true);
             b.b.n_embd_state = 2;
             // Two values for each of the two tokens; ids, positions and the output flag stay as
             // in the base, leaving the state as the difference.
             b.b.state_values = {1, 2, 3, 4};
             for (auto & t : b.b.tokens) {
                 t.has_state = true;
             }
             p.ubatch = ubatch_of(b);
         }},
        {"6_n_outputs", [](llm_graph_params & p) { p.n_outputs = 0; }},
        {"7_sampler_object", [](llm_graph_params & p) { p.samplers[0] = &g_smpl_b; }},
        {"9_causal_attn", [](llm_graph_params & p) { p.cparams.causal_attn = false; }},
        {"9_embeddings", [](llm_graph_params & p) { p.cparams.embeddings = true; }},
        {"9_nextn_offset", [](llm_graph_params & p) { p.cparams.nextn_layer_offset = 1; }},
        {"10_layer_inp_dev", [](llm_graph_params & p) { p.layer_inp_dev = (dade_tensor *) &g_model; }},
        {"10_h_nextn_src", [](llm_graph_params & p) { p.h_nextn_src = (dade_tensor *) &g_model; }},
        {"11_model", [](llm_graph_params & p) { p.model = (const rodiv_model *) &g_model; }},
        {"11_graph_type", [](llm_graph_params & p) { p.gtype = LLM_GRAPH_TYPE_DECODER; }},
        {"11_loras", [](llm_graph_params & p) { p.loras = &g_loras; }},
        {"12_moe_slots", [](llm_graph_params & p) { p.moe_slots = (rodiv_moe_slot_runtime *) &g_model; }},
    };
    for (const auto & r : rules) {
        // A fresh copy for each row, so changes do not pile up and a refusal can come only from
        // this row's rule.
        llm_graph_params other = base;
        r.change(other);
        EXPECT_FALSE(base.allow_reuse(other)) << r.name;
    }

    // the scheduler, memory context and callback are not compared
    llm_graph_params other = base;
    // All three are changed together, so one true answer shows that none of them counts.
    other.sched = (dade_backend_sched_t) &g_model;
    other.mctx  = (const rodiv_memory_context_i *) &g_model;
    other.cb    = [](const rodiv_ubatch &, dade_tensor *, const char *, int) {};
    EXPECT_TRUE(base.allow_reuse(other));
}

TEST(AllowReuse, EqualSplitsCompareTheirSequences) {
    BatchBuilder s0, s1, s01;
    s0.tok(1, 0, {0}).tok(2, 1, {0}, true);
    s1.tok(1, 0, {1}).tok(2, 1, {1}, true);
    const llm_graph_params a = params_for(ubatch_of(s0, true));
    EXPECT_TRUE(a.allow_reuse(params_for(ubatch_of(s0, true))));
    // Tokens, positions and output match those of s0; only the sequence id differs, 0 against 1.
    EXPECT_FALSE(a.allow_reuse(params_for(ubatch_of(s1, true))));
    // a copy that no longer owns its data block is not trusted
    llm_graph_params orphan = a;
    orphan.ubatch.data.reset();
    // The rest of orphan still equals a, which was accepted against the same builder above, so the
    // refusal comes from the dropped data block.
    EXPECT_FALSE(orphan.allow_reuse(params_for(ubatch_of(s0, true))));
}

TEST(AllowReuse, SamplerRowsMustMatch) {
    BatchBuilder out_first;
    out_first.tok(1, 0, {0}, true).tok(2, 1, {0});
    llm_graph_params a = params_for(ubatch_of(two_tokens()));
    llm_graph_params b = params_for(ubatch_of(out_first));
    EXPECT_TRUE(a.allow_reuse(b));  // without samplers only the count matters
    a.samplers[0] = &g_smpl_a;
    b.samplers[0] = &g_smpl_a;
    // Both sides now hold the same sampler object, so what differs is the output row: the second
    // token in a, the first in b.
    EXPECT_FALSE(a.allow_reuse(b));
    b.ubatch = ubatch_of(two_tokens());
    EXPECT_TRUE(a.allow_reuse(b));
}

TEST(AllowReuse, MixedMicroBatchesShareAGraph) {
    BatchBuilder m1, m2;
    // Each batch has one token and one embedding row, in opposite order and with different values.
    // Unlike the token-only base against a mixed batch in the rule table, this pair stays
    // reusable.
    m1.tok(1, 0).emb(0.f, 1, {0}, true);
    m2.emb(5.f, 0).tok(3, 1, {0}, true);
    EXPECT_TRUE(params_for(ubatch_of(m1)).allow_reuse(params_for(ubatch_of(m2))));
}

// An input that answers with a fixed value and counts the questions.
struct FixedInput : llm_graph_input_i {
    bool  answer;
    // Points at the test's own counter, because the input itself is handed over to the result; it
    // must stay valid for as long as can_reuse may be called.
    int * asked;
    FixedInput(bool answer, int * asked) : answer(answer), asked(asked) {}
    void set_input(const rodiv_ubatch *) override {}
    bool can_reuse(const llm_graph_params &) override {
        ++*asked;
        return answer;
    }
};

// Leaves can_reuse alone, so the base class gives the answer.
struct DefaultInput : llm_graph_input_i {
    void set_input(const rodiv_ubatch *) override {}
};

TEST(GraphResult, InputsDecideAfterTheParameters) {
    const BatchBuilder     bb = two_tokens();
    const llm_graph_params p  = params_for(ubatch_of(bb));

    llm_graph_result res(64);
    int              asked = 0;
    res.set_params(p);
    res.add_input(std::make_unique<FixedInput>(true, &asked));
    EXPECT_TRUE(res.can_reuse(p));

    // a "no" does not stop the questions: every input sees the parameters
    res.add_input(std::make_unique<FixedInput>(false, &asked));
    res.add_input(std::make_unique<FixedInput>(true, &asked));
    // The earlier call already counted one question. From zero, the answers yes, no, yes must give
    // 3; stopping at the first refusal would give 2.
    asked = 0;
    EXPECT_FALSE(res.can_reuse(p));
    EXPECT_EQ(asked, 3);

    // A new result is needed: res already holds an input that refuses, which would hide the
    // default answer.
    llm_graph_result res2(64);
    res2.set_params(p);
    res2.add_input(std::make_unique<DefaultInput>());
    EXPECT_FALSE(res2.can_reuse(p));
}

TEST(GraphResult, ResetEmptiesAndKeepsTheBufferOfTheSameSize) {
    const llm_graph_params p = params_for(ubatch_of(two_tokens()));
    llm_graph_result       res(64);
    const void *           buf0  = res.get_meta_buf();
    const size_t           size0 = res.get_meta_size();
    res.set_params(p);
    res.t_logits = (dade_tensor *) &g_model;
    res.set_hdmd_input(nullptr, nullptr, (dade_tensor *) &g_model);
    int asked = 0;
    res.add_input(std::make_unique<FixedInput>(true, &asked));
    // Shows that reuse worked just before the reset, so the refusal afterwards is the reset's
    // doing.
    ASSERT_TRUE(res.can_reuse(p));

    res.reset();
    EXPECT_EQ(res.get_meta_buf(), buf0);
    EXPECT_EQ(res.t_logits, nullptr);
    EXPECT_TRUE(res.inputs.empty());
    EXPECT_EQ(res.t_layer_inp.size(), 513u);
    EXPECT_EQ(res.get_hdmd_input(nullptr, nullptr), nullptr);
    // No input is left to refuse, so this answer comes from the stored parameters no longer
    // matching p.
    EXPECT_FALSE(res.can_reuse(p));

    // The new capacity is followed by a reset before the size is read, since it is reset that
    // replaces the buffer.
    res.set_max_nodes(128);
    res.reset();
    EXPECT_GT(res.get_meta_size(), size0);
    // room for the new capacity: 128 nodes fit in the graph
    dade_tensor * x = dade_new_tensor_1d(res.get_ctx(), DADE_TYPE_F32, 4);
    // Each add yields one node and the starting tensor is a leaf, so the graph ends with exactly
    // 100 nodes: more than the old capacity of 64, less than the new 128.
    for (int i = 0; i < 100; ++i) {
        x = dade_add(res.get_ctx(), x, x);
    }
    dade_build_forward_expand(res.get_gf(), x);
    EXPECT_EQ(dade_graph_n_nodes(res.get_gf()), 100);
}

TEST(GraphResult, HadamardInputs) {
    llm_graph_result res(16);
    int              a, r, v1, v2;
    EXPECT_EQ(res.get_hdmd_input((dade_tensor *) &a, (dade_tensor *) &r), nullptr);
    res.set_hdmd_input((dade_tensor *) &a, (dade_tensor *) &r, (dade_tensor *) &v1);
    // A second value for the same pair replaces the first. The pair is ordered, so asking with the
    // two swapped finds nothing.
    res.set_hdmd_input((dade_tensor *) &a, (dade_tensor *) &r, (dade_tensor *) &v2);
    EXPECT_EQ(res.get_hdmd_input((dade_tensor *) &a, (dade_tensor *) &r), (dade_tensor *) &v2);
    EXPECT_EQ(res.get_hdmd_input((dade_tensor *) &r, (dade_tensor *) &a), nullptr);
}

TEST(GraphResult, SetOutputsMarksCapturedLayers) {
    llm_graph_result res(16);
    dade_tensor *    logits = dade_new_tensor_1d(res.get_ctx(), DADE_TYPE_F32, 4);
    dade_tensor *    l1     = dade_new_tensor_1d(res.get_ctx(), DADE_TYPE_F32, 4);
    dade_tensor *    l0     = dade_new_tensor_1d(res.get_ctx(), DADE_TYPE_F32, 4);
    res.t_logits            = logits;
    res.t_layer_inp[0]      = l0;
    res.t_layer_inp[1]      = l1;
    llm_graph_params p;
    // Indexed by layer: only layer 1 is requested, so l0 stays unmarked although its slot is
    // filled.
    p.cparams.embd_layer_inp_flags = {false, true, false};
    res.set_outputs(p);
    EXPECT_TRUE(logits->flags & DADE_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(l1->flags & DADE_TENSOR_FLAG_OUTPUT);
    EXPECT_FALSE(l0->flags & DADE_TENSOR_FLAG_OUTPUT);

    // sent to the device buffer instead: nothing is checked or marked
    llm_graph_result res2(16);
    p.cparams.embd_layer_inp_dev = true;
    // The bit for layer 1 is still set and res2 has no tensor there, which would abort if the bits
    // were checked; returning at all is the test.
    res2.set_outputs(p);
}

TEST(GraphResultDeath, CaptureBitWithoutTensor) {
    rodiv_test::configure_death_tests();
    llm_graph_result res(16);
    llm_graph_params p;
    p.cparams.embd_layer_inp_flags = {false, true};
    EXPECT_DEATH(res.set_outputs(p),
                 rodiv_test::re_literal("DADE_ASSERT(t_layer_inp[il] != nullptr && \"layer input tensor is null\")"));
}

TEST(GraphResultDeath, CaptureBitPastTheSlots) {
    rodiv_test::configure_death_tests();
    llm_graph_result res(16);
    llm_graph_params p;
    p.cparams.embd_layer_inp_flags.assign(600, false);
    // The slots run from 0 to 512, as the size of 513 after a reset shows, so bit 520 has none.
    // The flag vector is made 600 long so that this index exists.
    p.cparams.embd_layer_inp_flags[520] = true;
    EXPECT_DEATH(res.set_outputs(p), rodiv_test::re_literal("capture bit past the layer-input slots"));
}

TEST(GraphResult, DebugLines) {
    // Set only while the result is constructed. The lines still appear after unsetenv, so the
    // level is taken at construction, and later tests do not inherit it.
    setenv("RODIV_GRAPH_RESULT_DEBUG", "2", 1);
    llm_graph_result res(16);
    unsetenv("RODIV_GRAPH_RESULT_DEBUG");
    const llm_graph_params p = params_for(ubatch_of(two_tokens()));
    res.set_params(p);
    int asked = 0;
    res.add_input(std::make_unique<FixedInput>(false, &asked));
    // Opened after the setup and before the call, because the whole captured debug text is
    // compared and must hold just the lines of can_reuse.
    rodiv_test::RodivLogCapture log;
    EXPECT_FALSE(res.can_reuse(p));
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_DEBUG), "can_reuse: checking compatibility of 1 inputs:\n"
                                              "placeholder: can_reuse = 0\n"
                                              "can_reuse: can reuse graph = 0\n");
}

}  // namespace

}  // namespace test_rodiv_graph_result
