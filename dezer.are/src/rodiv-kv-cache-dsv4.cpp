// The DeepSeek V4 compressor state: per served layer an F32 "kv" and
// "score" tensor of [width, state size, n_stream x (n_rs_seq + 1)] that
// hold each stream's partial compression window in slot 0 and its rollback
// snapshots in the slots after it. Sequence copies zero the destination at
// once and move the live window at the next update, like the key caches'
// stream copies, so a copy and a batch never race on the same rows.
#include "rodiv-kv-cache-dsv4.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"

#include "dade-backend.h"

#include <map>
#include <stdexcept>
#include <string>

// Owns the tensors behind the compression windows and hands the graph row views into them. The
// constructor makes a tensor pair for each accepted layer and a live-window view per stream, then
// allocates one buffer per buffer type. The getters flatten streams and slots into the single row
// axis that the plans' indices count along, and the cpy methods write through it. A sequence copy
// is finished only when its queue is passed to apply_copies.
void dsv4_clear_slice(dade_tensor * tensor, uint32_t stream) {
    DADE_ASSERT(dade_is_contiguous(tensor));
    DADE_ASSERT(tensor->ne[3] == 1);
    DADE_ASSERT(stream < (uint32_t) tensor->ne[2]);
    // Tensors without memory behind them have nothing to zero.
    if (tensor->buffer == nullptr || tensor->data == nullptr) {
        return;
    }
    // One slice is a single run of nb[2] bytes only because the tensor is contiguous, hence the
    // assertion above.
    dade_backend_tensor_memset(tensor, 0, (size_t) stream * tensor->nb[2], tensor->nb[2]);
}

rodiv_dsv4_comp_state::rodiv_dsv4_comp_state(const rodiv_model & model, bool no_alloc, bool offload, bool unified,
                                             uint32_t n_seq_max, uint32_t ratio, uint32_t state_size, uint32_t width,
                                             uint32_t n_rs_seq, const char * name, const layer_filter_cb & filter) :
    ratio(ratio),
    state_size(state_size),
    width(width),
    n_stream(unified ? 1 : n_seq_max),
    n_rs_seq(n_rs_seq),
    bufs(no_alloc) {
    const uint32_t n_layer = model.hparams.n_layer();

    // Room for the worst case of all layers sharing one buffer type: each needs 2 tensors and 2
    // views per stream.
    rodiv_memory_ctx_map ctx_map(dade_tensor_overhead() * (2 * (size_t) n_stream + 2) * n_layer);

    const int64_t n_slices = (int64_t) n_stream * ((int64_t) n_rs_seq + 1);
    for (uint32_t il = 0; il < n_layer; ++il) {
        // An empty filter accepts every layer. A skipped layer gets no entry in map_layer_ids, so
        // asking for its tensors later throws.
        if (filter && !filter((int32_t) il)) {
            continue;
        }
        const char *                     dev_name = nullptr;
        const dade_backend_buffer_type_t buft     = model.cache_buft_layer((int) il, offload, &dev_name);
        RODIV_LOG_DEBUG("%s: layer %3d: dev = %s\n", "rodiv_dsv4_comp_state", il, dev_name);

        dade_context * ctx = ctx_map.get(buft);
        if (!ctx) {
            throw std::runtime_error("failed to create dade context for DSV4 compressor state");
        }
        layer l;
        l.il    = (int32_t) il;
        l.kv    = dade_new_tensor_3d(ctx, DADE_TYPE_F32, width, state_size, n_slices);
        l.score = dade_new_tensor_3d(ctx, DADE_TYPE_F32, width, state_size, n_slices);
        dade_format_name(l.kv, "dsv4_%s_state_kv_l%d", name, (int) il);
        dade_format_name(l.score, "dsv4_%s_state_score_l%d", name, (int) il);
        for (uint32_t s = 0; s < n_stream; ++s) {
            // Stream s is slice s because the live slot comes first; these views never reach a
            // snapshot.
            l.kv_stream.push_back(dade_view_2d(ctx, l.kv, width, state_size, l.kv->nb[1], s * l.kv->nb[2]));
            l.score_stream.push_back(
                dade_view_2d(ctx, l.score, width, state_size, l.score->nb[1], s * l.score->nb[2]));
        }
        // Must precede the push_back, as the current size is the index the new layer will get.
        map_layer_ids[(int32_t) il] = (int32_t) layers.size();
        layers.push_back(std::move(l));
    }

    // Runs after the layer loop, when every tensor and view has been created in its context.
    for (auto & [buft, ctx] : ctx_map.ctxs) {
        dade_backend_buffer_t buf = bufs.emplace(std::move(ctx), buft, "DSV4 compressor state");
        RODIV_LOG_INFO("%s: %10s DSV4 %s state buffer size = %8.2f MiB\n", "rodiv_dsv4_comp_state",
                       dade_backend_buffer_name(buf), name, dade_backend_buffer_get_size(buf) / 1048576.0);
    }
    RODIV_LOG_INFO("%s: %s ratio = %u, state = %u x %u, streams = %u, rs_seq = %u, layers = %zu, size = %7.2f MiB\n",
                   "rodiv_dsv4_comp_state", name, ratio, state_size, width, n_stream, n_rs_seq, layers.size(),
                   total_size() / 1048576.0);
}

size_t rodiv_dsv4_comp_state::total_size() const {
    size_t total = 0;
    for (const auto & [ctx, buf] : bufs.entries) {
        total += buf ? dade_backend_buffer_get_size(buf.get()) : 0;
    }
    return total;
}

// A negative id wipes whole buffers, while a valid one touches only its own slices.
void rodiv_dsv4_comp_state::clear(rodiv_seq_id seq_id, bool data) {
    if (!data) {
        return;
    }
    if (seq_id < 0) {
        for (const auto & [ctx, buf] : bufs.entries) {
            if (buf && dade_backend_buffer_get_size(buf.get()) != 0) {
                dade_backend_buffer_clear(buf.get(), 0);
            }
        }
        return;
    }
    DADE_ASSERT((uint32_t) seq_id < n_stream);
    for (const auto & l : layers) {
        // The slots of one stream lie n_stream slices apart: with 4 streams and 2 snapshots,
        // stream 1 owns slices 1, 5 and 9.
        for (uint32_t r = 0; r <= n_rs_seq; ++r) {
            dsv4_clear_slice(l.kv, (uint32_t) seq_id + r * n_stream);
            dsv4_clear_slice(l.score, (uint32_t) seq_id + r * n_stream);
        }
    }
}

void rodiv_dsv4_comp_state::seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst) {
    DADE_ASSERT(seq_id_src >= 0 && (uint32_t) seq_id_src < n_stream);
    DADE_ASSERT(seq_id_dst >= 0 && (uint32_t) seq_id_dst < n_stream);
    // Without this return, a copy onto itself would erase the window it is meant to keep.
    if (seq_id_src == seq_id_dst) {
        return;
    }
    // Clears the destination's snapshots as well; the queued copy brings back only the live
    // window, so they stay zero.
    clear(seq_id_dst, true);
    copies.src_streams.push_back((uint32_t) seq_id_src);
    copies.dst_streams.push_back((uint32_t) seq_id_dst);
}

// Works in queue order, which chained copies rely on: after 0 to 1 and 1 to 2, stream 2 ends up
// with the window of stream 0. The list is not emptied here, so the caller must not apply it
// twice.
void rodiv_dsv4_comp_state::apply_copies(const stream_copy_info & info) const {
    for (size_t i = 0; i < info.src_streams.size(); ++i) {
        const uint32_t src = info.src_streams[i];
        const uint32_t dst = info.dst_streams[i];
        for (const auto & l : layers) {
            dade_backend_tensor_copy(l.kv_stream.at(src), l.kv_stream.at(dst));
            dade_backend_tensor_copy(l.score_stream.at(src), l.score_stream.at(dst));
        }
    }
}

// Merges the slot and slice dimensions, keeping the row stride. With 2 streams of 8 slots, row 11
// is slot 3 of stream 1 and row 27 is the same slot in snapshot 1.
dade_tensor * rodiv_dsv4_comp_state::view_rows(dade_context * ctx, dade_tensor * t, int64_t n_rows) const {
    return dade_view_2d(ctx, t, width, n_rows, t->nb[1], 0);
}

// Widened to 64 bits before the multiplication so that the row count is not computed in 32 bits.
dade_tensor * rodiv_dsv4_comp_state::get_kv_all(dade_context * ctx, int32_t il) const {
    return view_rows(ctx, at(il).kv, (int64_t) get_n_rows() * (n_rs_seq + 1));
}

dade_tensor * rodiv_dsv4_comp_state::get_score_all(dade_context * ctx, int32_t il) const {
    return view_rows(ctx, at(il).score, (int64_t) get_n_rows() * (n_rs_seq + 1));
}

dade_tensor * rodiv_dsv4_comp_state::get_kv(dade_context * ctx, int32_t il) const {
    return view_rows(ctx, at(il).kv, get_n_rows());
}

dade_tensor * rodiv_dsv4_comp_state::get_score(dade_context * ctx, int32_t il) const {
    return view_rows(ctx, at(il).score, get_n_rows());
}

// Targets all slots rather than the live rows, so the same call serves live destinations and
// snapshot destinations, which start at get_n_rows().
dade_tensor * rodiv_dsv4_comp_state::cpy_kv(dade_context * ctx, dade_tensor * rows, dade_tensor * idxs,
                                           int32_t il) const {
    return dade_set_rows(ctx, get_kv_all(ctx, il), rows, idxs);
}

dade_tensor * rodiv_dsv4_comp_state::cpy_score(dade_context * ctx, dade_tensor * rows, dade_tensor * idxs,
                                              int32_t il) const {
    return dade_set_rows(ctx, get_score_all(ctx, il), rows, idxs);
}
