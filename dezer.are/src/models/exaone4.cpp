// EXAONE 4: the post-normed decoder. Only the 64-layer form has window
// layers: three of every four by default, 4096 positions unless the file
// says otherwise, and only they rotate; every other size is full attention
// over one cache with every layer rotated (a window size in such a file is
// read and has no effect). NextN layers are registered as unused tensors.
#include "models/exaone.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loads and runs a decoder that norms what each block puts out instead of what it takes in. The
// hyperparameter step decides between window and full attention by the layer count and records
// that in swa_type. The tensors are then created, and build_arch_graph reads swa_type to pick one
// of two instantiations of the same graph. Within a layer, the attention output and then the
// feed-forward output are normed and added to the residual stream, which is itself normed only
// once, ahead of the head.
void rodiv_model_exaone4::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    if (hp.n_layer() == 64) {
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        hp.n_swa    = 4096;
        load_swa_pattern(ml, 4, false);
        // Copied from the window pattern, so this has to follow load_swa_pattern.
        hp.rope_layers               = hp.swa_layers;
        // These are fallbacks: the optional key read next overwrites the base if the file has it,
        // and the scale stays at the training value.
        hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    }
    // Stands after the branch so that a size in the file overrides the 4096 default; without the
    // key, n_swa keeps what it had.
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    type = rodiv_model_exaone_type(arch, hp.n_layer());
}

// Without this override the window layers could be given the window base read at load; the helper
// puts the context's base and scale on every layer.
rodiv_rope_params rodiv_model_exaone4::get_rope_params(const rodiv_cparams & cparams, int il) const {
    return rodiv_rope_at_context_base(*this, cparams, il);
}

void rodiv_model_exaone4::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t hd      = hp.n_embd_head_k;
    const int64_t n_ff    = hp.n_ff(0);

    rodiv_exaone_head(*this);
    // Runs to n_layer_all so that the NextN tensors are registered too, although the graph stops
    // at n_layer.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        rodiv_layer & l     = layers[il];
        const int     i     = int(il);
        const bool    nextn = il >= hp.n_layer();
        // For 64 run layers and n_layer_all at 65, index 64 gets both flags and may be absent from
        // the file; indices 0 to 63 get 0 and must be present.
        const int     f     = nextn ? TENSOR_SKIP | TENSOR_NOT_REQUIRED : 0;
        create_tensor_qkv(l, i, n_embd, hd * hp.n_head(0), hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
        l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, f);
        // Only run layers ask for the shared frequency table, as optional and, after layer 0, as a
        // duplicate.
        if (!nextn) {
            l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { int64_t(hp.n_rot) / 2 },
                                         TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        }
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, f);
        // Sized by one head, not by all of Q: build_qkv splits the heads before the norm, and they
        // share these hd weights.
        l.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hd }, f);
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hd }, f);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, f);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, f);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, f);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, f);
        if (nextn) {
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
            l.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
            l.nextn_shared_head_norm =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, f);
        }
    }
}

// The two forms differ only in the attention input they build; the layer loop is the same code for
// both, so a change to it reaches every size.
template <bool iswa> struct rodiv_model_exaone4::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        // The branch not taken is discarded at compile time, which leaves the lambda a single
        // return type for auto to pick up in each instantiation.
        auto *        inp_attn    = [&] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        }();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // no norm before attention: Q, K and V come from the residual stream
            llm_graph_qkv qkv = build_qkv(layer, inpL, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // With no norm ahead of attention, these norms are what holds the size of Q and K
            // steady before the dot product. They come before the rotation, which then acts on
            // normed vectors.
            qkv.q             = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "Qcur_normed", il);
            qkv.k = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "Kcur_normed", il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            dade_tensor * attn = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr,
                                            nullptr, nullptr, kq_scale, il);
            cb(attn, "attn_out", il);
            // The cut comes before the post-norm, so that norm too runs on the kept rows only. RMS
            // norm treats each row by itself, so the result for those rows is unchanged. inpL is
            // cut as well, to match in the add.
            if (il == int(n_layer) - 1) {
                attn = dade_get_rows(ctx0, attn, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            // Norming the output before the add bounds what attention contributes while leaving
            // the residual stream as it is.
            attn = build_norm(attn, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(attn, "attn_post_norm", il);
            dade_tensor * ffn_inp = dade_add(ctx0, attn, inpL);
            cb(ffn_inp, "ffn_inp", il);
            // Reads the residual sum directly; the norm for this block follows on its output.
            dade_tensor * ffn = build_ffn(ffn_inp, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr,
                                          layer.ffn_gate_s, layer.ffn_down, nullptr, layer.ffn_down_s, nullptr,
                                          LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(ffn, "ffn_out", il);
            ffn = build_norm(ffn, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(ffn, "ffn_post_norm", -1);
            dade_tensor * cur = dade_add(ctx0, ffn, ffn_inp);
            // The control vector goes in after both residual adds and so reaches the next layer
            // through inpL.
            cur               = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // The stream has gathered the sums of all layers unnormed, so it needs this norm before
        // the head.
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_exaone4::build_arch_graph(const llm_graph_params & params) const {
    // Tests the stored window type rather than the layer count again, so the choice made at load
    // is the single source. The 64-layer form gets the cache pair, and other sizes, where the
    // loader sets no window type, get the single cache.
    if (hparams.swa_type == RODIV_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}
