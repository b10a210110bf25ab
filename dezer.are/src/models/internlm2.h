// InternLM2: the plain pre-norm decoder (RMS norms, adjacent-pair rotation,
// grouped-query attention over one cache, the SwiGLU block) with a head of
// its own; Q/K/V fused or separate. Its graph is EXAONE's, which builds the
// same layers; only the tensors and the size labels differ.
#pragma once

#include "models/exaone.h"

struct rodiv_model_internlm2 : rodiv_model_exaone {
    explicit rodiv_model_internlm2(const rodiv_model_params & params) : rodiv_model_exaone(params) {}

    void load_arch_hparams(rodiv_model_loader & ml) override;
    void load_arch_tensors(rodiv_model_loader & ml) override;
};
