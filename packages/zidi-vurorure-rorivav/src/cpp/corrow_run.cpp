// The "run" request and the retained rows of "logits_fetch".
//
// "run" evaluates one chunk on the selected seat and answers the output rows
// as a float32 payload: logits on the last stage, hidden rows otherwise. Four
// input kinds share it: token ids, hidden rows, a multimodal prefill and a
// soft-token mix. A one-row logits result may be answered as its K best
// entries instead; the whole row is then kept, once per seat, for one
// "logits_fetch" that names the reply's "topKToken".

#include "corrow_engram.h"
#include "corrow_host.h"
#include "corrow_json.h"
#include "corrow_topk.h"
#include "dudavo.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// The key under which handle_run keeps a row and handle_logits_fetch looks for it; both must use
// this function or the row is not found. A negative g_reply_seq falls back to seat 0.
int32_t seat_key() {
    return g_reply_seq >= 0 ? g_reply_seq : 0;
}


// Copied by bytes because a payload offset need not be aligned for a float.
float load_f32(const uint8_t * p) {
    float v;
    memcpy(&v, p, 4);
    return v;
}

// The id of a soft pair, sent as a float: truncated toward zero. A NaN, an
// infinity or a value outside the 32-bit range has no id and becomes -1,
// which the stage refuses.
int32_t soft_id(float f) {
    // The range is tested before the cast, since converting a float that does not fit an int32_t
    // is undefined. The upper bound is 2^31, the first float above the range. An id of 7.9 becomes
    // 7.
    if (!std::isfinite(f) || f <= -2147483649.0f || f >= 2147483648.0f) {
        return -1;
    }
    return (int32_t) f;
}

} // namespace

// Checks the whole request first, then evaluates, then collects pointers to the output rows and
// writes the reply from them. Those pointers lead into the context, so nothing may evaluate on the
// stage between collecting the rows and writing them. Each refusal returns through a reply
// function, so a request gets one answer.
bool handle_run(HostState & state, const Frame & frame) {
    const auto          t_start = clock_type::now();
    const std::string & json    = frame.json;
    const auto &        payload = frame.payload;
    if (!state.stage) {
        return reply_error("run: stage not initialized");
    }
    const std::string kind     = json_string(json, "kind", "hidden");
    const int32_t     n_tokens = json_i32(json, "nTokens", 1);
    // The lower bound also keeps the divisions by n_tokens further down defined.
    if (n_tokens < 1 || n_tokens > 262144) {
        return reply_error("run: nTokens out of range: " + std::to_string(n_tokens));
    }
    const int32_t        epoch  = json_i32(json, "epoch", 1);
    bool                 pos_ok = true;
    std::vector<int32_t> positions = json_i32_array(json, "positions", &pos_ok);
    if (!pos_ok) {
        return reply_error("run: positions must contain int32 values");
    }

    std::vector<int32_t> ngram;
    bool                 ngram_present = false;
    bool                 ngram_ack     = false;
    if (!zorv_engram::parse_i32_list(json, "ngramIds", ngram, ngram_present)) {
        return reply_error("run: ngramIds must contain int32 values");
    }
    if (ngram_present) {
        // The length is compared first because the stage is told only n_tokens, not how many ids
        // the array holds: 2 tokens need exactly 6 ids.
        if ((int64_t) ngram.size() != 3 * (int64_t) n_tokens ||
            dudavo_set_engram_ids(state.stage, ngram.data(), n_tokens) != 0) {
            return reply_error("run: ngramIds needs 3 int32 per token");
        }
        // a drafter on a stage that takes hidden rows follows the tokens
        // named by the first id of each triple
        if (dudavo_mtp_draft_max(state.stage) > 0) {
            // Takes every third id: 5, 0, 1, 9, 5, 0 for two tokens gives 5, 9.
            std::vector<int32_t> first((size_t) n_tokens);
            for (int32_t i = 0; i < n_tokens; ++i) {
                first[(size_t) i] = ngram[3 * (size_t) i];
            }
            dudavo_set_mtp_tokens(state.stage, first.data(), n_tokens);
        }
        // Makes the reply carry ngramIdsAck with the token count, so the sender sees that the ids
        // were taken.
        ngram_ack = true;
    }

    int32_t axes = 1;
    if (!positions.empty()) {
        // Zero, the default, means the axes are derived from the length: 12 positions for 4 tokens
        // make 3 axes. A length that does not divide evenly leaves axes at 0 and is refused below.
        // With no positions at all, axes stays 1.
        axes = json_i32(json, "positionAxes", 0);
        if (axes == 0 && positions.size() % (size_t) n_tokens == 0) {
            axes = (int32_t) (positions.size() / (size_t) n_tokens);
        }
        if (axes < 1 || positions.size() % (size_t) n_tokens != 0 ||
            (int64_t) positions.size() != (int64_t) n_tokens * axes) {
            return reply_error("run: positions shape does not match nTokens * positionAxes");
        }
    }
    const int32_t logits_to_keep = json_i32(json, "logitsToKeep", -1);
    if (logits_to_keep != -1 && logits_to_keep < 1) {
        return reply_error("run: logitsToKeep must be >= 1, or -1 for every row");
    }
    const int32_t sample_top_k = json_i32(json, "sampleTopK", 0);
    if (sample_top_k < 0) {
        return reply_error("run: sampleTopK must be >= 1, or absent for the whole row");
    }
    const int32_t key = seat_key();
    // A kept row does not outlive the next run on its seat. A request refused before this point
    // leaves the row fetchable; one that fails later has already dropped it.
    state.retained_rows.erase(key);

    // Floats per output row: one per vocabulary entry on the last stage, the hidden size on the
    // others.
    const int32_t W = state.is_last_stage ? state.vocab_size : state.hidden_size;
    if (W < 1) {
        return reply_error("run: invalid output width");
    }
    // The most rows this run may return. With 512 tokens and logitsToKeep 1 the last stage returns
    // at most 1; another stage ignores the limit here and counts all 512.
    const int64_t R =
        state.is_last_stage && logits_to_keep >= 1 ? std::min<int64_t>(n_tokens, logits_to_keep) : n_tokens;
    // Holds the number of output floats within the int32 range: 262144 rows of 128000 logits would
    // be far over it.
    if (R * W < 1 || R * W > 2147483647) {
        return reply_error("run: output tensor too large");
    }

    // The payload is checked against its kind before the output rows are
    // allocated: a request without its payload costs no output buffer.
    const size_t bytes  = payload.size();
    int32_t      n_over = 0, width = 0, n_mix = 0;
    if (kind == "tokens") {
        // A longer payload is accepted and the bytes past the last id are not read.
        if (bytes < 4 * (size_t) n_tokens) {
            return reply_error("run tokens: payload too small");
        }
    } else if (kind == "multimodal") {
        n_over = json_i32(json, "nOverrides", 0);
        width  = json_i32(json, "overrideWidth", state.hidden_size);
        if (n_over < 0 || n_over > n_tokens || width != state.hidden_size) {
            return reply_error("run multimodal: invalid override shape");
        }
        // The payload is the ids, then the override row numbers, then their values, with no
        // padding: 4 tokens and 1 override of width 8 take 16 + 4 + 32 = 52 bytes. The size must
        // match exactly, because the offsets of the later parts follow from the counts.
        const uint64_t expect = 4ull * (uint64_t) n_tokens + 4ull * (uint64_t) n_over +
                                4ull * (uint64_t) n_over * (uint64_t) width;
        if ((uint64_t) bytes != expect) {
            return reply_error("run multimodal: payload size mismatch, expected " + std::to_string(expect) + " bytes");
        }
    } else if (kind == "soft") {
        // Each entry is a pair of floats, an id and its weight, so the default count is the
        // payload size over 8: 24 bytes hold 3 pairs.
        n_mix = json_i32(json, "nMix", (int32_t) std::min<size_t>(bytes / 8, 2147483647));
        if (n_mix < 1 || bytes < 8 * (size_t) n_mix) {
            return reply_error("run soft: payload too small");
        }
    } else if (bytes / 4 / (size_t) n_tokens < (size_t) state.hidden_size || state.hidden_size < 1) {
        // A kind that is none of the three names above also ends up here and is read as hidden
        // rows. The check divides the payload size instead of multiplying the wanted shape, so it
        // cannot overflow.
        return reply_error("run hidden: payload too small");
    }

    // The rows stay in the context and the reply is written from there: a
    // chunk's every-position logits are copied once, not zero-filled and
    // copied again into a buffer of their own.
    float * const out      = nullptr;
    // No output buffer is offered to the evaluation. The call below applies to the next
    // evaluation, so it has to come before whichever of the calls further down is made.
    const int32_t capacity = 0;
    dudavo_set_next_output_in_place(state.stage);

    dudavo_phase_times scratch{};
    // The result is discarded, so that the take after the evaluation covers this run and not time
    // gathered earlier.
    dudavo_phase_times_take(state.stage, &scratch);
    const auto   t_eval  = clock_type::now();
    const double prep_ms = ms_between(t_start, t_eval);
    const int32_t * pos  = positions.empty() ? nullptr : positions.data();
    int             st   = 0;

    if (kind == "tokens") {
        std::vector<int32_t> ids((size_t) n_tokens);
        // Copied into int32 storage because the payload is plain bytes with no promised alignment.
        memcpy(ids.data(), payload.data(), 4 * (size_t) n_tokens);
        if (logits_to_keep >= 1) {
            dudavo_set_next_logits_to_keep(state.stage, logits_to_keep);
        }
        // The plain token call takes no axis count. Positions with several axes therefore go
        // through the multimodal call with an empty set of overrides.
        st = axes == 1 ? dudavo_eval_tokens(state.stage, ids.data(), n_tokens, pos, (uint32_t) epoch, out,
                                            capacity)
                       : dudavo_eval_multimodal_prefill(state.stage, ids.data(), n_tokens, nullptr, nullptr, 0, 0, pos,
                                                        axes, (uint32_t) epoch, out, capacity);
    } else if (kind == "multimodal") {
        std::vector<int32_t> ids((size_t) n_tokens), rows((size_t) n_over);
        std::vector<float>   values((size_t) n_over * (size_t) width);
        const uint8_t *      p = payload.data();
        memcpy(ids.data(), p, ids.size() * 4);
        // Without overrides both lists are empty, and an empty vector's data
        // may be null, which memcpy must not get even for no bytes.
        if (n_over > 0) {
            memcpy(rows.data(), p + ids.size() * 4, rows.size() * 4);
            // The values start after both integer lists: with 4 ids and 1 override row that is
            // byte 20.
            memcpy(values.data(), p + (ids.size() + rows.size()) * 4, values.size() * 4);
        }
        if (logits_to_keep >= 1) {
            dudavo_set_next_logits_to_keep(state.stage, logits_to_keep);
        }
        // Without overrides the stage gets null lists and width 0, whatever overrideWidth said.
        st = dudavo_eval_multimodal_prefill(state.stage, ids.data(), n_tokens, n_over ? rows.data() : nullptr,
                                            n_over ? values.data() : nullptr, n_over, n_over ? width : 0, pos, axes,
                                            (uint32_t) epoch, out, capacity);
    } else if (kind == "soft") {
        std::vector<int32_t> ids((size_t) n_mix);
        std::vector<float>   weights((size_t) n_mix);
        for (int32_t i = 0; i < n_mix; ++i) {
            // Pair i starts at byte 8 * i with the id, and the weight follows 4 bytes later: the
            // third pair has its id at byte 16 and its weight at byte 20.
            ids[(size_t) i]     = soft_id(load_f32(payload.data() + 8 * (size_t) i));
            weights[(size_t) i] = load_f32(payload.data() + 8 * (size_t) i + 4);
        }
        if (logits_to_keep >= 1) {
            dudavo_set_next_logits_to_keep(state.stage, logits_to_keep);
        }
        st = dudavo_eval_soft(state.stage, ids.data(), weights.data(), n_mix, pos, (uint32_t) epoch, out,
                              capacity);
    } else {
        // The size check above ensures that the payload holds this many floats; anything after
        // them is ignored.
        std::vector<float> rows((size_t) n_tokens * (size_t) state.hidden_size);
        memcpy(rows.data(), payload.data(), rows.size() * 4);
        if (logits_to_keep >= 1) {
            dudavo_set_next_logits_to_keep(state.stage, logits_to_keep);
        }
        st = axes == 1 ? dudavo_eval_hidden(state.stage, rows.data(), n_tokens, pos, (uint32_t) epoch, out,
                                            capacity)
                       : dudavo_eval_hidden_ex(state.stage, rows.data(), n_tokens, pos, axes, (uint32_t) epoch,
                                               out, capacity);
    }
    const auto   t_eval_end = clock_type::now();
    const double eval_ms    = ms_between(t_eval, t_eval_end);

    dudavo_phase_times times{};
    // Taken before the status is looked at, so a failed evaluation does not leave its times
    // behind. When no times are available the reply simply lacks the split of the evaluation.
    const bool         have_times = dudavo_phase_times_take(state.stage, &times) == 0;
    if (st != 0) {
        return reply_status_error("run", st);
    }
    const int32_t rows = dudavo_last_output_rows(state.stage);
    // R was the bound used for the size check, so more rows than that could exceed what was
    // checked.
    if (rows < 1 || rows > R) {
        return reply_error("run: eval reported " + std::to_string(rows) + " output rows");
    }

    // This moves the residency baseline, which is why it comes after the status check: the
    // counters of a failed evaluation are carried into the next successful reply.
    std::string tail = residency_since_report(state);
    tail += lookahead_json(state.stage);
    tail += ",\"pleGatherMs\":";
    append_fixed(tail, dudavo_ple_gather_ms(state.stage), 3);
    if (ngram_ack) {
        tail += ",\"ngramIdsAck\":";
        append_decimal(tail, n_tokens);
    }

    // The rows as pieces of the payload, each run of rows that lie end to
    // end in the context as one piece.
    std::vector<FramePiece> pieces;
    const size_t            row_bytes = (size_t) W * 4;
    for (int32_t r = 0; r < rows; ++r) {
        const float * row = dudavo_last_output_row(state.stage, r);
        if (!row) {
            return reply_error("run: output row " + std::to_string(r) + " is missing");
        }
        // Extends the last piece when the row begins where that piece ends: three adjacent rows of
        // 8 floats become one piece of 96 bytes. A gap starts a new piece.
        if (!pieces.empty() && (const uint8_t *) pieces.back().data + pieces.back().size == (const uint8_t *) row) {
            pieces.back().size += row_bytes;
        } else {
            pieces.push_back({ row, row_bytes });
        }
    }

    std::string           text;
    std::vector<uint8_t>  topk_payload;
    bool                  top_k_reply   = false;
    if (W != 1 && state.is_last_stage && sample_top_k >= 1 && rows == 1) {
        // At most 8192 entries, and always fewer than the whole row: asking for 10 of 5 logits
        // gives 4. A width of 1 would leave k at 0, which is why the condition above excludes it.
        int32_t k = std::min<int32_t>(sample_top_k, 8192);
        if (W <= k) {
            k = W - 1;
        }
        zorv_topk::TopKRow sel;
        const auto         t_k   = clock_type::now();
        const float *      row   = (const float *) pieces[0].data;
        const bool         found = zorv_topk::select_topk(row, W, k, sel);
        const double       k_ms  = ms_between(t_k, clock_type::now());
        // When the selection fails, the run still succeeds and the whole row is sent below.
        if (found) {
            // One counter serves all seats, so a token issued for one seat's row does not match
            // the row of another.
            const uint64_t T = ++state.retained_row_counter;
            HostState::RetainedRow kept;
            kept.top_k_token = T;
            // A copy, because the row belongs to the context and the fetch comes in a later
            // request.
            kept.logits.assign(row, row + W);
            state.retained_rows[key] = std::move(kept);
            // The k values come first, then the k ids, 4 bytes each: for k = 40 that is 320 bytes
            // with the ids from byte 160.
            topk_payload.resize((size_t) k * 8);
            memcpy(topk_payload.data(), sel.values.data(), (size_t) k * 4);
            memcpy(topk_payload.data() + (size_t) k * 4, sel.ids.data(), (size_t) k * 4);
            // The reply now sends the short payload instead of the row. topk_payload is declared
            // outside this block because the piece only points at it and the write happens after
            // the block ends.
            pieces.assign(1, FramePiece{ topk_payload.data(), topk_payload.size() });
            top_k_reply = true;
            text.reserve(1024 + tail.size());
            text = "{\"type\":\"result\",\"width\":";
            // The width counts 4-byte cells, values and ids together, so it is twice k.
            append_decimal(text, 2 * (int64_t) k);
            text += ",\"rows\":1,\"topK\":";
            append_decimal(text, k);
            text += ",\"vocab\":";
            append_decimal(text, W);
            text += ",\"topKToken\":";
            text += std::to_string(T);
            text += ",\"topKMs\":";
            append_fixed(text, k_ms, 3);
        }
    }
    if (!top_k_reply) {
        text.reserve(1024 + tail.size());
        text = "{\"type\":\"result\",\"width\":";
        append_decimal(text, W);
        text += ",\"rows\":";
        append_decimal(text, rows);
    }
    text += ",\"evalMs\":";
    append_fixed(text, eval_ms, 3);
    text += tail;
    // The clock stops before the last members are formatted and the frame is written, so replyMs
    // and totalMs do not include sending the reply.
    const auto t_reply = clock_type::now();
    text += hop_phases_json(have_times ? &times : nullptr, prep_ms, eval_ms, ms_between(t_eval_end, t_reply),
                            ms_between(t_start, t_reply));
    text += '}';
    return write_frame_pieces(text, pieces.data(), pieces.size());
}

// Hands out the row kept by a top-K reply, once. A wrong token leaves the row in place for a later
// fetch with the right one; an absent token reads as -1 and matches nothing.
bool handle_logits_fetch(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("logits_fetch: stage not initialized");
    }
    const auto   it    = state.retained_rows.find(seat_key());
    const double token = json_f64(json, "topKToken", -1.0);
    // A value beyond the counter's range (or NaN) names no row; converting
    // it would be undefined.
    if (it != state.retained_rows.end() && token >= 0.0 && token < 18446744073709551616.0 &&
        (uint64_t) token == it->second.top_k_token) {
        // Moved out first, since erasing the entry destroys its vector and the write still needs
        // the data. The row is gone even if the write fails.
        const std::vector<float> row = std::move(it->second.logits);
        state.retained_rows.erase(it);
        return write_frame("{\"type\":\"result\",\"width\":" + std::to_string(row.size()) + ",\"rows\":1}", row.data(),
                           row.size() * 4);
    }
    return reply_error("logits_fetch: no retained row for this token (a later run on the seat dropped it)");
}
