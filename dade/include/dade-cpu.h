// Public interface of the CPU executor of the dade tensor library: the
// thread pool, graph planning and computation, scalar tensor access, row
// conversions and the processor feature flags.
#pragma once

#include "dade.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Thread pool
// ---------------------------------------------------------------------------

struct dade_threadpool;
typedef struct dade_threadpool * dade_threadpool_t;

// Workers 1 .. n_threads-1 are started here and live until the pool is
// freed; the thread that computes a graph always takes part as worker 0.
// When the system starts no more threads, the pool keeps those it started
// (a warning says how many) and computes with them.
DADE_API struct dade_threadpool * dade_threadpool_new(struct dade_threadpool_params * params);
// Stops and joins the workers; null is ignored. Must not be called while a
// graph is computing on the pool.
DADE_API void dade_threadpool_free(struct dade_threadpool * threadpool);
// Idle workers sleep while the pool is paused; starting a graph resumes it.
DADE_API void dade_threadpool_pause(struct dade_threadpool * threadpool);
DADE_API void dade_threadpool_resume(struct dade_threadpool * threadpool);
// Wakes the pool's sleeping workers ahead of a graph its caller is about to
// start (a request arrived, its graph is still being built), so that the
// graph finds them running instead of paying their wake-up: they spin for a
// graph as they do right after one, at most about a millisecond, then sleep
// again. A pool whose workers never spin (poll level 0, more threads than
// processors), a paused one and null are left as they are; a pool that is
// computing takes the wake-up once its graph ends. Results do not change.
DADE_API void dade_threadpool_wake_ahead(struct dade_threadpool * threadpool);
// dade_threadpool_wake_ahead for every pool of the process that computed a
// graph of several threads within the last second: for a caller that knows
// work is coming but does not hold the pool that will run it. Pools idle
// longer (one a backend no longer uses) are left asleep, so that their
// workers take no processor from the pool that computes.
DADE_API void dade_threadpool_wake_ahead_all(void);

// Processors the calling thread may run on: its affinity mask, bounded by
// the CPU quota of the process's control group; at least 1. The count of
// threads worth starting, where the machine's processor count would start
// more than a narrowed mask or a quota lets run.
DADE_API int dade_cpu_usable_count(void);

// ---------------------------------------------------------------------------
// Graph planning and computation
// ---------------------------------------------------------------------------

// Polled between nodes; returning true stops the graph.
typedef bool (*dade_abort_callback)(void * data);

struct dade_cplan {
    size_t    work_size; // bytes of work buffer the graph needs
    uint8_t * work_data; // provided by the caller; may be null only when work_size is 0

    int                      n_threads;
    struct dade_threadpool * threadpool; // null: a pool is made for one compute

    dade_abort_callback abort_callback;
    void *              abort_callback_data;

    bool use_ref; // only the plain kernels: no fusion, no fast routes
};

// n_threads <= 0 means the pool's thread count, or 4 without a pool.
DADE_API struct dade_cplan dade_graph_plan(const struct dade_cgraph * cgraph, int n_threads,
                                           struct dade_threadpool * threadpool);
// DADE_STATUS_SUCCESS, DADE_STATUS_ABORTED when the abort callback stopped
// the graph, or DADE_STATUS_FAILED (nothing computed) when a node to be
// computed has no CPU kernel in this build.
DADE_API enum dade_status dade_graph_compute(struct dade_cgraph * cgraph, struct dade_cplan * cplan);
// Plans without a pool and takes the work buffer from ctx.
DADE_API enum dade_status dade_graph_compute_with_ctx(struct dade_context * ctx, struct dade_cgraph * cgraph,
                                                      int n_threads);

// Fills the conversion tables every CPU kernel reads; any number of calls,
// from any thread.
DADE_API void dade_cpu_init(void);

// ---------------------------------------------------------------------------
// Scalar tensor access (I8, I16, I32, F16, BF16 and F32 tensors)
// ---------------------------------------------------------------------------
//
// Float to integer conversions truncate towards zero and are total: NaN
// gives 0 and values beyond the 32-bit range saturate to INT32_MIN or
// INT32_MAX before the low 8 or 16 bits are kept for I8 and I16.

DADE_API struct dade_tensor * dade_new_i32(struct dade_context * ctx, int32_t value);
DADE_API struct dade_tensor * dade_new_f32(struct dade_context * ctx, float value);

DADE_API struct dade_tensor * dade_set_i32(struct dade_tensor * tensor, int32_t value);
DADE_API struct dade_tensor * dade_set_f32(struct dade_tensor * tensor, float value);

DADE_API int32_t dade_get_i32_1d(const struct dade_tensor * tensor, int i);
DADE_API void    dade_set_i32_1d(const struct dade_tensor * tensor, int i, int32_t value);
DADE_API int32_t dade_get_i32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3);
DADE_API void    dade_set_i32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);

DADE_API float dade_get_f32_1d(const struct dade_tensor * tensor, int i);
DADE_API void  dade_set_f32_1d(const struct dade_tensor * tensor, int i, float value);
DADE_API float dade_get_f32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3);
DADE_API void  dade_set_f32_nd(const struct dade_tensor * tensor, int i0, int i1, int i2, int i3, float value);

// ---------------------------------------------------------------------------
// Row conversions
// ---------------------------------------------------------------------------

DADE_API void dade_cpu_fp16_to_fp32(const dade_fp16_t * x, float * y, int64_t n);
DADE_API void dade_cpu_bf16_to_fp32(const dade_bf16_t * x, float * y, int64_t n);
DADE_API void dade_cpu_fp32_to_fp32(const float * x, float * y, int64_t n);
DADE_API void dade_cpu_fp32_to_fp16(const float * x, dade_fp16_t * y, int64_t n);
DADE_API void dade_cpu_fp32_to_bf16(const float * x, dade_bf16_t * y, int64_t n);
DADE_API void dade_cpu_fp32_to_i32(const float * x, int32_t * y, int64_t n);

// The sum of a row of n floats, added in the order of the CPU backend's
// norms and row sums (a fused node that gives their bits adds with it).
DADE_API float dade_cpu_sum_f32(const float * x, int64_t n);

// The dot product of two rows of n floats, added in the order of the CPU
// backend's f32 products (a fused node that gives a product's bits
// multiplies with it).
DADE_API float dade_cpu_dot_f32(const float * x, const float * y, int64_t n);

// y[i] = fma(x[i], s, y[i]) for a row of n floats, in eight lanes where the
// processor has them and the same bits in the portable form. The f32
// products add a row shorter than their 32-value blocks by such steps from
// +0, so a fused node that sums a few terms per value with a product's bits
// may add them a row at a time.
DADE_API void dade_cpu_axpy_f32(const float * x, float s, float * y, int64_t n);

// The factor the CPU backend's RMS norm multiplies an f32 row of n values
// by: 1 / sqrt(mean of the squares + eps), the mean as the norm forms it (a
// fused node that gives the norm's bits multiplies each value by it).
DADE_API float dade_cpu_rms_scale_f32(const float * x, int64_t n, float eps);

// y = the soft max of the row x of n floats times scale, as the CPU
// backend's SOFT_MAX operator computes a row without mask, bias or sinks
// (y may be x).
DADE_API void dade_cpu_soft_max_f32(const float * x, float * y, int64_t n, float scale);

// y[i] = exp(x[i]), tanh(x[i]) and 1 / (1 + exp(-x[i])) for a row of n
// floats (y may be x), within about one unit in the last place (sigmoid
// within two and a half) over the whole float range, in eight lanes where
// the processor has them and the same bits in the portable form. The
// backend's EXP, TANH and SIGMOID operators keep the C library's functions,
// so a fused node that calls these agrees with those operators to rounding,
// not to the bit.
DADE_API void dade_cpu_exp_f32(const float * x, float * y, int64_t n);
DADE_API void dade_cpu_tanh_f32(const float * x, float * y, int64_t n);
DADE_API void dade_cpu_sigmoid_f32(const float * x, float * y, int64_t n);

// ---------------------------------------------------------------------------
// Processor features
// ---------------------------------------------------------------------------
//
// 1 when the kernels of this build use the feature on this processor: the
// vector forms are compiled into the library and chosen at run time, so a
// flag is 1 only when this build carries code for the feature and the
// processor (and operating system) supports it.

DADE_API int dade_cpu_has_sse3(void);
DADE_API int dade_cpu_has_ssse3(void);
DADE_API int dade_cpu_has_avx(void);
DADE_API int dade_cpu_has_avx_vnni(void);
DADE_API int dade_cpu_has_avx2(void);
DADE_API int dade_cpu_has_bmi2(void);
DADE_API int dade_cpu_has_f16c(void);
DADE_API int dade_cpu_has_fma(void);
DADE_API int dade_cpu_has_avx512(void);
DADE_API int dade_cpu_has_avx512_vbmi(void);
DADE_API int dade_cpu_has_avx512_vnni(void);
DADE_API int dade_cpu_has_avx512_bf16(void);
DADE_API int dade_cpu_has_amx_int8(void);
DADE_API int dade_cpu_has_neon(void);
DADE_API int dade_cpu_has_arm_fma(void);
DADE_API int dade_cpu_has_fp16_va(void);
DADE_API int dade_cpu_has_dotprod(void);
DADE_API int dade_cpu_has_matmul_int8(void);
DADE_API int dade_cpu_has_sve(void);
DADE_API int dade_cpu_get_sve_cnt(void);
DADE_API int dade_cpu_has_sme(void);
DADE_API int dade_cpu_has_sme2(void);
DADE_API int dade_cpu_has_riscv_v(void);
DADE_API int dade_cpu_get_rvv_vlen(void);
DADE_API int dade_cpu_has_vsx(void);
DADE_API int dade_cpu_has_vxe(void);
DADE_API int dade_cpu_has_wasm_simd(void);
DADE_API int dade_cpu_has_blockmm(void);

// With true, every kernel of this build that has a form wider than AVX2
// (AVX-512, AVX-512 VNNI, AVX-VNNI, AMX) takes its AVX2 form, chosen as on
// a processor with AVX2, FMA and F16C alone, so that benchmarks and tests
// can hold the two forms against each other on one machine (they store the
// same bits); false gives every kernel its best form again. Set only while
// no graph runs.
DADE_API void dade_cpu_limit_to_avx2(bool on);

// One {name, value} entry per feature this build uses here, in a fixed
// order, ended by an entry whose name is null. Built once.
struct dade_cpu_feature {
    const char * name;
    const char * value;
};
DADE_API const struct dade_cpu_feature * dade_cpu_get_features(void);

// The processor's brand string (cpuid), or "CPU" when it has none.
DADE_API const char * dade_cpu_get_description(void);
// Physical memory (total) and the memory the system reports as available
// for new allocations without swapping (free, MemAvailable), in bytes.
DADE_API void dade_cpu_get_memory(size_t * free, size_t * total);

// NUMA placement is not done by this build.
DADE_API void dade_numa_init(void);
DADE_API bool dade_is_numa(void);

#ifdef __cplusplus
}
#endif

// ===========================================================================
// CPU backend, device and registration
// ===========================================================================
//
// The CPU executor above wrapped as a backend of the backend layer: one
// device "CPU" under the registration "CPU". Each backend object has its own
// thread count, optional thread pool (owned by the caller), work buffer
// (reused across graphs, only ever grown), abort callback and
// reference-kernel switch.

#include "dade-backend-reg.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new CPU backend computing with 4 threads.
DADE_API dade_backend_t dade_backend_cpu_init(void);
// Whether backend is a CPU backend (null gives false).
DADE_API bool           dade_backend_is_cpu(dade_backend_t backend);

// The setters end the process when backend_cpu is not a CPU backend.
// A thread count outside 1 .. DADE_MAX_N_THREADS is refused with an error
// log and the count in use is kept.
DADE_API void dade_backend_cpu_set_n_threads(dade_backend_t backend_cpu, int n_threads);
// Pauses the pool set before, if any and different.
DADE_API void dade_backend_cpu_set_threadpool(dade_backend_t backend_cpu, dade_threadpool_t threadpool);
DADE_API void dade_backend_cpu_set_abort_callback(dade_backend_t backend_cpu, dade_abort_callback abort_callback,
                                                  void * abort_callback_data);
DADE_API void dade_backend_cpu_set_use_ref(dade_backend_t backend_cpu, bool use_ref);

// The process-wide "CPU" registration object (one device).
DADE_API dade_backend_reg_t dade_backend_cpu_reg(void);

// The "CPU_REPACK" buffer type: quantised weights placed there are re-laid on
// upload for the CPU's interleaved matrix-product kernels (one process-wide
// record, never null).
DADE_API dade_backend_buffer_type_t dade_backend_cpu_repack_buffer_type(void);

#ifdef __cplusplus
}
#endif
