// The meta device, its buffer type and the creation of meta buffers and meta
// backends.

#include "dade-backend-meta-impl.h"
#include "dade-alloc.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <list>
#include <new>
#include <tuple>

// ---------------------------------------------------------------------------
// Per-device tensor containers
// ---------------------------------------------------------------------------

static struct dade_context * meta_new_arena(size_t n_tensors) {
    struct dade_init_params params = {
        /* .mem_size   = */ dade_tensor_overhead() * (n_tensors > 0 ? n_tensors : 1),
        /* .mem_buffer = */ NULL,
        /* .no_alloc   = */ true,
    };
    return dade_init(params);
}

dade_backend_meta_simple_tensor_container::dade_backend_meta_simple_tensor_container(size_t n_devices,
                                                                                     size_t n_tensors) {
    stores.resize(n_devices);
    for (store & s : stores) {
        s.arenas.push_back(meta_new_arena(n_tensors));
    }
}

void dade_backend_meta_simple_tensor_container::release() {
    tensors.clear();
    for (auto it = stores.rbegin(); it != stores.rend(); ++it) {
        for (auto a = it->arenas.rbegin(); a != it->arenas.rend(); ++a) {
            dade_free(*a);
        }
    }
    stores.clear();
}

dade_backend_meta_simple_tensor_container::~dade_backend_meta_simple_tensor_container() {
    release();
}

dade_backend_meta_simple_tensor_container::dade_backend_meta_simple_tensor_container(
    dade_backend_meta_simple_tensor_container && other) noexcept
    : stores(std::move(other.stores)), tensors(std::move(other.tensors)) {
    other.stores.clear();
    other.tensors.clear();
}

dade_backend_meta_simple_tensor_container & dade_backend_meta_simple_tensor_container::operator=(
    dade_backend_meta_simple_tensor_container && other) noexcept {
    if (this != &other) {
        release();
        stores  = std::move(other.stores);
        tensors = std::move(other.tensors);
        other.stores.clear();
        other.tensors.clear();
    }
    return *this;
}

struct dade_tensor * dade_backend_meta_simple_tensor_container::new_tensor(size_t j, enum dade_type type,
                                                                          const int64_t * ne) {
    DADE_ASSERT(j < stores.size());
    store & s = stores[j];
    const size_t need = dade_tensor_overhead();
    for (;;) {
        struct dade_context * arena = s.arenas[s.cur];
        if (dade_get_mem_size(arena) - dade_used_mem(arena) >= need) {
            return dade_new_tensor(arena, type, DADE_MAX_DIMS, ne);
        }
        if (s.cur + 1 == s.arenas.size()) {
            const size_t last = dade_get_mem_size(s.arenas.back()) / need;
            s.arenas.push_back(meta_new_arena(2 * last));
        }
        s.cur++;
    }
}

void dade_backend_meta_simple_tensor_container::reset() {
    for (store & s : stores) {
        for (struct dade_context * a : s.arenas) {
            dade_reset(a);
        }
        s.cur = 0;
    }
    tensors.clear();
}

// ---------------------------------------------------------------------------
// Meta device
// ---------------------------------------------------------------------------

static std::string meta_join(const std::vector<std::string> & parts) {
    std::string out = "Meta(";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) {
            out += ",";
        }
        out += parts[i];
    }
    return out + ")";
}

static const char * dade_backend_meta_device_get_name(dade_backend_dev_t dev);

bool dade_backend_dev_is_meta(dade_backend_dev_t dev) {
    return dev != NULL && dev->iface.get_name == dade_backend_meta_device_get_name;
}

static dade_backend_meta_device_context * meta_dev_ctx(dade_backend_dev_t dev) {
    DADE_ASSERT(dade_backend_dev_is_meta(dev));
    return (dade_backend_meta_device_context *) dev->context;
}

static const char * dade_backend_meta_device_get_name(dade_backend_dev_t dev) {
    return meta_dev_ctx(dev)->name.c_str();
}

static const char * dade_backend_meta_device_get_description(dade_backend_dev_t dev) {
    return meta_dev_ctx(dev)->description.c_str();
}

static void dade_backend_meta_device_get_memory(dade_backend_dev_t dev, size_t * free, size_t * total) {
    const dade_backend_meta_device_context * ctx = meta_dev_ctx(dev);
    *free  = 0;
    *total = 0;
    for (dade_backend_dev_t d : ctx->simple_devs) {
        size_t f = 0;
        size_t t = 0;
        dade_backend_dev_memory(d, &f, &t);
        *free  += f;
        *total += t;
    }
}

static enum dade_backend_dev_type dade_backend_meta_device_get_type(dade_backend_dev_t dev) {
    meta_dev_ctx(dev);
    return DADE_BACKEND_DEVICE_TYPE_META;
}

static void dade_backend_meta_device_get_props(dade_backend_dev_t dev, struct dade_backend_dev_props * props) {
    const dade_backend_meta_device_context * ctx = meta_dev_ctx(dev);
    props->name        = dade_backend_meta_device_get_name(dev);
    props->description = dade_backend_meta_device_get_description(dev);
    dade_backend_meta_device_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type      = DADE_BACKEND_DEVICE_TYPE_META;
    props->device_id = NULL;

    bool async          = true;
    bool mapped_weights = true;
    for (dade_backend_dev_t d : ctx->simple_devs) {
        struct dade_backend_dev_props p;
        dade_backend_dev_get_props(d, &p);
        async          = async && p.caps.async;
        mapped_weights = mapped_weights && p.caps.mapped_weights;
    }
    props->caps.async                = async;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = false;
    props->caps.events               = false;
    props->caps.mapped_weights       = mapped_weights;
}

static dade_backend_t dade_backend_meta_device_init_backend(dade_backend_dev_t dev, const char * params);
static dade_backend_buffer_type_t dade_backend_meta_device_get_buffer_type(dade_backend_dev_t dev);

static dade_backend_buffer_type_t dade_backend_meta_device_get_host_buffer_type(dade_backend_dev_t dev) {
    const dade_backend_meta_device_context * ctx = meta_dev_ctx(dev);
    dade_backend_buffer_type_t result = NULL;
    for (size_t i = 0; i < ctx->simple_devs.size(); i++) {
        dade_backend_buffer_type_t buft = dade_backend_dev_host_buffer_type(ctx->simple_devs[i]);
        if (buft == NULL || (i > 0 && buft != result)) {
            return NULL;
        }
        result = buft;
    }
    return result;
}

static bool dade_backend_meta_device_supports_op(dade_backend_dev_t dev, const struct dade_tensor * op) {
    const dade_backend_meta_device_context * ctx = meta_dev_ctx(dev);
    for (dade_backend_dev_t d : ctx->simple_devs) {
        if (!dade_backend_dev_supports_op(d, op)) {
            return false;
        }
    }
    return true;
}

static bool dade_backend_meta_device_supports_buft(dade_backend_dev_t dev, dade_backend_buffer_type_t buft) {
    const dade_backend_meta_device_context * ctx = meta_dev_ctx(dev);
    dade_backend_dev_t other = dade_backend_buft_get_device(buft);
    if (!dade_backend_dev_is_meta(other)) {
        return false;
    }
    return meta_dev_ctx(other)->simple_devs == ctx->simple_devs;
}

static const struct dade_backend_device_i dade_backend_meta_device_iface = {
    /* .get_name             = */ dade_backend_meta_device_get_name,
    /* .get_description      = */ dade_backend_meta_device_get_description,
    /* .get_memory           = */ dade_backend_meta_device_get_memory,
    /* .get_type             = */ dade_backend_meta_device_get_type,
    /* .get_props            = */ dade_backend_meta_device_get_props,
    /* .init_backend         = */ dade_backend_meta_device_init_backend,
    /* .get_buffer_type      = */ dade_backend_meta_device_get_buffer_type,
    /* .get_host_buffer_type = */ dade_backend_meta_device_get_host_buffer_type,
    /* .buffer_from_host_ptr = */ NULL,
    /* .supports_op          = */ dade_backend_meta_device_supports_op,
    /* .supports_buft        = */ dade_backend_meta_device_supports_buft,
    /* .offload_op           = */ NULL,
    /* .event_new            = */ NULL,
    /* .event_free           = */ NULL,
    /* .event_synchronize    = */ NULL,
};

namespace {

struct meta_device_key_less {
    bool operator()(const dade_backend_meta_device_context & a, const dade_backend_meta_device_context & b) const {
        const uintptr_t fa = (uintptr_t) a.get_split_state;
        const uintptr_t fb = (uintptr_t) b.get_split_state;
        const uintptr_t ua = (uintptr_t) a.get_split_state_ud;
        const uintptr_t ub = (uintptr_t) b.get_split_state_ud;
        return std::tie(a.simple_devs, fa, ua) < std::tie(b.simple_devs, fb, ub);
    }
};

}  // namespace

dade_backend_dev_t dade_backend_meta_device(dade_backend_dev_t * devs, size_t n_devs,
                                            dade_backend_meta_get_split_state_t get_split_state,
                                            void * get_split_state_ud) {
    DADE_ASSERT(n_devs <= DADE_BACKEND_META_MAX_DEVICES);
    // contexts live in a list so that their addresses never change
    static std::list<dade_backend_meta_device_context> ctxs;
    static std::map<dade_backend_meta_device_context, struct dade_backend_device, meta_device_key_less> meta_devs;

    dade_backend_meta_device_context ctx;
    std::vector<std::string> names;
    std::vector<std::string> descriptions;
    for (size_t i = 0; i < n_devs; i++) {
        ctx.simple_devs.push_back(devs[i]);
        names.push_back(dade_backend_dev_name(devs[i]));
        descriptions.push_back(dade_backend_dev_description(devs[i]));
    }
    ctx.get_split_state    = get_split_state;
    ctx.get_split_state_ud = get_split_state_ud;
    ctx.name               = meta_join(names);
    ctx.description        = meta_join(descriptions);

    auto it = meta_devs.find(ctx);
    if (it != meta_devs.end()) {
        return &it->second;
    }

    ctxs.push_back(ctx);
    struct dade_backend_device device = {
        /* .iface   = */ dade_backend_meta_device_iface,
        /* .reg     = */ NULL,
        /* .context = */ &ctxs.back(),
    };
    return &meta_devs.emplace(ctx, device).first->second;
}

// ---------------------------------------------------------------------------
// Meta buffer type
// ---------------------------------------------------------------------------

static const char * dade_backend_meta_buffer_type_get_name(dade_backend_buffer_type_t buft);

bool dade_backend_buft_is_meta(dade_backend_buffer_type_t buft) {
    return buft != NULL && buft->iface.get_name == dade_backend_meta_buffer_type_get_name;
}

static dade_backend_meta_buffer_type_context * meta_buft_ctx(dade_backend_buffer_type_t meta_buft) {
    DADE_ASSERT(dade_backend_buft_is_meta(meta_buft));
    return (dade_backend_meta_buffer_type_context *) meta_buft->context;
}

static const char * dade_backend_meta_buffer_type_get_name(dade_backend_buffer_type_t buft) {
    return meta_buft_ctx(buft)->name.c_str();
}

// Creates the buffer context, or null when the record cannot be had.
static dade_backend_meta_buffer_context * meta_new_buffer_context() {
    auto * ctx = new (std::nothrow) dade_backend_meta_buffer_context;
    if (ctx == NULL) {
        return NULL;
    }
    const char * debug = getenv("DADE_META_DEBUG");
    ctx->debug = debug != NULL ? atoi(debug) : 0;
    return ctx;
}

// Per-device tensor records a plain buffer starts with; its stores grow when
// more tensors are placed.
static const size_t META_INITIAL_TENSORS = 256;

static dade_backend_buffer_t dade_backend_meta_buffer_type_alloc_buffer(dade_backend_buffer_type_t buft, size_t size) {
    const dade_backend_meta_buffer_type_context * bctx = meta_buft_ctx(buft);
    const size_t n = bctx->simple_bufts.size();

    // Every device reserves the whole size, so a meta tensor at offset o has
    // its per-device tensors at offset o of every device buffer.
    std::vector<dade_backend_buffer_t> bufs;
    size_t max_size = 0;
    for (dade_backend_buffer_type_t simple : bctx->simple_bufts) {
        dade_backend_buffer_t b = dade_backend_buft_alloc_buffer(simple, size);
        if (b == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate %zu bytes of %s for device %zu\n",
                           "dade_backend_meta_buffer_type_alloc_buffer", size, dade_backend_buft_name(simple), bufs.size());
            for (auto it = bufs.rbegin(); it != bufs.rend(); ++it) {
                dade_backend_buffer_free(*it);
            }
            return NULL;
        }
        bufs.push_back(b);
        max_size = std::max(max_size, dade_backend_buffer_get_size(b));
    }

    dade_backend_meta_buffer_context * ctx = meta_new_buffer_context();
    if (ctx == NULL) {
        for (auto it = bufs.rbegin(); it != bufs.rend(); ++it) {
            dade_backend_buffer_free(*it);
        }
        return NULL;
    }
    ctx->containers[1] = dade_backend_meta_simple_tensor_container(n, META_INITIAL_TENSORS);
    ctx->containers[2] = dade_backend_meta_simple_tensor_container(n, META_INITIAL_TENSORS);
    ctx->bufs          = std::move(bufs);
    return dade_backend_buffer_init(buft, dade_backend_meta_buffer_iface, ctx, max_size);
}

static bool meta_context_has_elements(struct dade_context * ctx) {
    for (struct dade_tensor * t = dade_get_first_tensor(ctx); t != NULL; t = dade_get_next_tensor(ctx, t)) {
        if (dade_nelements(t) > 0) {
            return true;
        }
    }
    return false;
}

static dade_backend_buffer_t dade_backend_meta_buffer_type_alloc_buffer_n(dade_backend_buffer_type_t buft,
                                                                          struct dade_tensor ** tensors, int32_t n) {
    const dade_backend_meta_buffer_type_context * bctx = meta_buft_ctx(buft);
    const size_t n_bufs = bctx->simple_bufts.size();
    const size_t n_tensors = n > 0 ? (size_t) n : 0;

    dade_backend_meta_buffer_context * ctx = meta_new_buffer_context();
    if (ctx == NULL) {
        return NULL;
    }
    ctx->containers[0] = dade_backend_meta_simple_tensor_container(n_bufs, n_tensors);
    ctx->containers[1] = dade_backend_meta_simple_tensor_container(n_bufs, std::max<size_t>(256, 16 * n_tensors));
    ctx->containers[2] = dade_backend_meta_simple_tensor_container(n_bufs, std::max<size_t>(256, 16 * n_tensors));
    ctx->bufs.assign(n_bufs, NULL);

    dade_backend_buffer_t meta_buf = dade_backend_buffer_init(buft, dade_backend_meta_buffer_iface, ctx, 0);

    // A tensor may come before its sources in the list: all of them join
    // the buffer first, and the per-device sources are linked once every
    // tensor has its per-device tensors.
    for (size_t i = 0; i < n_tensors; i++) {
        tensors[i]->buffer = meta_buf;
    }
    for (size_t i = 0; i < n_tensors; i++) {
        dade_backend_meta_buffer_init_tensor_impl(ctx->containers[0], tensors[i]);
        tensors[i]->data = (void *) DADE_BACKEND_META_BATCHED_DATA;
    }
    for (size_t i = 0; i < n_tensors; i++) {
        dade_backend_meta_buffer_link_sources(tensors[i]);
    }

    size_t max_size = 0;
    for (size_t i = 0; i < n_bufs; i++) {
        struct dade_context * dctx = ctx->containers[0].first_arena(i);
        dade_backend_buffer_t b = NULL;
        if (meta_context_has_elements(dctx)) {
            b = dade_backend_alloc_ctx_tensors_from_buft(dctx, bctx->simple_bufts[i]);
        } else {
            b = dade_backend_buft_alloc_buffer(bctx->simple_bufts[i], 0);
            if (b != NULL) {
                for (struct dade_tensor * t = dade_get_first_tensor(dctx); t != NULL; t = dade_get_next_tensor(dctx, t)) {
                    t->buffer = b;
                }
            }
        }
        if (b == NULL) {
            // Give the tensors back unplaced, so that the caller may try
            // again elsewhere, and release what was made so far.
            DADE_LOG_ERROR("%s: failed to allocate the tensors of device %zu in %s\n",
                           "dade_backend_meta_buffer_type_alloc_buffer_n", i, dade_backend_buft_name(bctx->simple_bufts[i]));
            for (size_t k = 0; k < n_tensors; k++) {
                tensors[k]->buffer = NULL;
                tensors[k]->data   = NULL;
            }
            dade_backend_buffer_free(meta_buf);
            return NULL;
        }
        dade_backend_buffer_free(ctx->bufs[i]);
        ctx->bufs[i] = b;
        max_size = std::max(max_size, dade_backend_buffer_get_size(b));
    }
    meta_buf->size = max_size;
    return meta_buf;
}

static size_t dade_backend_meta_buffer_type_get_alignment(dade_backend_buffer_type_t buft) {
    const dade_backend_meta_buffer_type_context * ctx = meta_buft_ctx(buft);
    size_t max_alignment = 1;
    for (dade_backend_buffer_type_t simple : ctx->simple_bufts) {
        const size_t alignment = dade_backend_buft_get_alignment(simple);
        max_alignment = std::max(max_alignment, alignment);
        DADE_ASSERT(max_alignment % alignment == 0);
    }
    return max_alignment;
}

static size_t dade_backend_meta_buffer_type_get_max_size(dade_backend_buffer_type_t buft) {
    const dade_backend_meta_buffer_type_context * ctx = meta_buft_ctx(buft);
    size_t max_size = SIZE_MAX;
    for (dade_backend_buffer_type_t simple : ctx->simple_bufts) {
        max_size = std::min(max_size, dade_backend_buft_get_max_size(simple));
    }
    return max_size;
}

static size_t dade_backend_meta_buffer_type_get_alloc_size(dade_backend_buffer_type_t buft,
                                                           const struct dade_tensor * tensor) {
    const dade_backend_meta_buffer_type_context * ctx = meta_buft_ctx(buft);
    size_t max_size = 0;
    for (dade_backend_buffer_type_t simple : ctx->simple_bufts) {
        max_size = std::max(max_size, dade_backend_buft_get_alloc_size(simple, tensor));
    }
    return max_size;
}

// A meta buffer's addresses are placeholders, never memory: even over host
// devices the processor cannot read or write a meta tensor through its data
// pointer, so the type never counts as a host type.
static bool dade_backend_meta_buffer_type_is_host(dade_backend_buffer_type_t buft) {
    meta_buft_ctx(buft);
    return false;
}

static const struct dade_backend_buffer_type_i dade_backend_meta_buffer_type_iface = {
    /* .get_name         = */ dade_backend_meta_buffer_type_get_name,
    /* .alloc_buffer     = */ dade_backend_meta_buffer_type_alloc_buffer,
    /* .alloc_buffer_n   = */ dade_backend_meta_buffer_type_alloc_buffer_n,
    /* .get_alignment    = */ dade_backend_meta_buffer_type_get_alignment,
    /* .get_max_size     = */ dade_backend_meta_buffer_type_get_max_size,
    /* .get_alloc_size   = */ dade_backend_meta_buffer_type_get_alloc_size,
    /* .get_alloc_size_n = */ NULL,
    /* .is_host          = */ dade_backend_meta_buffer_type_is_host,
};

static dade_backend_buffer_type_t dade_backend_meta_device_get_buffer_type(dade_backend_dev_t dev) {
    const dade_backend_meta_device_context * dctx = meta_dev_ctx(dev);
    static std::map<dade_backend_dev_t, struct dade_backend_buffer_type> meta_bufts;

    auto it = meta_bufts.find(dev);
    if (it != meta_bufts.end()) {
        return &it->second;
    }

    auto * ctx = new dade_backend_meta_buffer_type_context;
    std::vector<std::string> names;
    for (dade_backend_dev_t d : dctx->simple_devs) {
        dade_backend_buffer_type_t simple = dade_backend_dev_buffer_type(d);
        ctx->simple_bufts.push_back(simple);
        names.push_back(dade_backend_buft_name(simple));
    }
    ctx->name = meta_join(names);

    struct dade_backend_buffer_type buft = {
        /* .iface   = */ dade_backend_meta_buffer_type_iface,
        /* .device  = */ dev,
        /* .context = */ ctx,
    };
    return &meta_bufts.emplace(dev, buft).first->second;
}

// ---------------------------------------------------------------------------
// Meta backend creation
// ---------------------------------------------------------------------------

static dade_guid_t dade_backend_meta_guid(void) {
    static dade_guid guid = { 0xf1, 0x0e, 0x34, 0xcf, 0x9c, 0x6f, 0x43, 0xcb,
                              0x96, 0x92, 0xbe, 0x8e, 0xbb, 0x71, 0x3f, 0xda };
    return &guid;
}

static size_t meta_ceil_log2(size_t n) {
    size_t r = 0;
    while (((size_t) 1 << r) < n) {
        r++;
    }
    return r;
}

static dade_backend_t dade_backend_meta_device_init_backend(dade_backend_dev_t dev, const char * params) {
    const dade_backend_meta_device_context * dctx = meta_dev_ctx(dev);

    auto * ctx = new (std::nothrow) dade_backend_meta_context;
    if (ctx == NULL) {
        return NULL;
    }
    ctx->n_reduce_bufs = meta_ceil_log2(dctx->simple_devs.size());

    std::vector<std::string> names;
    for (dade_backend_dev_t d : dctx->simple_devs) {
        names.push_back(dade_backend_dev_name(d));
        dade_backend_t simple = dade_backend_dev_init(d, params);
        if (simple == NULL) {
            // a member that cannot start leaves no meta backend behind
            DADE_LOG_ERROR("%s: failed to initialize the backend of device %s\n", "dade_backend_meta_device_init_backend",
                           dade_backend_dev_name(d));
            delete ctx;
            return NULL;
        }
        dade_backend_meta_context::backend_config bc;
        bc.backend = simple;
        bc.reduce_bufs.assign(ctx->n_reduce_bufs, NULL);
        ctx->backend_configs.push_back(std::move(bc));
    }
    ctx->name = meta_join(names);

    if (ctx->backend_configs.size() >= 2) {
        dade_backend_reg_t reg = dade_backend_dev_backend_reg(dade_backend_get_device(ctx->backend_configs[0].backend));
        if (reg != NULL) {
            auto comm_init = (dade_backend_meta_comm_init_t) dade_backend_reg_get_proc_address(reg, "dade_backend_comm_init");
            if (comm_init != NULL) {
                std::vector<dade_backend_t> backends;
                for (const auto & bc : ctx->backend_configs) {
                    backends.push_back(bc.backend);
                }
                ctx->comm_ctx = comm_init(backends.data(), backends.size());
            }
            if (ctx->comm_ctx != NULL) {
                auto comm_allreduce = (dade_backend_meta_comm_allreduce_t) dade_backend_reg_get_proc_address(
                    reg, "dade_backend_comm_allreduce_tensor");
                DADE_ASSERT(comm_allreduce != nullptr);
                ctx->comm_allreduce = comm_allreduce;
            }
        }
    }

    dade_backend_t backend = new (std::nothrow) dade_backend{
        /* .guid    = */ dade_backend_meta_guid(),
        /* .iface   = */ dade_backend_meta_i,
        /* .device  = */ dev,
        /* .context = */ ctx,
    };
    if (backend == NULL) {
        delete ctx;
        return NULL;
    }
    return backend;
}
