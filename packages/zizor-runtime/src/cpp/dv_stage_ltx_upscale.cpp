// The "ltx-2.5" up stage over the latent upscale runner.

#include "dv_stage_ltx_upscale.h"

#include "ltx25/ltx25_upscale.h"

#include "core/log.h"

#include <stdexcept>

namespace zedudud {

// Puts the latent upscale runner behind the autoencoder interface. build creates the runner; the
// option setters, the parameter listing and upscale then reach it through runner(), which throws
// while there is none, so build has to come first. check_weights needs no runner: it judges the
// stored tensors against the channel count given at construction. encode and decode log an error
// and answer an empty tensor without touching the runner.
LtxLatentUpscaler::~LtxLatentUpscaler() {
    runner_.reset();
}

bool LtxLatentUpscaler::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                      std::string & error) {
    // The refusal sentence doubles as the verdict: empty means accepted, and error then keeps
    // whatever the caller had in it.
    const std::string refusal = Ltx25::upscaler_refusal(stored, prefix, channels_);
    if (refusal.empty()) {
        return true;
    }
    error = refusal;
    return false;
}

// The decode-only flag and the version are ignored, since neither changes which runner is made. A
// second call replaces the runner, and options set on the earlier one are not carried over.
void LtxLatentUpscaler::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                              bool, ModelVersion, const SharedWeights & weights) {
    runner_ = std::make_shared<Ltx25::UpscaleStageRunner>(backend, stored, prefix, weights);
}

Ltx25::UpscaleStageRunner & LtxLatentUpscaler::runner() const {
    if (!runner_) {
        throw std::runtime_error("the latent upscaler was used before it was built");
    }
    return *runner_;
}

void LtxLatentUpscaler::set_flash_attention_enabled(bool on) {
    runner().flash_attn_enabled = on;
}

void LtxLatentUpscaler::set_conv2d_direct_enabled(bool on) {
    runner().conv2d_direct_enabled = on;
}

bool LtxLatentUpscaler::set_conv3d_direct_enabled(bool on) {
    runner().conv3d_direct_enabled = on;
    return true;
}

void LtxLatentUpscaler::get_param_tensors(ParamMap & params) {
    runner().get_param_tensors(params);
}

HostTensor LtxLatentUpscaler::encode(int, const HostTensor &, const dv_tiling_params_t &) {
    LOG_ERROR("the latent upscaler neither encodes nor decodes; its operation is latent_upscale");
    return {};
}

HostTensor LtxLatentUpscaler::decode(int, const HostTensor &, const dv_tiling_params_t &) {
    LOG_ERROR("the latent upscaler neither encodes nor decodes; its operation is latent_upscale");
    return {};
}

HostTensor LtxLatentUpscaler::upscale(int threads, const HostTensor & latents) {
    return runner().compute(threads, latents);
}

std::unique_ptr<IStagedAutoencoder> make_ltx_latent_upscaler(int64_t channels) {
    return std::make_unique<LtxLatentUpscaler>(channels);
}

}  // namespace zedudud
