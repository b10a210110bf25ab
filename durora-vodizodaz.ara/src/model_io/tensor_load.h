// Reading catalogued tensor data into tensors, and binding tensors to the
// memory-mapped weight files, over the per-file working data of the model
// loader (ModelLoader's loading members are thin layers over these).
//
// Files are loaded one after the other; within a file, worker threads take
// tensors from a shared index, ask the caller's callback for each
// destination, read the stored bytes (a mapping, a positioned read, or a
// zip entry range), widen stored types the tensor library lacks, convert to
// the destination's type, and copy into host memory directly or into
// device memory through the backend. Any failure on a worker (a refused
// conversion, a throwing callback, a failed read) fails the load; it never
// ends the process.
#pragma once

#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct dade_tensor;
struct dade_backend_device;

// Sets the destination for a record, or leaves it null to skip the tensor;
// false aborts the load. Called concurrently for tensors of one file.
using TensorLoadCallback = std::function<bool(const TensorStorage &, dade_tensor **)>;

// The working data of each file of `file_paths` that holds records of the
// catalogue (files without records get none): the records in catalogue
// order, and, with use_mmap for files not in a zip, the file's mapping with
// a host backend buffer over it.
std::vector<ModelFileData> build_model_file_data(const std::vector<std::string> & file_paths,
                                                 const TensorStorageMap & catalogue, bool use_mmap, bool writable);

struct TensorLoadOptions {
    int                           n_threads = 1;
    ModelVersion                  version   = VERSION_COUNT;  // for the importance-weight names
    bool                          verbose   = false;
    const std::set<std::string> * names     = nullptr;        // null: every tensor
};

// Loads the files' tensors through the callback; false after the first
// failure (later files are not loaded, tensors already copied stay filled).
bool load_model_file_tensors(const std::vector<ModelFileData> & files, const TensorLoadCallback & callback,
                             const TensorLoadOptions & options);

// Points the map's tensors that match a mapped record exactly (type, first
// four sizes, byte size; no widened storage) into the mapping: the host
// buffer when device is null, otherwise one buffer per file made for the
// device over the same mapping and cached in the file's device_buffers.
// One store per file from which something was bound.
std::vector<MmapTensorStore> bind_mapped_tensors(std::vector<ModelFileData> & files,
                                                 std::map<std::string, dade_tensor *> & tensors,
                                                 const std::set<std::string> & skip_prefixes, bool writable,
                                                 dade_backend_device * device);

// Every cached device buffer, file by file, by device order within a file.
std::vector<BackendBufferHandle> device_mmap_buffers(const std::vector<ModelFileData> & files);
