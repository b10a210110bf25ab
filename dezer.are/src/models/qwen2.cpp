// Qwen2: the staged decoder of the ROdIV shape with Q/K/V biases, NEOX
// rotation and an optional bias on the head. The dense layout it shares
// with Qwen2-VL and Qwen3 is created here.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>

// Creates the dense tensors for one stage and builds the staged graph that runs them. The loader
// turns the stage's parameters into a layer range and passes it on with the first and last flags,
// which decide whether the token table and the head are created. The graph derives its range with
// the same helper from the context's parameters, so both must describe the same stage or the graph
// would reach for layers that were not loaded.
void rodiv_qwen_dense_tensors(rodiv_model_base & m, rodiv_qwen_tensor_set set, int start, int end, bool first,
                              bool last) {
    const bool    qwen3   = set == rodiv_qwen_tensor_set::qwen3;
    const auto &  hp      = m.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    // Taken from layer 0 and applied to every layer in the range, as are the head count and
    // feed-forward length below.
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);  // also the key width
    // Qwen3's heads need not add up to the embedding width: 16 heads of 128 give 2048 even when
    // n_embd is 1024. The output projection below maps that width back to n_embd for the residual
    // sum.
    const int64_t q_width = qwen3 ? int64_t(hp.n_embd_head_k) * hp.n_head(0) : n_embd;
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t head_k  = hp.n_embd_head_k;
    const int     opt     = m.TENSOR_NOT_REQUIRED;

    if (first) {
        m.tok_embd = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    }
    if (last) {
        if (!first) {
            m.tok_embd = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, opt);
        }
        m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, opt);
        // The graph adds this bias only when it exists and output_bias is set.
        if (!qwen3) {
            m.output_b = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "bias"), { n_vocab }, opt);
        }
        // Must follow the optional attempt above, because a null output is the sign that the file
        // has no separate head.
        if (!m.output) {
            // tied head: the token table read again as the output matrix
            m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
        }
        if (qwen3) {
            const int64_t n_out = hp.n_embd_out_v();
            m.dense_2_out_layers = m.create_tensor(m.tn(LLM_TENSOR_DENSE_2, "weight"), { n_embd, n_out }, opt);
            m.dense_2_out_layers_b = m.create_tensor(m.tn(LLM_TENSOR_DENSE_2, "bias"), { n_out }, opt);
            m.create_tensor(m.tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, int64_t(hp.n_cls_out) }, opt);
        }
    }

    // An empty range creates no layer tensors, which leaves a last stage with the head alone.
    for (int il = start; il < end; ++il) {
        rodiv_layer & l = m.layers[size_t(il)];
        l.attn_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        m.create_tensor_qkv(l, il, n_embd, q_width, n_gqa, n_gqa, 0);
        l.wo = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { q_width, n_embd }, 0);
        // One head wide rather than q_width, because the norms act on each head separately, before
        // rotation.
        if (qwen3) {
            l.attn_k_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head_k }, 0);
            l.attn_q_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head_k }, 0);
        }
        l.ffn_norm = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

void rodiv_model_qwen2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The label describes the whole file, not the stage: n_layer() is the full count that also
    // bounds the stage range below.
    type = rodiv_qwen_type(arch, hparams.n_layer(), hparams.n_embd, hparams.n_head(0));
}

void rodiv_model_qwen2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    RODIV_CHECK_HEAD_SIZES();
    const auto [start, end] = rodiv_stage_range(params.layer_start, params.layer_end, int(hparams.n_layer()));
    rodiv_qwen_dense_tensors(*this, rodiv_qwen_tensor_set::qwen2, start, end, params.is_first_stage,
                             params.is_last_stage);
}

struct rodiv_model_qwen2::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.staged             = true;
        // Positions, attention and output ids are built even when the range is empty. The layer
        // loop then never runs, so a last stage picks the wanted rows just before the final norm
        // instead of inside its last layer.
        o.inputs_every_stage = true;
        o.output_bias        = true;
        // Unlike Qwen, this block passes the layer's scale tensors on with the weights.
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) { return dense_ffn(x, l, il, true); });
    }
};

llm_graph_context * rodiv_model_qwen2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
