// The ROdIV class with the test hooks the model-loading tests need: it
// counts the post-load step, reads the KV source map and creates the
// per-layer embedding scale that the load reads at its end, so that those
// base behaviours can be reached through a real architecture. Installing it
// makes the factory create it for "rodiv" files.
#pragma once

#include "models/rodiv.h"

namespace rodiv_test {

struct rodiv_model_test_rodiv : rodiv_model_rodiv {
    explicit rodiv_model_test_rodiv(const rodiv_model_params & p) : rodiv_model_rodiv(p) {}

    void load_arch_hparams(rodiv_model_loader & ml) override;
    void load_arch_tensors(rodiv_model_loader & ml) override;

    int n_post_load = 0;
    void post_load_tensors() override { n_post_load++; }
};

// Installs the class for LLM_ARCH_RODIV in the factory.
void install_test_arch();

} // namespace rodiv_test
