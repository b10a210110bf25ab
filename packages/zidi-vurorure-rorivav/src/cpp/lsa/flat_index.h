// The key index of one seat in one indexed layer of an attention profile.
//
// Every position of the seat's sequence keeps its projected key, a unit
// vector of `index_dim` floats. Each complete block of `block_size` rows is
// grouped into buckets by merging pools of consecutive rows (a Ward-like
// merge of mutual nearest pairs), and a new token's query picks the rows of
// its best-ranked buckets, the recent window and the first sink positions.
// Pure host computation in single precision: every sum is accumulated
// element by element in index order, so results do not depend on the
// machine.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

namespace zorv_lsa {

struct FlatConfig {
    uint32_t index_dim   = 0;
    uint32_t pool_size   = 0;
    uint32_t bucket_size = 0;
    uint32_t bucket_cap  = 0;
    uint32_t block_size  = 0;
    uint32_t window_size = 0;
    uint32_t sink_size   = 0;
    uint32_t top_k       = 0;
    uint32_t top_p       = 0;
    uint32_t max_context = 0;
};

// Head geometry of a layer; the rotary dimensions of a head come first
// unless `rotary_suffix`.
struct GqaGeometry {
    uint32_t query_heads   = 0;
    uint32_t kv_heads      = 0;
    uint32_t head_dim      = 0;
    uint32_t rotary_dim    = 0;
    bool     rotary_suffix = false;
};

struct Bucket {
    std::vector<float>    centroid;
    std::vector<uint32_t> rows;
};

struct Ranked {
    float    score  = 0.0f;
    uint32_t bucket = 0;
};

// a before b: the higher score, and on equal scores the lower bucket.
inline bool Better(const Ranked & a, const Ranked & b) {
    return a.score > b.score || (a.score == b.score && a.bucket < b.bucket);
}

class FlatIndex {
  public:
    explicit FlatIndex(const FlatConfig & config);

    uint32_t length() const { return (uint32_t) (keys_.size() / config_.index_dim); }
    const FlatConfig &          config() const { return config_; }
    const std::vector<float> &  projected_keys() const { return keys_; }
    const std::vector<Bucket> & buckets() const { return bucket_list_; }

    // All or nothing: a refused append leaves the index as it was.
    void                  append(const std::vector<float> & rows);
    std::vector<uint32_t> select(const std::vector<float> & query, uint32_t position) const;
    void                  rewind(uint32_t n);
    void                  reset();
    std::vector<Bucket>   cluster(const float * block, uint32_t first_row) const;

  private:
    void reserve_keys(size_t need);

    FlatConfig          config_;
    std::vector<float>  keys_;
    std::vector<Bucket> bucket_list_;
};

// Checks a matrix of rows of `width` values: finite, each of length at most
// 1.0001.
void normalized_rows(const std::vector<float> & values, uint32_t width);

// The reference projection of one token's query and key into index space.
std::pair<std::vector<float>, std::vector<float>> project_gqa(const GqaGeometry & geometry, uint32_t index_dim,
                                                              const std::vector<float> & q,
                                                              const std::vector<float> & k,
                                                              const std::vector<float> & query_matrix,
                                                              const std::vector<float> & key_matrix);

// A float whose magnitude is at most the largest finite one.
bool finite_value(float v);

} // namespace zorv_lsa
