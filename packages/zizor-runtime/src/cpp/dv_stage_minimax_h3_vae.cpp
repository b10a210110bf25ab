// The "minimax-h3" video autoencoder adapter over
// MiniMaxH3VAE::MiniMaxH3VideoVAERunner. The runner is made at build; every
// call before that is a broken invariant of the registry.

#include "dv_stage_minimax_h3_vae.h"

#include "core/rng.h"
#include "model/vae/minimax_h3_vae/minimax_h3_vae.h"

#include <stdexcept>

namespace zedudud {

std::string h3_autoencoder_missing(const TensorStorageMap & stored, const std::string & prefix) {
    // The keys are probed in this order and the first absent one ends the search, so a file
    // lacking several is refused for the earliest. With prefix "vae" the first key looked up is
    // "vae.decoder.x_embedder.weight": the suffixes carry their own leading dot, so the prefix
    // must come without a trailing one. Only presence is tested, not shape or type.
    for (const char * suffix : { ".decoder.x_embedder.weight", ".decoder.proj_out.weight",
                                 ".decoder.transformer_blocks.0.attn.to_qkv.weight", ".post_quant_conv.weight" }) {
        if (stored.find(prefix + suffix) == stored.end()) {
            return "the file holds no '" + prefix + suffix +
                   "'; MiniMax-H3's video VAE decodes through the ViT decoder it is exported with";
        }
    }
    return {};
}

PrefixSet h3_autoencoder_unheld_prefixes(const std::string & prefix, bool decode_only) {
    PrefixSet out{ prefix + ".latents_mean", prefix + ".latents_std" };
    // The trailing dots make each entry cover a whole subtree. post_quant_conv stays out of the
    // set even here, because decoding needs it and h3_autoencoder_missing insists on it.
    if (decode_only) {
        out.insert(prefix + ".encoder.");
        out.insert(prefix + ".quant_conv.");
    }
    return out;
}

namespace {

using MiniMaxH3VAE::MiniMaxH3VideoVAERunner;

class H3VideoAutoencoder : public IStagedAutoencoder {
  public:
    ~H3VideoAutoencoder() override {
        rng_.reset();
        runner_.reset();
    }

    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override {
        error = h3_autoencoder_missing(stored, prefix);
        return error.empty();
    }
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool decode_only,
               ModelVersion, const SharedWeights & weights) override {
        // The new runner is fully constructed before the assignment releases an earlier one, so a
        // second build holds both for a moment, and a constructor that throws leaves the old
        // runner and decode_only_ as they were.
        runner_      = std::make_shared<MiniMaxH3VideoVAERunner>(backend, stored, prefix, weights, decode_only);
        rng_         = std::make_shared<STDDefaultRNG>();
        decode_only_ = decode_only;
    }
    void set_flash_attention_enabled(bool on) override { runner().flash_attn_enabled = on; }
    void set_conv2d_direct_enabled(bool on) override { runner().conv2d_direct_enabled = on; }
    void get_param_tensors(ParamMap & params) override { runner().get_param_tensors(params); }
    // Unlike the setters this does not go through runner(), so the scale can be asked for before
    // build; the family's own version stands in until a runner exists.
    int32_t scale_factor() const override { return vae_scale_factor(runner_ ? runner_->version : VERSION_MINIMAX_H3); }
    PrefixSet unheld_prefixes(const std::string & prefix) const override {
        return h3_autoencoder_unheld_prefixes(prefix, decode_only_);
    }
    HostTensor encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) override {
        HostTensor out = runner().encode(threads, pixels, tiling, false, false);
        // An empty result goes back unconverted, so neither latent conversion below ever sees an
        // empty tensor.
        if (out.empty()) {
            return out;
        }
        // The inner call must come first: it turns the raw encoder output into the autoencoder's
        // latents, which the outer one maps to diffusion latents. Every encode passes the same
        // generator, made once in build.
        return runner_->vae_to_diffusion_latents(runner_->vae_output_to_latents(out, rng_));
    }
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) override {
        // Going through runner() here is the check that build has run; the next line can then use
        // runner_ directly.
        const HostTensor z = runner().diffusion_to_vae_latents(latents);
        return runner_->decode(threads, z, tiling, true, false, false, false);
    }
    bool streams_frames() const override { return true; }
    bool decode_frames(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling,
                       const FramesCallback & frames) override {
        const HostTensor z = runner().diffusion_to_vae_latents(latents);
        return runner_->decode_frames(threads, z, tiling, frames, false, false, false);
    }
    bool encodes_video() const override { return true; }

  private:
    MiniMaxH3VideoVAERunner & runner() {
        if (!runner_) {
            throw std::runtime_error("the MiniMax-H3 video autoencoder was used before it was built");
        }
        return *runner_;
    }

    std::shared_ptr<MiniMaxH3VideoVAERunner> runner_;
    std::shared_ptr<RNG>                     rng_;
    // Until build stores the real mode, unheld_prefixes answers as for a decode-only stage and
    // lists the encoder too.
    bool                                     decode_only_ = true;
};

}  // namespace

std::unique_ptr<IStagedAutoencoder> make_h3_autoencoder(ModelVersion) {
    return std::make_unique<H3VideoAutoencoder>();
}

}  // namespace zedudud
