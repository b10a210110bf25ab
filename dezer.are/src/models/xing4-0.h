// xing4_0: a mixture-of-experts decoder with absorbed latent attention
// whose residual is four hyper-connection streams. Before each attention
// and feed-forward block a mix of the RMS-normed streams reads one block
// input; after it the output is written into every stream while a 4 x 4
// matrix made by Sinkhorn steps recombines them; the streams are averaged
// after the last layer. The plain mixes are the reference: no floor on the
// pre weights or after the soft-max, combination logits clamped to
// [-30, 30], the streams recombined through the transposed matrix.
//
// The file may end in one NextN block, which an MTP context runs without
// streams over the trunk's normed hidden rows. The model runs every main
// layer in one stage.
#pragma once

#include "models/hy-v4-graph.h"
#include "rodiv-model.h"

#include <vector>

struct rodiv_model_xing4_0 : rodiv_model_base {
    explicit rodiv_model_xing4_0(const rodiv_model_params & params) : rodiv_model_base(params) {}

    std::vector<hy_v4_hc_layer> hc_layers;  // main layers only

    // every layer expands into many small stream operations
    uint32_t            graph_nodes_per_tensor() const override { return 32; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};
