// The Swin backbone of IDOL's matte network and the host tables it runs on.
//
// A normalised picture becomes patch tokens, then four stages of
// window-attention blocks, each stage but the last ending in a 2 x 2 patch
// merging; each stage's output, layer-normed, is one feature map. Padding to
// whole windows, the cyclic shift, the window partition and its reversal
// are not graph operations: they are index tables made on the host once per
// grid (a gather into windows, a mask of the padding slots, a scatter back)
// and applied as row gathers, as is the relative position index of the
// bias table. The tables live in small least-recently-used caches; a graph
// keeps the entries it binds alive until it has run.
#pragma once

#include "idol/idol_dinov3.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace Idol {

struct SwinParams {
    int64_t              embed_dim = 192;
    std::vector<int64_t> depths    = { 2, 2, 18, 2 };
    std::vector<int64_t> heads     = { 6, 12, 24, 48 };
    int64_t              window    = 12;
    int64_t              patch     = 4;
    int64_t              mlp_ratio = 4;

    int64_t     layers() const { return int64_t(depths.size()); }
    int64_t     width(int64_t stage) const { return embed_dim << stage; }
    std::string invalid() const;
};

// Graph inputs made from host tables, one per table and graph build. The
// tables must stay alive and unchanged until the graph has run.
class HostInputs {
  public:
    explicit HostInputs(DADERunnerContext * ctx) : ctx(ctx) {}
    dade_tensor * operator()(const dv::Tensor<int> & t);
    dade_tensor * operator()(const dv::Tensor<float> & t);

    DADERunnerContext *                  ctx;
    std::map<const void *, dade_tensor *> uploaded;

  private:
    dade_tensor * make(const void * data, const std::vector<int64_t> & shape, dade_type type);
};

struct WindowTables {
    dv::Tensor<int>   gather;   // [S]: the source row of each windowed slot
    dv::Tensor<float> keep;     // [1, S]: 1 for a token, 0 for padding
    dv::Tensor<int>   scatter;  // [R K]: the slot of each token
    dv::Tensor<float> mask;     // [N, N, 1, n], key fastest; empty without a shift
    int64_t           window_count = 0;
};

WindowTables    window_tables(int64_t rows, int64_t cols, int64_t window, int64_t shift);
dv::Tensor<int> relative_position_index(int64_t window);

// A cache that keeps the `capacity` entries used last; an entry handed out
// is shared, so that a graph holding it keeps it alive after eviction.
template <class Key, class Value> class LruCache {
  public:
    explicit LruCache(size_t capacity) : capacity(capacity) {}
    template <class Make> std::shared_ptr<const Value> get(const Key & key, const Make & make) {
        auto it = entries.find(key);
        if (it != entries.end()) {
            order.splice(order.begin(), order, it->second.second);
            return it->second.first;
        }
        ++builds;
        auto value = std::make_shared<const Value>(make());
        order.push_front(key);
        entries[key] = { value, order.begin() };
        while (entries.size() > capacity) {
            entries.erase(order.back());
            order.pop_back();
        }
        return value;
    }
    size_t size() const { return entries.size(); }

    size_t  capacity;
    int64_t builds = 0;  // entries made, for the tests of reuse

  private:
    std::list<Key>                                                                    order;
    std::map<Key, std::pair<std::shared_ptr<const Value>, typename std::list<Key>::iterator>> entries;
};

// Image sizes whose tables the caches keep.
constexpr size_t kTableSizes = 8;

struct SwinTables {
    // A picture uses five grids (the half-resolution run shares four), each
    // with and without a shift.
    LruCache<std::tuple<int64_t, int64_t, int64_t, int64_t>, WindowTables> windows{ 10 * kTableSizes };
    LruCache<int64_t, dv::Tensor<int>>                                       indices{ kTableSizes };
    // What the graph being built binds, kept until it has run.
    std::vector<std::shared_ptr<const void>>                                 in_use;

    const WindowTables &    window(int64_t rows, int64_t cols, int64_t window, int64_t shift);
    const dv::Tensor<int> & relative_index(int64_t window);
};

class WindowAttention : public ParentBlock {
  public:
    WindowAttention(int64_t width, int64_t heads, int64_t window);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    // x [C, N, n] -> [C, n N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * index, dade_tensor * mask,
                          const Varozi3::AttentionBudget & budget);
    // [N, N, h]: key, query, head
    dade_tensor * relative_bias(DADERunnerContext * ctx, dade_tensor * index, int64_t N);

    int64_t C, h, w;
};

class SwinBlock : public ParentBlock {
  public:
    SwinBlock(int64_t width, int64_t heads, int64_t window, int64_t shift, int64_t ratio);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t rows, int64_t cols, HostInputs & in,
                          SwinTables & tables, const Varozi3::AttentionBudget & budget);

    int64_t C, w, s;
};

class PatchMerging : public ParentBlock {
  public:
    explicit PatchMerging(int64_t width);
    // x [C, K R] -> [2C, (K / 2) (R / 2)]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t rows, int64_t cols);
};

class SwinBackbone : public ParentBlock {
  public:
    explicit SwinBackbone(const SwinParams & p);
    // image [W, H, 3, 1], normalised -> the four stages' maps [W', H', C_i]
    std::vector<dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * image, HostInputs & in,
                                       SwinTables & tables, const Varozi3::AttentionBudget & budget);

    SwinParams p;
};

// Window chunks of one attention under chunk_bytes: the windows per chunk.
int64_t windows_per_chunk(uint64_t chunk_bytes, int64_t windows, int64_t N, int64_t heads);

} // namespace Idol
