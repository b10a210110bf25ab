// The sliding-window pair with a pooled key cache. The batch is split as
// the pair splits it (the simple split first with one stream, then the
// equal split), placed in both caches of the pair, and the pooled key cache
// is given the full cache's placements.
#include "rodiv-memory-idx-iswa.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

rodiv_memory_idx_iswa::rodiv_memory_idx_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k,
                                             dade_type type_v, bool v_trans, bool offload, bool swa_full,
                                             bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                                             const layer_filter_cb & filter, const layer_filter_cb & filter_idx) :
    mem_attn(std::make_unique<rodiv_kv_cache_iswa>(model, no_alloc, type_k, type_v, v_trans, offload, swa_full,
                                                   unified, kv_size, n_seq_max, n_ubatch, nullptr, filter, nullptr,
                                                   nullptr)) {
    // The pooled cache is built below without a window (window size 0, type none) and reuses the
    // full cache's placements, so the assert stops construction if filter_idx accepts a layer that
    // the model marks as a window layer.
    for (uint32_t il = 0; il < model.hparams.n_layer(); ++il) {
        DADE_ASSERT(!(filter_idx((int32_t) il) && model.hparams.is_swa(il)) && "an indexer layer cannot be a SWA layer");
    }
    // It gets the same kv_size, n_seq_max and unified setting as the pair, because slot infos
    // computed for the full cache are later applied to it unchanged.
    mem_idx = std::make_unique<rodiv_kv_cache_kpool>(model, no_alloc, type_k, type_v, v_trans, offload, unified,
                                                     kv_size, n_seq_max, 0, RODIV_SWA_TYPE_NONE, filter_idx);
}

rodiv_memory_idx_iswa::~rodiv_memory_idx_iswa() {
    mem_idx.reset();
    mem_attn.reset();
}

rodiv_memory_context_ptr rodiv_memory_idx_iswa::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                           bool embd_all) {
    // True as soon as the full cache has more than one stream; with one stream it is false.
    const bool sequential = mem_attn->get_base()->get_n_stream() > 1;
    // split_and_prepare does the splitting and finds slots in both caches, then hands the result
    // to the callback, which adds the pooled cache's part and makes the context.
    auto       ctx        = mem_attn->split_and_prepare(
        balloc, n_ubatch, embd_all, sequential,
        [this](rodiv_kv_cache::slot_info_vec_t sinfos_base, rodiv_kv_cache::slot_info_vec_t sinfos_swa,
               std::vector<rodiv_ubatch> ubatches) -> rodiv_memory_context_ptr {
            // a batch whose shared token would end two different pools in
            // one cell is refused at once, before any part changes: another
            // split would share the token all the same
            if (!mem_idx->batch_ok(ubatches, sinfos_base)) {
                // A failed context is still a non-null pointer, so the test of ctx below passes it
                // on to the caller instead of treating it as no result.
                return std::make_unique<rodiv_memory_idx_iswa_context>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
            }
            // The copy must be taken before sinfos_base is moved from on the next line; it is what
            // puts the pooled keys into the same cells as the full cache's entries.
            auto sinfos_kpool = sinfos_base;
            return std::make_unique<rodiv_memory_idx_iswa_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                                   std::move(sinfos_kpool), std::move(ubatches));
        });
    if (ctx) {
        return ctx;
    }
    // Reached with a null ctx, when splitting and placing gave no context at all; callers get a
    // context with a failed status and never a null pointer.
    return std::make_unique<rodiv_memory_idx_iswa_context>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
}

rodiv_memory_context_ptr rodiv_memory_idx_iswa::init_full() {
    auto base = mem_attn->get_base()->init_full();
    auto swa  = mem_attn->get_swa()->init_full();
    return std::make_unique<rodiv_memory_idx_iswa_context>(this, std::move(base), std::move(swa),
                                                           rodiv_kv_cache_kpool_context(mem_idx.get()));
}

rodiv_memory_context_ptr rodiv_memory_idx_iswa::init_update(rodiv_context * lctx, bool optimize) {
    auto base = mem_attn->get_base()->init_update(lctx, optimize);
    auto swa  = mem_attn->get_swa()->init_update(lctx, optimize);
    return std::make_unique<rodiv_memory_idx_iswa_context>(this, std::move(base), std::move(swa),
                                                           rodiv_kv_cache_kpool_context(mem_idx.get(), lctx, optimize));
}

// Only the pair is asked here; what the pooled cache cannot shift is refused for each call by
// seq_add_ok.
bool rodiv_memory_idx_iswa::get_can_shift() const { return mem_attn->get_can_shift(); }

void rodiv_memory_idx_iswa::clear(bool data) {
    mem_attn->clear(data);
    mem_idx->clear(data);
}

// Both pooled checks run before anything is removed, so a refusal by them leaves the two caches as
// they were. The checks have to come first because the pair's removal is not undone if a later
// step refuses.
bool rodiv_memory_idx_iswa::seq_rm(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    if (!rodiv_kpool_edit_ok("seq_rm", s) || !mem_idx->seq_rm_ok(s, p0, p1)) {
        return false;
    }
    // the pooled key cache removes only what the pair removed
    if (!mem_attn->seq_rm(s, p0, p1)) {
        return false;
    }
    return mem_idx->seq_rm(s, p0, p1);
}

// There is no return value, so a refused copy simply leaves both caches untouched. Seq_keep,
// seq_add and seq_div below follow the same pattern: check first, then edit the pair, then the
// pooled cache with identical arguments.
void rodiv_memory_idx_iswa::seq_cp(rodiv_seq_id src, rodiv_seq_id dst, rodiv_pos p0, rodiv_pos p1) {
    if (!rodiv_kpool_copy_ok(src, dst, p0, p1) || !mem_idx->seq_cp_ok(src, dst, p0, p1)) {
        return;
    }
    mem_attn->seq_cp(src, dst, p0, p1);
    mem_idx->seq_cp(src, dst, p0, p1);
}

void rodiv_memory_idx_iswa::seq_keep(rodiv_seq_id s) {
    if (!rodiv_kpool_edit_ok("seq_keep", s)) {
        return;
    }
    mem_attn->seq_keep(s);
    mem_idx->seq_keep(s);
}

void rodiv_memory_idx_iswa::seq_add(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) {
    if (!rodiv_kpool_edit_ok("seq_add", s) || !mem_idx->seq_add_ok(s, p0, p1, shift)) {
        return;
    }
    mem_attn->seq_add(s, p0, p1, shift);
    mem_idx->seq_add(s, p0, p1, shift);
}

void rodiv_memory_idx_iswa::seq_div(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1, int d) {
    if (!rodiv_kpool_edit_ok("seq_div", s) || !mem_idx->seq_div_ok(s, p0, p1, d)) {
        return;
    }
    mem_attn->seq_div(s, p0, p1, d);
    mem_idx->seq_div(s, p0, p1, d);
}

// Positions come from the pair alone, since the pooled cache is edited along with it and has no
// separate say.
rodiv_pos rodiv_memory_idx_iswa::seq_pos_min(rodiv_seq_id s) const { return mem_attn->seq_pos_min(s); }
rodiv_pos rodiv_memory_idx_iswa::seq_pos_max(rodiv_seq_id s) const { return mem_attn->seq_pos_max(s); }

std::map<dade_backend_buffer_type_t, size_t> rodiv_memory_idx_iswa::memory_breakdown() const {
    auto mb = mem_attn->memory_breakdown();
    rodiv_memory_breakdown_merge(mb, mem_idx->get_cache().memory_breakdown());
    return mb;
}

// The pair's section is followed by the pooled cache's; state_read must consume them in exactly
// this order.
void rodiv_memory_idx_iswa::state_write(rodiv_io_write_i & io, rodiv_seq_id s, uint32_t flags) const {
    mem_attn->state_write(io, s, flags);
    mem_idx->get_cache().state_write(io, s, flags);
}

void rodiv_memory_idx_iswa::state_read(rodiv_io_read_i & io, rodiv_seq_id s, uint32_t flags) {
    try {
        rodiv_kv_cache::slot_info_vec_t placed;
        // This call fills placed with the cells chosen for the full cache's section. The pooled
        // cache's read needs that list, so the full cache has to be restored before it.
        mem_attn->get_base()->state_read_sinfo(io, s, flags, &placed, nullptr);
        mem_attn->get_swa()->state_read(io, s, flags);
        mem_idx->state_read(io, s, flags, placed);
    } catch (...) {
        // A failure in any of the three reads may leave earlier parts already restored, so the
        // sequence is dropped from all of them before the same exception goes on to the caller.
        state_drop(s);
        throw;
    }
}

void rodiv_memory_idx_iswa::state_drop(rodiv_seq_id s) {
    // A negative id stands for the whole memory, as in a restore of all sequences, so everything
    // is cleared along with its data.
    if (s < 0) {
        clear(true);
        return;
    }
    mem_attn->get_base()->state_clear(s);
    mem_attn->get_swa()->state_clear(s);
    mem_idx->state_clear(s);
}

// -- context --

rodiv_memory_idx_iswa_context::rodiv_memory_idx_iswa_context(rodiv_memory_status status) :
    rodiv_kv_cache_iswa_context(status), status(status) {}

// The status is combined last: the base class is initialised first, then ctx_kpool, then status,
// following declaration order. The qualified get_status call reads the base's own status; an
// unqualified one would reach the override here and return the member still being initialised.
rodiv_memory_idx_iswa_context::rodiv_memory_idx_iswa_context(rodiv_memory_idx_iswa * mem, rodiv_memory_context_ptr base,
                                                             rodiv_memory_context_ptr     swa,
                                                             rodiv_kv_cache_kpool_context kpool) :
    rodiv_kv_cache_iswa_context(mem->get_mem_attn(), std::move(base), std::move(swa)),
    ctx_kpool(std::move(kpool)),
    status(rodiv_memory_status_combine(rodiv_kv_cache_iswa_context::get_status(), ctx_kpool.get_status())) {}

// The micro-batches are copied into the base class and only then moved into ctx_kpool. This holds
// because a base class is initialised before the members; both sides thus step through equal
// lists.
rodiv_memory_idx_iswa_context::rodiv_memory_idx_iswa_context(rodiv_memory_idx_iswa *         mem,
                                                             rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                                             rodiv_kv_cache::slot_info_vec_t sinfos_swa,
                                                             rodiv_kv_cache::slot_info_vec_t sinfos_kpool,
                                                             std::vector<rodiv_ubatch>       ubatches) :
    rodiv_kv_cache_iswa_context(mem->get_mem_attn(), std::move(sinfos_base), std::move(sinfos_swa), ubatches),
    ctx_kpool(mem->get_mem_idx(), std::move(sinfos_kpool), std::move(ubatches)),
    status(rodiv_memory_status_combine(rodiv_kv_cache_iswa_context::get_status(), ctx_kpool.get_status())) {}

rodiv_memory_idx_iswa_context::~rodiv_memory_idx_iswa_context() = default;

// Both sides advance on each call, and the pair's answer decides whether a micro-batch is left.
bool rodiv_memory_idx_iswa_context::next() {
    ctx_kpool.next();
    return rodiv_kv_cache_iswa_context::next();
}

// The pooled part is applied even when the pair failed, and is told the outcome through ok, so the
// pair has to go first.
bool rodiv_memory_idx_iswa_context::apply() {
    const bool ok = rodiv_kv_cache_iswa_context::apply();
    return ctx_kpool.apply(ok);
}
