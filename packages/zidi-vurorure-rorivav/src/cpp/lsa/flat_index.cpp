// The flat key index: append, block clustering, selection, rewind, and the
// reference projection of one token.
//
// Clustering starts from pools of `pool_size` consecutive rows and merges
// mutual nearest pairs round by round (the cost of a merge is how much the
// two sums' lengths lose by adding them) until `block_size` / `bucket_size`
// clusters remain. Every step is a fixed sequence of single-precision
// operations, so the buckets are a function of the rows and the
// configuration alone: a reader rebuilds them from the stored keys.

#include "flat_index.h"

#include <math.h>

#include <algorithm>
#include <cfloat>
#include <limits>
#include <stdexcept>

namespace zorv_lsa {

namespace {

[[noreturn]] void fail(const char * text) {
    throw std::invalid_argument(text);
}

float sum_squares(const float * v, uint32_t n) {
    float s = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        s += v[i] * v[i];
    }
    return s;
}

float dot(const float * a, const float * b, uint32_t n) {
    float s = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        s += a[i] * b[i];
    }
    return s;
}

// The bucket count of `rows` rows under the configuration.
size_t bucket_count(const FlatConfig & c, uint64_t rows) {
    // Both divisions round down, so an unfinished last block has no buckets: with block_size 64
    // and bucket_size 16, 130 rows give 2 * 4 = 8.
    return (size_t) (rows / c.block_size) * (c.block_size / c.bucket_size);
}

} // namespace

bool finite_value(float v) {
    // NaN fails every comparison and infinity exceeds FLT_MAX, so this one test rejects both.
    return fabsf(v) <= FLT_MAX;
}

void normalized_rows(const std::vector<float> & values, uint32_t width) {
    // Width zero is tested first because the modulo would divide by it. An empty matrix passes, as
    // 0 % width is 0.
    if (width == 0 || values.size() % width != 0) {
        fail("LSA matrix width mismatch");
    }
    for (float v : values) {
        if (!finite_value(v)) {
            fail("LSA vector contains a non-finite value");
        }
    }
    for (size_t r = 0; r < values.size(); r += width) {
        const float s = sum_squares(values.data() + r, width);
        // Finite elements can still overflow when squared: 1e20 squared is beyond the float range.
        if (!finite_value(s)) {
            fail("LSA dot product overflow");
        }
        // This is an upper bound with a little room for rounding. Shorter rows, an all-zero one
        // included, pass.
        if (sqrtf(s) > 1.0001f) {
            fail("LSA matrix exceeds normalized magnitude");
        }
    }
}

FlatIndex::FlatIndex(const FlatConfig & c) : config_(c) {
    // The zero checks must come before the modulo tests below. The other methods divide by these
    // sizes without testing them again, relying on this constructor having thrown.
    if (c.index_dim < 1 || c.index_dim > 256 || c.block_size < 1 || c.block_size > 4096 || c.pool_size == 0 ||
        c.bucket_size == 0 || c.bucket_size > c.block_size || c.bucket_cap > c.block_size) {
        fail("LSA dimensions out of bounds");
    }
    // Pool 4, bucket 16, cap 32 and block 64 pass, giving 16 pools merged into 4 buckets. A cap of
    // two bucket sizes keeps clustering from getting stuck: while too many clusters remain their
    // average is below bucket_size, so the two smallest still fit together under the cap.
    if (c.bucket_size % c.pool_size != 0 || c.block_size % c.bucket_size != 0 ||
        (uint64_t) c.bucket_cap < 2ull * c.bucket_size || c.block_size / c.pool_size > 256) {
        fail("LSA pool, bucket, cap and block sizes do not nest");
    }
    // A window of at least one block covers the rows that select() cannot reach through buckets.
    // With block_size 64 and position 127, the buckets cover rows 0 to 63, and the window must
    // supply 64 to 127.
    if (c.window_size < c.block_size || c.window_size > 65536 || c.top_k < 1 || c.top_k > 65536 ||
        c.sink_size > 65536 || (uint64_t) c.window_size + c.top_k + c.sink_size > 65536 || c.top_p < 1 ||
        c.top_p > 8192) {
        fail("LSA selection budgets out of bounds");
    }
    // The product is taken in 64 bits so that it cannot wrap. At index_dim 256 it limits
    // max_context to 262144.
    if (c.max_context < 1 || c.max_context > 16777216 || (uint64_t) c.index_dim * c.max_context > 67108864ull) {
        fail("LSA reference projected-key storage exceeds its bound");
    }
}

void FlatIndex::reserve_keys(size_t need) {
    if (need <= keys_.capacity()) {
        return;
    }
    const size_t limit = (size_t) config_.index_dim * config_.max_context;
    // Capacity at least doubles, starting from one block of keys, and is then cut to what
    // max_context can use, so a nearly full index does not reserve twice its final size.
    size_t       want  = std::max({ 2 * keys_.capacity(), (size_t) config_.index_dim * config_.block_size, need });
    keys_.reserve(std::max(need, std::min(want, limit)));
}

void FlatIndex::append(const std::vector<float> & rows) {
    // Validation comes before any change, so a bad row throws with the index untouched.
    normalized_rows(rows, config_.index_dim);
    if (rows.empty()) {
        return;
    }
    const uint32_t old_rows = length();
    const uint64_t d        = rows.size() / config_.index_dim;
    // Comparing with the remaining room avoids a sum that could wrap; length never exceeds
    // max_context, so the subtraction cannot go below zero.
    if ((uint64_t) config_.max_context - old_rows < d) {
        fail("LSA append exceeds max context");
    }
    const size_t old_size = keys_.size();
    reserve_keys(old_size + rows.size());
    keys_.insert(keys_.end(), rows.begin(), rows.end());
    const uint32_t      new_rows = old_rows + (uint32_t) d;
    std::vector<Bucket> fresh;
    try {
        // Visits the blocks that this append completes. With block_size 64, going from 60 to 130
        // rows clusters blocks 0 and 1. Block 0 mixes old and new rows, which is why clustering
        // reads from keys_ and not from the argument, and why the buckets do not depend on how the
        // rows were split into appends.
        for (uint32_t b = old_rows / config_.block_size; b < new_rows / config_.block_size; ++b) {
            const uint32_t first = b * config_.block_size;
            std::vector<Bucket> made = cluster(keys_.data() + (size_t) first * config_.index_dim, first);
            for (Bucket & k : made) {
                fresh.push_back(std::move(k));
            }
        }
        const size_t need = bucket_list_.size() + fresh.size();
        // Room for the new buckets is reserved inside the try block, so the moves after it need no
        // allocation and cannot fail halfway.
        if (need > bucket_list_.capacity()) {
            const size_t cap = bucket_count(config_, config_.max_context);
            const size_t grow = (size_t) (1.5 * (double) bucket_list_.capacity()) + 1;
            bucket_list_.reserve(std::max(need, std::min(std::max(grow, need), cap)));
        }
    } catch (...) {
        // bucket_list_ has not gained an element yet, so cutting the keys back restores the former
        // state.
        keys_.resize(old_size);
        throw;
    }
    for (Bucket & k : fresh) {
        bucket_list_.push_back(std::move(k));
    }
}

// Works on sums of rows, not on means. Each pool starts as a cluster, merged clusters point to
// their survivor through parent, and the rows are then dealt out to the surviving roots. It
// changes no member, so append() can drop the result on failure.
std::vector<Bucket> FlatIndex::cluster(const float * block, uint32_t first_row) const {
    const FlatConfig & c   = config_;
    const uint32_t     dim = c.index_dim;
    const uint32_t     P   = c.block_size / c.pool_size;
    const uint32_t     B   = c.block_size / c.bucket_size;

    std::vector<float>    S((size_t) P * dim, 0.0f);
    std::vector<uint32_t> size(P, c.pool_size), parent(P);
    std::vector<uint8_t>  active(P, 1);
    for (uint32_t i = 0; i < P; ++i) {
        parent[i] = i;
        float * s = S.data() + (size_t) i * dim;
        for (uint32_t r = 0; r < c.pool_size; ++r) {
            const float * row = block + ((size_t) i * c.pool_size + r) * dim;
            for (uint32_t e = 0; e < dim; ++e) {
                s[e] += row[e];
            }
        }
    }
    uint32_t              n_active = P;
    std::vector<float>    q(P), nrm(P), best(P);
    std::vector<uint32_t> partner(P), cand;
    // Each round merges at least one pair or throws. With at most 256 pools and at least one
    // bucket, 255 rounds are enough.
    for (uint32_t round = 0; n_active > B && round < 255; ++round) {
        for (uint32_t i = 0; i < P; ++i) {
            if (!active[i]) {
                continue;
            }
            // Lengths are computed again every round because merging has changed some of the sums.
            q[i] = sum_squares(S.data() + (size_t) i * dim, dim);
            if (!finite_value(q[i])) {
                fail("LSA dot product overflow");
            }
            nrm[i] = sqrtf(std::max(q[i], 0.0f));
        }
        for (uint32_t j = 0; j < P; ++j) {
            if (!active[j]) {
                continue;
            }
            best[j]    = std::numeric_limits<float>::infinity();
            partner[j] = j;
            for (uint32_t k = 0; k < P; ++k) {
                // Pairs that would outgrow bucket_cap are passed over, so a cluster may end up
                // with no partner and keep itself as partner.
                if (k == j || !active[k] || (uint64_t) size[j] + size[k] > c.bucket_cap) {
                    continue;
                }
                const float d = dot(S.data() + (size_t) j * dim, S.data() + (size_t) k * dim, dim);
                if (!finite_value(d)) {
                    fail("LSA dot product overflow");
                }
                // The length of the joint sum comes from |a|^2 + |b|^2 + 2ab, without forming that
                // sum. Two equal unit vectors cost 2 - sqrt(4) = 0, two orthogonal ones 2 -
                // sqrt(2), about 0.59. The max() stops rounding from handing sqrtf a negative
                // value.
                const float cost = (nrm[j] + nrm[k]) - sqrtf(std::max((d + d) + (q[j] + q[k]), 0.0f));
                // The strict comparison keeps the lowest index on equal costs, which makes the
                // choice repeatable.
                if (cost < best[j]) {
                    best[j]    = cost;
                    partner[j] = k;
                }
            }
        }
        cand.clear();
        for (uint32_t k = 0; k < P; ++k) {
            // Asking for k < partner[k] lists a mutual pair once and leaves out clusters that are
            // their own partner.
            if (active[k] && k < partner[k] && partner[partner[k]] == k) {
                cand.push_back(k);
            }
        }
        if (cand.empty()) {
            fail("LSA Ward merge failed to reach its bucket count");
        }
        // Candidates were gathered in index order, and the stable sort keeps that order among
        // equal costs.
        std::stable_sort(cand.begin(), cand.end(), [&](uint32_t a, uint32_t b) { return best[a] < best[b]; });
        // Merging stops exactly at B: with 6 active clusters, B = 4 and 3 candidates, the 2
        // cheapest pairs merge.
        const size_t n_merge = std::min<size_t>(n_active - B, cand.size());
        for (size_t i = 0; i < n_merge; ++i) {
            // Mutual pairs share no member, so one merge cannot spoil another of the same round.
            // The lower index survives, so a root is the first pool of its cluster.
            const uint32_t k = cand[i], m = partner[k];
            float *        sk = S.data() + (size_t) k * dim;
            const float *  sm = S.data() + (size_t) m * dim;
            for (uint32_t e = 0; e < dim; ++e) {
                sk[e] += sm[e];
            }
            size[k] += size[m];
            active[m] = 0;
            parent[m] = k;
            --n_active;
        }
    }
    if (n_active != B) {
        fail("LSA Ward merge exceeded its round bound");
    }
    std::vector<uint32_t> number(P, 0);
    for (uint32_t i = 0, n = 0; i < P; ++i) {
        if (active[i]) {
            // Buckets are numbered by their first pool. This order matters later, since Better()
            // settles equal scores by bucket number.
            number[i] = n++;
        }
    }
    std::vector<Bucket> out(B);
    for (Bucket & b : out) {
        b.centroid.assign(dim, 0.0f);
        b.rows.reserve(c.bucket_cap);
    }
    for (uint32_t t = 0; t < c.block_size; ++t) {
        uint32_t root = t / c.pool_size;
        // A survivor may itself be absorbed in a later round, so the chain can have several links.
        while (parent[root] != root) {
            root = parent[root];
        }
        Bucket & b = out[number[root]];
        // Rows are visited in ascending order and stored as absolute positions, so each bucket's
        // list is sorted.
        b.rows.push_back(first_row + t);
        const float * row = block + (size_t) t * dim;
        for (uint32_t e = 0; e < dim; ++e) {
            b.centroid[e] += row[e];
        }
    }
    for (Bucket & b : out) {
        const float s = sum_squares(b.centroid.data(), dim);
        if (!finite_value(s)) {
            fail("LSA dot product overflow");
        }
        // The floor avoids dividing by zero; a bucket whose rows cancel out keeps a zero centroid
        // and scores 0.
        const float div = std::max(1e-30f, sqrtf(s));
        for (float & v : b.centroid) {
            v /= div;
        }
    }
    return out;
}

std::vector<uint32_t> FlatIndex::select(const std::vector<float> & query, uint32_t position) const {
    const FlatConfig & c = config_;
    if (query.size() != c.index_dim || position >= length()) {
        fail("LSA query shape or position mismatch");
    }
    normalized_rows(query, c.index_dim);
    // Counts buckets of blocks that end at or before position. Later rows may already be in the
    // index, as when a batch is appended first, and this bound keeps them out of the result.
    const size_t nb = bucket_count(c, position);
    if (bucket_list_.size() < nb) {
        fail("LSA query refers to an incomplete prefix");
    }
    // a heap whose top is the worst pair kept
    std::vector<Ranked> heap;
    heap.reserve(std::min<size_t>(c.top_p, nb));
    for (size_t b = 0; b < nb; ++b) {
        const float score = dot(query.data(), bucket_list_[b].centroid.data(), c.index_dim);
        if (!finite_value(score)) {
            fail("LSA dot product overflow");
        }
        const Ranked r{ score, (uint32_t) b };
        if (heap.size() < c.top_p) {
            heap.push_back(r);
            std::push_heap(heap.begin(), heap.end(), Better);
        } else if (Better(r, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), Better);
            heap.back() = r;
            std::push_heap(heap.begin(), heap.end(), Better);
        }
    }
    std::sort(heap.begin(), heap.end(), Better);

    // With position 100 and window_size 64 the window starts at 37 and holds 64 rows, position
    // included. Testing first avoids unsigned wraparound near the start.
    const uint32_t window_start = position + 1 < c.window_size ? 0 : position + 1 - c.window_size;
    std::vector<uint32_t> out;
    out.reserve((size_t) c.top_k + c.window_size + c.sink_size);
    uint32_t taken = 0;
    for (const Ranked & r : heap) {
        for (uint32_t row : bucket_list_[r.bucket].rows) {
            if (taken == c.top_k) {
                break;
            }
            // Window and sink rows are added below, so skipping them here avoids duplicates and
            // leaves the top_k budget to other rows. The last bucket used may be taken only in
            // part, earliest rows first.
            if (row < window_start && row >= c.sink_size) {
                out.push_back(row);
                ++taken;
            }
        }
        if (taken == c.top_k) {
            break;
        }
    }
    for (uint32_t p = window_start; p <= position; ++p) {
        out.push_back(p);
    }
    // Stopping at window_start avoids repeating rows the window already holds: with window_start 2
    // and sink_size 4, only rows 0 and 1 are added.
    for (uint32_t p = 0; p < std::min(window_start, c.sink_size); ++p) {
        out.push_back(p);
    }
    return out;
}

void FlatIndex::rewind(uint32_t n) {
    if (n > length()) {
        fail("LSA rewind exceeds committed prefix");
    }
    // Buckets of a block that is no longer complete are dropped, while its remaining keys stay.
    // With block_size 64, rewinding from 130 to 100 rows keeps block 0's buckets; rows 64 to 99
    // are clustered again once append() refills block 1.
    bucket_list_.resize(std::min(bucket_list_.size(), bucket_count(config_, n)));
    keys_.resize((size_t) n * config_.index_dim);
}

void FlatIndex::reset() {
    // clear() keeps the vector's capacity, so a reused index need not grow its key storage again.
    keys_.clear();
    bucket_list_.clear();
}

std::pair<std::vector<float>, std::vector<float>> project_gqa(const GqaGeometry & g, uint32_t index_dim,
                                                              const std::vector<float> & q,
                                                              const std::vector<float> & k,
                                                              const std::vector<float> & query_matrix,
                                                              const std::vector<float> & key_matrix) {
    if (g.kv_heads == 0 || g.query_heads < g.kv_heads || g.query_heads > 256 || g.kv_heads > 256 ||
        g.query_heads % g.kv_heads != 0) {
        fail("LSA GQA grouping mismatch");
    }
    // A head must keep at least one dimension outside the rotary part, because only those
    // dimensions are projected.
    if (g.head_dim < 1 || g.head_dim > 512 || g.rotary_dim >= g.head_dim) {
        fail("LSA requires a nonrotary subspace");
    }
    if (index_dim < 1 || index_dim > 256) {
        fail("LSA index dimension out of bounds");
    }
    const uint32_t w      = g.head_dim - g.rotary_dim;
    const uint64_t in_dim = (uint64_t) g.kv_heads * w;
    if (in_dim > 8192 || q.size() != (size_t) g.query_heads * g.head_dim ||
        k.size() != (size_t) g.kv_heads * g.head_dim || query_matrix.size() != in_dim * index_dim ||
        key_matrix.size() != query_matrix.size()) {
        fail("LSA projection shape mismatch");
    }
    for (const std::vector<float> * v : { &q, &k, &query_matrix, &key_matrix }) {
        for (float x : *v) {
            if (!finite_value(x)) {
                fail("LSA vector contains a non-finite value");
            }
        }
    }
    const uint32_t     group = g.query_heads / g.kv_heads;
    const uint32_t     start = g.rotary_suffix ? 0 : g.rotary_dim;
    std::vector<float> pq(index_dim, 0.0f), pk(index_dim, 0.0f);
    // Query heads that share a KV head are summed before projection, so query and key have the
    // same input width. With 8 query heads and 2 KV heads, query heads 4 to 7 feed KV head 1.
    for (uint32_t h = 0; h < g.kv_heads; ++h) {
        for (uint32_t j = 0; j < w; ++j) {
            float x = 0.0f;
            for (uint32_t m = 0; m < group; ++m) {
                x += q[(size_t) (h * group + m) * g.head_dim + start + j];
            }
            const float   y   = k[(size_t) h * g.head_dim + start + j];
            // Input element j of KV head h uses matrix row h * w + j, the same order that
            // LayerAttention::project() produces by reshaping.
            const size_t  row = ((size_t) h * w + j) * index_dim;
            for (uint32_t c = 0; c < index_dim; ++c) {
                pq[c] += query_matrix[row + c] * x;
                pk[c] += key_matrix[row + c] * y;
            }
        }
    }
    for (std::vector<float> * v : { &pq, &pk }) {
        const float s = sum_squares(v->data(), index_dim);
        if (!finite_value(s)) {
            fail("LSA dot product overflow");
        }
        // The floor leaves an all-zero projection at zero instead of turning it into NaN.
        const float div = std::max(1e-12f, sqrtf(s));
        for (float & x : *v) {
            x /= div;
        }
    }
    return { pq, pk };
}

} // namespace zorv_lsa
