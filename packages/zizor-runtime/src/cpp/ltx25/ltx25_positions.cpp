// LTX-2.5 position tables: token intervals on the host, their angles on the
// frequency ladder, and the process-wide cache.
#include "ltx25/ltx25_positions.h"

#include "ltx25/ltx25_dit.h"

#include "core/host_cache.h"
#include "model/diffusion/ltxv/ltxv_rope.h"
#include "pipeline/ltxv_positions.h"

#include "dade.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace Ltx25 {

bool PositionsInputs::operator<(const PositionsInputs & o) const {
    auto key = [](const PositionsInputs & p) {
        return std::tie(p.width, p.height, p.frames, p.keyframe_frames, p.keyframe_index, p.sound_latents, p.fps,
                        p.hidden_size, p.num_attention_heads, p.audio_hidden_size, p.audio_cross_attention_dim,
                        p.audio_num_attention_heads, p.rope_theta, p.max_pos, p.audio_max_pos, p.scale_factors,
                        p.causal_first_frame, p.positions_use_midpoints);
    };
    return key(*this) < key(o);
}

PositionsInputs positions_inputs(const LTXV::LTXAVConfig & c, const DitGeometry & g) {
    PositionsInputs p;
    p.width                     = g.width;
    p.height                    = g.height;
    p.frames                    = g.frames;
    p.keyframe_frames           = g.keyframe_frames;
    p.keyframe_index            = g.keyframe_index;
    p.sound_latents             = g.sound_latents;
    p.fps                       = g.fps;
    p.hidden_size               = c.hidden_size;
    p.num_attention_heads       = c.num_attention_heads;
    p.audio_hidden_size         = c.audio_hidden_size;
    p.audio_cross_attention_dim = c.audio_cross_attention_dim;
    p.audio_num_attention_heads = c.audio_num_attention_heads;
    p.rope_theta                = c.rope_theta;
    p.max_pos                   = c.max_pos;
    p.audio_max_pos             = c.audio_max_pos;
    p.scale_factors             = { c.scale_factor_t, c.scale_factor_h, c.scale_factor_w };
    p.causal_first_frame        = c.causal_first_frame;
    p.positions_use_midpoints   = c.positions_use_midpoints;
    return p;
}

namespace {

// Each video token's (time, height, width) values and the midpoint of its
// time interval.
struct VideoPoints {
    std::vector<std::array<float, 3>> values;
    std::vector<float>                time_midpoints;
};

VideoPoints video_points(const PositionsInputs & in) {
    DADE_ASSERT(in.max_pos.size() == 3);
    const int64_t dim = in.hidden_size, num_heads = in.num_attention_heads;
    DADE_ASSERT(dim % num_heads == 0);
    const int64_t per_frame = in.width * in.height, tokens = per_frame * in.frames;
    const bool    mid       = in.positions_use_midpoints;
    VideoPoints   out;
    out.values.resize(size_t(tokens));
    out.time_midpoints.resize(size_t(tokens));
    if (in.keyframe_frames <= 0) {
        const float fps = in.fps;
        const float st  = float(in.scale_factors[0]), sh = float(in.scale_factors[1]), sw = float(in.scale_factors[2]);
        for (int64_t t = 0; t < in.frames; ++t) {
            float a = float(t) * st, b = float(t + 1) * st;
            if (in.causal_first_frame) {
                a = std::max(a + 1.0f - st, 0.0f);
                b = std::max(b + 1.0f - st, 0.0f);
            }
            const float tm   = (a / fps + b / fps) * 0.5f;
            const float time = mid ? tm : a / fps;
            for (int64_t v = 0; v < in.height; ++v) {
                const float row = mid ? float(v) * sh + sh * 0.5f : float(v) * sh;
                for (int64_t u = 0; u < in.width; ++u) {
                    const size_t i        = size_t((t * in.height + v) * in.width + u);
                    out.values[i]         = { time, row, mid ? float(u) * sw + sw * 0.5f : float(u) * sw };
                    out.time_midpoints[i] = tm;
                }
            }
        }
        return out;
    }
    const dv::Tensor<float> positions = dv::pipeline::build_ltxv_video_positions(
        in.width, in.height, in.frames - in.keyframe_frames, in.keyframe_frames, int32_t(in.keyframe_index), 1,
        int32_t(in.fps), in.scale_factors[1], in.scale_factors[0], in.causal_first_frame);
    DADE_ASSERT(positions.dim() == 3 || positions.dim() == 4);
    DADE_ASSERT(positions.shape()[0] == 2);
    DADE_ASSERT(positions.shape()[1] == 3);
    if (positions.dim() == 4) {
        DADE_ASSERT(positions.shape()[3] == 1);
    }
    const float * p = positions.data();
    for (int64_t i = 0; i < tokens; ++i) {
        const float * q = p + i * 6;
        for (int a = 0; a < 3; ++a) {
            out.values[size_t(i)][size_t(a)] = mid ? (q[2 * a] + q[2 * a + 1]) * 0.5f : q[2 * a];
        }
        out.time_midpoints[size_t(i)] = (q[0] + q[1]) * 0.5f;
    }
    return out;
}

// The video self-attention table: per token the pad angles (0) and then the
// (time, height, width) triple of every frequency, written straight into
// the per-head layout, which for rows of exactly hidden / 2 angles is the
// token's row in order.
std::vector<float> video_table(const PositionsInputs & in, const VideoPoints & pts) {
    const int64_t D = in.hidden_size, heads = in.num_attention_heads;
    const int64_t half = D / 2, n = D / 6, pad = half - 3 * n;
    if (heads >= 2) {
        DADE_ASSERT(half % heads == 0);
    }
    const std::vector<float> f = LTXV::rope_frequency_ladder(n, in.rope_theta);
    const float              m0 = float(in.max_pos[0]), m1 = float(in.max_pos[1]), m2 = float(in.max_pos[2]);
    std::vector<float>       out(pts.values.size() * size_t(half) * 4);
    float *                  o = out.data();
    auto put = [&](float a) {
        float s = 0.0f, c = 1.0f;
        sincosf(a, &s, &c);
        o[0] = c;
        o[1] = -s;
        o[2] = s;
        o[3] = c;
        o += 4;
    };
    for (const std::array<float, 3> & v : pts.values) {
        const float p[3] = { 2.0f * (v[0] / m0) - 1.0f, 2.0f * (v[1] / m1) - 1.0f, 2.0f * (v[2] / m2) - 1.0f };
        for (int64_t j = 0; j < pad; ++j) {
            put(0.0f);
        }
        for (int64_t i = 0; i < n; ++i) {
            put(f[size_t(i)] * p[0]);
            put(f[size_t(i)] * p[1]);
            put(f[size_t(i)] * p[2]);
        }
    }
    return out;
}

} // namespace

Positions build_positions(const PositionsInputs & in) {
    Positions         out;
    const VideoPoints pts = video_points(in);
    out.video_pe          = video_table(in, pts);
    if (in.sound_latents <= 0) {
        return out;
    }
    DADE_ASSERT(!in.audio_max_pos.empty());
    const int32_t m = std::max(in.max_pos[0], in.audio_max_pos[0]);
    out.cross_video_pe = LTXV::build_1d_rope_matrix_from_coords(pts.time_midpoints, in.audio_cross_attention_dim,
                                                               in.audio_num_attention_heads, in.rope_theta, float(m));
    out.audio_pe       = LTXV::build_audio_rope_matrix(in.sound_latents, int32_t(in.audio_hidden_size),
                                                       int32_t(in.audio_num_attention_heads), in.rope_theta,
                                                       in.audio_max_pos[0], in.positions_use_midpoints);
    out.cross_audio_pe = LTXV::build_audio_rope_matrix(in.sound_latents, int32_t(in.audio_cross_attention_dim),
                                                       int32_t(in.audio_num_attention_heads), in.rope_theta, m, true);
    return out;
}

std::shared_ptr<const Positions> host_positions(const PositionsInputs & inputs) {
    return host_shared<const Positions, PositionsInputs>(
        inputs, [&]() { return std::make_shared<const Positions>(build_positions(inputs)); });
}

} // namespace Ltx25
