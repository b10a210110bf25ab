// The "minimax-h3" family's audio stage ("avae"): a stereo waveform at
// 32 kHz to sound latents [n, 2, 32] and back, 800 samples a latent frame,
// each clip in one graph. By default the stage is decode-only and neither
// builds nor loads the encoder.
#pragma once

#include "dv_stage_adapters.h"

#include <memory>

namespace zedudud {

// The longest sound latent a decode takes: the 640,000 samples a channel
// that an encode takes, so a decode's waveform is bounded before anything
// is allocated.
constexpr int64_t kH3MaxSoundLatents = 640000 / 800;

std::unique_ptr<IStagedAutoencoder> make_h3_audio_decoder(ModelVersion version);

}  // namespace zedudud
