// RWKV-6 and RWKV-6-Qwen2: recurrent language models without attention or
// a cache that grows. "rwkv6" stacks the RWKV-6 time mix and channel mix
// between LayerNorms; "rwkv6qwen2" runs the time mix in its linear-
// attention mode (keys and values possibly fewer heads) inside an RMS-norm
// decoder with a SwiGLU block. Each layer keeps token-shift rows and one
// WKV state per head per sequence in the recurrent memory, so a sequence's
// memory stays the same size however long it grows. Both run every layer
// in one stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_rwkv6 : rodiv_model_base {
    explicit rodiv_model_rwkv6(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_rwkv6qwen2 : rodiv_model_base {
    explicit rodiv_model_rwkv6qwen2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The size label of an RWKV-6 file by layer count and width.
llm_type rodiv_rwkv6_type(uint32_t n_layer, uint32_t n_embd);
// Reads the RWKV-6 keys (norm epsilons, head size, the two LoRA ranks, the
// rescale period and the token-shift count) and checks the sizes.
void rodiv_load_rwkv6_keys(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch, uint32_t want_shift);
