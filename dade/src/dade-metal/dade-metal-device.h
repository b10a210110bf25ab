// The Metal device record and what the backend decides on the host from it.
//
// A Metal device is described by its property record (feature flags,
// limits, names, the known-model id) that every planning decision reads:
// which operators the device takes, which kernel a product runs, how much
// scratch a node needs behind its output. The device itself is reached
// through `dade_metal_platform`, a small interface of our own in place of
// the Metal framework, which this build does not have: a test installs a
// recording fake (tests/support/fake_metal_device.h); without one the system
// reports no Metal device, exactly as a machine without a GPU does.
//
// Pipelines are compiled through the platform too, and cached in the
// device's library under their pipeline name (base name plus the values of
// their function constants), so a planner asks for a kernel once per
// distinct configuration.
#pragma once

#include "dade-metal-fusion.h"
#include "dade.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One function-constant value as the kernel would receive it.
struct dade_metal_cv_entry {
    int     index;
    int     data_type;  // 37 short, 29 int, 53 bool (the framework's codes)
    int64_t value;
};

struct dade_metal_cv {
    std::vector<dade_metal_cv_entry> values;
};

dade_metal_cv * dade_metal_cv_init();
void            dade_metal_cv_free(dade_metal_cv * cv);
void            dade_metal_cv_set_int16(dade_metal_cv * cv, int16_t value, int index);
void            dade_metal_cv_set_int32(dade_metal_cv * cv, int32_t value, int index);
void            dade_metal_cv_set_bool(dade_metal_cv * cv, bool value, int index);

// What the backend reads of a Metal device: the framework's queries, and the
// compiles it asks for. Implementations: the recording fake of the tests.
class dade_metal_platform_device {
public:
    virtual ~dade_metal_platform_device() = default;

    virtual std::string name() const                            = 0;
    virtual bool        supports_family(int family) const       = 0;
    virtual bool        has_unified_memory() const              = 0;
    virtual int         location() const                        = 0;  // 2: external
    virtual size_t      max_buffer_length() const               = 0;
    virtual size_t      recommended_max_working_set_size() const = 0;
    virtual size_t      current_allocated_size() const          = 0;
    virtual size_t      max_threadgroup_memory_length() const   = 0;

    virtual bool new_command_queue() = 0;
    // Builds a library from one of the backend's sources: "library" (the
    // kernel library), "probe_tensor_f16" or "probe_tensor_bf16" (the
    // tensor-API probes). False when the source does not compile.
    virtual bool compile_library(const std::string & source) = 0;
    // Compiles kernel `base` of the library with the constants; the state's
    // maximum threads per threadgroup, or 0 when the kernel is missing.
    virtual int compile_pipeline(const std::string & base, const std::string & name, const dade_metal_cv * cv) = 0;
};

// Opens the system default Metal device; null when there is none. The
// default answers null; tests install a fake. Not thread-safe: install
// before the first registration.
using dade_metal_platform_open_fn = std::shared_ptr<dade_metal_platform_device> (*)();
void dade_metal_set_platform(dade_metal_platform_open_fn open);

struct dade_metal_pipeline {
    std::string name;
    int         max_threads = 0;
};

// A pipeline with the launch parameters its getter chose.
struct dade_metal_pipeline_with_params {
    dade_metal_pipeline * pipeline = nullptr;  // not owned; null: no kernel
    int32_t nsg  = 0;
    int32_t nr0  = 0;
    int32_t nr1  = 0;
    size_t  smem = 0;
    bool    c4   = false;
    bool    cnt  = false;
};

int dade_metal_pipeline_max_theads_per_threadgroup(dade_metal_pipeline_with_params p);

// What a getter puts its two names together from (the formats and their
// arguments, a string by its address), so that a pipeline a plan meets
// again is found without writing its names: equal keys give equal names.
struct dade_metal_pipeline_key {
    static constexpr int k_cap = 16;
    uint64_t             v[k_cap];  // the first n are set
    int                  n = 0;

    bool operator==(const dade_metal_pipeline_key & o) const {
        if (n != o.n) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            if (v[i] != o.v[i]) {
                return false;
            }
        }
        return true;
    }

    uint64_t hash() const;
};

struct dade_metal_library {
    std::shared_ptr<dade_metal_platform_device> platform;
    std::mutex                                  lock;
    std::map<std::string, std::unique_ptr<dade_metal_pipeline>, std::less<>> pipelines;  // by pipeline name

    // The same pipelines by the key of the getter that asked for them: an
    // open-addressed table of a power-of-two size, at most half full, that
    // every encoding thread reads without the lock. It is only written
    // under the lock, and only by filling an empty slot (its key first,
    // then its pipeline, published with release) or by publishing a grown
    // copy; the tables it replaced stay until the library goes, so a reader
    // never meets a freed slot, and a reader that misses a key being added
    // finds the pipeline by its name as before.
    struct keyed {
        dade_metal_pipeline_key            key;
        std::atomic<dade_metal_pipeline *> pipeline{nullptr};  // null: an empty slot
    };

    struct keyed_table {
        size_t                   mask = 0;  // slots - 1
        std::unique_ptr<keyed[]> slots;
    };

    std::atomic<const keyed_table *>          by_key{nullptr};
    std::vector<std::unique_ptr<keyed_table>> keyed_tables;  // every table made, the published one last
    size_t                                    n_keyed = 0;
};

// Never compiles: the cached pipeline of that name or a null one.
dade_metal_pipeline_with_params dade_metal_library_get_pipeline(dade_metal_library * lib, const char * name);
// The cached or newly compiled pipeline of kernel `base` with constants `cv`
// (null for none), cached under `name`; a null pipeline when it is missing.
dade_metal_pipeline_with_params dade_metal_library_compile_pipeline(dade_metal_library * lib, const char * base,
                                                                    const char * name, dade_metal_cv * cv);
// The pipeline remembered under a key (null when none is), and remembering one.
dade_metal_pipeline * dade_metal_library_find_key(dade_metal_library * lib, const dade_metal_pipeline_key & key);
void                  dade_metal_library_add_key(dade_metal_library * lib, const dade_metal_pipeline_key & key,
                                                 dade_metal_pipeline * pipeline);

struct dade_metal_device_props {
    int32_t device;
    int32_t device_phys;
    int32_t device_virt;
    char    name[128];
    char    desc[128];

    size_t max_buffer_size;
    size_t max_working_set_size;
    size_t max_theadgroup_memory_size;

    bool has_simdgroup_reduction;
    bool has_simdgroup_mm;
    bool has_unified_memory;
    bool has_bfloat;
    bool has_tensor;
    bool use_residency_sets;
    bool use_shared_buffers;

    int32_t device_id;
    int32_t gpu_family;
    int32_t op_offload_min_batch_size;
};

// Residency sets: no buffer of this system owns one, so the list stays
// empty; the record keeps the keep-alive setting the device reports.
struct dade_metal_rsets {
    std::mutex         lock;
    std::vector<void *> data;
    int32_t            keep_alive_s = 180;
    int32_t            beats_per_s  = 200;
    std::atomic<bool>    stop{ false };
    std::atomic<int32_t> beats_left{ 0 };
};

dade_metal_rsets * dade_metal_rsets_init();
void               dade_metal_rsets_free(dade_metal_rsets * rsets);

struct dade_metal_device {
    std::shared_ptr<dade_metal_platform_device> mtl_device;  // null: no Metal device
    bool                                        mtl_queue = false;
    dade_metal_rsets *                          rsets     = nullptr;
    dade_metal_library *                        library   = nullptr;
    dade_metal_device_props                     props{};
    dade_metal_fusion_info *                    fusion    = nullptr;
    std::atomic<uint64_t>                       addr_virt{ 0 };
};

// Every call creates a new record, owned by the process-wide device list.
dade_metal_device * dade_metal_device_get(int device, int n_devices);
dade_metal_device * dade_metal_device_init(int device, int n_devices);
void                dade_metal_device_free(dade_metal_device * dev);

dade_metal_library *            dade_metal_device_get_library(dade_metal_device * dev);
const dade_metal_device_props * dade_metal_device_get_props(const dade_metal_device * dev);
dade_metal_fusion_info *        dade_metal_device_get_fusion_info(dade_metal_device * dev);
void dade_metal_device_get_memory(const dade_metal_device * dev, size_t * free, size_t * total);
void dade_metal_device_rsets_keep_alive(dade_metal_device * dev);

// The known Apple GPU models: the token of id 1 ... 20, else the generic one.
const char * dade_metal_device_id_token(int id);
// The id of a device name ("Apple M4 Max" → 15), 0 when it is no known model.
int dade_metal_device_id_of_name(const std::string & name);
