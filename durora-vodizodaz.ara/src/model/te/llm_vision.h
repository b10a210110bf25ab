// The language-model encoder's vision tower: the patches of one picture, or
// of one block of video frames, become tokens of the text model's width.
//
// Two layouts share one block tree. Layout 0 (Qwen2.5-VL) attends inside
// windows of merged cells, expressed as one full attention over tokens
// reordered window by window with an additive block-diagonal mask, and RMS
// norms; layout 1 (Qwen3-VL) attends over every token, adds a learned
// position table resampled to the patch grid, uses layer norms with bias and
// hands the outputs of chosen blocks to deep-stack mergers. Both rotate
// queries and keys with a 2-D table (patch row and column). Patches arrive
// as rows of C x T x P x P values ordered by merge group, so the m x m
// patches of one output token are consecutive rows: the merger's view and
// the window reorder rely on it.
//
// The host side (patch rows, window layout and mask, the resampling corners)
// is here as plain functions, so that the geometry is tested on its own and
// the runner only binds buffers it owns.
#pragma once

#include "core/runner.h"
#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model/te/llm_config.h"

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace LLM {

// More patch tokens than this in one picture or video block are refused
// before anything is allocated: the window mask is dense in their square.
inline constexpr int64_t kMaxVisionPatches = 16384;

class VisionPatchEmbed : public DADEBlock {
  public:
    VisionPatchEmbed(bool split, LLMVisionArch arch, int patch_size, int temporal_patch_size, int64_t in_channels,
                     int64_t embed_dim);

    // The split layout with a bias owns it here, always F32.
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x: patch rows [C T P P, patches] -> [embed_dim, patches]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    bool    split;
    bool    has_bias;
    int     patch_size;
    int     temporal_patch_size;
    int64_t in_channels;
    int64_t embed_dim;
};

class VisionAttention : public DADEBlock {
  public:
    // Throws BlockLoadError when hidden_size is not a multiple of num_heads.
    VisionAttention(bool separate_qkv, int64_t hidden_size, int num_heads);

    // x [H, n]; pe [2, 2, head_dim / 2, n]; mask [n, n] or null. With
    // window_tokens > 0 (and no mask) each run of that many consecutive
    // tokens attends only within itself: windows of equal length as a batch
    // of small attentions instead of one masked n x n.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask,
                          int64_t window_tokens = 0);

    bool    separate_qkv;
    int64_t head_dim;
    int     num_heads;
};

class VisionMLP : public DADEBlock {
  public:
    VisionMLP(LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    LLMVisionArch arch;
};

class VisionBlock : public DADEBlock {
  public:
    VisionBlock(bool separate_qkv, LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size, int num_heads,
                float eps);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask,
                          int64_t window_tokens = 0);
    dade_tensor * forward_norm(DADERunnerContext * ctx, const std::string & name, dade_tensor * x);

    LLMVisionArch arch;
};

class VisionPatchMerger : public DADEBlock {
  public:
    // dim: the output width; context_dim: the tower width.
    VisionPatchMerger(LLMVisionArch arch, int64_t dim, int64_t context_dim, int64_t spatial_merge_size);
    // [context_dim, n] -> [dim, n / merge^2]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    LLMVisionArch arch;
    int64_t       merged_width;
};

// Normalises after merging, unlike the main merger.
class Qwen3VLDeepStackMerger : public DADEBlock {
  public:
    Qwen3VLDeepStackMerger(int64_t dim, int64_t context_dim, int64_t spatial_merge_size);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t merged_width;
};

class VisionModel : public DADEBlock {
  public:
    // Throws BlockLoadError for a tower no graph can be built for: a width
    // not divisible by its heads, a merge or patch size below 1, a layout-0
    // window smaller than one merged cell.
    VisionModel(bool separate_qkv, const LLMVisionConfig & config, float eps);

    // The merger output first (in raster order of the merged grid when a
    // window reorder was given), then one deep-stack output per listed
    // block in block order. Any of the last four inputs may be null;
    // window_tokens > 0 stands for a mask of equal windows of that many
    // tokens (the windowed blocks then attend window by window).
    std::vector<dade_tensor *> forward_outputs(DADERunnerContext * ctx, dade_tensor * pixel_values, dade_tensor * pe,
                                               dade_tensor * window_index, dade_tensor * window_inverse_index,
                                               dade_tensor * window_mask, dade_tensor * pos_embeds,
                                               int64_t window_tokens = 0);
    // The learned position table, or null when the tower has none.
    std::shared_ptr<Embedding> pos_embedder();

    LLMVisionArch    arch;
    int32_t          num_layers;
    int32_t          spatial_merge_size;
    int32_t          num_grid_per_side;
    std::set<int>    fullatt_block_indexes;
    std::vector<int> deepstack_visual_indexes;
};

// -- host-side geometry --

// The layout-0 windows over a merged grid of mh x mw cells with a window
// side of ws cells: window_index[k] is the raster cell at window position k,
// inverse[r] the window position of raster cell r, and lengths the cells of
// each window in visiting order. Empty lists for an empty grid or ws < 1.
struct VisionWindows {
    std::vector<int32_t> window_index;
    std::vector<int32_t> inverse;
    std::vector<int64_t> cells;
};
VisionWindows vision_windows(int64_t mh, int64_t mw, int64_t ws);
// The additive [n, n] mask (key fastest) of windows of the given token
// lengths, in order: 0 inside a window's diagonal block, -inf elsewhere.
// The lengths must add up to n.
void vision_window_mask(const std::vector<int64_t> & lengths, int64_t n, std::vector<float> & mask);

// The four bilinear corners of every patch (patch-row order) on the square
// table of side S: rows of the table and their weights.
struct VisionPosCorners {
    std::array<std::vector<int32_t>, 4> index;
    std::array<std::vector<float>, 4>   weight;
};
void vision_pos_corners(int64_t side, int64_t grid_h, int64_t grid_w, int64_t merge, VisionPosCorners & out);

// The patch rows [C T P P, patches] of one picture [W, H, C(, 1)] whose
// sides are multiples of P x merge, the picture repeated in both frames of
// a temporal patch of 2.
dv::Tensor<float> vision_image_patches(const dv::Tensor<float> & image, const LLMVisionConfig & vision);

} // namespace LLM
