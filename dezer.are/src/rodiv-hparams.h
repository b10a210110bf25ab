// The hyper-parameters of a loaded language model.
//
// One plain record describes the whole file, not one stage: every per-layer
// array is indexed by the file's global block number. The query methods
// resolve per-layer values, sliding-window and recurrent layers, shared KV
// layers and the derived widths; an out-of-range block number is a caller
// error and ends the process.
#pragma once

#include "dade.h"

#include <stdint.h>

#include <array>
#include <bitset>
#include <cmath>

#define RODIV_MAX_LAYERS  512
#define RODIV_MAX_EXPERTS 1024

enum rodiv_swa_type {
    RODIV_SWA_TYPE_NONE      = 0,
    RODIV_SWA_TYPE_STANDARD  = 1,
    RODIV_SWA_TYPE_CHUNKED   = 2,
    RODIV_SWA_TYPE_SYMMETRIC = 3,
};

enum rodiv_rope_scaling_type {
    RODIV_ROPE_SCALING_TYPE_UNSPECIFIED = -1,
    RODIV_ROPE_SCALING_TYPE_NONE        = 0,
    RODIV_ROPE_SCALING_TYPE_LINEAR      = 1,
    RODIV_ROPE_SCALING_TYPE_YARN        = 2,
    RODIV_ROPE_SCALING_TYPE_LONGROPE    = 3,
};

enum rodiv_rope_type {
    RODIV_ROPE_TYPE_NONE   = -1,
    RODIV_ROPE_TYPE_NORM   = 0,
    RODIV_ROPE_TYPE_NEOX   = 2,
    RODIV_ROPE_TYPE_MROPE  = 8,
    RODIV_ROPE_TYPE_IMROPE = 40,
};

struct rodiv_hparams_posnet {
    uint32_t n_embd  = 0;
    uint32_t n_layer = 0;
};

struct rodiv_hparams_convnext {
    uint32_t n_embd  = 0;
    uint32_t n_layer = 0;
};

struct rodiv_hparams {
    bool vocab_only            = false;
    bool rope_finetuned        = false;
    bool use_parallel_residual = false;
    bool swin_norm             = false;
    bool norm_before_residual  = false;
    bool norm_before_fc        = false;

    uint32_t n_ctx_train       = 0;
    uint32_t n_embd            = 0;
    uint32_t n_layer_all       = 0;
    uint32_t n_layer_nextn     = 0;
    uint32_t n_decision_layers = 0;
    int32_t  nope_layer        = -1;
    uint32_t n_expert          = 0;
    uint32_t n_rel_attn_bkts   = 0;
    uint32_t n_value_expert      = 0;
    uint32_t n_value_expert_used = 0;
    int32_t  n_layer_kv_from_start = -1;

    std::array<uint32_t, RODIV_MAX_LAYERS> kv_source_arr = make_identity();

    uint32_t n_embd_head_k     = 0;
    uint32_t n_embd_head_v     = 0;
    uint32_t n_embd_head_k_swa = 0;
    uint32_t n_embd_head_v_swa = 0;
    uint32_t n_rot             = 0;
    uint32_t n_rot_swa         = 0;
    uint32_t key_length_mla    = 0;
    uint32_t value_length_mla  = 0;

    rodiv_hparams_posnet   posnet;
    rodiv_hparams_convnext convnext;

    uint32_t n_shortconv_l_cache = 0;
    uint32_t n_shortconv_embd    = 0;

    std::array<uint32_t, RODIV_MAX_LAYERS> n_head_arr{};
    std::array<uint32_t, RODIV_MAX_LAYERS> n_head_kv_arr{};
    std::array<uint32_t, RODIV_MAX_LAYERS> n_ff_arr{};
    std::array<uint32_t, RODIV_MAX_LAYERS> n_ff_exp_arr{};
    std::array<uint32_t, RODIV_MAX_LAYERS> n_expert_used_arr{};

    uint32_t n_layer_dense_lead = 0;
    uint32_t n_lora_q           = 0;
    uint32_t n_lora_kv          = 0;
    uint32_t n_ff_shexp         = 0;
    uint32_t n_ff_chexp         = 0;
    uint32_t n_expert_shared    = 0;
    uint32_t n_expert_groups    = 0;
    uint32_t n_group_used       = 0;
    uint32_t n_group_experts    = 0;

    uint32_t n_lora_kv_swa        = 0;
    uint32_t key_length_mla_swa   = 0;
    uint32_t value_length_mla_swa = 0;

    float    expert_group_scale   = 0.05f;
    float    expert_weights_scale = 0.0f;
    bool     expert_weights_norm  = false;
    uint32_t expert_gating_func   = 0;
    uint32_t moe_every_n_layers   = 0;
    uint32_t moe_latent_size      = 0;

    float f_norm_eps      = 0.0f;
    float f_norm_rms_eps  = 0.0f;
    float f_norm_group_eps = 0.0f;
    float f_norm_post_eps = 0.0f;

    float f_attn_logit_softcapping   = 50.0f;
    bool  use_attn_softcap           = false;  // attention logits pass through cap * tanh(x / cap)
    float f_attn_output_scale        = 0.0f;   // grok's multiplier inside its logit cap
    float f_router_logit_softcapping = 30.0f;
    float f_final_logit_softcapping  = 30.0f;

    uint32_t rescale_every_n_layers = 0;
    uint32_t time_mix_extra_dim     = 0;
    uint32_t time_decay_extra_dim   = 0;
    uint32_t wkv_head_size          = 0;
    uint32_t token_shift_count      = 2;
    uint32_t n_lora_decay           = 0;
    uint32_t n_lora_iclr            = 0;
    uint32_t n_lora_value_res_mix   = 0;
    uint32_t n_lora_gate            = 0;

    float    rope_attn_factor          = 1.0f;
    float    rope_freq_base_train      = 10000.0f;
    float    rope_freq_base_train_swa  = 10000.0f;
    float    rope_freq_scale_train     = 1.0f;
    float    rope_freq_scale_train_swa = 1.0f;
    float    rope_scaling_alpha        = 0.0f;
    uint32_t n_ctx_orig_yarn           = 0;
    float    rope_yarn_log_mul         = 0.0f;
    float    yarn_ext_factor           = -1.0f;
    float    yarn_attn_factor          = 1.0f;
    float    yarn_beta_fast            = 32.0f;
    float    yarn_beta_slow            = 1.0f;

    std::array<int32_t, 4> rope_sections{};
    int32_t                rope_section_order = 0;
    std::array<uint32_t, RODIV_MAX_LAYERS> rope_layers = make_filled(1);

    rodiv_swa_type swa_type        = RODIV_SWA_TYPE_NONE;
    uint32_t       n_swa           = 0;
    int32_t        non_causal_type = 0;
    std::array<uint32_t, RODIV_MAX_LAYERS> swa_layers{};
    std::array<uint32_t, RODIV_MAX_LAYERS> recurrent_layer_arr{};

    uint32_t ssm_d_conv   = 0;
    uint32_t ssm_d_inner  = 0;
    uint32_t ssm_d_state  = 0;
    uint32_t ssm_dt_rank  = 0;
    uint32_t ssm_n_group  = 0;
    bool     ssm_dt_b_c_rms = false;

    float f_ssm_norm_eps = 0.0f;

    uint32_t linear_head_dim = 0;
    uint32_t kda_head_dim    = 0;
    uint32_t conv_state_dim  = 0;

    uint32_t router_hidden_size   = 0;
    uint32_t expert_latent_length = 0;
    uint32_t attn_res_block_size  = 0;
    float    kda_gate_lower_bound = -INFINITY;
    bool     kda_safe_gate        = false;
    float    situ_beta            = 1.0f;
    float    situ_linear_beta     = 0.0f;

    // SwiGLU limits per layer (0 = none): expert blocks, dense/shared blocks
    std::array<float, RODIV_MAX_LAYERS> swiglu_clamp_exp{};
    std::array<float, RODIV_MAX_LAYERS> swiglu_clamp_shexp{};
    // group count of group normalisation (its epsilon is f_norm_group_eps)
    uint32_t n_norm_groups = 0;
    // added to each token's expert-weight sum before dividing by it (0 = clamp instead)
    float    expert_weights_norm_eps = 0.0f;
    // the router logits of the expert block accumulate in f32
    bool     moe_router_f32          = false;

    uint32_t n_hrm_layers_per_stack = 0;
    uint32_t n_hrm_h_cycles         = 0;
    uint32_t n_hrm_l_cycles         = 0;
    bool     hrm_prefix_lm          = false;

    uint32_t metis_pass_count               = 0;
    uint32_t metis_memory_length            = 0;
    uint32_t metis_route_length             = 0;
    uint32_t n_lora_pass                    = 0;
    float    metis_continuation_logit_limit = 0.0f;
    float    f_xsa_eps                      = 0.0f;

    std::array<float, 3> final_logit_sigmoid_capping{};

    uint32_t mudd_ff_length = 0;
    uint32_t mudd_tap_count = 0;
    std::array<int32_t, RODIV_MAX_LAYERS> mudd_tap_indices{};

    uint32_t attn_rel_length = 0;
    uint32_t attn_rel_extent = 0;
    uint32_t n_vocab         = 0;
    uint32_t attn_log_scale_floor = 0;
    float    attn_log_scale_alpha = 0.0f;
    float    attn_qk_clip         = 0.0f;
    float    attn_rel_clip        = 0.0f;

    float f_clamp_kqv        = 0.0f;
    float f_max_alibi_bias   = 0.0f;
    float f_logit_scale      = 0.0f;
    float f_residual_scale   = 0.0f;
    float f_embedding_scale  = 0.0f;
    float f_attention_scale  = 0.0f;
    bool  use_kq_norm        = false;  // Q and K RMS-normalised after RoPE
    float f_attn_value_scale = 0.0f;
    uint32_t n_attn_temp_length = 0;

    bool     causal_attn = true;
    bool     use_alibi   = false;
    uint32_t n_cls_out   = 1;

    uint32_t n_embd_inp     = 0;
    uint32_t n_embd_inp_enc = 0;
    uint32_t n_embd_out     = 0;
    // the width of the NextN rows when it is not n_embd (a draft model that
    // hands its target-wide state to the next step)
    uint32_t n_embd_h_nextn = 0;
    bool     has_state_inp  = false;  // each input token carries a state row

    // Speculative draft heads.
    uint32_t draft_block_size       = 0;
    uint32_t draft_conv_kernel_size = 0;
    uint32_t draft_conv_group_size  = 0;
    uint32_t draft_selector_rank    = 0;
    uint32_t vevediro_hidden_size   = 0;
    float    vevediro_vector_eps    = 0.0f;
    float    vevediro_logit_scale   = 0.0f;

    uint32_t n_moe_layer_step  = 0;
    float    f_attn_temp_scale = 0.0f;
    float    f_attn_temp_offset = 0.0f;  // added to a position before its temperature step
    // every this many layers one layer applies no RoPE (0: none)
    uint32_t n_no_rope_layer_step = 4;

    bool classifier_free_guidance = false;

    uint32_t dense_2_feat_in  = 0;
    uint32_t dense_2_feat_out = 0;
    uint32_t dense_3_feat_in  = 0;
    uint32_t dense_3_feat_out = 0;

    uint32_t indexer_n_head            = 0;
    uint32_t indexer_head_size         = 0;
    uint32_t indexer_top_k             = 0;
    uint32_t indexer_kpool             = 0;
    bool     indexer_kpool_select_tail = true;
    uint32_t indexer_kpool_parts       = 3;      // parts of a pooled-key row; set by the architecture
    bool     indexer_kpool_by_rank     = false;  // pools of every kpool cells rather than kpool positions
    uint32_t indexer_block_size        = 0;
    uint32_t indexer_local_blocks      = 0;

    std::array<uint32_t, RODIV_MAX_LAYERS> indexer_full_layers{};

    uint32_t dsv4_o_group_count      = 0;
    uint32_t dsv4_o_lora_rank        = 0;
    uint32_t dsv4_hc_mult            = 0;
    uint32_t hc_sinkhorn_iters       = 0;
    uint32_t dsv4_hash_layer_count   = 0;
    float    compress_rope_freq_base = 0.0f;
    float    hc_eps                  = 0.0f;
    float    hc_magnitude            = 0.0f;
    bool     dsv4_hc_single_pass     = false;
    std::array<uint32_t, RODIV_MAX_LAYERS> dsv4_compress_ratios{};
    std::array<uint32_t, RODIV_MAX_LAYERS> dsv41_kv_src{};
    // DeepSeek-V4.1 index sources (-1: none; dsv41_kv_src holds -1 as its
    // unsigned form), the candidate-block selection and the Engram hash
    std::array<int32_t, RODIV_MAX_LAYERS> dsv41_idx_src{};
    int32_t  dsv41_cand_src        = -1;
    uint32_t dsv41_cand_top_blocks = 0;
    uint32_t dsv41_cand_block_size = 0;
    uint32_t ple_n_layers          = 0;
    std::array<uint64_t, 8>  ple_multipliers{};
    std::array<int32_t, 64>  ple_head_offsets{};
    std::array<int32_t, 64>  ple_head_sizes{};

    uint32_t ple_ngram_size      = 0;
    uint32_t ple_heads_per_ngram = 0;
    uint32_t ple_conv_kernel     = 0;
    bool     ple_conv            = false;
    uint32_t ple_n_heads         = 0;
    uint32_t ple_head_dim        = 0;
    int32_t  ple_eos_token_id    = -1;  // none
    int32_t  ple_image_token_id  = -1;  // none
    uint32_t engram_pad_token_id = 0;
    // Models with n-gram embeddings keep each cell's token id so that the
    // n-grams of later tokens can be looked up; a row without a token
    // records the placeholder id instead.
    uint32_t n_ngram_ids          = 0;
    int32_t  placeholder_token_id = -1;
    std::bitset<RODIV_MAX_LAYERS> ple_layers;

    uint32_t n_deepstack_layers = 0;
    std::array<int32_t, RODIV_MAX_LAYERS> deepstack_mapping_arr = make_filled_i(-1);

    uint32_t n_embd_per_layer   = 0;
    int32_t  dec_start_token_id = -1;
    uint32_t dec_n_layer        = 0;
    uint32_t n_tokens_delay     = 0;
    uint32_t selector_top_k     = 0;

    int32_t pooling_type            = 0;
    int32_t cls_pooling_type        = -1;
    int32_t rope_type               = RODIV_ROPE_TYPE_NONE;
    int32_t rope_scaling_type_train = RODIV_ROPE_SCALING_TYPE_LINEAR;
    dade_unary_op cls_activation    = DADE_UNARY_OP_TANH;

    // -- queries --

    uint32_t n_layer() const { return n_layer_all - n_layer_nextn; }

    uint32_t n_head(uint32_t il) const;
    uint32_t n_head_kv(uint32_t il) const;
    uint32_t n_ff(uint32_t il) const;
    uint32_t n_ff_exp(uint32_t il) const;
    uint32_t n_expert_used(uint32_t il) const;
    uint32_t n_expert_used_max() const;
    uint32_t n_gqa(uint32_t il) const;
    uint32_t n_rot_l(uint32_t il) const;  // n_rot(il)
    uint32_t n_embd_head_k_l(uint32_t il) const;
    uint32_t n_embd_head_v_l(uint32_t il) const;
    uint32_t n_embd_k_gqa(uint32_t il) const;
    uint32_t n_embd_v_gqa(uint32_t il) const;
    bool     is_n_embd_k_gqa_variable() const;
    bool     is_n_embd_v_gqa_variable() const;
    uint32_t n_embd_k_gqa_max() const;
    uint32_t n_embd_v_gqa_max() const;

    uint32_t n_embd_inp_v() const;      // n_embd_inp()
    uint32_t n_embd_inp_enc_v() const;  // n_embd_inp_enc()
    uint32_t n_embd_out_v() const;      // n_embd_out()
    // The width of a NextN row: the hidden state before the output head (an
    // embedding projection such as cls.output widens the embedding rows
    // only), which is also the state row an MTP graph reads.
    uint32_t n_embd_nextn() const;
    uint32_t n_embd_r() const;
    uint32_t n_embd_s() const;

    bool is_swa(uint32_t il) const;
    bool is_recr(uint32_t il) const;
    bool is_swa_any() const;
    uint32_t ple_conv_state() const;
    bool is_ple(uint32_t il) const;
    uint32_t n_pos_per_embd() const;
    bool is_mla() const;
    uint32_t n_embd_head_k_mla() const;
    uint32_t n_embd_head_v_mla() const;
    bool is_indexer_full(uint32_t il) const;
    uint32_t kv_source(uint32_t il) const;
    bool has_kv(uint32_t il) const;
    bool has_rope(uint32_t il) const;
    bool use_mrope() const;

    void set_swa_pattern(uint32_t n_pattern, bool dense_first = false);
    void set_recr_pattern(uint32_t n_pattern, bool dense_first = false);

  private:
    static std::array<uint32_t, RODIV_MAX_LAYERS> make_identity() {
        std::array<uint32_t, RODIV_MAX_LAYERS> a{};
        for (uint32_t i = 0; i < RODIV_MAX_LAYERS; ++i) {
            a[i] = i;
        }
        return a;
    }
    static std::array<uint32_t, RODIV_MAX_LAYERS> make_filled(uint32_t v) {
        std::array<uint32_t, RODIV_MAX_LAYERS> a{};
        a.fill(v);
        return a;
    }
    static std::array<int32_t, RODIV_MAX_LAYERS> make_filled_i(int32_t v) {
        std::array<int32_t, RODIV_MAX_LAYERS> a{};
        a.fill(v);
        return a;
    }
};
