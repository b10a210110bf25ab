// LSTM graphs. A sequence projects all its frames through weight_ih in one
// product; only the recurrent product and the gate arithmetic repeat per
// step. Output rows stay in input time order for either direction.
#include "framework/modules/recurrent.h"

#include <stdexcept>
#include <vector>

#include "framework/modules/activations.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"
#include "framework/modules/primitives.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// Unrolls LSTM updates into graph nodes. The input is first projected to 4 * H columns by
// project_input(), then build_lstm_cell_from_projected_input() adds the recurrent part, splits the
// sum into gates and returns the new hidden and cell state. LSTMCellModule runs that path once for
// a batch; build_lstm_sequence() runs it per frame, feeding each step's state into the next. The
// bidirectional module calls the sequence builder twice with separate weights and states and joins
// the two results.
constexpr ModulePort kCellInputs[] = {{"input", false, false},     {"hidden", false, false},
                                      {"cell", false, false},      {"weight_ih", true, false},
                                      {"weight_hh", true, false},  {"bias_ih", true, false},
                                      {"bias_hh", true, false}};
constexpr ModulePort kCellOutputs[] = {{"hidden", false, false}, {"cell", false, false}};
// The order follows the arguments of build() and then the fields of LSTMCellWeights; the counts in
// the schemas below are written by hand and must change with these arrays.
constexpr ModulePort kSeqInputs[] = {{"input", false, false},     {"initial_hidden", false, false},
                                     {"initial_cell", false, false}, {"weight_ih", true, false},
                                     {"weight_hh", true, false},  {"bias_ih", true, false},
                                     {"bias_hh", true, false}};
constexpr ModulePort kSeqOutputs[] = {{"sequence", false, false}, {"hidden", false, false}, {"cell", false, false}};
// Thirteen ports: the input, two states per direction, and four weights and biases per direction.
constexpr ModulePort kBiInputs[] = {
    {"input", false, false},
    {"initial_forward_hidden", false, false}, {"initial_forward_cell", false, false},
    {"initial_reverse_hidden", false, false}, {"initial_reverse_cell", false, false},
    {"forward_weight_ih", true, false},       {"forward_weight_hh", true, false},
    {"forward_bias_ih", true, false},         {"forward_bias_hh", true, false},
    {"reverse_weight_ih", true, false},       {"reverse_weight_hh", true, false},
    {"reverse_bias_ih", true, false},         {"reverse_bias_hh", true, false}};
constexpr ModulePort kBiOutputs[] = {{"sequence", false, false},       {"forward_hidden", false, false},
                                     {"forward_cell", false, false},   {"reverse_hidden", false, false},
                                     {"reverse_cell", false, false}};

constexpr ModuleSchema kCellSchema{"LSTMCell", "nn.recurrent", kCellInputs, 7, kCellOutputs, 2,
                                   "Applies a single LSTM cell update over [batch, features] inputs."};
constexpr ModuleSchema kSeqSchema{"LSTMSequence", "nn.recurrent", kSeqInputs, 7, kSeqOutputs, 3,
                                  "Applies an LSTM over a full [time, features] sequence."};
constexpr ModuleSchema kBiSchema{
    "BidirectionalLSTM", "nn.recurrent", kBiInputs, 13, kBiOutputs, 5,
    "Applies forward and reverse LSTM passes over a full [time, features] sequence and concatenates outputs."};

// The four gates are stacked in the first dimension, hence 4 * H. With input_size 64 and H 128,
// weight_ih is {512, 64}, weight_hh {512, 128} and both biases {512}.
void validate_weight_shapes(int64_t input_size, int64_t H, const LSTMCellWeights & w) {
    validate_shape(w.weight_ih, TensorShape::from_dims({4 * H, input_size}), "weight_ih");
    validate_shape(w.weight_hh, TensorShape::from_dims({4 * H, H}), "weight_hh");
    validate_shape(w.bias_ih, TensorShape::from_dims({4 * H}), "bias_ih");
    validate_shape(w.bias_hh, TensorShape::from_dims({4 * H}), "bias_hh");
}

// Accepts a batch of rows or a whole sequence alike, because each row is projected independently:
// [rows, input_size] becomes [rows, 4 * H]. bias_ih is already included, so later steps must not
// add it again.
TensorValue project_input(ModuleBuildContext & ctx, const TensorValue & input, int64_t input_size, int64_t H,
                          const LSTMCellWeights & w) {
    return LinearModule({input_size, 4 * H, true, 0, false}).build(ctx, input, {w.weight_ih, w.bias_ih});
}

LSTMCellOutput build_lstm_cell_from_projected_input(ModuleBuildContext & ctx, int64_t input_size, int64_t H,
                                                    const TensorValue & projected, const TensorValue & hidden,
                                                    const TensorValue & cell, const LSTMCellWeights & w) {
    // The batch size comes from hidden, and the projected row and the cell state must agree with
    // it. The 1 only stands in when hidden is not valid, so that no dimension is read from it.
    const int64_t B = hidden.valid() ? hidden.shape.dims[0] : 1;
    validate_shape(projected, TensorShape::from_dims({B, 4 * H}), "projected_input");
    validate_shape(hidden, TensorShape::from_dims({B, H}), "hidden");
    validate_shape(cell, TensorShape::from_dims({B, H}), "cell");
    validate_weight_shapes(input_size, H, w);
    // Only this product depends on the previous step, which is why it cannot be done for all
    // frames at once as the input projection is.
    const TensorValue rec = LinearModule({H, 4 * H, true, 0, false}).build(ctx, hidden, {w.weight_hh, w.bias_hh});
    const TensorValue gates = AddModule().build(ctx, projected, rec);
    // Gate k occupies columns k * H up to (k + 1) * H. With H = 128, gate(2) starts at column 256
    // and takes 128 columns. The order i, f, g, o is fixed by the weight layout; reading it
    // differently would give wrong values without any shape error.
    auto gate = [&](int64_t k) { return SliceModule({1, k * H, H}).build(ctx, gates); };
    const TensorValue i = SigmoidModule().build(ctx, gate(0));
    const TensorValue f = SigmoidModule().build(ctx, gate(1));
    const TensorValue g = TanhModule().build(ctx, gate(2));
    const TensorValue o = SigmoidModule().build(ctx, gate(3));
    // The forget gate scales the old cell state and the input gate scales the candidate g; their
    // sum is the new cell state.
    const TensorValue c2 = AddModule().build(ctx, MulModule().build(ctx, f, cell), MulModule().build(ctx, i, g));
    // Uses the new cell state c2, not the incoming one, so it has to follow the line above.
    const TensorValue h2 = MulModule().build(ctx, o, TanhModule().build(ctx, c2));
    return {h2, c2};
}

// Handles one sequence without a batch axis: input is [T, input_size] and both initial states are
// [1, H]. The number of nodes grows with T, so a graph built for one length does not fit another.
LSTMSequenceOutput build_lstm_sequence(ModuleBuildContext & ctx, const LSTMSequenceConfig & c, const TensorValue & input,
                                       const TensorValue & h0, const TensorValue & c0, const LSTMCellWeights & w) {
    require_dade(ctx);
    const int64_t H = c.hidden_size;
    const int64_t T = input.valid() ? input.shape.dims[0] : 1;
    validate_shape(input, TensorShape::from_dims({T, c.input_size}), "input");
    validate_shape(h0, TensorShape::from_dims({1, H}), "initial_hidden");
    validate_shape(c0, TensorShape::from_dims({1, H}), "initial_cell");
    validate_weight_shapes(c.input_size, H, w);
    // Done once before the loop; every step then takes its single row out of this result.
    const TensorValue projected = project_input(ctx, input, c.input_size, H, w);
    TensorValue h = h0, cell = c0;
    std::vector<TensorValue> outputs((size_t) T);
    for (int64_t s = 0; s < T; s++) {
        // With T = 4 the reverse pass visits frames 3, 2, 1, 0, while the forward pass visits 0,
        // 1, 2, 3.
        const int64_t t = c.reverse ? T - 1 - s : s;
        const TensorValue row = SliceModule({0, t, 1}).build(ctx, projected);
        const LSTMCellOutput step = build_lstm_cell_from_projected_input(ctx, c.input_size, H, row, h, cell, w);
        h = step.hidden;
        cell = step.cell;
        // Stored by frame index and not by step number, which is what keeps the rows of a reverse
        // pass in input order.
        outputs[(size_t) t] = h;
    }
    // Joined in time order by pairs, level by level: the same rows as one
    // concatenation after the other, but every row is copied about log2 T
    // times instead of up to T times.
    const ConcatModule concat({0, false});
    // Neighbours are joined left to right, so time order holds at every level. Five rows become
    // (0,1), (2,3), 4, then (0..3), 4, then one tensor. With a single frame nothing is joined and
    // the sequence is that step's hidden state.
    while (outputs.size() > 1) {
        std::vector<TensorValue> joined;
        joined.reserve((outputs.size() + 1) / 2);
        for (size_t k = 0; k + 1 < outputs.size(); k += 2) joined.push_back(concat.build(ctx, outputs[k], outputs[k + 1]));
        // An unpaired last entry moves up without a copy and stays last, so it still follows all
        // earlier rows.
        if (outputs.size() % 2 == 1) joined.push_back(outputs.back());
        outputs.swap(joined);
    }
    // h and cell come from the last step computed. In a forward pass h equals row T - 1 of the
    // sequence, in a reverse pass row 0.
    return {outputs[0], h, cell};
}

}  // namespace

const ModuleSchema & LSTMCellModule::static_schema() { return kCellSchema; }
const ModuleSchema & LSTMSequenceModule::static_schema() { return kSeqSchema; }
const ModuleSchema & BidirectionalLSTMModule::static_schema() { return kBiSchema; }

LSTMCellModule::LSTMCellModule(LSTMCellConfig config) : config_(config) {
    if (config_.input_size < 1 || config_.hidden_size < 1) {
        throw std::runtime_error("LSTMCellConfig dimensions must be positive");
    }
}

LSTMCellOutput LSTMCellModule::build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & hidden,
                                     const TensorValue & cell, const LSTMCellWeights & weights) const {
    require_dade(ctx);
    validate_rank_between(input, 2, 2, "input");
    const int64_t B = input.shape.dims[0], H = config_.hidden_size;
    // The shared cell builder checks the states again, but here the check comes before
    // project_input() adds nodes to the graph.
    validate_shape(hidden, TensorShape::from_dims({B, H}), "hidden");
    validate_shape(cell, TensorShape::from_dims({B, H}), "cell");
    // The batch size was read from input itself, so only the feature width can fail here.
    validate_shape(input, TensorShape::from_dims({B, config_.input_size}), "input");
    validate_weight_shapes(config_.input_size, H, weights);
    const TensorValue projected = project_input(ctx, input, config_.input_size, H, weights);
    return build_lstm_cell_from_projected_input(ctx, config_.input_size, H, projected, hidden, cell, weights);
}

LSTMSequenceModule::LSTMSequenceModule(LSTMSequenceConfig config) : config_(config) {
    if (config_.input_size < 1 || config_.hidden_size < 1) {
        throw std::runtime_error("LSTMSequenceConfig dimensions must be positive");
    }
}

LSTMSequenceOutput LSTMSequenceModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                             const TensorValue & initial_hidden, const TensorValue & initial_cell,
                                             const LSTMSequenceWeights & weights) const {
    // The direction is taken from config_.reverse.
    return build_lstm_sequence(ctx, config_, input, initial_hidden, initial_cell, weights.cell);
}

BidirectionalLSTMModule::BidirectionalLSTMModule(LSTMSequenceConfig config) : config_(config) {
    if (config_.input_size < 1 || config_.hidden_size < 1) {
        throw std::runtime_error("LSTMSequenceConfig dimensions must be positive");
    }
}

// The two passes share nothing but the input, which is projected once per direction with that
// direction's own weights.
BidirectionalLSTMOutput BidirectionalLSTMModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                       const TensorValue & fh, const TensorValue & fc,
                                                       const TensorValue & rh, const TensorValue & rc,
                                                       const BidirectionalLSTMWeights & weights) const {
    // The direction is set explicitly for each pass, so config_.reverse has no effect in this
    // module.
    const LSTMSequenceOutput fw =
        build_lstm_sequence(ctx, {config_.input_size, config_.hidden_size, false}, input, fh, fc, weights.forward);
    const LSTMSequenceOutput rv =
        build_lstm_sequence(ctx, {config_.input_size, config_.hidden_size, true}, input, rh, rc, weights.reverse);
    // Joins [T, H] and [T, H] to [T, 2 * H], forward half first. Row t describes frame t in both
    // halves only because the reverse pass returns its rows in input order.
    const TensorValue sequence = ConcatModule({1, false}).build(ctx, fw.sequence, rv.sequence);
    // The final forward state has seen the sequence up to frame T - 1, the final reverse state
    // back to frame 0, so the two hidden states belong to opposite ends of the sequence.
    return {sequence, fw.hidden, fw.cell, rv.hidden, rv.cell};
}

}  // namespace engine::modules
