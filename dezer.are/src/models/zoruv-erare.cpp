// Zoruv-Erare: window layers of the file's per-layer pattern, which alone
// rotate, over the full/sliding-window cache pair; Q and K normalised with
// weights before RoPE; the attention output and the feed-forward output each
// normalised before they join the residual stream. Every n-th layer holds
// experts that work in a latent width: the router reads the full row, the
// experts read its projection down to the latent width (weights
// renormalised), and their sum is projected back up.
#include "models/zudezo.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Fills the hyperparameters that load_arch_tensors and the graph rely on, and throws on values
// they could not work with. The order matters: the length of the window pattern is tested before
// the pattern itself is read and copied.
void rodiv_model_maion_coder::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hp.n_moe_layer_step);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    // A zero step would make the modulo in load_arch_tensors divide by zero, and a zero latent
    // size or expert count would give the expert tensors an empty dimension.
    if (hp.n_moe_layer_step == 0 || hp.moe_latent_size == 0 || hp.n_expert == 0) {
        throw std::runtime_error("zoruv-erare requires a positive MoE layer step, latent size and expert count");
    }
    // Both window reads are optional, so the zeros set beforehand are what a file without these
    // keys leaves behind. The check below then rejects it with one message for both cases.
    hp.n_swa = 0;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    uint32_t n_pattern = 0;
    ml.get_arr_n(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, n_pattern, false);
    if (hp.n_swa == 0 || n_pattern != hp.n_layer_all) {
        throw std::runtime_error(
            "zoruv-erare requires a positive sliding window and a sliding window pattern for each layer");
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all);
    // Rotation follows the window flag layer by layer: a layer whose pattern entry is set gets
    // RoPE, and a full-attention layer gets none.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.rope_layers[il] = hp.swa_layers[il];
    }
    hp.swa_type                  = RODIV_SWA_TYPE_STANDARD;
    // The window layers get the same RoPE base and scale as the model-wide values, so the two
    // attention kinds differ in whether they rotate, not in frequency.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    type                         = 0;
}

// Creates the tensors with shapes taken from the hyperparameters, so load_arch_hparams must have
// run. All are requested with flag 0, including the output matrix, which has no fallback to the
// token embedding here.
void rodiv_model_maion_coder::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t hd       = hp.n_embd_head_k;
    const int64_t n_expert = hp.n_expert;
    const int64_t L        = hp.moe_latent_size;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l   = layers[il];
        const int64_t n_q = int64_t(hp.n_head(il)) * hd;
        l.attn_norm       = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        // The Q and K norms are one head wide, not n_q wide, so a single weight vector is shared
        // by all heads of the layer.
        l.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
        // Counting starts at one, so the expert layer closes each group: with a step of 3, layers
        // 2, 5 and 8 hold experts and the others are dense. A step of 1 makes every layer an
        // expert layer.
        if ((il + 1) % hp.n_moe_layer_step == 0) {
            const int64_t w = hp.n_ff_exp(il);
            // Width and used-expert count are checked here and not for the whole array, so dense
            // layers may carry zeros in these entries.
            RODIV_LOAD_CHECK(w > 0 && hp.n_expert_used(il) > 0);
            // The router takes n_embd inputs while the expert matrices below take L. The graph
            // therefore has to compute the routing logits itself, outside the expert block.
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
            l.ffn_latent_down = create_tensor(tn(LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), { n_embd, L }, 0);
            l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { L, w, n_expert }, 0);
            l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { L, w, n_expert }, 0);
            l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { w, L, n_expert }, 0);
            l.ffn_latent_up   = create_tensor(tn(LLM_TENSOR_FFN_LATENT_UP, "weight", il), { L, n_embd }, 0);
        } else {
            const int64_t n_ff = hp.n_ff(il);
            RODIV_LOAD_CHECK(n_ff > 0);
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        }
    }
}

struct rodiv_model_maion_coder::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // Q, K and V heads must share one width, and n_rot must equal it, so RoPE covers the whole
        // head on the layers that rotate.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // The usual dot-product scale: a head of 64 gives 1 / 8 = 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // The norm comes before RoPE. V goes into the attention as projected, with no norm of
            // its own.
            dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            dade_tensor * K   = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            Q                 = build_rope(Q, inp_pos, il);
            K                 = build_rope(K, inp_pos, il);

            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // Rows without a requested output are dropped in the last layer, after its attention,
            // because the attention still needs K and V of the whole batch. Both tensors must
            // shrink together, or the addition below would meet different row counts. With 512
            // tokens and one output, the last feed-forward handles a single row.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            // The norm applies to the attention output alone; inpL joins unnormalised, so the
            // residual path runs through the layers untouched.
            dade_tensor * y = dade_add(ctx0, build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il), inpL);
            dade_tensor * z = build_norm(y, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            dade_tensor * f = nullptr;
            // The presence of the router tensor picks the branch, which keeps the graph in step
            // with the layer choice made in load_arch_tensors.
            if (layer.ffn_gate_inp) {
                // Router and down projection both read the same normalised row z. The logits are
                // handed over as the last argument of build_moe_ffn, since its input is the latent
                // row, whose width L does not fit the router matrix.
                dade_tensor * logits = build_lora_mm(layer.ffn_gate_inp, z);
                dade_tensor * latent = build_lora_mm(layer.ffn_latent_down, z);
                dade_tensor * m      = build_moe_ffn(latent, layer.ffn_gate_inp, layer.ffn_up_exps,
                                                     layer.ffn_gate_exps, layer.ffn_down_exps, nullptr, n_expert,
                                                     hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true, 0.0f,
                                                     RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il, nullptr, nullptr,
                                                     nullptr, nullptr, logits);
                // The expert sum is still L wide and must return to n_embd before the post norm
                // and the addition to y.
                f = build_lora_mm(layer.ffn_latent_up, m);
            } else {
                f = build_ffn(z, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                              nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            }
            cur  = dade_add(ctx0, build_norm(f, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il), y);
            // The control vector is applied after both residual additions, so its effect reaches
            // the next layer through inpL.
            cur  = build_cvec(cur, il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normalised state before the output matrix, holding just the
        // rows selected in the last layer.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_maion_coder::build_arch_graph(const llm_graph_params & params) const {
    // Ownership of the graph passes to the caller through the raw pointer.
    return std::make_unique<graph>(params).release();
}
