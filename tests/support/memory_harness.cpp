// The recurrent memory harness: host execution of a batch context's rows,
// the replay reference, a decode driver and the memory dump.
#include "memory_harness.h"

#include "rodiv-hparams.h"
#include "rodiv-vocab.h"

#include "dade-backend.h"

#include <cstring>
#include <set>
#include <sstream>

namespace runtime_test {

// Each value in recr must index the per-layer arrays; it is not checked against n_layer. With the
// default sizes an r row holds (3 - 1) x 2 = 4 floats and an s row 2 x 2 = 4.
void set_recurrent_hparams(rodiv_hparams & hp, uint32_t n_layer, const std::vector<uint32_t> & recr,
                           uint32_t d_inner, uint32_t d_state, uint32_t d_conv) {
    hp.n_layer_all   = n_layer;
    hp.n_embd        = d_inner;
    hp.ssm_d_inner   = d_inner;
    hp.ssm_d_state   = d_state;
    hp.ssm_d_conv    = d_conv;
    hp.ssm_n_group   = 0;
    hp.n_embd_head_k = hp.n_embd_head_k_swa = 2;
    hp.n_embd_head_v = hp.n_embd_head_v_swa = 2;
    for (uint32_t il = 0; il < n_layer; ++il) {
        hp.n_head_kv_arr[il]       = 2;
        // Clear every layer's flag first, so an hp that is used again keeps no recurrent layer
        // from an earlier call.
        hp.recurrent_layer_arr[il] = 0;
    }
    for (uint32_t il : recr) {
        hp.recurrent_layer_arr[il] = 1;
    }
}

// The fraction repeats every four elements: token 5 adds 5, 5.125, 5.25, 5.375, then 5 again.
// Neighbouring elements differ, so a row shifted by one shows up in a comparison.
float token_value(rodiv_token tok, size_t e) { return (float) tok + 0.125f * (float) (e % 4); }

std::vector<float> replay(const std::vector<rodiv_token> & toks, size_t n) {
    std::vector<float> st(n, 0.0f);
    for (rodiv_token t : toks) {
        for (size_t e = 0; e < n; ++e) {
            // Halving makes the result depend on token order: at element 1, tokens 4 then 2 give
            // 4.125, then 0.5 * 4.125 + 2.125 = 4.1875. Keep this step the same as the one in
            // run_ubatch, or the two stop matching.
            st[e] = 0.5f * st[e] + token_value(t, e);
        }
    }
    return st;
}

namespace {

size_t row_floats(const dade_tensor * t) { return (size_t) t->ne[0]; }

// row counts across the snapshot blocks, so cell c of block k is row k x size + c. v should be one
// row wide, since its length alone decides how much is written.
void set_row(dade_tensor * t, uint32_t row, const std::vector<float> & v) {
    dade_backend_tensor_set(t, v.data(), (size_t) row * t->nb[1], v.size() * sizeof(float));
}

}  // namespace

std::vector<float> state_row(const dade_tensor * t, uint32_t row) {
    std::vector<float> v(row_floats(t));
    dade_backend_tensor_get(t, v.data(), (size_t) row * t->nb[1], v.size() * sizeof(float));
    return v;
}

std::vector<float> live_state(const rodiv_memory_recurrent & mem, const dade_tensor * t, rodiv_seq_id s) {
    // The cells array is also indexed by sequence id here: entry s holds in tail the cell with
    // that sequence's state, negative when there is none. The range checks must come before that
    // lookup.
    if (s < 0 || (uint32_t) s >= mem.size || mem.cells[s].tail < 0) {
        return {};
    }
    return state_row(t, (uint32_t) mem.cells[s].tail);
}

void run_ubatch(rodiv_memory_recurrent & mem, const rodiv_memory_recurrent_context & ctx, const rodiv_ubatch & ub) {
    const uint32_t size  = ctx.get_size();
    const uint32_t n_rs  = ctx.get_n_rs();
    const uint32_t head  = ctx.get_head();
    const int32_t  rs_z  = ctx.get_rs_z();
    const uint32_t n_seq = ub.n_seqs;
    const uint32_t n_tok = ub.n_seq_tokens;

    // s_copy consumes pending rollbacks: read each index once, as the graph input does
    std::vector<int32_t> src(n_rs);
    for (uint32_t i = 0; i < n_rs; ++i) {
        src[i] = ctx.s_copy((int) i);
    }

    for (const auto * list : { &mem.r_l, &mem.s_l, &mem.p_l }) {
        for (dade_tensor * t : *list) {
            if (!t) {
                continue;
            }
            const size_t n = row_floats(t);
            // Zero this row before the gather, because a source index may point at it to start a
            // sequence from an empty state.
            if (rs_z >= 0) {
                set_row(t, (uint32_t) rs_z, std::vector<float>(n, 0.0f));
            }
            // Gather every source row before writing any: a row written for one sequence may be
            // the source of another.
            std::vector<std::vector<float>> rows(n_rs);
            for (uint32_t i = 0; i < n_rs; ++i) {
                rows[i] = state_row(t, (uint32_t) src[i]);
            }
            for (uint32_t s = 0; s < n_seq; ++s) {
                std::vector<float> st = rows[s];
                for (uint32_t j = 0; j < n_tok; ++j) {
                    // Tokens lie sequence after sequence: with n_tok 3, sequence 1 reads entries 3
                    // to 5. A micro-batch without token ids folds token 0.
                    const rodiv_token tok = ub.token ? ub.token[s * n_tok + j] : 0;
                    for (size_t e = 0; e < n; ++e) {
                        st[e] = 0.5f * st[e] + token_value(tok, e);
                    }
                    const uint32_t k = n_tok - 1 - j;  // tokens before the end of the set
                    if (k == 0) {
                        set_row(t, head + s, st);
                    } else if (k <= mem.n_rs_seq) {
                        set_row(t, k * size + head + s, st);
                    }
                }
            }
            // These rows take no tokens; they are moved from their source cell to their place
            // after head, from the gathered copies.
            for (uint32_t i = n_seq; i < n_rs; ++i) {
                set_row(t, head + i, rows[i]);
            }
        }
    }
}

int decode(rodiv_memory_i & mem, const std::vector<HarnessToken> & toks, uint32_t n_ubatch, uint32_t n_pos_per_embd,
           const ubatch_fn & on_ubatch, bool embd_all) {
    rodiv_batch_ext b;
    b.n_batch        = 1024;
    b.n_embd         = 4;
    b.n_seq_max      = RODIV_MAX_SEQ;
    b.n_vocab        = 1000;
    b.n_pos_per_embd = n_pos_per_embd;
    for (const auto & t : toks) {
        rodiv_batch_ext::token e;
        e.pos     = { t.pos, t.pos, t.pos, t.pos };
        // The set drops repeated sequence ids.
        e.seq_ids = std::set<rodiv_seq_id>(t.seqs.begin(), t.seqs.end());
        e.output  = embd_all;
        e.id      = t.id;
        b.tokens.push_back(e);
    }
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc(n_pos_per_embd, false);
    if (!balloc.init(b, vocab, embd_all)) {
        return -1;
    }
    auto ctx = mem.init_batch(balloc, n_ubatch, embd_all);
    // A refused batch returns here, before any apply.
    if (ctx->get_status() != RODIV_MEMORY_STATUS_SUCCESS) {
        return (int) ctx->get_status();
    }
    do {
        ctx->apply();
        // Without a callback the cells advance but nothing here writes state rows; callers that
        // compare states pass one that calls run_ubatch.
        if (on_ubatch) {
            on_ubatch(*ctx, ctx->get_ubatch());
        }
    } while (ctx->next());
    return (int) RODIV_MEMORY_STATUS_SUCCESS;
}

bool MemoryDump::operator==(const MemoryDump & o) const {
    // Comparing the cell counts here keeps the indexing of o.cells below in range.
    if (head != o.head || used != o.used || rs_idx != o.rs_idx || bytes != o.bytes || cells.size() != o.cells.size()) {
        return false;
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        const auto & a = cells[i];
        const auto & c = o.cells[i];
        if (a.pos != c.pos || a.copy_src != c.copy_src || a.input_src != c.input_src || a.tail != c.tail ||
            a.rollback_avail != c.rollback_avail || a.seq_id != c.seq_id) {
            return false;
        }
    }
    return true;
}

// Leaves out rs_idx, input_src and the tensor bytes, so dumps that differ only there print the
// same text.
std::string MemoryDump::describe() const {
    std::ostringstream os;
    os << "head " << head << " used " << used << " cells:";
    for (size_t i = 0; i < cells.size(); ++i) {
        const auto & c = cells[i];
        os << " [" << i << ": pos " << c.pos << " src " << c.copy_src << " tail " << c.tail << " avail "
           << c.rollback_avail << " seqs";
        for (rodiv_seq_id s : c.seq_id) {
            os << ' ' << s;
        }
        os << ']';
    }
    return os.str();
}

MemoryDump dump(const rodiv_memory_recurrent & mem) {
    MemoryDump d;
    d.head   = mem.head;
    d.used   = mem.used_cells;
    d.rs_idx = mem.rs_idx;
    d.cells  = mem.cells;
    for (const auto * list : { &mem.r_l, &mem.s_l, &mem.p_l }) {
        for (const dade_tensor * t : *list) {
            // Layers without a tensor add no entry, so bytes is indexed by order of visit, not by
            // layer. Each entry is the whole tensor, snapshot rows included.
            if (t && t->data) {
                std::vector<uint8_t> v(dade_nbytes(t));
                dade_backend_tensor_get(t, v.data(), 0, v.size());
                d.bytes.push_back(std::move(v));
            }
        }
    }
    return d;
}

}  // namespace runtime_test
