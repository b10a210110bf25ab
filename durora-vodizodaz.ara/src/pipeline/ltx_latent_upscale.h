// The video road's LTX latent spatial upscale: the latent upsampler file is
// loaded into the engine's model manager for one call only, runs on the
// video part of an LTX audio-video latent outside the VAE's normalised
// space, and the audio part is packed back unchanged. Nothing of the
// upsampler outlives the call: its tensors are unregistered and a file this
// call added is removed on every return, and the next call loads it again.
#pragma once

#include "core/tensor.h"

#include "dade-backend.h"

#include <stdint.h>

#include <memory>

class ModelManager;
class ZeziriZereduvivDADE;

namespace dv::pipeline {

// Steps of one call inside the manager's scope: the file added under
// "ltx_latent_upsampler." (unless the manager holds it already), the runner
// built on `backend` with its tensors registered, one compute of the
// un-normalised video latent. Empty, with one error line, on failure.
dv::Tensor<float> run_ltx_latent_upsampler(const std::shared_ptr<ModelManager> & manager, dade_backend * backend,
                                           dade_backend * params_backend, uint64_t max_graph_vram_bytes,
                                           int n_threads, const char * model_path, const dv::Tensor<float> & video);

// The whole upscale of a normalised latent [W, H, T, C] or a packed LTXAV
// latent [W, H, T, C + k] carrying n audio latent frames; empty on failure.
dv::Tensor<float> upscale_ltx_spatial_video_latent(ZeziriZereduvivDADE * engine, const char * model_path,
                                                   const dv::Tensor<float> & latent, int n);

}  // namespace dv::pipeline
