// One LTX-2.5 transformer stage: a contiguous range of the transformer's
// blocks, run for one denoising step.
//
// The first stage embeds the video and sound latents and the timestep, every
// stage runs its blocks, and the last applies the final layer and answers
// the video and sound velocities. Between stages the streams and the
// timestep modulation cross the host as one flat float32 hop:
//   W·H·F video rows of D floats (token order: frame, row, column),
//   S sound rows of A floats when the clip has sound,
//   the modulation pieces of modulation_layout, each one row long, or two
//   (the step's timestep, then timestep 0) for the pieces that follow the
//   video timesteps when the clip has clean or keyframe frames.
// The runner keeps the rotary tables of its current geometry and, while the
// geometry stays, its compute buffers.
#pragma once

#include "ltx25/ltx25_positions.h"

#include "core/runner.h"
#include "model/diffusion/ltxv/ltxv_model.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ltx25 {

// Video or sound tokens one stage call may hold: the rotary tables of a
// call are tokens · width · 2 floats (4 GiB at LTX-2.5's 4096 for this
// many; a 1920 x 1088 clip of 257 frames is about 67,000).
inline constexpr int64_t kMaxTokens = int64_t(1) << 17;

struct DitStageSpec {
    int32_t block_begin      = 0;
    int32_t block_end        = 0;
    bool    owns_embedders   = false;
    bool    owns_final_layer = false;
};

struct DitGeometry {
    int64_t width           = 0;
    int64_t height          = 0;
    int64_t frames          = 0;  // keyframe frames included
    int64_t sound_latents   = 0;
    float   fps             = 24.0f;
    int64_t clean_frames    = 0;
    int64_t keyframe_frames = 0;
    int64_t keyframe_index  = 0;  // pixel frame of the keyframe, 1 .. the clip's last
};

struct ModulationPiece {
    dade_tensor * LTXV::LTXAVModelBlock::Modulation::*member;
    int64_t floats;
    bool    per_video_timestep;
};

// The sentence refusing a geometry, empty when it is acceptable.
std::string geometry_refusal(const DitGeometry & geometry);
// The hop's float count; -1 when the geometry is refused or a count leaves
// 64 bits.
int64_t hop_floats(const LTXV::LTXAVConfig & config, const DitGeometry & geometry);
std::vector<ModulationPiece> modulation_layout(const LTXV::LTXAVConfig & config);
// The spans a call sets while its graph is built: the W·H·F video tokens
// with clean_frames·W·H leading and keyframe_frames·W·H trailing, or off
// (tokens 0) when the step has one timestep.
LTXV::CleanTokenSpans token_spans(const DitGeometry & geometry);
// {t, 0} with clean or keyframe frames, else {t}.
std::vector<float> video_timesteps(const DitGeometry & geometry, float t);
// Graph views of a one-dimensional hop.
LTXV::LTXAVModelBlock::PreludeOut read_hop(dade_context * ctx, dade_tensor * hop, const LTXV::LTXAVConfig & config,
                                           const DitGeometry & geometry);
std::vector<dade_tensor *> hop_parts(dade_tensor * vx, dade_tensor * ax,
                                     const LTXV::LTXAVModelBlock::Modulation & modulation,
                                     const LTXV::LTXAVConfig & config);

class DitStageRunner : public DADERunner {
  public:
    struct Inputs {
        const dv::Tensor<float> * latents       = nullptr;  // first stage: [W, H, F, in_channels]
        const dv::Tensor<float> * sound         = nullptr;  // first stage with sound: [bins, S, channels]
        const dv::Tensor<float> * hop           = nullptr;  // other stages
        const dv::Tensor<float> * context       = nullptr;  // [cross_attention_dim, n]
        const dv::Tensor<float> * audio_context = nullptr;  // [audio_cross_attention_dim, n], with sound
        float                     sigma         = 0.0f;
    };
    struct Result {
        dv::Tensor<float> video;  // velocity [W, H, F, out_channels], or the hop [floats]
        dv::Tensor<float> sound;  // sound velocity [bins, S, channels]; empty otherwise
    };

    DitStageRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                   std::shared_ptr<DeviceResidencyManager> residency, const LTXV::LTXAVConfig & config,
                   const DitStageSpec & spec);

    std::string get_desc() override { return "ltx25_dit"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix);
    // False with the reason logged; result untouched then.
    bool compute(int n_threads, const DitGeometry & geometry, const Inputs & inputs, Result & result);

    LTXV::LTXAVConfig                config;
    DitStageSpec                     spec;
    LTXV::LTXAVModelBlock            model;
    std::string                      geometry_key;
    std::shared_ptr<const Positions> positions;
    const char *                     attention_path = nullptr;
    double                           build_seconds  = 0.0;  // of the last graph's construction
};

} // namespace Ltx25
