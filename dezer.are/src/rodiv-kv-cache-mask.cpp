// The attention mask of a micro-batch over the cache cells. The per-cell
// loop is compiled once per combination of the four switches (causal,
// window, 2-D positions, ALiBi) so that it holds only the tests that apply.
//
// Row reuse: the first row of a sequence in a mask stream is evaluated in
// full while recording the columns whose cell lies at most n_swa + 32 below
// the sequence's lowest position in the micro-batch; later rows of that
// sequence copy it and re-evaluate only those columns. Cells further below
// are masked or visible alike for every token of the sequence, so the
// result equals a full evaluation. ALiBi rows depend on the query position
// in every column and are never reused.
//
// When column j is cell j, a full row is masked first and only the cells of
// the row's sequence are visited, found through the sequence's cell bits;
// with several sequences this keeps each sequence's first row from testing
// every cell of the stream.
#include "rodiv-kv-cache.h"

#include "dade-backend.h"
#include "dade.h"
#include "rodiv-batch.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

template <typename T> T mask_value(float v);
template <> float mask_value<float>(float v) { return v; }
template <> uint16_t mask_value<uint16_t>(float v) { return dade_fp32_to_fp16(v); }

// n copies of v: a few stores, then block copies of what is already written
// (a plain store loop is not vectorized at every optimisation level).
template <typename T> void fill_row(T * row, int64_t n, T v) {
    int64_t k = std::min<int64_t>(n, 32);
    for (int64_t i = 0; i < k; ++i) {
        row[i] = v;
    }
    while (k < n) {
        const int64_t c = std::min(k, n - k);
        std::memcpy(row + k, row, (size_t) c * sizeof(T));
        k += c;
    }
}

template <typename T, bool CAUSAL, bool SWA, bool IS_2D, bool ALIBI>
void fill(const args_set_input_attn_mask & a, T * data) {
    const T        zero     = mask_value<T>(0.0f);
    const T        neg_inf  = mask_value<T>(-INFINITY);
    const uint32_t n_tokens = a.ubatch.n_tokens;
    const bool     nc2      = a.hparams.non_causal_type == 2;

    rodiv_pos seq_min_pos[RODIV_MAX_SEQ];
    uint32_t  seq_first_token[RODIV_MAX_SEQ];
    std::fill(std::begin(seq_min_pos), std::end(seq_min_pos), std::numeric_limits<rodiv_pos>::max());
    std::fill(std::begin(seq_first_token), std::end(seq_first_token), n_tokens);
    for (uint32_t i = 0; i < n_tokens; ++i) {
        const rodiv_seq_id s = a.ubatch.seq_id[i][0];
        seq_min_pos[s]       = std::min(seq_min_pos[s], a.ubatch.pos[i]);
        seq_first_token[s]   = std::min(seq_first_token[s], i);
    }

    // Per mask stream: the row already filled for each sequence (-1: none)
    // and the columns its later rows evaluate again. Only the entries of the
    // sequences a stream touched are reset when the next stream starts.
    int64_t                            seq_source_row[RODIV_MAX_SEQ];
    std::vector<std::vector<uint32_t>> seq_recheck_cols(ALIBI ? 0 : RODIV_MAX_SEQ);
    std::vector<rodiv_seq_id>          touched;
    std::fill(std::begin(seq_source_row), std::end(seq_source_row), -1);

    for (int64_t s = 0; s < a.n_stream; ++s) {
        for (rodiv_seq_id seq : touched) {
            seq_source_row[seq] = -1;
        }
        touched.clear();
        const int32_t * col_map = a.rows ? a.rows + s * a.n_kv : nullptr;

        for (int64_t ii = 0; ii < a.n_tps; ++ii) {
            const int64_t          i   = s * a.n_tps + ii;
            const rodiv_seq_id     seq = a.ubatch.seq_id[i][0];
            const rodiv_kv_cells & c   = a.cells.at(a.seq_to_stream[seq]);
            const uint32_t         q   = a.seq_first_pos ? seq_first_token[seq] : (uint32_t) i;
            const rodiv_pos        p1  = a.ubatch.pos[q];
            rodiv_pos              y1 = 0, x1 = 0;
            if constexpr (IS_2D) {
                y1 = a.ubatch.pos[q + n_tokens];
                x1 = a.ubatch.pos[q + 2 * n_tokens];
            }
            T * row = data + i * a.n_kv;

            bool                    recheck = false;
            std::vector<uint32_t> * cols    = nullptr;
            if constexpr (!ALIBI) {
                cols = &seq_recheck_cols[seq];
                if (seq_source_row[seq] >= 0) {
                    std::memcpy(row, data + seq_source_row[seq] * a.n_kv, a.n_kv * sizeof(T));
                    recheck = true;
                } else {
                    cols->clear();
                    cols->reserve(n_tokens + a.n_swa + 32);
                    seq_source_row[seq] = i;
                    touched.push_back(seq);
                }
            }

            // The value of a cell that holds seq, shown in column j; a full
            // evaluation (RECORD) also lists the columns later rows revisit.
            const rodiv_pos min_pos = seq_min_pos[seq];
            auto held = [&]<bool RECORD>(uint32_t cell, uint32_t j) -> T {
                const rodiv_pos p0 = c.pos_get(cell);
                if constexpr (RECORD && !ALIBI) {
                    // 64-bit: p0 + n_swa + 32 can pass the 32-bit range.
                    if ((int64_t) p0 + a.n_swa + 32 >= min_pos) {
                        cols->push_back(j);
                    }
                }
                if constexpr (CAUSAL) {
                    if (p0 > p1) {
                        return neg_inf;
                    }
                    if constexpr (IS_2D) {
                        if (p0 == p1) {
                            const rodiv_kv_cell_ext & e = c.cell_ext(cell);
                            if (e.y > y1 || (e.y == y1 && e.x > x1)) {
                                return neg_inf;
                            }
                        }
                    }
                }
                if constexpr (SWA) {
                    if ((CAUSAL || !(nc2 && p0 >= min_pos)) &&
                        rodiv_kv_cache_is_masked_swa(a.n_swa, a.swa_type, p0, p1)) {
                        return neg_inf;
                    }
                }
                if constexpr (ALIBI) {
                    return mask_value<T>(-std::fabs((float) p1 - (float) p0));
                } else {
                    return zero;
                }
            };

            if (!recheck && col_map == nullptr) {
                // Column j is cell j: mask the row, then visit only the cells
                // of the sequence through its cell bits.
                fill_row(row, a.n_kv, neg_inf);
                const std::vector<uint64_t> & bits = c.seq_cell_bits(seq);
                const size_t n_words = std::min(bits.size(), (size_t) ((a.n_kv + 63) / 64));
                for (size_t w = 0; w < n_words; ++w) {
                    uint64_t b = bits[w];
                    if ((int64_t) (w + 1) * 64 > a.n_kv) {
                        b &= (uint64_t(1) << (a.n_kv % 64)) - 1;
                    }
                    while (b) {
                        const uint32_t j = (uint32_t) (w * 64 + (size_t) __builtin_ctzll(b));
                        b &= b - 1;
                        row[j] = held.template operator()<true>(j, j);
                    }
                }
                continue;
            }

            const int64_t n_cols = recheck ? (int64_t) cols->size() : a.n_kv;
            for (int64_t k = 0; k < n_cols; ++k) {
                const int64_t j    = recheck ? (*cols)[k] : k;
                const int64_t cell = col_map ? col_map[j] : j;
                if (cell >= 0 && !c.is_empty((uint32_t) cell) && c.seq_has((uint32_t) cell, seq)) {
                    row[j] = recheck ? held.template operator()<false>((uint32_t) cell, (uint32_t) j)
                                     : held.template operator()<true>((uint32_t) cell, (uint32_t) j);
                } else {
                    row[j] = neg_inf;
                }
            }
        }
    }
}

template <typename T, bool CAUSAL, bool SWA, bool IS_2D>
void fill_alibi(const args_set_input_attn_mask & a, T * data, bool alibi) {
    alibi ? fill<T, CAUSAL, SWA, IS_2D, true>(a, data) : fill<T, CAUSAL, SWA, IS_2D, false>(a, data);
}

template <typename T, bool CAUSAL, bool SWA>
void fill_2d(const args_set_input_attn_mask & a, T * data, bool is_2d, bool alibi) {
    is_2d ? fill_alibi<T, CAUSAL, SWA, true>(a, data, alibi) : fill_alibi<T, CAUSAL, SWA, false>(a, data, alibi);
}

}  // namespace

// The four switches are fixed for the whole call, so each combination runs a
// loop that holds only the tests that apply.
template <typename T> void set_input_attn_mask_impl(const args_set_input_attn_mask & args, T * data, bool causal) {
    const bool swa   = args.swa_type != RODIV_SWA_TYPE_NONE;
    const bool is_2d = args.ubatch.n_pos >= 3;
    const bool alibi = args.hparams.f_max_alibi_bias > 0.0f;
    if (causal) {
        swa ? fill_2d<T, true, true>(args, data, is_2d, alibi) : fill_2d<T, true, false>(args, data, is_2d, alibi);
    } else {
        swa ? fill_2d<T, false, true>(args, data, is_2d, alibi) : fill_2d<T, false, false>(args, data, is_2d, alibi);
    }
}

template void set_input_attn_mask_impl<float>(const args_set_input_attn_mask &, float *, bool);
template void set_input_attn_mask_impl<uint16_t>(const args_set_input_attn_mask &, uint16_t *, bool);

void rodiv_kv_cache::set_input_attn_mask(dade_tensor * raw, dade_tensor * rows, bool seq_first_pos,
                                         const rodiv_ubatch * ubatch, bool causal_attn) const {
    if (rows && rows->buffer) {
        DADE_ASSERT(dade_backend_buffer_is_host(rows->buffer));
        DADE_ASSERT(n_stream == 1);
        const auto slices = get_kv_rows_slices(*ubatch, (uint32_t) rows->ne[1], n_swa, swa_type);
        cells_of(0).get_seq_cells(slices, (int32_t *) rows->data, (uint32_t) rows->ne[0]);
    }
    if (!raw || !raw->buffer) {
        return;
    }
    const bool    use_rows   = rows && rows->buffer;
    const int64_t n_kv       = raw->ne[0];
    const int64_t n_streams  = raw->ne[3];
    const int64_t n_tokens   = ubatch->n_tokens;
    dade_tensor * dst        = raw;
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    if (use_rows) {
        DADE_ASSERT(rows->ne[0] == n_kv && rows->ne[1] == n_streams);
    }
    DADE_ASSERT(n_tokens%n_streams == 0);

    bool causal = causal_attn;
    if (!causal) {
        if (hparams.non_causal_type == 1) {
            causal = swa_type == RODIV_SWA_TYPE_NONE;
        } else if (hparams.non_causal_type == 3) {
            causal = swa_type != RODIV_SWA_TYPE_NONE;
        }
    }
    if (n_kv == 0 || n_tokens == 0) {
        return;
    }
    const args_set_input_attn_mask args = {
        hparams, *ubatch, *cells, seq_to_stream, n_swa, swa_type, n_kv, n_streams, n_tokens / n_streams,
        use_rows ? (const int32_t *) rows->data : nullptr, seq_first_pos};
    if (raw->type == DADE_TYPE_F16) {
        set_input_attn_mask_impl<uint16_t>(args, (uint16_t *) raw->data, causal);
    } else {
        set_input_attn_mask_impl<float>(args, (float *) raw->data, causal);
    }
}
