// Temporal tiling of video autoencoders: long clips are decoded (and some
// encoded) in overlapping windows of frames so that one graph never holds the
// whole clip. Frames are dimension 2 of a video [width, height, frames,
// channels, batch].
//
// The settings come from the runner's defaults and the extra tiling
// arguments ("temporal_tile_frames" or "temporal_tile_size",
// "temporal_tile_overlap"); the plan walks the frame axis in strides of
// tile_frames - overlap. Two processors run a plan: the blended one fades
// neighbouring tile outputs into each other with smootherstep weights and
// divides by the weight sum per output frame; the plain one concatenates the
// outputs of tiles planned without overlap (or of stateful tiles that drop
// their overlap themselves).
//
// A tile of n input frames yields (n - 1) x s + 1 output frames, s being the
// runner's output scale for the direction (1, or 4 for the causal video
// autoencoders). A per-tile callback reports failure with an empty tensor;
// every failure makes the whole result empty after one error line.
#pragma once

#include "core/tensor.h"
#include "core/shape_ops.h"

#include "pipeline/image_api.h"

#include <stdint.h>

#include <utility>
#include <vector>

enum class VAETemporalDirection : int32_t {
    ENCODE = 0,
    DECODE = 1,
};

// "encode" or "decode", for log lines.
const char * vae_temporal_direction_name(VAETemporalDirection direction);

struct VAETemporalTilingConfig {
    int32_t tile_frames;  // latent frames per tile
    int32_t overlap;      // latent frames shared by neighbouring tiles
};

struct VAETemporalTile {
    int32_t index;    // position in the plan, from 0
    int64_t start;    // first input frame
    int64_t end;      // one past the last input frame
    int32_t overlap;  // frames shared with the next tile; 0 for the last
    bool    first;    // start is 0
    bool    last;     // the tile reaches the end of the axis
};

struct VAETemporalTilePlan {
    int32_t                      tile_frames = 1;
    int32_t                      overlap     = 0;
    int32_t                      stride      = 1;
    std::vector<VAETemporalTile> tiles;
};

// The defaults (at least 1 frame, at least 0 overlap), changed by the extra
// tiling arguments in order, a later item winning; an unreadable value of a
// known key is warned about and changes nothing, other keys are ignored.
VAETemporalTilingConfig resolve_vae_temporal_tiling_config(const dv_tiling_params_t & params,
                                                           int default_tile_frames, int default_overlap);

// The tiles over total_frames frames. The overlap is brought below the tile
// length and below the frame count, each with a warning; T <= 0 gives no
// tiles, T = 1 one tile [0, 1).
VAETemporalTilePlan make_vae_temporal_tile_plan(int64_t total_frames, const VAETemporalTilingConfig & config);

// The blended processor's accumulator: the output of (T - 1) x s + 1 frames
// and one weight per output frame.
class VAETemporalBlend {
  public:
    VAETemporalBlend(const dv::Tensor<float> & input, const VAETemporalTilePlan & plan, int output_scale);
    // False (after an error line) when the input has no frame axis, the plan
    // has no tiles or a tile lies outside the input, or the scale is below 1.
    bool ok() const { return ok_; }
    // Checks one tile's output and adds it with its fade weights; false
    // (after an error line, except for an empty output) ends the run.
    bool add(const dv::Tensor<float> & out, const VAETemporalTile & tile);
    // The normalised output; empty after an error line when a frame was
    // left uncovered.
    dv::Tensor<float> finish();

  private:
    bool                 ok_ = false;
    int                  scale_;
    int64_t              out_frames_ = 0;
    int                  blend_      = 0;
    std::vector<float>   weight_;
    dv::Tensor<float>    acc_;
    bool                 have_acc_ = false;
};

// per_tile(tile_input, tile) -> tile output. Returns the blended output, or
// the empty tensor.
template <typename PerTile>
dv::Tensor<float> process_vae_temporal_tiles_blended(const dv::Tensor<float> & input, const VAETemporalTilePlan & plan,
                                                     int output_scale, PerTile && per_tile) {
    VAETemporalBlend blend(input, plan, output_scale);
    if (!blend.ok()) {
        return {};
    }
    for (const VAETemporalTile & tile : plan.tiles) {
        const dv::Tensor<float> tile_input = dv::ops::slice(input, 2, tile.start, tile.end);
        if (!blend.add(per_tile(tile_input, tile), tile)) {
            return {};
        }
    }
    return blend.finish();
}

// per_tile(tile_input, tile) -> tile output; the outputs joined along the
// frame axis in plan order, once at the end. An empty plan or an empty
// output gives the empty tensor.
template <typename PerTile>
dv::Tensor<float> process_vae_temporal_tiles(const dv::Tensor<float> & input, const VAETemporalTilePlan & plan,
                                             PerTile && per_tile) {
    std::vector<dv::Tensor<float>> outputs;
    for (const VAETemporalTile & tile : plan.tiles) {
        outputs.push_back(per_tile(dv::ops::slice(input, 2, tile.start, tile.end), tile));
        if (outputs.back().empty()) {
            return {};
        }
    }
    if (outputs.size() == 1) {
        return std::move(outputs[0]);
    }
    return outputs.empty() ? dv::Tensor<float>() : dv::ops::concat(outputs, 2);
}
