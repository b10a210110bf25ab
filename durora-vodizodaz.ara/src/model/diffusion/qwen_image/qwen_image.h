// The Qwen Image transformer: two token streams, the patched latent with
// its reference latents behind it and the prompt encoding, each with its
// own weights, meeting in one joint attention per block under three-axis
// rotary positions.
//
// With zero_cond_t the timestep embedding has two columns, the current
// timestep's and timestep 0's; a per-token selector then gives reference
// tokens timestep 0's shifts, scales and gates while the generated image,
// the text stream and the final norm keep the current timestep's.
#pragma once

#include "model/common/dade_block.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qwen {

struct QwenImageConfig {
    int32_t              patch_size          = 2;
    int64_t              in_channels         = 64;
    int64_t              out_channels        = 16;
    int64_t              num_layers          = 60;
    int64_t              attention_head_dim  = 128;
    int64_t              num_attention_heads = 24;
    int64_t              joint_attention_dim = 3584;
    int32_t              theta               = 10000;
    std::vector<int32_t> axes_dim            = { 16, 56, 56 };
    int32_t              axes_dim_sum        = 128;
    bool                 zero_cond_t         = false;
    bool                 use_addition_t_cond = false;

    int64_t inner_dim() const { return attention_head_dim * num_attention_heads; }

    // The default record with num_layers counted from the block names under
    // prefix and zero_cond_t set by a "__index_timestep_zero__" name. Throws
    // std::runtime_error for a block index of 4096 or more.
    static QwenImageConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
};

// The sinusoidal projection of the timesteps through a timestep embedding,
// plus, when asked, a learned row for an extra integer condition.
class QwenTimestepProjEmbeddings : public DADEBlock {
  public:
    QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_addition_t_cond);
    // timesteps [N], addition_t_cond null or I32 [N] → [D, N]
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * timesteps, dade_tensor * addition_t_cond);

    int64_t embedding_dim;
    bool    use_addition_t_cond;
};

// y = norm(x) · (1 + scale) + shift, scale the first half of
// linear(SiLU(c)) and shift the second.
class AdaLayerNormContinuous : public DADEBlock {
  public:
    AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_dim, bool elementwise_affine, float eps,
                           bool bias);
    // x [E, L, N], c [K, N] → [E, L, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c);
};

class QwenImageTransformerBlock : public DADEBlock {
  public:
    QwenImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps, bool zero_cond_t);
    // img [C, L_img, N], txt [C, L_txt, N], temb [C, N] (zero_cond_t:
    // [C, 2]), modulate_index null or [L_img] → (img, txt)
    virtual std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img,
                                                            dade_tensor * txt, dade_tensor * temb, dade_tensor * pe,
                                                            dade_tensor * modulate_index);
    // Six [C, 1, N] chunks of a [6C, N] modulation, or with a selector six
    // per-token [C, L_img, 1] ones: row 0's where it is 0, row 1's where 1.
    std::vector<dade_tensor *> get_mod_params_vec(DADERunnerContext * ctx, dade_tensor * modulation,
                                                  dade_tensor * modulate_index);

    int64_t dim;
    bool    zero_cond_t;
};

class QwenImageModel : public DADEBlock {
  public:
    // An empty embedding: the model makes its own.
    QwenImageModel(QwenImageConfig config, std::shared_ptr<QwenTimestepProjEmbeddings> time_text_embed = nullptr);

    // x [W, H, C, N] or [W, H, T, C·N]; timesteps [N]; addition_t_cond
    // null or I32 [N]; context [J, L_txt, N]; pe [2, 2, d/2, L_txt + L_img];
    // refs [W_r, H_r, C, N]; modulate_index null or [L_img] → x's shape
    // with out_channels channels.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                          dade_tensor * addition_t_cond, dade_tensor * context, dade_tensor * pe,
                          const std::vector<dade_tensor *> & refs, dade_tensor * modulate_index);
    // tokens [in, L_img, N] → [p·p·out, L_img, N]
    dade_tensor * forward_orig(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * timesteps,
                               dade_tensor * addition_t_cond, dade_tensor * context, dade_tensor * pe,
                               dade_tensor * modulate_index);

    QwenImageConfig                             config;
    std::shared_ptr<QwenTimestepProjEmbeddings> time_text_embed;
};

} // namespace Qwen
