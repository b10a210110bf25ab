// Registry of backends and devices, and the loading of backend libraries.
//
// The registry is the process-wide list of backend registration objects and
// of all their devices. The backends compiled into the program register
// themselves on the first call of any function below; more can be loaded at
// run time from shared libraries named "libdade-<name>[-<variant>].so" that
// export "dade_backend_init" and optionally "dade_backend_score".
//
// The lists carry no lock: registering, loading and unloading must not run
// at the same time as each other or as look-ups.
#pragma once

#include "dade-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// One {name, value} entry of a backend's feature list; a list ends with an
// entry whose name is null.
struct dade_backend_feature {
    const char * name;
    const char * value;
};

// Extension functions a registration may offer through
// dade_backend_reg_get_proc_address, under the name in quotes.
// "dade_backend_set_n_threads"
typedef void (*dade_backend_set_n_threads_t)(dade_backend_t backend, int n_threads);
// "dade_backend_dev_get_extra_bufts": null-terminated array of buffer types
typedef dade_backend_buffer_type_t * (*dade_backend_dev_get_extra_bufts_t)(dade_backend_dev_t device);
// "dade_backend_get_features"
typedef struct dade_backend_feature * (*dade_backend_get_features_t)(dade_backend_reg_t reg);

// What a backend library exports: "dade_backend_init" (required) creates its
// registration object; "dade_backend_score" (optional) returns 0 when the
// library cannot run on this machine, a higher value for a better variant.
typedef dade_backend_reg_t (*dade_backend_init_t)(void);
typedef int                (*dade_backend_score_t)(void);

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// Adds a backend and all its devices; a backend already registered (the same
// object) is not added again.
DADE_API void dade_backend_register(dade_backend_reg_t reg);
// Adds one device unless it is registered already.
DADE_API void dade_backend_device_register(dade_backend_dev_t device);

// ---------------------------------------------------------------------------
// Look-ups (names compare ignoring ASCII letter case)
// ---------------------------------------------------------------------------

DADE_API size_t             dade_backend_reg_count(void);
DADE_API dade_backend_reg_t dade_backend_reg_get(size_t index);
DADE_API dade_backend_reg_t dade_backend_reg_by_name(const char * name);

// Devices in registration order; the CPU device comes after the devices of
// every other compiled-in backend.
DADE_API size_t             dade_backend_dev_count(void);
DADE_API dade_backend_dev_t dade_backend_dev_get(size_t index);
DADE_API dade_backend_dev_t dade_backend_dev_by_name(const char * name);
DADE_API dade_backend_dev_t dade_backend_dev_by_type(enum dade_backend_dev_type type);

// ---------------------------------------------------------------------------
// Backend creation (null when no device matches or the device fails)
// ---------------------------------------------------------------------------

DADE_API dade_backend_t dade_backend_init_by_name(const char * name, const char * params);
DADE_API dade_backend_t dade_backend_init_by_type(enum dade_backend_dev_type type, const char * params);
// The first GPU, else the first integrated GPU, else the first CPU device;
// never an accelerator.
DADE_API dade_backend_t dade_backend_init_best(void);

// ---------------------------------------------------------------------------
// Backend libraries
// ---------------------------------------------------------------------------

// Loads one library and registers its backend, or returns null (with an
// error log) when it cannot be loaded, scores 0 or fails to initialise.
DADE_API dade_backend_reg_t dade_backend_load(const char * path);
// Removes a loaded backend and exactly its devices, then closes its library.
DADE_API void               dade_backend_unload(dade_backend_reg_t reg);

// Searches for the best variant of every known backend in dir_path, or
// (null) in the directory of the running executable; the current working
// directory is never searched. Then loads the library named by the
// environment variable DADE_BACKEND_PATH, when it is set to an absolute path.
// Only regular files that neither group nor others may write are loaded.
DADE_API void dade_backend_load_all(void);
DADE_API void dade_backend_load_all_from_path(const char * dir_path);
// Loads the variant of backend `name` with the highest score found in
// user_search_path (or, null, the executable's directory); without a
// variant scoring above 0, the plain "libdade-<name>.so" there.
DADE_API void dade_backend_load_best(const char * name, bool silent, const char * user_search_path);

#ifdef __cplusplus
}
#endif
