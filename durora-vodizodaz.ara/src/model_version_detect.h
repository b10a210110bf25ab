// The model family of a tensor catalogue, from characteristic tensor names
// and a few shapes alone, so that a checkpoint needs no side information.
// Runs on the names as stored (before conversion); reads the catalogue only.
#pragma once

#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"

#include <string>

// VERSION_COUNT when nothing is recognised (an empty catalogue included).
// Never gives VERSION_ESRGAN, VERSION_VAROZI3_NANO, VERSION_FIBO2_EDIT or
// VERSION_IDOL: those are set by whoever builds the upscaler and the staged
// families.
ModelVersion detect_model_version(const TensorStorageMap & tensors);

// Why a catalogue that gives VERSION_COUNT is refused when it holds a layout
// known and not read (a Hunyuan Video transformer saved by diffusers);
// empty otherwise.
std::string unread_layout(const TensorStorageMap & tensors);
