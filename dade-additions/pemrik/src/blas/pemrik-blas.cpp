// The BLAS matrix backend: MUL_MAT and OUT_PROD nodes computed by the
// system's cblas_sgemm, on the caller's thread, one node after another.
//
// Weights that are not f32 are first widened into the backend's work buffer
// (it only grows), plane by plane: the rows of a plane are shared between the
// calling thread and short-lived tasks, and every task of a plane is joined
// before the next plane starts, so at most n_threads threads convert at once.
// The library's sizes are 64-bit and the installed CBLAS takes 32-bit ones:
// every size goes through one shim that refuses what it cannot pass on.
//
// The CBLAS (the one the build found, by its absolute path) is opened when
// the first backend is made, not linked: a program that only lists the
// device, as the audio engine does, never loads it, and so never starts
// the threads OpenBLAS starts as it loads.

#include "dade-blas.h"

#include "dade-backend-impl.h"
#include "dade-impl.h"
#include "pemrik-blas-split.h"

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

struct dade_backend_blas_context {
    int                            n_threads = 4;
    std::unique_ptr<uint8_t[]>     work_data;
    size_t                         work_size = 0;
    std::vector<std::future<void>> tasks;
};

std::vector<pemrik_blas_rows> pemrik_blas_conversion_parts(int64_t columns, int64_t rows, int n_threads) {
    const int64_t min_rows = std::max<int64_t>(4096 / std::max<int64_t>(columns, 1), 1);
    const int64_t n        = std::max<int64_t>(std::min<int64_t>(n_threads, rows / min_rows), 1);
    std::vector<pemrik_blas_rows> parts;
    parts.reserve((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        parts.push_back({ i * rows / n, (i + 1) * rows / n });
    }
    return parts;
}

void pemrik_blas_widen_planes(dade_to_float_t to_float, const char * src, int64_t ne00, int64_t ne01, int64_t ne02,
                              int64_t ne03, size_t nb01, size_t nb02, size_t nb03, float * work, int n_threads,
                              std::vector<std::future<void>> & tasks) {
    const int64_t                       ne_plane = ne00 * ne01;
    const std::vector<pemrik_blas_rows> parts    = pemrik_blas_conversion_parts(ne00, ne01, n_threads);
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            const char * const x_plane = src + i02 * nb02 + i03 * nb03;
            float * const      w_plane = work + (i03 * ne02 + i02) * ne_plane;
            auto convert = [=](int64_t begin, int64_t end) {
                for (int64_t i01 = begin; i01 < end; i01++) {
                    to_float(x_plane + i01 * nb01, w_plane + i01 * ne00, ne00);
                }
            };
            for (size_t i = 1; i < parts.size(); i++) {
                if (parts[i].begin < parts[i].end) {
                    tasks.push_back(std::async(std::launch::async, convert, parts[i].begin, parts[i].end));
                }
            }
            convert(parts[0].begin, parts[0].end);
            // joined per plane: the next plane's tasks start only when these
            // are done (a task's exception is raised here, after the others
            // of the plane have finished)
            std::vector<std::future<void>> started = std::move(tasks);
            tasks.clear();
            for (std::future<void> & task : started) {
                task.get();
            }
        }
    }
}

// The standard CBLAS values of the layout and transpose arguments.
enum { PEMRIK_CBLAS_ROW_MAJOR = 101, PEMRIK_CBLAS_NO_TRANS = 111, PEMRIK_CBLAS_TRANS = 112 };

struct pemrik_cblas {
    void (*sgemm)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float * a, int lda,
                  const float * b, int ldb, float beta, float * c, int ldc) = nullptr;
    // OpenBLAS only: the count of its own threads
    void (*set_num_threads)(int n) = nullptr;
};

// Opened once per process; a library that cannot be opened, or has no
// cblas_sgemm, stops the program as the backend's other failures do.
static const pemrik_cblas & pemrik_cblas_library(void) {
    static const pemrik_cblas lib = [] {
        pemrik_cblas l;
        void *       handle = dlopen(PEMRIK_CBLAS_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == NULL) {
            const char * why = dlerror();
            DADE_ABORT("BLAS: cannot open %s: %s", PEMRIK_CBLAS_PATH, why != NULL ? why : "");
        }
        l.sgemm = (decltype(l.sgemm)) dlsym(handle, "cblas_sgemm");
        if (l.sgemm == NULL) {
            DADE_ABORT("BLAS: %s has no cblas_sgemm", PEMRIK_CBLAS_PATH);
        }
        l.set_num_threads = (decltype(l.set_num_threads)) dlsym(handle, "openblas_set_num_threads");
        return l;
    }();
    return lib;
}

// The installed CBLAS takes 32-bit sizes; a larger one cannot be passed on
// and would be cut to another matrix's size.
static int pemrik_blas_dim(int64_t n) {
    if (n < 0 || n > INT32_MAX) {
        DADE_ABORT("BLAS: dimension %lld exceeds the 32-bit BLAS interface", (long long) n);
    }
    return (int) n;
}

// Row-major single-precision C = alpha * op(A) * op(B) + beta * C.
static void pemrik_blas_sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                              const float * a, int64_t lda, const float * b, int64_t ldb, float beta, float * c,
                              int64_t ldc) {
    const int im = pemrik_blas_dim(m), in = pemrik_blas_dim(n), ik = pemrik_blas_dim(k);
    const int ilda = pemrik_blas_dim(lda), ildb = pemrik_blas_dim(ldb), ildc = pemrik_blas_dim(ldc);
    pemrik_cblas_library().sgemm(PEMRIK_CBLAS_ROW_MAJOR, trans_a ? PEMRIK_CBLAS_TRANS : PEMRIK_CBLAS_NO_TRANS,
                                 trans_b ? PEMRIK_CBLAS_TRANS : PEMRIK_CBLAS_NO_TRANS, im, in, ik, alpha, a, ilda, b,
                                 ildb, beta, c, ildc);
}

// The extents and byte strides of a node and its two sources, named as
// the checks below read them.
#define PEMRIK_BLAS_LOCALS(x, ne_, nb_)                                          \
    const int64_t ne_##0 = (x)->ne[0], ne_##1 = (x)->ne[1], ne_##2 = (x)->ne[2], \
                  ne_##3 = (x)->ne[3];                                           \
    const size_t nb_##0 = (x)->nb[0], nb_##1 = (x)->nb[1], nb_##2 = (x)->nb[2],  \
                 nb_##3 = (x)->nb[3];                                            \
    DADE_UNUSED(ne_##0); DADE_UNUSED(ne_##1); DADE_UNUSED(ne_##2); DADE_UNUSED(ne_##3); \
    DADE_UNUSED(nb_##0); DADE_UNUSED(nb_##1); DADE_UNUSED(nb_##2); DADE_UNUSED(nb_##3)

#define PEMRIK_BLAS_BINARY_LOCALS            \
    PEMRIK_BLAS_LOCALS(src0, ne0, nb0);      \
    PEMRIK_BLAS_LOCALS(src1, ne1, nb1);      \
    PEMRIK_BLAS_LOCALS(dst, ne, nb)

static void dade_backend_blas_mul_mat(struct dade_backend_blas_context * ctx, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    PEMRIK_BLAS_BINARY_LOCALS;

    const enum dade_type type = src0->type;

    DADE_ASSERT(ne0 == ne01);
    DADE_ASSERT(ne1 == ne11);
    DADE_ASSERT(ne2 == ne12);
    DADE_ASSERT(ne3 == ne13);

    DADE_ASSERT(nb00 == dade_type_size(type));
    DADE_ASSERT(nb10 == dade_type_size(src1->type));

    DADE_ASSERT(nb0 == sizeof(float));
    DADE_ASSERT(nb0 <= nb1);
    DADE_ASSERT(nb1 <= nb2);
    DADE_ASSERT(nb2 <= nb3);

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    const int64_t ne_plane = ne01 * ne00;
    const size_t  desired  = (size_t) (ne03 * ne02 * ne_plane) * sizeof(float);

    if (type != DADE_TYPE_F32) {
        if (ctx->work_size < desired) {
            ctx->work_data.reset(new uint8_t[desired]);
            ctx->work_size = desired;
        }
        float * const       wdata    = (float *) ctx->work_data.get();
        const dade_to_float_t to_float = dade_get_type_traits(type)->to_float;
        DADE_ASSERT(to_float != NULL);

        pemrik_blas_widen_planes(to_float, (const char *) src0->data, ne00, ne01, ne02, ne03, nb01, nb02, nb03, wdata,
                                 ctx->n_threads, ctx->tasks);
    }

    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            const int64_t i03 = i13 / r3;
            const int64_t i02 = i12 / r2;

            const float * x = type == DADE_TYPE_F32
                                  ? (const float *) ((const char *) src0->data + i02 * nb02 + i03 * nb03)
                                  : (const float *) ctx->work_data.get() + (i03 * ne02 + i02) * ne_plane;
            const float * y = (const float *) ((const char *) src1->data + i12 * nb12 + i13 * nb13);
            float *       d = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3);

            pemrik_blas_sgemm(false, true, ne1, ne01, ne10, 1.0f, y, ne10, x, ne00, 0.0f, d, ne01);
        }
    }
}

static void dade_backend_blas_out_prod(struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    PEMRIK_BLAS_BINARY_LOCALS;

    DADE_ASSERT(ne0 == ne00);
    DADE_ASSERT(ne1 == ne10);
    DADE_ASSERT(ne2 == ne02);
    DADE_ASSERT(ne02 == ne12);
    DADE_ASSERT(ne3 == ne13);
    DADE_ASSERT(ne03 == ne13);
    // both operands run over the same inner extent
    DADE_ASSERT(ne01 == ne11);

    DADE_ASSERT(nb00 == sizeof(float));
    DADE_ASSERT(nb0 == sizeof(float));

    const int64_t n = ne00;
    const int64_t k = ne01;
    const int64_t m = ne10;

    // src1 [m, k] holds k rows of m values; transposed, its data already is
    // the m rows of k values that the product reads
    const bool    transposed = dade_is_transposed(src1);
    const bool    trans_a    = !transposed;
    const int64_t lda        = transposed ? k : m;

    pemrik_blas_sgemm(trans_a, false, m, n, k, 1.0f, (const float *) src1->data, lda, (const float *) src0->data, n,
                      0.0f, (float *) dst->data, n);
}

// ---------------------------------------------------------------------------
// Backend
// ---------------------------------------------------------------------------

static const char * dade_backend_blas_get_name(dade_backend_t backend) {
    DADE_UNUSED(backend);
    return "BLAS";
}

static void dade_backend_blas_free(dade_backend_t backend) {
    delete (struct dade_backend_blas_context *) backend->context;
    delete backend;
}

static enum dade_status dade_backend_blas_graph_compute(dade_backend_t backend, struct dade_cgraph * cgraph) {
    struct dade_backend_blas_context * ctx = (struct dade_backend_blas_context *) backend->context;

    // the library's own threads follow the backend's count
    if (pemrik_cblas_library().set_num_threads != NULL) {
        pemrik_cblas_library().set_num_threads(std::max(ctx->n_threads, 1));
    }

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct dade_tensor * node = cgraph->nodes[i];
        if ((node->flags & DADE_TENSOR_FLAG_COMPUTE) == 0) {
            continue;
        }
        if (dade_op_is_empty(node->op)) {
            continue;
        }
        switch (node->op) {
            case DADE_OP_MUL_MAT:
                dade_backend_blas_mul_mat(ctx, node);
                break;
            case DADE_OP_OUT_PROD:
                dade_backend_blas_out_prod(node);
                break;
            default:
                DADE_ABORT("%s: unsupported op %s\n", __func__, dade_op_desc(node));
        }
    }
    return DADE_STATUS_SUCCESS;
}

static const struct dade_backend_i blas_backend_i = {
    /* .get_name            = */ dade_backend_blas_get_name,
    /* .free                = */ dade_backend_blas_free,
    /* .set_tensor_async    = */ NULL,
    /* .get_tensor_async    = */ NULL,
    /* .set_tensor_2d_async = */ NULL,
    /* .get_tensor_2d_async = */ NULL,
    /* .cpy_tensor_async    = */ NULL,
    /* .synchronize         = */ NULL,
    /* .graph_plan_create   = */ NULL,
    /* .graph_plan_free     = */ NULL,
    /* .graph_plan_update   = */ NULL,
    /* .graph_plan_compute  = */ NULL,
    /* .graph_compute       = */ dade_backend_blas_graph_compute,
    /* .event_record        = */ NULL,
    /* .event_wait          = */ NULL,
    /* .graph_optimize      = */ NULL,
};

dade_guid_t dade_backend_blas_guid(void) {
    static dade_guid guid = { 0x12, 0xa8, 0xae, 0xf4, 0xc0, 0x1e, 0x61, 0x97,
                              0x8f, 0xeb, 0x33, 0x04, 0xa1, 0x33, 0x51, 0x2d };
    return &guid;
}

dade_backend_t dade_backend_blas_init(void) {
    pemrik_cblas_library();
    struct dade_backend_blas_context * ctx = new dade_backend_blas_context;
    return new dade_backend{
        /* .guid    = */ dade_backend_blas_guid(),
        /* .iface   = */ blas_backend_i,
        /* .device  = */ dade_backend_reg_dev_get(dade_backend_blas_reg(), 0),
        /* .context = */ ctx,
    };
}

bool dade_backend_is_blas(dade_backend_t backend) {
    return backend != NULL && dade_guid_matches(backend->guid, dade_backend_blas_guid());
}

void dade_backend_blas_set_n_threads(dade_backend_t backend_blas, int n_threads) {
    DADE_ASSERT(dade_backend_is_blas(backend_blas));
    ((struct dade_backend_blas_context *) backend_blas->context)->n_threads = n_threads;
}

// ---------------------------------------------------------------------------
// Device
// ---------------------------------------------------------------------------

static const char * dade_backend_blas_device_get_name(dade_backend_dev_t dev) {
    DADE_UNUSED(dev);
    return "BLAS";
}

// The library behind the products, as the build found it (OpenBLAS on
// Debian, Accelerate on Apple's systems).
static const char * dade_backend_blas_device_get_description(dade_backend_dev_t dev) {
    DADE_UNUSED(dev);
    return PEMRIK_CBLAS_DESCRIPTION;
}

static void dade_backend_blas_device_get_memory(dade_backend_dev_t dev, size_t * free, size_t * total) {
    DADE_UNUSED(dev);
    *free  = 0;
    *total = 0;
}

static enum dade_backend_dev_type dade_backend_blas_device_get_type(dade_backend_dev_t dev) {
    DADE_UNUSED(dev);
    return DADE_BACKEND_DEVICE_TYPE_ACCEL;
}

static void dade_backend_blas_device_get_props(dade_backend_dev_t dev, struct dade_backend_dev_props * props) {
    props->name        = dade_backend_blas_device_get_name(dev);
    props->description = dade_backend_blas_device_get_description(dev);
    props->type        = dade_backend_blas_device_get_type(dev);
    props->device_id   = NULL;
    dade_backend_blas_device_get_memory(dev, &props->memory_free, &props->memory_total);
    props->caps.async                = false;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events               = false;
    props->caps.mapped_weights       = false;
}

static dade_backend_t dade_backend_blas_device_init_backend(dade_backend_dev_t dev, const char * params) {
    DADE_UNUSED(dev);
    DADE_UNUSED(params);
    return dade_backend_blas_init();
}

static dade_backend_buffer_type_t dade_backend_blas_device_get_buffer_type(dade_backend_dev_t dev) {
    DADE_UNUSED(dev);
    return dade_backend_cpu_buffer_type();
}

static dade_backend_buffer_t dade_backend_blas_device_buffer_from_host_ptr(dade_backend_dev_t dev, void * ptr,
                                                                           size_t size, size_t max_tensor_size) {
    DADE_UNUSED(dev);
    DADE_UNUSED(max_tensor_size);
    return dade_backend_cpu_buffer_from_ptr(ptr, size);
}

// Small products stay on the CPU: result and inner extents of at least 32.
static bool dade_backend_blas_device_supports_op(dade_backend_dev_t dev, const struct dade_tensor * op) {
    DADE_UNUSED(dev);
    const struct dade_tensor * src0 = op->src[0];
    const struct dade_tensor * src1 = op->src[1];

    if (dade_op_is_empty(op->op)) {
        return true;
    }
    switch (op->op) {
        case DADE_OP_MUL_MAT: {
            const int64_t min_batch = 32;
            return dade_is_contiguous(src0) && dade_is_contiguous(src1) && src1->type == DADE_TYPE_F32 &&
                   op->ne[0] >= min_batch && op->ne[1] >= min_batch && src1->ne[0] >= min_batch &&
                   (src0->type == DADE_TYPE_F32 || dade_get_type_traits(src0->type)->to_float != NULL);
        }
        case DADE_OP_OUT_PROD:
            // a transposed src1 must be the transpose of a contiguous matrix:
            // its data is then read as one row-major block
            return src0->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32 && dade_is_matrix(src0) &&
                   dade_is_matrix(src1) && dade_is_contiguous(src0) &&
                   (dade_is_contiguous(src1) ||
                    (dade_is_transposed(src1) && src1->nb[1] == sizeof(float) &&
                     src1->nb[0] == (size_t) src1->ne[1] * sizeof(float)));
        default:
            return false;
    }
}

static bool dade_backend_blas_device_supports_buft(dade_backend_dev_t dev, dade_backend_buffer_type_t buft) {
    DADE_UNUSED(dev);
    return dade_backend_buft_is_host(buft);
}

static const struct dade_backend_device_i dade_backend_blas_device_i = {
    /* .get_name             = */ dade_backend_blas_device_get_name,
    /* .get_description      = */ dade_backend_blas_device_get_description,
    /* .get_memory           = */ dade_backend_blas_device_get_memory,
    /* .get_type             = */ dade_backend_blas_device_get_type,
    /* .get_props            = */ dade_backend_blas_device_get_props,
    /* .init_backend         = */ dade_backend_blas_device_init_backend,
    /* .get_buffer_type      = */ dade_backend_blas_device_get_buffer_type,
    /* .get_host_buffer_type = */ NULL,
    /* .buffer_from_host_ptr = */ dade_backend_blas_device_buffer_from_host_ptr,
    /* .supports_op          = */ dade_backend_blas_device_supports_op,
    /* .supports_buft        = */ dade_backend_blas_device_supports_buft,
    /* .offload_op           = */ NULL,
    /* .event_new            = */ NULL,
    /* .event_free           = */ NULL,
    /* .event_synchronize    = */ NULL,
};

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

static const char * dade_backend_blas_reg_get_name(dade_backend_reg_t reg) {
    DADE_UNUSED(reg);
    return "BLAS";
}

static size_t dade_backend_blas_reg_get_device_count(dade_backend_reg_t reg) {
    DADE_UNUSED(reg);
    return 1;
}

static dade_backend_dev_t dade_backend_blas_reg_get_device(dade_backend_reg_t reg, size_t index) {
    DADE_ASSERT(index == 0);

    static struct dade_backend_device device;
    static std::once_flag             made;
    std::call_once(made, [reg] {
        device = {
            /* .iface   = */ dade_backend_blas_device_i,
            /* .reg     = */ reg,
            /* .context = */ NULL,
        };
    });
    return &device;
}

static void * dade_backend_blas_get_proc_address(dade_backend_reg_t reg, const char * name) {
    DADE_UNUSED(reg);
    if (name != NULL && strcmp(name, "dade_backend_set_n_threads") == 0) {
        return (void *) dade_backend_blas_set_n_threads;
    }
    return NULL;
}

static const struct dade_backend_reg_i dade_backend_blas_reg_i = {
    /* .get_name         = */ dade_backend_blas_reg_get_name,
    /* .get_device_count = */ dade_backend_blas_reg_get_device_count,
    /* .get_device       = */ dade_backend_blas_reg_get_device,
    /* .get_proc_address = */ dade_backend_blas_get_proc_address,
};

dade_backend_reg_t dade_backend_blas_reg(void) {
    static struct dade_backend_reg reg = {
        /* .api_version = */ DADE_BACKEND_API_VERSION,
        /* .iface       = */ dade_backend_blas_reg_i,
        /* .context     = */ NULL,
    };
    return &reg;
}
