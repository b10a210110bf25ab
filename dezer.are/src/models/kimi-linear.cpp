// Kimi Linear: the plain Kimi hybrid. KDA layers (their projections fused
// in attn_qkv or separate, the decay gate always by softplus, the output
// gate in two factors) and latent-attention layers without rotation and
// without a query latent, a pre-norm residual stream, a SiLU-gated dense
// block on the leading layers and routed experts plus a shared expert on
// the others, routing weights always normalised to sum 1.
#include "models/kimi.h"

#include "rodiv-graph-mem.h"

#include "dade-ops-basic.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

// Marks every layer without key/value heads as recurrent, then lets that mark and the dense-lead
// count steer both the tensor loading and the graph. The hyperparameters must be read first,
// because load_arch_tensors sizes its tensors by them and refuses files whose layers the graph
// could not run. The graph then carries one residual stream h through the layers, each adding an
// attention or KDA result and a feed-forward result. The per-layer tensors in kimi_layers are
// filled at load and read by the graph through a reference.
void rodiv_model_kimi_linear::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hp.kda_head_dim);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    hp.n_lora_q            = 0;
    hp.expert_weights_norm = true;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
    }
    type = hp.n_layer() == 27 ? llm_type_by_name("48B.A3B") : 0;
}

void rodiv_model_kimi_linear::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // Comes before the first create_tensor, as do the two checks below, so a refused model stops
    // before a tensor is asked for.
    require_whole_stage();
    const auto &  hp      = hparams;
    kimi_check_common(hp, "kimi-linear");
    kimi_check_mla_widths(hp, "kimi-linear");
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = int64_t(vocab.n_tokens());
    // One head count, taken from layer 0, sizes attn_q and attn_output of every latent-attention
    // layer. It is n_head and not n_head_kv, since the latter is 0 on a KDA layer.
    const int64_t H       = hp.n_head(0);
    const int64_t K       = hp.n_embd_head_k_mla();
    const int64_t Vh      = hp.n_embd_head_v_mla();
    const int     opt     = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // Flag 0 makes the head a tensor of its own that the file must hold; there is no fallback to
    // the token table.
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);

    // Sized once before the loop, so the references k taken below stay valid; growing the vector
    // inside the loop could leave them dangling.
    kimi_layers.assign(hp.n_layer_all, {});
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        rodiv_layer &      l = layers[size_t(il)];
        rodiv_kimi_layer & k = kimi_layers[size_t(il)];
        const std::string  at = "kimi-linear: layer " + std::to_string(il);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        if (hp.is_recr(uint32_t(il))) {
            kimi_kda_tensors(*this, l, k, il, true);
            // Either the fused projection or the full set of three will do; attn_q and attn_k
            // without attn_v is refused.
            if (!l.wqkv && !(l.wq && l.wk && l.wv)) {
                throw std::runtime_error(at + " has neither attn_qkv nor all of attn_q, attn_k and attn_v");
            }
        } else {
            // no query latent: the norm of one, when a file names it, keeps its place
            l.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { 0 }, opt);
            if (!l.attn_q_a_norm) {
                l.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, K * H }, 0);
            }
            kimi_mla_kv_tensors(*this, l, il);
            l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { Vh * H, n_embd }, 0);
            // Without attn_q_a_norm the call above already demands attn_q, so this catches the
            // file that names the norm, for which attn_q was not requested.
            if (!l.wq) {
                throw std::runtime_error(at + " has no attn_q; its query comes from no other projection");
            }
            // With both latent head sizes given the graph asks for the key-only input, and that
            // path needs the absorbed pair; the merged tensor belongs to the key/value input.
            if (l.wkv_b && hp.is_mla()) {
                throw std::runtime_error(at + " holds the merged attn_kv_b while both latent head sizes are "
                                         "given; the absorbed attn_k_b and attn_v_b are needed");
            }
        }
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // The experts work at the full model width here, so n_embd is passed as their width in and
        // out.
        kimi_ffn_tensors(*this, l, il, n_embd);
        // The helper treats the shared expert as optional, but the graph uses it on every routed
        // layer. With n_layer_dense_lead = 1, layer 0 is exempt and layers 1 onward are checked.
        if (il >= int(hp.n_layer_dense_lead) && (!l.ffn_gate_shexp || !l.ffn_down_shexp || !l.ffn_up_shexp)) {
            throw std::runtime_error(at + " lacks part of its shared expert (ffn_gate_shexp, ffn_up_shexp, "
                                     "ffn_down_shexp), which every expert layer adds");
        }
    }
}

struct rodiv_model_kimi_linear::graph : rodiv_kimi_graph {
    // The cast is unchecked, so params.model must be this class. The base holds kimi_layers by
    // reference, so the model must outlive the graph.
    explicit graph(const llm_graph_params & params) :
        rodiv_kimi_graph(params, static_cast<const rodiv_model_kimi_linear &>(*params.model).kimi_layers) {
        const int64_t Ts = ubatch.n_seq_tokens;
        const int64_t S  = ubatch.n_seqs;

        dade_tensor * h = build_inp_embd(model.tok_embd, 1.0f);
        cb(h, "model.embed_tokens", -1);
        // The same is_mla() test as at load picks the attention input, so the tensors found there
        // fit it. Either inp_k or inp_kv is in use, and build_mla_layer takes both.
        const mem_inputs          mem    = build_mem_inputs(hparams.is_mla());
        llm_graph_input_rs *      inp_rs = mem.rs;
        llm_graph_input_attn_k *  inp_k  = mem.k;
        llm_graph_input_attn_kv * inp_kv = mem.kv;
        dade_tensor * out_ids = build_inp_out_ids();
        RODIV_GRAPH_CHECK(S != 0 && "n_seqs != 0");
        // The recurrence steps through each sequence separately, so all must be equally long: 3
        // sequences of 4 tokens make a micro-batch of 12.
        RODIV_GRAPH_CHECK(ubatch.equal_seqs());
        RODIV_GRAPH_CHECK(ubatch.n_tokens == Ts * S && "ubatch.n_tokens == n_seq_tokens * n_seqs");

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       n     = build_norm(h, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(n, "attn_norm", il);
            dade_build_forward_expand(gf, n);
            dade_tensor * a = hparams.is_recr(uint32_t(il)) ? build_kda_layer(n, layer, inp_rs, true, il)
                                                            : build_mla_layer(n, layer, inp_k, inp_kv, true, il);
            if (il == int(n_layer) - 1) {
                // the last attention ran on every row; only the output rows go on
                a = dade_get_rows(ctx0, a, out_ids);
                // The residual must lose the same rows as a, or the sum below would not line up:
                // with 8 tokens and 1 output, both shrink from 8 rows to 1. Cutting before the
                // attention would hide the other 7 tokens from it.
                h = dade_get_rows(ctx0, h, out_ids);
            }
            dade_tensor * r = dade_add(ctx0, a, h);
            cb(r, "ffn_inp", il);
            dade_tensor * m = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(m, "ffn_norm", il);
            dade_tensor * f = nullptr;
            // The router tensor decides between dense and routed, not the layer number, so this
            // follows whatever kimi_ffn_tensors created.
            if (!layer.ffn_gate_inp) {
                f = build_ffn(m, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                              nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                // Normalising divides the chosen weights by their sum, so picks of 0.3 and 0.1
                // become 0.75 and 0.25; expert_weights_scale is handed over separately.
                dade_tensor * e = build_moe_ffn(m, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                                layer.ffn_down_exps, layer.ffn_exp_probs_b, n_expert,
                                                hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU, true,
                                                hparams.expert_weights_scale,
                                                rodiv_expert_gating_func_type(hparams.expert_gating_func), il);
                cb(e, "ffn_moe_out", il);
                // Reads the same normed m as the routed experts, not their output, so the two
                // blocks run side by side and are summed.
                dade_tensor * s = build_ffn(m, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr,
                                            nullptr, layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                            LLM_FFN_PAR, il);
                cb(s, "ffn_shexp", il);
                f = dade_add(ctx0, e, s);
            }
            cb(f, "ffn_out", il);
            h = build_cvec(dade_add(ctx0, f, r), il);
            cb(h, "l_out", il);
        }
        // With no layers the row selection in the loop never ran, so it happens here. Otherwise h
        // already holds just the output rows, and selecting again would apply the ids to the wrong
        // rows.
        build_head(n_layer == 0 ? dade_get_rows(ctx0, h, out_ids) : h);
    }
};

// The constructor builds the whole graph. Should it throw, make_unique frees the memory; on
// success release passes ownership to the caller.
llm_graph_context * rodiv_model_kimi_linear::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
