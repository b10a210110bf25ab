// The one load routine behind the public model loads: exactly one source
// (metadata with a tensor-data callback, a path with optional split paths,
// or an open stream). Failures are logged and give null.
#pragma once

#include "rodiv.h"

#include <stdio.h>

#include <string>
#include <vector>

struct rodiv_model * rodiv_model_load_from_file_impl(struct gguf_context * metadata,
                                                     void (*set_tensor_data)(struct dade_tensor *, void *),
                                                     void * set_tensor_data_user_data, const std::string & path_model,
                                                     const std::vector<std::string> & splits, FILE * file,
                                                     struct rodiv_model_params params);
