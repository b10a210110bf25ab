// The ROdIV class with the test hooks the model-loading tests need: it
// counts the post-load step, reads the KV source map and creates the
// per-layer embedding scale that the load reads at its end, so that those
// base behaviours can be reached through a real architecture. While its
// scope lives the factory creates it for "rodiv" files. Besides: the layers
// of a model of sliding-window and full layers for the memory tests.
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

// Gives m four layers of one key-value head of 2 keys and 2 values, layers 1
// and 3 seeing a standard window of n_swa positions.
inline void set_iswa_layers(rodiv_model_test_rodiv & m, uint32_t n_swa) {
    auto & hp        = m.hparams;
    hp.n_layer_all   = 4;
    hp.n_embd_head_k = hp.n_embd_head_k_swa = 2;
    hp.n_embd_head_v = hp.n_embd_head_v_swa = 2;
    for (uint32_t il = 0; il < 4; ++il) {
        hp.n_head_kv_arr[il] = 1;
        hp.swa_layers[il]    = il % 2;
    }
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    hp.n_swa    = n_swa;
    m.layers.resize(4);
}

// The DeepSeek V4 stub: arch (deepseek4 or deepseek41), four layers of one
// key head of 8 values (the indexer's keys 4 wide), compression ratios
// {0, 4, 128, 4} (deepseek41: {0, 2, 1, 2}), layers 0 and 2 on a window of
// n_swa positions; deepseek41 layers are their own KV source.
inline void set_dsv4_hparams(rodiv_model & m, llm_arch arch, uint32_t n_swa = 16) {
    const bool v41 = arch == LLM_ARCH_DEEPSEEK41;
    m.arch         = arch;
    auto & hp      = m.hparams;
    hp.n_layer_all = 4;
    hp.n_embd_head_k = hp.n_embd_head_k_swa = 8;
    hp.n_embd_head_v = hp.n_embd_head_v_swa = 8;
    hp.indexer_head_size                    = 4;
    const uint32_t ratios[4]                = { 0, v41 ? 2u : 4u, v41 ? 1u : 128u, v41 ? 2u : 4u };
    for (uint32_t il = 0; il < 4; ++il) {
        hp.n_head_kv_arr[il]        = 1;
        hp.swa_layers[il]           = il % 2 == 0;
        hp.dsv4_compress_ratios[il] = ratios[il];
        hp.dsv41_kv_src[il]         = il;
    }
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    hp.n_swa    = n_swa;
    m.layers.resize(4);
}

} // namespace rodiv_test
