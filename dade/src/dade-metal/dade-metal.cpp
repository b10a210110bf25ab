// Registration of the Metal devices and their operation tables. A device
// record forwards to the Metal device's property record and to the planning
// functions (operator support, allocation sizes); backends, buffers and
// events need a Metal context, which this platform cannot create, so those
// operations answer as a device whose context cannot be made does.
#include "dade-metal.h"

#include "dade-backend-impl.h"
#include "dade-impl.h"
#include "dade-metal-device.h"
#include "dade-metal-ops.h"
#include "dade-metal-tuning.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Identity of this backend: dade_backend_is_metal compares a backend's guid with these bytes, so a
// backend meant to be recognised there has to carry the same value.
dade_guid g_metal_guid = { 0x81, 0xa1, 0x8b, 0x1e, 0x71, 0xec, 0x79, 0xed,
                           0x2b, 0x85, 0xdc, 0x8a, 0x61, 0x98, 0x30, 0xe6 };

// The array is mutable because dade_backend_metal_get_features hands out a non-const pointer to
// it. No length travels with that pointer, so the null pair has to stay last.
struct dade_backend_feature g_dade_backend_metal_features[] = {
    { "EMBED_LIBRARY", "1" },
    { nullptr, nullptr },
};

// More virtual devices than this are no use on one GPU and only multiply
// the per-device libraries and queues.
constexpr int k_max_devices = 16;

// Context of the registration. The pointers are borrowed: the records belong to the static devs
// vector in dade_backend_metal_reg. A position in this vector is the device index used by
// reg_device_get and by the buffer type lists.
struct metal_reg_ctx {
    std::vector<dade_backend_device *> devices;
};

// The cast is unchecked, so dev has to be a record made by dade_backend_metal_reg, which stores
// the Metal device in context.
dade_metal_device * metal_dev(dade_backend_dev_t dev) {
    return static_cast<dade_metal_device *>(dev->context);
}

// -- buffer types --

struct buffer_type_ctx {
    // Index of the virtual device, equal to the position of the buffer type in its list.
    int         device;
    std::string name;
};

// The values index both lists and suffix in buffer_type_of, so a new kind needs an entry in each,
// in the same order.
enum buffer_kind { KIND_SHARED, KIND_PRIVATE, KIND_MAPPED };

// The returned pointer borrows the string held by the context, which buffer_type_of keeps in a
// static list. The address of this function also serves as the mark of a Metal buffer type in
// dev_supports_buft.
const char * buft_get_name(dade_backend_buffer_type_t buft) {
    return static_cast<buffer_type_ctx *>(buft->context)->name.c_str();
}

// Never yields a buffer: it logs the size in MiB (1572864 bytes prints as 1.50) and returns null,
// which callers have to handle.
dade_backend_buffer_t buft_alloc_buffer(dade_backend_buffer_type_t buft, size_t size) {
    DADE_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB (no Metal memory in this build)\n",
                   __func__, size / 1024.0 / 1024.0);
    (void) buft;
    return nullptr;
}

size_t buft_get_alignment(dade_backend_buffer_type_t) {
    return 32;
}

// The limit belongs to the device, not to the kind: it is read through the device record that
// buffer_type_of stored in the buffer type.
size_t buft_get_max_size(dade_backend_buffer_type_t buft) {
    return dade_metal_device_get_props(metal_dev(buft->device))->max_buffer_size;
}

// The size comes from the planning function rather than from the tensor's own byte count. When
// that function reports failure, SIZE_MAX makes a comparison with a buffer limit fail instead of
// letting a wrapped, small size through.
size_t buft_get_alloc_size(dade_backend_buffer_type_t, const struct dade_tensor * tensor) {
    size_t bytes = 0;
    // a size past the address space can never be allocated
    return dade_metal_alloc_size(tensor, &bytes) ? bytes : SIZE_MAX;
}

// Shared and mapped types answer false as well, since all three kinds use this one table.
bool buft_is_host(dade_backend_buffer_type_t) {
    return false;
}

// Filled by position, so the order has to follow the interface struct. The two null entries are
// operations this backend does not provide.
const dade_backend_buffer_type_i k_buft_iface = {
    /* .get_name         = */ buft_get_name,
    /* .alloc_buffer     = */ buft_alloc_buffer,
    /* .alloc_buffer_n   = */ nullptr,
    /* .get_alignment    = */ buft_get_alignment,
    /* .get_max_size     = */ buft_get_max_size,
    /* .get_alloc_size   = */ buft_get_alloc_size,
    /* .get_alloc_size_n = */ nullptr,
    /* .is_host          = */ buft_is_host,
};

// The buffer types of one kind, one entry per device. The entries in bufts point at the contexts
// owned by ctxs, so both have to live equally long. Once initialized is set neither vector
// changes, which keeps the addresses handed out by buffer_type_of valid.
struct buffer_type_list {
    std::mutex                                        lock;
    bool                                              initialized = false;
    std::vector<dade_backend_buffer_type>             bufts;
    std::vector<std::unique_ptr<buffer_type_ctx>>     ctxs;
};

// Builds the list of the requested kind on first use and then returns a pointer into it. Each kind
// has its own list and lock, so asking for a private type does not build the shared ones.
dade_backend_buffer_type_t buffer_type_of(buffer_kind kind, int device) {
    static buffer_type_list lists[3];
    static const char *     suffix[3] = { "", "_Private", "_Mapped" };
    buffer_type_list &      list      = lists[kind];
    // Held while dade_backend_metal_reg takes its own mutex, so the order is list lock first,
    // registration mutex second. Registration must therefore not ask for a buffer type: that path
    // would take the registration mutex again on the same thread.
    std::lock_guard<std::mutex> guard(list.lock);
    if (!list.initialized) {
        dade_backend_reg_t reg = dade_backend_metal_reg();
        // A null registration means no devices. The list then stays empty but is still marked as
        // built, and every index gets null.
        const size_t       n   = reg ? reg->iface.get_device_count(reg) : 0;
        list.bufts.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            auto ctx    = std::make_unique<buffer_type_ctx>();
            ctx->device = int(i);
            // Device 1 gives "MTL1", "MTL1_Private" and "MTL1_Mapped". dev_supports_buft rebuilds
            // these names from the device's name, so a changed suffix has to be changed there too.
            ctx->name   = "MTL" + std::to_string(i) + suffix[kind];
            // The raw context pointer is taken before ctx is moved into ctxs. Moving a unique_ptr
            // leaves the object where it is, so the pointer remains valid.
            list.bufts.push_back({ k_buft_iface, reg->iface.get_device(reg, i), ctx.get() });
            list.ctxs.push_back(std::move(ctx));
        }
        list.initialized = true;
    }
    // The sign is tested before the conversion to size_t, which would turn -1 into a huge index.
    // An unknown device gives null rather than an assertion.
    if (device < 0 || size_t(device) >= list.bufts.size()) {
        return nullptr;
    }
    return &list.bufts[size_t(device)];
}

// -- device operations --

const char * dev_get_name(dade_backend_dev_t dev) {
    return dade_metal_device_get_props(metal_dev(dev))->name;
}

const char * dev_get_description(dade_backend_dev_t dev) {
    return dade_metal_device_get_props(metal_dev(dev))->desc;
}

void dev_get_memory(dade_backend_dev_t dev, size_t * free, size_t * total) {
    dade_metal_device_get_memory(metal_dev(dev), free, total);
}

enum dade_backend_dev_type dev_get_type(dade_backend_dev_t) {
    return DADE_BACKEND_DEVICE_TYPE_GPU;
}

// Name, description and memory go through the same functions as the single queries, so both ways
// of asking agree. Memory is queried anew on each call.
void dev_get_props(dade_backend_dev_t dev, struct dade_backend_dev_props * props) {
    props->name        = dev_get_name(dev);
    props->description = dev_get_description(dev);
    dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type = DADE_BACKEND_DEVICE_TYPE_GPU;
    // Constants filled by position, the same for every device. The false for host_buffer matches
    // the null get_host_buffer_type in k_device_iface.
    props->caps = { /* async */ true, /* host_buffer */ false, /* buffer_from_host_ptr */ true, /* events */ true,
                    /* mapped_weights */ true };
}

dade_backend_t dev_init_backend(dade_backend_dev_t dev, const char * params) {
    (void) dev;
    (void) params;
    // a Metal context needs the Metal framework, which this build lacks
    DADE_LOG_ERROR("%s: error: failed to allocate context\n", "dade_backend_metal_device_init_backend");
    return nullptr;
}

// The device's properties decide between the shared and the private type; the mapped type is never
// the default. The result is null if p->device lies outside the registered devices.
dade_backend_buffer_type_t dev_get_buffer_type(dade_backend_dev_t dev) {
    const dade_metal_device_props * p = dade_metal_device_get_props(metal_dev(dev));
    return p->use_shared_buffers ? dade_backend_metal_buffer_type_shared(p->device)
                                 : dade_backend_metal_buffer_type_private(p->device);
}

dade_backend_buffer_t dev_buffer_mapped(dade_backend_dev_t, void *, size_t size, size_t) {
    DADE_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB (no Metal memory in this build)\n",
                   "dade_backend_metal_device_buffer_mapped", size / 1024.0 / 1024.0);
    return nullptr;
}

bool dev_supports_op(dade_backend_dev_t dev, const struct dade_tensor * op) {
    return dade_metal_device_supports_op(metal_dev(dev), op);
}

// Accepts a buffer type only if it belongs to this very device record and is one of the three
// Metal kinds. The get_name comparison comes before the name is read, because buft_get_name casts
// the context to buffer_type_ctx, which holds only for types built here.
bool dev_supports_buft(dade_backend_dev_t dev, dade_backend_buffer_type_t buft) {
    if (buft->device != dev || buft->iface.get_name != buft_get_name) {
        return false;
    }
    const std::string name = buft_get_name(buft);
    const std::string base = dev_get_name(dev);
    // Whole names are compared, so "MTL1" does not accept "MTL10". The kind is recognised by name
    // alone, as the context does not store it.
    return name == base || name == base + "_Private" || name == base + "_Mapped";
}

// Only the two matrix multiplications are ever worth offloading here, and only from the device's
// minimum batch size upward. With a minimum of 32, a MUL_MAT result of extents {4096, 512}
// qualifies and {4096, 1} does not. MUL_MAT_ID is judged by dimension 2 of its result instead of
// dimension 1.
bool dev_offload_op(dade_backend_dev_t dev, const struct dade_tensor * op) {
    const int min_batch = dade_metal_device_get_props(metal_dev(dev))->op_offload_min_batch_size;
    if (op->op == DADE_OP_MUL_MAT) {
        return op->ne[1] >= min_batch;
    }
    if (op->op == DADE_OP_MUL_MAT_ID) {
        return op->ne[2] >= min_batch;
    }
    return false;
}

struct metal_event {
    std::atomic<int32_t> value{ 0 };
};

// Two allocations, the payload and the event record pointing at it; the caller owns both and
// returns them through dev_event_free.
dade_backend_event_t dev_event_new(dade_backend_dev_t dev) {
    auto * ev = new metal_event();
    return new dade_backend_event{ dev, ev };
}

void dev_event_free(dade_backend_dev_t, dade_backend_event_t event) {
    // The payload goes first because it is reached through the event. The cast restores the type
    // used in dev_event_new; deleting through the untyped pointer would be undefined behaviour.
    delete static_cast<metal_event *>(event->context);
    delete event;
}

void dev_event_synchronize(dade_backend_dev_t, dade_backend_event_t) {
    // no command buffer can be committed in this build: nothing to wait for
}

const dade_backend_device_i k_device_iface = {
    /* .get_name             = */ dev_get_name,
    /* .get_description      = */ dev_get_description,
    /* .get_memory           = */ dev_get_memory,
    /* .get_type             = */ dev_get_type,
    /* .get_props            = */ dev_get_props,
    /* .init_backend         = */ dev_init_backend,
    /* .get_buffer_type      = */ dev_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ dev_buffer_mapped,
    /* .supports_op          = */ dev_supports_op,
    /* .supports_buft        = */ dev_supports_buft,
    /* .offload_op           = */ dev_offload_op,
    /* .event_new            = */ dev_event_new,
    /* .event_free           = */ dev_event_free,
    /* .event_synchronize    = */ dev_event_synchronize,
};

// -- registration --

const char * reg_get_name(dade_backend_reg_t) {
    return "MTL";
}

size_t reg_device_count(dade_backend_reg_t reg) {
    return static_cast<metal_reg_ctx *>(reg->context)->devices.size();
}

// An index outside the list is a caller's error and trips the assertion, unlike buffer_type_of,
// which answers null. Callers take the bound from reg_device_count.
dade_backend_dev_t reg_device_get(dade_backend_reg_t reg, size_t index) {
    auto * ctx = static_cast<metal_reg_ctx *>(reg->context);
    DADE_ASSERT(index < ctx->devices.size());
    return ctx->devices[index];
}

// Looks a function up by exact name and returns null for an unknown one. The result is untyped, so
// the caller has to cast it back to the precise signature; changing a listed function's parameters
// breaks such callers without a compile error.
void * reg_get_proc_address(dade_backend_reg_t, const char * name) {
    if (std::strcmp(name, "dade_backend_get_features") == 0) {
        return (void *) dade_backend_metal_get_features;
    }
    struct entry {
        const char * name;
        void *       fn;
    };
    // The fusion entries are published without "metal" in their names, so the string and the
    // function name differ on purpose in those rows. The strings are the contract with callers;
    // the C++ names may change freely.
    static const entry entries[] = {
        { "dade_backend_metal_tuning_set_fa_vec_override", (void *) dade_backend_metal_tuning_set_fa_vec_override },
        { "dade_backend_metal_tuning_clear_fa_vec_override", (void *) dade_backend_metal_tuning_clear_fa_vec_override },
        { "dade_backend_metal_tuning_fa_vec_ne11_bucket", (void *) dade_backend_metal_tuning_fa_vec_ne11_bucket },
        { "dade_backend_metal_tuning_fa_vec_ne01_bucket", (void *) dade_backend_metal_tuning_fa_vec_ne01_bucket },
        { "dade_backend_metal_tuning_fa_vec_baseline_ne", (void *) dade_backend_metal_tuning_fa_vec_baseline_ne },
        { "dade_backend_metal_tuning_device_token", (void *) dade_backend_metal_tuning_device_token },
        { "dade_backend_fusion_get", (void *) dade_backend_metal_fusion_get },
        { "dade_backend_fusion_stats_init", (void *) dade_backend_metal_fusion_stats_init },
        { "dade_backend_fusion_stats_reset", (void *) dade_backend_metal_fusion_stats_reset },
        { "dade_backend_fusion_stats_get", (void *) dade_backend_metal_fusion_stats_get },
        { "dade_backend_fusion_set_enabled", (void *) dade_backend_metal_fusion_set_enabled },
    };
    for (const entry & e : entries) {
        if (std::strcmp(name, e.name) == 0) {
            return e.fn;
        }
    }
    return nullptr;
}

const dade_backend_reg_i k_reg_iface = {
    /* .get_name         = */ reg_get_name,
    /* .get_device_count = */ reg_device_count,
    /* .get_device       = */ reg_device_get,
    /* .get_proc_address = */ reg_get_proc_address,
};

}  // namespace

// The pointer returned here is the info argument that the other four fusion functions expect. They
// cast it back without a check, so nothing else may be passed to them.
void * dade_backend_metal_fusion_get(dade_backend_dev_t dev) {
    return dade_metal_device_get_fusion_info(metal_dev(dev));
}

void dade_backend_metal_fusion_stats_init(void * info) {
    dade_metal_fusion_info_stats_init(static_cast<dade_metal_fusion_info *>(info));
}

void dade_backend_metal_fusion_stats_reset(void * info) {
    dade_metal_fusion_info_stats_reset(static_cast<dade_metal_fusion_info *>(info));
}

int dade_backend_metal_fusion_stats_get(void * info, const char ** labels, unsigned long long * counts, int n) {
    return dade_metal_fusion_info_stats_get(static_cast<dade_metal_fusion_info *>(info), labels, counts, n);
}

void dade_backend_metal_fusion_set_enabled(void * info, bool enabled) {
    dade_metal_fusion_info_set_enabled(static_cast<dade_metal_fusion_info *>(info), enabled);
}

struct dade_backend_feature * dade_backend_metal_get_features(dade_backend_reg_t) {
    return g_dade_backend_metal_features;
}

// Builds the registration and its device records once, under a lock, and returns the same static
// record afterwards. With no devices the answer is null on the first call and on each later one.
dade_backend_reg_t dade_backend_metal_reg(void) {
    static std::mutex                                          mutex;
    static int                                                 g_devices   = 1;
    static bool                                                initialized = false;
    static dade_backend_reg                                    reg;
    // Owns the device records. Holding them through unique_ptr keeps each address fixed while the
    // vector grows, which the raw pointers in reg_ctx rely on.
    static std::vector<std::unique_ptr<dade_backend_device>>  devs;
    static metal_reg_ctx                                       reg_ctx;

    std::lock_guard<std::mutex> guard(mutex);
    // Read on every call, but only the value seen by the first call shapes the device list. atoi
    // gives 0 for text that is not a number; zero or a negative count means the loop below creates
    // nothing.
    if (const char * env = std::getenv("DADE_METAL_DEVICES")) {
        g_devices = std::atoi(env);
    }
    if (initialized) {
        return reg_ctx.devices.empty() ? nullptr : &reg;
    }
    // Set before the first Metal device is requested below; the last argument makes it replace a
    // value already in the environment.
    setenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT", "1", 1);
    // A request for 20 devices is cut to 16 before the loop, so dade_metal_device_get also
    // receives the reduced total.
    if (g_devices > k_max_devices) {
        DADE_LOG_WARN("%s: DADE_METAL_DEVICES = %d is more than %d virtual devices; using %d\n", __func__, g_devices,
                      k_max_devices, k_max_devices);
        g_devices = k_max_devices;
    }
    // The record refers to reg_ctx by address, so devices added by the loop become visible through
    // it without another assignment.
    reg = { DADE_BACKEND_API_VERSION, k_reg_iface, &reg_ctx };
    for (int i = 0; i < g_devices; ++i) {
        dade_metal_device * mdev = dade_metal_device_get(i, g_devices);
        if (!mdev->mtl_device) {
            // no Metal device on this system: a registration without devices
            break;
        }
        // Each record points back at the static reg and wraps the Metal device as its context,
        // which is what metal_dev unwraps.
        devs.push_back(std::make_unique<dade_backend_device>(dade_backend_device{ k_device_iface, &reg, mdev }));
        reg_ctx.devices.push_back(devs.back().get());
    }
    // Set even when no device was found, so a system without Metal is not probed again on later
    // calls.
    initialized = true;
    return reg_ctx.devices.empty() ? nullptr : &reg;
}

// A null backend is simply not Metal. The test goes by guid, so it needs neither the backend's
// name nor its device.
bool dade_backend_is_metal(dade_backend_t backend) {
    return backend != nullptr && dade_guid_matches(backend->guid, &g_metal_guid);
}

// This and the two functions below return null for an index outside the registered devices;
// otherwise the pointer is the same on every call and is not the caller's to free.
dade_backend_buffer_type_t dade_backend_metal_buffer_type_shared(int device) {
    return buffer_type_of(KIND_SHARED, device);
}

dade_backend_buffer_type_t dade_backend_metal_buffer_type_private(int device) {
    return buffer_type_of(KIND_PRIVATE, device);
}

dade_backend_buffer_type_t dade_backend_metal_buffer_type_mapped(int device) {
    return buffer_type_of(KIND_MAPPED, device);
}
