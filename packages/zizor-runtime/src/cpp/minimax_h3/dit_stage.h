// One MiniMax-H3 transformer stage: a contiguous range of the 50 blocks,
// with the embedders on the first stage of a chain and the final layer on
// the last. Each denoising step checks its geometry, inputs and condition
// layout, derives the video and sound noise levels from the timestep and
// the two flow shifts, lays the packed sequence out, keeps a host rotary
// table per layout and runs one graph: tokens in (embedded from latents, or
// the previous stage's hop), the stage's blocks, the hop or the velocities
// out.
//
// A hop is [hidden, sequence] single-precision floats, token after token,
// in host memory or left on the device in a tensor the caller holds.
//
// The weight check states what a file must hold for the declared widths;
// widths the stage does not declare are read off its first block.
#pragma once

#include "model/diffusion/minimax_h3/minimax_h3.h"

#include "core/runner.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MiniMaxH3Stage {

using ShapeMap = std::map<std::string, std::vector<int64_t>>;

constexpr int64_t kBlocks = 50;
// What one step may hold; each side, count and product below stays far
// inside 64 bits, and the sequence is summed with checked arithmetic.
constexpr int64_t kMaxLatentSide    = 8192;
constexpr int64_t kMaxLatentFrames  = 65536;
constexpr int64_t kMaxSoundLatents  = int64_t(1) << 24;
constexpr int64_t kMaxTextTokens    = int64_t(1) << 24;
constexpr size_t  kMaxSpans         = 4096;
constexpr size_t  kGraphNodes       = 131072;

struct DitStageSpec {
    int32_t first_block      = 0;
    int32_t end_block        = 0;
    bool    owns_embedders   = false;
    bool    owns_final_layer = false;
};

struct DitGeometry {
    int64_t W = 0, H = 0, T = 0, S = 0, N = 0;
    float   video_shift = 0.0f, audio_shift = 0.0f, fps = 24.0f;
    const dv::Tensor<int> *                          token_tags = nullptr;
    std::vector<MiniMaxH3::ConditionVideoShape>       condition_videos;
    std::vector<int64_t>                             condition_audios;
    const dv::Tensor<int> *                          keyframes        = nullptr;
    const std::vector<MiniMaxH3ReferenceBlock> *     reference_blocks = nullptr;

    // False when an extent passes its cap or a count leaves 64 bits.
    bool condition_tokens(int64_t & out) const;
    bool sequence(int64_t & out) const;
};

struct DeclaredDims {
    int64_t hidden = 0, heads = 0, head_dim = 0, ffn = 0, time_embed = 0, grid = 0;
};

namespace detail {
bool        expect(const ShapeMap & shapes, const std::string & name, const std::vector<int64_t> & extents,
                   const std::string & why, std::string & error);
std::string join(const std::vector<int64_t> & values);
} // namespace detail

// Widths left at 0 read off block `first`'s tensors; false with the reason.
bool settle_dit_dims(const ShapeMap & shapes, const std::string & prefix, int64_t first, DeclaredDims & dims,
                     std::string & error);
// Whether the file holds every tensor of blocks [first, end) and of the
// owned groups at the declared widths; false with the first reason.
bool read_dit_tensors(const ShapeMap & shapes, const std::string & prefix, int64_t first, int64_t end,
                      bool owns_embedders, bool owns_final_layer, const DeclaredDims & dims, std::string & error);

class DitStageRunner : public DADERunner {
  public:
    struct Inputs {
        const dv::Tensor<float> *              x       = nullptr;
        const dv::Tensor<float> *              sound   = nullptr;
        const dv::Tensor<float> *              context = nullptr;
        const dv::Tensor<float> *              hop     = nullptr;
        dade_tensor *                          device_hop = nullptr;
        const std::vector<dv::Tensor<float>> * condition_videos = nullptr;
        const std::vector<dv::Tensor<float>> * condition_audios = nullptr;
        float                                  timestep = 0.0f;  // sigma x 1000
    };
    struct Result {
        dv::Tensor<float> video;  // the velocity, or the hop
        dv::Tensor<float> sound;
    };

    DitStageRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                   std::shared_ptr<DeviceResidencyManager> residency, const MiniMaxH3::Config & config,
                   const DitStageSpec & spec);
    std::string get_desc() override { return "minimax_h3_dit"; }

    // One step; false with the reason logged. With hop_out the graph
    // copies the hop into that tensor and result stays empty.
    bool compute(int n_threads, const DitGeometry & g, const Inputs & in, Result * result,
                 dade_tensor * hop_out = nullptr);
    bool check_conditions(const DitGeometry & g, const Inputs & in) const;
    // "32x32x2/s10/c100...": what the rotary table and the kept graph
    // resources were made for.
    static std::string layout_key(const DitGeometry & g);

    MiniMaxH3::Config                      config;
    DitStageSpec                           spec;
    MiniMaxH3::MiniMaxH3Transformer3DModel transformer;
    std::string                            key;
    std::vector<float>                     rope_table;
    int64_t                                rope_freq_count = 0;
    int64_t                                rope_builds     = 0;  // tables built since construction
    const char *                           attention_path  = nullptr;

  private:
    std::vector<int32_t> rows_;
    std::vector<int32_t> lower_, upper_;
    std::vector<float>   fraction_;
};

} // namespace MiniMaxH3Stage
