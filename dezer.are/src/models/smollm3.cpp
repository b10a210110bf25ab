// SmolLM3: the Qwen pattern's whole-model graph over RMS norms and a SwiGLU
// block, adjacent pairs turned on every layer but 3, 7, 11, ... (those
// layers' rotation covers no dimension, so the rope builder passes them
// through); the head is "output", else the token table.
#include "models/smollm3.h"
#include "models/plain-decoders.h"
#include "models/qwen-graph.h"

#include <memory>

// Builds a decoder in three steps that must run in order: the hyperparameters and the per-layer
// rotation flags are read first, the weight shapes are computed from them, and the graph then
// reads both. The layer loop is not here: the nested graph hands its options and a feed-forward
// callback to build_decoder of rodiv_qwen_graph, from inside its constructor. The size label knows
// one layer count, 36.
llm_type rodiv_model_smollm3_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 36 ? "3B" : "?B"); }

void rodiv_model_smollm3::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    hp.n_no_rope_layer_step = 4;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // Counting from il + 1 leaves out the last layer of each group of four: il = 3 gives 4 % 4
        // == 0, so false, while il = 0, 1 and 2 give true.
        hp.rope_layers[il] = (il + 1) % hp.n_no_rope_layer_step != 0;
    }
    type = rodiv_model_smollm3_type(hp.n_layer());
}

void rodiv_model_smollm3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;

    rodiv_plain_head(*this, true);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l    = layers[il];
        // Q's width comes from head size times head count and may differ from n_embd; wo maps it
        // back to n_embd so that the residual sum fits.
        const int64_t n_q  = int64_t(hp.n_embd_head_k) * hp.n_head(il);
        const int64_t n_ff = hp.n_ff(il);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, int(il), n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

struct rodiv_model_smollm3::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.attn_out_name = "attn_out";
        o.ffn_sum_named = true;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) {
            // the biases' slots: this architecture loads none
            dade_tensor * cur = build_ffn(x, l.ffn_up, l.ffn_up_b, nullptr, l.ffn_gate, l.ffn_gate_b, nullptr,
                                          l.ffn_down, l.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            return cur;
        });
    }
};

llm_graph_context * rodiv_model_smollm3::build_arch_graph(const llm_graph_params & params) const {
    // The constructor has already built the graph, and release() passes its ownership to the
    // caller.
    return std::make_unique<graph>(params).release();
}
