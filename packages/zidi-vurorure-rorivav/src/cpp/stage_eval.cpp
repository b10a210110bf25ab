// Token and hidden-row evaluation of the selected seat: one batch, one
// decode, the decode hooks around it, the checkpoint step after it, and the
// output rows (logits on the last stage, hidden rows otherwise) copied into
// the caller's buffer.
//
// Every entry point first takes the next-logits setting ("keep latch") so
// that a failed call consumes it too; only the last n_out tokens are marked
// as outputs, so a last stage computes logits only for the rows kept.

#include "rodiv-impl.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_eval_common.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Gives the number of output rows: the keep setting counts only on a last stage and only when it
// is at least 1. With n = 8, keep 3 gives 3, keep 10 is capped to 8, and keep -1 gives all 8; a
// stage that is not last gives 8 whatever keep says.
int32_t rows_out(const dudavo_context * stage, int32_t keep, int32_t n) {
    return stage->is_last_stage && keep >= 1 ? (keep < n ? keep : n) : n;
}

// Expects n_out from rows_out, so 1 <= n_out <= n for a positive n. Token ids or rows and the
// positions are filled in by the callers.
void fill_seat_and_outputs(dudavo_context * stage, rodiv_batch & batch, int32_t n, int32_t n_out) {
    batch.n_tokens = n;
    for (int32_t i = 0; i < n; ++i) {
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = stage->seat_index;
        // With n = 8 and n_out = 3 the test is i >= 5, so tokens 5, 6 and 7 are marked.
        // copy_eval_output reads back exactly this range and must change together with it.
        batch.logits[i]    = i >= n - n_out ? 1 : 0;
    }
}

// The decode of the selected seat's batch with the hooks around it: n-gram
// ids before, the attention-profile check and the n-gram lookup result after.
// A decode that fails (a qwen4exp PLE row that cannot be read, say, after
// the memory took the batch's cells) takes the batch back out of the seat,
// or empties the seat when its memory cannot take positions back.
int decode_with_hooks(dudavo_context * stage, batch_guard & g, int32_t n, const char * name) {
    // Runs before the seat is touched, so a refusal here needs no rollback.
    if (!engram_before_decode(stage, g.b, n, name)) {
        return DUDAVO_ERR_INVALID;
    }
    // Taken before the decode because this count is what the seat is cut back to if the decode
    // fails.
    const int32_t held = seq_tokens(stage);
    std::string   reason;
    const int32_t rc   = decode_with_reason(stage->ctx, g.b, reason);
    const int32_t seat = stage->seat_index;
    // Must see rc before the branch below. With an attention profile a nonzero rc makes this hook
    // empty the seat, set the error and return false, so the take-back below runs only for stages
    // without a profile.
    if (!attention_after_decode(stage, rc, &seat, 1)) {
        return DUDAVO_ERR_FAILED;
    }
    if (rc != 0) {
        // The outcome is recognised by its exact text. If take_back_seats words it differently,
        // the error message would tell the host to replay a seat that was in fact kept.
        const bool kept = take_back_seats(stage, 1, &seat, { held }) == "every seat as before";
        // Selects the evaluated seat again, so the caller's selection survives the take-back.
        stage->seat_index = seat;
        set_error(std::string(name) + ": rodiv_decode failed rc=" + std::to_string(rc) +
                  (kept ? " (the seat as before)" : " (the seat emptied: replay required)") + reason);
        return DUDAVO_ERR_FAILED;
    }
    // Needs the batch still intact: on a failed lookup it reads the sequence and positions from it
    // to remove those cells.
    if (!engram_after_decode(stage, g.b, n, name)) {
        return DUDAVO_ERR_FAILED;
    }
    return DUDAVO_OK;
}

} // namespace

// The capture object has to exist before rodiv_decode runs, since it collects what is logged
// during the call. The reason is cleared first, so text from an earlier failure cannot leak into a
// success or a silent failure.
int32_t decode_with_reason(rodiv_context * ctx, rodiv_batch & batch, std::string & reason) {
    rodiv_error_capture errors;
    const int32_t       rc = rodiv_decode(ctx, batch);
    reason.clear();
    if (rc != 0 && !errors.text().empty()) {
        reason = ": " + errors.text();
    }
    return rc;
}

// Reads both one-shot settings and resets them to their defaults, -1 and false. Clearing
// last_output_rows means that after a failed evaluation dudavo_last_output_row returns null
// instead of a row of an earlier run.
int32_t take_keep_latch(dudavo_context * stage) {
    if (!stage) {
        return -1;
    }
    const int32_t keep          = stage->next_logits_to_keep;
    stage->next_logits_to_keep  = -1;
    stage->last_output_rows     = 0;
    stage->output_in_place      = stage->next_output_in_place;
    stage->next_output_in_place = false;
    return keep;
}

// Vocabulary bounds are half open: with vocab_size 100, id 99 passes and 100 is refused. An empty
// list is an error, so callers can rely on n >= 1 afterwards.
bool validate_token_ids(dudavo_context * stage, const int32_t * tokens, int32_t n, const char * name) {
    if (n <= 0 || !tokens) {
        set_error(std::string(name) + ": tokens and a positive n_tokens are required");
        return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (tokens[i] < 0 || tokens[i] >= stage->vocab_size) {
            set_error(std::string(name) + ": token id out of range");
            return false;
        }
    }
    return true;
}

// Refuses positions before any decode, so the seat stays unchanged. Only the first n entries are
// read, which for a multi-axis list is the first axis.
int check_seat_bound(dudavo_context * stage, const int32_t * positions, int32_t n, const char * name) {
    // An attention profile's index takes keys only in order.
    if (stage->lsa && n > 0) {
        const int32_t base = seq_tokens(stage);
        // Null positions stand for 0..n-1, which continues the seat only when it is empty. With 10
        // tokens held, the list must be 10, 11, 12 and so on.
        bool          ok   = positions ? true : base == 0;
        for (int32_t i = 0; positions && i < n; ++i) {
            ok = ok && positions[i] == base + i;
        }
        if (!ok) {
            set_error(std::string(name) +
                      ": attention_profile requires contiguous append positions; rewind before replacing a prefix");
            return DUDAVO_ERR_RANGE;
        }
    }
    // A seat's own bound wins. Without one, a single-seat stage is not limited here, while with
    // several seats the context's per-sequence size applies.
    int64_t b = stage->seats[(size_t) stage->seat_index].seat_ctx;
    if (b <= 0) {
        if (stage->seats.size() < 2) {
            return DUDAVO_OK;
        }
        b = stage->ctx ? (int64_t) rodiv_n_ctx_seq(stage->ctx) : 0;
    }
    if (n <= 0 || b <= 0) {
        return DUDAVO_OK;
    }
    // The highest position decides, not the last one, since a list need not be ascending. A bound
    // of 512 admits position 511 and refuses 512.
    int64_t m = n - 1;
    if (positions) {
        m = positions[0];
        for (int32_t i = 1; i < n; ++i) {
            if (positions[i] > m) {
                m = positions[i];
            }
        }
    }
    if (m < b) {
        return DUDAVO_OK;
    }
    set_error(std::string(name) + ": position " + std::to_string(m) + " is past the seat's bound of " +
              std::to_string(b));
    return DUDAVO_ERR_RANGE;
}

// Lays positions out axis by axis: all tokens of axis 0, then all of axis 1. On failure the list
// may be partly filled and must not be used.
bool dudavo_reference::expand_positions(const int32_t * positions, int32_t n_tokens, int32_t n_axes,
                                        int32_t n_pos_per_embd, int32_t n_ctx, std::vector<int32_t> & list,
                                        std::string & error) {
    if (n_axes <= 0 || n_tokens <= 0 || n_pos_per_embd <= 0) {
        error = "positions: token and axis counts must be positive";
        return false;
    }
    if (n_axes != 1 && n_axes != n_pos_per_embd) {
        error = "positions: supplied axes must be 1 or exactly n_pos_per_embd";
        return false;
    }
    // One axis can be widened only to a 4-axis model; a 3-axis model has to be given all three
    // axes.
    if (n_axes == 1 && n_pos_per_embd != 1 && n_pos_per_embd != 4) {
        error = "positions: 1-D compatibility is defined only for 1- or 4-axis models";
        return false;
    }
    // The zero fill matters: in the one-to-four case the fourth axis is never written and stays 0.
    list.assign((size_t) n_pos_per_embd * (size_t) n_tokens, 0);
    for (int32_t a = 0; a < n_axes; ++a) {
        for (int32_t t = 0; t < n_tokens; ++t) {
            const size_t  at = (size_t) a * (size_t) n_tokens + (size_t) t;
            const int32_t v  = positions ? positions[at] : t;
            // A context size of 0 or less switches off the upper limit, but negative positions are
            // still refused.
            if (v < 0 || (n_ctx > 0 && v >= n_ctx)) {
                error = "positions: value outside [0, n_ctx)";
                return false;
            }
            list[at] = v;
        }
    }
    // Positions {5, 6} become 5 6 | 5 6 | 5 6 | 0 0: axes 1 and 2 repeat axis 0.
    if (n_axes == 1 && n_pos_per_embd == 4) {
        for (int32_t t = 0; t < n_tokens; ++t) {
            list[(size_t) n_tokens + (size_t) t]     = list[(size_t) t];
            list[2 * (size_t) n_tokens + (size_t) t] = list[(size_t) t];
        }
    }
    return true;
}

bool set_batch_positions(dudavo_context * stage, rodiv_batch & batch, const int32_t * positions, int32_t n,
                         int32_t n_axes, const char * name) {
    std::vector<int32_t> list;
    std::string          error;
    if (!dudavo_reference::expand_positions(positions, n, n_axes, stage->n_pos_per_embd, stage->n_ctx, list, error)) {
        set_error(std::string(name) + ": " + error);
        return false;
    }
    // The list may hold several values per token, so the batch's position array is resized to fit.
    // If realloc fails, the old block is still owned by batch.pos and the batch guard frees it.
    void * p = realloc(batch.pos, list.size() * sizeof(int32_t));
    if (!p) {
        set_error(std::string(name) + ": could not allocate position tensor");
        return false;
    }
    batch.pos = (rodiv_pos *) p;
    memcpy(batch.pos, list.data(), list.size() * sizeof(int32_t));
    return true;
}

// Runs after the decode, with the same n and n_out that marked the batch, because rows are fetched
// by batch index.
int copy_eval_output(dudavo_context * stage, int32_t n, int32_t n_out, float * out, int32_t out_capacity,
                     const char * name) {
    const int64_t w     = output_width(stage);
    // Computed in 64 bits, as rows times vocabulary width can exceed 32 bits.
    const int64_t total = (int64_t) n_out * w;
    const bool    keep_rows = stage->output_in_place;
    if (total <= 0 || (!keep_rows && total > out_capacity)) {
        set_error(std::string(name) + ": out buffer too small");
        return DUDAVO_ERR_RANGE;
    }
    // Rows left in place are still looked up here, so that a missing row
    // fails the evaluation as it does when it is copied.
    for (int32_t i = n - n_out; i < n; ++i) {
        const float * row = stage->is_last_stage ? rodiv_get_logits_ith(stage->ctx, i)
                                                 : rodiv_get_embeddings_ith(stage->ctx, i);
        if (!row) {
            set_error(std::string(name) + ": null output row");
            return DUDAVO_ERR_FAILED;
        }
        if (!keep_rows) {
            memcpy(out, row, (size_t) w * sizeof(float));
            out += w;
        }
    }
    // Recorded only once every row was found. For n = 8 and n_out = 3, first is 5 and rows is 3.
    stage->last_output_first = n - n_out;
    stage->last_output_rows  = n_out;
    return DUDAVO_OK;
}

// Shared body of both hidden-row entry points, which take the keep setting before calling it.
int eval_hidden_impl(dudavo_context * stage, const float * rows, int32_t n, const int32_t * positions, int32_t n_axes,
                     uint32_t epoch, float * out, int32_t out_capacity, int32_t keep, const char * name) {
    std::vector<int32_t> mtp_tokens;
    if (stage) {
        // Swapped out before any check, so a failed call uses up these ids too and they cannot be
        // paired with later rows.
        mtp_tokens.swap(stage->mtp_tokens);
    }
    // Everything below dereferences stage, so only an OK result may pass this point.
    int st = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if ((!out && !stage->output_in_place) || !rows || n < 1) {
        set_error(std::string(name) + ": bad args");
        return DUDAVO_ERR_INVALID;
    }
    if (n_axes != 1 && stage->lsa) {
        set_error(std::string(name) + ": attention_profile requires scalar text positions");
        return DUDAVO_ERR_INVALID;
    }
    st = check_seat_bound(stage, positions, n, name);
    if (st != DUDAVO_OK) {
        return st;
    }
    const int32_t n_out = rows_out(stage, keep, n);
    // Checked before the decode, so that a short buffer is refused while the seat has not
    // advanced.
    if (!stage->output_in_place && (int64_t) n_out * output_width(stage) > out_capacity) {
        set_error(std::string(name) + ": out buffer too small");
        return DUDAVO_ERR_RANGE;
    }
    // The nonzero width makes this a batch of embedding rows rather than token ids.
    batch_guard g(rodiv_batch_init(n, stage->hidden_size, 1));
    memcpy(g.b.embd, rows, (size_t) n * (size_t) stage->hidden_size * sizeof(float));
    if (!set_batch_positions(stage, g.b, positions, n, n_axes, name)) {
        return DUDAVO_ERR_RANGE;
    }
    fill_seat_and_outputs(stage, g.b, n, n_out);
    st = decode_with_hooks(stage, g, n, name);
    if (st != DUDAVO_OK) {
        return st;
    }
    // A last stage that takes hidden rows lets the drafter follow only with
    // the ids of exactly these rows.
    if ((int32_t) mtp_tokens.size() == n) {
        mtp_follow_eval(stage, mtp_tokens.data(), n, positions);
    } else {
        mtp_out_of_step(stage);
    }
    maybe_checkpoint(stage, n);
    return copy_eval_output(stage, n, n_out, out, out_capacity, name);
}

extern "C" {

int dudavo_set_next_logits_to_keep(dudavo_context * stage, int32_t n) {
    if (!stage) {
        set_error("set_next_logits_to_keep: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    // Zero is refused because an evaluation always yields at least one row; a refused value leaves
    // the earlier setting in place.
    if (n == 0 || n < -1) {
        set_error("set_next_logits_to_keep: n_keep must be >= 1, or -1 for every row");
        return DUDAVO_ERR_INVALID;
    }
    stage->next_logits_to_keep = n;
    return DUDAVO_OK;
}

int32_t dudavo_last_output_rows(const dudavo_context * stage) {
    return stage ? stage->last_output_rows : 0;
}

// Lets the next evaluation run with a null out and no capacity check; its rows are then read
// through dudavo_last_output_row.
int dudavo_set_next_output_in_place(dudavo_context * stage) {
    if (!stage) {
        set_error("set_next_output_in_place: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    stage->next_output_in_place = true;
    return DUDAVO_OK;
}

// Row r counts from the first kept row: if the last run kept 3 of 8, r = 0 reads batch index 5.
// The pointer refers to the context's own output, so copy the row before the next decode.
const float * dudavo_last_output_row(dudavo_context * stage, int32_t r) {
    if (!stage || !stage->ctx || r < 0 || r >= stage->last_output_rows) {
        return nullptr;
    }
    const int32_t i = stage->last_output_first + r;
    return stage->is_last_stage ? rodiv_get_logits_ith(stage->ctx, i) : rodiv_get_embeddings_ith(stage->ctx, i);
}

int dudavo_eval_tokens(dudavo_context * stage, const int32_t * tokens, int32_t n, const int32_t * positions,
                       uint32_t epoch, float * out, int32_t out_capacity) {
    const int32_t keep = take_keep_latch(stage);
    int           st   = check_session(stage, epoch);
    if (st != DUDAVO_OK) {
        return st;
    }
    if (!stage->is_first_stage) {
        set_error("eval_tokens: only valid on the first (tok_embd) stage");
        return DUDAVO_ERR_INVALID;
    }
    // The result is held back until out has been checked: when both are bad, the message about out
    // replaces the one about the ids.
    const bool ids_ok = validate_token_ids(stage, tokens, n, "eval_tokens");
    if (!out && !stage->output_in_place) {
        set_error("eval_tokens: out is required");
        return DUDAVO_ERR_INVALID;
    }
    if (!ids_ok) {
        return DUDAVO_ERR_INVALID;
    }
    st = check_seat_bound(stage, positions, n, "eval_tokens");
    if (st != DUDAVO_OK) {
        return st;
    }
    const int32_t n_out = rows_out(stage, keep, n);
    if (!stage->output_in_place && (int64_t) n_out * output_width(stage) > out_capacity) {
        set_error("eval_tokens: out buffer too small");
        return DUDAVO_ERR_RANGE;
    }
    // Width 0 makes this a token batch. The guard frees it on the early returns in the loop below.
    batch_guard g(rodiv_batch_init(n, 0, 1));
    for (int32_t i = 0; i < n; ++i) {
        // Null positions number the tokens from 0, and the n_ctx limit applies to them as well.
        const int32_t p = positions ? positions[i] : i;
        if ((positions && p < 0) || (stage->n_ctx > 0 && p >= stage->n_ctx)) {
            set_error("eval_tokens: position outside [0, n_ctx)");
            return DUDAVO_ERR_RANGE;
        }
        g.b.token[i] = tokens[i];
        g.b.pos[i]   = p;
    }
    fill_seat_and_outputs(stage, g.b, n, n_out);
    st = decode_with_hooks(stage, g, n, "eval_tokens");
    if (st != DUDAVO_OK) {
        return st;
    }
    // Reached only after a successful decode, so the drafter never follows tokens the seat does
    // not hold.
    mtp_follow_eval(stage, tokens, n, positions);
    maybe_checkpoint(stage, n);
    return copy_eval_output(stage, n, n_out, out, out_capacity, "eval_tokens");
}

int dudavo_eval_hidden(dudavo_context * stage, const float * rows, int32_t n, const int32_t * positions,
                       uint32_t epoch, float * out, int32_t out_capacity) {
    const int32_t keep = take_keep_latch(stage);
    return eval_hidden_impl(stage, rows, n, positions, 1, epoch, out, out_capacity, keep, "eval_hidden");
}

// Differs from dudavo_eval_hidden in taking n_axes, with positions ordered axis by axis; a stage
// with an attention profile accepts only one axis.
int dudavo_eval_hidden_ex(dudavo_context * stage, const float * rows, int32_t n, const int32_t * positions,
                          int32_t n_axes, uint32_t epoch, float * out, int32_t out_capacity) {
    const int32_t keep = take_keep_latch(stage);
    return eval_hidden_impl(stage, rows, n, positions, n_axes, epoch, out, out_capacity, keep, "eval_hidden_ex");
}

} // extern "C"
