// The architecture classes built into this library, by architecture.
#include "models/rodiv.h"

rodiv_model * rodiv_model_new_builtin(llm_arch arch, const rodiv_model_params & params) {
    switch (arch) {
        case LLM_ARCH_RODIV:       return new rodiv_model_rodiv(params);
        case LLM_ARCH_RODIV_EMBED: return new rodiv_model_rodiv_embed(params);
        default:                   return nullptr;
    }
}
