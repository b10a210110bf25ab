// gpt-oss: pre-norm layers of attention with per-head sinks over the
// full/sliding-window cache pair (even layers within the window by
// default), then the expert block: router and expert biases, the clamped
// OAI SwiGLU (alpha 1.702, limit 7), top-k on the raw router logits and a
// soft-max over the chosen ones. Every projection is n_rot wide per head.
// The hidden rows after the last layer are the next-token rows; when the
// context asks for them for every token the selection of the output rows
// waits until after they are taken. Also the size labels of gpt-oss,
// OpenELM and Orion.
#include "models/openai-moe.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Maps layer counts to size labels for three families, then loads and builds the gpt-oss decoder.
// The label function depends on nothing but its arguments, and an unlisted count yields "?B"
// instead of failing. Loading fills hparams first, because the tensor shapes and the per-layer
// head counts in the graph are taken from it. The graph then runs each layer as attention followed
// by experts, and cuts the rows down to the requested outputs exactly once, at a place that
// depends on whether next-token rows are wanted for every token.
llm_type rodiv_model_oai_elm_orion_type(llm_arch arch, uint32_t n_layer) {
    const char * name = "?B";
    if (arch == LLM_ARCH_GPT_OSS) {
        name = n_layer == 24 ? "20B" : n_layer == 36 ? "120B" : "?B";
    } else if (arch == LLM_ARCH_OPENELM) {
        name = n_layer == 16 ? "270M" : n_layer == 20 ? "450M" : n_layer == 28 ? "1B" : n_layer == 36 ? "3B" : "?B";
    } else if (arch == LLM_ARCH_ORION) {
        name = n_layer == 40 ? "14B" : "?B";
    }
    return llm_type_by_name(name);
}

void rodiv_model_openai_moe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The key may hold one number or one per layer; the array is filled for n_layer_all layers,
    // though the tensor shapes below use the entry of layer 0.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    // Read without the optional flag that the window base below gets, so a file is expected to
    // name its window.
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 2, false);
    // Base and scale both start from the full layers' values, so window layers rotate identically
    // unless the optional key after this replaces the base.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    type = rodiv_model_oai_elm_orion_type(arch, hp.n_layer());
}

void rodiv_model_openai_moe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp = hparams;
    // the cache rows and the projections share one head size
    RODIV_LOAD_CHECK(hp.n_rot == hp.n_embd_head_k);
    RODIV_LOAD_CHECK(hp.n_rot == hp.n_embd_head_v);
    RODIV_LOAD_CHECK(hp.n_expert > 0);
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_rot    = hp.n_rot;
    const int64_t n_expert = hp.n_expert;
    // Layer 0's width is used for the expert tensors of all layers, so they have to share one
    // width.
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    RODIV_LOAD_CHECK(n_ff_exp > 0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l       = layers[il];
        // The head size is independent of n_embd, so the Q row can be wider than the hidden row:
        // 64 heads of 64 give 4096 even where n_embd is 2880. The output projection brings the row
        // back to n_embd.
        const int64_t n_q     = int64_t(hp.n_head(il)) * n_rot;
        const int64_t n_kv    = int64_t(hp.n_head_kv(il)) * n_rot;
        l.attn_norm           = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_post_norm      = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_q, n_kv, n_kv, 0);
        l.wo                  = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        // One learned value per head, so the length follows this layer's head count and not the
        // row width.
        l.attn_sinks          = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", il), { int64_t(hp.n_head(il)) }, 0);
        l.ffn_gate_inp        = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
        l.bo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_gate_inp_b  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "bias", il), { n_expert }, 0);
        // Expert biases have one column per expert, as long as that product's output: n_ff_exp for
        // gate and up, n_embd for down.
        l.ffn_gate_exps_b = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "bias", il), { n_ff_exp, n_expert }, 0);
        l.ffn_down_exps_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "bias", il), { n_embd, n_expert }, 0);
        l.ffn_up_exps_b   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "bias", il), { n_ff_exp, n_expert }, 0);
    }
}

struct rodiv_model_openai_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_rot = hparams.n_rot;

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_rot));
        // next-token rows of every token: the output rows are taken after them
        const bool    keep_rows   = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // Recorded before the norm and before any row is dropped, so even the last layer's
            // entry covers all tokens.
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_rot, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, layer.attn_sinks,
                             nullptr, kq_scale, il);
            cb(cur, "attn_out", il);

            // With keep_rows set, the last expert block must still process every token, so the cut
            // is left to the end of the graph. Otherwise both operands of the addition are cut
            // here, which spares the expert block the unwanted rows.
            if (il == int(n_layer) - 1 && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);

            // The order is router, up, gate, down, and the fields are filled by position. Up and
            // gate biases have the same shape, so swapping them would raise no shape error and
            // would simply give wrong results.
            const llm_moe_biases biases = { layer.ffn_gate_inp_b, layer.ffn_up_exps_b, layer.ffn_gate_exps_b,
                                            layer.ffn_down_exps_b };
            // Weights come from the chosen logits only: with logits 2, 1 and 0 and two experts
            // used, the first two get about 0.73 and 0.27, and the third does not enter the sum.
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SWIGLU_OAI_MOE, false,
                                hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT, il,
                                nullptr, nullptr, nullptr, nullptr, nullptr, &biases);
            cb(cur, "ffn_moe_out", il);

            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        cb(inpL, "h_nextn", -1);
        // Taken before the output norm, so these rows are unnormalised. They cover all tokens when
        // keep_rows is set, and otherwise just the output rows.
        res->t_h_nextn = inpL;
        dade_build_forward_expand(gf, inpL);
        // Covers the two cases in which the loop made no cut: keep_rows held it back, or there was
        // no layer to make it in. A second cut would be wrong, since the ids index the full batch:
        // ids 3 and 7 point past the end of a tensor already reduced to two rows.
        if (keep_rows || n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Expanding from the logits pulls in whatever they depend on that is not yet in the graph.
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_openai_moe::build_arch_graph(const llm_graph_params & params) const {
    // Ownership passes to the caller as a raw pointer.
    return std::make_unique<graph>(params).release();
}
