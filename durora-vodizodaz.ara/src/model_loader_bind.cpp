// The model loader's binding of parameter tensors to its memory-mapped
// weight files (model_io/tensor_bind.cpp), after checking that the sources
// behind the tensors are still the catalogued ones.
#include "model_io/tensor_load.h"
#include "model_loader.h"

std::vector<MmapTensorStore> ModelLoader::mmap_tensors(std::map<std::string, dade_tensor *> & tensors,
                                                       std::set<std::string> skip_prefixes, bool writable,
                                                       dade_backend_device * device) {
    std::set<std::string> names;
    for (const auto & kv : tensors) {
        names.insert(kv.first);
    }
    if (!validate_sources(&names)) {
        return {};
    }
    process_model_files(true, writable);
    return bind_mapped_tensors(file_data, tensors, skip_prefixes, writable, device);
}

std::vector<BackendBufferHandle> ModelLoader::get_device_mmap_buffers() const {
    return device_mmap_buffers(file_data);
}
