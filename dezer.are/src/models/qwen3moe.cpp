// Qwen3-MoE: the Qwen3 decoder over every layer with routed experts in
// place of the dense block (soft-max router, the chosen weights normalised
// to sum 1, each expert's scale tensors applied). The tensors of the other
// Qwen3 variants are created here too.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>
#include <stdexcept>

// Creates the tensors of a Qwen3 variant, either with a dense feed-forward block or with routed
// experts, and builds the expert variant's graph. Loading runs from hyperparameters to
// rodiv_qwen3_variant_tensors, which writes straight into the model it is given; the graph then
// reads those layer fields. The vl flag decides three things together: how the output head is
// sized, whether a classifier tensor is requested, and which feed-forward block each layer gets.
// Layers are created from 0 up to n_layer(), with no stage range applied.
void rodiv_qwen3_variant_tensors(rodiv_model_base & m, rodiv_qwen3_variant v) {
    const bool    vl      = v == rodiv_qwen3_variant::vl;
    const auto &  hp      = m.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    // Taken from the value width and passed for both keys and values below.
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);
    const int64_t head_k  = hp.n_embd_head_k;
    const int64_t q_width = head_k * hp.n_head(0);
    const int64_t n_ff    = hp.n_ff(0);
    const int     opt     = m.TENSOR_NOT_REQUIRED;
    // the experts' width, refused before it divides by the experts used
    const int64_t n_ff_exp = vl ? 0 : rodiv_qwen_expert_width(hp, "QWEN3MOE");

    // Rows of the output matrix. It stays at the vocabulary size unless the vl branch finds
    // another size.
    int64_t head = n_vocab;
    if (vl) {
        // the head's size as the file declares it, before anything is created
        if (const auto * meta = m.ml->get_tensor_meta(m.tn(LLM_TENSOR_OUTPUT, "weight").str().c_str())) {
            // The second dimension is the number of rows; a tensor with a single dimension counts
            // as one row.
            head = dade_n_dims(meta) >= 2 ? meta->ne[1] : 1;
        } else if (m.arch == LLM_ARCH_QWEN3TTS) {
            // Reached when the file declares no output tensor, and for this architecture alone;
            // the others keep the vocabulary size.
            head = 3072;
        }
        // A head may be smaller than the vocabulary but not larger: with 1000 tokens, 1 to 1000
        // rows pass and 0 or 1001 are refused. The check runs before any tensor is created.
        if (head < 1 || head > n_vocab) {
            throw std::runtime_error(format("tensor 'output.weight' has invalid head size %lld (vocab size %lld)",
                                            (long long) head, (long long) n_vocab));
        }
    }

    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, head }, opt);
    if (!m.output) {
        // With no separate head, the token table is used a second time, at its own full size of
        // n_vocab rows.
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
    if (vl) {
        m.create_tensor(m.tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, int64_t(hp.n_cls_out) }, opt);
    }

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = m.layers[size_t(il)];
        l.attn_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        m.create_tensor_qkv(l, il, n_embd, q_width, n_gqa, n_gqa, 0);
        l.wo          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { q_width, n_embd }, 0);
        // The norms span one head, so all heads of the layer share them.
        l.attn_k_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head_k }, 0);
        l.attn_q_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head_k }, 0);
        l.ffn_norm    = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // A dense layer is complete after these three tensors; the continue keeps it from
        // requesting expert tensors, whose width n_ff_exp is 0 in this case.
        if (vl) {
            l.ffn_gate = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_up   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
            continue;
        }
        const int64_t n_expert = hp.n_expert;
        l.ffn_gate_inp  = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        // All experts of a layer are stacked along the last dimension, so one tensor per role
        // serves them all. Gate and up map n_embd to n_ff_exp, down maps back.
        l.ffn_gate_exps = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
        l.ffn_down_exps = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, 0);
        l.ffn_up_exps   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, 0);
    }
}

void rodiv_model_qwen3moe::load_arch_hparams(rodiv_model_loader & ml) {
    // An optional key: a file without it still loads, and the width used for the tensors comes
    // from rodiv_qwen_expert_width.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_qwen_type(arch, hparams.n_layer(), hparams.n_embd, hparams.n_head(0));
}

void rodiv_model_qwen3moe::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // Comes before any tensor is created, because the shared function below always walks all
    // decoder layers.
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    rodiv_qwen3_variant_tensors(*this, rodiv_qwen3_variant::moe);
}

struct rodiv_model_qwen3moe::graph : rodiv_qwen_graph {
    // The whole graph is built during construction. build_decoder supplies the layers around the
    // feed-forward block and calls the lambda for that block, handing it the rows, the layer and
    // its index.
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.qk_norm   = true;
        o.layer_inp = true;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) {
            // The number of experts used is looked up per layer, while the number of experts is
            // the same for the whole model.
            dade_tensor * cur = build_moe_ffn(x, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                              nullptr, n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                              true, hparams.expert_weights_scale,
                                              RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il, l.ffn_up_exps_s,
                                              l.ffn_gate_exps_s, l.ffn_down_exps_s);
            cb(cur, "ffn_moe_out", il);
            return cur;
        });
    }
};

// Ownership of the finished graph passes to the caller through release().
llm_graph_context * rodiv_model_qwen3moe::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
