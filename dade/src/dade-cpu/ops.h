// Operator kernels of the CPU executor and the frame they share.
//
// Every kernel is entered by all threads of the pool for the same node, with
// the thread's call record; it reads the node's sources and operator
// parameters and writes its share of the node's data. The helpers below fix
// what all kernels share: the division of rows between threads, the
// per-thread slices of the work buffer and the element conversions.
#pragma once

#include "dade-cpu-impl.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// Copies: DUP, CPY and CONT all copy src0 into the node in row-major rank
// order, converting the element type where the two differ.
void dade_compute_forward_dup(const struct dade_compute_params * params, struct dade_tensor * dst);
// Source rows of a copy between two plain number formats into a destination
// whose rows lie apart (a K/V row per head written into a cache view): its
// tasks share out all these rows. 0 for any other copy.
int64_t dade_ops_cpy_rows_apart(const struct dade_tensor * dst);
void dade_compute_forward_cpy(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_cont(const struct dade_compute_params * params, struct dade_tensor * dst);

// Row gather and scatter.
void dade_compute_forward_get_rows(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_set_rows(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_get_rows_back(const struct dade_compute_params * params, struct dade_tensor * dst);

// Normalisation.
void dade_compute_forward_norm(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_rms_norm(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_rms_norm_back(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_group_norm(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_l2_norm(const struct dade_compute_params * params, struct dade_tensor * dst);
// RMS_NORM and the MUL that consumes it in one pass: writes dst_mul only.
void dade_compute_forward_rms_norm_mul_fused(const struct dade_compute_params * params,
                                             struct dade_tensor * dst_rms_norm, struct dade_tensor * dst_mul);
// A fused RMS_NORM and MUL of one row that its readers, repacked products,
// make for themselves instead of a unit of one task before them: each task
// of a reader norms the row into a copy of its own (the fused kernel's bits)
// and quantises that, and the MUL's result is never written. The executor
// names the pair around such a reader's kernel (dade_cpu_norm_carried
// decides where); the reader marks it taken.
struct dade_cpu_norm_carry {
    const struct dade_tensor * rms_norm; // null: the reader reads its operand
    const struct dade_tensor * mul;
    bool                       taken;
};
extern thread_local struct dade_cpu_norm_carry dade_cpu_norm_before;
// Longest row that readers norm for themselves.
#define DADE_CPU_CARRIED_NORM_MAX 8192
// Row 0 of the pair's result into y (rms_norm's row length), as the fused
// kernel computes it.
void dade_cpu_rms_norm_mul_row(const struct dade_tensor * rms_norm, const struct dade_tensor * mul, float * y);
// Asks for the lines of the pair's weight (the MUL's other operand, one row
// of rms_norm's row length) before a reader norms the row.
void dade_cpu_ask_norm_weight(const struct dade_tensor * rms_norm, const struct dade_tensor * mul);

// Rotary position embedding (ROPE_BACK rotates by the negated angle).
void dade_compute_forward_rope(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_rope_back(const struct dade_compute_params * params, struct dade_tensor * dst);

// Additions. ADD hands float first operands to the binary kernels and adds
// quantised (and f8_e4m3) rows through f32 itself. ADD1 serves builds whose
// operator table has ADD1; it reads src0 and the one-element src1.
void dade_compute_forward_add(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_add_id(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_add1(const struct dade_compute_params * params, struct dade_tensor * dst);
// Whether the ADD1 kernel computes the node (src0 plus the one-element src1
// into dst): the type pairs it serves, with dst of src0's type and shape.
// Any other node would stop the kernel; the support check declines it.
bool dade_ops_add1_takes(const struct dade_tensor * node);
void dade_compute_forward_acc(const struct dade_compute_params * params, struct dade_tensor * dst);

// Scale, clamp and activations with parameters.
void dade_compute_forward_scale(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_clamp(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_leaky_relu(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_silu_back(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Division of work
// ---------------------------------------------------------------------------

// Block division: each thread takes dr = ceil(nr/nth) consecutive items;
// thread ith takes [ir0, ir1), empty for the threads past the last block.
static inline void dade_ops_block_range(int64_t nr, int ith, int nth, int64_t * ir0, int64_t * ir1) {
    const int64_t dr = (nr + nth - 1) / nth;
    int64_t       a  = dr * ith;
    int64_t       b  = a + dr;
    if (a > nr) {
        a = nr;
    }
    if (b > nr) {
        b = nr;
    }
    *ir0 = a;
    *ir1 = b;
}

// Hands the nr rows of a node out to its tasks, for kernels whose rows do
// not depend on one another. In a unit whose chunk counter the executor
// started at the task count (chunks_preset), the rows go in pieces to
// whichever task asks next: a task whose thread comes late (woken from a
// sleep behind the node before) or whose rows come from farther away (the
// node before wrote them on another core) takes fewer, and the unit's
// other threads no longer wait for it at its end. Elsewhere (a run of
// row-for-row nodes, whose tasks must each read the rows they wrote, or a
// caller with no pool) each task takes its block as dade_ops_block_range.
struct dade_ops_rows {
    static const int PIECES_PER_TASK = 8;

    const struct dade_compute_params * params;
    int64_t                            nr;
    int64_t                            piece = 0; // rows of a piece; 0: this task's block, once
    bool                               done  = false;

    dade_ops_rows(const struct dade_compute_params * p, int64_t rows) : params(p), nr(rows) {
        if (p->nth > 1 && p->chunks_preset && p->threadpool != NULL) {
            const int64_t most   = (int64_t) PIECES_PER_TASK * p->nth;
            const int64_t pieces = rows < most ? rows : most;
            piece                = pieces > 0 ? (rows + pieces - 1) / pieces : 1;
        }
    }

    // The next rows [*ir0, *ir1) of this task; false when none is left.
    bool next(int64_t * ir0, int64_t * ir1) {
        if (piece == 0) {
            if (done) {
                return false;
            }
            done = true;
            dade_ops_block_range(nr, params->ith, params->nth, ir0, ir1);
            return *ir0 < *ir1;
        }
        const int64_t c = (int64_t) dade_threadpool_chunk_add(params->threadpool, 1) - params->nth;
        const int64_t a = c * piece;
        if (a >= nr) {
            return false;
        }
        *ir0 = a;
        *ir1 = a + piece < nr ? a + piece : nr;
        return true;
    }
};

// Hands the nr rows of nc elements out to the tasks in pieces, for kernels
// that compute every element alone. With fewer rows than tasks (a decoded
// token's one row) every row is cut into pieces, so that the other tasks do
// not wait while one computes; else each task takes its block of whole rows
// as dade_ops_block_range. A piece starts at a multiple of COL_STEP, a
// multiple of every vector width of the row routines, and the last piece of
// a row ends where the row does: each element takes the same road, and gets
// the same bits, as in the whole row.
struct dade_ops_row_pieces {
    static constexpr int64_t COL_STEP = 64;

    int64_t nc;
    int64_t npiece = 1; // pieces of a row
    int64_t piece  = 0; // elements of a piece
    int64_t iu = 0, iu1 = 0;

    dade_ops_row_pieces(const struct dade_compute_params * p, int64_t nr, int64_t cols) : nc(cols) {
        const int64_t steps = (nc + COL_STEP - 1) / COL_STEP;
        if (nr < p->nth && nr > 0) {
            const int64_t want = (p->nth + nr - 1) / nr;
            npiece             = steps < want ? steps : want;
            npiece             = npiece < 1 ? 1 : npiece;
        }
        piece = (steps + npiece - 1) / npiece * COL_STEP;
        dade_ops_block_range(nr * npiece, p->ith, p->nth, &iu, &iu1);
    }

    // The next piece of this task: row *ir, elements [*c0, *c1); false when
    // none is left.
    bool next(int64_t * ir, int64_t * c0, int64_t * c1) {
        for (; iu < iu1; ++iu) {
            const int64_t a = iu % npiece * piece;
            if (a < nc) {
                *ir = iu / npiece;
                *c0 = a;
                *c1 = a + piece < nc ? a + piece : nc;
                ++iu;
                return true;
            }
        }
        return false;
    }
};

// Splits a row number of a tensor with extents ne1, ne2 into its indices.
static inline void dade_ops_row_index(int64_t ir, int64_t ne1, int64_t ne2, int64_t * i1, int64_t * i2,
                                      int64_t * i3) {
    const int64_t i3_ = ir / (ne2 * ne1);
    const int64_t i2_ = (ir - i3_ * ne2 * ne1) / ne1;
    *i3 = i3_;
    *i2 = i2_;
    *i1 = ir - i3_ * ne2 * ne1 - i2_ * ne1;
}

// Address of row (i1, i2, i3) of a tensor.
static inline char * dade_ops_row(struct dade_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

static inline const char * dade_ops_row(const struct dade_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Element of a tensor at the given indices, as a byte address.
static inline char * dade_ops_at(const struct dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * (int64_t) t->nb[0] + i1 * (int64_t) t->nb[1] + i2 * (int64_t) t->nb[2] +
           i3 * (int64_t) t->nb[3];
}

// Copies n <= 32 bytes between memory that does not overlap, as two moves
// of 4, 8 or 16 bytes that may overlap each other, where a library call
// would cost more than the bytes (a convolution's carried columns, a few
// per channel).
static inline void dade_ops_copy_short(char * d, const char * s, size_t n) {
    if (n >= 16) {
        memcpy(d, s, 16);
        memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        memcpy(d, s, 8);
        memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        memcpy(d, s, 4);
        memcpy(d + n - 4, s + n - 4, 4);
    } else {
        for (size_t k = 0; k < n; ++k) {
            d[k] = s[k];
        }
    }
}

// ---------------------------------------------------------------------------
// Per-thread slices of the work buffer
// ---------------------------------------------------------------------------

// Floats between the slices of neighbouring threads (one cache line).
#define DADE_OPS_SLICE_PAD 16

// Thread ith's slice for a row of n floats: the n floats at float index
// ith*(n + 16) of the work buffer, which the graph plan reserves for the
// operators that use it. When the buffer is smaller than that (a plan that
// reserved for a shorter row, or none at all), the slice is cut to what
// fits, rounded down to a multiple of `unit` floats, and when not even
// `unit` floats fit, `fallback` (fallback_n floats, a multiple of unit) is
// used instead. *cap receives the length of the slice returned; callers
// convert a row in pieces of *cap floats.
float * dade_ops_thread_slice(const struct dade_compute_params * params, int64_t n, int64_t unit, float * fallback,
                              int64_t fallback_n, int64_t * cap);

// Floats of a fallback slice: a multiple of every block size.
#define DADE_OPS_FALLBACK_FLOATS 1024

// ---------------------------------------------------------------------------
// Element conversions
// ---------------------------------------------------------------------------

#if !defined(DADE_CHECKED_OBJECT) // (reads a switch: not for the objects the builds share)
// f8_e4m3 byte to f32: exact; both NaN codes give the positive quiet NaN.
static inline float dade_ops_f8_e4m3_to_f32(uint8_t b) {
    const uint32_t m = b & 0x7Fu;
    uint32_t       p;
    if (m == 0x7Fu) {
#if DADE_HAS_F8_E4M3_SIGNED_NAN
        return dade_fp32_from_bits(0x7FC00000u | ((uint32_t) (b & 0x80u) << 24));
#else
        return dade_fp32_from_bits(0x7FC00000u);
#endif
    }
    if (m < 8u) {
        p = dade_fp32_to_bits((float) m * (1.0f / 512.0f));
    } else {
        p = (((m >> 3) + 120u) << 23) | ((m & 7u) << 20);
    }
    return dade_fp32_from_bits(p | ((uint32_t) (b & 0x80u) << 24));
}
#endif

// f32 to f8_e4m3: nearest with ties to even, saturating at 448 (no
// infinities); every NaN gives 0x7F.
uint8_t dade_ops_f32_to_f8_e4m3(float x);

// f32 to i32: truncation toward zero; NaN and values outside the 32-bit
// range give INT32_MIN.
static inline int32_t dade_ops_f32_to_i32(float x) {
    if (!(x >= -2147483648.0f && x < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t) x;
}

// Storage type of an element format: reading as f32 and rounding back.
template <typename T> struct dade_ops_elem;

template <> struct dade_ops_elem<float> {
    static inline float to_f32(float x) { return x; }
    static inline float from_f32(float x) { return x; }
};
template <> struct dade_ops_elem<dade_fp16_t> {
    static inline float       to_f32(dade_fp16_t x) { return dade_table_f32_f16[x]; }
    static inline dade_fp16_t from_f32(float x) { return dade_cpu_f32_to_f16(x); }
};
template <> struct dade_ops_elem<dade_bf16_t> {
    static inline float       to_f32(dade_bf16_t x) { return dade_cpu_bf16_to_f32(x); }
    static inline dade_bf16_t from_f32(float x) { return dade_cpu_f32_to_bf16(x); }
};
#if !defined(DADE_CHECKED_OBJECT) // (its NaN is the build's: not for the objects the builds share)
template <> struct dade_ops_elem<uint8_t> { // f8_e4m3
    static inline float   to_f32(uint8_t x) { return dade_ops_f8_e4m3_to_f32(x); }
    static inline uint8_t from_f32(float x) { return dade_ops_f32_to_f8_e4m3(x); }
};
#endif
template <> struct dade_ops_elem<int32_t> {
    static inline float   to_f32(int32_t x) { return (float) x; }
    static inline int32_t from_f32(float x) { return dade_ops_f32_to_i32(x); }
};

// Row converters of the element formats into f32 (to_float of the type
// table: f16, bf16, f8_e4m3 and the block types) and out of f32 (f32, f16,
// bf16, i32 and f8_e4m3 by the conversions above, the block types by their
// CPU row quantisers). Null when the type has none.
dade_to_float_t   dade_ops_to_float(enum dade_type type);
dade_from_float_t dade_ops_from_float(enum dade_type type);

// True for the block formats whose rows kernels expand to f32 and pack back
// (the storable quantised types and f8_e4m3); false for the plain types and
// the dot-product-only q8_1 and q8_K.
bool dade_ops_is_block_row_type(enum dade_type type);

// ---------------------------------------------------------------------------
// Row routines with vector forms (chosen at run time)
// ---------------------------------------------------------------------------

// y[i] = x[i] * s; y may be x.
void dade_ops_scale_row(int64_t n, float * y, const float * x, float s);
// y[i] = x[i] * s + b, the product rounded before the addition; y may be x.
void dade_ops_scale_bias_row(int64_t n, float * y, const float * x, float s, float b);
// y[i] = (x[i] * s) * w[i]; y may be x.
void dade_ops_scale_mul_row(int64_t n, float * y, const float * x, float s, const float * w);
// y[i] = dade::cpu::unary::softplus(x[i]) (unary-ops.h); y may be x.
void dade_ops_softplus_row(int64_t n, float * y, const float * x);
// y[i] = dade::cpu::unary::sigmoid(x[i]) (unary-ops.h); y may be x.
void dade_ops_sigmoid_row(int64_t n, float * y, const float * x);
// Sum of x[i]*x[i] (each square rounded to f32) added in double precision in
// index order.
double dade_ops_sum_sq_f64(int64_t n, const float * x);
// Single-precision sum of x (eight partial sums folded in a fixed order).
float dade_ops_sum_f32(int64_t n, const float * x);

// Makes the routines above and the kernels' own vector paths take their
// portable forms (for tests that compare the two).
void dade_ops_force_portable(bool force);
bool dade_ops_use_avx2(void);
