// The "ltx-2.5" family's up stage: the spatial x2 latent upsampler behind
// the registry's autoencoder interface. Its one operation is "upscale"; it
// neither encodes nor decodes.
#pragma once

#include "dv_stage_adapters.h"

#include <memory>

namespace Ltx25 {
class UpscaleStageRunner;
}

namespace zedudud {

class LtxLatentUpscaler : public IStagedAutoencoder {
  public:
    explicit LtxLatentUpscaler(int64_t channels) : channels_(channels) {}
    ~LtxLatentUpscaler() override;

    // Ltx25::upscaler_refusal's sentence, when there is one.
    bool       check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void       build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool decode_only,
                     ModelVersion version, const SharedWeights & weights) override;
    void       set_flash_attention_enabled(bool on) override;
    void       set_conv2d_direct_enabled(bool on) override;
    bool       set_conv3d_direct_enabled(bool on) override;
    void       get_param_tensors(ParamMap & params) override;
    int32_t    scale_factor() const override { return 2; }
    PrefixSet  unheld_prefixes(const std::string &) const override { return {}; }
    HostTensor encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) override;
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) override;
    HostTensor upscale(int threads, const HostTensor & latents) override;

  private:
    Ltx25::UpscaleStageRunner & runner() const;

    int64_t                                    channels_;
    std::shared_ptr<Ltx25::UpscaleStageRunner> runner_;
};

// The "up" stage's adapter for a family of `channels` latent channels.
std::unique_ptr<IStagedAutoencoder> make_ltx_latent_upscaler(int64_t channels);

}  // namespace zedudud
