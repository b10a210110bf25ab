// Cut markers, the graph accessors the runner and its caches share, and the
// layout signature. The signature numbers every tensor reachable from the
// graph densely in first-seen order through an open-addressing table, so it
// costs one pass and one allocation however large the graph is.
#include "core/graph_cut.h"

#include "core/log.h"

#include "dade-backend.h"
#include "dade-impl.h"

#include <cstring>

namespace dv::dade_graph_cut {

bool is_graph_cut_tensor(const dade_tensor * tensor) {
    if (tensor == nullptr) {
        return false;
    }
    const size_t n = strnlen(tensor->name, sizeof(tensor->name));
    return n > 0 && n >= kCutPrefixLength && memcmp(tensor->name, kCutPrefix, kCutPrefixLength) == 0 &&
           tensor->name[n - 1] == '|';
}

std::string make_graph_cut_name(const std::string & group, const std::string & name) {
    return std::string(kCutPrefix) + group + "|" + name + "|";
}

void mark_graph_cut(dade_tensor * tensor, const std::string & group, const std::string & name) {
    if (tensor == nullptr) {
        return;
    }
    const std::string marker = make_graph_cut_name(group, name);
    if (marker.size() > kMaxTensorNameLength) {
        // Cut to fit, the marker loses its final '|' and the graph would
        // silently run uncut at this point.
        LOG_WARN("graph cut marker '%s' is %zu characters long, more than the %zu a tensor name holds; "
                 "the graph is not cut at this tensor",
                 marker.c_str(), marker.size(), kMaxTensorNameLength);
    }
    dade_set_name(tensor, marker.c_str());
}

int leaf_count(dade_cgraph * gf) {
    DADE_ASSERT(gf != nullptr);
    return gf->n_leafs;
}

dade_tensor * leaf_tensor(dade_cgraph * gf, int index) {
    DADE_ASSERT(gf != nullptr);
    if (index < 0 || index >= gf->n_leafs) {
        return nullptr;
    }
    return gf->leafs[index];
}

dade_backend_buffer * tensor_buffer(const dade_tensor * tensor) {
    if (tensor == nullptr) {
        return nullptr;
    }
    const dade_tensor * owner = tensor->view_src ? tensor->view_src : tensor;
    return owner->buffer;
}

dade_tensor * cache_source_tensor(dade_tensor * tensor) {
    dade_tensor * t = tensor;
    while (t != nullptr) {
        dade_tensor * owner = t->view_src ? t->view_src : t;
        if (owner->buffer != nullptr) {
            return owner;
        }
        dade_tensor * src = t->src[0];
        if (src == nullptr || dade_nelements(src) != dade_nelements(t) || dade_nbytes(src) != dade_nbytes(t)) {
            return owner;
        }
        t = src;
    }
    return nullptr;
}

size_t cache_tensor_bytes(const dade_tensor * tensor) {
    if (tensor == nullptr) {
        return 0;
    }
    return dade_nbytes(tensor->view_src ? tensor->view_src : tensor);
}

// -- dense ids --

GraphLayoutTensors::GraphLayoutTensors(size_t expected) {
    tensors.reserve(expected);
    size_t capacity = 2;
    while (capacity < 2 * expected) {
        capacity *= 2;
    }
    entries.assign(capacity, Entry{});
}

size_t GraphLayoutTensors::slot(const dade_tensor * tensor) const {
    const uintptr_t a    = reinterpret_cast<uintptr_t>(tensor);
    const size_t    mask = entries.size() - 1;
    size_t          i    = ((a >> 20) ^ (a >> 4)) & mask;
    while (entries[i].tensor != nullptr && entries[i].tensor != tensor) {
        i = (i + 1) & mask;
    }
    return i;
}

void GraphLayoutTensors::grow() {
    entries.assign(entries.size() * 2, Entry{});
    for (size_t k = 0; k < tensors.size(); ++k) {
        entries[slot(tensors[k])] = Entry{ tensors[k], k + 1 };
    }
}

void GraphLayoutTensors::add(const dade_tensor * tensor) {
    if (tensor == nullptr) {
        return;
    }
    if (entries[slot(tensor)].tensor == tensor) {
        return;
    }
    if (entries.size() < 2 * tensors.size() + 2) {
        grow();
    }
    tensors.push_back(tensor);
    entries[slot(tensor)] = Entry{ tensor, tensors.size() };
}

uint64_t GraphLayoutTensors::id(const dade_tensor * tensor) const {
    if (tensor == nullptr) {
        return 0;
    }
    const Entry & e = entries[slot(tensor)];
    return e.tensor == tensor ? e.id : 0;
}

// -- layout --

std::vector<uint64_t> graph_layout(dade_cgraph * gf, bool include_placement) {
    DADE_ASSERT(gf != nullptr);
    const int n_nodes = gf->n_nodes;
    const int n_leafs = gf->n_leafs;

    GraphLayoutTensors ids(size_t(n_leafs) + size_t(n_nodes));
    for (int i = 0; i < n_leafs; ++i) {
        ids.add(gf->leafs[i]);
    }
    for (int i = 0; i < n_nodes; ++i) {
        ids.add(gf->nodes[i]);
    }
    for (size_t k = 0; k < ids.tensors.size(); ++k) {
        const dade_tensor * t = ids.tensors[k];
        ids.add(t->view_src);
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            ids.add(t->src[s]);
        }
    }

    const size_t record = include_placement ? 41 : 39;
    std::vector<uint64_t> out;
    out.reserve(2 + size_t(n_leafs) + size_t(n_nodes) + ids.tensors.size() * record);
    out.push_back(uint64_t(n_nodes));
    out.push_back(uint64_t(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        out.push_back(ids.id(gf->leafs[i]));
    }
    for (int i = 0; i < n_nodes; ++i) {
        out.push_back(ids.id(gf->nodes[i]));
    }
    for (const dade_tensor * t : ids.tensors) {
        out.push_back(uint64_t(t->op));
        out.push_back(uint64_t(uint32_t(t->type)));
        out.push_back(uint64_t(int64_t(t->flags)));
        out.push_back(uint64_t(t->view_offs));
        if (include_placement) {
            out.push_back(t->data != nullptr ? 1 : 0);
            const dade_backend_buffer * buffer = tensor_buffer(t);
            out.push_back(buffer ? uint64_t(reinterpret_cast<uintptr_t>(dade_backend_buffer_get_type(
                                       const_cast<dade_backend_buffer *>(buffer))))
                                 : 0);
        }
        for (int d = 0; d < DADE_MAX_DIMS; ++d) {
            out.push_back(uint64_t(t->ne[d]));
            out.push_back(uint64_t(t->nb[d]));
        }
        out.push_back(ids.id(t->view_src));
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            out.push_back(ids.id(t->src[s]));
        }
        if (t->op != DADE_OP_SCALE) {
            for (size_t w = 0; w < DADE_MAX_OP_PARAMS / sizeof(int32_t); ++w) {
                out.push_back(uint64_t(uint32_t(t->op_params[w])));
            }
        }
    }
    return out;
}

} // namespace dv::dade_graph_cut
