// What a CPU kernel sees of the executor: the per-thread arguments, the
// pool's barrier and chunk counter, the conversion tables and element
// conversions, and the processor features found at run time.
//
// Over the storage types alone and nothing that differs between the
// library's builds (dade.h's operator numbering, type ids and name length):
// vector kernels that need no more compile once for all of them
// (DADE_SHARED_OBJECT_SOURCES). The rest of the executor's interface is in
// dade-cpu-impl.h.
#pragma once

#include "dade-abort.h"
#include "dade-float-bits.h"
#include "dade-log.h"
#include "dade-scalar.h"

#include <stddef.h>
#include <stdint.h>

struct dade_threadpool;

// ---------------------------------------------------------------------------
// Per-thread arguments of every CPU kernel
// ---------------------------------------------------------------------------

struct dade_compute_params {
    int ith; // index of this thread, 0 .. nth-1
    int nth; // threads computing this graph

    size_t wsize; // the plan's work buffer, shared by all threads
    void * wdata;

    struct dade_threadpool * threadpool; // for dade_barrier and the chunk counter

    bool use_ref; // plain kernels only

    // The executor set the pool's chunk counter to nth before any task of
    // this node started, so a kernel that hands out chunks nth and above
    // needs no barrier to set it.
    bool chunks_preset = false;

    // A node whose kernel has phases (see dade_cpu_node_phases) may be
    // computed one phase per call, every task of a phase finishing before
    // the next phase starts; -1: every phase in one call, with barriers in
    // between.
    int phase = -1;
};

// The ids of the element types the shared kernels dispatch on (an int
// there): GGUF fixes them, and dade-cpu-impl.h checks that dade.h's
// enumeration gives the same values.
enum : int32_t {
    DADE_KERNEL_TYPE_F32  = 0,
    DADE_KERNEL_TYPE_F16  = 1,
    DADE_KERNEL_TYPE_Q4_0 = 2,
    DADE_KERNEL_TYPE_Q5_0 = 6,
    DADE_KERNEL_TYPE_Q8_0 = 8,
    DADE_KERNEL_TYPE_BF16 = 30,
};

// ---------------------------------------------------------------------------
// The pool's barrier and chunk counter
// ---------------------------------------------------------------------------

// The threads computing the tasks of the current unit wait here for each
// other (all threads active in the pool outside a graph compute).
void    dade_barrier(struct dade_threadpool * tp);
void    dade_threadpool_chunk_set(struct dade_threadpool * tp, int32_t value);
int32_t dade_threadpool_chunk_add(struct dade_threadpool * tp, int32_t value);
// The value of the chunk counter the calling task's chunk_set and chunk_add
// use (a node computed in a group of nodes has a counter of its own).
int32_t dade_threadpool_chunk_get(struct dade_threadpool * tp);
// Claim counts of the shares of a matrix-vector product on 2 to
// DADE_CPU_SHARES tasks (share < DADE_CPU_SHARES), beside the calling task's
// chunk counter, each on a cache line of its own: a task claiming from its
// own share then keeps that line in its own cache until another task comes
// to take over, where counts in fields of the one chunk counter moved its
// line between the processors at every claim. Each is 0 when a unit of 2
// to DADE_CPU_SHARES tasks starts (set with the chunk counters at the
// kickoff), and dade_threadpool_chunk_set clears them with the counter.
#define DADE_CPU_SHARES 4
int32_t dade_threadpool_share_add(struct dade_threadpool * tp, int share, int32_t value);
int32_t dade_threadpool_share_get(struct dade_threadpool * tp, int share);
// The first chunks of a product on more than DADE_CPU_SHARES tasks, one a
// place (place < DADE_CPU_PLACES), each taken once: by the task of its
// place's thread as it starts, or by another that finds it still open.
// place_claim marks place's chunk taken and tells whether this call took
// it; places_claimed gives the marks. They are all clear when a unit
// starts and after dade_threadpool_chunk_set.
#define DADE_CPU_PLACES 32
bool     dade_threadpool_place_claim(struct dade_threadpool * tp, int place);
uint32_t dade_threadpool_places_claimed(struct dade_threadpool * tp);
// Pieces of a product's activation quantised once into a copy its tasks
// share: a task claims the next piece (the number claimed before, at or
// past the piece count when none is left), marks it ready once written, and
// reads the ready count. Both are 0 when a unit starts (set at the kickoff);
// they exist only inside a unit's task (dade_threadpool_act_shared).
bool    dade_threadpool_act_shared(struct dade_threadpool * tp);
int32_t dade_threadpool_act_claim(struct dade_threadpool * tp);
void    dade_threadpool_act_done(struct dade_threadpool * tp);
int32_t dade_threadpool_act_ready(struct dade_threadpool * tp);
// A number of the group task the calling thread computes, new at each task
// of a group of independent nodes (never repeated on the thread), 0 outside
// one. Within one such task no node writes memory another node reads, so a
// kernel may reuse what it made from an operand for an earlier node of the
// same task (the activation a product quantised).
uint64_t dade_cpu_group_task(void);
// A number of the node the calling thread computes in a compute it runs
// alone (one thread), one more than the node it computed before in the same
// compute and never one more across computes; 0 in a compute of several
// threads. Nothing runs between two nodes so numbered, so a kernel may
// reuse what it made from an operand for the node before, as within a
// group task.
uint64_t dade_cpu_alone_node(void);
// How many of the nodes numbered right before the calling thread's node in
// a compute it runs alone write nothing that node's activation is made of
// (its operand and, for a product that norms its row itself, the norm's row
// and weight), counted back to the last weight product: a copy made from
// that activation that many nodes before or fewer still holds its values.
// 0 in a compute of several threads.
uint64_t dade_cpu_alone_reach(void);
// The calling thread's place among the threads of the compute it runs in
// (0 for the thread that called the compute), -1 outside one. A repacked
// product's task starts its claims on the share of that number rather
// than of its task's, so that a thread knows which weights it streams
// first before it takes a task.
int dade_cpu_thread_place(void);
// The same place on any number of threads (dade_cpu_thread_place gives -1
// past DADE_CPU_SHARES), for the first chunks taken by place.
int dade_cpu_thread_place_wide(void);

// ---------------------------------------------------------------------------
// Conversion tables, filled once by dade_cpu_init and read-only afterwards
// ---------------------------------------------------------------------------

// exact single-precision value of every half-precision bit pattern
extern float dade_table_f32_f16[1 << 16];
// GELU and quick GELU of every half-precision value, rounded to half precision
extern dade_fp16_t dade_table_gelu_f16[1 << 16];
extern dade_fp16_t dade_table_gelu_quick_f16[1 << 16];
// 2^(i-128)
extern float dade_table_f32_e8m0_half[256];
// unsigned E4M3 scale bytes, halved
extern float dade_table_f32_ue4m3[256];
// OCP E4M3 bytes
extern float dade_table_f32_f8_e4m3[256];

// ---------------------------------------------------------------------------
// Element conversions used by the kernels
// ---------------------------------------------------------------------------

static inline float dade_cpu_f16_to_f32(dade_fp16_t h) {
    return dade_table_f32_f16[h];
}

// Round to nearest, ties to even. Overflow gives an infinity of the same
// sign; a NaN keeps its sign and the top payload bits and is made quiet,
// which is what the processor's vector conversion does, so that scalar and
// vector rows store the same bits.
static inline dade_fp16_t dade_cpu_f32_to_f16(float f) {
    uint32_t x = dade_fp32_to_bits(f);
    const uint16_t sign = (uint16_t) ((x >> 16) & 0x8000u);
    x &= 0x7fffffffu;
    if (x > 0x7f800000u) {
        return (dade_fp16_t) (sign | 0x7e00u | ((x >> 13) & 0x3ffu));
    }
    if (x >= 0x477ff000u) { // 65520 and above round to infinity
        return (dade_fp16_t) (sign | 0x7c00u);
    }
    if (x < 0x38800000u) { // below 2^-14: subnormal half (or zero)
        // adding 0.5 places the half subnormal unit in the last bit of the
        // float, so the addition itself rounds to nearest even
        const float t = dade_fp32_from_bits(x) + 0.5f;
        return (dade_fp16_t) (sign | (dade_fp32_to_bits(t) - 0x3f000000u));
    }
    const uint32_t odd = (x >> 13) & 1u;
    x += 0xc8000fffu + odd; // rebias the exponent by -112 and round
    return (dade_fp16_t) (sign | (x >> 13));
}

static inline float dade_cpu_bf16_to_f32(dade_bf16_t h) {
    return dade_fp32_from_bits((uint32_t) h.bits << 16);
}

static inline dade_bf16_t dade_cpu_f32_to_bf16(float f) {
    return dade_compute_fp32_to_bf16(f);
}

// Truncation towards zero that is defined for every input: NaN gives 0,
// values beyond the int32 range saturate.
static inline int32_t dade_cpu_f32_to_i32_sat(float f) {
    if (!(f == f)) {
        return 0;
    }
    if (f >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (f < -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t) f;
}

// The element conversions chosen by storage type (f32, f16 or bf16), for
// kernels templated on it.
static inline float dade_cpu_to_f32(float x) { return x; }
static inline float dade_cpu_to_f32(dade_fp16_t x) { return dade_cpu_f16_to_f32(x); }
static inline float dade_cpu_to_f32(dade_bf16_t x) { return dade_cpu_bf16_to_f32(x); }

template <typename T> T dade_cpu_from_f32(float x);
template <> inline float dade_cpu_from_f32<float>(float x) { return x; }
template <> inline dade_fp16_t dade_cpu_from_f32<dade_fp16_t>(float x) { return dade_cpu_f32_to_f16(x); }
template <> inline dade_bf16_t dade_cpu_from_f32<dade_bf16_t>(float x) { return dade_cpu_f32_to_bf16(x); }

// The UNARY operator's f32 GELU: 0 at or below -10, x at or above 10, and
// between them the f16 GELU table's entry for x rounded to f16 (a NaN too:
// the entry of its rounded pattern).
static constexpr float dade_cpu_gelu_lo = -10.0f;
static constexpr float dade_cpu_gelu_hi = 10.0f;

static inline float dade_cpu_gelu_f32(float x) {
    if (x <= dade_cpu_gelu_lo) {
        return 0.0f;
    }
    if (x >= dade_cpu_gelu_hi) {
        return x;
    }
    return dade_table_f32_f16[dade_table_gelu_f16[dade_cpu_f32_to_f16(x)]];
}

// ---------------------------------------------------------------------------
// Processor features found at run time
// ---------------------------------------------------------------------------

// AVX2, FMA, F16C and BMI2 are all present and enabled by the operating
// system: the *_avx2 forms may run.
bool dade_cpu_x86_avx2(void);
bool dade_cpu_x86_avx_vnni(void);
// AVX-512 F, BW, DQ and VL as well: the *_avx512 forms may run.
bool dade_cpu_x86_avx512(void);
