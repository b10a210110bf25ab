// CLIP: a name in the architecture table and nothing more. A "clip" file
// holds a vision encoder that another runtime runs; this library can
// neither load it as a language model nor build a graph for it, and each of
// the three operations refuses with its reason.
#include "models/plain-decoders.h"

#include <stdexcept>

void rodiv_model_clip::load_arch_hparams(rodiv_model_loader & ml) {
    (void) ml;
    throw std::runtime_error("CLIP is a quant-only stub; load_arch_hparams should not be called");
}

void rodiv_model_clip::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    throw std::runtime_error("CLIP is a quant-only stub; load_arch_tensors should not be called");
}

llm_graph_context * rodiv_model_clip::build_arch_graph(const llm_graph_params & params) const {
    (void) params;
    throw std::runtime_error(
        "CLIP has no inference graph via rodiv_model dispatch; it runs in a separate vision runtime");
}
