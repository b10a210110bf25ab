// The graph-building context: what every architecture's graph builds its
// layers from. It unpacks the graph parameters into ready members and
// offers the recurring pieces (naming, control vectors, RoPE, products with
// LoRA adapters and scale tensors, norms, Q/K/V projections, dense and
// expert feed-forward blocks, on-device sampling) as nodes on the result's
// graph. Nothing is computed here.
#pragma once

#include "rodiv-graph.h"
#include "rodiv-model.h"

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

struct rodiv_cross;
struct llm_attn_mask;
class llm_graph_input_attn_no_cache;
class llm_graph_input_attn_kv;
class llm_graph_input_attn_kv_msa;
class llm_graph_input_attn_k;
class llm_graph_input_attn_kv_iswa;
class llm_graph_input_attn_k_iswa;
class llm_graph_input_attn_k_dsa;
class llm_graph_input_attn_k_dsa_iswa;
class llm_graph_input_attn_cross;
class llm_graph_input_rs;
class llm_graph_input_mem_hybrid;
class llm_graph_input_mem_hybrid_k;
class llm_graph_input_mem_hybrid_iswa;
class llm_graph_input_mem_hybrid_iswa_rel;
class llm_graph_input_dsv4;

enum llm_norm_type {
    LLM_NORM       = 0,
    LLM_NORM_RMS   = 1,
    LLM_NORM_GROUP = 2,
};

enum llm_ffn_gate_type {
    LLM_FFN_SEQ = 0,
    LLM_FFN_PAR = 1,
};

enum llm_ffn_op_type {
    LLM_FFN_SILU           = 1,
    LLM_FFN_GELU           = 2,
    LLM_FFN_GELU_ERF       = 3,
    LLM_FFN_RELU           = 4,
    LLM_FFN_RELU_SQR       = 5,
    LLM_FFN_SWIGLU         = 6,
    LLM_FFN_GEGLU          = 7,
    LLM_FFN_GEGLU_ERF      = 8,
    LLM_FFN_REGLU          = 9,
    LLM_FFN_SWIGLU_OAI_MOE = 10,
    LLM_FFN_SITU           = 11,
    LLM_FFN_SITU_UNIT      = 12,
};

// The feed-forward kind a file names ("gelu", "silu", "geglu", ...), or def
// for a name no kind has.
llm_ffn_op_type llm_ffn_op_type_from_string(const std::string & name, llm_ffn_op_type def);

enum rodiv_expert_gating_func_type {
    RODIV_EXPERT_GATING_FUNC_TYPE_NONE         = 0,
    RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX      = 1,
    RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID      = 2,
    RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT = 3,  // plain logits, soft-max over the chosen weights
    RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS = 4,
};

// Biases of an expert block: the router's {n_expert}, and per expert the
// rows added to its up, gate and down products.
struct llm_moe_biases {
    dade_tensor * gate_inp = nullptr;
    dade_tensor * up       = nullptr;
    dade_tensor * gate     = nullptr;
    dade_tensor * down     = nullptr;
};

struct llm_graph_qkv {
    dade_tensor * q = nullptr;
    dade_tensor * k = nullptr;
    dade_tensor * v = nullptr;
};

struct llm_graph_context {
    explicit llm_graph_context(const llm_graph_params & params);
    virtual ~llm_graph_context() = default;

    void cb(dade_tensor * cur, const char * name, int il) const;

    dade_tensor * build_cvec(dade_tensor * cur, int il) const;
    dade_tensor * build_rope(dade_tensor * cur, dade_tensor * pos, int il) const;
    // RoPE of an attention indexer: its own record, rotating past the record's offset
    dade_tensor * build_rope_indexer(dade_tensor * cur, dade_tensor * pos, int il) const;

    dade_tensor * build_lora_mm(dade_tensor * w, dade_tensor * cur, dade_tensor * w_s = nullptr) const;
    // slot_ids, when given, route the product; with use_cache the weight is
    // the expert cache's device copy of w.
    dade_tensor * build_lora_mm_id(dade_tensor * w, dade_tensor * cur, dade_tensor * ids,
                                   dade_tensor * w_scales = nullptr, dade_tensor * slot_ids = nullptr,
                                   bool use_cache = false) const;

    // The activation to multiply with w: cur, or cur rotated as w was folded.
    dade_tensor * build_hadamard_input(dade_tensor * w, dade_tensor * cur) const;

    dade_tensor * build_norm(dade_tensor * cur, dade_tensor * mw, dade_tensor * mb, llm_norm_type type, int il) const;

    // SwiGLU with a per-layer limit: one clamped node for the architectures
    // that have it, otherwise up clamped to +-limit times silu capped at limit.
    bool          fused_swiglu_clamp(bool experts) const;
    std::unique_ptr<llm_graph_input_batch_idxs> new_batch_idxs() const;
    // (cur scaled per row by a power of two, that scale), for half-precision inputs
    std::pair<dade_tensor *, dade_tensor *> build_amax_src1_f16(dade_tensor * cur) const;
    // x viewed as rows of the rotation's width, each multiplied by it
    dade_tensor * rotate_rows(dade_tensor * x, dade_tensor * rotation) const;
    dade_tensor * build_swiglu_limited(dade_tensor * gate, dade_tensor * up, float limit, bool fused, const char * up_name,
                                       const char * silu_name, const char * silu_clamped_name, int il) const;
    // The situ activation of the hyper-parameters' beta and linear beta:
    // beta tanh(gate / beta) sigmoid(gate) times (lb tanh(up / lb) when
    // lb > 0, else up); the unit form drops both outer factors (lb > 0).
    dade_tensor * build_situ(dade_tensor * gate, dade_tensor * up, bool unit) const;
    // The situ activation straight from a merged expert gate/up product
    // {2F, n, T} (gate first), as one node the same to the bit as the
    // halves' copies and build_situ: a model's graph that has such a node
    // sets it; none builds the plain chain.
    dade_tensor * (*situ_merged)(dade_context * ctx, dade_tensor * gu, float beta, float lin_beta, bool unit) = nullptr;
    // The expert block's routing (top-k, weights) and its weighted sum of
    // the experts' outputs as single nodes, the same to the bit as their
    // operator chains: a model's graph that runs on the CPU sets it.
    bool moe_route_nodes = false;
    // The attention output of one stream without its contiguous copy: the
    // heads' rows {head dim, heads, tokens} as the value product leaves
    // them, for a graph whose next node reads them there. Set it only
    // around an attention whose output is neither rotated nor projected.
    bool attn_heads_out = false;
    // The attention scores kq with a model's bias added, made by the model
    // in place of kq_b and the addition (a bias that is one node of its own
    // then takes the scores in): empty for the addition.
    std::function<dade_tensor *(dade_tensor * kq)> kq_plus_bias;
    // Attention sinks of logit 0 for n_head heads: softmax then weighs every
    // head's scores against one more exp(0) term.
    dade_tensor * build_zero_sinks(int64_t n_head) const;
    // x soft-capped as cap * tanh(x / cap); x itself when cap is 0.
    dade_tensor * build_softcap(dade_tensor * x, float cap) const;

    llm_graph_qkv build_qkv(const rodiv_layer & layer, dade_tensor * cur, int64_t n_embd_head, int64_t n_head,
                            int64_t n_head_kv, int il) const;

    dade_tensor * build_ffn(dade_tensor * cur, dade_tensor * up, dade_tensor * up_b, dade_tensor * up_s,
                            dade_tensor * gate, dade_tensor * gate_b, dade_tensor * gate_s, dade_tensor * down,
                            dade_tensor * down_b, dade_tensor * down_s, dade_tensor * act_scales,
                            llm_ffn_op_type type_op, llm_ffn_gate_type type_gate, int il) const;

    // Expert feed-forward block; null when the layer uses no expert.
    dade_tensor * build_moe_ffn(dade_tensor * cur, dade_tensor * gate_inp, dade_tensor * up_exps,
                                dade_tensor * gate_exps, dade_tensor * down_exps, dade_tensor * exp_probs_b,
                                int64_t n_expert, int64_t n_expert_used, llm_ffn_op_type type_op, bool norm_w,
                                float w_scale, rodiv_expert_gating_func_type gating_op, int il,
                                // per-expert scales of the three products, when applied
                                dade_tensor * up_exps_s = nullptr, dade_tensor * gate_exps_s = nullptr,
                                dade_tensor * down_exps_s = nullptr,
                                // the next layer's likely experts, for the slot runtime
                                dade_tensor * lookahead_ids = nullptr,
                                // router logits [n_expert, T] computed by the caller, in place of
                                // gate_inp · cur (the experts may then read a narrower cur)
                                dade_tensor * logits_in = nullptr,
                                const llm_moe_biases * biases = nullptr,
                                // experts chosen by the caller [n_expert_used, T] (i32), in place of
                                // the router's top k; the weights still come from the router
                                dade_tensor * selected_in = nullptr,
                                // gate and up experts stored as one [n_in, 2 F, n_expert] weight,
                                // each expert's F gate rows first, then its F up rows; given in
                                // place of up_exps and gate_exps
                                dade_tensor * gate_up_exps = nullptr) const;

    // The micro-batch's rows: token embeddings, given rows, or both mixed.
    dade_tensor * build_inp_embd(dade_tensor * tok_embd, float scale = 1.0f) const;
    dade_tensor * build_inp_pos() const;
    dade_tensor * build_inp_out_ids() const;
    dade_tensor * build_inp_moe_ids(int64_t n_used, int64_t n_tokens) const;
    // The per-token attention temperature [1, 1, n_tokens]: 1 + scale ·
    // log(floor((pos + offset) / length) + 1), from the hyper-parameters'
    // temperature scale, length and offset.
    dade_tensor * build_inp_attn_scale() const;

    // The state rows of an input with hidden rows: gathered from the state
    // source when the micro-batch names rows of it, else a new input.
    dade_tensor * build_inp_embd_state(llm_graph_input_embd_h * embd_h, int64_t n_embd_state) const;
    dade_tensor * build_inp_cross_embd() const;
    // buckets between the micro-batch's tokens, and between them and the cache's cells
    dade_tensor * build_inp_pos_bucket_enc() const;
    dade_tensor * build_inp_pos_bucket_dec() const;

    void build_sampling() const;

    dade_tensor * build_inp_mean() const;
    dade_tensor * build_inp_cls() const;

    // Output side, in this order after the architecture graph.
    void          build_pooling(dade_tensor * cls, dade_tensor * cls_b, dade_tensor * cls_out, dade_tensor * cls_out_b,
                                dade_tensor * cls_norm) const;
    void          build_logits() const;
    void          build_dense_out(dade_tensor * dense_2, dade_tensor * dense_2_b, dade_tensor * dense_3) const;
    // The usual end of a decoder: the RMS norm of inpL by the model's
    // output_norm ("result_norm", the result's embedding rows), then the
    // head ("result_output", its logits), expanded into the graph.
    void          build_rms_head(dade_tensor * inpL) const;
    void          build_layer_inp_dev() const;
    // copies the NextN hidden rows to the device buffer at the batch indices
    dade_tensor * build_h_nextn_dev() const;

    // relative-position bias: one row of attn_rel_b per bucket, as [kv, tokens, heads]
    dade_tensor * build_pos_bias(dade_tensor * pos_bucket, dade_tensor * attn_rel_b) const;

    // -- attention inputs, one per kind of memory (owned by the result) --

    llm_graph_input_attn_no_cache *   build_attn_inp_no_cache() const;
    llm_graph_input_attn_kv *         build_attn_inp_kv() const;
    llm_graph_input_attn_k *          build_attn_inp_k() const;
    llm_graph_input_attn_kv_msa *     build_attn_inp_kv_msa(bool with_idx) const;
    llm_graph_input_attn_kv_iswa *    build_attn_inp_kv_iswa() const;
    llm_graph_input_attn_k_iswa *     build_attn_inp_k_iswa() const;
    llm_graph_input_attn_k_dsa *      build_attn_inp_k_dsa() const;
    llm_graph_input_attn_k_dsa_iswa * build_attn_inp_k_dsa_iswa() const;
    llm_graph_input_attn_cross *      build_attn_inp_cross() const;

    // -- attention of one layer: store new K/V, attend, project --

    // The attention core: q [head, heads, tokens], k/v as the cache views
    // them; returns [head_v * heads, tokens].
    dade_tensor * build_attn_mha(dade_tensor * q, dade_tensor * k, dade_tensor * v, dade_tensor * kq_b,
                                 dade_tensor * kq_mask, dade_tensor * kv_rows, dade_tensor * sinks,
                                 dade_tensor * v_mla, int64_t n_kv_max, float kq_scale, int il) const;

    dade_tensor * build_attn(llm_graph_input_attn_no_cache * inp, dade_tensor * wo, dade_tensor * wo_b,
                             dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur,
                             dade_tensor * kq_b, dade_tensor * sinks, dade_tensor * v_mla, float kq_scale,
                             int il) const;
    dade_tensor * build_attn(llm_graph_input_attn_kv * inp, dade_tensor * wo, dade_tensor * wo_b, dade_tensor * wo_s,
                             dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur, dade_tensor * kq_b,
                             dade_tensor * sinks, dade_tensor * v_mla, float kq_scale, int il) const;
    dade_tensor * build_attn(llm_graph_input_attn_k * inp, dade_tensor * wo, dade_tensor * wo_b, dade_tensor * wo_s,
                             dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur, dade_tensor * kq_b,
                             dade_tensor * sinks, dade_tensor * v_mla, float kq_scale, int il) const;
    dade_tensor * build_attn(llm_graph_input_attn_kv_iswa * inp, dade_tensor * wo, dade_tensor * wo_b,
                             dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur,
                             dade_tensor * kq_b, dade_tensor * sinks, dade_tensor * v_mla, float kq_scale,
                             int il) const;
    dade_tensor * build_attn(llm_graph_input_attn_k_iswa * inp, dade_tensor * wo, dade_tensor * wo_b,
                             dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur,
                             dade_tensor * kq_b, dade_tensor * sinks, dade_tensor * v_mla, float kq_scale,
                             int il) const;
    dade_tensor * build_attn(llm_graph_input_attn_k_dsa * inp, dade_tensor * wo, dade_tensor * wo_b,
                             dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur,
                             dade_tensor * kq_b, dade_tensor * sinks, dade_tensor * v_mla, dade_tensor * top_k,
                             float kq_scale, int il) const;
    dade_tensor * build_attn(llm_graph_input_attn_cross * inp, dade_tensor * wo, dade_tensor * wo_b,
                             dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur,
                             dade_tensor * kq_b, dade_tensor * sinks, dade_tensor * v_mla, float kq_scale,
                             int il) const;

    // The sliding-window pair's attention with the layer's mask given; the
    // hybrid inputs share it.
    dade_tensor * build_attn_iswa_impl(llm_graph_input_attn_kv_iswa * inp, const llm_attn_mask & mask,
                                       dade_tensor * wo, dade_tensor * wo_b, dade_tensor * wo_s, dade_tensor * q_cur,
                                       dade_tensor * k_cur, dade_tensor * v_cur, dade_tensor * kq_b,
                                       dade_tensor * sinks, dade_tensor * v_mla, float kq_scale, int il) const;

    // kq_mask with every position outside the top-k set to -infinity.
    dade_tensor * build_top_k_mask(dade_tensor * kq_mask, dade_tensor * top_k, int il) const;
    dade_tensor * build_fused_top_k_mask(dade_tensor * kq_mask, dade_tensor * top_k, int il) const;

    // x multiplied block-wise by the rotation matrix r
    dade_tensor * build_rotate(dade_tensor * x, dade_tensor * r) const;
    // the output projection, with the accumulation rule of some architectures
    dade_tensor * build_attn_out(dade_tensor * cur, dade_tensor * wo, dade_tensor * wo_b, dade_tensor * wo_s,
                                 bool acc_rule) const;

    // -- recurrent states and hybrid memories --

    using get_state_rows_fn = std::function<dade_tensor *(dade_context *, dade_tensor * states, dade_tensor * ids)>;

    llm_graph_input_rs * build_rs_inp() const;
    dade_tensor * build_rs(dade_tensor * s, dade_tensor * state_copy, dade_tensor * state_copy_main, int32_t state_size,
                           int32_t n_seqs, uint32_t n_rs, uint32_t rs_head, uint32_t rs_size, int32_t rs_zero,
                           const get_state_rows_fn & get_state_rows = nullptr) const;
    dade_tensor * build_rs(llm_graph_input_rs * inp, dade_tensor * s, int32_t state_size, int32_t n_seqs,
                           const get_state_rows_fn & get_state_rows = nullptr) const;
    void          build_conv_state_store(llm_graph_input_rs * inp, dade_tensor * conv_states_all, dade_tensor * conv_x,
                                         int64_t n_keep, uint64_t byte_offset) const;
    dade_tensor * build_rwkv_token_shift_load(llm_graph_input_rs * inp, const rodiv_ubatch & ub, int il) const;
    dade_tensor * build_rwkv_token_shift_store(dade_tensor * token_shift, const rodiv_ubatch & ub, int il) const;

    llm_graph_input_mem_hybrid *          build_inp_mem_hybrid() const;
    llm_graph_input_mem_hybrid_k *        build_inp_mem_hybrid_k() const;
    llm_graph_input_mem_hybrid_iswa *     build_inp_mem_hybrid_iswa() const;
    llm_graph_input_mem_hybrid_iswa_rel * build_inp_mem_hybrid_iswa_rel(uint32_t rel_pos_max,
                                                                        uint32_t rel_pos_max_swa) const;
    dade_tensor * build_attn(llm_graph_input_mem_hybrid_iswa_rel * inp, dade_tensor * wo, dade_tensor * wo_b,
                             dade_tensor * wo_s, dade_tensor * q_cur, dade_tensor * k_cur, dade_tensor * v_cur,
                             dade_tensor * rel_bias, dade_tensor * sinks, float kq_scale, int il) const;

    // -- DeepSeek V4 compressed attention --

    llm_graph_input_dsv4 * build_inp_dsv4() const;

    // Hands a built input to the result with the diagnostic level set.
    template <typename T> T * add_input(std::unique_ptr<T> inp) const {
        inp->debug = llm_graph_input_debug_level();
        return static_cast<T *>(res->add_input(std::move(inp)));
    }

    const rodiv_model &   model;
    const rodiv_hparams & hparams;
    const rodiv_cparams & cparams;
    const rodiv_ubatch &  ubatch;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_expert;
    const float   norm_eps;
    const float   norm_rms_eps;
    const int64_t n_tokens;
    const int64_t n_outputs;

    const rodiv_adapter_cvec *     cvec;
    const rodiv_adapter_loras *    loras;
    const rodiv_memory_context_i * mctx;
    const rodiv_cross *            cross;
    const rodiv_moe_cache *        moe_cache;

    // null when the model folds no weight
    const rodiv_hadamard_table * hadamard;

    dade_backend_sched_t sched;
    dade_backend_t       backend_cpu;

    const std::map<rodiv_seq_id, rodiv_sampler *> samplers;

    const llm_graph_cb & cb_func;

    llm_graph_result * res;

    rodiv_moe_slot_runtime * moe_slots;

    dade_context * ctx0;
    dade_cgraph *  gf;
};
