// Command-R: hyper-parameters, the family's dense tensors and the parallel
// graph over one cache.
#include "models/cohere.h"

#include "models/cohere-graph.h"

#include <memory>

// The logit scale is optional, the norm epsilon is not. A depth of 40 gives the 35B label, any
// other depth gives type 0.
void rodiv_model_command_r::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = hparams.n_layer() == 40 ? llm_type_by_name("35B") : 0;
}

// Head counts and widths are read for layer 0 and applied to every layer, so the layers must be
// uniform.
void rodiv_cohere_tensors(rodiv_model_base & m, bool qk_norm) {
    const auto &  hp       = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t head     = hp.n_embd_head_k;
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = m.vocab.n_tokens();
    const int64_t n_embd_v = hp.n_embd_v_gqa(0);
    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // the head is the token table whatever the file holds
    m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED | m.TENSOR_SKIP);
    // Asks for the token table's name a second time, hence the duplicate flag; the result of the
    // call above is dropped, so m.output never refers to a separate head.
    m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = m.layers[size_t(il)];
        l.attn_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        if (qk_norm) {
            // One scale vector per head: with head size 128, 64 query heads and 8 key heads, the
            // shapes are {128, 64} and {128, 8}.
            l.attn_q_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head, hp.n_head(0) }, 0);
            l.attn_k_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head, hp.n_head_kv(0) }, 0);
        }
        // The key is given the value's width, which holds only because the caller first checks
        // that both head sizes agree.
        m.create_tensor_qkv(l, il, n_embd, n_embd, n_embd_v, n_embd_v, 0);
        l.wo       = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_gate = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

void rodiv_model_command_r::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    // The query and output projections are made n_embd wide, so the heads must fill it exactly, as
    // 64 heads of 128 fill 8192.
    RODIV_LOAD_CHECK(hparams.n_embd_head_k * hparams.n_head(0) == hparams.n_embd);
    // the largest models normalise Q and K per head
    rodiv_cohere_tensors(*this, hparams.n_layer() >= 64);
}

struct rodiv_model_command_r::graph : rodiv_cohere_graph {
    explicit graph(const llm_graph_params & params) : rodiv_cohere_graph(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        rodiv_cohere_graph_opts o;
        // The cache input is passed as a callable, leaving the shared builder to create it.
        build_parallel(o, [this] { return build_attn_inp_kv(); });
    }
};

llm_graph_context * rodiv_model_command_r::build_arch_graph(const llm_graph_params & params) const {
    // The constructor builds the whole graph; release then hands ownership to the caller.
    return std::make_unique<graph>(params).release();
}
