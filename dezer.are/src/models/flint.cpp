// Flint's hyper-parameters, tensors and graph. The expert counts are
// checked only when some layer holds experts, so a file of dense layers
// alone loads without them; the router's selection bias is optional. Head
// sizes that differ are refused at load rather than by a later graph.
#include "models/flint.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Reads the model's settings, creates its weight tensors from them and builds the graph that runs
// them. The three steps share the model's hparams and layers: the loader fills the settings first,
// the tensor shapes are computed from them, and the graph reads both. n_layer_dense_lead is the
// dividing line in both loading and graph building, so a layer's tensors and its feed-forward
// branch are chosen by the same test. In the graph each layer hands its rows to the next through
// inpL, and the last layer narrows them to the rows whose output is wanted.
void rodiv_model_flint::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    ml.get_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    type        = llm_type_by_name("?B");
}

// Keeps what the base class works out for layer il, then overwrites base and scale with the
// context's values, so these two are the same for every il.
rodiv_rope_params rodiv_model_flint::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

void rodiv_model_flint::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // Must come before any shape is made: the tensors below are sized by the K head size while the
    // graph splits heads by the V head size, so the two have to be equal.
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hp.n_embd_head_k;
    const int64_t n_head  = hp.n_head(0);
    // The width of all heads together need not equal n_embd: 48 heads of 128 give 6144 even if
    // n_embd is 4096, and wo maps that width back to n_embd.
    const int64_t n_q     = hd * n_head;
    const int64_t n_ff    = hp.n_ff(0);
    const int     opt     = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        // Sized for one head, not for n_q, because the graph normalises Q and K after they are
        // split into heads; all heads of a layer share these weights.
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hd }, 0);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hd }, 0);
        l.attn_sinks  = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", i), { n_head }, 0);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        // Layers below the lead count get one plain feed-forward block and skip the expert part.
        // With 4 layers and a lead count of 1, layer 0 is dense and layers 1 to 3 hold experts; a
        // lead count of 4 or more makes all of them dense.
        if (il < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            continue;
        }
        // the counts before any shape is made of them
        const int64_t n_expert = hp.n_expert;
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert }, opt);
        // The expert width is looked up per layer, so two expert layers may differ in it, unlike
        // n_ff above, which is taken from layer 0.
        const int64_t n_ff_exp = hp.n_ff_exp(il);
        const int64_t n_ff_sh  = hp.n_ff_shexp;
        // The last dimension stacks the experts: one tensor holds n_expert matrices, so 8 experts
        // of width 512 over n_embd 1024 make {1024, 512, 8}.
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_expert }, 0);
        // The shared experts are stored as a single block with no expert dimension, so n_ff_shexp
        // is the width of that whole block and n_expert_shared takes no part in the shape.
        l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_ff_sh }, 0);
        l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_ff_sh }, 0);
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_ff_sh, n_embd }, 0);
    }
}

// The constructor does all the work: once it returns, the result tensors are set and the nodes are
// in gf.
struct rodiv_model_flint::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        // (the head sizes were checked at load)
        const int64_t n_embd_head = hparams.n_embd_head_v;

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // The usual scaled dot-product factor; heads of 64 values give 1 / 8 = 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer    = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // Q and K are normalised before they are rotated, and V gets neither step.
            qkv.q             = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            qkv.k             = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            qkv.q             = build_rope(qkv.q, inp_pos, il);
            qkv.k             = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, layer.attn_sinks,
                             nullptr, kq_scale, il);

            // Rows without a wanted output are dropped only after the last attention, since until
            // then the other rows still need their keys and values. Both cur and inpL are cut, or
            // the sum below would join different row counts. With 512 rows and one output, the
            // last feed-forward block and the head handle one row.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // This must stay the same test as in load_arch_tensors, because the other branch's
            // tensors were never created for the layer.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                                layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            } else {
                dade_tensor * moe = build_moe_ffn(
                    cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                    layer.ffn_exp_probs_b, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                    hparams.expert_weights_norm, hparams.expert_weights_scale,
                    rodiv_expert_gating_func_type(hparams.expert_gating_func), il, layer.ffn_up_exps_s,
                    layer.ffn_gate_exps_s, layer.ffn_down_exps_s);
                cb(moe, "ffn_moe_out", il);
                // The shared block reads the same normalised rows as the routed experts, not their
                // result; the two outputs are then summed.
                dade_tensor * sh = build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s,
                                             layer.ffn_gate_shexp, nullptr, layer.ffn_gate_shexp_s,
                                             layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr,
                                             LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                cur = dade_add(ctx0, moe, sh);
                cb(cur, "ffn_out", il);
            }
            // The residual is added before the control vector is applied, so the next layer's
            // input includes both.
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embeddings are the normalised rows before the output matrix; cur is reassigned to
        // the logits right after.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The graph is complete when the constructor returns; release() hands the raw pointer to the
// caller, who then owns it.
llm_graph_context * rodiv_model_flint::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
