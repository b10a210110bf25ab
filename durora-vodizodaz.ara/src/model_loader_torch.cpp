// The loader's PyTorch checkpoint branch. This build has no PyTorch reader
// yet: a zip checkpoint is never detected, and the legacy reader, the last
// guess of the detection, refuses every file, saying why only for names
// that plainly are PyTorch checkpoints.
#include "model_loader.h"

#include "core/log.h"
#include "core/util.h"

bool ModelLoader::is_torch_zip_checkpoint(const std::string & /*path*/) {
    return false;
}

bool ModelLoader::init_from_torch_zip_file(const std::string & path, const std::string & /*prefix*/) {
    LOG_DEBUG("init from '%s'", path.c_str());
    LOG_ERROR("cannot read '%s': PyTorch checkpoints are not supported by this build", path.c_str());
    return false;
}

bool ModelLoader::init_from_torch_legacy_file(const std::string & path, const std::string & /*prefix*/) {
    LOG_DEBUG("init from torch legacy '%s'", path.c_str());
    if (ends_with(path, ".pt") || ends_with(path, ".pth")) {
        LOG_WARN("cannot read '%s': PyTorch checkpoints are not supported by this build", path.c_str());
    }
    return false;
}
