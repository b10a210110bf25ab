// Requests ahead of the decode row routines of fused attention, shared by
// their AVX2 and AVX-512 forms: the rows that a later block reads are
// asked into the cache while this block is computed. Also the block of
// lone heads that both forms compute.
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>

namespace dade::cpu::attn::x86 {

// Requests the line at byte o of each of n rows into the cache.
inline void fetch_line(const void * const * rows, int n, int64_t o) {
    for (int j = 0; j < n; ++j) {
        _mm_prefetch((const char *) rows[j] + o, _MM_HINT_T0);
    }
}

// Requests the lines of n rows ahead into the cache one after another in
// the rows' order, each row from its first line to its last, so that rows
// that lie one after the other in memory are requested as one rising run
// of addresses. The processor's own prefetcher follows such a run and
// brings lines besides those asked for; requested across the rows (the
// first line of each row, then the second of each, ...) the addresses jump
// back and forth, it stays idle, and every line waits on the few requests
// one core may have open. Measured 4-8% faster from memory for head groups
// on one thread and on all. A lone head's keys alone, with its shorter
// blocks, were 3-6% slower this way; its keys and values side by side are
// faster (see the AVX-512 dot products).
//
// The walk keeps a pointer into the current row rather than a row and line
// number: a request costs a prefetch, an add and a compare, where the
// numbered form spent about ten instructions on each (the decode loop of
// four heads per key head ran 8% fewer instructions this way).
struct line_walk {
    const void * const * row;     // the next row to start
    const void * const * last;    // past the last row
    int64_t              span;    // bytes of a row's lines
    const char *         p   = nullptr; // the next line of the current row
    const char *         end = nullptr; // past the current row's last line

    line_walk(const void * const * rows, int n, int64_t row_bytes) :
        row(rows), last(rows != nullptr && row_bytes > 0 ? rows + n : rows), span((row_bytes + 63) / 64 * 64) {}

    // Requests the next k lines; none past the last row.
    void next(int k) {
        for (; k > 0; --k) {
            if (p == end) {
                if (row == last) {
                    return;
                }
                p   = (const char *) *row++;
                end = p + span;
            }
            _mm_prefetch(p, _MM_HINT_T0);
            p += 64;
        }
    }

    // The same requests as next(k), a row's run at a time: a request, an add
    // and a compare a line, where next() tests the row's end and the count
    // at every line; for walks that ask for many lines a call.
    void next_runs(int64_t k) {
        while (k > 0) {
            if (p == end) {
                if (row == last) {
                    return;
                }
                p   = (const char *) *row++;
                end = p + span;
            }
            const int64_t m    = std::min<int64_t>(k, (end - p) / 64);
            const char *  stop = p + 64 * m;
            for (const char * q = p; q != stop; q += 64) {
                _mm_prefetch(q, _MM_HINT_T0);
            }
            p = stop;
            k -= m;
        }
    }
};


// Spreads the requests for the lines of n rows of `span` bytes from each
// row's start over `steps` calls of next(), a row's run at a time (the
// lone heads ask for 1,536 lines a block of GPT-2's).
struct spread_walk {
    line_walk walk;
    int       per;

    spread_walk(const char * const * rows, int n, size_t span, int64_t steps) :
        walk((const void * const *) rows, n, (int64_t) span),
        per((int) ((((int64_t) span + 63) / 64 * n + (steps > 1 ? steps : 1) - 1) / (steps > 1 ? steps : 1))) {}

    void next() { walk.next_runs(per); }
};

// A block of positions for up to 16 lone heads (one query head a key/value
// head) whose rows of a position lie side by side in one cache row: head
// h's key row at position t is k[t] + h * hk, its value row v[t] + h * hv.
// Each head gets the bits of dot_keys, its scores (dot * scale + the mask's
// value), online_steps_heads and acc_rows_heads(_f16) alone, position after
// position; the rows of `ahead` are requested while the block is computed.
struct lone_block {
    int64_t              DK = 0, DV = 0; // multiples of 16
    int                  H  = 0;         // heads, 1 to 16
    bool                 f16 = true;     // f16 keys and values, else f32
    int                  n  = 0;         // positions, 1 to MAX_STEPS
    const char * const * k  = nullptr;
    const char * const * v  = nullptr;
    size_t               hk = 0, hv = 0;
    const float * const * q = nullptr;   // the H query rows
    float                 scale = 1.0f;
    const float *         mask  = nullptr; // the shared mask's value at each position, or none
    float *               M = nullptr;     // H running maxima
    float *               S = nullptr;     // H running sums
    float * const *       acc = nullptr;   // H accumulators of DV values
    int                   na = 0;          // rows ahead: key and value rows of na positions
    int                   nk = -1;         // rows of k_ahead where not na (a list of other rows)
    const char * const *  k_ahead = nullptr;
    const char * const *  v_ahead = nullptr;
    size_t                span = 0;        // bytes of each row ahead, from its start
    // The block's products where another task made them (lone_heads_dots'
    // s of these positions), or none: then its keys are not read.
    const float *         dots = nullptr;
};

// Floats of a lone block's products (lone_heads_dots) over n positions: a
// row of 16 lanes a position, and the rows its last tile writes past them.
constexpr int lone_dots_floats(int n) { return (n + 4) * 16; }

// A block of positions for one group of five to eight heads that read the
// same f16 key and value rows and see the same positions: each head gets
// the bits of dot_keys (four heads a call), its scores (dot * scale + the
// mask's value, +0 without one), online_steps_heads and acc_rows_heads_f16
// over the block, in that order. Each key chunk is widened once for all
// the heads, and the scores are formed as each pair of positions' products
// are reduced, with no pass of their own.
struct group_block {
    int64_t                     DK = 0, DV = 0; // DK a multiple of 16
    int                         g  = 0;         // heads, 5 to 8
    int                         n  = 0;         // positions, 1 to MAX_STEPS
    const void * const *        k  = nullptr;   // the n key rows
    const dade_fp16_t * const * v  = nullptr;   // the n value rows
    const float * const *       q  = nullptr;   // the g query rows
    float                       scale = 1.0f;
    const float *               mask  = nullptr; // the shared mask's value at each position, or none
    float *                     M = nullptr;     // g running maxima
    float *                     S = nullptr;     // g running sums
    float * const *             acc = nullptr;   // g accumulators of DV values
    // rows to request while the block is computed, or none: n rows of
    // DK f16 values during the products, n of DV during the value sums
    const void * const *        k_ahead = nullptr;
    const void * const *        v_ahead = nullptr;
};

} // namespace dade::cpu::attn::x86
