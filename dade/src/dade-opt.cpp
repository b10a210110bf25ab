// The training loop: datasets, results and the optimisation context.
//
// The context owns what must outlive one evaluation: the gradient
// accumulators, the AdamW moments and (with static graphs) the loss, labels
// and prediction tensors live in a static buffer on the scheduler's first
// backend; the optimiser's parameters in a small CPU buffer. Everything else
// (forward, backward and optimiser nodes) is built in the caller's compute
// context and placed by the scheduler for each evaluation. Accumulators are
// cleared at the start of every accumulation period; the moments only by an
// explicit reset.

#include "dade-opt.h"
#include "dade-opt-impl.h"
#include "dade-alloc.h"
#include "dade-impl.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <math.h>
#include <stdio.h>

#include <map>

// Trains and evaluates a model by running batches of a dataset through graphs that extend the
// caller's forward graph with a loss, gradients and optimiser steps. dade_opt_fit loops over
// dade_opt_epoch, which makes three calls per batch: dade_opt_alloc chooses and allocates a graph,
// dade_opt_dataset_get_batch fills inputs and labels, and dade_opt_eval computes and adds to a
// result. The flag eval_ready enforces that alloc and eval alternate. Static graphs are built once
// in dade_opt_init; a dynamic context needs dade_opt_prepare_alloc before each dade_opt_alloc,
// which then rebuilds them.
const char * dade_opt_optimizer_name(enum dade_opt_optimizer_type type) {
    switch (type) {
        case DADE_OPT_OPTIMIZER_TYPE_ADAMW: return "adamw";
        case DADE_OPT_OPTIMIZER_TYPE_SGD:   return "sgd";
        default:                            return "undefined";
    }
}

// A uniform draw from [0, n) without the bias of a plain modulo: 32-bit
// outputs at or above the largest multiple of n are drawn again.
static int64_t dade_opt_uniform(std::mt19937 & rng, int64_t n) {
    const uint64_t range = (uint64_t) n;
    // For n = 3 the remainder of 2^32 is 1, so the limit is 4294967295 and just that one output is
    // rejected. n must lie between 1 and 2^32: zero would divide by zero, and a larger n would
    // make the limit 0 and the loop endless.
    const uint64_t limit = (UINT64_C(1) << 32) - (UINT64_C(1) << 32) % range;
    uint64_t       x;
    do {
        x = rng();
    } while (x >= limit);
    return (int64_t) (x % range);
}

// ---------------------------------------------------------------------------
// Datasets
// ---------------------------------------------------------------------------

dade_opt_dataset_t dade_opt_dataset_init(enum dade_type type_data, enum dade_type type_label, int64_t ne_datapoint,
                                         int64_t ne_label, int64_t ndata, int64_t ndata_shard) {
    DADE_ASSERT(ne_datapoint > 0);
    DADE_ASSERT(ne_label >= 0);
    DADE_ASSERT(ndata > 0);
    DADE_ASSERT(ndata_shard > 0);

    // The caller owns the returned dataset and releases it with dade_opt_dataset_free.
    dade_opt_dataset_t result = new dade_opt_dataset;
    result->ndata       = ndata;
    result->ndata_shard = ndata_shard;

    {
        // Room for two tensor headers, data and labels; their contents go into the buffer
        // allocated further down, once both tensors exist.
        struct dade_init_params params = { 2 * dade_tensor_overhead(), nullptr, true };
        result->ctx = dade_init(params);
    }

    result->data     = dade_new_tensor_2d(result->ctx, type_data, ne_datapoint, ndata);
    // Bytes per shard. With 10 floats per data point, 6 data points and shards of 2, the tensor
    // has 240 bytes and a shard 240 * 2 / 6 = 80.
    result->nbs_data = dade_nbytes(result->data) * ndata_shard / ndata;

    // Without labels the pointer stays null, and the batch functions then insist on a null label
    // batch.
    if (ne_label > 0) {
        result->labels     = dade_new_tensor_2d(result->ctx, type_label, ne_label, ndata);
        result->nbs_labels = dade_nbytes(result->labels) * ndata_shard / ndata;
    }

    // Host memory is required, because the batch functions read the samples straight through the
    // tensors' data pointers.
    result->buf = dade_backend_alloc_ctx_tensors_from_buft(result->ctx, dade_backend_cpu_buffer_type());
    DADE_ASSERT(result->buf);
    dade_backend_buffer_clear(result->buf, 0);

    if (ndata >= ndata_shard) {
        // Rounds down: 10 data points in shards of 4 give 2 shards, and the last 2 points appear
        // in no batch. With fewer points than one shard the permutation stays empty, so no batch
        // can be drawn.
        const int64_t nshards = ndata / ndata_shard;
        result->permutation.resize((size_t) nshards);
        for (int64_t i = 0; i < nshards; ++i) {
            result->permutation[(size_t) i] = i;
        }
    }
    return result;
}

void dade_opt_dataset_free(dade_opt_dataset_t dataset) {
    if (!dataset) {
        return;
    }
    dade_backend_buffer_free(dataset->buf);
    dade_free(dataset->ctx);
    delete dataset;
}

int64_t dade_opt_dataset_ndata(dade_opt_dataset_t dataset) {
    return dataset->ndata;
}

struct dade_tensor * dade_opt_dataset_data(dade_opt_dataset_t dataset) {
    return dataset->data;
}

// Null when the dataset was made with ne_label = 0.
struct dade_tensor * dade_opt_dataset_labels(dade_opt_dataset_t dataset) {
    return dataset->labels;
}

// Reorders whole shards by changing the permutation; the samples themselves do not move. A
// negative idata covers the full dataset. Otherwise just the shards of the first idata points are
// mixed, which keeps a validation part behind them untouched.
void dade_opt_dataset_shuffle(dade_opt_context_t opt_ctx, dade_opt_dataset_t dataset, int64_t idata) {
    DADE_ASSERT(idata <= dataset->ndata);

    int64_t n = (int64_t) dataset->permutation.size();
    if (idata >= 0) {
        // The boundary must fall between shards: 100 points in shards of 10 shuffle the first 10
        // entries, while 105 would cut a shard in two.
        DADE_ASSERT(idata % dataset->ndata_shard == 0);
        n = idata / dataset->ndata_shard;
    }
    // Fisher-Yates from the front over the first n entries
    for (int64_t k = 0; k + 1 < n; ++k) {
        // Entry k is swapped with one from k to n - 1, itself included, which makes the possible
        // orders equally likely. The loop ends before the last entry, so the range passed here is
        // at least 2.
        const int64_t j = dade_opt_uniform(opt_ctx->rng, n - k);
        if (j != 0) {
            std::swap(dataset->permutation[(size_t) k], dataset->permutation[(size_t) (k + j)]);
        }
    }
}

// Gathers batch ibatch by copying its shards one after another from where the permutation says
// they lie. The batch size comes from the tensor passed in, which must hold a whole number of
// shards.
void dade_opt_dataset_get_batch(dade_opt_dataset_t dataset, struct dade_tensor * data_batch,
                                struct dade_tensor * labels_batch, int64_t ibatch) {
    DADE_ASSERT(data_batch && dade_is_contiguous(data_batch));
    DADE_ASSERT(!labels_batch || dade_is_contiguous(labels_batch));
    DADE_ASSERT((labels_batch == nullptr) == (dataset->labels == nullptr));
    DADE_ASSERT(data_batch->type == dataset->data->type);
    DADE_ASSERT(!labels_batch || labels_batch->type == dataset->labels->type);

    const size_t nb_data_batch = dade_nbytes(data_batch);
    DADE_ASSERT(nb_data_batch % dataset->nbs_data == 0);
    // A batch of 20 points with shards of 5 takes 4 shards, so batch 2 reads permutation entries 8
    // to 11.
    const int64_t shards_per_batch = (int64_t) (nb_data_batch / dataset->nbs_data);

    if (labels_batch) {
        const size_t nb_labels_batch = dade_nbytes(labels_batch);
        // Ties the two tensors together: the labels must cover exactly as many shards as the data.
        DADE_ASSERT(nb_labels_batch == shards_per_batch*dataset->nbs_labels);
    }

    // The last batch has to be complete, or the loop would read past the end of the permutation.
    DADE_ASSERT((ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size()));

    for (int64_t ishard_batch = 0; ishard_batch < shards_per_batch; ++ishard_batch) {
        const int64_t ishard = dataset->permutation[(size_t) (ibatch * shards_per_batch + ishard_batch)];

        const char * ptr_data = (const char *) dataset->data->data + ishard * dataset->nbs_data;
        // Goes through the backend because a batch tensor may lie in memory the host cannot write
        // directly.
        dade_backend_tensor_set(data_batch, ptr_data, ishard_batch * dataset->nbs_data, dataset->nbs_data);

        if (!labels_batch) {
            continue;
        }
        const char * ptr_labels = (const char *) dataset->labels->data + ishard * dataset->nbs_labels;
        dade_backend_tensor_set(labels_batch, ptr_labels, ishard_batch * dataset->nbs_labels, dataset->nbs_labels);
    }
}

void dade_opt_dataset_get_batch_host(dade_opt_dataset_t dataset, void * data_batch, size_t nb_data_batch,
                                     void * labels_batch, int64_t ibatch) {
    // The same gathering as dade_opt_dataset_get_batch, into plain host memory. No size is passed
    // for the labels, so the caller must provide shards_per_batch * nbs_labels bytes there.
    DADE_ASSERT((labels_batch == nullptr) == (dataset->labels == nullptr));
    DADE_ASSERT(nb_data_batch % dataset->nbs_data == 0);

    const int64_t shards_per_batch = (int64_t) (nb_data_batch / dataset->nbs_data);

    DADE_ASSERT((ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size()));

    for (int64_t ishard_batch = 0; ishard_batch < shards_per_batch; ++ishard_batch) {
        const int64_t ishard = dataset->permutation[(size_t) (ibatch * shards_per_batch + ishard_batch)];

        const char * ptr_data = (const char *) dataset->data->data + ishard * dataset->nbs_data;
        memcpy((char *) data_batch + ishard_batch * dataset->nbs_data, ptr_data, dataset->nbs_data);

        if (!labels_batch) {
            continue;
        }
        const char * ptr_labels = (const char *) dataset->labels->data + ishard * dataset->nbs_labels;
        memcpy((char *) labels_batch + ishard_batch * dataset->nbs_labels, ptr_labels, dataset->nbs_labels);
    }
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

dade_opt_result_t dade_opt_result_init(void) {
    return new dade_opt_result;
}

void dade_opt_result_free(dade_opt_result_t result) {
    delete result;
}

// Keeps loss_per_datapoint and opt_period: with ndata back at 0, the next dade_opt_eval writes
// both again. Setting ncorrect to 0 also ends the -1 state, so counting can resume.
void dade_opt_result_reset(dade_opt_result_t result) {
    result->ndata = 0;
    result->loss.clear();
    result->pred.clear();
    result->ncorrect = 0;
}

void dade_opt_result_ndata(dade_opt_result_t result, int64_t * ndata) {
    *ndata = result->ndata;
}

// Per-data-point losses are reported as a mean over the batches, other losses as their sum. No
// batches give a loss of 0, and fewer than two leave the uncertainty at NAN, since the spread is
// divided by nbatches - 1. unc may be null; loss may not.
void dade_opt_result_loss(dade_opt_result_t result, double * loss, double * unc) {
    const int64_t nbatches = (int64_t) result->loss.size();

    if (nbatches == 0) {
        *loss = 0.0;
        if (unc) {
            *unc = NAN;
        }
        return;
    }

    // Stored losses 0.25 and 0.75 with a period of 2 count as 0.5 and 1.5. Their mean is 1.0, the
    // squares sum to 2.5, the variance is 2.5 / 2 - 1 = 0.25, and the uncertainty sqrt(0.25 / 1) =
    // 0.5.
    double sum         = 0.0;
    double sum_squared = 0.0;
    for (const float & loss_i : result->loss) {
        // per-data-point losses were scaled down by the period when built
        const float loss_scaled = result->loss_per_datapoint ? loss_i * (float) result->opt_period : loss_i;
        sum += loss_scaled;
        sum_squared += loss_scaled * loss_scaled;
    }

    const double mean = sum / nbatches;
    *loss = result->loss_per_datapoint ? mean : sum;

    if (!unc) {
        return;
    }
    if (nbatches < 2) {
        *unc = NAN;
        return;
    }
    // the squares were rounded to single precision: equal losses can leave
    // a variance just below zero, which is zero
    const double var_sum = fmax(0.0, sum_squared / nbatches - mean * mean);
    *unc = result->loss_per_datapoint ? sqrt(var_sum / (nbatches - 1)) : sqrt(var_sum * nbatches / (nbatches - 1));
}

// The caller's array must have room for the predictions collected so far, which is one per data
// point evaluated with a cross-entropy loss.
void dade_opt_result_pred(dade_opt_result_t result, int32_t * pred) {
    for (size_t i = 0; i < result->pred.size(); ++i) {
        pred[i] = result->pred[i];
    }
}

// 75 correct out of 100 give 0.75 with an uncertainty of sqrt(0.75 * 0.25 / 99), about 0.044. A
// negative ncorrect means that no count exists and yields NAN; so does an empty result, through 0
// / 0.
void dade_opt_result_accuracy(dade_opt_result_t result, double * accuracy, double * unc) {
    *accuracy = result->ncorrect >= 0 ? double(result->ncorrect) / double(result->ndata) : NAN;

    if (!unc) {
        return;
    }
    *unc = result->ncorrect >= 0 && result->ndata >= 2
               ? sqrt((*accuracy) * (1.0 - (*accuracy)) / double(result->ndata - 1))
               : NAN;
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

struct dade_opt_optimizer_params dade_opt_get_default_optimizer_params(void * userdata) {
    DADE_UNUSED(userdata);
    struct dade_opt_optimizer_params result;
    result.adamw.alpha = 0.001f;
    result.adamw.beta1 = 0.9f;
    result.adamw.beta2 = 0.999f;
    result.adamw.eps   = 1e-8f;
    result.adamw.wd    = 0.0f;
    result.sgd.alpha   = 0.001f;
    result.sgd.wd      = 0.0f;
    return result;
}

// userdata must point to a complete parameter struct that stays valid for as long as the context
// takes steps, since it is read again at each one.
struct dade_opt_optimizer_params dade_opt_get_constant_optimizer_params(void * userdata) {
    return *(struct dade_opt_optimizer_params *) userdata;
}

struct dade_opt_params dade_opt_default_params(dade_backend_sched_t backend_sched,
                                               enum dade_opt_loss_type loss_type) {
    // The null ctx_compute selects dynamic graphs in dade_opt_init. A caller who wants static
    // graphs sets it together with inputs and outputs.
    struct dade_opt_params result;
    result.backend_sched   = backend_sched;
    result.ctx_compute     = nullptr;
    result.inputs          = nullptr;
    result.outputs         = nullptr;
    result.loss_type       = loss_type;
    result.build_type      = DADE_OPT_BUILD_TYPE_OPT;
    result.opt_period      = 1;
    result.get_opt_pars    = dade_opt_get_default_optimizer_params;
    result.get_opt_pars_ud = nullptr;
    result.optimizer       = DADE_OPT_OPTIMIZER_TYPE_ADAMW;
    return result;
}

// ---------------------------------------------------------------------------
// Graph copies handed to the scheduler
// ---------------------------------------------------------------------------

// A new tensor in ctx with the source's type, extents, layout, flags,
// parameters, name and data; its sources mapped the same way (memoised so
// that shared tensors stay shared).
static struct dade_tensor * dade_opt_map_tensor(std::map<struct dade_tensor *, struct dade_tensor *> & tensor_map,
                                                struct dade_context * ctx, struct dade_tensor * tensor) {
    if (!tensor) {
        return nullptr;
    }
    auto it = tensor_map.find(tensor);
    if (it != tensor_map.end()) {
        return it->second;
    }

    struct dade_tensor * new_tensor = dade_new_tensor(ctx, tensor->type, DADE_MAX_DIMS, tensor->ne);
    // Entered before the sources are followed, so that a path leading back to this tensor finds
    // the copy instead of recursing again.
    tensor_map[tensor] = new_tensor;

    new_tensor->op = tensor->op;
    for (int i = 0; i < DADE_MAX_DIMS; i++) {
        new_tensor->nb[i] = tensor->nb[i];
    }
    new_tensor->flags = tensor->flags;
    memcpy(new_tensor->op_params, tensor->op_params, sizeof(tensor->op_params));
    strcpy(new_tensor->name, tensor->name);
    // The copy points at the same memory as the original. This is why results computed through a
    // copied graph can be read from opt_ctx->loss, and why gradients and moments written there
    // persist in the static buffer.
    new_tensor->data      = tensor->data;
    new_tensor->buffer    = tensor->buffer;
    new_tensor->extra     = tensor->extra;
    new_tensor->view_offs = tensor->view_offs;
    // A view has to refer to the copy of its base tensor, or the new graph would still reach into
    // the old one.
    new_tensor->view_src  = dade_opt_map_tensor(tensor_map, ctx, tensor->view_src);
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        new_tensor->src[i] = dade_opt_map_tensor(tensor_map, ctx, tensor->src[i]);
    }

    return new_tensor;
}

static struct dade_cgraph * dade_opt_dup_graph(struct dade_context * ctx, struct dade_cgraph * src) {
    std::map<struct dade_tensor *, struct dade_tensor *> tensor_map;

    struct dade_cgraph * dst = dade_new_graph_custom(ctx, (size_t) src->size, /*grads =*/ true);

    // Leafs go in first and nodes follow in their stored order. The count checks confirm that
    // expansion neither dropped a tensor nor pulled in an extra one before the gradients are
    // carried over.
    for (int i = 0; i < src->n_leafs; i++) {
        dade_build_forward_expand(dst, dade_opt_map_tensor(tensor_map, ctx, src->leafs[i]));
    }
    DADE_ASSERT(dst->n_leafs == src->n_leafs);
    for (int i = 0; i < src->n_nodes; i++) {
        dade_build_forward_expand(dst, dade_opt_map_tensor(tensor_map, ctx, src->nodes[i]));
    }
    DADE_ASSERT(dst->n_nodes == src->n_nodes);
    dade_graph_cpy_grads(src, dst);

    return dst;
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

static void dade_opt_alloc_static(dade_opt_context_t opt_ctx) {
    // Allocates the tensors of ctx_static together, so it must run after the last of them was
    // created. The callers guard it with buf_static, which makes it happen once per context.
    opt_ctx->buf_static =
        dade_backend_alloc_ctx_tensors(opt_ctx->ctx_static, dade_backend_sched_get_backend(opt_ctx->backend_sched, 0));
}

// Targets of the outputs' type and shape, filled by the caller per batch.
static struct dade_tensor * dade_opt_new_labels(struct dade_context * ctx, struct dade_tensor * outputs) {
    struct dade_tensor * labels = dade_dup_tensor(ctx, outputs);
    dade_set_input(labels);
    dade_set_name(labels, "labels");
    return labels;
}

// Extends gf in up to three stages: the loss and its statistics, a gradient graph, an optimiser
// graph. Static contexts come here once, from dade_opt_init. Dynamic ones come at each
// dade_opt_alloc, create new compute nodes and reuse the accumulators and moments of the first
// run.
static void dade_opt_build(dade_opt_context_t opt_ctx) {
    DADE_ASSERT(opt_ctx->ctx_compute && "no compute context set, either use static graphs or set one with dade_opt_prepare_alloc");
    DADE_ASSERT((!opt_ctx->static_graphs || opt_ctx->inputs->data) && "when using static graphs the inputs must be allocated statically");

    // Accumulators can be left out in one case: static graphs that take a step in each training
    // evaluation, where the step uses the gradient at once. Otherwise sums must survive until a
    // later evaluation.
    const bool accumulate = opt_ctx->build_type_alloc >= DADE_OPT_BUILD_TYPE_GRAD &&
        !(opt_ctx->static_graphs && opt_ctx->build_type_alloc == DADE_OPT_BUILD_TYPE_OPT && opt_ctx->opt_period == 1);

    const bool need_momenta = opt_ctx->build_type_alloc == DADE_OPT_BUILD_TYPE_OPT &&
        opt_ctx->optimizer == DADE_OPT_OPTIMIZER_TYPE_ADAMW;

    dade_set_input(opt_ctx->inputs);
    dade_set_output(opt_ctx->outputs);

    int n_param = 0;
    for (int i = 0; i < opt_ctx->gf->n_nodes; ++i) {
        const struct dade_tensor * node = opt_ctx->gf->nodes[i];
        if (node->flags & DADE_TENSOR_FLAG_PARAM) {
            n_param++;
        }
        // The loss is marked further down, so a flag found here was set by the caller, and a
        // second loss term cannot be handled.
        DADE_ASSERT(!(node->flags & DADE_TENSOR_FLAG_LOSS) && "support for extra loss terms not implemented");
    }

    // Done on the first build alone. The size depends on that graph's parameter count, so later
    // dynamic graphs must have the same parameters.
    if (!opt_ctx->ctx_static) {
        // The static context holds: the loss, labels and prediction tensors
        // of static graphs, an accumulator and two moments per parameter,
        // and the loss gradient.
        const size_t size_meta = (size_t) ((opt_ctx->static_graphs ? 9 : 0) + (accumulate ? 1 : 0) * n_param +
                                           (need_momenta ? 2 : 0) * n_param + 1) *
                                 dade_tensor_overhead();
        // For 3 parameters, AdamW and static graphs with a period of 1 this is 9 + 0 + 6 + 1 = 16
        // headers; a dynamic context needs 0 + 3 + 6 + 1 = 10.
        struct dade_init_params params = { size_meta, nullptr, true };
        opt_ctx->ctx_static = dade_init(params);
    }
    DADE_ASSERT(opt_ctx->build_type <= opt_ctx->build_type_alloc);

    {
        // the optimiser parameters: one tensor in host memory
        struct dade_init_params params = { 1 * dade_tensor_overhead(), nullptr, true };
        // The parameter tensor is made anew by each full build, so the old one is released first.
        // buf_cpu must be cleared as well: a build that stops early does not allocate it again,
        // and dade_opt_free would release a stale buffer.
        dade_free(opt_ctx->ctx_cpu);
        opt_ctx->ctx_cpu = dade_init(params);
        dade_backend_buffer_free(opt_ctx->buf_cpu);
        opt_ctx->buf_cpu = nullptr;
    }

    // Static results go next to the accumulators and get fixed memory; dynamic ones live and die
    // with the caller's compute context.
    struct dade_context * ctx_results = opt_ctx->static_graphs ? opt_ctx->ctx_static : opt_ctx->ctx_compute;

    switch (opt_ctx->loss_type) {
        case DADE_OPT_LOSS_TYPE_MEAN: {
            opt_ctx->loss = dade_sum(ctx_results, opt_ctx->outputs);
            dade_set_name(opt_ctx->loss, "loss_sum");
            // Dividing by the period too makes the gradients summed over one period equal those of
            // a mean over the logical batch. Outputs of 10 by 32 with a period of 2 give 1 / 640.
            const float scale = 1.0f / (opt_ctx->opt_period * dade_nelements(opt_ctx->outputs));
            opt_ctx->loss = dade_scale(ctx_results, opt_ctx->loss, scale);
            dade_set_name(opt_ctx->loss, "loss_mean");
            opt_ctx->loss_per_datapoint = true;
            break;
        }
        // Left unscaled, so gradients add up over the period and grow with the batch size.
        case DADE_OPT_LOSS_TYPE_SUM: {
            opt_ctx->loss = dade_sum(ctx_results, opt_ctx->outputs);
            dade_set_name(opt_ctx->loss, "loss_sum");
            opt_ctx->loss_per_datapoint = false;
            break;
        }
        case DADE_OPT_LOSS_TYPE_CROSS_ENTROPY: {
            opt_ctx->labels = dade_opt_new_labels(ctx_results, opt_ctx->outputs);
            opt_ctx->loss = dade_cross_entropy_loss(ctx_results, opt_ctx->outputs, opt_ctx->labels);
            dade_set_name(opt_ctx->loss, "loss_cross_entropy");
            // Just the period is divided out here, and a period of 1 saves the extra node.
            if (opt_ctx->opt_period > 1) {
                opt_ctx->loss = dade_scale(ctx_results, opt_ctx->loss, 1.0f / opt_ctx->opt_period);
                dade_set_name(opt_ctx->loss, "loss_cross_entropy_scaled");
            }
            opt_ctx->loss_per_datapoint = true;
            break;
        }
        // Builds difference, square, sum and scale as separate nodes. The scale follows the mean
        // loss above: elements times period.
        case DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR: {
            opt_ctx->labels = dade_opt_new_labels(ctx_results, opt_ctx->outputs);
            opt_ctx->loss = dade_sub(ctx_results, opt_ctx->outputs, opt_ctx->labels);
            dade_set_name(opt_ctx->loss, "loss_error");
            opt_ctx->loss = dade_sqr(ctx_results, opt_ctx->loss);
            dade_set_name(opt_ctx->loss, "loss_squared_error");
            opt_ctx->loss = dade_sum(ctx_results, opt_ctx->loss);
            dade_set_name(opt_ctx->loss, "loss_sum_squared_error");
            const float scale = 1.0f / (opt_ctx->opt_period * dade_nelements(opt_ctx->outputs));
            opt_ctx->loss = dade_scale(ctx_results, opt_ctx->loss, scale);
            dade_set_name(opt_ctx->loss, "loss_mean_squared_error");
            opt_ctx->loss_per_datapoint = true;
            break;
        }
    }
    dade_set_output(opt_ctx->loss);
    // This flag is what the accumulator loop below looks for, so it must be set before that loop
    // runs.
    dade_set_loss(opt_ctx->loss);
    dade_build_forward_expand(opt_ctx->gf, opt_ctx->loss);

    // Predictions and correct counts make sense for classes alone. With the other losses pred and
    // ncorrect stay null, and dade_opt_eval then marks the result's count as missing.
    if (opt_ctx->loss_type == DADE_OPT_LOSS_TYPE_CROSS_ENTROPY) {
        opt_ctx->pred = dade_argmax(ctx_results, opt_ctx->outputs);
        dade_set_name(opt_ctx->pred, "pred");
        dade_set_output(opt_ctx->pred);
        dade_build_forward_expand(opt_ctx->gf, opt_ctx->pred);

        // The true class is taken as the position of the largest label value, so one-hot targets
        // and probabilities both work.
        opt_ctx->ncorrect = dade_count_equal(ctx_results, opt_ctx->pred, dade_argmax(ctx_results, opt_ctx->labels));
        dade_set_name(opt_ctx->ncorrect, "ncorrect");
        dade_set_output(opt_ctx->ncorrect);
        dade_build_forward_expand(opt_ctx->gf, opt_ctx->ncorrect);
    }

    // Once the static buffer exists, a build stops at the stage this evaluation needs. The first
    // build instead goes on to build_type_alloc, even for a forward evaluation, because the static
    // tensors of the later stages must be created before the one allocation.
    if (opt_ctx->buf_static) {
        if (opt_ctx->build_type == DADE_OPT_BUILD_TYPE_FORWARD) {
            return;
        }
    } else if (opt_ctx->build_type_alloc == DADE_OPT_BUILD_TYPE_FORWARD) {
        dade_opt_alloc_static(opt_ctx);
        return;
    }

    // Filled by the first build that gets this far and addressed by node position from then on. A
    // caller who rebuilds gf for each evaluation must therefore keep its nodes in the same order,
    // or gradients and moments would be paired with the wrong parameters.
    if (opt_ctx->grad_accs.empty()) {
        DADE_ASSERT(opt_ctx->build_type_alloc >= DADE_OPT_BUILD_TYPE_GRAD);

        const int n_nodes = opt_ctx->gf->n_nodes;
        opt_ctx->grad_accs.resize((size_t) n_nodes);
        for (int i = 0; i < n_nodes; ++i) {
            struct dade_tensor * node = opt_ctx->gf->nodes[i];
            // The loss gets a gradient tensor even without accumulation, as the size computed
            // above allows for.
            if ((accumulate && (node->flags & DADE_TENSOR_FLAG_PARAM)) || (node->flags & DADE_TENSOR_FLAG_LOSS)) {
                opt_ctx->grad_accs[(size_t) i] =
                    dade_new_tensor(opt_ctx->ctx_static, DADE_TYPE_F32, DADE_MAX_DIMS, node->ne);
            } else {
                opt_ctx->grad_accs[(size_t) i] = nullptr;
            }
        }

        // SGD keeps no moments, so both lists stay empty with it.
        if (need_momenta && opt_ctx->build_type_alloc >= DADE_OPT_BUILD_TYPE_OPT) {
            opt_ctx->grad_m.resize((size_t) n_nodes);
            opt_ctx->grad_v.resize((size_t) n_nodes);
            for (int i = 0; i < n_nodes; ++i) {
                struct dade_tensor * node = opt_ctx->gf->nodes[i];
                if (node->flags & DADE_TENSOR_FLAG_PARAM) {
                    opt_ctx->grad_m[(size_t) i] =
                        dade_new_tensor(opt_ctx->ctx_static, DADE_TYPE_F32, DADE_MAX_DIMS, node->ne);
                    opt_ctx->grad_v[(size_t) i] =
                        dade_new_tensor(opt_ctx->ctx_static, DADE_TYPE_F32, DADE_MAX_DIMS, node->ne);
                } else {
                    opt_ctx->grad_m[(size_t) i] = nullptr;
                    opt_ctx->grad_v[(size_t) i] = nullptr;
                }
            }
        }
    }

    // the gradient graph: forward plus backward nodes
    opt_ctx->gb_grad = dade_graph_dup(opt_ctx->ctx_compute, opt_ctx->gf, /*force_grads =*/ true);
    // Works on a duplicate, which leaves gf free of gradient nodes and usable for plain forward
    // evaluations.
    dade_build_backward_expand(opt_ctx->ctx_compute, opt_ctx->gb_grad, opt_ctx->grad_accs.data());

    if (opt_ctx->buf_static) {
        if (opt_ctx->build_type == DADE_OPT_BUILD_TYPE_GRAD) {
            return;
        }
    } else if (opt_ctx->build_type_alloc == DADE_OPT_BUILD_TYPE_GRAD) {
        dade_opt_alloc_static(opt_ctx);
        // Reset just when the memory is new. A rebuild in the middle of a period must keep the
        // sums gathered so far.
        dade_graph_reset(opt_ctx->gb_grad);
        return;
    }

    DADE_ASSERT(opt_ctx->build_type_alloc == DADE_OPT_BUILD_TYPE_OPT);

    // the optimiser graph: one step node per trainable parameter
    opt_ctx->gb_opt = dade_graph_dup(opt_ctx->ctx_compute, opt_ctx->gb_grad, /*force_grads =*/ true);

    // The element counts have to match the arrays that dade_opt_eval writes: 7 values for AdamW, 2
    // for SGD.
    opt_ctx->opt_step_params = dade_new_tensor_1d(opt_ctx->ctx_cpu, DADE_TYPE_F32, need_momenta ? 7 : 2);
    dade_set_input(opt_ctx->opt_step_params);
    const char * optimizer_name = dade_opt_optimizer_name(opt_ctx->optimizer);
    dade_format_name(opt_ctx->opt_step_params, "%s_params", optimizer_name);

    // Relies on the nodes of gf keeping their positions in gb_opt, so that i also selects the
    // moments. Step nodes are appended beyond the range visited here.
    for (int i = opt_ctx->gf->n_nodes - 1; i >= 0; --i) {
        struct dade_tensor * node = opt_ctx->gb_opt->nodes[i];
        struct dade_tensor * grad = dade_graph_get_grad(opt_ctx->gb_opt, node);

        // A parameter without a gradient gets no step node and keeps its value.
        if (grad && (node->flags & DADE_TENSOR_FLAG_PARAM)) {
            struct dade_tensor * m = nullptr;
            struct dade_tensor * v = nullptr;
            if (need_momenta) {
                m = opt_ctx->grad_m[(size_t) i];
                v = opt_ctx->grad_v[(size_t) i];
                dade_format_name(m, "AdamW m for %s", node->name);
                dade_format_name(v, "AdamW v for %s", node->name);
            }
            struct dade_tensor * opt_step;
            switch (opt_ctx->optimizer) {
                case DADE_OPT_OPTIMIZER_TYPE_ADAMW:
                    opt_step = dade_opt_step_adamw(opt_ctx->ctx_compute, node, grad, m, v, opt_ctx->opt_step_params);
                    break;
                case DADE_OPT_OPTIMIZER_TYPE_SGD:
                    opt_step = dade_opt_step_sgd(opt_ctx->ctx_compute, node, grad, opt_ctx->opt_step_params);
                    break;
                default:
                    DADE_ABORT("fatal error");
            }
            dade_format_name(opt_step, "%s step for %s", optimizer_name, node->name);
            dade_build_forward_expand(opt_ctx->gb_opt, opt_step);
        }
    }

    // As in the gradient stage, initialisation is tied to the first allocation; repeating it on
    // each dynamic rebuild would wipe the moments between steps.
    if (!opt_ctx->buf_static) {
        dade_opt_alloc_static(opt_ctx);
        dade_graph_reset(opt_ctx->gb_opt);
    }

    // Reached by full builds alone. The parameter tensor needs memory before dade_opt_eval can
    // write the step's values into it.
    opt_ctx->buf_cpu = dade_backend_alloc_ctx_tensors_from_buft(opt_ctx->ctx_cpu, dade_backend_cpu_buffer_type());
}

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

dade_opt_context_t dade_opt_init(struct dade_opt_params params) {
    dade_opt_context_t result = new struct dade_opt_context;
    result->backend_sched    = params.backend_sched;
    result->ctx_compute      = params.ctx_compute;
    result->loss_type        = params.loss_type;
    result->build_type       = params.build_type;
    // Keeps the stage requested at creation, while build_type changes with each dade_opt_alloc.
    result->build_type_alloc = params.build_type;
    result->inputs           = params.inputs;
    result->outputs          = params.outputs;
    result->opt_period       = params.opt_period;
    result->get_opt_pars     = params.get_opt_pars;
    result->get_opt_pars_ud  = params.get_opt_pars_ud;
    result->optimizer        = params.optimizer;
    // A fixed seed: two contexts given the same sequence of shuffles produce the same orders.
    result->rng.seed(5489);

    DADE_ASSERT(result->opt_period >= 1);

    // A compute context given at creation means static graphs, and then inputs and outputs are
    // required too. Without one both must be null, and they arrive through dade_opt_prepare_alloc.
    result->static_graphs = result->ctx_compute;

    if (!result->static_graphs) {
        DADE_ASSERT(!result->inputs);
        DADE_ASSERT(!result->outputs);
        return result;
    }

    DADE_ASSERT(result->inputs);
    DADE_ASSERT(result->outputs);

    // Room for gradients is requested from the start, since the gradient graph is derived from
    // this one.
    result->gf = dade_new_graph_custom(result->ctx_compute, DADE_DEFAULT_GRAPH_SIZE, /*grads =*/ true);
    dade_build_forward_expand(result->gf, result->outputs);

    dade_opt_build(result);

    return result;
}

// Null is accepted. ctx_compute, the scheduler and the caller's tensors are not released here, as
// they belong to the caller.
void dade_opt_free(dade_opt_context_t opt_ctx) {
    if (opt_ctx == nullptr) {
        return;
    }
    dade_backend_buffer_free(opt_ctx->buf_static);
    dade_backend_buffer_free(opt_ctx->buf_cpu);
    dade_free(opt_ctx->ctx_static);
    dade_free(opt_ctx->ctx_cpu);
    dade_free(opt_ctx->ctx_copy);
    delete opt_ctx;
}

// With optimizer set, accumulators and moments are cleared and iter returns to 1, so that the bias
// corrections fit moments that start from zero. Otherwise just the gradient graph is reset and the
// moments live on. The graph concerned must exist.
void dade_opt_reset(dade_opt_context_t opt_ctx, bool optimizer) {
    if (optimizer) {
        dade_graph_reset(opt_ctx->gb_opt);
        opt_ctx->iter = 1;
    } else {
        dade_graph_reset(opt_ctx->gb_grad);
    }
}

bool dade_opt_static_graphs(dade_opt_context_t opt_ctx) {
    return opt_ctx->static_graphs;
}

struct dade_tensor * dade_opt_inputs(dade_opt_context_t opt_ctx) {
    return opt_ctx->inputs;
}

struct dade_tensor * dade_opt_outputs(dade_opt_context_t opt_ctx) {
    return opt_ctx->outputs;
}

// Null for the mean and sum losses, which have no targets.
struct dade_tensor * dade_opt_labels(dade_opt_context_t opt_ctx) {
    return opt_ctx->labels;
}

// In a dynamic context this tensor lies in the compute context of the latest build, so read it
// before that context is freed.
struct dade_tensor * dade_opt_loss(dade_opt_context_t opt_ctx) {
    return opt_ctx->loss;
}

// Stays null unless the loss is cross entropy.
struct dade_tensor * dade_opt_pred(dade_opt_context_t opt_ctx) {
    return opt_ctx->pred;
}

struct dade_tensor * dade_opt_ncorrect(dade_opt_context_t opt_ctx) {
    return opt_ctx->ncorrect;
}

enum dade_opt_optimizer_type dade_opt_context_optimizer_type(dade_opt_context_t opt_ctx) {
    return opt_ctx->optimizer;
}

struct dade_tensor * dade_opt_grad_acc(dade_opt_context_t opt_ctx, struct dade_tensor * node) {
    // dynamic contexts hold no optimiser graph between evaluations
    return opt_ctx->gb_opt ? dade_graph_get_grad_acc(opt_ctx->gb_opt, node) : nullptr;
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

void dade_opt_prepare_alloc(dade_opt_context_t opt_ctx, struct dade_context * ctx_compute, struct dade_cgraph * gf,
                            struct dade_tensor * inputs, struct dade_tensor * outputs) {
    // Just stores the pointers; the graphs are built in dade_opt_alloc. It is needed before each
    // evaluation of a dynamic context, because dade_opt_eval clears gf.
    DADE_ASSERT(!opt_ctx->static_graphs);
    opt_ctx->ctx_compute = ctx_compute;
    opt_ctx->gf          = gf;
    opt_ctx->inputs      = inputs;
    opt_ctx->outputs     = outputs;
}

void dade_opt_alloc(dade_opt_context_t opt_ctx, bool backward) {
    // Two allocations in a row are refused: each one must be used up by dade_opt_eval first.
    DADE_ASSERT(!opt_ctx->eval_ready);

    // With a period of 4, opt_i values 0, 1 and 2 choose the gradient graph and 3 the optimiser
    // graph, which adds the fourth batch's gradient and takes the step in one evaluation. A period
    // of 1 takes a step each time.
    if (!backward) {
        opt_ctx->build_type = DADE_OPT_BUILD_TYPE_FORWARD;
    } else if ((opt_ctx->opt_i + 1) % opt_ctx->opt_period == 0) {
        opt_ctx->build_type = DADE_OPT_BUILD_TYPE_OPT;
    } else {
        opt_ctx->build_type = DADE_OPT_BUILD_TYPE_GRAD;
    }

    // Must follow the choice above, since dade_opt_build reads build_type to know where to stop.
    if (!opt_ctx->static_graphs) {
        dade_opt_build(opt_ctx);
    }

    // A new accumulation period starts with empty accumulators. Dynamic
    // graphs are rebuilt for every evaluation, so the reset waits for the
    // first graph that has gradients; resetting the optimiser graph instead
    // would also zero the moments.
    if (opt_ctx->grad_reset_pending && opt_ctx->build_type != DADE_OPT_BUILD_TYPE_FORWARD) {
        dade_graph_reset(opt_ctx->gb_grad);
        opt_ctx->grad_reset_pending = false;
    }

    struct dade_cgraph * graph = nullptr;
    switch (opt_ctx->build_type) {
        case DADE_OPT_BUILD_TYPE_FORWARD: graph = opt_ctx->gf;      break;
        case DADE_OPT_BUILD_TYPE_GRAD:    graph = opt_ctx->gb_grad; break;
        case DADE_OPT_BUILD_TYPE_OPT:     graph = opt_ctx->gb_opt;  break;
    }
    DADE_ASSERT(graph);

    // The scheduler still holds this graph, so the costly allocation is skipped. This happens in
    // runs of equal evaluations with static graphs; dynamic contexts forget the graph after each
    // evaluation.
    if (opt_ctx->allocated_graph == graph) {
        opt_ctx->eval_ready = true;
        return;
    }

    dade_backend_sched_reset(opt_ctx->backend_sched); // clear allocation of previous graph

    // A static graph is used again later, so the scheduler receives a copy and its placements do
    // not end up in the original's tensors. A dynamic graph serves once and is handed over
    // directly.
    if (opt_ctx->static_graphs) {
        struct dade_init_params params = {
            (size_t) graph->size * dade_tensor_overhead() + dade_graph_overhead_custom((size_t) graph->size, graph->grads),
            nullptr,
            true,
        };
        // The previous copy can go now that the scheduler was reset and no longer uses it.
        dade_free(opt_ctx->ctx_copy);
        opt_ctx->ctx_copy = dade_init(params);

        opt_ctx->allocated_graph_copy = dade_opt_dup_graph(opt_ctx->ctx_copy, graph);
    } else {
        opt_ctx->allocated_graph_copy = graph;
    }

    dade_backend_sched_alloc_graph(opt_ctx->backend_sched, opt_ctx->allocated_graph_copy);
    // Remembers the original and not the copy, because the comparisons here and in dade_opt_eval
    // are made against gf, gb_grad and gb_opt.
    opt_ctx->allocated_graph = graph;

    opt_ctx->eval_ready = true;
}

void dade_opt_eval(dade_opt_context_t opt_ctx, dade_opt_result_t result) {
    DADE_ASSERT(opt_ctx->eval_ready);
    // Depends on the graph actually allocated, so forward and accumulation passes skip the
    // parameter update.
    const bool opt_step = opt_ctx->allocated_graph == opt_ctx->gb_opt;
    if (opt_step) {
        // Asked for once per step and before computing, so a schedule that changes the learning
        // rate takes effect in this very step.
        const struct dade_opt_optimizer_params opt_pars = opt_ctx->get_opt_pars(opt_ctx->get_opt_pars_ud);

        switch (opt_ctx->optimizer) {
            case DADE_OPT_OPTIMIZER_TYPE_ADAMW: {
                DADE_ASSERT(opt_pars.adamw.alpha > 0.0f);
                DADE_ASSERT(opt_pars.adamw.beta1 >= 0.0f);
                DADE_ASSERT(opt_pars.adamw.beta1 <= 1.0f);
                DADE_ASSERT(opt_pars.adamw.beta2 >= 0.0f);
                DADE_ASSERT(opt_pars.adamw.beta2 <= 1.0f);
                DADE_ASSERT(opt_pars.adamw.eps >= 0.0f);
                DADE_ASSERT(opt_pars.adamw.wd >= 0.0f);
                DADE_ASSERT(opt_pars.adamw.wd <= 1.0f);

                // bias corrections of the moments before this step
                const float beta1h = 1.0f / (1.0f - powf(opt_pars.adamw.beta1, (float) opt_ctx->iter));
                // With the default betas the first step gives 1 / (1 - 0.9) = 10 and about 1000,
                // and both fall towards 1 as iter grows. iter has to start at 1, since at 0 both
                // denominators would be zero.
                const float beta2h = 1.0f / (1.0f - powf(opt_pars.adamw.beta2, (float) opt_ctx->iter));

                // The order is the layout of opt_step_params and must agree with the code that
                // computes the AdamW step.
                const float values[7] = {
                    opt_pars.adamw.alpha, opt_pars.adamw.beta1, opt_pars.adamw.beta2, opt_pars.adamw.eps,
                    opt_pars.adamw.wd,    beta1h,               beta2h,
                };
                dade_backend_tensor_set(opt_ctx->opt_step_params, values, 0, sizeof(values));
            } break;
            case DADE_OPT_OPTIMIZER_TYPE_SGD: {
                DADE_ASSERT(opt_pars.sgd.alpha > 0.0f);
                DADE_ASSERT(opt_pars.sgd.wd >= 0.0f);
                DADE_ASSERT(opt_pars.sgd.wd <= 1.0f);
                const float values[2] = { opt_pars.sgd.alpha, opt_pars.sgd.wd };
                dade_backend_tensor_set(opt_ctx->opt_step_params, values, 0, sizeof(values));
            } break;
            default:
                DADE_ABORT("fatal error");
        }
    }

    dade_backend_sched_graph_compute(opt_ctx->backend_sched, opt_ctx->allocated_graph_copy);
    // Advanced after the computation, so that the corrections above used the number of the step
    // just taken. The sums are now spent, and the flag makes the next training allocation clear
    // them.
    if (opt_step) {
        opt_ctx->iter++;
        opt_ctx->grad_reset_pending = true;
    }
    opt_ctx->opt_i = (opt_ctx->opt_i + 1) % opt_ctx->opt_period;

    // The caller may free the compute context after this call, so no graph pointer is kept.
    // Clearing allocated_graph also prevents a new graph at the same address from passing as
    // already allocated. The loss and prediction tensors are still read below.
    if (!opt_ctx->static_graphs) {
        opt_ctx->gf                   = nullptr;
        opt_ctx->gb_grad              = nullptr;
        opt_ctx->gb_opt               = nullptr;
        opt_ctx->allocated_graph      = nullptr;
        opt_ctx->allocated_graph_copy = nullptr;
    }

    opt_ctx->eval_ready = false;

    // Without a result the evaluation still counts in full; the values are merely not collected.
    if (!result) {
        return;
    }

    // The first evaluation after creation or a reset fixes how the losses are scaled. Later ones
    // must agree, as dade_opt_result_loss applies one rule to the whole list.
    if (result->ndata == 0) {
        result->loss_per_datapoint = opt_ctx->loss_per_datapoint;
        result->opt_period         = opt_ctx->opt_period;
    } else {
        DADE_ASSERT(result->loss_per_datapoint == opt_ctx->loss_per_datapoint);
        DADE_ASSERT(result->opt_period == opt_ctx->opt_period);
    }

    const int64_t ndata = opt_ctx->outputs->ne[1];
    // Batches must have equal size for the mean over batches to be a mean over data points. After
    // 3 batches of 32 the result holds 96, and a batch of 16 would fail, as 16 * 3 is 48.
    DADE_ASSERT(result->ndata == ndata*int64_t(result->loss.size()) && "varying batch size not supported");
    result->ndata += ndata;

    DADE_ASSERT(dade_is_scalar(opt_ctx->loss));
    DADE_ASSERT(opt_ctx->loss->type == DADE_TYPE_F32);
    float loss;
    dade_backend_tensor_get(opt_ctx->loss, &loss, 0, dade_nbytes(opt_ctx->loss));
    result->loss.push_back(loss);

    if (opt_ctx->pred) {
        DADE_ASSERT(opt_ctx->pred->type == DADE_TYPE_I32);
        std::vector<int32_t> pred((size_t) ndata);
        dade_backend_tensor_get(opt_ctx->pred, pred.data(), 0, dade_nbytes(opt_ctx->pred));
        // Appended in evaluation order, which is the permuted order of the dataset and not the
        // stored one.
        result->pred.insert(result->pred.end(), pred.begin(), pred.end());
    }

    // One batch without a count makes the total meaningless, so -1 sticks until
    // dade_opt_result_reset.
    if (!opt_ctx->ncorrect || result->ncorrect < 0) {
        result->ncorrect = -1;
        return;
    }

    DADE_ASSERT(dade_is_scalar(opt_ctx->ncorrect));
    DADE_ASSERT(opt_ctx->ncorrect->type == DADE_TYPE_I64);
    int64_t ncorrect;
    dade_backend_tensor_get(opt_ctx->ncorrect, &ncorrect, 0, dade_nbytes(opt_ctx->ncorrect));
    result->ncorrect += ncorrect;
}

// ---------------------------------------------------------------------------
// Epochs and fitting
// ---------------------------------------------------------------------------

void dade_opt_epoch(dade_opt_context_t opt_ctx, dade_opt_dataset_t dataset, dade_opt_result_t result_train,
                    dade_opt_result_t result_eval, int64_t idata_split, dade_opt_epoch_callback callback_train,
                    dade_opt_epoch_callback callback_eval) {
    // The inputs and labels are fetched once and refilled for each batch, which works because
    // static graphs keep these tensors for the life of the context.
    DADE_ASSERT(dade_opt_static_graphs(opt_ctx) && "dade_opt_epoch requires static graphs");
    struct dade_tensor * inputs = dade_opt_inputs(opt_ctx);
    struct dade_tensor * labels = dade_opt_labels(opt_ctx);
    struct dade_tensor * data   = dade_opt_dataset_data(dataset);
    DADE_ASSERT(data->ne[0] == inputs->ne[0]);

    const int64_t ndata       = data->ne[1];
    const int64_t ndata_batch = inputs->ne[1];

    // Whole batches are required, as the graph has a fixed batch size and could not take a shorter
    // remainder.
    DADE_ASSERT(data->ne[1] % inputs->ne[1] == 0);
    const int64_t nbatches = ndata / ndata_batch;

    // A negative split trains on everything and leaves the second loop without work.
    idata_split = idata_split < 0 ? ndata : idata_split;
    DADE_ASSERT(idata_split % ndata_batch == 0);
    const int64_t ibatch_split = idata_split / ndata_batch;

    // Shared by both loops, so validation continues with the batches behind the split and does not
    // see those used for training.
    int64_t       ibatch  = 0;
    int64_t       t_loop_start = dade_time_us();
    for (; ibatch < ibatch_split; ++ibatch) {
        dade_opt_alloc(opt_ctx, /*backward =*/ true);
        // Filled between allocation and evaluation, when the graph to run is settled and nothing
        // has been computed yet.
        dade_opt_dataset_get_batch(dataset, inputs, labels, ibatch);
        dade_opt_eval(opt_ctx, result_train);
        if (callback_train) {
            callback_train(true, opt_ctx, dataset, result_train, ibatch + 1, ibatch_split, t_loop_start);
        }
    }
    // Restarted so that the time and estimate passed to the evaluation callback cover this phase
    // alone.
    t_loop_start = dade_time_us();
    for (; ibatch < nbatches; ++ibatch) {
        dade_opt_alloc(opt_ctx, /*backward =*/ false);
        dade_opt_dataset_get_batch(dataset, inputs, labels, ibatch);
        dade_opt_eval(opt_ctx, result_eval);
        if (callback_eval) {
            // Counts from 1 within the phase: with 10 batches and a split at 7, the first
            // validation call reports 1 of 3.
            callback_eval(false, opt_ctx, dataset, result_eval, ibatch + 1 - ibatch_split, nbatches - ibatch_split,
                          t_loop_start);
        }
    }
}

namespace {

// A duration in microseconds as whole hours, minutes and seconds.
struct hms {
    long long h, m, s;
};

// Fractions of a second are dropped: 3725900000 microseconds become 3725 seconds, hence 1 hour, 2
// minutes and 5 seconds.
hms hms_of(int64_t us) {
    const long long total = (long long) (us / 1000000);
    return { total / 3600, (total % 3600) / 60, total % 60 };
}

} // namespace

// Redraws one line on stderr after each batch. ibatch is the number of batches done and must be at
// least 1, because the remaining time is divided by it.
void dade_opt_epoch_callback_progress_bar(bool train, dade_opt_context_t opt_ctx, dade_opt_dataset_t dataset,
                                          dade_opt_result_t result, int64_t ibatch, int64_t ibatch_max,
                                          int64_t t_start_us) {
    DADE_UNUSED(dataset);
    fprintf(stderr, "%s[", train ? "train: " : "val:   ");

    // eight cells, each in eighths: a cell is drawn as far as the batches
    // done strictly exceed its share
    static const char * const partial[8] = { " ", "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589" };
    constexpr int64_t bar_length = 8;
    for (int64_t j = 0; j < bar_length; ++j) {
        // With 3 of 8 batches done the right side is 24. Cells 0 and 1 compare 8 and 16 and are
        // drawn full; cell 2 reaches 24, which is not below 24, and goes on to the search for
        // eighths.
        if (ibatch_max * (8 * j + 8) / bar_length < 8 * ibatch) {
            fprintf(stderr, "\u2588");
            continue;
        }
        // Looks for the largest eighth that still fits and ends at 0, the blank, if none does. In
        // the example above 7 fits, since 23 is below 24.
        int64_t k = 7;
        for (; k >= 1; --k) {
            if (ibatch_max * (8 * j + k) / bar_length < 8 * ibatch) {
                break;
            }
        }
        fprintf(stderr, "%s", partial[k]);
    }

    const int64_t batch_size = dade_opt_inputs(opt_ctx)->ne[1];
    const int64_t idata      = ibatch * batch_size;
    const int64_t idata_max  = ibatch_max * batch_size;

    double loss;
    double loss_unc;
    dade_opt_result_loss(result, &loss, &loss_unc);

    double accuracy;
    double accuracy_unc;
    // For losses without a correct count this yields NAN, which is printed as such.
    dade_opt_result_accuracy(result, &accuracy, &accuracy_unc);

    const int64_t t_ibatch_us = dade_time_us() - t_start_us;
    const hms     t           = hms_of(t_ibatch_us);
    // Assumes that the remaining batches take as long as the past ones: 3 of 12 batches in 30
    // seconds leave 30 * 9 / 3 = 90 seconds.
    const hms     eta         = hms_of(t_ibatch_us * (ibatch_max - ibatch) / ibatch);

    fprintf(stderr,
            "] data=%07lld/%07lld loss=%.5lf\u00B1%.5lf acc=%.2lf\u00B1%.2lf%% "
            "t=%02lld:%02lld:%02lld ETA=%02lld:%02lld:%02lld \r",
            (long long) idata, (long long) idata_max, loss, loss_unc, 100.0 * accuracy, 100.0 * accuracy_unc,
            t.h, t.m, t.s, eta.h, eta.m, eta.s);
    // The text ends in a carriage return, so the next call overwrites it; a finished phase moves
    // on to a new line and stays visible.
    if (ibatch == ibatch_max) {
        fprintf(stderr, "\n");
    }
    // Needed to show a line that has no newline yet, should the stream be buffered.
    fflush(stderr);
}

void dade_opt_fit(dade_backend_sched_t backend_sched, struct dade_context * ctx_compute, struct dade_tensor * inputs,
                  struct dade_tensor * outputs, dade_opt_dataset_t dataset, enum dade_opt_loss_type loss_type,
                  enum dade_opt_optimizer_type optimizer, dade_opt_get_optimizer_params get_opt_pars, int64_t nepoch,
                  int64_t nbatch_logical, float val_split, bool silent) {
    const int64_t t_start_us = dade_time_us();

    const int64_t ndata           = dade_opt_dataset_data(dataset)->ne[1];
    const int64_t nbatch_physical = inputs->ne[1];
    // Logical batches must divide the data and physical batches the logical ones, so that each
    // optimiser step sees the same number of points.
    DADE_ASSERT(ndata % nbatch_logical == 0);
    DADE_ASSERT(nbatch_logical % nbatch_physical == 0);

    DADE_ASSERT(val_split >= 0.0f);
    DADE_ASSERT(val_split < 1.0f);

    // With 1000 points, logical batches of 100, physical ones of 25 and val_split 0.25, the period
    // is 4 and there are 10 logical batches. 0.75 * 10 = 7.5 is cut to 7, so 700 points train and
    // 300 validate. Splitting at logical batches matters: dade_opt_eval advances opt_i in
    // validation too, and whole periods bring it back to 0.
    const int64_t opt_period       = nbatch_logical / nbatch_physical;
    const int64_t nbatches_logical = ndata / nbatch_logical;
    const int64_t idata_split      = nbatch_logical * int64_t((1.0f - val_split) * (float) nbatches_logical);

    int64_t epoch = 1;

    struct dade_opt_params params = dade_opt_default_params(backend_sched, loss_type);
    params.ctx_compute     = ctx_compute;
    params.inputs          = inputs;
    params.outputs         = outputs;
    params.opt_period      = (int32_t) opt_period;
    params.get_opt_pars    = get_opt_pars;
    // The callback receives the address of the loop counter, so it can follow the epoch; it must
    // read an int64_t there. The counter has to outlive opt_ctx's last evaluation, which it does
    // as a local of this function.
    params.get_opt_pars_ud = &epoch;
    params.optimizer       = optimizer;
    dade_opt_context_t opt_ctx = dade_opt_init(params);

    // one shuffle of everything, so that the validation part is a random draw
    if (nbatch_logical < ndata) {
        // Uses the context's generator, so the context has to exist before the dataset can be
        // shuffled.
        dade_opt_dataset_shuffle(opt_ctx, dataset, -1);
    }

    dade_opt_result_t result_train = dade_opt_result_init();
    dade_opt_result_t result_val   = dade_opt_result_init();

    dade_opt_epoch_callback epoch_callback = silent ? nullptr : dade_opt_epoch_callback_progress_bar;

    for (; epoch <= nepoch; ++epoch) {
        // Mixes the training shards again and leaves the validation part as drawn. With a single
        // logical batch for training the order is irrelevant, as one step covers all its points.
        if (nbatch_logical < idata_split) {
            dade_opt_dataset_shuffle(opt_ctx, dataset, idata_split);
        }

        // Results describe one epoch; without the reset, losses and counts of earlier epochs would
        // be averaged in.
        dade_opt_result_reset(result_train);
        dade_opt_result_reset(result_val);

        if (!silent) {
            fprintf(stderr, "%s: epoch %04lld/%04lld:\n", "dade_opt_fit", (long long) epoch, (long long) nepoch);
        }
        dade_opt_epoch(opt_ctx, dataset, result_train, result_val, idata_split, epoch_callback, epoch_callback);
        if (!silent) {
            fprintf(stderr, "\n");
        }
    }

    if (!silent) {
        const hms t = hms_of(dade_time_us() - t_start_us);
        fprintf(stderr, "%s: training took %02lld:%02lld:%02lld\n", "dade_opt_fit", t.h, t.m, t.s);
    }

    // Frees what this function created. The dataset stays with the caller, its shards left in the
    // last shuffled order, and the trained values remain in the caller's parameter tensors.
    dade_opt_free(opt_ctx);
    dade_opt_result_free(result_train);
    dade_opt_result_free(result_val);
}
