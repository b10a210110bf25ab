// FakeVAE: the first stage of the families whose latents are the pixels
// themselves (scale factor 1). It has no weights and no graph; only the
// base's pixel-range mapping remains, so an encode maps [0, 1] to [-1, 1]
// and a decode maps back with clamping, tiled or not.
#pragma once

#include "model/vae/vae.h"

class FakeVAE : public VAE {
  public:
    FakeVAE(ModelVersion version, dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "fake_vae"; }

    // A copy of the tensor, in either direction.
    dv::Tensor<float> _compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) override;
    int               get_encoder_output_channels(int input_channels) override { return input_channels; }
    dv::Tensor<float> vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG> rng) override;
    dv::Tensor<float> diffusion_to_vae_latents(const dv::Tensor<float> & tensor) override { return tensor; }
    dv::Tensor<float> vae_to_diffusion_latents(const dv::Tensor<float> & tensor) override { return tensor; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> &) override {}
};
