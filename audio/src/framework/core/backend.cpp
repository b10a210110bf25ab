// Backends of the audio engine. Kinds other than the CPU are recognised by
// the exact name of their registry (one fixed table); the CPU by its device
// type, whatever its registry is called. Vendor entry points are looked up
// by name and skipped when a registry does not offer them.
#include "framework/core/backend.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "dade-backend-reg.h"

namespace engine::core {

namespace {

// Opens a compute backend from a requested kind and device index, and answers questions about it
// later: its kind, memory, threads, graph plans and vendor calls. Opening goes from the kind to a
// registry by name and then to a device; later questions go the other way, from the backend to its
// device and registry. Registries must be loaded before a lookup by kind, which opening, listing
// and the availability check see to themselves. ExecutionContext owns the opened backend and frees
// it. A CPU graph can be planned once and computed many times through HostGraphPlan, while other
// backends compute the graph directly.
struct KindRow {
    BackendType type;
    const char * display;
    const char * names[3];
};

// Registry names that identify each device kind, compared exactly.
constexpr KindRow kKindRows[] = {
    {BackendType::cuda, "CUDA", {"CUDA", "MUSA", nullptr}},
    {BackendType::hip, "HIP", {"ROCm", nullptr, nullptr}},
    {BackendType::vulkan, "Vulkan", {"Vulkan", nullptr, nullptr}},
    {BackendType::metal, "Metal", {"MTL", nullptr, nullptr}},
};

// Gives null for cpu and best, which have no row in the table.
const KindRow * kind_row(BackendType type) {
    for (const KindRow & r : kKindRows) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// False for cpu and best whatever the name, since they have no row.
bool name_matches(BackendType type, const char * name) {
    const KindRow * row = kind_row(type);
    if (row == nullptr || name == nullptr) {
        return false;
    }
    for (const char * n : row->names) {
        // Unused name slots are null and must be skipped before strcmp.
        if (n != nullptr && std::strcmp(n, name) == 0) {
            return true;
        }
    }
    return false;
}

// Takes the first registry whose name fits, and gives null when none does. It does not load
// registries, so before loading it finds nothing.
dade_backend_reg_t find_reg_by_backend_type(BackendType type) {
    const size_t n = dade_backend_reg_count();
    for (size_t i = 0; i < n; i++) {
        dade_backend_reg_t reg = dade_backend_reg_get(i);
        if (reg != nullptr && name_matches(type, dade_backend_reg_name(reg))) {
            return reg;
        }
    }
    return nullptr;
}

// A backend is tied to its registry only through its device, so null here means no backend or no
// device.
dade_backend_reg_t backend_reg(dade_backend_t backend) {
    if (backend == nullptr) {
        return nullptr;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    return dev ? dade_backend_dev_backend_reg(dev) : nullptr;
}

bool backend_handle_matches(dade_backend_t backend, BackendType type) {
    dade_backend_reg_t reg = backend_reg(backend);
    return reg != nullptr && name_matches(type, dade_backend_reg_name(reg));
}

// The two kinds are treated as one because the same "dade_backend_cuda_" entry names are looked up
// for both.
bool is_cuda_like(dade_backend_t backend) {
    return backend_handle_matches(backend, BackendType::cuda) || backend_handle_matches(backend, BackendType::hip);
}

// The vendor entry point of a cuda or hip backend, or null.
void * cuda_entry(dade_backend_t backend, const char * name) {
    // Passing this check also proves that the registry is not null, which the lookup below relies
    // on.
    if (!is_cuda_like(backend)) {
        return nullptr;
    }
    return dade_backend_reg_get_proc_address(backend_reg(backend), name);
}

// Switches on the plain number, so a value outside the list becomes "UNKNOWN". The numbers must
// stay in step with the enum's order.
const char * device_type_name(enum dade_backend_dev_type type) {
    switch (static_cast<int>(type)) {
        case 0: return "CPU";
        case 1: return "GPU";
        case 2: return "IGPU";
        case 3: return "ACCEL";
        case 4: return "META";
        default: return "UNKNOWN";
    }
}

// Gives for example Vulkan:1 "some device" [GPU]; the quoted part is left out when there is no
// description.
std::string device_line(const BackendDeviceInfo & d) {
    std::string s = d.registry + ":" + std::to_string(d.index);
    if (!d.description.empty()) {
        s += " \"" + d.description + "\"";
    }
    return s + " [" + d.type + "]";
}

// A null backend or one without a device counts as not CPU, so callers need no null check of their
// own.
bool device_is_cpu(dade_backend_t backend) {
    if (backend == nullptr) {
        return false;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    return dev != nullptr && dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU;
}

// Throws rather than returning null. A missing registry, an index past the end and a null device
// share the message at the end, which lists what is available; a device that exists but does not
// start has its own.
dade_backend_t init_device_backend(BackendType type, const char * display, int32_t index) {
    // Must come before the casts to size_t, where -1 would turn into a huge index.
    if (index < 0) {
        throw std::runtime_error(std::string(display) + " backend requested with negative device index");
    }
    dade_backend_reg_t reg = find_reg_by_backend_type(type);
    if (reg != nullptr && static_cast<size_t>(index) < dade_backend_reg_dev_count(reg)) {
        dade_backend_dev_t dev = dade_backend_reg_dev_get(reg, static_cast<size_t>(index));
        if (dev != nullptr) {
            dade_backend_t b = dade_backend_dev_init(dev, nullptr);
            if (b == nullptr) {
                throw std::runtime_error(std::string("Failed to initialize ") + display + " backend on device " +
                                         std::to_string(index));
            }
            return b;
        }
    }
    std::string why = reg != nullptr ? "registry '" + std::string(dade_backend_reg_name(reg)) + "' has no device " +
                                           std::to_string(index)
                                     : std::string("it is not registered in this build");
    std::string list;
    for (const BackendDeviceInfo & d : list_backend_devices()) {
        list += (list.empty() ? "" : ", ") + device_line(d);
    }
    throw std::runtime_error(std::string(display) + " backend requested but " + why + " (available: " +
                             (list.empty() ? "none" : list) + ")");
}

// Reports numbers only when they make sense. A total of 0 is taken as unknown, and a free amount
// above the total would wrap the unsigned subtraction. With 8 GiB in total and 6 free, 2 are used.
BackendMemoryInfo memory_of(dade_backend_dev_t dev) {
    BackendMemoryInfo info;
    size_t free = 0, total = 0;
    dade_backend_dev_memory(dev, &free, &total);
    if (total != 0 && total >= free) {
        info.available = true;
        info.total_bytes = total;
        info.free_bytes = free;
        info.used_bytes = total - free;
    }
    return info;
}

}  // namespace

// Loads only when nothing is registered yet, so repeated calls cost one count, and backends
// already registered keep the load from running.
void ensure_backends_loaded() {
    if (dade_backend_reg_count() == 0) {
        dade_backend_load_all();
    }
}

// Lists devices registry by registry. The index counts within its own registry and a null device
// still uses up its number, so the index shown is the one init_device_backend expects.
std::vector<BackendDeviceInfo> list_backend_devices() {
    ensure_backends_loaded();
    std::vector<BackendDeviceInfo> out;
    const size_t n = dade_backend_reg_count();
    for (size_t r = 0; r < n; r++) {
        dade_backend_reg_t reg = dade_backend_reg_get(r);
        if (reg == nullptr) {
            continue;
        }
        const char * reg_name = dade_backend_reg_name(reg);
        const size_t nd = dade_backend_reg_dev_count(reg);
        for (size_t i = 0; i < nd; i++) {
            dade_backend_dev_t dev = dade_backend_reg_dev_get(reg, i);
            if (dev == nullptr) {
                continue;
            }
            BackendDeviceInfo info;
            info.registry = reg_name ? reg_name : "<unnamed>";
            info.index = static_cast<int32_t>(i);
            const char * desc = dade_backend_dev_description(dev);
            const char * name = dade_backend_dev_name(dev);
            // An empty description is treated like a missing one, and the device name is used
            // instead.
            if (desc != nullptr && desc[0] != '\0') {
                info.description = desc;
            } else if (name != nullptr) {
                info.description = name;
            }
            info.type = device_type_name(dade_backend_dev_type(dev));
            out.push_back(std::move(info));
        }
    }
    return out;
}

void print_backend_devices(std::ostream & out) {
    const auto devices = list_backend_devices();
    out << "available_devices=" << devices.size() << "\n";
    for (const auto & d : devices) {
        out << device_line(d) << "\n";
    }
    out << "select with: --backend <cuda|hip|vulkan|metal|cpu> --device <index>\n";
}

// Answers yes for cpu and best without looking; the other kinds need a registry with at least one
// device.
bool backend_type_available(BackendType type) {
    if (type == BackendType::cpu || type == BackendType::best) {
        return true;
    }
    ensure_backends_loaded();
    dade_backend_reg_t reg = find_reg_by_backend_type(type);
    return reg != nullptr && dade_backend_reg_dev_count(reg) > 0;
}

// Returns a backend that the caller has to free, or throws. The device index matters only for the
// four kinds in the table; cpu and best ignore it.
dade_backend_t init_backend(const BackendConfig & config) {
    ensure_backends_loaded();
    switch (config.type) {
        case BackendType::cpu: {
            dade_backend_t b = dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
            if (b == nullptr) {
                throw std::runtime_error("Failed to initialize CPU backend");
            }
            return b;
        }
        case BackendType::cuda:
        case BackendType::hip:
        case BackendType::vulkan:
        case BackendType::metal:
            // kind_row cannot give null for these four kinds. A kind added to this case needs a
            // row in the table too, or this dereferences null.
            return init_device_backend(config.type, kind_row(config.type)->display, config.device);
        case BackendType::best: {
            dade_backend_t b = dade_backend_init_best();
            if (b == nullptr) {
                throw std::runtime_error("Failed to initialize best backend");
            }
            return b;
        }
    }
    // Reached only by a value outside the enum's listed kinds, since the cases above all return or
    // throw.
    throw std::runtime_error("Unsupported backend type");
}

// Does nothing for a backend that is not a CPU, or when the registry does not offer the setter.
// The count is passed on unchecked.
void set_backend_threads(dade_backend_t backend, int n_threads) {
    if (!device_is_cpu(backend)) {
        return;
    }
    dade_backend_reg_t reg = backend_reg(backend);
    if (reg == nullptr) {
        return;
    }
    auto fn = reinterpret_cast<dade_backend_set_n_threads_t>(
        dade_backend_reg_get_proc_address(reg, "dade_backend_set_n_threads"));
    if (fn != nullptr) {
        fn(backend, n_threads);
    }
}

bool is_host_backend(dade_backend_t backend) { return device_is_cpu(backend); }
// Looks at the device actually opened, so a best backend that turned out to be the CPU answers
// true.
bool uses_host_graph_plan(dade_backend_t backend) { return device_is_cpu(backend); }
bool uses_host_graph_plan(BackendType type) { return type == BackendType::cpu; }
// Judges the request alone and works before a backend exists; best answers false here, whatever it
// later opens.
bool requested_backend_uses_host_graph_plan(const BackendConfig & config) { return config.type == BackendType::cpu; }

// The CPU is tested first by device type, the rest by registry name. The kinds share no names, so
// the order of the loop does not change the answer. best stands for a backend of no known kind.
BackendType backend_type(dade_backend_t backend) {
    if (device_is_cpu(backend)) {
        return BackendType::cpu;
    }
    for (BackendType t : {BackendType::hip, BackendType::cuda, BackendType::vulkan, BackendType::metal}) {
        if (backend_handle_matches(backend, t)) {
            return t;
        }
    }
    return BackendType::best;
}

// Does nothing unless the backend is of the cuda or hip kind and offers the call; what the call
// returns is dropped.
void trim_backend_pools(dade_backend_t backend) {
    using fn_t = int (*)(dade_backend_t);
    if (auto fn = reinterpret_cast<fn_t>(cuda_entry(backend, "dade_backend_cuda_trim_pools"))) {
        (void) fn(backend);
    }
}

// Same rule as for the pools: without the entry point the priority is left as it is.
void set_backend_stream_priority(dade_backend_t backend, int priority) {
    using fn_t = void (*)(dade_backend_t, int);
    if (auto fn = reinterpret_cast<fn_t>(cuda_entry(backend, "dade_backend_cuda_set_stream_priority"))) {
        fn(backend, priority);
    }
}

// Null means that the backend is absent or of another kind. A backend whose kind cannot be told,
// or a cuda one without the entry point, throws, so a caller does not mistake it for a backend
// that has no stream.
void * backend_cuda_stream(dade_backend_t backend) {
    if (backend == nullptr) {
        return nullptr;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    if (dev == nullptr) {
        // Without a device the registry, and so the kind, cannot be known;
        // the backend could be a cuda one that lost its device.
        throw std::runtime_error("CUDA backend stream lookup failed: backend has no device");
    }
    if (!is_cuda_like(backend)) {
        return nullptr;
    }
    using fn_t = void * (*)(dade_backend_t);
    auto fn = reinterpret_cast<fn_t>(cuda_entry(backend, "dade_backend_cuda_get_stream"));
    if (fn == nullptr) {
        throw std::runtime_error(
            "CUDA backend stream lookup failed: backend does not export dade_backend_cuda_get_stream");
    }
    return fn(backend);
}

namespace {
// Does not test the backend's kind; both callers below have done so, each in its own way. A
// registry without the entry point is passed over.
void call_clear_graph(dade_backend_t backend, dade_cgraph * graph) {
    using fn_t = void (*)(dade_backend_t, dade_cgraph *);
    dade_backend_reg_t reg = backend_reg(backend);
    if (reg == nullptr) {
        return;
    }
    if (auto fn = reinterpret_cast<fn_t>(dade_backend_reg_get_proc_address(reg, "dade_backend_cuda_clear_graph"))) {
        fn(backend, graph);
    }
}
}  // namespace

// Here the kind is read from the backend itself, through its registry name.
void release_backend_graph_resources(dade_backend_t backend, dade_cgraph * graph, bool enabled) {
    if (!enabled || !is_cuda_like(backend) || graph == nullptr) {
        return;
    }
    call_clear_graph(backend, graph);
}

// Here the caller states the kind and it is not compared with the backend's own. A wrong kind then
// ends at the entry point lookup, which finds nothing if the registry lacks it.
void release_backend_graph_resources(BackendType type, dade_backend_t backend, dade_cgraph * graph, bool enabled) {
    if (!enabled || (type != BackendType::cuda && type != BackendType::hip) || backend == nullptr || graph == nullptr) {
        return;
    }
    call_clear_graph(backend, graph);
}

// Stops at the first node that the backend cannot run and names it, so the failure shows before
// computing starts. An empty graph passes and null nodes are skipped.
void validate_backend_graph_supported(dade_backend_t backend, dade_cgraph * graph, const char * label) {
    if (backend == nullptr || graph == nullptr) {
        throw std::runtime_error("Cannot validate backend graph support for null backend or graph");
    }
    const int n = dade_graph_n_nodes(graph);
    for (int i = 0; i < n; i++) {
        dade_tensor * node = dade_graph_node(graph, i);
        if (node == nullptr || dade_backend_supports_op(backend, node)) {
            continue;
        }
        std::string op = dade_op_name(node->op);
        // Unary operations share one op code, so the particular function is appended after a slash
        // to make the message useful.
        if (node->op == DADE_OP_UNARY) {
            op += std::string("/") + dade_unary_op_name(dade_get_unary_op(node));
        }
        throw std::runtime_error(std::string(label ? label : "graph") + " contains unsupported backend op '" + op +
                                 "' at node " + std::to_string(i) + " tensor '" +
                                 (node->name[0] ? std::string(node->name) : std::string("<unnamed>")) + "'");
    }
}

// The index is ignored because an opened backend already belongs to one device.
BackendMemoryInfo query_backend_memory(dade_backend_t backend, int /*device_index*/) {
    if (backend == nullptr) {
        return {};
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    return dev ? memory_of(dev) : BackendMemoryInfo{};
}

// Needs no opened backend. cpu and best return an empty result, since neither picks out a device
// by index, and so does a kind whose registry is not loaded, as nothing is loaded here.
BackendMemoryInfo query_backend_memory(const BackendConfig & config) {
    if (config.type == BackendType::cpu || config.type == BackendType::best || config.device < 0) {
        return {};
    }
    dade_backend_reg_t reg = find_reg_by_backend_type(config.type);
    if (reg == nullptr || static_cast<size_t>(config.device) >= dade_backend_reg_dev_count(reg)) {
        return {};
    }
    dade_backend_dev_t dev = dade_backend_reg_dev_get(reg, static_cast<size_t>(config.device));
    return dev ? memory_of(dev) : BackendMemoryInfo{};
}

// Null for a null graph or a backend that is not a CPU, which callers take as "compute the graph
// directly". A plan that is returned has to be freed with the same backend.
dade_backend_graph_plan_t create_backend_graph_plan_if_host(dade_backend_t backend, dade_cgraph * graph) {
    if (graph == nullptr || !device_is_cpu(backend)) {
        return nullptr;
    }
    return dade_backend_graph_plan_create(backend, graph);
}

// Clears the caller's handle after freeing, so a second call does nothing.
void free_backend_graph_plan(dade_backend_t backend, dade_backend_graph_plan_t & plan) {
    if (plan != nullptr) {
        dade_backend_graph_plan_free(backend, plan);
        plan = nullptr;
    }
}

// A plan takes precedence, but the graph must be given even then, or the call fails. The backend
// passed in has to be the one that made the plan.
dade_status compute_backend_graph(dade_backend_t backend, dade_cgraph * graph, dade_backend_graph_plan_t plan,
                                  const char * /*label*/) {
    if (backend == nullptr || graph == nullptr) {
        return DADE_STATUS_FAILED;
    }
    if (plan != nullptr) {
        return dade_backend_graph_plan_compute(backend, plan);
    }
    return dade_backend_graph_compute(backend, graph);
}

// Replaces the plan held by the caller. The old one is freed through the backend that made it,
// which must therefore still exist, and the record is emptied before a new plan is tried. When no
// plan is made it stays empty and compute_graph uses the graph.
void prepare_host_graph_plan(const ExecutionContext & context, dade_cgraph * graph, HostGraphPlan & plan) {
    if (plan.plan != nullptr && plan.backend != nullptr) {
        dade_backend_graph_plan_free(plan.backend, plan.plan);
    }
    plan = HostGraphPlan{};
    dade_backend_t backend = context.backend();
    if (backend != nullptr && is_host_backend(backend)) {
        if (dade_backend_graph_plan_t p = create_backend_graph_plan_if_host(backend, graph)) {
            plan.plan = p;
            plan.backend = backend;
        }
    }
}

// With a plan, the context and the graph are not looked at, so a changed graph needs
// prepare_host_graph_plan again before this call. Without one, a null backend or graph gives a
// failed status and not an exception.
dade_status compute_graph(const ExecutionContext & context, dade_cgraph * graph, const HostGraphPlan & plan,
                          const char * /*label*/) {
    if (plan.plan != nullptr) {
        return dade_backend_graph_plan_compute(plan.backend, plan.plan);
    }
    if (context.backend() == nullptr || graph == nullptr) {
        return DADE_STATUS_FAILED;
    }
    return dade_backend_graph_compute(context.backend(), graph);
}

// Ignores case, so "Flash", "ON" and "1" all choose flash. Anything else, including empty text,
// throws with the text as the user wrote it.
AttentionPreference parse_attention_preference(const std::string & text, const char * option) {
    std::string lower = text;
    for (char & c : lower) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a non-ASCII char can have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "auto") {
        return AttentionPreference::automatic;
    }
    if (lower == "flash" || lower == "1" || lower == "on") {
        return AttentionPreference::flash;
    }
    if (lower == "eager" || lower == "0" || lower == "off") {
        return AttentionPreference::eager;
    }
    throw std::runtime_error(std::string(option ? option : "attention") +
                             " must be 'auto', 'flash', or 'eager' (got '" + text + "')");
}

// Only the preference counts: automatic resolves to flash, and the backend and the number are
// ignored.
bool resolve_flash_attention(dade_backend_t, int64_t, AttentionPreference preference) {
    return preference != AttentionPreference::eager;
}

// Needs a device of type GPU whose name starts with "Vulkan", so "Vulkan0" fits. The vendor is
// then searched for in the lowercased description, which makes the spelling's case irrelevant.
bool vulkan_device_is_intel(dade_backend_t backend) {
    if (backend == nullptr) {
        return false;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    if (dev == nullptr || dade_backend_dev_type(dev) != DADE_BACKEND_DEVICE_TYPE_GPU) {
        return false;
    }
    const char * name = dade_backend_dev_name(dev);
    const char * desc = dade_backend_dev_description(dev);
    if (name == nullptr || std::strncmp(name, "Vulkan", 6) != 0 || desc == nullptr) {
        return false;
    }
    std::string lower = desc;
    for (char & c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("intel") != std::string::npos;
}

// A thread count of 0 or below leaves the backend's own default. If opening throws, no backend is
// held and there is nothing to free.
ExecutionContext::ExecutionContext(const BackendConfig & config) : config_(config) {
    backend_ = init_backend(config);
    if (backend_ != nullptr && config.threads > 0) {
        set_backend_threads(backend_, config.threads);
    }
}

// What was made on this backend, such as a host graph plan, must be freed before the context goes.
// A moved-from context holds null and frees nothing.
ExecutionContext::~ExecutionContext() {
    if (backend_ != nullptr) {
        dade_backend_free(backend_);
    }
}

ExecutionContext::ExecutionContext(ExecutionContext && other) noexcept
    : config_(other.config_), backend_(other.backend_) {
    // Clearing the source leaves one owner; otherwise both destructors would free the same
    // backend.
    other.backend_ = nullptr;
}

ExecutionContext & ExecutionContext::operator=(ExecutionContext && other) noexcept {
    // Without this test, assigning a context to itself would free the backend and then lose the
    // handle.
    if (this != &other) {
        if (backend_ != nullptr) {
            dade_backend_free(backend_);
        }
        config_ = other.config_;
        backend_ = other.backend_;
        other.backend_ = nullptr;
    }
    return *this;
}

// A named kind is returned as requested. best is resolved from the opened backend and stays best
// only when its kind is not known.
BackendType ExecutionContext::backend_type() const {
    return config_.type == BackendType::best ? core::backend_type(backend_) : config_.type;
}

bool ExecutionContext::uses_host_graph_plan() const { return core::uses_host_graph_plan(backend_); }

BackendMemoryInfo ExecutionContext::memory_snapshot() const {
    // best has to ask the opened backend, because the query by configuration gives an empty result
    // for it. A cpu context takes the other branch and reports no memory figures.
    return config_.type == BackendType::best ? query_backend_memory(backend_, config_.device)
                                             : query_backend_memory(config_);
}

}  // namespace engine::core
