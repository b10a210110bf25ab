// The Kimi decoders: hybrids of KDA layers (a delta-rule recurrence that
// decays its state per key channel, fed by three short causal
// convolutions, whose state per sequence never grows) and latent-attention
// layers without rotary positions. A layer without key/value heads is a
// KDA layer.
//
// kimi-k3 adds attention residuals (every sub-layer reads a soft-max mix of
// the states pushed at block starts and the running sum), the bounded situ
// activation and routed experts in a narrower latent width; kimi-k31 is
// kimi-k3 whose latent-attention layers attend only the cells a lightning
// indexer picks; kimi-linear is the plain member: a pre-norm residual,
// SiLU-gated feed-forward blocks and experts with a shared expert. All run
// every layer of the file.
#pragma once

#include "models/delta-net-base.h"
#include "rodiv-model.h"

#include <utility>
#include <vector>

class llm_graph_input_attn_k;
class llm_graph_input_attn_kv;
class rodiv_memory_hybrid_idx_context;

// The tensors of a layer that the common record has no place for.
struct rodiv_kimi_layer {
    dade_tensor * ssm_f_b         = nullptr;  // {Dk, D}
    dade_tensor * ssm_g           = nullptr;  // {n_embd, D}: the output gate in one product
    dade_tensor * ssm_g_b         = nullptr;  // {Dk, D}: its second factor (kimi-linear)
    dade_tensor * attn_res_score  = nullptr;  // {n_embd}
    dade_tensor * ffn_res_score   = nullptr;  // {n_embd}
    dade_tensor * ffn_routed_down = nullptr;  // {n_embd, L}
    dade_tensor * ffn_routed_up   = nullptr;  // {L, n_embd}
    dade_tensor * ffn_routed_norm = nullptr;  // {L}
};

struct rodiv_model_kimi_k3 : rodiv_model_base {
    explicit rodiv_model_kimi_k3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    std::vector<rodiv_kimi_layer> kimi_layers;
    dade_tensor *                 output_res_score = nullptr;

    uint32_t            graph_nodes_per_tensor() const override { return 64; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;

  protected:
    // The tensors of both K3 forms; with the indexer, those of every full
    // indexer layer between the output gate and the output projection.
    void create_k3_tensors(bool indexer);
    // The refusals both forms share, after the tensors exist.
    void check_k3(const char * arch) const;
};

struct rodiv_model_kimi_k31 : rodiv_model_kimi_k3 {
    explicit rodiv_model_kimi_k31(const rodiv_model_params & params) : rodiv_model_kimi_k3(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_kimi_linear : rodiv_model_base {
    explicit rodiv_model_kimi_linear(const rodiv_model_params & params) : rodiv_model_base(params) {}

    std::vector<rodiv_kimi_layer> kimi_layers;

    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// situ(a, b) = beta tanh(a / beta) sigmoid(a) b', with b' = beta_lin
// tanh(b / beta_lin) when beta_lin > 0, else b.
dade_tensor * kimi_k3_situ(dade_context * ctx, dade_tensor * a, dade_tensor * b, float beta, float beta_lin);

// Load refusals every Kimi class makes: a convolution shorter than 2 taps
// (its carried history would be d_conv - 1 < 1 columns), a gating function
// outside 1 .. 4, expert groups that do not divide the experts.
void kimi_check_common(const rodiv_hparams & hp, const char * arch);
// A latent key head no wider than its shared positional part, or no latent.
void kimi_check_mla_widths(const rodiv_hparams & hp, const char * arch);

// The tensors of KDA layer il. The linear form's decay rate is {1, H, 1, 1}
// or {1, H} and its output gate two factors; K3's are {H} and one product.
void kimi_kda_tensors(rodiv_model_base & m, rodiv_layer & l, rodiv_kimi_layer & k, int il, bool linear);
// The key/value latent of latent-attention layer il with its norm, and its
// expansion: merged attn_kv_b, or the absorbed attn_k_b and attn_v_b.
void kimi_mla_kv_tensors(rodiv_model_base & m, rodiv_layer & l, int il);

// The feed-forward tensors of layer il: a dense block on the leading
// layers, else routed experts of width L in and out, the selection bias and
// the shared expert (optional here; a class that needs it checks).
void kimi_ffn_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int64_t L);

// The graph members the Kimi classes share.
struct rodiv_kimi_graph : llm_build_delta_net_base {
    rodiv_kimi_graph(const llm_graph_params & params, const std::vector<rodiv_kimi_layer> & kimi_layers);

    const std::vector<rodiv_kimi_layer> & kl;

    // the residual stack [n_embd, n_stack, T], oldest entry first
    dade_tensor * stack   = nullptr;
    int64_t       n_stack = 0;

    void          res_push(dade_tensor * c);
    // A soft-max mix over the stacked states and c, each scored by w against
    // its RMS-normed row; c itself while the stack is empty.
    dade_tensor * res_mix(dade_tensor * c, dade_tensor * w, int il) const;

    // The KDA layer of normed input x [n_embd, T]. The linear form takes
    // its projections from the fused attn_qkv when the file has it, its
    // output gate from two factors and its decay gate always by softplus.
    dade_tensor * build_kda_layer(dade_tensor * x, const rodiv_layer & layer, llm_graph_input_rs * inp_rs,
                                  bool linear, int il) const;

    // Latent attention without rotation: the query from the latent pair or
    // the plain projection; absorbed over the key-only input, or expanded
    // from attn_kv_b over the key/value input. With wo the output
    // projection is applied inside the attention (kimi-linear); otherwise
    // the optional sigmoid gate and the projection follow it.
    dade_tensor * build_mla_layer(dade_tensor * n, const rodiv_layer & layer, llm_graph_input_attn_k * inp_k,
                                  llm_graph_input_attn_kv * inp_kv, bool wo_inside, int il) const;

    // The expert block of kimi-k3: the router reads n, the experts the
    // latent rows, their sum normed and lifted back, plus the shared
    // expert; all activated by situ.
    dade_tensor * build_latent_moe(dade_tensor * m, const rodiv_layer & layer, int il) const;

    // kimi-k31's sparse latent attention: the layer output and the
    // selection mask it used, computed by a full indexer layer and carried
    // by a shared one (sel is the carried mask or null).
    struct idx_input;
    idx_input * build_inp_idx(const rodiv_memory_hybrid_idx_context * mctx) const;
    std::pair<dade_tensor *, dade_tensor *> build_dsa_layer(dade_tensor * n, const rodiv_layer & layer,
                                                            idx_input * inp_idx, llm_graph_input_attn_k * inp_k,
                                                            dade_tensor * sel, int il) const;

    // The memory inputs: the key-only attention input when k_only, else the
    // key/value one, each beside the recurrent-state input.
    struct mem_inputs {
        llm_graph_input_rs *      rs = nullptr;
        llm_graph_input_attn_k *  k  = nullptr;
        llm_graph_input_attn_kv * kv = nullptr;
    };
    mem_inputs build_mem_inputs(bool k_only) const;

    // The output norm and head over the rows h (the output rows already).
    void build_head(dade_tensor * h);

    // The K3 graph; sparse makes it kimi-k31's.
    void build_k3(dade_tensor * output_res_score, bool sparse);
};
