// Seat selection, the seat's bound, its token count, and text conversion
// with the stage's vocabulary. Every per-sequence call works on the selected
// seat; its index is the sequence id in the context's memory.

#include "rodiv.h"
#include "stage_context.h"

#include <limits>
#include <string>

// Derived from the highest position, so it is the next free position and not a count of cells. A
// missing stage, context or memory reads as 0.
int32_t seq_tokens(const dudavo_context * stage) {
    if (!stage || !stage->ctx) {
        return 0;
    }
    rodiv_memory_t mem = rodiv_get_memory(stage->ctx);
    if (!mem) {
        return 0;
    }
    return rodiv_memory_seq_pos_max(mem, stage->seat_index) + 1;
}

// Undoes growth after a batch: held_before[i] is the count item i had before, so it must run
// parallel to seqs. The selection is left on the last item, and a caller that needs its own seat
// must select it again.
std::string take_back_seats(dudavo_context * stage, int32_t n_items, const int32_t * seqs,
                            const std::vector<int32_t> & held_before) {
    std::string emptied;
    for (int32_t i = 0; i < n_items; ++i) {
        stage->seat_index = seqs[i];
        if (seq_tokens(stage) == held_before[(size_t) i]) {
            continue;
        }
        // A seat that refuses the trim is emptied and loses its session. dudavo_reset_state works
        // on the selected seat, which is why seat_index was set above.
        if (!rodiv_memory_seq_rm(rodiv_get_memory(stage->ctx), seqs[i], held_before[(size_t) i], -1)) {
            dudavo_reset_state(stage);
            // Lists item numbers, not seat numbers: items 1 and 3 give "items 1, 3 emptied".
            emptied += (emptied.empty() ? "" : ", ") + std::to_string(i);
        }
    }
    return emptied.empty() ? std::string("every seat as before") : "items " + emptied + " emptied";
}

extern "C" {

int dudavo_select_seq(dudavo_context * stage, int32_t seq) {
    // A null stage counts as 0 seats, so it fails with the range [0, 0). A refused call keeps the
    // earlier selection.
    const int n = stage ? (int) stage->seats.size() : 0;
    if (stage && seq >= 0 && seq < n) {
        stage->seat_index = seq;
        return DUDAVO_OK;
    }
    set_error("select_seq: seq " + std::to_string(seq) + " is outside [0, " + std::to_string(n) + ")");
    return DUDAVO_ERR_INVALID;
}

int dudavo_set_seat_ctx(dudavo_context * stage, int32_t seat_ctx) {
    // Without a context the limit is 0, so only 0 is accepted. The comparison is made in 64 bits
    // because the cell count is unsigned.
    const int64_t c = stage && stage->ctx ? (int64_t) rodiv_n_ctx_seq(stage->ctx) : 0;
    if (stage && seat_ctx >= 0 && seat_ctx <= c) {
        stage->seats[(size_t) stage->seat_index].seat_ctx = seat_ctx;
        return DUDAVO_OK;
    }
    set_error("set_seat_ctx: seat_ctx must be from 0 to the seat's " + std::to_string(c) + " cells");
    return DUDAVO_ERR_INVALID;
}

int32_t dudavo_seat_tokens(const dudavo_context * stage) {
    return seq_tokens(stage);
}

int dudavo_tokenize(dudavo_context * stage, const char * text, int32_t text_len, int32_t add_special,
                    int32_t parse_special, int32_t * out_tokens, int32_t capacity, int32_t * out_n) {
    // A null out_tokens is allowed with capacity 0, which lets a caller ask for the needed size
    // first.
    if (!stage || !text || !out_n || text_len < 0 || capacity < 0 || !stage->model ||
        (!out_tokens && capacity != 0)) {
        set_error("tokenize: text and an output buffer are required");
        return DUDAVO_ERR_INVALID;
    }
    const int32_t r = rodiv_tokenize(rodiv_model_get_vocab(stage->model), text, text_len, out_tokens, capacity,
                                     add_special != 0, parse_special != 0);
    // The minimum has no positive counterpart, so it must be caught before the negation below.
    if (r == std::numeric_limits<int32_t>::min()) {
        set_error("tokenize: overflow");
        return DUDAVO_ERR_FAILED;
    }
    // A negative result is the needed count: -37 sets out_n to 37, and the caller can retry with
    // that capacity.
    if (r < 0) {
        *out_n = -r;
        return DUDAVO_ERR_RANGE;
    }
    *out_n = r;
    return DUDAVO_OK;
}

int dudavo_detokenize(dudavo_context * stage, const int32_t * tokens, int32_t n_tokens, int32_t remove_special,
                      int32_t unparse_special, char * out_text, int32_t capacity, int32_t * out_n) {
    if (!stage || !out_n || n_tokens < 0 || capacity < 0 || !stage->model || (!tokens && n_tokens != 0) ||
        (!out_text && capacity != 0)) {
        set_error("detokenize: tokens and an output buffer are required");
        return DUDAVO_ERR_INVALID;
    }
    const int32_t r = rodiv_detokenize(rodiv_model_get_vocab(stage->model), tokens, n_tokens, out_text, capacity,
                                       remove_special != 0, unparse_special != 0);
    // Same convention as in dudavo_tokenize: out_n gets the size needed and the call returns
    // DUDAVO_ERR_RANGE.
    if (r < 0) {
        // INT32_MIN has no positive counterpart; no text is that long.
        *out_n = r == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -r;
        return DUDAVO_ERR_RANGE;
    }
    *out_n = r;
    return DUDAVO_OK;
}

} // extern "C"
