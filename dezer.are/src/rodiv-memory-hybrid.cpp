// The two hybrid memories and their per-batch contexts. Most operations are
// the same for both forms (one KV cache, or a sliding-window pair), so they
// are written once over the pair of parts; the batch preparation and the
// restore clean-up differ.
//
// A failed recurrent restore leaves the sequence removed from both parts
// in both forms: the pair's caches are cleared of the sequence the same way
// the single cache is, so no form keeps attention cells whose recurrent
// state is gone.
#include "rodiv-memory-hybrid.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <algorithm>

namespace {

using filter_t = rodiv_kv_cache::layer_filter_cb;

// A filter given by the caller is used as it is, with no test of is_recr added. The default takes
// the layers that are not recurrent, and recr_filter's default takes the rest, so with both
// defaults each layer belongs to exactly one part. The lambda keeps a pointer to hp, not a copy,
// so the hparams must outlive the returned filter.
filter_t attn_filter(const filter_t & f, const rodiv_hparams & hp) {
    if (f) {
        return f;
    }
    const rodiv_hparams * h = &hp;
    return [h](int32_t il) { return !h->is_recr((uint32_t) il); };
}

filter_t recr_filter(const filter_t & f, const rodiv_hparams & hp) {
    if (f) {
        return f;
    }
    const rodiv_hparams * h = &hp;
    return [h](int32_t il) { return h->is_recr((uint32_t) il); };
}

// The micro-batches of a hybrid batch: one sequence set each for embd_all,
// otherwise an equal split that keeps a rollback tail per sequence.
bool split_hybrid(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all, bool sequential,
                  uint32_t n_rs_seq, std::vector<rodiv_ubatch> & ubatches) {
    // With rollback on, the tail is one longer than n_rs_seq; zero turns it off. For n_rs_seq = 3
    // the tail is 4, so n_ubatch = 4 is refused and 5 is the smallest accepted. The embd_all path
    // skips the test because split_seq takes no tail.
    const uint32_t n_keep_tail = n_rs_seq > 0 ? n_rs_seq + 1 : 0;
    if (!embd_all && n_keep_tail > 0 && n_keep_tail >= n_ubatch) {
        RODIV_LOG_ERROR("%s: n_ubatch = %u must exceed n_rs_seq + 1 = %u\n", "init_batch", n_ubatch, n_keep_tail);
        return false;
    }
    // The lambda picks the splitter for split_all and captures by reference, so it is valid only
    // during this call. A false result means that the batch could not be split, and callers must
    // then not use ubatches.
    return balloc.split_all(
        [&] { return embd_all ? balloc.split_seq(n_ubatch) : balloc.split_equal(n_ubatch, sequential, n_keep_tail); },
        ubatches);
}

// The recurrent part goes first because it may refuse a range; the attention cells are then still
// untouched. Once it has accepted, the attention part's answer is the result. A is either the
// single cache or the sliding-window pair, and this helper asks only for a seq_rm from it.
template <typename A> bool seq_rm_parts(A & attn, rodiv_memory_recurrent & recr, rodiv_seq_id s, rodiv_pos p0,
                                        rodiv_pos p1) {
    if (!recr.seq_rm(s, p0, p1)) {
        return false;
    }
    return attn.seq_rm(s, p0, p1);
}

// A position counts only if both parts still hold it, so the range of the hybrid is the overlap of
// the two: the larger of the minimums here, the smaller of the maximums below. If attention covers
// 0 to 40 and the recurrent part only 40, the minimum is max(0, 40) = 40 and the maximum is
// min(40, 40) = 40.
template <typename A> rodiv_pos pos_min_parts(const A & attn, const rodiv_memory_recurrent & recr, rodiv_seq_id s) {
    return std::max(attn.seq_pos_min(s), recr.seq_pos_min(s));
}

template <typename A> rodiv_pos pos_max_parts(const A & attn, const rodiv_memory_recurrent & recr, rodiv_seq_id s) {
    return std::min(attn.seq_pos_max(s), recr.seq_pos_max(s));
}

// The sizes are keyed by buffer type, and the recurrent part's map is merged into the attention
// part's, so the result covers both.
template <typename A>
std::map<dade_backend_buffer_type_t, size_t> breakdown_parts(const A & attn, const rodiv_memory_recurrent & recr) {
    auto mb = attn.memory_breakdown();
    rodiv_memory_breakdown_merge(mb, recr.memory_breakdown());
    return mb;
}

}  // namespace

// -- one KV cache --

rodiv_memory_hybrid::rodiv_memory_hybrid(const rodiv_model & model, bool no_alloc, dade_type type_k,
                                         dade_type type_v, bool v_trans, uint32_t kv_size, uint32_t n_swa,
                                         rodiv_swa_type swa_type, dade_type type_r, dade_type type_s,
                                         uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                                         bool unified, const layer_filter_cb & filter_attn,
                                         const layer_filter_cb & filter_recr) :
    hparams(model.hparams),
    mem_attn(new rodiv_kv_cache(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified, kv_size,
                                n_seq_max, n_swa, swa_type, nullptr, attn_filter(filter_attn, hparams), nullptr,
                                nullptr, "", false)),
    mem_recr(new rodiv_memory_recurrent(model, no_alloc, type_r, type_s, offload, rs_size, n_seq_max, n_rs_seq,
                                        recr_filter(filter_recr, hparams))) {}

rodiv_memory_hybrid::~rodiv_memory_hybrid() = default;

// Shared by init_batch here and by the derived memory with the pooled key cache, which needs the
// micro-batches and slots before it builds its own context. Both outputs are meaningful only when
// this returns true.
bool rodiv_memory_hybrid::prepare_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all,
                                        std::vector<rodiv_ubatch> & ubatches,
                                        rodiv_kv_cache::slot_info_vec_t & sinfos) {
    // More than one stream in the attention cache asks split_equal for a sequential split. The
    // micro-batches must be settled first, since both parts are prepared against this same list.
    if (!split_hybrid(balloc, n_ubatch, embd_all, mem_attn->get_n_stream() != 1, mem_recr->n_rs_seq, ubatches)) {
        return false;
    }
    if (!mem_recr->prepare(ubatches)) {
        RODIV_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return false;
    }
    // prepare returns the slots for the micro-batches, and an empty list is its sign of failure.
    // It runs last, so no slots are looked for when the recurrent part has already refused.
    sinfos = mem_attn->prepare(ubatches);
    if (sinfos.empty()) {
        RODIV_LOG_ERROR("%s: failed to prepare attention ubatches\n", "init_batch");
        return false;
    }
    return true;
}

// The context is handed back in either case, so callers must check its status to learn whether the
// batch was accepted. On success the slots and micro-batches move into it, and it walks the two
// parts through them together.
rodiv_memory_context_ptr rodiv_memory_hybrid::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                         bool embd_all) {
    std::vector<rodiv_ubatch>       ubatches;
    rodiv_kv_cache::slot_info_vec_t sinfos;
    if (!prepare_batch(balloc, n_ubatch, embd_all, ubatches, sinfos)) {
        return std::make_unique<rodiv_memory_hybrid_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<rodiv_memory_hybrid_context_impl>(this, std::move(sinfos), std::move(ubatches));
}

// This form has no micro-batches of its own: it only pairs the contexts that the two parts make
// for a full pass. init_update pairs the update contexts in the same way.
rodiv_memory_context_ptr rodiv_memory_hybrid::init_full() {
    return std::make_unique<rodiv_memory_hybrid_context_impl>(mem_attn->init_full(), mem_recr->init_full());
}

rodiv_memory_context_ptr rodiv_memory_hybrid::init_update(rodiv_context * lctx, bool optimize) {
    return std::make_unique<rodiv_memory_hybrid_context_impl>(mem_attn->init_update(lctx, optimize),
                                                              mem_recr->init_update(lctx, optimize));
}

// Only the attention cache decides this; the recurrent part is not asked.
bool rodiv_memory_hybrid::get_can_shift() const { return mem_attn->get_can_shift(); }

bool rodiv_memory_hybrid::seq_rm(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    return seq_rm_parts(*mem_attn, *mem_recr, s, p0, p1);
}

rodiv_pos rodiv_memory_hybrid::seq_pos_min(rodiv_seq_id s) const { return pos_min_parts(*mem_attn, *mem_recr, s); }
rodiv_pos rodiv_memory_hybrid::seq_pos_max(rodiv_seq_id s) const { return pos_max_parts(*mem_attn, *mem_recr, s); }

// No marker is written here between the two sections, so state_read must take them in the same
// order and with the same flags handling in each part.
void rodiv_memory_hybrid::state_write(rodiv_io_write_i & io, rodiv_seq_id s, uint32_t flags) const {
    mem_attn->state_write(io, s, flags);
    mem_recr->state_write(io, s, flags);
}

void rodiv_memory_hybrid::state_read(rodiv_io_read_i & io, rodiv_seq_id s, uint32_t flags) {
    mem_attn->state_read(io, s, flags);
    // The try covers only the recurrent section. By then the attention cells of the sequence are
    // already filled, and without the recurrent state that belongs to them they could not be
    // continued from, so they are cleared before the exception goes on.
    try {
        mem_recr->state_read(io, s, flags);
    } catch (...) {
        mem_attn->state_clear(s);
        throw;
    }
}

// -- a sliding-window pair --

rodiv_memory_hybrid_iswa::rodiv_memory_hybrid_iswa(const rodiv_model & model, bool no_alloc, dade_type type_k,
                                                   dade_type type_v, bool v_trans, bool swa_full, uint32_t kv_size,
                                                   uint32_t n_ubatch, dade_type type_r, dade_type type_s,
                                                   uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                                   bool offload, bool unified, const layer_filter_cb & filter_attn,
                                                   const layer_filter_cb & filter_recr) :
    hparams(model.hparams),
    mem_attn(new rodiv_kv_cache_iswa(model, no_alloc, type_k, type_v, v_trans, offload, swa_full, unified, kv_size,
                                     n_seq_max, n_ubatch, nullptr, attn_filter(filter_attn, hparams), nullptr,
                                     nullptr)),
    mem_recr(new rodiv_memory_recurrent(model, no_alloc, type_r, type_s, offload, rs_size, n_seq_max, n_rs_seq,
                                        recr_filter(filter_recr, hparams))) {}

rodiv_memory_hybrid_iswa::~rodiv_memory_hybrid_iswa() = default;

// Works like the single-cache form, but the base cache and the window cache each find their own
// slots for the same micro-batches. A refusal at any step ends in a context with FAILED_PREPARE.
rodiv_memory_context_ptr rodiv_memory_hybrid_iswa::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                              bool embd_all) {
    std::vector<rodiv_ubatch> ubatches;
    // The base cache's stream count decides the kind of split for the pair; the window cache is
    // not asked.
    if (!split_hybrid(balloc, n_ubatch, embd_all, mem_attn->get_base()->get_n_stream() != 1, mem_recr->n_rs_seq,
                      ubatches)) {
        return std::make_unique<rodiv_memory_hybrid_iswa_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!mem_recr->prepare(ubatches)) {
        RODIV_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<rodiv_memory_hybrid_iswa_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    auto sinfos_base = mem_attn->get_base()->prepare(ubatches);
    if (sinfos_base.empty()) {
        RODIV_LOG_ERROR("%s: failed to prepare attention base ubatches\n", "init_batch");
        return std::make_unique<rodiv_memory_hybrid_iswa_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Its slots are kept apart from sinfos_base because the two caches place the same tokens
    // independently. Both lists must come from the same ubatches, as the context steps through all
    // three together.
    auto sinfos_swa = mem_attn->get_swa()->prepare(ubatches);
    if (sinfos_swa.empty()) {
        RODIV_LOG_ERROR("%s: failed to prepare attention swa ubatches\n", "init_batch");
        return std::make_unique<rodiv_memory_hybrid_iswa_context_impl>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<rodiv_memory_hybrid_iswa_context_impl>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                                   std::move(ubatches));
}

rodiv_memory_context_ptr rodiv_memory_hybrid_iswa::init_full() {
    return std::make_unique<rodiv_memory_hybrid_iswa_context_impl>(mem_attn->init_full(), mem_recr->init_full());
}

rodiv_memory_context_ptr rodiv_memory_hybrid_iswa::init_update(rodiv_context * lctx, bool optimize) {
    return std::make_unique<rodiv_memory_hybrid_iswa_context_impl>(mem_attn->init_update(lctx, optimize),
                                                                   mem_recr->init_update(lctx, optimize));
}

// As in the single-cache form, the answer is the attention side's alone, here given by the pair as
// a whole.
bool rodiv_memory_hybrid_iswa::get_can_shift() const { return mem_attn->get_can_shift(); }

bool rodiv_memory_hybrid_iswa::seq_rm(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    return seq_rm_parts(*mem_attn, *mem_recr, s, p0, p1);
}

// The pair answers as one attention part, and its minimum is then combined with the recurrent one
// by the same overlap rule as in the single-cache form.
rodiv_pos rodiv_memory_hybrid_iswa::seq_pos_min(rodiv_seq_id s) const {
    return pos_min_parts(*mem_attn, *mem_recr, s);
}
rodiv_pos rodiv_memory_hybrid_iswa::seq_pos_max(rodiv_seq_id s) const {
    return pos_max_parts(*mem_attn, *mem_recr, s);
}

// The pair writes its own caches as one block, and the recurrent section follows it. state_read
// relies on this order.
void rodiv_memory_hybrid_iswa::state_write(rodiv_io_write_i & io, rodiv_seq_id s, uint32_t flags) const {
    mem_attn->state_write(io, s, flags);
    mem_recr->state_write(io, s, flags);
}

void rodiv_memory_hybrid_iswa::state_read(rodiv_io_read_i & io, rodiv_seq_id s, uint32_t flags) {
    mem_attn->state_read(io, s, flags);
    try {
        mem_recr->state_read(io, s, flags);
    } catch (...) {
        // The pair is two caches, and the attention restore above may have filled cells in both,
        // so each must be cleared of the sequence. Clearing only one would leave cells without
        // their recurrent state.
        mem_attn->get_base()->state_clear(s);
        mem_attn->get_swa()->state_clear(s);
        throw;
    }
}

// -- contexts --

rodiv_memory_hybrid_context_impl::rodiv_memory_hybrid_context_impl(rodiv_memory_status status) :
    rodiv_memory_pair_context(status) {}

// Used for full and update passes, where the parts arrive ready made. No micro-batches are set
// here. The order of the arguments to set_parts matters: attention becomes first and recurrent
// second, which is what the getters below assume.
rodiv_memory_hybrid_context_impl::rodiv_memory_hybrid_context_impl(rodiv_memory_context_ptr attn,
                                                                   rodiv_memory_context_ptr recr) {
    set_parts(std::move(attn), std::move(recr));
}

rodiv_memory_hybrid_context_impl::rodiv_memory_hybrid_context_impl(rodiv_memory_hybrid * mem,
                                                                   rodiv_kv_cache::slot_info_vec_t sinfos,
                                                                   std::vector<rodiv_ubatch> ubs) {
    // The list is moved into the member before the parts are built, and both are then given the
    // member, because ubs is empty of use after the move. All of them thus work from the same
    // micro-batches in the same order.
    ubatches  = std::move(ubs);
    auto attn = std::make_unique<rodiv_kv_cache_context>(mem->get_mem_attn(), std::move(sinfos), ubatches);
    auto recr = std::make_unique<rodiv_memory_recurrent_context_impl>(mem->get_mem_recr(), ubatches);
    set_parts(std::move(attn), std::move(recr));
}

const rodiv_kv_cache_context * rodiv_memory_hybrid_context_impl::get_attn() const {
    // The cast is not checked at run time. Whatever is passed to set_parts as the first part must
    // therefore really be a rodiv_kv_cache_context, also when it comes from the cache's init_full
    // or init_update.
    return static_cast<const rodiv_kv_cache_context *>(first.get());
}

const rodiv_memory_recurrent_context * rodiv_memory_hybrid_context_impl::get_recr() const {
    return static_cast<const rodiv_memory_recurrent_context *>(second.get());
}

rodiv_memory_hybrid_iswa_context_impl::rodiv_memory_hybrid_iswa_context_impl(rodiv_memory_status status) :
    rodiv_memory_pair_context(status) {}

rodiv_memory_hybrid_iswa_context_impl::rodiv_memory_hybrid_iswa_context_impl(rodiv_memory_context_ptr attn,
                                                                             rodiv_memory_context_ptr recr) {
    set_parts(std::move(attn), std::move(recr));
}

rodiv_memory_hybrid_iswa_context_impl::rodiv_memory_hybrid_iswa_context_impl(
    rodiv_memory_hybrid_iswa * mem, rodiv_kv_cache::slot_info_vec_t sinfos_base,
    rodiv_kv_cache::slot_info_vec_t sinfos_swa, std::vector<rodiv_ubatch> ubs) {
    // Same order as in the single-cache context: the member takes the list first and then feeds
    // both parts. The attention part gets two slot lists, base before window, and swapping them
    // would put tokens into the wrong cells without a type error.
    ubatches  = std::move(ubs);
    auto attn = std::make_unique<rodiv_kv_cache_iswa_context>(mem->get_mem_attn(), std::move(sinfos_base),
                                                              std::move(sinfos_swa), ubatches);
    auto recr = std::make_unique<rodiv_memory_recurrent_context_impl>(mem->get_mem_recr(), ubatches);
    set_parts(std::move(attn), std::move(recr));
}

const rodiv_kv_cache_iswa_context * rodiv_memory_hybrid_iswa_context_impl::get_attn() const {
    // Here the first part must be the pair's context, not that of a single cache; the static cast
    // would not notice a mix-up.
    return static_cast<const rodiv_kv_cache_iswa_context *>(first.get());
}

const rodiv_memory_recurrent_context * rodiv_memory_hybrid_iswa_context_impl::get_recr() const {
    return static_cast<const rodiv_memory_recurrent_context *>(second.get());
}

// Finds the recurrent memory whether mem is one itself or a hybrid that contains one. The hybrid
// with a pooled key cache needs no branch of its own, since it derives from rodiv_memory_hybrid
// and matches there. The result is a plain pointer still owned by the memory. It is null for any
// other kind of memory and for a null mem, because dynamic_cast turns null into null.
rodiv_memory_recurrent * rodiv_memory_recurrent_part(rodiv_memory_i * mem) {
    if (auto * r = dynamic_cast<rodiv_memory_recurrent *>(mem)) {
        return r;
    }
    if (auto * h = dynamic_cast<rodiv_memory_hybrid *>(mem)) {
        return h->get_mem_recr();
    }
    if (auto * h = dynamic_cast<rodiv_memory_hybrid_iswa *>(mem)) {
        return h->get_mem_recr();
    }
    return nullptr;
}
