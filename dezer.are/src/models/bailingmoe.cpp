// Bailing MoE: attention with separate Q, K and V over a key/value cache and,
// on every layer, soft-max routed experts plus shared experts whose width is
// the expert width times their count.
#include "models/bailing.h"
#include "models/nextn.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Fills hparams from the file's keys before load_arch_tensors sizes anything by them. Reads that
// end in false may find no key and then leave the field at its earlier value; the others are
// required.
void rodiv_model_bailingmoe::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // read and printed; every layer of this graph has experts
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    // One expert width per layer may be given, yet load_arch_tensors sizes every layer by the
    // entry for layer 0.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // The type is only a size label picked by layer count: 28 gives "16B", 88 gives "290B".
    // Another count gets 0 and still loads.
    switch (hp.n_layer()) {
        case 28: type = llm_type_by_name("16B"); break;
        case 88: type = llm_type_by_name("290B"); break;
        default: type = 0; break;
    }
}

// Creates the tensors with the shapes the graph multiplies by, the input width first. A shape
// changed here needs the matching change in the graph below.
void rodiv_model_bailingmoe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp        = hparams;
    const int64_t n_embd    = hp.n_embd;
    const int64_t n_vocab   = vocab.n_tokens();
    const int64_t n_rot     = hp.n_rot;
    // Layer 0's head counts size all layers, while the graph asks hparams for the counts of each
    // layer, so the file has to use the same counts throughout.
    const int64_t n_head    = hp.n_head(0);
    const int64_t n_head_kv = hp.n_head_kv(0);
    const int64_t n_expert  = hp.n_expert;
    const int64_t n_ff_exp  = hp.n_ff_exp(0);
    // With an expert width of 1408 and 2 shared experts this gives 2816: the shared experts are
    // stored as one wide feed-forward, not as separate tensors.
    const int64_t n_ff_sh   = n_ff_exp * hp.n_expert_shared;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        // The number of experts used is asked per layer, so the test sits in the loop; the error
        // is raised before that layer creates a tensor.
        if (hp.n_expert_used(uint32_t(il)) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // A head is n_rot wide here. With n_rot 128, 16 heads and 4 key/value heads, Q is 2048
        // wide and K and V 512 each.
        create_tensor_qkv(l, il, n_embd, n_head * n_rot, n_head_kv * n_rot, n_head_kv * n_rot, 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * n_rot, n_embd }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        // The third dimension is the expert index, so one tensor holds the same matrix for all
        // experts of the layer.
        l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
        l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_sh }, 0);
        l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_sh }, 0);
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_sh, n_embd }, 0);
    }
}

// Thin wrapper that fixes the two tensor names and the 1.0f factor; only the gating varies between
// callers. Bailing MoE passes soft-max, the later two models the function read from their file.
dade_tensor * rodiv_bailing_moe(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                rodiv_expert_gating_func_type gating, int il) {
    return rodiv_moe_with_shared(g, layer, cur, gating, "ffn_moe_out", "ffn_shexp", 1.0f, il);
}

// The constructor builds the whole graph, so an object of this type is complete once made.
struct rodiv_model_bailingmoe::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        // Heads are split by n_embd_head_k and scaled by n_rot, while loading sized them by n_rot.
        // The two values must therefore agree for the reshapes to fit.
        const int64_t n_head_dim = hparams.n_embd_head_k;
        const float   kq_scale   = 1.0f / sqrtf(float(hparams.n_rot));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_head_dim, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Only Q and K are rotated: position acts through their dot product, and V is carried
            // as it is.
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // Rows are dropped only after the last attention, since every token must still put its
            // key and value into the cache. Both cur and the residual inpL are cut, or the
            // addition below would meet unequal row counts. With 512 tokens and one wanted output,
            // the last feed-forward runs on 1 row.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = rodiv_bailing_moe(*this, layer, cur, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(cur, "ffn_out", il);
            // The control vector is applied after the residual sum, so it shifts what the next
            // layer reads.
            cur = build_cvec(dade_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed state before the output matrix, already cut to the
        // requested rows.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The unique_ptr gives up the finished graph, so the caller owns the returned pointer.
llm_graph_context * rodiv_model_bailingmoe::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
