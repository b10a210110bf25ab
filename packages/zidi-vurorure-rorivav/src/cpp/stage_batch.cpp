// Batch evaluation: one step of several seats in one call. Each item names
// a seat, its session epoch, its tokens (or hidden rows), positions and keep
// count, and gets its own run of output rows, item after item.
//
// Every item is checked before anything is evaluated, so a refused item
// leaves every seat as it was. Without an attention profile the items share
// one batch and one decode; a decode that fails takes back whatever it had
// written into a seat, so each seat of the batch ends either as it was or,
// when its memory cannot take positions back, emptied. With a profile each
// item is a single-seat evaluation and a failing one clears the seats of
// every item up to it, which the host must then replay.

#include "rodiv.h"
#include "stage_context.h"
#include "stage_eval_common.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// Puts the seat selection back on every return.
struct selection_guard {
    dudavo_context * stage;
    int              seat;
    explicit selection_guard(dudavo_context * s) : stage(s), seat(s->seat_index) {}
    ~selection_guard() { stage->seat_index = seat; }
    selection_guard(const selection_guard &)             = delete;
    selection_guard & operator=(const selection_guard &) = delete;
};

struct item_plan {
    int64_t offset = 0; // tokens before the item
    int32_t n_out  = 0;
};

int decode_combined(dudavo_context * stage, int32_t n_items, const int32_t * seqs, const int32_t * n_tokens,
                    const int32_t * tokens, const float * rows, const int32_t * positions,
                    const std::vector<item_plan> & plan, int64_t total, float * out, int32_t * out_rows) {
    const int32_t T = (int32_t) total;
    const int64_t w = output_width(stage);
    batch_guard   g(rodiv_batch_init(T, stage->is_first_stage ? 0 : stage->hidden_size, 1));
    if (stage->is_first_stage) {
        memcpy(g.b.token, tokens, (size_t) T * sizeof(int32_t));
        for (int32_t t = 0; t < T; ++t) {
            g.b.pos[t] = positions[t];
        }
    } else {
        memcpy(g.b.embd, rows, (size_t) T * (size_t) stage->hidden_size * sizeof(float));
        if (!set_batch_positions(stage, g.b, positions, T, 1, "eval_batch")) {
            return DUDAVO_ERR_INVALID;
        }
    }
    g.b.n_tokens = T;
    for (int32_t i = 0; i < n_items; ++i) {
        const int64_t o = plan[(size_t) i].offset;
        for (int32_t t = 0; t < n_tokens[i]; ++t) {
            g.b.n_seq_id[o + t]  = 1;
            g.b.seq_id[o + t][0] = seqs[i];
            g.b.logits[o + t]    = t >= n_tokens[i] - plan[(size_t) i].n_out ? 1 : 0;
        }
    }
    if (!engram_before_decode(stage, g.b, T, "eval_batch")) {
        return DUDAVO_ERR_INVALID;
    }
    std::vector<int32_t> held((size_t) n_items);
    for (int32_t i = 0; i < n_items; ++i) {
        stage->seat_index  = seqs[i];
        held[(size_t) i] = seq_tokens(stage);
    }
    std::string   reason;
    const int32_t rc = decode_with_reason(stage->ctx, g.b, reason);
    attention_after_decode(stage, rc, seqs, n_items);
    if (rc != 0) {
        const std::string kept = take_back_seats(stage, n_items, seqs, held);
        set_error("eval_batch: rodiv_decode failed rc=" + std::to_string(rc) + " (" + kept + ")" + reason);
        return DUDAVO_ERR_FAILED;
    }
    if (!engram_after_decode(stage, g.b, T, "eval_batch")) {
        return DUDAVO_ERR_FAILED;
    }
    float * dst = out;
    for (int32_t i = 0; i < n_items; ++i) {
        const int64_t o = plan[(size_t) i].offset;
        for (int64_t b = o + n_tokens[i] - plan[(size_t) i].n_out; b < o + n_tokens[i]; ++b) {
            const float * row = stage->is_last_stage ? rodiv_get_logits_ith(stage->ctx, (int32_t) b)
                                                     : rodiv_get_embeddings_ith(stage->ctx, (int32_t) b);
            if (!row) {
                set_error("eval_batch: null output row");
                return DUDAVO_ERR_FAILED;
            }
            memcpy(dst, row, (size_t) w * sizeof(float));
            dst += w;
        }
        out_rows[i]       = plan[(size_t) i].n_out;
        stage->seat_index = seqs[i];
        maybe_checkpoint(stage, n_tokens[i]);
    }
    return DUDAVO_OK;
}

// After item `failed` of a profile stage failed: the profile's hook empties
// the seats of that item and of every item before it. When the profile
// refused the item, its own evaluation has emptied its seat already, which
// also clears the runtime's error text; the cause is therefore taken from
// the item's text, so that the reply still says why and which item.
void invalidate_items(dudavo_context * stage, const int32_t * seqs, int32_t failed) {
    std::string  cause = dudavo_get_error();
    const size_t n     = strlen(kSeatsInvalidated);
    if (cause.compare(0, n, kSeatsInvalidated) == 0) {
        cause.erase(0, n);
    }
    attention_after_decode(stage, -1, seqs, failed + 1);
    set_error(std::string(kSeatsInvalidated) + "eval_batch item " + std::to_string(failed) + ": " + cause +
              (failed == 0 ? " (item 0 emptied)" : " (items 0 to " + std::to_string(failed) + " emptied)"));
}

int decode_item_by_item(dudavo_context * stage, int32_t n_items, const int32_t * seqs, const uint32_t * epochs,
                        const int32_t * n_tokens, const int32_t * keeps, const int32_t * tokens, const float * rows,
                        const int32_t * positions, const std::vector<item_plan> & plan, float * out,
                        int32_t * out_rows) {
    const int64_t w = output_width(stage);
    for (int32_t i = 0; i < n_items; ++i) {
        if ((int64_t) plan[(size_t) i].n_out * w > 2147483647) {
            set_error("eval_batch: LSA item output exceeds int32 capacity");
            return DUDAVO_ERR_RANGE;
        }
    }
    float * dst = out;
    for (int32_t i = 0; i < n_items; ++i) {
        const int64_t o   = plan[(size_t) i].offset;
        const int32_t cap = (int32_t) ((int64_t) plan[(size_t) i].n_out * w);
        stage->seat_index = seqs[i];
        dudavo_set_next_logits_to_keep(stage, keeps[i]);
        int st = DUDAVO_OK;
        if (stage->is_first_stage) {
            st = dudavo_eval_tokens(stage, tokens + o, n_tokens[i], positions + o, epochs[i], dst, cap);
        } else {
            const int32_t keep = take_keep_latch(stage);
            st = eval_hidden_impl(stage, rows + o * stage->hidden_size, n_tokens[i], positions + o, 1, epochs[i], dst,
                                  cap, keep, "eval_hidden");
        }
        if (st != DUDAVO_OK) {
            invalidate_items(stage, seqs, i);
            return st;
        }
        out_rows[i] = stage->last_output_rows;
        dst += (int64_t) out_rows[i] * w;
    }
    return DUDAVO_OK;
}

} // namespace

extern "C" {

int dudavo_eval_batch(dudavo_context * stage, int32_t n_items, const int32_t * seqs, const uint32_t * epochs,
                      const int32_t * n_tokens, const int32_t * keeps, const int32_t * tokens, const float * rows,
                      const int32_t * positions, float * out, int64_t out_capacity, int32_t * out_rows) {
    if (!stage) {
        set_error("eval_batch: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    take_keep_latch(stage);
    if (!stage->ctx) {
        set_error("eval_batch: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    if (!seqs || !epochs || !n_tokens || !keeps || !positions || !out || !out_rows || n_items < 1) {
        set_error("eval_batch: items, positions, out and out_rows are required");
        return DUDAVO_ERR_INVALID;
    }
    if (stage->is_first_stage && !tokens) {
        set_error("eval_batch: a first stage takes token ids");
        return DUDAVO_ERR_INVALID;
    }
    if (!stage->is_first_stage && !rows) {
        set_error("eval_batch: a non-first stage takes hidden rows");
        return DUDAVO_ERR_INVALID;
    }
    if (stage->mtp_ctx) {
        set_error("eval_batch: a stage with an MTP drafter follows one sequence");
        return DUDAVO_ERR_INVALID;
    }

    selection_guard        keep_selection(stage);
    const int64_t          w = output_width(stage);
    std::vector<item_plan> plan((size_t) n_items);
    std::vector<bool>      named(stage->seats.size(), false);
    int64_t                total = 0, out_total = 0;
    for (int32_t i = 0; i < n_items; ++i) {
        const std::string label = "eval_batch item " + std::to_string(i);
        if (dudavo_select_seq(stage, seqs[i]) != DUDAVO_OK) {
            return DUDAVO_ERR_INVALID;
        }
        if (named[(size_t) seqs[i]]) {
            set_error(label + ": seat " + std::to_string(seqs[i]) + " appears twice");
            return DUDAVO_ERR_INVALID;
        }
        named[(size_t) seqs[i]] = true;
        if (n_tokens[i] < 1 || keeps[i] == 0 || keeps[i] < -1) {
            set_error(label + ": n_tokens must be > 0 and keep -1 or >= 1");
            return DUDAVO_ERR_INVALID;
        }
        const int st = check_session(stage, epochs[i]);
        if (st != DUDAVO_OK) {
            set_error(label + ": " + dudavo_get_error());
            return st;
        }
        if (stage->is_first_stage && !validate_token_ids(stage, tokens + total, n_tokens[i], label.c_str())) {
            return DUDAVO_ERR_INVALID;
        }
        for (int32_t t = 0; t < n_tokens[i]; ++t) {
            const int32_t p = positions[total + t];
            if (p < 0 || (stage->n_ctx > 0 && p >= stage->n_ctx)) {
                set_error(label + ": position outside [0, n_ctx)");
                return DUDAVO_ERR_RANGE;
            }
        }
        const int bound = check_seat_bound(stage, positions + total, n_tokens[i], label.c_str());
        if (bound != DUDAVO_OK) {
            return bound;
        }
        plan[(size_t) i].offset = total;
        plan[(size_t) i].n_out  = stage->is_last_stage && keeps[i] >= 1 && keeps[i] < n_tokens[i] ? keeps[i]
                                                                                                 : n_tokens[i];
        total += n_tokens[i];
        out_total += (int64_t) plan[(size_t) i].n_out * w;
    }
    const int64_t n_batch = (int64_t) rodiv_n_batch(stage->ctx);
    if (total > n_batch) {
        set_error("eval_batch: " + std::to_string(total) + " tokens exceed n_batch " + std::to_string(n_batch));
        return DUDAVO_ERR_INVALID;
    }
    if (out_total > out_capacity) {
        set_error("eval_batch: out buffer too small");
        return DUDAVO_ERR_RANGE;
    }

    const int st = stage->lsa ? decode_item_by_item(stage, n_items, seqs, epochs, n_tokens, keeps, tokens, rows,
                                                    positions, plan, out, out_rows)
                              : decode_combined(stage, n_items, seqs, n_tokens, tokens, rows, positions, plan, total,
                                                out, out_rows);
    if (st != DUDAVO_OK) {
        return st;
    }
    int32_t sum = 0;
    for (int32_t i = 0; i < n_items; ++i) {
        sum += out_rows[i];
    }
    stage->last_output_rows = sum;
    return DUDAVO_OK;
}

} // extern "C"
