// SmolLM3, Seed-OSS and PocketTTS: whole-model decoders of the Qwen
// pattern. SmolLM3 turns adjacent pairs on every layer but each fourth;
// Seed-OSS norms the feed-forward input with the post-attention norm and
// turns NEOX halves; PocketTTS is a small model of biased layer norms and a
// GELU block whose head is always the token table. Each runs as one whole
// stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_smollm3 : rodiv_model_base {
    explicit rodiv_model_smollm3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_seed_oss : rodiv_model_base {
    explicit rodiv_model_seed_oss(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_pockettts : rodiv_model_base {
    explicit rodiv_model_pockettts(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels by layer count ("?B" for counts without one).
llm_type rodiv_model_smollm3_type(uint32_t n_layer);
llm_type rodiv_model_seed_oss_type(uint32_t n_layer);
llm_type rodiv_model_pockettts_type(uint32_t n_layer);
