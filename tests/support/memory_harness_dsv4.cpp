// The DeepSeek V4 form of the memory harness (see memory_harness_dsv4.h).
// The executor follows the graph's order within a micro-batch: restore,
// compressed rows, snapshots (taken from the live rows as they stood before
// the micro-batch), then the persisted window rows.
#include "memory_harness_dsv4.h"

#include "rodiv-batch.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace runtime_test {

namespace {

using Rows = std::vector<std::vector<float>>;

// Flattens the second and third dimensions into one row index, so cell c of stream s is row s *
// ne[1] + c. The bytes are taken as floats in one contiguous block, so the tensor must hold
// float32 without padding.
Rows read_rows(const dade_tensor * t) {
    const size_t w = (size_t) t->ne[0];
    const size_t n = (size_t) (t->ne[1] * t->ne[2]);
    std::vector<float> flat(w * n);
    dade_backend_tensor_get(t, flat.data(), 0, flat.size() * sizeof(float));
    Rows rows(n);
    for (size_t r = 0; r < n; ++r) {
        rows[r].assign(flat.begin() + r * w, flat.begin() + (r + 1) * w);
    }
    return rows;
}

// Writes back what read_rows gave, from offset 0. The byte count comes from the rows alone, so
// callers must keep both the number of rows and their width.
void write_rows(dade_tensor * t, const Rows & rows) {
    std::vector<float> flat;
    for (const auto & r : rows) {
        flat.insert(flat.end(), r.begin(), r.end());
    }
    dade_backend_tensor_set(t, flat.data(), 0, flat.size() * sizeof(float));
}

// Elements both the state rows and the cache rows carry.
size_t common_width(const rodiv_dsv4_comp_state & st, const rodiv_kv_cache & kv) {
    // The first cache layer stands for all of them. Without cache layers the state's width is
    // used; with a state width of 64 and cache rows of 48 the result is 48.
    const auto ids = kv.get_layer_ids();
    return ids.empty() ? st.get_width() : std::min<size_t>(st.get_width(), kv.get_k_storage(ids[0])->ne[0]);
}

// The row has the full state width, although only its first w elements carry token values.
// Assigning a shorter row into a state tensor would shift every later row when write_rows flattens
// them.
std::vector<float> tok_row(rodiv_token tok, size_t width, size_t w) {
    std::vector<float> r(width, 0.0f);
    for (size_t e = 0; e < w; ++e) {
        r[e] = token_value(tok, e);
    }
    return r;
}

// Each tensor is read whole, edited in memory and written back once. The steps share S, so their
// order decides which version of a row each one sees.
void run_kind(const rodiv_dsv4_comp_state & st, rodiv_kv_cache & kv, const dsv4_comp_plan & plan,
              const rodiv_ubatch & ub) {
    const size_t  width  = st.get_width();
    const size_t  w      = common_width(st, kv);
    const int32_t n_rows = (int32_t) st.get_n_rows();
    const int32_t T      = (int32_t) ub.n_tokens;
    // Counts the live rows plus one equal block per snapshot slot. With n_rows 8 and n_rs_seq 2 it
    // is 24: snapshot sources 0 to 23 are state rows, and 24 + i is token i of the micro-batch.
    const int32_t snap   = n_rows * (int32_t) (st.get_n_rs_seq() + 1);
    const uint32_t ratio = st.get_ratio();
    const size_t  N      = plan.state_write_idxs.size();
    for (const auto & layer : st.get_layers()) {
        for (dade_tensor * t : { layer.kv, layer.score }) {
            Rows S = read_rows(t);
            // restore
            Rows got;
            // All sources are gathered before any destination is written, so a row that is both a
            // destination and a later source still gives its old value.
            for (int32_t src : plan.state_restore_src_idxs) {
                got.push_back(S.at(src));
            }
            for (size_t i = 0; i < got.size(); ++i) {
                S.at(plan.state_restore_dst_idxs[i]) = got[i];
            }
            // Compressed rows use their own index space: live rows, then this micro-batch's
            // tokens, then one zero row. With n_rows 8 and T 3, 0 to 7 are live, 8 to 10 are
            // tokens and 11 is zero. S is captured by reference, so the live rows are the restored
            // ones.
            auto source = [&](int32_t i) {
                if (i < n_rows) {
                    return S.at(i);
                }
                if (i < n_rows + T) {
                    return tok_row(ub.token[i - n_rows], width, w);
                }
                EXPECT_EQ(i, n_rows + T) << "read beyond the empty row";
                return std::vector<float>(width, 0.0f);
            };
            // compressed rows, into the cache when it holds the layer (kv tensor only)
            const auto ids = kv.get_layer_ids();
            // The score tensor goes through restore, snapshots and persist like kv, but yields no
            // compressed rows.
            if (t == layer.kv && std::find(ids.begin(), ids.end(), layer.il) != ids.end()) {
                dade_tensor * C  = kv.get_k_storage(layer.il);
                Rows          CR = read_rows(C);
                const size_t  per = st.is_overlap() ? 2 : 1;
                EXPECT_EQ(plan.state_read_idxs.size(), N * ratio * per);
                for (size_t r = 0; r < N; ++r) {
                    std::vector<float> sum(CR.at(0).size(), 0.0f);
                    for (size_t half = 0; half < per; ++half) {
                        // The second half of an overlapping plan follows the first half of all N
                        // rows, not the first half of its own row. With N 3, ratio 4 and r 1, the
                        // halves start at 4 and at (3 + 1) * 4 = 16.
                        const size_t base = (half * N + r) * ratio;
                        for (uint32_t j = 0; j < ratio; ++j) {
                            const auto row = source(plan.state_read_idxs.at(base + j));
                            for (size_t e = 0; e < std::min(sum.size(), w); ++e) {
                                sum[e] += row[e];
                            }
                        }
                    }
                    // Replaces the whole cache row, leaving zeros beyond w. Sums read S and never
                    // CR, so one compressed row can't feed another.
                    CR.at((size_t) plan.state_write_idxs[r]) = sum;
                }
                write_rows(C, CR);
            }
            // snapshots
            got.clear();
            // Taken before persist, so state sources still hold the old window. A source at or
            // above snap is a token of this micro-batch, whose row is not in S yet.
            for (int32_t src : plan.state_snapshot_src_idxs) {
                got.push_back(src < snap ? S.at(src) : tok_row(ub.token[src - snap], width, w));
            }
            for (size_t i = 0; i < got.size(); ++i) {
                S.at(plan.state_snapshot_dst_idxs[i]) = got[i];
            }
            // persist
            for (size_t i = 0; i < plan.state_persist_src_idxs.size(); ++i) {
                // These sources are plain token indices, without the offsets of the other two
                // lists. Persisting earlier would overwrite window rows that the compressed rows
                // and snapshots still have to read.
                S.at(plan.state_persist_dst_idxs[i]) = tok_row(ub.token[plan.state_persist_src_idxs[i]], width, w);
            }
            write_rows(t, S);
        }
    }
}

}  // namespace

// The kinds are independent, each with its own state, cache and plan. The raw caches receive
// nothing here.
void run_dsv4_ubatch(rodiv_kv_cache_dsv4 & mem, const rodiv_kv_cache_dsv4_ctx & ctx, const rodiv_ubatch & ub) {
    run_kind(*mem.get_csa_state(), *mem.get_csa(), ctx.get_csa_plan(), ub);
    run_kind(*mem.get_hca_state(), *mem.get_hca(), ctx.get_hca_plan(), ub);
    run_kind(*mem.get_lid_state(), *mem.get_lid(), ctx.get_lid_plan(), ub);
}

int decode_dsv4(rodiv_kv_cache_dsv4 & mem, const std::vector<HarnessToken> & toks, uint32_t n_ubatch) {
    return decode(mem, toks, n_ubatch, 1, [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
        // The cast is unchecked: it relies on decode handing over contexts that mem itself made.
        run_dsv4_ubatch(mem, static_cast<const rodiv_kv_cache_dsv4_ctx &>(c), ub);
    });
}

// Any status other than success, such as nothing to update, leaves the memory as it is.
void update_dsv4(rodiv_kv_cache_dsv4 & mem, rodiv_context * lctx) {
    auto ctx = mem.init_update(lctx, false);
    if (ctx->get_status() == RODIV_MEMORY_STATUS_SUCCESS) {
        ctx->apply();
    }
}

// Compares position bounds, then compressed cells, then the live window, and returns at the first
// difference. The bounds come first because the later loops take their ranges from m.
std::string check_dsv4_seq(const rodiv_kv_cache_dsv4 & mem, rodiv_seq_id s,
                           const std::map<rodiv_pos, rodiv_token> & hist) {
    std::ostringstream err;
    const rodiv_pos m = mem.seq_pos_max(s);
    const rodiv_pos want_max = hist.empty() ? -1 : hist.rbegin()->first;
    if (m != want_max) {
        err << "seq " << s << " pos max " << m << ", history ends at " << want_max << "; ";
        return err.str();
    }
    struct Kind {
        const char *                  name;
        const rodiv_dsv4_comp_state * st;
        const rodiv_kv_cache *        kv;
    };
    const Kind kinds[] = { { "csa", mem.get_csa_state(), mem.get_csa() },
                           { "hca", mem.get_hca_state(), mem.get_hca() },
                           { "lid", mem.get_lid_state(), mem.get_lid() } };
    // A position missing from hist counts as zero, like the empty row in run_kind.
    auto tok_at = [&](rodiv_pos p, size_t e) {
        auto it = hist.find(p);
        return it == hist.end() ? 0.0f : token_value(it->second, e);
    };
    for (const auto & k : kinds) {
        const uint32_t r  = k.st->get_ratio();
        const uint32_t ss = k.st->get_state_size();
        const size_t   w  = common_width(*k.st, *k.kv);
        for (const auto & layer : k.st->get_layers()) {
            const auto ids = k.kv->get_layer_ids();
            if (std::find(ids.begin(), ids.end(), layer.il) != ids.end() && m >= 0) {
                const Rows     C     = read_rows(k.kv->get_k_storage(layer.il));
                // Only full groups have a cell: with m 9 and r 4, 10 / 4 gives 2 cells for
                // positions 0 to 7, while 8 and 9 are checked in the window alone.
                const uint32_t cells = ((uint32_t) m + 1) / r;
                for (uint32_t c = 0; c < cells; ++c) {
                    const auto & row = C.at((size_t) s * k.kv->get_size() + c);
                    for (size_t e = 0; e < w; ++e) {
                        float want = 0.0f;
                        for (rodiv_pos p = (rodiv_pos) (c * r); p < (rodiv_pos) ((c + 1) * r); ++p) {
                            want += tok_at(p, e);
                            // An overlapping cell also sums the group before it: with r 4, cell 1
                            // covers 4 to 7 plus 0 to 3. Cell 0 has no earlier group, which the p
                            // >= r test excludes.
                            if (k.st->is_overlap() && p >= (rodiv_pos) r) {
                                want += tok_at(p - (rodiv_pos) r, e);
                            }
                        }
                        // The comparison is exact and the additions here may run in another order
                        // than in run_kind, so sums of token_value must not depend on rounding.
                        if (row[e] != want) {
                            err << k.name << " l" << layer.il << " seq " << s << " cell " << c << " e" << e << ": "
                                << row[e] << " want " << want << "; ";
                            return err.str();
                        }
                    }
                }
            }
            const Rows     S    = read_rows(layer.kv);
            const uint32_t slot = mem.get_rs_idx().at(s);
            // Covers the last ss positions, clipped at 0: m 9 and ss 4 give 6 to 9. For an empty
            // sequence m is -1 and the loop does not run.
            for (rodiv_pos p = std::max<rodiv_pos>(0, m - (rodiv_pos) ss + 1); p <= m; ++p) {
                // Rows are addressed by slot, then sequence, then position modulo the window. With
                // n_rows 8, ss 4, slot 2, sequence 1 and position 9 this is 16 + 4 + 1 = 21.
                const auto & row = S.at((size_t) slot * k.st->get_n_rows() + (size_t) s * ss + (uint32_t) p % ss);
                for (size_t e = 0; e < w; ++e) {
                    if (row[e] != tok_at(p, e)) {
                        err << k.name << " l" << layer.il << " seq " << s << " window pos " << p << " slot " << slot
                            << ": " << row[e] << " want " << tok_at(p, e) << "; ";
                        return err.str();
                    }
                }
            }
        }
    }
    return err.str();
}

// Stores are appended in a fixed order, so two dumps of the same memory line up entry by entry and
// can be compared with ==.
Dsv4Dump dump_dsv4(const rodiv_kv_cache_dsv4 & mem) {
    Dsv4Dump d;
    auto     add = [&](const dade_tensor * t) {
        std::vector<uint8_t> b(dade_nbytes(t));
        dade_backend_tensor_get(t, b.data(), 0, b.size());
        d.bytes.push_back(std::move(b));
    };
    for (const rodiv_kv_cache * kv : { mem.get_raw()->get_base(), mem.get_raw()->get_swa(), mem.get_csa(),
                                       mem.get_hca(), mem.get_lid() }) {
        for (int32_t il : kv->get_layer_ids()) {
            add(kv->get_k_storage(il));
        }
    }
    for (const rodiv_dsv4_comp_state * st : { mem.get_csa_state(), mem.get_hca_state(), mem.get_lid_state() }) {
        for (const auto & l : st->get_layers()) {
            add(l.kv);
            add(l.score);
        }
    }
    d.rs_idx   = mem.get_rs_idx();
    d.rs_depth = mem.get_rs_depth();
    for (uint32_t s = 0; s < mem.get_n_seq_max(); ++s) {
        // Bounds are interleaved: sequence s has its minimum at 2 * s and its maximum at 2 * s +
        // 1.
        d.pos.push_back(mem.seq_pos_min((rodiv_seq_id) s));
        d.pos.push_back(mem.seq_pos_max((rodiv_seq_id) s));
    }
    return d;
}

}  // namespace runtime_test
