// The EXAONE family. exaone is the plain pre-norm decoder over one cache.
// exaone4 is post-normed: no norm before attention or the feed-forward
// block, per-head Q/K norms, and RMS norms on both outputs before their
// residual adds; only its 64-layer form has window layers (three of every
// four, the only ones rotated) over the cache pair. exaone-moe is pre-
// normed with per-head Q/K norms, the same 3:1 window pattern rotating
// only window layers, dense lead layers and routed experts plus an
// always-on shared expert. The window layers of both rotate at the
// context's base; NextN layers in their files are registered unused.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_exaone : rodiv_model_base {
    explicit rodiv_model_exaone(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_exaone4 : rodiv_model_base {
    explicit rodiv_model_exaone4(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: the window/full cache pair of the 64-layer form
    template <bool iswa> struct graph;
};

struct rodiv_model_exaone_moe : rodiv_model_base {
    explicit rodiv_model_exaone_moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels of the three by their layer count ("?B" for others).
llm_type rodiv_model_exaone_type(llm_arch arch, uint32_t n_layer);

// The token table, the final norm and the head (the token table again
// when the file has none).
void rodiv_exaone_head(rodiv_model_base & m);

// The context's rotation base and scale on every layer, window layers too.
rodiv_rope_params rodiv_rope_at_context_base(const rodiv_model & m, const rodiv_cparams & cparams, int il);
