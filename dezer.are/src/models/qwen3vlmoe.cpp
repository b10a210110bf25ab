// Qwen3-VL-MoE: the Qwen3-VL decoder (interleaved multi-section rotation,
// deepstack slices) with Qwen3-MoE's routed experts, whose scale tensors it
// does not apply; its layers' inputs are not recorded.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>

// Loads the tensors of the expert form through the loader it shares with its sibling variants and
// builds the decoder graph. The shared decoder walks the layers and calls back for the
// feed-forward part, which here is a softmax-routed mixture of SiLU experts.
void rodiv_model_qwen3vlmoe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    rodiv_qwen3_variant_tensors(*this, rodiv_qwen3_variant::moe);
}

struct rodiv_model_qwen3vlmoe::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.qk_norm     = true;
        o.n_deepstack = hparams.n_deepstack_layers;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) {
            // The number of experts used is asked for layer il, so it may differ between layers,
            // while the total n_expert is one value for the model.
            dade_tensor * cur = build_moe_ffn(x, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                              nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                              true, hparams.expert_weights_scale,
                                              RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
            return cur;
        });
    }
};

llm_graph_context * rodiv_model_qwen3vlmoe::build_arch_graph(const llm_graph_params & params) const {
    // release hands the finished graph to the caller, who then owns it.
    return std::make_unique<graph>(params).release();
}
