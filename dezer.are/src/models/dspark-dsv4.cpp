// The DeepSeek-V4 and V4.1 layers of a DFlash draft: the target's
// hyper-connection streams, low-rank query, one shared key head with its
// rotated tail, grouped output projection and routed plus shared experts,
// built from the DeepSeek-V4 graph's own pieces over the draft's records.
// Unlike the target, every layer attends a raw window of keys in the
// key-only window cache and nothing is compressed, as in the target's
// multi-token-prediction block: an injection writes the projected target
// rows as one key per layer and position (the key is also the value).
//
// V4 (family 1) mixes the streams before each block from the streams
// themselves and merges them for the head through output_hc_*. V4.1
// (family 2) runs single-pass: a block's input is weighted by the pre
// weights of the block before (the first attention reads stream 0), the
// merge for the head by the last block's, and every position of a block is
// masked as if it stood at the block's first position.
#include "models/dflash-graph.h"
#include "models/deepseek41.h"

#include "rodiv-model-loader.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

void rodiv_model_dflash::load_hparams_dsv4(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    rodiv_dsv4_load_layer_keys(ml, hp);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hp.dsv4_o_group_count);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, dsv4w.n_lora_o);
    hp.dsv4_o_lora_rank = dsv4w.n_lora_o;
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    // without the key every ratio stays 0
    std::vector<uint32_t> ratios;
    if (ml.get_arr(ml.llm_kv(LLM_KV_ATTENTION_COMPRESS_RATIOS), ratios, false)) {
        for (size_t il = 0; il < ratios.size() && il < hp.n_layer_all; ++il) {
            if (ratios[il] != 0) {
                throw std::runtime_error("DSpark DSV4 draft expects uncompressed attention on all stages");
            }
        }
    }
    RODIV_LOAD_CHECK(hparams.dsv4_o_group_count > 0);
    if (hp.expert_gating_func != RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
        throw std::runtime_error("DSpark DSV4 draft expects sqrtsoftplus MoE scoring");
    }
    RODIV_LOAD_CHECK(hparams.n_swa > 0);
    // the expert block divides by these and indexes with them
    RODIV_LOAD_CHECK(hp.n_expert > 0 && hp.n_expert_used(0) > 0 && hp.n_expert_used(0) <= hp.n_expert);

    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    hp.set_swa_pattern(0);
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    // the single-pass window counts the query's own cell
    if (hp.dsv4_hc_single_pass) {
        hp.n_swa += 1;
    }
}

void rodiv_model_dflash::load_tensors_layers_dsv4() {
    const rodiv_hparams & hp = hparams;
    const int64_t         E  = hp.n_embd;
    const int64_t         hc = hp.dsv4_hc_mult;
    // the rotated tail lies inside a head
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);
    if (layer_family == 1) {
        dsv4w.output_hc_fn    = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_FN, "weight"), { E * hc, hc }, 0);
        dsv4w.output_hc_base  = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_BASE, "weight"), { hc }, 0);
        dsv4w.output_hc_scale = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), { 1 }, 0);
    }
    dsv4w.dsv4_layers.assign(size_t(hp.n_layer()), rodiv_dsv4_layer{});
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer &      l = layers[size_t(il)];
        rodiv_dsv4_layer & d = dsv4w.dsv4_layers[size_t(il)];
        // (attn_output_a may be stored in any shape of its count)
        rodiv_dsv4_create_attn_tensors(*this, l, d, il, dsv4w.n_lora_o, 0, TENSOR_RESHAPE);
        rodiv_dsv4_create_expert_tensors(*this, l, il, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { int64_t(hp.n_expert) }, 0);
    }
}

namespace {

// What both families' draft graphs read besides their base graph: the draft
// model, the positions and the key-only pair attention input.
struct dsv4_draft_inputs {
    const rodiv_model_dflash &    dm;
    dade_tensor *                 inp_pos;
    llm_graph_input_attn_k_iswa * inp_attn;
};

dsv4_draft_inputs build_dsv4_draft_inputs(rodiv_model_deepseek4::graph & g) {
    RODIV_GRAPH_CHECK_AS(!g.ubatch.is_mixed(),
                         "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    const auto &  dm      = static_cast<const rodiv_model_dflash &>(g.model);
    dade_tensor * inp_pos = g.build_inp_pos();
    return {dm, inp_pos, g.build_attn_inp_k_iswa()};
}

bool is_inject(const rodiv_model_deepseek4::graph & g) {
    return g.ubatch.embd != nullptr || g.ubatch.embd_row != nullptr;
}

// the target's rows projected, written as every layer's key
void build_dsv4_inject(const rodiv_model_deepseek4::graph & g, const dsv4_draft_inputs & in, const char * name) {
    dade_tensor * x = rodiv_model_dflash::build_inject_inp(g, in.dm);
    g.cb(x, name, -1);
    for (int il = 0; il < int(g.n_layer); ++il) {
        dade_tensor * k = g.build_kv(x, in.inp_pos, 0, il);
        g.cb(k, "kv_injected", il);
        rodiv_draft_write_window_key(g, in.inp_attn, k, il);
    }
    g.res->t_embd = x;
    dade_build_forward_expand(g.gf, x);
}

// A block: the noise tokens' rows repeated over the streams, the family's
// layers (which merge the streams), then the head.
template <typename LAYERS>
void build_dsv4_block(const rodiv_model_deepseek4::graph & g, const dsv4_draft_inputs & in, LAYERS layers) {
    dade_tensor * tokens = rodiv_draft_inp_tokens(g);
    dade_tensor * e      = dade_get_rows(g.ctx0, rodiv_model_dflash::get_tok_embd(g, in.dm), tokens);
    g.cb(e, "inp_noise_embd", -1);
    dade_tensor * H = dade_repeat_4d(g.ctx0, dade_reshape_3d(g.ctx0, e, g.n_embd, 1, g.n_tokens), g.n_embd, g.hc,
                                     g.n_tokens, 1);
    g.cb(H, "hc_init", -1);
    // t_embd: the merged stream state before output_norm
    dade_tensor * c = layers(H);
    g.res->t_embd   = c;
    rodiv_model_dflash::build_block_head(g, in.dm, c, tokens, 0.0f, false);
}

} // namespace

// V4: each block's mixes from the streams it reads; the streams merged for
// the head through output_hc_*.
struct rodiv_model_dflash::graph_dsv4 : rodiv_model_deepseek4::graph {
    explicit graph_dsv4(const llm_graph_params & params) :
        graph(params, static_cast<const rodiv_model_dflash &>(*params.model).dsv4w, no_build{}) {
        const dsv4_draft_inputs in = build_dsv4_draft_inputs(*this);
        if (is_inject(*this)) {
            build_dsv4_inject(*this, in, "inp_g_embeddings");
            return;
        }
        build_dsv4_block(*this, in, [&](dade_tensor * H) {
            for (int il = 0; il < int(n_layer); ++il) {
                H = build_hc_layer(
                    H, [&](dade_tensor * x) { return build_attention(in.inp_attn, x, in.inp_pos, il); }, il);
                cb(H, "l_out", il);
            }
            dade_tensor * c = build_hc_head(H, dsv4.output_hc_fn, dsv4.output_hc_scale, dsv4.output_hc_base);
            cb(c, "hc_head", -1);
            return c;
        });
    }
};

// V4.1: a block reads the streams through the pre weights of the block
// before (its queries not normed per head); all positions of a block see
// what its first position sees.
struct rodiv_model_dflash::graph_dsv41 : rodiv_model_deepseek41::graph {
    explicit graph_dsv41(const llm_graph_params & params) :
        graph(params, static_cast<const rodiv_model_dflash &>(*params.model).dsv4w, no_build{}) {
        const dsv4_draft_inputs in = build_dsv4_draft_inputs(*this);
        if (is_inject(*this)) {
            build_dsv4_inject(*this, in, "main_x");
            return;
        }
        RODIV_GRAPH_CHECK_AS(hparams.dsv4_hc_single_pass, "hparams.dsv4_hc_single_pass");
        build_dsv4_block(*this, in, [&](dade_tensor * H) {
            RODIV_GRAPH_CHECK_AS(hparams.n_embd_head_k == hparams.n_embd_head_v, "n_embd_head == n_embd_head_v");
            RODIV_GRAPH_CHECK_AS(hparams.n_head(0) % hparams.dsv4_o_group_count == 0, "n_head % n_groups == 0");
            in.inp_attn->self_attn_mask_swa.seq_first_pos = true;
            dade_tensor * carried = nullptr;
            for (int il = 0; il < int(n_layer); ++il) {
                auto attend = [&](dade_tensor * x) { return build_attention(in.inp_attn, x, in.inp_pos, il, false); };
                H           = build_hc_layer_single(H, carried, attend, il);
                cb(H, "l_out", il);
                dade_build_forward_expand(gf, H);
            }
            dade_tensor * c = build_hc_pre(H, carried, -1);
            cb(c, "hc_out", -1);
            return c;
        });
    }
};

llm_graph_context * rodiv_model_dflash_new_graph_dsv41(const llm_graph_params & params) {
    return std::make_unique<rodiv_model_dflash::graph_dsv41>(params).release();
}

llm_graph_context * rodiv_model_dflash_new_graph_dsv4(const llm_graph_params & params) {
    return std::make_unique<rodiv_model_dflash::graph_dsv4>(params).release();
}
