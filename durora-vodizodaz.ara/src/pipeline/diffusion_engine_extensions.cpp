// The engine's side inputs of one request: the identity extensions reset
// and prepared before the prompt is encoded, and the driving audio of a
// speech-to-video request brought to 16 kHz mono and encoded.
#include "pipeline/diffusion_engine.h"

#include "core/log.h"
#include "model/audio_encoder/wav2vec2/wav2vec2.h"
#include "runtime/audio_resample.h"

void ZeziriZereduvivDADE::reset_generation_extensions() {
    for (const auto & extension : generation_extensions) {
        if (extension != nullptr) {
            extension->reset_runtime_condition();
        }
    }
}

void ZeziriZereduvivDADE::prepare_generation_extensions(const dv_pm_params_t & pm, const dv_pulid_params_t & pulid,
                                                        ConditionerParams & params, int sample_steps) {
    // every extension forgets the last request before any prepares this one
    reset_generation_extensions();
    GenerationExtensionConditionContext context;
    context.conditioner  = cond_stage_model.get();
    context.params       = &params;
    context.pm           = &pm;
    context.pulid        = &pulid;
    context.n_threads    = n_threads;
    context.sample_steps = sample_steps;
    for (const auto & extension : generation_extensions) {
        if (extension != nullptr) {
            extension->prepare_condition(context);
        }
    }
}

dv::Tensor<float> ZeziriZereduvivDADE::get_audio_embedding(const dv_audio_t & audio) {
    if (audio_encoder == nullptr) {
        LOG_ERROR("audio encoder model is not loaded");
        return {};
    }
    if (audio.data == nullptr || audio.sample_count == 0 || audio.channels == 0 || audio.sample_rate == 0) {
        LOG_ERROR("invalid driving audio");
        return {};
    }
    const std::vector<float> mono = dv::audio::downmix_to_mono(audio.data, audio.sample_count, audio.channels);
    if (mono.empty()) {
        LOG_ERROR("audio mono downmix failed");
        return {};
    }
    const std::vector<float> speech = dv::audio::resample_audio(mono.data(), mono.size(), audio.sample_rate, 16000);
    if (speech.empty()) {
        LOG_ERROR("audio resample to 16 kHz failed");
        return {};
    }
    return audio_encoder->compute(n_threads, speech);
}
