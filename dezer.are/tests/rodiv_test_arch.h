// The ROdIV class with the test hooks the model-loading tests need: it
// counts the post-load step, reads the KV source map and creates the
// per-layer embedding scale that the load reads at its end, so that those
// base behaviours can be reached through a real architecture. While its
// scope lives the factory creates it for "rodiv" files.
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

// Installs a factory hook for its own lifetime and then puts back the hook
// it found: the hook is process-wide, and a test class left installed would
// be built for the "rodiv" files of every later test in the program.
class FactoryHookScope {
  public:
    explicit FactoryHookScope(rodiv_model_factory_fn fn) : prev_(rodiv_model_set_factory_hook(fn)) {}
    ~FactoryHookScope() { rodiv_model_set_factory_hook(prev_); }
    FactoryHookScope(const FactoryHookScope &)             = delete;
    FactoryHookScope & operator=(const FactoryHookScope &) = delete;

  private:
    rodiv_model_factory_fn prev_;
};

// Installs the class for LLM_ARCH_RODIV in the factory while the scope lives.
FactoryHookScope scope_test_arch();

} // namespace rodiv_test
