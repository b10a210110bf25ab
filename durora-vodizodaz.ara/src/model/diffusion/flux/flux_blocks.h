// The Flux family's double-stream blocks (text and image keep their own
// weights but attend jointly, text first) and single-stream blocks (one
// fused projection over the joint sequence).
//
// Each block takes its modulation from one of three sources chosen at
// construction: its own Modulation children on the conditioning vector,
// records the model computed once for all blocks (shared), or fixed rows of
// the distilled tensor of a Chroma model (pruned). The video transformers
// reuse both classes, so their switches and tensor names are a contract.
// Every caller runs batch 1: a gate [hidden, N] multiplies the token rows
// directly.
#pragma once

#include "model/diffusion/flux/flux_layers.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Flux {

// The distilled rows are fixed by the Chroma weights, whatever the block
// counts: single block i uses 3i..3i+2, double block i's image stream
// 114 + 6i.., its text stream 228 + 6i...
inline constexpr int64_t kDistilledImageBase = 3 * 38;
inline constexpr int64_t kDistilledTextBase  = 3 * 38 + 6 * 19;

// hidden * ratio in single precision, truncated.
inline int64_t mlp_hidden_size(int64_t hidden, float ratio) {
    return int64_t(float(hidden) * ratio);
}

class DoubleStreamBlock : public DADEBlock {
  public:
    DoubleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, bool qkv_bias,
                      bool prune_mod, bool share_modulation, bool mlp_proj_bias, bool use_yak_mlp,
                      bool use_mlp_silu_act);

    // img [hidden, L_img, N], txt [hidden, L_txt, N]; vec the conditioning
    // vector (own modulation) or the distilled tensor (pruned); an empty
    // list makes the block derive that stream's records. Returns (img, txt).
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt,
                                                    dade_tensor * vec, dade_tensor * pe, dade_tensor * mask,
                                                    std::vector<ModulationOut> img_mods,
                                                    std::vector<ModulationOut> txt_mods);
    std::vector<ModulationOut> get_distil_img_mod(DADERunnerContext * ctx, dade_tensor * vec);
    std::vector<ModulationOut> get_distil_txt_mod(DADERunnerContext * ctx, dade_tensor * vec);

    bool prune_mod;
    int  idx;
};

class SingleStreamBlock : public DADEBlock {
  public:
    SingleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, float qk_scale,
                      bool prune_mod, bool share_modulation, bool mlp_proj_bias, bool use_yak_mlp,
                      bool use_mlp_silu_act);

    // x [hidden, L, N], the joint sequence as the caller laid it out.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * vec, dade_tensor * pe,
                          dade_tensor * mask, std::vector<ModulationOut> mods);

    int64_t num_heads;
    int64_t hidden_size;
    int64_t mlp_hidden_dim;
    bool    prune_mod;
    int     idx;
    bool    use_yak_mlp;
    bool    use_mlp_silu_act;
    int64_t mlp_mult_factor;
};

} // namespace Flux
