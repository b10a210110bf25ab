// The loader's PyTorch checkpoint branch: zip checkpoints are recognised by
// opening as an archive; the legacy reader is the last guess of the format
// detection, so it says why it refused a file only for names that plainly
// are PyTorch checkpoints.
#include "model_loader.h"

#include "core/log.h"
#include "core/util.h"
#include "model_io/torch_reader.h"

bool ModelLoader::is_torch_zip_checkpoint(const std::string & path) {
    return is_torch_zip_file(path);
}

bool ModelLoader::init_from_torch_zip_file(const std::string & path, const std::string & prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    std::vector<TensorStorage> found;
    std::string                error;
    if (!read_torch_zip_file(path, found, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return catalogue_records(path, prefix, found);
}

bool ModelLoader::init_from_torch_legacy_file(const std::string & path, const std::string & prefix) {
    LOG_DEBUG("init from torch legacy '%s'", path.c_str());
    std::vector<TensorStorage> found;
    std::string                error;
    if (!read_torch_legacy_file(path, found, &error)) {
        if (!error.empty() && (ends_with(path, ".pt") || ends_with(path, ".pth"))) {
            LOG_WARN("%s", error.c_str());
        }
        return false;
    }
    return catalogue_records(path, prefix, found);
}
