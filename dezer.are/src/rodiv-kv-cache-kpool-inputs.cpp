// The per-batch context of the pooled key cache and the indexer inputs it
// fills. After each micro-batch is placed the layout is brought up to date
// and the pools that need their pooled key computed now are marked: those
// a token of the micro-batch falls in, and, in the first micro-batch only,
// those at or after each sequence's stale position. A pool is marked once
// per build through its representative cell, so sequences that share cells
// compute their common pooled key once.
//
// The inputs are filled in host memory in one walk over the layout; every
// size the walk relies on was handed to the graph builder by this context's
// own getters, so a mismatch is a broken invariant.
#include "rodiv-kv-cache-kpool.h"

#include "rodiv-impl.h"

#include "dade-backend.h"
#include "dade.h"
#include "dade-ops-basic.h"

#include <algorithm>
#include <cmath>

// Tracks which pools a micro-batch touches and turns the sorted cell layout into index and mask
// tensors. A batch context is driven as apply(), the size getters, set_input_kpool(), then next():
// apply() places the micro-batch, refreshes the layout and marks pools, and kpool_cur() refuses
// reads until that is done. The marks are stamps in a state object borrowed from the memory and
// handed back by the destructor. Cells are addressed in two ways: flat across streams for stored
// rows, and within one stream for the index lists that use n_kv as their empty value.
uint32_t kpool_pad(uint32_t n) { return (n & ~63u) + 64u; }

// -- views of one layer's rows --

rodiv_kv_cache_kpool_context::kpool_access::kpool_access(dade_context * ctx, dade_tensor * k, int64_t n_embd) :
    ctx(ctx) {
    // A stored row is the token part followed by one pooled key of n_embd values, and the token
    // part must be a whole multiple of n_embd. A row of 384 values with n_embd 128 gives n_tok
    // 256, and the pooled key starts after those 256 values.
    const int64_t n_tok = k->ne[0] - n_embd;
    DADE_ASSERT(n_tok > 0 && n_tok % n_embd == 0);
    // Streams are folded into one row dimension, so a row number is stream * kv_size + cell, the
    // flat index set_input_kpool() writes. This needs the streams to lie back to back at stride
    // nb[1].
    const int64_t rows = k->ne[1] * k->ne[2];
    tok                = dade_view_2d(ctx, k, n_tok, rows, k->nb[1], 0);
    pooled             = dade_view_2d(ctx, k, n_embd, rows, k->nb[1], dade_row_size(k->type, n_tok));
}

dade_tensor * rodiv_kv_cache_kpool_context::kpool_access::gather_key_gate(dade_tensor * idx) const {
    return dade_get_rows(ctx, tok, idx);
}

// The target is a view of the cache's own tensor, so a pooled key written here stays stored and a
// later micro-batch can gather it without computing it again.
dade_tensor * rodiv_kv_cache_kpool_context::kpool_access::scatter_pooled(dade_tensor * src, dade_tensor * idx) const {
    return dade_set_rows(ctx, pooled, src, idx);
}

dade_tensor * rodiv_kv_cache_kpool_context::kpool_access::gather_pooled(dade_tensor * idx) const {
    return dade_get_rows(ctx, pooled, idx);
}

// -- construction --

rodiv_kv_cache_kpool_context::rodiv_kv_cache_kpool_context() { stale_snap.fill(rodiv_kv_cache_kpool::STALE_NONE); }

rodiv_kv_cache_kpool_context::rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool * kpool) : mem(kpool) {
    stale_snap.fill(rodiv_kv_cache_kpool::STALE_NONE);
    rodiv_kv_cache & kv = mem->get_cache();
    ns_ubatch           = { kv.get_n_stream() };
    ctx_idx             = kv.init_full();
    const uint32_t kp   = mem->get_hparams().indexer_kpool;
    if (kp == 0) {
        return;
    }
    const auto &   lay        = mem->layout_update();
    // The worst case is every sequence filling the cache with pools: 4 sequences, 4096 cells and
    // pools of 16 give 4 * 256 = 1024. The limit below leaves room for kpool_pad() to add up to 64
    // without wrapping.
    const uint64_t n_pool_max = (uint64_t) kv.get_n_seq_max() * (kv.get_size() / kp);
    DADE_ASSERT(n_pool_max <= UINT32_MAX - 64);
    const uint32_t d = std::max((uint32_t) n_pool_max, lay.total);
    kpool_st         = std::make_unique<kpool_state>();
    // All counts take the worst case, so a graph sized from this context has room for the
    // micro-batches that follow.
    kpool_st->n_pool_real = kpool_st->n_pool_ub = kpool_st->n_new = d;
    kpool_st->n_new_g                                              = std::max<uint32_t>(d, 1);
    // Lets kpool_cur() accept this state at the first step without a call to apply().
    i_kpool                                                        = 0;
}

rodiv_kv_cache_kpool_context::rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool * kpool, rodiv_context * lctx,
                                                           bool optimize) :
    mem(kpool) {
    // ns_ubatch stays empty here, which is how apply() and kpool_track() know that an update
    // context has no pool work.
    stale_snap.fill(rodiv_kv_cache_kpool::STALE_NONE);
    ctx_idx = mem->get_cache().init_update(lctx, optimize);
}

rodiv_kv_cache_kpool_context::rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool * kpool,
                                                           rodiv_kv_cache::slot_info_vec_t sinfos_in,
                                                           std::vector<rodiv_ubatch> ubatches) :
    mem(kpool) {
    for (const auto & si : sinfos_in) {
        // Both stream bounds are inclusive, so streams 0 to 3 count as 4. The counts are read here
        // because sinfos_in is moved away below.
        ns_ubatch.push_back(si.strm_max - si.strm_min + 1);
    }
    const auto & hp = mem->get_hparams();
    if (hp.indexer_kpool != 0 && hp.indexer_kpool_by_rank) {
        // A copy is kept before the move because ranking by cell needs the exact cell of each
        // token, which token_cell() looks up in the placement.
        sinfos = sinfos_in;
    }
    ctx_idx    = std::make_unique<rodiv_kv_cache_context>(&mem->get_cache(), std::move(sinfos_in), std::move(ubatches));
    // The snapshot keeps the stale positions readable for this context after next() has reset them
    // in the memory.
    stale_snap = mem->stale_all();
}

rodiv_kv_cache_kpool_context::~rodiv_kv_cache_kpool_context() {
    // a batch context's stamps serve the next batch
    if (mem != nullptr && kpool_st && !kpool_st->cell_stamp.empty()) {
        // A full context's state has no cell stamps and is simply freed. A moved-from context
        // holds no state, so nothing is handed back twice.
        mem->state_give(std::move(kpool_st));
    }
}

rodiv_kv_cache_kpool_context::rodiv_kv_cache_kpool_context(rodiv_kv_cache_kpool_context &&) noexcept = default;
rodiv_kv_cache_kpool_context & rodiv_kv_cache_kpool_context::operator=(rodiv_kv_cache_kpool_context &&) noexcept =
    default;

// -- stepping --

bool rodiv_kv_cache_kpool_context::next() {
    if (mem == nullptr) {
        return false;
    }
    if (i_cur == 0) {
        // the first micro-batch has honoured every edit made before this batch
        mem->stale_reset();
    }
    const bool more = ctx_idx->next();
    // The index moves on even after the last micro-batch, where it equals the number of entries in
    // ns_ubatch. From here kpool_cur() asserts until the next apply() sets i_kpool again.
    ++i_cur;
    return more;
}

bool rodiv_kv_cache_kpool_context::apply(bool ok) {
    if (mem == nullptr) {
        return ok;
    }
    // The placement is applied before ok is looked at, so the index cache takes the micro-batch
    // even when the caller reports a failure; only the pool state is then left unbuilt.
    const bool ok_idx = ctx_idx->apply();
    if (!ok_idx || !ok) {
        return false;
    }
    if (mem->get_hparams().indexer_kpool != 0 && !ns_ubatch.empty()) {
        // The layout has to be refreshed after the placement and before the marks are set, or the
        // new tokens' cells would be absent from it.
        mem->layout_update();
        if (!kpool_st) {
            kpool_st = mem->state_take();
            if (!kpool_st) {
                kpool_st = std::make_unique<kpool_state>();
            }
            kpool_st->n_new_g = 1;
        }
        kpool_build_state(ctx_idx->get_ubatch());
        i_kpool = i_cur;
    }
    return true;
}

rodiv_memory_status rodiv_kv_cache_kpool_context::get_status() const {
    return ctx_idx ? ctx_idx->get_status() : RODIV_MEMORY_STATUS_SUCCESS;
}

const rodiv_kv_cache_context * rodiv_kv_cache_kpool_context::idx_ctx() const {
    return static_cast<const rodiv_kv_cache_context *>(ctx_idx.get());
}

const rodiv_kv_cache_context * rodiv_kv_cache_kpool_context::get_idx() const { return idx_ctx(); }

uint32_t rodiv_kv_cache_kpool_context::get_n_stream() const {
    DADE_ASSERT(i_cur < ns_ubatch.size());
    return ns_ubatch[i_cur];
}

bool rodiv_kv_cache_kpool_context::kpool_track() const {
    return mem != nullptr && mem->get_hparams().indexer_kpool != 0 && !ns_ubatch.empty();
}

rodiv_kv_cache_kpool_context::kpool_state rodiv_kv_cache_kpool_context::kpool_build_sizes() const {
    kpool_state st;
    st.n_pool_real = mem->layout_get().total;
    st.n_new_g     = 1;
    return st;
}

const rodiv_kv_cache_kpool_context::kpool_state & rodiv_kv_cache_kpool_context::kpool_cur() const {
    DADE_ASSERT(kpool_st != nullptr && i_kpool == i_cur && "k-pool state read before apply()");
    return *kpool_st;
}

// Padding goes strictly past the count: 0 and 63 pools give 64, while 64 pools give 128. At least
// one pad pool therefore exists, and set_input_kpool() asserts it.
uint32_t rodiv_kv_cache_kpool_context::get_n_kpool() const {
    return std::max<uint32_t>(kpool_pad(kpool_cur().n_pool_ub), 64);
}

uint32_t rodiv_kv_cache_kpool_context::get_n_kpool_new() const { return kpool_cur().n_new_g; }

rodiv_kv_cache_kpool_context::kpool_access rodiv_kv_cache_kpool_context::get_kpool_access(dade_context * ctx,
                                                                                          int32_t il,
                                                                                          int64_t n_embd) const {
    DADE_ASSERT(mem != nullptr);
    return kpool_access(ctx, mem->get_cache().get_k_storage(il), n_embd);
}

// -- the pool state of one micro-batch --

namespace {

using seq_layout = rodiv_kv_cache_kpool::seq_layout;

// Index of the pair (pos, cell) in a sequence's cells, or -1.
int64_t find_pair(const seq_layout & sq, rodiv_pos pos, uint32_t cell) {
    const std::pair<rodiv_pos, uint32_t> key{ pos, cell };
    // Cells are sorted by position and then by cell index, so two cells at the same position stay
    // distinct and only an exact match counts.
    auto it = std::lower_bound(sq.cells.begin(), sq.cells.end(), key);
    return it != sq.cells.end() && *it == key ? (int64_t) (it - sq.cells.begin()) : -1;
}

// The cell of token i in a micro-batch's placement.
uint32_t token_cell(const rodiv_kv_cache::slot_info & si, uint32_t i) {
    // Tokens are laid out stream by stream with c slots each: with c = 4, token 6 is in entry 1 at
    // slot 2.
    const uint32_t c = si.size();
    return si.idxs[i / c][i % c];
}

}  // namespace

void rodiv_kv_cache_kpool_context::kpool_build_state(const rodiv_ubatch & ub) {
    const auto &   lay     = mem->layout_get();
    const auto &   kv      = mem->get_cache();
    const uint32_t kp      = mem->get_hparams().indexer_kpool;
    const bool     by_rank = mem->get_hparams().indexer_kpool_by_rank;
    const uint32_t kv_size = kv.get_size();
    kpool_state &  st      = *kpool_st;

    st.n_pool_real = lay.total;
    st.n_new       = 0;
    // A new stamp outdates all earlier marks without clearing the arrays. Zero means never marked,
    // so when the counter wraps to 0 both arrays are cleared and counting restarts at 1.
    if (++st.stamp == 0) {
        std::fill(st.is_new.begin(), st.is_new.end(), 0u);
        std::fill(st.cell_stamp.begin(), st.cell_stamp.end(), 0u);
        st.stamp = 1;
    }
    // Entries kept from earlier builds hold older stamps and read as unmarked, as do the zeros
    // added by growth.
    st.is_new.resize(st.n_pool_real, 0u);
    st.cell_stamp.resize((size_t) kv_size * kv.get_n_stream(), 0u);

    std::array<uint32_t, RODIV_MAX_SEQ> off;
    uint32_t                            acc = 0;
    for (uint32_t s = 0; s < RODIV_MAX_SEQ; ++s) {
        // Pools are numbered sequence by sequence: pool counts of 3, 0 and 2 give offsets 0, 3 and
        // 3. set_input_kpool() walks in the same order with ip_all, so the two must change
        // together.
        off[s] = acc;
        acc += (uint32_t) lay.seqs[s].pools.size();
    }

    auto mark = [&](uint32_t s, size_t k) {
        const seq_layout & sq = lay.seqs[s];
        // A pool's representative is its last cell, as a flat index: stream 1, cell 5 and kv_size
        // 1024 give 1029. If two sequences share that cell, only the first one's pool is marked
        // and counted.
        const size_t       f  = (size_t) sq.stream * kv_size + sq.cells[sq.pools[k] + kp - 1].second;
        if (st.cell_stamp[f] != st.stamp) {
            st.cell_stamp[f]      = st.stamp;
            st.is_new[off[s] + k] = st.stamp;
            ++st.n_new;
        }
    };
    auto last_pos = [&](const seq_layout & sq, size_t k) { return sq.cells[sq.pools[k] + kp - 1].first; };

    if (i_cur == 0) {
        for (uint32_t s = 0; s < RODIV_MAX_SEQ; ++s) {
            const rodiv_pos t = stale_snap[s];
            if (t == rodiv_kv_cache_kpool::STALE_NONE) {
                continue;
            }
            const seq_layout & sq = lay.seqs[s];
            // The search finds the first pool whose last position is at or after t. With pools
            // ending at 3, 7 and 11 and t = 5 it stops at index 1, so the last two pools are
            // marked, including the one t falls inside.
            size_t lo = 0, hi = sq.pools.size();
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (last_pos(sq, mid) < t) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            for (size_t k = lo; k < sq.pools.size(); ++k) {
                mark(s, k);
            }
        }
    }

    // Counts pools per named sequence without merging shared ones, because each sequence gets its
    // own mask columns.
    st.n_pool_ub = 0;
    for (uint32_t u = 0; u < ub.n_seqs_unq; ++u) {
        st.n_pool_ub += (uint32_t) lay.seqs[ub.seq_id_unq[u]].pools.size();
    }

    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        for (int32_t q = 0; q < ub.n_seq_id[i]; ++q) {
            const rodiv_seq_id s  = ub.seq_id[i][q];
            const seq_layout & sq = lay.seqs[s];
            const rodiv_pos    p  = ub.pos[i];
            if (by_rank) {
                // The rank is the token's place among the sequence's sorted cells, and the pool
                // follows by division. With pools of 4 and 10 cells there are 2 full pools: rank 6
                // marks pool 1, while rank 9 gives 2 and is skipped as part of the unfinished
                // tail.
                const int64_t r = find_pair(sq, p, token_cell(sinfos[i_cur], i));
                DADE_ASSERT(r >= 0);
                const size_t k = (size_t) r / kp;
                if (k < sq.pools.size()) {
                    mark((uint32_t) s, k);
                }
                continue;
            }
            // the last pool that starts at or before p
            auto it = std::upper_bound(sq.pools.begin(), sq.pools.end(), p,
                                       [&](rodiv_pos v, uint32_t start) { return v < sq.cells[start].first; });
            if (it == sq.pools.begin()) {
                continue;
            }
            // Starting at or before p is not enough, since p may lie in a gap or past the last
            // pool. With pools over positions 0-3 and 4-7, p = 6 marks the second, while p = 9
            // also lands on it but fails the check on its last position.
            const size_t k = (size_t) (it - sq.pools.begin()) - 1;
            if (last_pos(sq, k) >= p) {
                mark((uint32_t) s, k);
            }
        }
    }

    const uint64_t cap  = (uint64_t) kv.get_n_seq_max() * (kv_size / kp);
    // The slot count follows the micro-batch's shape more than the actual number of marks, so
    // similar micro-batches get equal tensor sizes. One token of one sequence with pools of 16
    // gives 1 / 16 + 1 = 1 slot whether or not it completes a pool. A larger n_new, for instance
    // after an edit, takes precedence.
    const uint64_t want = std::min<uint64_t>(kpool_pad(st.n_pool_real) - 1, ub.n_tokens / kp + ub.n_seqs_unq);
    st.n_new_g          = (uint32_t) std::max<uint64_t>(1, std::max<uint64_t>(st.n_new, std::min(cap, want)));
}

// -- the inputs --

void rodiv_kv_cache_kpool_context::set_input_kpool(dade_tensor * pool_cells, dade_tensor * pool_idxs,
                                                   dade_tensor * pool_mask, dade_tensor * tail_idxs,
                                                   dade_tensor * sel_mask, dade_tensor * new_pool_idxs,
                                                   dade_tensor * new_pool_rep, const rodiv_ubatch * ubatch,
                                                   dade_tensor * new_pool_pos) const {
    DADE_ASSERT(mem != nullptr);
    DADE_ASSERT(dade_backend_buffer_is_host(pool_cells->buffer));
    DADE_ASSERT(dade_backend_buffer_is_host(pool_idxs->buffer));
    DADE_ASSERT(dade_backend_buffer_is_host(pool_mask->buffer));
    DADE_ASSERT(dade_backend_buffer_is_host(tail_idxs->buffer));
    const kpool_state & st  = kpool_cur();
    const auto &        lay = mem->layout_get();

    const auto &   kv       = mem->get_cache();
    const uint32_t kpool    = mem->get_hparams().indexer_kpool;
    const bool     by_rank  = mem->get_hparams().indexer_kpool_by_rank;
    const uint32_t kv_size  = kv.get_size();
    const uint32_t n_tokens = ubatch->n_tokens;
    const int32_t  n_kv     = (int32_t) idx_ctx()->get_n_kv();
    const uint32_t n_new_g  = st.n_new_g;

    const uint32_t n_pool = (uint32_t) pool_cells->ne[0];
    DADE_ASSERT(n_pool == kpool_pad(st.n_pool_ub));
    DADE_ASSERT(st.is_new.size() == st.n_pool_real);
    DADE_ASSERT(pool_mask->ne[0] == (int64_t) n_pool && pool_mask->ne[1] == (int64_t) n_tokens);
    const uint32_t n_tail_slots = (uint32_t) tail_idxs->ne[0];
    // Two tail layouts are accepted. With kpool - 1 slots, a token that completes a pool sees that
    // pool and has an empty tail; with kpool slots, it keeps those cells in the tail and the pool
    // stays hidden from it.
    const bool     tail_full    = n_tail_slots == kpool;
    DADE_ASSERT((n_tail_slots == kpool - 1 || tail_full) && tail_idxs->ne[1] == (int64_t) n_tokens);
    DADE_ASSERT(pool_idxs->ne[0] == (int64_t) kpool && pool_idxs->ne[1] == (int64_t) n_pool);
    DADE_ASSERT(dade_backend_buffer_is_host(new_pool_idxs->buffer));
    DADE_ASSERT(dade_nelements(new_pool_idxs) == (int64_t) kpool*n_new_g);
    DADE_ASSERT(new_pool_rep != nullptr && dade_backend_buffer_is_host(new_pool_rep->buffer));
    DADE_ASSERT(new_pool_rep->ne[0] == (int64_t) n_new_g);
    uint32_t n_pos_planes = 0;
    if (new_pool_pos) {
        n_pos_planes = (uint32_t) (new_pool_pos->ne[0] / std::max<uint32_t>(n_new_g, 1));
        DADE_ASSERT(dade_backend_buffer_is_host(new_pool_pos->buffer));
        DADE_ASSERT((n_pos_planes == 1 || n_pos_planes == 4) && new_pool_pos->ne[0] == (int64_t) n_pos_planes*n_new_g);
    }

    // the sequences the micro-batch names, through any of a token's ids
    std::vector<uint8_t> named(RODIV_MAX_SEQ, 0);
    for (uint32_t i = 0; i < n_tokens; ++i) {
        for (int32_t q = 0; q < ubatch->n_seq_id[i]; ++q) {
            named[(size_t) ubatch->seq_id[i][q]] = 1;
        }
    }

    // pad pools point at the first token's own cell
    int32_t pad_pool_cell = 0;
    {
        const seq_layout & sq = lay.seqs[ubatch->seq_id[0][0]];
        // Cell 0 in the search key makes the search stop at the lowest cell index stored for that
        // position.
        auto it = std::lower_bound(sq.cells.begin(), sq.cells.end(), std::pair<rodiv_pos, uint32_t>{ ubatch->pos[0], 0 });
        DADE_ASSERT(it != sq.cells.end() && it->first == ubatch->pos[0]);
        pad_pool_cell = (int32_t) (sq.stream * kv_size + it->second);
    }

    std::vector<int64_t> rank;
    if (by_rank) {
        rank.resize(n_tokens);
        // Only a token's first sequence is ranked, the same one the mask and the tail use below.
        for (uint32_t i = 0; i < n_tokens; ++i) {
            const seq_layout & sq = lay.seqs[ubatch->seq_id[i][0]];
            rank[i]               = find_pair(sq, ubatch->pos[i], token_cell(sinfos[i_cur], i));
            DADE_ASSERT(rank[i] >= 0);
        }
    }

    uint32_t n_sel = 0, n_tail_sel = 0, n_top_pool = 0;
    if (sel_mask) {
        DADE_ASSERT(dade_backend_buffer_is_host(sel_mask->buffer));
        DADE_ASSERT(sel_mask->type == DADE_TYPE_F32);
        DADE_ASSERT(sel_mask->ne[3] == (int64_t) n_tokens && sel_mask->ne[1] == 1 && sel_mask->ne[2] == 1);
        n_sel      = (uint32_t) sel_mask->ne[0];
        // A selection row is whole pools followed by the tail. With pools of 4 and the short tail,
        // n_sel 67 splits into 3 tail entries and 16 pools; a full tail needs 68 for the same 16.
        // A short-tail n_sel divisible by kpool has no tail entries.
        n_tail_sel = tail_full ? kpool : n_sel % kpool;
        DADE_ASSERT(n_sel >= n_tail_sel && (n_sel - n_tail_sel) % kpool == 0);
        n_top_pool = (n_sel - n_tail_sel) / kpool;
        DADE_ASSERT(n_tail_sel == 0 || n_tail_sel == n_tail_slots);
    }

    int32_t * pos_out = new_pool_pos && new_pool_pos->data ? (int32_t *) new_pool_pos->data : nullptr;
    if (pos_out) {
        // Zeroing first gives the pad slots a defined position, as the walk below fills only
        // marked pools.
        std::fill(pos_out, pos_out + (size_t) n_pos_planes * n_new_g, 0);
    }
    // The cells that hold a pooled key, for the pad slots to step over; a
    // sorted list rather than a table of the cache's size, so the work per
    // micro-batch follows the pools and not the cache.
    const size_t        n_cells  = (size_t) kv_size * kv.get_n_stream();
    const bool          pad_new  = n_new_g > st.n_new && n_cells > 0;
    std::vector<size_t> used;
    if (pad_new) {
        used.reserve(st.n_pool_real);
    }

    int32_t * cells_out = (int32_t *) pool_cells->data;
    int32_t * idxs_out  = (int32_t *) pool_idxs->data;
    int32_t * new_idxs  = (int32_t *) new_pool_idxs->data;
    int64_t * new_rep   = (int64_t *) new_pool_rep->data;

    std::array<uint32_t, RODIV_MAX_SEQ> pool_off;
    std::vector<rodiv_pos>              pool_end;
    pool_end.reserve(st.n_pool_ub);
    uint32_t ip_all = 0, i_new = 0;
    for (uint32_t s = 0; s < RODIV_MAX_SEQ; ++s) {
        const seq_layout & sq = lay.seqs[s];
        pool_off[s]           = (uint32_t) pool_end.size();
        const int64_t base    = (int64_t) sq.stream * kv_size;
        // Two numberings run side by side: ip_all counts the pools of all sequences to match
        // is_new, while pool_end grows only for named ones. Unnamed sequences are walked too,
        // because a stale pool of theirs may need its pooled key now.
        for (size_t k = 0; k < sq.pools.size(); ++k, ++ip_all) {
            const uint32_t start = sq.pools[k];
            const uint32_t last  = start + kpool - 1;
            const uint32_t rep   = sq.cells[last].second;
            if (pad_new) {
                used.push_back((size_t) (base + rep));
            }
            if (st.is_new[ip_all] == st.stamp) {
                DADE_ASSERT(i_new < st.n_new);
                for (uint32_t j = 0; j < kpool; ++j) {
                    new_idxs[(size_t) i_new * kpool + j] = (int32_t) (base + sq.cells[start + j].second);
                }
                new_rep[i_new] = base + rep;
                if (pos_out) {
                    pos_out[i_new] = sq.cells[start].first;
                    // Planes follow one another with n_new_g entries each, pad slots included:
                    // with 5 slots, pool 2 writes to entries 2, 7, 12 and 17.
                    if (n_pos_planes == 4) {
                        const rodiv_kv_cell_ext & e = kv.get_stream_cells(sq.stream).cell_ext(sq.cells[start].second);
                        pos_out[n_new_g + i_new]     = e.y;
                        pos_out[2 * n_new_g + i_new] = e.x;
                        pos_out[3 * n_new_g + i_new] = sq.cells[start].first;
                    }
                }
                ++i_new;
            }
            if (named[s]) {
                const uint32_t ip = (uint32_t) pool_end.size();
                DADE_ASSERT(ip + 1 < n_pool);
                cells_out[ip] = (int32_t) (base + rep);
                for (uint32_t j = 0; j < kpool; ++j) {
                    // This is the cell within its stream, without base, unlike cells_out and
                    // new_idxs.
                    idxs_out[(size_t) ip * kpool + j] = (int32_t) sq.cells[start + j].second;
                }
                pool_end.push_back(sq.cells[last].first);
            }
        }
    }
    DADE_ASSERT(i_new == st.n_new);
    DADE_ASSERT(ip_all == st.n_pool_real && pool_end.size() == st.n_pool_ub);

    // pad slots write into spare cells no pool keeps its pooled key in
    std::sort(used.begin(), used.end());
    size_t pad_cell = 0;
    auto   next_rep = used.begin();
    for (; i_new < n_new_g; ++i_new) {
        // Both sequences ascend, so one pass is enough. Shared cells can appear twice in used:
        // from 0, the list 0, 0, 1 moves pad_cell to 1, leaves it there for the repeat, then moves
        // it to 2. Each pad slot gets a cell of its own.
        while (pad_cell < n_cells && next_rep != used.end() && *next_rep <= pad_cell) {
            pad_cell += *next_rep == pad_cell;
            ++next_rep;
        }
        DADE_ASSERT(pad_cell < n_cells);
        for (uint32_t j = 0; j < kpool; ++j) {
            new_idxs[(size_t) i_new * kpool + j] = (int32_t) pad_cell;
        }
        new_rep[i_new] = (int64_t) pad_cell;
        ++pad_cell;
    }
    for (uint32_t ip = st.n_pool_ub; ip < n_pool; ++ip) {
        // Pad pools still need a row that exists, since pool_cells holds row indices; their mask
        // entries stay at -INFINITY for every token.
        cells_out[ip] = pad_pool_cell;
        std::fill(idxs_out + (size_t) ip * kpool, idxs_out + (size_t) (ip + 1) * kpool, n_kv);
    }

    const bool   mask_f16 = pool_mask->type == DADE_TYPE_F16;
    const float  ninf     = -INFINITY;
    float *      sel      = sel_mask ? (float *) sel_mask->data : nullptr;
    auto set_mask = [&](uint32_t t, uint32_t i, float v) {
        const size_t k = (size_t) t * n_pool + i;
        if (mask_f16) {
            ((dade_fp16_t *) pool_mask->data)[k] = dade_fp32_to_fp16(v);
        } else {
            ((float *) pool_mask->data)[k] = v;
        }
    };
    for (uint32_t t = 0; t < n_tokens; ++t) {
        const rodiv_seq_id s  = ubatch->seq_id[t][0];
        const rodiv_pos    p  = ubatch->pos[t];
        const seq_layout & sq = lay.seqs[s];
        for (uint32_t i = 0; i < n_pool; ++i) {
            set_mask(t, i, ninf);
        }
        uint32_t n_vis = 0;
        if (by_rank) {
            // Visible pools are a prefix of the sequence's own. With pools of 4 and rank 7, the
            // short tail gives 8 / 4 = 2 visible pools and the full tail 7 / 4 = 1.
            n_vis = (uint32_t) std::min<int64_t>((int64_t) sq.pools.size(), (rank[t] + (tail_full ? 0 : 1)) / kpool);
        } else {
            const auto b = pool_end.begin() + pool_off[s];
            const auto e = b + (ptrdiff_t) sq.pools.size();
            // Counts the pools that end at or before p, or strictly before p with a full tail: for
            // ends 3 and 7 and p = 7 that is 2 or 1.
            n_vis        = (uint32_t) ((tail_full ? std::lower_bound(b, e, p) : std::upper_bound(b, e, p)) - b);
        }
        for (uint32_t i = 0; i < n_vis; ++i) {
            set_mask(t, pool_off[s] + i, 0.0f);
        }
        if (sel) {
            float *        row = sel + (size_t) t * n_sel;
            // When fewer pools are visible than the selection takes, the surplus entries are
            // masked: 3 visible of 16 with pools of 4 open 12 entries and close 52. This relies on
            // the selection listing visible pools ahead of masked ones.
            const uint32_t n_0 = std::min(n_vis, n_top_pool) * kpool;
            std::fill(row, row + n_0, 0.0f);
            std::fill(row + n_0, row + (size_t) n_top_pool * kpool, ninf);
        }
    }

    if (n_tail_slots > 0) {
        int32_t * tails = (int32_t *) tail_idxs->data;
        for (uint32_t t = 0; t < n_tokens; ++t) {
            const rodiv_seq_id s  = ubatch->seq_id[t][0];
            const rodiv_pos    p  = ubatch->pos[t];
            const seq_layout & sq = lay.seqs[s];
            const int64_t      d  = by_rank ? rank[t] : (int64_t) p - sq.base;
            // J is how many tail cells the token needs, itself included. With pools of 4, d = 5
            // gives 2 in both layouts; d = 7 gives 0 for the short tail and 4 for the full one.
            const int64_t      J  = tail_full ? d % kpool + 1 : (d + 1) % kpool;
            int32_t *          row = tails + (size_t) t * n_tail_slots;
            for (uint32_t j = 0; j < n_tail_slots; ++j) {
                int32_t c = n_kv;
                if ((int64_t) j < J) {
                    if (by_rank) {
                        c = (int32_t) sq.cells[(size_t) (rank[t] - j)].second;
                    } else {
                        const std::pair<rodiv_pos, uint32_t> key{ p - (rodiv_pos) j, 0 };
                        auto it = std::lower_bound(sq.cells.begin(), sq.cells.end(), key);
                        // A position may be absent from the sequence; its slot then keeps n_kv and
                        // is masked below.
                        if (it != sq.cells.end() && it->first == key.first) {
                            c = (int32_t) it->second;
                        }
                    }
                }
                row[j] = c;
                if (sel && n_tail_sel != 0) {
                    // Tail entries come after all the pool entries of the row, and an empty slot
                    // is closed so that its n_kv index does not count.
                    sel[(size_t) t * n_sel + (size_t) n_top_pool * kpool + j] = c == n_kv ? ninf : 0.0f;
                }
            }
        }
    }
}
