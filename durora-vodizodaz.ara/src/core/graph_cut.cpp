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
    // tensor records lie a few hundred bytes apart in their arena: 256-byte
    // granules keep neighbours in neighbouring slots (a walk in creation
    // order reads the table in order), the megabyte bits tell arenas apart
    size_t          i    = ((a >> 20) ^ (a >> 8)) & mask;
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

uint64_t GraphLayoutTensors::add(const dade_tensor * tensor) {
    if (tensor == nullptr) {
        return 0;
    }
    size_t i = slot(tensor);
    if (entries[i].tensor == tensor) {
        return entries[i].id;
    }
    if (entries.size() < 2 * tensors.size() + 2) {
        grow();
        i = slot(tensor);
    }
    tensors.push_back(tensor);
    entries[i] = Entry{ tensor, tensors.size() };
    return tensors.size();
}

uint64_t GraphLayoutTensors::id(const dade_tensor * tensor) const {
    if (tensor == nullptr) {
        return 0;
    }
    const Entry & e = entries[slot(tensor)];
    return e.tensor == tensor ? e.id : 0;
}

// -- layout --

GraphLayoutWords::GraphLayoutWords(dade_cgraph * gf, bool include_placement)
    : gf_(gf), placement_(include_placement), ids_(gf ? size_t(gf->n_leafs) + size_t(gf->n_nodes) : 0) {
    DADE_ASSERT(gf != nullptr);
    leaf_node_ids_.reserve(size_t(gf->n_leafs) + size_t(gf->n_nodes));
    for (int i = 0; i < gf->n_leafs; ++i) {
        leaf_node_ids_.push_back(uint32_t(ids_.add(gf->leafs[i])));
    }
    for (int i = 0; i < gf->n_nodes; ++i) {
        leaf_node_ids_.push_back(uint32_t(ids_.add(gf->nodes[i])));
    }
    // the closure under view sources and sources, in first-seen order; each
    // tensor's references are numbered as it is walked
    size_t scale_records = 0;
    source_ids_.reserve(ids_.tensors.size() * (1 + DADE_MAX_SRC));
    for (size_t k = 0; k < ids_.tensors.size(); ++k) {
        const dade_tensor * t = ids_.tensors[k];
        source_ids_.push_back(uint32_t(ids_.add(t->view_src)));
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            source_ids_.push_back(uint32_t(ids_.add(t->src[s])));
        }
        scale_records += t->op == DADE_OP_SCALE;
    }
    const size_t record = include_placement ? 41 : 39;
    size_ = 2 + leaf_node_ids_.size() + ids_.tensors.size() * record - scale_records * 16;
}

template <typename Sink> bool GraphLayoutWords::emit(Sink && sink) const {
    // every word through `put`, in order: the comparing sink reads the
    // stored layout as it goes
#define DV_LAYOUT_PUT(word)          \
    do {                             \
        if (!sink(uint64_t(word))) { \
            return false;            \
        }                            \
    } while (0)
    DV_LAYOUT_PUT(gf_->n_nodes);
    DV_LAYOUT_PUT(gf_->n_leafs);
    for (uint32_t id : leaf_node_ids_) {
        DV_LAYOUT_PUT(id);
    }
    const uint32_t * refs = source_ids_.data();
    for (const dade_tensor * t : ids_.tensors) {
        DV_LAYOUT_PUT(t->op);
        DV_LAYOUT_PUT(uint32_t(t->type));
        DV_LAYOUT_PUT(int64_t(t->flags));
        DV_LAYOUT_PUT(t->view_offs);
        if (placement_) {
            const dade_backend_buffer * buffer = tensor_buffer(t);
            DV_LAYOUT_PUT(t->data != nullptr ? 1 : 0);
            DV_LAYOUT_PUT(buffer ? reinterpret_cast<uintptr_t>(
                                       dade_backend_buffer_get_type(const_cast<dade_backend_buffer *>(buffer)))
                                 : 0);
        }
        for (int d = 0; d < DADE_MAX_DIMS; ++d) {
            DV_LAYOUT_PUT(t->ne[d]);
            DV_LAYOUT_PUT(t->nb[d]);
        }
        for (int r = 0; r < 1 + DADE_MAX_SRC; ++r) {
            DV_LAYOUT_PUT(refs[r]);
        }
        refs += 1 + DADE_MAX_SRC;
        if (t->op != DADE_OP_SCALE) {
            for (size_t w = 0; w < DADE_MAX_OP_PARAMS / sizeof(int32_t); ++w) {
                DV_LAYOUT_PUT(uint32_t(t->op_params[w]));
            }
        }
    }
#undef DV_LAYOUT_PUT
    return true;
}

std::vector<uint64_t> GraphLayoutWords::words() const {
    std::vector<uint64_t> out;
    out.reserve(size_);
    emit([&](uint64_t w) {
        out.push_back(w);
        return true;
    });
    return out;
}

bool GraphLayoutWords::equals(const std::vector<uint64_t> & layout) const {
    if (layout.size() != size_) {
        return false;
    }
    const uint64_t * p = layout.data();
    // the sizes agree, so every comparison stays inside the stored layout
    return emit([&](uint64_t w) { return *p++ == w; });
}

std::vector<uint64_t> graph_layout(dade_cgraph * gf, bool include_placement) {
    DADE_ASSERT(gf != nullptr);
    return GraphLayoutWords(gf, include_placement).words();
}

} // namespace dv::dade_graph_cut
