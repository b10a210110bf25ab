// GLM-5-next's hyper-parameters, tensors and hyper-connection operations.
//
// The file decides each layer's kind: no key/value heads make a KDA layer,
// any make a DSA layer. The NextN block is always a DSA layer without
// hyper-connections, and always computes its own selection.
#include "models/glm5-next.h"

#include "models/hc-streams.h"
#include "models/nextn.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Reads the hyper-parameters and derives the layer kinds. A key read with a final false may be
// absent and then leaves the field as it was; the others are required. load_arch_tensors takes its
// shapes and its KDA or DSA choice from what is set here.
void rodiv_model_glm5_next::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hp.kda_head_dim);
    ml.get_key(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound, false);
    // Read for all layers including the NextN block, which has experts as well.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // Zero stands for a gating function the file did not set, so sigmoid is the default for this
    // architecture.
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = 2;  // sigmoid
    }
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    // the shared experts keep the routed experts' limits unless the file gives their own
    if (!ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false)) {
        // This copy has to come after the routed limits are read, or it would take over the values
        // from before the load.
        hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    }
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL, hp.indexer_kpool);
    // Set before the optional read, so a file without the key runs without the tail.
    hp.indexer_kpool_select_tail = false;
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, hp.indexer_kpool_select_tail, false);
    // Without the key every layer counts as a full indexer layer. The array from the file covers
    // only the stage's own layers; the NextN block makes its own selection whatever its entry
    // says.
    hp.indexer_full_layers.fill(1);
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, hp.n_layer(), false);
    // The first test also keeps a pool size of 0 away from the modulo. A size of 1 would leave the
    // P - 1 wide tail input empty. Divisibility makes the pool count exact: 64 with pools of 4
    // gives 16, while 66 is refused.
    RODIV_LOAD_CHECK(hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    // The graph code checks for four streams too; refusing here stops such a file before any
    // tensor is created.
    if (hp.dsv4_hc_mult != 4) {
        throw std::runtime_error("mHC with hc_mult != 4 is not supported");
    }

    // the attention cache keeps latent rows
    hp.n_embd_head_v = hp.n_lora_kv;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // The NextN entry is set here as well. The flags must be complete before load_arch_tensors
        // runs, because is_recr chooses each layer's tensor set there and its builder in the
        // graph.
        hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
    }
    // The name depends on the layer count without the NextN block. Other depths still load and
    // merely have no named type.
    type = hp.n_layer() == 45 ? llm_type_by_name("320B.A18B") : 0;
}

// Creates the tensors layer by layer. Which ones a layer gets depends on three separate choices:
// stage layer or NextN block, KDA or DSA, and dense or expert feed-forward. The graph later relies
// on the same choices, partly by testing for null tensors.
void rodiv_model_glm5_next::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto &  hp     = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = int64_t(vocab.n_tokens());
    const int64_t hc     = hp.dsv4_hc_mult;
    // KDA layers are marked by having no key/value heads, so the plain head count of layer 0 is
    // usable even when that layer is a KDA layer. The graph reads the same value.
    const int64_t H      = hp.n_head(0);
    const int64_t d_head = hp.kda_head_dim;
    // Joined width of all KDA heads, which need not equal n_embd: 8 heads of 64 give 512.
    const int64_t n_kda  = H * d_head;
    const int64_t d_conv = hp.ssm_d_conv;
    const int64_t dk     = hp.key_length_mla;
    const int64_t dv     = hp.value_length_mla;
    const int64_t dr     = hp.n_rot;
    const int64_t lq     = hp.n_lora_q;
    const int64_t lkv    = hp.n_lora_kv;
    const int64_t dI     = hp.indexer_head_size;
    const int64_t hI     = hp.indexer_n_head;
    const int64_t P      = hp.indexer_kpool;
    const int64_t X      = hp.n_expert;
    // before any width is divided by them
    if (hp.n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0");
    }
    if (hp.n_expert_used_max() == 0) {
        throw std::runtime_error("n_expert_used must be > 0");
    }
    RODIV_LOAD_CHECK(d_conv >= 1);
    // Keeps dk - dr, the first extent of wk_b, positive.
    RODIV_LOAD_CHECK(dk > dr);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);

    // Sized like the model's layer list, so one index serves both. Tensors that a layer does not
    // have stay null.
    g5_layers.assign(hp.n_layer_all, {});
    const uint64_t fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool              nextn = il >= int(hp.n_layer());
        // The packed flags hold the NextN block's value in the upper 32 bits and the stage layers'
        // value in the lower 32. Mixing up the halves would load one group under the other's
        // rules.
        const int               f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer &           l     = layers[size_t(il)];
        rodiv_glm5_next_layer & g     = g5_layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        // The NextN block adds its results with a plain residual and so has no mixing tensors.
        if (!nextn) {
            rodiv_hc_create_mix_tensors(*this, g, il, hc, n_embd, f);
        }
        if (hp.is_recr(uint32_t(il))) {
            // the taps with or without the trailing extent of 1
            auto conv = [&](llm_tensor t) {
                // The four-dimensional shape is tried as optional, so a miss returns null instead
                // of failing. The second attempt uses the layer's plain flags, so a tensor missing
                // in both shapes is still reported when it is required.
                dade_tensor * w = create_tensor(tn(t, "weight", il), { d_conv, 1, n_kda, 1 }, f | TENSOR_NOT_REQUIRED);
                return w ? w : create_tensor(tn(t, "weight", il), { d_conv, 1, n_kda }, f);
            };
            l.ssm_conv1d_q = conv(LLM_TENSOR_SSM_CONV1D_Q);
            l.ssm_conv1d_k = conv(LLM_TENSOR_SSM_CONV1D_K);
            l.ssm_conv1d_v = conv(LLM_TENSOR_SSM_CONV1D_V);
            create_tensor_qkv(l, il, n_embd, n_kda, n_kda, n_kda, f);
            // The decay gate is low-rank, n_embd to d_head to n_kda, with ssm_dt_b as its bias.
            // The output gate, ssm_g_a and ssm_g_b, has the same shape but no bias.
            l.ssm_f_a  = create_tensor(tn(LLM_TENSOR_SSM_F_A, "weight", il), { n_embd, d_head }, f);
            g.ssm_f_b  = create_tensor(tn(LLM_TENSOR_SSM_F_B, "weight", il), { d_head, n_kda }, f);
            l.ssm_beta = create_tensor(tn(LLM_TENSOR_SSM_BETA, "weight", il), { n_embd, H }, f);
            // One decay scale per head, stored under a name without a weight or bias suffix.
            l.ssm_a    = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { H }, f);
            l.ssm_dt_b = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { n_kda }, f);
            l.ssm_g_a  = create_tensor(tn(LLM_TENSOR_SSM_G_A, "weight", il), { n_embd, d_head }, f);
            g.ssm_g_b  = create_tensor(tn(LLM_TENSOR_SSM_G_B, "weight", il), { d_head, n_kda }, f);
            l.ssm_norm = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { d_head }, f);
            l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_kda, n_embd }, f);
        } else {
            l.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { lq }, f);
            l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { lkv }, f);
            l.wq_a           = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, lq }, f);
            l.wq_b           = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { lq, H * dk }, f);
            // The extra dr columns would carry a rotary key part. The graph accepts only dr = 0,
            // where the output is exactly the latent row.
            l.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, lkv + dr }, f);
            l.wk_b           = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", il), { dk - dr, lkv, H }, f);
            // Kept separately for each head, as wk_b is, because the attention expands the latent
            // result head by head.
            l.wv_b           = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", il), { lkv, dv, H }, f);
            l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { H * dv, n_embd }, f);
            // a shared indexer layer may leave its indexer out
            const int fi       = !nextn && !hp.is_indexer_full(uint32_t(il)) ? f | TENSOR_NOT_REQUIRED : f;
            // Layers that reuse an earlier selection never read these tensors, so they may be
            // absent there. The NextN block is excluded from that leniency because it always
            // computes its own selection.
            l.indexer_k_norm   = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { dI }, fi);
            l.indexer_k_norm_b = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "bias", il), { dI }, fi);
            l.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", il), { n_embd, hI }, fi);
            l.indexer_attn_k   = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", il), { n_embd, dI }, fi);
            l.indexer_attn_q_b = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), { lq, dI * hI }, fi);
            g.indexer_compressor_gate =
                create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il), { n_embd, dI }, fi);
            // One column of dI values for each of the P positions inside a pool, so pooling can
            // tell the members apart by position.
            g.indexer_compressor_ape =
                create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il), { dI, P }, fi);
        }
        // With a dense lead of 3, layers 0, 1 and 2 are dense and the rest have experts. The NextN
        // block has experts whatever the lead is.
        if (!nextn && il < int(hp.n_layer_dense_lead)) {
            const int64_t n_ff = hp.n_ff(uint32_t(il));
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
        } else {
            const int64_t Fe = hp.n_ff_exp(uint32_t(il));
            // The shared experts are stored as one feed-forward block of their joined width: 2
            // experts of 1024 make 2048. With a count of 0 the width is 0 and no shared tensors
            // are created.
            const int64_t Fs = Fe * hp.n_expert_shared;
            // Its presence is what build_ffn_block tests to choose the expert path, so it must
            // stay unset for dense layers.
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, f);
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, f);
            l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, Fe, X }, f);
            l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, Fe, X }, f);
            l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { Fe, n_embd, X }, f);
            if (Fs > 0) {
                l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, Fs }, f);
                l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, Fs }, f);
                l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { Fs, n_embd }, f);
            }
        }
        if (nextn) {
            // Adds the projection, norms and head tensors that only the NextN block has; graph_mtp
            // refuses to build when the projection or its two input norms are missing.
            rodiv_nextn_block_tensors(*this, l, il, f);
        }
    }
}

// Picks the MTP graph for graph type 3 and the stage graph for every other type. The constructor
// does all the building. The caller receives a raw pointer and owns it; until release, the smart
// pointer would free the graph if anything threw.
llm_graph_context * rodiv_model_glm5_next::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}

// -- hyper-connections --

dade_tensor * rodiv_model_glm5_next::graph::build_hc_mean(dade_tensor * H) const { return rodiv_hc_mean(*this, H, hc); }

// Collapses the streams into one n_embd wide row per token using the pre weights. Expects x as
// n_embd by hc by T.
dade_tensor * rodiv_model_glm5_next::graph::build_hc_pre(dade_tensor * x, dade_tensor * pre, int il) const {
    RODIV_GRAPH_CHECK(x->ne[0] == n_embd);
    RODIV_GRAPH_CHECK(x->ne[1] == hparams.dsv4_hc_mult);
    return rodiv_hc_pre(*this, x, pre, hc, il);
}

// Derives all three mixes of a block from the current streams and applies only the pre part. The
// post and comb parts are handed back for build_hc_post once the block's output exists.
rodiv_model_glm5_next::graph::hc_block rodiv_model_glm5_next::graph::build_hc_pre(dade_tensor * x, dade_tensor * fn,
                                                                                  dade_tensor * scale,
                                                                                  dade_tensor * base, int il) const {
    // For four streams this is 4 * 6 = 24 values per token, that is 4 * 4 + 2 * 4, and the mixing
    // projection must have exactly that output width.
    const int64_t hc_mix_dim = hc * (hc + 2);
    RODIV_GRAPH_CHECK(hc == 4);
    RODIV_GRAPH_CHECK_AS(fn->ne[1] == hc_mix_dim, "hc_fn->ne[1] == hc_mix_dim");
    const rodiv_hc_mixes m = rodiv_hc_block_mixes(*this, x, fn, scale, base, hc, il);
    return { build_hc_pre(x, m.pre, il), m.post, m.comb };
}

dade_tensor * rodiv_model_glm5_next::graph::build_hc_sinkhorn(dade_tensor * logits, int il) const {
    (void) il;
    return rodiv_hc_sinkhorn(*this, logits, hc);
}

// Writes a block's output x back into the streams. The residual has to be the stream tensor that
// was given to build_hc_pre for this block, since post and comb were computed from it. Swapping x
// and residual would usually trip the stream count check.
dade_tensor * rodiv_model_glm5_next::graph::build_hc_post(dade_tensor * x, dade_tensor * residual, dade_tensor * post,
                                                          dade_tensor * comb, int il) const {
    RODIV_GRAPH_CHECK(x->ne[0] == n_embd);
    RODIV_GRAPH_CHECK(residual->ne[1] == hparams.dsv4_hc_mult);
    return rodiv_hc_post(*this, x, residual, post, comb, hc, il);
}
