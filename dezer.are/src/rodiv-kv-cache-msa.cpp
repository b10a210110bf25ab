// The position-space pair. Edits and micro-batches go to the base cache,
// then the indexer cache; a refused range removal stops at the base cache
// and a failed restore clears the sequence in both, so the two never hold
// different cells.
//
// The position inputs read the base cache's cells of the stream that holds
// each row's sequence; they change nothing in the memory.
#include "rodiv-kv-cache-msa.h"

#include "dade-backend.h"
#include "dade.h"
#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

bool needs_window(rodiv_swa_type t) {
    return t == RODIV_SWA_TYPE_STANDARD || t == RODIV_SWA_TYPE_CHUNKED || t == RODIV_SWA_TYPE_SYMMETRIC;
}

// Whether a non-empty cell holds q; an id past the sequence set is an error,
// as it is for the set itself.
bool cell_holds(const rodiv_kv_cells & cells, uint32_t i, rodiv_seq_id q) {
    if (q < 0 || q >= RODIV_MAX_SEQ) {
        throw std::out_of_range("bitset test argument out of range");
    }
    return cells.seq_has(i, q);
}

// The cells of q's stream; a sequence id without a stream can hold no
// cell, which the first test reports.
const rodiv_kv_cells & cells_of(const rodiv_kv_cache & kv, rodiv_seq_id q) {
    if (q < 0 || q >= RODIV_MAX_SEQ || (uint32_t) q >= kv.get_n_seq_max()) {
        // every stream is the same size; stream 0 stands in so the test
        // of its first non-empty cell reports the bad id
        return kv.get_stream_cells(0);
    }
    return kv.get_cells(q);
}

// The smallest position visible from p1 (>= 0): the window rules read for
// positions p <= p1 (standard: p1 - p < n_swa; chunked: p at or after the
// start of p1's chunk; symmetric: p1 - p <= n_swa / 2; others: all).
rodiv_pos window_start(rodiv_swa_type t, uint32_t n_swa, rodiv_pos p1) {
    int64_t lo = 0;
    switch (t) {
        case RODIV_SWA_TYPE_STANDARD:  lo = (int64_t) p1 - (int64_t) n_swa + 1; break;
        case RODIV_SWA_TYPE_CHUNKED:   lo = (int64_t) p1 - (int64_t) p1 % (int64_t) n_swa; break;
        case RODIV_SWA_TYPE_SYMMETRIC: lo = (int64_t) p1 - (int64_t) (n_swa / 2); break;
        default:                       break;
    }
    return (rodiv_pos) std::max<int64_t>(lo, 0);
}

// Row s of a per-stream input describes the stream of the first sequence
// of token s x (n_tokens / streams).
rodiv_seq_id row_seq(const rodiv_ubatch & ub, int64_t n_rows, int64_t s) {
    return ub.seq_id[s * ((int64_t) ub.n_tokens / n_rows)][0];
}

}  // namespace

rodiv_kv_cache_msa::rodiv_kv_cache_msa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v,
                                       bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                       uint32_t n_swa, rodiv_swa_type swa_type, const layer_filter_cb & filter,
                                       const layer_filter_cb & filter_idx, const layer_reuse_cb & reuse) :
    hparams_idx(model.hparams),
    n_stream(unified ? 1 : n_seq_max),
    n_seq_max(n_seq_max),
    n_swa(n_swa),
    swa_type(swa_type) {
    if (needs_window(swa_type) && n_swa == 0) {
        throw std::runtime_error(format("rodiv_kv_cache_msa: sliding-window type %d needs a window size above 0",
                                        (int) swa_type));
    }
    RODIV_LOG_INFO("%s: creating main KV cache, size = %u cells\n", "rodiv_kv_cache_msa", kv_size);
    kv_base = std::make_unique<rodiv_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload,
                                               unified, kv_size, n_seq_max, n_swa, swa_type, nullptr, filter, reuse,
                                               nullptr, "", false);

    // A layer that reads another layer's attention keys reads its indexer
    // keys too, so the model's key sources stay.
    for (uint32_t il = 0; il < RODIV_MAX_LAYERS; ++il) {
        hparams_idx.n_head_kv_arr[il] = 1;
    }
    hparams_idx.n_embd_head_k = model.hparams.indexer_head_size;

    RODIV_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", "rodiv_kv_cache_msa", kv_size);
    kv_idx = std::make_unique<rodiv_kv_cache>(model, no_alloc, hparams_idx, type_k, type_v, v_trans, offload, unified,
                                              kv_size, n_seq_max, n_swa, swa_type, nullptr, filter_idx, reuse,
                                              nullptr, "", false);
}

rodiv_kv_cache_msa::~rodiv_kv_cache_msa() {
    kv_idx.reset();
    kv_base.reset();
}

rodiv_memory_context_ptr rodiv_kv_cache_msa::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool) {
    std::vector<rodiv_ubatch>       ubatches;
    rodiv_kv_cache::slot_info_vec_t sinfos_base, sinfos_idx;
    if (rodiv_kv_pair_split(balloc, n_ubatch, n_stream, ubatches)) {
        sinfos_base = kv_base->prepare(ubatches);
        if (!sinfos_base.empty()) {
            sinfos_idx = kv_idx->prepare(ubatches);
        }
    }
    if (sinfos_base.empty() || sinfos_idx.empty()) {
        return std::make_unique<rodiv_kv_cache_msa_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<rodiv_kv_cache_msa_context_impl>(this, std::move(sinfos_base), std::move(sinfos_idx),
                                                             std::move(ubatches));
}

rodiv_memory_context_ptr rodiv_kv_cache_msa::init_full() {
    return std::make_unique<rodiv_kv_cache_msa_context_impl>(this);
}

rodiv_memory_context_ptr rodiv_kv_cache_msa::init_update(rodiv_context * lctx, bool optimize) {
    return std::make_unique<rodiv_kv_cache_msa_context_impl>(this, lctx, optimize);
}

bool rodiv_kv_cache_msa::get_can_shift() const {
    return kv_base->get_can_shift() && kv_idx->get_can_shift() && kv_base->get_size() == kv_idx->get_size();
}

bool rodiv_kv_cache_msa::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    if (!kv_base->seq_rm(seq_id, p0, p1)) {
        return false;
    }
    return kv_idx->seq_rm(seq_id, p0, p1);
}

rodiv_pos rodiv_kv_cache_msa::seq_pos_min(rodiv_seq_id seq_id) const { return kv_base->seq_pos_min(seq_id); }

rodiv_pos rodiv_kv_cache_msa::seq_pos_max(rodiv_seq_id seq_id) const { return kv_base->seq_pos_max(seq_id); }

void rodiv_kv_cache_msa::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const {
    kv_base->state_write(io, seq_id, flags);
    kv_idx->state_write(io, seq_id, flags);
}

void rodiv_kv_cache_msa::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    try {
        kv_base->state_read(io, seq_id, flags);
        kv_idx->state_read(io, seq_id, flags);
    } catch (...) {
        rodiv_kv_drop_seq(*kv_base, seq_id);
        rodiv_kv_drop_seq(*kv_idx, seq_id);
        throw;
    }
}

// -- context --

rodiv_kv_cache_msa_context_impl::rodiv_kv_cache_msa_context_impl(rodiv_memory_status status) :
    rodiv_memory_pair_context(status) {}

rodiv_kv_cache_msa_context_impl::rodiv_kv_cache_msa_context_impl(rodiv_kv_cache_msa * kv) : kv(kv) {
    auto base = kv->get_base()->init_full();
    auto idx  = kv->get_idx()->init_full();
    set_parts(std::move(base), std::move(idx));
}

rodiv_kv_cache_msa_context_impl::rodiv_kv_cache_msa_context_impl(rodiv_kv_cache_msa * kv, rodiv_context * lctx,
                                                                 bool optimize) :
    kv(kv) {
    auto base = kv->get_base()->init_update(lctx, optimize);
    auto idx  = kv->get_idx()->init_update(lctx, optimize);
    set_parts(std::move(base), std::move(idx));
}

rodiv_kv_cache_msa_context_impl::rodiv_kv_cache_msa_context_impl(rodiv_kv_cache_msa *             kv,
                                                                 rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                                                 rodiv_kv_cache::slot_info_vec_t sinfos_idx,
                                                                 std::vector<rodiv_ubatch>       ubs) :
    kv(kv) {
    ubatches  = std::move(ubs);
    auto base = std::make_unique<rodiv_kv_cache_context>(kv->get_base(), std::move(sinfos_base), ubatches);
    auto idx  = std::make_unique<rodiv_kv_cache_context>(kv->get_idx(), std::move(sinfos_idx), ubatches);
    set_parts(std::move(base), std::move(idx));
}

const rodiv_kv_cache_context * rodiv_kv_cache_msa_context_impl::get_base() const {
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    return static_cast<const rodiv_kv_cache_context *>(first.get());
}

const rodiv_kv_cache_context * rodiv_kv_cache_msa_context_impl::get_idx() const {
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    return static_cast<const rodiv_kv_cache_context *>(second.get());
}

uint32_t rodiv_kv_cache_msa_context_impl::get_n_pos() const {
    DADE_ASSERT(kv != nullptr);
    const uint32_t n_seq = kv->get_n_seq_max();
    if (n_seq == 0) {
        return 256;
    }
    rodiv_pos p_max = -1;
    for (uint32_t s = 0; s < n_seq; ++s) {
        p_max = std::max(p_max, kv->seq_pos_max((rodiv_seq_id) s));
    }
    // -1 rounds down to 0 here, not to -256
    const int64_t floor = p_max < 0 ? 0 : (int64_t) p_max / 256 * 256;
    return (uint32_t) (floor + 256);
}

void rodiv_kv_cache_msa_context_impl::set_input_cell_pos(dade_tensor * dst, const rodiv_ubatch & ubatch,
                                                         int32_t div) const {
    DADE_ASSERT(kv != nullptr);
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    DADE_ASSERT(dst->type == DADE_TYPE_I32);
    DADE_ASSERT(div > 0);
    const int64_t n_kv        = dst->ne[0];
    const int64_t n_stream_ub = dst->ne[1];
    const int64_t n_tokens    = ubatch.n_tokens;
    DADE_ASSERT(n_tokens % n_stream_ub == 0);
    auto * out = (int32_t *) dst->data;
    for (int64_t s = 0; s < n_stream_ub; ++s) {
        const rodiv_seq_id     q     = row_seq(ubatch, n_stream_ub, s);
        const rodiv_kv_cells & cells = cells_of(*kv->get_base(), q);
        DADE_ASSERT(n_kv <= (int64_t) cells.size());
        int32_t * row = out + s * n_kv;
        for (int64_t j = 0; j < n_kv; ++j) {
            const bool ok = !cells.is_empty((uint32_t) j) && cell_holds(cells, (uint32_t) j, q);
            row[j]        = ok ? cells.pos_get((uint32_t) j) / div : 0;
        }
    }
}

void rodiv_kv_cache_msa_context_impl::set_input_pos_slot(dade_tensor * dst, const rodiv_ubatch & ubatch,
                                                         int32_t none) const {
    DADE_ASSERT(kv != nullptr);
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    DADE_ASSERT(dst->type == DADE_TYPE_I32 || dst->type == DADE_TYPE_F32);
    const int64_t n_pos       = dst->ne[0];
    const int64_t n_stream_ub = dst->ne[1];
    const int64_t n_tokens    = ubatch.n_tokens;
    DADE_ASSERT(n_tokens % n_stream_ub == 0);
    std::vector<int32_t> row((size_t) n_pos);
    for (int64_t s = 0; s < n_stream_ub; ++s) {
        const rodiv_seq_id     q     = row_seq(ubatch, n_stream_ub, s);
        const rodiv_kv_cells & cells = cells_of(*kv->get_base(), q);
        std::fill(row.begin(), row.end(), none);
        for (uint32_t i = 0; i < cells.size(); ++i) {
            if (cells.is_empty(i)) {
                continue;
            }
            const rodiv_pos p = cells.pos_get(i);
            if (p >= 0 && p < n_pos && cell_holds(cells, i, q)) {
                row[(size_t) p] = (int32_t) i;
            }
        }
        if (dst->type == DADE_TYPE_I32) {
            std::memcpy((int32_t *) dst->data + s * n_pos, row.data(), row.size() * sizeof(int32_t));
        } else {
            float * o = (float *) dst->data + s * n_pos;
            for (int64_t j = 0; j < n_pos; ++j) {
                o[j] = (float) row[(size_t) j];
            }
        }
    }
}

void rodiv_kv_cache_msa_context_impl::set_input_pos_mask(dade_tensor * dst, const rodiv_ubatch & ubatch) const {
    DADE_ASSERT(kv != nullptr);
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    const int64_t n_tokens = ubatch.n_tokens;
    DADE_ASSERT(dst->ne[1] == n_tokens);
    const int64_t        n_pos    = dst->ne[0];
    const uint32_t       n_swa    = kv->get_n_swa();
    const rodiv_swa_type swa_type = kv->get_swa_type();
    float *              out      = (float *) dst->data;
    std::fill(out, out + n_pos * n_tokens, -std::numeric_limits<float>::infinity());

    // Every window kind opens one interval [lo, p1] of the positions at or
    // below the token's own, so each row writes only the held positions in
    // it: collect a sequence's positions once, sorted, and search the
    // interval per token.
    std::vector<rodiv_pos> held;
    rodiv_seq_id           held_q = -1;
    for (int64_t i = 0; i < n_tokens; ++i) {
        const rodiv_pos    p1 = ubatch.pos[i];
        const rodiv_seq_id q  = ubatch.seq_id[i][0];
        if (i == 0 || q != held_q) {
            held.clear();
            held_q                       = q;
            const rodiv_kv_cells & cells = cells_of(*kv->get_base(), q);
            for (uint32_t c = 0; c < cells.size(); ++c) {
                if (cells.is_empty(c)) {
                    continue;
                }
                const rodiv_pos p = cells.pos_get(c);
                if (p >= 0 && p < n_pos && cell_holds(cells, c, q)) {
                    held.push_back(p);
                }
            }
            std::sort(held.begin(), held.end());
            held.erase(std::unique(held.begin(), held.end()), held.end());
        }
        if (p1 < 0) {
            continue;  // no held position lies at or below it
        }
        const rodiv_pos lo = window_start(swa_type, n_swa, p1);
        float *         row = out + i * n_pos;
        for (auto it = std::lower_bound(held.begin(), held.end(), lo); it != held.end() && *it <= p1; ++it) {
            row[*it] = 0.0f;
        }
    }
}
