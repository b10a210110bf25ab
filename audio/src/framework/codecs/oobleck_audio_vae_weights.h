// The bound weights of the Oobleck autoencoder and their binding: the
// records of both halves, the tensor names of a checkpoint, and the fold of
// weight-norm convolutions. Private to the autoencoder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/assets/tensor_source.h"
#include "framework/codecs/oobleck_audio_vae.h"
#include "framework/core/weight_store.h"
#include "framework/modules/activations.h"
#include "framework/modules/conv1d.h"

namespace engine::codecs {

struct OobleckResidualUnitWeights {
    modules::SnakeBeta1dWeights snake1;
    modules::Conv1dWeights conv1;  // kernel 7
    modules::SnakeBeta1dWeights snake2;
    modules::Conv1dWeights conv2;  // kernel 1
};

struct OobleckEncoderBlockWeights {
    OobleckResidualUnitWeights units[3];  // dilations 1, 3, 9
    modules::SnakeBeta1dWeights snake;
    modules::Conv1dWeights conv;
};

struct OobleckDecoderBlockWeights {
    modules::SnakeBeta1dWeights snake;
    modules::ConvTranspose1dWeights conv;
    OobleckResidualUnitWeights units[3];  // dilations 1, 3, 9
};

struct OobleckAudioVaeWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    modules::Conv1dWeights encoder_input;
    std::vector<OobleckEncoderBlockWeights> encoder_blocks;
    modules::SnakeBeta1dWeights encoder_snake;
    modules::Conv1dWeights encoder_output;
    modules::Conv1dWeights decoder_input;
    std::vector<OobleckDecoderBlockWeights> decoder_blocks;
    modules::SnakeBeta1dWeights decoder_snake;
    modules::Conv1dWeights decoder_output;
};

// The folded kernel of "<prefix>.weight_v" / "<prefix>.weight_g", dims
// [d0, d1, d2] as stored; normalised over the stored first dim.
std::vector<float> effective_weight_norm_conv(const assets::TensorSource & source, const std::string & prefix,
                                              const std::vector<int64_t> & dims);
modules::Conv1dWeights load_wn_conv1d(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                      const std::string & prefix, assets::TensorStorageType storage, int64_t d0,
                                      int64_t d1, int64_t kernel, bool with_bias, int64_t bias_size);
modules::SnakeBeta1dWeights load_snake(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                       const std::string & prefix, int64_t channels);
OobleckResidualUnitWeights load_residual_unit(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                              const std::string & prefix, assets::TensorStorageType storage,
                                              int64_t channels);
// Declares every weight of both halves in the store (plain kernels read at
// its upload, weight-norm pairs folded now), in the order of the name table.
OobleckAudioVaeWeights declare_oobleck_weights(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                               const OobleckAudioVaeConfig & config,
                                               assets::TensorStorageType weight_type);
// Binds and uploads every weight of both halves, then releases the
// source's storage; runtimes sharing a source bind one at a time.
std::unique_ptr<OobleckAudioVaeWeights> bind_oobleck_weights(const assets::TensorSourcePtr & source,
                                                             const core::ExecutionContext & execution_context,
                                                             const OobleckAudioVaeConfig & config,
                                                             const OobleckAudioVaeRuntimeOptions & options);

}  // namespace engine::codecs
