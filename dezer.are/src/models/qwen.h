// The Qwen decoders: the dense Qwen, Qwen2, Qwen2-VL and Qwen3, the expert
// forms Qwen2-MoE and Qwen3-MoE, and the vision-language Qwen3-VL (with the
// speech model sharing its class) and Qwen3-VL-MoE.
//
// Qwen2 and Qwen3 are staged: a model holds one contiguous range of the
// file's layers, the token table only on a first stage and the head only on
// a last one, and a stage that is not last hands its hidden rows on. Every
// other class here runs every layer in one stage, so a stage over part of
// the layers, or one that is not first, is refused at load (the whole range
// without the head ends at the final norm).
#pragma once

#include "rodiv-model.h"

struct rodiv_model_qwen : rodiv_model_base {
    explicit rodiv_model_qwen(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_qwen2 : rodiv_model_base {
    explicit rodiv_model_qwen2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_qwen2vl : rodiv_model_base {
    explicit rodiv_model_qwen2vl(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_qwen3 : rodiv_model_base {
    explicit rodiv_model_qwen3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_qwen2moe : rodiv_model_base {
    explicit rodiv_model_qwen2moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_qwen3moe : rodiv_model_base {
    explicit rodiv_model_qwen3moe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// Also the class of the speech model "qwen3tts", whose head defaults to
// 3072 entries when the file has no separate one.
struct rodiv_model_qwen3vl : rodiv_model_base {
    explicit rodiv_model_qwen3vl(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_qwen3vlmoe : rodiv_model_base {
    explicit rodiv_model_qwen3vlmoe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The size labels by layer count (and width or head count where a count is
// shared), 0 ("?B") for any other.
llm_type rodiv_qwen_type(llm_arch arch, uint32_t n_layer, uint32_t n_embd, uint32_t n_head);

// The width of the routed experts: the file's expert width of layer 0 when
// set, else the dense width shared among the experts a token uses. Refuses,
// naming the architecture as the messages have it (QWEN2MOE, QWEN3MOE), a
// file without experts or with none used in layer 0, before any division.
int64_t rodiv_qwen_expert_width(const rodiv_hparams & hp, const char * arch_tag);

// The dense layout of Qwen2 (and Qwen2-VL) or Qwen3 over layers
// [start, end): the token table when first (optional, for a tied head, when
// only last), the head when last, then the layers' tensors.
enum class rodiv_qwen_tensor_set { qwen2, qwen3 };
void rodiv_qwen_dense_tensors(rodiv_model_base & m, rodiv_qwen_tensor_set set, int start, int end, bool first,
                              bool last);

// The Qwen3 layers of the whole-model variants: Q/K norms, then routed
// experts (Qwen3-MoE, Qwen3-VL-MoE) or the dense block (Qwen3-VL); the head
// of Qwen3-VL may be narrower than the vocabulary.
enum class rodiv_qwen3_variant { moe, vl };
void rodiv_qwen3_variant_tensors(rodiv_model_base & m, rodiv_qwen3_variant v);
