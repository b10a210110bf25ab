// The second group of switch-built decoder rows (internlm2 ...), reached
// through the core rows' functions (tiny_core_row and kin).
#pragma once

#include "tiny_model.h"

namespace gguf_test_files {

bool                              tiny_is_core2_row(const std::string & arch);
const std::vector<std::string> &  tiny_core2_row_names();
void                              tiny_core2_row(TinyModel & m);
std::vector<TensorSpec> tiny_core2_tensors(const TinyModel & m);
void                    tiny_core2_kv(GgufBuilder & b, const TinyModel & m);

}  // namespace gguf_test_files
