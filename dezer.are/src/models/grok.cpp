// Grok's hyper-parameters, tensors and graph. The attention core caps the
// raw scores as c * tanh(kq * s / c) for this architecture, so the cap c
// must not be 0: a file giving 0 is refused at load rather than run into
// a division by zero that turns every score into NaN.
#include "models/grok.h"

#include "models/exaone.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

// Turns a Grok model file into settings, tensors and one decoder graph. load_arch_hparams fills
// hparams, load_arch_tensors sizes the layers from those values, and the graph reads both, so they
// have to run in that order. The tensors found at load shape the graph: a layer gets its dense
// branch only where ffn_up was present. The graph's constructor does the whole build, and
// build_arch_graph merely hands the result out.
void rodiv_model_grok::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);

    // These assignments must come before the optional reads below, since a key the file lacks
    // leaves its field as it stands. Placed after the reads, they would overwrite the file's own
    // values.
    hp.f_logit_scale              = 0.57735026f;   // 1/sqrt(3)
    hp.f_embedding_scale          = 78.38367f;     // sqrt(6144)
    hp.f_attn_output_scale        = 0.088388346f;  // 1/sqrt(128)
    hp.f_attn_logit_softcapping   = 30.0f;
    hp.f_router_logit_softcapping = 30.0f;
    hp.f_final_logit_softcapping  = 0.0f;
    hp.yarn_beta_fast             = 8.0f;
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_SCALE, hp.f_attn_output_scale, false);
    ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hp.f_attn_logit_softcapping, false);
    ml.get_key(LLM_KV_ROUTER_LOGIT_SOFTCAPPING, hp.f_router_logit_softcapping, false);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_length, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_EXT_FACTOR, hp.yarn_ext_factor, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_ATTN_FACTOR, hp.yarn_attn_factor, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow, false);

    // Tested after the reads, so that a value from the file is covered too. A negative cap passes
    // and acts like its positive twin, because c * tanh(s / c) does not change with the sign of c.
    // With the default 30, a scaled score of 60 becomes 30 * tanh(2), about 28.9, while a score of
    // 1 stays almost 1.
    const float cap = hp.f_attn_logit_softcapping;
    if (cap == 0.0f || !std::isfinite(cap)) {
        char got[32];
        std::snprintf(got, sizeof got, "%g", double(cap));
        throw std::runtime_error(std::string("grok: attn_logit_softcapping must be a finite value other than 0, got ") +
                                 got);
    }
    // Unlike the attention cap, 0 is accepted here, being the default; NaN and the infinities are
    // refused.
    if (!std::isfinite(hp.f_final_logit_softcapping)) {
        throw std::runtime_error("grok: final_logit_softcapping must be finite");
    }
    type = llm_type_by_name(hp.n_layer() == 64 ? "314B" : "?B");
}

// Layer 0's widths and head counts size the tensors of the whole stack. Flag 0 marks a tensor the
// file must have, while one created with TENSOR_NOT_REQUIRED may come back null.
void rodiv_model_grok::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto & hp = hparams;
    if (hp.n_expert == 0) {
        throw std::runtime_error("grok model cannot have zero experts");
    }
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_ff     = hp.n_ff(0);
    // With an expert width of 0 the experts take the dense width: n_ff 8192 and no expert width
    // give experts 8192 wide.
    const int64_t n_ff_exp = hp.n_ff_exp(0) != 0 ? int64_t(hp.n_ff_exp(0)) : n_ff;
    const int64_t x        = hp.n_expert;
    const int64_t n_kv     = hp.n_embd_v_gqa(0);

    rodiv_exaone_head(*this);  // the same head: "output", or the token table again
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        // Q is n_embd wide and is split into n_head(0) heads of n_embd_head_k, so that product has
        // to equal n_embd: 48 heads of 128 make 6144.
        create_tensor_qkv(l, i, n_embd, n_embd, n_kv, n_kv, 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        l.attn_out_norm = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", i), { n_embd }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, TENSOR_NOT_REQUIRED);
        l.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, TENSOR_NOT_REQUIRED);
        l.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, TENSOR_NOT_REQUIRED);
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, x }, 0);
        l.ffn_gate_exps =
            create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, x }, TENSOR_NOT_REQUIRED);
        l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, x }, 0);
        l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, x }, 0);
        // The norm after the feed-forward block may be stored under either of two names. The first
        // is tried as optional and the second is required, so a file with neither fails to load
        // here.
        l.layer_out_norm =
            create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", i), { n_embd }, TENSOR_NOT_REQUIRED);
        if (!l.layer_out_norm) {
            l.layer_out_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
        }
        // The graph decides on the dense branch by ffn_up alone, so this check keeps a null
        // ffn_down from reaching build_ffn.
        if (l.ffn_up && !l.ffn_down) {
            throw std::runtime_error("grok: layer " + std::to_string(il) + " has ffn_up without ffn_down");
        }
    }
}

// Both post-norms act on a branch before it is added, so the residual stream passes through the
// layers without being normalised itself until output_norm.
struct rodiv_model_grok::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        // (the file's embedding scale is applied inside)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            qkv.q             = build_rope(qkv.q, inp_pos, il);
            qkv.k             = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // the scores are scaled and capped inside the attention core
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             1.0f, il);
            // Only the rows whose output is wanted go on from here. The cut comes after the last
            // attention, which still needs every token, and saves the feed-forward work on the
            // others: with one wanted row of 512, the experts run on one. The residual must be cut
            // alike, or the addition below would meet different row counts.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            cur = build_norm(cur, layer.attn_out_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_out_norm", il);
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            dade_tensor * moe =
                build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                              nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_GELU, true,
                              hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);
            // The dense branch reads the same normed input as the experts, not their output, so
            // the two run side by side.
            if (layer.ffn_up) {
                dade_tensor * dense =
                    build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                              layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
                cb(dense, "ffn_out", il);
                // The sum is divided by sqrt(2), not by 2: a dense value of 1 and an expert value
                // of 3 give about 2.83, where a plain mean would give 2.
                moe = dade_scale(ctx0, dade_add(ctx0, dense, moe), 0.70710677f);  // 1/sqrt(2)
                cb(moe, "ffn_out", il);
            }
            cur = build_norm(moe, layer.layer_out_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embeddings are taken after the final norm but before the output matrix, so neither
        // the logit scale nor the final cap touches them.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        // The scale has to come before the cap, so that the cap bounds the logits as they are
        // returned. In the other order a cap of 30 with the default scale would hold them within
        // about 17.3.
        cur         = dade_scale(ctx0, cur, hparams.f_logit_scale);
        cur         = build_softcap(cur, hparams.f_final_logit_softcapping);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_grok::build_arch_graph(const llm_graph_params & params) const {
    // The caller receives a raw pointer and owns the finished graph from here on.
    return std::make_unique<graph>(params).release();
}
