// The tiny language models for tests: hyper-parameters, the TEST
// vocabulary fixture and seeded weights, written with the GGUF file builder.
// A kit of one row per architecture (tiny_arch_row): the architecture's GGUF
// name and keys, its tensor names, shapes and flags; later architectures add
// rows here, never copies.
#pragma once

#include "gguf_builder.h"
#include "tiny_tensors.h"

#include <functional>
#include <string>
#include <vector>

namespace gguf_test_files {

// The tiny language model of the ROdIV layout: hyper-parameters, a token
// list and seeded weights. Variants drop the output head, fuse Q/K/V, use
// mixture-of-experts blocks, spoil one weight with a NaN or add the optional
// scale companions of the attention weights.
struct TinyModel {
    int       n_layer   = 2;
    int       n_embd    = 64;
    int       n_head    = 4;
    int       n_head_kv = 2;
    int       n_ff      = 128;
    int       n_vocab   = 32;
    dade_type type      = DADE_TYPE_F32;  // of the matrices; norms stay f32

    bool        with_output = true;
    bool        fused_qkv   = false;
    int         n_expert      = 0;  // 8 with 2 used for the MoE variant
    int         n_expert_used = 0;
    std::string nan_tensor;         // this weight gets a NaN (f32 only)
    bool        scales = false;     // "scale" companions of attn_q and attn_k

    // Optional tensors of the ROdIV layout.
    bool        qkv_fused_bias = false;  // "attn_qkv.bias" (with fused_qkv)
    std::string qkv_biases;              // separate biases: any of 'q', 'k', 'v'
    bool        out_bias   = false;      // "attn_output.bias"
    bool        ffn_bias   = false;      // biases of ffn_gate, ffn_down, ffn_up
    bool        rope_freqs = false;      // "rope_freqs.weight", factors in [1, 2]
    std::string arch = "rodiv";  // the architecture name and key prefix
    // "attention.causal" is written false when not set: the architecture's
    // form without a memory, every call one batch. (A row of such a form is
    // named apart from its architecture: a check that names the
    // architecture, as a refusal's text does, takes arch, not the row.)
    bool causal = true;
    // Hostile files: the declared "block_count" when not negative (a count
    // below n_layer lies about the blocks the tensors hold) and the
    // RMS-norm epsilon, which may be written negative or not finite.
    int   block_count = -1;
    float rms_eps     = 1e-5f;
    // Matrix weights are seeded values times this: small weights keep the
    // activations of a deep stack in a range where relative errors mean
    // something.
    float weight_scale = 1.0f;
    // The vocabulary: "test" (n_vocab tokens "t<i>"), "bpe" (the byte-level
    // fixture of vocab_fixtures, whose size then replaces n_vocab), which
    // turns any text into ids and back unchanged, "grammar" (the 40-token
    // table of the grammar tests, vocab_fixtures::grammar_vocab) or "wpm"
    // (the WordPiece fixture, vocab_fixtures::wpm_vocab; the BERT row's) or
    // "ugm" (the Unigram fixture with its character map; the T5 rows'), or
    // "wpm-bytes" (the WordPiece fixture with its one-character tokens
    // typed as byte tokens: a file whose load is refused).
    std::string vocab = "test";

    // Keys and tensors of other architectures (written when set).
    int   n_swa         = 0;      // "attention.sliding_window"
    float attn_softcap  = -1.0f;  // "attn_logit_softcapping" when not negative
    float final_softcap = -1.0f;  // "final_logit_softcapping" when not negative
    float rope_base_swa = 0.0f;   // "rope.freq_base_swa" when not 0
    int   dense_2_out   = 0;      // dense_2 {n_embd, this} and its feature keys
    bool  dense_3       = false;  // dense_3 {dense_2_out, n_embd}
    int   pooling       = -1;     // "pooling_type" when not negative
    int   token_types   = 0;      // "tokenizer.dade.token_type_count" and token_types {n_embd, this}
    // The Qwen decoders' keys and tensors.
    bool head_bias     = false;  // "output.bias" {n_vocab}
    bool qk_norm       = false;  // per-head "attn_q_norm" and "attn_k_norm" (gemma3's rows set them anyway)
    int  n_ff_exp      = 0;      // "expert_feed_forward_length" and the experts' width when not 0
    int  n_ff_shexp    = -1;     // the shared expert (qwen2moe): its width, 0 for n_ff; none when negative
    bool expert_scales = false;  // "scale" {n_expert} of the three expert weights, values in [0.5, 1.5]
    std::vector<int> rope_sections;  // "rope.dimension_sections" when not empty
    int  deepstack     = 0;      // "n_deepstack_layers" when not 0
    int  head_rows     = 0;      // rows of "output.weight" when not 0 (else the vocabulary)
    // The width of the experts' tensors: n_ff_exp, or for the Qwen expert
    // forms without that key the dense width shared among the experts used.
    int expert_width() const;
    // The hybrid decoders' gated delta-net layers (qwen35): key heads and
    // value heads of ssm_head values each, the convolution kernel; layers
    // il with (il + 1) % interval != 0 are delta-net layers (interval 4, or
    // full_attn_interval written as "full_attention_interval" when not 0)
    // unless recurrent_layers ("attention.recurrent_layers", one flag per
    // block) is given.
    int              ssm_k_heads = 0;
    int              ssm_v_heads = 0;
    int              ssm_head    = 0;
    int              ssm_kernel  = 0;
    // "attn_qkv_gate" and "ssm_beta_alpha" in place of their halves, whose
    // rows they hold in order (the same model in its fused form)
    bool             fused_qkvz  = false;
    std::vector<int> recurrent_layers;
    int              full_attn_interval = 0;
    // Qwen3.5's embedding projection of the normed rows: "cls.output"
    // {n_embd, cls_out} (weights scaled by 0.3), its bias with cls_out_bias,
    // and "embedding_length_out" = cls_out (none when 0)
    int              cls_out      = 0;
    bool             cls_out_bias = false;
    // NextN blocks after the decoder layers ("nextn_predict_layers"), each a
    // gated attention layer and feed-forward block with "nextn.eh_proj",
    // "nextn.enorm" and "nextn.hnorm", and those of its own token table
    // ('e'), head ('h') and head norm ('n') that nextn_own names (their
    // count is n_nextn below; the rotated dimensions n_rot)
    std::string nextn_own = "ehn";
    // more pairs after the row's own (overriding or adding keys)
    std::function<void(GgufBuilder &)> extra_kv;
    // extra tensors after the row's own
    std::vector<TensorSpec> extra_tensors;

    // n_vocab, or the fixture's size for "bpe", "grammar" and "wpm".
    int vocab_size() const;

    int n_embd_head = 0;  // "attention.key_length" and "value_length" when not 0

    // Latent attention, expert layers and NextN blocks (the rows of
    // tiny_moe_tensors: deepseek2, deepseek2-ocr, deepseek32, glm-dsa, glm4,
    // glm4moe, command-r, cohere2, cohere2moe, dots3note, dots1, hy_v3, hy_v4).
    int         n_lora_q        = 0;     // "attention.q_lora_rank"; 0 selects the plain attn_q
    bool        q_lora_key      = true;  // whether that key is written at all
    int         n_lora_kv       = 0;     // "attention.kv_lora_rank"
    int         n_rot           = 0;     // "rope.dimension_count" when not 0
    bool        mla             = true;  // the latent head sizes written: the absorbed form
    int         n_dense_lead    = 0;     // "leading_dense_block_count"
    int         n_expert_shared = 0;     // "expert_shared_count"
    int         n_nextn         = 0;     // NextN blocks after the n_layer layers
    int         mla_nope        = 32;    // deepseek2: the unrotated part of a key head
    int         mla_v           = 16;    // deepseek2: a value head
    bool        merged_gate_up  = false; // experts as one ffn_gate_up_exps (gate rows, then up rows)
    std::string omit;                    // names after "blk.N." left out, each followed by ','
    // The lightning indexer of the sparse latent rows (deepseek32, glm-dsa):
    // "attention.indexer.head_count", "key_length" and "top_k" and its
    // tensors in every layer; no indexer when indexer_n_head is 0.
    int              indexer_n_head    = 0;
    int              indexer_head_size = 0;
    int              indexer_top_k     = 0;
    std::vector<int> indexer_types;      // "attention.indexer.types" when not empty
    int              gating_func = -1;   // "expert_gating_func" when not negative
    // dots3note's window layers: their own latent width and head sizes, and
    // the per-layer window flags ("attention.sliding_window_pattern")
    int              n_lora_kv_swa = 0;
    int              mla_nope_swa  = 0;
    int              mla_v_swa     = 0;
    std::vector<int> swa_pattern;
    // the switch-built decoders' per-layer rotation flags ("attention.rope_pattern")
    std::vector<int> rope_pattern;
    // mistral-large4: the layer whose latent cache each layer reads
    // ("attention.kv_source_map", written when not empty)
    std::vector<int> kv_source_map;
    // The Granite decoders' embedding, residual and attention multipliers
    // and logit divisor (each written when not 0), "granite"'s deepstack
    // mapping (written when not empty) and its "rope.scaling.finetuned"
    // (written when false)
    float            granite_embd     = 0.0f;
    float            granite_residual = 0.0f;
    float            granite_attn     = 0.0f;
    float            granite_logit    = 0.0f;
    std::vector<int> deepstack_map;
    bool             rope_finetuned = true;
    // Granite switch's adapters: their count and rank, the activation and
    // substitute ids (written as given) and the router gain (written when
    // not 0)
    int              n_adapters   = 0;
    int              adapter_rank = 0;
    std::vector<int> adapter_activate;
    std::vector<int> adapter_substitute;
    float            router_gain = 0.0f;
    // Beam's "attention.temperature_scale" and "temperature_length", each
    // written when not negative
    float temp_scale  = 0.5f;
    int   temp_length = 8;
    // Mistral 3: the "ada" pair's width on the dense layers (0: none) and
    // the delay ("realtime_delay_tokens", written when not negative); its
    // temperature is temp_scale over a YaRN context of temp_length
    int ada_width = 0;
    int ada_delay = -1;
    // jais's "attention.max_alibi_bias", written when not negative
    float alibi_max = 8.0f;
    // grovemoe's "experts_per_group", its "expert_group_scale" and its
    // "expert_chunk_feed_forward_length" (written when above 0)
    int   n_group_experts = 2;
    float group_scale     = 0.5f;
    int   n_ff_chexp      = 0;  // (the grovemoe row sets 32)

    // Hunyuan V4 (the hy_v4 row of tiny_moe_tensors): residual streams and
    // the hyper-connection constants; its indexer is the one above, with
    // tensors on the layers whose indexer type is not 0.
    int   n_hc   = 0;
    float hc_eps = 0.01f;
    float hc_mag = 2.0f;

    // Hunyuan V4 flash (tiny_hyf_tensors): the indexer's key pool of
    // indexer_kpool cells per group ("attention.indexer.kpool") and whether
    // the tail group is always selected ("kpool_select_tail"); the routed
    // experts' latent width ("expert_latent_length", 0: none, no latent
    // projections) and weight scale ("expert_weights_scale" when not 0);
    // the Engram layers ("ple.layers", none when empty) with their n-gram
    // order, heads per order and row width, and whether the file holds the
    // table "per_layer_token_embd" itself (else only part files do).
    int              indexer_kpool   = 0;
    bool             kpool_tail      = false;
    int              n_lat           = 0;
    float            expert_w_scale  = 0.0f;
    std::vector<int> engram_layers;
    int              engram_ngram    = 3;
    int              engram_per_gram = 2;
    int              engram_width    = 16;
    bool             engram_table    = true;

    int head_dim() const { return n_embd_head > 0 ? n_embd_head : n_embd / n_head; }

    // Qwen4exp (tiny_q4x_tensors): the rank of the stream gates
    // ("hyper_connection.low_rank") and the latent experts' group count
    // ("expert_latent_groups"); its PLE layers, n-gram order, heads per
    // order, row width and in-model table are the Engram fields above, its
    // pool size indexer_kpool.
    int hc_rank      = 0;
    int n_lat_groups = 0;

    // The attention decoders (tiny_attn_tensors): OLMo's bound of Q, K and V
    // ("attention.clamp_kqv" when above 0).
    float clamp_kqv = 0.0f;
    // MiMo2's "attention.value_scale" when not 0
    float value_scale = 0.0f;
    // Zaved's "swiglu_clamp_exp", one limit per layer (0: unclamped)
    std::vector<float> swiglu_clamps = { 0.0f, 0.5f, 0.8f, 0.0f };
    // Step-3.5's "swiglu_clamp_shexp" (shared expert and dense block), one
    // limit per layer; the key is left out when empty
    std::vector<float> swiglu_clamps_shexp;
    // Jina BERT v2's feed-forward block per layer, one letter each (the last
    // repeats): 'g' GELU of ffn_gate times the up rows, 'f' the fused GEGLU
    // of an ffn_up 2 n_ff wide, 'p' plain GELU, 'w' an ffn_up 3 n_ff wide,
    // 'h' ffn_gate with an ffn_up 2 n_ff wide
    std::string ffn_kinds = "gfp";
    // ModernBERT's decision blocks after the encoder layers
    // ("decision.block_count" when not 0; the file then has 3 token types)
    int n_decision = 0;
    // Nanbeige's "num_loops" when not 0, and "skip_loop_final_norm" when set
    int  n_loops        = 0;
    bool skip_loop_norm = false;
    // ROdIV 4's "interleave_moe_layer_step": layers il with (il + 1) a
    // multiple of it hold experts and a shared expert (none when 0)
    int moe_step = 0;
    // Zudezo: the multi-way connection's taps per layer ("mudd.tap_count",
    // none when 0) and their indices, taps per layer in order (a layer whose
    // first is negative has none); the logit cap (c0, c1, c2) when not empty
    int                mudd_taps = 0;
    std::vector<int>   mudd_tap_indices;
    std::vector<float> logit_cap = { 3.0f, 0.5f, 1.5f };
    // The state-space rows (tiny_ssm_tensors: mamba, mamba2): the inner
    // width is 2 x n_embd, the kernel ssm_kernel; the scan state of
    // mamba_state values per channel; Mamba-1's time-step rank (and its
    // "ssm.dt_b_c_rms" when asked), Mamba-2's head size and B/C group count.
    int  mamba_state   = 0;
    int  mamba_dt_rank = 0;
    int  mamba_head    = 0;
    int  mamba_groups  = 0;
    bool dt_b_c_rms    = false;
    int  mamba_inner() const;
    // MiniMax-01's "residual_scale" (tiny_ssm_tensors' minimax-01 row)
    float residual_scale = 1.0f;
    // MiniMax-M3's indexer blocks: "attention.indexer.block_size" and
    // "local_blocks" (its head count, key length, top-k and types above)
    int indexer_block = 0;
    int indexer_local = 0;
    // Zezir16 (tiny_ssm_tensors' zezir16 row): pass_count passes of the
    // layer kinds in pass_kinds ('m' Mamba-2, 'a' attention, one per layer
    // of a pass; n_layer is their product), the depth memory's entry width,
    // the routing features' width, the attention's pass LoRA rank and the
    // continuation logit limit; its streams are n_hc and its latent width
    // n_lat. Names in omit (whole, or after "blk.N.") are left to
    // extra_tensors.
    int         n_passes   = 0;
    std::string pass_kinds;
    int         mem_len    = 0;
    int         route_len  = 0;
    int         pass_lora  = 0;
    float       cont_limit = 0.0f;
    // The RWKV rows (tiny_rwkv_tensors: rwkv6, rwkv6qwen2, rwkv7, arwkv7):
    // the WKV head size; the LoRA ranks (rwkv6: mixing, decay; rwkv7 and
    // arwkv7: decay, learning rate, value residual, gate); rwkv6's
    // interpolations "fused", "five" separate vectors or "both"; the planes
    // of the RWKV-7 fused interpolations (0: six with the gate pair, five
    // without); the rescale period (written when above 0);
    // "token_shift_count" (written when not negative); and rwkv6qwen2's
    // time_mix_first when rwkv_first is set (a hostile file).
    int              wkv_head     = 0;
    std::vector<int> rwkv_ranks;
    std::string      rwkv_lerps   = "fused";
    int              rwkv_rescale = 0;
    int              token_shift  = -1;
    bool             rwkv_first   = false;
    int              rwkv_planes  = 0;

    // DFlash drafts (tiny_dflash_tensors) for a target of the same width and
    // vocabulary: the head variant ("base", "dflash2", "vevediro", "dspark", or
    // "ml4" for Mistral-Large-4 layers), the target's
    // layer-input slots the feature rows join ("target_layers", in order;
    // none written when empty),
    // the block size, the d2t entries of a draft with its own head
    // (with_output; none when 0; entry j holds the target id (5 j + 3) mod
    // n_vocab, so any count up to n_vocab is a one-to-one map), whether the
    // draft has its own token table, and DFlash2's convolution kernel and
    // group size, selector rank and top-k.
    std::string      dflash_variant = "base";
    std::vector<int> target_layers  = { 1, 2, 3 };
    int              block_size     = 16;
    int              n_d2t          = 48;
    bool             own_embd       = false;
    int              conv_kernel    = 4;
    int              conv_group     = 4;
    int              selector_rank  = 8;
    int              selector_top_k = 4;
    // VeVeDiro's head ("vevediro" variant): hidden size, candidates per
    // position, heads, layers, factor and MLP widths, the attention bias's
    // type; with vv_scales the optional scale companions (values in [0.75,
    // 1.25]), with vv_conv DFlash2's convolution around the draft layers
    // (conv_kernel and conv_group as above). Names in omit (whole, or after
    // "blk.N.") leave head tensors out.
    int       vv_hidden = 32, vv_cand = 4, vv_heads = 2, vv_layers = 1, vv_factor = 8, vv_mlp = 48;
    bool      vv_scales = false, vv_conv = false;
    dade_type vv_bias_type = DADE_TYPE_F32;
    // DSpark's Markov head ("dspark" variant): its rank, whether it has the
    // confidence head and the recurrent cell, and the string written as
    // "dflash.sample_from_anchor" (none when empty).
    int         dspark_rank   = 8;
    bool        dspark_conf   = true;
    bool        dspark_rnn    = false;
    std::string dspark_anchor = "true";
    // The Mistral-Large-4 draft layers ("ml4" variant, a DSpark head with
    // ml4_dspark): the latent rank, the rotated and the plain query values
    // per head, the value width per head and the window; one key head of
    // latent + rotated values.
    int  ml4_lora = 16, ml4_rope = 8, ml4_nope = 16, ml4_dv = 16, ml4_window = 4;
    bool ml4_dspark = false;
    // The DeepSeek-V4 and V4.1 draft layers ("dsv4", "dsv41" single-pass;
    // a DSpark head with dsv4_dspark), in the shape of the deepseek4 row:
    // the window (n_swa, 8 when 0), the output group count, the
    // "attention.compress_ratios" written (none when empty) and the gating
    // function (gating_func, 4 when negative). Names in omit (after
    // "blk.N.", or whole) are left out.
    int                   dsv4_groups = 2;
    std::vector<uint32_t> dsv4_ratios = { 0, 0 };
    bool                  dsv4_dspark = false;
    // EAGLE-3 drafts ("eagle3", one layer; target_layers, own_embd,
    // with_output and n_d2t as above): the target's width (the draft's
    // when 0) and the two norm switches.
    int  eagle_target        = 0;
    bool eagle_norm_residual = false;
    bool eagle_norm_fc       = false;

    // The clef decision model (vudo, the qwen35 layout plus its head):
    // routing and field blocks, attention heads, width and feed-forward
    // width of the head ("decision.routing_block_count", "block_count",
    // "head_count"; no head tensors when dec_width is 0), and the three
    // "decision.scales" (seeded when empty).
    int                dec_routing = 0;
    int                dec_blocks  = 0;
    int                dec_heads   = 0;
    int                dec_width   = 0;
    int                dec_ff      = 0;
    std::vector<float> dec_scales;

    // The Gemma 3n and Gemma 4 rows (tiny_gemma_tensors): AltUp streams and
    // the laurel rank (gemma3n), the per-layer input width (gemma4 writes it
    // as "embedding_length_per_layer_input"; 0: no per-layer inputs),
    // gemma4's trailing layers that share earlier caches
    // ("attention.shared_kv_layers" when not 0), its window layers' head
    // size ("key_length_swa", "value_length_swa")
    int              n_altup         = 0;
    int              laurel_rank     = 0;
    int              n_per_layer     = 0;
    int              n_shared_kv     = 0;
    int              n_embd_head_swa = 0;
    // The layers written without attn_v: gemma4 takes V from K's projection,
    // a DFlash draft stores its normed K as V.
    std::vector<int> no_v_layers;

    // The Kimi rows (tiny_kimi_tensors): layers per attention-residual block
    // ("attn_res.block_size", 0: none); their latent experts' width is n_lat.
    int attn_res_block = 0;
    // The looped rows (tiny_model_loop.cpp): hrm_text's layers per stack,
    // high-level and low-level cycles; kokoro's factorised input width
    // (the position table's rows; n_embd when 0)
    int hrm_layers = 0, hrm_h = 0, hrm_c = 0;
    int fact_embd  = 0;
    // inkling2: the convolution taps and the head rows past the tokenizer's
    // ("vocab_size" is the tokenizer's count plus vocab_pad)
    int ink_conv = 0, vocab_pad = 0;
    // inkling2_loop: the core [loop_start, loop_end) of physical layers run
    // loop_count times, its gates of rank loop_rank
    int loop_start = 0, loop_end = 0, loop_count = 0, loop_rank = 0;

    // The special decoders (tiny_model_special.cpp): tensors left out by
    // their whole names (one layer's alone, unlike omit); T5's decoder layer
    // count ("decoder_block_count" when not 0; else the encoder's) and
    // bucket count; Talkie's "logit_scale"; Ricursive's "embedding_scale"
    // (written when not 0, its clamps are swiglu_clamps as "swiglu_clamp");
    // WavTokenizer's PosNet width, output width, slot and block counts, the
    // ConvNeXt width when it differs (0: the PosNet's) and its group count.
    std::vector<std::string> drop;
    int   n_dec_layer       = 0;
    int   rel_buckets       = 32;
    float logit_scale_key   = 0.0f;
    float embd_scale        = 0.0f;
    int   wt_width          = 32;
    int   wt_out            = 48;
    int   wt_posnet         = 6;
    int   wt_convnext       = 2;
    int   wt_convnext_width = 0;
    int   wt_groups         = 4;
    int   dec_layers() const;

    // Chameleon's "swin_norm", written true when set (tiny_model_plain.cpp)
    bool swin_norm = false;

    // The Bailing rows (tiny_bailing_tensors) write gating_func when above 0;
    // bailingmoe3 takes its KDA layers from recurrent_layers (written as a
    // key/value head count of 0), its low-rank query from n_lora_q and its
    // convolution taps from ssm_kernel when not 0 (else 4).
};

// A LoRA adapter for a tiny model: pairs of the given rank on the named
// weights of every layer ("attn_q", "ffn_up", ...).
struct TinyLora {
    int                      rank    = 4;
    float                    alpha   = 8.0f;
    std::vector<std::string> targets = { "attn_q", "ffn_up" };
    float                    scale   = 0.25f;  // of the seeded pair values
    std::string              arch    = "rodiv";  // "general.architecture": the model's
};

// The kit's row of an architecture: its GGUF name and the defaults its
// checks use ("rodiv", "gemma", "gemma2", "gemma3", "gemma-embedding",
// "bert", the Qwen decoders "qwen", "qwen2", "qwen2vl", "qwen3", "qwen2moe",
// "qwen3moe", "qwen3vl", "qwen3vlmoe", "qwen3tts", the hybrids "qwen35",
// "qwen35moe" and "qwen3next" (fused_qkvz: its per-group "ssm_in", else the
// flat "attn_qkv" and "attn_gate"), the clef decision model "vudo" (outside
// tiny_arch_names: it scores options instead of decoding), and the rows of
// the other families' files (tiny_model_moe, _bailing, _hyf, _ssm, _rwkv));
// throws std::invalid_argument for a name the kit has no row for.
TinyModel tiny_arch_row(const std::string & arch);
const std::vector<std::string> & tiny_arch_names();

// The layouts of the latent-attention, expert and parallel-block rows, and
// their keys (written after the common ones, which they may override).
bool                              tiny_is_moe_row(const std::string & arch);
const std::vector<std::string> &  tiny_moe_row_names();
// Sets the row's defaults on m, whose arch names the row.
void                              tiny_moe_row(TinyModel & m);
std::vector<TensorSpec> tiny_moe_tensors(const TinyModel & m);
void                    tiny_moe_kv(GgufBuilder & b, const TinyModel & m);

// The same for the Bailing rows (bailingmoe, bailingmoe2, bailingmoe3).
bool                              tiny_is_bailing_row(const std::string & arch);
const std::vector<std::string> &  tiny_bailing_row_names();
void                              tiny_bailing_row(TinyModel & m);
std::vector<TensorSpec> tiny_bailing_tensors(const TinyModel & m);
void                    tiny_bailing_kv(GgufBuilder & b, const TinyModel & m);

// The same for the attention decoders (olmo, olmo2, olmoe, gpt-oss, openelm,
// orion, rodiv4, zudezo, rozozerar, zoruv-erare) and the bidirectional ones
// without a cache (llada, llada-moe).
bool                              tiny_is_attn_row(const std::string & arch);
const std::vector<std::string> &  tiny_attn_row_names();
void                              tiny_attn_row(TinyModel & m);
std::vector<TensorSpec> tiny_attn_tensors(const TinyModel & m);
void                    tiny_attn_kv(GgufBuilder & b, const TinyModel & m);

// The same for the state-space rows (mamba, mamba2).
bool                              tiny_is_ssm_row(const std::string & arch);
const std::vector<std::string> &  tiny_ssm_row_names();
void                              tiny_ssm_row(TinyModel & m);
std::vector<TensorSpec> tiny_ssm_tensors(const TinyModel & m);
// Whether layer il of a minimax-01 row is a lightning layer: its
// recurrent_layers flag, else (il + 1) not a multiple of the interval (8
// when full_attn_interval is 0).
bool                    tiny_minimax_01_lightning(const TinyModel & m, int il);
void                    tiny_ssm_kv(GgufBuilder & b, const TinyModel & m);

// The same for the RWKV rows (rwkv6, rwkv6qwen2, rwkv7).
bool                              tiny_is_rwkv_row(const std::string & arch);
const std::vector<std::string> &  tiny_rwkv_row_names();
void                              tiny_rwkv_row(TinyModel & m);
std::vector<TensorSpec> tiny_rwkv_tensors(const TinyModel & m);
void                    tiny_rwkv_kv(GgufBuilder & b, const TinyModel & m);

// The second group of attention decoders (phi2, phi3, phimoe, mimo2,
// nanbeige, zaved, mellum, mpt) and the ModernBERT encoder (modern-bert),
// reached through the functions above.
bool                              tiny_is_attn2_row(const std::string & arch);
const std::vector<std::string> &  tiny_attn2_row_names();
void                              tiny_attn2_row(TinyModel & m);
std::vector<TensorSpec> tiny_attn2_tensors(const TinyModel & m);
void                    tiny_attn2_kv(GgufBuilder & b, const TinyModel & m);

// The same for the Gemma 3n and Gemma 4 rows (gemma3n, gemma4, gemma4-moe
// written as "gemma4", gemma-embedding2, gemma4-assistant).
bool                              tiny_is_gemma_row(const std::string & arch);
const std::vector<std::string> &  tiny_gemma_row_names();
void                              tiny_gemma_row(TinyModel & m);
std::vector<TensorSpec> tiny_gemma_tensors(const TinyModel & m);
void                    tiny_gemma_kv(GgufBuilder & b, const TinyModel & m);
// The same for the BERT kin (neo-bert, nomic-bert, nomic-bert-moe,
// jina-bert-v2, jina-bert-v3).
bool                              tiny_is_bert_kin_row(const std::string & arch);
const std::vector<std::string> &  tiny_bert_kin_row_names();
void                              tiny_bert_kin_row(TinyModel & m);
std::vector<TensorSpec> tiny_bert_kin_tensors(const TinyModel & m);
void                    tiny_bert_kin_kv(GgufBuilder & b, const TinyModel & m);

// The same for the rows that run stored layers more than once (hrm_text,
// kokoro) and the inkling2 rows.
bool                              tiny_is_loop_row(const std::string & arch);
const std::vector<std::string> &  tiny_loop_row_names();
void                              tiny_loop_row(TinyModel & m);
std::vector<TensorSpec> tiny_loop_tensors(const TinyModel & m);
void                    tiny_loop_kv(GgufBuilder & b, const TinyModel & m);

// The switch-built decoders (flint ...), reached through the functions above.
bool                              tiny_is_core_row(const std::string & arch);
const std::vector<std::string> &  tiny_core_row_names();
void                              tiny_core_row(TinyModel & m);
std::vector<TensorSpec> tiny_core_tensors(const TinyModel & m);
void                    tiny_core_kv(GgufBuilder & b, const TinyModel & m);
// The Granite rows of that group (granite, granitemoe): their defaults,
// the tensors of their layers (added to t) and their keys.
void tiny_granite_dec_row(TinyModel & m);
void tiny_granite_dec_tensors(const TinyModel & m, TinyTensorSet & t);
void tiny_granite_dec_kv(GgufBuilder & b, const TinyModel & m);
// The MiniCPM rows of that group (minicpm, minicpm3), in the same form.
void tiny_minicpm_row(TinyModel & m);
void tiny_minicpm_tensors(const TinyModel & m, TinyTensorSet & t);
void tiny_minicpm_kv(GgufBuilder & b, const TinyModel & m);

// The decoders over the window/full cache pair (smallthinker, spark2_5),
// reached through the functions above.
bool                              tiny_is_window_row(const std::string & arch);
const std::vector<std::string> &  tiny_window_row_names();
void                              tiny_window_row(TinyModel & m);
std::vector<TensorSpec> tiny_window_tensors(const TinyModel & m);
void                    tiny_window_kv(GgufBuilder & b, const TinyModel & m);

// The same for Hunyuan V4 flash ("hy_v4_flash"): sliding-window and full
// latent-attention layers, hyper-connection streams, the key-pool indexer,
// Engram layers, latent experts and a NextN block.
bool                              tiny_is_hyf_row(const std::string & arch);
const std::vector<std::string> &  tiny_hyf_row_names();
void                              tiny_hyf_row(TinyModel & m);
std::vector<TensorSpec> tiny_hyf_tensors(const TinyModel & m);
void                    tiny_hyf_kv(GgufBuilder & b, const TinyModel & m);

// The same for DeepSeek-V4 ("deepseek4"): hyper-connection streams, layers
// of compression ratios {0, 4, 128, 4} with the lightning indexer on the
// ratio-4 layers, hash-routed first layers and a NextN block.
bool                              tiny_is_dsv4_row(const std::string & arch);
const std::vector<std::string> &  tiny_dsv4_row_names();
void                              tiny_dsv4_row(TinyModel & m);
std::vector<TensorSpec> tiny_dsv4_tensors(const TinyModel & m);
void                    tiny_dsv4_kv(GgufBuilder & b, const TinyModel & m);
// The expert pair of every token id in hash layer il, as the file holds it.
std::vector<int32_t>    tiny_dsv4_hash_table(const TinyModel & m, int il);
// deepseek41's Engram token map: token t to t / 2, token 5 to none (-1)
std::vector<int32_t>    tiny_dsv41_token_map(const TinyModel & m);
// The widths of a DeepSeek-V4 layer and a row's writers of its matrices and
// vectors (name without ".weight", extents), for the rows and drafts that
// hold such layers: layer prefix b's attention and stream-mix tensors, and
// its norm with the routed and shared experts (after the router's tensors).
struct TinyDsv4Widths {
    int64_t E, H, h, hc, ql, G, R, X, Fe, Fs;
};
using TinyTensorWriter = std::function<void(const std::string &, std::vector<int64_t>)>;
void tiny_dsv4_attn_tensors(const std::string & b, const TinyDsv4Widths & w, const TinyTensorWriter & mat,
                            const TinyTensorWriter & vec);
void tiny_dsv4_expert_tensors(const std::string & b, const TinyDsv4Widths & w, const TinyTensorWriter & mat,
                              const TinyTensorWriter & vec);

// The same for GLM-5-next ("glm5-next"): KDA and DSA layers over
// hyper-connection streams, the pooled-key indexer and a NextN block.
bool                              tiny_is_glm5_row(const std::string & arch);
const std::vector<std::string> &  tiny_glm5_row_names();
void                              tiny_glm5_row(TinyModel & m);
std::vector<TensorSpec> tiny_glm5_tensors(const TinyModel & m);
void                    tiny_glm5_kv(GgufBuilder & b, const TinyModel & m);

// The same for xing4_0 ("xing4_0"): absorbed latent attention over four
// hyper-connection streams, a dense lead of 3 and a NextN block.
bool                              tiny_is_xing_row(const std::string & arch);
const std::vector<std::string> &  tiny_xing_row_names();
void                              tiny_xing_row(TinyModel & m);
std::vector<TensorSpec> tiny_xing_tensors(const TinyModel & m);
void                    tiny_xing_kv(GgufBuilder & b, const TinyModel & m);

// The same for the Kimi decoders ("kimi-k3", "kimi-k31", "kimi-linear"):
// KDA and latent-attention layers, K3's attention residuals and latent
// experts, K3.1's lightning indexer.
bool                              tiny_is_kimi_row(const std::string & arch);
const std::vector<std::string> &  tiny_kimi_row_names();
void                              tiny_kimi_row(TinyModel & m);
std::vector<TensorSpec> tiny_kimi_tensors(const TinyModel & m);
void                    tiny_kimi_kv(GgufBuilder & b, const TinyModel & m);

// The same for Granite-hybrid ("granitehybrid"): Mamba-2 and attention
// layers with the Granite constants.
bool                              tiny_is_granite_row(const std::string & arch);
const std::vector<std::string> &  tiny_granite_row_names();
void                              tiny_granite_row(TinyModel & m);
std::vector<TensorSpec> tiny_granite_tensors(const TinyModel & m);
void                    tiny_granite_kv(GgufBuilder & b, const TinyModel & m);

// The same for the LFM decoders and Jamba ("lfm2", "lfm2moe", "lfm3",
// "jamba"), lfm3's non-causal form (row "lfm3-noncausal", architecture
// "lfm3": no memory, served as an encoder), and the LFM2 decision model's
// row (written as "lfm2", outside tiny_arch_names).
bool                              tiny_is_lfm_row(const std::string & arch);
const std::vector<std::string> &  tiny_lfm_row_names();
void                              tiny_lfm_row(TinyModel & m);
TinyModel                         tiny_lfm2_decision_row();
std::vector<TensorSpec> tiny_lfm_tensors(const TinyModel & m);
void                    tiny_lfm_kv(GgufBuilder & b, const TinyModel & m);

// The Engram table of a hy_v4_flash model: its metadata as written, and
// its rows. Head g (module g / n_head) owns rows offset[g] .. offset[g] +
// size[g] - 1; every value is exactly an f8_e4m3 value, so the in-model
// f32 table and the f8_e4m3 part files hold the same rows.
struct TinyEngram {
    int                   n_gram = 0, per_gram = 0, n_head = 0, width = 0;
    std::vector<int>      layers;
    std::vector<uint64_t> multipliers;      // n_gram per module
    std::vector<uint64_t> offsets, sizes;   // per global head
    uint32_t              pad_token = 0;
    std::vector<int32_t>  token_map;        // -1: unmapped
    int64_t               rows = 0;         // of the whole table
    std::vector<float>    table;            // rows x width values
};
TinyEngram tiny_hyf_engram(const TinyModel & m);
// Writes one part file per global head of m's table, named
// "<prefix>engram-<head>.gguf", in head order; the paths (empty when a
// file cannot be written). Parts serve tier 0 (files) and tier 1 (RAM) alike:
// the tier is the mount's choice.
std::vector<std::string> write_tiny_hyf_parts(const std::string & prefix, const TinyModel & m);

// The same for Qwen4exp ("qwen4exp"): delta-net and gated attention blocks
// over hyper-connection streams, pooled-key selection, the PLE block,
// latent experts and a NextN block.
bool                              tiny_is_q4x_row(const std::string & arch);
const std::vector<std::string> &  tiny_q4x_row_names();
void                              tiny_q4x_row(TinyModel & m);
std::vector<TensorSpec> tiny_q4x_tensors(const TinyModel & m);
void                    tiny_q4x_kv(GgufBuilder & b, const TinyModel & m);

// The PLE table of a qwen4exp model: its metadata as written, and its rows.
// Head h owns rows offsets[h] .. offsets[h] + sizes[h] - 1; table holds the
// decoded E4M3 bytes e4m3 (before the scale), so the in-model table (with
// its "scale" tensor) and E4M3 part files hold the same rows.
struct TinyPle {
    int                   n_gram = 0, per_gram = 0, n_head = 0, width = 0, conv = 0;
    uint32_t              eos   = 0;
    float                 scale = 0.5f;
    std::vector<uint64_t> multipliers, offsets, sizes;
    int64_t               rows = 0;
    std::vector<uint8_t>  e4m3;   // rows x width bytes
    std::vector<float>    table;  // the same, decoded, before the scale
};
TinyPle tiny_q4x_ple(const TinyModel & m);
// Writes the table as two part files "<prefix>ple-0.gguf" and
// "<prefix>ple-1.gguf", the first holding rows [0, split) (half the rows
// when split is 0), as E4M3 bytes with the scale or as IQ4_NL blocks of the
// scaled values; the paths, empty when a file cannot be written.
std::vector<std::string> write_tiny_q4x_parts(const std::string & prefix, const TinyModel & m, bool iq4_nl,
                                              int64_t split = 0);

// The same for the DFlash drafts ("dflash"): the feature projection, the
// draft layers, the d2t map and DFlash2's convolution and selector tensors.
// A draft runs bound to a target context, so its row is not among
// tiny_arch_names (the rows every decoder check runs alone).
bool                              tiny_is_dflash_row(const std::string & arch);
void                              tiny_dflash_row(TinyModel & m);
std::vector<TensorSpec> tiny_dflash_tensors(const TinyModel & m);
void                    tiny_dflash_kv(GgufBuilder & b, const TinyModel & m);
// The DeepSeek-V4 and V4.1 draft layers' keys and tensors (dsv4 variants).
bool                    tiny_dflash_is_dsv4(const TinyModel & m);
void                    tiny_dflash_dsv4_kv(GgufBuilder & b, const TinyModel & m);
std::vector<TensorSpec> tiny_dflash_dsv4_tensors(const TinyModel & m);
// The variants the DFlash rows write, joined by "|", and whether one is known.
std::string tiny_dflash_variants();
bool        tiny_dflash_variant_known(const std::string & v);
// The VeVeDiro head's keys and tensors (its layers are the blocks after the
// draft's n_layer ones, the last of them the candidates' feature MLP).
void tiny_vevediro_kv(GgufBuilder & b, const TinyModel & m);
void tiny_vevediro_tensors(std::vector<TensorSpec> & out, const TinyModel & m);

// The special decoders (xverse, refact, talkie, ricursive; rnd1 and
// tiny-voca without a memory, each call one batch) among tiny_arch_names,
// and the rows with checks of their own outside it (t5, t5encoder,
// wavtokenizer-dec, vllm-decision2), reached through the functions above.
bool                              tiny_is_special_row(const std::string & arch);
const std::vector<std::string> &  tiny_special_row_names();
bool                              tiny_special_row_is_batch(const std::string & arch);
void                              tiny_special_row(TinyModel & m);
std::vector<TensorSpec> tiny_special_tensors(const TinyModel & m);
void                    tiny_special_kv(GgufBuilder & b, const TinyModel & m);

// The periphery decoders of the Qwen pattern (smollm3, seed_oss, pockettts,
// plamo3, plm, sensenova_u1, domynedge; dream and eurobert without a
// memory, each call one batch), reached through the functions above.
bool                              tiny_is_periphery_row(const std::string & arch);
const std::vector<std::string> &  tiny_periphery_row_names();
bool                              tiny_periphery_row_is_batch(const std::string & arch);
void                              tiny_periphery_row(TinyModel & m);
std::vector<TensorSpec> tiny_periphery_tensors(const TinyModel & m);
void                    tiny_periphery_kv(GgufBuilder & b, const TinyModel & m);

// The plain whole-model decoders (bloom, chatglm, bitnet, chameleon,
// baichuan, apertus, arcee, arctic, deci, cogvlm, codeshell), reached
// through the functions above.
bool                              tiny_is_plain_row(const std::string & arch);
const std::vector<std::string> &  tiny_plain_row_names();
void                              tiny_plain_row(TinyModel & m);
std::vector<TensorSpec> tiny_plain_tensors(const TinyModel & m);
void                    tiny_plain_kv(GgufBuilder & b, const TinyModel & m);

// The tensors of m.arch's layout (the name keeps its first architecture's).
std::vector<TensorSpec> tiny_rodiv_tensors(const TinyModel & m);
// Sets the architecture, the hyper-parameters and the vocabulary fixture.
void tiny_rodiv_kv(GgufBuilder & b, const TinyModel & m);
bool write_tiny_model(const std::string & path, const TinyModel & m);
// The content key (GgufBuilder::content_key) of the file write_tiny_model
// makes from m.
std::string tiny_model_content_key(const TinyModel & m);
// Why m cannot be written ("" when it can): a size that is not positive,
// heads that do not divide the width or each other, or a matrix whose rows
// are no whole number of its type's blocks.
std::string tiny_model_size_error(const TinyModel & m);

// The adapter's metadata: "general.type" "adapter", the architecture,
// "adapter.type" "lora" and the alpha.
void tiny_lora_kv(GgufBuilder & b, const TinyLora & l);
// "<weight>.lora_a" {in, rank} and "<weight>.lora_b" {rank, out} per target
// and layer, in that order.
std::vector<TensorSpec> tiny_lora_tensors(const TinyModel & m, const TinyLora & l);
bool write_tiny_lora(const std::string & path, const TinyModel & m, const TinyLora & l);
// The tiny model as two split files: head tensors and the first half of the
// blocks in the first, the rest in the second.
std::vector<std::string> write_tiny_model_splits(const std::string & prefix, const TinyModel & m);
// The NextN blocks of the tiny model alone, as a drafter's sidecar: the
// model's pairs (its vocabulary, its block count with the blocks, and
// "nextn_predict_layers") and the tensors of the blocks after the n_layer
// layers. The model's file written without them (n_nextn 0) is its trunk.
bool write_tiny_mtp_sidecar(const std::string & path, const TinyModel & m);

} // namespace gguf_test_files
