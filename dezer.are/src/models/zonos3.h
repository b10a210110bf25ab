// Zonos3: a hybrid decoder of gated delta-net layers and, every P-th layer
// (or where "attention.recurrent_layers" says), gated attention layers; a
// dense SwiGLU block on the leading layers and a latent mixture of experts
// on the rest. Its residual stream is a stack: every sublayer's output is
// pushed, and every sublayer and the head read a softmax-weighted mix of
// all entries so far, scored against a learned vector. The whole model
// runs in one stage.
#pragma once

#include "rodiv-model.h"

#include <vector>

struct rodiv_model_zonos3 : rodiv_model_base {
    // The routing score vectors, which the shared layer record has no place for.
    dade_tensor *              output_res_score = nullptr;
    std::vector<dade_tensor *> attn_res_score, ffn_res_score;

    explicit rodiv_model_zonos3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// The size label of a Zonos3 file by layer count.
llm_type rodiv_zonos3_type(uint32_t n_layer);
