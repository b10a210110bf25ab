// Step-3.5: a mixture-of-experts decoder whose layers alternate between
// full attention and sliding-window attention by a per-layer pattern. Full
// layers rotate half of the file's rotary width (window layers keep their
// own), each head's attention output is scaled by a sigmoid gate of the
// layer input when the layer has one, and a layer with a router runs
// sigmoid-gated experts beside a shared expert, any other the dense block.
// The file may end in NextN layers; an MTP context runs the one its
// nextn_layer_offset names, fed the trunk's next-token rows (the hidden
// rows after the last main layer, before the output norm). The model runs
// every main layer in one stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_step35 : rodiv_model_base {
    explicit rodiv_model_step35(const rodiv_model_params & params) : rodiv_model_base(params) {}

    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// "196B.A11B" for 45 main layers, else "?B".
llm_type rodiv_model_step35_type(uint32_t n_layer_main);
