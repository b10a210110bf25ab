// The indexer pair and its sliding-window form. The two caches of a pair
// receive every edit and every micro-batch in the same order, main first,
// so they hold the same tokens in the same cells.
//
// A range removal reaches the second part only after the first accepted
// it: a refused removal changes no part, and the parts never disagree on
// which cells a sequence holds. A failed restore clears the sequence in
// every part for the same reason.
#include "rodiv-kv-cache-dsa.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-model.h"

// Undoes what a restore may have left in one cache. The id is the one given to state_read: a
// negative one stands for the whole cache, which is cleared entirely, while any other drops just
// that sequence.
void rodiv_kv_drop_seq(rodiv_kv_cache & kv, rodiv_seq_id seq_id) {
    if (seq_id < 0) {
        kv.clear(true);
    } else {
        kv.state_clear(seq_id);
    }
}

// Cuts the whole batch into micro-batches that both caches of a pair will use. One stream takes
// simple splits; several take equal splits with the second argument true. False means that
// split_all failed, and the caller must then not use ubatches.
bool rodiv_kv_pair_split(rodiv_batch_allocr & balloc, uint32_t n_ubatch, uint32_t n_stream,
                         std::vector<rodiv_ubatch> & ubatches) {
    if (n_stream == 1) {
        return balloc.split_all([&] { return balloc.split_simple(n_ubatch); }, ubatches);
    }
    return balloc.split_all([&] { return balloc.split_equal(n_ubatch, true, 0); }, ubatches);
}

// Builds two caches of kv_size cells each. The main one follows the model's own hyperparameters;
// the indexer one follows hparams_lid, a copy that is changed in between. n_stream follows unified
// in the same way as the caches: one shared stream, or one per sequence.
rodiv_kv_cache_dsa::rodiv_kv_cache_dsa(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v,
                                       bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                       uint32_t n_swa, rodiv_swa_type swa_type, const layer_filter_cb & filter,
                                       const layer_filter_cb & filter_idx, const layer_reuse_cb & reuse) :
    hparams_lid(model.hparams),
    n_stream(unified ? 1 : n_seq_max) {
    RODIV_LOG_INFO("%s: creating main KV cache, size = %u cells\n", "rodiv_kv_cache_dsa", kv_size);
    kv_mla = std::make_unique<rodiv_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload,
                                              unified, kv_size, n_seq_max, n_swa, swa_type, nullptr, filter, reuse,
                                              nullptr, "", false);

    // One key head of the indexer's size per layer, and every layer keeps
    // its own indexer keys even where it reads another layer's attention keys.
    for (uint32_t il = 0; il < RODIV_MAX_LAYERS; ++il) {
        hparams_lid.n_head_kv_arr[il] = 1;
        hparams_lid.kv_source_arr[il] = il;
    }
    // All changes to hparams_lid must be done before kv_lid is created from it. model.hparams
    // stays untouched, since the main cache and others use it.
    hparams_lid.n_embd_head_k = model.hparams.indexer_head_size;

    RODIV_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", "rodiv_kv_cache_dsa", kv_size);
    // Layers are picked by filter_idx instead of filter, and no reuse callback is passed, in
    // keeping with the loop that made each layer its own source.
    kv_lid = std::make_unique<rodiv_kv_cache>(model, no_alloc, hparams_lid, type_k, type_v, v_trans, offload, unified,
                                              kv_size, n_seq_max, n_swa, swa_type, nullptr, filter_idx, nullptr,
                                              nullptr, "", true);
}

rodiv_kv_cache_dsa::~rodiv_kv_cache_dsa() {
    // Explicit resets release the indexer cache before the main one, whatever the order of the
    // members.
    kv_lid.reset();
    kv_mla.reset();
}

// Finds cells in both caches for the same micro-batches, and succeeds only if both can place them.
// An empty slot list is the failure signal. After false the output lists may be half filled, so
// callers must drop them.
bool rodiv_kv_cache_dsa::prepare(const std::vector<rodiv_ubatch> & ubatches,
                                 rodiv_kv_cache::slot_info_vec_t & sinfos_mla,
                                 rodiv_kv_cache::slot_info_vec_t & sinfos_lid) {
    sinfos_mla = kv_mla->prepare(ubatches);
    if (sinfos_mla.empty()) {
        return false;
    }
    sinfos_lid = kv_lid->prepare(ubatches);
    return !sinfos_lid.empty();
}

rodiv_memory_context_ptr rodiv_kv_cache_dsa::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool) {
    std::vector<rodiv_ubatch>       ubatches;
    rodiv_kv_cache::slot_info_vec_t sinfos_mla, sinfos_lid;
    // The split must come first, since prepare works on the micro-batches it yields; || stops at
    // the first failure.
    if (!rodiv_kv_pair_split(balloc, n_ubatch, n_stream, ubatches) || !prepare(ubatches, sinfos_mla, sinfos_lid)) {
        // Failure is reported through the context's status and not by a null pointer, so callers
        // have to check the status before they ask for a part.
        return std::make_unique<rodiv_kv_cache_dsa_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<rodiv_kv_cache_dsa_context_impl>(this, std::move(sinfos_mla), std::move(sinfos_lid),
                                                             std::move(ubatches));
}

rodiv_memory_context_ptr rodiv_kv_cache_dsa::init_full() {
    return std::make_unique<rodiv_kv_cache_dsa_context_impl>(this);
}

rodiv_memory_context_ptr rodiv_kv_cache_dsa::init_update(rodiv_context * lctx, bool optimize) {
    return std::make_unique<rodiv_kv_cache_dsa_context_impl>(this, lctx, optimize);
}

// A shift has to be possible in both caches alike. The size comparison adds that they have the
// same number of cells.
bool rodiv_kv_cache_dsa::get_can_shift() const {
    return kv_mla->get_can_shift() && kv_lid->get_can_shift() && kv_mla->get_size() == kv_lid->get_size();
}

bool rodiv_kv_cache_dsa::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    if (!kv_mla->seq_rm(seq_id, p0, p1)) {
        return false;
    }
    return kv_lid->seq_rm(seq_id, p0, p1);
}

// The main cache answers for the pair. That is right only as long as every edit reaches both
// caches.
rodiv_pos rodiv_kv_cache_dsa::seq_pos_min(rodiv_seq_id seq_id) const { return kv_mla->seq_pos_min(seq_id); }

rodiv_pos rodiv_kv_cache_dsa::seq_pos_max(rodiv_seq_id seq_id) const { return kv_mla->seq_pos_max(seq_id); }

// Nothing is written between the two parts to tell them apart, so this order is part of the saved
// format and state_read must follow it.
void rodiv_kv_cache_dsa::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const {
    kv_mla->state_write(io, seq_id, flags);
    kv_lid->state_write(io, seq_id, flags);
}

void rodiv_kv_cache_dsa::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    // Outside the try on purpose: if this read throws, the indexer cache has not been touched yet,
    // and the exception goes straight to the caller.
    kv_mla->state_read(io, seq_id, flags);
    try {
        kv_lid->state_read(io, seq_id, flags);
    } catch (...) {
        // By now the main cache holds the restored sequence while the indexer part has failed.
        // Keeping it would leave tokens that have attention keys but no matching indexer keys.
        rodiv_kv_drop_seq(*kv_mla, seq_id);
        // Passed on unchanged, so that the caller still learns why the restore failed.
        throw;
    }
}

// -- pair context --

rodiv_kv_cache_dsa_context_impl::rodiv_kv_cache_dsa_context_impl(rodiv_memory_status status) :
    rodiv_memory_pair_context(status) {}

// Each cache supplies its own full context, and set_parts then takes over both. The main part must
// be the first argument, because get_mla and get_lid tell the parts apart by position alone.
rodiv_kv_cache_dsa_context_impl::rodiv_kv_cache_dsa_context_impl(rodiv_kv_cache_dsa * kv) {
    auto mla = kv->get_mla()->init_full();
    auto lid = kv->get_lid()->init_full();
    set_parts(std::move(mla), std::move(lid));
}

rodiv_kv_cache_dsa_context_impl::rodiv_kv_cache_dsa_context_impl(rodiv_kv_cache_dsa * kv, rodiv_context * lctx,
                                                                 bool optimize) {
    // Both caches get the same lctx and optimize flag, main first, so that pending updates are
    // prepared for the two alike.
    auto mla = kv->get_mla()->init_update(lctx, optimize);
    auto lid = kv->get_lid()->init_update(lctx, optimize);
    set_parts(std::move(mla), std::move(lid));
}

rodiv_kv_cache_dsa_context_impl::rodiv_kv_cache_dsa_context_impl(rodiv_kv_cache_dsa *             kv,
                                                                 rodiv_kv_cache::slot_info_vec_t sinfos_mla,
                                                                 rodiv_kv_cache::slot_info_vec_t sinfos_lid,
                                                                 std::vector<rodiv_ubatch>       ubs) {
    // Must precede the parts: ubs is empty after the move, so both are built from the member, and
    // with it from one and the same list in the same order.
    ubatches = std::move(ubs);
    auto mla = std::make_unique<rodiv_kv_cache_context>(kv->get_mla(), std::move(sinfos_mla), ubatches);
    auto lid = std::make_unique<rodiv_kv_cache_context>(kv->get_lid(), std::move(sinfos_lid), ubatches);
    set_parts(std::move(mla), std::move(lid));
}

// Only for a context whose status is success. One built from a failure status never went through
// set_parts, and the assertion stops such a call before the cast result can be used.
const rodiv_kv_cache_context * rodiv_kv_cache_dsa_context_impl::get_mla() const {
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    // The part is stored under a base type. The cast relies on each constructor putting a
    // rodiv_kv_cache_context here, which is not checked at run time.
    return static_cast<const rodiv_kv_cache_context *>(first.get());
}

const rodiv_kv_cache_context * rodiv_kv_cache_dsa_context_impl::get_lid() const {
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    return static_cast<const rodiv_kv_cache_context *>(second.get());
}

// -- sliding-window form --

rodiv_kv_cache_dsa_iswa::rodiv_kv_cache_dsa_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k,
                                                 dade_type type_v, bool v_trans, bool offload, bool swa_full,
                                                 bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                                 uint32_t n_ubatch, const layer_filter_cb & filter,
                                                 const layer_filter_cb & filter_idx, const layer_reuse_cb & reuse) :
    unified(unified) {
    const rodiv_hparams & hp = model.hparams;
    // This filter and the next divide the accepted layers, so each lands in exactly one cache; a
    // null filter accepts all. If layer 3 uses the window, filter_dsa(3) is false and
    // filter_swa(3) true. Both lambdas refer to the caller's filter, so they must not be called
    // after it is gone.
    layer_filter_cb filter_dsa = [&](int32_t il) { return (!filter || filter(il)) && !hp.is_swa((uint32_t) il); };
    layer_filter_cb filter_swa = [&](int32_t il) { return (!filter || filter(il)) && hp.is_swa((uint32_t) il); };

    if (swa_full) {
        RODIV_LOG_WARN("%s: using full-size SWA cache (ref: %s)\n", "rodiv_kv_cache_dsa_iswa",
                       "sliding-window layers keep every position; memory grows with the context");
    }
    // The window cache gets its own cell count, which depends on the window, the micro-batch size
    // and the stream layout, with kv_size and swa_full passed along.
    const uint32_t size_swa =
        rodiv_kv_cache_iswa::window_size(hp.n_swa, unified, n_seq_max, n_ubatch, kv_size, swa_full);

    RODIV_LOG_INFO("%s: creating DSA KV cache, size = %u cells\n", "rodiv_kv_cache_dsa_iswa", kv_size);
    // These layers attend without a window, hence window 0 and type NONE. filter_idx is passed as
    // it came, so the choice of indexer layers is not narrowed by is_swa.
    kv_dsa = std::make_unique<rodiv_kv_cache_dsa>(model, no_alloc, type_k, type_v, v_trans, offload, unified, kv_size,
                                                  n_seq_max, 0, RODIV_SWA_TYPE_NONE, filter_dsa, filter_idx, reuse);

    RODIV_LOG_INFO("%s: creating SWA KV cache, size = %u cells\n", "rodiv_kv_cache_dsa_iswa", size_swa);
    // Uses the model's unmodified hyperparameters and its real window, unlike the pair above.
    kv_swa = std::make_unique<rodiv_kv_cache>(model, no_alloc, hp, type_k, type_v, v_trans, offload, unified, size_swa,
                                              n_seq_max, hp.n_swa, hp.swa_type, nullptr, filter_swa, reuse, nullptr,
                                              "", false);
}

rodiv_kv_cache_dsa_iswa::~rodiv_kv_cache_dsa_iswa() {
    // Reverse of the order of creation.
    kv_swa.reset();
    kv_dsa.reset();
}

rodiv_memory_context_ptr rodiv_kv_cache_dsa_iswa::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool) {
    // One complete try with a given way of splitting: split, place in the pair, place in the
    // window cache. Null means that some step failed and another split may be tried. The lists are
    // local, so nothing from a failed try reaches the next.
    auto attempt = [&](auto && split) -> rodiv_memory_context_ptr {
        std::vector<rodiv_ubatch> ubatches;
        if (!balloc.split_all(split, ubatches)) {
            return nullptr;
        }
        rodiv_kv_cache::slot_info_vec_t sinfos_mla, sinfos_lid;
        // Covers the main and the indexer cache in one call. All three caches must accept the same
        // micro-batches before a context is made.
        if (!kv_dsa->prepare(ubatches, sinfos_mla, sinfos_lid)) {
            return nullptr;
        }
        auto sinfos_swa = kv_swa->prepare(ubatches);
        if (sinfos_swa.empty()) {
            return nullptr;
        }
        // The slot lists are passed in the order main, indexer, window. They share one type, so
        // the compiler would not notice a swap.
        return std::make_unique<rodiv_kv_cache_dsa_iswa_context_impl>(
            this, std::move(sinfos_mla), std::move(sinfos_lid), std::move(sinfos_swa), std::move(ubatches));
    };
    // Simple splits are tried only with one shared stream. If they cannot be placed, the equal
    // split below is the second try; with separate streams it is the only one.
    if (unified) {
        if (auto ctx = attempt([&] { return balloc.split_simple(n_ubatch); })) {
            return ctx;
        }
    }
    // The second argument is true only for separate streams, the same value that
    // rodiv_kv_pair_split passes for several streams.
    if (auto ctx = attempt([&] { return balloc.split_equal(n_ubatch, !unified, 0); })) {
        return ctx;
    }
    return std::make_unique<rodiv_kv_cache_dsa_iswa_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
}

rodiv_memory_context_ptr rodiv_kv_cache_dsa_iswa::init_full() {
    return std::make_unique<rodiv_kv_cache_dsa_iswa_context_impl>(this);
}

rodiv_memory_context_ptr rodiv_kv_cache_dsa_iswa::init_update(rodiv_context * lctx, bool optimize) {
    return std::make_unique<rodiv_kv_cache_dsa_iswa_context_impl>(this, lctx, optimize);
}

// The pair has already compared its own two sizes, so one comparison with the main cache covers
// all three. A main cache of 4096 cells beside a window cache of 1024 gives false, even if each
// could shift by itself.
bool rodiv_kv_cache_dsa_iswa::get_can_shift() const {
    return kv_dsa->get_can_shift() && kv_swa->get_can_shift() && kv_dsa->get_mla()->get_size() == kv_swa->get_size();
}

bool rodiv_kv_cache_dsa_iswa::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    // This call handles the main and indexer caches together, so the window cache is asked last,
    // and only if the pair accepted.
    if (!kv_dsa->seq_rm(seq_id, p0, p1)) {
        return false;
    }
    return kv_swa->seq_rm(seq_id, p0, p1);
}

// The window cache can have given up old positions that the pair still holds, so its minimum is
// the one that counts for all parts. With 0 to 999 in the pair and 744 to 999 in the window, the
// answer is 744.
rodiv_pos rodiv_kv_cache_dsa_iswa::seq_pos_min(rodiv_seq_id seq_id) const { return kv_swa->seq_pos_min(seq_id); }

rodiv_pos rodiv_kv_cache_dsa_iswa::seq_pos_max(rodiv_seq_id seq_id) const { return kv_swa->seq_pos_max(seq_id); }

void rodiv_kv_cache_dsa_iswa::state_write(rodiv_io_write_i & io, rodiv_seq_id seq_id, uint32_t flags) const {
    // Writes two parts, so the stream holds main, indexer and window in that order, and state_read
    // takes them back the same way.
    kv_dsa->state_write(io, seq_id, flags);
    kv_swa->state_write(io, seq_id, flags);
}

void rodiv_kv_cache_dsa_iswa::state_read(rodiv_io_read_i & io, rodiv_seq_id seq_id, uint32_t flags) {
    // Unlike in the pair, both reads are inside the try, because a failure in either one must
    // empty all three caches.
    try {
        kv_dsa->state_read(io, seq_id, flags);
        kv_swa->state_read(io, seq_id, flags);
    } catch (...) {
        // If the pair failed in its indexer part, it has dropped the main cache's sequence
        // already, and this drops it once more. If the window part failed, the pair was restored
        // in full, and both of its caches need the drop.
        rodiv_kv_drop_seq(*kv_dsa->get_mla(), seq_id);
        rodiv_kv_drop_seq(*kv_dsa->get_lid(), seq_id);
        rodiv_kv_drop_seq(*kv_swa, seq_id);
        throw;
    }
}

// -- sliding-window context --

rodiv_kv_cache_dsa_iswa_context_impl::rodiv_kv_cache_dsa_iswa_context_impl(rodiv_memory_status status) :
    rodiv_memory_pair_context(status) {}

rodiv_kv_cache_dsa_iswa_context_impl::rodiv_kv_cache_dsa_iswa_context_impl(rodiv_kv_cache_dsa_iswa * kv) {
    // The pair's context is built directly from its class, since init_full returns only the
    // general context type, which would not serve as the first part.
    auto dsa = std::make_unique<rodiv_kv_cache_dsa_context_impl>(kv->get_dsa());
    auto swa = kv->get_swa()->init_full();
    set_parts(std::move(dsa), std::move(swa));
}

rodiv_kv_cache_dsa_iswa_context_impl::rodiv_kv_cache_dsa_iswa_context_impl(rodiv_kv_cache_dsa_iswa * kv,
                                                                           rodiv_context * lctx, bool optimize) {
    auto dsa = std::make_unique<rodiv_kv_cache_dsa_context_impl>(kv->get_dsa(), lctx, optimize);
    auto swa = kv->get_swa()->init_update(lctx, optimize);
    set_parts(std::move(dsa), std::move(swa));
}

rodiv_kv_cache_dsa_iswa_context_impl::rodiv_kv_cache_dsa_iswa_context_impl(
    rodiv_kv_cache_dsa_iswa * kv, rodiv_kv_cache::slot_info_vec_t sinfos_mla,
    rodiv_kv_cache::slot_info_vec_t sinfos_lid, rodiv_kv_cache::slot_info_vec_t sinfos_swa,
    std::vector<rodiv_ubatch> ubs) {
    ubatches = std::move(ubs);
    // The pair's context takes its list by value, so it gets a copy and the member is still
    // complete for the window part below.
    auto dsa = std::make_unique<rodiv_kv_cache_dsa_context_impl>(kv->get_dsa(), std::move(sinfos_mla),
                                                                 std::move(sinfos_lid), ubatches);
    auto swa = std::make_unique<rodiv_kv_cache_context>(kv->get_swa(), std::move(sinfos_swa), ubatches);
    set_parts(std::move(dsa), std::move(swa));
}

const rodiv_kv_cache_dsa_context * rodiv_kv_cache_dsa_iswa_context_impl::get_dsa() const {
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    // No cast here: the first part is already stored under a type that converts to the pair
    // interface, whereas the second is kept under a more general one.
    return first.get();
}

const rodiv_kv_cache_context * rodiv_kv_cache_dsa_iswa_context_impl::get_swa() const {
    // A failed context has no window part to return, so check the status before calling.
    DADE_ASSERT(status == RODIV_MEMORY_STATUS_SUCCESS);
    return static_cast<const rodiv_kv_cache_context *>(second.get());
}
