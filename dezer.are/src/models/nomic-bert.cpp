// Nomic BERT and its MoE form: their keys and tensors; both run the BERT
// graph, built in bert.cpp (models/bert.h).
#include "models/bert.h"


// Creates the tensors for a dense encoder and for its mixture form, where some layers carry routed
// experts instead of a plain feed-forward block. The layer rule here decides which layers those
// are, and the tensor loader follows it, so a graph has to apply the same rule to find the tensors
// it expects.
bool rodiv_nomic_bert_moe_layer(uint32_t moe_every_n_layers, int il) {
    // With a step of 2, layers 1, 3 and 5 are routed; with 3, layers 1, 4 and 7. A step of 0 means
    // none and is tested first to avoid dividing by zero; a step of 1 also gives none, as the
    // remainder is then always 0.
    return moe_every_n_layers != 0 && uint32_t(il) % moe_every_n_layers == 1;
}

void rodiv_model_nomic_bert::load_arch_hparams(rodiv_model_loader & ml) {
    const bool moe = arch == LLM_ARCH_NOMIC_BERT_MOE;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    if (moe) {
        ml.get_key(LLM_KV_MOE_EVERY_N_LAYERS, hparams.moe_every_n_layers, false);
    }
    type = llm_type_by_name(hparams.n_layer() == 12 ? (moe ? "475M" : "137M") : "?B");
}

void rodiv_model_nomic_bert::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp       = hparams;
    const bool    moe      = arch == LLM_ARCH_NOMIC_BERT_MOE;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_expert = hp.n_expert;

    rodiv_bert_embedding_tensors(*this, false);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        rodiv_bert_layer_tensors(*this, il, TENSOR_NOT_REQUIRED);
        if (moe && rodiv_nomic_bert_moe_layer(hp.moe_every_n_layers, il)) {
            // The last dimension counts experts, each with its own up and down matrix and no gate.
            l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, n_expert }, 0);
            l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff, n_embd, n_expert }, 0);
            l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
        } else {
            rodiv_bert_gelu_tensors(*this, il);
            // The gate exists just in the dense form; the unrouted layers of the mixture form go
            // without it.
            if (!moe) {
                l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            }
        }
    }
}
