// Small whole-model decoders of the common pattern, each differing from it
// in a few choices: BLOOM (ALiBi instead of a rotation, a normed embedding),
// ChatGLM (one fused gate-and-up projection), BitNet (norms before the
// output and down projections, per-tensor scales), Chameleon (per-head Q/K
// layer norms, optional norms behind the sub-layers, image tokens kept out
// of the logits), Baichuan (RoPE or ALiBi by depth), Apertus (per-head Q/K
// norms and xIELU), Arcee (squared ReLU), Arctic (a dense block in series and
// experts in parallel), Deci (heads, key/value heads and widths per layer),
// CogVLM (text and vision weight sets chosen per micro-batch) and CodeShell
// (biased layer norms and a GELU block). The CLIP class is a name only: it
// neither loads nor builds a graph. Every one runs as one whole stage. The
// size labels are functions of their own so that they can be checked
// without files of their depth.
#pragma once

#include "rodiv-graph-context.h"
#include "rodiv-model.h"

#include <array>
#include <vector>

#define RODIV_PLAIN_DECODER(NAME)                                                          \
    struct rodiv_model_##NAME : rodiv_model_base {                                         \
        explicit rodiv_model_##NAME(const rodiv_model_params & params) : rodiv_model_base(params) {} \
        void                load_arch_hparams(rodiv_model_loader & ml) override;          \
        void                load_arch_tensors(rodiv_model_loader & ml) override;          \
        llm_graph_context * build_arch_graph(const llm_graph_params & params) const override; \
    }

RODIV_PLAIN_DECODER(bloom);
RODIV_PLAIN_DECODER(chatglm);
RODIV_PLAIN_DECODER(chameleon);
RODIV_PLAIN_DECODER(baichuan);
RODIV_PLAIN_DECODER(arcee);
RODIV_PLAIN_DECODER(deci);
RODIV_PLAIN_DECODER(codeshell);
RODIV_PLAIN_DECODER(clip);

#undef RODIV_PLAIN_DECODER

// BitNet's norms before the attention output and the down projection.
struct rodiv_model_bitnet : rodiv_model_base {
    explicit rodiv_model_bitnet(const rodiv_model_params & params) : rodiv_model_base(params) {}

    std::vector<dade_tensor *> attn_sub_norm, ffn_sub_norm;

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// Arctic's norm of the layer input before its experts.
struct rodiv_model_arctic : rodiv_model_base {
    explicit rodiv_model_arctic(const rodiv_model_params & params) : rodiv_model_base(params) {}

    std::vector<dade_tensor *> ffn_norm_exps;

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// Apertus keeps its four xIELU parameters per layer.
struct rodiv_model_apertus : rodiv_model_base {
    explicit rodiv_model_apertus(const rodiv_model_params & params) : rodiv_model_base(params) {}

    std::array<float, RODIV_MAX_LAYERS> xielu_alpha_n{};
    std::array<float, RODIV_MAX_LAYERS> xielu_alpha_p{};
    std::array<float, RODIV_MAX_LAYERS> xielu_beta{};
    std::array<float, RODIV_MAX_LAYERS> xielu_eps{};

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// CogVLM holds a second weight set per layer for micro-batches of
// embedding rows, and rotates with fixed parameters whatever the context
// asks for.
struct rodiv_model_cogvlm : rodiv_model_base {
    explicit rodiv_model_cogvlm(const rodiv_model_params & params) : rodiv_model_base(params) {}

    struct vision_layer {
        dade_tensor * qkv = nullptr, * wo = nullptr, * gate = nullptr, * up = nullptr, * down = nullptr;
    };
    std::vector<vision_layer> vision;

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The token table, the RMS output norm and the head of these decoders (and
// of the other whole-model decoders with this head): the head "output", or
// with tied the token table again when the file has none.
void rodiv_plain_head(rodiv_model_base & m, bool tied);
// The rotation factors: one "rope_freqs" (or with longrope_pair, in a
// "longrope" file, the long and short pair) created at layer il, shared
// with layer 0 after it.
void rodiv_plain_rope_factors(rodiv_model_base & m, int il, bool longrope_pair);
// Q and K turned at the token positions, then Q, K and V named for the
// callback, in the order every one of these graphs names them.
void rodiv_plain_rope_qk(const llm_graph_context & g, llm_graph_qkv & qkv, dade_tensor * inp_pos, int il);
// A layer's attention input: its input RMS-normed by "attn_norm", projected
// to Q, K and V with the layer's heads and key/value heads, Q and K turned.
llm_graph_qkv rodiv_plain_roped_qkv(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * inpL,
                                    dade_tensor * inp_pos, int64_t n_embd_head, int il);
// On the last layer, the attention output and the residual it joins cut to
// the output rows, so that the head reads exactly the rows handed out.
void rodiv_plain_keep_out_rows(const llm_graph_context & g, int il, dade_tensor * out_ids, dade_tensor *& cur,
                               dade_tensor *& resid);
// The graph of ChatGLM, Arcee and Apertus: pre-norm RMS layers whose
// feed-forward block is an up projection, its activation (type, or with
// xielu Apertus' per-layer xIELU) and a down projection; Q and K normed per
// head where the layer has the norms.
llm_graph_context * rodiv_new_updown_graph(const llm_graph_params & params, llm_ffn_op_type type,
                                           const rodiv_model_apertus * xielu);
// The graph of BLOOM, CodeShell and Nemotron: biased layer norms, biased
// projections, a biased up/down block of activation act; the embedding rows
// normed when the model has the norm, and the heads rotated with rotate.
llm_graph_context * rodiv_new_layer_norm_graph(const llm_graph_params & params, bool rotate, llm_ffn_op_type act);

llm_type rodiv_bloom_type(uint32_t n_layer, uint32_t n_embd);
llm_type rodiv_chatglm_type(uint32_t n_layer, uint32_t n_head);
llm_type rodiv_bitnet_type(uint32_t n_layer);
llm_type rodiv_chameleon_type(uint32_t n_layer);
llm_type rodiv_baichuan_type(uint32_t n_layer);
llm_type rodiv_apertus_type(uint32_t n_layer);
llm_type rodiv_arcee_type(uint32_t n_layer);
llm_type rodiv_arctic_type(uint32_t n_layer, uint32_t n_expert);
llm_type rodiv_deci_type(uint32_t n_layer);
llm_type rodiv_cogvlm_type(uint32_t n_layer);
llm_type rodiv_codeshell_type(uint32_t n_layer);

// Chameleon's image tokens: ids k_chameleon_img_first .. k_chameleon_img_last
// of every output row (as far as the vocabulary reaches) get the most
// negative finite logit.
constexpr int64_t k_chameleon_img_first = 4;
constexpr int64_t k_chameleon_img_last  = 8195;
