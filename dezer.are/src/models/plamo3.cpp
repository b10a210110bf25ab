// PLaMo3's layers: RMS-normed input, the fused projection split into Q, K
// and V by the layer's own head counts, per-head RMS norms of Q and K, NEOX
// halves turned (window layers at their own base), attention, the RMS post
// norm of the attention output added back, then the RMS-normed SwiGLU block
// whose up projection holds gate and up halves, its RMS post norm added
// back. A window of 0 (or none) leaves the window pattern unread.
#include "models/plamo3.h"
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Names the size from the layer count alone: 24 layers give "2B" and other counts "?B". Loading
// goes on either way.
llm_type rodiv_model_plamo3_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 24 ? "2B" : "?B"); }

// Decides between the two graphs: a nonzero window sets the standard window type, and
// build_arch_graph later looks at that type alone. The optional keys get their default before the
// read, so a file that lacks them leaves a defined value and not an older one.
void rodiv_model_plamo3::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    hp.n_swa = 0;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // With a window, the window layers' rotary base is 10000 unless the file names another, and
    // the pattern of window layers is loaded.
    if (hp.n_swa != 0) {
        hp.swa_type                 = RODIV_SWA_TYPE_STANDARD;
        hp.rope_freq_base_train_swa = 10000.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        load_swa_pattern(ml, 8, false);
    } else {
        // Clears the per-layer window marks along with the type, so no layer is treated as a
        // window layer when the single-cache graph is built.
        hp.swa_type = RODIV_SWA_TYPE_NONE;
        hp.swa_layers.fill(0);
    }
    type = rodiv_model_plamo3_type(hp.n_layer());
}

// Refuses to go on with a partial stage before any tensor is created. The layer shapes use head
// counts and feed-forward widths asked for per layer, so nothing taken from one layer may be
// reused for the next.
void rodiv_model_plamo3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t k       = hp.n_embd_head_k;
    const int64_t v       = hp.n_embd_head_v;

    rodiv_plain_head(*this, true);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t h    = hp.n_head(il);
        const int64_t g    = hp.n_head_kv(il);
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // Sum of h query heads, g key heads and g value heads. With 16 and 4 heads and widths of
        // 128 it is 2048 + 512 + 512 = 3072, and the graph's view offsets follow the same order.
        l.wqkv           = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, h * k + g * k + g * v }, 0);
        // One vector of key width serves all heads of a layer; it broadcasts over the head
        // dimension when the graph applies it.
        l.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { k }, 0);
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { k }, 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { h * v, n_embd }, 0);
        // the two post norms are stored without a suffix
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, nullptr, int(il)), { n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, nullptr, int(il)), { n_embd }, 0);
        // Holds both SwiGLU halves, so its output is 2 * n_ff wide, while ffn_down reads the n_ff
        // values left after gating.
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, 2 * n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

// One body for both cache layouts: iswa changes the type of the attention input and the call that
// makes it, and the layer code below is shared. The build_attn call resolves by the type of
// inp_attn.
template <bool iswa> struct rodiv_model_plamo3::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t k = hparams.n_embd_head_k;
        const int64_t v = hparams.n_embd_head_v;

        dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos = build_inp_pos();
        using inp_t = std::conditional_t<iswa, llm_graph_input_attn_kv_iswa, llm_graph_input_attn_kv>;
        inp_t * inp_attn = nullptr;
        // The choice has to be made at compile time, because inp_attn has one fixed type per
        // instance and the other builder's result would not fit it.
        if constexpr (iswa) {
            inp_attn = build_attn_inp_kv_iswa();
        } else {
            inp_attn = build_attn_inp_kv();
        }
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Attention scores are scaled by the key head width, which does not vary by layer here, so
        // one value computed ahead of the loop is enough: a width of 64 gives 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(k));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const int64_t       h     = hparams.n_head(uint32_t(il));
            const int64_t       g     = hparams.n_head_kv(uint32_t(il));

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * qkv = build_lora_mm(layer.wqkv, cur, nullptr);
            cb(qkv, "wqkv", il);
            const size_t  es = dade_element_size(qkv);
            // Views into the fused projection, without a copy. For 16 query heads and 4 KV heads
            // of width 128, K begins at value 2048 and V at 2560. Head counts are those of the
            // current layer, so the offsets can move from layer to layer.
            dade_tensor * Q  = dade_view_3d(ctx0, qkv, k, h, n_tokens, es * k, qkv->nb[1], 0);
            dade_tensor * K  = dade_view_3d(ctx0, qkv, k, g, n_tokens, es * k, qkv->nb[1], es * k * h);
            dade_tensor * V  = dade_view_3d(ctx0, qkv, v, g, n_tokens, es * v, qkv->nb[1], es * k * (h + g));
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "attn_q_norm", il);
            K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "attn_k_norm", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale,
                             il);
            cb(cur, "attn_out", il);
            // Placed after attention, which needs all tokens, and before the residual sum, whose
            // two operands must have the same rows. That is why both cur and inpL are passed.
            rodiv_plain_keep_out_rows(*this, il, inp_out_ids, cur, inpL);
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            dade_tensor * res = dade_add(ctx0, cur, inpL);
            cb(res, "attn_residual", il);

            cur = build_norm(res, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            cur = dade_add(ctx0, cur, res);
            cb(cur, "ffn_residual", il);
            // The control vector is applied to the finished residual sum, so the next layer reads
            // the adjusted values.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        // (neither result is named)
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        // Taken after the final norm and before the output matrix, so embeddings and logits come
        // from the same states.
        res->t_embd       = cur;
        cur               = build_lora_mm(model.output, cur, model.output_s);
        res->t_logits     = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// Must run after load_arch_hparams has set the window type. The returned pointer is released to
// the caller, who owns the graph.
llm_graph_context * rodiv_model_plamo3::build_arch_graph(const llm_graph_params & params) const {
    if (hparams.swa_type != RODIV_SWA_TYPE_NONE) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}
