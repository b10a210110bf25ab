// Deferred work of the key/value cache, carried out when the inference
// context asks for a memory update before its next batch: whole-stream
// copies queued by seq_cp across streams, and the K shift.
//
// A position change leaves each cell's new position minus the old one as its
// shift. The keys were stored already rotated by RoPE at the old position, so
// rotating them once more by the shift lands them at the new one; empty cells
// shift by 0 and stay as they are. Plain float caches are rotated in place on
// a view of the rotated channels; quantized caches, caches stored under a
// Hadamard rotation and keys with a post-RoPE scale go through f32 and are
// written back in the cache type.
#include "rodiv-kv-cache.h"

#include "dade-backend-sched.h"
#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "dade.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <utility>

// -- update context --

rodiv_kv_cache_context::rodiv_kv_cache_context(rodiv_kv_cache * cache, rodiv_context * lctx, bool do_shift,
                                               stream_copy_info copies) :
    cache(cache),
    inf_ctx(lctx),
    apply_shift(do_shift),
    copies(std::move(copies)) {
    if (!apply_shift && this->copies.empty()) {
        status = RODIV_MEMORY_STATUS_NO_UPDATE;
    }
}

rodiv_memory_context_ptr rodiv_kv_cache::init_update(rodiv_context * lctx, bool optimize) {
    (void) optimize;
    stream_copy_info copies = std::move(pending_copies);
    pending_copies          = {};
    return std::make_unique<rodiv_kv_cache_context>(this, lctx, get_has_shift(), std::move(copies));
}

// -- the update --

bool rodiv_kv_cache::get_has_shift() const {
    for (uint32_t s = 0; s < n_stream; ++s) {
        if (cells_of(s).get_has_shift()) {
            return true;
        }
    }
    return false;
}

bool rodiv_kv_cache::update(rodiv_context * lctx, bool do_shift, const stream_copy_info & copies) {
    if (other) {
        // The source cache owns the cells and does the work.
        return true;
    }
    const rodiv_context_services & svc = rodiv_context_get_services();

    if (!copies.empty()) {
        DADE_ASSERT(svc.synchronize != nullptr);
        svc.synchronize(lctx);
        for (size_t i = 0; i < copies.src_streams.size(); ++i) {
            const uint32_t ssrc = copies.src_streams[i];
            const uint32_t sdst = copies.dst_streams[i];
            DADE_ASSERT(ssrc < n_stream && sdst < n_stream);
            RODIV_LOG_DEBUG("%s: copying KV buffer: stream %d to stream %d\n", "update", (int) ssrc, (int) sdst);
            for (const auto & l : layers) {
                dade_backend_tensor_copy(l.k_streams[ssrc], l.k_streams[sdst]);
                if (l.v_streams[ssrc] != nullptr) {
                    dade_backend_tensor_copy(l.v_streams[ssrc], l.v_streams[sdst]);
                }
            }
            rows_used[sdst] = rows_used[ssrc];
        }
    }

    if (!do_shift) {
        return false;
    }

    if (!get_can_shift()) {
        DADE_ABORT("The current KV cache / model configuration does not support K-shift");
    }

    RODIV_LOG_DEBUG("%s: applying K-shift\n", "update");

    bool any_rope = false;
    if (hparams.rope_type != RODIV_ROPE_TYPE_NONE) {
        for (const auto & l : layers) {
            any_rope = any_rope || hparams.has_rope((uint32_t) l.il);
        }
    }

    bool res = false;
    if (any_rope) {
        DADE_ASSERT(svc.get_sched != nullptr && svc.get_gf_res_reserve != nullptr && svc.graph_compute != nullptr &&
                    svc.get_cparams != nullptr);
        dade_backend_sched_t sched = svc.get_sched(lctx);
        dade_backend_sched_reset(sched);

        llm_graph_result * gres = svc.get_gf_res_reserve(lctx);
        gres->reset();

        dade_cgraph * gf = build_graph_shift(gres, lctx);
        if (!dade_backend_sched_alloc_graph(sched, gf)) {
            RODIV_LOG_ERROR("%s: failed to allocate compute graph for K-shift\n", "update");
            return false;
        }
        gres->set_inputs(nullptr);
        if (svc.graph_compute(lctx, gf, false) != DADE_STATUS_SUCCESS) {
            RODIV_LOG_ERROR("%s: failed to compute K-shift\n", "update");
            return false;
        }
        res = true;
    }

    for (uint32_t s = 0; s < n_stream; ++s) {
        cells_of(s).clear_shift();
        // A quantized cache goes through f32 and back: a zero row need not
        // come back as zero bytes.
        if (res) {
            rows_used[s] = get_size();
        }
    }
    return res;
}

// -- the shift graph --

void rodiv_kv_cache::set_input_k_shift(dade_tensor * dst) const {
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    int32_t *      data = (int32_t *) dst->data;
    const uint32_t size = get_size();
    for (uint32_t s = 0; s < n_stream; ++s) {
        const rodiv_kv_cells & c = cells_of(s);
        for (uint32_t i = 0; i < size; ++i) {
            data[(size_t) s * size + i] = c.is_empty(i) ? 0 : c.cell_shift(i);
        }
    }
}

void llm_graph_input_k_shift::set_input(const rodiv_ubatch * ubatch) {
    (void) ubatch;
    if (k_shift != nullptr && k_shift->buffer != nullptr) {
        cache->set_input_k_shift(k_shift);
    }
}

dade_cgraph * rodiv_kv_cache::build_graph_shift(llm_graph_result * res, rodiv_context * lctx) const {
    DADE_ASSERT(!other);
    dade_context * ctx = res->get_ctx();
    dade_cgraph *  gf  = res->get_gf();

    auto inp     = std::make_unique<llm_graph_input_k_shift>(this);
    inp->k_shift = dade_new_tensor_1d(ctx, DADE_TYPE_I32, (int64_t) get_size() * n_stream);
    dade_set_input(inp->k_shift);

    const rodiv_cparams & cparams = rodiv_context_get_services().get_cparams(lctx);
    for (const auto & l : layers) {
        if (!hparams.has_rope((uint32_t) l.il)) {
            continue;
        }
        dade_tensor * cur = build_rope_shift(cparams, ctx, l.k, inp->k_shift, l.k_rot, l.il);
        dade_build_forward_expand(gf, cur);
    }

    res->add_input(std::move(inp));
    return gf;
}

namespace {

// Applies the block-diagonal rotation rot (one square block per rot->ne[0]
// channels) to every row of x.
dade_tensor * apply_rotation(dade_context * ctx, dade_tensor * x, dade_tensor * rot) {
    const int64_t n    = rot->ne[0];
    dade_tensor * rows = dade_is_contiguous(x) ? x : dade_cont(ctx, x);
    rows               = dade_reshape_2d(ctx, rows, n, dade_nelements(x) / n);
    dade_tensor * y    = dade_mul_mat(ctx, rot, rows);
    dade_mul_mat_set_hint(y, DADE_MUL_MAT_HINT_HADAMARD);
    return dade_reshape_3d(ctx, y, x->ne[0], x->ne[1], x->ne[2]);
}

}  // namespace

dade_tensor * rodiv_kv_cache::build_rope_shift(const rodiv_cparams & cparams, dade_context * ctx, dade_tensor * cur,
                                               dade_tensor * shift, dade_tensor * rot, int32_t il) const {
    const rodiv_rope_params rp = rope_indexer ? model.get_rope_params_indexer(cparams, il)
                                              : model.get_rope_params(cparams, il);
    int mode = rp.rope_type;
    if (mode == DADE_ROPE_TYPE_MROPE || mode == DADE_ROPE_TYPE_IMROPE) {
        // Keys of the multi-section kinds are rotated whole, in NEOX order.
        mode = DADE_ROPE_TYPE_NEOX;
    }

    const int64_t n_head_kv     = hparams.n_head_kv((uint32_t) il);
    const int64_t n_embd_k_gqa  = hparams.n_embd_k_gqa((uint32_t) il);
    const int64_t n_embd_head_k = hparams.n_embd_head_k_l((uint32_t) il);
    const int64_t n_cells       = dade_nelements(cur) / n_embd_k_gqa;

    bool plain = !dade_is_quantized(cur->type);
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    plain = plain && cur->type != DADE_TYPE_F8_E4M3;
#endif
    if (plain && rot == nullptr && rp.post_rope_scale == nullptr) {
        dade_tensor * view = dade_view_3d(ctx, cur, rp.n_rot, n_head_kv, n_cells, dade_row_size(cur->type, n_embd_head_k),
                                          dade_row_size(cur->type, n_embd_k_gqa), dade_row_size(cur->type, rp.n_nope));
        return dade_rope_ext_inplace(ctx, view, shift, rp.freq_factors, rp.n_rot, mode, rp.n_ctx_orig, rp.freq_base,
                                     rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
    }

    dade_tensor * tmp = dade_cast(ctx, cur, DADE_TYPE_F32);
    tmp               = dade_reshape_3d(ctx, tmp, n_embd_head_k, n_head_kv, n_cells);
    if (rot) {
        // Undo the rotation the keys were stored with; the blocks are their
        // own inverse.
        tmp = apply_rotation(ctx, tmp, rot);
    }
    // A zero channel of the key-norm weight stored a zero key channel:
    // dividing by it would turn 0/0 into NaN and spread it through the
    // rotation. That channel is divided by 1 instead (it stays 0, and the
    // weight puts 0 back after the rotation); every other channel is divided
    // by its weight exactly.
    dade_tensor * post_div = nullptr;
    if (rp.post_rope_scale) {
        dade_tensor * zero = dade_scale_bias(ctx, dade_step(ctx, dade_abs(ctx, rp.post_rope_scale)), -1.0f, 1.0f);
        post_div           = dade_add(ctx, rp.post_rope_scale, zero);
        tmp                = dade_div(ctx, tmp, post_div);
    }
    tmp = dade_rope_ext(ctx, tmp, shift, rp.freq_factors, rp.n_rot, mode, rp.n_ctx_orig, rp.freq_base, rp.freq_scale,
                        rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
    if (rp.n_nope > 0) {
        dade_rope_set_offset(tmp, rp.n_nope);
    }
    if (rp.post_rope_scale) {
        tmp = dade_mul(ctx, tmp, rp.post_rope_scale);
    }
    if (rot) {
        tmp = apply_rotation(ctx, tmp, rot);
    }
    return dade_cpy(ctx, tmp, cur);
}
