// Qwen2-VL: the Qwen2 decoder over every layer with the multi-section
// rotation of four position planes per token (time, height, width, extra)
// over the file's four sections.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>

void rodiv_model_qwen2vl::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = 0;
}

void rodiv_model_qwen2vl::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    rodiv_qwen_dense_tensors(*this, rodiv_qwen_tensor_set::qwen2, 0, int(hparams.n_layer()), true, true);
}

struct rodiv_model_qwen2vl::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        // the head's bias is loaded but not added
        build_decoder(rodiv_qwen_graph_opts{},
                      [this](dade_tensor * x, const rodiv_layer & l, int il) { return dense_ffn(x, l, il, true); });
    }
};

llm_graph_context * rodiv_model_qwen2vl::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
