// StarCoder2: per layer a biased layer norm, Q, K and V (separate or fused,
// with their biases) turned as NEOX halves, attention with the biased
// projection added back, a biased layer norm and the biased GELU block
// (no gate) added back.
#include "models/starcoder.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loads a decoder with rotated heads and biased layer norms, and supplies the graph function that
// it shares with other models. The model's own graph only checks its sizes and then calls
// rotated_layer_norm_decoder in sequential form. That function runs the norm, rotation and
// attention of each layer, then either hands over to starcoder_layer_tail or adds a parallel
// feed-forward branch itself. In both forms the last layer reduces the rows to the wanted outputs
// before starcoder_head makes the logits.
llm_type rodiv_model_starcoder2_type(uint32_t n_layer) {
    switch (n_layer) {
        case 30: return llm_type_by_name("3B");
        case 32: return llm_type_by_name("7B");
        case 40: return llm_type_by_name("15B");
        case 52: return llm_type_by_name("20B");
        case 88: return llm_type_by_name("34B");
        default: return llm_type_by_name("?B");
    }
}

void rodiv_model_starcoder2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_starcoder2_type(hparams.n_layer());
}

void rodiv_model_starcoder2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    RODIV_CHECK_HEAD_SIZES();
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    // Optional, so a null result here leads to the token table being used again as the head.
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        // Q is n_embd wide while K and V follow the K/V head count: n_embd = 3072 with 24 heads of
        // 128 and 2 K/V heads gives 3072, 256 and 256.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        // The attention bias is required for this model, though the shared graph just passes on
        // whatever the layer holds.
        l.bo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
        l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
    }
}

struct rodiv_model_starcoder2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        // This model turns whole heads, so the rotated size must equal the head size. The check
        // stays here and not in the shared decoder, which also serves models that turn only the
        // leading part of a head.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        rotated_layer_norm_decoder(*this, false);
    }
};

// Adds the whole graph to g, from token input to logits. The caller must have checked that K and V
// heads have one size, since n_embd_head is taken from V and used for all three.
void rotated_layer_norm_decoder(llm_graph_context & g, bool parallel) {
    const int64_t n_embd_head = g.hparams.n_embd_head_v;
    dade_tensor * inpL        = g.build_inp_embd(g.model.tok_embd, 1.0f);
    dade_tensor * inp_pos     = g.build_inp_pos();
    auto *        inp_attn    = g.build_attn_inp_kv();
    dade_tensor * inp_out_ids = g.build_inp_out_ids();
    // The usual attention scale, one over the root of the head size: 128 gives about 0.088.
    const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < int(g.n_layer); ++il) {
        const rodiv_layer & layer = g.model.layers[size_t(il)];
        dade_tensor *       cur   = g.build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        g.cb(cur, "attn_norm", il);
        llm_graph_qkv qkv = g.build_qkv(layer, cur, n_embd_head, g.hparams.n_head(uint32_t(il)),
                                        g.hparams.n_head_kv(uint32_t(il)), il);
        // Only Q and K are rotated, because position should affect the attention weights; V goes
        // through unchanged.
        dade_tensor * Q = g.build_rope(qkv.q, inp_pos, il);
        dade_tensor * K = g.build_rope(qkv.k, inp_pos, il);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        g.cb(qkv.v, "Vcur", il);
        cur = g.build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                           kq_scale, il);
        // The tail drops the unused rows of the last layer itself, so continue must skip the
        // selection below; otherwise the row ids would be applied to tensors already cut down.
        if (!parallel) {
            inpL = starcoder_layer_tail(g, layer, cur, inpL, inp_out_ids, il);
            continue;
        }
        // both branches read the layer input: the block never sees this
        // layer's attention
        if (il == int(g.n_layer) - 1) {
            // The attention output and the layer input are cut together, after attention has read
            // every token, so that the block and both sums below work on matching rows.
            cur  = dade_get_rows(g.ctx0, cur, inp_out_ids);
            inpL = dade_get_rows(g.ctx0, inpL, inp_out_ids);
        }
        // The norm reads inpL alone, whereas the sequential tail norms the sum of inpL and the
        // attention output.
        dade_tensor * f = g.build_norm(inpL, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
        g.cb(f, "ffn_norm", il);
        f = g.build_ffn(f, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                        layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        g.cb(f, "ffn_out", il);
        // The layer input is added here and only here; the next sum brings in the attention
        // output, so the layer gives x + ffn(norm(x)) + att and counts x once.
        dade_tensor * out = dade_add(g.ctx0, f, inpL);
        // The name ffn_out is given a second time, now to the block's output with the layer input
        // added.
        g.cb(out, "ffn_out", il);
        // The control vector comes after both branches are joined, so it acts on the full layer
        // output, as in the sequential tail.
        out = g.build_cvec(dade_add(g.ctx0, out, cur), il);
        g.cb(out, "l_out", il);
        inpL = out;
    }

    // inpL holds only the wanted output rows at this point, whichever form the layers took.
    starcoder_head(g, inpL);
}

// The constructor does all the building, and release() then gives the caller ownership.
llm_graph_context * rodiv_model_starcoder2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
