// Decoding and encoding: a batch is checked, split into micro-batches by the
// sequence memory, computed graph by graph, and its outputs are copied to
// the host buffers in the order the caller submitted the tokens.
#include "rodiv-context.h"

#include "rodiv-batch-ext-ctx.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"
#include "rodiv-sampler.h"
#include "models/vudo.h"

#include <algorithm>
#include <stdexcept>

// Reads the first size bytes of t asynchronously; the call's time counts
// as synchronisation in the stage's phase times.
static void zorv_phase_get_async(rodiv_stage_phase_times & pt, dade_backend_t backend, const dade_tensor * t,
                                 void * dst, size_t size) {
    time_meas tm(pt.t_sync_us);
    // The read is only queued here, so dst must stay allocated and unmoved until the context is
    // synchronised. That is why decode() and encode() call synchronize() before they clear
    // embd_seq.
    dade_backend_tensor_get_async(backend, t, dst, 0, size);
}

// Whether any output row of the micro-batch is read on the host: rows whose
// every sequence is sampled on the device are not.
static bool needs_raw_logits(const rodiv_ubatch & ubatch, const std::map<rodiv_seq_id, rodiv_sampler *> & samplers) {
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        if (!ubatch.output[i]) {
            continue;
        }
        for (int32_t s = 0; s < ubatch.n_seq_id[i]; ++s) {
            // One sequence without a device sampler is enough to need the row. If a token belongs
            // to sequences 0 and 1 and only 0 has a sampler, the host still has to sample for 1.
            if (!samplers.count(ubatch.seq_id[i][s])) {
                return true;
            }
        }
    }
    // Also the result for a micro-batch with no output rows; copy_outputs then skips the logits
    // transfer altogether.
    return false;
}

// A learned position table has one row per position a token may take: a
// position past its rows (a sequence started or shifted beyond the table)
// is refused here rather than read out of range by the lookup.
static bool positions_in_table(const rodiv_model & model, const rodiv_batch_ext & batch, const char * fn) {
    // Without a learned table there is no row limit to enforce, so any position passes this check.
    if (model.pos_embd == nullptr) {
        return true;
    }
    const int64_t rows = model.pos_embd->ne[1];
    for (size_t i = 0; i < batch.tokens.size(); ++i) {
        const rodiv_pos p = batch.tokens[i].pos[0];
        // Rows are numbered from 0, so with 512 rows the positions 0 to 511 pass, while 512 and -1
        // are refused. The comparison is done in 64 bits to match the tensor's dimension type.
        if (p < 0 || int64_t(p) >= rows) {
            RODIV_LOG_ERROR("%s: %s: token %zu is at position %d, outside the %lld rows of its position table "
                            "(n_ctx_train)\n",
                            fn, llm_arch_name(model.arch), i, int(p), (long long) rows);
            return false;
        }
    }
    return true;
}

// One row tensor per output row into a strided view.
template <typename T>
static void copy_tensor_async_rows(const std::vector<dade_tensor *> & tensors, buffer_view<T> & dst, size_t stride,
                                   uint32_t row0, dade_backend_sched_t sched, std::vector<uint32_t> * counts) {
    // A destination that was never allocated, or a graph that produced no such tensors, is a
    // normal case and copies nothing.
    if (!dst.has_data() || tensors.empty()) {
        return;
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        dade_tensor * t = tensors[i];
        // A missing tensor leaves its row untouched but still uses up its index, so entry i keeps
        // belonging to output row row0 + i.
        if (!t) {
            continue;
        }
        const size_t n = size_t(dade_nelements(t));
        DADE_ASSERT(dade_is_contiguous(t) && "sampling tensor must be contiguous for async copy");
        // A tensor may hold fewer values than the stride. The rest of the row is then not written,
        // and the caller needs counts to know how many values are valid.
        DADE_ASSERT(n <= stride);
        const size_t row = row0 + i;
        // The bound uses the real length n, not the full stride. With stride 100, row0 = 2 and i =
        // 1, the data goes to row 3 and starts at element 300, so dst needs at least 300 + n
        // elements.
        DADE_ASSERT(row * stride + n <= dst.size);
        dade_backend_t backend = dade_backend_sched_get_tensor_backend(sched, t);
        DADE_ASSERT(backend != nullptr);
        dade_backend_tensor_get_async(backend, t, dst.data + row * stride, 0, n * sizeof(T));
        if (counts) {
            DADE_ASSERT(row < counts->size());
            (*counts)[row] = uint32_t(n);
        }
    }
}

// Queues the transfer of one micro-batch's results, appending them after those of earlier
// micro-batches. Two running offsets are needed: n_outputs_prev for buffers with one row per
// output, and n_tokens_prev for buffers with one row per token. Rows land in compute order;
// decode() works out the caller's order once the last micro-batch is done. The host data is
// readable only after a synchronize().
void rodiv_context::copy_outputs(llm_graph_result * res, const rodiv_ubatch & ubatch, uint32_t n_outputs_prev,
                                 uint32_t n_tokens_prev, uint32_t n_outputs_cur) {
    dade_backend_sched_t s       = sched.get();
    const int64_t        n_vocab = rodiv_vocab_n_tokens(&model.vocab);
    const int64_t        n_embd_out = model.hparams.n_embd_out_v();
    const int64_t        n_embd_h   = model.hparams.n_embd_nextn();

    dade_tensor * t_logits = res->t_logits;
    // The pooled tensor wins when the graph made one. A null here, with embeddings switched off,
    // disables the whole embedding block below.
    dade_tensor * t_embd   = (cparams.embeddings && res->t_embd) ? (res->t_embd_pooled ? res->t_embd_pooled : res->t_embd)
                                                                 : nullptr;
    dade_tensor * t_h      = cparams.embeddings_nextn ? res->t_h_nextn : nullptr;

    // This is decided for the micro-batch as a whole: if one row is needed on the host, all of its
    // output rows are copied, including those sampled on the device.
    if (logits.has_data() && t_logits && n_outputs_cur > 0 && needs_raw_logits(ubatch, sampling.samplers)) {
        dade_backend_t backend_res = dade_backend_sched_get_tensor_backend(s, t_logits);
        DADE_ASSERT(backend_res != nullptr);
        DADE_ASSERT((n_outputs_prev + n_outputs_cur) * n_vocab <= (int64_t) logits.size);
        // With a vocabulary of 1000 and 4 outputs already stored, this micro-batch's logits start
        // at float 4000.
        zorv_phase_get_async(phase_times, backend_res, t_logits, logits.data + size_t(n_outputs_prev) * n_vocab,
                             size_t(n_outputs_cur) * n_vocab * sizeof(float));
    }

    if (embd.has_data() && t_embd && n_outputs_cur > 0) {
        dade_backend_t backend_embd = dade_backend_sched_get_tensor_backend(s, t_embd);
        DADE_ASSERT(backend_embd != nullptr);
        // Type 0 keeps one embedding per output row in embd. Types 1 to 4 yield one vector per
        // sequence, which goes into embd_seq under its sequence id.
        switch (cparams.pooling_type) {
            case 0:
                DADE_ASSERT((n_outputs_prev + n_outputs_cur) * n_embd_out <= (int64_t) embd.size);
                zorv_phase_get_async(phase_times, backend_embd, t_embd,
                                     embd.data + size_t(n_outputs_prev) * n_embd_out,
                                     size_t(n_outputs_cur) * n_embd_out * sizeof(float));
                break;
            case 1:
            case 2:
            case 3:
            case 4: {
                // Type 4 returns classifier scores, so its row is n_cls_out wide and not as wide
                // as an embedding.
                const int64_t width = cparams.pooling_type == 4 ? int64_t(model.hparams.n_cls_out) : n_embd_out;
                for (uint32_t k = 0; k < ubatch.n_seqs_unq; ++k) {
                    const rodiv_seq_id sid = ubatch.seq_id_unq[k];
                    auto &             v   = embd_seq[sid];
                    // The vector gets its size before the read is queued, because the read writes
                    // straight into its storage. Resizing it to another width while the read is
                    // pending would leave the read with a stale pointer.
                    v.resize(size_t(width));
                    // seq_idx maps the sequence id to its row in the pooled tensor. With a width
                    // of 768 and index 2, the read starts at float 1536, which is byte 6144.
                    dade_backend_tensor_get_async(backend_embd, t_embd, v.data(),
                                                  size_t(width) * ubatch.seq_idx[sid] * sizeof(float),
                                                  size_t(width) * sizeof(float));
                }
                break;
            }
            default:
                DADE_ABORT("unknown pooling type");
        }
    }

    bool nextn_unmasked = false;
    if (embd_nextn.has_data() && t_h && cparams.pooling_type == 0 && !cparams.embd_nextn_dev) {
        const bool    masked = cparams.embeddings_nextn_masked;
        // Masked rows exist only for outputs, unmasked rows for every token, so both the offset
        // and the row count change units. After 8 earlier tokens of which 2 were outputs, masked
        // rows continue at row 2 and unmasked rows at row 8.
        const int64_t offset = masked ? n_outputs_prev : n_tokens_prev;
        const int64_t n_rows = masked ? n_outputs_cur : ubatch.n_tokens;
        if (n_rows > 0) {
            dade_backend_t backend_h = dade_backend_sched_get_tensor_backend(s, t_h);
            DADE_ASSERT(backend_h != nullptr);
            DADE_ASSERT((offset + n_rows) * n_embd_h <= (int64_t) embd_nextn.size);
            zorv_phase_get_async(phase_times, backend_h, t_h, embd_nextn.data + size_t(offset) * n_embd_h,
                                 size_t(n_rows) * n_embd_h * sizeof(float));
            // Only the unmasked layout is indexed by token, and only then does this buffer need
            // the batch index list extended below.
            nextn_unmasked = !masked;
        }
    }

    const bool captured = extract_layer_inputs(res, n_tokens_prev, ubatch.n_tokens);
    // Token-indexed rows are stored in compute order, and embd_batch_idxs records which batch
    // entry each one came from. It is extended once even if both layer inputs and unmasked rows
    // were copied.
    if (captured || nextn_unmasked) {
        DADE_ASSERT(ubatch.data && ubatch.data->batch_idxs.size() == ubatch.n_tokens);
        // Row n of the token-indexed buffers must match entry n of this list. The list therefore
        // has to grow in every micro-batch of a decode or in none; skipping one and then appending
        // would trip this check.
        DADE_ASSERT(embd_batch_idxs.size() == (size_t) n_tokens_prev);
        embd_batch_idxs.insert(embd_batch_idxs.end(), ubatch.data->batch_idxs.begin(), ubatch.data->batch_idxs.end());
    }

    if (!sampling.samplers.empty()) {
        // A sampled token is one value per row, so it needs no count. The three tensors after it
        // may hold fewer than n_vocab values per row, so they use a full vocabulary stride and
        // record the actual length.
        copy_tensor_async_rows(res->t_sampled, sampling.sampled, 1, n_outputs_prev, s, nullptr);
        copy_tensor_async_rows(res->t_sampled_logits, sampling.logits, size_t(n_vocab), n_outputs_prev, s,
                               &sampling.logits_count);
        copy_tensor_async_rows(res->t_sampled_probs, sampling.probs, size_t(n_vocab), n_outputs_prev, s,
                               &sampling.probs_count);
        copy_tensor_async_rows(res->t_sampled_candidates, sampling.candidates, size_t(n_vocab), n_outputs_prev, s,
                               &sampling.candidates_count);
    }
}

// On entry out_ids[i] is the batch position of the output stored in row i. The function sorts
// out_ids in place, records the row swaps that do the same to the stored data, and fills
// output_ids with the inverse map from batch position to row. For {2, 0, 1} the swaps are (0,1)
// and (1,2), after which rows 0, 1 and 2 hold the outputs of tokens 0, 1 and 2. The swaps must be
// replayed in the order they were pushed.
void rodiv_output_order(std::vector<int32_t> & out_ids, std::vector<int32_t> & output_ids,
                        std::vector<rodiv_context::swap_info> & swaps) {
    // The map is filled before the order is examined, because the early return below leaves it as
    // the final result.
    for (size_t i = 0; i < out_ids.size(); ++i) {
        output_ids[size_t(out_ids[i])] = int32_t(i);
    }
    bool sorted = true;
    for (size_t i = 0; i < out_ids.size(); ++i) {
        // This tests for row i being token i, not merely for ascending order. {1, 3} is ascending
        // but fails the test; it then passes through the sort without a swap and ends with the
        // same map.
        sorted = sorted && out_ids[i] == int32_t(i);
    }
    if (sorted || out_ids.size() < 2) {
        return;
    }
    // Selection sort: at most n - 1 row swaps, applied to the rows lazily.
    for (size_t i = 0; i + 1 < out_ids.size(); ++i) {
        size_t j_min = i;
        for (size_t j = i + 1; j < out_ids.size(); ++j) {
            if (out_ids[j] < out_ids[j_min]) {
                j_min = j;
            }
        }
        if (j_min != i) {
            std::swap(out_ids[i], out_ids[j_min]);
            swaps.push_back({ uint32_t(i), uint32_t(j_min) });
        }
    }
    // The earlier map described the unsorted rows. Clearing it to -1 and rebuilding it keeps
    // positions without an output at -1.
    std::fill(output_ids.begin(), output_ids.end(), -1);
    for (size_t i = 0; i < out_ids.size(); ++i) {
        output_ids[size_t(out_ids[i])] = int32_t(i);
    }
}

int32_t rodiv_context::decode(const rodiv_batch & batch) {
    rodiv_batch_compat compat(*this, batch, 0);
    // The converted batch is owned by compat, which stays alive until the inner decode returns. A
    // failed conversion is reported as -1, the same code as a refused batch.
    return compat.ok ? decode(*compat.ext) : -1;
}

int32_t rodiv_context::encode(const rodiv_batch & batch) {
    rodiv_batch_compat compat(*this, batch, model.hparams.n_embd_inp_enc_v());
    return compat.ok ? encode(*compat.ext) : -1;
}

// Returns 0 on success, 1 if the memory has no room for the batch, 2 if the computation was
// aborted, -1 if the batch is refused, -2 if memory, output space or allocation fails, and -3 for
// other compute failures. Apart from the hand-over to encode(), each -1 is returned before earlier
// outputs are dropped or the memory is touched, so new argument checks belong in that first part.
int32_t rodiv_context::decode(const rodiv_batch_ext & batch) {
    if (target_freed) {
        RODIV_LOG_ERROR("%s: the target context this %s draft reads was freed; the draft cannot decode\n", __func__,
                        model.arch_name().c_str());
        return -1;
    }
    if (!memory) {
        RODIV_LOG_DEBUG("%s: cannot decode batches with this context (calling encode() instead)\n", __func__);
        return encode(batch);
    }
    // This has to come before the checks below, which read tokens[0] without looking at the size.
    if (batch.tokens.empty()) {
        RODIV_LOG_ERROR("%s: n_tokens == 0\n", __func__);
        return -1;
    }
    // a T5 decoder attends to the encoder's rows, which only an encode makes
    if (model.arch == LLM_ARCH_T5 && cross.seq_ids_enc.empty()) {
        RODIV_LOG_ERROR("%s: a %s decode reads the encoder's output: call rodiv_encode on the prompt first\n",
                        __func__, model.arch_name().c_str());
        return -1;
    }
    // A width of 0 is let through; only a stated width has to match the decoder's input.
    if (batch.n_embd_batch != 0 && batch.n_embd_batch != batch.n_embd) {
        RODIV_LOG_ERROR("%s: embd row width %zu does not match the decoder input %zu\n", __func__,
                        size_t(batch.n_embd_batch), size_t(batch.n_embd));
        return -1;
    }
    // The first entry decides whether the batch uses embd rows. This support check must come
    // before the next block, which dereferences ctx_other and its layer input tensor.
    if (batch.tokens[0].embd_row >= 0 && !supports_embd_row()) {
        RODIV_LOG_ERROR("%s: this context cannot read embd rows (needs a DFlash/DSpark decoder and a layer input device "
                        "buffer in ctx_other)\n",
                        __func__);
        return -1;
    }
    if (batch.tokens[0].embd_row >= 0) {
        // a row past the target's capture would be gathered from beyond it
        const int64_t n_rows = cparams.ctx_other->layer_inp_dev.tensor->ne[1];
        for (size_t i = 0; i < batch.tokens.size(); ++i) {
            const int32_t row = batch.tokens[i].embd_row;
            // Once entry 0 names a row, every entry must name one, so a batch mixing rows with -1
            // is refused.
            if (row < 0 || row >= n_rows) {
                RODIV_LOG_ERROR("%s: entry %zu reads embd row %d, outside the %lld rows of the layer input buffer\n",
                                __func__, i, int(row), (long long) n_rows);
                return -1;
            }
        }
    }
    if (batch.tokens[0].state_row >= 0 && !supports_state_row()) {
        RODIV_LOG_ERROR("%s: this context cannot read state rows (needs an MTP context and an h_nextn device buffer in "
                        "ctx_state_src)\n",
                        __func__);
        return -1;
    }

    // an MTP graph reads the hidden row each entry follows; without one its
    // input would be filled from nothing
    if (cparams.ctx_type == RODIV_CONTEXT_TYPE_MTP) {
        for (size_t i = 0; i < batch.tokens.size(); ++i) {
            // Either source will do: a hidden row carried by the batch entry itself, or the index
            // of a row in the source context's device buffer.
            if (!batch.tokens[i].has_state && batch.tokens[i].state_row < 0) {
                RODIV_LOG_ERROR("%s: an MTP context needs the hidden row each entry follows; entry %zu has none\n",
                                __func__, i);
                return -1;
            }
        }
    }

    // In these modes each token must produce an output, whatever flags the caller set on it. The
    // count taken after init() is checked against this.
    const bool output_all = cparams.embeddings || !cparams.causal_attn;

    if (!sampling.samplers.empty()) {
        std::vector<int32_t> counts(cparams.kv_unified ? RODIV_MAX_SEQ : cparams.n_seq_max, 0);
        for (const auto & t : batch.tokens) {
            // With embeddings on, every token becomes an output, so unflagged tokens count towards
            // the per-sequence limit too.
            if (!t.output && !cparams.embeddings) {
                continue;
            }
            for (rodiv_seq_id s : t.seq_ids) {
                // Ids outside the table are passed over here only to keep the index into counts in
                // range.
                if (s < 0 || size_t(s) >= counts.size()) {
                    continue;
                }
                const int32_t before = counts[size_t(s)]++;
                // before is the count without the current token. With a limit of 1, the first
                // output of a sequence sees 0 and passes, the second sees 1 and is refused.
                // Sequences without a backend sampler have no such limit.
                if (sampling.samplers.count(s) && uint32_t(before) >= cparams.n_outputs_max_per_seq) {
                    RODIV_LOG_ERROR("%s: backend sampling supports at most %u outputs per sequence (seq_id %d had %d)\n",
                                    __func__, cparams.n_outputs_max_per_seq, s, counts[size_t(s)]);
                    return -1;
                }
            }
        }
    }

    // A batch larger than the context was sized for would outgrow the
    // buffers reserved at construction.
    const uint32_t n_tokens_all = uint32_t(batch.tokens.size());
    if (n_tokens_all > cparams.n_batch) {
        RODIV_LOG_ERROR("%s: n_tokens = %u exceeds n_batch = %u\n", __func__, n_tokens_all, cparams.n_batch);
        return -1;
    }
    if (!cparams.causal_attn && n_tokens_all > cparams.n_ubatch) {
        RODIV_LOG_ERROR("%s: non-causal attention needs the batch in one micro-batch, n_tokens = %u > n_ubatch = %u\n",
                        __func__, n_tokens_all, cparams.n_ubatch);
        return -1;
    }

    if (!positions_in_table(model, batch, __func__)) {
        return -1;
    }
    if (!balloc->init(batch, model.vocab, output_all)) {
        RODIV_LOG_ERROR("%s: failed to initialize batch\n", __func__);
        return -1;
    }
    const uint32_t n_outputs_all = balloc->get_n_outputs();
    if (output_all && n_outputs_all != n_tokens_all) {
        RODIV_LOG_ERROR("%s: pooled embedding requires that all tokens are output (n_outputs_all = %u, n_tokens_all = %u)\n",
                        __func__, n_outputs_all, n_tokens_all);
        return -1;
    }
    if (n_outputs_all > cparams.n_outputs_max) {
        RODIV_LOG_ERROR("%s: %u outputs exceed n_outputs_max = %u\n", __func__, n_outputs_all, cparams.n_outputs_max);
        return -1;
    }

    // Reads queued by an earlier call may still be writing into these vectors, so they must finish
    // before the vectors are freed.
    if (!embd_seq.empty()) {
        synchronize();
        embd_seq.clear();
    }
    if (t_compute_start_us == 0) {
        t_compute_start_us = rodiv_time_us();
    }
    n_queued_tokens += n_tokens_all;
    output_swaps.clear();
    embd_batch_idxs.clear();

    sched_reserve();
    memory_update(false);

    rodiv_memory_context_ptr mctx;
    // Allows a single retry, so a batch that still does not fit after the memory was optimised
    // cannot loop forever.
    bool                     retried = false;
    while (true) {
        mctx = memory->init_batch(*balloc, cparams.n_ubatch, output_all);
        if (!mctx) {
            return -2;
        }
        const rodiv_memory_status st = mctx->get_status();
        if (st == RODIV_MEMORY_STATUS_SUCCESS) {
            break;
        }
        if (st == RODIV_MEMORY_STATUS_FAILED_PREPARE) {
            if (!retried) {
                retried = true;
                // A second attempt makes sense only if the update reports that it changed
                // something. Otherwise the same split would fail again, and the call returns 1.
                if (memory_update(true)) {
                    RODIV_LOG_DEBUG("%s: retrying batch size %d after cache optimization\n", __func__,
                                    int(balloc->get_n_tokens()));
                    continue;
                }
            }
            RODIV_LOG_WARN("%s: failed to find a memory slot for batch of size %d\n", __func__,
                           int(balloc->get_n_tokens()));
            return 1;
        }
        if (st == RODIV_MEMORY_STATUS_NO_UPDATE) {
            RODIV_LOG_ERROR("%s: unexpected memory context status: %d\n", __func__, int(st));
            return -2;
        }
        RODIV_LOG_ERROR("%s: compute failed while preparing batch of size %d\n", __func__, int(balloc->get_n_tokens()));
        return -2;
    }

    // Space for the whole batch is reserved once, before the first graph. The loop queues reads
    // into these buffers, so they must not be reallocated between micro-batches.
    if (output_reserve(int32_t(n_outputs_all)) < n_outputs_all) {
        RODIV_LOG_ERROR("%s: could not reserve space for batch with %d outputs\n", __func__, int(n_outputs_all));
        return -2;
    }

    for (const auto & [seq, chain] : sampling.samplers) {
        rodiv_sampler_backend_begin(chain);
    }

    // Rows shared with other contexts: wait until they are written (or
    // read) before the first graph.
    rodiv_context * lctx_other = batch.tokens[0].embd_row >= 0 ? cparams.ctx_other : nullptr;
    // As with the checks above, the first entry speaks for the whole batch. A null pointer here
    // turns off both the wait before the loop and the read marker after it.
    rodiv_context * lctx_src   = batch.tokens[0].state_row >= 0 ? cparams.ctx_state_src : nullptr;
    dade_backend_t  b_other    = lctx_other ? backend_from_dev(lctx_other->layer_inp_dev.dev) : nullptr;
    dade_backend_t  b_src      = lctx_src ? backend_from_dev(lctx_src->h_nextn_dev.dev) : nullptr;
    if (lctx_other) {
        // Waiting on the write event covers just the shared rows. Without an event or a matching
        // backend, the other context has to finish all of its work instead.
        if (lctx_other->layer_inp_dev.ev_write && b_other) {
            dade_backend_event_synchronize(lctx_other->layer_inp_dev.ev_write);
        } else {
            lctx_other->synchronize();
        }
    }
    // This decode may overwrite the layer inputs that another context is still reading. That
    // reader set read_pending at the end of its own decode, and its event must pass first.
    if (layer_inp_dev.tensor && layer_inp_dev.ev_read && layer_inp_dev.read_pending && layer_inp_dev.backend) {
        dade_backend_event_wait(layer_inp_dev.backend, layer_inp_dev.ev_read);
    }
    if (lctx_src) {
        // write_pending is set by the source context's own decode once its last graph is queued.
        // If it is not set, the event has nothing to wait for and a full synchronise is used.
        if (lctx_src->h_nextn_dev.write_pending && lctx_src->h_nextn_dev.ev_write) {
            dade_backend_event_synchronize(lctx_src->h_nextn_dev.ev_write);
        } else {
            lctx_src->synchronize();
        }
    }
    // The same protection for this context's hidden rows: a reader that recorded ev_read must be
    // done before new rows replace the ones it reads.
    if (cparams.embd_nextn_dev && h_nextn_dev.tensor && h_nextn_dev.read_pending && h_nextn_dev.backend &&
        h_nextn_dev.ev_read) {
        dade_backend_event_wait(h_nextn_dev.backend, h_nextn_dev.ev_read);
    }

    uint32_t n_outputs_prev = 0;
    uint32_t n_tokens_prev  = 0;
    do {
        const rodiv_ubatch & ubatch = mctx->get_ubatch();
        uint32_t             n_out  = 0;
        if (n_outputs_all == n_tokens_all) {
            n_out = ubatch.n_tokens;
        } else {
            for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
                n_out += ubatch.output[i] ? 1 : 0;
            }
        }
        // n_outputs holds the count of the current micro-batch while its graph is processed. It is
        // set back to the batch total after the loop.
        n_outputs = n_out;

        const llm_graph_type gtype =
            cparams.ctx_type == RODIV_CONTEXT_TYPE_GENERAL ? LLM_GRAPH_TYPE_DEFAULT
            : cparams.ctx_type == RODIV_CONTEXT_TYPE_MTP
                ? llm_graph_type(3)
                : throw std::runtime_error("Unsupported ctx type");

        // Take a failed micro-batch back out of the memory, from the first
        // position each of its sequences reached, whether it failed with a
        // status or with an exception (an input that could not be set).
        const char * fn        = __func__;
        auto         take_back = [&]() {
            std::vector<rodiv_pos> pos_min(RODIV_MAX_SEQ, -1);
            for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
                const rodiv_seq_id s = ubatch.seq_id[i][0];
                const rodiv_pos    p = ubatch.pos[i];
                // Finds the lowest position per sequence, since token order within the micro-batch
                // is not assumed. Tokens at 7, 8 and 9 of sequence 0 give 7, and everything from 7
                // onwards is then removed from that sequence.
                if (pos_min[size_t(s)] == -1 || p < pos_min[size_t(s)]) {
                    pos_min[size_t(s)] = p;
                }
            }
            for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
                if (pos_min[size_t(s)] == -1) {
                    continue;
                }
                RODIV_LOG_WARN("%s: removing memory module entries for seq_id = %d, pos = [%d, +inf)\n", fn, s,
                               pos_min[size_t(s)]);
                memory->seq_rm(s, pos_min[size_t(s)], -1);
            }
        };

        dade_status        status = DADE_STATUS_SUCCESS;
        llm_graph_result * res    = nullptr;
        try {
            res = process_ubatch(ubatch, gtype, mctx.get(), status);
        } catch (...) {
            take_back();
            throw;
        }
        // Only this micro-batch is undone. What earlier micro-batches of the same call stored at
        // lower positions stays in the memory, so a failed decode can leave part of the batch
        // applied.
        if (!res) {
            take_back();
            switch (status) {
                case DADE_STATUS_ALLOC_FAILED: return -2;
                case DADE_STATUS_ABORTED:      return 2;
                // A missing result together with a success status is a contradiction, so the
                // process stops rather than return a misleading code.
                case DADE_STATUS_SUCCESS:      DADE_ABORT("should not happen");
                default:                       return -3;
            }
        }
        DADE_ASSERT(n_outputs_prev + n_out <= n_outputs_all);
        // copy_outputs expects the totals from before this micro-batch, so both counters are
        // advanced only afterwards.
        copy_outputs(res, ubatch, n_outputs_prev, n_tokens_prev, n_out);
        n_tokens_prev += ubatch.n_tokens;
        n_outputs_prev += n_out;
    } while (mctx->next());

    // Records after the last graph.
    if (layer_inp_dev.tensor && layer_inp_dev.ev_write && layer_inp_dev.backend) {
        dade_backend_event_record(layer_inp_dev.ev_write, layer_inp_dev.backend);
    }
    if (cparams.embd_nextn_dev && h_nextn_dev.tensor && h_nextn_dev.ev_write && h_nextn_dev.backend) {
        dade_backend_event_record(h_nextn_dev.ev_write, h_nextn_dev.backend);
        h_nextn_dev.write_pending = true;
    }
    if (lctx_src) {
        // Marks the point where this context has finished reading the source's rows; the source
        // waits for it before its next overwrite. If no event can be recorded, the reads are
        // completed here so that nothing is left pending.
        if (b_src && lctx_src->h_nextn_dev.ev_read) {
            dade_backend_event_record(lctx_src->h_nextn_dev.ev_read, b_src);
            lctx_src->h_nextn_dev.read_pending = true;
        } else {
            synchronize();
        }
    }
    if (lctx_other) {
        // The same hand-shake for the layer input rows of the other context, whose next decode
        // checks read_pending.
        if (b_other && lctx_other->layer_inp_dev.ev_read) {
            dade_backend_event_record(lctx_other->layer_inp_dev.ev_read, b_other);
            lctx_other->layer_inp_dev.read_pending = true;
        } else {
            synchronize();
        }
    }

    n_outputs = n_outputs_all;
    if (n_outputs_all > 0) {
        std::vector<int32_t> & out_ids = balloc->get_out_ids();
        DADE_ASSERT(out_ids.size() == (size_t) n_outputs);
        // Only the index map is put in the caller's order here. The rows themselves may still be
        // in transfer, so their swaps are stored in output_swaps to be applied later.
        rodiv_output_order(out_ids, output_ids, output_swaps);
    }
    return 0;
}

// Runs the whole batch as one encoder graph without a memory context, so there is no loop and
// every result starts at row 0 of its buffer. The return codes have the same meaning as in
// decode(), except that 1 does not occur.
int32_t rodiv_context::encode(const rodiv_batch_ext & batch) {
    if (batch.tokens.empty()) {
        RODIV_LOG_ERROR("%s: n_tokens == 0\n", __func__);
        return -1;
    }
    if (batch.n_embd_batch != 0 && batch.n_embd_batch != model.hparams.n_embd_inp_enc_v()) {
        RODIV_LOG_ERROR("%s: embd row width %zu does not match the encoder input %u\n", __func__,
                        size_t(batch.n_embd_batch), model.hparams.n_embd_inp_enc_v());
        return -1;
    }
    if (batch.tokens[0].embd_row >= 0) {
        RODIV_LOG_ERROR("%s: embd row batches are not supported by encode\n", __func__);
        return -1;
    }
    if (!positions_in_table(model, batch, __func__)) {
        return -1;
    }
    // A context that has a memory as well as an encoder needs a row for every token, because the
    // decoder attends to all of them. Otherwise the embeddings setting decides.
    if (!balloc->init(batch, model.vocab, memory ? true : cparams.embeddings)) {
        RODIV_LOG_ERROR("%s: failed to initialize batch\n", __func__);
        return -1;
    }
    const uint32_t n_tokens = balloc->get_n_tokens();
    balloc->split_reset();
    // Asking for n_tokens at once keeps the batch in one piece.
    const rodiv_ubatch ubatch = balloc->split_simple(n_tokens);
    if (n_tokens > cparams.n_ubatch) {
        RODIV_LOG_ERROR("%s: the encoder reads the batch in one pass, n_tokens = %u > n_ubatch = %u, increase n_ubatch "
                        "(-ub)\n",
                        __func__, n_tokens, cparams.n_ubatch);
        return -1;
    }
    if (!embd_seq.empty()) {
        synchronize();
    }
    embd_seq.clear();
    if (t_compute_start_us == 0) {
        t_compute_start_us = rodiv_time_us();
    }
    sched_reserve();
    n_queued_tokens += n_tokens;

    const uint32_t n_outputs_all = balloc->get_n_outputs();
    if (n_outputs_all > cparams.n_outputs_max) {
        RODIV_LOG_ERROR("%s: %u outputs exceed n_outputs_max = %u\n", __func__, n_outputs_all, cparams.n_outputs_max);
        return -1;
    }
    if (output_reserve(int32_t(n_outputs_all)) < n_outputs_all) {
        RODIV_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", __func__, n_outputs_all);
        return -2;
    }
    for (uint32_t i = 0, row = 0; i < n_tokens; ++i) {
        if (ubatch.output[i]) {
            // Rows are numbered in token order, skipping tokens without an output. With outputs on
            // tokens 1 and 3, output_ids[1] is 0 and output_ids[3] is 1.
            output_ids[i] = int32_t(row++);
        }
    }
    n_outputs = n_outputs_all;

    const bool causal = cparams.causal_attn;
    // The encoder graph lets tokens attend in both directions whatever the context is set to. The
    // old value is kept because decode() reads the same flag for its own checks.
    cparams.causal_attn = false;
    dade_status        status = DADE_STATUS_SUCCESS;
    llm_graph_result * res    = process_ubatch(ubatch, LLM_GRAPH_TYPE_ENCODER, nullptr, status);
    cparams.causal_attn       = causal;
    if (!res) {
        switch (status) {
            case DADE_STATUS_ALLOC_FAILED: return -2;
            case DADE_STATUS_ABORTED:      return 2;
            case DADE_STATUS_SUCCESS:      DADE_ABORT("should not happen");
            default:                       return -3;
        }
    }

    dade_backend_sched_t s          = sched.get();
    const int64_t        n_vocab    = rodiv_vocab_n_tokens(&model.vocab);
    const int64_t        n_embd_out = model.hparams.n_embd_out_v();
    if (logits.has_data() && res->t_logits) {
        dade_backend_t b = dade_backend_sched_get_tensor_backend(s, res->t_logits);
        DADE_ASSERT(b != nullptr);
        dade_backend_tensor_get_async(b, res->t_logits, logits.data, 0, size_t(n_outputs) * n_vocab * sizeof(float));
    }
    dade_tensor * t_embd = res->t_embd_pooled ? res->t_embd_pooled : res->t_embd;
    if (embd.has_data() && t_embd) {
        dade_backend_t b = dade_backend_sched_get_tensor_backend(s, t_embd);
        DADE_ASSERT(b != nullptr);
        if (cparams.pooling_type == 0) {
            DADE_ASSERT(n_outputs * n_embd_out <= (int64_t) embd.size);
            dade_backend_tensor_get_async(b, t_embd, embd.data, 0, size_t(n_outputs) * n_embd_out * sizeof(float));
        } else {
            // The same layout as in copy_outputs: one vector per distinct sequence, with type 4 as
            // wide as the classifier output.
            const int64_t width = cparams.pooling_type == 4 ? int64_t(model.hparams.n_cls_out) : n_embd_out;
            for (uint32_t k = 0; k < ubatch.n_seqs_unq; ++k) {
                const rodiv_seq_id sid = ubatch.seq_id_unq[k];
                auto &             v   = embd_seq[sid];
                v.resize(size_t(width));
                dade_backend_tensor_get_async(b, t_embd, v.data(), size_t(width) * ubatch.seq_idx[sid] * sizeof(float),
                                              size_t(width) * sizeof(float));
            }
        }
    }
    if (embd_nextn.has_data() && res->t_h_nextn && cparams.pooling_type == 0) {
        dade_backend_t b = dade_backend_sched_get_tensor_backend(s, res->t_h_nextn);
        DADE_ASSERT(b != nullptr);
        const int64_t n_embd_h = model.hparams.n_embd_nextn();
        DADE_ASSERT(n_outputs * n_embd_h <= (int64_t) embd_nextn.size);
        dade_backend_tensor_get_async(b, res->t_h_nextn, embd_nextn.data, 0,
                                      size_t(n_outputs) * n_embd_h * sizeof(float));
    }

    if (model.arch_name() == "t5" && t_embd) {
        // The embeddings were only queued for reading above, and the copy below takes them from
        // the host buffer, so the transfer must be complete first.
        synchronize();
        cross.n_embd = t_embd->ne[0];
        cross.n_enc  = t_embd->ne[1];
        // Keeps a separate copy for the decoder, as embd is reused by later calls. A width of 512
        // and 10 encoder rows make 5120 floats.
        cross.v_embd.assign(embd.data, embd.data + size_t(cross.n_embd * cross.n_enc));
        // Each encoder row remembers the sequences it belongs to. Filling this list is also what
        // lets a later T5 decode() pass its check that an encode has taken place.
        cross.seq_ids_enc.assign(n_tokens, {});
        for (uint32_t i = 0; i < n_tokens; ++i) {
            for (int32_t k = 0; k < ubatch.n_seq_id[i]; ++k) {
                cross.seq_ids_enc[i].insert(ubatch.seq_id[i][k]);
            }
        }
    }
    // a decision model's malformed annotation leaves NaN scores (the input's
    // log line names the first bad token) and fails the call
    if (model.arch == LLM_ARCH_VUDO && ubatch.decision_order && !vudo_get_spans(ubatch).valid) {
        // Reads into the host buffers are still queued at this point, so they are finished before
        // the call reports failure.
        synchronize();
        return -1;
    }
    return 0;
}
