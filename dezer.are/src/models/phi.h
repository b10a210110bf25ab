// The Phi family: Phi-2, Phi-3 and PhiMoE.
//
// Phi-2 runs attention and the feed-forward block side by side from one
// biased layer norm and adds both to the residual at once; it rotates only
// the leading n_rot values of each head. Phi-3 is a pre-norm RMS decoder
// whose feed-forward block is one doubled up projection split into a gate
// and a value half; its rotation takes the long or the short factor table
// by the context's length. PhiMoE is the Phi-3 graph with biased norms, a
// biased head and soft-max experts. All three scale Q before attention and
// run every layer of the file: a model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_phi2 : rodiv_model_base {
    explicit rodiv_model_phi2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_phi3 : rodiv_model_base {
    explicit rodiv_model_phi3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: attention over the full/sliding-window cache pair; the classes
    // of this family always attend over the whole context (false)
    template <bool iswa> struct graph;
};

struct rodiv_model_phimoe : rodiv_model_base {
    explicit rodiv_model_phimoe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The size labels of the three classes by their layer count.
llm_type rodiv_model_phi_type(llm_arch arch, uint32_t n_layer);
