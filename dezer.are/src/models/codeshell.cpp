// CodeShell: a pre-norm decoder of biased layer norms, biased projections
// (fused or separate Q/K/V) and a biased GELU block without a gate. A file
// without "token_embd" reads its token rows from the head's "output". The
// graph is BLOOM's, with rotated heads.
#include "models/plain-decoders.h"

// Loads a CodeShell model and leaves its graph to the shared layer-norm builder. The
// hyper-parameters come first, since the tensor shapes are computed from them and the layer count
// picks the type name: 42 layers give "7B", other counts "?B". The tensor pass then fills the
// layer records, and build_arch_graph checks the head widths before it hands over.
llm_type rodiv_codeshell_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 42 ? "7B" : "?B"); }

void rodiv_model_codeshell::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_codeshell_type(hparams.n_layer());
}

void rodiv_model_codeshell::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // A null here means the file has no "token_embd", so the head's matrix is requested as a
    // duplicate. The same "output" tensor is still required below as the head, so both roles then
    // rest on one matrix in the file.
    if (!tok_embd) {
        tok_embd = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const auto    u     = uint32_t(il);
        const int64_t n_ff  = hp.n_ff(u);
        const int64_t n_gqa = hp.n_embd_v_gqa(u);
        l.attn_norm         = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm_b       = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", il), { n_embd }, 0);
        // Q is n_embd wide, while K and V both take the V width, which relies on equal K and V
        // heads. With 32 heads of 128 and 8 K/V heads, Q is 4096 wide and K and V 1024 each.
        create_tensor_qkv(l, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.bo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, 0);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm_b = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", il), { n_embd }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, 0);
    }
}

llm_graph_context * rodiv_model_codeshell::build_arch_graph(const llm_graph_params & params) const {
    const int64_t n_embd_head = hparams.n_embd_head_v;
    // K and V heads must be equally wide, and the rotation must cover the whole head: a 128-wide
    // head needs n_rot 128.
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
    RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
    return rodiv_new_layer_norm_graph(params, true, LLM_FFN_GELU);
}
