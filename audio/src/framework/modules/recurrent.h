// Long short-term memory as tensor-library graphs built from the linear,
// element-wise, slice and activation modules: one cell update, a sequence
// unrolled step by step, and a bidirectional pair. Gates are stacked
// i, f, g, o along the first weight dimension.
#pragma once

#include <cstdint>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

// Defines what callers pass to and get from the LSTM modules. Sizes are fixed at construction,
// while weights and states are arguments of build(), so one module can be used with several weight
// sets and keeps no state between calls. To continue a recurrence, the caller hands the returned
// hidden and cell values to the next call. The cell works on [batch, features], the sequence
// modules on a single [time, features] input with [1, hidden_size] states.
struct LSTMCellConfig { int64_t input_size = 0; int64_t hidden_size = 0; };
// reverse selects the frame order in LSTMSequenceModule; the bidirectional module runs both orders
// whatever it says.
struct LSTMSequenceConfig { int64_t input_size = 0; int64_t hidden_size = 0; bool reverse = false; };

// Both biases are required and are added separately, bias_ih with the input projection and bias_hh
// with the recurrent one.
struct LSTMCellWeights {
    TensorValue weight_ih;
    TensorValue weight_hh;
    TensorValue bias_ih;
    TensorValue bias_hh;
};
struct LSTMSequenceWeights { LSTMCellWeights cell; };
struct BidirectionalLSTMWeights { LSTMCellWeights forward; LSTMCellWeights reverse; };

struct LSTMCellOutput { TensorValue hidden; TensorValue cell; };
// sequence holds the hidden state of every frame, [time, hidden_size]; hidden and cell are the [1,
// hidden_size] states after the last step computed.
struct LSTMSequenceOutput { TensorValue sequence; TensorValue hidden; TensorValue cell; };
// sequence is [time, 2 * hidden_size] with the forward half first; the final states stay separate
// per direction.
struct BidirectionalLSTMOutput {
    TensorValue sequence;
    TensorValue forward_hidden;
    TensorValue forward_cell;
    TensorValue reverse_hidden;
    TensorValue reverse_cell;
};

// The constructor throws when a size is below 1.
class LSTMCellModule {
public:
    explicit LSTMCellModule(LSTMCellConfig config);
    const LSTMCellConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    LSTMCellOutput build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & hidden,
                         const TensorValue & cell, const LSTMCellWeights & weights) const;

private:
    LSTMCellConfig config_;
};

class LSTMSequenceModule {
public:
    explicit LSTMSequenceModule(LSTMSequenceConfig config);
    const LSTMSequenceConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    LSTMSequenceOutput build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & initial_hidden,
                             const TensorValue & initial_cell, const LSTMSequenceWeights & weights) const;

private:
    LSTMSequenceConfig config_;
};

class BidirectionalLSTMModule {
public:
    explicit BidirectionalLSTMModule(LSTMSequenceConfig config);
    const LSTMSequenceConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    BidirectionalLSTMOutput build(ModuleBuildContext & ctx, const TensorValue & input,
                                  const TensorValue & initial_forward_hidden, const TensorValue & initial_forward_cell,
                                  const TensorValue & initial_reverse_hidden, const TensorValue & initial_reverse_cell,
                                  const BidirectionalLSTMWeights & weights) const;

private:
    LSTMSequenceConfig config_;
};

}  // namespace engine::modules
