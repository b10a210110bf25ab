// Domyn-edge: window and full layers whose pattern and rotation flags come
// from the file, window layers with their own head and rotation sizes, a
// weightless RMS norm on Q and a weighted one on K, and RMS norms after the
// attention and after the feed-forward block (sandwich norms). Every layer
// turns at the context's base and scale. Q and the attention output are
// sized by layer 0's query heads, so a file whose query head counts differ
// between layers is refused at load rather than built with mismatched
// projections.
#include "models/dream.h"
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Turns a model file's settings into hyper-parameters, weight tensors and finally a compute graph.
// Loading fills hparams first and layers second, since tensor shapes are derived from hparams; the
// graph constructor then reads both and must run last. Inside the graph, each layer's output
// becomes the next layer's input, and the output of the last one goes to the head. The size label
// tells just one case apart: 36 layers give "4B", while another count gives "?B" and still loads.
llm_type rodiv_model_domyn_edge_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 36 ? "4B" : "?B"); }

// The window head size compared below is not read here, so it must already be in hparams when this
// runs, as must the full layers' rotation base and scale.
void rodiv_model_domyn_edge::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa);
    // Rotation works on channels inside one head, so it cannot cover more than the head has: a
    // rotation size of 64 with 32-channel heads throws, while 32 with 32 passes.
    if (hp.n_embd_head_k_swa < hp.n_rot_swa) {
        throw std::runtime_error(format("invalid n_rot_swa: %u, max %u", hp.n_rot_swa, hp.n_embd_head_k_swa));
    }
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    ml.get_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers);
    // Window layers take the trained base and scale of the full layers, so the two kinds never
    // start from different values; get_rope_params does the same for the context's values.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    type                         = rodiv_model_domyn_edge_type(hp.n_layer());
}

// The base class result is kept except for base and scale, which are overwritten whatever il is.
rodiv_rope_params rodiv_model_domyn_edge::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

// The head count check runs before the first tensor is created, so a refused file fails with a
// clear message and not with a shape mismatch.
void rodiv_model_domyn_edge::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_head  = hp.n_head(0);
    // Layer 0 is the reference, so the scan starts at 1 and a one-layer model passes.
    for (uint32_t il = 1; il < hp.n_layer(); ++il) {
        if (hp.n_head(il) != hp.n_head(0)) {
            throw std::runtime_error(format("domynedge: layer %u has %u query heads where layer 0 has %u; its query "
                                            "and output projections are sized by layer 0's",
                                            il, hp.n_head(il), hp.n_head(0)));
        }
    }

    rodiv_plain_head(*this, true);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        // The head size depends on the layer kind, so projection widths do too: with 8 heads,
        // 32-channel heads give a 256-wide Q and 64-channel heads give 512.
        const int64_t hk   = hp.n_embd_head_k_l(il);
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, hk * n_head, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { hk * n_head, n_embd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        // One weight per channel of a single head, shared by all heads of the layer.
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hk }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

struct rodiv_model_domyn_edge::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const int64_t       hk    = hparams.n_embd_head_k_l(uint32_t(il));

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, hk, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Both norms come before rotation. K's weights belong to fixed channels, and rotation
            // mixes channels in pairs, so weighting afterwards would give another result.
            dade_tensor * Q = build_norm(qkv.q, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            dade_tensor * K = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            // a layer whose rotation flag is off comes back as it went in
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur_rope", il);
            K = build_rope(K, inp_pos, il);
            cb(K, "Kcur_rope", il);
            // The score scale follows this layer's own head size: 64 channels give 1/8, 16
            // channels give 1/4.
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             1.0f / sqrtf(float(hk)), il);
            cb(cur, "attn_out", il);
            // The norm acts on the attention output alone; the residual inpL is added later,
            // unnormalised.
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            // Both operands of the next addition pass through this call together, because their
            // row counts must stay equal.
            rodiv_plain_keep_out_rows(*this, il, inp_out_ids, cur, inpL);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            // ffn_inp already holds the attention residual, so this one addition carries both
            // halves of the layer forward.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

// The constructor does all the building; release hands the finished graph to the caller, who then
// owns it.
llm_graph_context * rodiv_model_domyn_edge::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
