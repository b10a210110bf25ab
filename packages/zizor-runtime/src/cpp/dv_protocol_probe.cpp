// The hello frame and the device probes behind it: which GPU devices the
// worker may use, the backend name it reports, the free memory of the first
// usable GPU and the process's resident footprint.
//
// The device count and the backend name are taken once, at the first probe,
// and kept for the life of the process, so every hello and "ready" of one
// worker agree; free memory and the footprint are measured at every call.

#include "dv_protocol.h"

#include "dv_stage.h"
#include "pipeline/image_api.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace dvproto {
namespace {

bool is_gpu_type(dade_backend_dev_t device) {
    const auto type = dade_backend_dev_type(device);
    return type == DADE_BACKEND_DEVICE_TYPE_GPU || type == DADE_BACKEND_DEVICE_TYPE_IGPU;
}

struct DeviceFacts {
    bool    gpu_hidden = false;
    int32_t gpu_count  = 0;
};

const DeviceFacts & facts() {
    static const DeviceFacts f = [] {
        DeviceFacts d;
        d.gpu_hidden = gpu_hidden_by(getenv("ZORV_HALDEN_NO_GPU"));
        if (!d.gpu_hidden) {
            for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
                dade_backend_dev_t device = dade_backend_dev_get(i);
                if (device && is_gpu_type(device)) {
                    ++d.gpu_count;
                }
            }
        }
        return d;
    }();
    return f;
}

}  // namespace

bool gpu_hidden_by(const char * value) {
    return value && value[0] != '\0' && strcmp(value, "0") != 0;
}

bool usable_gpu_device(dade_backend_device * device) {
    return device && !facts().gpu_hidden && is_gpu_type(device);
}

int32_t gpu_device_count() {
    return facts().gpu_count;
}

bool gpu_device_present() {
    return gpu_device_count() > 0;
}

std::string resolved_backend_name() {
    return gpu_device_present() ? "metal" : "cpu";
}

uint64_t gpu_device_free_bytes() {
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t device = dade_backend_dev_get(i);
        if (!usable_gpu_device(device)) {
            continue;
        }
        // That registry's devices report no free-memory figure worth
        // taking: its answer would read as a measurement.
        dade_backend_reg_t reg  = dade_backend_dev_backend_reg(device);
        const char *       name = reg ? dade_backend_reg_name(reg) : nullptr;
        if (name && strcmp(name, "WebGPU") == 0) {
            return 0;
        }
        size_t free = 0, total = 0;
        dade_backend_dev_memory(device, &free, &total);
        return free;
    }
    return 0;
}

std::string hello_json(const char * runtime_class) {
    const char * version = dv_version();
    const char * commit  = dv_commit();
    return std::string("{\"type\":\"hello\",\"runtimeClass\":\"") + escape_json(runtime_class ? runtime_class : "zizor") +
           "\",\"backend\":\"" + resolved_backend_name() + "\",\"compiledBackend\":\"metal\",\"gpuDeviceCount\":" +
           std::to_string(gpu_device_count()) + ",\"engineVersion\":\"" + escape_json(version ? version : "") +
           "\",\"engineCommit\":\"" + escape_json(commit ? commit : "") +
           "\",\"protocolVersion\":6,\"stageVerbs\":true,\"families\":" + zedudud::served_families_json() + "}";
}

// The resident figures of /proc/self/status: anonymous plus shared memory
// now (what the process itself holds, file-backed pages aside), and the
// high-water mark of its resident set.
std::pair<uint64_t, uint64_t> host_footprint() {
    FILE * f = fopen("/proc/self/status", "r");
    if (!f) {
        return { 0, 0 };
    }
    uint64_t anon = 0, shmem = 0, hwm = 0;
    bool     have_anon = false, have_hwm = false;
    char     line[256];
    while (fgets(line, sizeof(line), f)) {
        unsigned long long kib = 0;
        if (sscanf(line, "RssAnon: %llu kB", &kib) == 1) {
            anon      = kib * 1024;
            have_anon = true;
        } else if (sscanf(line, "RssShmem: %llu kB", &kib) == 1) {
            shmem = kib * 1024;
        } else if (sscanf(line, "VmHWM: %llu kB", &kib) == 1) {
            hwm      = kib * 1024;
            have_hwm = true;
        }
    }
    fclose(f);
    if (!have_anon || !have_hwm) {
        return { 0, 0 };
    }
    return { anon + shmem, hwm };
}

std::string host_footprint_json() {
    const auto fp = host_footprint();
    if (fp.second == 0) {
        return {};
    }
    return ",\"hostFootprintBytes\":" + std::to_string(fp.first) + ",\"hostPeakFootprintBytes\":" +
           std::to_string(fp.second) + ",\"hostFootprintSource\":\"phys-footprint\"";
}

}  // namespace dvproto
