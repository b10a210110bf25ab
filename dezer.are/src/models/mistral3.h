// The Mistral 3 decoder and Mistral 4.
//
// Mistral 3 is the ROdIV layer over every layer of the file, with two
// optional additions: a per-token attention temperature on the queries,
// and on dense layers a scaling of the feed-forward input driven by a
// sinusoidal embedding of the file's fixed delay (the "ada" pair of the
// layer). Mistral 4 is the DeepSeek-V2 class as it stands. Both run every
// layer of the file: a model is one whole stage.
#pragma once

#include "models/deepseek2.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"

#include <cstdint>
#include <vector>

struct rodiv_model_mistral3 : rodiv_model_base {
    explicit rodiv_model_mistral3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // The conditioning row of the delay d: with h = n_embd / 2, element i is
    // cos(d f_i) and element h + i sin(d f_i) for f_i = 10000^(-i/h), an odd
    // width's last element 0. The same for every batch.
    struct input_t_cond : llm_graph_input_i {
        input_t_cond(uint32_t delay, int64_t n_embd);

        void set_input(const rodiv_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        std::vector<float> values;
        dade_tensor *      t_cond = nullptr;  // f32 [n_embd]
    };

    // the "ada" down and up matrices of each layer (null without them)
    struct ada_pair {
        dade_tensor * down = nullptr;
        dade_tensor * up   = nullptr;
    };
    std::vector<ada_pair> ada;
    uint32_t              delay = 0;

    void save_arch_kv(rodiv_model_saver & saver) const override;

    struct graph;
};

struct rodiv_model_mistral4 : rodiv_model_deepseek2 {
    explicit rodiv_model_mistral4(const rodiv_model_params & params) : rodiv_model_deepseek2(params) {}
};
