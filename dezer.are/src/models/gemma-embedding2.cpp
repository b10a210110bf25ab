// EmbeddingGemma 2: the Gemma 4 layer without a cache, every row seeing the
// rows of its symmetric window (or all, on full layers). Each layer's
// per-layer row comes from a normed projection of the input rows; the
// final norm's rows are projected to n_embd_out values, which pooling then
// reads.
#include "models/gemma.h"

#include "models/gemma-graph.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Sets up a cache-free encoder whose layers each mix in a small extra row made from the input
// embeddings, and projects the final rows to the embedding width. Loading reads the settings
// first, then creates the tensors, keeping those special to this layer type in extra, with one
// entry per layer beside the common layers array. The graph computes the extra rows for all layers
// at once before its loop, and each layer takes its own slice of them. Head sizes may differ
// between window and full layers, so shapes are asked for per layer both at load and in the graph.
void rodiv_model_gemma_embedding2::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp   = hparams;
    hp.swa_type = RODIV_SWA_TYPE_SYMMETRIC;
    load_swa_pattern(ml, 6, false);
    hp.causal_attn       = false;
    hp.f_attention_scale = 1.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.n_embd_per_layer);
    // whole heads turn, each kind at its own size
    hp.n_rot     = hp.n_embd_head_k;
    hp.n_rot_swa = hp.n_embd_head_k_swa;
    type         = hp.n_layer() == 24 ? llm_type_by_name("0.3B") : 0;
}

void rodiv_model_gemma_embedding2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // The graph reshapes V with the K head size, so the two must agree; the next check holds
    // window layers to the same rule with their own sizes.
    if (hp.n_embd_head_k != hp.n_embd_head_v) {
        throw std::runtime_error("EmbeddingGemma2 requires n_embd_head_k == n_embd_head_v");
    }
    if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
        throw std::runtime_error("EmbeddingGemma2 requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_layer = hp.n_layer();
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t P       = hp.n_embd_per_layer;
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd             = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // One projection serves all layers: each input row yields n_layer * P values, so 24 layers
    // with P = 128 give 3072. The norm after it has only P weights and is shared by all layers.
    per_layer_model_proj = create_tensor(tn(LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), { n_embd, n_layer * P }, 0);
    per_layer_proj_norm  = create_tensor(tn(LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), { P }, 0);
    output_norm          = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // This output matrix leads to the embedding width, not to the vocabulary, so the model yields
    // no logits.
    output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, int64_t(hp.n_embd_out_v()) }, 0);

    // Sized before the loop because x below refers into it, and because the graph later indexes it
    // by layer. assign also clears any entries held before.
    extra.assign(size_t(n_layer), rodiv_model_gemma4::layer_extra{});
    for (int il = 0; il < int(n_layer); ++il) {
        rodiv_layer &                     l = layers[size_t(il)];
        rodiv_model_gemma4::layer_extra & x = extra[size_t(il)];
        const uint32_t                    u = uint32_t(il);
        // H follows the layer's kind, so nq can change from layer to layer: 3 heads of 256 give
        // 768, and 3 heads of 512 give 1536.
        const int64_t                     H = hp.n_embd_head_k_l(u);
        const int64_t                     nq = int64_t(hp.n_head(u)) * H;
        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, nq }, 0);
        l.wk             = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, int64_t(hp.n_embd_k_gqa(u)) }, 0);
        l.wv             = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, int64_t(hp.n_embd_v_gqa(u)) }, 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { nq, n_embd }, 0);
        l.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { H }, 0);
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { H }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
        x.inp_gate       = create_tensor(tn(LLM_TENSOR_INP_GATE, "weight", il), { n_embd, P }, 0);
        x.proj           = create_tensor(tn(LLM_TENSOR_PROJ, "weight", il), { P, n_embd }, 0);
        x.post_norm      = create_tensor(tn(LLM_TENSOR_POST_NORM, "weight", il), { n_embd }, 0);
        // A single learned factor, which the graph multiplies into the layer's whole output.
        x.layer_output_scale = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), { 1 }, 0);
    }
}

// The constructor builds the whole graph; build_inp_per_layer is a helper it calls once, before
// the layers.
struct rodiv_model_gemma_embedding2::graph : rodiv_gemma_graph {
    // The same model object under its own type, which gives access to extra and the per-layer
    // projection tensors.
    const rodiv_model_gemma_embedding2 & m;

    explicit graph(const llm_graph_params & params) :
        rodiv_gemma_graph(params), m(static_cast<const rodiv_model_gemma_embedding2 &>(model)) {
        dade_tensor * inpL = build_inp_embd(model.tok_embd, sqrtf(float(n_embd)));
        cb(inpL, "inp_scaled", -1);
        dade_tensor * inp_pos     = build_inp_pos();
        // Without a cache, keys and values come only from this micro-batch, so a row cannot attend
        // to rows of an earlier one.
        auto *        inp_attn    = build_attn_inp_no_cache();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Has to be taken from the scaled input rows here, before the loop moves inpL on to layer
        // outputs.
        dade_tensor * per_layer   = build_inp_per_layer(inpL);

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer &                     layer = model.layers[size_t(il)];
            const rodiv_model_gemma4::layer_extra & x     = m.extra[size_t(il)];
            const uint32_t                          u     = uint32_t(il);
            const int64_t                           H     = hparams.n_embd_head_k_l(u);

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * Q = build_lora_mm(layer.wq, cur, layer.wq_s);
            dade_tensor * K = build_lora_mm(layer.wk, cur, layer.wk_s);
            dade_tensor * V = build_lora_mm(layer.wv, cur, layer.wv_s);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            // Split into {head size, heads, rows} so that the norms and the rotation below work on
            // one head at a time. The row count is n_tokens even in the last layer, as rows are
            // dropped only after attention.
            Q = dade_reshape_3d(ctx0, Q, H, hparams.n_head(u), n_tokens);
            K = dade_reshape_3d(ctx0, K, H, hparams.n_head_kv(u), n_tokens);
            V = dade_reshape_3d(ctx0, V, H, hparams.n_head_kv(u), n_tokens);
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            // V is normalised too, but with no weight tensor, so nothing learned rescales it.
            V = build_norm(V, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(V, "Vcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur_pos", il);
            K = build_rope(K, inp_pos, il);
            cb(K, "Kcur_pos", il);
            // f_attention_scale was set to 1 at load, so the scores are not divided by the root of
            // the head size; Q and K have already been normalised per head.
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr,
                             hparams.f_attention_scale, il);

            // A view of layer il's {P, rows} plane, with no copy; the offset relies on the layer
            // being the third dimension of per_layer.
            dade_tensor * slice = dade_view_2d(ctx0, per_layer, per_layer->ne[0], per_layer->ne[1], per_layer->nb[1],
                                               size_t(il) * per_layer->nb[2]);
            // The per-layer slice must be cut to the output rows along with cur and inpL, since it
            // is multiplied row by row with the gate further down.
            if (il == int(n_layer) - 1) {
                cur   = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL  = dade_get_rows(ctx0, inpL, inp_out_ids);
                slice = dade_get_rows(ctx0, slice, inp_out_ids);
            }
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            dade_tensor * attn_out = dade_add(ctx0, cur, inpL);
            cb(attn_out, "attn_out", il);

            cur = build_norm(attn_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", -1);
            dade_tensor * pe_in = dade_add(ctx0, cur, attn_out);
            cb(pe_in, "pe_in", il);

            // The rows are narrowed to P values, passed through GELU and multiplied by the layer's
            // slice, then widened back to n_embd and normalised before they join the residual.
            dade_tensor * g = dade_gelu(ctx0, build_lora_mm(x.inp_gate, pe_in));
            g = build_lora_mm(x.proj, dade_mul(ctx0, g, slice));
            g = build_norm(g, x.post_norm, nullptr, LLM_NORM_RMS, il);
            cb(g, "per_layer_embd_out", il);
            // The factor scales the residual as well as the new part, so it affects everything
            // passed on to the next layer.
            cur = dade_mul(ctx0, dade_add(ctx0, pe_in, g), x.layer_output_scale);
            cb(cur, "out_scaled", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // With no layers the loop never picks the output rows, so it is done here.
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_embd", -1);
        // Set after the projection, so that the rows handed to pooling are n_embd_out values wide.
        res->t_embd = cur;
        dade_build_forward_expand(gf, cur);
    }

    // {P, rows, n_layer}
    dade_tensor * build_inp_per_layer(dade_tensor * inp) const {
        const int64_t P    = hparams.n_embd_per_layer;
        // For token rows this cancels the sqrt(n_embd) factor applied to the input, so the
        // projection in effect sees the unscaled embeddings.
        dade_tensor * proj = dade_scale(ctx0, dade_mul_mat(ctx0, m.per_layer_model_proj, inp), 1.0f / sqrtf(float(n_embd)));
        // Splits each row's n_layer * P values into one group of P per layer: the first P belong
        // to layer 0, the next P to layer 1.
        proj               = dade_reshape_3d(ctx0, proj, P, n_layer, n_tokens);
        proj               = build_norm(proj, m.per_layer_proj_norm, nullptr, LLM_NORM_RMS, -1);
        cb(proj, "inp_per_layer", -1);
        // Swaps the layer and row dimensions, {P, n_layer, rows} to {P, rows, n_layer}, and the
        // copy packs each layer's rows into one block for the views in the loop.
        return dade_cont(ctx0, dade_permute(ctx0, proj, 0, 2, 1, 3));
    }
};

// The caller takes ownership of the returned graph.
llm_graph_context * rodiv_model_gemma_embedding2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
