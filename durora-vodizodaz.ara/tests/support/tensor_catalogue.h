// Tensor catalogues from names and shapes alone, without any file or data:
// enough for model version detection, type rules and shape checks.
//
//   TensorStorageMap m = catalogue({{"model.diffusion_model.img_in.weight", {64, 3072}},
//                                   {"model.diffusion_model.double_blocks.0.x", {}}});
//
// Shapes are innermost first, as the records hold them; an empty shape is
// a one-element tensor. Records keep the list order and are F32 unless a
// type is given.
#pragma once

#include "model_io/tensor_storage.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace dv_test {

struct CatalogueEntry {
    std::string          name;
    std::vector<int64_t> ne;
    dade_type            type = DADE_TYPE_F32;
};

inline TensorStorage storage_record(const CatalogueEntry & e) {
    TensorStorage ts;
    ts.name   = e.name;
    ts.type   = e.type;
    ts.n_dims = e.ne.empty() ? 1 : static_cast<int32_t>(e.ne.size());
    for (size_t i = 0; i < e.ne.size() && i < 5; ++i) {
        ts.ne[i] = e.ne[i];
    }
    return ts;
}

inline TensorStorageMap catalogue(const std::vector<CatalogueEntry> & entries) {
    TensorStorageMap m;
    for (const CatalogueEntry & e : entries) {
        m[e.name] = storage_record(e);
    }
    return m;
}

// The same names, all with the given shape.
inline TensorStorageMap catalogue_of_names(const std::vector<std::string> & names, std::vector<int64_t> ne = {}) {
    std::vector<CatalogueEntry> entries;
    for (const std::string & n : names) {
        entries.push_back({n, ne});
    }
    return catalogue(entries);
}

}  // namespace dv_test
