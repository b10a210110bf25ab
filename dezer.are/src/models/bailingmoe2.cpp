// Bailing MoE 2: one fused Q/K/V projection with per-head query and key
// norms before the rotation, dense leading layers, then routed experts with
// a selection bias and the file's gating function plus shared experts. The
// NextN block after the last layer is recognised and left unloaded.
#include "models/bailing.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Reads the keys that the tensor shapes and the graph rest on. The gating function is required
// here, as the graph has no default to choose for it.
void rodiv_model_bailingmoe2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    // The array covers n_layer_all, which counts the NextN block as well as the layers the graph
    // runs.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    // May be missing; load_arch_tensors takes a value of 0 as a sign to use the expert width.
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    // n_layer() leaves the NextN block out, so a file of 21 blocks of which one is NextN still
    // matches case 20. Unlisted counts get type 0, which is no error.
    switch (hp.n_layer()) {
        case 20: type = llm_type_by_name("16B.A1B"); break;
        case 32: type = llm_type_by_name("100B.A6B"); break;
        default: type = 0; break;
    }
}

void rodiv_model_bailingmoe2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t n_head   = hp.n_head(0);
    const int64_t head     = hp.n_embd_head_k;
    const int64_t n_expert = hp.n_expert;
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    // The shared width is multiplied by the count whichever source it has. With no width of its
    // own, experts 512 wide and 2 shared give 1024; with a width of 768 in the file, 2 shared give
    // 1536.
    const int64_t n_ff_sh  = (hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : n_ff_exp) * hp.n_expert_shared;
    // the graph's head-size condition, refused with the load
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    // The string literal is never null, so the check depends on the left side alone and the text
    // only explains the failure. It comes before the loop because n_expert is a dimension of the
    // routed tensors.
    RODIV_LOAD_CHECK(n_expert > 0 && "n_expert must be > 0 for bailingmoe2");
    const uint32_t n_expert_used = hp.n_expert_used(0);
    RODIV_LOAD_CHECK(n_expert_used > 0 && "n_expert_used must be > 0 for bailingmoe2");

    // Runs past n_layer() up to n_layer_all, so that the NextN block's tensors are named too, each
    // with the skip flag.
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        // the NextN block is recognised and never loaded
        const int     f = il >= int(hp.n_layer()) ? TENSOR_SKIP : 0;
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        // One matrix yields Q, K and V side by side: n_embd for Q, then n_embd_v_gqa for each of
        // the others. With n_embd 4096, heads of 128 and 4 key/value heads that is 4096 + 2 * 512
        // = 5120. Q's share equals the n_head * head that wo takes when, as here, 32 * 128 = 4096.
        l.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_embd + 2 * int64_t(hp.n_embd_v_gqa(0)) },
                               f);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * head, n_embd }, f);
        // The norm weight is one head wide, so all heads of the layer share it; the graph applies
        // it once Q is split into heads.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head }, f);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head }, f);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        // The graph tests the same bound on il. If the two tests drifted apart, a layer would
        // reach for tensors that were never created.
        if (il < int(hp.n_layer_dense_lead)) {
            const int64_t n_ff = hp.n_ff(uint32_t(il));
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
        } else {
            l.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, f);
            // The bias alone may be absent from a routed layer, hence the extra flag; the weights
            // around it are required unless the block is skipped.
            l.ffn_exp_probs_b =
                create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert }, f | TENSOR_NOT_REQUIRED);
            l.ffn_gate_exps =
                create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, f);
            l.ffn_down_exps =
                create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, f);
            l.ffn_up_exps = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, f);
            l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_sh }, f);
            l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_sh, n_embd }, f);
            l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_sh }, f);
        }
        // By now the NextN block has gone through the attention and feed-forward calls above like
        // any other layer; these are the tensors only it has. The flag o also accepts files that
        // leave out the block's own embedding, head or head norm.
        if (il >= int(hp.n_layer())) {
            const int o = f | TENSOR_NOT_REQUIRED;
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, f);
            l.nextn_embed_tokens =
                create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), { n_embd, n_vocab }, o);
            l.nextn_enorm = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, f);
            l.nextn_hnorm = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, f);
            l.nextn_shared_head_head =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il), { n_embd, n_vocab }, o);
            l.nextn_shared_head_norm =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), { n_embd }, o);
            l.layer_out_norm = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), { n_embd }, f);
        }
    }
}

// Differs from the Bailing MoE graph in the norms on Q and K and in the choice of feed-forward per
// layer. It loops to n_layer, so the skipped NextN slot is never touched.
struct rodiv_model_bailingmoe2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        // Dividing by the root of the head size keeps the scores from growing with it: a head of
        // 128 gives a factor of about 0.088.
        const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // The file stores the function as a number; it is cast once and used for all routed
        // layers.
        const auto    gating      = rodiv_expert_gating_func_type(hparams.expert_gating_func);

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // Normed before the rotation on purpose. The norm has a weight per channel, and
            // applied to rotated pairs it would scale the two halves differently, so that scores
            // would no longer depend on the distance between positions alone.
            dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            Q               = build_rope(Q, inp_pos, il);
            // K gets the same order of steps with its own weight, and reaches build_attn normed
            // and rotated. V takes neither step.
            dade_tensor * K = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // The last layer keeps only the requested rows, after attention because all tokens
            // have to enter the cache first. The residual is cut with the same ids so that row n
            // of both still belongs to the same token.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * sa = dade_add(ctx0, cur, inpL);
            cb(sa, "sa_out", il);
            cur = build_norm(sa, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Dense layers come first: with a lead of 1, layer 0 takes this branch and layer 1 is
            // the first with experts.
            if (il < int(hparams.n_layer_dense_lead)) {
                cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                                layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                cur = rodiv_bailing_moe(*this, layer, cur, gating, il);
            }
            cb(cur, "ffn_out", il);
            // The residual added here is sa, the sum after attention, not the layer's input.
            cur = build_cvec(dade_add(ctx0, cur, sa), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Taken after the norm and before the head, so embeddings and logits come from the same
        // rows.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Reaching back from the logits brings in all they depend on, the attention of every layer
        // included.
        dade_build_forward_expand(gf, cur);
    }
};

// Building happens in the constructor; release() then passes ownership to the caller.
llm_graph_context * rodiv_model_bailingmoe2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
