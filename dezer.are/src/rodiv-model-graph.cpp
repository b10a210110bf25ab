// The model's graph of one micro-batch: the architecture's forward graph,
// then the tail every architecture shares.
#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <memory>

dade_cgraph * rodiv_model::build_graph(const llm_graph_params & params) const {
    std::unique_ptr<llm_graph_context> g;
    try {
        g.reset(build_arch_graph(params));
    } catch (const rodiv_graph_check_error & e) {
        RODIV_LOG_ERROR("%s: the '%s' graph was not built: %s\n", __func__, arch_name().c_str(), e.what());
        return nullptr;
    }
    if (!g) {
        RODIV_LOG_ERROR("%s: the architecture '%s' builds no graph\n", __func__, arch_name().c_str());
        return nullptr;
    }
    llm_graph_result * res = params.res;

    // A capture the architecture does not record would leave the output
    // buffers waiting for rows no graph writes.
    const std::vector<bool> & flags = params.cparams.embd_layer_inp_flags;
    for (size_t il = 0; il < flags.size(); ++il) {
        if (flags[il] && (il >= res->t_layer_inp.size() || res->t_layer_inp[il] == nullptr)) {
            RODIV_LOG_ERROR("%s: the input of layer %zu was requested but the '%s' graph does not record it\n",
                            __func__, il, arch_name().c_str());
            return nullptr;
        }
    }

    g->build_pooling(const_cast<dade_tensor *>(get_tensor("cls.weight")),
                     const_cast<dade_tensor *>(get_tensor("cls.bias")),
                     const_cast<dade_tensor *>(get_tensor("cls.output.weight")),
                     const_cast<dade_tensor *>(get_tensor("cls.output.bias")), nullptr);
    g->build_logits();
    g->build_sampling();
    g->build_dense_out(dense_2_out_layers, dense_2_out_layers_b, dense_3_out_layers);
    g->build_layer_inp_dev();
    g->build_h_nextn_dev();
    res->set_outputs(params);
    return res->get_gf();
}

std::string rodiv_check_message(const char * file, int line, const char * cond) {
    // the path from the project's folder on: the same text on every machine
    std::string f = file;
    const size_t at = f.rfind("dezer.are/");
    if (at != std::string::npos) {
        f = f.substr(at);
    }
    return f + ":" + std::to_string(line) + ": check failed: " + cond;
}
