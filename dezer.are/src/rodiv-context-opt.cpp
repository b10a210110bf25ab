// Training on top of the tensor library's optimiser: the set-up that marks
// a model's trainable weights and creates the optimiser context over the
// context's scheduler, and the epoch that feeds a dataset of token windows
// through forward graphs built anew for every micro-batch, each followed by
// its backward pass and optimiser step (or, past the split, by the forward
// pass alone).
//
// The labels are the next tokens of the window, given as one class per
// position; the loss is the cross entropy of the logits against them.
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-impl.h"
#include "rodiv-memory.h"
#include "rodiv-mmap.h"
#include "rodiv-model.h"

#include "dade-backend.h"
#include "dade-opt.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// Whether t's data lies in one of the model's file mappings, which are
// read-only: an optimiser step writing there would fault.
bool in_mapping(const rodiv_model & model, const dade_tensor * t) {
    const auto * p = static_cast<const char *>(t->data);
    for (const auto & m : model.pimpl->mappings) {
        const auto * base = static_cast<const char *>(m->addr());
        // The range is half-open: with base 0x1000 and size 0x100, 0x10ff counts as inside and
        // 0x1100 does not. A tensor without data, or a mapping without an address, matches
        // nothing.
        if (p && base && p >= base && p < base + m->size()) {
            return true;
        }
    }
    return false;
}

} // namespace

// All refusals come before the first change to the model's hyperparameters or cparams, so a false
// return leaves both as they were. Once it has succeeded, opt_ctx is set and a second call is
// refused.
bool rodiv_context::opt_init(rodiv_model * mdl, rodiv_opt_params lopt_params) {
    const char * fn = "rodiv_opt_init";
    if (opt_ctx) {
        RODIV_LOG_ERROR("%s: the context is already set up for training\n", fn);
        return false;
    }
    if (mdl != &model) {
        RODIV_LOG_ERROR("%s: the model is not the one this context was created for\n", fn);
        return false;
    }
    // A requested length of 0 means the context's own n_ctx. The batch sizes are then clamped
    // downwards: a request of 512 with n_batch 2048 and n_ubatch 64 gives 512, 512 and 64.
    const uint32_t n_ctx_train = lopt_params.n_ctx_train ? lopt_params.n_ctx_train : cparams.n_ctx;
    const uint32_t n_batch     = std::min(n_ctx_train, cparams.n_batch);
    const uint32_t n_ubatch    = std::min(n_batch, cparams.n_ubatch);
    // The epoch walks a window in whole batches with no shorter tail. A window of 512 with batches
    // of 200 would make the third batch read positions 400 to 599, past the end of the token
    // vector. The zero test stands first because the modulo after it divides by n_batch.
    if (n_batch == 0 || n_ctx_train % n_batch != 0 || n_batch % n_ubatch != 0) {
        RODIV_LOG_ERROR("%s: the training context %u must be a multiple of n_batch %u, and n_batch of n_ubatch %u\n",
                        fn, n_ctx_train, n_batch, n_ubatch);
        return false;
    }
    if (n_ctx_train > cparams.n_ctx) {
        RODIV_LOG_ERROR("%s: the training context %u exceeds the context's n_ctx %u\n", fn, n_ctx_train,
                        cparams.n_ctx);
        return false;
    }

    // Which weights train: F32 ones the filter takes, the token table and
    // the rope factors excepted.
    std::vector<dade_tensor *> params;
    // Empty slots are normal, as a model fills only the ones it uses. Without a filter nothing is
    // taken, so no weight is marked for training.
    auto                       take = [&](dade_tensor * t) {
        if (!t || t->type != DADE_TYPE_F32 || !lopt_params.param_filter ||
            !lopt_params.param_filter(t, lopt_params.param_filter_ud)) {
            return;
        }
        // The exception goes by tensor name, not by slot, so an output slot that points at the
        // token table is left out as well.
        if (strcmp(t->name, "token_embd.weight") == 0 || strcmp(t->name, "rope_freqs.weight") == 0) {
            return;
        }
        // One tensor can sit in several slots; it is listed once.
        if (std::find(params.begin(), params.end(), t) == params.end()) {
            params.push_back(t);
        }
    };
    // The context holds its model read-only; the caller's pointer is the
    // same model, and training is what may change it.
    rodiv_model & trained = *mdl;
    for (dade_tensor * t : { trained.type_embd, trained.pos_embd, trained.tok_norm, trained.tok_norm_b,
                             trained.output_norm, trained.output_norm_b, trained.output, trained.output_b }) {
        take(t);
    }
    // A layer record is a row of tensor slots and nothing else.
    static_assert(sizeof(rodiv_layer) % sizeof(dade_tensor *) == 0, "a layer record holds tensor slots only");
    for (rodiv_layer & layer : trained.layers) {
        // The record is walked as a plain array of pointers, so every field of rodiv_layer has to
        // be a tensor pointer. The assertion tests only the size: an integer as wide as a pointer
        // would pass it and then be dereferenced by take.
        dade_tensor ** slots = reinterpret_cast<dade_tensor **>(&layer);
        for (size_t i = 0; i < sizeof(rodiv_layer) / sizeof(dade_tensor *); ++i) {
            take(slots[i]);
        }
    }
    for (dade_tensor * t : params) {
        if (in_mapping(model, t)) {
            RODIV_LOG_ERROR("%s: weight '%s' is mapped read-only from the model file; load the model without a "
                            "mapping (load_mode none) to train it\n",
                            fn, t->name);
            return false;
        }
    }

    // opt_epoch and opt_epoch_iter read the window length back from here and derive the same batch
    // sizes from it, so it must hold the checked value.
    trained.hparams.n_ctx_train = n_ctx_train;
    if (cparams.flash_attn) {
        RODIV_LOG_INFO("%s: disabling flash attention, FLASH_ATTN_EXT has no backward pass\n", fn);
        cparams.flash_attn = false;
    }
    // The comparison is with the context's n_ctx, not the training length. Training windows of 256
    // in a context of 512 cap n_ubatch at 256 and so take the warning branch.
    if (n_ubatch == cparams.n_ctx) {
        cparams.opt_kv_grads = true;
    } else {
        RODIV_LOG_WARN("%s: n_ubatch (%u) != n_ctx (%u), the K and V projections will not receive gradients\n", fn,
                       n_ubatch, cparams.n_ctx);
    }
    // The reservation is redone after the parameter changes above, and before the scheduler is
    // handed to the optimiser.
    sched_need_reserve = true;
    sched_reserve();

    dade_opt_params op = dade_opt_default_params(sched.get(), DADE_OPT_LOSS_TYPE_CROSS_ENTROPY);
    // Micro-batches per batch: 256 / 64 gives 4. The divisibility check above makes the division
    // exact.
    op.opt_period      = int32_t(n_batch / n_ubatch);
    op.get_opt_pars    = lopt_params.get_opt_pars ? lopt_params.get_opt_pars : dade_opt_get_default_optimizer_params;
    op.get_opt_pars_ud = lopt_params.get_opt_pars_ud;
    op.optimizer       = dade_opt_optimizer_type(lopt_params.optimizer_type);
    opt_ctx.reset(dade_opt_init(op));
    // The marks must be in place before opt_epoch_iter builds its first graph, since the backward
    // pass is derived from the tensors marked as parameters.
    for (dade_tensor * t : params) {
        dade_set_param(t);
    }
    return true;
}

// Runs one window, with tokens and labels_sparse each holding n_ctx entries. Two offsets locate a
// micro-batch: pos_ctx is the start of the batch in the window, pos_batch the start of the
// micro-batch in the batch.
bool rodiv_context::opt_epoch_iter(dade_opt_dataset_t dataset, dade_opt_result_t result,
                                   const std::vector<rodiv_token> & tokens, const std::vector<rodiv_token> & labels_sparse,
                                   rodiv_batch_ext & batch, dade_opt_epoch_callback callback, bool train,
                                   int64_t idata_in_loop, int64_t ndata_in_loop, int64_t t_loop_start) {
    const char *   fn       = "opt_epoch_iter";
    const uint32_t n_ctx    = model.hparams.n_ctx_train;
    const uint32_t n_batch  = std::min(n_ctx, cparams.n_batch);
    const uint32_t n_ubatch = std::min(n_batch, cparams.n_ubatch);

    // Each window numbers its positions from 0 again, so the entries of the previous window have
    // to go first.
    memory->clear(true);
    for (uint32_t pos_ctx = 0; pos_ctx < n_ctx; pos_ctx += n_batch) {
        batch.clear();
        for (uint32_t k = 0; k < n_batch; ++k) {
            const int32_t i = batch.add_token(0);
            const rodiv_pos pos = rodiv_pos(pos_ctx + k);
            // Every position is flagged as an output because every position has a label to be
            // scored against.
            if (i < 0 || !batch.set_token_id(i, tokens[pos_ctx + k]) || !batch.set_token_pos(i, &pos) ||
                !batch.set_output(i, true)) {
                RODIV_LOG_ERROR("%s: failed to initialize batch\n", fn);
                return false;
            }
        }
        if (!balloc->init(batch, model.vocab, true)) {
            RODIV_LOG_ERROR("%s: failed to initialize batch\n", fn);
            return false;
        }
        n_queued_tokens += n_batch;
        embd_seq.clear();

        rodiv_memory_context_ptr mctx = memory->init_batch(*balloc, n_ubatch, true);
        if (!mctx || mctx->get_status() != RODIV_MEMORY_STATUS_SUCCESS) {
            RODIV_LOG_ERROR("%s: could not initialize batch\n", fn);
            return false;
        }
        if (output_reserve(int32_t(n_batch)) < n_batch) {
            RODIV_LOG_ERROR("%s: could not reserve space for batch with %d outputs\n", fn, int(n_batch));
            return false;
        }

        uint32_t pos_batch = 0;
        do {
            const rodiv_ubatch & ubatch = mctx->get_ubatch();
            // With all tokens flagged as outputs, the output count of a micro-batch equals its
            // token count.
            n_outputs                   = ubatch.n_tokens;
            if (!mctx->apply()) {
                RODIV_LOG_ERROR("%s: failed to update the memory context\n", fn);
                break;
            }
            // An unsupported context type throws here, before ctx_compute_opt exists, so there is
            // nothing to free on that path.
            const llm_graph_type gtype = cparams.ctx_type == RODIV_CONTEXT_TYPE_GENERAL ? LLM_GRAPH_TYPE_DEFAULT
                                         : cparams.ctx_type == RODIV_CONTEXT_TYPE_MTP
                                             ? llm_graph_type(3)
                                             : throw std::runtime_error("Unsupported ctx type");
            llm_graph_result * res    = get_gf_res_prev();
            llm_graph_params   params = graph_params(res, ubatch, mctx.get(), gtype);
            gf_res_alloc              = nullptr;
            res->reset();
            dade_cgraph * gf = model.build_graph(params);
            if (!gf || !res->t_tokens || !res->t_logits) {
                RODIV_LOG_ERROR("%s: failed to build the training graph\n", fn);
                return false;
            }
            const size_t     size = dade_graph_size(gf);
            // The context holds only tensor and graph records, no tensor data (the final true).
            // The room is four tensor records per graph slot plus two graphs with gradients, so a
            // graph size of 2048 reserves 8192 tensor records.
            dade_init_params ip   = { 4 * size * dade_tensor_overhead() + 2 * dade_graph_overhead_custom(size, true),
                                      nullptr, true };
            dade_context *   ctx_compute_opt = dade_init(ip);
            // The order matters: prepare names the graph with its input and output, alloc then
            // gives the tensors storage, with the backward part only when train is set, and only
            // after that can inputs and labels be written.
            dade_opt_prepare_alloc(opt_ctx.get(), ctx_compute_opt, gf, res->t_tokens, res->t_logits);
            dade_opt_alloc(opt_ctx.get(), train);
            res->set_inputs(&ubatch);
            {
                dade_tensor * labels = dade_opt_labels(opt_ctx.get());
                DADE_ASSERT(labels->ne[1] == n_ubatch);
                // One row of vocabulary width per position, all zero but for the label's entry.
                // With 32000 tokens, label 5 at k = 2 sets element 2 * 32000 + 5 = 64005.
                std::vector<float> onehot(size_t(labels->ne[0]) * size_t(labels->ne[1]), 0.0f);
                for (uint32_t k = 0; k < ubatch.n_tokens; ++k) {
                    const int32_t ilabel = labels_sparse[pos_ctx + pos_batch + k];
                    // Checked before the write, because a label outside the row would set an entry
                    // of another position or miss the buffer.
                    if (ilabel < 0 || ilabel >= labels->ne[0]) {
                        RODIV_LOG_ERROR("%s: label %d at position %u is not a token of the %lld-token vocabulary\n",
                                        fn, ilabel, pos_ctx + pos_batch + k, (long long) labels->ne[0]);
                        dade_free(ctx_compute_opt);
                        return false;
                    }
                    onehot[size_t(k) * size_t(labels->ne[0]) + size_t(ilabel)] = 1.0f;
                }
                dade_backend_tensor_set(labels, onehot.data(), 0, onehot.size() * sizeof(float));
            }
            copy_experts = {};
            dade_opt_eval(opt_ctx.get(), result);
            if (callback) {
                // The callback gets a count from 1 across the whole loop. With windows of 512 and
                // micro-batches of 64, sample 2 starts at 16; pos_ctx 256 and pos_batch 64 add 320
                // / 64 + 1 = 6, giving 22.
                callback(train, opt_ctx.get(), dataset, result,
                         idata_in_loop + (pos_ctx + pos_batch) / n_ubatch + 1, ndata_in_loop, t_loop_start);
            }
            // Freed only after the callback, which is handed the optimiser context whose graph
            // tensors live here.
            dade_free(ctx_compute_opt);
            pos_batch += ubatch.n_tokens;
        } while (mctx->next());
    }
    return true;
}

// Samples below idata_split train, the rest are evaluated. A split of 0 only evaluates, a split
// equal to the sample count only trains. When a window returns false the whole epoch ends,
// evaluation included.
void rodiv_context::opt_epoch(dade_opt_dataset_t dataset, dade_opt_result_t result_train,
                              dade_opt_result_t result_eval, int64_t idata_split,
                              dade_opt_epoch_callback callback_train, dade_opt_epoch_callback callback_eval) {
    const char * fn = "rodiv_opt_epoch";
    if (!opt_ctx) {
        RODIV_LOG_ERROR("%s: the context is not set up for training (rodiv_opt_init)\n", fn);
        return;
    }
    const uint32_t n_ctx    = model.hparams.n_ctx_train;
    const uint32_t n_batch  = std::min(cparams.n_batch, n_ctx);
    const uint32_t n_ubatch = std::min(n_batch, cparams.n_ubatch);
    if (!dataset) {
        RODIV_LOG_ERROR("%s: no dataset\n", fn);
        return;
    }
    const int64_t  ndata    = dade_opt_dataset_ndata(dataset);
    if (idata_split < 0 || idata_split > ndata) {
        RODIV_LOG_ERROR("%s: the split %lld lies outside the dataset's %lld samples\n", fn, (long long) idata_split,
                        (long long) ndata);
        return;
    }
    const dade_tensor * data = dade_opt_dataset_data(dataset);
    const dade_tensor * lbls = dade_opt_dataset_labels(dataset);
    // The host copies below fill vectors of exactly n_ctx tokens, so width and element type must
    // match.
    if (!lbls || data->type != DADE_TYPE_I32 || lbls->type != DADE_TYPE_I32 || data->ne[0] != n_ctx ||
        lbls->ne[0] != n_ctx) {
        RODIV_LOG_ERROR("%s: the dataset must hold windows of %u I32 tokens with as many I32 labels\n", fn, n_ctx);
        return;
    }
    const int64_t ubatch_per_ctx = n_ctx / n_ubatch;

    rodiv_batch_ext          batch(n_batch, model.hparams.n_embd_inp_v(), model.hparams.n_embd_inp_enc_v(),
                                   int32_t(cparams.n_seq_max), memory.get(), rodiv_vocab_n_tokens(&model.vocab),
                                   model.hparams.n_pos_per_embd());
    std::vector<rodiv_token>         tokens(n_ctx, 0);
    std::vector<rodiv_token>         labels_sparse(n_ctx, 0);

    int64_t t_loop_start = dade_time_us();
    for (int64_t idata = 0; idata < idata_split; ++idata) {
        dade_opt_dataset_get_batch_host(dataset, tokens.data(), n_ctx * sizeof(rodiv_token), labels_sparse.data(),
                                        idata);
        if (!opt_epoch_iter(dataset, result_train, tokens, labels_sparse, batch, callback_train, true,
                            idata * ubatch_per_ctx, idata_split * ubatch_per_ctx, t_loop_start)) {
            return;
        }
    }
    // The clock restarts so that the evaluation callback does not count training time.
    t_loop_start = dade_time_us();
    for (int64_t idata = idata_split; idata < ndata; ++idata) {
        dade_opt_dataset_get_batch_host(dataset, tokens.data(), n_ctx * sizeof(rodiv_token), labels_sparse.data(),
                                        idata);
        if (!opt_epoch_iter(dataset, result_eval, tokens, labels_sparse, batch, callback_eval, false,
                            (idata - idata_split) * ubatch_per_ctx, (ndata - idata_split) * ubatch_per_ctx,
                            t_loop_start)) {
            return;
        }
    }
}
