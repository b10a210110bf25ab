// The DeepSeek-V2 family: a decoder with multi-head latent attention, dense
// leading layers, then routed and shared experts, and a NextN block that
// drafts the following token through its own graph.
//
// Keys and values share one compressed latent row per token (n_lora_kv
// values and an n_rot rotary part). With the latent head sizes in the file
// the graph absorbs the key expansion into the query and the cache holds
// the latent rows alone (a key-only cache); without them it expands per-head
// keys and values over a key/value cache. deepseek2-ocr runs the same graph
// with plain multi-head attention and no NextN block. Both run every layer
// of the file: a model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_deepseek2 : rodiv_model_base {
    explicit rodiv_model_deepseek2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

struct rodiv_model_deepseek2ocr : rodiv_model_base {
    explicit rodiv_model_deepseek2ocr(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// token_embd, output_norm and output (tied to token_embd when absent): the
// model tensors of the family, and of the other decoders that take them so.
void rodiv_deepseek2_model_tensors(rodiv_model_base & m);

// The attention scale of the family: with x = ln(1 / freq_scale),
// ((1 + 0.1 m x) a (1 + 0.1 x))^2 / sqrt(n_embd_head_k_mla), where a is the
// context's YaRN attention factor and m the file's log multiplier.
float rodiv_deepseek2_kq_scale(float freq_scale, float attn_factor, float yarn_log_mul, uint32_t n_embd_head_k_mla);
