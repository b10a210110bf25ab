// Qwen3: the staged Qwen2 decoder with per-head RMS norms on Q and K before
// the rotation, no biases on the head, and each layer's input recorded. A
// last stage needs its output norm and its output (or a token table to tie
// to); the load refuses it otherwise.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>

void rodiv_model_qwen3::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_qwen_type(arch, hparams.n_layer(), hparams.n_embd, hparams.n_head(0));
}

void rodiv_model_qwen3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    RODIV_CHECK_HEAD_SIZES();
    const auto [start, end] = rodiv_stage_range(params.layer_start, params.layer_end, int(hparams.n_layer()));
    rodiv_qwen_dense_tensors(*this, rodiv_qwen_tensor_set::qwen3, start, end, params.is_first_stage,
                             params.is_last_stage);
    if (params.is_last_stage) {
        const rodiv_model & model = *this;
        RODIV_LOAD_CHECK(model.output_norm && "last stage missing output_norm");
        RODIV_LOAD_CHECK(model.output && "last stage missing lm_head/output");
    }
}

struct rodiv_model_qwen3::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.staged     = true;
        o.qk_norm    = true;
        o.layer_inp  = true;
        o.check_head = true;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) { return dense_ffn(x, l, il, true); });
    }
};

llm_graph_context * rodiv_model_qwen3::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
