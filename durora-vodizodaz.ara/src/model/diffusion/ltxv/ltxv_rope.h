// Host rotary tables of the LTX transformers and text connectors.
//
// A table holds, for every row and rotation pair, the 2x2 rotation of its
// angle in row-major order (cos, -sin, sin, cos); a row covers one token, or
// one token and head once the angles are split by heads (row = token ·
// heads + head). Bound as a graph tensor [2, 2, pairs, rows] it is the same
// memory. Angles are frequency · (2 · position / normaliser - 1), with the
// frequencies on a geometric ladder from pi/2 to theta · pi/2, all in single
// precision.
#pragma once

#include <cstdint>
#include <vector>

namespace LTXV {

// Writes the rotation of angle a (cos, -sin, sin, cos) at o; answers o + 4.
float * write_rotation(float * o, float a);
// n frequencies: none, {pi/2} for one, else exp(i / (n - 1) · ln theta) · pi/2.
std::vector<float> rope_frequency_ladder(int64_t n, float theta);
// One row of dim / 2 pairs per angle row; a short row's missing angles are 0.
std::vector<float> build_rope_matrix_from_frequencies(const std::vector<std::vector<float>> & rows, int64_t dim);
// rows · num_heads rows of (inner_dim / 2) / num_heads angles: row t · heads
// + h takes slice h of row t. Aborts unless the widths divide and every row
// holds inner_dim / 2 angles.
std::vector<std::vector<float>> split_frequencies_by_heads(const std::vector<std::vector<float>> & rows,
                                                           int64_t inner_dim, int64_t num_heads);
// A table of dim-wide rows for coordinates normalised by max_pos, split by
// heads when there are two or more.
std::vector<float> build_1d_rope_matrix_from_coords(const std::vector<float> & coords, int64_t dim, int64_t num_heads,
                                                    float theta, float max_pos);
// The table of n audio latents at their times in seconds (4 mel frames of
// 160 samples at 16 kHz each, the first one causal): interval starts, or
// their midpoints.
std::vector<float> build_audio_rope_matrix(int64_t n, int32_t dim, int32_t num_heads, float theta, int32_t max_pos,
                                           bool use_midpoints);

} // namespace LTXV
