// inkling2: a mixture-of-experts decoder whose residual stream is kept in
// blocks. Inside a block of B layers the sublayer outputs add up as usual;
// at each block boundary the running sum is archived, and every sublayer
// reads a learned, token-dependent mix of the archived sums and the current
// one. Each layer runs short causal convolutions (rolling state per
// sequence) on its keys, values and both sublayer outputs; attention has
// no rotary positions but a learned relative-position bias per head, with
// clipped query, key and relative norms, and either a sliding window or
// the whole context per layer.
//
// The class is stage-aware: a stage that does not end the model hands on,
// per token, the current sum and every archived block sum (the hop row),
// zero-padded to one width for every boundary.
#pragma once

#include "models/inkling2-layout.h"
#include "models/inkling2-nodes.h"
#include "rodiv-model.h"

#include <array>
#include <vector>

struct dade_tensor;

// The fusion level: 0 builds every operation plainly, 1 adds the
// single-token shortcuts, 2 also folds constants into weights and scales.
// RODIV_INKLING2_NO_FUSION set (any value) gives 0; otherwise an unset
// RODIV_INKLING2_FUSION gives 2, "exact" 1 and any other value 2. Read once
// per process, at its first use.
int inkling2_fusion_level_of(const char * no_fusion, const char * fusion);
int inkling2_fusion_level();

// The tensors of one inkling2 layer.
struct rodiv_inkling2_layer {
    dade_tensor * attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_output = nullptr;
    dade_tensor * attn_gate = nullptr, *attn_q_clip = nullptr, *attn_sink_proj = nullptr;
    dade_tensor * attn_rel = nullptr, *attn_rel_bias = nullptr, *attn_rel_clip = nullptr;
    dade_tensor * attn_k_conv = nullptr, *attn_v_conv = nullptr, *attn_post_conv = nullptr, *ffn_post_conv = nullptr;
    dade_tensor * attn_norm = nullptr;  // sliding-window layers
    dade_tensor * attn_q_inp_norm = nullptr, *attn_k_inp_norm = nullptr, *attn_v_inp_norm = nullptr;
    dade_tensor * attn_k_conv_proj = nullptr, *attn_v_conv_proj = nullptr;  // full-attention layers
    dade_tensor * attn_res_query = nullptr;  // none on layer 0
    dade_tensor * ffn_res_query = nullptr, *ffn_norm = nullptr, *ffn_gate_inp = nullptr, *exp_probs_b = nullptr;
    dade_tensor * ffn_gate_up_exps = nullptr, *ffn_down_exps = nullptr;
};

// The controls of one core position of the looped variant: the queries of
// its four messages and, per input steered (0 q, 1 k, 2 v, 3 ffn), the
// gate's down projection and its gain and forget projections.
struct rodiv_inkling2_loop_layer {
    dade_tensor *                msg_query = nullptr;
    std::array<dade_tensor *, 4> ctrl_down{};
    std::array<dade_tensor *, 4> ctrl_gain{};
    std::array<dade_tensor *, 4> ctrl_forget{};
    // the q, k and v matrices of each kind one after another {.., .., 3},
    // so a single token steers its three attention inputs with one product
    // each (f32 sources only; all three or none)
    dade_tensor * qkv_down_stack   = nullptr;
    dade_tensor * qkv_gain_stack   = nullptr;
    dade_tensor * qkv_forget_stack = nullptr;
};

struct rodiv_model_inkling2 : rodiv_model_base {
    explicit rodiv_model_inkling2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    using hop_shape = inkling2_hop_shape;

    // Weights with a convolution's residual and scale, or the relative
    // clip and the zero row, folded in (fusion level 2); one per physical
    // layer, each none when its source does not qualify.
    struct baked_conv {
        dade_tensor * k_conv         = nullptr;
        dade_tensor * v_conv         = nullptr;
        dade_tensor * attn_post_conv = nullptr;
        dade_tensor * ffn_post_conv  = nullptr;
        dade_tensor * rel_bias       = nullptr;
    };

    uint32_t n_vocab_padded = 0;  // V: rows of the embedding and the head
    uint32_t n_block        = 1;  // B: layers per residual block
    int      fusion         = 0;
    // the clip bounds and value epsilon as a decode step's row node reads them
    inkling2_row_bounds row_bounds;

    dade_tensor *                     tok_embd_norm    = nullptr;
    dade_tensor *                     output_res_query = nullptr;
    std::vector<rodiv_inkling2_layer> ink_layers;
    std::vector<baked_conv>           baked;
    // one per core position (the looped variant only)
    std::vector<rodiv_inkling2_loop_layer> loop_layers;

    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    void                post_load_tensors() override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    struct graph;

    virtual int                n_layer_phys() const { return int(hparams.n_layer()); }
    virtual inkling2_loop_step step(int p) const;
    virtual hop_shape          hop_at(int p) const;

    // Both hop widths from the widest boundary, unless one stage holds the
    // whole model (then nothing is handed on and the defaults stay).
    void set_hop_width();
};

// inkling2 with a looped core: physical layers [S, E) run P times in a row.
// Every later pass restarts from the block sum that entered the core, with
// caches and rolling states of its own (one logical layer per later-pass
// step), and each of its layers is steered by four messages mixed from the
// previous pass's block sums and final sum. A stage's range counts
// execution positions.
struct rodiv_model_inkling2_loop : rodiv_model_inkling2 {
    explicit rodiv_model_inkling2_loop(const rodiv_model_params & params) : rodiv_model_inkling2(params) {}

    inkling2_layout layout;
    uint32_t        gate_rank = 0;

    void load_arch_hparams(rodiv_model_loader & ml) override;
    void load_arch_tensors(rodiv_model_loader & ml) override;
    void post_arch_tensors(rodiv_model_loader & ml) override;
    void post_load_tensors() override;

    int                stage_exec_pos(int il) const override { return layout.stage_exec_pos(il); }
    bool               stage_uses_weights(int il, int start, int end) const override {
        return layout.stage_uses_weights(il, start, end);
    }
    int                n_layer_phys() const override { return layout.T; }
    inkling2_loop_step step(int p) const override { return layout.step(p); }
    hop_shape          hop_at(int p) const override { return layout.hop_at(p); }
};
