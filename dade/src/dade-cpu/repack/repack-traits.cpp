// Repacked tensor traits: the matrix products (MUL_MAT, MUL_MAT_ID) whose
// weight lies re-laid in a CPU_REPACK buffer, and the upload hook that
// re-lays it.
//
// A product quantises its f32 activations once, all threads together, into
// the plan's work buffer (groups of four rows in the interleaved format the
// gemm kernels read, the rest as plain rows for gemv), then cuts the output
// into chunks that the threads take from a counter: column chunks that start
// and end on whole interleaved row groups, and for prompt shapes also
// activation-row chunks (plan_grid_chunks). Between the two it meets at one
// barrier, or, for large activations, ends one executor phase and starts the
// next (mul_mat_phases). A small activation is instead quantised by every
// thread for itself, so that a matrix-vector product has no barrier (and
// once for the products of a group task that read it); such a
// product also takes finer chunks, since it is a stream of the weights and
// the threads that finish first should take over the rest; on two to four
// threads each task starts at a contiguous share of them and claims forward
// through it (plan_vector_shares), so that its stream runs on from one
// chunk into the next, its last pieces shrinking to one row group; the
// shares follow the rates the places' threads streamed at in the compute
// before (share_rates, note_share_rate). On more threads each task's first
// chunk is its thread's place's, which any task takes over before the
// pieces where that thread is late (place_claims), and the rest come in
// turn. The traits
// template holds no data; each instance only names its layout_desc, and one
// body serves every layout.

#include "dade-cpu/repack/repack.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-cpu/binary-ops.h"
#include "dade-cpu/ops.h"
#include "dade-cpu/weights-ahead.h"

#include <algorithm>
#include <chrono>
#include <string.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace dade::cpu::repack {

bool dade_repack_shared_activation = true;

// ---- Layouts with kernels -----------------------------------------------------

#define DADE_REPACK_LAYOUT(BLOCK, BL, NCOLS, ACT, NAME, TYPE, QUANT, GEMV, GEMM)                          \
    template <> const layout_desc & layout<BLOCK, BL, NCOLS, ACT>() {                                       \
        static const layout_desc desc = {NAME, TYPE, NCOLS, BL, ACT, QUANT, GEMV, GEMM, repack<BLOCK, BL, NCOLS>}; \
        return desc;                                                                                         \
    }

DADE_REPACK_LAYOUT(block_q4_0, 4, 4, DADE_TYPE_Q8_0, "q4_0_4x4_q8_0", DADE_TYPE_Q4_0, dade_quantize_mat_q8_0_4x4,
                   dade_gemv_q4_0_4x4_q8_0, dade_gemm_q4_0_4x4_q8_0)
DADE_REPACK_LAYOUT(block_q4_0, 8, 4, DADE_TYPE_Q8_0, "q4_0_4x8_q8_0", DADE_TYPE_Q4_0, dade_quantize_mat_q8_0_4x8,
                   dade_gemv_q4_0_4x8_q8_0, dade_gemm_q4_0_4x8_q8_0)
DADE_REPACK_LAYOUT(block_q4_0, 8, 8, DADE_TYPE_Q8_0, "q4_0_8x8_q8_0", DADE_TYPE_Q4_0, dade_quantize_mat_q8_0_4x8,
                   dade_gemv_q4_0_8x8_q8_0, dade_gemm_q4_0_8x8_q8_0)
DADE_REPACK_LAYOUT(block_iq4_nl, 4, 4, DADE_TYPE_Q8_0, "iq4_nl_4x4_q8_0", DADE_TYPE_IQ4_NL,
                   dade_quantize_mat_q8_0_4x4, dade_gemv_iq4_nl_4x4_q8_0, dade_gemm_iq4_nl_4x4_q8_0)
DADE_REPACK_LAYOUT(block_iq4_nl, 8, 8, DADE_TYPE_Q8_0, "iq4_nl_8x8_q8_0", DADE_TYPE_IQ4_NL,
                   dade_quantize_mat_q8_0_4x8, dade_gemv_iq4_nl_8x8_q8_0, dade_gemm_iq4_nl_8x8_q8_0)
DADE_REPACK_LAYOUT(block_mxfp4, 4, 4, DADE_TYPE_Q8_0, "mxfp4_4x4_q8_0", DADE_TYPE_MXFP4, dade_quantize_mat_q8_0_4x4,
                   dade_gemv_mxfp4_4x4_q8_0, dade_gemm_mxfp4_4x4_q8_0)
DADE_REPACK_LAYOUT(block_mxfp4, 8, 8, DADE_TYPE_Q8_0, "mxfp4_8x8_q8_0", DADE_TYPE_MXFP4, dade_quantize_mat_q8_0_4x8,
                   dade_gemv_mxfp4_8x8_q8_0, dade_gemm_mxfp4_8x8_q8_0)

DADE_REPACK_LAYOUT(block_q1_0, 4, 4, DADE_TYPE_Q8_0, "q1_0_4x4_q8_0", DADE_TYPE_Q1_0, dade_quantize_mat_q8_0_4x4,
                   dade_gemv_q1_0_4x4_q8_0, dade_gemm_q1_0_4x4_q8_0)
DADE_REPACK_LAYOUT(block_q1_0, 8, 4, DADE_TYPE_Q8_0, "q1_0_4x8_q8_0", DADE_TYPE_Q1_0, dade_quantize_mat_q8_0_4x8,
                   dade_gemv_q1_0_4x8_q8_0, dade_gemm_q1_0_4x8_q8_0)
DADE_REPACK_LAYOUT(block_q8_0, 4, 4, DADE_TYPE_Q8_0, "q8_0_4x4_q8_0", DADE_TYPE_Q8_0, dade_quantize_mat_q8_0_4x4,
                   dade_gemv_q8_0_4x4_q8_0, dade_gemm_q8_0_4x4_q8_0)
DADE_REPACK_LAYOUT(block_q8_0, 8, 4, DADE_TYPE_Q8_0, "q8_0_4x8_q8_0", DADE_TYPE_Q8_0, dade_quantize_mat_q8_0_4x8,
                   dade_gemv_q8_0_4x8_q8_0, dade_gemm_q8_0_4x8_q8_0)
DADE_REPACK_LAYOUT(block_q8_0, 4, 16, DADE_TYPE_Q8_0, "q8_0_16x4_q8_0", DADE_TYPE_Q8_0, dade_quantize_mat_q8_0_4x8,
                   dade_gemv_q8_0_16x4_q8_0, dade_gemm_q8_0_16x4_q8_0)
DADE_REPACK_LAYOUT(block_q4_K, 4, 8, DADE_TYPE_Q8_K, "q4_K_8x4_q8_K", DADE_TYPE_Q4_K, dade_quantize_mat_q8_K_4x4,
                   dade_gemv_q4_K_8x4_q8_K, dade_gemm_q4_K_8x4_q8_K)
DADE_REPACK_LAYOUT(block_q4_K, 8, 8, DADE_TYPE_Q8_K, "q4_K_8x8_q8_K", DADE_TYPE_Q4_K, dade_quantize_mat_q8_K_4x8,
                   dade_gemv_q4_K_8x8_q8_K, dade_gemm_q4_K_8x8_q8_K)
DADE_REPACK_LAYOUT(block_q5_K, 4, 8, DADE_TYPE_Q8_K, "q5_K_8x4_q8_K", DADE_TYPE_Q5_K, dade_quantize_mat_q8_K_4x4,
                   dade_gemv_q5_K_8x4_q8_K, dade_gemm_q5_K_8x4_q8_K)
DADE_REPACK_LAYOUT(block_q5_K, 8, 8, DADE_TYPE_Q8_K, "q5_K_8x8_q8_K", DADE_TYPE_Q5_K, dade_quantize_mat_q8_K_4x8,
                   dade_gemv_q5_K_8x8_q8_K, dade_gemm_q5_K_8x8_q8_K)
DADE_REPACK_LAYOUT(block_q6_K, 4, 8, DADE_TYPE_Q8_K, "q6_K_8x4_q8_K", DADE_TYPE_Q6_K, dade_quantize_mat_q8_K_4x4,
                   dade_gemv_q6_K_8x4_q8_K, dade_gemm_q6_K_8x4_q8_K)
DADE_REPACK_LAYOUT(block_q6_K, 8, 8, DADE_TYPE_Q8_K, "q6_K_8x8_q8_K", DADE_TYPE_Q6_K, dade_quantize_mat_q8_K_4x8,
                   dade_gemv_q6_K_8x8_q8_K, dade_gemm_q6_K_8x8_q8_K)
DADE_REPACK_LAYOUT(block_q2_K, 8, 8, DADE_TYPE_Q8_K, "q2_K_8x8_q8_K", DADE_TYPE_Q2_K, dade_quantize_mat_q8_K_4x8,
                   dade_gemv_q2_K_8x8_q8_K, dade_gemm_q2_K_8x8_q8_K)

// ---- Chunk plan -----------------------------------------------------------------

chunk_plan plan_chunks(int64_t nr, int nth, int ncols, bool numa) {
    if (nr <= 0) {
        return {0, 0};
    }
    auto ceil_div = [](int64_t a, int64_t b) { return (a + b - 1) / b; };

    // about four chunks per thread, but no chunk narrower than one row group
    const int64_t chunk_size = ceil_div(nr, 4 * (int64_t) nth);
    int64_t       nchunk     = ceil_div(nr, chunk_size);
    if (nchunk > 0 && nr >= ncols && nr / nchunk < ncols) {
        nchunk = ceil_div(nr, ncols);
    }
    int64_t dr0 = ceil_div(nr, nchunk);

    if (nth == 1) {
        nchunk = 1;
        dr0    = nr;
    } else if ((nchunk < nth || numa) && ceil_div(nr, nth) >= ncols) {
        nchunk = nth;
        dr0    = ceil_div(nr, nth);
    }
    nchunk = std::min(nchunk, ceil_div(nr, ncols));
    return {nchunk, dr0};
}

chunk_plan plan_vector_chunks(int64_t nr, int nth, int ncols, bool numa, size_t row_bytes) {
    if (nr <= 0 || nth == 1 || numa) {
        return plan_chunks(nr, nth, ncols, numa);
    }
    const int64_t steps  = (int64_t) (VECTOR_CHUNK_BYTES / std::max<size_t>(row_bytes, 1)) / VECTOR_ROW_STEP;
    const int64_t rows   = std::max<int64_t>(1, steps) * VECTOR_ROW_STEP;
    const int64_t dr0    = (rows + ncols - 1) / ncols * ncols;
    const int64_t nchunk = (nr + dr0 - 1) / dr0;
    if (nchunk < VECTOR_CHUNKS_PER_THREAD * (int64_t) nth) {
        chunk_plan p = plan_chunks(nr, nth, ncols, numa);
        // Where the threads claim in turn, the ordinary plan's chunks of a
        // few rows each start a stream of their own: at 15 threads a
        // decoded token's query product took chunks of 35 rows and its key
        // and value products chunks of 8 (9 KB). Chunks of one step, as
        // long as every thread still has one, made the three products' unit
        // 0.90-0.95 of its time there, the output product's 0.95-1.0.
        if (nth > SHARE_MAX_THREADS) {
            const int64_t step = (VECTOR_ROW_STEP + ncols - 1) / ncols * ncols;
            const int64_t each = std::max<int64_t>(ncols, nr / nth / ncols * ncols);
            const int64_t want = std::min(step, each);
            if (p.dr0 < want) {
                p = {(nr + want - 1) / want, want};
            }
        }
        return p;
    }
    return {nchunk, dr0};
}

piece_plan plan_vector_pieces(const chunk_plan & plan, int nth, int ncols, size_t row_bytes) {
    // pieces of whole steps of about PIECE_BYTES (at least one step), and
    // enough whole chunks before them that the threads are streaming
    // when the pieces come
    const size_t  bytes = std::max<size_t>(row_bytes, 1);
    const int64_t rows  = std::max<int64_t>(1, (int64_t) (PIECE_BYTES / bytes));
    const int64_t steps = (rows + VECTOR_ROW_STEP - 1) / VECTOR_ROW_STEP * VECTOR_ROW_STEP;
    int64_t       size  = (steps + ncols - 1) / ncols * ncols;
    // chunks of one step, claimed in turn: pieces of the fewest whole row
    // groups holding PIECE_BYTES
    if (nth > SHARE_MAX_THREADS && plan.dr0 == (VECTOR_ROW_STEP + ncols - 1) / ncols * ncols) {
        const int64_t least = (int64_t) ((PIECE_BYTES + bytes - 1) / bytes);
        size                = (least + ncols - 1) / ncols * ncols;
    }
    const int64_t split = std::min<int64_t>(MAX_PIECES, (plan.dr0 + size - 1) / size);
    if (nth == 1 || split < 2 || plan.nchunk < 2 * (int64_t) nth) {
        return {plan.nchunk, plan.dr0, plan.nchunk, 1};
    }
    return {plan.nchunk, plan.dr0, plan.nchunk - nth, split};
}

int64_t piece_count(const piece_plan & p) {
    return p.whole + (p.nchunk - p.whole) * p.split;
}

bool dade_repack_first_by_place = true;

bool places_take(const piece_plan & p, int nth) {
    return dade_repack_first_by_place && nth > SHARE_MAX_THREADS && nth <= DADE_CPU_PLACES && p.whole >= nth;
}

namespace {

// The first piece of a plan's cut chunks, where the tasks taking their
// first chunks by place take over those still open (place_claims).
int64_t places_sweep(const piece_plan & p) {
    return p.split > 1 ? p.whole : piece_count(p);
}

// The counter and the places' marks of the calling task's product.
struct pool_places {
    struct dade_threadpool * tp;
    int32_t  add() const { return dade_threadpool_chunk_add(tp, 1); }
    bool     claim(int place) const { return dade_threadpool_place_claim(tp, place); }
    uint32_t claimed() const { return dade_threadpool_places_claimed(tp); }
};

// A product task's chunk claims: its place's first chunk, then the rest in
// turn, where `placed`; else every chunk in turn from the counter (which
// stands at nth). next() gives `none` once every chunk is taken.
class task_claims {
  public:
    task_claims(bool placed, struct dade_threadpool * tp, int nth, const piece_plan & pieces, int64_t total,
                int64_t none)
        : placed_(placed), tp_(tp), nth_(nth), none_(none),
          firsts_(nth, dade_cpu_thread_place_wide(), places_sweep(pieces), total, { tp }) {}

    int64_t next() {
        if (placed_) {
            int64_t c;
            return firsts_.next(&c) ? c : none_;
        }
        return dade_threadpool_chunk_add(tp_, 1) - nth_;
    }

  private:
    bool                      placed_;
    struct dade_threadpool *  tp_;
    int                       nth_;
    int64_t                   none_;
    place_claims<pool_places> firsts_;
};

} // namespace

namespace {

// Rows of piece `piece` of chunk c cut into split pieces (split 1: the
// whole chunk).
void chunk_piece_rows(const piece_plan & p, int64_t c, int64_t piece, int64_t split, int64_t nr, int ncols,
                      int64_t * start, int64_t * end) {
    const int64_t c_end = std::min((c + 1) * p.dr0, nr);
    if (split == 1) {
        *start = std::min(c * p.dr0, nr);
        *end   = c_end;
        return;
    }
    const int64_t per_piece = (p.dr0 + split - 1) / split;
    const int64_t size      = (per_piece + ncols - 1) / ncols * ncols;
    *start = std::min(c * p.dr0 + piece * size, c_end);
    *end   = piece + 1 == split ? c_end : std::min(*start + size, c_end);
}

} // namespace

void piece_rows(const piece_plan & p, int64_t k, int64_t nr, int ncols, int64_t * start, int64_t * end) {
    if (k < p.whole) {
        chunk_piece_rows(p, k, 0, 1, nr, ncols, start, end);
        return;
    }
    chunk_piece_rows(p, p.whole + (k - p.whole) / p.split, (k - p.whole) % p.split, p.split, nr, ncols, start, end);
}

namespace {

// Pieces of a share's last chunk of `groups` row groups: each half the
// groups left (at least one), the last two of one group.
int64_t tail_pieces(int64_t groups) {
    int64_t n = 1;
    for (int64_t left = groups; left > 1; left -= left / 2) {
        ++n;
    }
    return n;
}

} // namespace

share_plan plan_vector_shares(const piece_plan & p, int nth, int64_t nr, int ncols, const float * rates) {
    if (nth < 2 || nth > SHARE_MAX_THREADS || p.nchunk < nth || nr <= 0 || ncols < 1) {
        return {p, 0};
    }
    share_plan sp = {p, nth};
    double     all = 0.0;
    for (int s = 0; s < nth && rates != nullptr; ++s) {
        all += rates[s] > 0.0f ? (double) rates[s] : 0.0;
    }
    for (int s = 0; s <= nth; ++s) {
        sp.first[s] = p.nchunk * s / nth;
    }
    if (all > 0.0) {
        // a chunk a share, and the others in proportion to the rates
        const int64_t rest   = p.nchunk - nth;
        double        before = 0.0; // the rates of the shares before s
        for (int s = 1; s < nth; ++s) {
            before += rates[s - 1] > 0.0f ? (double) rates[s - 1] : 0.0;
            sp.first[s] = s + std::min(rest, (int64_t) ((double) rest * before / all + 0.5));
        }
    }
    sp.tail       = tail_pieces((p.dr0 + ncols - 1) / ncols);
    // a share's count holds its pieces and a claim past its end by each task
    for (int s = 0; s < nth; ++s) {
        if (share_pieces(sp, s) + nth >= INT32_MAX) {
            return {p, 0};
        }
    }
    return sp;
}

int64_t share_pieces(const share_plan & sp, int s) {
    const int64_t c0 = sp.first[s], c1 = sp.first[s + 1];
    return c1 > c0 ? c1 - c0 - 1 + sp.tail : 0;
}

void share_piece_rows(const share_plan & sp, int s, int64_t i, int64_t nr, int ncols, int64_t * start, int64_t * end) {
    const piece_plan & p  = sp.pieces;
    const int64_t      c0 = sp.first[s], c1 = sp.first[s + 1];
    if (c0 + i < c1 - 1) {
        chunk_piece_rows(p, c0 + i, 0, 1, nr, ncols, start, end);
        return;
    }
    // the last chunk's piece k of tail, over the chunk's own rows (a short
    // last chunk of the product shrinks from its own length)
    const int64_t k      = i - (c1 - 1 - c0);
    const int64_t first  = std::min((c1 - 1) * p.dr0, nr);
    const int64_t groups = (std::min(c1 * p.dr0, nr) - first + ncols - 1) / ncols;
    int64_t       done = 0, left = groups;
    for (int64_t j = 0; j < k && left > 0; ++j) {
        const int64_t take = std::max<int64_t>(1, left / 2);
        done += take;
        left -= take;
    }
    const int64_t take   = k + 1 == sp.tail ? left : std::min(left, std::max<int64_t>(1, left / 2));
    const int64_t c_end  = std::min(c1 * p.dr0, nr);
    *start               = std::min(first + done * ncols, c_end);
    *end                 = std::min(first + (done + take) * ncols, c_end);
}

bool dade_repack_rated_shares = true;

namespace {

// Ticks for a task's stream: the time-stamp counter where there is one.
uint64_t stream_clock() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return (uint64_t) std::chrono::steady_clock::now().time_since_epoch().count();
#endif
}

// The graph counter of pool tp's current compute.
uint32_t compute_number(struct dade_threadpool * tp) {
    return (uint32_t) tp->graph_word.load(std::memory_order_relaxed) >> 16;
}

// This thread's last record: its pool and compute.
thread_local const struct dade_threadpool * rate_pool    = nullptr;
thread_local uint32_t                       rate_compute = 0;

} // namespace

const float * share_rates(struct dade_threadpool * tp, int nshare, float (&into)[SHARE_MAX_THREADS]) {
    if (!dade_repack_rated_shares || tp == nullptr || nshare < 2 || nshare > SHARE_MAX_THREADS) {
        return nullptr;
    }
    // the lines of this compute's set are written by no task of it, so
    // they stay in every reader's caches through the compute
    const auto * now = tp->share_rates[compute_number(tp) & 1];
    for (int s = 0; s < nshare; ++s) {
        into[s] = now[s].rate.load(std::memory_order_relaxed);
        if (!(into[s] > 0.0f)) {
            return nullptr;
        }
    }
    return into;
}

void note_share_rate(struct dade_threadpool * tp, int place, double bytes, uint64_t ticks) {
    if (tp == nullptr || place < 0 || place >= SHARE_MAX_THREADS || ticks == 0 || !(bytes > 0.0)) {
        return;
    }
    const uint32_t n    = compute_number(tp);
    // the next compute's set; this compute's own is the one it starts from,
    // until this thread has written the next one
    std::atomic<float> & next = tp->share_rates[(n + 1) & 1][place].rate;
    const float          from = rate_pool == tp && rate_compute == n
                                    ? next.load(std::memory_order_relaxed)
                                    : tp->share_rates[n & 1][place].rate.load(std::memory_order_relaxed);
    const float          rate = (float) (bytes / (double) ticks);
    next.store(from > 0.0f ? 0.875f * from + 0.125f * rate : rate, std::memory_order_relaxed);
    rate_pool    = tp;
    rate_compute = n;
}

grid_plan plan_grid_chunks(int64_t nr, int64_t ne11, int nth, int ncols, bool numa, size_t row_bytes) {
    if (ne11 < 4) {
        const chunk_plan v = plan_vector_chunks(nr, nth, ncols, numa, row_bytes);
        return {v.nchunk, v.dr0, 1, ne11};
    }
    if (nth == 1 || numa || nr <= 0 || ne11 < GRID_MIN_ROWS) {
        const chunk_plan f = plan_chunks(nr, nth, ncols, numa);
        return {f.nchunk, f.dr0, 1, ne11};
    }
    auto ceil_div = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
    const int64_t nchunk1 = std::max<int64_t>(1, ne11 / GRID_ACT_ROWS);
    const int64_t want0   = ceil_div(GRID_CHUNKS_PER_THREAD * nth, nchunk1);
    const int64_t dr0     = std::clamp(ceil_div(ceil_div(nr, want0), ncols) * ncols,
                                       std::max<int64_t>(GRID_MIN_WEIGHT_ROWS, ncols),
                                       std::max<int64_t>(GRID_MAX_WEIGHT_ROWS, ncols));
    return {ceil_div(nr, dr0), dr0, nchunk1, GRID_ACT_ROWS};
}

namespace {

int64_t round_up(int64_t v, int64_t m) {
    return (v + m - 1) / m * m;
}

// Bytes of one activation row quantised to the layout's activation type.
size_t act_row_size(const layout_desc & L, int64_t ne10) {
    return dade_row_size(L.act_type, ne10);
}

// Weight bytes a chunk of matrix-vector calls asks for as it starts. The
// vector kernels prefetch this far ahead of the block they read, so the
// first lines of a chunk would otherwise come on demand, until the
// processor's prefetcher has learnt the new stream; a thread starts such a
// stream at every chunk it takes (four or more a product at four threads).
// A lead of 16 KiB, which a task's quantisation of its own copy would hide,
// read a decode's weights no faster on four threads (tokens alternating in
// one process: the step 0.96-1.03 of this one's in either order, within
// the alternation's spread).
constexpr size_t VECTOR_LEAD_BYTES = 4096;

// Asks for the first VECTOR_LEAD_BYTES (at most bytes) of the weights at w.
void ask_lead(const char * w, size_t bytes) {
    const size_t lead = std::min(VECTOR_LEAD_BYTES, bytes);
    for (size_t off = 0; off < lead; off += 64) {
        __builtin_prefetch(w + off, 0, 3);
    }
}

// Asks for every line of a small f32 activation that a task is about to
// quantise for itself. The rows come from the caches of the processors
// that computed them (a product's output, a norm's), and the quantiser's
// loads met them one after another: on 4 threads a 2,048-value row took
// a task about 0.9 us to quantise, 0.5 us with its lines asked for first.
void ask_activation(const struct dade_tensor * src1) {
    const size_t bytes = (size_t) src1->ne[1] * src1->nb[1]; // a matrix's rows lie end to end
    for (int64_t i12 = 0; i12 < src1->ne[2]; ++i12) {
        const char * a = (const char *) src1->data + i12 * src1->nb[2];
        for (size_t off = 0; off < bytes; off += 64) {
            __builtin_prefetch(a + off, 0, 3);
        }
    }
}


// With `lead` false the chunk's first weights were asked for already (by
// the claim before the quantisation, or by the kernel's prefetch past the
// end of the task's piece before, which this one continues).
void mul_mat_one_chunk(const layout_desc & L, const struct dade_compute_params * params, struct dade_tensor * op,
                       int64_t src0_start, int64_t src0_end, int64_t src1_start, int64_t src1_end, bool lead = true) {
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];
    struct dade_tensor *       dst  = op;

    DADE_ASSERT(src0->ne[3] == 1 && src1->ne[3] == 1);
    DADE_CHECK_TEXT(src1->ne[2] % src0->ne[2] == 0, "ne12 % ne02 == 0");

    const int64_t ne1  = dst->ne[1];
    const int64_t ne11 = src1->ne[1];
    const size_t  src1_col_stride = act_row_size(L, src1->ne[0]);

    const int64_t i12   = src1_start / ne1;
    const int64_t i11   = src1_start % ne1;
    const char *  src1_ptr = (const char *) params->wdata + (i11 + ne11 * i12) * src1_col_stride;
    const int64_t nrows = src1_end - src1_start;
    DADE_CHECK_TEXT(src1_ptr + src1_col_stride * nrows <= (const char *) params->wdata + params->wsize,
                    "src1_ptr + src1_col_stride * nrows <= (const char *) params->wdata + params->wsize");

    const int64_t i02 = i12 / (src1->ne[2] / src0->ne[2]);
    const char *  w   = (const char *) src0->data + i02 * src0->nb[2] + src0_start * src0->nb[1];
    char *        out = (char *) dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + src0_start * sizeof(float);
    const int     nc  = (int) (src0_end - src0_start);
    const int     n   = (int) src0->ne[0];

    if (nrows < 4 && lead) {
        ask_lead(w, (size_t) nc * src0->nb[1]);
    }
    const int64_t n4 = nrows - nrows % 4;
    if (nrows >= 4) {
        L.gemm(n, (float *) out, dst->nb[1] / dst->nb[0], w, src1_ptr, (int) n4, nc);
    }
    for (int64_t i = n4; i < nrows; ++i) {
        L.gemv(n, (float *) (out + i * dst->nb[1]), src0->ne[1], w, src1_ptr + i * src1_col_stride, 1, nc);
    }
    // the ADD after the product, on the block just written (still in this
    // thread's cache)
    if (dade_cpu_sum_after.product == op) {
        dade_cpu_sum_rows(dade_cpu_sum_after.sum, src0_start, src0_end, src1_start, src1_end);
    }
}

// Blocks of one interleaved group that a thread quantises at a time when the
// groups are split by blocks: four rows of this many 256-value blocks are
// copied to the stack first (16 KiB).
constexpr int64_t SPLIT_VALUES = 4 * QK_K;

// Quantises thread ith's share of src1 into the slots at wdata. With at
// least as many row groups (and leftover rows) as threads, each thread takes
// whole groups and rows in turn; with fewer, every group and row is cut by
// blocks and each thread quantises its own range of blocks of all of them,
// so that no thread waits long at the barrier after. A block is quantised
// from its own values alone, so the bytes are the same either way.
void quantize_activations(const layout_desc & L, const struct dade_tensor * src1, char * wdata, size_t nbw1, int ith,
                          int nth) {
    const int64_t           ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t           q    = ne11 - ne11 % 4;
    const dade_from_float_t from_float = dade_repack_row_quantizer(L.act_type);
    const int64_t           units = q / 4 + ne11 % 4; // per matrix

    if (units >= nth || nth == 1) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            const char * rows = (const char *) src1->data + i12 * src1->nb[2];
            char *       slot = wdata + i12 * ne11 * nbw1;
            for (int64_t i11 = 4 * (int64_t) ith; i11 < q; i11 += 4 * (int64_t) nth) {
                L.quantize4((const float *) (rows + i11 * src1->nb[1]), slot + i11 * nbw1, ne10);
            }
            for (int64_t i11 = q + ith; i11 < ne11; i11 += nth) {
                from_float((const float *) (rows + i11 * src1->nb[1]), slot + i11 * nbw1, ne10);
            }
        }
        return;
    }

    const int64_t bs     = dade_blck_size(L.act_type);
    const int64_t nb     = ne10 / bs;
    const size_t  bsize1 = dade_type_size(L.act_type); // one row's block
    const int64_t b0     = nb * ith / nth, b1 = nb * (ith + 1) / nth;
    const int64_t step   = std::max<int64_t>(1, SPLIT_VALUES / bs);
    alignas(64) float tmp[4 * SPLIT_VALUES];
    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        const char * rows = (const char *) src1->data + i12 * src1->nb[2];
        char *       slot = wdata + i12 * ne11 * nbw1;
        for (int64_t i11 = 0; i11 < q; i11 += 4) {
            for (int64_t b = b0; b < b1; b += step) {
                const int64_t n = std::min(step, b1 - b) * bs;
                for (int r = 0; r < 4; ++r) {
                    memcpy(tmp + r * n, rows + (i11 + r) * src1->nb[1] + b * bs * sizeof(float), n * sizeof(float));
                }
                L.quantize4(tmp, slot + i11 * nbw1 + 4 * b * bsize1, n);
            }
        }
        for (int64_t i11 = q; i11 < ne11; ++i11) {
            if (b1 > b0) {
                from_float((const float *) (rows + i11 * src1->nb[1]) + b0 * bs, slot + i11 * nbw1 + b0 * bsize1,
                           (b1 - b0) * bs);
            }
        }
    }
}

// Largest quantised activation that every thread makes for itself.
constexpr size_t OWN_COPY_MAX = 16 * 1024;

// What a thread's own copy of a quantised activation was made from: the
// group task (0: none, never reused), the activation tensor and its data,
// the quantisers and the shape. The same key means the same bytes.
struct own_activation_key {
    uint64_t          group_task;
    const void *      src1;
    const void *      data;
    void (*quantize4)(const float *, void *, int64_t);
    dade_from_float_t from_float;
    int64_t           ne10, ne11, ne12;
    size_t            row_size;

    bool operator==(const own_activation_key &) const = default;
};

struct own_activation {
    own_activation_key key{};
    uint64_t           alone = 0; // the node that made or read it, in a compute of one thread
    alignas(64) char   bytes[OWN_COPY_MAX];
};

own_activation & own_activation_copy() {
    static thread_local own_activation copy;
    return copy;
}

// The weight rows [*start, *end) (whole column groups) and activation rows
// [*r0, *r1) of chunk c of a matrix: chunk numbers run over weight pieces
// fastest, and the last activation chunk takes the rest of the rows.
void chunk_span(const grid_plan & plan, const piece_plan & pieces, int64_t c, int64_t nr, int64_t ne01, int64_t ne11,
                int ncols, int64_t * start, int64_t * end, int64_t * r0, int64_t * r1) {
    const int64_t npiece = piece_count(pieces);
    const int64_t c1     = c / npiece;
    piece_rows(pieces, c % npiece, nr, ncols, start, end);
    *start = round_up(*start, ncols);
    *end   = std::min(round_up(*end, ncols), ne01);
    *r0    = c1 * plan.dr1;
    *r1    = c1 + 1 == plan.nchunk1 ? ne11 : *r0 + plan.dr1;
}

// Pieces the activation row of ne10 values is quantised in by the tasks of
// a product sharing one copy: two (one where the row has a single block).
// Every piece more is one more write of the ready count, whose line the
// waiting tasks read: on 15 threads chains of 2,048-row q4_0 products took
// 0.955-0.984 of the own copies' time with two pieces, 0.98-0.99 with
// three, 1.01-1.02 with four, 1.07 with eight and 1.08-1.09 with one a task
// (one piece, a task quantising it all while the others wait: 0.99-1.00).
int32_t shared_act_pieces(const layout_desc & L, int64_t ne10) {
    return ne10 / dade_blck_size(L.act_type) >= 2 ? 2 : 1;
}

// The in-turn road of a matrix-vector product whose tasks share one copy of
// the quantised activation (params->wdata): a task takes its first chunk
// (and leaves if none is left), then quantises pieces of the activation
// until none is left unclaimed, waits until every piece is ready, and
// computes its chunks. Every block is quantised from its own values alone,
// so the copy holds the bytes each task's own copy would have.
void mul_mat_shared(const layout_desc & L, const struct dade_compute_params * params, struct dade_tensor * op,
                    size_t nbw1) {
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];
    struct dade_threadpool *   tp   = params->threadpool;
    const int                  nth  = params->nth;
    const int64_t              ne11 = src1->ne[1];
    const int64_t              nr   = dade_nrows(src0);
    const int64_t              ne01 = src0->ne[1];
    const size_t               row_bytes = dade_row_size(src0->type, src0->ne[0]);
    const grid_plan            plan   = plan_grid_chunks(nr, ne11, nth, L.ncols, dade_is_numa(), row_bytes);
    const piece_plan           pieces = plan_vector_pieces({ plan.nchunk0, plan.dr0 }, nth, L.ncols, row_bytes);
    const int64_t              npiece = piece_count(pieces);
    const int64_t              total  = npiece * plan.nchunk1;

    // the first chunk by the thread's place where the plan has them
    task_claims chunks(places_take(pieces, nth) && plan.nchunk1 == 1, tp, nth, pieces, total, total);
    int64_t     current = chunks.next();
    if (current >= total) {
        return; // every chunk taken: the others quantise and compute
    }
    int64_t start = 0, end = 0;
    piece_rows(pieces, current % npiece, nr, L.ncols, &start, &end);
    bool asked = false;
    if (start < end) {
        ask_lead((const char *) src0->data + start * src0->nb[1], (size_t) (end - start) * src0->nb[1]);
        asked = true;
    }
    const int32_t parts = shared_act_pieces(L, src1->ne[0]);
    struct pool_pieces {
        struct dade_threadpool * tp;
        int32_t claim() const { return dade_threadpool_act_claim(tp); }
        void    done() const { dade_threadpool_act_done(tp); }
        int32_t ready() const { return dade_threadpool_act_ready(tp); }
    };
    quantize_shared_pieces(pool_pieces{ tp }, parts,
                           [&](int32_t k) { quantize_activations(L, src1, (char *) params->wdata, nbw1, k, parts); });
    // the copy's lines lie in the caches of the tasks that wrote them
    // (asked for at once, 15-thread chains of 2,048- and 5,632-row q4_0
    // products took 0.98-0.99 of the time of those meeting them one after
    // another in the kernel)
    const size_t act_bytes = nbw1 * (size_t) ne11;
    for (size_t off = 0; off < act_bytes; off += 64) {
        __builtin_prefetch((const char *) params->wdata + off, 0, 3);
    }
    while (current < total) {
        int64_t r0, r1;
        chunk_span(plan, pieces, current, nr, ne01, ne11, L.ncols, &start, &end, &r0, &r1);
        if (start < end) {
            mul_mat_one_chunk(L, params, op, start, end, r0, r1, !asked);
        }
        asked   = false;
        current = chunks.next();
    }
}

void mul_mat(const layout_desc & L, struct dade_compute_params * params, struct dade_tensor * op) {
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];
    const struct dade_tensor * dst  = op;

    DADE_CHECK_TEXT(dst->ne[0] == src0->ne[1], "ne0 == ne01");
    DADE_CHECK_TEXT(dst->ne[1] == src1->ne[1], "ne1 == ne11");
    DADE_CHECK_TEXT(dst->ne[2] == src1->ne[2], "ne2 == ne12");
    DADE_CHECK_TEXT(dst->ne[3] == src1->ne[3], "ne3 == ne13");
    DADE_CHECK_TEXT(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    DADE_CHECK_TEXT(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    DADE_CHECK_TEXT(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    DADE_CHECK_TEXT(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    DADE_CHECK_TEXT(src0->ne[3] == 1, "ne03 == 1");
    DADE_CHECK_TEXT(src1->ne[3] == 1, "ne13 == 1");
    DADE_CHECK_TEXT(src1->type == DADE_TYPE_F32, "src1->type == DADE_TYPE_F32");
    DADE_CHECK_TEXT(dade_n_dims(src0) == 2, "dade_n_dims(op->src[0]) == 2");
    // the four-row quantisers read a group as four consecutive rows
    DADE_CHECK_TEXT(src1->nb[0] == sizeof(float) && src1->nb[1] == (size_t) src1->ne[0] * sizeof(float),
                    "src1 rows contiguous");

    const int     ith  = params->ith;
    const int     nth  = params->nth;
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const size_t  nbw1 = act_row_size(L, ne10);
    if (dade_cpu_sum_after.product == op) {
        dade_cpu_sum_after.taken = true; // every block goes through mul_mat_one_chunk
    }

    // A small activation (a few rows, as in decoding) is quantised by every
    // thread into a copy of its own when the executor has preset the chunk
    // counter: no thread then waits for another at a barrier, and every copy
    // holds the same bytes, so the results do not change. The copy is kept
    // for the thread's later products in the same group task, and on one
    // thread (where no products share a group task) for the node right
    // after the one that made it, or after row kernels that wrote none of
    // the bytes it is made of (dade_cpu_alone_reach), which read it again
    // where they take the same activation in the same format (a layer's
    // query, key and value products, past the query's rotation; its gate
    // and up products).
    own_activation &          own      = own_activation_copy();
    const size_t              act_size = nbw1 * (size_t) (ne11 * ne12);
    const bool                small    = params->chunks_preset && params->phase < 0 && act_size <= sizeof(own.bytes);
    // On more than SHARE_MAX_THREADS threads, where the chunks are claimed in
    // turn, the tasks quantise the activation once, in pieces, into the
    // node's work buffer, instead of each making a copy of its own.
    const bool                shared   = small && dade_repack_shared_activation && nth > SHARE_MAX_THREADS &&
                                         ne11 < 4 && ne12 == 1 && dade_cpu_norm_before.mul != src1 &&
                                         params->wdata != nullptr && params->wsize >= act_size &&
                                         dade_threadpool_act_shared(params->threadpool);
    const bool                own_copy = small && !shared;
    const own_activation_key  key      = {dade_cpu_group_task(), src1, src1->data, L.quantize4,
                                          dade_repack_row_quantizer(L.act_type), ne10, ne11, ne12, nbw1};
    bool                      reuse    = false;
    // the activation a fused norm before the product would have written:
    // this task norms the row for itself (only with a copy of its own)
    const bool                carried  = dade_cpu_norm_before.mul == src1;
    if (carried && own_copy) {
        dade_cpu_norm_before.taken = true;
    }
    struct dade_compute_params own_params;
    if (own_copy) {
        own_params       = *params;
        own_params.wdata = own.bytes;
        own_params.wsize = act_size;
        params           = &own_params;
        const uint64_t alone = dade_cpu_alone_node();
        reuse     = own.key == key && (key.group_task != 0 || (alone != 0 && own.alone < alone &&
                                                                alone - own.alone - 1 <= dade_cpu_alone_reach()));
        own.key   = key;
        own.alone = alone;
        if (!reuse) {
            // the block values kept beside the copy go with its bytes
            dade_repack_keep_sums(own.bytes, act_size);
            ask_activation(carried ? dade_cpu_norm_before.rms_norm->src[0] : src1);
            // the weight of the norm this task makes for itself: read last,
            // by the multiplication after the squares' sum, its lines came
            // from memory one after another (on 4 threads that pass took
            // 0.9-1.1 us of a 2,048-value row, 0.3 us with them asked for
            // after the activation's)
            if (carried) {
                dade_cpu_ask_norm_weight(dade_cpu_norm_before.rms_norm, dade_cpu_norm_before.mul);
            }
        }
    }
    if (!own_copy) {
        // a shared work buffer changes under other products' phases
        dade_repack_keep_sums(nullptr, 0);
    }
    if (shared) {
        mul_mat_shared(L, params, op, nbw1);
        return;
    }
    const int qith = own_copy ? 0 : ith, qnth = own_copy ? 1 : nth; // who quantises which rows

    // computed in phases (see mul_mat_phases): the executor hands out each
    // phase's tasks to whichever threads are free, so a thread that starts
    // late holds nobody up
    if (params->phase == 0) {
        quantize_activations(L, src1, (char *) params->wdata, nbw1, ith, nth);
        return;
    }
    const int64_t   nr      = dade_nrows(src0);
    const size_t    row_bytes = dade_row_size(src0->type, src0->ne[0]);
    const grid_plan plan    = plan_grid_chunks(nr, ne11, nth, L.ncols, dade_is_numa(), row_bytes);
    const int64_t   nchunk0 = plan.nchunk0, dr0 = plan.dr0;

    // chunk numbers run over weight rows fastest, then activation rows, then
    // matrices; the last activation chunk of a matrix takes its rest, so
    // the rows that go through gemv are the same whatever the plan. A
    // matrix-vector product cuts its last weight chunks into pieces.
    const piece_plan pieces = ne11 < 4 ? plan_vector_pieces({nchunk0, dr0}, nth, L.ncols, row_bytes)
                                       : piece_plan{nchunk0, dr0, nchunk0, 1};
    const int64_t    ne01   = src0->ne[1];
    // shares cut by the rates of the places' streams in the compute before
    float            rates[SHARE_MAX_THREADS];
    const float *    rated  = share_rates(params->threadpool, std::min(nth, SHARE_MAX_THREADS), rates);
    const share_plan shares = ne11 < 4 && ne12 == 1 ? plan_vector_shares(pieces, nth, nr, L.ncols, rated)
                                                    : share_plan{pieces, 0};
    struct pool_counter {
        struct dade_threadpool * tp;
        int32_t add(int share, int32_t v) const { return dade_threadpool_share_add(tp, share, v); }
        int32_t get(int share) const { return dade_threadpool_share_get(tp, share); }
    };
    // each thread starts on the share of its place in the compute, so that
    // it knows its first weights before it takes the task (dade_cpu_ahead)
    const int                  place = dade_cpu_thread_place();
    share_claims<pool_counter> claims(shares, place >= 0 ? place : ith, nr, L.ncols, {params->threadpool});
    // With its own copy (the counter preset) a task takes its first piece
    // before it quantises the activation, and that piece's first weights
    // arrive while it does.
    // Claiming in turn, it takes its first piece from the counter then as
    // well: on 15 threads chains of 2,048- and 5,632-row q4_0 products took
    // 0.98-1.00 of the time so, computes of either form in turn (the
    // activation's lines asked for first in both).
    const int64_t npiece  = piece_count(pieces);
    const int64_t per_mat = npiece * plan.nchunk1;
    // on more threads than shares, the first chunk by the thread's place
    // where the plan has them (place_claims), the rest in turn
    task_claims   chunks(own_copy && shares.nshare == 0 && ne12 == 1 && plan.nchunk1 == 1 && places_take(pieces, nth),
                         params->threadpool, nth, pieces, per_mat, ne12 * per_mat);
    int64_t from = 0, to = 0;
    bool    held    = false;
    int64_t current = -1;    // the in-turn claim taken before the quantisation
    bool    asked   = false; // and its first weights asked for
    if (shares.nshare > 0 && own_copy) {
        held = claims.next(&from, &to);
        if (held && from < to) {
            ask_lead((const char *) src0->data + from * src0->nb[1], (size_t) (to - from) * src0->nb[1]);
        }
    } else if (own_copy) {
        current = chunks.next();
        if (current < npiece && ne11 < 4) {
            piece_rows(pieces, current, nr, L.ncols, &from, &to);
            if (from < to) {
                ask_lead((const char *) src0->data + from * src0->nb[1], (size_t) (to - from) * src0->nb[1]);
                asked = true;
            }
        }
    }
    // A task whose first claim finds every chunk taken (its thread came
    // after the others had claimed them all) has nothing to compute: it
    // leaves before it quantises, and the copy it did not make is not kept
    // for a later product of its group task. It used to make the copy all
    // the same, and the unit, which ends when its last task returns, waited
    // for it: at 15 threads 17-23% of a decode's product tasks found no
    // chunk, each after 0.5-2.7 us of quantising.
    if (own_copy && shares.nshare == 0 && current >= ne12 * per_mat) {
        own.key = {};
        return;
    }

    if (params->phase < 0 && !reuse && carried && own_copy) {
        alignas(64) static thread_local float normed[DADE_CPU_CARRIED_NORM_MAX];
        DADE_ASSERT(ne10 <= DADE_CPU_CARRIED_NORM_MAX && ne11 == 1 && ne12 == 1);
        dade_cpu_rms_norm_mul_row(dade_cpu_norm_before.rms_norm, dade_cpu_norm_before.mul, normed);
        struct dade_tensor row = *src1;
        row.data               = normed;
        quantize_activations(L, &row, (char *) params->wdata, nbw1, 0, 1);
    } else if (params->phase < 0 && !reuse) {
        quantize_activations(L, src1, (char *) params->wdata, nbw1, qith, qnth);
    }

    if (!own_copy && params->phase < 0) {
        if (ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, nth);
        }
        dade_barrier(params->threadpool);
    }

    if (shares.nshare > 0) {
        // a piece that starts where the task's piece before ended needs no
        // lead (nor does the one claimed before the quantisation)
        int64_t streamed = held ? round_up(from, L.ncols) : -1;
        // the stream over the task's own share, timed for the shares' rates
        // where the task's share is its thread's place's
        const bool timed = place >= 0 && place < shares.nshare;
        uint64_t   own_from = 0, own_to = 0;
        int64_t    own_rows = 0;
        while (held || claims.next(&from, &to)) {
            held                = false;
            const int64_t rows0 = round_up(from, L.ncols);
            const int64_t rows1 = std::min(round_up(to, L.ncols), ne01);
            if (rows0 < rows1) {
                // the kernel streams on into the share's next piece, which
                // this task takes next unless another took it over
                const int64_t own = claims.own_share_end();
                dade_repack_stream_end =
                    own > rows1 ? (const char *) src0->data + std::min(round_up(own, L.ncols), ne01) * src0->nb[1]
                                : nullptr;
                const bool mine = timed && own >= 0;
                if (mine && own_rows == 0) {
                    own_from = stream_clock();
                }
                mul_mat_one_chunk(L, params, op, rows0, rows1, 0, ne11, rows0 != streamed);
                streamed = rows1;
                if (mine) {
                    own_to = stream_clock();
                    own_rows += rows1 - rows0;
                }
            }
        }
        dade_repack_stream_end = nullptr;
        if (own_rows > 0) {
            note_share_rate(params->threadpool, place, (double) own_rows * (double) src0->nb[1], own_to - own_from);
        }
        return;
    }
    // Every chunk, each task's first one too, comes from the counter (which
    // stands at nth here), or, taken by place, can be taken over by any
    // task: a task taken late, by a thread that slept or lost its processor,
    // then finds the chunks done by the others, where a first chunk of its
    // own, which nobody else may compute, would hold up the whole product.
    if (current < 0) {
        current = chunks.next();
    }
    while (current < ne12 * per_mat) {
        const int64_t i12 = current / per_mat;
        int64_t       start, end, r0, r1;
        chunk_span(plan, pieces, current % per_mat, nr, ne01, ne11, L.ncols, &start, &end, &r0, &r1);
        if (start < end) {
            mul_mat_one_chunk(L, params, op, start, end, i12 * ne11 + r0, i12 * ne11 + r1, !asked);
        }
        asked   = false;
        current = chunks.next();
    }
}

// A product whose activations are too large for the own-copy road is
// computed in two phases, quantisation and chunks, instead of meeting at a
// barrier: with a barrier every thread waits for the last one to start (a
// thread woken late or kept off its core by other work), which on a busy
// machine costs milliseconds a product. Smaller products keep the own-copy
// road, which has no barrier.
int mul_mat_phases(const layout_desc & L, const struct dade_tensor * op) {
    if (op->op != DADE_OP_MUL_MAT) {
        return 1;
    }
    const struct dade_tensor * src1 = op->src[1];
    return act_row_size(L, src1->ne[0]) * (size_t) (src1->ne[1] * src1->ne[2]) > OWN_COPY_MAX ? 2 : 1;
}

void mul_mat_id(const layout_desc & L, struct dade_compute_params * params, struct dade_tensor * op) {
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];
    const struct dade_tensor * ids  = op->src[2];
    struct dade_tensor *       dst  = op;

    DADE_CHECK_TEXT(src0->nb[0] == dade_type_size(src0->type), "nb00 == dade_type_size(src0->type)");
    DADE_CHECK_TEXT(src1->nb[0] == dade_type_size(src1->type), "nb10 == dade_type_size(src1->type)");
    DADE_CHECK_TEXT(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    DADE_CHECK_TEXT(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    DADE_CHECK_TEXT(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    DADE_CHECK_TEXT(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    DADE_CHECK_TEXT(src0->ne[3] == 1, "ne03 == 1");
    DADE_CHECK_TEXT(src1->ne[3] == 1, "ne13 == 1");
    DADE_CHECK_TEXT(dst->ne[3] == 1, "ne3 == 1");
    DADE_CHECK_TEXT(src1->type == DADE_TYPE_F32, "src1->type == DADE_TYPE_F32");

    const int     ith   = params->ith;
    const int     nth   = params->nth;
    const int32_t n_as  = (int32_t) src0->ne[2];
    const int64_t n_ids = ids->ne[0];
    const int64_t ne10  = src1->ne[0];
    const int64_t ne11  = src1->ne[1];
    const int64_t ne12  = src1->ne[2];
    const int64_t ne01  = src0->ne[1];
    const size_t  nbw1  = act_row_size(L, ne10);
    const size_t  nbw2  = nbw1 * ne11;
    const size_t  nbw3  = nbw2 * ne12;
    const dade_from_float_t from_float = dade_repack_row_quantizer(L.act_type);

    DADE_CHECK_TEXT(params->wsize >= (DADE_PAD(nbw3, sizeof(int64_t)) + n_as * (ne12 + 1) * sizeof(mmid_row_mapping)),
                    "params->wsize >= (DADE_PAD(nbw3, sizeof(int64_t)) + n_as*(ne12 + 1)*sizeof(mmid_row_mapping))");

    char *             wdata    = (char *) params->wdata;
    int64_t *          counts   = (int64_t *) (wdata + DADE_PAD(nbw3, sizeof(int64_t)));
    mmid_row_mapping * mappings = (mmid_row_mapping *) (counts + n_as);

    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        for (int64_t i11 = ith; i11 < ne11; i11 += nth) {
            from_float((const float *) ((const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2]),
                       wdata + i12 * nbw2 + i11 * nbw1, ne10);
        }
    }

    if (ith == 0) {
        memset(counts, 0, n_as * sizeof(int64_t));
        for (int64_t t = 0; t < ids->ne[1]; ++t) {
            for (int64_t k = 0; k < n_ids; ++k) {
                const int32_t i02 = *(const int32_t *) ((const char *) ids->data + t * ids->nb[1] + k * ids->nb[0]);
                if (i02 == -1) {
                    memset((char *) dst->data + k * dst->nb[1] + t * dst->nb[2], 0, dst->ne[0] * sizeof(float));
                    continue;
                }
                DADE_CHECK_TEXT(i02 == -1 || (i02 >= 0 && i02 < n_as), "i02 == -1 || (i02 >= 0 && i02 < n_as)");
                // an expert's list has room for one record per token: its
                // records are in token order, so a repeat is its last one
                mmid_row_mapping * list = mappings + (int64_t) i02 * ne12;
                const int64_t      cnt  = counts[i02];
                if (cnt > 0 && list[cnt - 1].i2 == (int32_t) t) {
                    DADE_ABORT("%s: token %lld of %s names expert %d twice", "forward_mul_mat_id", (long long) t,
                               dst->name, i02);
                }
                list[cnt]    = {(int32_t) k, (int32_t) t}; // choice, token
                counts[i02] = cnt + 1;
            }
        }
    }
    dade_barrier(params->threadpool);

    const int64_t start = std::min(round_up(ith * ne01 / nth, L.ncols), ne01);
    const int64_t end   = std::min(round_up((ith + 1) * ne01 / nth, L.ncols), ne01);
    if (start >= end) {
        return;
    }
    for (int32_t e = 0; e < n_as; ++e) {
        const int64_t cnt = counts[e];
        if (cnt == 0) {
            continue;
        }
        const char *             w    = (const char *) src0->data + e * src0->nb[2] + start * src0->nb[1];
        const mmid_row_mapping * list = mappings + (int64_t) e * ne12;
        for (int64_t r = 0; r < cnt; ++r) {
            const int64_t k = list[r].i1;
            const int64_t t = list[r].i2;
            float * out = (float *) ((char *) dst->data + k * dst->nb[1] + t * dst->nb[2] + start * sizeof(float));
            L.gemv((int) src0->ne[0], out, ne01, w, wdata + (k % ne11) * nbw1 + t * nbw2, 1, (int) (end - start));
        }
    }
}

} // namespace

// ---- The template -----------------------------------------------------------------

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
bool tensor_traits<BLOCK, BL, NCOLS, ACT>::work_size(int n_threads, const struct dade_tensor * op, size_t & size) {
    (void) n_threads;
    const layout_desc & L = layout<BLOCK, BL, NCOLS, ACT>();
    switch (op->op) {
        case DADE_OP_MUL_MAT:
            size = dade_row_size(L.act_type, dade_nelements(op->src[1]));
            return true;
        case DADE_OP_MUL_MAT_ID:
            size = DADE_PAD(dade_row_size(L.act_type, dade_nelements(op->src[1])), sizeof(int64_t)) +
                   op->src[0]->ne[2] * (op->src[1]->ne[2] + 1) * sizeof(int64_t);
            return true;
        default:
            return false;
    }
}

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
bool tensor_traits<BLOCK, BL, NCOLS, ACT>::compute_forward(struct dade_compute_params * params,
                                                          struct dade_tensor * op) {
    switch (op->op) {
        case DADE_OP_MUL_MAT_ID:
            forward_mul_mat_id(params, op);
            return true;
        case DADE_OP_MUL_MAT:
            forward_mul_mat(params, op);
            return true;
        default:
            return false;
    }
}

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
int tensor_traits<BLOCK, BL, NCOLS, ACT>::phases(const struct dade_tensor * op) {
    return mul_mat_phases(layout<BLOCK, BL, NCOLS, ACT>(), op);
}

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
int tensor_traits<BLOCK, BL, NCOLS, ACT>::repack(struct dade_tensor * t, const void * data, size_t data_size) {
    DADE_LOG_DEBUG("%s: repack tensor %s with %s_%dx%d\n", "repack", t->name, dade_type_name(t->type), (int) NCOLS,
                   (int) BL);
    return dade::cpu::repack::repack<BLOCK, BL, NCOLS>(t, data, data_size);
}

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
void tensor_traits<BLOCK, BL, NCOLS, ACT>::forward_mul_mat(struct dade_compute_params * params,
                                                          struct dade_tensor * op) {
    mul_mat(layout<BLOCK, BL, NCOLS, ACT>(), params, op);
}

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
void tensor_traits<BLOCK, BL, NCOLS, ACT>::forward_mul_mat_id(struct dade_compute_params * params,
                                                             struct dade_tensor * op) {
    mul_mat_id(layout<BLOCK, BL, NCOLS, ACT>(), params, op);
}

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
void tensor_traits<BLOCK, BL, NCOLS, ACT>::forward_mul_mat_one_chunk(struct dade_compute_params * params,
                                                                    struct dade_tensor * op, int64_t src0_start,
                                                                    int64_t src0_end, int64_t src1_start,
                                                                    int64_t src1_end) {
    mul_mat_one_chunk(layout<BLOCK, BL, NCOLS, ACT>(), params, op, src0_start, src0_end, src1_start, src1_end);
}

template class tensor_traits<block_q4_0, 4, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q4_0, 8, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q4_0, 8, 8, DADE_TYPE_Q8_0>;
template class tensor_traits<block_iq4_nl, 4, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_iq4_nl, 8, 8, DADE_TYPE_Q8_0>;
template class tensor_traits<block_mxfp4, 4, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_mxfp4, 8, 8, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q1_0, 4, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q1_0, 8, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q8_0, 4, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q8_0, 8, 4, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q8_0, 4, 16, DADE_TYPE_Q8_0>;
template class tensor_traits<block_q4_K, 4, 8, DADE_TYPE_Q8_K>;
template class tensor_traits<block_q4_K, 8, 8, DADE_TYPE_Q8_K>;
template class tensor_traits<block_q5_K, 4, 8, DADE_TYPE_Q8_K>;
template class tensor_traits<block_q5_K, 8, 8, DADE_TYPE_Q8_K>;
template class tensor_traits<block_q6_K, 4, 8, DADE_TYPE_Q8_K>;
template class tensor_traits<block_q6_K, 8, 8, DADE_TYPE_Q8_K>;
template class tensor_traits<block_q2_K, 8, 8, DADE_TYPE_Q8_K>;

} // namespace dade::cpu::repack

namespace {

// What dade_repack_share_head found for a product, a share and a thread
// count, and what it found it from: a thread asks for the same few heads
// at every task and wait of a step, and planning one costs a few hundred
// nanoseconds.
struct share_head_memo {
    const struct dade_tensor * op = nullptr;
    const void *               data = nullptr, * extra = nullptr;
    int64_t                    ne00 = 0, ne01 = 0, ne11 = 0, ne12 = 0;
    enum dade_type             type = DADE_TYPE_F32;
    int                        nth = 0, place = 0;
    bool                       found = false;
    const char *               from  = nullptr;
    size_t                     bytes = 0;

    bool holds(const struct dade_tensor * o, int n, int p) const {
        const struct dade_tensor * s0 = o->src[0];
        const struct dade_tensor * s1 = o->src[1];
        return op == o && data == s0->data && extra == s0->extra && ne00 == s0->ne[0] && ne01 == s0->ne[1] &&
               type == s0->type && ne11 == s1->ne[1] && ne12 == s1->ne[2] && nth == n && place == p;
    }
};

constexpr int SHARE_HEAD_MEMOS = 8;
thread_local share_head_memo share_head_memos[SHARE_HEAD_MEMOS];
thread_local int             share_head_next = 0;

bool plan_share_head(const struct dade_tensor * op, int nth, int place, const char ** from, size_t * bytes);

} // namespace

bool dade_repack_share_head(const struct dade_tensor * op, int nth, int place, const char ** from, size_t * bytes) {
    if (op->op != DADE_OP_MUL_MAT || op->src[0] == NULL || op->src[1] == NULL ||
        (nth > dade::cpu::repack::SHARE_MAX_THREADS && !dade::cpu::repack::dade_repack_first_by_place)) {
        return false;
    }
    for (const share_head_memo & m : share_head_memos) {
        if (m.holds(op, nth, place)) {
            *from  = m.from;
            *bytes = m.bytes;
            return m.found;
        }
    }
    share_head_memo & m = share_head_memos[share_head_next];
    share_head_next     = (share_head_next + 1) % SHARE_HEAD_MEMOS;
    const struct dade_tensor * src0 = op->src[0];
    m       = { op, src0->data, src0->extra, src0->ne[0], src0->ne[1], op->src[1]->ne[1], op->src[1]->ne[2],
                src0->type, nth, place };
    m.found = plan_share_head(op, nth, place, &m.from, &m.bytes);
    *from   = m.from;
    *bytes  = m.bytes;
    return m.found;
}

namespace {

bool plan_share_head(const struct dade_tensor * op, int nth, int place, const char ** from, size_t * bytes) {
    using namespace dade::cpu::repack;
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];
    if (op->op != DADE_OP_MUL_MAT || src0->extra == NULL || nth < 2) {
        return false;
    }
    // only compares the pointer with the layouts' traits
    const layout_desc * L = traits_layout((const dade::cpu::tensor_traits *) src0->extra);
    if (L == nullptr || src1->ne[1] >= 4 || src1->ne[2] != 1 || dade_n_dims(src0) != 2) {
        return false;
    }
    // the plan the product's tasks take (mul_mat above)
    const int64_t    nr        = dade_nrows(src0);
    const size_t     row_bytes = dade_row_size(src0->type, src0->ne[0]);
    const grid_plan  plan      = plan_grid_chunks(nr, src1->ne[1], nth, L->ncols, dade_is_numa(), row_bytes);
    const piece_plan pieces    = plan_vector_pieces({ plan.nchunk0, plan.dr0 }, nth, L->ncols, row_bytes);
    if (nth > SHARE_MAX_THREADS) {
        // the place's first chunk (place_claims)
        if (!places_take(pieces, nth) || place < 0 || place >= nth) {
            return false;
        }
        int64_t start, end;
        piece_rows(pieces, place, nr, L->ncols, &start, &end);
        const int64_t rows0 = std::min(round_up(start, L->ncols), src0->ne[1]);
        const int64_t rows1 = std::min(round_up(end, L->ncols), src0->ne[1]);
        if (rows0 >= rows1) {
            return false;
        }
        *from  = (const char *) src0->data + rows0 * src0->nb[1];
        *bytes = (size_t) (rows1 - rows0) * src0->nb[1];
        return true;
    }
    const share_plan shares    = plan_vector_shares(pieces, nth, nr, L->ncols);
    if (shares.nshare == 0) {
        return false;
    }
    const int s = place % shares.nshare;
    int64_t   start, end, last_start, last_end;
    share_piece_rows(shares, s, 0, nr, L->ncols, &start, &end);
    share_piece_rows(shares, s, share_pieces(shares, s) - 1, nr, L->ncols, &last_start, &last_end);
    const int64_t rows0 = std::min(round_up(start, L->ncols), src0->ne[1]);
    const int64_t rows1 = std::min(round_up(last_end, L->ncols), src0->ne[1]);
    if (rows0 >= rows1) {
        return false;
    }
    *from  = (const char *) src0->data + rows0 * src0->nb[1];
    *bytes = (size_t) (rows1 - rows0) * src0->nb[1];
    return true;
}

} // namespace
