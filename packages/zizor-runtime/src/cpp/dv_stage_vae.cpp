// Tiling settings, tile progress, the unheld prefixes and channel refusal of
// the autoencoder stages, and the staged KL and WAN autoencoder adapters.

#include "dv_stage_vae.h"

#include "core/rng.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/wan_vae.h"

#include <stdexcept>

namespace zedudud {

// ---- tiling settings ----------------------------------------------------------

namespace {

// Refused rather than wrapped: a wrapped tile size would be a different,
// plausible-looking tile.
int32_t tile_pixels(const std::string & json, const char * key, int32_t scale_factor) {
    // The request gives tile sizes in latent cells. Without the key, 32 cells at a scale factor of
    // 8 become a tile of 256 pixels.
    const int32_t cells = dvproto::json_i32(json, key, 32);
    int32_t       out   = 0;
    if (__builtin_mul_overflow(cells, scale_factor, &out)) {
        throw std::runtime_error(std::string(key) + " " + std::to_string(cells) + " times the scale factor " +
                                 std::to_string(scale_factor) + " does not fit in 32 bits");
    }
    return out;
}

}  // namespace

dv_tiling_params_t parse_tiling(const std::string & json, int32_t scale_factor) {
    // Backs the raw pointer stored in extra_tiling_args, which a plain local would leave dangling
    // on return. The text lasts until the next call on the same thread that sets temporal frames,
    // so the settings must be used before then and must not outlive the thread.
    thread_local std::string temporal_args;
    dv_tiling_params_t       t{};
    t.enabled        = dvproto::json_bool(json, "vaeTiling", true);
    t.tile_size_x    = tile_pixels(json, "vaeTileSizeX", scale_factor);
    t.tile_size_y    = tile_pixels(json, "vaeTileSizeY", scale_factor);
    t.target_overlap = static_cast<float>(dvproto::json_f64(json, "vaeTileOverlap", 0.5));
    t.rel_size_x     = static_cast<float>(dvproto::json_f64(json, "vaeRelTileX", 0.0));
    t.rel_size_y     = static_cast<float>(dvproto::json_f64(json, "vaeRelTileY", 0.0));
    const int32_t frames = dvproto::json_i32(json, "vaeTemporalTileFrames", 0);
    // Zero or a negative count leaves temporal tiling off and the extra arguments null, as t was
    // zero-initialised. A count of 16 yields "temporal_tile_frames=16".
    if (frames > 0) {
        temporal_args       = "temporal_tile_frames=" + std::to_string(frames);
        t.temporal          = true;
        t.extra_tiling_args = temporal_args.c_str();
    }
    return t;
}

// ---- tile progress --------------------------------------------------------------

std::atomic<TileProgress *> TileProgress::active_{ nullptr };

// The stage id is escaped but the phase is inserted as it is, so the phase must contain nothing
// that needs JSON escaping. Seconds become milliseconds: 0.25 is sent as 250.
std::string tile_progress_json(const char * phase, const std::string & stage_id, int32_t step, int32_t steps,
                               float seconds) {
    return std::string("{\"type\":\"progress\",\"phase\":\"") + phase + "\",\"stageId\":\"" +
           dvproto::escape_json(stage_id) + "\",\"step\":" + std::to_string(step) +
           ",\"steps\":" + std::to_string(steps) +
           ",\"stepMs\":" + dvproto::f2s(static_cast<double>(seconds) * 1000.0, 3) + "}";
}

// The previous callback and its data are saved in the initialisers, before the body replaces them.
// active_ is set before the trampoline is installed, so the first tick already finds this object.
// There is one active_ slot for the process, so only one instance should be alive at a time.
TileProgress::TileProgress(const char * phase, const std::string & stage_id, const dvproto::Emit & emit) :
    phase_(phase),
    stage_id_(stage_id),
    emit_(emit),
    saved_callback_(dv_get_progress_callback()),
    saved_data_(dv_get_progress_callback_data()) {
    active_.store(this);
    dv_set_progress_callback(&TileProgress::trampoline, nullptr);
}

// Undoes the constructor in reverse: the old callback goes back first, and only then is active_
// cleared.
TileProgress::~TileProgress() {
    dv_set_progress_callback(saved_callback_, saved_data_);
    active_.store(nullptr);
}

// The user data is ignored and the live object comes from active_, because the callback was
// registered with a null data pointer. A tick that finds no live object, or one with an empty
// emitter, is dropped.
void TileProgress::trampoline(int step, int steps, float seconds, void *) {
    TileProgress * live = active_.load();
    if (!live || !live->emit_) {
        return;
    }
    dvproto::Frame frame;
    frame.json = tile_progress_json(live->phase_, live->stage_id_, step, steps, seconds);
    live->emit_(frame);
}

// ---- unheld prefixes and the channel refusal -------------------------------------

PrefixSet kl_autoencoder_unheld_prefixes(const std::string & prefix, bool decode_only) {
    // The batch-norm statistics are listed for every build; a decode-only one adds the encoder
    // side. As a prefix, ".quant" covers a name such as ".quant_conv" but not ".post_quant_conv",
    // which belongs to decoding.
    PrefixSet out{ prefix + ".bn.running_mean", prefix + ".bn.running_var", prefix + ".bn.num_batches_tracked" };
    if (decode_only) {
        out.insert(prefix + ".encoder");
        out.insert(prefix + ".quant");
    }
    return out;
}

PrefixSet wan_autoencoder_unheld_prefixes(const std::string & prefix, bool decode_only) {
    // A full build leaves nothing out, hence the empty set. In the decode-only list the trailing
    // dots end the match at a whole name part, so ".conv1." does not also take in ".conv10.".
    if (!decode_only) {
        return {};
    }
    return { prefix + ".encoder.", prefix + ".conv1." };
}

// An empty string means the latent is accepted. The length is tested before extents[2] is read.
// For a FLUX.2 latent, [64, 64, 128, 1] passes and [128, 128, 32, 1] is refused with "got 32".
std::string kl_decode_channels_refusal(bool flux2_latent, const std::vector<int64_t> & extents) {
    if (!flux2_latent) {
        return {};
    }
    if (extents.size() <= 2) {
        return "a latent is [w, h, channels, batch]";
    }
    if (extents[2] != 128) {
        return "FLUX.2's VAE decodes 128 packed channels, got " + std::to_string(extents[2]);
    }
    return {};
}

// ---- the KL adapter ----------------------------------------------------------------

namespace {

// build() must run before the setters, encode or decode, which otherwise throw from runner().
// scale_factor() and unheld_prefixes() do not throw and answer from defaults until then.
class KLAutoencoder : public IStagedAutoencoder {
  public:
    ~KLAutoencoder() override {
        rng_.reset();
        runner_.reset();
    }

    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool decode_only,
               ModelVersion version, const SharedWeights & weights) override {
        runner_ = std::make_shared<AutoEncoderKL>(backend, stored, prefix, decode_only, false, version, weights);
        rng_    = std::make_shared<STDDefaultRNG>();
        decode_only_     = decode_only;
        // Kept from the version so that decode() can refuse a latent of the wrong channel count
        // before the runner sees it.
        packed_channels_ = kl_is_32_channel(version);
    }
    void set_flash_attention_enabled(bool on) override { runner().flash_attn_enabled = on; }
    void set_conv2d_direct_enabled(bool on) override { runner().conv2d_direct_enabled = on; }
    void get_param_tensors(ParamMap & params) override { runner().get_param_tensors(params); }
    // Before build() there is no runner to ask, so VERSION_COUNT stands for "no version yet" and
    // the lookup decides what to return.
    int32_t scale_factor() const override { return vae_scale_factor(runner_ ? runner_->version : VERSION_COUNT); }
    PrefixSet unheld_prefixes(const std::string & prefix) const override {
        return kl_autoencoder_unheld_prefixes(prefix, decode_only_);
    }
    HostTensor encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) override {
        HostTensor out = runner().encode(threads, pixels, tiling, false, false);
        // An empty result is handed back as it is, so the two conversions below never work on a
        // tensor without data. Otherwise the raw output first becomes latents, with rng_ passed
        // in, and then moves to the diffusion model's scale.
        if (out.empty()) {
            return out;
        }
        return runner_->vae_to_diffusion_latents(runner_->vae_output_to_latents(out, rng_));
    }
    // A refused latent is logged and answered with an empty tensor, not an exception, so callers
    // must check the result for emptiness.
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) override {
        const std::string refusal = kl_decode_channels_refusal(packed_channels_, latents.shape());
        if (!refusal.empty()) {
            LOG_ERROR("%s", refusal.c_str());
            return {};
        }
        // The reverse of the last conversion in encode(). Going through runner() here also proves
        // the pointer non-null for the direct use on the next line.
        const HostTensor z = runner().diffusion_to_vae_latents(latents);
        return runner_->decode(threads, z, tiling, false, false, false, false);
    }

  private:
    // The single place that checks for a missing build; without it the setters and both coding
    // paths would dereference a null pointer.
    AutoEncoderKL & runner() {
        if (!runner_) {
            throw std::runtime_error("the KL autoencoder was used before it was built");
        }
        return *runner_;
    }

    std::shared_ptr<AutoEncoderKL> runner_;
    std::shared_ptr<RNG>           rng_;
    // Starts as true, so unheld_prefixes() called before build() answers as for a decode-only
    // stage.
    bool                           decode_only_     = true;
    bool                           packed_channels_ = false;
};

// The WAN video autoencoder; with an override its runner is built for that
// version whatever the stage declares.
class WanAutoencoder : public IStagedAutoencoder {
  public:
    // VERSION_COUNT means no override, in which case build() uses the version it is given.
    explicit WanAutoencoder(ModelVersion version_override) : version_override_(version_override) {}
    ~WanAutoencoder() override {
        rng_.reset();
        runner_.reset();
    }

    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool decode_only,
               ModelVersion version, const SharedWeights & weights) override {
        // Settled before the runner is created, because scale_factor() later reads the version
        // back from the runner and so follows the override as well.
        const ModelVersion v = version_override_ != VERSION_COUNT ? version_override_ : version;
        runner_      = std::make_shared<WAN::WanVAERunner>(backend, stored, prefix, decode_only, v, weights);
        rng_         = std::make_shared<STDDefaultRNG>();
        decode_only_ = decode_only;
    }
    void set_flash_attention_enabled(bool on) override { runner().flash_attn_enabled = on; }
    void set_conv2d_direct_enabled(bool on) override { runner().conv2d_direct_enabled = on; }
    // Returning true tells the caller that the setting was applied; the KL adapter does not
    // override this method.
    bool set_conv3d_direct_enabled(bool on) override {
        runner().conv3d_direct_enabled = on;
        return true;
    }
    void    get_param_tensors(ParamMap & params) override { runner().get_param_tensors(params); }
    int32_t scale_factor() const override { return vae_scale_factor(runner_ ? runner_->version : VERSION_COUNT); }
    PrefixSet unheld_prefixes(const std::string & prefix) const override {
        return wan_autoencoder_unheld_prefixes(prefix, decode_only_);
    }
    HostTensor encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) override {
        HostTensor out = runner().encode(threads, pixels, tiling, false, false);
        // As in the KL adapter, an empty result skips the latent conversions and goes straight
        // back to the caller.
        if (out.empty()) {
            return out;
        }
        return runner_->vae_to_diffusion_latents(runner_->vae_output_to_latents(out, rng_));
    }
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) override {
        const HostTensor z = runner().diffusion_to_vae_latents(latents);
        return runner_->decode(threads, z, tiling, false, false, false, false);
    }
    // Converts the latent exactly as decode() does, but hands the picture to the rows callback
    // instead of returning a tensor. The bool is the runner's own result.
    bool decode_rows(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling,
                     const RowsCallback & rows) override {
        const HostTensor z = runner().diffusion_to_vae_latents(latents);
        return runner_->decode_rows(threads, z, tiling, rows, false, false);
    }
    // Goes together with the decode_rows() override above; the two must be changed together.
    bool streams_rows() const override { return true; }

  private:
    WAN::WanVAERunner & runner() {
        if (!runner_) {
            throw std::runtime_error("the WAN autoencoder was used before it was built");
        }
        return *runner_;
    }

    ModelVersion                  version_override_;
    std::shared_ptr<WAN::WanVAERunner> runner_;
    std::shared_ptr<RNG>          rng_;
    bool                          decode_only_ = true;
};

}  // namespace

// The version argument is unused, since the adapter learns its version in build().
std::unique_ptr<IStagedAutoencoder> make_kl_autoencoder(ModelVersion) {
    return std::make_unique<KLAutoencoder>();
}

// Passing VERSION_COUNT turns the override off, so the runner follows the version given to
// build().
std::unique_ptr<IStagedAutoencoder> make_wan_autoencoder(ModelVersion) {
    return std::make_unique<WanAutoencoder>(VERSION_COUNT);
}

// Fixes the runner to VERSION_WAN2_2_TI2V, even if build() is later called with another version.
std::unique_ptr<IStagedAutoencoder> make_wan22_autoencoder(ModelVersion) {
    return std::make_unique<WanAutoencoder>(VERSION_WAN2_2_TI2V);
}

}  // namespace zedudud
