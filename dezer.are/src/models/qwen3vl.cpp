// Qwen3-VL (and the speech model sharing its class): the dense Qwen3
// decoder over every layer with the interleaved multi-section rotation and
// the "deepstack" slices: input rows n_deepstack_layers + 1 times as wide,
// whose slice il + 1 joins the hidden rows after layer il. A head narrower
// than the vocabulary gives the last entries; the first ones are minus
// infinity.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>

// The keys of both vision-language variants, in their order; the expert
// width of the expert form between the sections and the epsilon.
static void qwen3vl_keys(rodiv_model_base & m, rodiv_model_loader & ml, bool experts) {
    ml.get_key(LLM_KV_N_DEEPSTACK_LAYERS, m.hparams.n_deepstack_layers, false);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, m.hparams.rope_sections, 4, true);
    if (experts) {
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, m.hparams.n_ff_exp_arr, m.hparams.n_layer_all, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, m.hparams.f_norm_rms_eps);
    m.type = rodiv_qwen_type(m.arch, m.hparams.n_layer(), m.hparams.n_embd, m.hparams.n_head(0));
}

void rodiv_model_qwen3vl::load_arch_hparams(rodiv_model_loader & ml) { qwen3vl_keys(*this, ml, false); }

void rodiv_model_qwen3vl::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    rodiv_qwen3_variant_tensors(*this, rodiv_qwen3_variant::vl);
}

struct rodiv_model_qwen3vl::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.qk_norm     = true;
        o.layer_inp   = true;
        o.pad_head    = true;
        o.n_deepstack = hparams.n_deepstack_layers;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) { return dense_ffn(x, l, il, false); });
    }
};

llm_graph_context * rodiv_model_qwen3vl::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

void rodiv_model_qwen3vlmoe::load_arch_hparams(rodiv_model_loader & ml) { qwen3vl_keys(*this, ml, true); }
