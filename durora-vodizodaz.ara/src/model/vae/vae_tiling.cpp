// Temporal tiling settings, plans and the blended accumulator. Across a seam
// the fade-out of one tile and the fade-in of the next cover the same output
// frames and their smootherstep weights add up to 1 (S(t) + S(1 - t) = 1);
// where more tiles meet, the final division by the weight sum normalises.
#include "model/vae/vae_tiling.h"

#include "core/log.h"
#include "core/util.h"

#include <algorithm>
#include <string>

namespace {

// Expects t in [0, 1] and does not clamp. S(0.25) is about 0.1035 and S(0.75) about 0.8965, so the
// pair adds up to 1, which is what keeps two crossing fades at full weight.
float smootherstep(float t) {
    return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f);
}

} // namespace

const char * vae_temporal_direction_name(VAETemporalDirection direction) {
    return direction == VAETemporalDirection::DECODE ? "decode" : "encode";
}

VAETemporalTilingConfig resolve_vae_temporal_tiling_config(const dv_tiling_params_t & params,
                                                           int default_tile_frames, int default_overlap) {
    // The defaults get the same lower bounds as parsed values: at least 1 frame per tile and an
    // overlap of 0 or more.
    VAETemporalTilingConfig config{ std::max(1, default_tile_frames), std::max(0, default_overlap) };
    for (const auto & [key, value] : parse_key_value_args(params.extra_tiling_args, "VAE extra tiling arg")) {
        const bool frames  = key == "temporal_tile_frames" || key == "temporal_tile_size";
        const bool overlap = key == "temporal_tile_overlap";
        // Other keys are skipped without a warning; only a temporal key with an unreadable number
        // is reported, and it leaves the earlier value in place.
        if (!frames && !overlap) {
            continue;
        }
        int v = 0;
        if (!parse_strict_int(value, v)) {
            LOG_WARN("ignoring invalid VAE extra tiling arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        if (frames) {
            config.tile_frames = std::max(1, v);
        } else {
            config.overlap = std::max(0, v);
        }
    }
    return config;
}

VAETemporalTilePlan make_vae_temporal_tile_plan(int64_t total_frames, const VAETemporalTilingConfig & config) {
    const int64_t T = total_frames;
    VAETemporalTilePlan plan;
    plan.tile_frames = std::max(1, config.tile_frames);
    // Fewer than two frames have no seam, so no overlap is planned for them.
    plan.overlap     = (T < 2 || config.overlap <= 0) ? 0 : config.overlap;
    if (plan.overlap >= plan.tile_frames) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to temporal_tile_frames (%d), adjusting values "
                 "to avoid empty decode windows",
                 plan.overlap, plan.tile_frames);
        // Keeps the stride at 1 or more; a stride of 0 would repeat the same window. Tiles of 4
        // with overlap 6 become overlap 3 and stride 1.
        plan.overlap = plan.tile_frames - 1;
    }
    if (T > 1 && plan.overlap >= T) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to total frames (%lld), adjusting values to "
                 "process at least one tile",
                 plan.overlap, (long long) T);
        // Only reached when a tile is longer than the clip. Tiles of 8 with overlap 6 over 5
        // frames get overlap 4 and one tile [0, 5).
        plan.overlap = int32_t(T - 1);
    }
    plan.stride = std::max(1, plan.tile_frames - plan.overlap);
    // Zero frames give a plan without tiles, which the VAETemporalBlend constructor rejects.
    if (plan.overlap < T) {
        int64_t start = 0;
        do {
            const int64_t end  = std::min(start + plan.tile_frames, T);
            const bool    last = start + plan.tile_frames >= T;
            plan.tiles.push_back({ int32_t(plan.tiles.size()), start, end, last ? 0 : plan.overlap, start == 0, last });
            // With 10 frames, tiles of 4 and overlap 1, the tiles are [0, 4), [3, 7) and [6, 10).
            // The next start, 9, is not below 10 - 1, so the loop ends. The bound also gives every
            // tile more frames than the overlap, so a fade fits inside its tile.
            start += plan.stride;
        } while (start < T - plan.overlap);
    }
    return plan;
}

VAETemporalBlend::VAETemporalBlend(const dv::Tensor<float> & input, const VAETemporalTilePlan & plan,
                                   int output_scale) :
    scale_(output_scale) {
    if (output_scale < 1) {
        LOG_ERROR("temporal tile output scale must be at least 1, got %d", output_scale);
        return;
    }
    if (input.dim() < 3) {
        LOG_ERROR("temporal tiling needs a tensor with a frame axis, got %s",
                  dv::tensor_shape_to_string(input.shape()).c_str());
        return;
    }
    const int64_t T = input.shape(2);
    if (plan.tiles.empty()) {
        LOG_ERROR("temporal tiling has no tiles for %lld frames", (long long) T);
        return;
    }
    for (const VAETemporalTile & tile : plan.tiles) {
        if (tile.start < 0 || tile.end <= tile.start || tile.end > T) {
            LOG_ERROR("temporal tile %d covers frames [%lld, %lld) of %lld", tile.index, (long long) tile.start,
                      (long long) tile.end, (long long) T);
            return;
        }
    }
    // The first frame maps to one output frame and each further one to output_scale: 10 frames at
    // scale 4 give 37.
    out_frames_ = (T - 1) * output_scale + 1;
    // The output frames two neighbouring tiles share. At scale 4, overlap 1 shares 1 frame and
    // overlap 2 shares 5: tiles [0, 4) and [2, 6) yield outputs 0 to 12 and 8 to 20, which meet in
    // 8 to 12.
    blend_      = plan.overlap < 1 ? 0 : output_scale * (plan.overlap - 1) + 1;
    weight_.assign(size_t(out_frames_), 0.0f);
    // Set last, so an early return above does not mark the blend as usable.
    ok_ = true;
}

// All checks run before anything is added, so a rejected tile leaves the sums and weights as they
// were. The tile must come from the plan the constructor checked, as its position is not tested
// again here.
bool VAETemporalBlend::add(const dv::Tensor<float> & out, const VAETemporalTile & tile) {
    if (out.empty()) {
        return false;
    }
    const int64_t expected = (tile.end - tile.start - 1) * scale_ + 1;
    if (out.dim() < 3) {
        LOG_ERROR("unexpected temporal tile output shape: expected %lld frames, got %lld", (long long) expected, -1LL);
        return false;
    }
    if (out.shape(2) != expected) {
        LOG_ERROR("unexpected temporal tile output shape: expected %lld frames, got %lld", (long long) expected,
                  (long long) out.shape(2));
        return false;
    }
    // The other axes are known only once a first output exists, so the accumulator takes its shape
    // from that and stretches the frame axis to the full length.
    if (!have_acc_) {
        std::vector<int64_t> shape = out.shape();
        shape[2]                   = out_frames_;
        acc_                       = dv::Tensor<float>(shape);
        have_acc_                  = true;
    } else {
        if (out.dim() != acc_.dim()) {
            LOG_ERROR("temporal tile output rank mismatch: expected %lld, got %lld", (long long) acc_.dim(),
                      (long long) out.dim());
            return false;
        }
        for (size_t d = 0; d < size_t(out.dim()); ++d) {
            // The frame axis is exempt, since a tile is shorter than the whole clip.
            if (d != 2 && out.shape(d) != acc_.shape(d)) {
                LOG_ERROR("temporal tile output shape mismatch at dimension %zu", d);
                return false;
            }
        }
    }

    const int64_t f     = out.shape(2);
    const int64_t inner = out.shape(0) * out.shape(1);
    const int64_t outer = inner * f == 0 ? 0 : out.numel() / (inner * f);
    for (int64_t j = 0; j < f; ++j) {
        float w = 1.0f;
        if (blend_ > 0 && !tile.first && j < blend_) {
            // Dividing by blend_ + 1 keeps the weights strictly between 0 and 1. With 5 shared
            // frames, the first takes S(1/6) from the new tile and S(5/6) from the old one.
            w = smootherstep(float(j + 1) / float(blend_ + 1));
        }
        if (blend_ > 0 && !tile.last && j >= f - blend_) {
            // Multiplied rather than assigned, because a short tile can have frames in both its
            // fade-in and its fade-out.
            w = w * smootherstep(float(f - j) / float(blend_ + 1));
        }
        // A tile starting at frame 3 with scale 4 writes from output frame 12 onward, where a
        // preceding tile [0, 4) has its last frame.
        const int64_t g = tile.start * scale_ + j;
        weight_[size_t(g)] += w;
        for (int64_t o = 0; o < outer; ++o) {
            const float * src = out.data() + (o * f + j) * inner;
            float *       dst = acc_.data() + (o * out_frames_ + g) * inner;
            for (int64_t i = 0; i < inner; ++i) {
                dst[i] += w * src[i];
            }
        }
    }
    return true;
}

dv::Tensor<float> VAETemporalBlend::finish() {
    if (!have_acc_) {
        return {};
    }
    const int64_t inner = acc_.shape(0) * acc_.shape(1);
    const int64_t outer = inner * out_frames_ == 0 ? 0 : acc_.numel() / (inner * out_frames_);
    for (int64_t d = 0; d < out_frames_; ++d) {
        const float w = weight_[size_t(d)];
        // Tested before the division, and the negated form catches NaN as well. A frame that
        // received no tile fails the whole result instead of dividing by zero.
        if (!(w > 0.0f)) {
            LOG_ERROR("temporal tiling left output frame %lld uncovered", (long long) d);
            return {};
        }
        for (int64_t o = 0; o < outer; ++o) {
            float * dst = acc_.data() + (o * out_frames_ + d) * inner;
            for (int64_t i = 0; i < inner; ++i) {
                dst[i] /= w;
            }
        }
    }
    // The sums were normalised in place and the member is moved out, so finish is meant for one
    // call after the last add.
    return std::move(acc_);
}
