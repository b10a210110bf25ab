// Nemotron: the standard decoder layer with LayerNorms, rotary attention
// scaled by 1/sqrt(head size) and a squared-ReLU feed-forward block, built
// by the plain decoders' layer-norm graph.
#include "models/nemotron.h"
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Loads the epsilon and the size label, then creates the token table, the final norm, the head and
// the tensors of each layer. Shapes are computed from hparams, so these must be filled before
// tensors are created. No graph code of its own follows: graph building checks the head sizes and
// hands over to a shared builder, which is told to rotate and which activation to use.
void rodiv_model_nemotron::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // Just the 32-layer model gets a label; with any other layer count the type is set to 0.
    type = hparams.n_layer() == 32 ? llm_type_by_name("4B") : 0;
}

void rodiv_model_nemotron::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The output projection below is sized as heads times the key head size, yet what it
    // multiplies are rows of values, so both head sizes must agree.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hparams.n_embd_head_k;
    const int     opt     = TENSOR_NOT_REQUIRED;
    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l    = layers[size_t(il)];
        const int64_t n_ff = hparams.n_ff(uint32_t(il));
        const int64_t h    = hparams.n_head(uint32_t(il));
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        // K and V widths are read from layer 0 for every layer, while the head count and n_ff are
        // read per layer, so the KV width must be uniform across layers. With 24 heads of 128, Q
        // is 3072 wide.
        create_tensor_qkv(l, il, n_embd, h * hd, hparams.n_embd_v_gqa(0), hparams.n_embd_v_gqa(0), 0);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { h * hd, n_embd }, 0);
        // The projection biases may be absent from the file, unlike the norm biases, which are
        // required.
        l.bo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, opt);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, opt);
        l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, opt);
    }
}

llm_graph_context * rodiv_model_nemotron::build_arch_graph(const llm_graph_params & params) const {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    // BLOOM's layer-norm graph, rotated, with a squared-ReLU block
    return rodiv_new_layer_norm_graph(params, true, LLM_FFN_RELU_SQR);
}
