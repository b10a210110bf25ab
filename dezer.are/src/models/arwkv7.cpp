// ARWKV-7: the RMS-norm decoder of the RWKV-6 base's rms stack over the
// RWKV-7 time mix; the graph's first time mix hands its values to every
// later layer. A token-shift count other than 1 is refused at load, as
// the graph keeps exactly one shift row per layer.
#include "models/arwkv7.h"

#include "models/rwkv7-base.h"
#include "models/rwkv7.h"

#include "rodiv-model-loader.h"

#include <memory>

namespace {

struct arwkv7_graph : llm_build_rwkv7_base {
    explicit arwkv7_graph(const llm_graph_params & params) : llm_build_rwkv7_base(params) {
        dade_tensor * first_layer_value = nullptr;
        build_rwkv_rms_stack([&](llm_graph_input_rs * inp, dade_tensor * att, dade_tensor * x_prev, int il) {
            return build_rwkv7_time_mix(inp, att, x_prev, first_layer_value, ubatch, il);
        });
    }
};

}  // namespace

void rodiv_model_arwkv7::load_arch_hparams(rodiv_model_loader & ml) { rodiv_load_rwkv7_keys(ml, *this, "arwkv7", 1); }

void rodiv_model_arwkv7::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const int64_t E = hparams.n_embd;
    const int64_t V = vocab.n_tokens();
    const int64_t F = hparams.n_ff(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { E, V }, 0);

    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { E }, 0);
        rodiv_create_rwkv7_time_mix(*this, il, true);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { E }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { E, F }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { E, F }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { F, E }, 0);
    }
}

llm_graph_context * rodiv_model_arwkv7::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<arwkv7_graph>(params).release();
}
