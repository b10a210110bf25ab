// Flux::Flux, the transformer of the Flux family, whole or one stage's
// block range.
//
// The constructor creates exactly the children its configuration and stage
// call for, under the full model's names (block indices are absolute), so a
// stage reads the same weight names as the whole model. Three passes add to
// the graph only what the instance holds:
//   forward_stage_pipeline  latent -> patch tokens (condition channels and
//                           reference latents appended) -> forward_stage ->
//                           the output cut back to the latent's size;
//   forward_stage           input projections, conditioning vector and
//                           modulation -> forward_blocks;
//   forward_blocks          the block ranges, skip layers, PuLID injections,
//                           graph-cut marks and the final layer.
// A stage without the embedders starts from a FluxStageIO unpacked from the
// hop; one without the head ends with a record the runner packs into the
// next hop. Every caller runs batch 1.
#pragma once

#include "model/diffusion/flux/flux_blocks.h"
#include "model/diffusion/flux/flux_chroma.h"
#include "model/diffusion/flux/flux_config.h"
#include "model/diffusion/flux/flux_layers.h"
#include "model/diffusion/flux/pulid.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Flux {

// Graph tensors that carry a model's state through a stage; any may be
// null.
struct FluxStageIO {
    dade_tensor * img         = nullptr;  // [hidden, n_img, 1] (raw patch tokens before img_in)
    dade_tensor * txt         = nullptr;  // [hidden, n_txt, 1] (the context before txt_in)
    dade_tensor * txt_img     = nullptr;  // [hidden, n_txt + n_img, 1], text first
    dade_tensor * vec         = nullptr;  // [hidden, 1]
    dade_tensor * ds_img_mods = nullptr;  // [hidden, 1, 6]
    dade_tensor * ds_txt_mods = nullptr;  // [hidden, 1, 6]
    dade_tensor * ss_mods     = nullptr;  // [hidden, 1, 3]
    dade_tensor * out         = nullptr;  // the model output, latent-shaped (head only)
};

// The number of PuLID blocks a configuration holds.
int64_t pulid_block_count(const FluxConfig & config);

class Flux : public DADEBlock {
  public:
    // An empty placeholder: the record's member values, no children.
    Flux() = default;
    // Throws BlockLoadError for Chroma weights whose block counts are not
    // 19 and 38 (the distilled rows are fixed to those counts).
    explicit Flux(FluxConfig config);
    ~Flux() = default;

    // The classic road's pass: Chroma Radiance's pixel road, or the
    // latent-space models through forward_flux_chroma. Null when the pass
    // refused its inputs (it has logged why).
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * c_concat, dade_tensor * y, dade_tensor * guidance, dade_tensor * pe,
                          dade_tensor * mod_index_arange, dade_tensor * dct, std::vector<dade_tensor *> ref_latents,
                          std::vector<int> skip_layers, dade_tensor * pulid_id, float pulid_weight);
    // forward_stage_pipeline on the whole model (the sizes come from x).
    dade_tensor * forward_flux_chroma(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                      dade_tensor * context, dade_tensor * c_concat, dade_tensor * y,
                                      dade_tensor * guidance, dade_tensor * pe, dade_tensor * mod_index_arange,
                                      dade_tensor * dct, std::vector<dade_tensor *> ref_latents,
                                      std::vector<int> skip_layers, dade_tensor * pulid_id, float pulid_weight);
    // x the image [W, H, C, 1], dct the pixel position table [F², p²]: the
    // patch convolution (on the half-size image with fake_x2_patch), the
    // transformer, the per-pixel decoder over full patches of the padded
    // image, x0 predictions turned into velocities, and the output cut back
    // to [W, H, C, 1]. Condition channels and references are not read.
    dade_tensor * forward_chroma_radiance(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                          dade_tensor * context, dade_tensor * c_concat, dade_tensor * y,
                                          dade_tensor * guidance, dade_tensor * pe, dade_tensor * mod_index_arange,
                                          dade_tensor * dct, std::vector<dade_tensor *> ref_latents,
                                          std::vector<int> skip_layers, dade_tensor * pulid_id, float pulid_weight);
    // The transformer on given image tokens [hidden, n, 1] and text: the
    // image tokens' hidden states after the last single-stream block.
    dade_tensor * forward_orig(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt, dade_tensor * timesteps,
                               dade_tensor * y, dade_tensor * guidance, dade_tensor * pe,
                               dade_tensor * mod_index_arange, std::vector<int> skip_layers, dade_tensor * pulid_id,
                               float pulid_weight);

    // x the latent [W, H, C, 1]; n_img, h and w are read only when the
    // instance does not own the embedders. A Fill, Control or Flex.2 pass
    // without c_concat, a SeFi-Image pass with fewer than two timesteps, or
    // a pass of a guidance-embedding or Chroma model without guidance, and
    // a latent, condition, context or reference of the wrong width log an
    // error and return a record whose fields are all null.
    FluxStageIO forward_stage_pipeline(DADERunnerContext * ctx, const FluxStageIO & io, dade_tensor * x,
                                       dade_tensor * timesteps, dade_tensor * context, dade_tensor * c_concat,
                                       dade_tensor * y, dade_tensor * guidance, dade_tensor * pe, int64_t n_txt,
                                       int64_t n_img, int64_t h, int64_t w, dade_tensor * mod_index_arange,
                                       std::vector<dade_tensor *> ref_latents, std::vector<int> skip_layers,
                                       dade_tensor * pulid_id, float pulid_weight);
    // The same failure record for the missing timestep or guidance.
    FluxStageIO forward_stage(DADERunnerContext * ctx, const FluxStageIO & io, dade_tensor * timesteps,
                              dade_tensor * y, dade_tensor * guidance, dade_tensor * pe, int64_t n_txt,
                              dade_tensor * mod_index_arange, std::vector<int> skip_layers, dade_tensor * pulid_id,
                              float pulid_weight);
    FluxStageIO forward_blocks(DADERunnerContext * ctx, FluxStageIO io, dade_tensor * img, dade_tensor * txt,
                               dade_tensor * txt_img, dade_tensor * vec, dade_tensor * pe, dade_tensor * mask,
                               const std::vector<ModulationOut> & img_mods, const std::vector<ModulationOut> & txt_mods,
                               const std::vector<ModulationOut> & ss_mods, int64_t n_txt,
                               const std::shared_ptr<LastLayer> & final_layer, const std::vector<int> & skip_layers,
                               dade_tensor * pulid_id, float pulid_weight);

    FluxConfig config;
};

} // namespace Flux
