// Repacked quantised weights: the interleaved block records, the re-layout,
// the four-row activation quantisers, the interleaved kernels and the traits
// objects that compute matrix products over weights held in "CPU_REPACK"
// buffers.
//
// The one idea: a weight placed in a CPU_REPACK buffer is rewritten at upload
// so that one interleaved block holds the same block column of R consecutive
// weight rows, woven together IL bytes at a time. A kernel then finds IL bytes
// of each of R rows in one contiguous load and produces R output columns per
// pass. Nothing in the tensor records the layout except the traits object its
// buffer stores in `extra`.
#pragma once

#include "dade-common.h"
#include "dade-backend.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/matmul.h" // mmid_row_mapping, the row list entry of an expert product

#include <stddef.h>
#include <stdint.h>
#include <thread>

// One activation row (matrix-vector products and leftover rows): the plain
// row quantiser of the activation type. For q8_K on AVX2 the vector form,
// which writes the same bits as the plain one.
dade_from_float_t dade_repack_row_quantizer(enum dade_type act_type);

// ---------------------------------------------------------------------------
// Re-layout
// ---------------------------------------------------------------------------

namespace dade::cpu::repack {

// Rewrites the plain blocks at data (data_size bytes) into t->data in the
// layout of IL-byte interleave over R rows. 0: done (or nothing to do);
// -1: ne[1] is not a multiple of R, nothing written. Wrong type or size
// abort.
template <typename BLOCK, int64_t IL, int64_t R> int repack(struct dade_tensor * t, const void * data, size_t data_size);

// ---------------------------------------------------------------------------
// Traits
// ---------------------------------------------------------------------------

// Base of the per-layout traits: adds the upload hook.
class tensor_traits_base : public dade::cpu::tensor_traits {
  public:
    virtual int repack(struct dade_tensor * t, const void * data, size_t data_size) = 0;
};

// What one layout is made of; the traits template forwards to a shared body
// with one of these, so the product code exists once for every layout.
struct layout_desc {
    const char *   name;      // e.g. "q4_0_8x8_q8_0"
    enum dade_type type;      // weight type
    int            ncols;     // interleaved rows
    int            bl;        // interleave width
    enum dade_type act_type;  // q8_0 or q8_K
    void (*quantize4)(const float * x, void * vy, int64_t k);
    dade_repack_kernel_t gemv;
    dade_repack_kernel_t gemm;
    int (*relayout)(struct dade_tensor * t, const void * data, size_t data_size);
};

// Looked up by the template; defined for every instance with kernels.
template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT> const layout_desc & layout();

template <typename BLOCK, int64_t BL, int64_t NCOLS, enum dade_type ACT>
class tensor_traits : public tensor_traits_base {
  public:
    bool work_size(int n_threads, const struct dade_tensor * op, size_t & size) override;
    bool compute_forward(struct dade_compute_params * params, struct dade_tensor * op) override;
    int  phases(const struct dade_tensor * op) override;
    int  repack(struct dade_tensor * t, const void * data, size_t data_size) override;

    void forward_mul_mat(struct dade_compute_params * params, struct dade_tensor * op);
    void forward_mul_mat_id(struct dade_compute_params * params, struct dade_tensor * op);
    void forward_mul_mat_one_chunk(struct dade_compute_params * params, struct dade_tensor * op, int64_t src0_start,
                                   int64_t src0_end, int64_t src1_start, int64_t src1_end);
};

// Chunk plan of a repacked MUL_MAT over nr weight rows on nth threads.
struct chunk_plan {
    int64_t nchunk;
    int64_t dr0;
};
chunk_plan plan_chunks(int64_t nr, int nth, int ncols, bool numa);
// The plan of a product that only makes matrix-vector calls: a matrix-vector
// call over a chunk takes the time of streaming its weights, so the chunks
// are cut finer than plan_chunks cuts them, so that the counter evens out
// threads that start or run late. Each chunk also starts anew (new streams
// for the prefetcher, the first lines' latency, a turn at the counter), so
// a chunk holds about VECTOR_CHUNK_BYTES of weights in whole steps of
// VECTOR_ROW_STEP rows: at 8 threads, 128-row chunks of 2048-value q4_0
// rows read the weights about 10% faster than 64-row ones. When that gives
// fewer than VECTOR_CHUNKS_PER_THREAD chunks per thread, and with one
// thread or on NUMA, plan_chunks decides (on more threads than the shares
// serve, with chunks of no less than a step while every thread has one).
// Chunks of half this size read a token's weights 4-16% slower at 4 to 15
// threads, of two or four times it no faster; nor did handing each thread
// a long run of adjacent chunks first (three quarters of the weights in
// nth runs, a run a claim), which read a product-only token 11% faster but
// decoded the 1.1B-shaped model no faster, and at 8 threads 7-16% slower.
constexpr size_t  VECTOR_CHUNK_BYTES       = 147456; // 128 rows of 2048 q4_0 values
constexpr int64_t VECTOR_ROW_STEP          = 64;
constexpr int64_t VECTOR_CHUNKS_PER_THREAD = 2;
chunk_plan plan_vector_chunks(int64_t nr, int nth, int ncols, bool numa, size_t row_bytes);

// The pieces the counter hands out for a matrix-vector plan: the first `whole`
// chunks whole, each later one cut into `split` pieces of whole
// VECTOR_ROW_STEP steps. When the last chunks are taken every other thread is
// still inside one of its own; had they been whole, the threads would finish
// up to a chunk's streaming apart, and the others would wait that long at the
// end of the product. Only the last nth chunks are cut, so the stream of the
// weights keeps its long runs. A piece holds about PIECE_BYTES of weights (a
// few microseconds of one thread's streaming), but never less than a step: at
// 8 threads, cutting the last chunks of a decode token's q4_0 products into
// 32-row pieces instead made the products read their weights about 7% slower
// than 64-row ones, each piece paying a new start. On more threads than the
// shares serve, a chunk of one step (rows longer than 1,152 bytes, such as
// the down product's 3,168-byte rows of 5,632 q4_0 values) is cut instead
// into the fewest whole row groups that hold PIECE_BYTES: whole, such
// chunks are the threads' last takes, and at 15 threads the down product's
// 32 chunks of 203 KB leave all but two threads waiting for a whole chunk's
// streaming. In a decode of the 1.1B-shaped q4_0 model, tokens taking
// either form in turn in one process, the down products' tails fell from
// 0.28-0.36 to 0.09-0.11 ms a token at 6, 7 and 8 threads, but their units
// took only 0.8-1.9% less (the threads still streaming read faster while
// the others wait) and the step 0.994-0.999 of the whole chunks' time (the
// same form in both turns: 0.999-1.005). Pieces of 16 KB there made the step
// 1.004, and 32 KB pieces of whole row groups for every product 1.007; on
// four threads the shares' last chunks so cut gave 1.003 against 0.998. No
// chunk is cut into more than MAX_PIECES, which bounds the counter's
// traffic.
struct piece_plan {
    int64_t nchunk, dr0; // the chunk plan
    int64_t whole;       // chunks handed out whole
    int64_t split;       // pieces of each later chunk
};
// Pieces of half this size made a decode token of q4_0 products about 1.7%
// slower at 8 threads: each piece starts a new stream of the weights, which
// the processor's prefetcher must pick up again.
constexpr size_t  PIECE_BYTES = 32768;
constexpr int64_t MAX_PIECES  = 16;
piece_plan plan_vector_pieces(const chunk_plan & plan, int nth, int ncols, size_t row_bytes);
int64_t    piece_count(const piece_plan & p);
// Weight rows [*start, *end) of piece k of nr rows (an empty range when a
// short last chunk has fewer pieces), before rounding to row groups.
void piece_rows(const piece_plan & p, int64_t k, int64_t nr, int ncols, int64_t * start, int64_t * end);

// Shares of a matrix-vector plan on a few threads: task s starts at the
// first chunk of share s (nchunk * s / nshare on) and claims forward from
// it, so that its chunks lie one after the other in memory and its stream
// of the weights goes on from one chunk into the next (the kernel's prefetch
// past a chunk's end, up to the share's end, is the next chunk's start:
// dade_repack_stream_end); taking chunks from one
// counter in turn restarts the stream at every chunk. Each share's last
// chunk is cut into shrinking pieces (below), as many cut chunks as in
// turn. A task whose share is all taken claims from the share with the
// most rows left, so a late or preempted task's rows are still taken over.
// Each share's claims are counted apart, each count on a cache line of its
// own (dade_threadpool_share_add, 0 when the unit starts), so that a task
// claiming from its own share finds the line in its own cache: with the
// counts in fields of the one chunk counter every claim took that line
// from the processor that claimed last, 140-160 ns a claim on 4 threads,
// and a task's first claim met the other three at once. A claim stays one
// atomic add and every piece is handed out once. More than
// SHARE_MAX_THREADS threads keep the claims in turn (nshare 0), but for
// their first chunks (place_claims below). In a
// decode of the 1.1B-shaped q4_0 model at 4 threads, its tokens taking the
// shares and the claims in turn alternately in one process, the shares
// came 0.006-0.063 nearer the read bound in each of 21 repetitions
// (medians 0.795 against 0.766); a prefetch twice as far ahead in the
// kernel gave nothing on top.
//
// A share's last chunk is cut into `tail` pieces that shrink to one row
// group, each half the row groups left and the last two of one group, so
// that the tasks end within about a row group's streaming of each other
// rather than within half a chunk's (64 rows of 1,152 bytes, 2 us at a
// thread's share of the read) or, for the down product, a whole chunk's of
// one step (200 KB). The owner streams on through its small pieces as
// through its large ones, since they follow one another in memory; only a
// task taking over another's pieces starts a new stream for each. In chains
// of 2,048-row q4_0 products on 4 threads the spread of the tasks' ends
// fell from 1.7 to 0.7-1.0 us a product, the products' time within the
// noise: the tasks still streaming read faster while the others wait.
constexpr int SHARE_MAX_THREADS = 4;
// A task's part in quantising an activation of `parts` pieces into the copy
// a product's tasks share: it claims pieces from the counter (c.claim(): the
// number claimed before) and quantises each (quantize(k)), marking it ready
// (c.done()), until none is left, then waits until the ready count
// (c.ready()) reaches parts. Every piece is claimed by a task running now,
// which writes it before it waits itself, so the wait ends. A task that
// comes after every piece was claimed only waits, after every piece was
// made not even that.
template <class C, class Q> void quantize_shared_pieces(const C & c, int32_t parts, Q && quantize) {
    for (int32_t k; (k = c.claim()) < parts;) {
        quantize(k);
        c.done();
    }
    for (int spins = 0; c.ready() < parts; ++spins) {
        if (spins < 4096) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield(); // a writer that lost its processor
        }
    }
}

// Whether the tasks of a matrix-vector product on more than
// SHARE_MAX_THREADS threads quantise its activation once into a copy they
// share (else each makes its own); a switch for benchmarks.
extern bool dade_repack_shared_activation;
static_assert(SHARE_MAX_THREADS <= DADE_CPU_SHARES, "a share count for every share");
struct share_plan {
    piece_plan pieces;
    int        nshare; // 0: no shares
    int64_t    tail = 1; // pieces of each share's last chunk
    int64_t    first[SHARE_MAX_THREADS + 1] = {}; // share s: chunks first[s] to first[s + 1] - 1
};
// With `rates` (one a share, each above 0; null: even shares) each share
// takes one chunk and the other chunks in proportion to the rates: the
// threads do not stream at one rate (on four processors of the Zen 5
// machine a task's stream over its own share ran at 24-42 GB/s, each
// place's rate holding through a run), and with even shares the slower
// ones' last pieces were taken over cold. In the 1.1B q4_0 decode on four
// threads a compute's products took 0.976-0.986 of their time with even
// shares (the forms alternating by compute in one process).
share_plan plan_vector_shares(const piece_plan & p, int nth, int64_t nr, int ncols, const float * rates = nullptr);
// The rates a compute of pool tp cuts its products' nshare shares by (null
// where a share's place has none yet, or with the switch below off): what
// the thread of each place measured over its own share in the computes
// before. Every task of a compute reads the same values: note_share_rate
// writes those of the next compute (the pool keeps two sets, by the graph
// counter's lowest bit).
const float * share_rates(struct dade_threadpool * tp, int nshare, float (&into)[SHARE_MAX_THREADS]);
// Records that the thread of `place` streamed `bytes` of its own share in
// `ticks` of the time-stamp counter.
void note_share_rate(struct dade_threadpool * tp, int place, double bytes, uint64_t ticks);
// Whether shares follow the measured rates (else even); a switch for
// benchmarks, changed only between computes.
extern bool dade_repack_rated_shares;
// Pieces of share s and the rows of its piece i, before rounding to row
// groups.
int64_t share_pieces(const share_plan & sp, int s);
void    share_piece_rows(const share_plan & sp, int s, int64_t i, int64_t nr, int ncols, int64_t * start,
                         int64_t * end);

// The claims of task ith over a share plan. COUNTER has
// int32_t add(int share, int32_t) (the share's count before) and
// int32_t get(int share), over counts that start at 0.
template <typename COUNTER> class share_claims {
  public:
    share_claims(const share_plan & sp, int ith, int64_t nr, int ncols, COUNTER counter)
        : sp_(sp), nr_(nr), ncols_(ncols), share_(sp.nshare > 0 ? ith % sp.nshare : -1), own_(share_),
          counter_(counter) {}

    // The next piece's rows; false when every piece is taken (and from
    // then on).
    bool next(int64_t * start, int64_t * end) {
        while (share_ >= 0) {
            // after a share's last piece a claim on it can only fail
            if (!spent_) {
                const int64_t i = counter_.add(share_, 1);
                if (i < share_pieces(sp_, share_)) {
                    share_piece_rows(sp_, share_, i, nr_, ncols_, start, end);
                    spent_ = i + 1 == share_pieces(sp_, share_);
                    return true;
                }
            }
            // this share is all taken (it is never chosen again, so each
            // task claims past a share's end at most once): a fresh look
            // at every count chooses, and a claim is made only on a share
            // it shows open; the counts only grow, so where it shows every
            // share spent, all are, and the claims end
            spent_      = false;
            int64_t most = 0;
            share_      = -1;
            for (int s = 0; s < sp_.nshare; ++s) {
                const int64_t taken = counter_.get(s);
                if (taken >= share_pieces(sp_, s)) {
                    continue;
                }
                int64_t from, to, last_from, last_to;
                share_piece_rows(sp_, s, taken, nr_, ncols_, &from, &to);
                share_piece_rows(sp_, s, share_pieces(sp_, s) - 1, nr_, ncols_, &last_from, &last_to);
                if (last_to - from > most) {
                    most   = last_to - from;
                    share_ = s;
                }
            }
        }
        return false;
    }

    // The rows' end of the task's own share while its pieces come from it
    // (one after another in memory), -1 once it takes over another's.
    int64_t own_share_end() const {
        if (share_ < 0 || share_ != own_) {
            return -1;
        }
        int64_t from, to;
        share_piece_rows(sp_, share_, share_pieces(sp_, share_) - 1, nr_, ncols_, &from, &to);
        return to;
    }

  private:
    const share_plan & sp_;
    int64_t            nr_;
    int                ncols_;
    int                share_;
    int                own_;
    COUNTER            counter_;
    bool               spent_ = false; // the last claim took its share's last piece
};

// The claims of a matrix-vector product's task on more than
// SHARE_MAX_THREADS threads, whose chunks are otherwise claimed in turn
// from one counter: chunk p of the first nth (whole chunks) belongs to the
// thread of place p, so that the thread knows its first weights before it
// takes the task and asks for them while it waits (dade_repack_share_head);
// every later chunk comes from the counter in turn, as before. A task
// first takes its place's chunk, then chunks from the counter until the
// counter reaches `sweep` (the first piece of the plan's cut chunks, or
// the end where none is cut); there, before any piece, it takes every
// place's chunk still open (a thread that came late, lost its processor
// or takes no task of the unit), then the pieces. So a late place's chunk
// is made while the others still have pieces to stream rather than after
// them, and each chunk once, by the same call whichever task makes it.
// COUNTER has int32_t add() (the counter before, which starts at nth),
// bool claim(int place) (true for the one call that takes the place's
// chunk) and uint32_t claimed() (the places' chunks taken, a bit each).
template <typename COUNTER> class place_claims {
  public:
    place_claims(int nth, int place, int64_t sweep, int64_t total, COUNTER counter)
        : nth_(nth), place_(place >= 0 && place < nth ? place : -1), sweep_(sweep), total_(total),
          counter_(counter) {}

    // The next chunk number; false when every chunk is taken (and from
    // then on).
    bool next(int64_t * chunk) {
        if (place_ >= 0) {
            const int p = place_;
            place_      = -1;
            if (counter_.claim(p)) {
                *chunk = p;
                return true;
            }
        }
        if (held_ < 0) {
            const int64_t c = counter_.add();
            if (c < sweep_) {
                *chunk = c;
                return true;
            }
            held_ = c; // the first piece this task claimed, made after the sweep
        }
        for (; swept_ < nth_; ++swept_) {
            if ((counter_.claimed() >> swept_ & 1u) == 0 && counter_.claim(swept_)) {
                *chunk = swept_++;
                return true;
            }
        }
        if (held_ < total_) {
            *chunk = held_;
            held_  = counter_.add();
            return true;
        }
        return false;
    }

  private:
    int      nth_;
    int      place_; // the place whose chunk is still to be claimed, or -1
    int64_t  sweep_, total_;
    COUNTER  counter_;
    int64_t  held_  = -1; // a counter claim at or past sweep_, once made
    int      swept_ = 0;  // the places the sweep has passed
};
// Whether the tasks of piece plan p over nth tasks take their first chunks
// by place: not on up to SHARE_MAX_THREADS threads (the shares), past
// DADE_CPU_PLACES, with fewer whole chunks than tasks, or with the switch
// below off.
bool places_take(const piece_plan & p, int nth);
// Whether tasks on more than SHARE_MAX_THREADS threads take their first
// chunk by place (else every chunk in turn); a switch for benchmarks,
// changed only between computes.
extern bool dade_repack_first_by_place;

// The plan of a whole product: weight-row chunks (nchunk0 of dr0 rows) by
// activation-row chunks (nchunk1 of dr1 rows, the last one taking the rest
// of a matrix's rows). Products of few activation rows take the one-column
// plans above with a single activation chunk. A prompt-shape product on
// several threads is cut both ways, into about GRID_CHUNKS_PER_THREAD
// chunks a thread: a chunk of up to 256 weight rows and 64 activation rows
// fits in a core's L2 while the kernel walks it, and chunks this small let
// the counter even out threads that run late (a busy machine, uneven cores),
// which a few long chunks a thread cannot. Activation chunks start on
// multiples of 4 rows and the same rows go through the matrix-vector kernel
// as with one chunk, so results do not depend on the plan.
struct grid_plan {
    int64_t nchunk0, dr0; // weight rows
    int64_t nchunk1, dr1; // activation rows of each src1 matrix
};
constexpr int64_t GRID_MIN_ROWS          = 16; // fewer activation rows: one-column plans
constexpr int64_t GRID_ACT_ROWS          = 64;
constexpr int64_t GRID_CHUNKS_PER_THREAD = 16;
constexpr int64_t GRID_MIN_WEIGHT_ROWS   = 32;
constexpr int64_t GRID_MAX_WEIGHT_ROWS   = 256;
grid_plan plan_grid_chunks(int64_t nr, int64_t ne11, int nth, int ncols, bool numa, size_t row_bytes);

// Layout of a tensor's traits (null for traits of another kind).
const layout_desc * traits_layout(const dade::cpu::tensor_traits * traits);

class extra_buffer_type : public dade::cpu::extra_buffer_type {
  public:
    bool supports_op(struct dade_backend_device * dev, const struct dade_tensor * op) override;
    dade::cpu::tensor_traits * get_tensor_traits(const struct dade_tensor * op) override;
};

} // namespace dade::cpu::repack

// The traits object of the layout for weight t, or null (only t's type, its
// ne[1] and, for q8_0, whether it is one matrix are read).
dade::cpu::repack::tensor_traits_base * dade_repack_get_optimal_repack_type(const struct dade_tensor * t);

// The extra-buffer-type object of CPU_REPACK (also the record's context).
dade::cpu::repack::extra_buffer_type * dade_repack_extra_buffer_type(void);

// The operations the CPU_REPACK record and its buffers install. alloc_buffer
// takes memory from the CPU buffer type (null when that fails) and puts this
// record's init_tensor and set_tensor on it; init_tensor binds the tensor to
// its layout in `extra`; set_tensor re-lays one whole-tensor upload (offset 0,
// size dade_nbytes) and aborts naming the broken condition otherwise.
const char *          dade_backend_cpu_repack_buffer_type_get_name(dade_backend_buffer_type_t buft);
dade_backend_buffer_t dade_backend_cpu_repack_buffer_type_alloc_buffer(dade_backend_buffer_type_t buft,
                                                                       size_t                     size);
size_t                dade_backend_cpu_repack_buffer_type_get_alignment(dade_backend_buffer_type_t buft);
enum dade_status      dade_backend_cpu_repack_buffer_init_tensor(dade_backend_buffer_t buffer,
                                                                 struct dade_tensor *  tensor);
void                  dade_backend_cpu_repack_buffer_set_tensor(dade_backend_buffer_t buffer,
                                                                struct dade_tensor * tensor, const void * data,
                                                                size_t offset, size_t size);

// Test hook: while name is set (a layout name such as "q4_0_4x4_q8_0"), the
// layout choice gives a weight of that layout's type whose ne[1] is a
// multiple of its row count that layout and nothing else; null restores the
// processor's choice. Returns false for an unknown name.
bool dade_repack_force_layout(const char * name);
