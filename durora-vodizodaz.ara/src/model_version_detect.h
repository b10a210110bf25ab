// The model family of a tensor catalogue, from characteristic tensor names
// and a few shapes alone, so that a checkpoint needs no side information.
// Runs on the names as stored (before conversion); reads the catalogue only.
#pragma once

#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"

// VERSION_COUNT when nothing is recognised (an empty catalogue included).
// Never gives VERSION_ESRGAN, VERSION_VAROZI3_NANO, VERSION_FIBO2_EDIT or
// VERSION_IDOL: those are set by whoever builds the upscaler and the staged
// families.
ModelVersion detect_model_version(const TensorStorageMap & tensors);
