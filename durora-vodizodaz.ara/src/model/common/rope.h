// Rotary position helpers shared by the image and video transformers.
//
// Position ids are one row of floats per token with one entry per axis
// (batch items follow each other); embed_nd turns them into per-token,
// per-frequency rotations, either as 2x2 matrices (cos, -sin, sin, cos) or
// as two tables of interleaved cosines and sines. The generators build the
// ids of text tokens, of an image's patch grid and of reference images laid
// out beside it, and record where each image's tokens sit (PositionLayout)
// so that a runner can make the rotations wrap around for circular images.
// apply_rope rotates query or key tensors in a graph.
#pragma once

#include "dade.h"

#include <cstdint>
#include <set>
#include <vector>

struct DADERunnerContext;

namespace Rope {

struct Frequency {
    int64_t axis  = 0;
    float   omega = 0.0f;
};

// Tokens [begin, begin + count) of one batch item form one image whose
// extent in position units is height x width.
struct SpatialRegion {
    int64_t begin      = 0;
    int64_t count      = 0;
    float   height     = 0.0f;
    float   width      = 0.0f;
    int32_t row_axis   = 1;
    int32_t col_axis   = 2;
};

struct PositionLayout {
    std::vector<SpatialRegion> regions;
    int64_t                    token_count = 0;

    void append_image(int64_t h, int64_t w, int64_t t, float h_scale, float w_scale);
};

enum class EmbedNDLayout : int32_t {
    MATRIX_2X2     = 0,  // [tokens][frequencies][cos, -sin, sin, cos]
    COS_SIN_TABLES = 1,  // cos table then sin table, each [tokens][frequencies][2]
};

struct Embedding {
    std::vector<float>              values;
    std::vector<std::vector<float>> ids;
    PositionLayout                  positions;
    std::vector<Frequency>          frequencies;
    EmbedNDLayout                   layout     = EmbedNDLayout::MATRIX_2X2;
    int32_t                         batch_size = 1;
};

enum class RefIndexMode : int32_t {
    FIXED    = 0,  // one index, images side by side in the grid
    INCREASE = 1,
    DECREASE = 2,
};

using Ids = std::vector<std::vector<float>>;

// n values from start to end evenly spaced in single precision (start alone
// for n = 1, none for n <= 0): the axis positions of the patch grids.
std::vector<float> linspace(float start, float end, int n);
// The rows of one image's grid once for each of bs batch entries (none for
// bs <= 0).
Ids repeat_ids(const Ids & grid, int bs);
std::vector<float> rope_frequencies(int dim, float theta);
Ids                rope(const std::vector<float> & positions, const std::vector<float> & omegas);
Ids                transpose(const Ids & rows);

std::vector<float> embed_nd(const Ids & ids, int bs, const std::vector<float> & thetas,
                            const std::vector<int32_t> & axes_dim, EmbedNDLayout layout = EmbedNDLayout::MATRIX_2X2,
                            std::vector<Frequency> * frequencies_out = nullptr);
std::vector<float> embed_nd(const Ids & ids, int bs, float theta, const std::vector<int32_t> & axes_dim,
                            EmbedNDLayout layout = EmbedNDLayout::MATRIX_2X2,
                            std::vector<Frequency> * frequencies_out = nullptr);

Ids gen_flux_txt_ids(int bs, int context_len, int axes_count, const std::set<int> & arange_dims);
// h and w in latent pixels; the grid has (h + p/2) / p rows.
Ids gen_flux_img_ids(int h, int w, int patch_size, int bs, int axes_count, int index = 0, int h_offset = 0,
                     int w_offset = 0, bool centre = false, PositionLayout * layout = nullptr);
// The (frame, row, column) ids of a video latent's t x h x w grid cut into
// pt x ph x pw patches, column fastest, repeated bs times; each extent
// rounds to the nearest whole patch. centre starts rows and columns at
// minus half their count; the layout gets one region, even for an empty
// grid.
Ids gen_vid_ids(int t, int h, int w, int pt, int ph, int pw, int bs, int t_start = 0, bool centre = false,
                PositionLayout * layout = nullptr);
Ids concat_ids(const Ids & a, const Ids & b, int bs);
// Each reference latent's extents 0 and 1 are its width and height.
Ids gen_refs_ids(int patch_size, int bs, int axes_count, int start_index, const std::vector<dade_tensor *> & ref_latents,
                 RefIndexMode mode, float ref_index_scale, bool centre, int base_offset,
                 PositionLayout * layout = nullptr);
Ids gen_flux_ids(int h, int w, int patch_size, int bs, int axes_count, int context_len,
                 const std::set<int> & arange_dims, const std::vector<dade_tensor *> & ref_latents, RefIndexMode mode,
                 float ref_index_scale, bool diagonal_text, PositionLayout * layout = nullptr);
Embedding gen_flux_pe(int h, int w, int patch_size, int bs, int context_len, const std::set<int> & arange_dims,
                      const std::vector<dade_tensor *> & ref_latents, RefIndexMode mode, float ref_index_scale,
                      int theta, const std::vector<int32_t> & axes_dim, bool diagonal_text);
// The table of a sequence of text padded to a multiple of seq_multiple
// (ids 1, 2, ... counting on through the padding) and then an image grid at
// index P + 1 padded the same way with all-zero rows. The reference
// latents and their index mode are taken and have no effect.
Embedding gen_z_image_pe(int h, int w, int patch_size, int bs, int context_len, int seq_multiple,
                         const std::vector<dade_tensor *> & ref_latents, RefIndexMode mode, int theta,
                         const std::vector<int32_t> & axes_dim);
// The ids of a vision tower's grid with every merge_size x merge_size window
// moved to the place window_index gives it.
std::vector<float> gen_qwen2vl_pe(int grid_h, int grid_w, int merge_size, const std::vector<int> & window_index,
                                  int theta, const std::vector<int32_t> & axes_dim);

// x [d, heads, L, batch], pe the MATRIX_2X2 values as [2, 2, d/2, L];
// returns [d, L, heads * batch]. interleaved rotates the pairs (2i, 2i + 1),
// otherwise (i, i + d/2).
dade_tensor * apply_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, bool interleaved);
// The same rotation with the same bits as one fused node (each product
// rounded before the sum, the table read in place) where ctx's backend runs
// it; apply_rope's chain of nodes elsewhere.
dade_tensor * apply_rope_fused(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, bool interleaved);

} // namespace Rope
