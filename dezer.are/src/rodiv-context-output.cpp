// The context's host output buffer: its layout, the lazy reordering of rows
// into the caller's token order, row resolution and the getters, and the two
// device buffers other contexts read rows from.
#include "rodiv-context.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"

#include "dade-alloc.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Reserves one host buffer, cuts it into typed views, and hands out rows of those views in the
// order the caller submitted tokens. output_reserve sizes and divides the buffer and resets the
// row map; later steps record pending row moves in output_swaps and embd_batch_idxs. Getters of
// row views call output_reorder first, which applies those moves once and empties both lists, and
// then use output_resolve_row to turn a batch index into a row. The last part manages two device
// tensors of rows, guarded by events or a full synchronize, and tells whether this context can
// read rows from another context's tensor.
template <typename T> void swap_rows(buffer_view<T> & v, size_t width, size_t i0, size_t i1) {
    // A view that was not reserved is skipped here, so output_reorder can pass its views without
    // asking which outputs are switched on.
    if (!v.has_data() || width == 0) {
        return;
    }
    T * a = v.data + i0 * width;
    T * b = v.data + i1 * width;
    std::swap_ranges(a, a + width, b);
}

}  // namespace

// Returns the number of rows reserved, or 0 when the allocation fails. The result can exceed the
// request: asking for 1 output with n_seq_max = 4 reserves 4 rows. The call also discards the old
// row map, so rows resolved before it are no longer valid.
uint32_t rodiv_context::output_reserve(int32_t n_outputs_req) {
    const rodiv_hparams & hp = model.hparams;

    const int64_t n_outputs_max = std::max<int64_t>(n_outputs_req, cparams.n_seq_max);
    const size_t  N             = size_t(n_outputs_max);
    const size_t  V             = size_t(std::max(0, rodiv_vocab_n_tokens(&model.vocab)));
    const size_t  E             = hp.n_embd_out_v();
    const size_t  H             = hp.n_embd_nextn();
    const size_t  D             = hp.n_embd;
    const size_t  B             = cparams.n_batch;
    const bool    is_t5         = model.arch_name() == "t5";

    // Sizes here count elements, not bytes. With V = 1000, E = 64 and N = 4, plain generation
    // needs 4000 logits. With embeddings on, no t5 and no logits in the graph, it needs 0 logits
    // and 256 embedding values, which is 1024 bytes once multiplied by 4.
    const size_t logits_size = (is_t5 || !cparams.embeddings || graph_has_logits) ? V * N : 0;
    const size_t embd_size   = (cparams.embeddings || is_t5) ? E * N : 0;
    // Masked nextn rows exist per output, so N of them are enough. Unmasked rows exist per batch
    // token and need B, whatever number of outputs was requested.
    const size_t nextn_size  = cparams.embeddings_nextn ? (cparams.embeddings_nextn_masked ? H * N : H * B) : 0;
    size_t       layer_total = 0;
    if (!cparams.embd_layer_inp_dev) {
        for (bool f : cparams.embd_layer_inp_flags) {
            layer_total += f ? D * B : 0;
        }
    }
    const bool   backend_sampling = !sampling.samplers.empty();
    const size_t s_logits         = backend_sampling ? V * N : 0;
    const size_t s_probs          = backend_sampling ? V * N : 0;
    const size_t s_tokens         = backend_sampling ? N : 0;
    const size_t s_cands          = backend_sampling ? V * N : 0;

    // This sum must cover the same pieces that take() hands out below. A new view needs its size
    // added here as well, or the last views would run past the end of the buffer.
    const size_t total = 4 * (logits_size + embd_size + nextn_size + layer_total + s_logits + s_probs + s_tokens + s_cands);

    if (output_ids.empty() && B != 0) {
        output_ids.resize(B);
    }

    // The buffer only grows: a smaller request keeps the present allocation and just divides it
    // anew. Old contents are therefore not cleared on reuse.
    if (!buf_output || dade_backend_buffer_get_size(buf_output.get()) < total) {
        if (buf_output) {
            // Pending work may still write into the old buffer, so it has to finish before the
            // memory is released. The old buffer goes before the new one is allocated, which
            // avoids holding both at once.
            synchronize();
            buf_output.reset();
            logits.data = embd.data = embd_nextn.data = nullptr;
            for (auto & v : embd_layer_inp) {
                v = {};
            }
        }
        // The CPU buffer type is the fallback; if the output device offers a host buffer type of
        // its own, that one is used instead.
        dade_backend_buffer_type_t buft = dade_backend_cpu_buffer_type();
        if (dade_backend_dev_t dev = model.dev_output()) {
            if (dade_backend_buffer_type_t host = dade_backend_dev_host_buffer_type(dev)) {
                buft = host;
            }
        }
        buf_output.reset(dade_backend_buft_alloc_buffer(buft, total));
        if (!buf_output) {
            RODIV_LOG_ERROR("%s: failed to allocate output buffer of size %.2f MiB\n", __func__,
                            total / (1024.0 * 1024.0));
            return 0;
        }
        dade_backend_buffer_clear(buf_output.get(), 0);
    }

    float * base = (float *) dade_backend_buffer_get_base(buf_output.get());
    size_t  off  = 0;
    // Hands out consecutive pieces by moving an element offset. A size of 0 gives a null pointer
    // and leaves the offset alone, which is how a disabled output ends up as a view without data.
    // For sizes 4000, 0 and 256 the pieces start at 0, null and 4000.
    auto    take = [&](size_t n) {
        float * p = n ? base + off : nullptr;
        off += n;
        return p;
    };
    logits     = { take(logits_size), logits_size };
    embd       = { take(embd_size), embd_size };
    embd_nextn = { take(nextn_size), nextn_size };
    for (size_t il = 0; il < embd_layer_inp.size(); ++il) {
        // Layer rows kept on the device get an empty host view, so get_embeddings_layer_inp
        // reports them as not captured. The bounds check allows the flag list to be shorter than
        // the list of layers.
        const bool on     = !cparams.embd_layer_inp_dev && il < cparams.embd_layer_inp_flags.size() &&
                            cparams.embd_layer_inp_flags[il];
        embd_layer_inp[il] = on ? buffer_view<float>{ take(D * B), D * B } : buffer_view<float>{};
    }
    if (backend_sampling) {
        sampling.logits     = { take(s_logits), s_logits };
        sampling.probs      = { take(s_probs), s_probs };
        // Token ids share the float buffer, so this relies on rodiv_token being 4 bytes wide, the
        // element size used for the total.
        sampling.sampled    = { (rodiv_token *) take(s_tokens), s_tokens };
        sampling.candidates = { (rodiv_token *) take(s_cands), s_cands };
        sampling.logits_count.assign(N, 0);
        sampling.probs_count.assign(N, 0);
        sampling.candidates_count.assign(N, 0);
        // The value -1 is also what get_sampled_token_ith returns for a missing token, so a row
        // that no sampler filled reads as "nothing sampled".
        std::fill(sampling.sampled.data, sampling.sampled.data + N, rodiv_token(-1));
    } else {
        sampling.logits = sampling.probs = {};
        sampling.sampled = sampling.candidates = {};
        sampling.logits_count.clear();
        sampling.probs_count.clear();
        sampling.candidates_count.clear();
    }

    // Marks each batch position as having no output. output_resolve_row refuses such positions
    // until a later step writes their row numbers.
    std::fill(output_ids.begin(), output_ids.end(), -1);
    n_outputs = 0;

    DADE_ASSERT(N <= cparams.n_outputs_max && "n_outputs_max <= cparams.n_outputs_max");
    return uint32_t(N);
}

// Applies the recorded row moves and forgets them, so a second call without new work does nothing.
// output_ids is not touched here, which means it must already describe the order that holds after
// the swaps.
void rodiv_context::output_reorder() {
    const size_t V = size_t(std::max(0, rodiv_vocab_n_tokens(&model.vocab)));
    const size_t E = model.hparams.n_embd_out_v();
    const size_t H = model.hparams.n_embd_nextn();
    const size_t D = model.hparams.n_embd;

    // The swaps must run in the recorded order, since each one acts on the result of those before
    // it. Every view indexed by output row has to take part, or its rows would no longer match
    // output_ids.
    for (const swap_info & s : output_swaps) {
        swap_rows(logits, V, s.i0, s.i1);
        swap_rows(embd, E, s.i0, s.i1);
        // Masked nextn rows are output rows and move with the logits. Unmasked ones are indexed by
        // token and are handled in the second loop.
        if (cparams.embeddings_nextn_masked) {
            swap_rows(embd_nextn, H, s.i0, s.i1);
        }
        if (!sampling.samplers.empty()) {
            swap_rows(sampling.logits, V, s.i0, s.i1);
            swap_rows(sampling.probs, V, s.i0, s.i1);
            swap_rows(sampling.candidates, V, s.i0, s.i1);
            swap_rows(sampling.sampled, 1, s.i0, s.i1);
            for (auto * c : { &sampling.logits_count, &sampling.probs_count, &sampling.candidates_count }) {
                // The count lists hold one entry per reserved row and are indexed separately from
                // the views, so both indices are checked before the exchange.
                if (s.i0 < c->size() && s.i1 < c->size()) {
                    std::swap((*c)[s.i0], (*c)[s.i1]);
                }
            }
        }
    }
    output_swaps.clear();

    // Per-token rows: follow each cycle of the permutation in place.
    for (size_t i = 0; i < embd_batch_idxs.size(); ++i) {
        // Row i currently holds the data of token embd_batch_idxs[i]. For {2, 0, 1}, the first
        // pass swaps rows 0 and 2 and leaves {1, 0, 2}; the second swaps rows 0 and 1 and leaves
        // {0, 1, 2}. The values must form a permutation, because the loop ends only when index i
        // has come home.
        while (embd_batch_idxs[i] != int32_t(i)) {
            const int32_t j = embd_batch_idxs[i];
            DADE_ASSERT(j >= 0 && (size_t) j < embd_batch_idxs.size());
            if (!cparams.embeddings_nextn_masked) {
                swap_rows(embd_nextn, H, i, size_t(j));
            }
            for (auto & v : embd_layer_inp) {
                swap_rows(v, D, i, size_t(j));
            }
            // Each swap puts row j in its final place, and slot i takes over the entry that j had.
            // Reading entry j must come before overwriting it, or the rest of the cycle is lost.
            embd_batch_idxs[i]          = embd_batch_idxs[size_t(j)];
            embd_batch_idxs[size_t(j)] = j;
        }
    }
    embd_batch_idxs.clear();
}

// Maps a caller's index to an output row and throws when there is none. It is const and does not
// apply pending swaps, so callers run output_reorder first.
uint32_t rodiv_context::output_resolve_row(int32_t i) const {
    int64_t j;
    if (i < 0) {
        // Negative indices count back from the last output and bypass output_ids. With 3 outputs,
        // -1 gives row 2 and -3 gives row 0, while -4 gives -1 and is refused by the range check
        // below.
        j = int64_t(n_outputs) + i;
    } else {
        if (size_t(i) >= output_ids.size()) {
            throw std::runtime_error(format("out of range [0, %zu)", output_ids.size()));
        }
        // A non-negative index is a position in the batch, not an output number. If only tokens 2
        // and 5 of a batch asked for output, index 5 gives row 1 and index 3 holds -1, which
        // throws.
        j = output_ids[size_t(i)];
        if (j < 0) {
            throw std::runtime_error(format("batch.logits[%d] != true", i));
        }
    }
    // The cast to unsigned turns a negative j into a huge value, so one comparison rejects both
    // ends of the range.
    if (uint64_t(j) >= uint64_t(n_outputs)) {
        throw std::runtime_error(format("corrupt output buffer (j=%lld, n_outputs=%d)", (long long) j, int(n_outputs)));
    }
    return uint32_t(j);
}

// Returns the first row, with rows V values apart, or null when no logits were reserved. The
// pointer is into the shared output buffer and lasts only until output_reserve replaces or divides
// it anew.
float * rodiv_context::get_logits() {
    output_reorder();
    return logits.data;
}

float * rodiv_context::get_logits_ith(int32_t i) {
    output_reorder();
    try {
        // The exceptions stay inside this method: the catch logs the reason and the caller sees
        // null. The same pattern serves the other indexed getters.
        if (!logits.has_data()) {
            throw std::runtime_error("no logits");
        }
        const size_t V = size_t(rodiv_vocab_n_tokens(&model.vocab));
        return logits.data + size_t(output_resolve_row(i)) * V;
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: invalid logits id %d, reason: %s\n", __func__, i, e.what());
        return nullptr;
    }
}

float * rodiv_context::get_embeddings() {
    output_reorder();
    return embd.data;
}

float * rodiv_context::get_embeddings_ith(int32_t i) {
    output_reorder();
    try {
        if (!embd.has_data()) {
            throw std::runtime_error("no embeddings");
        }
        return embd.data + size_t(output_resolve_row(i)) * model.hparams.n_embd_out_v();
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: invalid embeddings id %d, reason: %s\n", __func__, i, e.what());
        return nullptr;
    }
}

// These vectors are stored by sequence id, outside the output buffer, so no reordering is needed.
// The pointer belongs to the map entry and is null for an unknown sequence.
float * rodiv_context::get_embeddings_seq(rodiv_seq_id seq_id) {
    auto it = embd_seq.find(seq_id);
    return it == embd_seq.end() ? nullptr : it->second.data();
}

float * rodiv_context::get_embeddings_nextn() {
    output_reorder();
    return embd_nextn.data;
}

float * rodiv_context::get_embeddings_nextn_ith(int32_t i) {
    output_reorder();
    try {
        if (!embd_nextn.has_data()) {
            throw std::runtime_error("no nextn embeddings");
        }
        const size_t H = model.hparams.n_embd_nextn();
        size_t       row;
        // The meaning of i depends on the mode. Masked rows go through the output map, so negative
        // indices work; unmasked rows are addressed directly by batch position, and a negative
        // index is an error.
        if (cparams.embeddings_nextn_masked) {
            row = output_resolve_row(i);
        } else {
            // The view's size is in floats, so the test is on the end of the row. With H = 4 and a
            // batch of 8 the size is 32: i = 7 ends at 32 and passes, i = 8 would end at 36 and is
            // refused.
            if (i < 0 || size_t(i + 1) * H > embd_nextn.size) {
                throw std::runtime_error(format("out of range [0, %zu)", embd_nextn.size / H));
            }
            row = size_t(i);
        }
        return embd_nextn.data + row * H;
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: invalid nextn embeddings id %d, reason: %s\n", __func__, i, e.what());
        return nullptr;
    }
}

float * rodiv_context::get_embeddings_layer_inp(uint32_t lid) {
    output_reorder();
    // A layer never asked for, or one past the model, is a caller's mistake
    // to report, not a reason to end the process.
    if (lid >= embd_layer_inp.size() || !embd_layer_inp[lid].has_data()) {
        RODIV_LOG_ERROR("%s: the input rows of layer %u were not captured (rodiv_set_embeddings_layer_inp)\n", __func__,
                        lid);
        return nullptr;
    }
    // Points at the row of the first batch token; the row of token i starts i * n_embd floats
    // further on.
    return embd_layer_inp[lid].data;
}

rodiv_token rodiv_context::get_sampled_token_ith(int32_t i) {
    output_reorder();
    if (!sampling.sampled.has_data()) {
        // A result of -1 covers three cases: no backend sampling, an index that does not resolve,
        // and a row still holding its initial value. Only the failed index is logged.
        return -1;
    }
    int64_t row;
    try {
        row = output_resolve_row(i);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: invalid backend sampled token id %d, reason: %s\n", __func__, i, e.what());
        return -1;
    }
    DADE_ASSERT(row < (int64_t) sampling.sampled.size);
    return sampling.sampled.data[row];
}

// A row of a V-wide sampled view, or null when the row holds nothing.
static float * sampled_row(rodiv_context & ctx, buffer_view<float> & v, const std::vector<uint32_t> & counts,
                           int32_t i, const char * fn, const char * what) {
    // v and counts refer to the context's own members, so the swaps made here are visible in both
    // before they are read below.
    ctx.output_reorder();
    if (!v.has_data()) {
        return nullptr;
    }
    uint32_t row;
    try {
        row = ctx.output_resolve_row(i);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: invalid backend sampled %s id %d, reason: %s\n", fn, what, i, e.what());
        return nullptr;
    }
    if (row >= counts.size() || counts[row] == 0) {
        return nullptr;
    }
    // Rows are always a full vocabulary apart, even when the count says that fewer entries are
    // filled. Callers must read only as many values as the matching count getter reports.
    return v.data + size_t(row) * size_t(rodiv_vocab_n_tokens(&ctx.model.vocab));
}

float * rodiv_context::get_sampled_probs_ith(int32_t i) {
    return sampled_row(*this, sampling.probs, sampling.probs_count, i, __func__, "probs");
}

float * rodiv_context::get_sampled_logits_ith(int32_t i) {
    return sampled_row(*this, sampling.logits, sampling.logits_count, i, __func__, "logits");
}

// Never reports an error: a missing view, an empty row and an index that does not resolve all
// yield the full-vocabulary id list. In those cases get_sampled_candidates_count returns 0, which
// tells the two kinds of result apart.
rodiv_token * rodiv_context::get_sampled_candidates_ith(int32_t i) {
    output_reorder();
    try {
        const uint32_t row = output_resolve_row(i);
        if (sampling.candidates.has_data() && row < sampling.candidates_count.size() &&
            sampling.candidates_count[row] > 0) {
            return sampling.candidates.data + size_t(row) * size_t(rodiv_vocab_n_tokens(&model.vocab));
        }
    } catch (const std::exception &) {
    }
    return sampling.token_ids_full_vocab.data();
}

// The value in none is used only when the view itself is absent. An index that does not resolve,
// or a row past the count list, gives 0 instead.
static uint32_t sampled_count(rodiv_context & ctx, bool present, uint32_t none, const std::vector<uint32_t> & counts,
                              int32_t i, const char * fn, const char * what) {
    ctx.output_reorder();
    if (!present) {
        return none;
    }
    uint32_t row;
    try {
        row = ctx.output_resolve_row(i);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: invalid backend sampled %s count id %d, reason: %s\n", fn, what, i, e.what());
        return 0;
    }
    return row < counts.size() ? counts[row] : 0;
}

uint32_t rodiv_context::get_sampled_candidates_count(int32_t i) {
    return sampled_count(*this, sampling.candidates.has_data(), 0, sampling.candidates_count, i, __func__,
                         "candidates");
}

uint32_t rodiv_context::get_sampled_logits_count(int32_t i) {
    // Without backend-sampled logits the count is the vocabulary size, while the probs and
    // candidates counters answer 0 in the same situation.
    return sampled_count(*this, sampling.logits.has_data(), uint32_t(rodiv_vocab_n_tokens(&model.vocab)),
                         sampling.logits_count, i, __func__, "logits");
}

uint32_t rodiv_context::get_sampled_probs_count(int32_t i) {
    return sampled_count(*this, sampling.probs.has_data(), 0, sampling.probs_count, i, __func__, "probs");
}

// ---------------------------------------------------------------------------
// Device rows
// ---------------------------------------------------------------------------

dade_backend_t rodiv_context::backend_from_dev(dade_backend_dev_t dev) const {
    // The backend stays owned by the context's list; the caller only borrows the pointer.
    for (const auto & b : backends) {
        if (dade_backend_get_device(b.get()) == dev) {
            return b.get();
        }
    }
    return nullptr;
}

// A one-tensor context holding an f32 tensor of ne0 x ne1 in buft.
static bool alloc_device_tensor(rodiv_context::device_rows & set, const char * name, int64_t ne0, int64_t ne1,
                                dade_backend_buffer_type_t buft) {
    // The context has room for one tensor's bookkeeping only. The values live in the buffer taken
    // from buft, so set ends up holding both. On failure it may be partly filled, and the callers
    // release it.
    dade_init_params ip = { dade_tensor_overhead(), nullptr, true };
    set.ctx             = dade_init(ip);
    if (!set.ctx) {
        return false;
    }
    set.tensor = dade_new_tensor_2d(set.ctx, DADE_TYPE_F32, ne0, ne1);
    dade_set_name(set.tensor, name);
    set.buf = dade_backend_alloc_ctx_tensors_from_buft(set.ctx, buft);
    return set.buf != nullptr;
}

// Returns true when the rows are on the device or were not asked for, and false when this call had
// to fall back. Pending work is awaited first, because it may still use the tensor about to be
// released.
bool rodiv_context::h_nextn_dev_alloc() {
    synchronize();
    h_nextn_dev.release();
    if (!cparams.embd_nextn_dev) {
        return true;
    }
    auto fall_back = [&](const char * why) {
        RODIV_LOG_WARN("%s: %s, extracting the h_nextn rows to host memory\n", "h_nextn_dev_alloc", why);
        // Clearing the flag makes the fallback last: later calls return true at once without
        // trying again. Host space for the rows is reserved by output_reserve whatever this flag
        // says.
        cparams.embd_nextn_dev = false;
        h_nextn_dev.release();
        return false;
    };
    dade_backend_dev_t dev = model.dev_output();
    dade_backend_t     b   = dev ? backend_from_dev(dev) : nullptr;
    if (!b) {
        return fall_back("no device backend for the model output");
    }
    const int64_t H = model.hparams.n_embd_nextn();
    // The tensor has n_seq_max + n_batch rows of H floats. With 4 sequences, a batch of 512 and H
    // = 1024 that is 516 rows, or about 2 MiB.
    if (!alloc_device_tensor(h_nextn_dev, "h_nextn_dev", H, int64_t(cparams.n_seq_max + cparams.n_batch),
                             dade_backend_dev_buffer_type(dev))) {
        return fall_back("failed to allocate the h_nextn device buffer");
    }
    h_nextn_dev.dev     = dev;
    h_nextn_dev.backend = b;
    // Events are created only when none are held. Both are needed, so if either is missing the
    // pair is given up and the rows go to the host.
    if (!h_nextn_dev.ev_write) {
        h_nextn_dev.ev_write = dade_backend_event_new(dev);
        h_nextn_dev.ev_read  = dade_backend_event_new(dev);
        if (!h_nextn_dev.ev_write || !h_nextn_dev.ev_read) {
            h_nextn_dev.free_events();
            return fall_back("the device has no events");
        }
    }
    RODIV_LOG_INFO("%s: %10s h_nextn buffer size = %8.2f MiB\n", "h_nextn_dev_alloc",
                   dade_backend_buffer_name(h_nextn_dev.buf),
                   dade_backend_buffer_get_size(h_nextn_dev.buf) / 1024.0 / 1024.0);
    return true;
}

void rodiv_context::layer_inp_dev_alloc() {
    synchronize();
    // The tensor, buffer and context are freed one by one, leaving the events in place; the check
    // near the end then reuses them rather than creating new ones. The pointers are nulled so that
    // supports_embd_row sees no tensor if the method returns early.
    layer_inp_dev.tensor  = nullptr;
    layer_inp_dev.backend = nullptr;
    if (layer_inp_dev.buf) {
        dade_backend_buffer_free(layer_inp_dev.buf);
        layer_inp_dev.buf = nullptr;
    }
    if (layer_inp_dev.ctx) {
        dade_free(layer_inp_dev.ctx);
        layer_inp_dev.ctx = nullptr;
    }
    const int64_t k = std::count(cparams.embd_layer_inp_flags.begin(), cparams.embd_layer_inp_flags.end(), true);
    if (!cparams.embd_layer_inp_dev || k == 0) {
        return;
    }
    dade_backend_dev_t         dev  = model.dev_output();
    dade_backend_buffer_type_t buft = dev ? dade_backend_dev_buffer_type(dev) : dade_backend_cpu_buffer_type();
    // Each row has room for the inputs of all k flagged layers of one batch token. Three layers of
    // 4096 floats make rows of 12288.
    if (!alloc_device_tensor(layer_inp_dev, "layer_inp_dev", k * model.hparams.n_embd, cparams.n_batch, buft)) {
        RODIV_LOG_WARN("%s: failed to allocate the layer input device buffer, using host copies\n",
                       "layer_inp_dev_alloc");
        // output_reserve reads this flag, so the host views for the layers appear only when it
        // runs after this fallback.
        cparams.embd_layer_inp_dev = false;
        layer_inp_dev.release();
        return;
    }
    RODIV_LOG_INFO("%s: %10s layer input buffer size = %8.2f MiB (%d layers)\n", "layer_inp_dev_alloc",
                   dade_backend_buffer_name(layer_inp_dev.buf),
                   dade_backend_buffer_get_size(layer_inp_dev.buf) / 1024.0 / 1024.0, int(k));
    layer_inp_dev.dev     = dev;
    layer_inp_dev.backend = dev ? backend_from_dev(dev) : nullptr;
    if (layer_inp_dev.backend && !layer_inp_dev.ev_write) {
        layer_inp_dev.ev_write     = dade_backend_event_new(dev);
        layer_inp_dev.ev_read      = dade_backend_event_new(dev);
        layer_inp_dev.read_pending = false;
    }
}

bool rodiv_context::get_h_nextn_rows(int64_t row0, int64_t n, float * dst) {
    const dade_tensor * t = h_nextn_dev.tensor;
    // The tensor is checked before its row count is read. A range may end exactly at the last row:
    // with 516 rows, row0 = 512 and n = 4 pass, and n = 5 is refused.
    if (row0 < 0 || n < 0 || !t || row0 + n > t->ne[1]) {
        return false;
    }
    // If a write is marked by its event, waiting for that event is enough. Otherwise the whole
    // context is synchronized, so that the rows are complete before they are copied. dst needs
    // room for n full rows.
    if (h_nextn_dev.write_pending && h_nextn_dev.ev_write) {
        dade_backend_event_synchronize(h_nextn_dev.ev_write);
    } else {
        synchronize();
    }
    dade_backend_tensor_get(t, dst, size_t(row0) * t->nb[1], size_t(n) * t->nb[1]);
    return true;
}

bool rodiv_context::set_h_nextn_rows(int64_t row0, int64_t n, const float * src) {
    dade_tensor * t = h_nextn_dev.tensor;
    if (row0 < 0 || n < 0 || !t || row0 + n > t->ne[1]) {
        return false;
    }
    // A reader may still be using the old rows, so its event is awaited before they are
    // overwritten. With no read pending the copy starts at once.
    if (h_nextn_dev.read_pending && h_nextn_dev.ev_read) {
        dade_backend_event_synchronize(h_nextn_dev.ev_read);
    }
    dade_backend_tensor_set(t, src, size_t(row0) * t->nb[1], size_t(n) * t->nb[1]);
    return true;
}

// A tensor that was never allocated has no buffer and counts as unsupported. Otherwise one backend
// of ctx that accepts the buffer's type is enough.
static bool supports_tensor(const rodiv_context & ctx, const dade_tensor * t) {
    if (!t || !t->buffer) {
        return false;
    }
    for (const auto & b : ctx.backends) {
        if (dade_backend_supports_buft(b.get(), dade_backend_buffer_get_type(t->buffer))) {
            return true;
        }
    }
    return false;
}

bool rodiv_context::supports_embd_row() const {
    // The conditions run from left to right, so ctx_other is known to be set before its tensor is
    // looked up.
    return model.arch_name() == "dflash" && cparams.ctx_other &&
           supports_tensor(*this, cparams.ctx_other->layer_inp_dev.tensor);
}

bool rodiv_context::supports_state_row() const {
    if (cparams.ctx_type != RODIV_CONTEXT_TYPE_MTP || !cparams.ctx_state_src) {
        return false;
    }
    const dade_tensor * t = cparams.ctx_state_src->h_nextn_dev.tensor;
    // The source tensor's row width must equal the state width this model expects; rows of another
    // width could not be fed in, even if a backend can read the buffer.
    return t && uint64_t(t->ne[0]) == rodiv_batch_ext_select_n_embd_state(RODIV_CONTEXT_TYPE_MTP, model.hparams) && supports_tensor(*this, t);
}
