// Gemma: pre-norm attention and a GELU feed-forward block with a parallel
// gate over one KV cache; every input row, token or given, is scaled by
// sqrt(n_embd); the head is always the token table.
#include "models/gemma.h"

#include "models/gemma-graph.h"

#include <cmath>
#include <memory>

// Sets up a Gemma model in three steps and hands the layer work to code shared with the rest of
// the family. The hyperparameters come first, since the tensor shapes are computed from them; the
// tensors are then stored in the model's fields, and the graph is built over both. The tensor
// routine here also serves Gemma 2 and Gemma 3, so a change to it reaches those loaders too. The
// layer count picks only the size label: an unlisted count gets type 0 and loading goes on.
void rodiv_model_gemma::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    switch (hparams.n_layer()) {
        case 18: type = llm_type_by_name("2B"); break;
        case 28: type = llm_type_by_name("7B"); break;
        default: type = 0; break;
    }
}

// The head count, feed-forward width and K/V widths of layer 0 give the shapes for the whole
// stack, so a file whose layers differ in these sizes does not fit.
void rodiv_gemma_tensors(rodiv_model_base & m, rodiv_gemma_tensor_set set) {
    const bool    gemma3   = set == rodiv_gemma_tensor_set::gemma3;
    const bool    post     = set != rodiv_gemma_tensor_set::gemma;
    const auto &  hp       = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_head_k = hp.n_embd_head_k;
    // The joined width of the Q heads need not equal n_embd: 16 heads of 256 make 4096 even when
    // rows are 3072 wide, which is why wo maps n_embd_q back to n_embd.
    const int64_t n_embd_q = n_head_k * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = m.vocab.n_tokens();

    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    if (gemma3) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED);
        if (!m.output) {
            m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
        }
        m.dense_2_out_layers = m.create_tensor(m.tn(LLM_TENSOR_DENSE_2, "weight"),
                                               { n_embd, int64_t(hp.dense_2_feat_out) }, m.TENSOR_NOT_REQUIRED);
        m.dense_3_out_layers = m.create_tensor(m.tn(LLM_TENSOR_DENSE_3, "weight"),
                                               { int64_t(hp.dense_3_feat_in), n_embd }, m.TENSOR_NOT_REQUIRED);
    } else {
        // The result is dropped: the head becomes the token table on the next line even when the
        // file has a separate one.
        m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED | m.TENSOR_SKIP);
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = m.layers[size_t(il)];
        l.attn_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        m.create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, 0);
        if (post) {
            l.attn_post_norm = m.create_tensor(m.tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        }
        if (gemma3) {
            // The weight is one head long, not n_embd_q, so the same weights apply to each head of
            // the layer.
            l.attn_k_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { n_head_k }, 0);
            l.attn_q_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { n_head_k }, 0);
        }
        l.ffn_norm = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        if (post) {
            l.ffn_post_norm = m.create_tensor(m.tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
        }
    }
}

void rodiv_model_gemma::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // Runs before any tensor is created, so a partial stage is refused first.
    require_whole_stage();
    rodiv_gemma_tensors(*this, rodiv_gemma_tensor_set::gemma);
}

struct rodiv_model_gemma::graph : rodiv_gemma_graph {
    explicit graph(const llm_graph_params & params) : rodiv_gemma_graph(params) {
        rodiv_gemma_graph_opts o;
        o.n_embd_head      = hparams.n_embd_head_v;
        o.scale_given_rows = true;
        // With a head size of 256 this is 1/16 = 0.0625.
        o.q_scale          = 1.0f / sqrtf(float(o.n_embd_head));
        o.q_scaled_name    = "Qcur_scaled";
        // The false leaves out the final-logit softcap that Gemma 2 asks for with true.
        build_head(build_layers(o, [this] { return build_attn_inp_kv(); }), false);
    }
};

// release() gives up ownership, so the caller must delete the returned graph.
llm_graph_context * rodiv_model_gemma::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
