// Opening a Metal device: its feature flags and limits, the environment
// switches that change them, the known-model table, the memory report, and
// the library's pipeline cache.
#include "dade-metal-device.h"

#include "dade-impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Read once by each device init and never looked at again for that device, so the opener has to be
// installed through dade_metal_set_platform before the first device is opened. A device opened
// while this is null stays without Metal.
dade_metal_platform_open_fn g_platform_open = nullptr;

struct metal_model {
    int          id;
    const char * model;
    const char * token;
};

// The ids run from 1 without a gap and in row order, because dade_metal_device_id_token indexes
// with id - 1: id 5 reads row 4, "M2". A new row goes at the end and also needs the upper bound in
// that function raised.
const metal_model k_metal_devices[] = {
    { 1, "M1", "DADE_METAL_DEVICE_M1" },
    { 2, "M1 Pro", "DADE_METAL_DEVICE_M1_PRO" },
    { 3, "M1 Max", "DADE_METAL_DEVICE_M1_MAX" },
    { 4, "M1 Ultra", "DADE_METAL_DEVICE_M1_ULTRA" },
    { 5, "M2", "DADE_METAL_DEVICE_M2" },
    { 6, "M2 Pro", "DADE_METAL_DEVICE_M2_PRO" },
    { 7, "M2 Max", "DADE_METAL_DEVICE_M2_MAX" },
    { 8, "M2 Ultra", "DADE_METAL_DEVICE_M2_ULTRA" },
    { 9, "M3", "DADE_METAL_DEVICE_M3" },
    { 10, "M3 Pro", "DADE_METAL_DEVICE_M3_PRO" },
    { 11, "M3 Max", "DADE_METAL_DEVICE_M3_MAX" },
    { 12, "M3 Ultra", "DADE_METAL_DEVICE_M3_ULTRA" },
    { 13, "M4", "DADE_METAL_DEVICE_M4" },
    { 14, "M4 Pro", "DADE_METAL_DEVICE_M4_PRO" },
    { 15, "M4 Max", "DADE_METAL_DEVICE_M4_MAX" },
    { 16, "M5", "DADE_METAL_DEVICE_M5" },
    { 17, "M5 Pro", "DADE_METAL_DEVICE_M5_PRO" },
    { 18, "M5 Max", "DADE_METAL_DEVICE_M5_MAX" },
    { 19, "M5 Ultra", "DADE_METAL_DEVICE_M5_ULTRA" },
    { 20, "A18 Pro", "DADE_METAL_DEVICE_A18_PRO" },
};

// Only presence counts: a switch set to "0" or to nothing is still on.
bool env_set(const char * name) {
    return std::getenv(name) != nullptr;
}

// The owner of every device record until process exit, freed last first.
struct device_list {
    std::mutex                        lock;
    std::vector<dade_metal_device *>  devs;

    // dade_metal_rsets_free asserts that a collection is empty, so whatever was put in a device's
    // residency sets must be gone before static destruction reaches this list.
    ~device_list() {
        for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
            dade_metal_device_free(*it);
        }
    }
};

// Built on the first call, which the language makes thread-safe, so it doesn't depend on the order
// in which globals are initialised.
device_list & devices() {
    static device_list list;
    return list;
}

}  // namespace

void dade_metal_set_platform(dade_metal_platform_open_fn open) {
    g_platform_open = open;
}

dade_metal_cv * dade_metal_cv_init() {
    return new dade_metal_cv();
}

void dade_metal_cv_free(dade_metal_cv * cv) {
    delete cv;
}

// The setters append an index, a code for the value's type and the value itself. Nothing is
// replaced: setting an index twice leaves two entries, in call order.
void dade_metal_cv_set_int16(dade_metal_cv * cv, int16_t value, int index) {
    cv->values.push_back({ index, 37, value });
}

void dade_metal_cv_set_int32(dade_metal_cv * cv, int32_t value, int index) {
    cv->values.push_back({ index, 29, value });
}

void dade_metal_cv_set_bool(dade_metal_cv * cv, bool value, int index) {
    cv->values.push_back({ index, 53, value ? 1 : 0 });
}

// Gives 0 for an empty result, which can't be mistaken for a real pipeline, since compilation
// rejects a limit of 0 or less.
int dade_metal_pipeline_max_theads_per_threadgroup(dade_metal_pipeline_with_params p) {
    return p.pipeline ? p.pipeline->max_threads : 0;
}

// Looks up and never compiles; a miss returns the result untouched. The pointer is borrowed from
// the map, which holds each pipeline through its own allocation, so later insertions don't move
// it.
dade_metal_pipeline_with_params dade_metal_library_get_pipeline(dade_metal_library * lib, const char * name) {
    dade_metal_pipeline_with_params res;
    std::lock_guard<std::mutex> guard(lib->lock);
    auto it = lib->pipelines.find(std::string_view(name));
    if (it != lib->pipelines.end()) {
        res.pipeline = it->second.get();
    }
    return res;
}

// The name alone identifies a pipeline: on a hit, `base` and `cv` are ignored, so every constant
// that changes the code must also change the name. `cv` stays the caller's to free.
dade_metal_pipeline_with_params dade_metal_library_compile_pipeline(dade_metal_library * lib, const char * base,
                                                                    const char * name, dade_metal_cv * cv) {
    dade_metal_pipeline_with_params res;
    std::lock_guard<std::mutex> guard(lib->lock);
    // Looked up again because two threads can both miss in dade_metal_library_get_pipeline. The
    // lock is held through the compilation, so the second one finds the first one's result here.
    auto it = lib->pipelines.find(name);
    if (it != lib->pipelines.end()) {
        res.pipeline = it->second.get();
        return res;
    }
    const int max_threads = lib->platform ? lib->platform->compile_pipeline(base, name, cv) : 0;
    // A library without a platform takes this path too. The failure is not remembered, so the next
    // call with the same name tries again.
    if (max_threads <= 0) {
        DADE_LOG_ERROR("%s: failed to compile pipeline: base = '%s', name = '%s'\n", __func__, base, name);
        return res;
    }
    auto p         = std::make_unique<dade_metal_pipeline>();
    p->name        = name;
    p->max_threads = max_threads;
    // Taken before the move below empties `p`.
    res.pipeline   = p.get();
    lib->pipelines.emplace(name, std::move(p));
    return res;
}

uint64_t dade_metal_pipeline_key::hash() const {
    // one multiply per word on a running state; the finish spreads the
    // high bits into the low ones that pick the slot
    uint64_t h = uint64_t(n) * 0x9E3779B97F4A7C15ull;
    // Only the first `n` words count. The length seeds the state, so a key and the same key with a
    // zero word added start from different values.
    for (int i = 0; i < n; ++i) {
        h = (h ^ v[i]) * 0xBF58476D1CE4E5B9ull;
    }
    // The low bits of a product depend only on the low bits of its factors. Without this fold,
    // keys that differ only high up in a word would fall on the same slot.
    return h ^ (h >> 31);
}

// Takes no lock, so it can run beside dade_metal_library_add_key. A reader still on the previous
// table can miss a key just added, so null means "not seen yet", not proof that the key is absent.
dade_metal_pipeline * dade_metal_library_find_key(dade_metal_library * lib, const dade_metal_pipeline_key & key) {
    const dade_metal_library::keyed_table * table = lib->by_key.load(std::memory_order_acquire);
    if (!table) {
        return nullptr;
    }
    // Linear probing with wrap-around: with a mask of 63, slot 63 is followed by slot 0. It ends
    // because the table is kept at most half full, so an empty slot is always met.
    for (size_t i = size_t(key.hash()) & table->mask;; i = (i + 1) & table->mask) {
        const dade_metal_library::keyed & slot     = table->slots[i];
        // Loaded before the key is compared: the acquire pairs with the release in keyed_insert,
        // so a non-null pipeline guarantees a fully written key.
        dade_metal_pipeline *             pipeline = slot.pipeline.load(std::memory_order_acquire);
        if (!pipeline || slot.key == key) {
            return pipeline;
        }
    }
}

namespace {

// False when the key is there already (another thread's getter was first).
// Under the library's lock; the key is written before the slot is published.
bool keyed_insert(const dade_metal_library::keyed_table & table, const dade_metal_pipeline_key & key,
                  dade_metal_pipeline * pipeline) {
    for (size_t i = size_t(key.hash()) & table.mask;; i = (i + 1) & table.mask) {
        dade_metal_library::keyed & slot = table.slots[i];
        // Relaxed is enough here, as the lock keeps other writers out.
        if (!slot.pipeline.load(std::memory_order_relaxed)) {
            slot.key = key;
            slot.pipeline.store(pipeline, std::memory_order_release);
            return true;
        }
        if (slot.key == key) {
            return false;
        }
    }
}

}  // namespace

void dade_metal_library_add_key(dade_metal_library * lib, const dade_metal_pipeline_key & key,
                                dade_metal_pipeline * pipeline) {
    std::lock_guard<std::mutex> guard(lib->lock);
    const dade_metal_library::keyed_table * table = lib->by_key.load(std::memory_order_relaxed);
    const size_t                            slots = table ? table->mask + 1 : 0;
    // Keeps at least half the slots empty. The first key makes a table of 64; the 32nd still fits
    // (2 * 32 = 64), and the 33rd asks for 66 and doubles it to 128.
    if (2 * (lib->n_keyed + 1) > slots) {
        auto         grown = std::make_unique<dade_metal_library::keyed_table>();
        // Starting at 64 and doubling keeps the size a power of two, which the mask needs.
        const size_t n     = std::max<size_t>(64, 2 * slots);
        grown->mask        = n - 1;
        grown->slots       = std::make_unique<dade_metal_library::keyed[]>(n);
        // Keys are placed anew, since the wider mask changes their slots. They are already in
        // `n_keyed`, so the results are not counted.
        for (size_t i = 0; i < slots; ++i) {
            const dade_metal_library::keyed & slot = table->slots[i];
            if (dade_metal_pipeline * p = slot.pipeline.load(std::memory_order_relaxed)) {
                keyed_insert(*grown, slot.key, p);
            }
        }
        table = grown.get();
        // Earlier tables stay in this list as long as the library does, because a reader without
        // the lock may still be probing one.
        lib->keyed_tables.push_back(std::move(grown));
        lib->by_key.store(table, std::memory_order_release);  // its slots are filled before it is seen
    }
    // A key that was already there keeps its first pipeline and is not counted again.
    lib->n_keyed += keyed_insert(*table, key, pipeline) ? 1 : 0;
}

const char * dade_metal_device_id_token(int id) {
    if (id >= 1 && id <= 20) {
        return k_metal_devices[id - 1].token;
    }
    return "DADE_METAL_DEVICE_GENERIC";
}

// The rest of the name must match a row exactly: "Apple M2 Pro" gives 6, not the 5 of "M2". An
// unlisted model gives 0, which dade_metal_device_id_token turns into the generic token.
int dade_metal_device_id_of_name(const std::string & name) {
    if (name.compare(0, 6, "Apple ") != 0) {
        return 0;
    }
    const std::string model = name.substr(6);
    for (const metal_model & m : k_metal_devices) {
        if (model == m.model) {
            return m.id;
        }
    }
    return 0;
}

dade_metal_rsets * dade_metal_rsets_init() {
    auto * rsets         = new dade_metal_rsets();
    const char * keep    = std::getenv("DADE_METAL_RESIDENCY_KEEP_ALIVE_S");
    // Zero, negative or non-numeric text leaves the default in place.
    if (keep && std::atoi(keep) > 0) {
        rsets->keep_alive_s = std::atoi(keep);
    }
    DADE_LOG_INFO("%s: creating a residency set collection (keep_alive = %d s)\n", "dade_metal_rsets_init",
                  rsets->keep_alive_s);
    rsets->beats_left = rsets->keep_alive_s * rsets->beats_per_s;
    // No buffer of this system owns a residency set: no background task.
    return rsets;
}

void dade_metal_rsets_free(dade_metal_rsets * rsets) {
    if (!rsets) {
        return;
    }
    DADE_ASSERT(rsets->data.empty());
    rsets->stop = true;
    delete rsets;
}

// Winds the countdown back to its full length; a device without a collection is passed over.
void dade_metal_device_rsets_keep_alive(dade_metal_device * dev) {
    if (dev->rsets) {
        dev->rsets->beats_left = dev->rsets->keep_alive_s * dev->rsets->beats_per_s;
    }
}

// Never returns null. A missing device, queue or library still yields a record, so callers have to
// look at its members to learn what was opened.
dade_metal_device * dade_metal_device_init(int device, int n_devices) {
    auto * dev = new dade_metal_device();
    dev->mtl_device = g_platform_open ? g_platform_open() : nullptr;
    if (!dev->mtl_device) {
        return dev;  // no Metal device: every property zero, nothing logged
    }
    dade_metal_platform_device & mtl = *dev->mtl_device;
    dade_metal_device_props &   p   = dev->props;

    dev->mtl_queue = mtl.new_command_queue();
    if (!dev->mtl_queue) {
        DADE_LOG_ERROR("%s: error: failed to create command queue\n", __func__);
    }
    dev->addr_virt   = 1024;
    p.device         = device;
    p.device_virt    = device;
    p.device_phys    = 0;

    p.has_simdgroup_reduction = mtl.supports_family(1007) || mtl.supports_family(5001);
    p.has_simdgroup_mm        = mtl.supports_family(1007);
    p.has_unified_memory      = mtl.has_unified_memory();
    p.has_bfloat              = mtl.supports_family(5001) || mtl.supports_family(1006);
    // Applied before the tensor probes, so switching bfloat off also skips the bfloat probe below.
    if (env_set("DADE_METAL_BF16_DISABLE")) {
        p.has_bfloat = false;
    }
    p.has_tensor = mtl.supports_family(5002);
    if (env_set("DADE_METAL_TENSOR_DISABLE")) {
        p.has_tensor = false;
    }

    const std::string dev_name = mtl.name();
    // This switch only skips the test by name. It can't turn the tensor API on where the family is
    // not supported or the disable switch is set, and the probes still run.
    if (!env_set("DADE_METAL_TENSOR_ENABLE")) {
        bool recent = false;
        for (const char * marker : { "M5", "M6", "A19", "A20" }) {
            recent = recent || dev_name.find(marker) != std::string::npos;
        }
        if (!recent) {
            DADE_LOG_INFO("%s: tensor API disabled for pre-M5 and pre-A19 devices\n", __func__);
            p.has_tensor = false;
        }
    }
    if (p.has_tensor) {
        DADE_LOG_INFO("%s: testing tensor API for f16 support\n", __func__);
        // Support for the family is not taken as enough: a small library has to compile as well.
        if (!mtl.compile_library("probe_tensor_f16")) {
            DADE_LOG_WARN("%s: - the tensor API is not supported in this environment - disabling\n", __func__);
            p.has_tensor = false;
        }
    }
    if (p.has_tensor && p.has_bfloat) {
        DADE_LOG_INFO("%s: testing tensor API for bfloat support\n", __func__);
        if (!mtl.compile_library("probe_tensor_bf16")) {
            DADE_LOG_WARN("%s: - the tensor API does not support bfloat - disabling bfloat support\n", __func__);
            // Bfloat is given up altogether here, while the tensor API stays on.
            p.has_bfloat = false;
        }
    }

    p.use_residency_sets = true;
    p.use_shared_buffers = p.has_unified_memory || mtl.location() == 2;
    if (env_set("DADE_METAL_SHARED_BUFFERS_DISABLE")) {
        p.use_shared_buffers = false;
    }
    // Tested last, so it wins when both switches are set.
    if (env_set("DADE_METAL_SHARED_BUFFERS_ENABLE")) {
        p.use_shared_buffers = true;
    }

    p.device_id = dade_metal_device_id_of_name(dev_name);
    const char * min_batch      = std::getenv("DADE_OP_OFFLOAD_MIN_BATCH");
    // The default of 32 holds only when the variable is unset; non-numeric text becomes 0.
    p.op_offload_min_batch_size = min_batch ? std::atoi(min_batch) : 32;

    p.max_buffer_size            = mtl.max_buffer_length();
    p.max_theadgroup_memory_size = mtl.max_threadgroup_memory_length();
    p.max_working_set_size       = mtl.recommended_max_working_set_size();

    const char * fdebug = std::getenv("DADE_METAL_FUSION_DEBUG");
    dev->fusion = dade_metal_fusion_info_init(!env_set("DADE_METAL_FUSION_DISABLE"), fdebug ? std::atoi(fdebug) : 0);

    std::snprintf(p.name, sizeof(p.name), "MTL%d", device);
    // With two or more devices the description tells them apart: device 1 on an M4 reads "Apple M4
    // (dev p0/v1)".
    if (n_devices >= 2) {
        std::snprintf(p.desc, sizeof(p.desc), "%s (dev p%d/v%d)", dev_name.c_str(), p.device_phys, p.device_virt);
    } else {
        std::snprintf(p.desc, sizeof(p.desc), "%s", dev_name.c_str());
    }

    if (mtl.compile_library("library")) {
        dev->library           = new dade_metal_library();
        dev->library->platform = dev->mtl_device;
    } else {
        DADE_LOG_ERROR("%s: error: failed to create library\n", __func__);
    }
    dev->rsets = dade_metal_rsets_init();

    const char * fn = "dade_metal_device_init";
    DADE_LOG_INFO("%s: GPU name:   %s (%s)\n", fn, p.name, p.desc);
    // Searched from the top down, so the first hit is the highest family supported: 1009 is stored
    // as 9. With no hit, `gpu_family` keeps its initial value.
    for (int family = 1021; family >= 1001; --family) {
        if (mtl.supports_family(family)) {
            p.gpu_family = family - 1000;
            DADE_LOG_INFO("%s: GPU family: MTLGPUFamilyApple%d  (%d)\n", fn, family - 1000, family);
            break;
        }
    }
    for (int family = 3006; family >= 3001; --family) {
        if (mtl.supports_family(family)) {
            DADE_LOG_INFO("%s: GPU family: MTLGPUFamilyCommon%d (%d)\n", fn, family - 3000, family);
            break;
        }
    }
    for (int family = 5006; family >= 5001; --family) {
        if (mtl.supports_family(family)) {
            // The offset differs from the loops above because this numbering starts at Metal3:
            // 5001 - 4998 = 3.
            DADE_LOG_INFO("%s: GPU family: MTLGPUFamilyMetal%d  (%d)\n", fn, family - 4998, family);
            break;
        }
    }
    auto yes = [](bool b) { return b ? "true" : "false"; };
    DADE_LOG_INFO("%s: simdgroup reduction   = %s\n", fn, yes(p.has_simdgroup_reduction));
    DADE_LOG_INFO("%s: simdgroup matrix mul. = %s\n", fn, yes(p.has_simdgroup_mm));
    DADE_LOG_INFO("%s: has unified memory    = %s\n", fn, yes(p.has_unified_memory));
    DADE_LOG_INFO("%s: has bfloat            = %s\n", fn, yes(p.has_bfloat));
    DADE_LOG_INFO("%s: has tensor            = %s\n", fn, yes(p.has_tensor));
    DADE_LOG_INFO("%s: use residency sets    = %s\n", fn, yes(p.use_residency_sets));
    DADE_LOG_INFO("%s: use shared buffers    = %s\n", fn, yes(p.use_shared_buffers));
    DADE_LOG_INFO("%s: recommendedMaxWorkingSetSize  = %8.2f MB\n", fn, p.max_working_set_size / 1e6);
    return dev;
}

// Opens a new device on every call, even for a number used before. The list owns the record, so a
// caller must not free it, or it would be freed again at exit. The opening runs before the lock is
// taken, so it doesn't hold up other threads.
dade_metal_device * dade_metal_device_get(int device, int n_devices) {
    dade_metal_device * dev = dade_metal_device_init(device, n_devices);
    device_list &       list = devices();
    std::lock_guard<std::mutex> guard(list.lock);
    list.devs.push_back(dev);
    return dev;
}

void dade_metal_device_free(dade_metal_device * dev) {
    if (!dev) {
        return;
    }
    dade_metal_fusion_info_free(dev->fusion);
    dade_metal_rsets_free(dev->rsets);
    // Ends every pipeline pointer handed out by this library, along with its key tables.
    delete dev->library;
    delete dev;
}

dade_metal_library * dade_metal_device_get_library(dade_metal_device * dev) {
    return dev->library;
}

const dade_metal_device_props * dade_metal_device_get_props(const dade_metal_device * dev) {
    return &dev->props;
}

dade_metal_fusion_info * dade_metal_device_get_fusion_info(dade_metal_device * dev) {
    return dev->fusion;
}

void dade_metal_device_get_memory(const dade_metal_device * dev, size_t * free, size_t * total) {
    if (!dev->mtl_device) {
        *free  = 0;
        *total = 0;
        return;
    }
    *total                 = dev->mtl_device->recommended_max_working_set_size();
    // Allocation can exceed the recommended size, and the unsigned subtraction would then wrap to
    // a huge number. With a total of 100 and 120 allocated, the free size is reported as 0.
    const size_t allocated = dev->mtl_device->current_allocated_size();
    *free                  = allocated > *total ? 0 : *total - allocated;
}
