// The MiniMax-H3 audio autoencoder as a stage: the adapter between the
// registry's autoencoder interface and MiniMaxH3::AudioVAERunner. It checks
// the file by the names the network is exported with, converts between the
// registry's sound latents [n, 2, 32] and waveforms and the network's
// layouts, and states the stage's fixed numbers.

#include "dv_stage_minimax_h3_audio.h"
#include "dv_protocol.h"

#include "model/vae/minimax_h3_audio_vae/minimax_h3_audio_vae.h"

#include "core/log.h"

#include <stdexcept>

namespace zedudud {
namespace {

using MiniMaxH3::kHopSamples;
using MiniMaxH3::kLatentChannels;

// Adapts MiniMaxH3::AudioVAERunner to the registry's autoencoder interface. check_weights looks
// for the network's own tensor names, then build creates the runner and records whether the
// encoder was left out; calls that need the network go through runner(), which throws until build
// has run. decode and encode_waveform only change tensor layouts around the runner and answer an
// empty tensor when it gives nothing usable. sound_latent_refusal bounds a latent's shape from its
// extents alone, so a caller can ask it before decode spends memory.
class H3AudioDecoder : public IStagedAutoencoder {
  public:
    // The names are looked up bare and the prefix argument is ignored. Presence is tested here,
    // not shape, and the first missing name ends the check.
    bool check_weights(const TensorStorageMap & stored, const std::string &, std::string & error) override {
        for (const char * name : { "dec_in_proj.weight", "latents_mean", "latents_std", "decoder.conv_pre.weight" }) {
            if (stored.find(name) == stored.end()) {
                error = std::string("the file holds no '") + name +
                        "'; MiniMax-H3's audio VAE is read by the names it is exported with, unprefixed";
                return false;
            }
        }
        return true;
    }
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool decode_only,
               ModelVersion, const SharedWeights & weights) override {
        runner_      = std::make_shared<MiniMaxH3::AudioVAERunner>(backend, stored, prefix, weights, decode_only);
        decode_only_ = decode_only;
    }
    void      set_flash_attention_enabled(bool on) override { runner().flash_attn_enabled = on; }
    void      set_conv2d_direct_enabled(bool on) override { runner().conv2d_direct_enabled = on; }
    void      get_param_tensors(ParamMap & params) override { runner().get_param_tensors(params); }
    int32_t   scale_factor() const override { return int32_t(kHopSamples); }
    // decode_only_ starts true, so before build this answers as a decode-only stage and lists the
    // encoder-side prefixes; a stage built with its encoder lists none.
    PrefixSet unheld_prefixes(const std::string &) const override {
        if (decode_only_) {
            return { "encoder.", "pre_block.", "mean_proj.", "logs_proj." };
        }
        return {};
    }
    bool read_request(const std::string & json, std::string & error) override {
        // An absent chunkFrames reads as 0 and passes, as does an explicit 0.
        if (dvproto::json_i64(json, "chunkFrames", 0) != 0) {
            error = "chunkFrames is Varozi3-Nano's chunked decode; MiniMax-H3's audio VAE decodes a clip in one graph";
            return false;
        }
        return true;
    }
    HostTensor encode(int, const HostTensor &, const dv_tiling_params_t &) override {
        LOG_ERROR("the minimax-h3 audio VAE encodes sound through `avae_encode`, not `vae_encode`");
        return {};
    }
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t &) override {
        // The layout change is made on z because unsqueeze_ edits in place and latents is const:
        // [n, 2, 32] becomes [n, 2, 32, 1].
        HostTensor z = latents;
        z.unsqueeze_(3);
        HostTensor r = runner().decode(threads, z);
        if (r.numel() == 0 || r.shape().size() < 2) {
            return {};
        }
        // Keeps the first two extents and drops the rest, which works only while the trailing ones
        // are 1.
        r.reshape_({ r.shape()[0], r.shape()[1] });
        return r;
    }
    // An empty string means the shape is accepted. The rank is tested first so that e[0] to e[2]
    // exist when they are read. With the cap at 640000 / 800 = 800 frames, [800, 2, 32] passes and
    // [801, 2, 32] is refused.
    std::string sound_latent_refusal(const std::vector<int64_t> & e) const override {
        if (e.size() != 3 || e[0] <= 0 || e[1] != 2 || e[2] != kLatentChannels) {
            return "shape must be [nSound, 2, " + std::to_string(kLatentChannels) + "]";
        }
        if (e[0] > kH3MaxSoundLatents) {
            return "nSound must be at most " + std::to_string(kH3MaxSoundLatents) + " latent frames (" +
                   std::to_string(kH3MaxSoundLatents * kHopSamples) +
                   " samples, the longest clip the stage encodes), got " + std::to_string(e[0]);
        }
        return {};
    }
    int32_t    sample_rate() const override { return runner().output_sample_rate(); }
    HostTensor encode_waveform(int threads, const HostTensor & waveform) override {
        // Tested before runner() is touched, so an unbuilt stage, whose flag is still true, logs
        // and answers empty here instead of throwing.
        if (decode_only_) {
            LOG_ERROR("the minimax-h3 audio VAE stage was built decode-only, so its encoder does not exist");
            return {};
        }
        HostTensor r = runner().encode(threads, waveform);
        if (r.numel() == 0 || r.shape().size() < 3) {
            return {};
        }
        const std::vector<int64_t> e = r.shape();
        // Accepts a result whose second and third extents are already 2 and 32 and trims it to
        // three axes. Another order is reported, not transposed, since a reshape would silently
        // mix channels and latent values.
        if (e[1] == 2 && e[2] == kLatentChannels) {
            r.reshape_({ e[0], 2, kLatentChannels });
            return r;
        }
        LOG_ERROR("the minimax-h3 audio encoder answered %lld x %lld x %lld; the sound layout is [n, 2, %d]",
                  (long long) e[0], (long long) e[1], (long long) e[2], int(kLatentChannels));
        return {};
    }
    // The same number as sample_rate(): the waveform given to the encoder is expected at the rate
    // the decoder produces.
    int32_t input_sample_rate() const override { return runner().output_sample_rate(); }
    int32_t hop_samples() const override { return int32_t(kHopSamples); }

  private:
    // Const, yet returns a mutable runner, because a const shared_ptr does not make its target
    // const; that lets the const getters share this one guard.
    MiniMaxH3::AudioVAERunner & runner() const {
        if (!runner_) {
            throw std::runtime_error("the minimax-h3 audio VAE was used before it was built");
        }
        return *runner_;
    }

    std::shared_ptr<MiniMaxH3::AudioVAERunner> runner_;
    bool                                       decode_only_ = true;
};

}  // namespace

std::unique_ptr<IStagedAutoencoder> make_h3_audio_decoder(ModelVersion) {
    return std::make_unique<H3AudioDecoder>();
}

}  // namespace zedudud
