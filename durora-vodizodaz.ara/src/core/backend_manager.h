// The compute backends of one loaded model, per module.
//
// Three assignment texts drive it: the backend option (a device list per
// module, names joined by '&'), the params-backend option (one name, or
// "disk" for weights kept in the mapped files; empty follows the runtime
// backend) and the split mode ("layer" or "row"). Backends are created on the
// first question that needs them and cached under the lower-cased name of
// their device, so every name that reaches one device yields one backend
// object. The manager owns them all; callers borrow the pointers, which stay
// valid until the next init or reset.
#pragma once

#include "core/backend_assignment.h"

#include "dade-backend.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Frees a backend; a throwing free is logged and swallowed.
struct BackendHandleDeleter {
    void operator()(dade_backend * backend) const;
};

enum BackendSplitMode : int32_t {
    BACKEND_SPLIT_LAYER = 0,
    BACKEND_SPLIT_ROW   = 1,
};

class BackendManager {
  public:
    BackendAssignment runtime_assignment;
    BackendAssignment params_assignment;
    BackendAssignment split_assignment;
    std::unordered_map<std::string, std::unique_ptr<dade_backend, BackendHandleDeleter>> backends;

    BackendManager() = default;
    ~BackendManager();
    BackendManager(const BackendManager &)             = delete;
    BackendManager & operator=(const BackendManager &) = delete;

    // Frees what an earlier call created, parses the three texts (null reads
    // as empty) and validates them; on failure *error (when given) says why.
    bool init(const char * backend, const char * params_backend, const char * split_mode, std::string * error);
    bool validate(std::string * error) const;
    void reset();

    // The cached or newly created backend for one name; null (logged) when
    // the name reaches no device or the device cannot start.
    dade_backend * init_cached_backend(const std::string & name);

    dade_backend *              runtime_backend(BackendModule module);
    std::vector<dade_backend *> runtime_backends(BackendModule module);
    dade_backend *              params_backend(BackendModule module);
    bool                        runtime_backend_is_cpu(BackendModule module);
    bool                        params_backend_is_cpu(BackendModule module);
    bool                        params_backend_is_disk(BackendModule module) const;
    bool                        params_backend_follows_runtime(BackendModule module) const;
    bool                        runtime_backend_supports_host_buffer(BackendModule module);
    BackendSplitMode            split_mode(BackendModule module) const;

    // The registry's row-split buffer type for the backend's device with one
    // share per device; null when the registry offers none.
    dade_backend_buffer_type_t split_buffer_type(dade_backend * backend, const std::vector<float> & tensor_split);
};
