// LTX rotary tables: the frequency ladder, rotation matrices from angle rows,
// the split by heads and the 1-D and audio tables.
#include "model/diffusion/ltxv/ltxv_rope.h"

#include "dade.h"

#include <algorithm>
#include <cmath>

namespace LTXV {

namespace {
constexpr float kHalfPi = 1.57079637f;
}

// The returned pointer lets a caller walk one flat buffer, four floats per pair, so o needs room
// for four more. Angle 0 writes 1, -0, 0, 1, the identity.
float * write_rotation(float * o, float a) {
    float s = 0.0f, c = 1.0f;
    sincosf(a, &s, &c);
    o[0] = c;
    o[1] = -s;
    o[2] = s;
    o[3] = c;
    return o + 4;
}

std::vector<float> rope_frequency_ladder(int64_t n, float theta) {
    std::vector<float> f;
    if (n <= 0) {
        return f;
    }
    // The formula below divides by n - 1, so a single frequency would come out as 0 / 0, a NaN.
    if (n == 1) {
        return { kHalfPi };
    }
    const float log_theta = std::log(theta);
    f.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        // With n = 3 and theta = 10000 the exponents are 0, 1/2 and 1 times ln theta, so the
        // factors on pi/2 are about 1, 100 and 10000.
        f[size_t(i)] = std::exp(float(i) / float(n - 1) * log_theta) * kHalfPi;
    }
    return f;
}

std::vector<float> build_rope_matrix_from_frequencies(const std::vector<std::vector<float>> & rows, int64_t dim) {
    const int64_t      pairs = dim / 2;
    // The clamp keeps a negative dim from turning into a huge unsigned size; any dim below 2 gives
    // an empty table.
    std::vector<float> out(rows.size() * size_t(std::max<int64_t>(pairs, 0)) * 4, 0.0f);
    if (rows.empty() || dim < 2) {
        return out;
    }
    float * o = out.data();
    for (const std::vector<float> & row : rows) {
        for (int64_t j = 0; j < pairs; ++j) {
            // A missing angle becomes an identity rotation, and angles past `pairs` in a long row
            // are ignored.
            o = write_rotation(o, j < int64_t(row.size()) ? row[size_t(j)] : 0.0f);
        }
    }
    return out;
}

std::vector<std::vector<float>> split_frequencies_by_heads(const std::vector<std::vector<float>> & rows,
                                                           int64_t inner_dim, int64_t num_heads) {
    DADE_ASSERT(inner_dim % num_heads == 0);
    const int64_t inner_half_dim = inner_dim / 2;
    // The first check alone is too weak: inner_dim 12 with 4 heads passes it, but the 6 angles do
    // not divide among 4 heads.
    DADE_ASSERT(inner_half_dim % num_heads == 0);
    const int64_t                   hw = inner_half_dim / num_heads;
    std::vector<std::vector<float>> out(rows.size() * size_t(num_heads), std::vector<float>(size_t(hw), 0.0f));
    for (size_t token = 0; token < rows.size(); ++token) {
        const auto & frequencies = rows;  // named for the assertion text
        DADE_ASSERT(static_cast<int>(frequencies[token].size()) == inner_half_dim);
        for (int64_t h = 0; h < num_heads; ++h) {
            // With 8 angles per token and 2 heads, hw is 4, and token 1, head 1 copies angles 4 to
            // 7 into row 3.
            std::copy_n(rows[token].begin() + h * hw, hw, out[token * size_t(num_heads) + size_t(h)].begin());
        }
    }
    return out;
}

std::vector<float> build_1d_rope_matrix_from_coords(const std::vector<float> & coords, int64_t dim, int64_t num_heads,
                                                    float theta, float max_pos) {
    DADE_ASSERT(dim % num_heads == 0);
    const int64_t                   half = dim / 2;
    const std::vector<float>        f    = dim < 2 ? std::vector<float>() : rope_frequency_ladder(half, theta);
    const int64_t                   n    = int64_t(f.size());
    std::vector<std::vector<float>> rows(coords.size(), std::vector<float>(size_t(half), 0.0f));
    for (size_t r = 0; r < coords.size(); ++r) {
        // Maps 0..max_pos onto -1..1: coordinate 5 with max_pos 20 gives -0.5. Coordinates beyond
        // max_pos are not clamped.
        const float p = 2.0f * (coords[r] / max_pos) - 1.0f;
        for (int64_t i = 0; i < n; ++i) {
            // For a dim of 2 or more n equals half, so the offset is 0 and the ladder fills the
            // row.
            rows[r][size_t(half - n + i)] = f[size_t(i)] * p;
        }
    }
    if (num_heads < 2) {
        return build_rope_matrix_from_frequencies(rows, dim);
    }
    // The split rows are narrower, so the width shrinks with them: dim 8 with 2 heads gives rows
    // of 2 angles, a width of 4.
    return build_rope_matrix_from_frequencies(split_frequencies_by_heads(rows, dim, num_heads), dim / num_heads);
}

std::vector<float> build_audio_rope_matrix(int64_t n, int32_t dim, int32_t num_heads, float theta, int32_t max_pos,
                                           bool use_midpoints) {
    // The clamp shortens the first interval: latents 0, 1 and 2 start at frames 0, 1 and 5, or 0,
    // 0.01 and 0.05 seconds.
    auto start = [](int64_t i) {
        const float frames = float(std::max<int64_t>(4 * i + 1 - 4, 0));
        return frames * 160.0f / 16000.0f;
    };
    std::vector<float> coords(size_t(std::max<int64_t>(n, 0)));
    for (int64_t i = 0; i < n; ++i) {
        // The start of latent i + 1 serves as the end of latent i, so the first two midpoints are
        // 0.005 and 0.03 seconds.
        coords[size_t(i)] = use_midpoints ? (start(i) + start(i + 1)) * 0.5f : start(i);
    }
    return build_1d_rope_matrix_from_coords(coords, dim, num_heads, theta, float(max_pos));
}

} // namespace LTXV
