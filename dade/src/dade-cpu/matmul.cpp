// Matrix-product drivers. Faster routes (Hadamard transform, tiled and
// blocked products) are offered each node first; the general route fills
// every result element with one dot product of a src0 row and a src1 row,
// with the src1 rows first converted to the operand type of the dot
// product. Every element is one call on the same inputs whatever the thread
// count, so results do not depend on it. F32 products of short rows (an
// attention head's scores) go by lanes instead (matmul-panel.h), with the
// same bits as that dot product.

#include "matmul.h"
#include "binary-ops.h"
#include "matmul-panel.h"
#include "matmul-q8-tiles.h"
#include "matmul-tiles.h"
#include "ops-attn-rows.h"
#include "ops.h"
#include "vec.h"
#include "dade-cpu-traits.h"
#include "dade-quants.h"
#include "kernels.h"
#include "quants.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace {

inline int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

inline char * align_up(char * p, uintptr_t a) {
    return (char *) (((uintptr_t) p + a - 1) & ~(a - 1));
}

// The rows form of a product's dot products, or null: the q8_0 one for
// the activations the converter makes, the q4_0 one for any q8_0
// activation, the f16 and f32 ones for f32 activations read in place.
dade_vec_dot_rows_t rows_dot_for(dade_type w, dade_type act, dade_type vec_dot_type, bool converted) {
    if (w == DADE_TYPE_Q8_0 && converted && act == DADE_TYPE_F32) {
        return dade_vec_dot_q8_0_q8_0_rows;
    }
    if (w == DADE_TYPE_Q4_0 && vec_dot_type == DADE_TYPE_Q8_0) {
        return dade_vec_dot_q4_0_q8_0_rows;
    }
    if ((w == DADE_TYPE_F16 || w == DADE_TYPE_F32) && vec_dot_type == DADE_TYPE_F32 && act == DADE_TYPE_F32) {
        return w == DADE_TYPE_F16 ? dade_vec_dot_f16_f32_rows : dade_vec_dot_f32_rows;
    }
    return nullptr;
}

// The form of the q8_0 tiles that q8_0 weights by rows the converter made
// go through, or null: each form gives the bits of one form of the dot
// product (AVX-512 VNNI, AVX2), so it runs only where the dot product runs
// that form, and from three src1 rows on (fewer go by the rows form).
dade::cpu::q8_0_tiles_fn q8_tiles_take(const dade_compute_params * params, const dade_tensor * src0,
                                       const dade_tensor * src1, bool converted, int64_t nr1) {
#if defined(__x86_64__) || defined(__i386__)
    if (params->use_ref || src0->type != DADE_TYPE_Q8_0 || !converted || src1->type != DADE_TYPE_F32 || nr1 < 3 ||
        src0->ne[0] % QK8_0 != 0) {
        return nullptr;
    }
    if (dade_cpu_quants_use_avx512()) {
        return dade::cpu::avx512::q8_0_tiles;
    }
    return dade_cpu_quants_use_avx2() ? dade::cpu::avx2::q8_0_tiles : nullptr;
#else
    (void) params, (void) src0, (void) src1, (void) converted, (void) nr1;
    return nullptr;
#endif
}

// Converts this thread's share (a range of blocks) of every src1 row into
// the packed rows at wdata.
void convert_src1(const dade_compute_params * params, const dade_tensor * src1, enum dade_type vec_dot_type,
                  dade_from_float_t from_float, bool widen, char * wdata) {
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];

    const size_t  nbw0 = dade_type_size(vec_dot_type);
    const size_t  nbw1 = dade_row_size(vec_dot_type, ne10);
    const size_t  nbw2 = nbw1 * (size_t) ne11;
    const size_t  nbw3 = nbw2 * (size_t) ne12;
    const int64_t bs   = dade_blck_size(vec_dot_type);

    const int ith = params->ith, nth = params->nth;
    const int64_t start = ((int64_t) ith * ne10 / bs) / nth;
    const int64_t end   = ((int64_t) (ith + 1) * ne10 / bs) / nth;
    if (start >= end) {
        return;
    }

    for (int64_t i13 = 0; i13 < ne13; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                const char * src = (const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13;
                char *       dst = wdata + i13 * nbw3 + i12 * nbw2 + i11 * nbw1;
                if (!widen) {
                    from_float((const float *) src + start * bs, dst + start * nbw0, (end - start) * bs);
                } else if (src1->type == DADE_TYPE_F16) {
                    const dade_fp16_t * x = (const dade_fp16_t *) src;
                    float *             y = (float *) dst;
                    for (int64_t e = start * bs; e < end * bs; ++e) {
                        y[e] = dade_cpu_f16_to_f32(x[e]);
                    }
                } else {
                    const dade_bf16_t * x = (const dade_bf16_t *) src;
                    float *             y = (float *) dst;
                    for (int64_t e = start * bs; e < end * bs; ++e) {
                        y[e] = dade_cpu_bf16_to_f32(x[e]);
                    }
                }
            }
        }
    }
}

// Chunks of the general route for nr0 x nr1 results: a grid of nchunk0 x
// nchunk1 chunks, handed out by a counter.
//
// A product of one result row (decoding's matrix-vector products) streams
// its weight rows from memory once, and a thread streams fastest through
// one long run of rows: every new run costs a ramp of the hardware
// prefetcher and the software prefetch's lead. Its rows are therefore
// handed out in rounds of nth equal runs, each round taking a share of the
// rows still left (three fifths), so that the first claim of each thread
// is one long contiguous run; the rows left after the rounds go in fine
// chunks (ONE_ROW_FINE below), which the threads that finish first share, so
// that threads end within a small chunk of each other and a thread that
// loses its processor holds few rows. The chunks are still claimed one by
// one from the counter: a thread that claims late finds the rows already
// shared out, and a fast thread may take a second run of the same round.
// Chunk lengths stay even (but for an odd last one), so that a two-row dot
// product runs on the same row pairs as with one thread.
// Rows [ir0_start, ir0_end) of the result times columns [ir1_start, ir1_end).
struct chunk_range {
    int64_t ir0_start, ir0_end, ir1_start, ir1_end;
};

// Rounds of long runs of a one-row product, and the rows of its later
// chunks: at most ONE_ROW_FINE, and no more than ONE_ROW_FINE_BYTES of
// weights (but two rows at least). The threads' ends follow the fine
// chunks' time: GPT-2's feed-forward down product (768 f16 rows of 3,072)
// in chunks of 32 rows (192 KiB) left its other three threads waiting
// 4.9-5.9 us for the last one on 4 threads, 2.6-3.8 us in chunks of 16
// (chunks of 8: 2.2-2.8 us, the product itself no shorter).
// The rounds go on while a run is worth two fine chunks, up to
// ONE_ROW_ROUNDS: each thread's share then shrinks by runs to the fine
// chunks' size, where two rounds left a sixth of the rows to fine chunks
// (GPT-2's tied head of 50,257 rows on 4 threads: 65 claims and new runs
// a thread, 8 in six rounds). GPT-2's decode on 4 threads, steps of
// either plan alternating in one process: 0.985-0.989 of the time with up
// to 4, 6 or 8 rounds against 2 (AVX-512 forms; the AVX2 forms 0.989).
constexpr int     ONE_ROW_ROUNDS     = 8;
constexpr int64_t ONE_ROW_FINE       = 32;
constexpr int64_t ONE_ROW_FINE_BYTES = 96 * 1024;

struct chunking {
    int64_t nchunk0, nchunk1, dr0, dr1;
    // with one result row: rounds of `runs` chunks, round k of run[k] rows
    // each, then `fine`-row chunks; else rounds = 0
    int     rounds = 0;
    int64_t runs   = 0;
    int64_t run[ONE_ROW_ROUNDS] = {};
    int64_t fine   = 0;

    int64_t total() const { return nchunk0 * nchunk1; }

    // The ranges of chunk number `current` of an nr0 x nr1 result.
    chunk_range range(int64_t current, int64_t nr0, int64_t nr1) const {
        chunk_range r;
        if (rounds > 0) {
            int64_t start = 0;
            int     k     = 0;
            for (; k < rounds && current >= runs; ++k) {
                start += runs * run[k];
                current -= runs;
            }
            r.ir0_start = start + (k < rounds ? run[k] : fine) * current;
            r.ir0_end   = std::min(nr0, r.ir0_start + (k < rounds ? run[k] : fine));
            r.ir1_start = 0;
            r.ir1_end   = nr1;
            return r;
        }
        const int64_t c0 = current % nchunk0;
        const int64_t c1 = current / nchunk0;
        r.ir0_start = dr0 * c0;
        r.ir1_start = dr1 * c1;
        r.ir0_end   = r.ir0_start + dr0 < nr0 ? r.ir0_start + dr0 : nr0;
        r.ir1_end   = r.ir1_start + dr1 < nr1 ? r.ir1_start + dr1 : nr1;
        return r;
    }
};

// row_bytes: the weights of one result row (a src0 row), 0 where unknown.
chunking choose_chunks(int64_t nr0, int64_t nr1, int nth, int64_t row_bytes = 0) {
    const int64_t size = (nr0 == 1 || nr1 == 1) ? 64 : 16;
    chunking c;
    // one thread reads a result row's weights best as one run: chunks of
    // 64 rows each ended the prefetch ahead and started anew, which made a
    // decode token of q8_0 products on one thread about 4% slower
    if (nr1 == 1 && nth == 1) {
        c.nchunk0 = 1;
        c.nchunk1 = 1;
        c.dr0     = nr0;
        c.dr1     = 1;
        return c;
    }
    if (nr1 == 1 && nth > 1) {
        // rounds of runs while a run is worth two fine chunks
        int64_t left = nr0;
        c.runs = nth;
        c.fine = ONE_ROW_FINE;
        if (row_bytes > 0) {
            // even, so that the row pairs stay those of one thread
            c.fine = std::max<int64_t>(2, std::min(ONE_ROW_FINE, ONE_ROW_FINE_BYTES / row_bytes) & ~(int64_t) 1);
        }
        while (c.rounds < ONE_ROW_ROUNDS) {
            const int64_t run = (left * 3 / 5 / nth) & ~(int64_t) 1;
            if (run < 2 * c.fine) {
                break;
            }
            c.run[c.rounds++] = run;
            left -= run * nth;
        }
        if (c.rounds > 0) {
            c.nchunk0 = c.rounds * c.runs + ceil_div(left, c.fine);
            c.nchunk1 = 1;
            c.dr0     = 0;
            c.dr1     = 1;
            return c;
        }
    }
    c.nchunk0 = ceil_div(nr0, size);
    c.nchunk1 = ceil_div(nr1, size);
    // too few chunks for the counter to balance: one per thread along the
    // longer result dimension
    if (c.nchunk0 * c.nchunk1 < 4 * (int64_t) nth) {
        c.nchunk0 = nr0 > nr1 ? nth : 1;
        c.nchunk1 = nr0 > nr1 ? 1 : nth;
    }
    c.dr0 = ceil_div(nr0, c.nchunk0);
    c.dr1 = ceil_div(nr1, c.nchunk1);
    return c;
}

// A one-row product of the f16 or f32 rows form on 2 to DADE_CPU_SHARES
// tasks (the chunk counter preset, its share counts at 0) whose shares hold
// at most ONE_ROW_SHARE_MAX_BYTES of weights each is cut into even shares
// instead, one a task, each streamed from its start on by the task of that
// thread's place: share s holds rows [nr0 s / nth, nr0 (s + 1) / nth),
// rounded down to even rows. Within a share the rows go in pieces claimed
// one after another from the share's own count (dade_threadpool_share_add),
// ONE_ROW_PIECE_BYTES while more than two such pieces are left, then halves
// of what is left down to ONE_ROW_TAIL_BYTES, so that the owner's stream runs
// on from one piece into the next and the tasks end within a small piece of
// each other. A task whose share is all taken claims the next piece of the
// share with the most rows left, so a late task's rows are still taken over.
// On the rounds above, a third to two fifths of GPT-2's layer rows (the
// second round's runs too short for two fine chunks) went in fine chunks
// handed out in turn, each a new stream: on 4 threads they read 23-25 GB/s
// a thread, the rounds' runs 31-37. With the shares, GPT-2's decode on 4
// threads in turns step by step in one process (a probe build): steps
// 0.982-0.995 of the time (median 0.988 of five runs), the 768 x 768
// product's unit 0.92-0.95 of its time, the 768 x 2304, up and down ones
// 0.95-0.99. Its tied head (19 MB a share) stays on the rounds: cut into
// shares it took 1-3% longer (a share streamed as 48 pieces, the tasks'
// rates apart by a tenth, so that 12% of its pieces were taken over, each a
// break in its owner's stream). Pieces of 32 KiB throughout made the up and
// down products a quarter slower, of 128 KiB as slow as the rounds.
constexpr int64_t ONE_ROW_SHARE_MAX_BYTES = 4 << 20;
constexpr int64_t ONE_ROW_PIECE_BYTES     = 256 * 1024;
constexpr int64_t ONE_ROW_TAIL_BYTES      = 16 * 1024;
constexpr int     ONE_ROW_MAX_PIECES      = 40;

struct row_shares {
    int     nshare = 0;  // 0: the product takes the rounds
    int     pieces[DADE_CPU_SHARES] = {};
    int64_t at[DADE_CPU_SHARES][ONE_ROW_MAX_PIECES + 1] = {}; // piece i of share s: rows [at[s][i], at[s][i + 1])
};

inline int64_t even_rows(int64_t bytes, int64_t row_bytes) {
    return std::max<int64_t>(2, (bytes / std::max<int64_t>(row_bytes, 1)) & ~(int64_t) 1);
}

// The shares of a one-row product of nr0 rows of row_bytes on nth tasks,
// or none (nshare 0) where they do not apply.
row_shares plan_row_shares(int64_t nr0, int nth, int64_t row_bytes) {
    row_shares sh;
    if (nth < 2 || nth > DADE_CPU_SHARES || row_bytes <= 0 || nr0 < 2 * nth ||
        ceil_div(nr0, nth) > ONE_ROW_SHARE_MAX_BYTES / row_bytes) {
        return sh;
    }
    const int64_t piece = even_rows(ONE_ROW_PIECE_BYTES, row_bytes);
    const int64_t tail  = even_rows(ONE_ROW_TAIL_BYTES, row_bytes);
    sh.nshare           = nth;
    for (int s = 0; s < nth; ++s) {
        int64_t       at   = (nr0 * s / nth) & ~(int64_t) 1;
        const int64_t end  = s + 1 == nth ? nr0 : (nr0 * (s + 1) / nth) & ~(int64_t) 1;
        int           n    = 0;
        sh.at[s][0]        = at;
        while (at < end) {
            const int64_t left = end - at;
            int64_t       take = left > 2 * piece ? piece : (left / 2 + 1) & ~(int64_t) 1;
            if ((left <= 2 * piece && take < tail) || n + 1 == ONE_ROW_MAX_PIECES) {
                take = left;
            }
            at += std::min(take, left);
            sh.at[s][++n] = at;
        }
        sh.pieces[s] = n;
    }
    return sh;
}

// Whether a one-row product through this rows form may take the shares:
// the f16 and f32 forms, whose activation is read in place.
inline bool shares_take(dade_vec_dot_rows_t rows_dot, int64_t nr1) {
    return nr1 == 1 && (rows_dot == dade_vec_dot_f16_f32_rows || rows_dot == dade_vec_dot_f32_rows);
}

// Computes pieces of the shares until every piece is taken: first those of
// the share of the thread's place (own, or -1), then, each time a share is
// all taken, the next piece of the share with the most rows left. Each
// piece is claimed by one atomic add on its share's count, so it is computed
// once, by whichever task claims it.
template <typename Piece>
void claim_row_shares(dade_threadpool * tp, const row_shares & sh, int own, Piece && piece) {
    int s = own >= 0 && own < sh.nshare ? own : -1;
    for (;;) {
        if (s >= 0) {
            const int32_t i = dade_threadpool_share_add(tp, s, 1);
            if (i < sh.pieces[s]) {
                piece(sh.at[s][i], sh.at[s][i + 1]);
                continue;
            }
        }
        // the counts only grow: a share seen all taken stays so, and where
        // every share is seen so, every piece was claimed
        int64_t most = 0;
        s            = -1;
        for (int t = 0; t < sh.nshare; ++t) {
            const int32_t taken = std::min(dade_threadpool_share_get(tp, t), sh.pieces[t]);
            const int64_t left  = sh.at[t][sh.pieces[t]] - sh.at[t][taken];
            if (left > most) {
                most = left;
                s    = t;
            }
        }
        if (s < 0) {
            return;
        }
    }
}

// Chunks of the q8_0 tiles: 64 weight rows by 64 src1 rows, so that each
// weight row's prepared steps serve 64 columns and each column's 64 rows
// (16 by 16 spent as long preparing and streaming the weights as in the
// tiles themselves); products too small to share out so go by the general
// route's chunks.
constexpr int64_t Q8_TILES_CHUNK = 64;

chunking q8_tiles_chunks(int64_t nr0, int64_t nr1, int nth) {
    chunking c;
    c.nchunk0 = ceil_div(nr0, Q8_TILES_CHUNK);
    c.nchunk1 = ceil_div(nr1, Q8_TILES_CHUNK);
    if (c.nchunk0 * c.nchunk1 < 4 * (int64_t) nth) {
        return choose_chunks(nr0, nr1, nth);
    }
    c.dr0 = ceil_div(nr0, c.nchunk0);
    c.dr1 = ceil_div(nr1, c.nchunk1);
    return c;
}

struct mul_mat_args {
    const dade_tensor * src0;
    const dade_tensor * src1;
    dade_tensor *       dst;
    dade_vec_dot_t      vec_dot;
    dade_vec_dot_rows_t rows_dot; // the same dot products, several weight rows a call; or null
    int64_t             nrows;
    const char *        src1_base;  // converted rows, or src1's data
    bool                src1_packed; // rows at the packed offsets with stride row_size
    size_t              row_size;    // column stride of src1 rows
    int64_t             r2, r3;
    int64_t             lead_bytes; // weight bytes asked for at the start of each chunk
    dade::cpu::q8_0_tiles_fn q8_tiles; // q8_0 by converted rows through this form of the tiles, or null
};

// The weight bytes a one-row product's chunk asks for as it starts: the
// dot products prefetch this far ahead of the row they read, so a new run
// of rows is requested whole from its first line on rather than waiting
// for the hardware prefetcher to learn it.
constexpr int64_t ONE_ROW_LEAD = 4096;

// The same for a one-row product's rows form: up to where the form's own
// requests begin. The f16 pair asks from 6 KiB (or one pair) past a run's
// start on, so a lead of 4 KiB left the run's next 2 KiB (GPT-2's rows of
// 768) or 8 KiB (its down product's rows of 3,072) to the hardware
// prefetcher at every run and fine chunk: GPT-2's layer products on 4
// threads, node by node, read 1-6% faster so where the memory read fast.
// Rows apart (a view's) ask for their lines row by row, as one row does.
int64_t one_row_lead(dade_vec_dot_rows_t rows_dot, const dade_tensor * src0) {
    const size_t row = dade_row_size(src0->type, src0->ne[0]);
    if (rows_dot == dade_vec_dot_f16_f32_rows && src0->nb[1] == row) {
        return std::max<int64_t>(ONE_ROW_LEAD, (int64_t) dade_vec_dot_f16_f32_rows_lead(row));
    }
    return ONE_ROW_LEAD;
}

void mul_mat_one_chunk(const mul_mat_args & a, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start,
                       int64_t ir1_end) {
    const dade_tensor * src0 = a.src0;
    const dade_tensor * src1 = a.src1;
    dade_tensor *       dst  = a.dst;

    const int64_t ne00 = src0->ne[0];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t  nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t ne1  = dst->ne[1];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t nr0  = dst->ne[0];

    if (ir0_start >= ir0_end || ir1_start >= ir1_end) {
        return;
    }
    if (a.lead_bytes > 0) {
        const char *  run = (const char *) src0->data + ir0_start * (int64_t) nb01;
        const int64_t len = std::min(a.lead_bytes, (ir0_end - ir0_start) * (int64_t) nb01);
        for (int64_t off = 0; off < len; off += 64) {
            __builtin_prefetch(run + off, 0, 3);
        }
    }

    int64_t v = a.nrows;
    if ((nr0 % 2 != 0) || (ne11 % 2 != 0) || ((ir0_end - ir0_start) % 2 != 0) || ((ir1_end - ir1_start) % 2 != 0)) {
        v = 1;
    }
    if (v < 1 || v > 2) {
        v = 1; // the scratch holds two result rows
    }

    // The weights, activation row and result row of result column ir1.
    struct column {
        const char * x;
        const char * y;
        float *      d;
    };
    const auto column_at = [&](int64_t ir1) {
        const int64_t i13 = ir1 / (ne12 * ne1);
        const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
        const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
        column        c;
        c.x = (const char *) src0->data + (i12 / a.r2) * nb02 + (i13 / a.r3) * nb03;
        c.y = a.src1_packed ? a.src1_base + (i11 + i12 * ne11 + i13 * ne12 * ne11) * a.row_size
                            : a.src1_base + i11 * nb11 + i12 * nb12 + i13 * nb13;
        c.d = (float *) ((char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3);
        return c;
    };

    // A one-column chunk by a rows form: the whole run of weight rows in
    // one call, its results straight into the result row. What the call
    // prepares from the activation then serves every row of the run, not
    // sixteen at a time, and the bits are those of the tiles below.
    if (v == 1 && a.rows_dot != nullptr && ir1_end - ir1_start == 1) {
        const column c = column_at(ir1_start);
        a.rows_dot((int) ne00, c.d + ir0_start, c.x + ir0_start * nb01, nb01, c.y, (int) (ir0_end - ir0_start));
        // the ADD after the product (and its reader), on the results just
        // written, still in this thread's cache
        if (dade_cpu_sum_after.product == dst) {
            dade_cpu_sum_rows(dade_cpu_sum_after.sum, ir0_start, ir0_end, ir1_start, ir1_end);
        }
        return;
    }

#if defined(__x86_64__) || defined(__i386__)
    // Several columns of q8_0 weights by register tiles: each weight block
    // read once for two columns, each result the dot product's bits. A
    // call takes a run of columns over the same weights; a column the
    // tiles leave (a -128 quant) takes the dot product.
    if (a.q8_tiles != nullptr) {
        constexpr int maxc = dade::cpu::Q8_0_TILES_MAX_COLS;
        for (int64_t j = ir1_start; j < ir1_end;) {
            const column first = column_at(j);
            const void * ys[maxc];
            float *      ds[maxc];
            int          nc = 0;
            for (; j < ir1_end && nc < maxc; ++j) {
                const column c = column_at(j);
                if (c.x != first.x) {
                    break;
                }
                ys[nc]   = c.y;
                ds[nc++] = c.d + ir0_start;
            }
            const char *   x0   = first.x + ir0_start * nb01;
            const uint64_t left = a.q8_tiles((int) ne00, x0, nb01, (int) (ir0_end - ir0_start), ys, ds, nc);
            for (int c = 0; c < nc; ++c) {
                if (left >> c & 1) {
                    for (int64_t i = 0; i < ir0_end - ir0_start; ++i) {
                        a.vec_dot((int) ne00, ds[c] + i, 0, x0 + i * nb01, 0, ys[c], 0, 1);
                    }
                }
            }
        }
        return;
    }
#endif

    const int64_t blck_0 = 16;
    const int64_t blck_1 = 16;

    // 16 results per result row of one call; two rows at most
    float tmp[32];

    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += blck_1) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += blck_0) {
            const int64_t i0_end = iir0 + blck_0 < ir0_end ? iir0 + blck_0 : ir0_end;
            const int64_t i1_end = iir1 + blck_1 < ir1_end ? iir1 + blck_1 : ir1_end;
            for (int64_t ir1 = iir1; ir1 < i1_end; ir1 += v) {
                const auto [x, y, d] = column_at(ir1);

                if (v == 1 && a.rows_dot != nullptr) {
                    a.rows_dot((int) ne00, tmp, x + iir0 * nb01, nb01, y, (int) (i0_end - iir0));
                } else {
                    for (int64_t ir0 = iir0; ir0 < i0_end; ir0 += v) {
                        a.vec_dot((int) ne00, &tmp[ir0 - iir0], v > 1 ? 16 : 0, x + ir0 * nb01, v > 1 ? nb01 : 0, y,
                                  v > 1 ? a.row_size : 0, (int) v);
                    }
                }
                for (int64_t cn = 0; cn < v; ++cn) {
                    memcpy(&d[iir0 + cn * (int64_t) (nb1 / nb0)], tmp + cn * 16,
                           (size_t) (i0_end - iir0) * sizeof(float));
                }
            }
        }
    }
}

std::atomic<bool> g_blocked_held_off{false};

// Whether the blocked product may be tried: not while tests hold it off,
// and not in reference mode, unless the build tries it in either mode.
bool blocked_allowed(const dade_compute_params * params) {
    if (g_blocked_held_off.load(std::memory_order_relaxed)) {
        return false;
    }
#if DADE_HAS_BLOCKMM_IN_REF_MODE
    (void) params;
    return true;
#else
    return !params->use_ref;
#endif
}

// Matrix pairs of at most this many multiply-adds each go to the tasks
// whole when there are at least BLOCKMM_WHOLE_PAIRS_PER_TASK per task. Cut
// among all tasks, each pair costs two barriers, and the few jobs of a small
// pair leave tasks waiting at both: a Zipformer's attention has hundreds of
// pairs of 201 x 16 by 201, and the waits took a tenth of its denoiser's
// processor time. A tile's sums do not depend on which task computes it,
// so the bits are the same.
const int64_t BLOCKMM_WHOLE_PAIR_WORK_MAX  = (int64_t) 1 << 22;
const int64_t BLOCKMM_WHOLE_PAIRS_PER_TASK = 4;

// Offers every src0/src1 matrix pair of the node to the blocked product;
// true when it took all of them.
bool try_blockmm(const dade_compute_params * params, const dade_tensor * src0, const char * b_base,
                 size_t b_nb1, size_t b_nb2, size_t b_nb3, enum dade_type btype, dade_tensor * dst) {
    const auto blockmm = dade_cpu_kernel_table.blockmm_sgemm;
    if (blockmm == nullptr) {
        return false;
    }
    const int64_t ne12 = dst->ne[2], ne13 = dst->ne[3];
    const int64_t r2 = ne12 / src0->ne[2], r3 = ne13 / src0->ne[3];
    const int64_t m = src0->ne[1], n = dst->ne[1], k = src0->ne[0] / dade_blck_size(src0->type);
    const int64_t pairs = ne12 * ne13;
    const bool    whole = params->nth > 1 && pairs >= BLOCKMM_WHOLE_PAIRS_PER_TASK * params->nth &&
                       m * n * src0->ne[0] <= BLOCKMM_WHOLE_PAIR_WORK_MAX;
    // the preset chunk counter serves one matrix pair only: more pairs set
    // it again for each one, behind barriers; a pair taken whole is computed
    // by its task alone, without the pool (the blocked product then takes
    // every job of it in turn and never waits)
    dade_compute_params one = *params;
    one.chunks_preset       = params->chunks_preset && pairs == 1;
    if (whole) {
        one.ith        = 0;
        one.nth        = 1;
        one.threadpool = nullptr;
    }
    const int64_t first = whole ? params->ith : 0, step = whole ? params->nth : 1;
    for (int64_t p = first; p < pairs; p += step) {
        const int64_t i12 = p % ne12, i13 = p / ne12;
        const char *  A   = (const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
        const char *  B   = b_base + i12 * b_nb2 + i13 * b_nb3;
        char *        C   = (char *) dst->data + i12 * dst->nb[2] + i13 * dst->nb[3];
        if (!blockmm(&one, m, n, k, A, (int64_t) (src0->nb[1] / dade_type_size(src0->type)), B,
                     (int64_t) (b_nb1 / dade_type_size(btype)), C, (int64_t) (dst->nb[1] / dade_type_size(dst->type)),
                     src0->type, btype, dst->type)) {
            return false;
        }
    }
    return true;
}

// -- long f32 and f16 rows by register tiles (matmul-tiles.h) --

// Largest runs of a node's src1 rows that the work buffer holds for all
// jobs (an image decoder's unfolded convolution input can pass a GiB).
const size_t TILES_SHARED_RUNS_MAX = (size_t) 64 << 20;

// Whether the planes of the node's src1 and dst are one matrix of rows
// each: a src0 of one plane, and src1's rows (as the product reads them:
// the converted rows are packed) and dst's following one another at one
// stride across the planes. The tiles then take the node as one pair of
// ne1 x ne2 x ne3 rows, where a batch of one row per plane (Chroma's
// approximator rows) would give them one row per pair, below their least.
bool planes_as_rows(const dade_tensor * node) {
    const dade_tensor * src0 = node->src[0];
    const dade_tensor * src1 = node->src[1];
    if (src0->ne[2] != 1 || src0->ne[3] != 1 || node->ne[2] * node->ne[3] == 1) {
        return false;
    }
    const bool converted = src1->type != dade_get_type_traits_cpu(src0->type)->vec_dot_type;
    const bool src1_rows = converted || (src1->nb[2] == src1->nb[1] * (size_t) src1->ne[1] &&
                                         src1->nb[3] == src1->nb[2] * (size_t) src1->ne[2]);
    return src1_rows && node->nb[2] == node->nb[1] * (size_t) node->ne[1] &&
           node->nb[3] == node->nb[2] * (size_t) node->ne[2];
}

// The src1 rows of each matrix pair the tiles take, and the pairs.
int64_t tiles_rows(const dade_tensor * node) {
    return planes_as_rows(node) ? node->ne[1] * node->ne[2] * node->ne[3] : node->ne[1];
}

int64_t tiles_pairs(const dade_tensor * node) {
    return planes_as_rows(node) ? 1 : node->ne[2] * node->ne[3];
}

// Whether the tiles take this node outside reference mode: the f32 or f16
// dot product in its AVX2 form (whose bits the tiles give), rows long
// enough and src1 rows enough.
bool tiles_take(const dade_tensor * node) {
#if defined(__x86_64__) || defined(__i386__)
    const dade_tensor * src0 = node->src[0];
    if (!dade_cpu_x86_avx2()) {
        return false;
    }
    const dade_vec_dot_t vec_dot = dade_get_type_traits_cpu(src0->type)->vec_dot;
    const bool pair = (src0->type == DADE_TYPE_F32 && vec_dot == dade_vec_dot_f32) ||
                      (src0->type == DADE_TYPE_F16 && vec_dot == dade_vec_dot_f16);
    return pair && src0->ne[0] >= dade::cpu::TILES_MIN_ROW && tiles_rows(node) >= dade::cpu::TILES_MIN_ROWS &&
           src0->nb[1] % dade_type_size(src0->type) == 0;
#else
    (void) node;
    return false;
#endif
}

// The work buffer's room for the tiles' runs of the node's src1 rows, with
// its alignment, or 0 where the tiles do not take the node or the runs
// pass TILES_SHARED_RUNS_MAX (each job then copies its own).
std::atomic<bool> g_tiles_share_runs{true};
std::atomic<bool> g_tiles_limit_to_avx2{false};

// 0: the residues' chains by the shape, 1: held off, 2: wherever k allows
std::atomic<int> g_tiles_chains{0};

// Whether the tiles take the node by the residues' chains (AVX-512, rows of
// whole 32-element blocks, neither too short nor too long, rows enough on
// both sides for the product's jobs on nth threads to pay), given that the
// tiles take it.
bool chains_take(const dade_tensor * node, int nth) {
    const int mode = g_tiles_chains.load(std::memory_order_relaxed);
    if (mode == 1 || !dade_cpu_x86_avx512() || g_tiles_limit_to_avx2.load(std::memory_order_relaxed)) {
        return false;
    }
    const dade_tensor * src0 = node->src[0];
    const int64_t       k    = src0->ne[0];
    if (k % 32 != 0) {
        return false;
    }
    return mode == 2 || (k >= dade::cpu::CHAINS_MIN_ROW && k <= dade::cpu::CHAINS_MAX_ROW &&
                         src0->ne[1] >= dade::cpu::CHAINS_MIN_ROWS0 &&
                         dade::cpu::chains_pay(src0->ne[1], tiles_rows(node), k, tiles_pairs(node),
                                               (int64_t)dade_row_size(src0->type, k) * src0->ne[1], std::max(nth, 1)));
}

// The chains' runs of the node's src1 rows, or 0 where they do not take it.
size_t chains_runs_bytes(const dade_tensor * node, int nth) {
    if (!chains_take(node, nth)) {
        return 0;
    }
    return (size_t) tiles_pairs(node) * dade::cpu::chains_runs_floats(tiles_rows(node), node->src[0]->ne[0]) *
           sizeof(float);
}

size_t tiles_runs_room(const dade_tensor * node, int nth) {
    if (!g_tiles_share_runs.load(std::memory_order_relaxed) || !tiles_take(node)) {
        return 0;
    }
    size_t       bytes  = dade::cpu::tiles_runs_bytes(tiles_pairs(node), tiles_rows(node), node->src[0]->ne[0]);
    const size_t chains = chains_runs_bytes(node, nth);
    // (runs too large for the buffer leave the chains to the walk, which
    // copies its own per job)
    if (chains <= TILES_SHARED_RUNS_MAX) {
        bytes = std::max(bytes, chains);
    }
    return bytes <= TILES_SHARED_RUNS_MAX ? bytes + 64 : 0;
}

// Every src0/src1 matrix pair of the node through the tiles; src1's rows
// (as the dot product takes them) at b_base with the given strides, the
// runs' room (if any) at the end of the conversion's part of the work
// buffer, `used` bytes in.
void mul_mat_tiles(const dade_compute_params * params, const dade_tensor * src0, const char * b_base, size_t b_nb1,
                   size_t b_nb2, size_t b_nb3, dade_tensor * dst, size_t used) {
#if defined(__x86_64__) || defined(__i386__)
    const int64_t ne12 = dst->ne[2], ne13 = dst->ne[3];
    const int64_t r2 = ne12 / src0->ne[2], r3 = ne13 / src0->ne[3];
    const size_t  es = dade_type_size(src0->type);
    std::vector<dade::cpu::tiles_pair> pairs;
    pairs.reserve((size_t) tiles_pairs(dst));
    if (planes_as_rows(dst)) {
        // one pair: the first plane's rows, the others' running on
        pairs.push_back({ (const char *) src0->data, b_base, (float *) dst->data });
    } else {
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                pairs.push_back({ (const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3],
                                  b_base + i12 * b_nb2 + i13 * b_nb3,
                                  (float *) ((char *) dst->data + i12 * dst->nb[2] + i13 * dst->nb[3]) });
            }
        }
    }
    const size_t room = tiles_runs_room(dst, params->nth);
    void *       runs = nullptr;
    if (room != 0 && params->wsize >= used + room) {
        runs = align_up((char *) params->wdata + used, 64);
    }
    const bool wide = dade_cpu_x86_avx512() && !g_tiles_limit_to_avx2.load(std::memory_order_relaxed);
    // the chains copy their runs into the work buffer only
    const size_t chains_bytes = chains_runs_bytes(dst, params->nth);
    const bool   chains       = runs != nullptr && chains_bytes != 0 && room >= chains_bytes + 64;
    (chains ? dade::cpu::avx512::dot_chains : wide ? dade::cpu::avx512::dot_tiles : dade::cpu::avx2::dot_tiles)(
        params, pairs.data(), (int64_t) pairs.size(), src0->ne[1], tiles_rows(dst), src0->ne[0],
        (int64_t) (src0->nb[1] / es), (int64_t) (b_nb1 / es), (int64_t) (dst->nb[1] / sizeof(float)),
        src0->type == DADE_TYPE_F16, runs);
#else
    (void) params, (void) src0, (void) b_base, (void) b_nb1, (void) b_nb2, (void) b_nb3, (void) dst, (void) used;
#endif
}

// -- short f32 rows by lanes (matmul-panel.h) --

std::atomic<bool> g_panel_limit_to_avx2{false};

struct panel_form {
    dade::cpu::panel_fn        fn           = nullptr;
    dade::cpu::pack_fn         pack         = nullptr;
    dade::cpu::scale_stream_fn scale_stream = nullptr;
    void (*fence)()                         = nullptr;
    int                        lanes        = 0;
};

panel_form choose_panel_form() {
    panel_form f;
#if defined(__x86_64__) || defined(__i386__)
    if (dade_cpu_x86_avx512() && !g_panel_limit_to_avx2.load(std::memory_order_relaxed)) {
        f.fn           = dade::cpu::avx512::dot_panel_f32;
        f.pack         = dade::cpu::avx512::pack_panel_f32;
        f.scale_stream = dade::cpu::avx512::scale_row_stream_f32;
        f.fence        = dade::cpu::avx512::stream_fence;
        f.lanes        = dade::cpu::avx512::PANEL_LANES;
    } else if (dade_cpu_x86_avx2()) {
        f.fn           = dade::cpu::avx2::dot_panel_f32;
        f.pack         = dade::cpu::avx2::pack_panel_f32;
        f.scale_stream = dade::cpu::avx2::scale_row_stream_f32;
        f.fence        = dade::cpu::avx2::stream_fence;
        f.lanes        = dade::cpu::avx2::PANEL_LANES;
    }
#endif
    return f;
}

// src1 rows per chunk of the lane products: each panel of src0 rows,
// packed once per chunk, serves that many of them.
const int64_t PANEL_Y_ROWS = 256;
// src0 rows per chunk: a few panels.
const int64_t PANEL_X_ROWS = 64;

// Results from which the lane products write past the caches: scores this
// large (an attention's heads over a thousand tokens and more) have left
// the last-level cache before the soft-max reads them, and a store through
// the caches first reads each line from memory.
const size_t        PANEL_STREAM_MIN_BYTES = (size_t) 64 << 20;
std::atomic<size_t> g_panel_stream_from{PANEL_STREAM_MIN_BYTES};

// src1 rows a packed panel must serve to repay its packing (a matrix-vector
// product is faster by single dot products).
const int64_t PANEL_MIN_Y_ROWS = 16;

// Whether the lane products take this node: f32 by f32, rows short enough
// for a panel on the stack, at least one full panel of src0 rows and enough
// src1 rows for each, src0 rows a whole number of floats apart.
bool panel_applies(const dade_tensor * src0, const dade_tensor * src1, const panel_form & f) {
    return f.fn != nullptr && src0->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32 &&
           src0->ne[0] <= dade::cpu::PANEL_MAX_ROW && src0->ne[1] >= f.lanes && src1->ne[1] >= PANEL_MIN_Y_ROWS &&
           src0->nb[1] % sizeof(float) == 0;
}

// The results of src0 rows [x0, x1) (at a, a_nb1 bytes apart) against ny
// src1 rows (at b, b_str floats apart) by single dot products, which store
// the lanes' bits: out[y * out_str + x].
void rows_past_panels(int n, const char * a, size_t a_nb1, int64_t x0, int64_t x1, const float * b, int64_t b_str,
                      int64_t ny, float * out, int64_t out_str) {
    for (int64_t x = x0; x < x1; ++x) {
        for (int64_t y = 0; y < ny; ++y) {
            dade_vec_dot_f32(n, out + y * out_str + x, 0, a + x * a_nb1, 0, b + y * b_str, 0, 1);
        }
    }
}

// Every result of the node by lanes, chunks claimed from the counter as the
// general route claims its own; src0 rows beyond the last full panel by
// single dot products, which store the same bits.
void mul_mat_panel(const dade_compute_params * params, const dade_tensor * src0, const dade_tensor * src1,
                   dade_tensor * dst, const panel_form & f) {
    const int     n    = (int) src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t r2 = ne12 / src0->ne[2], r3 = ne13 / src0->ne[3];
    const int64_t nx = ceil_div(ne01, PANEL_X_ROWS), ny = ceil_div(ne11, PANEL_Y_ROWS);
    const int64_t total = nx * ny * ne12 * ne13;
    const int     L     = f.lanes;
    const bool    large = dade_nbytes(dst) >= g_panel_stream_from.load(std::memory_order_relaxed);
    // the chunk's full panels, packed once, then all of them against the
    // chunk's src1 rows (64 KiB at most: kept by the thread, not on its
    // stack), each panel vector on a cache line of its own
    thread_local std::vector<float> panels_room;
    panels_room.resize((size_t) n * (size_t) PANEL_X_ROWS + 16);
    float * panel = (float *) align_up((char *) panels_room.data(), 64);

    for (int64_t current = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth; current < total;
         current = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth) {
        const int64_t cx = current % nx, cy = (current / nx) % ny, m = current / (nx * ny);
        const int64_t i12 = m % ne12, i13 = m / ne12;
        const int64_t x0 = cx * PANEL_X_ROWS, x1 = std::min(ne01, x0 + PANEL_X_ROWS);
        const int64_t y0 = cy * PANEL_Y_ROWS, y1 = std::min(ne11, y0 + PANEL_Y_ROWS);

        const char *  a     = (const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
        const char *  b     = (const char *) src1->data + y0 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
        char *        d     = (char *) dst->data + y0 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3];
        const int64_t y_str = (int64_t) (src1->nb[1] / sizeof(float));
        const int64_t d_str = (int64_t) (dst->nb[1] / sizeof(float));
        const int64_t a_str = (int64_t) (src0->nb[1] / sizeof(float));

        const int panels = (int) ((x1 - x0) / L);
        for (int p = 0; p < panels; ++p) {
            f.pack(n, (const float *) (a + (x0 + (int64_t) p * L) * src0->nb[1]), a_str, panel + (int64_t) p * n * L);
        }
        float *    out    = (float *) d + x0;
        const bool stream = large && (uintptr_t) out % ((uintptr_t) L * sizeof(float)) == 0 && d_str % L == 0;
        f.fn(n, panel, panels, (const float *) b, y_str, y1 - y0, out, d_str, stream);
        rows_past_panels(n, a, src0->nb[1], x0 + (int64_t) panels * L, x1, (const float *) b, y_str, y1 - y0,
                         (float *) d, d_str);
    }
}

// The product and the SOFT_MAX that reads it, src1 rows by src1 rows: the
// scores of a few query rows against every src0 row of their plane (all its
// panels, packed once for the plane while a task stays on it) go to a
// buffer the task keeps in its second-level cache, each row is soft-maxed
// there by the operator's row steps, and only the probabilities are
// written out (past the caches where the product's results would be).
// Scores too many to stay in the caches until a separate SOFT_MAX read
// them were otherwise written, read back and written again.
//
// Rows of scores a chunk holds: as many as make about half a MiB, a
// multiple of four (the lane products' src1 rows at once), 16 to 64.
const int64_t SOFT_MAX_CHUNK_ROWS_MAX = 64;
int64_t       soft_max_chunk_rows(int64_t row) {
    const int64_t fit = ((int64_t) 131072 / std::max<int64_t>(row, 1)) & ~(int64_t) 3;
    return std::min<int64_t>(SOFT_MAX_CHUNK_ROWS_MAX, std::max<int64_t>(16, fit));
}

// Longest score row, and most src0 floats of a plane, the pair takes (the
// buffers are the task's own: at most 2 MiB of scores and 4 MiB of panels).
const int64_t SOFT_MAX_PAIR_MAX_ROW    = 8192;
const int64_t SOFT_MAX_PAIR_MAX_PLANE  = (int64_t) 1 << 20;

void mul_mat_panel_soft_max(const dade_compute_params * params, const dade_tensor * src0, const dade_tensor * src1,
                            const dade_tensor * dst, dade_tensor * sm, const panel_form & f) {
    const int     n    = (int) src0->ne[0];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t r2 = ne12 / ne02, r3 = ne13 / src0->ne[3];
    const int64_t Y      = soft_max_chunk_rows(ne01);
    const int64_t ny     = ceil_div(ne11, Y);
    const int64_t total  = ny * ne12 * ne13;
    const int     L      = f.lanes;
    const int     panels = (int) (ne01 / L);
    const int64_t ld     = ceil_div(ne01, 16) * 16;  // scores' row stride
    const float   scale  = dade_get_op_params_f32(sm, 0);
    const bool    large  = dade_nbytes(dst) >= g_panel_stream_from.load(std::memory_order_relaxed);
    const bool    stream = large && f.scale_stream != nullptr;
    const int64_t y_str  = (int64_t) (src1->nb[1] / sizeof(float));
    const int64_t a_str  = (int64_t) (src0->nb[1] / sizeof(float));

    thread_local std::vector<float> plane_room, rows_room;
    plane_room.resize((size_t) panels * (size_t) n * (size_t) L + 16);
    rows_room.resize((size_t) Y * (size_t) ld + 16);
    float * panel  = (float *) align_up((char *) plane_room.data(), 64);
    float * scores = (float *) align_up((char *) rows_room.data(), 64);

    double  sums[SOFT_MAX_CHUNK_ROWS_MAX];
    int64_t packed = -1;  // the src0 plane whose panels are in `panel`
    for (int64_t current = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth; current < total;
         current = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth) {
        const int64_t cy = current % ny, m = current / ny;
        const int64_t i12 = m % ne12, i13 = m / ne12;
        const int64_t plane = (i12 / r2) + (i13 / r3) * ne02;
        const int64_t y0 = cy * Y, y1 = std::min(ne11, y0 + Y);
        const char *  a  = (const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
        const float * b  = (const float *) ((const char *) src1->data + y0 * src1->nb[1] + i12 * src1->nb[2] +
                                           i13 * src1->nb[3]);
        if (plane != packed) {
            for (int p = 0; p < panels; ++p) {
                f.pack(n, (const float *) (a + (int64_t) p * L * src0->nb[1]), a_str, panel + (int64_t) p * n * L);
            }
            packed = plane;
        }
        f.fn(n, panel, panels, b, y_str, y1 - y0, scores, ld, false);
        rows_past_panels(n, a, src0->nb[1], (int64_t) panels * L, ne01, b, y_str, y1 - y0, scores, ld);
        // the operator's steps for rows without mask or sinks
        dade::cpu::attn::soft_max_rows(y1 - y0, scores, ld, ne01, scale, sums);
        for (int64_t y = y0; y < y1; ++y) {
            const float * row = scores + (y - y0) * ld;
            float *       out = (float *) ((char *) sm->data + y * sm->nb[1] + i12 * sm->nb[2] + i13 * sm->nb[3]);
            const float   inv = (float) (1.0 / sums[y - y0]);
            if (stream) {
                f.scale_stream(ne01, out, row, inv);
            } else {
                dade_ops_scale_row(ne01, out, row, inv);
            }
        }
    }
    if (stream) {
        f.fence();
    }
}

// A product of f32 rows shorter than one 32-element block against a single
// src1 row per plane (a convolution's im2col patches through a kernel of
// one output channel: up to a million and a half rows of 12): each result's
// dot product is then one chain of dependent fused multiply-adds, one chain
// at a time. The lane products run eight of those chains side by side in
// the same steps, so they store the same bits, and packing a panel for the
// one src1 row costs less than the chains it overlaps.
bool one_row_short_rows_take(const dade_tensor * src0, const dade_tensor * src1, const panel_form & f) {
    return f.fn != nullptr && src0->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32 && src0->ne[0] < 32 &&
           src0->ne[1] >= f.lanes && src1->ne[1] == 1 && src0->nb[1] % sizeof(float) == 0;
}

} // namespace

bool dade_mul_mat_one_row_short_rows_take(const struct dade_tensor * node) {
    return one_row_short_rows_take(node->src[0], node->src[1], choose_panel_form());
}

bool dade_mul_mat_soft_max_takes(const struct dade_tensor * mm, const struct dade_tensor * sm) {
    const dade_tensor *       src0 = mm->src[0];
    const dade_tensor *       src1 = mm->src[1];
    const dade_cpu_kernels &  k    = dade_cpu_kernel_table;
    // only where the product alone would go by the lanes: no Hadamard hint,
    // no build's own route, no blocked product asked first (the tiled
    // products take no f32 weights)
    if (mm->op != DADE_OP_MUL_MAT || mm->op_params[1] == 1 || k.mul_mat_own_route != nullptr ||
        (k.blockmm_sgemm != nullptr && !g_blocked_held_off.load(std::memory_order_relaxed))) {
        return false;
    }
    if (!panel_applies(src0, src1, choose_panel_form()) || mm->type != DADE_TYPE_F32 ||
        src0->nb[0] != sizeof(float) || src1->nb[0] != sizeof(float) || src1->nb[1] % sizeof(float) != 0 ||
        src0->ne[1] > SOFT_MAX_PAIR_MAX_ROW || src0->ne[0] * src0->ne[1] > SOFT_MAX_PAIR_MAX_PLANE) {
        return false;
    }
    // a soft-max of the scores alone: no mask, no sinks, rows of f32
    return sm->op == DADE_OP_SOFT_MAX && sm->src[0] == mm && sm->src[1] == nullptr && sm->src[2] == nullptr &&
           sm->type == DADE_TYPE_F32 && dade_are_same_shape(sm, mm) && sm->nb[0] == sizeof(float);
}

void dade_compute_forward_mul_mat_soft_max(const struct dade_compute_params * params, struct dade_tensor * mm,
                                           struct dade_tensor * sm) {
    if (!params->chunks_preset) {
        if (params->ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, params->nth);
        }
        dade_barrier(params->threadpool);
    }
    mul_mat_panel_soft_max(params, mm->src[0], mm->src[1], mm, sm, choose_panel_form());
}

namespace {

// Whether the general route's one-row chunks through the f16 or f32 rows
// form compute the product (see dade_mul_mat_sum_after_takes).
bool one_row_rows_form(const struct dade_tensor * mm) {
    const dade_tensor *      src0 = mm->src[0];
    const dade_tensor *      src1 = mm->src[1];
    const dade_cpu_kernels & k    = dade_cpu_kernel_table;
    if (mm->op != DADE_OP_MUL_MAT || mm->op_params[1] == 1 || k.mul_mat_own_route != nullptr ||
        (k.tiled_forced != nullptr && k.tiled_forced()) || src1->type != DADE_TYPE_F32 ||
        (src0->type != DADE_TYPE_F16 && src0->type != DADE_TYPE_F32) || src0->nb[0] != dade_type_size(src0->type) ||
        src1->nb[0] != sizeof(float) || mm->nb[0] != sizeof(float)) {
        return false;
    }
    // one src1 row: the tiled products take no fewer than 8 rows unless
    // forced, the blocked products none of fewer than 2, and the f16 and
    // f32 weights need no conversion, so the general route's one-row
    // chunks through the rows form compute it, unless the lanes or the
    // register tiles take it first
    const dade_type_traits_cpu * traits0 = dade_get_type_traits_cpu(src0->type);
    if (dade_nrows(src1) != 1 || traits0->vec_dot_type != DADE_TYPE_F32 || traits0->nrows != 1 ||
        rows_dot_for(src0->type, src1->type, traits0->vec_dot_type, false) == nullptr) {
        return false;
    }
    const panel_form f = choose_panel_form();
    return !panel_applies(src0, src1, f) && !one_row_short_rows_take(src0, src1, f) && !tiles_take(mm);
}

} // namespace

bool dade_mul_mat_sum_after_takes(const struct dade_tensor * mm) {
    return one_row_rows_form(mm);
}

bool dade_mul_mat_share_head(const struct dade_tensor * op, int nth, int place, const char ** from, size_t * bytes) {
    if (op->op != DADE_OP_MUL_MAT || nth < 2 || nth > DADE_CPU_SHARES || place < 0 || place >= nth ||
        op->src[0]->data == nullptr || !one_row_rows_form(op)) {
        return false;
    }
    const dade_tensor * src0 = op->src[0];
    const size_t        row  = dade_row_size(src0->type, src0->ne[0]);
    const chunking      ch   = choose_chunks(op->ne[0], 1, nth, (int64_t) row);
    if (ch.rounds == 0) {
        return false;
    }
    // the share of the place where the shares take the product, else the
    // first round's run of the place
    const row_shares sh = plan_row_shares(op->ne[0], nth, (int64_t) row);
    chunk_range      r  = ch.range(place, op->ne[0], 1);
    if (sh.nshare > 0) {
        r.ir0_start = sh.at[place][0];
        r.ir0_end   = sh.at[place][sh.pieces[place]];
    }
    *from  = (const char *) src0->data + r.ir0_start * (int64_t) src0->nb[1];
    *bytes = (size_t) (r.ir0_end - r.ir0_start) * src0->nb[1];
    return true;
}

bool dade_mul_mat_short_rows_by_results(const struct dade_tensor * node) {
    const dade_tensor * src0 = node->src[0];
    const dade_tensor * src1 = node->src[1];
    return src0->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32 && src0->ne[0] < 32 && src1->ne[1] > 1 &&
           src1->ne[1] < PANEL_MIN_Y_ROWS;
}

void dade_mul_mat_tiles_share_runs(bool on) {
    g_tiles_share_runs.store(on, std::memory_order_relaxed);
}

std::atomic<bool> g_tiles_wide_stripes{false};
void dade_mul_mat_tiles_take_wide_stripes(bool on) {
    g_tiles_wide_stripes.store(on, std::memory_order_relaxed);
}

bool dade_mul_mat_tiles_wide_stripes_taken() {
    return g_tiles_wide_stripes.load(std::memory_order_relaxed);
}

void dade_mul_mat_tiles_hold_chains(bool on) {
    g_tiles_chains.store(on ? 1 : 0, std::memory_order_relaxed);
}

void dade_mul_mat_tiles_take_chains_anywhere(bool on) {
    g_tiles_chains.store(on ? 2 : 0, std::memory_order_relaxed);
}

bool dade_mul_mat_tiles_chains_take(const struct dade_tensor * node, int n_threads) {
    return tiles_take(node) && chains_take(node, n_threads);
}

void dade_mul_mat_tiles_limit_to_avx2(bool on) {
    g_tiles_limit_to_avx2.store(on, std::memory_order_relaxed);
}

bool dade_mul_mat_tiles_limited_to_avx2(void) {
    return g_tiles_limit_to_avx2.load(std::memory_order_relaxed);
}

void dade_mul_mat_panel_limit_to_avx2(bool on) {
    g_panel_limit_to_avx2.store(on);
}

void dade_mul_mat_hold_off_blocked(bool on) {
    g_blocked_held_off.store(on, std::memory_order_relaxed);
}

void dade_mul_mat_panel_stream_from(size_t bytes) {
    g_panel_stream_from.store(bytes, std::memory_order_relaxed);
}

void dade_mul_mat_panel_stream_default(void) {
    g_panel_stream_from.store(PANEL_STREAM_MIN_BYTES, std::memory_order_relaxed);
}

size_t dade_mul_mat_src1_conversion_size(const struct dade_tensor * node) {
    const enum dade_type vec_dot_type = dade_get_type_traits_cpu(node->src[0]->type)->vec_dot_type;
    const struct dade_tensor * src1 = node->src[1];
    if (src1->type == vec_dot_type) {
        return 0;
    }
    return dade_row_size(vec_dot_type, dade_nelements(src1));
}

namespace {

// Largest converted src1 that every task converts for itself.
const size_t OWN_COPY_MAX = 16 * 1024;

size_t round_up_64(size_t x) {
    return (x + 63) & ~(size_t) 63;
}

// The converted src1 rows' part of the work buffer.
size_t conversion_work_size(const struct dade_tensor * node, int n_tasks) {
    const size_t c = round_up_64(dade_mul_mat_src1_conversion_size(node));
    return c <= OWN_COPY_MAX ? c * (size_t) n_tasks : c;
}

} // namespace

size_t dade_mul_mat_work_size(const struct dade_tensor * node, int n_tasks) {
    return conversion_work_size(node, n_tasks) + tiles_runs_room(node, n_tasks);
}

bool dade_mul_mat_has_kernel(const struct dade_tensor * node) {
    const enum dade_type t = node->src[0]->type;
    if (t < 0 || t >= DADE_TYPE_COUNT || dade_get_type_traits_cpu(t)->vec_dot == NULL) {
        return false;
    }
    // the grid i-quant types have table entries, but this build carries no
    // codebook for them: their dot products refuse to run
    return !dade_quants_type_is_grid_iquant(t);
}

void dade_compute_forward_mul_mat(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const dade_tensor * src0 = dst->src[0];
    const dade_tensor * src1 = dst->src[1];

    const dade_cpu_kernels & k = dade_cpu_kernel_table;
    if (dst->op_params[1] == 1 && !params->use_ref) {
        DADE_ASSERT(k.fwht != nullptr); // such nodes are refused without it
        k.fwht(params, dst);
        return;
    }
    if (k.mul_mat_own_route && k.mul_mat_own_route(params, dst)) {
        return;
    }
    if (k.mul_mat_tiled && k.mul_mat_tiled(params, dst)) {
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb00 = src0->nb[0];
    const size_t  nb10 = src1->nb[0];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    (void) ne00;
    (void) ne10;

    DADE_ASSERT(ne0 == ne01);
    DADE_ASSERT(ne1 == ne11);
    DADE_ASSERT(ne2 == ne12);
    DADE_ASSERT(ne3 == ne13);
    DADE_ASSERT(nb00 == dade_type_size(src0->type));
    DADE_ASSERT(nb10 == dade_type_size(src1->type));
    DADE_ASSERT(nb0 == sizeof(float));
    DADE_ASSERT(nb0 <= nb1);
    DADE_ASSERT(nb1 <= nb2);
    DADE_ASSERT(nb2 <= nb3);

    const struct dade_type_traits_cpu * traits0 = dade_get_type_traits_cpu(src0->type);
    const enum dade_type vec_dot_type = traits0->vec_dot_type;
    const dade_from_float_t from_float = dade_get_type_traits_cpu(vec_dot_type)->from_float;
    const dade_vec_dot_t    vec_dot    = traits0->vec_dot;
    const int64_t           nrows      = traits0->nrows;

    // first blocked-product attempt, on src1 as it is
    if (blocked_allowed(params) && dade_is_contiguous(src1)) {
        if (try_blockmm(params, src0, (const char *) src1->data, src1->nb[1], src1->nb[2], src1->nb[3], src1->type,
                        dst)) {
            return;
        }
    }

    const bool   converted = src1->type != vec_dot_type;
    const size_t nbw1      = dade_row_size(vec_dot_type, ne10);
    const size_t copy_size = round_up_64(dade_mul_mat_src1_conversion_size(dst));
    // a small src1 converted whole by every task into a copy of its own
    // (the executor sized the work buffer for it): no task then waits for
    // another, and the results are the same bits
    const bool   own_copy  = converted && params->chunks_preset && copy_size <= OWN_COPY_MAX;
    char *       wdata     = (char *) params->wdata + (own_copy ? copy_size * (size_t) params->ith : 0);

    if (converted) {
        const bool widen = src1->type != DADE_TYPE_F32;
        DADE_ASSERT(!widen || vec_dot_type == DADE_TYPE_F32);
        DADE_ASSERT(!widen || src1->type == DADE_TYPE_F16 || src1->type == DADE_TYPE_BF16);
        DADE_ASSERT(params->wsize >= (size_t) (wdata - (char *) params->wdata) +
                                         dade_row_size(vec_dot_type, dade_nelements(src1)));
        DADE_ASSERT(widen || from_float != NULL);
        if (own_copy) {
            dade_compute_params whole = *params;
            whole.ith                 = 0;
            whole.nth                 = 1;
            convert_src1(&whole, src1, vec_dot_type, from_float, widen, wdata);
        } else {
            convert_src1(params, src1, vec_dot_type, from_float, widen, wdata);
        }
    }

    if (!params->chunks_preset || (converted && !own_copy)) {
        if (params->ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, params->nth);
        }
        dade_barrier(params->threadpool);
    }

    // second blocked-product attempt, on the converted rows
    if (blocked_allowed(params) && converted) {
        const size_t nbw2 = nbw1 * (size_t) ne11;
        const size_t nbw3 = nbw2 * (size_t) ne12;
        if (try_blockmm(params, src0, wdata, nbw1, nbw2, nbw3, vec_dot_type, dst)) {
            return;
        }
    }

    if (!converted && !params->use_ref) {
        const panel_form f = choose_panel_form();
        if (panel_applies(src0, src1, f) || one_row_short_rows_take(src0, src1, f)) {
            mul_mat_panel(params, src0, src1, dst, f);
            return;
        }
    }

    if (!params->use_ref && tiles_take(dst)) {
        const size_t b_nb1 = converted ? nbw1 : src1->nb[1];
        const size_t b_nb2 = converted ? nbw1 * (size_t) ne11 : src1->nb[2];
        const size_t b_nb3 = converted ? nbw1 * (size_t) ne11 * (size_t) ne12 : src1->nb[3];
        mul_mat_tiles(params, src0, converted ? wdata : (const char *) src1->data, b_nb1, b_nb2, b_nb3, dst,
                      conversion_work_size(dst, params->nth));
        return;
    }

    mul_mat_args a;
    a.src0        = src0;
    a.src1        = src1;
    a.dst         = dst;
    a.vec_dot     = vec_dot;
    // the rows forms hold for the activations the converter makes, and
    // the f16 and f32 ones for f32 activations read in place
    a.rows_dot = rows_dot_for(src0->type, src1->type, vec_dot_type, converted);
    a.nrows       = nrows;
    a.src1_base   = converted ? wdata : (const char *) src1->data;
    a.src1_packed = converted || dade_is_contiguous(src1);
    a.row_size    = a.src1_packed ? nbw1 : src1->nb[1];
    a.r2          = ne12 / ne02;
    a.r3          = ne13 / ne03;

    const int64_t  nr0 = ne0;
    const int64_t  nr1 = ne1 * ne2 * ne3;
    a.lead_bytes       = nr1 == 1 ? one_row_lead(a.rows_dot, src0) : 0;
    a.q8_tiles         = q8_tiles_take(params, src0, src1, converted, nr1);
    const chunking ch  = a.q8_tiles != nullptr ? q8_tiles_chunks(nr0, nr1, params->nth)
                                               : choose_chunks(nr0, nr1, params->nth, (int64_t) dade_row_size(src0->type, ne00));
    const int64_t  total = ch.total();
    if (dade_cpu_sum_after.product == dst) {
        // every chunk of one column by a rows form goes through the branch
        // of mul_mat_one_chunk that adds its results (v is 1: every type
        // with a rows form computes one row a call)
        DADE_ASSERT(nr1 == 1 && a.rows_dot != nullptr && nrows == 1);
        dade_cpu_sum_after.taken = true;
    }

    // Every chunk, the first too, is claimed from the counter (which starts
    // at nth): a task taken late, by a thread that was woken late or by one
    // that has finished another task, then finds the rows already shared
    // out instead of computing a chunk of its own after all others.
    //
    // On 2 to DADE_CPU_SHARES tasks with the counter preset (the share
    // counts then start at 0), each run of the first round has a claim
    // count of its own as well, and a task first takes the run of its
    // thread's place there (dade_cpu_thread_place), whose first weights the
    // thread may have asked for before (dade_mul_mat_share_head); a run the
    // counter hands out goes to whichever of the two claims comes first, so
    // a late task's run is still taken by another. Each chunk is computed
    // once, by the same call, so the bits do not change. Where a share holds
    // few enough weights, the f16 and f32 rows forms take even shares
    // instead (plan_row_shares), their pieces starting on even rows, so that
    // each row pair is the one-thread call's.
    const int  nth   = params->nth;
    const bool place = ch.rounds > 0 && params->chunks_preset && nth >= 2 && nth <= DADE_CPU_SHARES;
    if (place && shares_take(a.rows_dot, nr1)) {
        const row_shares sh = plan_row_shares(nr0, nth, (int64_t) dade_row_size(src0->type, ne00));
        if (sh.nshare > 0) {
            claim_row_shares(params->threadpool, sh, dade_cpu_thread_place(),
                             [&](int64_t from, int64_t to) { mul_mat_one_chunk(a, from, to, 0, 1); });
            return;
        }
    }
    const auto claim_run = [&](int64_t run) { return dade_threadpool_share_add(params->threadpool, (int) run, 1) == 0; };
    const int  own = place ? dade_cpu_thread_place() : -1;
    if (own >= 0 && own < nth && claim_run(own)) {
        const chunk_range r = ch.range(own, nr0, nr1);
        mul_mat_one_chunk(a, r.ir0_start, r.ir0_end, r.ir1_start, r.ir1_end);
    }
    for (int64_t current = dade_threadpool_chunk_add(params->threadpool, 1) - nth; current < total;
         current = dade_threadpool_chunk_add(params->threadpool, 1) - nth) {
        if (place && current < nth && !claim_run(current)) {
            continue;
        }
        const chunk_range r = ch.range(current, nr0, nr1);
        mul_mat_one_chunk(a, r.ir0_start, r.ir0_end, r.ir1_start, r.ir1_end);
    }
}

namespace {

// Most experts one token may choose for the one-token route.
constexpr int64_t ONE_TOKEN_MAX_CHOSEN = 64;

// Bytes of a one-token node's own converted activation, one per task; 0
// when the node has more than one token or needs no conversion.
size_t one_token_copy_size(const dade_tensor * node) {
    if (node->src[2]->ne[1] != 1 || node->src[2]->ne[0] > ONE_TOKEN_MAX_CHOSEN) {
        return 0;
    }
    return round_up_64(dade_mul_mat_src1_conversion_size(node));
}

// One token's expert products. The chosen experts' weight rows form one
// run of rows, handed out as a plain one-row product hands out its rows
// (long runs, then fine chunks, from the executor's counter), so that the
// threads stream long runs across the experts' boundaries instead of
// meeting at each expert's first rows. Every task reads the ids and
// converts the token's activation into a copy of its own, and no task
// waits for another: a barrier costs a one-token node more than its
// products on a busy machine, where one late thread holds every other.
// Each result is the same dot product on the same inputs as in the general
// route, so the bits do not change. False when the node is not such a
// product (or its work buffer is too small for the copies).
bool mul_mat_id_one_token(const dade_compute_params * params, dade_tensor * dst) {
    const dade_tensor * src0 = dst->src[0];
    const dade_tensor * src1 = dst->src[1];
    const dade_tensor * ids  = dst->src[2];
    const dade_cpu_kernels & k = dade_cpu_kernel_table;
    if (ids->ne[1] != 1 || ids->ne[0] > ONE_TOKEN_MAX_CHOSEN || (k.tiled_forced && k.tiled_forced())) {
        return false;
    }
    const dade_type_traits_cpu * traits0      = dade_get_type_traits_cpu(src0->type);
    const enum dade_type         vec_dot_type = traits0->vec_dot_type;
    const bool                   converted    = src1->type != vec_dot_type;
    if (converted && src1->type != DADE_TYPE_F32) {
        return false; // the general route refuses it
    }
    const size_t copy = one_token_copy_size(dst);
    if (params->wsize < copy * (size_t) params->nth) {
        return false;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], n_as = src0->ne[2];
    const int64_t ne11 = src1->ne[1];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2];
    const size_t  nbw1 = dade_row_size(vec_dot_type, src1->ne[0]);

    char * own = (char *) params->wdata + copy * (size_t) params->ith;
    if (converted) {
        dade_compute_params whole = *params;
        whole.ith                 = 0;
        whole.nth                 = 1;
        convert_src1(&whole, src1, vec_dot_type, dade_get_type_traits_cpu(vec_dot_type)->from_float, false, own);
    }

    // the chosen experts in slot order, with their activation and result rows
    struct chosen {
        const char * x;
        const char * y;
        float *      d;
    };
    chosen  sel[ONE_TOKEN_MAX_CHOSEN];
    int64_t n_sel = 0;
    for (int64_t s = 0; s < ids->ne[0]; ++s) {
        const int32_t id = *(const int32_t *) ((const char *) ids->data + s * ids->nb[0]);
        float *       d  = (float *) ((char *) dst->data + s * dst->nb[1]);
        if (id == -1) {
            if (params->ith == 0) {
                memset(d, 0, (size_t) dst->ne[0] * sizeof(float));
            }
            continue;
        }
        // ids are data of the graph: a bad one must not index past the
        // row groups
        if (id < 0 || id >= n_as) {
            DADE_ABORT("%s: expert id %d at [%lld, %lld] of '%s' is outside 0..%lld",
                       "dade_compute_forward_mul_mat_id", (int) id, (long long) s, 0LL, ids->name,
                       (long long) (n_as - 1));
        }
        const int64_t i11 = s % ne11;
        sel[n_sel].x = (const char *) src0->data + id * nb02;
        sel[n_sel].y = converted              ? own + i11 * nbw1
                       : dade_is_contiguous(src1) ? (const char *) src1->data + i11 * nbw1
                                                  : (const char *) src1->data + i11 * src1->nb[1];
        sel[n_sel].d = d;
        ++n_sel;
    }

    if (!params->chunks_preset) {
        if (params->ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, params->nth);
        }
        dade_barrier(params->threadpool);
    }

    const dade_vec_dot_rows_t rows_dot = rows_dot_for(src0->type, src1->type, vec_dot_type, converted);
    const dade_vec_dot_t vec_dot = traits0->vec_dot;

    const int64_t  total_rows = n_sel * ne01;
    const chunking ch         = choose_chunks(total_rows, 1, params->nth);
    const int64_t  total      = ch.total();
    for (int64_t current = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth; current < total;
         current = dade_threadpool_chunk_add(params->threadpool, 1) - params->nth) {
        const chunk_range r = ch.range(current, total_rows, 1);
        // the chunk's rows, one expert's part at a time
        for (int64_t row = r.ir0_start; row < r.ir0_end;) {
            const chosen & c     = sel[row / ne01];
            const int64_t  first = row % ne01;
            const int64_t  n     = std::min(r.ir0_end - row, ne01 - first);
            const char *   x     = c.x + first * nb01;
            const int64_t  lead  = std::min(ONE_ROW_LEAD, n * (int64_t) nb01);
            for (int64_t off = 0; off < lead; off += 64) {
                __builtin_prefetch(x + off, 0, 3);
            }
            if (rows_dot) {
                rows_dot((int) ne00, c.d + first, x, nb01, c.y, (int) n);
            } else {
                for (int64_t i = 0; i < n; ++i) {
                    vec_dot((int) ne00, c.d + first + i, 0, x + i * nb01, 0, c.y, 0, 1);
                }
            }
            row += n;
        }
    }
    return true;
}

} // namespace

size_t dade_mul_mat_id_one_token_work_size(const struct dade_tensor * node, int n_tasks) {
    return one_token_copy_size(node) * (size_t) n_tasks;
}

void dade_compute_forward_mul_mat_id(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (mul_mat_id_one_token(params, dst)) {
        return;
    }
    const dade_tensor * src0 = dst->src[0];
    const dade_tensor * src1 = dst->src[1];
    const dade_tensor * ids  = dst->src[2];

    const enum dade_type type = src0->type;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t ne0 = dst->ne[0];

    DADE_ASSERT(nb00 == dade_type_size(type));
    DADE_ASSERT(nb10 == dade_type_size(src1->type));
    DADE_ASSERT(nb0 == sizeof(float));
    DADE_ASSERT(nb0 <= nb1);
    DADE_ASSERT(nb1 <= nb2);
    DADE_ASSERT(nb2 <= nb3);
    DADE_ASSERT(ids->type == DADE_TYPE_I32);

    const struct dade_type_traits_cpu * traits0 = dade_get_type_traits_cpu(type);
    const enum dade_type    vec_dot_type = traits0->vec_dot_type;
    const dade_from_float_t from_float   = dade_get_type_traits_cpu(vec_dot_type)->from_float;
    const dade_vec_dot_t    vec_dot      = traits0->vec_dot;

    const int64_t n_as  = src0->ne[2]; // experts
    const int64_t n_ids = ids->ne[0] * ids->ne[1];

    // work buffer: converted src1, row counts, row mappings, per-expert
    // chunk counters (one cache line each), tiled scratch
    const bool converted = src1->type != vec_dot_type;
    const size_t nbw1 = dade_row_size(vec_dot_type, ne10);
    char * wdata_src1 = (char *) params->wdata;
    char * wdata_cur  = wdata_src1;
    if (converted) {
        wdata_cur += dade_row_size(vec_dot_type, dade_nelements(src1));
    }
    wdata_cur = align_up(wdata_cur, 8);
    int64_t * matrix_row_counts = (int64_t *) wdata_cur;
    wdata_cur += sizeof(int64_t) * (size_t) n_as;
    mmid_row_mapping * matrix_rows = (mmid_row_mapping *) wdata_cur;
    wdata_cur += sizeof(mmid_row_mapping) * (size_t) n_as * (size_t) n_ids;
    wdata_cur = align_up(wdata_cur, 64);
    char * chunk_counters = wdata_cur;
    wdata_cur += 64 * (size_t) n_as;
    char * tiled_scratch = wdata_cur;
    const dade_cpu_kernels & k = dade_cpu_kernel_table;
    wdata_cur += k.tiled_wdata_size ? k.tiled_wdata_size(params->nth, dst) : 0;

    DADE_ASSERT(params->wsize >= (size_t)((char *) wdata_cur - (char *) params->wdata));

    if (converted) {
        DADE_ASSERT(src1->type == DADE_TYPE_F32);
        DADE_ASSERT(from_float != NULL);
        convert_src1(params, src1, vec_dot_type, from_float, false, wdata_src1);
    }

    if (params->ith == 0) {
        memset(matrix_row_counts, 0, sizeof(int64_t) * (size_t) n_as);
        for (int64_t t = 0; t < ids->ne[1]; ++t) {
            for (int64_t s = 0; s < ids->ne[0]; ++s) {
                const int32_t id = *(const int32_t *) ((const char *) ids->data + s * ids->nb[0] + t * ids->nb[1]);
                if (id == -1) {
                    memset((char *) dst->data + s * nb1 + t * nb2, 0, (size_t) ne0 * sizeof(float));
                    continue;
                }
                // ids are data of the graph: a bad one must not index past
                // the row groups
                if (id < 0 || id >= n_as) {
                    DADE_ABORT("%s: expert id %d at [%lld, %lld] of '%s' is outside 0..%lld",
                               "dade_compute_forward_mul_mat_id", (int) id, (long long) s, (long long) t, ids->name,
                               (long long) (n_as - 1));
                }
                matrix_rows[id * n_ids + matrix_row_counts[id]] = mmid_row_mapping{(int32_t) s, (int32_t) t};
                matrix_row_counts[id] += 1;
            }
        }
    }

    for (int64_t a = params->ith; a < n_as; a += params->nth) {
        __atomic_store_n((int32_t *) (chunk_counters + 64 * a), params->nth, __ATOMIC_RELAXED);
    }
    dade_barrier(params->threadpool);

    const bool src1_contiguous = dade_is_contiguous(src1);
    // f16 experts against f32 activations read in place: several weight
    // rows a call, with the single-row form's bits (as in the plain product)
    const dade_vec_dot_rows_t rows_dot =
        type == DADE_TYPE_F16 && vec_dot_type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32 ? dade_vec_dot_f16_f32_rows
                                                                                             : nullptr;

    for (int64_t a = 0; a < n_as; ++a) {
        const int64_t cne1 = matrix_row_counts[a];
        if (cne1 == 0) {
            continue;
        }
        const mmid_row_mapping * rows = matrix_rows + a * n_ids;

        if (k.mul_mat_id_tiled && k.mul_mat_id_tiled(params, dst, (int) a, cne1, rows, tiled_scratch)) {
            continue;
        }

        const char *   x0      = (const char *) src0->data + a * nb02;
        const int64_t  nr0     = ne01;
        const int64_t  nr1     = cne1;
        const chunking ch      = choose_chunks(nr0, nr1, params->nth);
        const int64_t  total   = ch.total();
        int32_t *      counter = (int32_t *) (chunk_counters + 64 * a);

        float tmp[16];
        // every chunk claimed from the counter, as in the plain product
        int64_t current = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED) - params->nth;
        while (current < total) {
            const chunk_range r         = ch.range(current, nr0, nr1);
            const int64_t     ir0_start = r.ir0_start, ir0_end = r.ir0_end;
            const int64_t     ir1_start = r.ir1_start, ir1_end = r.ir1_end;

            for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += 16) {
                for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += 16) {
                    const int64_t i0_end = iir0 + 16 < ir0_end ? iir0 + 16 : ir0_end;
                    const int64_t i1_end = iir1 + 16 < ir1_end ? iir1 + 16 : ir1_end;
                    for (int64_t ir1 = iir1; ir1 < i1_end; ++ir1) {
                        const mmid_row_mapping m = rows[ir1];
                        const int64_t i11 = m.i1 % ne11;
                        const int64_t i12 = m.i2;
                        const char * y;
                        if (converted) {
                            y = wdata_src1 + (i11 + i12 * ne11) * nbw1;
                        } else if (src1_contiguous) {
                            y = (const char *) src1->data + (i11 + i12 * ne11) * nbw1;
                        } else {
                            y = (const char *) src1->data + i11 * nb11 + i12 * nb12;
                        }
                        float * d = (float *) ((char *) dst->data + m.i1 * nb1 + m.i2 * nb2);
                        if (rows_dot) {
                            rows_dot((int) ne00, tmp, x0 + iir0 * nb01, nb01, y, (int) (i0_end - iir0));
                        } else {
                            for (int64_t ir0 = iir0; ir0 < i0_end; ++ir0) {
                                vec_dot((int) ne00, &tmp[ir0 - iir0], 0, x0 + ir0 * nb01, 0, y, 0, 1);
                            }
                        }
                        memcpy(d + iir0, tmp, (size_t) (i0_end - iir0) * sizeof(float));
                    }
                }
            }

            current = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED) - params->nth;
        }
    }
}
