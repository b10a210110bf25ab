// LSTM modules on the CPU backend against a numpy LSTM written here (gates
// i, f, g, o stacked along the weight rows), for a batched cell, forward
// and reverse sequences of length 1 and 7, and the bidirectional pair;
// the returned states are checked with the sequence in one result.
#include <gtest/gtest.h>


#include "framework/modules/layout.h"
#include "framework/modules/recurrent.h"
#include "module_test_util.h"
#include "table_fn.h"

namespace test_modules_recurrent {

using namespace engine::modules;
using namespace module_test;
using audio_test::error_message;

namespace {

// seq stores each step's output at its own time index, so a reverse pass still returns rows in
// input order: with T = 7 it visits t = 6 down to 0, and the final h equals out[0] instead of
// out[6]. The slice x[t:t+1] keeps a [1, I] matrix, the form cell needs to split its columns. The
// casts to float64 keep the reference in double precision even for half-precision weights.
const char * kLstmRef = R"(
def sig(x):
    return 1 / (1 + np.exp(-x))
def cell(x, h, c, wih, whh, bih, bhh):
    H = h.shape[-1]
    z = x @ wih.T.astype(np.float64) + bih + h @ whh.T.astype(np.float64) + bhh
    i, f, g, o = sig(z[:, :H]), sig(z[:, H:2*H]), np.tanh(z[:, 2*H:3*H]), sig(z[:, 3*H:])
    c2 = f * c + i * g
    return o * np.tanh(c2), c2
def seq(x, h, c, w, reverse):
    T = x.shape[0]
    out = [None] * T
    for s in range(T):
        t = T - 1 - s if reverse else s
        h, c = cell(x[t:t+1].astype(np.float64), h, c, *w)
        out[t] = h
    return np.concatenate(out), h, c
)";

struct Lstm {
    TensorValue x, h, c;
    LSTMCellWeights w;
};

// Creation order is part of the contract: the numpy snippets call the inputs a, b, c and so on in
// the order they were made. Here x, h, c become a, b, c and the four weights d to g, so an input
// added in between would shift the letters. rows is the batch for a cell and the number of time
// steps for a sequence.
Lstm lstm_inputs(ModuleGraph & g, int64_t rows, int64_t B, int64_t I, int64_t H, dade_type wtype = DADE_TYPE_F32) {
    Lstm l;
    l.x = g.input({rows, I});
    l.h = g.input({B, H});
    l.c = g.input({B, H});
    // Braces evaluate left to right, which fixes the letters d, e, f, g. wtype reaches the two
    // matrices only; the biases keep the default type.
    l.w = {g.input({4 * H, I}, wtype), g.input({4 * H, H}, wtype), g.input({4 * H}), g.input({4 * H})};
    return l;
}

}  // namespace

TEST(AudioModulesRecurrent, CellWithBatchThree) {
    for (dade_type wt : {DADE_TYPE_F32, DADE_TYPE_F16}) {
        SCOPED_TRACE(dade_type_name(wt));
        ModuleGraph g;
        const Lstm l = lstm_inputs(g, 3, 3, 5, 4, wt);
        const LSTMCellOutput out = LSTMCellModule({5, 4}).build(g.t.build, l.x, l.h, l.c, l.w);
        EXPECT_EQ(out.hidden.shape.to_string(), "[3, 4]");
        // Joining the [3, 4] hidden and cell states gives one [6, 4] result, so a single check
        // covers both.
        const TensorValue both = ConcatModule({0, false}).build(g.t.build, out.hidden, out.cell);
        // The tolerance follows the weight type: 1e-5 for F32 and 2e-3 for F16.
        g.check(both, std::string(kLstmRef) + "h, c2 = cell(a, b, c, d, e, f, g)\nr = np.concatenate([h, c2])",
                wt == DADE_TYPE_F32 ? 1e-5 : 2e-3);
    }
}

// With zero weights and biases the sigmoid gates are all 0.5 and the tanh candidate is 0, so c2 =
// 0.5 * c + 0.5 * 0 whatever x and h hold. For c = 2 that gives c2 = 1 and hidden = 0.5 * tanh(1),
// about 0.381.
TEST(AudioModulesRecurrent, ZeroWeightsHalveTheCell) {
    ModuleGraph g;
    const int64_t H = 3;
    // One buffer of 4 * 3 * 3 = 36 zeros fits both matrices because the input size equals H here.
    std::vector<float> z4h(4 * H * H, 0.0f);
    const TensorValue x = g.input({1, H}), h = g.input({1, H}), c = g.input({1, H});
    const LSTMCellWeights w{g.input({4 * H, H}, DADE_TYPE_F32, z4h), g.input({4 * H, H}, DADE_TYPE_F32, z4h),
                            g.input({4 * H}, DADE_TYPE_F32, std::vector<float>(4 * H, 0.0f)),
                            g.input({4 * H}, DADE_TYPE_F32, std::vector<float>(4 * H, 0.0f))};
    const LSTMCellOutput out = LSTMCellModule({H, H}).build(g.t.build, x, h, c, w);
    g.check(ConcatModule({0, false}).build(g.t.build, out.hidden, out.cell),
            "c2 = 0.5 * c.astype(np.float64)\nr = np.concatenate([0.5 * np.tanh(c2), c2])");
}

TEST(AudioModulesRecurrent, SequenceForwardAndReverse) {
    // At T = 1 both directions must give the same values; only T = 7 can tell them apart.
    for (int64_t T : {1, 7}) {
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(std::to_string(T) + (reverse ? " reverse" : " forward"));
            ModuleGraph g;
            const Lstm l = lstm_inputs(g, T, 1, 6, 5);
            const LSTMSequenceOutput out =
                LSTMSequenceModule({6, 5, reverse}).build(g.t.build, l.x, l.h, l.c, {l.w});
            EXPECT_EQ(out.sequence.shape.to_string(), "[" + std::to_string(T) + ", 5]");
            const ConcatModule rows({0, false});
            // ConcatModule joins two tensors, hence the nesting. The result has T + 2 rows: the
            // sequence, then the final hidden state, then the final cell state.
            const TensorValue all = rows.build(g.t.build, rows.build(g.t.build, out.sequence, out.hidden), out.cell);
            g.check(all,
                    std::string(kLstmRef) + "s, h, c2 = seq(a, b.astype(np.float64), c.astype(np.float64), (d, e, f, g), " +
                        (reverse ? "True" : "False") + ")\nr = np.concatenate([s, h, c2])",
                    2e-5);
        }
    }
}

// The config sets reverse to true, yet the reference still runs the first weight set forward and
// the second in reverse. A module that let the flag turn the forward pass around would fail on sf,
// hf and cf.
TEST(AudioModulesRecurrent, BidirectionalIgnoresTheReverseFlag) {
    ModuleGraph g;
    const Lstm fw = lstm_inputs(g, 4, 1, 3, 2);
    // These two follow the seven forward inputs, so they are h and i in the snippet, and the
    // reverse weights are j to m. The snippet assigns to hf and not h, since h is still needed as
    // an input on its second line.
    const TensorValue rh = g.input({1, 2}), rc = g.input({1, 2});
    const LSTMCellWeights rw{g.input({8, 3}), g.input({8, 2}), g.input({8}), g.input({8})};
    const BidirectionalLSTMOutput out =
        BidirectionalLSTMModule({3, 2, true}).build(g.t.build, fw.x, fw.h, fw.c, rh, rc, {fw.w, rw});
    EXPECT_EQ(out.sequence.shape.to_string(), "[4, 4]");
    const TensorValue states = ConcatModule({1, false}).build(
        g.t.build, ConcatModule({1, false}).build(g.t.build, out.forward_hidden, out.forward_cell),
        ConcatModule({1, false}).build(g.t.build, out.reverse_hidden, out.reverse_cell));
    // The four [1, 2] states form [1, 8], folded to [2, 4] so that the width matches the [4, 4]
    // sequence and both can be stacked into [6, 4]. Row 0 holds the forward hidden and cell, row 1
    // the reverse pair.
    const TensorValue state_rows = ReshapeModule({dims({2, 4})}).build(g.t.build, states);
    g.check(ConcatModule({0, false}).build(g.t.build, out.sequence, state_rows),
            std::string(kLstmRef) +
                "sf, hf, cf = seq(a, b.astype(np.float64), c.astype(np.float64), (d, e, f, g), False)\n"
                "sr, hr, cr = seq(a, h.astype(np.float64), i.astype(np.float64), (j, k, l, m), True)\n"
                "r = np.concatenate([np.concatenate([sf, sr], 1), np.concatenate([hf, cf, hr, cr], 1).reshape(2, 4)])",
            2e-5);
}

TEST(AudioModulesRecurrent, FailuresWithExactMessages) {
    runtime_test::CpuTensors t;
    ModuleBuildContext & ctx = t.build;
    auto f32 = [&](std::initializer_list<int64_t> d) { return make_tensor(ctx, DADE_TYPE_F32, dims(d)); };
    const LSTMCellWeights w{f32({8, 3}), f32({8, 2}), f32({8}), f32({8})};
    // Only weight_ih differs from w: its dimensions are swapped, so the shape check must compare
    // order and not just the element count of 24.
    const LSTMCellWeights wt{f32({3, 8}), f32({8, 2}), f32({8}), f32({8})};
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    // Where a case has a single wrong argument, the message must name it. cell_hidden_before_input
    // has two, a 4-wide input and a one-row hidden state, and so fixes the order of the checks;
    // its expected [3, 2] takes the batch from the input. The bidirectional constructor reports
    // under the LSTMSequenceConfig name.
    const Case cases[] = {
        {"cell_ctor", [&] { LSTMCellModule({0, 2}); }, "LSTMCellConfig dimensions must be positive"},
        {"seq_ctor", [&] { LSTMSequenceModule({3, 0, false}); }, "LSTMSequenceConfig dimensions must be positive"},
        {"bi_ctor", [&] { BidirectionalLSTMModule({0, 2, false}); }, "LSTMSequenceConfig dimensions must be positive"},
        {"cell_hidden_before_input",
         [&] { LSTMCellModule({3, 2}).build(ctx, f32({3, 4}), f32({1, 2}), f32({3, 2}), w); },
         "hidden shape mismatch: expected [3, 2], got [1, 2]"},
        {"cell_input", [&] { LSTMCellModule({3, 2}).build(ctx, f32({3, 4}), f32({3, 2}), f32({3, 2}), w); },
         "input shape mismatch: expected [3, 3], got [3, 4]"},
        {"cell_weight_ih", [&] { LSTMCellModule({3, 2}).build(ctx, f32({3, 3}), f32({3, 2}), f32({3, 2}), wt); },
         "weight_ih shape mismatch: expected [8, 3], got [3, 8]"},
        {"seq_initial_hidden",
         [&] { LSTMSequenceModule({3, 2, false}).build(ctx, f32({5, 3}), f32({2, 2}), f32({1, 2}), {w}); },
         "initial_hidden shape mismatch: expected [1, 2], got [2, 2]"},
        {"seq_initial_cell",
         [&] { LSTMSequenceModule({3, 2, false}).build(ctx, f32({5, 3}), f32({1, 2}), f32({1, 3}), {w}); },
         "initial_cell shape mismatch: expected [1, 2], got [1, 3]"},
        {"seq_bias_hh",
         [&] {
             LSTMSequenceModule({3, 2, false}).build(ctx, f32({5, 3}), f32({1, 2}), f32({1, 2}),
                                                     {{f32({8, 3}), f32({8, 2}), f32({8}), f32({4})}});
         },
         "bias_hh shape mismatch: expected [8], got [4]"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
    const ModuleSchema & bi = BidirectionalLSTMModule::static_schema();
    // The 13 inputs are the sequence, two states per direction and four weights per direction: 1 +
    // 4 + 8. The 5 outputs are the sequence and four final states. Indexes 12 and 4 below are the
    // last ports, so they move with these counts.
    EXPECT_EQ(bi.input_count, 13u);
    EXPECT_EQ(bi.output_count, 5u);
    EXPECT_STREQ(bi.inputs[12].name, "reverse_bias_hh");
    EXPECT_STREQ(bi.outputs[4].name, "reverse_cell");
    EXPECT_STREQ(LSTMSequenceModule::static_schema().outputs[0].name, "sequence");
    EXPECT_STREQ(LSTMCellModule::static_schema().description,
                 "Applies a single LSTM cell update over [batch, features] inputs.");
}

}  // namespace test_modules_recurrent
