// MiniMaxH3::MiniMaxH3Runner: MiniMax-H3's whole transformer on the classic
// road.
//
// The samplers hold one packed latent: the video latent [W, H, T,
// video_channels] followed, flat, by the stereo audio latent [A, 2,
// audio_channels], the last plane padded with zeros. The samplers' noise
// level is the video's; the audio follows its own schedule, so one
// evaluation undoes the video schedule's flow shift and applies the audio
// schedule's, feeds the audio at its own level, lays out the packed
// sequence (minimax_h3_layout.h), runs the model and corrects the audio
// prediction back to the video's level before packing both again.
//
// Inputs the model cannot take (no audio, a misfit latent, context or
// condition, a timestep or shift that is not finite, a layout refusal) are
// refused with an error line and an empty result before a graph is built.
#pragma once

#include "model/diffusion/minimax_h3/minimax_h3.h"
#include "model/diffusion/model.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace MiniMaxH3 {

// The noise levels of one evaluation: the video's sigma from the first
// timestep (sigma x 1000, clamped to [1e-6, 1]), the unshifted time and the
// audio's sigma under its shift, and the ratio of the shifts.
struct NoiseLevels {
    float video = 1.0f, unshifted = 1.0f, audio = 1.0f, ratio = 1.0f;
};
NoiseLevels noise_levels(float first_timestep, float video_shift, float audio_shift);

// The rotary table [2, 2, 3F, N] in the graph from positions [3, N] and the
// model's inverse frequencies, for weights whose frequencies the host
// cannot read.
dade_tensor * build_rope(DADERunnerContext * ctx, MiniMaxH3Transformer3DModel & model, dade_tensor * positions);

class MiniMaxH3Runner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights no model can be built from
    // (block indices with a hole, a curve table of one row, heads or
    // rotary frequencies that do not fit the widths).
    MiniMaxH3Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);

    std::string       get_desc() override { return "minimax_h3"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    struct Conditions {
        const std::vector<dv::Tensor<float>> *     videos           = nullptr;
        const std::vector<dv::Tensor<float>> *     audios           = nullptr;
        const dv::Tensor<int> *                    token_tags       = nullptr;
        const dv::Tensor<int> *                    keyframe_indices = nullptr;
        const std::vector<MiniMaxH3ReferenceBlock> * reference_blocks = nullptr;
    };
    // The explicit form; null conditions read as empty ones.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const Conditions & conditions, int audio_length,
                              float video_shift, float audio_shift);

    // (video [W, H, T, video_channels, 1], audio [A, 2, audio_channels, 1]):
    // "" on success, else why the latent cannot be split.
    std::string split_av_latents(const dv::Tensor<float> & packed, int audio_length, dv::Tensor<float> & video,
                                 dv::Tensor<float> & audio) const;
    dade_tensor * merge_av_latents(dade_context * ctx, dade_tensor * video, dade_tensor * audio) const;

    Config                                       config;
    std::unique_ptr<MiniMaxH3Transformer3DModel> transformer;
    // kept from one graph build to the next: the graph's inputs point here
    dv::Tensor<float>    video_cache, audio_input_cache;
    PackedSequenceLayout layout;
    NoiseLevels          levels;
    std::vector<float>   inv_freq_cache, rope_cache, position_cache, sinusoid_cache;
    std::vector<int32_t> rows_cache, lower_cache, upper_cache;
    std::vector<float>   fraction_cache;
    int64_t              rope_builds = 0;  // host rotary tables built since construction

  private:
    dade_cgraph * build_graph(const dv::Tensor<float> & context, const Conditions & conditions);
};

} // namespace MiniMaxH3
