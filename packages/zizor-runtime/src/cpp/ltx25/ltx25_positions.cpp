// LTX-2.5 position tables: token intervals on the host, their angles on the
// frequency ladder, and the process-wide cache.
#include "ltx25/ltx25_positions.h"

#include "ltx25/ltx25_dit.h"

#include "core/host_cache.h"
#include "core/system.h"
#include "model/diffusion/ltxv/ltxv_rope.h"
#include "pipeline/ltxv_positions.h"

#include "dade.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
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

// Threads of a table write, and the floats that make one worth it.
constexpr int64_t kWriters   = 4;
constexpr int64_t kPerWriter = int64_t(1) << 20;

// Runs part(k, parts) for k = 0 .. parts - 1, the first on this thread and
// the others on threads of their own (in turn where none can be had).
void in_parts(int64_t parts, const std::function<void(int64_t, int64_t)> & part) {
    std::vector<std::thread> others;
    for (int64_t k = 1; k < parts; ++k) {
        try {
            others.emplace_back(part, k, parts);
        } catch (const std::system_error &) {
            part(k, parts);
        }
    }
    part(0, parts);
    for (std::thread & t : others) {
        t.join();
    }
}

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

void release(std::vector<float> & v) {
    std::vector<float>().swap(v);
}

// Writes a table of `rows` rows of `width` floats, row r by write_row(r,
// destination), into `out`, its rows shared out over a few threads. The cost
// of a table is the first touch of its memory, not its arithmetic: storage
// that already holds the whole table (the tables of a geometry given up), and
// not more than twice it, is rewritten in place; new storage has its pages
// faulted in from several threads before it is written.
void fill_rows(std::vector<float> & out, int64_t rows, size_t width,
               const std::function<void(int64_t, float *)> & write_row) {
    const size_t total = size_t(rows) * width;
    if (total == 0) {
        release(out);
        return;
    }
    if (out.capacity() < total || out.capacity() / 2 > total) {
        release(out);
        out.reserve(total);
        dv_populate_pages(out.data(), total * sizeof(float), int(kWriters));
    }
    out.resize(total);
    in_parts(std::clamp<int64_t>(int64_t(total) / kPerWriter, 1, kWriters), [&](int64_t k, int64_t n) {
        for (int64_t r = rows * k / n; r < rows * (k + 1) / n; ++r) {
            write_row(r, out.data() + size_t(r) * width);
        }
    });
}

// The video self-attention table: per token the pad angles (0) and then the
// (time, height, width) triple of every frequency, written straight into
// the per-head layout, which for rows of exactly hidden / 2 angles is the
// token's row in order. A token's time depends on its frame alone, its
// height on its row and its width on its column, so each axis's rotations
// are computed once per frame, row or column and copied into the tokens.
void video_table(std::vector<float> & out, const PositionsInputs & in, const VideoPoints & pts) {
    const int64_t D = in.hidden_size, heads = in.num_attention_heads;
    const int64_t half = D / 2, n = D / 6, pad = half - 3 * n;
    if (heads >= 2) {
        DADE_ASSERT(half % heads == 0);
    }
    const std::vector<float> f = LTXV::rope_frequency_ladder(n, in.rope_theta);
    const float              m[3] = { float(in.max_pos[0]), float(in.max_pos[1]), float(in.max_pos[2]) };
    const int64_t            W = in.width, H = in.height, F = in.frames;
    // rotations of axis a for its k-th distinct place, n of them
    auto axis = [&](int a, int64_t count, int64_t stride) {
        std::vector<float> r(size_t(count * n * 4));
        float *            o = r.data();
        for (int64_t k = 0; k < count; ++k) {
            const float p = 2.0f * (pts.values[size_t(k * stride)][size_t(a)] / m[a]) - 1.0f;
            for (int64_t i = 0; i < n; ++i) {
                o = LTXV::write_rotation(o, f[size_t(i)] * p);
            }
        }
        return r;
    };
    const std::vector<float> rt = axis(0, F, W * H), rh = axis(1, H, W), rw = axis(2, W, 1);
    fill_rows(out, F * H * W, size_t(half) * 4, [&](int64_t token, float * o) {
        const int64_t t = token / (W * H), v = token / W % H, u = token % W;
        for (int64_t j = 0; j < pad; ++j) {
            o = LTXV::write_rotation(o, 0.0f);
        }
        const float * a = rt.data() + t * n * 4, *b = rh.data() + v * n * 4, *c = rw.data() + u * n * 4;
        for (int64_t i = 0; i < n; ++i, o += 12) {
            std::copy_n(a + i * 4, 4, o);
            std::copy_n(b + i * 4, 4, o + 4);
            std::copy_n(c + i * 4, 4, o + 8);
        }
    });
}

// The video side of the audio-video table: a token's coordinate is its
// frame's time midpoint, so the table holds each frame's rows once.
void cross_video_table(std::vector<float> & out, const PositionsInputs & in, const VideoPoints & pts, float max_pos) {
    const int64_t      per_frame = in.width * in.height;
    std::vector<float> mids(size_t(in.frames));
    for (int64_t t = 0; t < in.frames; ++t) {
        mids[size_t(t)] = pts.time_midpoints[size_t(t * per_frame)];
    }
    out = LTXV::build_1d_rope_matrix_from_coords(mids, in.audio_cross_attention_dim, in.audio_num_attention_heads,
                                                 in.rope_theta, max_pos);
}

} // namespace

Positions build_positions(const PositionsInputs & in, Positions storage) {
    Positions         out = std::move(storage);
    const VideoPoints pts = video_points(in);
    if (in.sound_latents <= 0) {
        video_table(out.video_pe, in, pts);
        release(out.audio_pe);
        release(out.cross_video_pe);
        release(out.cross_audio_pe);
        return out;
    }
    DADE_ASSERT(!in.audio_max_pos.empty());
    const int32_t m = std::max(in.max_pos[0], in.audio_max_pos[0]);
    video_table(out.video_pe, in, pts);
    cross_video_table(out.cross_video_pe, in, pts, float(m));
    out.audio_pe       = LTXV::build_audio_rope_matrix(in.sound_latents, int32_t(in.audio_hidden_size),
                                                       int32_t(in.audio_num_attention_heads), in.rope_theta,
                                                       in.audio_max_pos[0], in.positions_use_midpoints);
    out.cross_audio_pe = LTXV::build_audio_rope_matrix(in.sound_latents, int32_t(in.audio_cross_attention_dim),
                                                       int32_t(in.audio_num_attention_heads), in.rope_theta, m, true);
    return out;
}

std::shared_ptr<const Positions> host_positions(const PositionsInputs & inputs,
                                                std::shared_ptr<const Positions> retiring) {
    return host_shared<const Positions, PositionsInputs>(inputs, [&]() -> std::shared_ptr<const Positions> {
        Positions storage;
        // Held by no one else, the retiring tables can be taken apart: the
        // cache's own reference to them is weak and is only turned into a
        // holder under the mutex this factory runs under. They were made
        // below as non-const objects, so their memory may be moved out.
        if (retiring != nullptr && retiring.use_count() == 1) {
            storage = std::move(const_cast<Positions &>(*retiring));
        }
        retiring.reset();
        return std::make_shared<Positions>(build_positions(inputs, std::move(storage)));
    });
}

} // namespace Ltx25
