// The Varozi3-Nano audio decoder as a stage: the adapter between the
// registry's autoencoder interface and the chunked decoder runner.
//
// The sound latent's size is checked before the verb copies it out of the
// payload, so a clip whose waveform would not fit (or run past one hour) is
// refused before anything is allocated for it.

#include "dv_stage_varozi3_audio.h"
#include "dv_protocol.h"

#include "varozi3/audio_decoder.h"

#include "core/log.h"

#include <stdexcept>

namespace zedudud {
namespace {

class Varozi3AudioAutoencoder : public IStagedAutoencoder {
  public:
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix, bool, ModelVersion,
               const SharedWeights & weights) override {
        runner_ = std::make_shared<Varozi3::AudioDecoderRunner>(backend, stored, prefix, weights);
        prefix_ = prefix;
    }
    void      set_flash_attention_enabled(bool) override {}
    void      set_conv2d_direct_enabled(bool) override {}
    void      get_param_tensors(ParamMap & params) override { runner().get_param_tensors(params); }
    int32_t   scale_factor() const override { return (int32_t) Varozi3::kAudioHop; }
    PrefixSet unheld_prefixes(const std::string &) const override { return {}; }
    bool      read_request(const std::string & json, std::string & error) override {
        const int64_t chunk = dvproto::json_i64(json, "chunkFrames", 0);
        if (chunk < 0) {
            error = "chunkFrames must be 0 (whole) or a positive latent frame count";
            return false;
        }
        chunk_frames_ = chunk;
        return true;
    }
    HostTensor encode(int, const HostTensor &, const dv_tiling_params_t &) override {
        LOG_ERROR("the Varozi3 audio decoder has no encoder");
        return {};
    }
    HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t &) override {
        return runner().decode(threads, latents, chunk_frames_);
    }
    std::string sound_latent_refusal(const std::vector<int64_t> & extents) const override {
        if (extents.size() != 2 || extents[1] != Varozi3::kSoundDim || extents[0] < 0) {
            return "shape must be [nSound, 64]";
        }
        if (extents[0] > Varozi3::kMaxSoundFrames) {
            return "nSound must be at most " + std::to_string(Varozi3::kMaxSoundFrames) +
                   " latent frames (one hour of sound), got " + std::to_string(extents[0]);
        }
        return {};
    }
    int32_t sample_rate() const override { return Varozi3::kAudioSampleRate; }

  private:
    Varozi3::AudioDecoderRunner & runner() {
        if (!runner_) {
            throw std::runtime_error("the Varozi3 audio decoder was used before it was built");
        }
        return *runner_;
    }

    std::shared_ptr<Varozi3::AudioDecoderRunner> runner_;
    std::string                                  prefix_;
    int64_t                                      chunk_frames_ = 0;
};

}  // namespace

std::unique_ptr<IStagedAutoencoder> make_varozi3_audio_decoder(ModelVersion) {
    return std::make_unique<Varozi3AudioAutoencoder>();
}

}  // namespace zedudud
