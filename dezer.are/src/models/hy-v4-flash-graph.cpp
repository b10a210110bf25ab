// The layer graph of "hy_v4_flash" and its next-token-prediction graph, and
// the hyper-connection mixes they run on.
#include "models/hy-v4-flash.h"

rodiv_model_hy_v4_flash::graph_base::graph_base(const llm_graph_params & params) :
    llm_graph_context(params), hyf(static_cast<const rodiv_model_hy_v4_flash &>(*params.model)), hc(hyf.n_hc) {}

rodiv_model_hy_v4_flash::graph_base::hc_mix rodiv_model_hy_v4_flash::graph_base::build_hc_pre(
    dade_tensor * x, dade_tensor * fn, dade_tensor * scale, dade_tensor * base, int il) const {
    (void) x;
    (void) fn;
    (void) scale;
    (void) base;
    (void) il;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash hyper-connections are not built yet");
    return {};
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_hc_reduce(dade_tensor * x, dade_tensor * w, int il) const {
    (void) x;
    (void) w;
    (void) il;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash hyper-connections are not built yet");
    return nullptr;
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_hc_post(dade_tensor * y, dade_tensor * x, dade_tensor * post,
                                                                 int il) const {
    (void) y;
    (void) x;
    (void) post;
    (void) il;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash hyper-connections are not built yet");
    return nullptr;
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_hc_head(dade_tensor * x, dade_tensor * fn, dade_tensor * scale,
                                                                 dade_tensor * base) const {
    (void) x;
    (void) fn;
    (void) scale;
    (void) base;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash hyper-connections are not built yet");
    return nullptr;
}

rodiv_model_hy_v4_flash::graph::graph(const llm_graph_params & params) : graph_base(params) {
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash graphs are not available in this build");
}

rodiv_model_hy_v4_flash::graph_mtp::graph_mtp(const llm_graph_params & params) : graph_base(params) {
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash graphs are not available in this build");
}
