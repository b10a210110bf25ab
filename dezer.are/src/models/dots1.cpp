// Dots 1: hyper-parameters, tensors and the grouped-query graph with
// per-head Q and K norms, dense leading layers and routed plus shared
// experts.
#include "models/dots.h"

#include "models/deepseek2-graph.h"

#include <memory>
#include <stdexcept>

// Loads a mixture-of-experts decoder and builds its compute graph. Hyper-parameters come first,
// because the tensor step checks them and derives its shapes from them; the graph then reads
// hparams and layers. Whether a layer is dense or routed is decided while tensors are created, and
// the graph follows that choice by testing for the router tensor. In the graph, the token rows
// that need no output are dropped inside the last layer, and the final norm feeds both the
// embeddings and the logits.
void rodiv_model_dots1::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    type = hp.n_layer() == 62 ? llm_type_by_name("142B") : 0;
}

// Settings that the graph would reject are checked before any tensor is created, so a bad file
// fails at load.
void rodiv_model_dots1::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // the router's scores need a gating function; a file without one would
    // fail at its first graph
    if (hp.n_layer() > hp.n_layer_dense_lead && hp.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        // Thrown only if at least one layer is routed: 62 layers with 1 dense leading layer need
        // the function, while 3 layers with 3 dense leading ones load without it.
        throw std::runtime_error("dots1: the file gives no expert_gating_func (or 0), which the expert router "
                                 "needs");
    }
    // The graph shapes Q, K and V with one head size and rotates the whole head, so key size,
    // value size and rotation size must all agree. The graph constructor repeats both checks.
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_rot);
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Total width over all heads, taken from layer 0 and used for Q, K, V and the output
    // projection of every layer: 128 channels and 32 heads give 4096. The cast comes first so that
    // the product is computed in 64 bits.
    const int64_t q       = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // as many key and value heads as query heads
        create_tensor_qkv(l, il, n_embd, q, q, q, 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { q, n_embd }, 0);
        // The K and Q norms have one weight per channel of a head, shared by all heads.
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { int64_t(hp.n_embd_head_k) }, 0);
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { int64_t(hp.n_embd_head_k) }, 0);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // With a lead of 1, layer 0 is dense and routing starts at layer 1. The continue skips the
        // router tensor, whose absence is what sends the graph down the dense path.
        if (il < int(hp.n_layer_dense_lead)) {
            rodiv_deepseek2_dense_tensors(*this, l, il, 0);
            continue;
        }
        const int64_t X        = hp.n_expert;
        const int64_t n_ff_exp = hp.n_ff_exp(0);
        // The shared experts are stored as one wider feed-forward block: 2 experts of width 1000
        // become a single block of width 2000.
        const int64_t n_ff_sh  = n_ff_exp * hp.n_expert_shared;
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, TENSOR_NOT_REQUIRED);
        // Sits behind the dense branch, so a file with dense layers only may have no experts at
        // all.
        if (X == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(uint32_t(il)) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        // All X experts are stacked along the third dimension, so one tensor holds a whole layer's
        // gates. The down projection swaps the first two sizes because it maps back to n_embd.
        l.ffn_gate_exps  = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, X }, 0);
        l.ffn_up_exps    = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, X }, 0);
        l.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, X }, 0);
        l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_sh }, 0);
        l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_sh }, 0);
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_sh, n_embd }, 0);
    }
}

struct rodiv_model_dots1::graph : llm_graph_context {
    // Wires the nodes layer by layer; inpL carries the running residual from one layer to the
    // next.
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == hparams.n_embd_head_k, "n_embd_head == hparams.n_embd_head_k()");
        RODIV_GRAPH_CHECK_AS(n_embd_head == hparams.n_rot, "n_embd_head == n_rot");
        // Constant over the layers because the head size is: 64 channels give 0.125.
        const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

        dade_tensor *             inpL        = build_inp_embd(model.tok_embd);
        dade_tensor *             inp_pos     = build_inp_pos();
        llm_graph_input_attn_kv * inp_attn    = build_attn_inp_kv();
        dade_tensor *             inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Q and K are normalised before they are rotated, since the norm weights belong to
            // fixed channels and rotation mixes channels in pairs.
            dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            Q               = build_rope(Q, inp_pos, il);
            dade_tensor * K = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // Rows are cut only after the last attention, because every token must still serve
            // there as key and value. With 512 tokens and one wanted output, the last feed-forward
            // then works on one row. cur and inpL are cut with the same ids, or the addition below
            // would not match.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // A missing router marks a leading dense layer, matching the continue in
            // load_arch_tensors.
            if (!layer.ffn_gate_inp) {
                cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr,
                                layer.ffn_gate_s, layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU,
                                LLM_FFN_PAR, il);
            } else {
                cur = rodiv_moe_with_shared(*this, layer, cur, "ffn_moe_out", "ffn_shexp", 1.0f, il);
            }
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // Without layers the cut in the loop never runs, so it is done here to keep the row count
        // the outputs expect.
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Set before the stage test, so the normalised hidden state is available even where no
        // logits are built.
        res->t_embd = cur;
        if (cparams.is_last_stage) {
            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
        }
        // cur is the logits on the last stage and the normalised hidden state otherwise; expanding
        // it pulls in everything it depends on.
        dade_build_forward_expand(gf, cur);
    }
};

// Ownership of the finished graph passes to the caller through release.
llm_graph_context * rodiv_model_dots1::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
