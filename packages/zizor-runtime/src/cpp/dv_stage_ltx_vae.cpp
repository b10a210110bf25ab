// The "ltx-2.5" family's vae stage over the LTX video autoencoder runner.
//
// Decodes hand the clip to the registry through the row callback; without
// spatial tiles the base hands it over once, whole, streamed in time when
// the request asks for temporal tiles. Inputs the graph cannot take (rank,
// batch, channels, sides) are refused with a logged line and an empty
// answer before any graph is built.

#include "dv_stage_ltx_vae.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace zedudud {

namespace {

// Runs the LTX video autoencoder for the registry. check_weights looks for the latent statistics,
// build makes the runner and its random generator, and the encode and decode calls then work on
// them. Each of those calls first passes its tensor through input_refusal, so a bad shape ends in
// a logged line and an empty or false answer before the runner is reached. Decodes convert
// diffusion latents to the VAE's own scale before the graph, and encode converts back after it.
// runner() throws before build, which is why each call goes through it once before using runner_
// directly.
std::string extents_text(const HostTensor & t) {
    std::string out = "[";
    for (size_t i = 0; i < t.shape().size(); ++i) {
        out += (i ? ", " : "") + std::to_string(t.shape(i));
    }
    return out + "]";
}

}  // namespace

bool ltx_vae_segments_switched_on() {
    static std::once_flag once;
    static bool           on = true;
    // call_once makes concurrent first callers wait until the variable has been read, so no thread
    // sees a half-made choice. An unset variable leaves segments on, and so does a value other
    // than "0".
    std::call_once(once, [] {
        const char * v = std::getenv("ZORV_DV_VAE_SEGMENTS");
        on             = v == nullptr || std::string(v) != "0";
    });
    return on;
}

LtxVideoAutoencoder::~LtxVideoAutoencoder() {
    rng_.reset();
    runner_.reset();
}

bool LtxVideoAutoencoder::check_weights(const TensorStorageMap & stored, const std::string & prefix,
                                        std::string & error) {
    // The loop stops at the first absent name, so a file lacking both vectors is reported for
    // mean-of-means.
    for (const char * name : { "mean-of-means", "std-of-means" }) {
        const std::string key = prefix + ".per_channel_statistics." + name;
        if (stored.find(key) == stored.end()) {
            error = "the file holds no '" + key + "', which the decode un-normalizes the latents with";
            return false;
        }
    }
    return true;
}

void LtxVideoAutoencoder::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                                bool decode_only, ModelVersion version, const SharedWeights & weights) {
    runner_ = std::make_shared<LTXVideoVAE>(backend, stored, prefix, decode_only, version, weights);
    // Segments are forced only when the switch is on and the backend is not the CPU. False here
    // does not forbid them; it leaves the choice to the runner.
    runner_->always_segment = ltx_vae_segments_switched_on() && !dv_backend_is_cpu(backend);
    rng_                    = std::make_shared<STDDefaultRNG>();
    // Kept because unheld_prefixes answers from it later; until build runs it holds its default,
    // true.
    decode_only_            = decode_only;
}

LTXVideoVAE & LtxVideoAutoencoder::runner() const {
    if (!runner_) {
        throw std::runtime_error("the LTX video autoencoder was used before it was built");
    }
    return *runner_;
}

void LtxVideoAutoencoder::set_flash_attention_enabled(bool on) {
    runner().flash_attn_enabled = on;
}

void LtxVideoAutoencoder::set_conv2d_direct_enabled(bool on) {
    runner().conv2d_direct_enabled = on;
}

bool LtxVideoAutoencoder::set_conv3d_direct_enabled(bool on) {
    runner().conv3d_direct_enabled = on;
    return true;
}

void LtxVideoAutoencoder::get_param_tensors(ParamMap & params) {
    runner().get_param_tensors(params);
}

int32_t LtxVideoAutoencoder::scale_factor() const {
    // Callable before build, unlike the setters: with no runner there is no version to ask, so
    // VERSION_COUNT is passed in its place.
    return vae_scale_factor(runner_ ? runner_->version : VERSION_COUNT);
}

PrefixSet LtxVideoAutoencoder::unheld_prefixes(const std::string & prefix) const {
    if (!decode_only_) {
        return {};
    }
    // A decode-only build leaves the encoder out, so its tensors are named as not held by this
    // stage.
    return { prefix + ".encoder." };
}

std::string LtxVideoAutoencoder::input_refusal(const HostTensor & t, bool decode) {
    const char *  what = decode ? "LTX video VAE decode" : "LTX video VAE encode";
    const int64_t rank = t.dim();
    if (rank != 4 && rank != 5) {
        return std::string(what) + " takes a tensor of rank 4 or 5, got rank " + std::to_string(rank) + " " +
               extents_text(t);
    }
    // Extents run from the innermost outwards, so batch is last and channels next to last for
    // either rank. Latents of [24, 16, 5, 128, 1] have rank 5, batch shape(4) = 1 and channels
    // shape(3) = 128, and are accepted.
    const int64_t batch    = t.shape(size_t(rank - 1));
    const int64_t channels = t.shape(size_t(rank - 2));
    if (batch != 1) {
        return std::string(what) + " takes one picture or clip at a time, got a batch of " + std::to_string(batch) +
               " in " + extents_text(t);
    }
    if (decode && channels != LTXVAE::PerChannelStatistics::kChannels) {
        return std::string(what) + " takes 128 latent channels, got " + std::to_string(channels) + " in " +
               extents_text(t);
    }
    // Zero is a multiple of 32, so the separate tests for less than 1 are what refuse an empty
    // side. 768x512 passes; 770x512 leaves a remainder of 2 and is refused.
    if (!decode && (t.shape(0) % 32 != 0 || t.shape(1) % 32 != 0 || t.shape(0) < 1 || t.shape(1) < 1)) {
        return std::string(what) + " needs sides that are positive multiples of 32, got " +
               std::to_string(t.shape(0)) + "x" + std::to_string(t.shape(1));
    }
    return {};
}

HostTensor LtxVideoAutoencoder::encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) {
    const std::string refused = input_refusal(pixels, false);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    // The qualified name calls the VAE base's encode itself, whatever the runner's class
    // overrides.
    HostTensor out = runner().VAE::encode(threads, pixels, tiling, false, false);
    // A failed encode comes back empty and must leave here, before the latent conversions below
    // work on it.
    if (out.empty()) {
        return out;
    }
    // The order matters: the raw output first becomes latents, with rng_ supplying the randomness,
    // and those are then scaled for diffusion.
    return runner_->vae_to_diffusion_latents(runner_->vae_output_to_latents(out, rng_));
}

HostTensor LtxVideoAutoencoder::decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) {
    const std::string refused = input_refusal(latents, true);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    const HostTensor z = runner().diffusion_to_vae_latents(latents);
    return runner_->VAE::decode(threads, z, tiling, false, false, false, false);
}

bool LtxVideoAutoencoder::decode_rows(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling,
                                      const RowsCallback & rows) {
    const std::string refused = input_refusal(latents, true);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return false;
    }
    // Same conversion as in decode, but the pixels leave through the rows callback and the result
    // tells just success or failure.
    const HostTensor z = runner().diffusion_to_vae_latents(latents);
    return runner_->decode_rows(threads, z, tiling, rows, false, false);
}

std::unique_ptr<IStagedAutoencoder> make_ltx_autoencoder(ModelVersion) {
    return std::make_unique<LtxVideoAutoencoder>();
}

}  // namespace zedudud
