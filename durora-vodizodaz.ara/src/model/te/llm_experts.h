// The routed expert feed-forwards of the language-model text encoder.
//
// Both route every token to a fixed number of experts by a router score and
// multiply only those experts (indexed products): "gpt_oss_20b" softmaxes
// the chosen logits among themselves and runs a clamped SwiGLU with biases;
// "llada2_moe" and "bailing_moe" choose by sigmoid score plus a bias inside
// the best groups of experts, weight by the renormalised sigmoid scores and
// add always-on shared experts ("bailing_moe" routes image tokens through a
// router of their own). Expert weights keep the element type the weight
// file stores them in, unless their rows do not fit that type's blocks.
//
// Counts that would end the process inside a forward (no experts, more
// chosen than there are, groups that do not divide the experts) refuse the
// layer at construction (LLMConfigError); a stored expert tensor of the
// wrong size refuses it when its parameters are created (BlockLoadError).
#pragma once

#include "model/common/dade_block.h"
#include "model/te/llm_config.h"

#include <string>

namespace LLM {

// The element type an expert tensor is created in: the stored one, float
// when absent or when row_width is not a multiple of its block size.
dade_type expert_storage_type(const TensorStorageMap & storage_map, const std::string & name, int64_t row_width);

class GPTOSSMLP : public DADEBlock {
  public:
    explicit GPTOSSMLP(const LLMConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [H, T, B] -> [H, T, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t hidden_size;
    int64_t intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool    fused_gate_up = false;
};

class LLaDA2MoEMLP : public DADEBlock {
  public:
    explicit LLaDA2MoEMLP(const LLMConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [H, T, B] -> [H, T, B]; image_mask one value per token (1 image, 0
    // text), read only by "bailing_moe", which needs it.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * image_mask);
    // scores [E, N] -> [E, N]: 0 for the experts of the kept groups (those
    // whose top-2 sum reaches the topk_group-th largest), -1e30 elsewhere.
    dade_tensor * group_limited_mask(DADERunnerContext * ctx, dade_tensor * scores, int64_t n_tokens);

    int64_t hidden_size;
    int64_t moe_intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    int64_t n_group;
    int64_t topk_group;
    float   routed_scaling_factor;
    bool    has_image_gate;
    bool    fused_gate_up = false;

  private:
    // Creates [in_dim, out_dim, E], or [in_dim, out_dim * E] when stored so.
    dade_tensor * expert_tensor(dade_context * ctx, const TensorStorageMap & storage_map, const std::string & name,
                                int64_t in_dim, int64_t out_dim, dade_type type);
    // A stored two-dimensional expert tensor as [in_dim, out_dim, E].
    dade_tensor * experts_3d(dade_context * ctx, dade_tensor * w);
};

} // namespace LLM
