// Vudo, the clef decision model: a Qwen3.5 stack of gated delta-net and
// gated attention layers read without any sequence memory (each micro-batch
// from a zero state, attention within the micro-batch under a causal mask of
// its own), then a head that pools the hidden rows over the question and
// option spans the batch's decision orders mark and returns one score per
// option, as an embedding output one value wide.
#pragma once

#include "models/qwen35.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph.h"

#include <cstdint>
#include <vector>

struct rodiv_ubatch;

// The question and option spans of a micro-batch's decision orders. An
// absent or malformed annotation gives one empty question and one empty
// option (both {0, 0, 0}) and valid false.
struct vudo_spans {
    struct question {
        int32_t kind  = 0;  // 0, 1 or 2
        int32_t begin = 0;
        int32_t end   = 0;
    };
    struct option {
        int32_t question = 0;  // index into questions
        int32_t begin    = 0;
        int32_t end      = 0;
    };
    std::vector<question> questions;
    std::vector<option>   options;
    bool                  valid = false;
    // the first token that made the layout invalid (-1: none, or the
    // micro-batch as a whole: no orders, embedding rows, several sequences)
    int32_t               first_invalid = -1;
};

vudo_spans vudo_get_spans(const rodiv_ubatch & ubatch);

// The causal mask of a micro-batch without memory: token i sees token j
// when j <= i and both belong to one sequence (their first ids agree);
// columns past the tokens (the width is padded to a multiple of 256) are
// -inf.
struct llm_graph_input_attn_vudo : llm_graph_input_attn_no_cache {
    using llm_graph_input_attn_no_cache::llm_graph_input_attn_no_cache;
    void set_input(const rodiv_ubatch * ubatch) override;
};

// Derives from the Qwen3.5 class for its keys and tensors, which it reads
// whole (with the refusals of the forms its graph cannot run), then the head.
struct rodiv_model_vudo : rodiv_model_qwen35 {
    explicit rodiv_model_vudo(const rodiv_model_params & params) : rodiv_model_qwen35(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    uint32_t            graph_nodes_per_tensor() const override { return 32; }

    struct norm {
        dade_tensor * weight = nullptr;
        dade_tensor * bias   = nullptr;
    };
    struct attn {
        dade_tensor *wq = nullptr, *bq = nullptr, *wk = nullptr, *bk = nullptr;
        dade_tensor *wv = nullptr, *bv = nullptr, *wo = nullptr, *bo = nullptr;
    };
    // A routing block fills cross_attn_norm_kv, a field block attn_norm and
    // attn.
    struct head_layer {
        norm          attn_norm;
        rodiv_model_vudo::attn attn;
        norm          cross_attn_norm;
        norm          cross_attn_norm_kv;
        rodiv_model_vudo::attn cross_attn;
        norm          ffn_norm;
        dade_tensor * ffn_up     = nullptr;
        dade_tensor * ffn_up_b   = nullptr;
        dade_tensor * ffn_down   = nullptr;
        dade_tensor * ffn_down_b = nullptr;
    };

    // The span layout's graph input: the pooling matrices, index lists,
    // option mask and the invalid bias (NaN for a malformed annotation).
    struct input_decision : llm_graph_input_i {
        explicit input_decision(const rodiv_ubatch & ubatch);
        void set_input(const rodiv_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        dade_tensor * tokens          = nullptr;
        dade_tensor * question_pool   = nullptr;
        dade_tensor * option_pool     = nullptr;
        dade_tensor * question_kind   = nullptr;
        dade_tensor * option_question = nullptr;
        dade_tensor * option_mask     = nullptr;
        dade_tensor * invalid_bias    = nullptr;
        uint64_t      n_tokens        = 0;
        uint64_t      n_questions     = 0;
        uint64_t      n_options       = 0;
    };

    uint32_t decision_routing_block_count = 0;
    uint32_t decision_block_count         = 0;
    uint32_t decision_head_count          = 0;

    std::vector<head_layer> head_layers;  // routing blocks first

    norm          hidden_norm, option_summary_norm, field_norm, option_norm;
    dade_tensor * proj_memory          = nullptr;
    dade_tensor * proj_question        = nullptr;
    dade_tensor * proj_option_question = nullptr;
    dade_tensor * proj_global          = nullptr;
    dade_tensor * proj_option_context  = nullptr;
    dade_tensor * proj_option_lexical  = nullptr;
    dade_tensor * scales               = nullptr;
    norm          scorer, scorer_out;  // weight and bias of each
};
