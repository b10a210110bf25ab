// RWKV-7: a recurrent language model without attention. Every layer is the
// RWKV-7 time mix (WKV-7 state per head, value residual to layer 0, output
// gate) and the RWKV-7 channel mix between LayerNorms, with two token-shift
// rows and one H x H state per head per sequence in the recurrent memory;
// the whole model runs in one stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_rwkv7 : rodiv_model_base {
    explicit rodiv_model_rwkv7(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The size label of an RWKV-7 file by layer count and width.
llm_type rodiv_rwkv7_type(uint32_t n_layer, uint32_t n_embd);
