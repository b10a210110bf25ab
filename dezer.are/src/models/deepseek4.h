// DeepSeek-V4: a mixture-of-experts decoder whose residual is held as four
// hyper-connection streams and whose attention reads a raw window of recent
// keys plus compressed keys, each standing for a block of earlier tokens.
//
// Streams: before each block a per-token weighted sum of the streams forms
// the block input (pre); after it the block output is written into every
// stream (post) while the old streams are recombined through a per-token
// 4 x 4 matrix made close to doubly stochastic by Sinkhorn steps (comb).
//
// Compression: a layer of ratio 4 pools each block of 4 tokens (with the
// half of the block before it) into one row of its CSA cache, and a
// lightning indexer over a second compressor's rows picks the top-k of them
// per query; a layer of ratio 128 pools blocks of 128 into its HCA cache,
// all visible; ratio 0 attends the window alone. The rows of blocks not yet
// complete live in the memory's compressor states; the memory plans which
// state and token rows each pooled row reads, the graph only follows the
// index lists.
//
// The first hash_layer_count layers take their experts from a fixed token
// table; the others route by sqrt-softplus scores with a bias. The class is
// a whole-model one: the memory spans every layer.
#pragma once

#include "models/hy-v4-graph.h"
#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv-model.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

class rodiv_dsv4_comp_state;

// The tensors of a layer that the common record has no place for.
// The mix tensors are Hunyuan V4's record: {hc n_embd, hc (hc + 2)} here.
struct rodiv_dsv4_layer : hy_v4_hc_layer {
    dade_tensor * wkv          = nullptr;  // attn_kv {n_embd, head}
    dade_tensor * wo_a         = nullptr;  // attn_output_a {n_head head / G, R, G}
    dade_tensor * wo_b         = nullptr;  // attn_output_b {G R, n_embd}
    dade_tensor * comp_kv      = nullptr;  // attn_compressor_kv
    dade_tensor * comp_gate    = nullptr;
    dade_tensor * comp_ape     = nullptr;
    dade_tensor * comp_norm    = nullptr;
    dade_tensor * idx_comp_kv   = nullptr;  // indexer_compressor_kv
    dade_tensor * idx_comp_gate = nullptr;
    dade_tensor * idx_comp_ape  = nullptr;
    dade_tensor * idx_comp_norm = nullptr;
    dade_tensor * tid2eid      = nullptr;  // ffn_gate_tid2eid {n_expert_used, n_vocab} i32
    dade_tensor * exp_probs_b_vl = nullptr;
};

// The tensors of the head's stream merge, the layers' own records and the
// output rank: what the graph reads beyond the common records. A draft with
// DeepSeek-V4 layers holds one too, so both build on the same graph pieces.
struct rodiv_dsv4_weights {
    dade_tensor * output_hc_fn    = nullptr;
    dade_tensor * output_hc_base  = nullptr;
    dade_tensor * output_hc_scale = nullptr;
    std::vector<rodiv_dsv4_layer> dsv4_layers;
    uint32_t      n_lora_o = 0;  // attention.output_lora_rank
};

struct rodiv_model_deepseek4 : rodiv_model_base, rodiv_dsv4_weights {
    explicit rodiv_model_deepseek4(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    void                post_load_tensors() override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// The keys of the layers' query rank, window, experts and their limits.
void rodiv_dsv4_load_layer_keys(rodiv_model_loader & ml, rodiv_hparams & hp);
// Layer il's attention and stream-mix tensors (wo_a_flags added for
// attn_output_a) and its router, norm and routed and shared experts, with
// flags; R is the output rank.
void rodiv_dsv4_create_attn_tensors(rodiv_model_base & m, rodiv_layer & l, rodiv_dsv4_layer & d, int il, int64_t R,
                                    int flags, int wo_a_flags = 0);
void rodiv_dsv4_create_expert_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags);

// The key and score states of layer il after the plan's rewind copies (the
// states themselves when the plan has none): every later read of the state
// in the graph reads these.
std::pair<dade_tensor *, dade_tensor *> dsv4_build_state_restore(dade_context * ctx,
                                                                 const llm_graph_input_dsv4::comp_input & ci,
                                                                 const rodiv_dsv4_comp_state & st, int il);

// The snapshot copies (the restored states joined by the new rows kv and
// sc) and the persist copies of the new rows that the plan names.
void dsv4_build_state_copies(dade_context * ctx, dade_cgraph * gf, const llm_graph_input_dsv4::comp_input & ci,
                             const rodiv_dsv4_comp_state & st, std::pair<dade_tensor *, dade_tensor *> restored,
                             dade_tensor * kv, dade_tensor * sc, int il);

struct rodiv_model_deepseek4::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params);
    // The pieces alone, for a derived graph that builds its own layers
    // (over the model's own records, or those of another model's layers).
    struct no_build {};
    graph(const llm_graph_params & params, no_build);
    graph(const llm_graph_params & params, const rodiv_dsv4_weights & weights, no_build);

    const rodiv_dsv4_weights & dsv4;
    const int64_t                 hc;

    struct hc_mixes {
        dade_tensor * pre  = nullptr;  // {hc, T}
        dade_tensor * post = nullptr;  // {hc, T}
        dade_tensor * comb = nullptr;  // {hc, hc, T}
    };
    struct hc_block {
        dade_tensor * inp  = nullptr;  // {n_embd, T}
        dade_tensor * post = nullptr;
        dade_tensor * comb = nullptr;
    };

    // -- hyper-connections --
    dade_tensor * build_hc_mean(dade_tensor * H) const;
    hc_mixes      build_hc_mixes(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base,
                                 int il) const;
    dade_tensor * build_hc_sinkhorn(dade_tensor * logits, int il) const;
    dade_tensor * build_hc_pre(dade_tensor * x, dade_tensor * pre, int il) const;
    hc_block      build_hc_pre(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base,
                               int il) const;
    dade_tensor * build_hc_post(dade_tensor * x, dade_tensor * residual, dade_tensor * post, dade_tensor * comb,
                                int il) const;
    dade_tensor * build_hc_head(dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base) const;

    // -- a layer over the streams --
    // Layer il over the streams H: attend's output for the normed attention
    // input, then the routed and shared experts, each block written back
    // through its mixes; the new streams (before any control vector). Each
    // block mixes from the streams it reads; in the single-pass form the
    // attention block reads H through carried (stream 0 when null), the
    // experts through the attention block's pre weights, and carried
    // becomes the experts' pre weights.
    using attend_fn = std::function<dade_tensor *(dade_tensor * x)>;
    dade_tensor * build_hc_layer(dade_tensor * H, const attend_fn & attend, int il) const;
    dade_tensor * build_hc_layer_single(dade_tensor * H, dade_tensor *& carried, const attend_fn & attend,
                                        int il) const;

    // -- attention over the compressed caches --
    dade_tensor * build_attention(llm_graph_input_dsv4 * inp, dade_tensor * x, dade_tensor * pos, int il) const;
    // the NextN block's: its own key cache of the raw window, no compression
    // (head_norm: the queries RMS-normed per head, as the layers of V4 do
    // and those of V4.1 do not)
    dade_tensor * build_attention(llm_graph_input_attn_k_iswa * inp, dade_tensor * x, dade_tensor * pos, int il,
                                  bool head_norm = true) const;
    // The low-rank query of layer il for the normed block input x: the
    // normed first product qr and the rotated heads q {head, n_head, T}.
    std::pair<dade_tensor *, dade_tensor *> build_query(dade_tensor * x, dade_tensor * pos, int64_t ratio,
                                                        bool head_norm, int il) const;
    // The shared key (and value) of layer il: {head, 1, T}, rotated.
    dade_tensor * build_kv(dade_tensor * x, dade_tensor * pos, int64_t ratio, int il) const;
    dade_tensor * build_raw_attention(llm_graph_input_dsv4_raw * raw, dade_tensor * q, dade_tensor * k,
                                      dade_tensor * sinks, float kq_scale, int il) const;
    dade_tensor * build_hca_attention(llm_graph_input_dsv4 * inp, llm_graph_input_dsv4_raw * raw, dade_tensor * q,
                                      dade_tensor * k, dade_tensor * sinks, float kq_scale, int il) const;
    dade_tensor * build_csa_lid_attention(llm_graph_input_dsv4 * inp, llm_graph_input_dsv4_raw * raw,
                                          dade_tensor * q, dade_tensor * k, dade_tensor * qr, dade_tensor * x,
                                          dade_tensor * pos, dade_tensor * sinks, float kq_scale, int il) const;
    dade_tensor * build_lid_top_k(llm_graph_input_dsv4 * inp, dade_tensor * qr, dade_tensor * x, dade_tensor * pos,
                                  int il) const;
    dade_tensor * build_top_k_mask(dade_tensor * kq_mask, dade_tensor * top_k, const char * name, int il) const;

    // -- compressor states --
    dade_tensor * build_hca_compressed_kv_from_state(dade_tensor * kv_state, dade_tensor * score_state,
                                                     dade_tensor * state_read_idxs, dade_tensor * pos,
                                                     dade_tensor * norm, int64_t n_embd_head, const char * name,
                                                     int il) const;
    dade_tensor * build_overlap_compressed_kv_from_state(dade_tensor * kv_state, dade_tensor * score_state,
                                                         dade_tensor * state_read_idxs, dade_tensor * pos,
                                                         dade_tensor * norm, int64_t ratio, int64_t n_embd_head,
                                                         const char * name, int il) const;
    // One compressor of layer il over x (the normed block input): the new
    // rows, the pooled rows into the cache, the snapshot and persist copies.
    void build_compressor(llm_graph_input_dsv4 * inp, const llm_graph_input_dsv4::comp_input & ci,
                          const rodiv_dsv4_comp_state * state, const char * kind, dade_tensor * x, dade_tensor * wkv,
                          dade_tensor * wgate, dade_tensor * ape, dade_tensor * norm, int64_t ratio, int64_t head,
                          int il) const;

  protected:
    dade_tensor * build_attention_impl(llm_graph_input_dsv4 * inp_dsv4, llm_graph_input_attn_k_iswa * inp_mtp,
                                       dade_tensor * x, dade_tensor * pos, bool head_norm, int il) const;
    // The raw window's side of every variant: q and k rotated by R (when
    // the cache has one), the new keys written, the window's keys read.
    dade_tensor * raw_keys(llm_graph_input_dsv4_raw * raw, dade_tensor *& q, dade_tensor *& k, dade_tensor * R,
                           int il) const;
    // The raw keys joined by the first n cells of a compressed cache's
    // keys of il (named name_comp_k, name_k_all).
    dade_tensor * join_keys(dade_tensor * rk, dade_tensor * comp_k, int64_t n, const std::string & name,
                            int il) const;
    // RoPE of the last n_rot values of each head, with the parameters of a
    // layer of the given ratio; back undoes it.
    dade_tensor * rope_tail(dade_tensor * x, dade_tensor * pos, int64_t ratio, bool back) const;
    dade_tensor * rotate(dade_tensor * x, dade_tensor * R) const;
    // The attention output o of T tokens de-rotated and projected group by
    // group ("attn_derope", "attn_wo_a", "attn_out").
    dade_tensor * build_grouped_out(dade_tensor * o, dade_tensor * pos, int64_t ratio, int64_t T, int il) const;
    struct inputs {
        dade_tensor *          embd    = nullptr;  // {n_embd, T}
        dade_tensor *          pos     = nullptr;
        dade_tensor *          out_ids = nullptr;
        llm_graph_input_dsv4 * mem     = nullptr;  // its raw mask already in the graph
    };
    inputs        build_inputs();
    // The routed and shared experts of layer il; the NextN block's (prefix
    // "mtp_") always routes by the scores with exp_probs_b.
    dade_tensor * build_ffn_block(dade_tensor * cur, int il, const std::string & prefix = "") const;
    // the mean of the streams as layer il's input, when the context asks for it
    void          capture_layer_inp(int il, dade_tensor * H) const;
};

// One draft step of the NextN block: each drafted token's embedding joined
// with every stream of the state it follows (the trunk's whole stream
// state, n_embd_out wide), projected into four streams, one attention and
// one expert block over them, the state's output rows as the next step's
// NextN rows and the merged row through the head.
struct rodiv_model_deepseek4::graph_mtp : rodiv_model_deepseek4::graph {
    explicit graph_mtp(const llm_graph_params & params);
};
