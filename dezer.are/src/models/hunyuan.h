// The Hunyuan dense, VL and MoE decoders: grouped-query attention whose
// queries and keys are RMS-normed per head after the rotation, then a
// SiLU-gated block (dense) or routed experts beside a shared expert (MoE).
// Because the key norm follows the rotation, hunyuan-dense and hunyuan-moe
// hand the cache's position shift the key-norm weight to take out and
// put back; hunyuan_vl's keys are shifted as stored. hunyuan_vl rotates by
// sections when its file gives them, otherwise as NeoX like the others.
#pragma once

#include "rodiv-model.h"

class llm_graph_input_attn_kv;
struct llm_graph_context;

struct rodiv_model_hunyuan_vl : rodiv_model_base {
    explicit rodiv_model_hunyuan_vl(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_hunyuan_dense : rodiv_model_hunyuan_vl {
    explicit rodiv_model_hunyuan_dense(const rodiv_model_params & params) : rodiv_model_hunyuan_vl(params) {}

    rodiv_rope_params get_rope_params(const rodiv_cparams & cparams, int il) const override;
};

struct rodiv_model_hunyuan_moe : rodiv_model_base {
    explicit rodiv_model_hunyuan_moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The frequency base times alpha^(d / (d - 2)) when "rope.scaling.alpha"
// is above 0, d the head width of layer 0.
void rodiv_hunyuan_alpha_base(rodiv_hparams & hp);

// One layer's norm, Q/K/V, output, per-head Q/K norms and feed-forward norm.
void rodiv_hunyuan_attn_tensors(rodiv_model_base & m, rodiv_layer & l, int il);

// One layer's attention with its rotation and the per-head norms after it,
// the attention output reduced to the output rows on the last layer.
dade_tensor * rodiv_hunyuan_attention(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                      dade_tensor * inp_pos, llm_graph_input_attn_kv * inp_attn, int il);
