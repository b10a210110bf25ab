// A model's graph for one micro-batch: the architecture builds its forward
// graph, then the tail every architecture shares adds the outputs the
// context asked for and marks them.
#include "rodiv-graph-context.h"

#include <memory>

dade_cgraph * rodiv_model::build_graph(const llm_graph_params & params) const {
    std::unique_ptr<llm_graph_context> g(build_arch_graph(params));
    if (!g) {
        return nullptr;
    }
    g->build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr);
    g->build_logits();
    g->build_sampling();
    g->build_dense_out(nullptr, nullptr, nullptr);
    g->build_layer_inp_dev();
    g->build_h_nextn_dev();
    params.res->set_outputs(params);
    return params.res->get_gf();
}
