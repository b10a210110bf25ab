// Cut markers and the structural signature of a graph.
//
// Model code names the tensors at which a runner may cut its graph
// "dade_runner_cut:" + group + "|" + name + "|"; every marker of one group is
// an output of the same segment. `graph_layout` is the graph's shape without
// its names and data: a stored segment plan is reused, and a workspace keeps
// its allocator's reservation, for every later graph with the same layout.
#pragma once

#include "dade.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dv::dade_graph_cut {

inline constexpr const char kCutPrefix[]      = "dade_runner_cut:";
inline constexpr size_t     kCutPrefixLength  = sizeof(kCutPrefix) - 1;
// The longest text a tensor name holds (the field keeps its terminator).
inline constexpr size_t     kMaxTensorNameLength = sizeof(dade_tensor::name) - 1;

bool        is_graph_cut_tensor(const dade_tensor * tensor);
std::string make_graph_cut_name(const std::string & group, const std::string & name);
// Names the tensor with the marker; a null tensor is left alone. A marker
// longer than a tensor name holds is cut off, so it is no marker: that is
// reported as a warning.
void        mark_graph_cut(dade_tensor * tensor, const std::string & group, const std::string & name);

int           leaf_count(dade_cgraph * gf);
dade_tensor * leaf_tensor(dade_cgraph * gf, int index);  // null outside the leafs

// The buffer of the tensor's storage owner (its view source, else itself).
dade_backend_buffer * tensor_buffer(const dade_tensor * tensor);
// The tensor whose storage holds the tensor's value: through views, and
// through unplaced tensors whose first source has the same size.
dade_tensor * cache_source_tensor(dade_tensor * tensor);
size_t        cache_tensor_bytes(const dade_tensor * tensor);

// Dense ids (from 1, in first-seen order) of the tensors of a graph.
struct GraphLayoutTensors {
    struct Entry {
        const dade_tensor * tensor = nullptr;
        uint64_t            id     = 0;
    };

    std::vector<const dade_tensor *> tensors;
    std::vector<Entry>               entries;  // open addressing, capacity a power of two

    explicit GraphLayoutTensors(size_t expected);
    // The tensor's id, given it first when it has none; 0 for null.
    uint64_t add(const dade_tensor * tensor);
    uint64_t id(const dade_tensor * tensor) const;  // 0 for null or an unknown tensor

  private:
    size_t slot(const dade_tensor * tensor) const;
    void   grow();
};

// Node and leaf counts, leaf ids, node ids, then one record per tensor:
// operator, type, flags, view offset, [data set, buffer type], extents and
// strides, view source, sources, and operator parameters unless SCALE.
std::vector<uint64_t> graph_layout(dade_cgraph * gf, bool include_placement);

// The same words, numbered once and then written out or compared with a
// stored layout word by word without being kept: a look-up that matches
// costs no allocation of the layout's size.
class GraphLayoutWords {
  public:
    GraphLayoutWords(dade_cgraph * gf, bool include_placement);
    size_t                size() const { return size_; }
    std::vector<uint64_t> words() const;
    bool                  equals(const std::vector<uint64_t> & layout) const;

  private:
    template <typename Sink> bool emit(Sink && sink) const;

    dade_cgraph *         gf_;
    bool                  placement_;
    GraphLayoutTensors    ids_;
    std::vector<uint32_t> leaf_node_ids_;  // leaves, then nodes
    std::vector<uint32_t> source_ids_;     // per tensor: view source, then src[0] to src[9]
    size_t                size_ = 0;
};

} // namespace dv::dade_graph_cut
