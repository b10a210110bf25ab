// Binding parameter tensors to memory-mapped weight files: a tensor whose
// type and size match its stored record exactly points into the mapping
// instead of being read. Widened storage (8-bit floats, 64-bit values) never
// qualifies: its bytes in the file are not the loaded bytes.
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "core/util.h"
#include "model_io/tensor_load.h"

#include "dade-backend.h"
#include "dade.h"

namespace {

bool bindable(const TensorStorage & ts, const dade_tensor * t, const std::set<std::string> & skip_prefixes,
              uint64_t mapping_size) {
    for (const std::string & p : skip_prefixes) {
        if (starts_with(ts.name, p)) {
            return false;
        }
    }
    if (ts.is_f8_e4m3 || ts.is_f8_e5m2 || ts.is_f64 || ts.is_i64 || ts.type != t->type) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (ts.ne[i] != t->ne[i]) {
            return false;
        }
    }
    const uint64_t bytes = ts.nbytes();
    // a record past the end of the mapping (its file shrank) is read, and
    // then fails, instead of pointing outside the mapping
    return dade_nbytes(t) == bytes && ts.offset <= mapping_size && bytes <= mapping_size - ts.offset;
}

} // namespace

std::vector<MmapTensorStore> bind_mapped_tensors(std::vector<ModelFileData> & files,
                                                 std::map<std::string, dade_tensor *> & tensors,
                                                 const std::set<std::string> & skip_prefixes, bool writable,
                                                 dade_backend_device * device) {
    (void) writable;  // the files were mapped (or not) when their data was built
    LOG_DEBUG("memory-mapping tensors...");
    const int64_t                start = dade_time_ms();
    std::vector<MmapTensorStore> stores;
    size_t                       n_tensors = 0;
    uint64_t                     n_bytes   = 0;

    for (ModelFileData & fd : files) {
        if (!fd.mmap_buffer || !fd.mmap) {
            continue;
        }
        BackendBufferHandle buffer = device == nullptr ? fd.mmap_buffer : BackendBufferHandle();
        if (device != nullptr) {
            auto it = fd.device_buffers.find(device);
            if (it != fd.device_buffers.end()) {
                buffer = it->second;
            }
        }
        uint64_t file_bytes = 0;
        for (const TensorStorage & ts : fd.tensors) {
            auto it = tensors.find(ts.name);
            if (it == tensors.end() || it->second == nullptr || !bindable(ts, it->second, skip_prefixes, fd.mmap->size)) {
                continue;
            }
            if (!buffer) {
                uint64_t largest = 0;
                for (const TensorStorage & other : fd.tensors) {
                    largest = std::max(largest, other.nbytes());
                }
                dade_backend_buffer_t b = dv_backend_dev_buffer_from_host_ptr(device, fd.mmap->data,
                                                                              (size_t) fd.mmap->size, (size_t) largest);
                if (b == nullptr) {
                    LOG_WARN("mmap: %s cannot map '%s', loading it instead", dade_backend_dev_name(device),
                             fd.path.c_str());
                    break;
                }
                LOG_INFO("mmap: mapped '%s' for %s", fd.path.c_str(), dade_backend_dev_name(device));
                buffer                     = make_backend_buffer_handle(b);
                fd.device_buffers[device] = buffer;
            }
            dade_tensor * t = it->second;
            t->buffer       = buffer.get();
            t->data         = (uint8_t *) dade_backend_buffer_get_base(buffer.get()) + ts.offset;
            n_tensors += 1;
            file_bytes += ts.nbytes();
        }
        if (file_bytes > 0) {
            MmapTensorStore store;
            store.mmap   = fd.mmap;
            store.buffer = buffer;
            stores.push_back(std::move(store));
            n_bytes += file_bytes;
        }
    }
    LOG_INFO("memory-mapped %zu tensors in %zu files (%.2f MB), taking %.2fs", n_tensors, stores.size(),
             (double) n_bytes / 1048576.0, (double) (dade_time_ms() - start) / 1000.0);
    return stores;
}
