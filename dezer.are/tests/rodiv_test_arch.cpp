// The ROdIV class with the model-loading tests' hooks.
#include "rodiv_test_arch.h"

namespace rodiv_test {

// Both overrides run the ROdIV loader first and then read what the tests need on top, while make
// and scope_test_arch put the class into the factory.
void rodiv_model_test_rodiv::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_model_rodiv::load_arch_hparams(ml);
    ml.get_key_or_arr(LLM_KV_ATTENTION_KV_SOURCE_MAP, hparams.kv_source_arr, hparams.n_layer_all, false);
}

void rodiv_model_test_rodiv::load_arch_tensors(rodiv_model_loader & ml) {
    rodiv_model_rodiv::load_arch_tensors(ml);
    if (params.is_first_stage) {
        per_layer_tok_embd_scale =
            create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale"), { 1 }, TENSOR_NOT_REQUIRED);
    }
}

// Yields nullptr for other architectures.
static rodiv_model * make(llm_arch arch, const rodiv_model_params & params) {
    return arch == LLM_ARCH_RODIV ? new rodiv_model_test_rodiv(params) : nullptr;
}

// The caller must keep the returned scope: discarding it restores the previous hook at once.
FactoryHookScope scope_test_arch() { return FactoryHookScope(make); }

} // namespace rodiv_test
