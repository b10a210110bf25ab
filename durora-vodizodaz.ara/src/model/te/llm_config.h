// The configuration of a language-model text encoder, detected from its
// weights.
//
// No configuration file is read: detection starts from the architecture's
// preset and takes every size it can from the names and shapes of the
// stored tensors, so that full models, truncated ones, converted
// checkpoints and a stage holding only a range of layers go through one
// path. The same call decides whether the vision tower can be used and
// records which part of the model a stage holds.
//
// Weights that cannot describe a model (a layer or block number above 4095,
// a head count that does not divide the projection it comes from) and a
// stage description that breaks one of its conditions are refused with an
// LLMConfigError naming the tensor or quoting the condition, so that the
// load request fails and the worker goes on. Missing or mismatched vision
// weights never fail: they turn vision off with a log line.
#pragma once

#include "model_io/tensor_storage.h"

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace LLM {

enum class LLMArch : int32_t {
    QWEN2_5_VL       = 0,
    QWEN3            = 1,
    QWEN3_VL         = 2,
    QWEN3_5          = 3,
    MISTRAL_SMALL3_2 = 4,
    MINISTRAL3_3B    = 5,
    GEMMA3_12B       = 6,
    GEMMA2_2B        = 7,
    GEMMA4_12B       = 8,
    GPT_OSS_20B      = 9,
    LLADA2_MOE       = 10,
    BAILING_MOE      = 11,
    QWEN2            = 12,
    ARCH_COUNT
};

// The architectures' names, by value.
extern const char * const llm_arch_to_str[int(LLMArch::ARCH_COUNT)];
// The architecture of that name; false when there is none.
bool llm_arch_from_str(const std::string & name, LLMArch & arch);

enum class MLPActivation : int32_t {
    SILU = 0,
    GELU = 1,  // the Gemma families
};

enum class LLMVisionArch : int32_t {
    QWEN2_5_VL = 0,
    QWEN3_VL   = 1,
};

// The weights describe no model this encoder can build, or the stage
// description breaks a condition; the message is a full sentence.
class LLMConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Layer and block numbers in weight names above this are refused.
inline constexpr int64_t kMaxLayerIndex = 4095;

struct LLMVisionConfig {
    LLMVisionArch    arch                    = LLMVisionArch::QWEN2_5_VL;
    int32_t          num_layers              = 32;
    int64_t          hidden_size             = 1280;
    int64_t          intermediate_size       = 3420;
    int32_t          num_heads               = 16;
    int64_t          in_channels             = 3;
    int64_t          out_hidden_size         = 3584;
    int32_t          temporal_patch_size     = 2;
    int32_t          patch_size              = 14;
    int32_t          spatial_merge_size      = 2;
    int32_t          window_size             = 112;
    int32_t          num_position_embeddings = 0;
    std::set<int>    fullatt_block_indexes   = { 7, 15, 23, 31 };
    std::vector<int> deepstack_visual_indexes;
    bool             split_patch_embed = false;
};

// The part of a model one instance holds; given by the caller.
struct LLMStageSpec {
    bool    enabled     = false;
    int64_t num_layers  = 0;
    int64_t layer_begin = 0;
    int64_t layer_end   = 0;
    bool    owns_embed  = false;
    bool    owns_vision = false;
    bool    owns_norm   = false;
    bool    owns_context = false;
};

struct LLMConfig {
    LLMArch            arch                    = LLMArch::QWEN2_5_VL;
    int64_t            num_layers              = 28;
    int64_t            hidden_size             = 3584;
    int64_t            intermediate_size       = 18944;
    int32_t            num_heads               = 28;
    int32_t            num_kv_heads            = 4;
    int32_t            head_dim                = 128;
    bool               qkv_bias                = true;
    bool               o_proj_bias             = false;
    bool               qk_norm                 = false;
    bool               final_norm              = true;
    bool               norm_add_one            = false;
    bool               linear_attn_converted   = false;
    bool               embed_scale             = false;
    int64_t            vocab_size              = 152064;
    int64_t            max_position_embeddings = 128000;
    float              rms_norm_eps            = 1e-6f;
    MLPActivation      mlp_activation          = MLPActivation::SILU;
    std::vector<float> rope_thetas             = { 1000000.0f };
    std::vector<float> rope_scales             = { 1.0f };
    std::vector<int>   sliding_windows;
    int64_t            num_experts             = 0;
    int64_t            num_experts_per_tok     = 0;
    bool               fused_qkv               = false;
    bool               bidirectional           = false;
    float              partial_rotary_factor   = 1.0f;
    int32_t            linear_head_dim         = 128;
    int32_t            linear_num_key_heads    = 16;
    int32_t            linear_num_value_heads  = 32;
    int32_t            linear_conv_kernel      = 4;
    std::set<int>      linear_attn_layers;
    int64_t            moe_intermediate_size   = 0;
    int64_t            num_shared_experts      = 0;
    int64_t            first_dense_layers      = 0;
    int64_t            num_expert_groups       = 0;
    int64_t            topk_expert_groups      = 0;
    float              routed_scaling_factor   = 1.0f;
    LLMVisionConfig    vision;
    bool               has_vision_weights      = false;
    bool               vision_separate_qkv     = false;
    int32_t            global_head_dim         = 0;
    int32_t            global_num_kv_heads     = 0;
    float              global_partial_rotary_factor = 1.0f;
    bool               k_eq_v                  = false;
    bool               v_norm                  = false;
    bool               use_layer_scalar        = false;
    bool               unit_attention_scale    = false;
    LLMStageSpec       stage;

    LLMConfig() = default;

    // Applies the architecture's preset to a default configuration.
    static LLMConfig preset(LLMArch arch);

    // The configuration of the encoder whose tensors begin with prefix
    // (walked in the map's order). enable_vision comes in as the caller's
    // wish and goes out as whether the tower can be used. Throws
    // LLMConfigError for weights that describe no buildable model and for a
    // stage description that breaks one of its conditions.
    static LLMConfig detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix, LLMArch arch,
                                         bool & enable_vision, const LLMStageSpec & stage);
};

} // namespace LLM
