// vllm-decision2: a Qwen3 decoder whose head scores options. A request lays
// out, in one sequence, a question span and option spans, each token tagged
// with a decision order (0 outside, 1-3 question, 4 option); the head reads
// the backbone's final row of the question span and of every option span
// and returns one score per option, as one-value embedding rows in option
// order, the other output rows 0. A malformed layout turns every value NaN;
// a batch without orders scores output row 0 against itself, validly.
#pragma once

#include "models/qwen.h"

#include "rodiv-graph.h"

#include <vector>

// The decision rows of a micro-batch: option rows and the question row, as
// output-row numbers, and whether the layout was valid (an invalid one is
// the option list [0] and question row 0).
struct rodiv_decision2_rows {
    std::vector<int32_t> options;
    int32_t              question = 0;
    bool                 valid    = false;
};
rodiv_decision2_rows rodiv_decision2_get_rows(const rodiv_ubatch & ubatch);

struct rodiv_model_vllm_decision2 : rodiv_model_qwen3 {
    explicit rodiv_model_vllm_decision2(const rodiv_model_params & params) : rodiv_model_qwen3(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    dade_tensor * option_norm = nullptr, * option_norm_b = nullptr;
    dade_tensor * query_norm = nullptr, * query_norm_b = nullptr;
    dade_tensor * key = nullptr, * query = nullptr;
    dade_tensor * option_mlp = nullptr, * option_mlp_b = nullptr, * query_mlp = nullptr;
    dade_tensor * scorer_out = nullptr;

    // The head's inputs: option rows, the question row and the validity
    // value added to every output (0, or NaN for a malformed layout). The
    // graph's shape depends on the option count alone.
    struct input_decision : llm_graph_input_i {
        explicit input_decision(uint32_t n_options) : n_options(n_options) {}
        void set_input(const rodiv_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        dade_tensor * option_idx   = nullptr;  // i32 [n_options]
        dade_tensor * question_idx = nullptr;  // i32 [1]
        dade_tensor * validity     = nullptr;  // f32 [1]
        uint32_t      n_options    = 0;
    };

    struct graph;
};
