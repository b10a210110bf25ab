// GGUF weight files into storage records: the four-byte probe and the
// catalogue reader that combines the tensor library's GGUF reader with the
// dimension-folding reader of gguf_reader_ext.h.
#pragma once

#include "model_io/tensor_storage.h"

#include <string>
#include <vector>

// True exactly when the file opens and starts with "GGUF"; never logs.
bool is_gguf_file(const std::string & path);

// Empties `records` and fills it with one record per stored tensor (name as
// stored, absolute data offset). On failure returns false with the message
// in `error` when given; `records` then holds what was read before the
// failing tensor.
bool read_gguf_file(const std::string & path, std::vector<TensorStorage> & records, std::string * error = nullptr);
