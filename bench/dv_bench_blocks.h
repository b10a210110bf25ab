// What the image runtime's model benchmarks share: the catalogue of the
// tensors a block tree declares, built without a weights file.
#pragma once

#include "model/common/dade_block.h"

#include <map>
#include <string>

namespace bench_dv {

// Every tensor the block declares under prefix, matrices of matrix_type
// (F16 unless asked) and the rest F32 (or the matrices alone): what a
// runner's detection and weight set-up read (names and extents) without a
// file.
inline TensorStorageMap catalogue(DADEBlock & block, const std::string & prefix, bool matrices_only = false,
                                  dade_type matrix_type = DADE_TYPE_F16) {
    dade_init_params p   = { 8192 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    block.init(ctx, TensorStorageMap(), prefix);
    std::map<std::string, dade_tensor *> tensors;
    block.get_param_tensors(tensors, prefix);
    TensorStorageMap map;
    for (const auto & [name, t] : tensors) {
        if (matrices_only && dade_n_dims(t) != 2) {
            continue;
        }
        TensorStorage s;
        s.name   = name;
        s.n_dims = dade_n_dims(t);
        s.type   = s.n_dims == 2 ? matrix_type : DADE_TYPE_F32;
        for (int i = 0; i < 4; ++i) {
            s.ne[i] = t->ne[i];
        }
        map[name] = s;
    }
    dade_free(ctx);
    return map;
}

} // namespace bench_dv
