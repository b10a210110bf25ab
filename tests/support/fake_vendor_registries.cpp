// The vendor entry points record into the Registry whose backend registry
// the called backend's device belongs to.
#include "fake_vendor_registries.h"

#include "dade-backend-impl.h"

namespace fake_vendor {

namespace {

const char * const kEntryPoints[] = {"dade_backend_cuda_trim_pools", "dade_backend_cuda_set_stream_priority",
                                     "dade_backend_cuda_get_stream", "dade_backend_cuda_clear_graph",
                                     "dade_backend_set_n_threads"};

Registry & owner(dade_backend_t b) {
    Registries & all = registries();
    for (Registry * r : {&all.cuda, &all.musa, &all.rocm, &all.vulkan}) {
        if (r->reg == b->device->reg) {
            return *r;
        }
    }
    return all.cuda;  // not reached: entry points are offered only here
}

std::string dev_name(dade_backend_t b) { return fake_device::of(b->device)->cfg.name; }

int trim_pools(dade_backend_t b) {
    owner(b).calls.push_back("trim_pools " + dev_name(b));
    return 0;
}
void set_stream_priority(dade_backend_t b, int priority) {
    owner(b).calls.push_back("set_stream_priority " + dev_name(b) + " " + std::to_string(priority));
}
void * get_stream(dade_backend_t b) {
    owner(b).calls.push_back("get_stream " + dev_name(b));
    return owner(b).stream;
}
void clear_graph(dade_backend_t b, dade_cgraph * g) {
    owner(b).calls.push_back("clear_graph " + dev_name(b) + " " + std::to_string(dade_graph_n_nodes(g)));
}
void set_n_threads(dade_backend_t b, int n) {
    owner(b).calls.push_back("set_n_threads " + dev_name(b) + " " + std::to_string(n));
}

fake_device::Config device_config(const char * name, const char * description, enum dade_backend_dev_type type) {
    fake_device::Config c;
    c.name = name;
    c.description = description;
    c.type = type;
    c.memory_free = size_t(3) << 20;
    c.memory_total = size_t(8) << 20;
    return c;
}

struct Script {
    const char * reg_name;
    std::vector<fake_device::Config> devices;
};

std::vector<Script> scripts() {
    return {
        {"CUDA", {device_config("CUDA0", "Fake CUDA device", DADE_BACKEND_DEVICE_TYPE_GPU),
                  device_config("CUDA1", "Fake host-side CUDA device", DADE_BACKEND_DEVICE_TYPE_CPU)}},
        {"MUSA", {device_config("MUSA0", "Fake MUSA device", DADE_BACKEND_DEVICE_TYPE_GPU)}},
        {"ROCm", {device_config("ROCm0", "Fake ROCm device", DADE_BACKEND_DEVICE_TYPE_GPU)}},
        {"Vulkan", {device_config("Vulkan0", "Intel(R) Arc(TM) Graphics", DADE_BACKEND_DEVICE_TYPE_GPU)}},
    };
}

}  // namespace

fake_device::Device & Registry::device(size_t index) const {
    return *fake_device::of(dade_backend_reg_dev_get(reg, index));
}

dade_backend_t Registry::init(size_t index) const { return dade_backend_dev_init(&device(index).dev, nullptr); }

void Registry::offer(const std::string & name) {
    void * fn = nullptr;
    if (name == kEntryPoints[0]) fn = reinterpret_cast<void *>(&trim_pools);
    if (name == kEntryPoints[1]) fn = reinterpret_cast<void *>(&set_stream_priority);
    if (name == kEntryPoints[2]) fn = reinterpret_cast<void *>(&get_stream);
    if (name == kEntryPoints[3]) fn = reinterpret_cast<void *>(&clear_graph);
    if (name == kEntryPoints[4]) fn = reinterpret_cast<void *>(&set_n_threads);
    fake_device::set_proc_address(reg, name, fn);
}

void Registry::withdraw_all() {
    for (const char * name : kEntryPoints) {
        fake_device::set_proc_address(reg, name, nullptr);
    }
}

void Registry::rename(const std::string & name) { fake_device::set_reg_name(reg, name); }

void Registries::reset() {
    const auto all = scripts();
    Registry * regs[] = {&cuda, &musa, &rocm, &vulkan};
    for (size_t i = 0; i < 4; i++) {
        Registry & r = *regs[i];
        r.rename(all[i].reg_name);
        r.withdraw_all();
        r.calls.clear();
        r.stream = nullptr;
        for (size_t d = 0; d < all[i].devices.size(); d++) {
            fake_device::Device & dev = r.device(d);
            dev.cfg = all[i].devices[d];
            dev.n_computes = 0;
        }
    }
}

Registries & registries() {
    static Registries * set = [] {
        auto * s = new Registries();  // lives as long as the registrations
        const auto all = scripts();
        Registry * regs[] = {&s->cuda, &s->musa, &s->rocm, &s->vulkan};
        for (size_t i = 0; i < 4; i++) {
            regs[i]->reg = fake_device::register_backend(all[i].reg_name, all[i].devices);
        }
        return s;
    }();
    return *set;
}

dade_backend_dev_t swap_device(dade_backend_t backend, dade_backend_dev_t device) {
    dade_backend_dev_t old = backend->device;
    backend->device = device;
    return old;
}

}  // namespace fake_vendor
