// Creation, caching and validation of a model's module backends.
//
// The default device ("", "default", "auto") goes its own way: the backend
// libraries are loaded and the devices listed once per process, DV_VK_DEVICE
// may name a device, then the first GPU, and the CPU as the last resort.
// "Using CPU backend" and the "failed to init" warnings are read by the
// worker's log handling, so their wording is part of the interface.
#include "core/backend_manager.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include "dade-backend-reg.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace {

// Turns three assignment texts (runtime, params, split) into live backends that modules share.
// init parses and validates the texts without creating a backend; the getters create them on first
// request through init_cached_backend, which keeps one per device in a map keyed by lower-case
// name. The manager owns these backends, so the pointers it hands out end with reset, a new init
// or the destructor. The check functions mirror what the getters accept: device lists for runtime,
// "disk" for params, layer or row for split.
std::string lower_copy(std::string text) {
    for (char & c : text) {
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The text split at '&', pieces trimmed, empty pieces dropped.
std::vector<std::string> split_device_list(const std::string & text) {
    std::vector<std::string> out;
    for (const std::string & piece : split_copy(text, '&')) {
        std::string name = trim_copy(piece);
        if (!name.empty()) {
            out.push_back(std::move(name));
        }
    }
    return out;
}

// Returns false so that a check can report and fail in one return statement. A null error drops
// the message.
bool set_error(std::string * error, const std::string & message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// The default tokens, the empty text included, pass without a lookup. "disk" is refused before the
// lookup so that the user gets the specific message and not "was not found".
bool check_name(const std::string & name, std::string * error) {
    if (is_default_backend_token(name)) {
        return true;
    }
    if (is_disk_backend_token(name)) {
        return set_error(error, "backend 'disk' is only supported by params_backend");
    }
    if (!dv_backend_resolve_name(name).empty() || resolve_first_device_by_registry_name(name) != nullptr) {
        return true;
    }
    return set_error(error, "backend '" + name + "' was not found");
}

// A single value may be a default token, a list may not: each piece of a list has to name a
// definite device. A text holding only '&' and blanks is refused here, as the getters would
// otherwise see an empty list and use the default device.
bool check_device_list(const std::string & value, std::string * error) {
    if (value.find('&') == std::string::npos) {
        return check_name(value, error);
    }
    const std::vector<std::string> pieces = split_device_list(value);
    if (pieces.empty()) {
        return set_error(error, "invalid backend device list '" + value + "'");
    }
    for (const std::string & piece : pieces) {
        if (is_default_backend_token(piece)) {
            return set_error(error, "default backend token is not allowed in a device list '" + value + "'");
        }
        if (!check_name(piece, error)) {
            return false;
        }
    }
    return true;
}

// "disk" has to be accepted before check_name, which refuses it. Weights live on one backend, so a
// list is an error even when its devices exist.
bool check_params(const std::string & value, std::string * error) {
    if (is_disk_backend_token(value)) {
        return true;
    }
    if (value.find('&') == std::string::npos) {
        return check_name(value, error);
    }
    return set_error(error, "params_backend does not accept device lists ('" + value + "')");
}

// Empty means no choice was made, which split_mode reads as layer.
bool check_split(const std::string & value, std::string * error) {
    const std::string key = lower_copy(trim_copy(value));
    if (key.empty() || key == "layer" || key == "row") {
        return true;
    }
    return set_error(error, "invalid split mode '" + value + "' (expected layer or row)");
}

// Stops at the first bad entry. The map is unordered, so with several bad entries the one reported
// is not fixed.
bool check_modules(const BackendAssignment & a, bool (*check)(const std::string &, std::string *),
                   std::string * error) {
    for (const auto & entry : a.modules) {
        if (!check(entry.second, error)) {
            return false;
        }
    }
    return true;
}

// False for a null backend or one without a device, so a backend that failed to start reads as not
// being on the CPU.
bool backend_on_cpu(dade_backend * backend) {
    dade_backend_dev_t dev = backend ? dade_backend_get_device(backend) : nullptr;
    return dev != nullptr && dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU;
}

// The backend DV_VK_DEVICE asks for, or null (with the warning that says
// why) when it is unset, unusable or names no device.
dade_backend * backend_from_env() {
    const char * env = getenv("DV_VK_DEVICE");
    if (env == nullptr) {
        return nullptr;
    }
    unsigned long long index = 0;
    // stoull throws when no number can be read, an empty value included, and when it is too large.
    // Both are caught so that a mistyped variable costs a warning and not the model load.
    try {
        index = std::stoull(env, nullptr, 10);
    } catch (const std::invalid_argument &) {
        LOG_WARN("DV_VK_DEVICE environment variable is not a valid integer (%s). Falling back to the default device.",
                 env);
        return nullptr;
    } catch (const std::out_of_range &) {
        LOG_WARN("DV_VK_DEVICE environment variable value is out of range for `unsigned long long` type (%s). "
                 "Falling back to the default device.",
                 env);
        return nullptr;
    }
    // The number is appended to the registry's naming, so 1 asks for "Vulkan1". The name is
    // resolved first to tell a missing device from one that fails to start.
    const std::string device = "Vulkan" + std::to_string(index);
    if (dv_backend_resolve_name(device).empty()) {
        LOG_WARN("Device %s requested by DV_VK_DEVICE was not found. Falling back to the default device.",
                 device.c_str());
        return nullptr;
    }
    LOG_INFO("Selecting %s as main device by env var DV_VK_DEVICE", device.c_str());
    dade_backend * backend = init_named_backend(device);
    if (backend == nullptr) {
        LOG_WARN("Device %s requested by DV_VK_DEVICE failed to init. Falling back to the default device.",
                 device.c_str());
    }
    return backend;
}

// Three attempts in order: the environment's device, the default name, the CPU. Each runs only if
// the one before gave null. name serves the final error message alone.
dade_backend * init_default_backend(const std::string & name) {
    dade_backend_load_all_once();
    log_backend_devices_once();
    dade_backend * backend = backend_from_env();
    if (backend == nullptr) {
        const std::string def = get_default_backend_name();
        backend               = init_named_backend(def);
        // An empty default name means there was no device to try, so there is nothing to warn
        // about.
        if (backend == nullptr && !def.empty()) {
            LOG_WARN("device %s failed to init", def.c_str());
        }
    }
    if (backend == nullptr) {
        LOG_WARN("loading CPU backend");
        dade_backend_load_all_once();
        backend = dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (backend == nullptr) {
            LOG_ERROR("failed to initialize backend '%s'", name.c_str());
            return nullptr;
        }
    }
    // Tested on the backend actually obtained, so the line also appears when an earlier attempt
    // ended on the CPU, not just after the last resort.
    if (backend_on_cpu(backend)) {
        LOG_DEBUG("Using CPU backend");
    }
    return backend;
}

} // namespace

// Runs inside unique_ptr destruction, where an escaping exception would terminate the process, so
// exceptions end here as log lines.
void BackendHandleDeleter::operator()(dade_backend * backend) const {
    try {
        dade_backend_free(backend);
    } catch (const std::exception & e) {
        LOG_ERROR("backend cleanup failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("backend cleanup failed: unknown exception");
    }
}

BackendManager::~BackendManager() {
    reset();
}

// Starts from a clean state, so earlier backend pointers are invalid even if this fails. Null
// texts count as empty. After a failure, parsed items may remain in the assignments, so use the
// manager only after true.
bool BackendManager::init(const char * backend, const char * params_backend, const char * split_mode,
                          std::string * error) {
    reset();
    if (!dv_parse_backend_assignment(backend ? backend : "", &runtime_assignment, error) ||
        !dv_parse_backend_assignment(params_backend ? params_backend : "", &params_assignment, error) ||
        !dv_parse_backend_assignment(split_mode ? split_mode : "", &split_assignment, error)) {
        return false;
    }
    return validate(error);
}

// The defaults are checked before the module entries, and the first failure ends the work and
// fills error. Names are only resolved here, so a device can pass and still fail to start later.
bool BackendManager::validate(std::string * error) const {
    if (!check_device_list(runtime_assignment.default_backend, error) ||
        !check_params(params_assignment.default_backend, error) ||
        !check_split(split_assignment.default_backend, error)) {
        return false;
    }
    return check_modules(runtime_assignment, check_device_list, error) &&
           check_modules(params_assignment, check_params, error) && check_modules(split_assignment, check_split, error);
}

// Clearing the map frees the backends through their deleter. Buffers or graphs that still use one
// must be gone by then.
void BackendManager::reset() {
    backends.clear();
    runtime_assignment = BackendAssignment();
    params_assignment  = BackendAssignment();
    split_assignment   = BackendAssignment();
}

// Looks the cache up twice: by the resolved name before creating, and by the created backend's
// device name after. The second is needed because the default may end on a device other than the
// one its name suggests, for instance through DV_VK_DEVICE. Null means the backend could not be
// made, and nothing is cached then, so a later call tries again.
dade_backend * BackendManager::init_cached_backend(const std::string & name) {
    const std::string resolved = dv_backend_resolve_name(name);
    const std::string key      = lower_copy(resolved);
    if (!key.empty()) {
        auto it = backends.find(key);
        if (it != backends.end()) {
            return it->second.get();
        }
    }
    const bool     is_default = is_default_backend_token(name);
    dade_backend * backend    = nullptr;
    if (!is_default) {
        // An unresolved name is an error only here; the default tokens may go on without one.
        if (key.empty()) {
            LOG_ERROR("backend '%s' was not found", name.c_str());
            return nullptr;
        }
        backend = init_named_backend(resolved);
        if (backend == nullptr) {
            LOG_ERROR("failed to initialize backend '%s'", name.c_str());
            return nullptr;
        }
    } else {
        backend = init_default_backend(name);
        if (backend == nullptr) {
            return nullptr;
        }
    }
    // Owned from this point, so the early return below frees the duplicate backend instead of
    // leaking it.
    std::unique_ptr<dade_backend, BackendHandleDeleter> owned(backend);

    std::string        cache_key;
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    if (dev != nullptr) {
        const char * dev_name = dade_backend_dev_name(dev);
        // If the default starts on Vulkan1, it is stored as "vulkan1", and a later request for
        // "Vulkan1" finds it at the first lookup.
        cache_key             = lower_copy(dev_name ? dev_name : "");
    } else {
        const char * be_name = dade_backend_name(backend);
        cache_key            = lower_copy(be_name ? be_name : "");
    }
    // Without a reported name, the requested one is the key, so the entry can still be stored.
    if (cache_key.empty()) {
        cache_key = !key.empty() ? key : lower_copy(trim_copy(name));
    }
    auto it = backends.find(cache_key);
    if (it != backends.end()) {
        // another name of a device that already has its backend
        return it->second.get();
    }
    // The raw pointer is taken before the move, which leaves owned empty.
    dade_backend * out = owned.get();
    backends.emplace(cache_key, std::move(owned));
    return out;
}

// The main backend of a module is the first of its list: "Vulkan0&Vulkan1" gives Vulkan0. With no
// text the empty name selects the default device. May create the backend, and returns null if that
// fails.
dade_backend * BackendManager::runtime_backend(BackendModule module) {
    const std::vector<std::string> pieces = split_device_list(runtime_assignment.get(module));
    return init_cached_backend(pieces.empty() ? std::string() : pieces.front());
}

// Keeps the order of the text and leaves out devices that fail to start, so the result can be
// shorter than the list.
std::vector<dade_backend *> BackendManager::runtime_backends(BackendModule module) {
    std::vector<dade_backend *> out;
    for (const std::string & piece : split_device_list(runtime_assignment.get(module))) {
        dade_backend * backend = init_cached_backend(piece);
        if (backend == nullptr) {
            LOG_ERROR("failed to initialize backend '%s' for module %s", piece.c_str(),
                      dv_backend_module_name(module));
            continue;
        }
        // Comparing pointers is enough to find repeats, because the cache returns the same backend
        // for all names of one device.
        if (std::find(out.begin(), out.end(), backend) == out.end()) {
            out.push_back(backend);
        }
    }
    // No text, or no device that started: falls back to the main backend. The result is empty if
    // that fails too.
    if (out.empty()) {
        if (dade_backend * first = runtime_backend(module)) {
            out.push_back(first);
        }
    }
    return out;
}

// "disk" is no backend, so the runtime backend is returned for it, as for an empty entry. Callers
// that must tell the two apart ask params_backend_is_disk.
dade_backend * BackendManager::params_backend(BackendModule module) {
    const std::string value = params_assignment.get(module);
    if (value.empty() || is_disk_backend_token(value)) {
        return runtime_backend(module);
    }
    return init_cached_backend(value);
}

bool BackendManager::runtime_backend_is_cpu(BackendModule module) {
    return backend_on_cpu(runtime_backend(module));
}

// For "disk" and for empty entries this answers for the runtime backend, and it may create the
// backend to do so.
bool BackendManager::params_backend_is_cpu(BackendModule module) {
    return backend_on_cpu(params_backend(module));
}

bool BackendManager::params_backend_is_disk(BackendModule module) const {
    return is_disk_backend_token(params_assignment.get(module));
}

// True only for an empty entry. "disk" gives false, although params_backend returns the runtime
// backend for it too.
bool BackendManager::params_backend_follows_runtime(BackendModule module) const {
    return params_assignment.get(module).empty();
}

// The CPU is answered directly, without asking the device. A backend that is missing or has no
// device counts as not supporting it.
bool BackendManager::runtime_backend_supports_host_buffer(BackendModule module) {
    dade_backend * backend = runtime_backend(module);
    if (backend == nullptr) {
        return false;
    }
    if (backend_on_cpu(backend)) {
        return true;
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    if (dev == nullptr) {
        return false;
    }
    // Zeroed first, so a capability the device does not fill in reads as false.
    dade_backend_dev_props props = {};
    dade_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr;
}

// Anything but "row" means layer, which covers the empty text; validate has already refused other
// words.
BackendSplitMode BackendManager::split_mode(BackendModule module) const {
    return lower_copy(trim_copy(split_assignment.get(module))) == "row" ? BACKEND_SPLIT_ROW : BACKEND_SPLIT_LAYER;
}

// Null when the backend has no device or its registry offers no split buffers, so callers need
// another buffer type then. The function is found by name at run time, and the cast must match its
// real signature, as the compiler cannot check it.
dade_backend_buffer_type_t BackendManager::split_buffer_type(dade_backend * backend,
                                                             const std::vector<float> & tensor_split) {
    typedef dade_backend_buffer_type_t (*split_buffer_type_fn)(int main_device, const float * tensor_split);
    dade_backend_dev_t dev = backend ? dade_backend_get_device(backend) : nullptr;
    dade_backend_reg_t reg = dev ? dade_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) {
        return nullptr;
    }
    auto fn = (split_buffer_type_fn) dade_backend_reg_get_proc_address(reg, "dade_backend_split_buffer_type");
    if (fn == nullptr) {
        return nullptr;
    }
    const size_t n_devices = dade_backend_reg_dev_count(reg);
    // The function expects the device's position within its own registry, not in the list of all
    // devices, so the position is searched here.
    size_t       index     = 0;
    while (index < n_devices && dade_backend_reg_dev_get(reg, index) != dev) {
        ++index;
    }
    if (index == n_devices) {
        return nullptr;
    }
    // The function receives a bare pointer without a length, so the shares are padded with zeros
    // to at least 64 entries: {0.6, 0.4} is followed by 62 zeros. A longer input keeps its length.
    // The array lives only for the call.
    std::vector<float> shares(std::max<size_t>(64, tensor_split.size()), 0.0f);
    std::copy(tensor_split.begin(), tensor_split.end(), shares.begin());
    return fn(int(index), shares.data());
}
