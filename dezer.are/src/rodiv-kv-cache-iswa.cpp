// The full + sliding-window cache pair. Both caches see every operation, so
// they stay in step; the window cache answers position queries because its
// oldest positions are the ones a window layer can still attend.
//
// A restore reads the base section, then the window section. When either
// fails, the other cache drops the same sequence (or everything), so a
// failed restore never leaves one cache holding what the other lacks.
#include "rodiv-kv-cache-iswa.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <algorithm>

// Builds and drives two KV caches as one memory: the constructor hands each accepted layer to one
// of them, and writes and removals go to the base cache first, then to the window cache. A batch
// runs from init_batch through split_and_prepare, which places one micro-batch list in both
// caches, into a pair context read through get_base and get_swa. The window cache is sized by the
// window, the sequences sharing it and one micro-batch: a window of 1000, two unified sequences
// and a micro-batch of 512 make 2512, rounded up to 2560 cells.
uint32_t rodiv_kv_cache_iswa::window_size(uint32_t n_swa, bool unified, uint32_t n_seq_max, uint32_t n_ubatch,
                                          uint32_t kv_size, bool swa_full) {
    if (swa_full) {
        return kv_size;
    }
    // The product is formed in 64 bits because a window times the sequence count can pass 32 bits;
    // the cap at kv_size brings it back in range. Without unified, each stream has cells of its
    // own, so n_seq_max does not multiply.
    uint64_t s = (uint64_t) n_swa * (unified ? n_seq_max : 1) + n_ubatch;
    s          = std::min<uint64_t>(s, kv_size);
    return (uint32_t) ((s + 255) / 256 * 256);
}

// Takes the window size and type from the model's own hparams; the constructor below lets a caller
// pass different ones.
rodiv_kv_cache_iswa::rodiv_kv_cache_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v,
                                         bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                         uint32_t n_seq_max, uint32_t n_ubatch, rodiv_memory_i * other,
                                         const rodiv_kv_cache::layer_filter_cb & filter,
                                         const rodiv_kv_cache::layer_reuse_cb &  reuse,
                                         const rodiv_kv_cache::layer_share_cb &  share) :
    rodiv_kv_cache_iswa(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload, swa_full, unified, kv_size,
                        n_seq_max, n_ubatch, other, filter, reuse, share) {}

rodiv_kv_cache_iswa::rodiv_kv_cache_iswa(const rodiv_model & model, bool no_alloc, const rodiv_hparams & hparams,
                                         dade_type type_k, dade_type type_v, bool v_trans, bool offload, bool swa_full,
                                         bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                                         rodiv_memory_i * other, const rodiv_kv_cache::layer_filter_cb & filter,
                                         const rodiv_kv_cache::layer_reuse_cb &  reuse,
                                         const rodiv_kv_cache::layer_share_cb &  share) :
    unified(unified) {
    rodiv_kv_cache * other_base = nullptr;
    rodiv_kv_cache * other_swa  = nullptr;
    // With no source memory both pointers stay null. A given source must itself be a pair, because
    // each cache is handed its counterpart: base from base, window from window.
    if (other) {
        auto * pair = dynamic_cast<rodiv_kv_cache_iswa *>(other);
        if (pair == nullptr) {
            throw std::runtime_error("rodiv_kv_cache_iswa: the shared source memory is not a sliding-window cache pair");
        }
        other_base = pair->get_base();
        other_swa  = pair->get_swa();
    }

    // Which layer is a window layer is the model's own word, also when the
    // pair was given other window settings.
    const rodiv_hparams & own = model.hparams;
    // The two filters are complements over the layers the caller's filter accepts, so such a layer
    // lands in exactly one cache and a rejected layer in neither. An empty filter accepts every
    // layer. The lambdas hold the filter by reference, so they may be called only while the
    // caller's object lives.
    rodiv_kv_cache::layer_filter_cb filter_base = [&](int32_t il) {
        return (!filter || filter(il)) && !own.is_swa((uint32_t) il);
    };
    rodiv_kv_cache::layer_filter_cb filter_swa = [&](int32_t il) {
        return (!filter || filter(il)) && own.is_swa((uint32_t) il);
    };

    if (swa_full) {
        RODIV_LOG_WARN("%s: using full-size SWA cache (ref: %s)\n", "rodiv_kv_cache_iswa",
                       "sliding-window layers keep every position; memory grows with the context");
    }
    const uint32_t size_swa = window_size(hparams.n_swa, unified, n_seq_max, n_ubatch, kv_size, swa_full);

    RODIV_LOG_INFO("%s: creating non-SWA KV cache, size = %u cells\n", "rodiv_kv_cache_iswa", kv_size);
    // The base cache is given a window of 0 and no window type, whatever hparams says.
    kv_base = std::make_unique<rodiv_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified,
                                               kv_size, n_seq_max, 0, RODIV_SWA_TYPE_NONE, other_base, filter_base,
                                               reuse, share, "", false);

    RODIV_LOG_INFO("%s: creating     SWA KV cache, size = %u cells\n", "rodiv_kv_cache_iswa", size_swa);
    // With swa_full only the cell count grows to kv_size; the window and its type are passed all
    // the same.
    kv_swa = std::make_unique<rodiv_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified,
                                              size_swa, n_seq_max, hparams.n_swa, hparams.swa_type, other_swa,
                                              filter_swa, reuse, share, "", false);
}

rodiv_kv_cache_iswa::~rodiv_kv_cache_iswa() {
    // The window cache is released first, the reverse of the order of construction.
    kv_swa.reset();
    kv_base.reset();
}

rodiv_memory_context_ptr rodiv_kv_cache_iswa::split_and_prepare(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                                bool embd_all, bool sequential,
                                                                const make_context_cb & make) {
    // One list of micro-batches per attempt, placed in both caches.
    auto attempt = [&](auto && split) -> rodiv_memory_context_ptr {
        // The list is local to the attempt, so a split that one cache refuses leaves no
        // micro-batches behind for the next try. An empty result from prepare counts as a refusal,
        // and the window cache is asked only after the base cache has accepted.
        std::vector<rodiv_ubatch> ubatches;
        if (!balloc.split_all(split, ubatches)) {
            return nullptr;
        }
        auto sinfos_base = kv_base->prepare(ubatches);
        if (sinfos_base.empty()) {
            return nullptr;
        }
        auto sinfos_swa = kv_swa->prepare(ubatches);
        if (sinfos_swa.empty()) {
            return nullptr;
        }
        return make(std::move(sinfos_base), std::move(sinfos_swa), std::move(ubatches));
    };

    if (!sequential) {
        if (auto ctx = attempt([&] { return balloc.split_simple(n_ubatch); })) {
            return ctx;
        }
    }
    return attempt([&] {
        return embd_all ? balloc.split_seq(n_ubatch) : balloc.split_equal(n_ubatch, sequential, 0);
    });
}

rodiv_memory_context_ptr rodiv_kv_cache_iswa::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                         bool embd_all) {
    // Separate streams make the placement sequential: the simple split is never tried, and
    // split_equal is called with its sequential argument set.
    auto ctx = split_and_prepare(balloc, n_ubatch, embd_all, !unified,
                                 [this](rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                        rodiv_kv_cache::slot_info_vec_t sinfos_swa,
                                        std::vector<rodiv_ubatch> ubatches) -> rodiv_memory_context_ptr {
                                     return std::make_unique<rodiv_kv_cache_iswa_context>(
                                         this, std::move(sinfos_base), std::move(sinfos_swa), std::move(ubatches));
                                 });
    if (ctx) {
        return ctx;
    }
    // Callers get a context in either case and read the failure from its status, not from a null
    // pointer.
    return std::make_unique<rodiv_kv_cache_iswa_context>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
}

rodiv_memory_context_ptr rodiv_kv_cache_iswa::init_full() {
    auto base = kv_base->init_full();
    auto swa  = kv_swa->init_full();
    return std::make_unique<rodiv_kv_cache_iswa_context>(this, std::move(base), std::move(swa));
}

rodiv_memory_context_ptr rodiv_kv_cache_iswa::init_update(rodiv_context * lctx, bool optimize) {
    auto base = kv_base->init_update(lctx, optimize);
    auto swa  = kv_swa->init_update(lctx, optimize);
    return std::make_unique<rodiv_kv_cache_iswa_context>(this, std::move(base), std::move(swa));
}

bool rodiv_kv_cache_iswa::get_can_shift() const {
    // A window cache smaller than the base cache rules out shifting. With kv_size 4096, one
    // sequence, a window of 1024 and a micro-batch of 512, the window cache has 1536 cells and the
    // answer is false; with swa_full and a kv_size of 4096 the sizes agree and the two caches
    // decide.
    return kv_base->get_can_shift() && kv_swa->get_can_shift() && kv_base->get_size() == kv_swa->get_size();
}

bool rodiv_kv_cache_iswa::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    // Both results are taken before they are combined. A direct && of the two calls would skip the
    // window cache when the base cache refuses.
    const bool ok_base = kv_base->seq_rm(seq_id, p0, p1);
    const bool ok_swa  = kv_swa->seq_rm(seq_id, p0, p1);
    return ok_base && ok_swa;
}

rodiv_pos rodiv_kv_cache_iswa::seq_pos_min(rodiv_seq_id seq_id) const { return kv_swa->seq_pos_min(seq_id); }

rodiv_pos rodiv_kv_cache_iswa::seq_pos_max(rodiv_seq_id seq_id) const { return kv_swa->seq_pos_max(seq_id); }

void rodiv_kv_cache_iswa::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const {
    // Nothing is written here between the two sections, so state_read has to use the same order,
    // and each cache must consume exactly what it wrote.
    kv_base->state_write(io, seq_id, flags);
    kv_swa->state_write(io, seq_id, flags);
}

void rodiv_kv_cache_iswa::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    // The cache that did not fail drops what it holds of the sequence too.
    auto drop = [seq_id](rodiv_kv_cache & kv) {
        // A negative seq_id stands for the whole state, so the cache is emptied; otherwise only
        // the one sequence goes.
        if (seq_id < 0) {
            kv.clear(true);
        } else {
            kv.state_clear(seq_id);
        }
    };
    try {
        kv_base->state_read(io, seq_id, flags);
    } catch (...) {
        // The window cache has not read anything yet, but it may still hold the sequence from
        // before the restore.
        drop(*kv_swa);
        throw;
    }
    try {
        kv_swa->state_read(io, seq_id, flags);
    } catch (...) {
        // The base section was already restored in full, and that half is undone here. The bare
        // throw then passes on the original exception.
        drop(*kv_base);
        throw;
    }
}

// -- context --

rodiv_kv_cache_iswa_context::rodiv_kv_cache_iswa_context(rodiv_memory_status status) :
    rodiv_memory_pair_context(status) {}

rodiv_kv_cache_iswa_context::rodiv_kv_cache_iswa_context(rodiv_kv_cache_iswa *, rodiv_memory_context_ptr base,
                                                         rodiv_memory_context_ptr swa) {
    set_parts(std::move(base), std::move(swa));
}

rodiv_kv_cache_iswa_context::rodiv_kv_cache_iswa_context(rodiv_kv_cache_iswa * kv,
                                                         rodiv_kv_cache::slot_info_vec_t sinfos_base,
                                                         rodiv_kv_cache::slot_info_vec_t sinfos_swa,
                                                         std::vector<rodiv_ubatch> ubs) {
    // The list moves into the member first and both contexts are built from the member; moving it
    // into the first context would leave nothing for the second.
    ubatches  = std::move(ubs);
    auto base = std::make_unique<rodiv_kv_cache_context>(kv->get_base(), std::move(sinfos_base), ubatches);
    auto swa  = std::make_unique<rodiv_kv_cache_context>(kv->get_swa(), std::move(sinfos_swa), ubatches);
    set_parts(std::move(base), std::move(swa));
}

const rodiv_kv_cache_context * rodiv_kv_cache_iswa_context::get_base() const {
    // The status constructor sets no parts, so a caller has to check the status before asking for
    // one.
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    return static_cast<const rodiv_kv_cache_context *>(first.get());
}

const rodiv_kv_cache_context * rodiv_kv_cache_iswa_context::get_swa() const {
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    return static_cast<const rodiv_kv_cache_context *>(second.get());
}
