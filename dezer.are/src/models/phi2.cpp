// Phi-2: one biased layer norm feeds attention and the feed-forward block
// side by side, and both outputs join the residual in one sum, so the
// feed-forward block never sees the attention result. Q, K and V carry
// biases and only the leading n_rot values of each head turn (n_rot may be
// smaller than the head); Q is scaled before attention instead of the
// scores. Also the size labels of the family.
#include "models/phi.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Turns the loaded hyperparameters and tensors of Phi-2 into a compute graph. load_arch_hparams
// comes first, as it reads the norm epsilon and picks the size label; load_arch_tensors then fills
// the model fields and the layer list, and the graph constructor wires those same pointers into
// nodes. The label function is shared with phi3.cpp and looks only at architecture and layer
// count: 32 layers give "3B" for Phi-2 and Phi-3 but "16x3.8B" for PhiMoE, and an unlisted count
// falls back to "?B".
llm_type rodiv_model_phi_type(llm_arch arch, uint32_t n_layer) {
    const char * name = "?B";
    if (arch == LLM_ARCH_PHI2) {
        name = n_layer == 24 ? "1B" : n_layer == 32 ? "3B" : "?B";
    } else if (arch == LLM_ARCH_PHI3) {
        name = n_layer == 24 ? "1B" : n_layer == 32 ? "3B" : n_layer == 40 ? "14B" : "?B";
    } else if (arch == LLM_ARCH_PHIMOE) {
        name = n_layer == 32 ? "16x3.8B" : "?B";
    }
    return llm_type_by_name(name);
}

void rodiv_model_phi2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_phi_type(arch, hparams.n_layer());
}

void rodiv_model_phi2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // Comes before the first tensor, because the code below creates the token table, each layer
    // and the head without asking which part of the model is wanted.
    require_whole_stage();
    const auto & hp = hparams;
    // the rotation turns a leading part of each head, never more than it
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    // Equality is allowed. With a head of 80 values and n_rot of 32, the first 32 turn and the
    // other 48 go into attention without position information.
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    output_b      = create_tensor(tn(LLM_TENSOR_OUTPUT, "bias"), { n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        // The value width is passed for K as well as V. That holds only because key and value
        // heads were checked above to be equally large.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
    }
}

struct rodiv_model_phi2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head size is used below for Q, K and V alike and for the attention scale, so the
        // graph refuses a model where the two sizes differ.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   q_scale     = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            // Kept under its own name because two readers need it: attention here and the
            // feed-forward block further down. inpL stays un-normed, since it is the residual that
            // both results are added to.
            dade_tensor * attn_norm_output = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
            cb(attn_norm_output, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, attn_norm_output, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            // Each score is a product of Q and K, so scaling Q scales every score by the same
            // factor. A head of 64 values gives 1 / 8 = 0.125. build_attn therefore gets 1.0f
            // below; passing q_scale there too would shrink the scores to 1/64.
            Q = dade_scale(ctx0, Q, q_scale);

            dade_tensor * attn = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr,
                                            nullptr, 1.0f, il);

            // Only the rows whose output is wanted go on, and the cut waits until after attention
            // because the dropped tokens still supply keys and values. All three tensors must
            // shrink together: with 8 tokens and one wanted row, attn, inpL and the feed-forward
            // input each go from 8 rows to 1, and a forgotten one would not match in the sums
            // below. A null inp_out_ids keeps every row.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                attn             = dade_get_rows(ctx0, attn, inp_out_ids);
                inpL             = dade_get_rows(ctx0, inpL, inp_out_ids);
                attn_norm_output = dade_get_rows(ctx0, attn_norm_output, inp_out_ids);
            }

            // the feed-forward block reads the same normed input as attention
            dade_tensor * ffn = build_ffn(attn_norm_output, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr,
                                          nullptr, layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU,
                                          LLM_FFN_SEQ, il);
            cb(ffn, "ffn_out", il);

            dade_tensor * cur = dade_add(ctx0, attn, ffn);
            cur               = dade_add(ctx0, cur, inpL);
            cur               = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        // The layers add their outputs to a residual that is never normed on the way, so it is
        // normed once here before the head. The -1 stands where a layer index would, as this step
        // belongs to no layer.
        dade_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // Taken after the final norm and before the head, so embeddings are n_embd wide while the
        // logits are n_vocab wide.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output_no_bias", -1);
        cur = dade_add(ctx0, cur, model.output_b);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_phi2::build_arch_graph(const llm_graph_params & params) const {
    // The constructor does all the wiring, so the object is complete when it is returned.
    // release() gives up ownership, and the caller has to free the graph.
    return std::make_unique<graph>(params).release();
}
