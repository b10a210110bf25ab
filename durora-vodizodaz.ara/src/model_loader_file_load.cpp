// Loading the tensors of one source by id, with its names converted for a
// model family (LoRA files are read this way). Kept apart from the
// catalogue so that code using only the catalogue does not pull in tensor
// loading.
#include "model_loader.h"

bool ModelLoader::load_file_tensors(uint64_t id, ModelVersion version, on_new_tensor_cb_t callback,
                                    const std::set<std::string> & names, bool use_mmap) const {
    if (file_revision(id) == 0) {
        return false;
    }
    return file_reader(id, version).load_tensors(std::move(callback), use_mmap, &names, false);
}
