// The Engram graph inputs of "hy_v4_flash": the full-table input, which
// uploads row ids for the graph's own gather from the in-model table, and
// the stage input, which uploads rows gathered from mounted part files.
//
// The stage input holds the process-wide Engram lock from the state lookup
// to its last upload, so that parts cannot be mounted or cleared and the ids
// map cannot be replaced under it. A missing token or a failing gather is
// not fatal here: it is recorded as the state's run error, which the stage
// library reads after the evaluation, and the rows concerned weigh nothing.
#include "models/hy-v4-flash-inputs.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace {

// Feeds Engram rows and weights to the graph in one of two ways, chosen by
// hyf_build_engram_inputs. When the model holds the table, the input uploads hashed row ids and
// the graph gathers the rows itself. Otherwise the stage input has hyf_stage_prepare hash the ids,
// gather the rows from mounted parts on the host and leave them for upload. In both cases
// can_reuse compares the tensor shapes with the new micro-batch, and set_input supplies the
// values.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ms_between(int64_t t0, int64_t t1) { return double(t1 - t0) / 1e6; }

// A tensor that is null or has no buffer is skipped. The byte count comes from the caller, whose
// data must match the tensor's shape.
void upload(dade_tensor * t, const void * data, size_t bytes) {
    if (t != nullptr && t->buffer != nullptr) {
        dade_backend_tensor_set(t, data, 0, bytes);
    }
}

} // namespace

// Gives null for a null context or one of another kind, so callers must handle a missing cache.
const rodiv_kv_cache_context * hyf_full_cache(const rodiv_memory_context_i * mctx) {
    const auto * iswa = dynamic_cast<const rodiv_kv_cache_iswa_context *>(mctx);
    return iswa != nullptr ? iswa->get_base() : nullptr;
}

// Produces one id list and one weight list per module, each H x n_tokens long. Without a cache all
// predecessors are -1 and hash as padding, while current tokens keep their weight. The metadata
// must describe Engram layers, since n - 1 would wrap for an n_gram of 0.
void hyf_full_ids(const hyf_engram_meta & meta, const rodiv_kv_cache_context * cache, const rodiv_ubatch & ubatch,
                  std::vector<std::vector<int32_t>> & ids, std::vector<std::vector<float>> & weights) {
    const uint32_t       n = meta.n_gram;
    std::vector<int32_t> prev;
    if (cache != nullptr) {
        cache->get_prev_tokens(ubatch, n - 1, prev);
    } else {
        prev.assign(size_t(ubatch.n_tokens) * (n - 1), -1);
    }
    ids.assign(meta.n_module, {});
    weights.assign(meta.n_module, {});
    for (uint32_t m = 0; m < meta.n_module; ++m) {
        hyf_engram_hash(meta, int(m), ubatch, prev.data(), ids[m], weights[m]);
    }
}

void llm_graph_input_hy_v4_flash::set_input(const rodiv_ubatch * ubatch) {
    // Also keeps hyf_full_ids from running on empty metadata.
    if (ids.empty()) {
        return;
    }
    const hyf_engram_meta &           meta = model.engram;
    std::vector<std::vector<int32_t>> rows;
    std::vector<std::vector<float>>   w;
    hyf_full_ids(meta, cache, *ubatch, rows, w);

    // the table rows of the whole micro-batch are asked for in one call
    // before anything is uploaded
    const dade_tensor * table = model.per_layer_tok_embd;
    if (table != nullptr && model.prefetch_tensors.count(const_cast<dade_tensor *>(table)) != 0) {
        std::vector<int32_t> all;
        for (const auto & r : rows) {
            all.insert(all.end(), r.begin(), r.end());
        }
        rodiv_prefetch_rows(table, all.data(), all.size());
    }
    // Slot m of ids is module m, because the builder adds a tensor for each Engram layer in
    // ascending order, the order in which module_of numbers them.
    for (size_t m = 0; m < ids.size() && m < rows.size(); ++m) {
        upload(ids[m], rows[m].data(), rows[m].size() * sizeof(int32_t));
        upload(weights[m], w[m].data(), w[m].size() * sizeof(float));
    }
}

bool llm_graph_input_hy_v4_flash::can_reuse(const llm_graph_params & params) {
    // Taken over before the size test because a reused graph must read its predecessors from the
    // current memory context, not from the one it was built with.
    cache = hyf_full_cache(params.mctx);
    const int64_t want = int64_t(model.engram.n_head) * params.ubatch.n_tokens;
    for (const dade_tensor * t : ids) {
        if (t->ne[0] != want) {
            return false;
        }
    }
    return true;
}

// The caller must hold g_hyf_mtx, and keep it while it uses out.state, which points into the
// shared map. False is returned only for a missing state or an unmounted head; missing ids and
// failed reads are recorded in the state and still return true.
bool hyf_stage_prepare(const hyf_engram_meta & meta, const void * key, const std::vector<int32_t> & modules,
                       const rodiv_ubatch & ubatch, hyf_stage_upload & out, std::string & err) {
    auto it = g_hyf_engram.find(key);
    if (it == g_hyf_engram.end()) {
        err = "hyflash-engram-parts-missing: a stage with an Engram consumer layer ran without mounted parts";
        return false;
    }
    hyf_engram_state & st = it->second;
    const int64_t      t0 = now_ns();
    out.state             = &st;
    out.t0_ns             = t0;

    const uint32_t n  = meta.n_gram;
    const size_t   nt = ubatch.n_tokens;
    const size_t   H  = meta.n_head;
    const size_t   D  = meta.row_width;
    const size_t   nl = modules.size();

    // the ids map holds four ids per token: a longer n-gram keeps the rest unknown
    const size_t         given = std::min<size_t>(n, 4);
    // Each token owns n consecutive slots, current token first, as the hash expects. Slots that
    // are not filled below stay -1 and are hashed as unknown.
    std::vector<int32_t> window(nt * n, -1);
    for (size_t i = 0; i < nt; ++i) {
        // Only the first sequence id of a token is used for the lookup.
        const int32_t seq = ubatch.seq_id != nullptr ? ubatch.seq_id[i][0] : 0;
        const int32_t pos = ubatch.pos != nullptr ? ubatch.pos[i] : 0;
        auto          e   = st.ids.find(hyf_ids_key(seq, pos));
        if (e != st.ids.end()) {
            // Stored ids are copied in their own order, so they must already run from the current
            // token backwards.
            std::copy(e->second.begin(), e->second.begin() + given, window.begin() + i * n);
        } else if (st.run_error.empty()) {
            st.run_error = "hyflash-engram-ids-missing: no token ids for seq " + std::to_string(seq) + " pos " +
                           std::to_string(pos);
        }
    }

    out.weights.assign(nl, std::vector<float>(H * nt, 0.0f));
    // One block for all modules, ordered by module, token, head and then value, so that each
    // module can be uploaded as one contiguous slice.
    out.rows.assign(nl * nt * H * D, 0.0f);
    std::vector<hyf_job> jobs;
    jobs.reserve(nl * nt * H);
    std::vector<int32_t> scratch(H);
    for (size_t l = 0; l < nl; ++l) {
        const int32_t m = modules[l];
        for (size_t i = 0; i < nt; ++i) {
            hyf_engram_hash_window(meta, m, window.data() + i * n, scratch.data(), out.weights[l].data() + i * H);
            for (size_t q = 0; q < H; ++q) {
                const size_t g = size_t(m) * H + q;
                // Checked before the part's row_start is read below. A single unmounted head ends
                // the whole preparation.
                if (g >= st.parts.size() || !st.parts[g].mounted) {
                    err = "hyflash-engram-parts-missing: head " + std::to_string((long long) g) + " is not mounted";
                    return false;
                }
                hyf_job j;
                j.head = int32_t(g);
                // The hash yields a row of the whole table, while a part counts from its own
                // start: row 1050 in a part starting at 1000 becomes 50.
                j.row  = int32_t(int64_t(scratch[q]) - st.parts[g].row_start);
                // Counts rows of D values, not floats. With 4 tokens and 8 heads, module slot 1,
                // token 2, head 3 gives 32 + 16 + 3 = 51. The slot l is used here, not the module
                // number m.
                j.dst  = int64_t(l * nt * H + i * H + q);
                jobs.push_back(j);
            }
        }
    }

    const int64_t t_read = now_ns();
    std::string   gerr;
    const bool    ok = hyf_gather(st, jobs, out.rows.data(), int64_t(D), gerr);
    st.read_ms       = ms_between(t_read, now_ns());
    // A failed gather may have filled part of the block, so rows and weights are cleared together
    // and the evaluation goes on without any Engram contribution. An earlier missing-ids error is
    // not overwritten.
    if (!ok) {
        if (st.run_error.empty()) {
            st.run_error = gerr;
        }
        std::fill(out.rows.begin(), out.rows.end(), 0.0f);
        for (auto & w : out.weights) {
            std::fill(w.begin(), w.end(), 0.0f);
        }
    }
    st.gather_rows = jobs.size();
    st.gather_ms   = ms_between(t0, now_ns());
    return true;
}

void llm_graph_input_hy_v4_flash_stage::set_input(const rodiv_ubatch * ubatch) {
    const hyf_engram_meta &     meta = model.engram;
    // Held to the end of the function, since up.state is written once more after the uploads. It
    // is also released when the throw below leaves the function.
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    hyf_stage_upload            up;
    std::string                 err;
    if (!hyf_stage_prepare(meta, &model, modules, *ubatch, up, err)) {
        throw std::runtime_error(err);
    }
    // Floats per module: 4 tokens, 8 heads and 64 values per row make 2048, so module slot 1
    // starts at float 2048.
    const size_t per = size_t(ubatch->n_tokens) * meta.n_head * meta.row_width;
    for (size_t l = 0; l < modules.size(); ++l) {
        upload(rows[l], up.rows.data() + l * per, per * sizeof(float));
        upload(weights[l], up.weights[l].data(), up.weights[l].size() * sizeof(float));
    }
    // the set-up time counts the uploads too
    up.state->gather_ms = ms_between(up.t0_ns, now_ns());
}

bool llm_graph_input_hy_v4_flash_stage::can_reuse(const llm_graph_params & params) {
    for (const dade_tensor * t : rows) {
        // Dimension 2 is the token count; the other two, row width and head count, are fixed by
        // the model. With no rows the input is reusable.
        if (t->ne[2] != int64_t(params.ubatch.n_tokens)) {
            return false;
        }
    }
    return true;
}

void hyf_build_engram_inputs(const llm_graph_context & g, const rodiv_model_hy_v4_flash & model,
                             const rodiv_kv_cache_context * cache, int start, int end,
                             std::vector<dade_tensor *> & out_rows, std::vector<dade_tensor *> & out_weights) {
    const hyf_engram_meta & meta = model.engram;
    const int64_t           H    = meta.n_head;
    const int64_t           D    = meta.row_width;
    const int64_t           T    = g.n_tokens;
    dade_context *          ctx  = g.ctx0;

    // Results are indexed by module number, and a null entry means that no input was made for that
    // module.
    out_rows.assign(meta.n_module, nullptr);
    out_weights.assign(meta.n_module, nullptr);

    // A model without Engram heads also takes this branch and gets an input without tensors, whose
    // set_input returns at once. The start and end arguments have no effect here.
    if (H == 0 || model.per_layer_tok_embd != nullptr) {
        auto inp = std::make_unique<llm_graph_input_hy_v4_flash>(model, cache);
        // a graph without layers has no cache context and reads no rows
        if (H != 0 && g.ubatch.token != nullptr && cache != nullptr) {
            for (uint32_t j = 0; j < uint32_t(g.n_layer); ++j) {
                const int m = meta.module_of(j);
                if (m < 0) {
                    continue;
                }
                dade_tensor * ids = dade_new_tensor_1d(ctx, DADE_TYPE_I32, H * T);
                dade_format_name(ids, "engram_ids-%u", j);
                dade_set_input(ids);
                dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, T * H);
                dade_format_name(w, "engram_valid-%u", j);
                dade_set_input(w);
                inp->ids.push_back(ids);
                inp->weights.push_back(w);
                dade_tensor * rows = dade_get_rows(ctx, model.per_layer_tok_embd, ids);
                // The ids run head by head within each token, so id i * H + q becomes head q of
                // token i.
                rows               = dade_reshape_3d(ctx, rows, D, H, T);
                g.cb(rows, "engram_rows", int(j));
                dade_build_forward_expand(g.gf, rows);
                out_rows[size_t(m)]    = rows;
                out_weights[size_t(m)] = w;
            }
        }
        g.add_input(std::move(inp));
        return;
    }

    auto inp = std::make_unique<llm_graph_input_hy_v4_flash_stage>(model);
    // The range is half-open and clipped to the graph's layers, so a negative start or an end past
    // the last layer is accepted.
    for (int j = std::max(start, 0); j < end && j < int(g.n_layer); ++j) {
        const int m = meta.module_of(uint32_t(j));
        const bool loaded = size_t(j) < model.flash_layers.size() && model.flash_layers[size_t(j)].engram_kv;
        if (m < 0 || !loaded) {
            continue;
        }
        // The shape follows the memory order of the gathered block: values vary fastest, then
        // heads, then tokens.
        dade_tensor * rows = dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, H, T);
        dade_format_name(rows, "engram_rows_in-%d", j);
        dade_set_input(rows);
        dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, H * T);
        dade_format_name(w, "engram_valid-%d", j);
        dade_set_input(w);
        inp->rows.push_back(rows);
        inp->weights.push_back(w);
        // The three lists grow together, and a slot need not equal its module number. With Engram
        // layers 2, 5 and 9 and a range of 4 to 8, slot 0 holds module 1.
        inp->modules.push_back(m);
        out_rows[size_t(m)]    = rows;
        out_weights[size_t(m)] = w;
    }
    // A stage without a loaded Engram layer adds no input, so it neither takes the lock nor needs
    // mounted parts.
    if (!inp->modules.empty()) {
        g.add_input(std::move(inp));
    }
}

// Fills the graph's engram_rows and engram_weights, one entry per module. Entries may be null, for
// example for layers outside the range of a stage.
void rodiv_model_hy_v4_flash::graph_base::build_inp_engram(const rodiv_kv_cache_context * cache, int il_start,
                                                            int il_end) {
    hyf_build_engram_inputs(*this, hyf, cache, il_start, il_end, engram_rows, engram_weights);
}
