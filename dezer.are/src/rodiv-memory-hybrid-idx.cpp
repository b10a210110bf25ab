// The hybrid memory with a pooled key cache. Every part-wise rule of the
// hybrid holds (the recurrent part is asked first); the pooled key cache
// follows the attention part: it is placed where that part was placed, it
// is edited only once that part accepted, and it is restored where that
// part restored.
#include "rodiv-memory-hybrid-idx.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"

// The attention cache and the pooled key cache get the same kv_size, n_seq_max, n_swa, swa_type
// and unified setting. That match matters because the attention cache's slot placements are handed
// to the pooled cache as they are, both for batches and for restored state; a different geometry
// would make those cell numbers point elsewhere.
rodiv_memory_hybrid_idx::rodiv_memory_hybrid_idx(const rodiv_model & model, bool no_alloc, dade_type type_k,
                                                 dade_type type_v, bool v_trans, uint32_t kv_size, uint32_t n_swa,
                                                 rodiv_swa_type swa_type, dade_type type_r, dade_type type_s,
                                                 uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                                 bool offload, bool unified, const layer_filter_cb & filter_attn,
                                                 const layer_filter_cb & filter_recr,
                                                 const layer_filter_cb & filter_idx) :
    rodiv_memory_hybrid(model, no_alloc, type_k, type_v, v_trans, kv_size, n_swa, swa_type, type_r, type_s, rs_size,
                        n_seq_max, n_rs_seq, offload, unified, filter_attn, filter_recr) {
    // An empty filter leaves mem_idx null, so every method below tests it before touching the
    // pooled cache.
    if (filter_idx) {
        mem_idx = std::make_unique<rodiv_kv_cache_kpool>(model, no_alloc, type_k, type_v, v_trans, offload, unified,
                                                         kv_size, n_seq_max, n_swa, swa_type, filter_idx);
    }
}

// The pooled cache goes before the base's attention and recurrent parts. C++ destroys derived
// members before the base anyway, so the reset only spells that order out.
rodiv_memory_hybrid_idx::~rodiv_memory_hybrid_idx() { mem_idx.reset(); }

// Failure is reported through a context that carries FAILED_PREPARE, not through a null pointer.
// The order inside the condition is needed: batch_ok reads the micro-batches and slots that
// prepare_batch fills, and the short circuit keeps it from running on the output of a failed
// preparation.
rodiv_memory_context_ptr rodiv_memory_hybrid_idx::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                             bool embd_all) {
    std::vector<rodiv_ubatch>       ubatches;
    rodiv_kv_cache::slot_info_vec_t sinfos;
    // a batch whose shared token would end two different pools in one cell
    // is refused before any part changes
    if (!prepare_batch(balloc, n_ubatch, embd_all, ubatches, sinfos) ||
        (mem_idx && !mem_idx->batch_ok(ubatches, sinfos))) {
        return std::make_unique<rodiv_memory_hybrid_idx_context>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    rodiv_kv_cache::slot_info_vec_t sinfos_kpool;
    // The pooled cache needs its own copy of the placements, taken here because sinfos is moved
    // into the context just below. Without a pooled cache the list stays empty and the context
    // ignores it.
    if (mem_idx) {
        sinfos_kpool = sinfos;
    }
    return std::make_unique<rodiv_memory_hybrid_idx_context>(this, std::move(sinfos), std::move(sinfos_kpool),
                                                             std::move(ubatches));
}

rodiv_memory_context_ptr rodiv_memory_hybrid_idx::init_full() {
    return std::make_unique<rodiv_memory_hybrid_idx_context>(
        mem_attn->init_full(), mem_recr->init_full(),
        mem_idx ? rodiv_kv_cache_kpool_context(mem_idx.get()) : rodiv_kv_cache_kpool_context());
}

rodiv_memory_context_ptr rodiv_memory_hybrid_idx::init_update(rodiv_context * lctx, bool optimize) {
    // Separate statements fix the order: the attention update is set up before the recurrent one,
    // and the pooled context is built after both. As arguments of one call their order would be
    // unspecified.
    auto attn = mem_attn->init_update(lctx, optimize);
    auto recr = mem_recr->init_update(lctx, optimize);
    return std::make_unique<rodiv_memory_hybrid_idx_context>(
        std::move(attn), std::move(recr),
        mem_idx ? rodiv_kv_cache_kpool_context(mem_idx.get(), lctx, optimize) : rodiv_kv_cache_kpool_context());
}

void rodiv_memory_hybrid_idx::clear(bool data) {
    rodiv_memory_hybrid::clear(data);
    if (mem_idx) {
        mem_idx->clear(data);
    }
}

// Both pooled checks run before any part is changed. After that the recurrent part can still
// refuse, which leaves the attention and pooled caches as they were. True means that the attention
// part removed the range too.
bool rodiv_memory_hybrid_idx::seq_rm(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    if (!rodiv_kpool_edit_ok("seq_rm", s) || (mem_idx && !mem_idx->seq_rm_ok(s, p0, p1))) {
        return false;
    }
    if (!mem_recr->seq_rm(s, p0, p1)) {
        return false;
    }
    // the pooled key cache removes only what the attention part removed
    const bool ok = mem_attn->seq_rm(s, p0, p1);
    if (ok && mem_idx) {
        mem_idx->seq_rm(s, p0, p1);
    }
    return ok;
}

// A refused copy returns before any of the three parts is touched, so they stay in step. The
// function is void, so the caller gets no sign of the refusal from the call itself. The other void
// edits below follow the same pattern.
void rodiv_memory_hybrid_idx::seq_cp(rodiv_seq_id src, rodiv_seq_id dst, rodiv_pos p0, rodiv_pos p1) {
    if (!rodiv_kpool_copy_ok(src, dst, p0, p1) || (mem_idx && !mem_idx->seq_cp_ok(src, dst, p0, p1))) {
        return;
    }
    rodiv_memory_hybrid::seq_cp(src, dst, p0, p1);
    if (mem_idx) {
        mem_idx->seq_cp(src, dst, p0, p1);
    }
}

void rodiv_memory_hybrid_idx::seq_keep(rodiv_seq_id s) {
    if (!rodiv_kpool_edit_ok("seq_keep", s)) {
        return;
    }
    rodiv_memory_hybrid::seq_keep(s);
    if (mem_idx) {
        mem_idx->seq_keep(s);
    }
}

void rodiv_memory_hybrid_idx::seq_add(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) {
    if (!rodiv_kpool_edit_ok("seq_add", s) || (mem_idx && !mem_idx->seq_add_ok(s, p0, p1, shift))) {
        return;
    }
    rodiv_memory_hybrid::seq_add(s, p0, p1, shift);
    if (mem_idx) {
        mem_idx->seq_add(s, p0, p1, shift);
    }
}

// The divisor is part of what seq_div_ok judges, so a range may be accepted for one d and refused
// for another. The hybrid parts are divided first, then the pooled cache with identical arguments.
void rodiv_memory_hybrid_idx::seq_div(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1, int d) {
    if (!rodiv_kpool_edit_ok("seq_div", s) || (mem_idx && !mem_idx->seq_div_ok(s, p0, p1, d))) {
        return;
    }
    rodiv_memory_hybrid::seq_div(s, p0, p1, d);
    if (mem_idx) {
        mem_idx->seq_div(s, p0, p1, d);
    }
}

std::map<dade_backend_buffer_type_t, size_t> rodiv_memory_hybrid_idx::memory_breakdown() const {
    auto mb = rodiv_memory_hybrid::memory_breakdown();
    if (mem_idx) {
        rodiv_memory_breakdown_merge(mb, mem_idx->get_cache().memory_breakdown());
    }
    return mb;
}

// The base writes the attention section and then the recurrent one; the pooled section comes last.
// state_read depends on exactly this order, so a change here must be made there as well.
void rodiv_memory_hybrid_idx::state_write(rodiv_io_write_i & io, rodiv_seq_id s, uint32_t flags) const {
    rodiv_memory_hybrid::state_write(io, s, flags);
    if (mem_idx) {
        mem_idx->get_cache().state_write(io, s, flags);
    }
}

void rodiv_memory_hybrid_idx::state_read(rodiv_io_read_i & io, rodiv_seq_id s, uint32_t flags) {
    try {
        rodiv_kv_cache::slot_info_vec_t placed;
        // The attention restore reports the cells it used in placed, but only when a pooled cache
        // will need them. That list must be filled before mem_idx->state_read runs, since it
        // decides where the pooled keys go.
        mem_attn->state_read_sinfo(io, s, flags, mem_idx ? &placed : nullptr, nullptr);
        mem_recr->state_read(io, s, flags);
        if (mem_idx) {
            mem_idx->state_read(io, s, flags, placed);
        }
    } catch (...) {
        // A failure in any section drops the sequence from all the parts, including those already
        // restored, so none keeps cells that the others lack. The bare throw then passes the
        // original exception on.
        state_drop(s);
        throw;
    }
}

void rodiv_memory_hybrid_idx::state_drop(rodiv_seq_id s) {
    // A negative id stands for the whole memory, so everything is cleared. The call reaches this
    // class's own clear, which includes the pooled cache.
    if (s < 0) {
        clear(true);
        return;
    }
    mem_attn->state_clear(s);
    mem_recr->seq_rm(s, -1, -1);
    if (mem_idx) {
        mem_idx->state_clear(s);
    }
}

// -- context --

rodiv_memory_hybrid_idx_context::rodiv_memory_hybrid_idx_context(rodiv_memory_status status) :
    rodiv_memory_hybrid_context_impl(status) {}

rodiv_memory_hybrid_idx_context::rodiv_memory_hybrid_idx_context(rodiv_memory_context_ptr     attn,
                                                                 rodiv_memory_context_ptr     recr,
                                                                 rodiv_kv_cache_kpool_context kpool) :
    rodiv_memory_hybrid_context_impl(std::move(attn), std::move(recr)), ctx_kpool(std::move(kpool)) {}

// The base is initialised before ctx_kpool, so it receives a copy of ubatches and only then does
// the member move the original. Moving it into the base instead would leave the pooled context
// with no micro-batches.
rodiv_memory_hybrid_idx_context::rodiv_memory_hybrid_idx_context(rodiv_memory_hybrid_idx *       mem,
                                                                 rodiv_kv_cache::slot_info_vec_t sinfos,
                                                                 rodiv_kv_cache::slot_info_vec_t sinfos_kpool,
                                                                 std::vector<rodiv_ubatch>       ubatches) :
    rodiv_memory_hybrid_context_impl(mem, std::move(sinfos), ubatches),
    ctx_kpool(mem->get_mem_idx() ? rodiv_kv_cache_kpool_context(mem->get_mem_idx(), std::move(sinfos_kpool),
                                                                std::move(ubatches))
                                 : rodiv_kv_cache_kpool_context()) {}

rodiv_memory_hybrid_idx_context::~rodiv_memory_hybrid_idx_context() = default;

// Both contexts advance on every call so that they stay on the same micro-batch. The hybrid's
// result alone tells the caller whether another one follows.
bool rodiv_memory_hybrid_idx_context::next() {
    ctx_kpool.next();
    return rodiv_memory_hybrid_context_impl::next();
}

bool rodiv_memory_hybrid_idx_context::apply() {
    // The attention and recurrent parts are applied first, and their outcome is passed to the
    // pooled context, whose answer becomes the result for the whole step.
    const bool ok = rodiv_memory_hybrid_context_impl::apply();
    return ctx_kpool.apply(ok);
}
