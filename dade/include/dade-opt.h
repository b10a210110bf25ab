// Training loop over compute graphs: datasets split into shards, results of
// evaluations, and the optimisation context that adds a loss to a model's
// forward graph, differentiates it, appends one AdamW or SGD step per
// trainable parameter and evaluates the graphs through the scheduler.
//
// One physical batch is one evaluation: dade_opt_alloc, then fill the
// inputs (and labels), then dade_opt_eval. With an accumulation period p the
// gradients of p physical batches add up in static accumulators before the
// p-th evaluation updates the parameters, so that p physical batches make
// one logical batch. Graphs are static (built once from the caller's inputs
// and outputs in a compute context) or dynamic (a new forward graph handed
// over with dade_opt_prepare_alloc before every allocation).
#pragma once

#include "dade.h"
#include "dade-autodiff.h"
#include "dade-backend.h"
#include "dade-backend-sched.h"

typedef struct dade_opt_dataset * dade_opt_dataset_t;
typedef struct dade_opt_context * dade_opt_context_t;
typedef struct dade_opt_result *  dade_opt_result_t;

enum dade_opt_loss_type {
    DADE_OPT_LOSS_TYPE_MEAN               = 0,
    DADE_OPT_LOSS_TYPE_SUM                = 1,
    DADE_OPT_LOSS_TYPE_CROSS_ENTROPY      = 2,
    DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR = 3,
};

// How far the graphs of a context go.
enum dade_opt_build_type {
    DADE_OPT_BUILD_TYPE_FORWARD = 10,
    DADE_OPT_BUILD_TYPE_GRAD    = 20,
    DADE_OPT_BUILD_TYPE_OPT     = 30,
};

enum dade_opt_optimizer_type {
    DADE_OPT_OPTIMIZER_TYPE_ADAMW = 0,
    DADE_OPT_OPTIMIZER_TYPE_SGD   = 1,
};

// "adamw", "sgd", or "undefined".
DADE_API const char * dade_opt_optimizer_name(enum dade_opt_optimizer_type type);

// ---------------------------------------------------------------------------
// Datasets
// ---------------------------------------------------------------------------

// Data points {ne_datapoint, ndata} and, when ne_label > 0, labels
// {ne_label, ndata}, zeroed, in host memory; batches are made of whole shards
// of ndata_shard points whose order dade_opt_dataset_shuffle changes.
DADE_API dade_opt_dataset_t dade_opt_dataset_init(enum dade_type type_data, enum dade_type type_label,
                                                  int64_t ne_datapoint, int64_t ne_label, int64_t ndata,
                                                  int64_t ndata_shard);
DADE_API void dade_opt_dataset_free(dade_opt_dataset_t dataset);

DADE_API int64_t              dade_opt_dataset_ndata(dade_opt_dataset_t dataset);
DADE_API struct dade_tensor * dade_opt_dataset_data(dade_opt_dataset_t dataset);
DADE_API struct dade_tensor * dade_opt_dataset_labels(dade_opt_dataset_t dataset); // null without labels

// Shuffles all shards (idata < 0) or those of the first idata data points
// with the context's generator.
DADE_API void dade_opt_dataset_shuffle(dade_opt_context_t opt_ctx, dade_opt_dataset_t dataset, int64_t idata);

// Copies batch ibatch (as many shards as data_batch holds) into the tensors.
DADE_API void dade_opt_dataset_get_batch(dade_opt_dataset_t dataset, struct dade_tensor * data_batch,
                                         struct dade_tensor * labels_batch, int64_t ibatch);
DADE_API void dade_opt_dataset_get_batch_host(dade_opt_dataset_t dataset, void * data_batch, size_t nb_data_batch,
                                              void * labels_batch, int64_t ibatch);

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

DADE_API dade_opt_result_t dade_opt_result_init(void);
DADE_API void              dade_opt_result_free(dade_opt_result_t result);
DADE_API void              dade_opt_result_reset(dade_opt_result_t result);

DADE_API void dade_opt_result_ndata(dade_opt_result_t result, int64_t * ndata);
// unc may be null; it is NaN with fewer than two losses
DADE_API void dade_opt_result_loss(dade_opt_result_t result, double * loss, double * unc);
// pred receives every recorded prediction
DADE_API void dade_opt_result_pred(dade_opt_result_t result, int32_t * pred);
// NaN when a batch without a correct count was recorded
DADE_API void dade_opt_result_accuracy(dade_opt_result_t result, double * accuracy, double * unc);

// ---------------------------------------------------------------------------
// Optimisation context
// ---------------------------------------------------------------------------

struct dade_opt_optimizer_params {
    struct {
        float alpha; // learning rate
        float beta1; // first-moment decay
        float beta2; // second-moment decay
        float eps;   // added to the root of the second moment
        float wd;    // weight decay, a fraction of alpha
    } adamw;
    struct {
        float alpha;
        float wd;
    } sgd;
};

// Asked once per optimiser step with its user pointer.
typedef struct dade_opt_optimizer_params (*dade_opt_get_optimizer_params)(void * userdata);

// AdamW 0.001, 0.9, 0.999, 1e-8, 0; SGD 0.001, 0 (the argument is ignored).
DADE_API struct dade_opt_optimizer_params dade_opt_get_default_optimizer_params(void * userdata);
// The record that userdata points to.
DADE_API struct dade_opt_optimizer_params dade_opt_get_constant_optimizer_params(void * userdata);

struct dade_opt_params {
    dade_backend_sched_t backend_sched;

    struct dade_context * ctx_compute; // null: dynamic graphs
    struct dade_tensor *  inputs;
    struct dade_tensor *  outputs;

    enum dade_opt_loss_type  loss_type;
    enum dade_opt_build_type build_type;

    int32_t opt_period; // physical batches per optimiser step

    dade_opt_get_optimizer_params get_opt_pars;
    void *                        get_opt_pars_ud;

    enum dade_opt_optimizer_type optimizer;
};

DADE_API struct dade_opt_params dade_opt_default_params(dade_backend_sched_t backend_sched,
                                                        enum dade_opt_loss_type loss_type);

DADE_API dade_opt_context_t dade_opt_init(struct dade_opt_params params);
DADE_API void               dade_opt_free(dade_opt_context_t opt_ctx);

// optimizer: zero the moments too and restart the step count; otherwise
// only the gradient accumulators.
DADE_API void dade_opt_reset(dade_opt_context_t opt_ctx, bool optimizer);

DADE_API bool                         dade_opt_static_graphs(dade_opt_context_t opt_ctx);
DADE_API struct dade_tensor *         dade_opt_inputs(dade_opt_context_t opt_ctx);
DADE_API struct dade_tensor *         dade_opt_outputs(dade_opt_context_t opt_ctx);
DADE_API struct dade_tensor *         dade_opt_labels(dade_opt_context_t opt_ctx);
DADE_API struct dade_tensor *         dade_opt_loss(dade_opt_context_t opt_ctx);
DADE_API struct dade_tensor *         dade_opt_pred(dade_opt_context_t opt_ctx);
DADE_API struct dade_tensor *         dade_opt_ncorrect(dade_opt_context_t opt_ctx);
DADE_API enum dade_opt_optimizer_type dade_opt_context_optimizer_type(dade_opt_context_t opt_ctx);

// The node's gradient accumulator in the optimiser graph.
DADE_API struct dade_tensor * dade_opt_grad_acc(dade_opt_context_t opt_ctx, struct dade_tensor * node);

// Dynamic graphs: the forward graph of the next allocation.
DADE_API void dade_opt_prepare_alloc(dade_opt_context_t opt_ctx, struct dade_context * ctx_compute,
                                     struct dade_cgraph * gf, struct dade_tensor * inputs,
                                     struct dade_tensor * outputs);

// Chooses the graph of the next evaluation (forward only without backward)
// and allocates it.
DADE_API void dade_opt_alloc(dade_opt_context_t opt_ctx, bool backward);
// Computes it and records into result (may be null).
DADE_API void dade_opt_eval(dade_opt_context_t opt_ctx, dade_opt_result_t result);

// Called after each batch; ibatch counts from 1.
typedef void (*dade_opt_epoch_callback)(bool train, dade_opt_context_t opt_ctx, dade_opt_dataset_t dataset,
                                        dade_opt_result_t result, int64_t ibatch, int64_t ibatch_max,
                                        int64_t t_start_us);

// One pass over the dataset: batches below idata_split train (all when
// negative), the rest validate. Static graphs only.
DADE_API void dade_opt_epoch(dade_opt_context_t opt_ctx, dade_opt_dataset_t dataset, dade_opt_result_t result_train,
                             dade_opt_result_t result_eval, int64_t idata_split,
                             dade_opt_epoch_callback callback_train, dade_opt_epoch_callback callback_eval);

// A progress line on standard error.
DADE_API void dade_opt_epoch_callback_progress_bar(bool train, dade_opt_context_t opt_ctx, dade_opt_dataset_t dataset,
                                                   dade_opt_result_t result, int64_t ibatch, int64_t ibatch_max,
                                                   int64_t t_start_us);

// A whole training: nepoch passes with logical batches of nbatch_logical
// points (physical batches: ne1 of inputs) and the fraction val_split of
// the data kept for validation. The parameter callback's user pointer
// points at the current epoch (int64_t, from 1).
DADE_API void dade_opt_fit(dade_backend_sched_t backend_sched, struct dade_context * ctx_compute,
                           struct dade_tensor * inputs, struct dade_tensor * outputs, dade_opt_dataset_t dataset,
                           enum dade_opt_loss_type loss_type, enum dade_opt_optimizer_type optimizer,
                           dade_opt_get_optimizer_params get_opt_pars, int64_t nepoch, int64_t nbatch_logical,
                           float val_split, bool silent);
