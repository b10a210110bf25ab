// The CPU backend: the graph executor wrapped in the backend, device and
// registration objects of the backend layer, so that the registry and the
// scheduler treat the processor like any other device.

#include "dade-cpu-backend-impl.h"
#include "dade-cpu-impl.h"
#include "dade-cpu-traits.h"
#include "kernels.h"
#include "ops.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

// The operator parameter slot of MUL_MAT that holds its hint.
static const int DADE_MUL_MAT_SLOT_HINT = 1;

// Every work buffer starts on a cache line.
static const size_t DADE_CPU_WORK_ALIGNMENT = 64;

static dade_guid_t dade_backend_cpu_guid(void) {
    static dade_guid guid = { 0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                              0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89 };
    return &guid;
}

static uint8_t * dade_cpu_work_alloc(size_t size) {
    void * p = NULL;
    if (posix_memalign(&p, DADE_CPU_WORK_ALIGNMENT, size) != 0) {
        return NULL;
    }
    return (uint8_t *) p;
}

// Forks seen by this process. A child made by fork has none of its parent's
// pool threads, so a pool made before the fork would wait for them for ever.
static std::atomic<unsigned> g_dade_cpu_forks{0};

static void dade_backend_cpu_note_fork(void) {
    g_dade_cpu_forks.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Extra buffer types
// ---------------------------------------------------------------------------

std::vector<dade_backend_buffer_type_t> & dade_backend_cpu_get_extra_buffer_types() {
    static std::vector<dade_backend_buffer_type_t> bufts = [] {
        std::vector<dade_backend_buffer_type_t> list;
#ifdef DADE_USE_CPU_REPACK
        if (dade_backend_buffer_type_t buft = dade_backend_cpu_repack_buffer_type()) {
            list.push_back(buft);
        }
#endif
        return list;
    }();
    return bufts;
}

static dade_backend_buffer_type_t * dade_backend_cpu_device_get_extra_buffers_type(dade_backend_dev_t device) {
    static std::vector<dade_backend_buffer_type_t> terminated = [] {
        std::vector<dade_backend_buffer_type_t> list = dade_backend_cpu_get_extra_buffer_types();
        list.push_back(NULL);
        return list;
    }();
    DADE_UNUSED(device);
    return terminated.data();
}

static bool dade_backend_cpu_is_extra_buffer_type(dade_backend_buffer_type_t buft) {
    for (dade_backend_buffer_type_t extra : dade_backend_cpu_get_extra_buffer_types()) {
        if (extra != NULL && extra == buft) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Backend
// ---------------------------------------------------------------------------

static struct dade_backend_cpu_context * dade_backend_cpu_ctx(dade_backend_t backend) {
    return (struct dade_backend_cpu_context *) backend->context;
}

static const char * dade_backend_cpu_get_name(dade_backend_t backend) {
    DADE_UNUSED(backend);
    return "CPU";
}

static void dade_backend_cpu_free(dade_backend_t backend) {
    struct dade_backend_cpu_context * ctx = dade_backend_cpu_ctx(backend);
    if (ctx->own_pool != NULL && ctx->own_pool_fork == g_dade_cpu_forks.load(std::memory_order_relaxed)) {
        dade_threadpool_free(ctx->own_pool);
    }
    free(ctx->work_data);
    delete ctx;
    delete backend;
}

// The backend's own pool with n_threads threads: the one it has, or a new
// one when it has none, one of another size, or one made before a fork.
static struct dade_threadpool * dade_backend_cpu_own_pool(struct dade_backend_cpu_context * ctx, int n_threads) {
    static const int fork_watch = pthread_atfork(NULL, NULL, dade_backend_cpu_note_fork);
    DADE_UNUSED(fork_watch);
    const unsigned forks = g_dade_cpu_forks.load(std::memory_order_relaxed);
    if (ctx->own_pool != NULL && ctx->own_pool_fork != forks) {
        // its threads live only in the parent: the record is left alone,
        // since freeing it would wait for them
        ctx->own_pool = NULL;
    }
    // a pool that started fewer threads than asked is kept: a new one would
    // meet the same limit at every graph
    if (ctx->own_pool != NULL && ctx->own_pool->threads_asked != n_threads) {
        dade_threadpool_free(ctx->own_pool);
        ctx->own_pool = NULL;
    }
    if (ctx->own_pool == NULL) {
        struct dade_threadpool_params params = dade_threadpool_params_default(n_threads);
        ctx->own_pool      = dade_threadpool_new(&params);
        ctx->own_pool_fork = forks;
    }
    return ctx->own_pool;
}

// A plan keeps the settings of its backend as they were at creation.
struct dade_backend_plan_cpu {
    struct dade_cplan  cplan;
    struct dade_cgraph cgraph; // shallow copy: the node and leaf arrays stay the caller's
};

static dade_backend_graph_plan_t dade_backend_cpu_graph_plan_create(dade_backend_t backend,
                                                                    const struct dade_cgraph * cgraph) {
    struct dade_backend_cpu_context * ctx = dade_backend_cpu_ctx(backend);

    struct dade_backend_plan_cpu * plan = new (std::nothrow) dade_backend_plan_cpu;
    if (plan == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate the plan\n", __func__);
        return NULL;
    }
    plan->cplan  = dade_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    plan->cgraph = *cgraph;

    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = dade_cpu_work_alloc(plan->cplan.work_size);
        if (plan->cplan.work_data == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate %zu bytes of work buffer\n", __func__, plan->cplan.work_size);
            delete plan;
            return NULL;
        }
    }

    plan->cplan.abort_callback      = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    plan->cplan.use_ref             = ctx->use_ref;

    return plan;
}

static void dade_backend_cpu_graph_plan_free(dade_backend_t backend, dade_backend_graph_plan_t plan) {
    struct dade_backend_plan_cpu * cpu_plan = (struct dade_backend_plan_cpu *) plan;
    if (cpu_plan != NULL) {
        free(cpu_plan->cplan.work_data);
        delete cpu_plan;
    }
    DADE_UNUSED(backend);
}

static enum dade_status dade_backend_cpu_graph_plan_compute(dade_backend_t backend, dade_backend_graph_plan_t plan) {
    struct dade_backend_plan_cpu * cpu_plan = (struct dade_backend_plan_cpu *) plan;
    if (cpu_plan == NULL) {
        // the plan could not be created
        return DADE_STATUS_FAILED;
    }
    struct dade_cplan cplan = cpu_plan->cplan;
    if (cplan.threadpool == NULL) {
        // The backend's own pool serves when it has the plan's threads; a
        // plan made for more threads than the backend now has runs on a pool
        // of its own, so that it still computes with the threads it was made
        // for.
        struct dade_backend_cpu_context * ctx = dade_backend_cpu_ctx(backend);
        if (cplan.n_threads <= ctx->n_threads) {
            cplan.threadpool = dade_backend_cpu_own_pool(ctx, ctx->n_threads);
        }
    }
    return dade_graph_compute(&cpu_plan->cgraph, &cplan);
}

// Grows the context's work buffer to the plan's size and gives the plan
// that buffer and the context's compute settings.
static enum dade_status dade_backend_cpu_fill_plan(struct dade_backend_cpu_context * ctx, struct dade_cplan * cplan) {
    if (ctx->work_size < cplan->work_size) {
        // the buffer only grows, so steady-state computes allocate nothing;
        // the old buffer is kept when the larger one cannot be had
        uint8_t * data = dade_cpu_work_alloc(cplan->work_size);
        if (data == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate %zu bytes of work buffer\n", __func__, cplan->work_size);
            return DADE_STATUS_ALLOC_FAILED;
        }
        free(ctx->work_data);
        ctx->work_data = data;
        ctx->work_size = cplan->work_size;
    }
    cplan->work_data = ctx->work_data;

    cplan->abort_callback      = ctx->abort_callback;
    cplan->abort_callback_data = ctx->abort_callback_data;
    cplan->use_ref             = ctx->use_ref;
    return DADE_STATUS_SUCCESS;
}

static enum dade_status dade_backend_cpu_graph_compute(dade_backend_t backend, struct dade_cgraph * cgraph) {
    struct dade_backend_cpu_context * ctx = dade_backend_cpu_ctx(backend);

    struct dade_threadpool * pool = ctx->threadpool ? ctx->threadpool : dade_backend_cpu_own_pool(ctx, ctx->n_threads);
    const bool               abort = ctx->abort_callback != NULL;
    // planned for the threads the pool has, which may be fewer than asked
    // for: the work buffer holds no room for threads that never run
    const int                n_threads = std::min(ctx->n_threads, pool->thread_count);
    struct dade_cplan        cplan;
    // A graph computed again as it stands keeps the plan its pool holds. A
    // large one is checked by the compute's threads together; when that
    // check finds the graph changed, nothing was computed and it is planned.
    bool checked = false;
    if (dade_cpu_kept_plan_to_check(pool, cgraph, n_threads, ctx->use_ref, abort, &cplan)) {
        enum dade_status status = dade_backend_cpu_fill_plan(ctx, &cplan);
        if (status != DADE_STATUS_SUCCESS) {
            return status;
        }
        bool stale = false;
        status     = dade_cpu_graph_compute_checking(cgraph, &cplan, n_threads, &stale);
        if (!stale) {
            return status;
        }
        checked = true;
    }
    const bool kept = !checked && dade_cpu_kept_plan(pool, cgraph, n_threads, ctx->use_ref, abort, &cplan);
    if (!kept) {
        cplan = dade_graph_plan(cgraph, n_threads, pool);
    }
    const enum dade_status status = dade_backend_cpu_fill_plan(ctx, &cplan);
    if (status != DADE_STATUS_SUCCESS) {
        return status;
    }
    return dade_cpu_graph_compute_planned(cgraph, &cplan, n_threads, kept);
}

static const struct dade_backend_i dade_backend_cpu_i = {
    /* .get_name            = */ dade_backend_cpu_get_name,
    /* .free                = */ dade_backend_cpu_free,
    /* .set_tensor_async    = */ NULL,
    /* .get_tensor_async    = */ NULL,
    /* .set_tensor_2d_async = */ NULL,
    /* .get_tensor_2d_async = */ NULL,
    /* .cpy_tensor_async    = */ NULL,
    /* .synchronize         = */ NULL,
    /* .graph_plan_create   = */ dade_backend_cpu_graph_plan_create,
    /* .graph_plan_free     = */ dade_backend_cpu_graph_plan_free,
    /* .graph_plan_update   = */ NULL,
    /* .graph_plan_compute  = */ dade_backend_cpu_graph_plan_compute,
    /* .graph_compute       = */ dade_backend_cpu_graph_compute,
    /* .event_record        = */ NULL,
    /* .event_wait          = */ NULL,
    /* .graph_optimize      = */ NULL,
};

dade_backend_t dade_backend_cpu_init(void) {
    // the conversion tables are filled once; repeating the call is harmless
    dade_cpu_init();

    struct dade_backend_cpu_context * ctx = new (std::nothrow) dade_backend_cpu_context;
    if (ctx == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate context\n", __func__);
        return NULL;
    }
    ctx->n_threads           = 4;
    ctx->threadpool          = NULL;
    ctx->own_pool            = NULL;
    ctx->own_pool_fork       = 0;
    ctx->work_data           = NULL;
    ctx->work_size           = 0;
    ctx->abort_callback      = NULL;
    ctx->abort_callback_data = NULL;
    ctx->use_ref             = false;

    dade_backend_t backend = new (std::nothrow) dade_backend{
        /* .guid    = */ dade_backend_cpu_guid(),
        /* .iface   = */ dade_backend_cpu_i,
        /* .device  = */ dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0),
        /* .context = */ ctx,
    };
    if (backend == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate backend\n", __func__);
        delete ctx;
        return NULL;
    }
    return backend;
}

bool dade_backend_is_cpu(dade_backend_t backend) {
    // a backend record without an identifier is not ours either
    return backend != NULL && backend->guid != NULL && dade_guid_matches(backend->guid, dade_backend_cpu_guid());
}

void dade_backend_cpu_set_n_threads(dade_backend_t backend_cpu, int n_threads) {
    DADE_ASSERT(dade_backend_is_cpu(backend_cpu));
    struct dade_backend_cpu_context * ctx = dade_backend_cpu_ctx(backend_cpu);
    // the count usually comes from user settings: a zero, negative or huge
    // value would otherwise reach the executor and the thread pool
    if (n_threads < 1 || n_threads > DADE_MAX_N_THREADS) {
        DADE_LOG_ERROR("%s: thread count %d is outside 1 .. %d, keeping %d\n", __func__, n_threads,
                       DADE_MAX_N_THREADS, ctx->n_threads);
        return;
    }
    ctx->n_threads = n_threads;
}

void dade_backend_cpu_set_threadpool(dade_backend_t backend_cpu, dade_threadpool_t threadpool) {
    DADE_ASSERT(dade_backend_is_cpu(backend_cpu));
    struct dade_backend_cpu_context * ctx = dade_backend_cpu_ctx(backend_cpu);
    if (ctx->threadpool != NULL && ctx->threadpool != threadpool) {
        // the old pool's workers need not spin for graphs that will not come
        dade_threadpool_pause(ctx->threadpool);
    }
    ctx->threadpool = threadpool;
}

void dade_backend_cpu_set_abort_callback(dade_backend_t backend_cpu, dade_abort_callback abort_callback,
                                         void * abort_callback_data) {
    DADE_ASSERT(dade_backend_is_cpu(backend_cpu));
    struct dade_backend_cpu_context * ctx = dade_backend_cpu_ctx(backend_cpu);
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void dade_backend_cpu_set_use_ref(dade_backend_t backend_cpu, bool use_ref) {
    DADE_ASSERT(dade_backend_is_cpu(backend_cpu));
    dade_backend_cpu_ctx(backend_cpu)->use_ref = use_ref;
}

// ---------------------------------------------------------------------------
// Device
// ---------------------------------------------------------------------------

struct dade_backend_cpu_device_context {
    const char * description;
};

static const char * dade_backend_cpu_device_get_name(dade_backend_dev_t dev) {
    DADE_UNUSED(dev);
    return "CPU";
}

static const char * dade_backend_cpu_device_get_description(dade_backend_dev_t dev) {
    return ((struct dade_backend_cpu_device_context *) dev->context)->description;
}

// Free and total are both the physical memory: the processor shares it with
// everything else, and no part of it is set aside for the device.
static void dade_backend_cpu_device_get_memory(dade_backend_dev_t dev, size_t * free, size_t * total) {
    // free is what the system can still hand out (MemAvailable), not the
    // physical total: memory budgets are planned from it
    dade_cpu_get_memory(free, total);
    DADE_UNUSED(dev);
}

static enum dade_backend_dev_type dade_backend_cpu_device_get_type(dade_backend_dev_t dev) {
    DADE_UNUSED(dev);
    return DADE_BACKEND_DEVICE_TYPE_CPU;
}

static void dade_backend_cpu_device_get_props(dade_backend_dev_t dev, struct dade_backend_dev_props * props) {
    props->name        = dade_backend_cpu_device_get_name(dev);
    props->description = dade_backend_cpu_device_get_description(dev);
    props->type        = dade_backend_cpu_device_get_type(dev);
    dade_backend_cpu_device_get_memory(dev, &props->memory_free, &props->memory_total);
    props->caps.async                = false;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events               = false;
    props->caps.mapped_weights       = true;
}

static dade_backend_t dade_backend_cpu_device_init_backend(dade_backend_dev_t dev, const char * params) {
    DADE_UNUSED(dev);
    DADE_UNUSED(params);
    return dade_backend_cpu_init();
}

static dade_backend_buffer_type_t dade_backend_cpu_device_get_buffer_type(dade_backend_dev_t dev) {
    DADE_UNUSED(dev);
    return dade_backend_cpu_buffer_type();
}

static dade_backend_buffer_t dade_backend_cpu_device_buffer_from_host_ptr(dade_backend_dev_t dev, void * ptr,
                                                                          size_t size, size_t max_tensor_size) {
    DADE_UNUSED(dev);
    DADE_UNUSED(max_tensor_size);
    return dade_backend_cpu_buffer_from_ptr(ptr, size);
}

static bool dade_backend_cpu_device_supports_mul_mat(const struct dade_tensor * op) {
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];

    if (op->op_params[DADE_MUL_MAT_SLOT_HINT] == DADE_MUL_MAT_HINT_HADAMARD && src0->type == DADE_TYPE_F32 &&
        op->type == DADE_TYPE_F32) {
        return src1->type == DADE_TYPE_F32 || src1->type == DADE_TYPE_F16;
    }

    const enum dade_type vec_dot_type = dade_get_type_traits_cpu(src0->type)->vec_dot_type;
    if (src1->type == DADE_TYPE_F32 || src1->type == vec_dot_type) {
        return true;
    }
    // other 16-bit input is widened to the f32 operand (f16 only where the
    // build widens it)
    return vec_dot_type == DADE_TYPE_F32 &&
           (src1->type == DADE_TYPE_BF16 || (DADE_HAS_MUL_MAT_WIDENED_F16_INPUT && src1->type == DADE_TYPE_F16));
}

// The row gather widens each row to f32 (integer tables stay integer); a
// table type it cannot widen would stop the kernel, so it is declined here.
static bool dade_backend_cpu_device_supports_get_rows(const struct dade_tensor * op) {
    switch (op->src[0]->type) {
        case DADE_TYPE_F32:
        case DADE_TYPE_I32:
        case DADE_TYPE_F16:
        case DADE_TYPE_BF16:
            return true;
        case DADE_TYPE_Q8_K:
        case DADE_TYPE_I8:
        case DADE_TYPE_I16:
        case DADE_TYPE_I64:
        case DADE_TYPE_F64:
            return false;
        default:
            return dade_ops_to_float(op->src[0]->type) != NULL;
    }
}

static bool dade_backend_cpu_device_supports_op(dade_backend_dev_t dev, const struct dade_tensor * op) {
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];

    bool own_answer = false;
    if (dade_cpu_kernel_table.supports_op && dade_cpu_kernel_table.supports_op(op, &own_answer)) {
        return own_answer;
    }

    if (dade_op_is_empty(op->op)) {
        return true;
    }

    // a source in an extra buffer type lets that type decide
    for (int i = 0; i < 4; i++) {
        const struct dade_tensor * src = op->src[i];
        if (src != NULL && src->buffer != NULL && dade_backend_cpu_is_extra_buffer_type(src->buffer->buft)) {
            auto * extra = (dade::cpu::extra_buffer_type *) src->buffer->buft->context;
            return extra != NULL && extra->supports_op(dev, op);
        }
    }

    switch (op->op) {
#if DADE_HAS_OP_MUL_MAT_PACK4
        case DADE_OP_MUL_MAT_PACK4:
#endif
        case DADE_OP_MUL_MAT:
            return dade_backend_cpu_device_supports_mul_mat(op);
        case DADE_OP_GET_ROWS:
            return dade_backend_cpu_device_supports_get_rows(op);
#if DADE_HAS_OP_ADD1
        case DADE_OP_ADD1:
            // a type pair the kernel does not serve would stop it
            return dade_ops_add1_takes(op);
#endif
        case DADE_OP_GET_ROWS_BACK:
            return src0->type == DADE_TYPE_F32 || src0->type == DADE_TYPE_F16;
        case DADE_OP_IM2COL_BACK:
            return src0->type == DADE_TYPE_F32 && (src1->type == DADE_TYPE_F32 || src1->type == DADE_TYPE_F16);
        case DADE_OP_OUT_PROD:
            return op->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32 &&
                   (src0->type == DADE_TYPE_F32 ||
                    ((src0->type == DADE_TYPE_F16 || dade_is_quantized(src0->type)) && src0->ne[2] == src1->ne[2] &&
                     src0->ne[3] == src1->ne[3]));
        case DADE_OP_CPY:
        case DADE_OP_SET_ROWS:
            // types without a conversion from f32
            switch (op->type) {
                case DADE_TYPE_IQ2_XXS:
                case DADE_TYPE_IQ2_XS:
                case DADE_TYPE_IQ3_XXS:
                case DADE_TYPE_IQ1_S:
                case DADE_TYPE_IQ3_S:
                case DADE_TYPE_IQ2_S:
                case DADE_TYPE_IQ1_M:
                    return false;
                default:
                    return true;
            }
        case DADE_OP_SOFT_MAX_BACK: {
            const float max_bias = dade_get_op_params_f32(op, 1);
            return src0->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32 && max_bias == 0.0f;
        }
        case DADE_OP_CONV_2D:
            return dade_is_contiguous(src0);
        case DADE_OP_SSM_SCAN:
            // several state snapshots need the per-head scalar decay
            return op->op_params[0] == 1 || (op->src[3] != NULL && op->src[3]->ne[0] == 1);
        default:
            return true;
    }
}

static bool dade_backend_cpu_device_supports_buft(dade_backend_dev_t dev, dade_backend_buffer_type_t buft) {
    DADE_UNUSED(dev);
    return dade_backend_buft_is_host(buft) || dade_backend_cpu_is_extra_buffer_type(buft);
}

static const struct dade_backend_device_i dade_backend_cpu_device_i = {
    /* .get_name             = */ dade_backend_cpu_device_get_name,
    /* .get_description      = */ dade_backend_cpu_device_get_description,
    /* .get_memory           = */ dade_backend_cpu_device_get_memory,
    /* .get_type             = */ dade_backend_cpu_device_get_type,
    /* .get_props            = */ dade_backend_cpu_device_get_props,
    /* .init_backend         = */ dade_backend_cpu_device_init_backend,
    /* .get_buffer_type      = */ dade_backend_cpu_device_get_buffer_type,
    /* .get_host_buffer_type = */ NULL,
    /* .buffer_from_host_ptr = */ dade_backend_cpu_device_buffer_from_host_ptr,
    /* .supports_op          = */ dade_backend_cpu_device_supports_op,
    /* .supports_buft        = */ dade_backend_cpu_device_supports_buft,
    /* .offload_op           = */ NULL,
    /* .event_new            = */ NULL,
    /* .event_free           = */ NULL,
    /* .event_synchronize    = */ NULL,
};

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

static const char * dade_backend_cpu_reg_get_name(dade_backend_reg_t reg) {
    DADE_UNUSED(reg);
    return "CPU";
}

static size_t dade_backend_cpu_reg_get_device_count(dade_backend_reg_t reg) {
    DADE_UNUSED(reg);
    return 1;
}

static dade_backend_dev_t dade_backend_cpu_reg_get_device(dade_backend_reg_t reg, size_t index) {
    DADE_ASSERT(index == 0);
    DADE_UNUSED(reg);

    static struct dade_backend_cpu_device_context device_ctx = { dade_cpu_get_description() };
    static struct dade_backend_device device = {
        /* .iface   = */ dade_backend_cpu_device_i,
        /* .reg     = */ dade_backend_cpu_reg(),
        /* .context = */ &device_ctx,
    };
    return &device;
}

// The features of the executor, in the record type the backend layer hands
// out. Built once.
static struct dade_backend_feature * dade_backend_cpu_get_features(dade_backend_reg_t reg) {
    static std::vector<dade_backend_feature> features = [] {
        std::vector<dade_backend_feature> list;
        for (const struct dade_cpu_feature * f = dade_cpu_get_features(); f->name != NULL; ++f) {
            list.push_back({ f->name, f->value });
        }
        list.push_back({ NULL, NULL });
        return list;
    }();
    DADE_UNUSED(reg);
    return features.data();
}

static void * dade_backend_cpu_get_proc_address(dade_backend_reg_t reg, const char * name) {
    DADE_UNUSED(reg);
    struct entry {
        const char * name;
        void *       fn;
    };
    static const entry table[] = {
        { "dade_backend_set_n_threads",       (void *) dade_backend_cpu_set_n_threads },
        { "dade_backend_dev_get_extra_bufts", (void *) dade_backend_cpu_device_get_extra_buffers_type },
        { "dade_backend_get_features",        (void *) dade_backend_cpu_get_features },
        { "dade_backend_set_abort_callback",  (void *) dade_backend_cpu_set_abort_callback },
        { "dade_backend_cpu_numa_init",       (void *) dade_numa_init },
        { "dade_backend_cpu_is_numa",         (void *) dade_is_numa },
        { "dade_backend_cpu_set_use_ref",     (void *) dade_backend_cpu_set_use_ref },
        { "dade_threadpool_new",              (void *) dade_threadpool_new },
        { "dade_threadpool_free",             (void *) dade_threadpool_free },
        { "dade_backend_cpu_set_threadpool",  (void *) dade_backend_cpu_set_threadpool },
    };
    if (name == NULL) {
        return NULL;
    }
    for (const entry & e : table) {
        if (strcmp(name, e.name) == 0) {
            return e.fn;
        }
    }
    return NULL;
}

static const struct dade_backend_reg_i dade_backend_cpu_reg_i = {
    /* .get_name         = */ dade_backend_cpu_reg_get_name,
    /* .get_device_count = */ dade_backend_cpu_reg_get_device_count,
    /* .get_device       = */ dade_backend_cpu_reg_get_device,
    /* .get_proc_address = */ dade_backend_cpu_get_proc_address,
};

dade_backend_reg_t dade_backend_cpu_reg(void) {
    dade_cpu_init();

    static struct dade_backend_reg reg = {
        /* .api_version = */ DADE_BACKEND_API_VERSION,
        /* .iface       = */ dade_backend_cpu_reg_i,
        /* .context     = */ NULL,
    };
    return &reg;
}
