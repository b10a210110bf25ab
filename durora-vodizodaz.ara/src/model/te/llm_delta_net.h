// The gated delta-rule linear attention of "qwen3.5"'s linear layers.
//
// Per token: a short causal depthwise convolution over the projected
// queries, keys and values, L2-normalised queries and keys, and a recurrent
// [head_dim, head_dim] state per value head that decays by exp(g) and takes
// a rank-1 correction toward the token's value (the tensor library's
// gated_delta_net). Every call starts from a zero state and keeps none.
// Two weight layouts of the same model: native (A_log, a [K, 1, C] kernel,
// key heads repeated here, key head j serving value heads j·r .. j·r + r − 1)
// and converted (A = −exp(A_log), a [K, C] kernel, key heads shared by the
// operator itself, value head h reading key head h mod num_k_heads).
#pragma once

#include "model/common/dade_block.h"
#include "model/te/llm_config.h"

#include <vector>

namespace LLM {

class Qwen35DeltaNet : public UnaryBlock {
  public:
    explicit Qwen35DeltaNet(const LLMConfig & config);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, T, 1] -> [W, T, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int32_t head_dim;
    int32_t num_k_heads;
    int32_t num_v_heads;
    int32_t conv_dim;
    int32_t conv_kernel;
    bool    converted;

  private:
    std::vector<float> zero_state;  // uploaded as the initial state of each graph
};

} // namespace LLM
