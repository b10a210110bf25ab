// The autoencoder base's road: settings resolved once per call, the pixel
// mapping in one pass over the host data, spatial tiles outside temporal
// ones, and the runner's use ended after the computation. Invalid tiling
// settings fail before anything is computed (and without ending the use);
// a failed computation logs the road's own line after the tile's.
#include "model/vae/vae.h"

#include "core/log.h"

#include "dade.h"

#include <cmath>
#include <exception>
#include <limits>
#include <string>

namespace {

// Tile and output sizes are handed to the tiler as int, so 64-bit tensor sides are compared with
// this bound before any narrowing cast.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// Rewrites the tensor in place without clamping: 0 becomes -1, 0.5 becomes 0 and 1 becomes 1,
// while input outside [0, 1] stays outside [-1, 1]. The caller passes a copy, because its own
// pixels are const.
void map_to_signed_range(dv::Tensor<float> & t) {
    float *       v = t.data();
    const int64_t n = t.numel();
    for (int64_t i = 0; i < n; ++i) {
        v[i] = 2.0f * v[i] - 1.0f;
    }
}

// v -> (v + 1) x 0.5 clamped to [0, 1]; NaN becomes 0, so that a decode
// never hands out a value outside the range.
void map_to_unit_range(float * v, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float m = (v[i] + 1.0f) * 0.5f;
        // The order of the tests carries the NaN rule: a comparison with NaN is false, so the
        // outer test sends it to the 0 branch. Asking for m < 0 first would let it through. A
        // decoded 3 gives m = 2 and ends as 1.
        v[i]          = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
    }
}

// Restores the runner's circular-padding flags on every path out of a
// tiled run.
struct CircularFlagsGuard {
    // Held by reference, so the runner must outlive the guard; tiled_compute creates the guard on
    // its own stack for *this.
    DADERunner & runner;
    bool         x, y;
    // The flags are copied here, so the guard has to exist before either flag is changed.
    // tiled_compute also reads x and y back as the wrap the runner was already set to.
    explicit CircularFlagsGuard(DADERunner & r) : runner(r), x(r.circular_x_enabled), y(r.circular_y_enabled) {}
    ~CircularFlagsGuard() {
        runner.circular_x_enabled = x;
        runner.circular_y_enabled = y;
    }
    // A copy would write the saved flags back a second time when it is destroyed, possibly over a
    // newer setting.
    CircularFlagsGuard(const CircularFlagsGuard &)             = delete;
    CircularFlagsGuard & operator=(const CircularFlagsGuard &) = delete;
};

bool is_image_like(const dv::Tensor<float> & t, const char * what) {
    // Axes 0 and 1 are taken as width and height by the tiled roads, so a tensor of lower rank is
    // turned away before its shape is used.
    if (t.dim() < 4) {
        LOG_ERROR("%s needs a tensor [width, height, channels, batch] or a video, got %s", what,
                  dv::tensor_shape_to_string(t.shape()).c_str());
        return false;
    }
    return true;
}

} // namespace

int vae_scale_factor(ModelVersion version) {
    switch (version) {
        case VERSION_CHROMA_RADIANCE:
        case VERSION_HIDREAM_O1:
        case VERSION_MINIT2I:
        case VERSION_SENSENOVA_U1_5:
        case VERSION_Z_IMAGE_L2P:
        case VERSION_RIRI_3B:
            return 1;
        case VERSION_WAN2_2_TI2V:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_MINIMAX_H3:
        case VERSION_ERNIE_IMAGE:
        case VERSION_RUZA:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_MAGE_FLOW:
        case VERSION_LLADA_IMAGE:
        case VERSION_FLUX3_IMAGE_KLEIN:
        case VERSION_MOSS_IMAGE:
        case VERSION_FIBO2_EDIT:
        case VERSION_IDOL:
            return 16;
        case VERSION_LTXAV:
            return 32;
        // A version added to the enumeration lands here without a warning, so a family with
        // another factor needs its own case. With 8 instead of 16, a 1024 pixel side would be
        // planned as 128 latents rather than 64.
        default:
            return 8;
    }
}

VAE::VAE(ModelVersion version, dade_backend * backend, const std::string & prefix,
         std::shared_ptr<DeviceResidencyManager> residency_manager) :
    DADERunner(backend, std::move(residency_manager)),
    version(version),
    prefix(prefix) {}

VAE::~VAE() = default;

// With this answer compute_with_temporal_tiling warns and runs all frames in one graph, and
// decode_refusal does not count temporal tiles as a way out. A subclass that returns true should
// look at the three temporal defaults below as well.
bool VAE::supports_temporal_tiling(VAETemporalDirection) {
    return false;
}

// A starting value only: resolve_vae_temporal_tiling_config replaces it when the extra tiling
// arguments name a tile length.
int VAE::get_default_temporal_tile_frames(VAETemporalDirection) {
    return 4;
}

int VAE::get_default_temporal_tile_overlap(VAETemporalDirection) {
    return 1;
}

// For n input frames a tile must yield (n - 1) x scale + 1 output frames. Scale 1 keeps the count;
// an override returning 4 promises 13 frames for 4, and VAETemporalBlend::add rejects a tile of
// any other length.
int VAE::get_temporal_tile_output_scale(VAETemporalDirection) {
    return 1;
}

// Hook for subclasses to adjust the settings. The encode and decode roads call it and
// get_tile_sizes calls it again on the result, so an override has to return the same settings when
// it is fed its own output.
dv_tiling_params_t VAE::resolve_tiling_params(dv_tiling_params_t params) {
    return params;
}

void VAE::set_conv2d_scale(float) {}

dv::Tensor<float> VAE::encode(int n_threads, const dv::Tensor<float> & pixels, dv_tiling_params_t params,
                              bool circular_x, bool circular_y) {
    // The extra argument selects the non-virtual overload, so the call reaches the guarded road in
    // this class and cannot come back to an override of the shorter one.
    return encode(n_threads, pixels, params, circular_x, circular_y, true);
}

dv::Tensor<float> VAE::decode(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                              bool decode_video, bool circular_x, bool circular_y, bool silent) {
    return decode(n_threads, latents, params, decode_video, circular_x, circular_y, silent, true);
}

// Called from the catch blocks, where the throw may have skipped the regular runner_end. While
// graph_active_ is still set the use is not ended here.
void VAE::end_after_exception() {
    if (!graph_active_) {
        runner_end();
    }
}

// Only exceptions derived from std::exception become an empty result; anything else passes through
// to the caller. With end_runner false the runner's use is left open after a failure too, so
// ending it stays the caller's duty.
dv::Tensor<float> VAE::encode(int n_threads, const dv::Tensor<float> & pixels, dv_tiling_params_t params,
                              bool circular_x, bool circular_y, bool end_runner) {
    try {
        return encode_unguarded(n_threads, pixels, params, circular_x, circular_y, end_runner);
    } catch (const std::exception & e) {
        if (end_runner) {
            end_after_exception();
        }
        LOG_ERROR("vae encode compute failed: %s", e.what());
        return {};
    }
}

// An exception can come from a tile deep inside the tiler; it is turned into the same empty result
// that a failed computation gives, so callers need to test only for empty.
dv::Tensor<float> VAE::decode(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                              bool /*decode_video*/, bool circular_x, bool circular_y, bool silent, bool end_runner) {
    try {
        return decode_unguarded(n_threads, latents, params, circular_x, circular_y, silent, end_runner);
    } catch (const std::exception & e) {
        if (end_runner) {
            end_after_exception();
        }
        LOG_ERROR("vae decode compute failed: %s", e.what());
        return {};
    }
}

// There is no end_runner choice here: the use is ended after a computation whether it succeeds or
// fails. Exceptions thrown by on_rows are caught here as well and reported as a decode failure.
bool VAE::decode_rows(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                      const VAERowFunction & on_rows, bool circular_x, bool silent) {
    try {
        return decode_rows_unguarded(n_threads, latents, params, on_rows, circular_x, silent);
    } catch (const std::exception & e) {
        end_after_exception();
        LOG_ERROR("vae decode compute failed: %s", e.what());
        return false;
    }
}

dv::Tensor<float> VAE::encode_unguarded(int n_threads, const dv::Tensor<float> & pixels, dv_tiling_params_t params,
                                        bool circular_x, bool circular_y, bool end_runner) {
    const int64_t t0 = dade_time_ms();
    params           = resolve_tiling_params(params);
    // a copy only when the mapping changes the values
    dv::Tensor<float> mapped;
    if (scale_pixel_range) {
        mapped = pixels;
        map_to_signed_range(mapped);
    }
    // Binds to one of the two tensors without copying, so mapped has to be declared in this outer
    // scope to stay alive through the computation.
    const dv::Tensor<float> & x = scale_pixel_range ? mapped : pixels;
    dv::Tensor<float> result;
    if (params.enabled) {
        if (!is_image_like(x, "vae tiled encode")) {
            return {};
        }
        const int     f = vae_scale_factor(version);
        const int64_t W = x.shape(0), H = x.shape(1);
        // the tiler cuts input tiles at exactly f times the latent grid
        if (W % f != 0 || H % f != 0) {
            LOG_ERROR("vae tiled encode needs image sides that are multiples of %d, got %lldx%lld", f, (long long) W,
                      (long long) H);
            return {};
        }
        int   tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        // Tile sizes are worked out in latent pixels for both directions, hence the division: 1024
        // pixels at factor 8 are passed as 128. A side of 0 passes the multiple test above but is
        // rejected in this call.
        if (!get_tile_sizes(tile_w, tile_h, overlap, params, W / f, H / f)) {
            return {};
        }
        LOG_DEBUG("VAE encode tile size: %dx%d pixels (%dx%d latent)", f * tile_w, f * tile_h, tile_w, tile_h);
        result = tiled_compute(x, n_threads, int(W / f), int(H / f), f, tile_w, tile_h, overlap, circular_x,
                               circular_y, false, params, "vae encode compute failed while processing a tile", false);
    } else {
        result = compute_with_temporal_tiling(n_threads, x, VAETemporalDirection::ENCODE, params);
    }
    // Comes before the test for an empty result, so a computation that failed without throwing
    // also ends the runner's use.
    if (end_runner) {
        runner_end();
    }
    if (result.empty()) {
        LOG_ERROR("vae encode compute failed");
        return {};
    }
    LOG_DEBUG("computing vae encode graph completed, taking %.2fs", (double) (float(dade_time_ms() - t0) / 1000.0f));
    return result;
}

dv::Tensor<float> VAE::decode_unguarded(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                                        bool circular_x, bool circular_y, bool silent, bool end_runner) {
    const int64_t t0 = dade_time_ms();
    params           = resolve_tiling_params(params);
    const dv::Tensor<float> & z = latents;
    dv::Tensor<float>         result;
    if (params.enabled) {
        if (!is_image_like(z, "vae tiled decode")) {
            return {};
        }
        const int f = vae_scale_factor(version);
        int       tile_w = 0, tile_h = 0;
        float     overlap = 0.0f;
        // This call has to come before the size test below: it bounds both latent sides to the int
        // range, so multiplying them by f, at most 32, cannot overflow 64 bits there.
        if (!get_tile_sizes(tile_w, tile_h, overlap, params, z.shape(0), z.shape(1))) {
            return {};
        }
        // At factor 8 the largest latent side that passes is 268435455, which is 2147483640
        // pixels; one more would no longer fit the int casts in the call to tiled_compute.
        if (f * z.shape(0) > kIntMax || f * z.shape(1) > kIntMax) {
            LOG_ERROR("vae tiled decode of a %lldx%lld latent exceeds %lld pixels per side", (long long) z.shape(0),
                      (long long) z.shape(1), (long long) kIntMax);
            return {};
        }
        if (!silent) {
            LOG_DEBUG("VAE decode tile size: %dx%d pixels (%dx%d latent)", f * tile_w, f * tile_h, tile_w, tile_h);
        }
        result = tiled_compute(z, n_threads, int(f * z.shape(0)), int(f * z.shape(1)), f, tile_w, tile_h, overlap,
                               circular_x, circular_y, true, params, "vae decode compute failed while processing a tile",
                               silent);
    } else {
        result = compute_with_temporal_tiling(n_threads, z, VAETemporalDirection::DECODE, params);
    }
    if (end_runner) {
        runner_end();
    }
    if (result.empty()) {
        LOG_ERROR("vae decode compute failed");
        return {};
    }
    // Applied once to the finished image and not per tile, so overlapping tiles are blended on the
    // model's raw values and clamping does not distort the seams.
    if (scale_pixel_range) {
        map_to_unit_range(result.data(), result.numel());
    }
    LOG_DEBUG("computing vae decode graph completed, taking %.2fs", (double) (float(dade_time_ms() - t0) / 1000.0f));
    return result;
}

// The two sizes are written one axis after the other, so tile_w may already be set when the second
// axis fails. Use the outputs only after a true result.
bool VAE::get_tile_sizes(int & tile_w, int & tile_h, float & overlap, dv_tiling_params_t params, int64_t latent_w,
                         int64_t latent_h) {
    params = resolve_tiling_params(params);
    if (latent_w < 1 || latent_w > kIntMax || latent_h < 1 || latent_h > kIntMax ||
        !std::isfinite(params.target_overlap)) {
        LOG_ERROR("invalid VAE tiling dimensions or overlap");
        return false;
    }
    const int f = vae_scale_factor(version);
    // The finite test has to come first, since NaN would not be clamped reliably by min and max. A
    // request of 0.8 becomes 0.5 and a negative one becomes 0, without an error.
    overlap     = std::min(std::max(params.target_overlap, 0.0f), 0.5f);

    struct Axis {
        int32_t   tile_size;
        float     rel_size;
        int64_t   latent;
        // A reference to the caller's variable, which lets one loop validate and fill both axes.
        int &     out;
    };
    Axis axes[2] = { { params.tile_size_x, params.rel_size_x, latent_w, tile_w },
                     { params.tile_size_y, params.rel_size_y, latent_h, tile_h } };
    for (Axis & a : axes) {
        // The negated comparison also catches NaN. A negative tile_size is an error even when
        // rel_size would take precedence over it.
        if (a.tile_size < 0 || !(a.rel_size >= 0.0f) || !std::isfinite(a.rel_size)) {
            LOG_ERROR("VAE tile sizes and relative sizes must be finite and non-negative");
            return false;
        }
        // A tile has at least 4 latent pixels, or the whole axis where that is shorter: a latent
        // side of 3 has minimum 3.
        const double minimum = double(std::min<int64_t>(a.latent, 4));
        double       candidate;
        // A positive relative size wins over the tile size in pixels. Up to 1 it is a fraction of
        // the axis: 0.5 of 100 latents gives 50.
        if (a.rel_size > 0.0f) {
            double r = a.rel_size;
            if (r > 1.0) {
                // Above 1 it is the number of tiles along the axis. n tiles of size t with overlap
                // o span t x (n x (1 - o) + o), and solving for the full axis gives the fraction.
                // For 2 tiles at overlap 0.5 that is 1 / 1.5, so 100 latents give 66.
                r = 1.0 / (r * (1.0 - double(overlap)) + double(overlap));
            }
            candidate = std::floor(double(a.latent) * r);
        } else {
            // The setting is in image pixels and the integer division rounds down: 100 pixels at
            // factor 8 become 12 latents. Zero selects 256 pixels, which is 32 latents at factor 8
            // and 8 at factor 32.
            candidate = double((a.tile_size == 0 ? 256 : a.tile_size) / f);
        }
        // An explicit setting that is too small is an error and is not raised silently: 24 pixels
        // at factor 8 are 3 latents, so a longer axis fails with a demand for at least 32 pixels.
        if (candidate < minimum && (a.tile_size != 0 || a.rel_size > 0.0f)) {
            LOG_ERROR("VAE tile size must be at least %d image pixels on this axis", int(f * minimum));
            return false;
        }
        // The upper bound makes a tile no larger than the axis. A 20 latent side with a 32 latent
        // tile gets 20, which tiled_compute recognises as an axis that fits in one tile.
        a.out = int(std::min(std::max(candidate, minimum), double(a.latent)));
    }
    return true;
}

dv::Tensor<float> VAE::tiled_compute(const dv::Tensor<float> & input, int n_threads, int out_w, int out_h, int factor,
                                     int tile_w, int tile_h, float overlap, bool circular_x, bool circular_y,
                                     bool decode, dv_tiling_params_t params, const char * error_message,
                                     bool silent) {
    const TileFunction fn = tile_processor(n_threads, decode, params, error_message);
    CircularFlagsGuard saved(*this);
    // Both extents are in latent pixels, the unit of tile_w and tile_h: a decode reads them from
    // its input, an encode from its output size. Comparing an encode's pixel sides with the tile
    // would make nearly every axis look cut.
    const int64_t      extent_w = decode ? (input.dim() > 0 ? input.shape(0) : 0) : out_w;
    const int64_t      extent_h = decode ? (input.dim() > 1 ? input.shape(1) : 0) : out_h;
    // Inside one tile the model's own padding wraps the axis; across tiles
    // the tiler does.
    const bool requested_x = circular_x || saved.x;
    // A wrap asked for by the argument or already set on the runner counts the same. The saved
    // copies are used because the runner's own flags are about to change.
    const bool requested_y = circular_y || saved.y;
    bool       wrap_x = false, wrap_y = false;
    if (extent_w <= tile_w) {
        circular_x_enabled = requested_x;
    } else {
        // Wrapping inside a tile of a cut axis would join the tile's own two edges, which are not
        // neighbours in the image. So for 128 latents in tiles of 32 the model's flag goes off and
        // the tiler gets the wrap.
        circular_x_enabled = false;
        wrap_x             = requested_x;
    }
    if (extent_h <= tile_h) {
        circular_y_enabled = requested_y;
    } else {
        circular_y_enabled = false;
        wrap_y             = requested_y;
    }
    return process_tiles_2d(input, out_w, out_h, factor, tile_w, tile_h, overlap, wrap_x, wrap_y, fn, silent);
}

TileFunction VAE::tile_processor(int n_threads, bool decode, dv_tiling_params_t params, const char * error_message) {
    // The text is copied, so the returned function does not depend on the caller's pointer, and
    // null becomes an empty string. The function does keep this, so it must not outlive the
    // autoencoder.
    const std::string message = error_message != nullptr ? error_message : "";
    return [this, n_threads, decode, params, message](const dv::Tensor<float> & tile) {
        dv::Tensor<float> out = compute_with_temporal_tiling(
            n_threads, tile, decode ? VAETemporalDirection::DECODE : VAETemporalDirection::ENCODE, params);
        if (out.empty()) {
            LOG_ERROR("%s", message.c_str());
        }
        return out;
    };
}

// An empty string means yes. With a limit of 16, a clip of 16 frames passes and one of 17 gets the
// message; a limit of 0 or below accepts every length.
std::string VAE::encode_refusal(int64_t frames) {
    const int64_t most = max_graph_encode_frames();
    if (most <= 0 || frames <= most) {
        return {};
    }
    return get_desc() + " encodes at most " + std::to_string(most) + " frames in one graph, and the request's " +
           "conditioning clip has " + std::to_string(frames) + "; ask for fewer frames";
}

// Follows the choice compute_with_temporal_tiling makes later, so a change to one needs the same
// change in the other. Settings that would be ignored there, such as temporal tiles without
// support for them, do not rescue a clip here.
std::string VAE::decode_refusal(int64_t latent_frames, dv_tiling_params_t params) {
    const int64_t most = max_graph_decode_latent_frames();
    if (most <= 0 || latent_frames <= most) {
        return {};
    }
    params = resolve_tiling_params(params);
    if (params.temporal && supports_temporal_tiling(VAETemporalDirection::DECODE)) {
        const VAETemporalTilingConfig config = resolve_vae_temporal_tiling_config(
            params, get_default_temporal_tile_frames(VAETemporalDirection::DECODE),
            get_default_temporal_tile_overlap(VAETemporalDirection::DECODE));
        // With a limit of 8 a clip of 20 latent frames passes in tiles of 4 and is refused in
        // tiles of 12. The clip is already known to exceed the limit, so tiles above it would hold
        // too many frames even when cut to the clip's length.
        if (config.tile_frames <= most) {
            return {};
        }
        return get_desc() + " decodes at most " + std::to_string(most) + " latent frames in one graph, and its " +
               "temporal tiles have " + std::to_string(config.tile_frames);
    }
    return get_desc() + " decodes at most " + std::to_string(most) + " latent frames in one graph, and the clip has " +
           std::to_string(latent_frames) + "; decode it in temporal tiles (vae_tiling_params.temporal) or ask for " +
           "fewer frames";
}

dv::Tensor<float> VAE::compute_with_temporal_tiling(int n_threads, const dv::Tensor<float> & tensor,
                                                    VAETemporalDirection direction, dv_tiling_params_t params) {
    // The rank is tested before the frame count because axis 2 holds frames only in a
    // 5-dimensional video; in a 4-dimensional image it holds the channels. A video of one frame
    // has nothing to split.
    if (params.temporal && tensor.dim() == 5 && tensor.shape(2) > 1) {
        if (supports_temporal_tiling(direction)) {
            const VAETemporalTilingConfig config = resolve_vae_temporal_tiling_config(
                params, get_default_temporal_tile_frames(direction), get_default_temporal_tile_overlap(direction));
            return _compute_temporal_tiled(n_threads, tensor, direction, config);
        }
        LOG_WARN("%s does not support temporal tiling for %s; processing the full temporal dimension",
                 get_desc().c_str(), vae_temporal_direction_name(direction));
    }
    return _compute(n_threads, tensor, direction == VAETemporalDirection::DECODE);
}

dv::Tensor<float> VAE::_compute_temporal_tiled(int n_threads, const dv::Tensor<float> & tensor,
                                               VAETemporalDirection direction,
                                               const VAETemporalTilingConfig & config) {
    // Encoding ignores config and runs the whole clip at once, so a subclass that reports support
    // for the encode direction gets real tiles only by overriding this method.
    if (direction == VAETemporalDirection::ENCODE) {
        return _compute(n_threads, tensor, false);
    }
    const int               s      = get_temporal_tile_output_scale(VAETemporalDirection::DECODE);
    const int64_t           frames = tensor.dim() > 2 ? tensor.shape(2) : 0;
    // A working copy, because config is const and the overlap may have to be raised for this run.
    VAETemporalTilingConfig used   = config;
    if (s >= 2 && used.overlap == 0 && frames > used.tile_frames) {
        // without an overlap the s - 1 output frames between two tiles
        // would stay uncovered
        LOG_WARN("%s temporal decode requires at least one overlapping latent frame; using overlap=1",
                 get_desc().c_str());
        used.overlap = 1;
    }
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(frames, used);
    const std::string         desc = get_desc();
    LOG_DEBUG("%s temporal tiling: tile_frames=%d, overlap=%d, total_frames=%lld, tiles=%d", desc.c_str(),
              plan.tile_frames, plan.overlap, (long long) frames, (int) plan.tiles.size());
    return process_vae_temporal_tiles_blended(
        tensor, plan, s, [&](const dv::Tensor<float> & tile_input, const VAETemporalTile & tile) {
            LOG_DEBUG("%s temporal tile %d/%d: input frames [%lld, %lld)", desc.c_str(), tile.index + 1,
                      (int) plan.tiles.size(), (long long) tile.start, (long long) tile.end);
            return _compute(n_threads, tile_input, true);
        });
}

bool VAE::decode_rows_unguarded(int n_threads, const dv::Tensor<float> & latents, dv_tiling_params_t params,
                                const VAERowFunction & on_rows, bool circular_x, bool silent) {
    const int64_t t0 = dade_time_ms();
    params           = resolve_tiling_params(params);
    // Stays false when the decode returns an empty image, so that case reaches the common error
    // line at the end just like a callback that refuses its rows.
    bool ok          = false;
    if (params.enabled) {
        if (!is_image_like(latents, "vae row-streamed decode")) {
            return false;
        }
        const int f = vae_scale_factor(version);
        int       tile_w = 0, tile_h = 0;
        float     overlap = 0.0f;
        if (!get_tile_sizes(tile_w, tile_h, overlap, params, latents.shape(0), latents.shape(1))) {
            return false;
        }
        if (f * latents.shape(0) > kIntMax || f * latents.shape(1) > kIntMax) {
            LOG_ERROR("vae tiled decode of a %lldx%lld latent exceeds %lld pixels per side",
                      (long long) latents.shape(0), (long long) latents.shape(1), (long long) kIntMax);
            return false;
        }
        if (!silent) {
            LOG_DEBUG("VAE Tile size: %dx%d", tile_w, tile_h);
        }
        const TileFunction fn =
            tile_processor(n_threads, true, params, "vae decode compute failed while processing a tile");
        const bool              map  = scale_pixel_range;
        const TileRowFunction   rows = [&](dv::Tensor<float> & band, int first_row, int row_count) {
            if (map) {
                // only the handed-over rows: the rest still collects the
                // next tile row's weighted part
                const int64_t row_len = band.shape(0);
                const int64_t plane   = row_len * band.shape(1);
                const int64_t planes  = plane == 0 ? 0 : band.numel() / plane;
                for (int64_t p = 0; p < planes; ++p) {
                    map_to_unit_range(band.data() + p * plane, int64_t(row_count) * row_len);
                }
            }
            return on_rows(band, first_row, row_count);
        };
        ok = process_tiles_2d_rows(latents, int(f * latents.shape(0)), int(f * latents.shape(1)), f, tile_w, tile_h,
                                   overlap, circular_x, fn, rows, silent);
        runner_end();
    } else {
        dv::Tensor<float> image = compute_with_temporal_tiling(n_threads, latents, VAETemporalDirection::DECODE, params);
        // The use ends before the callback sees the image, so slow work in on_rows does not hold
        // the runner. On the tiled road the bands are delivered while the tiles are still being
        // computed.
        runner_end();
        if (!image.empty()) {
            if (scale_pixel_range) {
                map_to_unit_range(image.data(), image.numel());
            }
            // The whole image is one band starting at row 0; a result without a second axis counts
            // as a single row.
            ok = on_rows(image, 0, image.dim() > 1 ? int(image.shape(1)) : 1);
        }
    }
    if (!ok) {
        LOG_ERROR("vae decode compute failed");
        return false;
    }
    LOG_DEBUG("computing vae decode graph completed, taking %.2fs", (double) (float(dade_time_ms() - t0) / 1000.0f));
    return true;
}
