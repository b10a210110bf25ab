// Tiled processing of tensors too large for one model graph: the autoencoders'
// tiled encode and decode and the upscaler hand process_tiles_2d an input,
// the output size, the integer scale between the two, a tile size and an
// overlap fraction, and a function that maps one input tile to one output
// tile. The tiles of each axis are planned in the smaller of the two
// resolutions (the latent grid); output tiles are accumulated with feathered
// weights (a smootherstep ramp over every overlap) that add up to 1 wherever
// two neighbours meet, so the merged output needs no normalisation pass.
//
// Tensors are [width, height, ...]: dimension 0 varies fastest, every
// dimension above 1 is a stack of planes (plane count = element count /
// (width x height)). Tiles that run past an edge wrap round, which is how a
// circular axis is tiled.
//
// The tile function always runs on the calling thread, tiles strictly in
// order. process_tiles_2d merges each finished tile on one extra thread of
// the call while the next tile is computed, unless the environment variable
// ZORV_TILE_NO_ASYNC_MERGE is present (whatever its value; read once per
// process), which makes every merge run inline. No merge thread outlives the
// call. process_tiles_2d_rows is the streaming form of a decode: one band of
// output rows, handed to a callback as soon as no later tile row can touch
// them; it merges on the calling thread.
//
// Bad arguments (sizes that break the scale ratio, a tile below 1, an overlap
// outside [0, 1), a tile result of the wrong size) fail the call with one
// error line; the exceptions of the tile function and of the band callback
// pass through to the caller once the pending merge has finished.
#pragma once

#include "core/tensor.h"

#include <stdint.h>

#include <functional>
#include <vector>

// While a scope lives, every tiled run on its thread asks `stop` before each
// tile; when it answers true the run ends at once and fails (an empty
// result, false for the row form), the tiles done so far dropped. The image
// road installs one for each generation, so that a cancel takes effect
// between the tiles of an encode or decode. Scopes nest; the innermost asks.
class TileStopScope {
  public:
    explicit TileStopScope(std::function<bool()> stop);
    ~TileStopScope();
    TileStopScope(const TileStopScope &)             = delete;
    TileStopScope & operator=(const TileStopScope &) = delete;

  private:
    std::function<bool()> stop_;
    const TileStopScope * outer_;
    friend bool dv_tiling_stop_requested();
};

// Whether the innermost scope of this thread asks tiled runs to stop.
bool dv_tiling_stop_requested();

// One tile along one axis. On a circular axis the first tile shares
// overlap_before with the last, and the last shares overlap_after with the
// first.
struct TileSpan {
    int32_t start;
    int32_t overlap_before;
    int32_t overlap_after;
};

// Maps one input tile to one output tile; an empty result means failure.
// The tile is the function's own (a function that passes it through, or
// works in place, returns it without a copy); one taking a const reference
// serves as well.
using TileFunction = std::function<dv::Tensor<float>(dv::Tensor<float>)>;

// Receives the band, the output row of band row 0 and the number of finished
// rows (band rows 0 .. count - 1 of every plane); false stops the run. The
// band belongs to the tiler and is reused after the call.
using TileRowFunction = std::function<bool(dv::Tensor<float> &, int, int)>;

// The tiles of one axis in increasing start. A tile of at least the size
// gives the one span {0, 0, 0}. Neighbours share at least one index and
// step at least half a tile (up to rounding), so that no index lies under
// three tiles. A tile below 1 or an overlap outside [0, 1) gives no spans.
std::vector<TileSpan> dv_tiling_plan_axis(int size, int tile, float overlap, bool circular);

// The tile_width x tile_height window of every plane at (x, y); indices past
// an edge wrap round. The result keeps the input's further dimensions.
dv::Tensor<float> dv_tensor_split_2d(const dv::Tensor<float> & input, int tile_width, int tile_height, int x, int y);

// The feather weight of index i in a tile of length n whose first
// overlap_before and last overlap_after indices are shared with neighbours.
float dv_tile_feather_weight(int i, int n, int overlap_before, int overlap_after);

// Adds weight_x(j) * weight_y(i) * tile(j, i, p) to output element
// ((x + j) mod width, (y + i) mod height, p). The output holds the tile's
// planes; the tile fits inside it. Violations are programming errors and
// end the process.
void dv_tensor_merge_2d(const dv::Tensor<float> & tile, dv::Tensor<float> * output, int x, int y, int overlap_left,
                        int overlap_right, int overlap_top, int overlap_bottom);

// The merged output [output_width, output_height, ...], or the empty tensor
// when an argument is refused or a tile comes back empty. One of input /
// output and output / input (integer division, the same on both axes) must
// equal scale. An enlarging call (decoder, upscaler) plans in input units
// and places output tiles at scale; a shrinking one (encoder) plans in output
// units and cuts input tiles at scale. Unless silent, logs the tile counts at
// debug level and reports progress.
dv::Tensor<float> process_tiles_2d(const dv::Tensor<float> & input, int output_width, int output_height, int scale,
                                   int tile_width, int tile_height, float overlap, bool circular_x, bool circular_y,
                                   const TileFunction & tile_fn, bool silent);

// process_tiles_2d with the merge mode given instead of read from the
// environment: asynchronous on the call's worker thread, or inline. The
// results are bit-identical; benchmarks compare the two in one process.
dv::Tensor<float> process_tiles_2d_with_merge(const dv::Tensor<float> & input, int output_width, int output_height,
                                              int scale, int tile_width, int tile_height, float overlap,
                                              bool circular_x, bool circular_y, const TileFunction & tile_fn,
                                              bool silent, bool async_merge);

// Decodes row of tiles by row of tiles into one band as tall as a tile row
// and hands over the rows no later tile row touches: true when every row was
// merged and accepted. Only for an output of exactly scale times the input
// on both axes; rows never wrap. Unless silent, logs the tile count at debug
// level and reports progress.
bool process_tiles_2d_rows(const dv::Tensor<float> & input, int output_width, int output_height, int scale,
                           int tile_width, int tile_height, float overlap, bool circular_x, const TileFunction & tile_fn,
                           const TileRowFunction & on_rows, bool silent);
