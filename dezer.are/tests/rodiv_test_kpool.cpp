// The pooled key harness: host tensors, the from-scratch pool search and the
// host form of a pooled-key layer.
#include "rodiv_test_kpool.h"

#include "dade-alloc.h"
#include "dade.h"

#include <sstream>

namespace rodiv_test {

// Replays a pooled-key layer on the host and checks its stored sums. KpoolInputs sizes and fills
// the index tensors from a context; run_ubatch uses them to write token parts, then pooled keys,
// then reads the pools back, while check finds the pools again with kpool_scratch. Both end in
// check_pool and work directly on the key storage of layer il, where a row is a token part
// followed by indexer_head_size pooled values. A flat index is stream * kv_size + cell.
HostTensor::HostTensor(dade_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // The last field turns off data allocation in the context, which holds only the tensor's
    // metadata; the data lives in buf.
    dade_init_params p = { 4 * dade_tensor_overhead(), nullptr, true };
    ctx                = dade_init(p);
    t                  = dade_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    buf                = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
}

HostTensor::~HostTensor() {
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

float HostTensor::f(int64_t k) const {
    if (t->type == DADE_TYPE_F16) {
        return dade_fp16_to_fp32(((const dade_fp16_t *) t->data)[k]);
    }
    return ((const float *) t->data)[k];
}

rodiv_kv_cache_kpool::seq_layout kpool_scratch(const rodiv_kv_cache & kv, rodiv_seq_id s, uint32_t kpool,
                                               bool by_rank) {
    rodiv_kv_cache_kpool::seq_layout sq;
    const auto &                     set = kv.get_cells(s).seq_pos_set(s);
    // Entries are (position, cell) pairs in ascending position, so the front one gives the
    // smallest position as base.
    sq.cells.assign(set.begin(), set.end());
    sq.base  = sq.cells.empty() ? 0 : sq.cells.front().first;
    size_t m = 0;
    while (m + kpool <= sq.cells.size()) {
        // Rank mode accepts any kpool entries in a row. Position mode needs an aligned start and
        // no gap: with kpool 4 and positions 0-3 and 5-11, entry 0 starts a pool, positions 5, 6
        // and 7 are passed over as unaligned, and entry 7 (position 8) starts the second.
        bool ok = by_rank;
        if (!by_rank && (sq.cells[m].first - sq.base) % (rodiv_pos) kpool == 0) {
            ok = true;
            for (uint32_t j = 1; j < kpool; ++j) {
                ok = ok && sq.cells[m + j].first == sq.cells[m].first + (rodiv_pos) j;
            }
        }
        if (ok) {
            sq.pools.push_back((uint32_t) m);
            m += kpool;
        } else {
            ++m;
        }
    }
    // The first entry not tried as a start, because fewer than kpool entries remain from it. Rank
    // mode with 11 entries and kpool 4 gives pools at 0 and 4 and a scan of 8.
    sq.scan = m;
    return sq;
}

KpoolInputs::KpoolInputs(const rodiv_kv_cache_kpool_context & c, uint32_t kpool, uint32_t n_tokens,
                         uint32_t n_tail_slots, uint32_t n_sel, uint32_t n_pos_planes, dade_type mask_type) :
    n_pool(c.get_n_kpool()), n_new_g(c.get_n_kpool_new()) {
    pool_cells = std::make_unique<HostTensor>(DADE_TYPE_I32, n_pool);
    pool_idxs  = std::make_unique<HostTensor>(DADE_TYPE_I32, kpool, n_pool);
    pool_mask  = std::make_unique<HostTensor>(mask_type, n_pool, n_tokens);
    tail_idxs  = std::make_unique<HostTensor>(DADE_TYPE_I32, n_tail_slots, n_tokens);
    new_idxs   = std::make_unique<HostTensor>(DADE_TYPE_I32, (int64_t) kpool * n_new_g);
    new_rep    = std::make_unique<HostTensor>(DADE_TYPE_I64, n_new_g);
    // An input left out stays a null pointer, and fill then passes a null tensor in its place.
    if (n_sel != 0) {
        sel_mask = std::make_unique<HostTensor>(DADE_TYPE_F32, n_sel, 1, 1, n_tokens);
    }
    if (n_pos_planes != 0) {
        new_pos = std::make_unique<HostTensor>(DADE_TYPE_I32, (int64_t) n_pos_planes * n_new_g);
    }
}

void KpoolInputs::fill(const rodiv_kv_cache_kpool_context & c, const rodiv_ubatch & ub) const {
    c.set_input_kpool(pool_cells->t, pool_idxs->t, pool_mask->t, tail_idxs->t, sel_mask ? sel_mask->t : nullptr,
                      new_idxs->t, new_rep->t, &ub, new_pos ? new_pos->t : nullptr);
}

// Steps by nb[1] across the streams as one run of rows and dereferences data directly, so the
// cache must be in host memory.
float * KpoolHarness::row(int64_t flat) const {
    dade_tensor * k = kp.get_cache().get_k_storage(il);
    return (float *) ((char *) k->data + flat * k->nb[1]);
}

float KpoolHarness::token_part(int64_t flat, int64_t e) const { return row(flat)[e]; }

float KpoolHarness::pooled_part(int64_t flat, int64_t e) const {
    // The pooled part sits at the end of the row: with rows of 20 values and a head size of 8, it
    // starts at value 12.
    const int64_t n_tok = kp.get_cache().get_k_storage(il)->ne[0] - kp.get_hparams().indexer_head_size;
    return row(flat)[n_tok + e];
}

std::string KpoolHarness::check_pool(const std::vector<int64_t> & cells, int64_t rep, const char * what) const {
    const int64_t n_embd = kp.get_hparams().indexer_head_size;
    for (int64_t e = 0; e < n_embd; ++e) {
        float want = 0;
        for (int64_t c : cells) {
            want += token_part(c, e);
        }
        // Exact comparison works because the parts are whole numbers, whose f32 sums stay exact up
        // to 2^24; next_value has to remain small enough for that.
        if (pooled_part(rep, e) != want) {
            std::ostringstream os;
            os << what << ": pooled key of representative " << rep << " element " << e << " is "
               << pooled_part(rep, e) << ", its cells sum to " << want;
            return os.str();
        }
    }
    return "";
}

std::string KpoolHarness::run_ubatch(const rodiv_kv_cache_kpool_context & c, const rodiv_ubatch & ub) {
    const uint32_t kpool   = kp.get_hparams().indexer_kpool;
    const int64_t  n_embd  = kp.get_hparams().indexer_head_size;
    const int64_t  n_tok   = kp.get_cache().get_k_storage(il)->ne[0] - n_embd;
    const int64_t  kv_size = kp.get_cache().get_size();

    // 1. the token parts, written where the idx context puts the rows
    HostTensor k_idxs(DADE_TYPE_I64, ub.n_tokens);
    // This step has to come first, since the sums below read the token parts of cells this
    // micro-batch has just filled.
    c.get_idx()->set_input_k_idxs(k_idxs.t, ub);
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        float * r = row(k_idxs.l(i));
        for (int64_t e = 0; e < n_tok; ++e) {
            // The first token gets 1, 2, 3 and so on, the next 17, 18, 19, so no two tokens agree
            // in the same element and a reused cell changes the sum of its pool.
            r[e] = next_value + (float) e;
        }
        next_value += 16;
    }

    // 2. the new pools' keys
    KpoolInputs in(c, kpool, ub.n_tokens, kpool - 1);
    in.fill(c, ub);
    // n_new goes into the count of real pools, but the loop covers all n_new_g slots, so the index
    // tensors must name valid cells in every slot.
    const uint32_t n_new = c.kpool_cur().n_new;
    n_new_seen += n_new;
    for (uint32_t s = 0; s < in.n_new_g; ++s) {
        std::vector<float> sum((size_t) n_embd, 0.0f);
        for (uint32_t j = 0; j < kpool; ++j) {
            for (int64_t e = 0; e < n_embd; ++e) {
                // new_idxs holds flat indices, kpool for each slot, and can be used as they are,
                // unlike pool_idxs below.
                sum[(size_t) e] += token_part(in.new_idxs->i((int64_t) s * kpool + j), e);
            }
        }
        float * r = row(in.new_rep->l(s));
        for (int64_t e = 0; e < n_embd; ++e) {
            r[n_tok + e] = sum[(size_t) e];
        }
    }

    // 3. the pooled keys the scores read
    const uint32_t n_pool_ub = c.kpool_cur().n_pool_ub;
    for (uint32_t ip = 0; ip < n_pool_ub; ++ip) {
        const int64_t        rep  = in.pool_cells->i(ip);
        // pool_idxs counts cells within a stream, so the stream is recovered from the
        // representative: with kv_size 32, rep 70 is cell 6 of stream 2, and 64 is added to each
        // index.
        const int64_t        strm = rep / kv_size;
        std::vector<int64_t> cells;
        for (uint32_t j = 0; j < kpool; ++j) {
            cells.push_back(strm * kv_size + in.pool_idxs->i((int64_t) ip * kpool + j));
        }
        // The order inside a pool matters: its key is stored in the row of its last cell, and
        // check relies on the same rule.
        if (cells.back() != rep) {
            return "pool " + std::to_string(ip) + ": its representative is not its last cell";
        }
        const std::string err = check_pool(cells, rep, "read through pool_cells");
        if (!err.empty()) {
            return err;
        }
    }
    return "";
}

// Writes nothing, so it can follow any number of runs. Each complete pool of the given sequences
// must have had its key stored by then, including pools the latest micro-batch did not touch.
std::string KpoolHarness::check(const std::vector<rodiv_seq_id> & seqs) const {
    const auto &   kv      = kp.get_cache();
    const uint32_t kpool   = kp.get_hparams().indexer_kpool;
    const int64_t  kv_size = kv.get_size();
    for (rodiv_seq_id s : seqs) {
        const auto    sq   = kpool_scratch(kv, s, kpool, kp.get_hparams().indexer_kpool_by_rank);
        const int64_t strm = kv.get_stream(s);
        for (uint32_t start : sq.pools) {
            std::vector<int64_t> cells;
            for (uint32_t j = 0; j < kpool; ++j) {
                cells.push_back(strm * kv_size + sq.cells[start + j].second);
            }
            // Entries are in position order, so the back cell is the pool's highest position and
            // serves as its representative.
            const std::string err = check_pool(cells, cells.back(), "from-scratch pool");
            if (!err.empty()) {
                return "sequence " + std::to_string(s) + " pool at position " +
                       std::to_string(sq.cells[start].first) + ": " + err;
            }
        }
    }
    return "";
}

}  // namespace rodiv_test
