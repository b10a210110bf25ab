// Attention inputs: their builders on the graph-building context, their
// host fills and their reuse rules. Every reuse rule first takes the new
// micro-batch's memory context, even when it answers no, so the next fill
// reads the context the graph will run with.
#include "rodiv-graph-attn.h"
#include "rodiv-graph-mem.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// The fills and the debug print branch on the tensor's own type, so this choice is made once, when
// the mask is built.
dade_type mask_type(const rodiv_cparams & cparams) { return cparams.flash_attn ? DADE_TYPE_F16 : DADE_TYPE_F32; }

// Number of slices a plain mask is split into along its fourth dimension. A unified cache puts the
// whole micro-batch into one slice; otherwise each distinct sequence gets its own, and the callers
// divide n_tokens by this count, so the tokens must split evenly. With 8 tokens over 2 sequences a
// split cache gives 2 slices of 4 rows, a unified one 1 slice of 8.
int64_t mask_streams(const rodiv_ubatch & ubatch, const rodiv_cparams & cparams) {
    return cparams.kv_unified ? 1 : (int64_t) ubatch.n_seqs_unq;
}

const char * swa_type_name(int t) {
    switch (t) {
        case RODIV_SWA_TYPE_NONE:      return "RODIV_SWA_TYPE_NONE";
        case RODIV_SWA_TYPE_STANDARD:  return "RODIV_SWA_TYPE_STANDARD";
        case RODIV_SWA_TYPE_CHUNKED:   return "RODIV_SWA_TYPE_CHUNKED";
        case RODIV_SWA_TYPE_SYMMETRIC: return "RODIV_SWA_TYPE_SYMMETRIC";
        default:                       return "unknown";
    }
}

// Reads one element by flat index, widening half floats, so the printing code need not know the
// mask's type. It dereferences data directly and therefore needs host memory.
float mask_get(const dade_tensor * m, int64_t i) {
    return m->type == DADE_TYPE_F16 ? dade_fp16_to_fp32(((const dade_fp16_t *) m->data)[i]) : ((const float *) m->data)[i];
}

// Debug dump of the top left corner of a mask, at most 20 rows by 20 columns. Only the first slice
// is reached, because the flat index has no term for the fourth dimension.
void print_mask(const dade_tensor * m, uint32_t n, uint32_t n_swa, int swa_type) {
    const char * fn = "print_mask";
    RODIV_LOG_DEBUG("%s: === Attention mask ===\n", fn);
    RODIV_LOG_DEBUG("%s: n_swa : %d, n_kv: %d, swa_type: %s\n", fn, (int) n_swa, (int) m->ne[0], swa_type_name(swa_type));
    RODIV_LOG_DEBUG("%s: '0' = can attend, '∞' = masked\n", fn);
    RODIV_LOG_DEBUG("%s: Rows = query tokens, Columns = key/value tokens\n\n", fn);
    const int64_t cols = std::min<int64_t>(m->ne[0], 20);
    std::string   line = "    ";
    for (int64_t j = 0; j < cols; ++j) {
        line += format("%2d", (int) j);
    }
    RODIV_LOG_DEBUG("%s\n", line.c_str());
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 20); ++i) {
        line = format(" %2d ", (int) i);
        for (int64_t j = 0; j < cols; ++j) {
            // The row stride is the full width ne[0], not the clipped cols, or rows after the
            // first would be read from the wrong place. Anything finite prints as 0, so the
            // negative distances of an ALiBi mask look the same as a plain open cell.
            line += mask_get(m, i * m->ne[0] + j) <= -INFINITY ? " ∞" : " 0";
        }
        RODIV_LOG_DEBUG("%s\n", line.c_str());
    }
}

// Shape is columns (keys), rows (queries), a fixed 1, then slices. Marking the tensor as an input
// tells the backend that its contents come from outside the graph; the set_input methods write
// them before a run.
dade_tensor * new_mask(dade_context * ctx, dade_type type, int64_t ne0, int64_t ne1, int64_t ne3) {
    dade_tensor * t = dade_new_tensor_4d(ctx, type, ne0, ne1, 1, ne3);
    dade_set_input(t);
    return t;
}

}  // namespace

// -- masks --

dade_tensor * build_attn_inp_kq_mask_plain(dade_context * ctx, const rodiv_kv_cache_context * mctx,
                                           const rodiv_ubatch & ubatch, const rodiv_cparams & cparams) {
    // Rows are counted per slice, not per micro-batch: 512 tokens in 4 slices give 128 rows in
    // each. The reuse check repeats this arithmetic and must change together with it.
    const int64_t ns = mask_streams(ubatch, cparams);
    dade_tensor * t  = new_mask(ctx, mask_type(cparams), mctx->get_n_kv(), ubatch.n_tokens / ns, ns);
    dade_set_name(t, "attn_inp_kq_mask");
    return t;
}

// Builds one of two forms. When rows are enabled and the cache context reports some, the mask has
// only n_rows columns and comes with an index tensor holding one list of n_rows entries per slice.
// Otherwise it is the plain mask over all n_kv cells and rows stays null, which is how later code
// tells the forms apart.
llm_attn_mask build_attn_inp_attn_mask(dade_context * ctx, const rodiv_kv_cache_context * mctx,
                                       const rodiv_ubatch & ubatch, const rodiv_cparams & cparams) {
    llm_attn_mask m;
    // Kept beside the tensors because in the row form no dimension of them shows n_kv, and the
    // reuse check has to compare it.
    m.n_kv = mctx->get_n_kv();
    if (cparams.kv_rows && mctx->get_n_kv_rows() != 0) {
        const int64_t n_rows   = mctx->get_n_kv_rows();
        const int64_t n_slices = rodiv_kv_cache::get_n_kv_slices(ubatch);
        m.rows                 = dade_new_tensor_2d(ctx, DADE_TYPE_I32, n_rows, n_slices);
        dade_set_input(m.rows);
        dade_set_name(m.rows, "attn_inp_kv_rows");
        // The row form is F16 whatever flash_attn says, unlike the plain mask, whose type follows
        // that setting.
        m.raw = new_mask(ctx, DADE_TYPE_F16, n_rows, ubatch.n_tokens / n_slices, n_slices);
        dade_set_name(m.raw, "attn_inp_kq_mask");
    } else {
        m.raw = build_attn_inp_kq_mask_plain(ctx, mctx, ubatch, cparams);
    }
    return m;
}

// Compares shapes only, since the values are written again by set_input before each run. It reads
// mask.raw without a test, so the mask must have been built.
bool can_reuse_attn_mask(const llm_attn_mask & mask, const rodiv_kv_cache_context * mctx, const rodiv_ubatch & ubatch,
                         const rodiv_cparams & cparams) {
    const uint32_t n_slices = rodiv_kv_cache::get_n_kv_slices(ubatch);
    // A slice count of zero falls back to the plain comparison, which keeps the division by
    // n_slices below from dividing by zero.
    const bool use_rows = cparams.kv_rows && mctx->get_n_kv_rows() != 0 && n_slices != 0;
    // The form is part of the graph's structure: a graph built with an index tensor cannot run a
    // plain batch, nor the other way round.
    if (use_rows != (mask.rows != nullptr)) {
        return false;
    }
    if (use_rows) {
        const int64_t n_rows = mctx->get_n_kv_rows();
        // n_kv is checked in addition to the shapes, because two batches can select the same
        // number of rows from caches of different extent and would otherwise look identical.
        return mask.n_kv == mctx->get_n_kv() && mask.rows->ne[0] == n_rows && mask.rows->ne[1] == n_slices &&
               mask.raw->ne[0] == n_rows && mask.raw->ne[1] == ubatch.n_tokens / n_slices &&
               mask.raw->ne[3] == n_slices;
    }
    const int64_t ns = mask_streams(ubatch, cparams);
    return mask.raw->ne[0] == mctx->get_n_kv() && mask.raw->ne[1] == ubatch.n_tokens / ns && mask.raw->ne[2] == 1 &&
           mask.raw->ne[3] == ns;
}

// A tensor the graph does not read gets no buffer, so each one is passed on only if allocated and
// as null otherwise. With neither allocated there is nothing to write and the cache context is not
// called, which lets callers skip their own test.
void set_input_attn_mask(const rodiv_kv_cache_context * mctx, const llm_attn_mask & mask, const rodiv_ubatch * ubatch,
                         bool causal) {
    dade_tensor * raw  = rodiv_tensor_allocated(mask.raw) ? mask.raw : nullptr;
    dade_tensor * rows = rodiv_tensor_allocated(mask.rows) ? mask.rows : nullptr;
    if (raw == nullptr && rows == nullptr) {
        return;
    }
    mctx->set_input_attn_mask(raw, rows, mask.seq_first_pos, ubatch, causal);
}

// Fills a mask for attention among the tokens of one micro-batch. Row i is the query and column j
// the key; a cell opens only if sequence, group, order and window all allow it. The mask may be
// wider than the batch: with 300 tokens and 512 columns, columns 300 to 511 keep the initial minus
// infinity and padding is not attended to.
void rodiv_fill_no_cache_mask(dade_tensor * mask, const rodiv_ubatch & ub, bool causal, rodiv_swa_type swa_type,
                              uint32_t n_swa, bool alibi, const int32_t * groups) {
    const int64_t ne0 = mask->ne[0];
    const int64_t n   = ub.n_tokens;
    std::vector<float> m((size_t) dade_nelements(mask), -INFINITY);
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            // Only the first sequence id of each token is compared, so further ids a token may
            // carry have no effect here.
            if (ub.seq_id[j][0] != ub.seq_id[i][0]) {
                continue;
            }
            // Group 0 is common ground: its tokens see and are seen by all groups of the sequence.
            // Two different nonzero groups are hidden from each other, so groups 1 and 2 both see
            // a shared group 0 prefix but not one another. A null groups pointer switches the test
            // off.
            if (groups && groups[i] != 0 && groups[j] != 0 && groups[i] != groups[j]) {
                continue;
            }
            const rodiv_pos pi = ub.pos[i], pj = ub.pos[j];
            // Order is judged by position, not by index in the batch, so tokens need not arrive
            // sorted. Equal positions see each other.
            if (causal && pj > pi) {
                continue;
            }
            // Signed distance: positive when the key lies before the query, negative when it lies
            // after.
            const int64_t d = (int64_t) pi - pj;
            bool keep = true;
            switch (swa_type) {
                // With n_swa 4, a query at position 10 keeps keys from 7 on. A later key has a
                // negative distance and passes too, so hiding the future is left to the causal
                // test above.
                case RODIV_SWA_TYPE_STANDARD: keep = d < (int64_t) n_swa; break;
                case RODIV_SWA_TYPE_CHUNKED:
                    // Keeps keys from the start of the query's own chunk. With n_swa 4 and
                    // position 10, 10 % 4 is 2, so keys from 8 on stay. The zero test comes first
                    // because the modulo would otherwise divide by zero; a zero window keeps
                    // everything.
                    keep = n_swa == 0 || (int64_t) pj >= (int64_t) pi - (int64_t) ((uint32_t) pi % n_swa);
                    break;
                case RODIV_SWA_TYPE_SYMMETRIC: {
                    // Half the window on each side, rounded down: n_swa 4 or 5 both give 2, so
                    // position 10 keeps 8 to 12.
                    const int64_t h = n_swa / 2;
                    keep = -h <= d && d <= h;
                    break;
                }
                default: break;
            }
            if (keep) {
                // The mask is added to the attention scores, so 0 leaves a score alone, while the
                // ALiBi form lowers it by the distance: a key 3 positions away gets -3.
                m[(size_t) (i * ne0 + j)] = alibi ? -(float) std::llabs(d) : 0.0f;
            }
        }
    }
    // The whole tensor is overwritten, padding included, so nothing from an earlier batch survives
    // in a reused graph.
    if (mask->type == DADE_TYPE_F16) {
        dade_fp16_t * dst = (dade_fp16_t *) mask->data;
        for (size_t i = 0; i < m.size(); ++i) {
            dst[i] = dade_fp32_to_fp16(m[i]);
        }
    } else {
        std::copy(m.begin(), m.end(), (float *) mask->data);
    }
}

// -- fills --

void llm_graph_input_attn_no_cache::set_input(const rodiv_ubatch * ubatch) {
    // a model whose attention layers are all window layers reads no full
    // mask, which then has no buffer
    if (rodiv_tensor_allocated(self_attn_mask.raw)) {
        // The fill writes through the data pointer, which is valid only for a buffer in host
        // memory.
        DADE_ASSERT(dade_backend_buffer_is_host(self_attn_mask.raw->buffer));
        // The full mask takes no window, so the 0 passed for its size is not read, and it is the
        // one that honours the batch's decision groups.
        rodiv_fill_no_cache_mask(self_attn_mask.raw, *ubatch, cparams.causal_attn, RODIV_SWA_TYPE_NONE, 0,
                                 hparams.use_alibi, ubatch->decision_group);
        if (debug) {
            print_mask(self_attn_mask.raw, ubatch->n_tokens, 0, RODIV_SWA_TYPE_NONE);
        }
    }
    if (hparams.swa_type != RODIV_SWA_TYPE_NONE && rodiv_tensor_allocated(self_attn_mask_swa.raw)) {
        DADE_ASSERT(self_attn_mask_swa.raw);
        DADE_ASSERT(dade_backend_buffer_is_host(self_attn_mask_swa.raw->buffer));
        // The window mask can be causal even when the context is not: a non_causal_type of 3
        // forces it. The null last argument leaves the group test out.
        rodiv_fill_no_cache_mask(self_attn_mask_swa.raw, *ubatch, cparams.causal_attn || hparams.non_causal_type == 3,
                                 hparams.swa_type, hparams.n_swa, hparams.use_alibi, nullptr);
        if (debug) {
            print_mask(self_attn_mask_swa.raw, ubatch->n_tokens, hparams.n_swa, hparams.swa_type);
        }
    }
}

// Each tensor is filled only if the graph gave it a buffer, since a graph may build an input and
// then not read it.
void llm_graph_input_attn_kv::set_input(const rodiv_ubatch * ubatch) {
    if (rodiv_tensor_allocated(self_k_idxs)) {
        mctx->set_input_k_idxs(self_k_idxs, *ubatch);
    }
    if (rodiv_tensor_allocated(self_v_idxs)) {
        mctx->set_input_v_idxs(self_v_idxs, *ubatch);
    }
    // This tensor is built only when an attention build callback is set, so for other graphs there
    // is nothing to fill.
    if (rodiv_tensor_allocated(self_lsa_slots)) {
        mctx->set_input_lsa_slots(self_lsa_slots, *ubatch);
    }
    if (rodiv_tensor_allocated(self_attn_mask.raw)) {
        set_input_attn_mask(mctx, self_attn_mask, ubatch, cparams.causal_attn);
    }
}

void llm_graph_input_attn_kv_msa::set_input(const rodiv_ubatch * ubatch) {
    // The base fill goes through mctx, the base part of the combined context, while the index rows
    // below go to the separate index cache. Both pointers are renewed together in can_reuse.
    llm_graph_input_attn_kv::set_input(ubatch);
    // only a graph that reads the index rows has them allocated
    if (rodiv_tensor_allocated(idx_k_idxs)) {
        mctx_msa->get_idx()->set_input_k_idxs(idx_k_idxs, *ubatch);
    }
}

void llm_graph_input_attn_k::set_input(const rodiv_ubatch * ubatch) {
    // Written without an allocation test, so a graph that adds this input has to read its key
    // indices.
    mctx->set_input_k_idxs(self_k_idxs, *ubatch);
    set_input_attn_mask(mctx, self_attn_mask, ubatch, cparams.causal_attn);
}

// Two caches are served side by side, each from its own context, because their cells and extents
// differ. A graph whose layers all use one cache leaves the other's tensors without a buffer, and
// that half is skipped.
void llm_graph_input_attn_kv_iswa::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_kv_cache_context * base = mctx->get_base();
    const rodiv_kv_cache_context * swa  = mctx->get_swa();
    if (rodiv_tensor_allocated(self_k_idxs)) {
        base->set_input_k_idxs(self_k_idxs, *ubatch);
        // The value indices are written under the key indices' allocation test; their own test is
        // only for null.
        if (self_v_idxs) {
            base->set_input_v_idxs(self_v_idxs, *ubatch);
        }
    }
    set_input_attn_mask(base, self_attn_mask, ubatch, cparams.causal_attn);
    if (rodiv_tensor_allocated(self_k_idxs_swa)) {
        swa->set_input_k_idxs(self_k_idxs_swa, *ubatch);
        if (self_v_idxs_swa) {
            swa->set_input_v_idxs(self_v_idxs_swa, *ubatch);
        }
    }
    set_input_attn_mask(swa, self_attn_mask_swa, ubatch, cparams.causal_attn);
}

// The same two-cache fill for caches whose values are not stored through this input, so there are
// no value indices to write.
void llm_graph_input_attn_k_iswa::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_kv_cache_context * base = mctx->get_base();
    const rodiv_kv_cache_context * swa  = mctx->get_swa();
    if (rodiv_tensor_allocated(self_k_idxs)) {
        base->set_input_k_idxs(self_k_idxs, *ubatch);
    }
    set_input_attn_mask(base, self_attn_mask, ubatch, cparams.causal_attn);
    if (rodiv_tensor_allocated(self_k_idxs_swa)) {
        swa->set_input_k_idxs(self_k_idxs_swa, *ubatch);
    }
    set_input_attn_mask(swa, self_attn_mask_swa, ubatch, cparams.causal_attn);
}

void llm_graph_input_attn_k_dsa::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_kv_cache_context * mla = mctx->get_mla();
    const rodiv_kv_cache_context * lid = mctx->get_lid();
    // The mla key indices are written unconditionally, while the other three tensors may be unread
    // by the graph and are tested first.
    mla->set_input_k_idxs(self_k_idxs, *ubatch);
    if (rodiv_tensor_allocated(self_attn_mask.raw)) {
        set_input_attn_mask(mla, self_attn_mask, ubatch, cparams.causal_attn);
    }
    if (rodiv_tensor_allocated(lid_k_idxs)) {
        lid->set_input_k_idxs(lid_k_idxs, *ubatch);
    }
    if (rodiv_tensor_allocated(lid_attn_mask.raw)) {
        set_input_attn_mask(lid, lid_attn_mask, ubatch, cparams.causal_attn);
    }
}

// Each half fills itself from its own mctx, so those pointers must already belong to the current
// micro-batch; can_reuse below renews them.
void llm_graph_input_attn_k_dsa_iswa::set_input(const rodiv_ubatch * ubatch) {
    inp_dsa->set_input(ubatch);
    inp_swa->set_input(ubatch);
}

// Rows are decoder tokens, columns encoder outputs. A cell opens when the token and the encoder
// output share at least one sequence id, and there is no causal order here.
void llm_graph_input_attn_cross::set_input(const rodiv_ubatch * ubatch) {
    DADE_ASSERT(cross_attn_mask.raw);
    DADE_ASSERT(dade_backend_buffer_is_host(cross_attn_mask.raw->buffer));
    // The mask is a single slice indexed by the plain token number, which does not fit a batch
    // split into equal sequences.
    DADE_ASSERT(!ubatch->equal_seqs());
    DADE_ASSERT(!cross->seq_ids_enc.empty() && "rodiv_encode must be called first");
    dade_tensor * m     = cross_attn_mask.raw;
    const int64_t n_enc = m->ne[0];
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        for (int64_t j = 0; j < n_enc; ++j) {
            float f = -INFINITY;
            // The mask can be wider than the encoder output, as its width may come from the
            // training context; the surplus columns stay masked instead of reading past the end of
            // the list.
            if ((size_t) j < cross->seq_ids_enc.size()) {
                for (int32_t s = 0; s < ubatch->n_seq_id[i]; ++s) {
                    if (cross->seq_ids_enc[(size_t) j].count(ubatch->seq_id[i][s])) {
                        f = 0.0f;
                        break;
                    }
                }
            }
            const int64_t e = (int64_t) i * n_enc + j;
            if (m->type == DADE_TYPE_F16) {
                ((dade_fp16_t *) m->data)[e] = dade_fp32_to_fp16(f);
            } else {
                ((float *) m->data)[e] = f;
            }
        }
    }
}

// -- reuse --

bool llm_graph_input_attn_kv::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_kv_cache_context *>(params.mctx);
    // There is one key index per token, so a batch of another size needs a new graph.
    bool res = self_k_idxs->ne[0] == params.ubatch.n_tokens;
    res      = res && can_reuse_attn_mask(self_attn_mask, mctx, params.ubatch, cparams);
    return res;
}

bool llm_graph_input_attn_kv_msa::can_reuse(const llm_graph_params & params) {
    mctx_msa = static_cast<const rodiv_kv_cache_msa_context *>(params.mctx);
    mctx     = mctx_msa->get_base();
    const int64_t n = params.ubatch.n_tokens;
    // The index rows are null when the graph was built without them, and then they put no
    // condition on reuse.
    bool res = self_k_idxs->ne[0] == n && (idx_k_idxs == nullptr || idx_k_idxs->ne[0] == n);
    return res && can_reuse_attn_mask(self_attn_mask, mctx, params.ubatch, cparams);
}

// Takes the cache context as an argument and changes nothing, so that a composite input can ask
// about a part whose context is not params.mctx itself.
bool llm_graph_input_attn_k::can_reuse_impl(const llm_graph_params & params, const rodiv_kv_cache_context * ctx) const {
    return self_k_idxs->ne[0] == params.ubatch.n_tokens &&
           can_reuse_attn_mask(self_attn_mask, ctx, params.ubatch, cparams);
}

bool llm_graph_input_attn_k::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_kv_cache_context *>(params.mctx);
    return can_reuse_impl(params, mctx);
}

namespace {

// A part without a buffer is not read by the graph, so its shape cannot rule out reuse. If neither
// tensor is allocated the answer is true.
bool can_reuse_cache_part(dade_tensor * k_idxs, const llm_attn_mask & mask, const rodiv_kv_cache_context * ctx,
                          const llm_graph_params & params, const rodiv_cparams & cparams) {
    bool res = true;
    if (rodiv_tensor_allocated(k_idxs)) {
        res = res && k_idxs->ne[0] == params.ubatch.n_tokens;
    }
    if (rodiv_tensor_allocated(mask.raw)) {
        res = res && can_reuse_attn_mask(mask, ctx, params.ubatch, cparams);
    }
    return res;
}

}  // namespace

bool llm_graph_input_attn_kv_iswa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_kv_cache_iswa_context *>(params.mctx);
    // Both caches have to fit, as one graph reads from both; a half with no allocated tensors
    // answers true.
    const bool b = can_reuse_cache_part(self_k_idxs, self_attn_mask, mctx->get_base(), params, cparams);
    const bool s = can_reuse_cache_part(self_k_idxs_swa, self_attn_mask_swa, mctx->get_swa(), params, cparams);
    return b && s;
}

bool llm_graph_input_attn_k_iswa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_kv_cache_iswa_context *>(params.mctx);
    const bool b = can_reuse_cache_part(self_k_idxs, self_attn_mask, mctx->get_base(), params, cparams);
    const bool s = can_reuse_cache_part(self_k_idxs_swa, self_attn_mask_swa, mctx->get_swa(), params, cparams);
    return b && s;
}

bool llm_graph_input_attn_k_dsa::can_reuse_impl(const llm_graph_params & params,
                                                const rodiv_kv_cache_dsa_context * ctx) const {
    const int64_t n = params.ubatch.n_tokens;
    // Both index tensors are read without a null test, which the builder allows for by creating
    // both.
    return self_k_idxs->ne[0] == n && lid_k_idxs->ne[0] == n &&
           can_reuse_attn_mask(self_attn_mask, ctx->get_mla(), params.ubatch, cparams) &&
           can_reuse_attn_mask(lid_attn_mask, ctx->get_lid(), params.ubatch, cparams);
}

bool llm_graph_input_attn_k_dsa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const rodiv_kv_cache_dsa_context *>(params.mctx);
    return can_reuse_impl(params, mctx);
}

bool llm_graph_input_attn_k_dsa_iswa::can_reuse(const llm_graph_params & params) {
    mctx          = static_cast<const rodiv_kv_cache_dsa_iswa_context *>(params.mctx);
    // Handed down before any comparison, so both halves point at the new contexts even if the
    // answer turns out to be no.
    inp_dsa->mctx = mctx->get_dsa();
    inp_swa->mctx = mctx->get_swa();
    // The halves' own can_reuse would cast params.mctx to their context type, but here it is the
    // combined context. The _impl versions take the right part explicitly.
    const bool a  = inp_dsa->can_reuse_impl(params, inp_dsa->mctx);
    const bool b  = inp_swa->can_reuse_impl(params, inp_swa->mctx);
    return a && b;
}

// -- builders --

std::unique_ptr<llm_graph_input_attn_kv> build_attn_inp_kv_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                                const rodiv_hparams & hparams,
                                                                const rodiv_cparams & cparams,
                                                                const rodiv_kv_cache_context * mctx) {
    // This input has one cache and one mask, so a model with window layers has to use the
    // two-cache variant.
    DADE_ASSERT(hparams.swa_type == RODIV_SWA_TYPE_NONE && "Use rodiv_kv_cache_iswa for SWA");
    auto inp            = std::make_unique<llm_graph_input_attn_kv>(hparams, cparams, mctx);
    inp->self_k_idxs    = mctx->build_input_k_idxs(ctx, ubatch);
    inp->self_v_idxs    = mctx->build_input_v_idxs(ctx, ubatch);
    inp->self_attn_mask = build_attn_inp_attn_mask(ctx, mctx, ubatch, cparams);
    inp->self_k_rot     = mctx->get_k_rot();
    inp->self_v_rot     = mctx->get_v_rot();
    if (cparams.attn_build_cb) {
        // The length follows the context size and not the micro-batch, for example 4098 entries
        // for 4096, which is why can_reuse does not compare it.
        inp->self_lsa_slots = dade_new_tensor_1d(ctx, DADE_TYPE_I32, (int64_t) cparams.n_ctx_seq + 2);
        dade_set_input(inp->self_lsa_slots);
    }
    return inp;
}

std::unique_ptr<llm_graph_input_attn_k> build_attn_inp_k_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                               const rodiv_hparams & hparams,
                                                               const rodiv_cparams & cparams,
                                                               const rodiv_kv_cache_context * mctx) {
    DADE_ASSERT(hparams.swa_type == RODIV_SWA_TYPE_NONE && "Use rodiv_kv_cache_iswa for SWA");
    auto inp                = std::make_unique<llm_graph_input_attn_k>(hparams, cparams, mctx);
    inp->self_k_idxs        = mctx->build_input_k_idxs(ctx, ubatch);
    // This input always takes the plain mask, so rows stays null and n_kv has to be set by hand on
    // the next line.
    inp->self_attn_mask.raw = build_attn_inp_kq_mask_plain(ctx, mctx, ubatch, cparams);
    inp->self_attn_mask.n_kv = mctx->get_n_kv();
    return inp;
}

std::unique_ptr<llm_graph_input_attn_k_dsa> build_attn_inp_k_dsa_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                                       const rodiv_hparams & hparams,
                                                                       const rodiv_cparams & cparams,
                                                                       const rodiv_kv_cache_dsa_context * mctx) {
    auto inp = std::make_unique<llm_graph_input_attn_k_dsa>(hparams, cparams, mctx);
    const rodiv_kv_cache_context * mla = mctx->get_mla();
    const rodiv_kv_cache_context * lid = mctx->get_lid();
    inp->self_k_idxs         = mla->build_input_k_idxs(ctx, ubatch);
    inp->self_attn_mask.raw  = build_attn_inp_kq_mask_plain(ctx, mla, ubatch, cparams);
    inp->self_attn_mask.n_kv = mla->get_n_kv();
    inp->lid_k_idxs          = lid->build_input_k_idxs(ctx, ubatch);
    const int64_t ns         = mask_streams(ubatch, cparams);
    // Sliced like the mla mask but always F16, whereas the mla mask's type depends on flash_attn.
    // Its width is the lid cache's own extent, which may differ from that of mla.
    inp->lid_attn_mask.raw   = new_mask(ctx, DADE_TYPE_F16, lid->get_n_kv(), ubatch.n_tokens / ns, ns);
    dade_set_name(inp->lid_attn_mask.raw, "attn_inp_kq_mask");
    inp->lid_attn_mask.n_kv = lid->get_n_kv();
    inp->lid_k_rot          = lid->get_k_rot();
    return inp;
}

llm_graph_input_attn_no_cache * llm_graph_context::build_attn_inp_no_cache() const {
    auto inp = std::make_unique<llm_graph_input_attn_no_cache>(hparams, cparams);
    // Rounds the width up to a multiple of 256 and never below 256: 1 and 256 tokens give 256, 257
    // give 512. The fill leaves the extra columns masked.
    const int64_t n_pad = std::max<int64_t>(256, (n_tokens + 255) / 256 * 256);
    inp->self_attn_mask.raw = new_mask(ctx0, mask_type(cparams), n_pad, n_tokens, 1);
    cb(inp->self_attn_mask.raw, "self_kq_mask", -1);
    if (hparams.swa_type != RODIV_SWA_TYPE_NONE) {
        // Same shape as the full mask, since both cover the same tokens and only the window
        // differs. Without a window type it stays null and the fill skips it.
        inp->self_attn_mask_swa.raw = new_mask(ctx0, mask_type(cparams), n_pad, n_tokens, 1);
    }
    // The context takes over ownership through the moved pointer; callers get a plain pointer that
    // they must not free.
    return add_input(std::move(inp));
}

llm_graph_input_attn_kv * llm_graph_context::build_attn_inp_kv() const {
    // The cast is unchecked, so this builder may be called only when the graph's memory context
    // really is a plain key/value cache. The builders below rely on the same rule for their own
    // context types.
    const auto * ctx = static_cast<const rodiv_kv_cache_context *>(mctx);
    return add_input(build_attn_inp_kv_impl(ctx0, ubatch, hparams, cparams, ctx));
}

llm_graph_input_attn_k * llm_graph_context::build_attn_inp_k() const {
    const auto * ctx = static_cast<const rodiv_kv_cache_context *>(mctx);
    return add_input(build_attn_inp_k_impl(ctx0, ubatch, hparams, cparams, ctx));
}

llm_graph_input_attn_kv_msa * llm_graph_context::build_attn_inp_kv_msa(bool with_idx) const {
    DADE_ASSERT(hparams.swa_type == RODIV_SWA_TYPE_NONE && "Use rodiv_kv_cache_iswa for SWA");
    const auto * msa  = static_cast<const rodiv_kv_cache_msa_context *>(mctx);
    const auto * base = msa->get_base();
    auto inp = std::make_unique<llm_graph_input_attn_kv_msa>(hparams, cparams, msa);
    inp->self_k_idxs         = base->build_input_k_idxs(ctx0, ubatch);
    inp->self_v_idxs         = base->build_input_v_idxs(ctx0, ubatch);
    inp->self_attn_mask.raw  = build_attn_inp_kq_mask_plain(ctx0, base, ubatch, cparams);
    inp->self_attn_mask.n_kv = base->get_n_kv();
    inp->self_k_rot          = base->get_k_rot();
    inp->self_v_rot          = base->get_v_rot();
    // Without the index the pointer stays null, which both the fill and the reuse check accept.
    if (with_idx) {
        inp->idx_k_idxs = msa->get_idx()->build_input_k_idxs(ctx0, ubatch);
    }
    return add_input(std::move(inp));
}

std::unique_ptr<llm_graph_input_attn_kv_iswa> build_attn_inp_kv_iswa_impl(dade_context * ctx, const rodiv_ubatch & ubatch,
                                                                          const rodiv_hparams & hparams,
                                                                          const rodiv_cparams & cparams,
                                                                          const rodiv_kv_cache_iswa_context * mctx,
                                                                          bool plain_masks) {
    const auto * base = mctx->get_base();
    const auto * swa  = mctx->get_swa();
    // Gives each cache its mask in the form asked for: plain_masks forces the full-width one,
    // otherwise the row form is used where the cache context offers it. Both branches record n_kv.
    auto mask_of = [&](const rodiv_kv_cache_context * c) {
        if (!plain_masks) {
            return build_attn_inp_attn_mask(ctx, c, ubatch, cparams);
        }
        llm_attn_mask m;
        m.raw  = build_attn_inp_kq_mask_plain(ctx, c, ubatch, cparams);
        m.n_kv = c->get_n_kv();
        return m;
    };
    auto inp = std::make_unique<llm_graph_input_attn_kv_iswa>(hparams, cparams, mctx);
    inp->self_k_idxs        = base->build_input_k_idxs(ctx, ubatch);
    inp->self_v_idxs        = base->build_input_v_idxs(ctx, ubatch);
    inp->self_attn_mask     = mask_of(base);
    inp->self_k_idxs_swa    = swa->build_input_k_idxs(ctx, ubatch);
    inp->self_v_idxs_swa    = swa->build_input_v_idxs(ctx, ubatch);
    inp->self_attn_mask_swa = mask_of(swa);
    inp->self_k_rot         = base->get_k_rot();
    inp->self_v_rot         = base->get_v_rot();
    inp->self_k_rot_swa     = swa->get_k_rot();
    inp->self_v_rot_swa     = swa->get_v_rot();
    return inp;
}

llm_graph_input_attn_kv_iswa * llm_graph_context::build_attn_inp_kv_iswa() const {
    const auto * ctx = static_cast<const rodiv_kv_cache_iswa_context *>(mctx);
    auto inp = build_attn_inp_kv_iswa_impl(ctx0, ubatch, hparams, cparams, ctx, false);
    DADE_ASSERT(hparams.swa_type != RODIV_SWA_TYPE_NONE && "Use rodiv_kv_cache for non-SWA");
    return add_input(std::move(inp));
}

llm_graph_input_attn_k_iswa * llm_graph_context::build_attn_inp_k_iswa() const {
    const auto * ctx  = static_cast<const rodiv_kv_cache_iswa_context *>(mctx);
    const auto * base = ctx->get_base();
    const auto * swa  = ctx->get_swa();
    auto inp = std::make_unique<llm_graph_input_attn_k_iswa>(hparams, cparams, ctx);
    inp->self_k_idxs         = base->build_input_k_idxs(ctx0, ubatch);
    // Both masks here are plain, unlike in the variant with values, which lets the cache context
    // choose the row form.
    inp->self_attn_mask.raw  = build_attn_inp_kq_mask_plain(ctx0, base, ubatch, cparams);
    inp->self_attn_mask.n_kv = base->get_n_kv();
    DADE_ASSERT(hparams.swa_type != RODIV_SWA_TYPE_NONE && "Use rodiv_kv_cache for non-SWA");
    inp->self_k_idxs_swa         = swa->build_input_k_idxs(ctx0, ubatch);
    inp->self_attn_mask_swa.raw  = build_attn_inp_kq_mask_plain(ctx0, swa, ubatch, cparams);
    inp->self_attn_mask_swa.n_kv = swa->get_n_kv();
    inp->self_k_rot              = base->get_k_rot();
    inp->self_k_rot_swa          = swa->get_k_rot();
    return add_input(std::move(inp));
}

llm_graph_input_attn_k_dsa * llm_graph_context::build_attn_inp_k_dsa() const {
    const auto * ctx = static_cast<const rodiv_kv_cache_dsa_context *>(mctx);
    return add_input(build_attn_inp_k_dsa_impl(ctx0, ubatch, hparams, cparams, ctx));
}

llm_graph_input_attn_k_dsa_iswa * llm_graph_context::build_attn_inp_k_dsa_iswa() const {
    const auto * ctx = static_cast<const rodiv_kv_cache_dsa_iswa_context *>(mctx);
    auto inp     = std::make_unique<llm_graph_input_attn_k_dsa_iswa>(ctx);
    inp->inp_dsa = build_attn_inp_k_dsa_impl(ctx0, ubatch, hparams, cparams, ctx->get_dsa());
    const auto * swa = ctx->get_swa();
    // The window half is an ordinary key-only input bound to the swa context. It is assembled by
    // hand because build_attn_inp_k_impl asserts that the model has no window type.
    inp->inp_swa = std::make_unique<llm_graph_input_attn_k>(hparams, cparams, swa);
    inp->inp_swa->self_k_idxs         = swa->build_input_k_idxs(ctx0, ubatch);
    inp->inp_swa->self_attn_mask.raw  = build_attn_inp_kq_mask_plain(ctx0, swa, ubatch, cparams);
    inp->inp_swa->self_attn_mask.n_kv = swa->get_n_kv();
    return add_input(std::move(inp));
}

llm_graph_input_attn_cross * llm_graph_context::build_attn_inp_cross() const {
    auto inp = std::make_unique<llm_graph_input_attn_cross>(cross);
    // Before any encoder output exists, or without a cross state, the width falls back to the
    // training context length so that a graph can still be built. Filling the mask does need the
    // encoder's sequence ids.
    const int64_t n_enc = cross && !cross->v_embd.empty() ? cross->n_enc : (int64_t) hparams.n_ctx_train;
    inp->cross_attn_mask.raw = new_mask(ctx0, mask_type(cparams), n_enc, n_tokens, 1);
    return add_input(std::move(inp));
}
