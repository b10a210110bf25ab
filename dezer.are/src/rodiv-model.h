// The model object: a loaded language model, or one pipeline stage's block
// range of it.
//
// rodiv_model holds the architecture, size class, hyper-parameters, per-layer
// weight records, devices, weight buffers and memory maps, and the file's
// metadata; rodiv_model_base implements the loading steps every architecture
// shares (hyper-parameters, vocabulary, device placement, tensor creation,
// buffers and data). Architecture classes derive from rodiv_model_base and
// fill the hyper-parameter and tensor steps; the factory creates the class of
// the architecture named in the file.
#pragma once

#include "rodiv-adapter.h"
#include "rodiv-arch.h"
#include "rodiv-cparams.h"
#include "rodiv-hadamard.h"
#include "rodiv-hparams.h"
#include "rodiv-model-loader.h"
#include "rodiv-model-split.h"
#include "rodiv-vocab.h"
#include "rodiv.h"

#include "dade-backend.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct llm_graph_params;
struct llm_graph_context;
struct rodiv_memory_i;
struct rodiv_memory_params;
struct rodiv_memory_plan;
struct rodiv_model_saver;

// Size class of a model; names by llm_type_name.
using llm_type = int;
const char * llm_type_name(llm_type type);
// The type printed as name; 0 ("?B") for a name no type has.
llm_type llm_type_by_name(const char * name);


struct rodiv_rope_params {
    int32_t       n_rot       = 0;
    int32_t       n_nope      = 0;
    int32_t       rope_type   = 0;
    int32_t       n_ctx_orig  = 0;
    float         freq_base   = 0.0f;
    float         freq_scale  = 0.0f;
    float         ext_factor  = 0.0f;
    float         attn_factor = 0.0f;
    float         beta_fast   = 0.0f;
    float         beta_slow   = 0.0f;
    dade_tensor * freq_factors = nullptr;
    // Per-channel factor the model applied to keys after RoPE; a position
    // shift divides it out before re-rotating and applies it again after.
    dade_tensor * post_rope_scale = nullptr;
};

// A check an architecture makes of what it is given. A check on the file's
// content fails the model load; a check on a micro-batch or a graph request
// fails that graph's build, which the context reports as a failed decode.
// Neither ends the process. The message is the check's source file (from
// the project's folder on), its line and the condition's text.
struct rodiv_check_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct rodiv_graph_check_error : rodiv_check_error {
    using rodiv_check_error::rodiv_check_error;
};
std::string rodiv_check_message(const char * file, int line, const char * cond);

#define RODIV_LOAD_CHECK(cond)                                                          \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            throw rodiv_check_error(rodiv_check_message(__FILE__, __LINE__, #cond));    \
        }                                                                               \
    } while (0)
#define RODIV_GRAPH_CHECK(cond)                                                         \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            throw rodiv_graph_check_error(rodiv_check_message(__FILE__, __LINE__, #cond)); \
        }                                                                               \
    } while (0)
// A graph check whose condition is written in the code as another text
// names (a field the text spells by its place in the file).
#define RODIV_GRAPH_CHECK_AS(cond, text)                                                \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            throw rodiv_graph_check_error(rodiv_check_message(__FILE__, __LINE__, text)); \
        }                                                                               \
    } while (0)
// The head-size conditions of graphs that rotate whole heads of equal K and
// V size, checked once the hyper-parameters are loaded (at the start of
// load_arch_tensors) so that a file breaking them fails its load, naming the
// architecture's file, instead of a later graph.
#define RODIV_CHECK_HEAD_SIZES()                                       \
    do {                                                               \
        const uint32_t n_embd_head = hparams.n_embd_head_v;            \
        const uint32_t n_rot       = hparams.n_rot;                    \
        RODIV_LOAD_CHECK(n_embd_head == hparams.n_embd_head_k);        \
        RODIV_LOAD_CHECK(n_embd_head == n_rot);                        \
    } while (0)

// The weights of one block; null until the architecture creates them.
struct rodiv_layer {
    dade_tensor * attn_norm = nullptr;
    dade_tensor * attn_norm_b = nullptr;
    dade_tensor * wq = nullptr;
    dade_tensor * wk = nullptr;
    dade_tensor * wv = nullptr;
    dade_tensor * wo = nullptr;
    dade_tensor * wqkv = nullptr;
    dade_tensor * wq_gate = nullptr;
    dade_tensor * bq = nullptr;
    dade_tensor * bk = nullptr;
    dade_tensor * bv = nullptr;
    dade_tensor * bo = nullptr;
    dade_tensor * bqkv = nullptr;

    // per-head norms of Q and K, and the sandwich norms after attention and
    // after the feed-forward block
    dade_tensor * attn_q_norm = nullptr;
    dade_tensor * attn_k_norm = nullptr;
    // whole-row layer norms of Q and K carry biases (MPT)
    dade_tensor * attn_q_norm_b = nullptr;
    dade_tensor * attn_k_norm_b = nullptr;
    dade_tensor * attn_post_norm = nullptr;
    dade_tensor * ffn_post_norm = nullptr;
    // post-norm encoders: the norms after the attention and after the layer
    dade_tensor * attn_out_norm = nullptr;
    dade_tensor * attn_out_norm_b = nullptr;
    dade_tensor * layer_out_norm = nullptr;
    dade_tensor * layer_out_norm_b = nullptr;

    dade_tensor * ffn_norm = nullptr;
    dade_tensor * ffn_norm_b = nullptr;  // LayerNorm decoders (Nemotron)
    dade_tensor * ffn_gate = nullptr;
    dade_tensor * ffn_down = nullptr;
    dade_tensor * ffn_up = nullptr;
    dade_tensor * ffn_gate_b = nullptr;
    dade_tensor * ffn_down_b = nullptr;
    dade_tensor * ffn_up_b = nullptr;
    dade_tensor * ffn_act = nullptr;  // per-channel divisors of the activation
    dade_tensor * ffn_gate_inp = nullptr;
    dade_tensor * ffn_gate_exps = nullptr;
    dade_tensor * ffn_down_exps = nullptr;
    dade_tensor * ffn_up_exps = nullptr;
    dade_tensor * ffn_gate_chexps = nullptr;  // chunk experts, one per group of routed experts (grovemoe)
    dade_tensor * ffn_down_chexps = nullptr;
    dade_tensor * ffn_up_chexps   = nullptr;
    dade_tensor * ffn_gate_up_exps = nullptr;
    dade_tensor * ffn_gate_shexp = nullptr;
    dade_tensor * ffn_down_shexp = nullptr;
    dade_tensor * ffn_up_shexp = nullptr;
    dade_tensor * ffn_gate_inp_shexp = nullptr;  // the shared expert's per-token gate
    // biases of the router and of every expert's products, and the
    // attention's per-head sink logits (gpt-oss)
    dade_tensor * ffn_gate_inp_b  = nullptr;
    dade_tensor * ffn_gate_exps_b = nullptr;
    dade_tensor * ffn_down_exps_b = nullptr;
    dade_tensor * ffn_up_exps_b   = nullptr;
    dade_tensor * attn_sinks      = nullptr;
    // experts in a latent width (Nemotron-H among them): the routed experts
    // run on ffn_latent_down x and their sum is projected back by
    // ffn_latent_up
    dade_tensor * ffn_latent_down = nullptr;
    dade_tensor * ffn_latent_up   = nullptr;
    // the norms of the latent experts' input and output, and residual mixing
    // per channel (out = residual * alpha + branch * beta)
    dade_tensor * ffn_pre_exp_norm  = nullptr;
    dade_tensor * ffn_post_exp_norm = nullptr;
    dade_tensor * attn_resid_alpha  = nullptr;
    dade_tensor * attn_resid_beta   = nullptr;
    dade_tensor * ffn_resid_alpha   = nullptr;
    dade_tensor * ffn_resid_beta    = nullptr;
    // Zudezo: the value-embedding gate, the exclusive-self-attention
    // weights, the residual scales and the multi-way connection's pair
    dade_tensor * attn_ve_gate     = nullptr;
    dade_tensor * attn_xsa_alpha   = nullptr;
    dade_tensor * attn_resid_scale = nullptr;
    dade_tensor * ffn_resid_scale  = nullptr;
    dade_tensor * mudd_down        = nullptr;
    dade_tensor * mudd_up          = nullptr;
    dade_tensor * mudd_up_b        = nullptr;

    dade_tensor * ssm_in = nullptr;
    dade_tensor * ssm_out = nullptr;
    dade_tensor * ssm_alpha = nullptr;
    dade_tensor * ssm_beta = nullptr;
    dade_tensor * nextn_eh_proj = nullptr;
    dade_tensor * nextn_shared_head_head = nullptr;

    // latent attention: the low-rank query pair, the shared key/value latent
    // and its expansion (whole, or split into the absorbed key and value
    // halves), the latent norms and the router's selection bias
    dade_tensor * wq_a = nullptr;
    dade_tensor * wq_b = nullptr;
    dade_tensor * wkv_a_mqa = nullptr;
    dade_tensor * wkv_b = nullptr;
    dade_tensor * wk_b = nullptr;
    // the lightning indexer of sparse latent attention
    dade_tensor * indexer_k_norm   = nullptr;
    dade_tensor * indexer_k_norm_b = nullptr;
    dade_tensor * indexer_proj     = nullptr;
    dade_tensor * indexer_attn_k   = nullptr;
    dade_tensor * indexer_attn_q_b = nullptr;
    dade_tensor * attn_gate        = nullptr;  // a sigmoid gate per head of the attention output
    dade_tensor * attn_gate_b      = nullptr;  // its bias, one value per head (beam)
    dade_tensor * wv_b = nullptr;
    dade_tensor * attn_q_a_norm = nullptr;
    dade_tensor * attn_kv_a_norm = nullptr;
    dade_tensor * ffn_exp_probs_b = nullptr;
    // gated delta-net layers: the convolution's taps, the decay's bias and
    // factor, the gated norm and the fused projections (q | k | v | z, and
    // beta | alpha)
    dade_tensor * ssm_conv1d = nullptr;
    dade_tensor * ssm_dt_b = nullptr;
    dade_tensor * ssm_a = nullptr;
    dade_tensor * ssm_norm = nullptr;
    dade_tensor * wqkv_gate = nullptr;
    dade_tensor * ssm_beta_alpha = nullptr;
    dade_tensor * ssm_ba = nullptr;  // beta and alpha per key-head group
    // Mamba layers: the convolution's bias, the time-step projections
    // (Mamba-1: x to dt, B and C, then dt up to the channels), the skip
    // factor and the optional dt, B and C norms
    dade_tensor * ssm_conv1d_b = nullptr;
    dade_tensor * ssm_x        = nullptr;
    dade_tensor * ssm_dt       = nullptr;
    dade_tensor * ssm_d        = nullptr;
    dade_tensor * ssm_dt_norm  = nullptr;
    dade_tensor * ssm_b_norm   = nullptr;
    dade_tensor * ssm_c_norm   = nullptr;
    // KDA layers: one short convolution per projection, the decay-gate and
    // output-gate projections; latent-attention layers with one output gate
    // per head
    dade_tensor * ssm_conv1d_q = nullptr;
    dade_tensor * ssm_conv1d_k = nullptr;
    dade_tensor * ssm_conv1d_v = nullptr;
    dade_tensor * ssm_f_a = nullptr;
    dade_tensor * ssm_g_a = nullptr;
    dade_tensor * attn_head_gate = nullptr;
    // RWKV time mix and channel mix: the token-shift interpolations (fused
    // planes or one vector each), the LoRA pairs, the projections, the
    // per-head group norm and the bonus or first-token factors
    dade_tensor * time_mix_w0 = nullptr, * time_mix_w1 = nullptr, * time_mix_w2 = nullptr;
    dade_tensor * time_mix_a0 = nullptr, * time_mix_a1 = nullptr, * time_mix_a2 = nullptr;
    dade_tensor * time_mix_v0 = nullptr, * time_mix_v1 = nullptr, * time_mix_v2 = nullptr;
    dade_tensor * time_mix_g1 = nullptr, * time_mix_g2 = nullptr;
    dade_tensor * time_mix_lerp_x = nullptr, * time_mix_lerp_fused = nullptr;
    dade_tensor * time_mix_lerp_w = nullptr, * time_mix_lerp_k = nullptr, * time_mix_lerp_v = nullptr;
    dade_tensor * time_mix_lerp_r = nullptr, * time_mix_lerp_g = nullptr;
    dade_tensor * time_mix_first = nullptr, * time_mix_decay = nullptr;
    dade_tensor * time_mix_decay_w1 = nullptr, * time_mix_decay_w2 = nullptr;
    dade_tensor * time_mix_key = nullptr, * time_mix_value = nullptr, * time_mix_receptance = nullptr;
    dade_tensor * time_mix_gate = nullptr, * time_mix_output = nullptr;
    dade_tensor * time_mix_key_b = nullptr, * time_mix_value_b = nullptr, * time_mix_receptance_b = nullptr;
    dade_tensor * time_mix_k_k = nullptr, * time_mix_k_a = nullptr, * time_mix_r_k = nullptr;
    dade_tensor * time_mix_ln = nullptr, * time_mix_ln_b = nullptr;
    dade_tensor * channel_mix_lerp_k = nullptr, * channel_mix_lerp_r = nullptr;
    dade_tensor * channel_mix_key = nullptr, * channel_mix_receptance = nullptr, * channel_mix_value = nullptr;
    dade_tensor * attn_norm_2 = nullptr, * attn_norm_2_b = nullptr;  // the LayerNorm before the channel mix
    // the rest of a NextN block: its norms, and its own token table and head
    // norm when the file has them
    dade_tensor * nextn_enorm = nullptr;
    dade_tensor * nextn_hnorm = nullptr;
    dade_tensor * nextn_embed_tokens = nullptr;
    dade_tensor * nextn_shared_head_norm = nullptr;

    dade_tensor * rope_freqs = nullptr;
    dade_tensor * rope_long = nullptr;
    dade_tensor * rope_short = nullptr;

    // Optional scales the file of any architecture may carry.
    dade_tensor * k_cache_scale = nullptr;
    dade_tensor * v_cache_scale = nullptr;
    dade_tensor * wq_s = nullptr, * wk_s = nullptr, * wv_s = nullptr, * wo_s = nullptr, * wqkv_s = nullptr;
    dade_tensor * wq_gate_s = nullptr, * ffn_gate_s = nullptr, * ffn_down_s = nullptr, * ffn_up_s = nullptr;
    dade_tensor * ffn_gate_shexp_s = nullptr, * ffn_down_shexp_s = nullptr, * ffn_up_shexp_s = nullptr;
    dade_tensor * ffn_gate_exps_s = nullptr, * ffn_down_exps_s = nullptr, * ffn_up_exps_s = nullptr;
    dade_tensor * ssm_in_s = nullptr, * ssm_out_s = nullptr, * ssm_alpha_s = nullptr, * ssm_beta_s = nullptr;
    dade_tensor * nextn_eh_proj_s = nullptr, * nextn_shared_head_head_s = nullptr;

    dade_tensor * wq_in_s = nullptr, * wk_in_s = nullptr, * wv_in_s = nullptr, * wo_in_s = nullptr, * wqkv_in_s = nullptr;
    dade_tensor * wq_gate_in_s = nullptr, * ffn_gate_in_s = nullptr, * ffn_down_in_s = nullptr, * ffn_up_in_s = nullptr;
    dade_tensor * ffn_gate_shexp_in_s = nullptr, * ffn_down_shexp_in_s = nullptr, * ffn_up_shexp_in_s = nullptr;
    dade_tensor * ffn_gate_exps_in_s = nullptr, * ffn_down_exps_in_s = nullptr, * ffn_up_exps_in_s = nullptr;
    dade_tensor * ssm_in_in_s = nullptr, * ssm_out_in_s = nullptr, * ssm_alpha_in_s = nullptr, * ssm_beta_in_s = nullptr;
    dade_tensor * nextn_eh_proj_in_s = nullptr, * nextn_shared_head_head_in_s = nullptr;
};

struct rodiv_device {
    bool               is_meta = false;
    dade_backend_dev_t dev     = nullptr;
};

// Matrix products whose first source is listed accumulate at the stored
// precision.
struct rodiv_prec_policy {
    std::unordered_map<const dade_tensor *, int> prec;
    std::set<std::string>                        names;

    void load(rodiv_model_loader & ml, struct rodiv_model & model);
    void apply(dade_tensor * node) const;
};

struct rodiv_model {
    llm_type    type = 0;
    llm_arch    arch = LLM_ARCH_UNKNOWN;
    std::string name = "n/a";

    rodiv_hparams     hparams = {};
    rodiv_vocab       vocab;
    rodiv_prec_policy prec_policy;
    bool              attn_rot = true;

    rodiv_hadamard_table hadamard;

    std::vector<std::string> classifier_labels;
    std::vector<std::string> decision_labels;
    std::vector<int32_t>     engram_token_map;
    std::vector<int32_t>     target_layer_ids;

    dade_tensor * tok_embd                  = nullptr;
    dade_tensor * output_norm               = nullptr;
    dade_tensor * output_norm_b             = nullptr;
    dade_tensor * output                    = nullptr;
    dade_tensor * output_b                  = nullptr;
    dade_tensor * output_s                  = nullptr;
    dade_tensor * output_in_s               = nullptr;
    dade_tensor * per_layer_tok_embd        = nullptr;
    dade_tensor * value_embd                = nullptr;  // Zudezo's value rows per token
    dade_tensor * per_layer_tok_embd_scale  = nullptr;
    // encoders: token-type and position tables, the norm of the input rows
    dade_tensor * type_embd                 = nullptr;
    dade_tensor * pos_embd                  = nullptr;
    dade_tensor * tok_norm                  = nullptr;
    dade_tensor * tok_norm_b                = nullptr;
    // dense projections of the pooled embedding
    dade_tensor * dense_2_out_layers        = nullptr;
    dade_tensor * dense_2_out_layers_b      = nullptr;
    dade_tensor * dense_3_out_layers        = nullptr;

    std::vector<rodiv_layer> layers;

    std::unordered_map<std::string, std::string>              gguf_kv;
    std::unordered_map<std::string, std::vector<std::string>> tts_dicts;

    std::vector<rodiv_device>                          devices;
    std::vector<std::pair<std::string, dade_tensor *>> tensor_map;
    // In tensor-split mode, the meta device's user data.
    rodiv_meta_split_record                            meta_split;

    std::vector<rodiv_moe_expert_span> expert_spans;
    int32_t expert_window        = 0;
    int32_t active_expert_window = 0;
    int32_t lookahead_k          = 0;
    int32_t lookahead_mode       = 0;
    std::atomic<uint32_t> slot_runtime_claimed{ 0 };

    // LoRA adapters loaded on the model; destroyed with it
    std::set<rodiv_adapter_lora *> loras;

    std::set<dade_tensor *> prefetch_tensors;
    float                   ple_scale = 1.0f;

    rodiv_model_params params;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    explicit rodiv_model(const rodiv_model_params & params);
    virtual ~rodiv_model();

    rodiv_model(const rodiv_model &) = delete;
    rodiv_model & operator=(const rodiv_model &) = delete;

    // -- virtual interface --

    virtual rodiv_rope_params get_rope_params(const rodiv_cparams & cparams, int il) const;
    virtual rodiv_rope_params get_rope_params_indexer(const rodiv_cparams & cparams, int il) const;
    virtual uint32_t graph_nodes_per_tensor() const;
    virtual bool     lid_k_hdmd() const;
    virtual void load_stats(rodiv_model_loader & ml)  = 0;
    virtual void load_hparams(rodiv_model_loader & ml) = 0;
    virtual void load_vocab(rodiv_model_loader & ml)  = 0;
    virtual bool load_tensors(rodiv_model_loader & ml) = 0;
    virtual void load_arch_hparams(rodiv_model_loader & ml) = 0;
    virtual void load_arch_tensors(rodiv_model_loader & ml) = 0;
    virtual void post_arch_tensors(rodiv_model_loader & ml) { (void) ml; }
    virtual void post_load_tensors() {}
    // The keys of the class's own values (those outside the
    // hyper-parameters) for a saved file; none by default.
    virtual void save_arch_kv(rodiv_model_saver & saver) const { (void) saver; }
    // A new graph object whose constructor built the micro-batch's forward
    // graph into params.res; the caller deletes it. Null when the class
    // builds no graph.
    virtual llm_graph_context * build_arch_graph(const llm_graph_params & params) const;
    virtual int  stage_exec_pos(int il) const { return il; }
    virtual bool stage_uses_weights(int il, int start, int end) const { return start <= il && il < end; }
    // How many "blk.N" blocks the file may name: the layer records, unless
    // the class keeps further blocks in records of its own.
    virtual uint32_t n_block_names() const { return hparams.n_layer_all; }

    // -- queries --

    std::string arch_name() const;
    std::string type_name() const;
    std::string desc() const;
    uint64_t    size() const;
    uint64_t    n_elements() const;
    size_t      n_tensors() const { return tensor_map.size(); }
    size_t      n_devices() const { return devices.size(); }
    int32_t     n_gpu_layers() const;
    rodiv_split_mode split_mode() const { return rodiv_split_mode(params.split_mode); }
    bool        no_alloc() const { return params.no_alloc; }
    bool        has_tensor_overrides() const;
    rodiv_ftype ftype() const;

    dade_backend_dev_t dev_layer(int il) const;
    // Where a memory keeps layer il's cache: the layer's device when
    // offloaded, else host memory; *dev_name names it for the log.
    dade_backend_buffer_type_t cache_buft_layer(int il, bool offload, const char ** dev_name) const;
    dade_backend_dev_t dev_output() const;
    const buft_list_t * buft_list_layer(int il) const;
    const buft_list_t * buft_list_output() const;
    const buft_list_t * buft_list_cpu() const;
    dade_backend_buffer_type_t select_buft(int il) const;
    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const;

    // The architecture's graph with the shared tail (pooling, logits,
    // on-device sampling, dense output, device copies of captured rows) and
    // its outputs marked; null, after an error line, when the architecture
    // builds none or leaves a requested layer input unrecorded.
    dade_cgraph * build_graph(const llm_graph_params & params) const;

    void acquire_moe_slot_runtime();
    void release_moe_slot_runtime();

    float         get_rope_freq_base(const rodiv_cparams & cparams, int il) const;
    float         get_rope_freq_scale(const rodiv_cparams & cparams, int il) const;
    dade_tensor * get_rope_factors(const rodiv_cparams & cparams, int il) const;
    const dade_tensor * get_tensor(const char * name) const;
    // The per-device split fractions (rodiv_max_devices() values), or null.
    const float *       tensor_split() const;

    // The sequence memory a context gets (null for none), and the plan it
    // is built from; both throw runtime errors for memories this build
    // lacks and for contradicting window settings.
    rodiv_memory_plan plan_memory(const rodiv_memory_params & mparams, const rodiv_cparams & cparams) const;
    rodiv_memory_i *  create_memory(const rodiv_memory_params & mparams, const rodiv_cparams & cparams) const;

    void print_info() const;
    void print_arch_info() const;

    struct impl;
    std::unique_ptr<impl> pimpl;
};

// The tensor-creation context and the loading steps every architecture
// shares.
struct rodiv_model_base : rodiv_model {
    rodiv_model *        model = this;
    rodiv_model_loader * ml    = nullptr;
    llm_arch             arch_tn;

    const int TENSOR_DUPLICATED         = rodiv_model_loader::TENSOR_DUPLICATED;
    const int TENSOR_NOT_REQUIRED       = rodiv_model_loader::TENSOR_NOT_REQUIRED;
    const int TENSOR_SKIP               = rodiv_model_loader::TENSOR_SKIP;
    const int TENSOR_SKIP_WITHOUT_FILES = rodiv_model_loader::TENSOR_SKIP_WITHOUT_FILES;
    const int TENSOR_RESHAPE            = rodiv_model_loader::TENSOR_RESHAPE;
    const int TENSOR_LAZY               = rodiv_model_loader::TENSOR_LAZY;

    explicit rodiv_model_base(const rodiv_model_params & params);

    void load_stats(rodiv_model_loader & ml) override;
    void load_hparams(rodiv_model_loader & ml) override;
    void load_vocab(rodiv_model_loader & ml) override;
    bool load_tensors(rodiv_model_loader & ml) override;

    // Architecture helpers.
    void load_swa_pattern(rodiv_model_loader & ml, uint32_t n_pattern, bool dense_first);
    // The SwiGLU limits of the expert and of the dense and shared blocks,
    // each one value for every layer or one per layer; a missing key leaves
    // the limits at 0 (no limit) unless it is required.
    void load_swiglu_clamps(rodiv_model_loader & ml, bool exp_required, bool shexp_required);
    // Group normalisation's epsilon and group count, both required.
    void load_group_norm(rodiv_model_loader & ml);
    // The "vornel.hadamard." keys: read and checked with the
    // hyper-parameters (a violation throws), bound to the loaded weights
    // after the data load (rotation and sign tensors are created then).
    void load_hparams_hadamard(rodiv_model_loader & ml);
    void load_tensors_hadamard();
    // For classes whose graph runs every layer: refuses, naming the
    // architecture, a stage over part of the layers or one that is not a
    // first stage. The whole range without the head is served.
    void require_whole_stage() const;

    LLM_TN_IMPL tn(llm_tensor t, const char * suffix = nullptr, int bid = -1, int xid = -1) const {
        return LLM_TN_IMPL(arch, t, suffix, bid, xid);
    }

    dade_tensor * create_tensor(const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags);
    dade_tensor * create_tensor(rodiv_model_loader & ml, const LLM_TN_IMPL & tn,
                                const std::initializer_list<int64_t> & ne, int flags);
    void create_tensor_qkv(rodiv_layer & layer, int il, int64_t n_embd, int64_t n_embd_q, int64_t n_embd_k,
                           int64_t n_embd_v, int flags);
    void create_tensor_gate_up_exps(rodiv_layer & layer, int il, int64_t n_embd, int64_t n_ff_exp, int64_t n_expert,
                                    int flags);
    // Low half: flags of main blocks; high half: flags of NextN blocks.
    uint64_t nextn_flags(const rodiv_model_loader & ml, llm_tensor t) const;
    dade_tensor * make_derived_f32(const char * name, const dade_tensor * src, int64_t ne0, int64_t ne1, int64_t ne2,
                                   const float * data);

  private:
    void make_buft_lists();
    void place_layers();
    void check_meta_split(rodiv_model_loader & loader);
    void create_scale_tensors();
    void apply_expert_settings();
    bool load_buffers_and_data(rodiv_model_loader & ml);
};

// Creates the class of the architecture; throws the factory's errors.
std::unique_ptr<rodiv_model> rodiv_model_create(llm_arch arch, const rodiv_model_params & params);
std::unique_ptr<rodiv_model> rodiv_model_create(rodiv_model_loader & ml, const rodiv_model_params & params);
std::unique_ptr<rodiv_model> rodiv_model_mapping(llm_arch arch, const rodiv_model_params & params);

// The class of an architecture built into this library, or null.
rodiv_model * rodiv_model_new_builtin(llm_arch arch, const rodiv_model_params & params);

// A class constructor for architectures built outside the factory's table
// (tests install one); it returns null for architectures it does not serve.
// The hook is process-wide: setting it returns the one it replaces, so that
// whoever installs it can put the previous one back.
using rodiv_model_factory_fn = rodiv_model * (*) (llm_arch arch, const rodiv_model_params & params);
rodiv_model_factory_fn rodiv_model_set_factory_hook(rodiv_model_factory_fn fn);

int32_t rodiv_model_rope_type_of(const rodiv_model & model);

// The model's tensors in creation order.
const std::vector<std::pair<std::string, dade_tensor *>> & rodiv_internal_get_tensor_map(const rodiv_model * model);
// Names of the tables; an unknown value is an out-of-range error.
const char * rodiv_rope_scaling_type_name(int32_t type);
const char * rodiv_rope_section_order_name(int32_t order);

// The model's private part: load statistics, description, maps, locks, the
// owned weight contexts with their buffers, and the device placement.
struct rodiv_model::impl {
    uint64_t    n_elements = 0;
    uint64_t    n_bytes    = 0;
    std::string desc_str;
    rodiv_ftype ftype = RODIV_FTYPE_ALL_F32;

    std::vector<std::unique_ptr<rodiv_mmap>>  mappings;
    std::vector<std::unique_ptr<rodiv_mlock>> mlock_bufs;
    std::vector<std::unique_ptr<rodiv_mlock>> mlock_mmaps;

    struct buffer_free_deleter {
        void operator()(dade_backend_buffer_t b) const { dade_backend_buffer_free(b); }
    };
    using buffer_ptr = std::unique_ptr<dade_backend_buffer, buffer_free_deleter>;
    std::vector<std::pair<rodiv_model_loader::dade_context_ptr, std::vector<buffer_ptr>>> ctxs_bufs;

    buft_list_t                                cpu_buft_list;
    std::map<dade_backend_dev_t, buft_list_t>  gpu_buft_list;

    struct layer_dev {
        dade_backend_dev_t  dev;
        const buft_list_t * buft_list;
    };
    layer_dev              dev_input  = {};
    layer_dev              dev_output = {};
    std::vector<layer_dev> dev_layer;

    std::vector<float> tensor_split;
    bool               has_tensor_overrides = false;
};
