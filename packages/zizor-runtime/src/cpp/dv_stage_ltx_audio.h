// The "ltx-2.5" family's audio decoder stage ("avae"): sound latents
// [16, nSound, 8] to a stereo waveform, 48 kHz when the file carries the
// bandwidth extension, else 16 kHz, decoded in one graph. It has no encoder.
#pragma once

#include "dv_stage_adapters.h"

#include <memory>

namespace zedudud {

std::unique_ptr<IStagedAutoencoder> make_ltx_audio_decoder(ModelVersion version);

}  // namespace zedudud
