// MiniCPM and MiniCPM3: small dense decoders with a scaled embedding, scaled
// residual branches and a scaled head, each run as one whole stage.
//
// MiniCPM is the ROdIV tensor set read with three scales (each with a
// built-in default) and built by the Granite graph, which applies them: the
// embedding multiplier, the residual multiplier on both branches and the
// logit divisor. MiniCPM3 projects queries and keys through low-rank pairs
// and turns only the tail of each key/query head; its own graph uses the
// three scales as constants (12, 1.4/sqrt(n_layer), 256/n_embd), the last
// one on the normed hidden row before the head rather than on the logits.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_minicpm : rodiv_model_base {
    explicit rodiv_model_minicpm(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_minicpm3 : rodiv_model_base {
    explicit rodiv_model_minicpm3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};
