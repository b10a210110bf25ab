// PLM: a whole-model decoder whose keys and values come from a low-rank
// latent. One projection gives each token's latent and one rotary key part
// shared by the heads; the normed latent expands into each head's unrotated
// key part and its value. Queries turn their last n_rot values in adjacent
// pairs; the block is a squared-ReLU MLP without gate; the head is always
// the token table.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_plm : rodiv_model_base {
    explicit rodiv_model_plm(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

llm_type rodiv_model_plm_type(uint32_t n_layer);
