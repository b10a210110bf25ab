// Rotary values for circular (wrap-around) images.
//
// With circular padding an image's last column neighbours its first, so the
// rotation of a position must come back to itself after one period of the
// image. Each frequency along a circular axis is replaced by the nearest one
// that makes a whole number of turns over the image's extent, and the values
// of that image's tokens are recomputed from their ids with it; other
// frequencies stay as they were. The finished values are what the
// transformers upload as their rotation input.
#include "model/common/rope.h"
#include "model/diffusion/model.h"

#include <cmath>

std::vector<float> DiffusionModelRunner::finish_rope_pe(Rope::Embedding embedding) {
    if (!circular_x_enabled && !circular_y_enabled) {
        return std::move(embedding.values);
    }
    DADE_ASSERT(embedding.batch_size > 0);
    DADE_ASSERT(embedding.ids.size() % embedding.batch_size == 0);
    const int64_t pos_len  = int64_t(embedding.ids.size() / size_t(embedding.batch_size));
    const size_t  half_dim = embedding.frequencies.size();
    DADE_ASSERT(embedding.positions.token_count == pos_len);
    DADE_ASSERT(embedding.values.size() == embedding.ids.size() * half_dim * 4);
    for (const Rope::SpatialRegion & region : embedding.positions.regions) {
        // a region before the first token would be written below the values
        DADE_ASSERT(region.begin >= 0);
        DADE_ASSERT(region.begin <= pos_len && region.count <= pos_len - region.begin);
    }
    const float   two_pi = 6.2831855f;
    const int64_t rows   = int64_t(embedding.ids.size());
    const bool    tables = embedding.layout == Rope::EmbedNDLayout::COS_SIN_TABLES;
    for (const Rope::SpatialRegion & region : embedding.positions.regions) {
        for (size_t k = 0; k < half_dim; ++k) {
            const Rope::Frequency & frequency = embedding.frequencies[k];
            float                   period    = 0.0f;
            if (circular_y_enabled && frequency.axis == region.row_axis) {
                period = region.height;
            } else if (circular_x_enabled && frequency.axis == region.col_axis) {
                period = region.width;
            }
            if (!(period > 0.0f)) {
                continue;
            }
            const float turns = std::round(frequency.omega * period / two_pi);
            for (int64_t b = 0; b < embedding.batch_size; ++b) {
                for (int64_t t = region.begin; t < region.begin + region.count; ++t) {
                    const size_t i = size_t(b * pos_len + t);
                    // a negative axis converts to a huge unsigned value and fails
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
                    DADE_ASSERT(frequency.axis < embedding.ids[i].size());
#pragma GCC diagnostic pop
                    const float angle = embedding.ids[i][size_t(frequency.axis)] * two_pi * turns / period;
                    const float c     = cosf(angle);
                    const float s     = sinf(angle);
                    if (tables) {
                        const size_t at    = 2 * (i * half_dim + k);
                        const size_t plane = 2 * size_t(rows) * half_dim;
                        embedding.values[at]             = c;
                        embedding.values[at + 1]         = c;
                        embedding.values[plane + at]     = s;
                        embedding.values[plane + at + 1] = s;
                    } else {
                        const size_t at          = 4 * (i * half_dim + k);
                        embedding.values[at]     = c;
                        embedding.values[at + 1] = -s;
                        embedding.values[at + 2] = s;
                        embedding.values[at + 3] = c;
                    }
                }
            }
        }
    }
    return std::move(embedding.values);
}

dade_tensor * DiffusionModelRunner::rope_pe_input(Rope::Embedding embedding, int64_t axes_dim_sum,
                                                  std::vector<float> & table) {
    table              = finish_rope_pe(std::move(embedding));
    const int64_t half = axes_dim_sum / 2;
    const int64_t L    = int64_t(table.size()) / axes_dim_sum / 2;
    dade_tensor * pe   = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, half, L);
    set_backend_tensor_data(pe, table.data());
    return pe;
}
