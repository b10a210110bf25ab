// The pooled key cache. Pools are found incrementally: a sequence whose
// smallest position and older cells did not change keeps its pools and the
// search resumes where it stopped; any edit lowers the sequence's stale
// position, and the next update keeps only the pools that end before it.
#include "rodiv-kv-cache-kpool.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <algorithm>
#include <limits>

rodiv_kv_cache_kpool::rodiv_kv_cache_kpool(const rodiv_model & model, bool no_alloc, dade_type type_k,
                                           dade_type type_v, bool v_trans, bool offload, bool unified,
                                           uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                                           rodiv_swa_type swa_type, const rodiv_kv_cache::layer_filter_cb & filter) :
    hparams(model.hparams) {
    for (uint32_t il = 0; il < RODIV_MAX_LAYERS; ++il) {
        hparams.n_head_kv_arr[il] = 1;
    }
    hparams.n_embd_head_k = hparams.indexer_kpool != 0 ? hparams.indexer_head_size * hparams.indexer_kpool_parts
                                                        : hparams.indexer_head_size;
    // keys are never re-rotated, and key-only rows
    hparams.rope_type        = RODIV_ROPE_TYPE_NONE;
    hparams.key_length_mla   = hparams.indexer_head_size;
    hparams.value_length_mla = hparams.indexer_head_size;

    RODIV_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", "operator()", kv_size);
    kv = std::make_unique<rodiv_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified, kv_size,
                                          n_seq_max, n_swa, swa_type, nullptr, filter, nullptr, nullptr, "idx_",
                                          false);
    stale.fill(STALE_NONE);
}

bool rodiv_kpool_edit_ok(const char * fn, rodiv_seq_id seq_id) {
    if (seq_id >= (rodiv_seq_id) RODIV_MAX_SEQ) {
        RODIV_LOG_ERROR("%s: sequence id %d is out of range: at most %d sequences\n", fn, seq_id, RODIV_MAX_SEQ);
        return false;
    }
    return true;
}

bool rodiv_kpool_copy_ok(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) {
    if (!rodiv_kpool_edit_ok("seq_cp", seq_id_src) || !rodiv_kpool_edit_ok("seq_cp", seq_id_dst)) {
        return false;
    }
    if (p0 > 0 || p1 >= 0) {
        RODIV_LOG_ERROR("%s: only whole sequences can be copied, not positions [%d, %d)\n", "seq_cp", p0, p1);
        return false;
    }
    return true;
}

rodiv_kv_cache_kpool::~rodiv_kv_cache_kpool() {
    lay.reset();
    kv.reset();
}

rodiv_pos rodiv_kv_cache_kpool::stale_pos(rodiv_seq_id seq_id, rodiv_pos pos) const {
    if (seq_id < 0) {
        return 0;
    }
    return kv->seq_pos_min(seq_id) < pos ? pos : 0;
}

void rodiv_kv_cache_kpool::stale_set(rodiv_seq_id seq_id, rodiv_pos pos) {
    pos = std::max<rodiv_pos>(pos, 0);
    if (seq_id < 0) {
        for (auto & s : stale) {
            s = std::min(s, pos);
        }
        return;
    }
    DADE_ASSERT(seq_id < (rodiv_seq_id) RODIV_MAX_SEQ);
    stale[(size_t) seq_id] = std::min(stale[(size_t) seq_id], pos);
}

void rodiv_kv_cache_kpool::stale_reset() { stale.fill(STALE_NONE); }

void rodiv_kv_cache_kpool::clear(bool data) {
    kv->clear(data);
    stale_set(-1, 0);
}

bool rodiv_kv_cache_kpool::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    const rodiv_pos d  = stale_pos(seq_id, p0);
    const bool      ok = kv->seq_rm(seq_id, p0, p1);
    stale_set(seq_id, d);
    return ok;
}

void rodiv_kv_cache_kpool::seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) {
    kv->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    stale_set(seq_id_dst, 0);
}

void rodiv_kv_cache_kpool::seq_keep(rodiv_seq_id seq_id) {
    kv->seq_keep(seq_id);
    stale_set(-1, 0);
}

void rodiv_kv_cache_kpool::mark_sharers(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1,
                                        const std::function<rodiv_pos(rodiv_pos)> & moved) {
    if (seq_id < 0 || seq_id >= (rodiv_seq_id) RODIV_MAX_SEQ || (uint32_t) seq_id >= kv->get_n_seq_max()) {
        return;
    }
    p0 = std::max<rodiv_pos>(p0, 0);
    if (p1 < 0) {
        p1 = std::numeric_limits<rodiv_pos>::max();
    }
    const rodiv_kv_cells & cells = kv->get_cells(seq_id);
    std::array<rodiv_pos, RODIV_MAX_SEQ> lo;
    lo.fill(STALE_NONE);
    bool any = false;
    for (const auto & [p, i] : cells.seq_pos_set(seq_id)) {
        if (p < p0 || p >= p1 || cells.cell_seq_count(i) < 2) {
            continue;
        }
        const rodiv_pos low = std::min(p, moved(p));
        for (uint32_t q = 0; q < RODIV_MAX_SEQ; ++q) {
            if ((rodiv_seq_id) q != seq_id && cells.seq_has(i, (rodiv_seq_id) q)) {
                lo[q] = std::min(lo[q], low);
                any   = true;
            }
        }
    }
    if (!any) {
        return;
    }
    for (uint32_t q = 0; q < RODIV_MAX_SEQ; ++q) {
        if (lo[q] != STALE_NONE) {
            stale_set((rodiv_seq_id) q, stale_pos((rodiv_seq_id) q, lo[q]));
        }
    }
}

void rodiv_kv_cache_kpool::seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) {
    // cells moved down land before p0
    const rodiv_pos g = shift < 0 ? p0 + shift : p0;
    const rodiv_pos d = seq_id >= 0 && kv->seq_pos_min(seq_id) < g ? g : 0;
    if (shift != 0) {
        mark_sharers(seq_id, p0, p1, [shift](rodiv_pos p) { return p + shift; });
    }
    kv->seq_add(seq_id, p0, p1, shift);
    stale_set(seq_id, d);
}

void rodiv_kv_cache_kpool::seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) {
    if (d > 1) {
        mark_sharers(seq_id, p0, p1, [d](rodiv_pos p) { return p / d; });
    }
    kv->seq_div(seq_id, p0, p1, d);
    stale_set(seq_id, 0);
}

void rodiv_kv_cache_kpool::state_clear(rodiv_seq_id seq_id) {
    kv->state_clear(seq_id);
    stale_set(seq_id, 0);
}

void rodiv_kv_cache_kpool::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags,
                                      const std::vector<rodiv_kv_cache::slot_info> & mirror) {
    kv->state_read_sinfo(io, seq_id, flags, nullptr, &mirror);
    if (!mirror.empty()) {
        stale_set(seq_id, 0);
    }
}

const rodiv_kv_cache_kpool::layout & rodiv_kv_cache_kpool::layout_get() const {
    DADE_ASSERT(lay != nullptr);
    return *lay;
}

const rodiv_kv_cache_kpool::layout & rodiv_kv_cache_kpool::layout_update() {
    if (!lay) {
        lay = std::make_unique<layout>();
    }
    lay->total             = 0;
    const uint32_t kpool   = hparams.indexer_kpool;
    const uint32_t n_strm  = kv->get_n_stream();
    const bool     by_rank = hparams.indexer_kpool_by_rank;

    for (uint32_t s = 0; s < RODIV_MAX_SEQ; ++s) {
        seq_layout & sq = lay->seqs[s];
        uint32_t     strm = 0;
        if (n_strm != 1) {
            if (s >= n_strm) {
                sq = seq_layout{};
                continue;
            }
            strm = kv->get_stream((rodiv_seq_id) s);
        }
        sq.stream      = strm;
        const auto & S = kv->get_stream_cells(strm).seq_pos_set((rodiv_seq_id) s);

        bool           resumed = false;
        const rodiv_pos t      = stale[s];
        if (!sq.cells.empty() && !S.empty() && sq.base == S.begin()->first && t > sq.base) {
            if (t == STALE_NONE) {
                for (auto it = S.upper_bound(sq.cells.back()); it != S.end(); ++it) {
                    sq.cells.push_back(*it);
                }
            } else {
                auto cut = std::lower_bound(sq.cells.begin(), sq.cells.end(), std::pair<rodiv_pos, uint32_t>{ t, 0 });
                sq.cells.erase(cut, sq.cells.end());
                while (!sq.pools.empty() && sq.pools.back() + (uint64_t) kpool > sq.cells.size()) {
                    sq.pools.pop_back();
                }
                sq.scan = sq.pools.empty() ? 0 : sq.pools.back() + (uint64_t) kpool;
                for (auto it = S.lower_bound({ t, 0 }); it != S.end(); ++it) {
                    sq.cells.push_back(*it);
                }
            }
            resumed = sq.cells.size() == S.size();
        }
        if (!resumed) {
            sq.cells.assign(S.begin(), S.end());
            sq.pools.clear();
            sq.scan = 0;
            sq.base = S.empty() ? 0 : S.begin()->first;
        }

        uint64_t       m = sq.scan;
        const uint64_t n = sq.cells.size();
        if (kpool != 0) {
            while (m + kpool <= n) {
                if (by_rank) {
                    sq.pools.push_back((uint32_t) m);
                    m += kpool;
                    continue;
                }
                const rodiv_pos p = sq.cells[m].first;
                if ((p - sq.base) % (rodiv_pos) kpool != 0) {
                    ++m;
                    continue;
                }
                bool run = true;
                for (uint32_t j = 1; j < kpool && run; ++j) {
                    run = sq.cells[m + j].first == p + (rodiv_pos) j;
                }
                if (run) {
                    sq.pools.push_back((uint32_t) m);
                    m += kpool;
                } else {
                    ++m;
                }
            }
        }
        sq.scan = m;
        lay->total += (uint32_t) sq.pools.size();
    }
    return *lay;
}
