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

// The size label of an RWKV-7 or ARWKV-7 file by layer count and width.
llm_type rodiv_rwkv7_type(uint32_t n_layer, uint32_t n_embd);
// Reads the RWKV-7 keys (norm epsilons, head size, the four LoRA ranks, the
// token-shift count), checks the sizes and sets the size label.
void rodiv_load_rwkv7_keys(rodiv_model_loader & ml, rodiv_model_base & m, const char * arch, uint32_t want_shift);
// Creates layer il's RWKV-7 time-mix tensors. With optional_parts (the
// ARWKV-7 form) the output gate pair and the group-norm affine may be
// absent and the fused interpolations may have five planes instead of six;
// the plane count must then match the gate (six with it, five without), a
// load refusal naming the tensor otherwise.
void rodiv_create_rwkv7_time_mix(rodiv_model_base & m, int il, bool optional_parts);
