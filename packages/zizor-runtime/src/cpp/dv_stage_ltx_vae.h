// The "ltx-2.5" family's vae stage: the LTX video autoencoder runner behind
// the registry's autoencoder interface, with the weight check that names
// the missing latent statistics, the choice whether a decode graph runs in
// its cut segments (ZORV_DV_VAE_SEGMENTS, read once per process: "0" turns
// them off; on the CPU the runner base decides), and the refusal of inputs
// the graph cannot take before any graph is built.
#pragma once

#include "dv_stage_adapters.h"

#include "core/rng.h"
#include "model/vae/ltx_video_vae.h"

#include <memory>
#include <string>

namespace zedudud {

class LtxVideoAutoencoder : public IStagedAutoencoder {
  public:
    ~LtxVideoAutoencoder() override;

    // Both statistics vectors are stored; else the message names the first
    // one missing.
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool decode_only,
               ModelVersion version, const SharedWeights & weights) override;
    void       set_flash_attention_enabled(bool on) override;
    void       set_conv2d_direct_enabled(bool on) override;
    bool       set_conv3d_direct_enabled(bool on) override;
    void       get_param_tensors(ParamMap & params) override;
    int32_t    scale_factor() const override;
    PrefixSet  unheld_prefixes(const std::string & prefix) const override;
    HostTensor encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) override;
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) override;
    bool       decode_rows(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling,
                           const RowsCallback & rows) override;
    bool       streams_rows() const override { return true; }

    // The built runner; throws before build.
    LTXVideoVAE & runner() const;

    // The refusal of pictures (encode) or latents (decode) the graph cannot
    // take, empty when accepted.
    static std::string input_refusal(const HostTensor & tensor, bool decode);

  private:
    std::shared_ptr<LTXVideoVAE> runner_;
    std::shared_ptr<RNG>         rng_;
    bool                         decode_only_ = true;
};

// Whether ZORV_DV_VAE_SEGMENTS leaves graph-cut segments on: read on the
// first call of the process, fixed afterwards.
bool ltx_vae_segments_switched_on();

std::unique_ptr<IStagedAutoencoder> make_ltx_autoencoder(ModelVersion version);

}  // namespace zedudud
