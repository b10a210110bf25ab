// The "ltx-2.5" up stage's model side: whether a weight file is the spatial
// x2 latent upsampler the stage runs (decided from names and shapes alone),
// and the runner that upsamples a normalised latent: un-normalised with the
// video autoencoder's statistics (the file carries a copy), upsampled, and
// normalised again, all in one graph.
#pragma once

#include "core/runner.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model/vae/ltx_video_vae.h"
#include "model_io/tensor_storage.h"

#include <map>
#include <memory>
#include <string>

namespace Ltx25 {

// Empty when the file under prefix holds a spatial x2 upsampler of
// `channels` channels with both statistics; else why not, in one sentence.
std::string upscaler_refusal(const TensorStorageMap & weights, const std::string & prefix, int64_t channels);

class UpscaleStageRunner : public DADERunner {
  public:
    UpscaleStageRunner(dade_backend * backend, const TensorStorageMap & weights, const std::string & prefix,
                       std::shared_ptr<DeviceResidencyManager> manager);
    ~UpscaleStageRunner() override;

    std::string       get_desc() override { return "ltx25_latent_upscale"; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors);
    // A normalised latent [W, H, T, C] (rank 1 to 5) upscaled, with the
    // input's rank; empty on failure.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & latent);

    std::shared_ptr<LTXVUpsampler::LatentUpsampler> upsampler;
    std::shared_ptr<LTXVAE::PerChannelStatistics>   statistics;
    std::string                                     prefix;
};

}  // namespace Ltx25
