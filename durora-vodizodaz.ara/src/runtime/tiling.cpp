// Tiled processing: the axis planner, the wrapping split, the feathered
// merge and the two drivers (whole output, and row-streamed bands).
//
// The asynchronous merge runs on one worker thread per call, owned by a
// MergeJoin guard: the driver hands it one tile at a time (it waits for the
// previous merge first, so merges never overlap each other and only the merge
// writes the output), and the guard's destructor waits for the pending merge
// and joins the worker on every path out of the call, an exception from the
// tile function included. A merge the worker has not claimed by the time
// the driver needs it done is taken back and run on the driver's thread
// (same merge, same order, so the result is the same bit for bit). Each side
// of the handoff spins briefly before it sleeps on an atomic: a tile of a
// real model takes far longer than a merge, but small fast tiles would
// otherwise pay two thread wake-ups each.
#include "runtime/tiling.h"

#include "core/log.h"
#include "core/system.h"

#include "dade.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// -- planning --

int64_t floor_div_mod(int64_t v, int64_t m) {
    const int64_t r = v % m;
    return r < 0 ? r + m : r;
}

// The step count of a plain or circular axis of travel L (see the header's
// promise: at least one shared index, steps of about half a tile or more).
int64_t plan_steps(int64_t L, int tile, float overlap) {
    if (tile < 2) {
        return L;
    }
    const float   f     = float(L) / (float(tile) * (1.0f - overlap));
    const int64_t e     = (L - 1) / (tile - 1);
    const int64_t upper = std::max<int64_t>(1, (2 * L) / tile);
    const int64_t ff    = int64_t(std::floor(f));
    const int64_t fc    = int64_t(std::ceil(f));
    const int64_t nf    = ff <= e ? e + 1 : std::min(ff, upper);
    const int64_t nc    = fc <= e ? e + 1 : std::min(fc, upper);
    const float   inv_f = 1.0f / f;
    return std::fabs(1.0f / float(nf) - inv_f) <= std::fabs(1.0f / float(nc) - inv_f) ? nf : nc;
}

// -- the merge worker --

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

struct MergeJob {
    dv::Tensor<float> tile;
    int               x = 0, y = 0, left = 0, right = 0, top = 0, bottom = 0;
};

class MergeJoin {
  public:
    explicit MergeJoin(dv::Tensor<float> * output) : output(output) {}
    ~MergeJoin() {
        if (!worker.joinable()) {
            return;
        }
        wait_done();
        stop.store(true, std::memory_order_release);
        posted.fetch_add(1, std::memory_order_release);
        posted.notify_one();
        worker.join();
    }
    MergeJoin(const MergeJoin &)             = delete;
    MergeJoin & operator=(const MergeJoin &) = delete;

    // Starts the merge of one tile; the previous one must have been waited
    // for. When the system will not start the worker, the merges run inline.
    void post(MergeJob && next) {
        if (!worker.joinable() && !inline_only) {
            try {
                worker = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                inline_only = true;
            }
        }
        if (inline_only) {
            dv_tensor_merge_2d(next.tile, output, next.x, next.y, next.left, next.right, next.top, next.bottom);
            return;
        }
        job = std::move(next);
        posted.fetch_add(1, std::memory_order_release);
        posted.notify_one();
    }

    // Waits for the pending merge, if any, and rethrows its failure.
    void wait() {
        wait_done();
        if (error) {
            std::exception_ptr e = std::move(error);
            error                = nullptr;
            std::rethrow_exception(e);
        }
    }

  private:
    // The pending merge done: by the worker, or here when the worker has
    // not claimed it yet (a worker asleep or off its core would otherwise
    // leave this thread waiting for a wake-up longer than the merge).
    void wait_done() {
        const uint32_t target = posted.load(std::memory_order_relaxed);
        if (finished.load(std::memory_order_acquire) == target) {
            return;
        }
        uint32_t unclaimed = target - 1;
        if (claimed.compare_exchange_strong(unclaimed, target, std::memory_order_acq_rel)) {
            merge_job();
            finished.store(target, std::memory_order_release);
            return;
        }
        for (int spin = 0; spin < kSpins; ++spin) {
            if (finished.load(std::memory_order_acquire) == target) {
                return;
            }
            cpu_relax();
        }
        for (uint32_t seen = finished.load(std::memory_order_acquire); seen != target;
             seen          = finished.load(std::memory_order_acquire)) {
            finished.wait(seen, std::memory_order_acquire);
        }
    }

    void merge_job() {
        try {
            dv_tensor_merge_2d(job.tile, output, job.x, job.y, job.left, job.right, job.top, job.bottom);
        } catch (...) {
            error = std::current_exception();
        }
        job.tile = dv::Tensor<float>();
    }

    void run() {
        uint32_t seen = 0;
        for (;;) {
            uint32_t now = posted.load(std::memory_order_acquire);
            for (int spin = 0; spin < kSpins && now == seen; ++spin) {
                cpu_relax();
                now = posted.load(std::memory_order_acquire);
            }
            while (now == seen) {
                posted.wait(seen, std::memory_order_acquire);
                now = posted.load(std::memory_order_acquire);
            }
            seen = now;
            if (stop.load(std::memory_order_acquire)) {
                return;
            }
            // the newest job, unless the driver took it back
            uint32_t unclaimed = seen - 1;
            if (!claimed.compare_exchange_strong(unclaimed, seen, std::memory_order_acq_rel)) {
                continue;
            }
            merge_job();
            finished.store(seen, std::memory_order_release);
            finished.notify_one();
        }
    }

    // A few microseconds of pauses, about one merge of a small tile: a
    // longer spin only burns a core that a loaded machine needs elsewhere.
    static constexpr int kSpins = 256;

    dv::Tensor<float> *   output;
    MergeJob              job;
    std::exception_ptr    error;
    std::atomic<uint32_t> posted{ 0 };    // jobs handed out
    std::atomic<uint32_t> claimed{ 0 };   // the newest job taken, by the worker or back by the driver
    std::atomic<uint32_t> finished{ 0 };  // the newest job merged
    std::atomic<bool>     stop{ false };
    bool                  inline_only = false;
    std::thread           worker;
};

// -- argument checks shared by the drivers --

bool check_tile_arguments(int tile_width, int tile_height, float overlap) {
    if (tile_width < 1 || tile_height < 1) {
        LOG_ERROR("tile size must be at least 1, got %dx%d", tile_width, tile_height);
        return false;
    }
    if (!(overlap >= 0.0f && overlap < 1.0f)) {
        LOG_ERROR("tile overlap must lie in [0, 1), got %g", (double) overlap);
        return false;
    }
    return true;
}

// Width and height of a tensor of at least four dimensions as int.
bool read_extent(const dv::Tensor<float> & input, int & width, int & height) {
    if (input.dim() < 4) {
        LOG_ERROR("tiled processing needs a tensor of at least 4 dimensions, got %d", (int) input.dim());
        return false;
    }
    const int64_t w = input.shape(0);
    const int64_t h = input.shape(1);
    if (w < 1 || h < 1 || w > std::numeric_limits<int>::max() || h > std::numeric_limits<int>::max()) {
        LOG_ERROR("tiled processing needs an input of 1 to %d pixels per side, got %lldx%lld",
                  std::numeric_limits<int>::max(), (long long) w, (long long) h);
        return false;
    }
    width  = int(w);
    height = int(h);
    return true;
}

// Every tile of one call must have the first tile's shape: the output was
// made for its planes.
bool check_tile_result(const dv::Tensor<float> & tile, int want_width, int want_height,
                       const std::vector<int64_t> * first_shape) {
    if (tile.dim() < 2 || tile.shape(0) != want_width || tile.shape(1) != want_height) {
        LOG_ERROR("tile function returned a %s tile, expected %dx%d pixels", dv::tensor_shape_to_string(tile.shape()).c_str(),
                  want_width, want_height);
        return false;
    }
    if (first_shape != nullptr && *first_shape != tile.shape()) {
        LOG_ERROR("tile function returned a %s tile after a %s one", dv::tensor_shape_to_string(tile.shape()).c_str(),
                  dv::tensor_shape_to_string(*first_shape).c_str());
        return false;
    }
    return true;
}

std::vector<int64_t> with_extent(std::vector<int64_t> shape, int64_t width, int64_t height) {
    shape[0] = width;
    shape[1] = height;
    return shape;
}

// A zero-filled output for the merges. A large one is asked for in huge
// pages where the system offers them (before the zero fill touches it):
// every tile row's merge touches a few hundred rows far apart, each on a
// page of its own with small pages, and the first touch of each page is a
// fault.
dv::Tensor<float> zeroed_output(std::vector<int64_t> shape) {
    const int64_t      n = dv::tensor_numel(shape);
    std::vector<float> data;
    data.reserve(size_t(n));
    dv_advise_huge_pages(data.data(), size_t(n) * sizeof(float));
    data.resize(size_t(n));
    return dv::Tensor<float>(std::move(shape), std::move(data));
}

float seconds_since(int64_t start_ms) {
    return float(dade_time_ms() - start_ms) / 1000.0f;
}

} // namespace

std::vector<TileSpan> dv_tiling_plan_axis(int size, int tile, float overlap, bool circular) {
    if (tile < 1 || !(overlap >= 0.0f && overlap < 1.0f)) {
        return {};
    }
    if (tile >= size) {
        return { TileSpan{ 0, 0, 0 } };
    }
    const int64_t L     = circular ? size : int64_t(size) - tile;
    const int64_t n     = plan_steps(L, tile, overlap);
    const int64_t count = circular ? n : n + 1;
    std::vector<int64_t> starts(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        starts[size_t(i)] = (i * L) / n;
    }
    std::vector<TileSpan> plan(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        TileSpan & s = plan[size_t(i)];
        s.start      = int32_t(starts[size_t(i)]);
        if (i > 0) {
            s.overlap_before = int32_t(tile - (starts[size_t(i)] - starts[size_t(i - 1)]));
        } else {
            s.overlap_before = circular ? int32_t(starts[size_t(count - 1)] + tile - size) : 0;
        }
        if (i + 1 < count) {
            s.overlap_after = int32_t(starts[size_t(i)] + tile - starts[size_t(i + 1)]);
        } else {
            s.overlap_after = circular ? int32_t(starts[size_t(i)] + tile - size) : 0;
        }
    }
    return plan;
}

dv::Tensor<float> dv_tensor_split_2d(const dv::Tensor<float> & input, int tile_width, int tile_height, int x, int y) {
    DADE_ASSERT(input.dim() >= 4);
    const int64_t        W      = input.shape(0);
    const int64_t        H      = input.shape(1);
    const int64_t        planes = W * H == 0 ? 0 : input.numel() / (W * H);
    std::vector<int64_t> shape  = with_extent(input.shape(), tile_width, tile_height);
    if (tile_width <= 0 || tile_height <= 0 || planes == 0) {
        return dv::Tensor<float>(shape);
    }
    // Filled run by run as it is reserved: no zero fill to overwrite.
    std::vector<float> data;
    data.reserve(size_t(planes * tile_width * tile_height));
    const int64_t sx0 = floor_div_mod(x, W);
    for (int64_t p = 0; p < planes; ++p) {
        const float * src_plane = input.data() + p * W * H;
        for (int64_t j = 0; j < tile_height; ++j) {
            const float * src_row = src_plane + floor_div_mod(y + j, H) * W;
            int64_t       done    = 0;
            int64_t       sx      = sx0;
            while (done < tile_width) {
                const int64_t run = std::min<int64_t>(tile_width - done, W - sx);
                data.insert(data.end(), src_row + sx, src_row + sx + run);
                done += run;
                sx = 0;
            }
        }
    }
    return dv::Tensor<float>(std::move(shape), std::move(data));
}

float dv_tile_feather_weight(int i, int n, int overlap_before, int overlap_after) {
    // The ramp position v = num / den. Two neighbours sharing k indices see
    // v and 1 - v at each of them; the upper half of the curve is evaluated
    // as 1 - S(1 - v) from the same integers, so that the pair sums to 1 to
    // one rounding (the polynomial near v = 1 cancels terms of about 15).
    int num = 0, den = 1;
    if (overlap_after > 0 && i >= n - overlap_after) {
        num = n - i;
        den = overlap_after;
    } else if (overlap_before > 0 && i < overlap_before) {
        num = i;
        den = overlap_before;
    } else {
        return 1.0f;
    }
    num = std::min(std::max(num, 0), den);
    const auto smootherstep = [](float v) { return v * v * v * (v * (6.0f * v - 15.0f) + 10.0f); };
    if (2 * int64_t(num) > den) {
        return 1.0f - smootherstep(float(den - num) / float(den));
    }
    return smootherstep(float(num) / float(den));
}

void dv_tensor_merge_2d(const dv::Tensor<float> & tile, dv::Tensor<float> * output, int x, int y, int overlap_left,
                        int overlap_right, int overlap_top, int overlap_bottom) {
    const dv::Tensor<float> & tensor = tile;
    DADE_ASSERT(tensor.dim() >= 2);
    DADE_ASSERT(output != nullptr);
    DADE_ASSERT(output->dim() >= 2);
    const int64_t in_width   = tile.shape(0);
    const int64_t in_height  = tile.shape(1);
    const int64_t out_width  = output->shape(0);
    const int64_t out_height = output->shape(1);
    const int64_t in_size    = in_width * in_height;
    const int64_t out_size   = out_width * out_height;
    const int64_t plane_count = in_size == 0 ? 0 : tile.numel() / in_size;
    DADE_ASSERT(output->numel() == plane_count * out_size);
    DADE_ASSERT(x >= 0 && y >= 0);
    DADE_ASSERT(x < out_width && in_width <= out_width);
    DADE_ASSERT(y < out_height && in_height <= out_height);
    DADE_ASSERT(overlap_left >= 0 && overlap_right >= 0);
    DADE_ASSERT(overlap_top >= 0 && overlap_bottom >= 0);
    if (plane_count == 0) {
        return;
    }

    std::vector<float> wx(static_cast<size_t>(in_width));
    for (int64_t j = 0; j < in_width; ++j) {
        wx[size_t(j)] = dv_tile_feather_weight(int(j), int(in_width), overlap_left, overlap_right);
    }
    std::vector<float> wy(static_cast<size_t>(in_height));
    for (int64_t i = 0; i < in_height; ++i) {
        wy[size_t(i)] = dv_tile_feather_weight(int(i), int(in_height), overlap_top, overlap_bottom);
    }

    // Each row is one run up to the right edge and, when it wraps, a second
    // one from column 0.
    const int64_t            first_run = std::min(in_width, out_width - x);
    const float * __restrict wxs       = wx.data();
    for (int64_t p = 0; p < plane_count; ++p) {
        const float * src_plane = tile.data() + p * in_size;
        float *       dst_plane = output->data() + p * out_size;
        for (int64_t i = 0; i < in_height; ++i) {
            // the tile, its weights and the output never share memory
            const float * __restrict src = src_plane + i * in_width;
            float * __restrict       dst = dst_plane + ((y + i) % out_height) * out_width;
            float * __restrict       d0  = dst + x;
            const float              w   = wy[size_t(i)];
            for (int64_t j = 0; j < first_run; ++j) {
                d0[j] += (wxs[j] * w) * src[j];
            }
            for (int64_t j = first_run; j < in_width; ++j) {
                dst[j - first_run] += (wxs[j] * w) * src[j];
            }
        }
    }
}

namespace {
thread_local const TileStopScope * t_stop_scope = nullptr;
}  // namespace

TileStopScope::TileStopScope(std::function<bool()> stop) : stop_(std::move(stop)), outer_(t_stop_scope) {
    t_stop_scope = this;
}

TileStopScope::~TileStopScope() {
    t_stop_scope = outer_;
}

bool dv_tiling_stop_requested() {
    return t_stop_scope != nullptr && t_stop_scope->stop_ && t_stop_scope->stop_();
}

dv::Tensor<float> process_tiles_2d(const dv::Tensor<float> & input, int output_width, int output_height, int scale,
                                   int tile_width, int tile_height, float overlap, bool circular_x, bool circular_y,
                                   const TileFunction & tile_fn, bool silent) {
    static const bool no_async_merge = getenv("ZORV_TILE_NO_ASYNC_MERGE") != nullptr;
    return process_tiles_2d_with_merge(input, output_width, output_height, scale, tile_width, tile_height, overlap,
                                       circular_x, circular_y, tile_fn, silent, !no_async_merge);
}

dv::Tensor<float> process_tiles_2d_with_merge(const dv::Tensor<float> & input, int output_width, int output_height,
                                              int scale, int tile_width, int tile_height, float overlap,
                                              bool circular_x, bool circular_y, const TileFunction & tile_fn,
                                              bool silent, bool async_merge) {
    int input_width = 0, input_height = 0;
    if (!read_extent(input, input_width, input_height)) {
        return {};
    }
    if (output_width < 1 || output_height < 1 || scale < 1 ||
        (input_width / output_width) != (input_height / output_height) ||
        (output_width / input_width) != (output_height / input_height) ||
        ((input_width / output_width) != scale && (output_width / input_width) != scale)) {
        LOG_ERROR("tiled processing needs input and output sizes in the ratio %d on both axes, got %dx%d and %dx%d",
                  scale, input_width, input_height, output_width, output_height);
        return {};
    }
    if (!check_tile_arguments(tile_width, tile_height, overlap)) {
        return {};
    }

    const bool enlarging = input_width < output_width;
    const int  plan_w    = enlarging ? input_width : output_width;
    const int  plan_h    = enlarging ? input_height : output_height;
    const int  in_s      = enlarging ? 1 : scale;
    const int  out_s     = enlarging ? scale : 1;

    const std::vector<TileSpan> xs = dv_tiling_plan_axis(plan_w, tile_width, overlap, circular_x);
    const std::vector<TileSpan> ys = dv_tiling_plan_axis(plan_h, tile_height, overlap, circular_y);
    const int tw    = std::min(plan_w, tile_width);
    const int th    = std::min(plan_h, tile_height);
    const int total = int(xs.size() * ys.size());

    if (!silent) {
        LOG_DEBUG("num tiles : %d, %d ", (int) xs.size(), (int) ys.size());
        LOG_DEBUG("processing %i tiles", total);
        pretty_progress(0, total, 0.0f);
    }

    // One tile covering the whole frame: its result is the output (every
    // merge weight is 1 there), so neither the input tile nor a merged copy
    // is made and the run holds one output's memory, not two.
    if (total == 1 && tw * in_s == input_width && th * in_s == input_height && tw * out_s == output_width &&
        th * out_s == output_height) {
        if (dv_tiling_stop_requested()) {
            LOG_INFO("tiled processing stopped after 0 of 1 tiles");
            return {};
        }
        const int64_t     t0     = dade_time_ms();
        dv::Tensor<float> result = tile_fn(input);
        if (result.empty() || !check_tile_result(result, output_width, output_height, nullptr)) {
            return {};
        }
        // the merge's sum into a zeroed output turns -0 into +0: so does this
        for (float & v : result.values()) {
            v += 0.0f;
        }
        if (!silent) {
            pretty_progress(1, 1, seconds_since(t0));
        }
        return result;
    }

    dv::Tensor<float>    output;
    std::vector<int64_t> first_shape;
    MergeJoin            merges(&output);
    int                  done = 0;
    for (const TileSpan & ty : ys) {
        for (const TileSpan & tx : xs) {
            if (dv_tiling_stop_requested()) {
                try {
                    merges.wait();
                } catch (...) {
                    // the run stops either way
                }
                LOG_INFO("tiled processing stopped after %d of %d tiles", done, total);
                return {};
            }
            const int64_t     t0     = dade_time_ms();
            dv::Tensor<float> result = tile_fn(dv_tensor_split_2d(input, tw * in_s, th * in_s, tx.start * in_s,
                                                                  ty.start * in_s));
            const bool        ok     = !result.empty() &&
                              check_tile_result(result, tw * out_s, th * out_s, done == 0 ? nullptr : &first_shape);
            if (!ok) {
                try {
                    merges.wait();
                } catch (...) {
                    // the run fails either way; its failure is the tile's
                }
                return {};
            }
            if (done == 0) {
                first_shape = result.shape();
                output      = zeroed_output(with_extent(result.shape(), output_width, output_height));
            }
            MergeJob job{ std::move(result),   tx.start * out_s,        ty.start * out_s,         tx.overlap_before * out_s,
                          tx.overlap_after * out_s, ty.overlap_before * out_s, ty.overlap_after * out_s };
            if (!async_merge) {
                dv_tensor_merge_2d(job.tile, &output, job.x, job.y, job.left, job.right, job.top, job.bottom);
            } else {
                merges.wait();
                merges.post(std::move(job));
            }
            ++done;
            if (!silent) {
                pretty_progress(done, total, seconds_since(t0));
            }
        }
    }
    merges.wait();
    return output;
}

bool process_tiles_2d_rows(const dv::Tensor<float> & input, int output_width, int output_height, int scale,
                           int tile_width, int tile_height, float overlap, bool circular_x, const TileFunction & tile_fn,
                           const TileRowFunction & on_rows, bool silent) {
    int input_width = 0, input_height = 0;
    if (!read_extent(input, input_width, input_height)) {
        return false;
    }
    if (!(input_width < output_width && input_height < output_height)) {
        LOG_ERROR("tiles are streamed by row only for a decode");
        return false;
    }
    if (scale < 2 || int64_t(input_width) * scale != output_width || int64_t(input_height) * scale != output_height) {
        LOG_ERROR("row-streamed tiling needs the output to be the input times %d, got %dx%d and %dx%d", scale,
                  input_width, input_height, output_width, output_height);
        return false;
    }
    if (!check_tile_arguments(tile_width, tile_height, overlap)) {
        return false;
    }

    const std::vector<TileSpan> xs = dv_tiling_plan_axis(input_width, tile_width, overlap, circular_x);
    const std::vector<TileSpan> ys = dv_tiling_plan_axis(input_height, tile_height, overlap, false);
    const int tw    = std::min(input_width, tile_width);
    const int th    = std::min(input_height, tile_height);
    const int total = int(xs.size() * ys.size());
    if (!silent) {
        LOG_DEBUG("processing %i tiles", total);
        pretty_progress(0, total, 0.0f);
    }

    dv::Tensor<float>    band;
    std::vector<int64_t> first_shape;
    const int64_t        band_height = int64_t(th) * scale;
    int                  band_start  = 0;
    int                  done        = 0;
    for (size_t r = 0; r < ys.size(); ++r) {
        const TileSpan & ty    = ys[r];
        const int        y_rel = ty.start * scale - band_start;
        for (const TileSpan & tx : xs) {
            if (dv_tiling_stop_requested()) {
                LOG_INFO("tiled processing stopped after %d of %d tiles", done, total);
                return false;
            }
            const int64_t     t0     = dade_time_ms();
            dv::Tensor<float> result = tile_fn(dv_tensor_split_2d(input, tw, th, tx.start, ty.start));
            if (result.empty() ||
                !check_tile_result(result, tw * scale, th * scale, done == 0 ? nullptr : &first_shape)) {
                return false;
            }
            if (done == 0) {
                first_shape = result.shape();
                band        = dv::Tensor<float>(with_extent(result.shape(), output_width, band_height));
            }
            dv_tensor_merge_2d(result, &band, tx.start * scale, y_rel, tx.overlap_before * scale,
                               tx.overlap_after * scale, ty.overlap_before * scale, ty.overlap_after * scale);
            ++done;
            if (!silent) {
                pretty_progress(done, total, seconds_since(t0));
            }
        }

        const int band_end = r + 1 == ys.size() ? output_height : ys[r + 1].start * scale;
        const int rows     = band_end - band_start;
        if (rows < 0 || rows > band_height) {
            LOG_ERROR("tiled decode band cannot hold %d rows", rows);
            return false;
        }
        if (!on_rows(band, band_start, rows)) {
            return false;
        }

        // Move the unfinished rows up to band row 0 and clear the rest.
        const int64_t row_len = output_width;
        const int64_t plane   = row_len * band_height;
        const int64_t planes  = band.numel() / plane;
        const int64_t keep    = band_height - rows;
        for (int64_t p = 0; p < planes && rows > 0; ++p) {
            float * base = band.data() + p * plane;
            if (keep > 0) {
                memmove(base, base + int64_t(rows) * row_len, size_t(keep * row_len) * sizeof(float));
            }
            memset(base + keep * row_len, 0, size_t(int64_t(rows) * row_len) * sizeof(float));
        }
        band_start = band_end;
    }
    return true;
}
