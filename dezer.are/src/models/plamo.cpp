// PLaMo: one RMS norm feeds the attention and the gated feed-forward block
// side by side; both outputs join the residual.
#include "models/plamo.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Loads PLaMo's weights and wires them into a graph in which each layer norms its input once. The
// loaders fill the model fields and the layer list, and plamo_graph reads them from there, so both
// loading steps have to come before build_arch_graph. The label function also covers a second
// variant through its plamo2 flag, where 32 layers are ambiguous and the width decides: 2048 gives
// "2B", 4096 gives "8B". A combination not listed returns 0 without a name lookup.
llm_type rodiv_plamo_type(uint32_t n_layer, uint32_t n_embd, bool plamo2) {
    const char * name = nullptr;
    if (!plamo2) {
        name = n_layer == 40 ? "13B" : nullptr;
    } else if (n_layer == 16) {
        name = "1B";
    } else if (n_layer == 32 && n_embd == 2048) {
        name = "2B";
    } else if (n_layer == 32 && n_embd == 4096) {
        name = "8B";
    }
    return name ? llm_type_by_name(name) : 0;
}

void rodiv_model_plamo::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // With false only the layer count matters: 40 layers give "13B", any other count gives 0, and
    // the width is ignored.
    type = rodiv_plamo_type(hparams.n_layer(), hparams.n_embd, false);
}

void rodiv_model_plamo::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    RODIV_CHECK_HEAD_SIZES();
    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        const int64_t n_ff = hparams.n_ff(uint32_t(il));
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // K and V share one width here, the value width of the layer, while Q is as wide as the
        // embedding.
        create_tensor_qkv(l, il, n_embd, n_embd, hparams.n_embd_v_gqa(uint32_t(il)),
                          hparams.n_embd_v_gqa(uint32_t(il)), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        // Gate and up must agree in shape, because their outputs are multiplied value by value;
        // the product is n_ff wide, which is what ffn_down takes in.
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

namespace {

struct plamo_graph : llm_graph_context {
    explicit plamo_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        // Stricter than the Phi graphs, which accept a smaller n_rot: here each head has to turn
        // as a whole.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // h feeds both attention and the feed-forward block, while inpL is kept un-normed for
            // the residual sum.
            dade_tensor *       h     = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, h, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // The scale goes in as an argument and is applied to the scores, so Q stays unscaled
            // above. For a head of 64 values it is 1 / 8 = 0.125; scaling Q as well would apply it
            // twice.
            dade_tensor * attn = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr,
                                            nullptr, kq_scale, il);
            // On the last layer only the requested rows continue. h has to be cut along with attn
            // and inpL, since the feed-forward output computed from it must match them row for row
            // in the sum. Doing this after attention leaves the other tokens' keys and values
            // available to it.
            if (il == int(n_layer) - 1 && out_ids) {
                attn = dade_get_rows(ctx0, attn, out_ids);
                h    = dade_get_rows(ctx0, h, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            // With LLM_FFN_PAR the gate and the up projection both read h, and the SiLU of the
            // gate multiplies the up output. The sequential mode would hand the gate an n_ff wide
            // input, but its tensor expects n_embd.
            dade_tensor * ffn = build_ffn(h, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr,
                                          layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(ffn, "ffn_out", il);
            dade_tensor * cur = dade_add(ctx0, dade_add(ctx0, ffn, attn), inpL);
            cur               = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Stored before cur is overwritten by the head's product, so it keeps the normed states
        // and not the logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Expanding from the logits pulls in the nodes they depend on, including the normed states
        // stored as t_embd.
        dade_build_forward_expand(gf, cur);
    }
};

}  // namespace

llm_graph_context * rodiv_model_plamo::build_arch_graph(const llm_graph_params & params) const {
    // Ownership passes to the caller through the raw pointer; the temporary unique_ptr no longer
    // frees the graph.
    return std::make_unique<plamo_graph>(params).release();
}
