// The "varozi3-nano" family's audio decoder stage ("avae"): sound latents
// [nSound, 64] to a 48 kHz stereo waveform, decoded whole or in chunks of
// "chunkFrames" latent frames. It has no encoder.
#pragma once

#include "dv_stage_adapters.h"

#include <memory>

namespace zedudud {

std::unique_ptr<IStagedAutoencoder> make_varozi3_audio_decoder(ModelVersion version);

}  // namespace zedudud
