// Records of the training loop, shared with its tests.
#pragma once

#include "dade-opt.h"

#include <random>
#include <vector>

// Holds the state that the training loop carries from call to call. A dataset keeps samples and
// labels in one buffer and hands them out by shard, in the order given by its permutation. A
// context keeps the graphs, the static tensors and the counters of the accumulation period. After
// an evaluation, loss, predictions and correct count are copied from the context's tensors into a
// result, which can therefore outlive the context.
struct dade_opt_dataset {
    struct dade_context * ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;

    struct dade_tensor * data   = nullptr;
    struct dade_tensor * labels = nullptr;

    int64_t ndata       = -1;
    int64_t ndata_shard = -1;
    size_t  nbs_data    = 0;
    size_t  nbs_labels  = 0;

    std::vector<int64_t> permutation;
};

struct dade_opt_result {
    int64_t              ndata = 0;
    std::vector<float>   loss;
    std::vector<int32_t> pred;
    // Becomes -1 once an evaluation without a count was added, and stays so until a reset.
    int64_t              ncorrect = 0;

    int64_t opt_period         = -1;
    bool    loss_per_datapoint = false;
};

struct dade_opt_context {
    dade_backend_sched_t  backend_sched        = nullptr;
    struct dade_cgraph *  allocated_graph      = nullptr;
    struct dade_cgraph *  allocated_graph_copy = nullptr;
    struct dade_context * ctx_static           = nullptr;
    struct dade_context * ctx_cpu              = nullptr;
    struct dade_context * ctx_compute          = nullptr;
    struct dade_context * ctx_copy             = nullptr;
    dade_backend_buffer_t buf_static           = nullptr;
    dade_backend_buffer_t buf_cpu              = nullptr;
    std::mt19937          rng;

    enum dade_opt_loss_type  loss_type;
    enum dade_opt_build_type build_type;
    // The furthest stage the first build prepares memory for; build_type may not exceed it.
    enum dade_opt_build_type build_type_alloc;

    struct dade_tensor * inputs  = nullptr;
    struct dade_tensor * outputs = nullptr;
    struct dade_tensor * labels  = nullptr;

    struct dade_tensor * loss     = nullptr;
    struct dade_tensor * pred     = nullptr;
    struct dade_tensor * ncorrect = nullptr;

    struct dade_cgraph * gf      = nullptr;
    struct dade_cgraph * gb_grad = nullptr;
    struct dade_cgraph * gb_opt  = nullptr;
    bool                 static_graphs = false;
    bool                 eval_ready    = false;
    // an optimiser step was taken and the accumulators still hold its sums
    bool                 grad_reset_pending = false;

    // These three lists are indexed by node position in gf, with null entries for nodes that need
    // no tensor.
    std::vector<struct dade_tensor *> grad_accs;
    std::vector<struct dade_tensor *> grad_m;
    std::vector<struct dade_tensor *> grad_v;

    int64_t iter       = 1;
    int32_t opt_period = 1;
    int32_t opt_i      = 0;
    bool    loss_per_datapoint = false;

    dade_opt_get_optimizer_params get_opt_pars    = nullptr;
    void *                        get_opt_pars_ud = nullptr;
    struct dade_tensor *          opt_step_params = nullptr;

    enum dade_opt_optimizer_type optimizer = DADE_OPT_OPTIMIZER_TYPE_ADAMW;
};
