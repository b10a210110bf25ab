// DFlash: a small draft model that proposes a whole block of tokens per
// evaluation from features the target model captured at a few of its layers.
//
// The one idea: the draft never runs the target's tokens. An injection
// micro-batch carries the target's captured rows (embedding rows of
// n_target_layers x n_embd values, or row numbers into the target context's
// device capture); they are projected through fc and hidden_norm and
// written as keys and values of every draft layer into the draft's cache. A
// block micro-batch (the anchor token and placeholders) then runs through
// the draft layers, attending to the injected context, and yields logits at
// every position. The token table and head are the draft's own when the
// file has them, else borrowed from the target context (ctx_other). A d2t
// map scatters draft logits into the target's vocabulary, −inf elsewhere.
//
// Head variants: plain (0), DFlash2 (1, a per-position block convolution
// and a selector lattice), DSpark (2), VeVeDiro (3, a small transformer over
// each drafted position's top candidates that emits a candidate lattice).
// Layer families: base (0), DeepSeek-V4 (1), V4.1 (2), Mistral-Large-4 (3).
// DSpark adds a Markov head after the logits: each
// block position is biased by the greedy token of the one before it, so the
// drafted tokens of a block form a chain.
#pragma once

#include "models/deepseek4.h"
#include "rodiv-model.h"

#include <string>
#include <unordered_map>
#include <vector>

struct llm_graph_context;
struct rodiv_ubatch;

enum rodiv_dflash_variant : int32_t {
    RODIV_DFLASH_PLAIN    = 0,
    RODIV_DFLASH_DFLASH2  = 1,
    RODIV_DFLASH_DSPARK   = 2,
    RODIV_DFLASH_VEVEDIRO = 3,
};

// The convolution weights of one draft layer (DFlash2, and VeVeDiro drafts
// whose files set the convolution keys), and its output scale.
struct rodiv_dflash_layer {
    dade_tensor * attn_conv_base = nullptr;  // {n_embd, K, 2}
    dade_tensor * attn_conv_proj = nullptr;  // {n_embd, (n_embd / G) · K · 2}
    dade_tensor * ffn_conv_base  = nullptr;
    dade_tensor * ffn_conv_proj  = nullptr;
    dade_tensor * out_scale      = nullptr;  // {1}
};

// One layer of the VeVeDiro head (blocks n_layer + i of the file, kept in
// records of their own: they are not draft layers).
struct rodiv_vevediro_layer {
    dade_tensor * attn_norm = nullptr;  // {H}
    dade_tensor * ffn_norm  = nullptr;  // {H}
    dade_tensor * in_proj   = nullptr;  // {H, 3H}
    dade_tensor * in_proj_b = nullptr;
    dade_tensor * wo = nullptr, * wo_b = nullptr, * wo_s = nullptr;                    // {H, H}
    dade_tensor * ffn_up = nullptr, * ffn_up_b = nullptr, * ffn_up_s = nullptr;        // {H, M}
    dade_tensor * ffn_down = nullptr, * ffn_down_b = nullptr, * ffn_down_s = nullptr;  // {M, H}
};

// The VeVeDiro head: its counts (candidates per position, heads, layers),
// the candidate-feature MLP (block n_layer + L), the projections into its
// width H, its layers and the factor heads.
struct rodiv_vevediro_meta {
    uint32_t n_cand = 0, n_head = 0, n_layer = 0;
    uint32_t n_factor = 0, n_mlp = 0;

    dade_tensor * token_proj = nullptr, * token_proj_b = nullptr, * token_proj_s = nullptr;  // {n_embd, H}
    dade_tensor * pass_proj = nullptr, * pass_proj_b = nullptr, * pass_proj_s = nullptr;     // {n_embd, H}
    dade_tensor * feat_norm = nullptr, * feat_norm_b = nullptr;                              // {5}
    dade_tensor * feat_up = nullptr, * feat_up_b = nullptr;                                  // {5, H}
    dade_tensor * feat_down = nullptr, * feat_down_b = nullptr;                              // {H, H}
    dade_tensor * slot_embd = nullptr;                                                       // {H, B − 1}
    dade_tensor * rank_embd = nullptr;                                                       // {H, K}
    dade_tensor * attn_bias = nullptr;                               // {(B − 1) K, (B − 1) K, heads}
    dade_tensor * context_proj = nullptr, * context_proj_b = nullptr, * context_proj_s = nullptr;  // {n_embd, H}
    dade_tensor * output_norm = nullptr, * anchor_norm = nullptr;                                  // {H}
    dade_tensor * factor_in = nullptr, * factor_in_b = nullptr;                                    // {3H, H}
    dade_tensor * out_head = nullptr, * out_head_b = nullptr;                                      // {H, F}
    dade_tensor * in_head = nullptr, * in_head_b = nullptr;
    dade_tensor * anchor_head = nullptr, * anchor_head_b = nullptr;

    std::vector<rodiv_vevediro_layer> layers;
};

struct rodiv_model_dflash : rodiv_model_base {
    explicit rodiv_model_dflash(const rodiv_model_params & params) : rodiv_model_base(params) {}

    int32_t variant      = RODIV_DFLASH_PLAIN;
    int32_t layer_family = 0;
    // the feed-forward op the file's hidden_activation names
    int32_t ffn_op       = 1;

    dade_tensor * d2t            = nullptr;  // I64 {n_draft_vocab}: draft id -> target id
    std::vector<int64_t> d2t_ids;            // its entries, read back after the load
    dade_tensor * fc             = nullptr;  // {n_embd_inp_enc, n_embd}
    dade_tensor * fc_scale       = nullptr;
    dade_tensor * fc_input_scale = nullptr;
    dade_tensor * hidden_norm    = nullptr;  // enc.output_norm

    dade_tensor * selector_predecessor = nullptr;  // {R, n_vocab}
    dade_tensor * selector_successor   = nullptr;  // {R, n_vocab}
    dade_tensor * selector_hidden      = nullptr;  // {n_embd, R}

    // DSpark's Markov head: the previous token's embedding, its bias
    // projection to the draft vocabulary, the optional confidence head and
    // the optional recurrent cell
    int64_t       dspark_rank  = 0;        // first extent of markov_w1
    dade_tensor * markov_w1    = nullptr;  // {rank, n_vocab}
    dade_tensor * markov_w2    = nullptr;  // {rank, n_draft_vocab}
    dade_tensor * markov_w2_s  = nullptr;
    dade_tensor * conf_proj    = nullptr;  // {rank + n_embd, 1}
    dade_tensor * conf_proj_b  = nullptr;
    dade_tensor * joint_proj   = nullptr;  // {n_embd + 2 rank, 3 rank}
    dade_tensor * joint_proj_b = nullptr;

    dade_tensor * mask_embd = nullptr;  // Mistral-Large-4: {n_embd, block_size − 1}

    // DeepSeek-V4 and V4.1 layers: their own records and the head's merge
    // of the streams (V4 only), read by the DeepSeek-V4 graph pieces
    rodiv_dsv4_weights dsv4w;

    std::vector<rodiv_dflash_layer> dlayers;
    rodiv_vevediro_meta             vevediro;

    uint32_t graph_nodes_per_tensor() const override;
    void     load_arch_hparams(rodiv_model_loader & ml) override;
    void     load_arch_tensors(rodiv_model_loader & ml) override;
    void     post_load_tensors() override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    uint32_t n_block_names() const override;

    void load_hparams_vevediro(rodiv_model_loader & ml);
    void load_tensors_vevediro(int64_t n_draft_vocab);
    void load_tensors_dflash2();
    void load_tensors_dflash2_conv();
    void load_tensors_layers_base();
    void load_tensors_dspark(int64_t n_draft_vocab);
    void load_hparams_mistral_large4(rodiv_model_loader & ml);
    void load_tensors_layers_mistral_large4();
    void load_hparams_dsv4(rodiv_model_loader & ml);
    void load_tensors_layers_dsv4();
    // DSpark reads its block size from the metadata strings when a graph is
    // built; a value that does not parse is refused with the file instead.
    static void check_dspark_meta(const std::unordered_map<std::string, std::string> & kv);

    // The draft's own token table, else the target's (through ctx_other).
    static dade_tensor * get_tok_embd(const llm_graph_context & g, const rodiv_model_dflash & model);
    // The draft's own head and its scale, else the target's.
    static std::pair<dade_tensor *, dade_tensor *> get_lm_head(const llm_graph_context & g,
                                                               const rodiv_model_dflash & model);
    // The injection input: the target's rows through fc and hidden_norm.
    static dade_tensor * build_inject_inp(const llm_graph_context & g, const rodiv_model_dflash & model);
    // The block convolution of x {n_embd, n_tokens} with per-position taps
    // (side 0 before a sub-block, 1 after it).
    static dade_tensor * build_dflash2_conv(const llm_graph_context & g, dade_tensor * x, dade_tensor * taps,
                                            dade_tensor * base, int side);
    // The DFlash2 lattice after the block's logits (res->t_logits) and normed
    // rows (res->t_embd): per block a zero row, the anchor token's row and
    // rows over the previous position's top-k candidates, handed out as the
    // graph's next-n rows ("dflash2_lattice").
    static void build_dflash2_selector(const llm_graph_context & g, const rodiv_model_dflash & model,
                                       dade_tensor * tokens);
    // The block length of a micro-batch of equal blocks, one sequence each
    // in consecutive rows; 0 when it is not one.
    static int64_t equal_block_length(const rodiv_ubatch & ub);
    // The block's hidden rows through output_norm ("result_norm") and the
    // head, soft-capped when softcap is not 0 ("result_output", t_logits),
    // then the DSpark chain when the file has one. With normed_embd the
    // normed rows are t_embd and the recurrent cell's input; otherwise
    // t_embd stays as the caller set it and a recurrent cell has no input.
    static void build_block_head(const llm_graph_context & g, const rodiv_model_dflash & model, dade_tensor * hidden,
                                 dade_tensor * tokens, float softcap, bool normed_embd);
    // The DSpark chain over the result's logits: replaces t_logits and, with
    // a confidence head, sets t_h_nextn. hidden feeds the recurrent cell.
    static void build_dspark_markov_head(const llm_graph_context & g, const rodiv_model_dflash & model,
                                         dade_tensor * tokens, dade_tensor * hidden);

    template <bool enc> struct graph;
    struct graph_base;
    struct graph_dflash;
    struct graph_dflash2;
    struct graph_dspark;
    struct graph_mistral_large4;
    struct graph_vevediro;
    struct graph_dsv4;
    struct graph_dsv41;
};

// The entries of a draft's d2t map (I64, data loaded), each checked to lie
// within the target's vocabulary of n_vocab tokens; who names the draft.
std::vector<int64_t> rodiv_draft_read_d2t(dade_tensor * d2t, int64_t n_vocab, const char * who);

// logits {n_draft, n_rows} scattered through the d2t map into rows of
// n_vocab values filled with fill elsewhere (−inf for logits, 0 for a bias).
dade_tensor * rodiv_draft_scatter_d2t(const llm_graph_context & g, dade_tensor * logits, dade_tensor * d2t,
                                      int64_t n_vocab, float fill);
// Writes layer il's keys k {head, 1, n_tokens} into the window cache of the
// key-only cache pair inp (turned by the pair's rotation when it has one).
void rodiv_draft_write_window_key(const llm_graph_context & g, llm_graph_input_attn_k_iswa * inp, dade_tensor * k,
                                  int il);
// The token input of a draft block {n_tokens}, recorded as the result's
// token input through an embedding input of width n_embd.
dade_tensor * rodiv_draft_inp_tokens(const llm_graph_context & g);

// The DFlash2 and DSpark graphs (their files hold them).
llm_graph_context * rodiv_model_dflash_new_graph_dflash2(const llm_graph_params & params);
llm_graph_context * rodiv_model_dflash_new_graph_dspark(const llm_graph_params & params);
llm_graph_context * rodiv_model_dflash_new_graph_mistral_large4(const llm_graph_params & params);
llm_graph_context * rodiv_model_dflash_new_graph_vevediro(const llm_graph_params & params);
// The DeepSeek-V4 (family 1) and V4.1 (family 2) draft graphs.
llm_graph_context * rodiv_model_dflash_new_graph_dsv4(const llm_graph_params & params);
llm_graph_context * rodiv_model_dflash_new_graph_dsv41(const llm_graph_params & params);
