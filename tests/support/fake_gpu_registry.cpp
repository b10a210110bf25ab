// The scripted registries: C records of the backend layer whose context
// points at the test-visible script objects above.
#include "fake_gpu_registry.h"

#include <cstring>

#include "dade-backend-impl.h"
#include "dade-backend-reg.h"
#include "dade-cpu.h"

namespace fake_gpu {

namespace {

Device * dev_of(dade_backend_dev_t d) { return static_cast<Device *>(d->context); }
Registry * reg_of_backend(dade_backend_t b) { return dev_of(b->device)->owner; }
const std::string & dev_name_of(dade_backend_t b) { return dev_of(b->device)->name; }

void record(dade_backend_t b, const std::string & s) { reg_of_backend(b)->calls.push_back(s); }

int trim_pools(dade_backend_t b) {
    record(b, "trim_pools " + dev_name_of(b));
    return 0;
}
void set_stream_priority(dade_backend_t b, int priority) {
    record(b, "set_stream_priority " + dev_name_of(b) + " " + std::to_string(priority));
}
void * get_stream(dade_backend_t b) {
    record(b, "get_stream " + dev_name_of(b));
    return reg_of_backend(b)->stream;
}
void clear_graph(dade_backend_t b, dade_cgraph * g) {
    record(b, "clear_graph " + dev_name_of(b) + " " + std::to_string(dade_graph_n_nodes(g)));
}
void set_n_threads(dade_backend_t b, int n) { record(b, "set_n_threads " + dev_name_of(b) + " " + std::to_string(n)); }

void * proc_address(dade_backend_reg_t r, const char * name) {
    Registry * reg = static_cast<Registry *>(r->context);
    if (reg->offered.count(name) == 0) {
        return nullptr;
    }
    const std::string n = name;
    if (n == "dade_backend_cuda_trim_pools") return reinterpret_cast<void *>(&trim_pools);
    if (n == "dade_backend_cuda_set_stream_priority") return reinterpret_cast<void *>(&set_stream_priority);
    if (n == "dade_backend_cuda_get_stream") return reinterpret_cast<void *>(&get_stream);
    if (n == "dade_backend_cuda_clear_graph") return reinterpret_cast<void *>(&clear_graph);
    if (n == "dade_backend_set_n_threads") return reinterpret_cast<void *>(&set_n_threads);
    return nullptr;
}

dade_backend_t init_backend(dade_backend_dev_t d, const char *) {
    Device * dev = dev_of(d);
    if (dev->init_fails) {
        return nullptr;
    }
    auto * b = new dade_backend{};
    b->iface.get_name = [](dade_backend_t be) { return dev_of(be->device)->name.c_str(); };
    b->iface.free = [](dade_backend_t be) { delete be; };
    b->iface.graph_compute = [](dade_backend_t be, dade_cgraph *) {
        Device * dv = dev_of(be->device);
        dv->n_computes++;
        return dv->compute_status;
    };
    b->device = d;
    b->context = nullptr;
    return b;
}

// A buffer type that never obtains memory.
dade_backend_buffer_type_t failing_buffer_type() {
    static dade_backend_buffer_type buft = [] {
        dade_backend_buffer_type b{};
        b.iface.get_name = [](dade_backend_buffer_type_t) { return "FAKE_GPU_FULL"; };
        b.iface.alloc_buffer = [](dade_backend_buffer_type_t, size_t) -> dade_backend_buffer_t { return nullptr; };
        b.iface.get_alignment = [](dade_backend_buffer_type_t) -> size_t { return 32; };
        return b;
    }();
    return &buft;
}

void build_records(Registry & reg) {
    auto * r = new dade_backend_reg{};
    r->api_version = DADE_BACKEND_API_VERSION;
    r->iface.get_name = [](dade_backend_reg_t x) { return static_cast<Registry *>(x->context)->name.c_str(); };
    r->iface.get_device_count = [](dade_backend_reg_t x) { return static_cast<Registry *>(x->context)->devices.size(); };
    r->iface.get_device = [](dade_backend_reg_t x, size_t i) {
        return static_cast<dade_backend_dev_t>(static_cast<Registry *>(x->context)->devices.at(i)->record);
    };
    r->iface.get_proc_address = &proc_address;
    r->context = &reg;
    reg.record = r;
    for (auto & dp : reg.devices) {
        auto * d = new dade_backend_device{};
        d->iface.get_name = [](dade_backend_dev_t x) { return dev_of(x)->name.c_str(); };
        d->iface.get_description = [](dade_backend_dev_t x) {
            return dev_of(x)->has_description ? dev_of(x)->description.c_str() : nullptr;
        };
        d->iface.get_memory = [](dade_backend_dev_t x, size_t * f, size_t * t) {
            *f = dev_of(x)->free_bytes;
            *t = dev_of(x)->total_bytes;
        };
        d->iface.get_type = [](dade_backend_dev_t x) { return dev_of(x)->type; };
        d->iface.get_props = [](dade_backend_dev_t x, dade_backend_dev_props * p) {
            p->name = dev_of(x)->name.c_str();
            p->description = dev_of(x)->has_description ? dev_of(x)->description.c_str() : nullptr;
            p->type = dev_of(x)->type;
        };
        d->iface.init_backend = &init_backend;
        d->iface.get_buffer_type = [](dade_backend_dev_t x) {
            return dev_of(x)->alloc_fails ? failing_buffer_type() : dade_backend_cpu_buffer_type();
        };
        d->iface.supports_op = [](dade_backend_dev_t x, const dade_tensor * op) {
            return dev_of(x)->unsupported_ops.count(op->op) == 0;
        };
        d->iface.supports_buft = [](dade_backend_dev_t, dade_backend_buffer_type_t) { return true; };
        d->reg = r;
        d->context = dp.get();
        dp->owner = &reg;
        dp->record = d;
    }
}

void script_device(Device & d, const char * name, const char * desc, enum dade_backend_dev_type type) {
    d.name = name;
    d.has_description = true;
    d.description = desc;
    d.type = type;
    d.free_bytes = 3u << 20;
    d.total_bytes = 8u << 20;
    d.init_fails = false;
    d.alloc_fails = false;
    d.unsupported_ops.clear();
    d.compute_status = DADE_STATUS_SUCCESS;
    d.n_computes = 0;
}

void script_registry(Registry & r, const char * name, size_t n_devices) {
    r.name = name;
    while (r.devices.size() < n_devices) {
        r.devices.push_back(std::make_unique<Device>());
    }
    r.offered.clear();
    r.calls.clear();
    r.stream = nullptr;
}

}  // namespace

void Registries::reset() {
    script_registry(cuda, "CUDA", 2);
    script_device(*cuda.devices[0], "CUDA0", "Fake CUDA device", DADE_BACKEND_DEVICE_TYPE_GPU);
    script_device(*cuda.devices[1], "CUDA1", "Fake host-side CUDA device", DADE_BACKEND_DEVICE_TYPE_CPU);
    script_registry(musa, "MUSA", 1);
    script_device(*musa.devices[0], "MUSA0", "Fake MUSA device", DADE_BACKEND_DEVICE_TYPE_GPU);
    script_registry(rocm, "ROCm", 1);
    script_device(*rocm.devices[0], "ROCm0", "Fake ROCm device", DADE_BACKEND_DEVICE_TYPE_GPU);
    script_registry(vulkan, "Vulkan", 1);
    script_device(*vulkan.devices[0], "Vulkan0", "Intel(R) Arc(TM) Graphics", DADE_BACKEND_DEVICE_TYPE_GPU);
}

Registries & registries() {
    static Registries * set = [] {
        auto * s = new Registries();  // lives as long as the registrations
        s->reset();
        for (Registry * r : {&s->cuda, &s->musa, &s->rocm, &s->vulkan}) {
            build_records(*r);
            dade_backend_register(static_cast<dade_backend_reg_t>(r->record));
        }
        return s;
    }();
    return *set;
}

dade_backend_t init_device(Registry & reg, size_t index) {
    return dade_backend_dev_init(static_cast<dade_backend_dev_t>(reg.devices.at(index)->record), nullptr);
}

dade_backend_dev_t swap_device(dade_backend_t backend, dade_backend_dev_t device) {
    dade_backend_dev_t old = backend->device;
    backend->device = device;
    return old;
}

}  // namespace fake_gpu
