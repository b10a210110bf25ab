// Kimi K3: its hyper-parameters, tensors and graph. KDA layers and
// latent-attention layers without rotary positions, attention residuals in
// blocks of attn_res.block_size layers (0: a plain pre-norm residual), the
// situ activation in every feed-forward block, and routed experts that may
// run in a narrower latent width.
#include "models/kimi.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

// Fills the hyper-parameters that the tensor shapes, the checks and the graph later depend on.
// Reads that pass false as their last argument are for keys a model may leave out. The K3.1 loader
// calls this first and adds its indexer keys on top.
void rodiv_model_kimi_k3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q, false);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hp.kda_head_dim);
    ml.get_key(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_LATENT_LENGTH, hp.expert_latent_length, false);
    ml.get_key(LLM_KV_ATTN_RES_BLOCK_SIZE, hp.attn_res_block_size);
    ml.get_key(LLM_KV_ACTIVATION_SITU_BETA, hp.situ_beta);
    ml.get_key(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hp.situ_linear_beta);

    // the attention cache keeps latent rows
    hp.n_embd_head_v = hp.n_lora_kv;
    // A layer with zero key/value heads is a KDA layer, any other one a latent-attention layer.
    // Head counts of 0, 0, 0, 8 thus make layers 0 to 2 KDA and layer 3 latent attention. Tensor
    // creation, the checks and the layer loop all branch on this flag, so it has to be set here.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
    }
    type = hp.n_layer() == 93 ? llm_type_by_name("2.8T.A50B") : 0;
}

// Creates the tensors for both K3 and K3.1; the flag adds the indexer tensors only the latter has.
// An optional tensor that is absent leaves a null pointer, which the graph tests to choose its
// path.
void rodiv_model_kimi_k3::create_k3_tensors(bool indexer) {
    const auto &  hp     = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = int64_t(vocab.n_tokens());
    const int64_t H      = hp.n_head(0);
    const int64_t K      = hp.n_embd_head_k_mla();
    const int64_t Vh     = hp.n_embd_head_v_mla();
    const int64_t Rq     = hp.n_lora_q;
    // Width the routed experts read and write. Without a latent length it falls back to n_embd,
    // and no down or up projection is created below.
    const int64_t L      = hp.expert_latent_length != 0 ? hp.expert_latent_length : n_embd;
    const bool    res    = hp.attn_res_block_size != 0;
    const int     opt    = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    if (res) {
        output_res_score = create_tensor(tn(LLM_TENSOR_OUTPUT_RES_SCORE, "weight"), { n_embd }, 0);
    }

    // This side table runs parallel to layers and holds the tensors rodiv_layer has no field for.
    // It is sized before the loop, so the references taken inside stay valid.
    kimi_layers.assign(hp.n_layer_all, {});
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        rodiv_layer &      l = layers[size_t(il)];
        rodiv_kimi_layer & k = kimi_layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        if (res) {
            k.attn_res_score = create_tensor(tn(LLM_TENSOR_ATTN_RES_SCORE, "weight", il), { n_embd }, 0);
            k.ffn_res_score  = create_tensor(tn(LLM_TENSOR_FFN_RES_SCORE, "weight", il), { n_embd }, 0);
        }
        if (hp.is_recr(uint32_t(il))) {
            kimi_kda_tensors(*this, l, k, il, false);
        } else {
            // The norm serves as the probe for a factored query: if it is present, both factors
            // are required, otherwise the single full projection is. The graph makes the same
            // choice by testing wq_a.
            l.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { Rq }, opt);
            if (l.attn_q_a_norm) {
                l.wq_a = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, Rq }, 0);
                l.wq_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { Rq, K * H }, 0);
            } else {
                l.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, K * H }, 0);
            }
            kimi_mla_kv_tensors(*this, l, il);
            // Spans Vh * H values because the gate multiplies the attention result element by
            // element before wo brings it back to n_embd.
            l.attn_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, Vh * H }, opt);
            // Only full indexer layers own these tensors. A shared one reuses an earlier selection
            // and has nothing to score with.
            if (indexer && hp.indexer_top_k != 0 && hp.is_indexer_full(uint32_t(il))) {
                const int64_t Hi = hp.indexer_n_head;
                const int64_t Di = hp.indexer_head_size;
                l.indexer_attn_q_b = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), { Rq, Hi * Di }, 0);
                l.indexer_attn_k   = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", il), { n_embd, Di }, 0);
                l.indexer_k_norm   = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { Di }, 0);
                l.indexer_k_norm_b = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "bias", il), { Di }, 0);
                l.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", il), { n_embd, Hi }, 0);
            }
            l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { Vh * H, n_embd }, 0);
        }
        kimi_ffn_tensors(*this, l, il, L);
        // Leading dense layers have no routed experts, so the latent projections below would have
        // no use there.
        if (il < int(hp.n_layer_dense_lead)) {
            continue;
        }
        if (hp.expert_latent_length != 0) {
            k.ffn_routed_down = create_tensor(tn(LLM_TENSOR_FFN_ROUTED_DOWN, "weight", il), { n_embd, L }, 0);
            k.ffn_routed_up   = create_tensor(tn(LLM_TENSOR_FFN_ROUTED_UP, "weight", il), { L, n_embd }, 0);
            // Has L entries, not n_embd, because it is applied to the experts' output before the
            // up projection.
            k.ffn_routed_norm = create_tensor(tn(LLM_TENSOR_FFN_ROUTED_NORM, "weight", il), { L }, opt);
        }
    }
}

void rodiv_model_kimi_k3::check_k3(const char * arch) const {
    const std::string a(arch);
    for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
        const rodiv_layer & l = layers[il];
        // The K3 graph builds its KDA layers with linear false, and build_kda_layer reads the
        // fused projection only when linear is true. A fused-only layer is therefore refused at
        // load time.
        if (hparams.is_recr(il) && !(l.wq && l.wk && l.wv)) {
            throw std::runtime_error(a + ": KDA layer " + std::to_string(il) +
                                     " holds only the fused attn_qkv; its separate q, k and v projections are needed");
        }
        // With both latent head sizes given, the graph sets up only the key-only attention input,
        // while a merged attn_kv_b leads build_mla_layer to the branch that needs the key/value
        // input. Refusing here comes before that graph check could fail.
        if (!hparams.is_recr(il) && l.wkv_b && hparams.is_mla()) {
            throw std::runtime_error(a + ": latent-attention layer " + std::to_string(il) +
                                     " holds the merged attn_kv_b while both latent head sizes are given; the "
                                     "absorbed attn_k_b and attn_v_b are needed");
        }
        const bool shexp = l.ffn_gate_shexp != nullptr;
        // build_latent_moe tests the gate alone and then uses the up and down tensors too, so the
        // three must be present or absent together.
        if (shexp != (l.ffn_up_shexp != nullptr) || shexp != (l.ffn_down_shexp != nullptr)) {
            throw std::runtime_error(a + ": layer " + std::to_string(il) +
                                     " holds only part of its shared expert (ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp)");
        }
    }
}

// The order matters: the hyper-parameter checks run first because tensor shapes such as K - n_rot
// are computed from them, and check_k3 runs last because it looks at the pointers that creation
// left behind.
void rodiv_model_kimi_k3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    kimi_check_common(hparams, "kimi-k3");
    kimi_check_mla_widths(hparams, "kimi-k3");
    create_k3_tensors(false);
    check_k3("kimi-k3");
}

struct rodiv_model_kimi_k3::graph : rodiv_kimi_graph {
    explicit graph(const llm_graph_params & params) :
        rodiv_kimi_graph(params, static_cast<const rodiv_model_kimi_k3 &>(*params.model).kimi_layers) {
        // The constructor builds the whole graph. The score vector is null when attention
        // residuals are off, and build_k3 then does not read it.
        build_k3(static_cast<const rodiv_model_kimi_k3 &>(*params.model).output_res_score, false);
    }
};

llm_graph_context * rodiv_model_kimi_k3::build_arch_graph(const llm_graph_params & params) const {
    // The caller receives a raw pointer and owns the graph. Building through make_unique frees the
    // memory if the constructor throws.
    return std::make_unique<graph>(params).release();
}
