// Backend naming, resolution and shared backend services. Nothing here keeps
// state but the once-flags of registry loading and device listing and the
// system-information text, built once.
#include "core/dade_extend_backend.h"

#include "core/log.h"

#include "dade-backend-reg.h"
#include "dade-impl.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

namespace {

std::string lower_copy(const std::string & text) {
    std::string out = text;
    for (char & c : out) {
        // The cast keeps bytes above 127 from reaching tolower as negative values, which is
        // undefined.
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string key_of(const std::string & text) {
    return lower_copy(trim_copy(text));
}

std::string text_or_empty(const char * s) {
    return s ? std::string(s) : std::string();
}

std::string device_name(dade_backend_dev_t dev) {
    return text_or_empty(dade_backend_dev_name(dev));
}

// Falls back to the registry's name when the device reports an empty or null one, so the result is
// empty only when both lack a name.
std::string device_or_registry_name(dade_backend_dev_t dev) {
    std::string name = device_name(dev);
    if (name.empty()) {
        dade_backend_reg_t reg = dade_backend_dev_backend_reg(dev);
        name = reg ? text_or_empty(dade_backend_reg_name(reg)) : std::string();
    }
    return name;
}

dade_backend_dev_t first_device_of_type(enum dade_backend_dev_type type) {
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        if (dade_backend_dev_type(dev) == type) {
            return dev;
        }
    }
    return nullptr;
}

// Both tests are needed: a process with just a GPU registry present has devices but still counts
// as not ready, because the CPU registry is missing.
bool registry_ready() {
    return dade_backend_dev_count() > 0 && dade_backend_reg_by_name("CPU") != nullptr;
}

// An exact device name wins over a registry name. This is the reverse of the order in
// dv_backend_resolve_name, so a text that equals both gives the device here.
dade_backend_dev_t find_device(const std::string & text) {
    dade_backend_dev_t dev = resolve_device_by_name(text);
    return dev ? dev : resolve_first_device_by_registry_name(text);
}

typedef dade_backend_reg_t (*rpc_add_server_t)(const char * endpoint);

// Truncation toward zero; values beyond the type (and NaN, as 0) are held
// at its range instead of being undefined.
template <typename T> T truncate_to(float value) {
    // NaN is the one value that differs from itself.
    if (!(value == value)) {
        return 0;
    }
    if (value <= float(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    // The test is >= because the largest int32_t, 2147483647, becomes 2147483648.0 as a float.
    // With > that value would pass through to the cast, which is undefined for it. For int8_t,
    // 126.9 is cast to 126, while 127.0 and 300.0 both give 127.
    if (value >= float(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return T(value);
}

} // namespace

// Blank text counts as default too, since trimming turns it into an empty key.
bool is_default_backend_token(const std::string & text) {
    const std::string key = key_of(text);
    return key.empty() || key == "default" || key == "auto";
}

bool is_disk_backend_token(const std::string & text) {
    return key_of(text) == "disk";
}

std::string trim_copy(const std::string & text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && isspace(static_cast<unsigned char>(text[b]))) {
        ++b;
    }
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) {
        --e;
    }
    return text.substr(b, e - b);
}

std::vector<std::string> split_copy(const std::string & text, char delimiter) {
    std::vector<std::string> out;
    std::istringstream       in(text);
    std::string              piece;
    // "a,,b," gives "a", "" and "b"; an empty text gives no pieces at all.
    while (std::getline(in, piece, delimiter)) {
        out.push_back(piece);
    }
    return out;
}

void dade_backend_load_all_once() {
    // Testing before the flag lets a registry that is already filled skip the load without using
    // the flag up. Once the load has run, later calls do not repeat it, even if the registry is
    // still not ready.
    if (registry_ready()) {
        return;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        // Tested again because the registry may have been filled between the first test and entry
        // into this block.
        if (!registry_ready()) {
            dade_backend_load_all();
        }
    });
}

void log_backend_devices_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const size_t n = dade_backend_dev_count();
        // An empty registry uses up the once-flag as well, so the backends have to be loaded
        // before the first call for the list to appear.
        if (n == 0) {
            LOG_ERROR("No devices found!");
            return;
        }
        LOG_DEBUG("Found %zu backend devices:", n);
        for (size_t i = 0; i < n; ++i) {
            LOG_DEBUG("#%zu: %s", i, device_name(dade_backend_dev_get(i)).c_str());
        }
    });
}

std::string resolve_first_device_by_type(enum dade_backend_dev_type type) {
    dade_backend_dev_t dev = first_device_of_type(type);
    return dev ? device_or_registry_name(dev) : std::string();
}

std::string get_default_backend_name() {
    dade_backend_load_all_once();
    // Discrete GPU first, then integrated GPU, then CPU. A type is passed over when there is no
    // device of it or when its first device yields no name at all.
    for (auto type : { DADE_BACKEND_DEVICE_TYPE_GPU, DADE_BACKEND_DEVICE_TYPE_IGPU, DADE_BACKEND_DEVICE_TYPE_CPU }) {
        std::string name = resolve_first_device_by_type(type);
        if (!name.empty()) {
            return name;
        }
    }
    return std::string();
}

dade_backend_dev_t resolve_first_device_by_registry_name(const std::string & text) {
    std::string key = key_of(text);
    // Keys are lower case by now, so the alias has to be written as "mtl" to match the registry
    // name lowered below.
    if (key == "metal") {
        key = "mtl";
    }
    if (key.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        dade_backend_reg_t reg = dade_backend_dev_backend_reg(dev);
        // A null name must be skipped here, since building a std::string from it is undefined.
        if (reg == nullptr || dade_backend_reg_name(reg) == nullptr) {
            continue;
        }
        if (lower_copy(dade_backend_reg_name(reg)) == key) {
            return dev;
        }
    }
    return nullptr;
}

dade_backend_dev_t resolve_device_by_name(const std::string & text) {
    const std::string key = key_of(text);
    // Devices without a name compare as "", so an empty key would otherwise pick the first of
    // them.
    if (key.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        if (lower_copy(device_name(dev)) == key) {
            return dev;
        }
    }
    return nullptr;
}

// Tries the readings of the text from the most general to the loosest: default token, "gpu",
// registry name, exact device name, then device name prefix. The first match decides, so moving a
// step changes which device an ambiguous text selects.
std::string dv_backend_resolve_name(const std::string & text) {
    dade_backend_load_all_once();
    const std::string key = key_of(text);
    if (is_default_backend_token(key)) {
        return get_default_backend_name();
    }
    if (key == "gpu") {
        dade_backend_dev_t gpu = first_device_of_type(DADE_BACKEND_DEVICE_TYPE_GPU);
        // A discrete GPU is taken only if it has a name; otherwise the integrated one is tried.
        // With neither, the answer is empty and does not fall back to the CPU.
        if (gpu && !device_name(gpu).empty()) {
            return device_name(gpu);
        }
        dade_backend_dev_t igpu = first_device_of_type(DADE_BACKEND_DEVICE_TYPE_IGPU);
        return igpu ? device_name(igpu) : std::string();
    }
    if (dade_backend_dev_t dev = resolve_first_device_by_registry_name(trim_copy(text))) {
        return device_or_registry_name(dev);
    }
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        const std::string name = device_name(dade_backend_dev_get(i));
        if (lower_copy(name) == key) {
            return name;
        }
    }
    // Prefixes get their own pass after the exact one, so with devices "x10" and "x1" in that
    // order, "x1" still selects the second. The key cannot be empty here, because the default
    // tokens have already returned; an empty key would match the first device.
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        const std::string name = device_name(dade_backend_dev_get(i));
        if (lower_copy(name).compare(0, key.size(), key) == 0) {
            return name;
        }
    }
    return std::string();
}

dade_backend_t init_named_backend(const std::string & text) {
    dade_backend_load_all_once();
    LOG_DEBUG("Initializing backend: %s", text.c_str());
    // Blank text leaves the choice to the library, whereas "default" and "auto" normally go on to
    // get_default_backend_name through the resolver below.
    if (trim_copy(text).empty()) {
        return dade_backend_init_best();
    }
    if (dade_backend_dev_t dev = find_device(text)) {
        return dade_backend_dev_init(dev, nullptr);
    }
    // Reached when the text is no exact device or registry name, for example "gpu" or a prefix. An
    // empty result finds no device in the next lookup and ends in the null return.
    const std::string resolved = dv_backend_resolve_name(text);
    if (dade_backend_dev_t dev = find_device(resolved)) {
        return dade_backend_dev_init(dev, nullptr);
    }
    // A resolved name that the lookup above could not find again is still offered to the library's
    // own search by name.
    if (!resolved.empty()) {
        return dade_backend_init_by_name(resolved.c_str(), nullptr);
    }
    return nullptr;
}

bool dv_backend_is(dade_backend_t backend, const std::string & name) {
    if (backend == nullptr) {
        return false;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    if (dev == nullptr) {
        return false;
    }
    // This is a substring test on the device name, not the registry name: "CUDA" matches a device
    // called "CUDA0", and an empty name matches any device.
    return lower_copy(device_name(dev)).find(lower_copy(name)) != std::string::npos;
}

// Decided by device type, so it does not depend on how the device is named.
bool dv_backend_is_cpu(dade_backend_t backend) {
    if (backend == nullptr) {
        return false;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    return dev != nullptr && dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU;
}

dade_backend_t dv_backend_cpu_init() {
    dade_backend_load_all_once();
    return dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
}

bool dv_backend_cpu_set_n_threads(dade_backend_t backend, int threads) {
    if (!dv_backend_is_cpu(backend)) {
        return false;
    }
    // The CPU test above has already established that the backend has a device, so it is not
    // checked again.
    dade_backend_reg_t reg = dade_backend_dev_backend_reg(dade_backend_get_device(backend));
    if (reg == nullptr) {
        return false;
    }
    // The setter is looked up by name through the registry, so this code needs no link-time
    // reference to the CPU backend. A registry that does not offer it makes the call return false.
    auto fn = reinterpret_cast<dade_backend_set_n_threads_t>(
        dade_backend_reg_get_proc_address(reg, "dade_backend_set_n_threads"));
    if (fn == nullptr) {
        return false;
    }
    fn(backend, threads);
    return true;
}

enum dade_status dv_backend_graph_compute_with_eval_callback(dade_backend_t backend, struct dade_cgraph * graph,
                                                             sched_eval_callback callback, void * user_data) {
    if (callback == nullptr) {
        return dade_backend_graph_compute(backend, graph);
    }
    const int n = graph->n_nodes;
    if (n == 0) {
        dade_backend_synchronize(backend);
        return DADE_STATUS_SUCCESS;
    }
    // Each pass computes nodes j0 to j1. With 5 nodes and a callback that wants only node 2, the
    // first pass asks about 0, 1 and 2, computes those three and hands over node 2; the second
    // asks about 3 and 4, computes both and hands over nothing.
    for (int j0 = 0; j0 < n;) {
        int  j1   = j0;
        bool want = callback(graph->nodes[j0], true, user_data);
        // The callback is asked once per node, with true as its second argument. The last node
        // closes the range whether it is wanted or not.
        while (!want && j1 < n - 1) {
            ++j1;
            want = callback(graph->nodes[j1], true, user_data);
        }
        // The end of the view is exclusive, hence j1 + 1.
        struct dade_cgraph view   = dade_graph_view(graph, j0, j1 + 1);
        const dade_status  status = dade_backend_graph_compute_async(backend, &view);
        if (status != DADE_STATUS_SUCCESS) {
            dade_backend_synchronize(backend);
            return status;
        }
        // The range was started asynchronously, so it must finish before the callback reads the
        // node's data and before the local view goes out of scope.
        dade_backend_synchronize(backend);
        if (want && !callback(graph->nodes[j1], false, user_data)) {
            dade_backend_synchronize(backend);
            return DADE_STATUS_ABORTED;
        }
        j0 = j1 + 1;
    }
    dade_backend_synchronize(backend);
    return DADE_STATUS_SUCCESS;
}

extern "C" const char * dv_get_system_info() {
    // The static is initialized once, even with concurrent first calls, and keeps the returned
    // pointer valid afterwards. The short text produced when the features cannot be read is cached
    // in the same way.
    static const std::string cache_info = [] {
        dade_backend_load_all_once();
        std::string        text = "System Info: \n";
        dade_backend_dev_t cpu  = first_device_of_type(DADE_BACKEND_DEVICE_TYPE_CPU);
        dade_backend_reg_t reg  = cpu ? dade_backend_dev_backend_reg(cpu) : nullptr;
        auto fn = reg ? reinterpret_cast<dade_backend_get_features_t>(
                            dade_backend_reg_get_proc_address(reg, "dade_backend_get_features"))
                      : nullptr;
        if (fn == nullptr) {
            LOG_WARN("unable to get CPU features");
            return text;
        }
        // The list ends at the first entry with a null name or value. An entry "AVX" with "1" adds
        // "   AVX = 1 | ".
        for (const dade_backend_feature * f = fn(reg); f && f->name && f->value; ++f) {
            text += std::string("   ") + f->name + " = " + f->value + " | ";
        }
        return text;
    }();
    return cache_info.c_str();
}

bool add_rpc_devices(const std::string & servers) {
    const std::string text = trim_copy(servers);
    // With nothing to add, the call succeeds even when there is no RPC registry.
    if (text.empty()) {
        return true;
    }
    const std::vector<std::string> pieces = split_copy(text, ',');
    dade_backend_reg_t             rpc    = dade_backend_reg_by_name("RPC");
    if (rpc == nullptr) {
        LOG_ERROR("RPC backend not found, cannot add RPC servers");
        return false;
    }
    auto add = reinterpret_cast<rpc_add_server_t>(dade_backend_reg_get_proc_address(rpc, "dade_backend_rpc_add_server"));
    if (add == nullptr) {
        LOG_ERROR("RPC backend does not have dade_backend_rpc_add_server function, cannot add RPC servers");
        return false;
    }
    for (const std::string & server : pieces) {
        LOG_INFO("Adding RPC server: %s", server.c_str());
        dade_backend_reg_t reg = add(server.c_str());
        // A server that yields no registry is skipped and the rest are still tried, so true means
        // that the RPC backend could be asked, not that each server was added.
        if (reg != nullptr) {
            dade_backend_register(reg);
        }
    }
    return true;
}

dade_backend_buffer_t dv_backend_dev_buffer_from_host_ptr(dade_backend_dev_t device, void * ptr, size_t size,
                                                          size_t max_tensor_size) {
    dade_backend_reg_t reg = dade_backend_dev_backend_reg(device);
    if (reg != nullptr && text_or_empty(dade_backend_reg_name(reg)) == "Metal") {
        return nullptr;
    }
    return dade_backend_dev_buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool dv_backend_supports_cuda_mma(dade_backend_t) {
    return false;
}

bool dv_backend_supports_hip_mma(dade_backend_t) {
    return false;
}

// Devices with Vulkan or MUSA in their name qualify for both kinds of convolution, those with CUDA
// or ROCm for three-dimensional ones alone. The names are matched as substrings by dv_backend_is.
bool dv_backend_supports_conv_implicit_gemm(dade_backend_t backend, bool three_dimensional) {
    if (backend == nullptr) {
        return false;
    }
    if (dv_backend_is(backend, "Vulkan") || dv_backend_is(backend, "MUSA")) {
        return true;
    }
    return three_dimensional && (dv_backend_is(backend, "CUDA") || dv_backend_is(backend, "ROCm"));
}

// Writes one element, addressed by its linear index. The value is first converted to the tensor's
// type in the union, then its bytes are copied to the computed offset, directly or through the
// backend. Types outside the switch abort.
void dade_ext_im_set_f32_1d(struct dade_tensor * tensor, int64_t index, float value) {
    union {
        float       f32;
        dade_fp16_t f16;
        dade_bf16_t bf16;
        int8_t      i8;
        int16_t     i16;
        int32_t     i32;
    } v;
    switch (tensor->type) {
        case DADE_TYPE_F32:  v.f32 = value; break;
        case DADE_TYPE_F16:  v.f16 = dade_fp32_to_fp16(value); break;
        case DADE_TYPE_BF16: v.bf16 = dade_fp32_to_bf16(value); break;
        case DADE_TYPE_I8:   v.i8 = truncate_to<int8_t>(value); break;
        case DADE_TYPE_I16:  v.i16 = truncate_to<int16_t>(value); break;
        case DADE_TYPE_I32:  v.i32 = truncate_to<int32_t>(value); break;
        default:             DADE_ABORT("fatal error");
    }
    // The union's members share one start address, so the first elem bytes of v are exactly the
    // member set above.
    const size_t elem = dade_type_size(tensor->type);
    size_t       offset;
    if (dade_is_contiguous(tensor)) {
        offset = size_t(index) * tensor->nb[0];
    } else {
        // Rows may be padded or permuted, so the index is split into coordinates and each is
        // multiplied by its own stride. For F32 rows of 4 elements that lie 32 bytes apart, index
        // 5 is column 1 of row 1: 1 * 4 + 1 * 32 = 36, where the contiguous formula would give 20.
        int64_t i0, i1, i2, i3;
        dade_unravel_index(tensor, index, &i0, &i1, &i2, &i3);
        offset = size_t(i0) * tensor->nb[0] + size_t(i1) * tensor->nb[1] + size_t(i2) * tensor->nb[2] +
                 size_t(i3) * tensor->nb[3];
    }
    // For a view, the source tensor's buffer tells where the memory lives.
    const dade_backend_buffer * buffer = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    // The direct copy needs an address the CPU can write: data is set, and the buffer is either
    // absent or host memory. Otherwise the write goes through the backend.
    if (tensor->data != nullptr &&
        (buffer == nullptr || dade_backend_buffer_is_host(const_cast<dade_backend_buffer *>(buffer)))) {
        memcpy(static_cast<char *>(tensor->data) + offset, &v, elem);
    } else {
        dade_backend_tensor_set(tensor, &v, offset, elem);
    }
}

// Reads the first element only, at offset 0, and converts it to float. Each case reads into a
// variable of the stored type, so the byte count matches the element.
float dade_ext_backend_tensor_get_f32(struct dade_tensor * tensor) {
    DADE_ASSERT(tensor->type == DADE_TYPE_F32 || tensor->type == DADE_TYPE_F16 || tensor->type == DADE_TYPE_I32 ||
                tensor->type == DADE_TYPE_BF16);
    switch (tensor->type) {
        case DADE_TYPE_F16: {
            dade_fp16_t h;
            dade_backend_tensor_get(tensor, &h, 0, sizeof h);
            return dade_fp16_to_fp32(h);
        }
        case DADE_TYPE_BF16: {
            dade_bf16_t h;
            dade_backend_tensor_get(tensor, &h, 0, sizeof h);
            return dade_bf16_to_fp32(h);
        }
        case DADE_TYPE_I32: {
            int32_t i;
            dade_backend_tensor_get(tensor, &i, 0, sizeof i);
            // Integers beyond 2^24 may be rounded: 16777217 comes back as 16777216.
            return float(i);
        }
        // The assertion above leaves F32 as the one type that arrives here.
        default: {
            float f;
            dade_backend_tensor_get(tensor, &f, 0, sizeof f);
            return f;
        }
    }
}

void dade_ext_backend_tensor_get_and_sync(dade_backend_t backend, const struct dade_tensor * tensor,
                                          void * destination, size_t offset, size_t size) {
    // A null backend fails the name tests and so takes the blocking read below.
    const bool queued = (dv_backend_is(backend, "ROCm") || dv_backend_is(backend, "CUDA") ||
                         dv_backend_is(backend, "SYCL")) &&
                        !dv_backend_is_cpu(backend);
    if (queued) {
        dade_backend_tensor_get_async(backend, tensor, destination, offset, size);
        // The asynchronous read only queues the copy; waiting here means the destination is filled
        // on return, as it is after the blocking read.
        dade_backend_synchronize(backend);
    } else {
        dade_backend_tensor_get(tensor, destination, offset, size);
    }
}
