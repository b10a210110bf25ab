// Jina BERT v2 and v3: their keys and tensors; both run the BERT graph,
// built in bert.cpp (models/bert.h). v2 fixes its ALiBi maximum at 8
// whatever the file holds, and its up projection's width picks the
// feed-forward form, so that width is checked before any tensor is used.
#include "models/bert.h"

#include "rodiv-impl.h"

#include <stdexcept>

namespace {

// the ALiBi maximum the v2 encoders were trained with; the file has no say
constexpr float k_jina_v2_max_alibi_bias = 8.0f;

}  // namespace

llm_type rodiv_model_jina_bert_type(llm_arch arch, uint32_t n_layer) {
    if (arch == LLM_ARCH_JINA_BERT_V2) {
        return llm_type_by_name(n_layer == 4 ? "33M" : n_layer == 12 ? "137M" : "?B");
    }
    return llm_type_by_name(n_layer == 24 ? "558M" : "?B");
}

void rodiv_model_jina_bert_v2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    hparams.f_max_alibi_bias = k_jina_v2_max_alibi_bias;
    type                     = rodiv_model_jina_bert_type(arch, hparams.n_layer());
}

void rodiv_model_jina_bert_v2::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_embd_k = hp.n_embd_v_gqa(0);  // the keys' width (key and value heads are one size)

    // The graph reads the fused GEGLU from an up projection twice n_ff wide
    // and plain GELU from one n_ff wide; any other width would reach the
    // down projection with the wrong row length, and beside a gate (whose
    // n_ff rows multiply the up rows) only n_ff serves.
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        const std::string   name  = tn(LLM_TENSOR_FFN_UP, "weight", il).str();
        const dade_tensor * meta  = ml.get_tensor_meta(name.c_str());
        const bool          gated = ml.get_tensor_meta(tn(LLM_TENSOR_FFN_GATE, "weight", il).str().c_str()) != nullptr;
        if (meta && meta->ne[1] != n_ff && meta->ne[1] != 2 * n_ff) {
            throw std::runtime_error(format("%s: %s is %lld wide: it must be n_ff (%lld) or twice n_ff",
                                            arch_name().c_str(), name.c_str(), (long long) meta->ne[1],
                                            (long long) n_ff));
        }
        if (meta && gated && meta->ne[1] != n_ff) {
            throw std::runtime_error(format("%s: %s is %lld wide: beside ffn_gate it must be n_ff (%lld)",
                                            arch_name().c_str(), name.c_str(), (long long) meta->ne[1],
                                            (long long) n_ff));
        }
    }

    rodiv_bert_embedding_tensors(*this, true);
    cls   = create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, 1 }, TENSOR_NOT_REQUIRED);
    cls_b = create_tensor(tn(LLM_TENSOR_CLS, "bias"), { 1 }, TENSOR_NOT_REQUIRED);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        rodiv_bert_layer_tensors(*this, il, 0);
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);
        // (as wide as the keys: n_embd in every published file, which has
        // as many key heads as query heads; a file with fewer is refused by
        // the shape check instead of reaching the graph)
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { n_embd_k }, TENSOR_NOT_REQUIRED);
        l.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", il), { n_embd_k }, TENSOR_NOT_REQUIRED);
        l.attn_norm_2   = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.attn_norm_2_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "bias", il), { n_embd }, TENSOR_NOT_REQUIRED);

        const dade_tensor * up   = ml.get_tensor_meta(tn(LLM_TENSOR_FFN_UP, "weight", il).str().c_str());
        const int64_t       n_up = up ? up->ne[1] : n_ff;
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, TENSOR_NOT_REQUIRED);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_up }, 0);
        l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_up }, TENSOR_NOT_REQUIRED);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, 0);
    }
}

void rodiv_model_jina_bert_v3::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = rodiv_model_jina_bert_type(arch, hparams.n_layer());
}

void rodiv_model_jina_bert_v3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    rodiv_bert_embedding_tensors(*this, false);
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_bert_layer_tensors(*this, il, TENSOR_NOT_REQUIRED);
        rodiv_bert_gelu_tensors(*this, il);
    }
}
