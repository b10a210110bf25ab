// The WavTokenizer decoder: not a language model but a convolutional
// decoder turning audio codes (token ids) into one frame of spectral
// features per code: the codes' embedding, a width-7 convolution, a fixed
// six-slot PosNet stack (residual convolution blocks around one self-
// attention block, then a group norm), a layer norm, ConvNeXt blocks and a
// projection to n_embd_out values per code. The graph returns every code's
// row as embeddings and no logits; nothing is kept between micro-batches.
#pragma once

#include "rodiv-model.h"

#include <vector>

struct rodiv_model_wavtokenizer_dec : rodiv_model_base {
    explicit rodiv_model_wavtokenizer_dec(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // PosNet slot i (0, 1, 3, 4 residual blocks; 2 the attention block; 5
    // the final norm, held in attn_norm)
    struct posnet_slot {
        dade_tensor * norm1 = nullptr, * norm1_b = nullptr, * conv1 = nullptr, * conv1_b = nullptr;
        dade_tensor * norm2 = nullptr, * norm2_b = nullptr, * conv2 = nullptr, * conv2_b = nullptr;
        dade_tensor * attn_norm = nullptr, * attn_norm_b = nullptr;
        dade_tensor * q = nullptr, * q_b = nullptr, * k = nullptr, * k_b = nullptr;
        dade_tensor * v = nullptr, * v_b = nullptr, * o = nullptr, * o_b = nullptr;
    };
    struct convnext_block {
        dade_tensor * dw = nullptr, * dw_b = nullptr, * norm = nullptr, * norm_b = nullptr;
        dade_tensor * pw1 = nullptr, * pw1_b = nullptr, * pw2 = nullptr, * pw2_b = nullptr, * gamma = nullptr;
    };

    dade_tensor *               conv1d = nullptr, * conv1d_b = nullptr;
    std::vector<posnet_slot>    posnet;
    std::vector<convnext_block> convnext;

    struct graph;
};

// The PosNet's slots: 0-5.
constexpr uint32_t k_wavtokenizer_posnet_slots = 6;
