// One indexed layer's selected attention: its projection weights on the
// layer's device, a key index per seat, and the subgraph that replaces the
// layer's full attention.
//
// The subgraph never leaves a fixed shape: selection reserves
// `selected_capacity` entries per token and KV head (a multiple of 64), the
// unused ones masked out, so one graph serves every position. The selection
// runs as a host operation during graph computation; its failures stay
// inside it (a zero selection masks every row) and reach the stage through
// `error()`, read after the context synchronised.

#include "runtime.h"

#include "dade-alloc.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace zorv_lsa {

namespace {

// Half-precision bit patterns written straight into the F16 mask. Adding zero leaves an attention
// score as it is; minus infinity brings its softmax weight to zero.
constexpr uint16_t kF16Zero     = 0x0000;
constexpr uint16_t kF16MinusInf = 0xFC00;

[[noreturn]] void layer_fail(const char * text) {
    throw std::invalid_argument(text);
}

// The standard refusal of a seat past the seat count.
template <typename V> auto & seat_at(V & v, uint32_t seat) {
    if (seat >= v.size()) {
        throw std::out_of_range("vector");
    }
    return v[seat];
}

// The rows of a contiguous F32 tensor in host memory, each divided by its
// length.
std::vector<float> normalized(const dade_tensor * t) {
    // The type and layout are checked first because the data is then copied out as one plain run
    // of floats.
    if (t->type != DADE_TYPE_F32 || !dade_is_contiguous(t)) {
        layer_fail("LSA projection is not contiguous F32");
    }
    std::vector<float> v((size_t) dade_nelements(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    for (float x : v) {
        if (!finite_value(x)) {
            layer_fail("LSA projection contains non-finite values");
        }
    }
    const size_t w = (size_t) t->ne[0];
    // The test on w keeps a zero row width from looping without progress.
    for (size_t r = 0; w > 0 && r < v.size(); r += w) {
        float s = 0.0f;
        for (size_t i = 0; i < w; ++i) {
            s += v[r + i] * v[r + i];
        }
        const float n = sqrtf(s);
        // An overflowing sum of squares is infinite and so is its root, so testing the root is
        // enough.
        if (!finite_value(n)) {
            layer_fail("LSA projection normalization overflow");
        }
        // Dividing by at least 1e-12 keeps a zero row at zero. Rows scaled this way meet the
        // length limit that append() and select() enforce.
        const float div = std::max(1e-12f, n);
        for (size_t i = 0; i < w; ++i) {
            v[r + i] /= div;
        }
    }
    return v;
}

// The first stream of a cache view of several.
dade_tensor * first_stream(dade_context * ctx, dade_tensor * t) {
    if (t->ne[3] < 2) {
        return t;
    }
    return dade_view_4d(ctx, t, t->ne[0], t->ne[1], t->ne[2], 1, t->nb[1], t->nb[2], t->nb[3], 0);
}

} // namespace

LayerAttention::LayerAttention(const FlatConfig & config, const GqaGeometry & geometry, uint32_t seats,
                               const std::vector<float> & query_matrix, const std::vector<float> & key_matrix,
                               dade_backend_buffer_type_t buft) :
    config_(config), geometry_(geometry) {
    // Built only to run the configuration checks, before any size is computed from those values.
    FlatIndex check(config_);
    if (seats < 1 || seats > 256 || !buft) {
        layer_fail("LSA seat count or map backend is invalid");
    }
    dade_backend_dev_t dev = dade_backend_buft_get_device(buft);
    on_gpu_                = dev && dade_backend_dev_type(dev) != DADE_BACKEND_DEVICE_TYPE_CPU;
    const GqaGeometry & g  = geometry_;
    // The head counts are bounded before they size the probe vectors below.
    if (g.query_heads < 1 || g.query_heads > 256 || g.kv_heads < 1 || g.kv_heads > 256 || g.head_dim < 1 ||
        g.head_dim > 512) {
        layer_fail("LSA projection geometry exceeds its bound");
    }
    // The result is thrown away; the call is made for its checks of grouping, matrix shapes and
    // finite values. It runs before the weights context exists, so a refusal leaves nothing to
    // free.
    project_gqa(g, config_.index_dim, std::vector<float>((size_t) g.query_heads * g.head_dim, 1.0f),
                std::vector<float>((size_t) g.kv_heads * g.head_dim, 1.0f), query_matrix, key_matrix);
    indexes_.assign(seats, FlatIndex(config_));
    // A selection holds distinct positions, so it can never need more entries than max_context.
    const uint64_t want = std::min<uint64_t>((uint64_t) config_.window_size + config_.top_k + config_.sink_size,
                                             config_.max_context);
    // Rounds up to a multiple of 64: a window of 512, top_k 256 and sink 4 make 772, and (772 +
    // 63) / 64 * 64 = 832.
    selected_capacity_  = (uint32_t) ((want + 63) / 64 * 64);

    const int64_t   in_dim = (int64_t) (g.head_dim - g.rotary_dim) * g.kv_heads;
    dade_init_params ip{ 2 * dade_tensor_overhead(), nullptr, true };
    weights_context_ = dade_init(ip);
    if (!weights_context_) {
        throw std::bad_alloc();
    }
    query_weights_ = dade_new_tensor_2d(weights_context_, DADE_TYPE_F32, in_dim, config_.index_dim);
    key_weights_   = dade_new_tensor_2d(weights_context_, DADE_TYPE_F32, in_dim, config_.index_dim);
    weights_buffer_ = dade_backend_alloc_ctx_tensors_from_buft(weights_context_, buft);
    if (!weights_buffer_) {
        // The destructor does not run when a constructor throws, so the context must be freed
        // here.
        dade_free(weights_context_);
        weights_context_ = nullptr;
        throw std::bad_alloc();
    }
    dade_backend_buffer_set_usage(weights_buffer_, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The matrices are stored row r, column c at r x index_dim + c; the
    // tensors hold them transposed (ne0 = in_dim), so a product with an
    // input column gives the projection.
    std::vector<float> t((size_t) in_dim * config_.index_dim);
    // project_gqa() has already confirmed that both matrices hold in_dim * index_dim values, so
    // the indexing below stays in range. The scratch vector is filled completely for each matrix.
    for (const auto & [src, dst] : { std::pair{ &query_matrix, query_weights_ }, std::pair{ &key_matrix, key_weights_ } }) {
        for (int64_t r = 0; r < in_dim; ++r) {
            for (uint32_t c = 0; c < config_.index_dim; ++c) {
                t[(size_t) c * in_dim + r] = (*src)[(size_t) r * config_.index_dim + c];
            }
        }
        dade_backend_tensor_set(dst, t.data(), 0, t.size() * sizeof(float));
    }
}

LayerAttention::~LayerAttention() {
    if (weights_buffer_) {
        // The buffer goes before the context that holds the tensors placed in it.
        dade_backend_buffer_free(weights_buffer_);
    }
    if (weights_context_) {
        dade_free(weights_context_);
    }
}

// Puts the device kind into the node name, as in lsa_gpu_key_gather, and returns the tensor so
// that calls can be nested.
dade_tensor * LayerAttention::name_backend_node(dade_tensor * t, const char * role) const {
    dade_format_name(t, "lsa_%s_%s", on_gpu_ ? "gpu" : "cpu", role);
    return t;
}

// The graph counterpart of project_gqa(), for all tokens of a batch at once. It leaves out the
// division by length, which normalized() does on the host before the index sees the rows.
dade_tensor * LayerAttention::project(dade_context * ctx, dade_tensor * x, bool is_query) {
    const GqaGeometry & g      = geometry_;
    const int64_t       w      = g.head_dim - g.rotary_dim;
    const int64_t       heads  = x->ne[1];
    const int64_t       tokens = x->ne[2];
    const size_t        start  = (g.rotary_suffix ? 0 : g.rotary_dim) * dade_element_size(x);
    // Keeps the w nonrotary values of each head. The view skips the rotary ones in memory, so it
    // is made contiguous before being reshaped.
    dade_tensor * cur = dade_view_3d(ctx, x, w, heads, tokens, x->nb[1], x->nb[2], start);
    cur = name_backend_node(dade_cont(ctx, cur), "projection_input");
    if (is_query) {
        // Splits the query heads into one group per KV head. The permute brings the group axis to
        // the front, where dade_sum_rows adds its members, leaving w values per KV head and token.
        cur = dade_reshape_4d(ctx, cur, w, g.query_heads / g.kv_heads, g.kv_heads, tokens);
        cur = name_backend_node(dade_cont(ctx, dade_permute(ctx, cur, 1, 0, 2, 3)), "query_groups");
        cur = name_backend_node(dade_sum_rows(ctx, cur), "query_sum");
    }
    cur = dade_reshape_2d(ctx, cur, w * g.kv_heads, tokens);
    cur = dade_mul_mat(ctx, is_query ? query_weights_ : key_weights_, cur);
    return name_backend_node(cur, is_query ? "query_projection" : "key_projection");
}

// Returns one output row per token, with the query heads joined along it. The custom operations
// receive this object as their user pointer, so it must stay alive at the same address until the
// graph has been computed.
dade_tensor * LayerAttention::build(dade_context * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * k_cache,
                                    dade_tensor * v_cache, dade_tensor * slots, float kq_scale) {
    const GqaGeometry & g = geometry_;
    const int64_t       n = q->ne[2];
    if (q->ne[0] != g.head_dim || q->ne[1] != g.query_heads || q->ne[3] != 1 || k->ne[0] != g.head_dim ||
        k->ne[1] != g.kv_heads || k->ne[2] != n || k->ne[3] != 1) {
        layer_fail("LSA model query/key geometry mismatch");
    }
    // A first-axis stride larger than the second marks a transposed value cache, whose rows could
    // not be gathered by position below.
    if (v_cache->nb[1] > v_cache->nb[2]) {
        layer_fail("LSA requires non-transposed flash-attention KV storage");
    }
    // An empty batch yields no node, so the caller must be ready for a null result.
    if (n == 0) {
        return nullptr;
    }
    k_cache = first_stream(ctx, k_cache);
    v_cache = first_stream(ctx, v_cache);

    dade_tensor * qp   = project(ctx, q, true);
    dade_tensor * kp   = project(ctx, k, false);
    dade_tensor * args[3] = { qp, kp, slots };
    // Each column has one entry more than the capacity: the last one carries the number of valid
    // entries. The slots input holds the seat, then the batch's first position, then the KV slot
    // of each position.
    dade_tensor * sel  = dade_custom_4d(ctx, DADE_TYPE_I32, selected_capacity_ + 1, g.kv_heads, n, 1, args, 3,
                                        &LayerAttention::select_rows, 1, this);
    dade_set_name(sel, "lsa_selected_rows");
    // Taking sel as its source makes the mask run after the selection, whose counts it reads.
    dade_tensor * mask = dade_custom_4d(ctx, DADE_TYPE_F16, selected_capacity_, n, 1, 1, &sel, 1,
                                        &LayerAttention::attention_mask, 1, this);
    dade_set_name(mask, "lsa_attention_mask");

    // Swaps the head and position axes, so that dade_get_rows can gather positions separately
    // within each KV head.
    dade_tensor * kperm = dade_permute(ctx, k_cache, 0, 2, 1, 3);
    dade_tensor * vperm = dade_permute(ctx, v_cache, 0, 2, 1, 3);
    // A BF16 cache stays BF16 and other types are cast to F16. Keys and values are decided
    // separately.
    const dade_type kt  = k_cache->type == DADE_TYPE_BF16 ? DADE_TYPE_BF16 : DADE_TYPE_F16;
    const dade_type vt  = v_cache->type == DADE_TYPE_BF16 ? DADE_TYPE_BF16 : DADE_TYPE_F16;
    const int64_t   dv  = v_cache->ne[0];
    dade_tensor *   out = nullptr;
    // Each token has its own set of rows, so it gets its own gather and attention node, and the
    // number of nodes grows with the batch.
    for (int64_t t = 0; t < n; ++t) {
        // The view stops at selected_capacity_, leaving out the count entry, which is not a row
        // index.
        dade_tensor * idx = dade_view_2d(ctx, sel, selected_capacity_, g.kv_heads, sel->nb[1], (size_t) t * sel->nb[2]);
        dade_tensor * kg  = name_backend_node(dade_get_rows(ctx, kperm, idx), "key_gather");
        dade_tensor * vg  = name_backend_node(dade_get_rows(ctx, vperm, idx), "value_gather");
        kg                = name_backend_node(dade_cast(ctx, kg, kt), "key_cast");
        vg                = name_backend_node(dade_cast(ctx, vg, vt), "value_cast");
        // Exchanging the strides of axes 1 and 2 presents one token as a batch of heads with a
        // single query each, without copying.
        dade_tensor * qt  = dade_view_4d(ctx, q, g.head_dim, 1, g.query_heads, 1, q->nb[2], q->nb[1], q->nb[3],
                                         (size_t) t * q->nb[2]);
        dade_tensor * mrow = dade_view_2d(ctx, mask, selected_capacity_, 1, mask->nb[1], (size_t) t * mask->nb[1]);
        dade_tensor * fa   = dade_flash_attn_ext(ctx, qt, kg, vg, mrow, kq_scale, 0.0f, 0.0f);
        name_backend_node(fa, "attention");
        dade_tensor * row = dade_reshape_2d(ctx, fa, dv * g.query_heads, 1);
        out               = out ? dade_concat(ctx, out, row, 1) : row;
    }
    return out;
}

void LayerAttention::select_rows(dade_tensor * dst, int task, int, void * user) {
    // The index may be extended just once per computation, so a task other than the first does
    // nothing.
    if (task != 0) {
        return;
    }
    static_cast<LayerAttention *>(user)->select_rows_body(dst);
}

// Extends the seat's index with the batch's keys, selects rows for each token and translates
// positions into KV slots. Standard exceptions are turned into error_text_ and an all-zero output,
// with the index put back to its earlier length.
void LayerAttention::select_rows_body(dade_tensor * dst) {
    // Entries beyond a token's selection stay 0, which is still a row that can be gathered; the
    // mask hides them.
    memset(dst->data, 0, dade_nbytes(dst));
    const dade_tensor * qp    = dst->src[0];
    const dade_tensor * kp    = dst->src[1];
    const dade_tensor * slots = dst->src[2];
    int64_t             seq   = -1;
    uint32_t            L     = 0;
    bool                index_reached = false;
    try {
        if (slots->type != DADE_TYPE_I32 || !dade_is_contiguous(slots)) {
            layer_fail("LSA slot input is invalid");
        }
        const int32_t * slot  = (const int32_t *) slots->data;
        const int64_t   nslot = dade_nelements(slots);
        // The element count is tested first because both header entries are read. The seat must
        // also be within range before it indexes indexes_.
        if (nslot < 2 || slot[0] < 0 || (size_t) slot[0] >= indexes_.size()) {
            layer_fail("LSA sequence is invalid");
        }
        seq          = slot[0];
        FlatIndex & ix = indexes_[(size_t) seq];
        L            = ix.length();
        // The batch must begin exactly where the index ends; otherwise its positions would no
        // longer match those of the KV cache.
        if (slot[1] < 0 || (uint32_t) slot[1] != L) {
            layer_fail("LSA index and KV positions disagree");
        }
        // Set once the seat and L are known to be valid, so the handler rewinds only when both can
        // be used.
        index_reached = true;
        const std::vector<float> keys    = normalized(kp);
        const std::vector<float> queries = normalized(qp);
        const int64_t            n       = dst->ne[2];
        const size_t             want    = (size_t) n * config_.index_dim;
        if (keys.size() != want || queries.size() != want) {
            layer_fail("LSA query/key batch mismatch");
        }
        // The whole batch goes in before the first selection. select() limits itself to rows up to
        // the given position, so a token does not see the keys of later ones.
        ix.append(keys);
        const uint32_t dim = config_.index_dim;
        for (int64_t t = 0; t < n; ++t) {
            const std::vector<float> qrow(queries.begin() + (size_t) t * dim, queries.begin() + (size_t) (t + 1) * dim);
            const std::vector<uint32_t> selected = ix.select(qrow, L + (uint32_t) t);
            if (selected.empty() || selected.size() > selected_capacity_) {
                layer_fail("LSA selected set exceeds its bound");
            }
            // All KV heads get the same selection, written once per head because the gather
            // expects a column for each.
            for (uint32_t h = 0; h < geometry_.kv_heads; ++h) {
                char * col = (char *) dst->data + (size_t) h * dst->nb[1] + (size_t) t * dst->nb[2];
                for (size_t j = 0; j < selected.size(); ++j) {
                    // Position p is found at slot[p + 2], after the seat and the start position. A
                    // negative entry means the position has no KV slot.
                    const uint64_t at = (uint64_t) selected[j] + 2;
                    if (at >= (uint64_t) nslot || slot[at] < 0) {
                        layer_fail("LSA selected KV slot is absent");
                    }
                    *(int32_t *) (col + j * dst->nb[0]) = slot[at];
                }
                *(int32_t *) (col + (size_t) selected_capacity_ * dst->nb[0]) = (int32_t) selected.size();
            }
        }
    } catch (const std::exception & e) {
        // A refused append() has already restored the length, so rewinding to L then changes
        // nothing. After a later failure it removes the batch's keys and buckets.
        if (index_reached) {
            try {
                indexes_[(size_t) seq].rewind(L);
            } catch (...) {
            }
        }
        // A later successful selection does not clear this text; reset(), rewind(), restore() and
        // replace() do.
        error_text_ = e.what();
        // Tokens written before the failure are wiped too. Their counts become 0, so the mask
        // closes every entry of the batch.
        memset(dst->data, 0, dade_nbytes(dst));
    }
}

void LayerAttention::attention_mask(dade_tensor * dst, int task, int, void *) {
    if (task != 0) {
        return;
    }
    const dade_tensor * sel = dst->src[0];
    const int64_t       cap = dst->ne[0];
    for (int64_t t = 0; t < dst->ne[1]; ++t) {
        // Reads the count from KV head 0, since all heads carry the same one. With capacity 832
        // and count 500, entries 0 to 499 are open and 500 to 831 are masked.
        const int32_t count = *(const int32_t *) ((const char *) sel->data + (size_t) cap * sel->nb[0] +
                                                  (size_t) t * sel->nb[2]);
        uint16_t *    row   = (uint16_t *) ((char *) dst->data + (size_t) t * dst->nb[1]);
        for (int64_t j = 0; j < cap; ++j) {
            row[j] = j < count ? kF16Zero : kF16MinusInf;
        }
    }
}

const FlatIndex & LayerAttention::index(uint32_t seat) const {
    return seat_at(indexes_, seat);
}

void LayerAttention::reset(uint32_t seat) {
    // The seat is checked before anything changes, so a bad seat number throws with the error text
    // still in place.
    seat_at(indexes_, seat).reset();
    error_text_.clear();
}

void LayerAttention::rewind(uint32_t seat, uint32_t n) {
    // A length beyond the index throws here, before the error text is cleared.
    seat_at(indexes_, seat).rewind(n);
    error_text_.clear();
}

void LayerAttention::restore(uint32_t seat, const std::vector<float> & keys) {
    // The new index is built to one side, so keys that are refused leave the seat as it was. Keys
    // alone are enough, because append() computes the buckets again.
    FlatIndex fresh(config_);
    fresh.append(keys);
    replace(seat, std::move(fresh));
}

void LayerAttention::replace(uint32_t seat, FlatIndex && index) {
    // Takes over the given index's storage instead of copying its keys, and drops what the seat
    // held before.
    seat_at(indexes_, seat) = std::move(index);
    error_text_.clear();
}

bool LayerAttention::maps_on_host() const {
    return weights_buffer_ && dade_backend_buffer_is_host(weights_buffer_);
}

uint64_t LayerAttention::map_bytes() const {
    return weights_buffer_ ? dade_backend_buffer_get_size(weights_buffer_) : 0;
}

uint64_t LayerAttention::state_bytes(uint32_t seat) const {
    const FlatIndex & ix    = seat_at(indexes_, seat);
    // Counts capacity rather than size, so room reserved for growth is included, and a seat that
    // was reset still reports the key storage it kept.
    uint64_t          bytes = ix.projected_keys().capacity() * sizeof(float);
    for (const Bucket & b : ix.buckets()) {
        bytes += b.centroid.capacity() * sizeof(float) + b.rows.capacity() * sizeof(uint32_t);
    }
    // Adds the bucket records themselves; the loop above counted the memory their two vectors own,
    // such as 256 bytes for a centroid of 64 floats.
    return bytes + ix.buckets().capacity() * sizeof(Bucket);
}

} // namespace zorv_lsa
