// The LTX audio decoder as a stage: the adapter between the registry's
// autoencoder interface and the LTX audio runner.
//
// The file is checked by the names it is exported with and by the latent
// layout the transformer answers; a latent of another shape, or longer than
// an hour of sound, is refused before the verb copies it out of the
// payload, so nothing is allocated for a clip the stage will not decode.

#include "dv_stage_ltx_audio.h"
#include "dv_protocol.h"

#include "model/vae/ltx_audio_decoder.h"

#include "core/log.h"

#include <stdexcept>

namespace zedudud {
namespace {

// Decodes sound latents to a waveform by wrapping one audio VAE runner. check_weights judges the
// file from its tensor names and detected layout and creates nothing; build then makes the runner,
// which the setters, the rate queries and decode all share. Using any of those before build
// throws. The two constants fix the latent's first and last extents, and both the file check and
// the request's shape check compare against them, so a file and a latent that pass agree with each
// other.
constexpr int64_t kBins     = 16;
constexpr int64_t kChannels = 8;

class LtxAudioDecoder : public IStagedAutoencoder {
  public:
    bool check_weights(const TensorStorageMap & stored, const std::string &, std::string & error) override {
        for (const char * name : { "audio_vae.decoder.conv_in.conv.weight", "audio_vae.decoder.conv_out.conv.weight",
                                   "audio_vae.per_channel_statistics.std-of-means", "vocoder.vocoder.conv_pre.weight",
                                   "vocoder.vocoder.conv_post.weight" }) {
            // One name from each end of the decoder and of the vocoder, plus the statistics, is
            // looked up first, so a file with other names is refused by the missing name, before
            // detection runs.
            if (stored.find(name) == stored.end()) {
                error = std::string("the file holds no '") + name +
                        "'; LTX-2.5's audio VAE is read by the names it is exported with (audio_vae.*, vocoder.*)";
                return false;
            }
        }
        LTXV::LTXAudioVAEConfig c;
        try {
            c = LTXV::LTXAudioVAEConfig::detect_from_weights(stored, "");
        } catch (const std::exception & e) {
            // Detection can throw; caught here, its message becomes the refusal's reason and the
            // caller sees the same false as for the other checks.
            error = e.what();
            return false;
        }
        if (c.latent_frequency_bins != kBins || c.latent_channels != kChannels) {
            error = "the audio VAE decodes [" + std::to_string(c.latent_frequency_bins) + ", n, " +
                    std::to_string(c.latent_channels) + "] latents; LTX-2.5's DiT answers [" + std::to_string(kBins) +
                    ", n, " + std::to_string(kChannels) + "]";
            return false;
        }
        const std::string refusal = LTXV::decode_refusal(c);
        if (!refusal.empty()) {
            error = "ltx audio vae: " + refusal;
            return false;
        }
        return true;
    }
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool, ModelVersion,
               const SharedWeights & weights) override {
        runner_ = std::make_shared<LTXV::LTXAudioVAERunner>(backend, stored, prefix, weights);
    }
    void      set_flash_attention_enabled(bool on) override { runner().flash_attn_enabled = on; }
    void      set_conv2d_direct_enabled(bool on) override { runner().conv2d_direct_enabled = on; }
    void      get_param_tensors(ParamMap & params) override { runner().get_param_tensors(params); }
    // Output samples per latent frame: four hops at the model's own rate, rescaled to the output
    // rate. With a hop of 160 at 16000 Hz and output at 48000 Hz this is 4 * 160 * 48000 / 16000 =
    // 1920. The product is taken in 64 bits and before the division, so neither overflow nor early
    // rounding distorts the ratio.
    int32_t   scale_factor() const override {
        const LTXV::LTXAudioVAEConfig & c = runner().config;
        return int32_t(4 * int64_t(c.hop_length) * runner().output_sample_rate() / c.sample_rate);
    }
    PrefixSet unheld_prefixes(const std::string &) const override { return { "audio_vae.encoder." }; }
    bool      read_request(const std::string & json, std::string & error) override {
        // An absent chunkFrames reads as 0 and passes; any other value is refused rather than
        // ignored.
        if (dvproto::json_i64(json, "chunkFrames", 0) != 0) {
            error = "chunkFrames is Varozi3-Nano's chunked decode; LTX-2.5's audio VAE decodes a clip in one graph";
            return false;
        }
        return true;
    }
    HostTensor encode(int, const HostTensor &, const dv_tiling_params_t &) override {
        LOG_ERROR("the ltx-2.5 audio VAE stage decodes only");
        return {};
    }
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t &) override {
        // The runner gets a copy with a trailing axis of length 1, so [16, n, 8] becomes [16, n,
        // 8, 1] and the caller's latent keeps its shape.
        HostTensor z = latents;
        z.unsqueeze_(z.shape().size());
        HostTensor r = runner().decode(threads, z);
        // An empty or one-dimensional answer is returned as an empty tensor, because the reshape
        // below reads two extents. That reshape keeps the element count only when the extents
        // after the second are 1.
        if (r.numel() == 0 || r.shape().size() < 2) {
            return {};
        }
        r.reshape_({ r.shape()[0], r.shape()[1] });
        return r;
    }
    std::string sound_latent_refusal(const std::vector<int64_t> & e) const override {
        // The size test comes first because the others index the extents. An empty string means
        // the latent is accepted; [16, 0, 8] is refused for having no frames.
        if (e.size() != 3 || e[0] != kBins || e[1] <= 0 || e[2] != kChannels) {
            return "shape must be [" + std::to_string(kBins) + ", nSound, " + std::to_string(kChannels) + "]";
        }
        if (e[1] > LTXV::kMaxSoundLatentFrames) {
            return "nSound must be at most " + std::to_string(LTXV::kMaxSoundLatentFrames) +
                   " latent frames (one hour of sound), got " + std::to_string(e[1]);
        }
        return {};
    }
    int32_t sample_rate() const override { return runner().output_sample_rate(); }

  private:
    // Const methods may use this because the constness of a shared_ptr does not reach the object
    // it points to.
    LTXV::LTXAudioVAERunner & runner() const {
        if (!runner_) {
            throw std::runtime_error("the ltx-2.5 audio decoder was used before it was built");
        }
        return *runner_;
    }

    std::shared_ptr<LTXV::LTXAudioVAERunner> runner_;
};

}  // namespace

std::unique_ptr<IStagedAutoencoder> make_ltx_audio_decoder(ModelVersion) {
    return std::make_unique<LtxAudioDecoder>();
}

}  // namespace zedudud
