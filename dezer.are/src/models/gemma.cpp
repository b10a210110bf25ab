// Gemma: pre-norm attention and a GELU feed-forward block with a parallel
// gate over one KV cache; every input row, token or given, is scaled by
// sqrt(n_embd); the head is always the token table.
#include "models/gemma.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

void rodiv_model_gemma::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    switch (hparams.n_layer()) {
        case 18: type = llm_type_by_name("2B"); break;
        case 28: type = llm_type_by_name("7B"); break;
        default: type = 0; break;
    }
}

void rodiv_model_gemma::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_embd_q = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = vocab.n_tokens();

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // the head is tied whatever the file holds: a separate head is left unread
    create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED | TENSOR_SKIP);
    output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

struct rodiv_model_gemma::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        const int64_t n_head      = hparams.n_head(0);
        const int64_t n_head_kv   = hparams.n_head_kv(0);

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        inpL               = dade_scale(ctx0, inpL, sqrtf(float(n_embd)));
        cb(inpL, "inp_scaled", -1);

        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            Q = dade_scale(ctx0, Q, 1.0f / sqrtf(float(n_embd_head)));
            cb(Q, "Qcur_scaled", il);

            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, 1.0f, il);
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * sa_out = dade_add(ctx0, cur, inpL);
            cb(sa_out, "sa_out", il);

            cur = build_norm(sa_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, sa_out);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        if (!cparams.is_last_stage) {
            dade_build_forward_expand(gf, cur);
            return;
        }
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};

llm_graph_context * rodiv_model_gemma::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
