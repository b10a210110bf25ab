// Backend naming and the small backend services the runtime shares.
//
// Users and requests name backends by text: a device name as the tensor
// library reports it, a registry name, "metal" for the Metal registry "MTL",
// "gpu", or a token for the default device ("", "default", "auto"). Every
// comparison is made on trimmed, lower-cased copies; returned names keep the
// case the library reports. Resolution walks the live registry each time, so
// devices added later are found by the next call.
#pragma once

#include "dade.h"
#include "dade-backend.h"
#include "dade-backend-sched.h"

#include <string>
#include <vector>

bool                     is_default_backend_token(const std::string & text);
bool                     is_disk_backend_token(const std::string & text);
std::string              trim_copy(const std::string & text);
// Pieces between delimiters, read as lines ending at the delimiter: empty
// inner pieces are kept, a final delimiter adds no piece, nothing is trimmed.
std::vector<std::string> split_copy(const std::string & text, char delimiter);

// Loads the backend libraries once per process when the registry lacks a
// device or the CPU registry.
void dade_backend_load_all_once();
// Lists the devices through the log, once per process.
void log_backend_devices_once();

std::string        resolve_first_device_by_type(enum dade_backend_dev_type type);
std::string        get_default_backend_name();
dade_backend_dev_t resolve_first_device_by_registry_name(const std::string & text);
dade_backend_dev_t resolve_device_by_name(const std::string & text);
// The canonical device name for a user's text, or "" when nothing matches.
std::string        dv_backend_resolve_name(const std::string & text);
// A new backend (owned by the caller) for the text, or null.
dade_backend_t     init_named_backend(const std::string & text);

// Whether name occurs in the name of the backend's device (case ignored).
bool dv_backend_is(dade_backend_t backend, const std::string & name);
bool dv_backend_is_cpu(dade_backend_t backend);

dade_backend_t dv_backend_cpu_init();
bool           dv_backend_cpu_set_n_threads(dade_backend_t backend, int threads);

// Computes the graph in ranges that end at each node the callback asks to
// see, handing it every such node once computed; a false answer there stops
// with DADE_STATUS_ABORTED.
enum dade_status dv_backend_graph_compute_with_eval_callback(dade_backend_t backend, struct dade_cgraph * graph,
                                                             sched_eval_callback callback, void * user_data);

extern "C" const char * dv_get_system_info();

// Registers the comma-separated RPC servers with the RPC registry; false
// (with an error in the log) when there is none.
bool add_rpc_devices(const std::string & servers);

// A buffer of the device over host memory, or null. A registry named
// exactly "Metal" is refused before it is asked: such buffers would free
// the memory they wrap.
dade_backend_buffer_t dv_backend_dev_buffer_from_host_ptr(dade_backend_dev_t device, void * ptr, size_t size,
                                                          size_t max_tensor_size);

bool dv_backend_supports_cuda_mma(dade_backend_t backend);
bool dv_backend_supports_hip_mma(dade_backend_t backend);
bool dv_backend_supports_conv_implicit_gemm(dade_backend_t backend, bool three_dimensional);

// Element access to tensors whose data may live in device memory.
void  dade_ext_im_set_f32_1d(struct dade_tensor * tensor, int64_t index, float value);
float dade_ext_backend_tensor_get_f32(struct dade_tensor * tensor);
void  dade_ext_backend_tensor_get_and_sync(dade_backend_t backend, const struct dade_tensor * tensor,
                                           void * destination, size_t offset, size_t size);
