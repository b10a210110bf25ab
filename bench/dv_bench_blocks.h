// What the image runtime's model benchmarks share: the catalogue of the
// tensors a block tree declares, built without a weights file.
#pragma once

#include "model/common/dade_block.h"

#include <map>
#include <set>
#include <string>
#include <vector>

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

// A block's graph runs many times from leaves filled once, where the
// allocator treats a leaf as it treats a result: the residual add takes
// the block input's bytes as its last consumer, and later nodes take a
// weight's bytes once its product has run. Each run would then start from
// what the one before left there (F16 weights read from f32 bits: NaN and
// infinite rows from the second run on, on which the norms take their slow
// path and the activations their fast one). Kept as outputs, the leaves
// hold their values.
inline dade_tensor * keep_leaves(dade_tensor * result) {
    std::vector<dade_tensor *> todo{ result };
    std::set<dade_tensor *>    seen;
    while (!todo.empty()) {
        dade_tensor * t = todo.back();
        todo.pop_back();
        if (t == nullptr || !seen.insert(t).second) {
            continue;
        }
        if (t->op == DADE_OP_NONE && t->view_src == nullptr) {
            dade_set_output(t);
        }
        todo.push_back(t->view_src);
        for (dade_tensor * src : t->src) {
            todo.push_back(src);
        }
    }
    return result;
}

} // namespace bench_dv
