// The "minimax-h3" video autoencoder adapter: it checks that a file holds
// the transformer decoder this family decodes through, converts between
// diffusion latents and the autoencoder's own, and streams decoded frames
// to the host chunk by chunk.
#pragma once

#include "dv_stage_adapters.h"

#include <memory>
#include <string>

namespace zedudud {

// The first of the four decoder tensors the file lacks, as the refusal
// "the file holds no '<name>'; ...", or empty when all are there.
std::string h3_autoencoder_missing(const TensorStorageMap & stored, const std::string & prefix);
// {prefix + ".latents_mean", prefix + ".latents_std"}, and the encoder's and
// quant_conv's prefixes when decode_only.
PrefixSet h3_autoencoder_unheld_prefixes(const std::string & prefix, bool decode_only);

std::unique_ptr<IStagedAutoencoder> make_h3_autoencoder(ModelVersion version);

}  // namespace zedudud
