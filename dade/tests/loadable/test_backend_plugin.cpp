// The body of the backend libraries the registry tests load: their
// devices, backends and registration, compiled once for all of them. Each
// library adds its own exported entry points (test_backend_plugin_entry.cpp,
// built with that library's settings), which hand this body its name,
// devices and api version.
// Only the record layouts of the backend layer are used; the library calls
// nothing of it.

#include "dade-backend-impl.h"

#include <string.h>

#include <new>
#include <string>

namespace {

// Holds one library's registration in static storage: test_plugin_registration stores the name and
// device letters, fills one device record per letter and returns the address of g_reg. The
// registry then reaches the devices through the callbacks in g_reg, and each device's context
// leads to its device_info. Backends made by these devices can be named and freed, but their
// computations always fail and no buffers are provided.
constexpr size_t kMaxDevices = 4;

// Points at the caller's string without copying it, as g_letters does, so both strings must
// outlive the registration.
const char * g_name    = "";
const char * g_letters = "";

// Letters past the fourth are ignored: "cgiac" gives 4 devices. The fill loop and both registry
// callbacks use this bound, so none of them leaves the arrays.
size_t device_count() {
    const size_t n = strlen(g_letters);
    return n < kMaxDevices ? n : kMaxDevices;
}

enum dade_backend_dev_type device_type_of(char c) {
    switch (c) {
        case 'g': return DADE_BACKEND_DEVICE_TYPE_GPU;
        case 'i': return DADE_BACKEND_DEVICE_TYPE_IGPU;
        case 'a': return DADE_BACKEND_DEVICE_TYPE_ACCEL;
        default:  return DADE_BACKEND_DEVICE_TYPE_CPU;
    }
}

struct device_info {
    std::string name;
    enum dade_backend_dev_type type;
};

device_info g_infos[kMaxDevices];
dade_guid   g_guid = { 0x70, 0x6c, 0x75, 0x67 };

const char * backend_get_name(dade_backend_t backend) {
    return ((device_info *) backend->device->context)->name.c_str();
}

// Releases what dev_init_backend allocated; the guid and the device are static and stay.
void backend_free(dade_backend_t backend) {
    delete backend;
}

enum dade_status backend_graph_compute(dade_backend_t, struct dade_cgraph *) {
    return DADE_STATUS_FAILED;
}

const char * dev_get_name(dade_backend_dev_t dev) {
    return ((device_info *) dev->context)->name.c_str();
}

void dev_get_memory(dade_backend_dev_t, size_t * free, size_t * total) {
    *free  = 0;
    *total = 0;
}

enum dade_backend_dev_type dev_get_type(dade_backend_dev_t dev) {
    return ((device_info *) dev->context)->type;
}

void dev_get_props(dade_backend_dev_t dev, struct dade_backend_dev_props * props) {
    props->name = dev_get_name(dev);
    props->type = dev_get_type(dev);
}

// A failed allocation comes back as null instead of an exception thrown through the C-style
// callback.
dade_backend_t dev_init_backend(dade_backend_dev_t dev, const char *) {
    dade_backend_i iface = {};
    iface.get_name      = backend_get_name;
    iface.free          = backend_free;
    iface.graph_compute = backend_graph_compute;
    return new (std::nothrow) dade_backend{ &g_guid, iface, dev, nullptr };
}

dade_backend_buffer_type_t dev_get_buffer_type(dade_backend_dev_t) {
    return nullptr;
}

dade_backend_buffer_t dev_buffer_from_host_ptr(dade_backend_dev_t, void *, size_t, size_t) {
    return nullptr;
}

bool dev_supports_op(dade_backend_dev_t, const struct dade_tensor *) {
    return false;
}

bool dev_supports_buft(dade_backend_dev_t, dade_backend_buffer_type_t) {
    return false;
}

dade_backend_device g_devices[kMaxDevices];

const char * reg_get_name(dade_backend_reg_t) {
    return g_name;
}

size_t reg_get_device_count(dade_backend_reg_t) {
    return device_count();
}

// An index at or past the count yields null rather than an unfilled record.
dade_backend_dev_t reg_get_device(dade_backend_reg_t, size_t index) {
    return index < device_count() ? &g_devices[index] : nullptr;
}

dade_backend_reg g_reg;

} // namespace

extern "C" dade_backend_reg_t test_plugin_registration(const char * name, const char * devices,
                                                        int32_t api_version) {
    g_name    = name;
    g_letters = devices;

    dade_backend_device_i dev_iface = {};
    dev_iface.get_name             = dev_get_name;
    dev_iface.get_description      = dev_get_name;
    dev_iface.get_memory           = dev_get_memory;
    dev_iface.get_type             = dev_get_type;
    dev_iface.get_props            = dev_get_props;
    dev_iface.init_backend         = dev_init_backend;
    dev_iface.get_buffer_type      = dev_get_buffer_type;
    dev_iface.buffer_from_host_ptr = dev_buffer_from_host_ptr;
    dev_iface.supports_op          = dev_supports_op;
    dev_iface.supports_buft        = dev_supports_buft;

    // Needs g_letters set above, since device_count reads it. With name "p" and letters "cg" it
    // fills "p-0" as CPU and "p-1" as GPU.
    for (size_t i = 0; i < device_count(); i++) {
        g_infos[i].name   = std::string(g_name) + "-" + std::to_string(i);
        g_infos[i].type   = device_type_of(g_letters[i]);
        g_devices[i].iface   = dev_iface;
        g_devices[i].reg     = &g_reg;
        g_devices[i].context = &g_infos[i];
    }

    dade_backend_reg_i reg_iface = {};
    reg_iface.get_name         = reg_get_name;
    reg_iface.get_device_count = reg_get_device_count;
    reg_iface.get_device       = reg_get_device;

    // Only negative values select the current version; 0 is stored as 0, so a library can report a
    // version of its choice.
    g_reg.api_version = api_version < 0 ? DADE_BACKEND_API_VERSION : api_version;
    g_reg.iface       = reg_iface;
    g_reg.context     = nullptr;
    return &g_reg;
}
