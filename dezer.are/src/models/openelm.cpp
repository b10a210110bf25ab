// OpenELM: the pre-norm decoder whose head counts and feed-forward widths
// are read per layer. Each layer projects Q, K and V with one fused weight
// of (h + 2 hkv) heads, normalises every Q and K head with its own weight,
// rotates both and attends over the cache; the head is always the token
// table, an "output" tensor of the file is left unread.
#include "models/openai-moe.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loads and builds a decoder in which no two layers need have the same shape. Head counts and
// feed-forward width are looked up per layer, once to create the tensors and again to split the
// fused projection, so both places must agree on the order Q, K, V and on one head size d. The
// graph cuts that projection into three views, normalises and rotates Q and K, and passes all
// three to attention. The token table serves at both ends, as the embedding and as the output
// head.
void rodiv_model_openelm::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_model_oai_elm_orion_type(arch, hparams.n_layer());
}

void rodiv_model_openelm::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // The fused row is cut in units of a single d, which works only if K and V heads are equally
    // wide.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t d       = hp.n_embd_head_k;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // Asks for the token table a second time under its own name; the duplicate flag marks it as a
    // repeat of the tensor already requested above.
    output      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    // a head the file may still hold is counted, never loaded
    create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED | TENSOR_SKIP);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l   = layers[il];
        const int64_t h   = hp.n_head(il);
        const int64_t hkv = hp.n_head_kv(il);
        const int64_t f   = hp.n_ff(il);
        // a layer without heads or feed-forward rows has nothing to build
        RODIV_LOAD_CHECK(h > 0 && hkv > 0 && h % hkv == 0 && f > 0);
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // Q takes h heads, K and V take hkv each: with h = 12, hkv = 3 and d = 64 the row holds 18
        // * 64 = 1152 values.
        l.wqkv        = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, (h + 2 * hkv) * d }, 0);
        // The weight is d long, so all heads of the layer share it while each is normalised
        // separately.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { d }, 0);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { d }, 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { d * h, n_embd }, 0);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, f }, 0);
        l.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { f, n_embd }, 0);
        l.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, f }, 0);
    }
}

struct rodiv_model_openelm::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t d = hparams.n_embd_head_k;
        RODIV_GRAPH_CHECK(int64_t(hparams.n_embd_head_v) == d);

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(d));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const int64_t       h     = hparams.n_head(uint32_t(il));
            const int64_t       hkv   = hparams.n_head_kv(uint32_t(il));

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            dade_tensor * qkv = build_lora_mm(layer.wqkv, cur);
            cb(qkv, "wqkv", il);
            // Splitting the row into heads turns a head range into a plain offset for the views
            // below.
            qkv = dade_reshape_3d(ctx0, qkv, d, h + 2 * hkv, n_tokens);
            const size_t  es = dade_element_size(qkv);
            // The three views copy nothing. They keep the strides of the fused tensor, so stepping
            // to the next token skips all h + 2 * hkv heads and not just the view's own.
            dade_tensor * Q  = dade_view_3d(ctx0, qkv, d, h, n_tokens, qkv->nb[1], qkv->nb[2], 0);
            cb(Q, "Qcur", il);
            // K begins after the h Q heads: with 4-byte elements, d = 64 and h = 12, that is byte
            // 3072.
            dade_tensor * K = dade_view_3d(ctx0, qkv, d, hkv, n_tokens, qkv->nb[1], qkv->nb[2], es * d * h);
            cb(K, "Kcur", il);
            // V begins after Q and K: with hkv = 3 as well, byte 4 * 64 * 15 = 3840, and its 768
            // bytes end exactly at the row's 4608.
            dade_tensor * V = dade_view_3d(ctx0, qkv, d, hkv, n_tokens, qkv->nb[1], qkv->nb[2], es * d * (h + hkv));
            cb(V, "Vcur", il);

            // The first dimension is d here, so the norm runs within one head and not over the
            // whole row. It comes before the rotation, which therefore acts on normalised heads.
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur", il);
            K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur", il);
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur", il);
            K = build_rope(K, inp_pos, il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);

            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale,
                             il);

            // All tokens must pass through the last attention, but the feed-forward block needs
            // only the requested rows. cur and inpL are cut with the same ids so that their sum
            // still pairs each token with itself.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, inpL, cur);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            // Applied to the finished sum, so the control vector reaches the next layer's input.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // model.output is the token table, so each logit is the product of a hidden row with one
        // token's embedding.
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_openelm::build_arch_graph(const llm_graph_params & params) const {
    // The caller takes over the graph through the released pointer.
    return std::make_unique<graph>(params).release();
}
