// A test-only architecture class with the ROdIV layout: its hyper-parameter
// step and its stage-aware tensor step (head tensors only on the first and
// last stages, blocks only inside the stage's range, the token embedding as
// the output head when the file has none). It builds no graph. Installing
// it makes the factory create it for "rodiv" files.
#pragma once

#include "rodiv-model.h"

namespace rodiv_test {

struct rodiv_model_test_rodiv : rodiv_model_base {
    explicit rodiv_model_test_rodiv(const rodiv_model_params & p) : rodiv_model_base(p) {}

    void load_arch_hparams(rodiv_model_loader & ml) override;
    void load_arch_tensors(rodiv_model_loader & ml) override;

    int n_post_load = 0;
    void post_load_tensors() override { n_post_load++; }
};

// Installs the class for LLM_ARCH_RODIV in the factory.
void install_test_arch();

} // namespace rodiv_test
