// The DeepSeek V4 memory's per-batch contexts: the raw pair's (which writes
// a token of several sequences into every one of their streams and reads
// it back from the first), each compressed cache's stream lists, and the
// whole memory's context that holds the compression plans of a batch.
#include "rodiv-kv-cache-dsv4.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"

#include "dade-backend.h"

#include <stdexcept>

namespace {

// One stream entry per stream of the cache, each with the cell list {0}.
rodiv_kv_cache::slot_info placeholder_sinfo(const rodiv_kv_cache & kv) {
    rodiv_kv_cache::slot_info s;
    // The stream range is inclusive at both ends: a cache with 3 streams gives strm_min 0,
    // strm_max 2, strm {0, 1, 2} and three cell lists.
    s.strm_min = 0;
    s.strm_max = kv.get_n_stream() - 1;
    for (uint32_t i = 0; i < kv.get_n_stream(); ++i) {
        s.strm.push_back(i);
        s.idxs.push_back({ 0 });
    }
    return s;
}

}  // namespace

// Builds one slot info per micro-batch, naming the compressed streams it touches; each cell list
// is just {0}, since no cells are searched for here. With n_stream 4 and unique sequences {2, 3},
// where each token has one sequence, the result is strm {2, 3}, strm_min 2 and strm_max 3. Every
// violated rule throws, so a caller gets either a complete list or none.
std::vector<rodiv_kv_cache::slot_info> dsv4_build_comp_sinfos(const std::vector<rodiv_ubatch> & ubatches,
                                                              uint32_t n_stream) {
    std::vector<rodiv_kv_cache::slot_info> out;
    out.reserve(ubatches.size());
    const bool single = n_stream < 2;
    for (const auto & ub : ubatches) {
        // With one stream, all sequences would share the same rows, so a micro-batch that mixes
        // sequences is refused rather than merged.
        if (single && ub.n_seqs_unq > 1) {
            throw std::runtime_error("DSV4 single compressed stream cannot serve multiple sequences");
        }
        bool coupled = false;
        // One token that belongs to several sequences is enough to mark the whole micro-batch as
        // coupled.
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            coupled = coupled || ub.n_seq_id[t] > 1;
        }
        // The whole "or" chain is the condition of the ternary. A coupled micro-batch uses one
        // stream, that of its first unique sequence, in line with the raw pair, which reads such
        // tokens back from the first stream.
        const uint32_t count = single || ub.n_seqs_unq < 2 || coupled ? 1 : ub.n_seqs_unq;
        rodiv_kv_cache::slot_info s;
        // With several streams the minimum starts high and the maximum at 0, so the first id found
        // replaces both.
        s.strm_min = single ? 0 : RODIV_MAX_SEQ;
        s.strm_max = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t id = 0;
            if (!single) {
                // The count is at least 1, so a micro-batch without any unique sequence falls back
                // to sequence 0 instead of reading past the list.
                const rodiv_seq_id q = i < ub.n_seqs_unq ? ub.seq_id_unq[i] : 0;
                // The sign is tested before the cast, because a negative id would turn into a huge
                // unsigned value. Past this check, the sequence id is the stream id.
                if (q < 0 || (uint32_t) q >= n_stream) {
                    throw std::runtime_error("DSV4 sequence id out of stream range");
                }
                id = (uint32_t) q;
            }
            s.strm.push_back(id);
            s.idxs.push_back({ 0 });
            s.strm_min = std::min(s.strm_min, id);
            s.strm_max = std::max(s.strm_max, id);
        }
        // The span must equal the number of streams. Streams {1, 3} span 3 but count 2, so they
        // throw; {3, 2} span 2 and pass, as order does not matter here.
        if (!single && s.strm_max - s.strm_min + 1 != count) {
            throw std::runtime_error("DSV4 compressed streams are not contiguous in ubatch");
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Keeps the layers that are their own source and drops those that mirror another layer. With
// comp_src {0, 0, 2} and cache layers {0, 1, 2} the result is {0, 2}. Layers beyond the end of
// comp_src are dropped too. Saving and restoring both call this, so the order of the ids is part
// of the saved format.
std::vector<int32_t> dsv4_k_cache_state_layers(const rodiv_kv_cache & cache, const std::vector<int32_t> & comp_src) {
    std::vector<int32_t> out;
    for (int32_t il : cache.get_layer_ids()) {
        if ((size_t) il < comp_src.size() && comp_src[il] == il) {
            out.push_back(il);
        }
    }
    return out;
}

// -- raw pair --

rodiv_kv_cache_dsv4_raw_ctx::rodiv_kv_cache_dsv4_raw_ctx(rodiv_kv_cache_iswa * pair) : kv_swa(pair->get_swa()) {
    // Without micro-batches, writes and reads share one placeholder entry, and n_kv covers the
    // whole window cache, so tensors built from this context have the largest cell count. The base
    // cache gets no context here, which is why apply() and next() test ctx_base.
    sinfos_write = { placeholder_sinfo(*kv_swa) };
    sinfos_read  = sinfos_write;
    n_kv         = kv_swa->get_size();
}

// Used for pending cache updates: both caches build their own update context, and the status
// combines the two. The micro-batch lists stay empty, so apply() only forwards to these contexts
// and next() does not step them.
rodiv_kv_cache_dsv4_raw_ctx::rodiv_kv_cache_dsv4_raw_ctx(rodiv_kv_cache_iswa * pair, rodiv_context * lctx,
                                                         bool optimize) :
    kv_swa(pair->get_swa()) {
    ctx_base = pair->get_base()->init_update(lctx, optimize);
    ctx_swa  = kv_swa->init_update(lctx, optimize);
    n_kv     = kv_swa->get_size();
    status   = rodiv_memory_status_combine(ctx_base->get_status(), ctx_swa->get_status());
}

rodiv_kv_cache_dsv4_raw_ctx::rodiv_kv_cache_dsv4_raw_ctx(rodiv_kv_cache_iswa * pair,
                                                         rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                                         rodiv_kv_cache::slot_info_vec_t sinfos_write,
                                                         rodiv_kv_cache::slot_info_vec_t sinfos_read,
                                                         std::vector<rodiv_ubatch> ubatches,
                                                         std::vector<rodiv_ubatch> ubatches_write) :
    kv_swa(pair->get_swa()),
    sinfos_write(std::move(sinfos_write)),
    sinfos_read(std::move(sinfos_read)),
    ubatches(std::move(ubatches)),
    ubatches_write(std::move(ubatches_write)) {
    // The "this->" is needed: the parameter of the same name hides the member and has already been
    // moved from, so the plain name would hand the base cache an emptied list.
    ctx_base = std::make_unique<rodiv_kv_cache_context>(pair->get_base(), std::move(sinfos_base), this->ubatches_write);
    // The window cache gets no context of its own in this mode; apply() drives it directly. Until
    // the first apply(), n_kv is the full cache size.
    n_kv     = kv_swa->get_size();
}

// The base context moves along so that its position matches i_cur; its result is ignored because
// the length of ubatches decides. With two micro-batches the first call returns true and the
// second false. After false, i_cur is past the end, so nothing that indexes by it may be called.
bool rodiv_kv_cache_dsv4_raw_ctx::next() {
    if (ubatches.empty()) {
        return true;
    }
    if (ctx_base) {
        ctx_base->next();
    }
    return ++i_cur < ubatches.size();
}

bool rodiv_kv_cache_dsv4_raw_ctx::apply() {
    bool ok = ctx_base ? ctx_base->apply() : true;
    if (ctx_swa) {
        // The call stands before "&& ok" so that the window cache's update runs even when the base
        // cache's update has failed.
        ok = ctx_swa->apply() && ok;
    }
    if (!ubatches_write.empty()) {
        // The cells must be entered before they are counted: get_n_kv() then includes what this
        // micro-batch has just written. The graph has to be built after apply(), since get_k()
        // takes its cell count from n_kv.
        kv_swa->apply_ubatch(sinfos_write[i_cur], ubatches_write[i_cur]);
        n_kv = kv_swa->get_n_kv(sinfos_read[i_cur]);
    }
    return ok;
}

// Counts entries written, not tokens of the batch: 4 tokens that each go into 2 streams give 8. It
// is 0 when the context holds no micro-batches.
uint32_t rodiv_kv_cache_dsv4_raw_ctx::get_n_write() const {
    return ubatches_write.empty() ? 0 : ubatches_write[i_cur].n_tokens;
}

dade_tensor * rodiv_kv_cache_dsv4_raw_ctx::build_input_k_idxs(dade_context * ctx, const rodiv_ubatch & ubatch) const {
    // The length follows the fanned-out write micro-batch, so it can exceed ubatch.n_tokens;
    // cpy_k() relies on that difference. Without a write list, one index per token of the given
    // micro-batch is reserved.
    const int64_t n = ubatches_write.empty() ? ubatch.n_tokens : ubatches_write[i_cur].n_tokens;
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I64, n);
    dade_set_input(t);
    return t;
}

// Valid only in a context built from a batch, because the write lists are indexed without a
// fallback. The write micro-batch and its slot info must be the pair that apply() has entered.
void rodiv_kv_cache_dsv4_raw_ctx::set_input_k_idxs(dade_tensor * dst) const {
    kv_swa->set_input_k_idxs(dst, ubatches_write[i_cur], sinfos_write[i_cur]);
}

void rodiv_kv_cache_dsv4_raw_ctx::set_input_attn_mask(dade_tensor * mask, const rodiv_ubatch * ubatch,
                                                      bool causal) const {
    // The mask is built for the micro-batch passed in, not for the fanned-out write one, so a
    // token of several sequences is not repeated as a query.
    kv_swa->set_input_attn_mask(mask, nullptr, false, ubatch, causal);
}

dade_tensor * rodiv_kv_cache_dsv4_raw_ctx::get_k(dade_context * ctx, int32_t il) const {
    // Reading goes through sinfos_read, not the write list, so a token stored in several streams
    // comes back once. Entry 0 is the placeholder when there are no micro-batches.
    return kv_swa->get_k(ctx, il, n_kv, sinfos_read[ubatches.empty() ? 0 : i_cur]);
}

dade_tensor * rodiv_kv_cache_dsv4_raw_ctx::cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs,
                                                int32_t il) const {
    // As many indices as tokens means each token has one destination, and a single write is
    // enough.
    if (k_cur->ne[2] == dade_nelements(k_idxs)) {
        return kv_swa->cpy_k(ctx, k_cur, k_idxs, il);
    }
    // A token of several sequences goes into each of their streams: one
    // write per stream over its slice of the indices, joined so the result
    // depends on all of them.
    const auto & sinfo = sinfos_write[ubatches.empty() ? 0 : i_cur];
    // The fan-out path needs one cell list per stream and equally many cells as tokens in each,
    // because the index tensor is cut into slices of equal length.
    DADE_ASSERT(sinfo.idxs.size() == sinfo.strm.size());
    DADE_ASSERT(!sinfo.idxs.empty());
    DADE_ASSERT(sinfo.n_stream() > 1);
    DADE_ASSERT(k_cur->ne[2] == (int64_t) sinfo.size());
    const int64_t n        = sinfo.size();
    const int64_t n_fanout = n * sinfo.n_stream();
    DADE_ASSERT(k_idxs->ne[0] == n_fanout);
    dade_tensor * r = nullptr;
    for (uint32_t j = 0; j < sinfo.n_stream(); ++j) {
        // The indices lie stream after stream. With 4 tokens, 2 streams and 8-byte indices, stream
        // 0 uses entries 0 to 3 at byte 0 and stream 1 uses entries 4 to 7 at byte 32.
        dade_tensor * idx = dade_view_1d(ctx, k_idxs, n, (size_t) j * dade_element_size(k_idxs) * n);
        dade_tensor * w   = kv_swa->cpy_k(ctx, k_cur, idx, il);
        // Adding w - w leaves the values of the first write in place but makes the result depend
        // on this one as well; a write that nothing depends on would be left out of the graph.
        r                 = r == nullptr ? w : dade_add(ctx, r, dade_sub(ctx, w, w));
    }
    return r;
}

void rodiv_kv_cache_dsv4_raw_ctx::get_prev_tokens(const rodiv_ubatch & ubatch, uint32_t n,
                                                  std::vector<int32_t> & out) const {
    DADE_ASSERT(kv_swa != nullptr);
    kv_swa->get_prev_tokens(ubatch, n, out);
}

// -- compressed caches --

rodiv_kv_cache_dsv4_comp_ctx::rodiv_kv_cache_dsv4_comp_ctx(rodiv_kv_cache * cache) :
    kv(cache), sinfos{ placeholder_sinfo(*cache) }, n_kv(cache->get_size()) {}

// The slot infos come from dsv4_build_comp_sinfos(), one per micro-batch. n_kv starts as the whole
// cache size, and unlike in the raw context no step here narrows it.
rodiv_kv_cache_dsv4_comp_ctx::rodiv_kv_cache_dsv4_comp_ctx(rodiv_kv_cache * cache,
                                                           rodiv_kv_cache::slot_info_vec_t sinfos,
                                                           std::vector<rodiv_ubatch> ubatches) :
    kv(cache), sinfos(std::move(sinfos)), ubatches(std::move(ubatches)), n_kv(cache->get_size()) {}

bool rodiv_kv_cache_dsv4_comp_ctx::next() {
    if (ubatches.empty()) {
        return true;
    }
    return ++i_cur < ubatches.size();
}

dade_tensor * rodiv_kv_cache_dsv4_comp_ctx::cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs,
                                                 int32_t il) const {
    // One write suffices even for tokens of several sequences, as the stream list of a coupled
    // micro-batch names a single stream.
    return kv->cpy_k(ctx, k_cur, k_idxs, il);
}

// -- the whole memory --

rodiv_kv_cache_dsv4_ctx::rodiv_kv_cache_dsv4_ctx(rodiv_memory_status status) : status(status) {}

rodiv_kv_cache_dsv4_ctx::rodiv_kv_cache_dsv4_ctx(rodiv_kv_cache_dsv4 * mem) :
    raw(std::make_unique<rodiv_kv_cache_dsv4_raw_ctx>(mem->get_raw())),
    csa_state(mem->get_csa_state()),
    hca_state(mem->get_hca_state()),
    lid_state(mem->get_lid_state()),
    is_full(true),
    mem(mem) {
    // Each compressed cache gets two objects: the cache's own context, which supplies the status
    // and is run by apply(), and a comp context that carries the stream lists and the cell count
    // for graph building.
    csa_mctx = mem->get_csa()->init_full();
    hca_mctx = mem->get_hca()->init_full();
    lid_mctx = mem->get_lid()->init_full();
    csa      = std::make_unique<rodiv_kv_cache_dsv4_comp_ctx>(mem->get_csa());
    hca      = std::make_unique<rodiv_kv_cache_dsv4_comp_ctx>(mem->get_hca());
    lid      = std::make_unique<rodiv_kv_cache_dsv4_comp_ctx>(mem->get_lid());
    status   = rodiv_memory_status_combine(rodiv_memory_status_combine(raw->get_status(), csa_mctx->get_status()),
                                           rodiv_memory_status_combine(hca_mctx->get_status(), lid_mctx->get_status()));
}

rodiv_kv_cache_dsv4_ctx::rodiv_kv_cache_dsv4_ctx(rodiv_kv_cache_dsv4 * mem, rodiv_context * lctx, bool optimize,
                                                 stream_copy_info csa_cp, stream_copy_info hca_cp,
                                                 stream_copy_info lid_cp) :
    raw(std::make_unique<rodiv_kv_cache_dsv4_raw_ctx>(mem->get_raw(), lctx, optimize)),
    csa_state(mem->get_csa_state()),
    hca_state(mem->get_hca_state()),
    lid_state(mem->get_lid_state()),
    csa_copies(std::move(csa_cp)),
    hca_copies(std::move(hca_cp)),
    lid_copies(std::move(lid_cp)),
    mem(mem) {
    // The comp contexts stay unset in an update, so next() has to test them for null.
    csa_mctx = mem->get_csa()->init_update(lctx, optimize);
    hca_mctx = mem->get_hca()->init_update(lctx, optimize);
    lid_mctx = mem->get_lid()->init_update(lctx, optimize);
    // Pending window copies enter the status as SUCCESS, so they count as work even when no cache
    // has an update of its own.
    const bool none = csa_copies.empty() && hca_copies.empty() && lid_copies.empty();
    status = rodiv_memory_status_combine(
        rodiv_memory_status_combine(rodiv_memory_status_combine(raw->get_status(), csa_mctx->get_status()),
                                    rodiv_memory_status_combine(hca_mctx->get_status(), lid_mctx->get_status())),
        none ? RODIV_MEMORY_STATUS_NO_UPDATE : RODIV_MEMORY_STATUS_SUCCESS);
}

rodiv_kv_cache_dsv4_ctx::rodiv_kv_cache_dsv4_ctx(rodiv_kv_cache_dsv4 * mem, rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                                 rodiv_kv_cache::slot_info_vec_t sinfos_write,
                                                 rodiv_kv_cache::slot_info_vec_t sinfos_read,
                                                 std::vector<rodiv_ubatch> ubatches_in,
                                                 std::vector<rodiv_ubatch> ubatches_write) :
    ubatches(std::move(ubatches_in)),
    csa_state(mem->get_csa_state()),
    hca_state(mem->get_hca_state()),
    lid_state(mem->get_lid_state()),
    mem(mem) {
    auto plans = [&](const rodiv_dsv4_comp_state * st, const rodiv_kv_cache * kv, bool per_seq_fill) {
        // Plans are built for the whole batch at once, from the rollback slots as they stand
        // before the batch.
        return dsv4_build_comp_plans(ubatches, st->get_ratio(), st->is_overlap(), per_seq_fill, st->get_state_size(),
                                     kv->get_size(), st->get_n_stream(), mem->get_n_rs_seq(), mem->get_rs_idx());
    };
    csa_plans = plans(csa_state, mem->get_csa(), true);
    hca_plans = plans(hca_state, mem->get_hca(), false);
    lid_plans = plans(lid_state, mem->get_lid(), true);
    // The stream lists first: they throw on what no cache can serve, and
    // the raw context below already holds the base cache's context.
    auto s_csa = dsv4_build_comp_sinfos(ubatches, mem->get_csa()->get_n_stream());
    auto s_hca = dsv4_build_comp_sinfos(ubatches, mem->get_hca()->get_n_stream());
    auto s_lid = dsv4_build_comp_sinfos(ubatches, mem->get_lid()->get_n_stream());
    // The micro-batches are copied into each child context, because each keeps its own list and
    // position; this object's copy stays for its own stepping.
    raw = std::make_unique<rodiv_kv_cache_dsv4_raw_ctx>(mem->get_raw(), std::move(sinfos_base), std::move(sinfos_write),
                                                        std::move(sinfos_read), ubatches, std::move(ubatches_write));
    csa    = std::make_unique<rodiv_kv_cache_dsv4_comp_ctx>(mem->get_csa(), std::move(s_csa), ubatches);
    hca    = std::make_unique<rodiv_kv_cache_dsv4_comp_ctx>(mem->get_hca(), std::move(s_hca), ubatches);
    lid    = std::make_unique<rodiv_kv_cache_dsv4_comp_ctx>(mem->get_lid(), std::move(s_lid), ubatches);
    status = raw->get_status();
    // This comes last: the plans above have read the rollback slots in their old state, and an
    // exception thrown earlier leaves that bookkeeping untouched.
    mem->update_rs_for_ubatches(ubatches);
}

bool rodiv_kv_cache_dsv4_ctx::next() {
    // All parts step together, since plan_at() uses this i_cur while the children index their slot
    // infos by their own. Their results are dropped, and the length of ubatches decides.
    raw->next();
    for (auto * c : { csa.get(), hca.get(), lid.get() }) {
        if (c) {
            c->next();
        }
    }
    return ++i_cur < ubatches.size();
}

bool rodiv_kv_cache_dsv4_ctx::apply() {
    bool ok = raw->apply();
    // The constructors set the three cache contexts together or not at all, so one test covers
    // all. Each result gets its own variable because chaining the calls with && would skip the
    // rest after a failure.
    if (csa_mctx) {
        const bool a = csa_mctx->apply();
        const bool b = hca_mctx->apply();
        const bool c = lid_mctx->apply();
        ok           = ok && a && b && c;
    }
    // Only the update constructor fills the copy lists, and a batch context never gets here with
    // micro-batches to process.
    if (ubatches.empty()) {
        csa_state->apply_copies(csa_copies);
        hca_state->apply_copies(hca_copies);
        lid_state->apply_copies(lid_copies);
    }
    // Mirrors are refilled after the cache updates, which may change the source rows they are
    // taken from.
    mem->refill_comp_mirrors();
    return ok;
}

const rodiv_kv_cache_dsv4_ctx::comp_plan & rodiv_kv_cache_dsv4_ctx::plan_at(const std::vector<comp_plan> & plans) const {
    // The empty plan is static because a reference is returned; it serves contexts without plans,
    // where i_cur means nothing. Otherwise i_cur must still be in range.
    static const comp_plan empty;
    return plans.empty() ? empty : plans[i_cur];
}

const rodiv_kv_cache_dsv4_ctx::comp_plan & rodiv_kv_cache_dsv4_ctx::reserve_plan(
    comp_plan & slot, const rodiv_dsv4_comp_state * st, const rodiv_kv_cache_dsv4_comp_ctx * cc,
    const rodiv_ubatch & ub) const {
    // The plan is kept in a member slot so that the returned reference outlives the call. The next
    // call for the same cache overwrites it, so a caller must not hold on to an older one.
    slot = dsv4_build_reserve_comp_plan(ub, st->get_ratio(), st->is_overlap(), st->get_state_size(), cc->get_n_kv(),
                                        st->get_n_stream(), st->get_n_rs_seq());
    return slot;
}

const rodiv_kv_cache_dsv4_ctx::comp_plan & rodiv_kv_cache_dsv4_ctx::get_csa_plan(const rodiv_ubatch & ub) const {
    // A full context has no batch plans, so it derives one from the micro-batch given. In the
    // other contexts ub is ignored and the plan at the current position is returned.
    return is_full ? reserve_plan(csa_reserve, csa_state, csa.get(), ub) : get_csa_plan();
}

const rodiv_kv_cache_dsv4_ctx::comp_plan & rodiv_kv_cache_dsv4_ctx::get_hca_plan(const rodiv_ubatch & ub) const {
    return is_full ? reserve_plan(hca_reserve, hca_state, hca.get(), ub) : get_hca_plan();
}

const rodiv_kv_cache_dsv4_ctx::comp_plan & rodiv_kv_cache_dsv4_ctx::get_lid_plan(const rodiv_ubatch & ub) const {
    // Each cache has its own reserve slot, so the csa, hca and lid plans can be held side by side.
    return is_full ? reserve_plan(lid_reserve, lid_state, lid.get(), ub) : get_lid_plan();
}
