// Checks of the "hy_v4_flash" hyper-parameters and the Engram n-gram hash.
//
// The hash of module m over a window t0 (the current token) .. t_{n-1} is
// the running value h = M[m n] t0, then h = (M[m n + k] t_k) XOR h for each
// order k; after folding in order k, the c heads of that order take
// h mod size + offset. Tokens are sign-extended to 64 bits and the products
// wrap, so the result is fixed by unsigned 64-bit arithmetic alone.
#include "hy-v4-flash-hash.h"

#include "rodiv-batch.h"
#include "rodiv-model.h"

#include <stdio.h>

#include <stdexcept>
#include <string>

namespace {

// Validates a hyper-parameter record and turns token windows into Engram table rows.
// hyf_check_hparams clears the metadata, runs the indexer and attention checks, and fills the
// metadata last, when Engram layers are declared. The hash functions read nothing but that
// metadata and rely on its checks: a usable pad index, non-zero bucket sizes and sums that fit 32
// bits. hyf_engram_hash builds one window per token and hands it to hyf_engram_hash_window, which
// writes that token's slice of rows and weights.
template <typename... Args> std::string fmt(const char * f, Args... args) {
    char buf[512];
    snprintf(buf, sizeof(buf), f, args...);
    return buf;
}

// An entry past the end reads as 0 here and in value_at. A short swa list therefore means "not
// sliding", while a short n_head_kv list fails the later test for 1.
bool flag_at(const std::vector<uint8_t> & v, uint32_t il) { return il < v.size() && v[il] != 0; }
uint32_t value_at(const std::vector<uint32_t> & v, uint32_t il) { return il < v.size() ? v[il] : 0; }

void check_indexer(hyf_flash_hparams & hp) {
    std::vector<uint32_t> owners;
    for (uint32_t il = 0; il < hp.n_layer && il < hp.indexer_types.size(); ++il) {
        if (hp.indexer_types[il] != 0) {
            owners.push_back(il);
        }
    }
    if (owners.empty()) {
        hp.indexer_top_k = 0;
        return;
    }
    const uint32_t top_k = hp.indexer_top_k;
    const uint32_t pool  = hp.indexer_kpool;
    // The pool test comes first, so a pool of 0 throws before it can divide. With pool 4, top_k 64
    // passes and 66 throws.
    if (pool < 2 || top_k % pool != 0) {
        throw std::runtime_error(fmt("hy_v4_flash: indexer top_k %u must be a multiple of the pool size %u", top_k, pool));
    }
    // The quotient counts whole groups: top_k 8 with pool 8 leaves one group and throws, 16 leaves
    // two and passes.
    if (hp.indexer_select_tail && top_k / pool < 2) {
        throw std::runtime_error("hy_v4_flash: indexer top_k must reserve at least one history group and one tail group");
    }
    for (uint32_t il : owners) {
        if (flag_at(hp.swa, il)) {
            throw std::runtime_error(fmt("hy_v4_flash: layer %u is a sliding-window layer and cannot own an indexer", il));
        }
        const uint32_t rot = value_at(hp.n_rot, il);
        // Equality is refused too: a key length of 64 with a rope dimension of 64 throws.
        if (rot >= hp.indexer_head_size) {
            throw std::runtime_error(fmt("hy_v4_flash: layer %u indexer key length %u must be larger than the rope "
                                         "dimension %u",
                                         il, hp.indexer_head_size, rot));
        }
    }
}

void check_engram(const hyf_flash_hparams & hp, hyf_engram_meta & meta) {
    const size_t   L = hp.ple_layers.size();
    const uint32_t n = hp.ngram_size;
    // n is tested before the subtraction, which would wrap for 0, and the product is formed in 64
    // bits. Three-grams with 4 heads per order give H = 8.
    const uint64_t H = n > 1 ? uint64_t(n - 1) * hp.heads_per_ngram : 0;
    // For n = 3, H = 8 and two layers this asks for 6 multipliers and 16 sizes and offsets. The
    // hyf_max_heads bound keeps the copy loop below inside the fixed arrays, and the pad test also
    // refuses an empty token map, so the hash can index the map with pad_token directly.
    const bool consistent = n > 1 && H != 0 && hp.row_width != 0 && hp.multipliers.size() == uint64_t(n) * L &&
                            hp.head_sizes.size() == H * L && hp.head_sizes.size() <= hyf_max_heads &&
                            hp.head_offsets.size() == hp.head_sizes.size() && hp.pad_token < hp.token_map.size();
    if (!consistent) {
        throw std::runtime_error("hy_v4_flash engram metadata is inconsistent");
    }
    meta.layer_flags.reset();
    for (size_t i = 0; i < L; ++i) {
        const uint32_t il = hp.ple_layers[i];
        // Strictly ascending order also rules out duplicates, which lets module_of get a module's
        // index by counting the smaller layers.
        if (il >= hp.n_layer || il >= hyf_max_layers || (i > 0 && il <= hp.ple_layers[i - 1])) {
            throw std::runtime_error(fmt("hy_v4_flash engram layer %u is out of range or out of order", il));
        }
        meta.layer_flags.set(il);
    }
    constexpr uint64_t limit = 2147483647u;
    for (size_t g = 0; g < H * L; ++g) {
        const uint64_t size = hp.head_sizes[g];
        const uint64_t off  = hp.head_offsets[g];
        // Both values are bounded before they are added, so the 64-bit sum cannot wrap. Offset 100
        // with size 50 covers rows 100 to 149, and every such row fits an int32_t.
        if (size <= 1 || size > limit || off > limit || off + size > limit) {
            throw std::runtime_error(fmt("hy_v4_flash engram head %zu: bucket range out of range", g));
        }
        meta.head_offset[g] = int32_t(off);
        meta.head_size[g]   = int32_t(size);
    }
    // The counts are set only after the loops have passed. If one throws, n_head is still 0 and
    // module_of answers -1 for every layer.
    meta.n_gram          = n;
    meta.heads_per_ngram = hp.heads_per_ngram;
    meta.n_head          = uint32_t(H);
    meta.row_width       = hp.row_width;
    meta.n_module        = uint32_t(L);
    meta.layers          = hp.ple_layers;
    meta.multipliers     = hp.multipliers;
    meta.pad_token       = hp.pad_token;
    meta.token_map       = hp.token_map;
}

} // namespace

// The range test must precede the bitset lookup, which throws for an index beyond its size. With
// Engram layers 2, 5 and 9, layer 5 is module 1 and layer 4 gives -1.
int hyf_engram_meta::module_of(uint32_t il) const {
    if (n_head == 0 || il >= hyf_max_layers || !layer_flags.test(il)) {
        return -1;
    }
    int m = 0;
    for (uint32_t l : layers) {
        m += l < il ? 1 : 0;
    }
    return m;
}

// Takes the furthest end rather than a sum of sizes, so heads may lie in any order or overlap.
// Offsets 0 and 100 with sizes 100 and 50 give 150 rows.
int64_t hyf_engram_meta::table_rows() const {
    int64_t rows = 0;
    for (uint32_t g = 0; g < n_heads_total() && g < hyf_max_heads; ++g) {
        rows = std::max<int64_t>(rows, int64_t(head_offset[g]) + head_size[g]);
    }
    return rows;
}

void hyf_check_hparams(hyf_flash_hparams & hp, hyf_engram_meta & meta) {
    // Clearing first drops values from an earlier use; without Engram layers the metadata stays in
    // this empty state.
    meta = hyf_engram_meta{};
    if (hp.indexer_top_k != 0) {
        check_indexer(hp);
    }
    RODIV_LOAD_CHECK(hp.key_length_mla != 0 && hp.value_length_mla != 0);
    bool any_swa = false;
    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        any_swa = any_swa || flag_at(hp.swa, il);
    }
    if (!any_swa) {
        throw std::runtime_error("hy_v4_flash: no sliding-window layer, expected a hybrid stack");
    }
    // A sliding-window length of 0 counts as undeclared and passes; a declared one must equal the
    // common length.
    if ((hp.key_length_mla_swa != 0 && hp.key_length_mla_swa != hp.key_length_mla) ||
        (hp.value_length_mla_swa != 0 && hp.value_length_mla_swa != hp.value_length_mla)) {
        throw std::runtime_error(fmt("hy_v4_flash: needs one MLA geometry for both layer types, but the "
                                     "sliding-window layers declare key/value %u/%u against %u/%u",
                                     hp.key_length_mla_swa, hp.value_length_mla_swa, hp.key_length_mla,
                                     hp.value_length_mla));
    }
    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        const uint32_t kv = value_at(hp.n_head_kv, il);
        if (kv != 1) {
            throw std::runtime_error(fmt("hy_v4_flash: layer %u has n_head_kv %u, expected 1 for MLA", il, kv));
        }
    }
    if (!hp.ple_layers.empty()) {
        check_engram(hp, meta);
    }
}

// The module must be below n_module, and rows and weights need room for n_head entries. Each order
// extends the same running hash, so the heads of order k depend on ids[0] to ids[k].
void hyf_engram_hash_window(const hyf_engram_meta & meta, int module, const int32_t * ids, int32_t * rows,
                            float * weights) {
    const uint32_t n = meta.n_gram;
    RODIV_GRAPH_CHECK(n >= 2 && n <= 8);
    const int64_t n_map = int64_t(meta.token_map.size());
    // Negative ids, ids past the map and ids mapped to -1 all come out as -1.
    auto map = [&](int32_t t) -> int32_t { return t >= 0 && t < n_map ? meta.token_map[size_t(t)] : -1; };
    const int32_t pad = meta.token_map[meta.pad_token];

    const int32_t cur    = map(ids[0]);
    // Only the current token decides the weight; an unknown predecessor is replaced by the pad
    // value. Even at weight 0 the rows are computed and lie within their head's range, so a gather
    // can still use them.
    const float   weight = cur == -1 ? 0.0f : 1.0f;
    const uint32_t c     = meta.heads_per_ngram;
    if (c == 0) {
        return;
    }
    const uint64_t * M = meta.multipliers.data() + size_t(module) * n;
    auto widen = [](int32_t t) { return uint64_t(int64_t(t)); };
    uint64_t h = M[0] * widen(cur == -1 ? pad : cur);
    for (uint32_t k = 1; k < n; ++k) {
        int32_t t = map(ids[k]);
        if (t == -1) {
            t = pad;
        }
        // With multipliers 3 and 5 and mapped tokens 7 and 2, h starts at 21 and becomes 10 XOR 21
        // = 31. A head of size 10 and offset 100 then picks row 101.
        h = (M[k] * widen(t)) ^ h;
        for (uint32_t j = 0; j < c; ++j) {
            // Heads are grouped by order: with c = 2 and n = 3, order 1 fills slots 0 and 1, order
            // 2 slots 2 and 3.
            const uint32_t q = (k - 1) * c + j;
            const uint32_t g = uint32_t(module) * meta.n_head + q;
            rows[q]    = int32_t(uint32_t(h % uint64_t(meta.head_size[g])) + uint32_t(meta.head_offset[g]));
            weights[q] = weight;
        }
    }
}

void hyf_engram_hash(const hyf_engram_meta & meta, int module, const rodiv_ubatch & ubatch, const int32_t * prev,
                     std::vector<int32_t> & rows, std::vector<float> & weights) {
    const uint32_t H = meta.n_head;
    const uint32_t n = meta.n_gram;
    RODIV_GRAPH_CHECK(n >= 2 && n <= 8);
    rows.resize(size_t(H) * ubatch.n_tokens, 0);
    weights.resize(size_t(H) * ubatch.n_tokens, 0.0f);
    int32_t ids[8];
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        const bool embd_row = ubatch.type != nullptr && ubatch.type[i] != 0;
        // Rows given as embeddings have no token id, so they get -1 and end with weight 0.
        ids[0] = ubatch.token != nullptr && !embd_row ? ubatch.token[i] : -1;
        const int64_t pos = ubatch.pos != nullptr ? int64_t(ubatch.pos[i]) : 0;
        for (uint32_t k = 1; k < n; ++k) {
            // Turns the oldest-first prev into a newest-first window. For n = 4, k = 1 reads slot
            // 2 and k = 3 reads slot 0. At position 1 only k = 1 is read and the others stay
            // unknown, so nothing from before the sequence start enters the hash.
            ids[k] = int64_t(k) <= pos ? prev[size_t(i) * (n - 1) + (n - 1 - k)] : -1;
        }
        hyf_engram_hash_window(meta, module, ids, rows.data() + size_t(i) * H, weights.data() + size_t(i) * H);
    }
}
