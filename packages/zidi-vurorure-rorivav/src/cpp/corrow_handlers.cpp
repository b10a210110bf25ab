// The seat, drafting and text handlers: "begin" starts a generation on the
// selected seat and sets its keep-warm window, "rewind" shortens the seat's
// sequence, "mtp_draft", "mtp_stop" and "mtp_rejoin" drive the drafter,
// "tokenize" and "detokenize" convert between text and ids.

#include "corrow_host.h"
#include "corrow_json.h"
#include "dudavo.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

namespace {

// Requests without a "seq" share key 0 with those whose "seq" is 0.
int32_t seat_key() {
    return g_reply_seq >= 0 ? g_reply_seq : 0;
}

// Gives the ids as a JSON array, {5, 7} becoming [5,7]; a count of zero or less gives [].
std::string id_list(const int32_t * ids, int32_t n) {
    std::string s = "[";
    for (int32_t i = 0; i < n; ++i) {
        if (i) {
            s += ",";
        }
        s += std::to_string(ids[i]);
    }
    return s + "]";
}

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The most ids a tokenize reply and the most bytes a detokenize reply
// carry; a conversion that needs more is refused with the size it needs.
constexpr int32_t kTokenizeMaxIds     = 1000000;
constexpr int32_t kDetokenizeMaxBytes = 8000000;

// Hands back the result of reply_error, so a handler can return this call directly as its own
// result.
bool reply_over_limit(const char * command, const char * what, int64_t needed, int32_t limit) {
    return reply_error(std::string(command) + ": the text needs " + std::to_string(needed) + " " + what +
                       ", more than the " + std::to_string(limit) + " a reply may carry");
}

} // namespace

// Returns the unescaped value of the "text" member. A missing key, a value that is not a string
// and a string without its closing quote all give an empty string, which the caller cannot tell
// from an empty text.
std::string tokenize_text(const std::string & json) {
    // The first quoted "text" followed by a colon is the key; an earlier
    // occurrence as a value (as in "kind":"text") is passed over.
    size_t from = 0;
    while (true) {
        const size_t hit = json.find("\"text\"", from);
        if (hit == std::string::npos) {
            return std::string();
        }
        // The next search starts one character past this hit, so each retry moves forward and the
        // loop ends.
        from     = hit + 1;
        size_t i = hit + 6;
        while (i < json.size() && is_ws(json[i])) {
            ++i;
        }
        if (i >= json.size() || json[i] != ':') {
            continue;
        }
        ++i;
        while (i < json.size() && is_ws(json[i])) {
            ++i;
        }
        if (i >= json.size() || json[i] != '"') {
            return std::string();
        }
        std::string raw;
        for (++i; i < json.size(); ++i) {
            if (json[i] == '"') {
                return json_unescape(raw);
            }
            // A backslash and the character after it are copied as a pair, so an escaped quote
            // does not end the string. In a\"b" the scan passes the first quote and stops at the
            // second; in a\\" the pair is the two backslashes, and the quote after them closes the
            // string. Decoding waits for json_unescape, once the end is known.
            if (json[i] == '\\') {
                if (i + 1 >= json.size()) {
                    return std::string();
                }
                raw.push_back(json[i]);
                ++i;
            }
            raw.push_back(json[i]);
        }
        return std::string();
    }
}

bool handle_begin(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("begin: stage not initialized");
    }
    // Every member is read before the session begins: a refused one leaves
    // the seat as it was.
    const uint64_t session   = json_u64_string_or_num(json, "sessionId", 0);
    const int32_t  epoch     = json_i32(json, "epoch", 1);
    const int32_t  seat_ctx  = json_i32(json, "seatCtx", 0);
    const bool     keep_warm = json_has_key(json, "gpuKeepWarmMs");
    const int32_t  window_ms = keep_warm ? json_i32(json, "gpuKeepWarmMs", 0) : 0;
    int            st        = dudavo_begin_generation(state.stage, session, epoch);
    // Nothing has touched the keep-warm windows yet, so a generation that could not begin leaves
    // them as they were.
    if (st != 0) {
        return reply_status_error("begin", st);
    }
    // The generation has already begun here, so a refused seat size resets the stage before
    // replying. The error text is copied before the reset, so that the reply reports this failure
    // and not anything the reset may record.
    if (dudavo_set_seat_ctx(state.stage, seat_ctx) != 0) {
        const std::string err = dudavo_get_error();
        dudavo_reset_state(state.stage);
        return reply_error("begin: " + err);
    }
    const int32_t seat = seat_key();
    std::string   members;
    if (keep_warm) {
        const int32_t w = state.keepwarm.set_seat(seat, window_ms);
        if (w < 1) {
            // The stage's keep-warm is shared by the seats: it is released only once no seat has a
            // window left, since another seat may still rely on it.
            if (state.keepwarm.windows.empty()) {
                zorv_keepwarm::release(state.stage);
            }
            // Each form of members starts with a comma, because it is pasted straight after the
            // "type" member of the reply.
            members = ",\"gpuKeepWarmMs\":0";
        } else {
            zorv_keepwarm::PulseInfo info;
            std::string              why;
            if (zorv_keepwarm::arm(state.stage, dudavo_backend_sched(state.stage), &info, &why)) {
                fprintf(stderr, "[keepwarm] on: seat %d window %d ms, %d backend(s), %dx%d x%d, pulse %lld us, %lld bytes each\n",
                        seat, w, info.backends, info.dim, info.cols, info.reps, (long long) info.pulse_us,
                        (long long) info.bytes);
                members = ",\"gpuKeepWarmMs\":" + std::to_string(w) +
                          ",\"gpuKeepWarmPulseUs\":" + std::to_string(info.pulse_us) +
                          ",\"gpuKeepWarmBackends\":" + std::to_string(info.backends);
            } else {
                // Keep-warm is optional to a generation: when it cannot be armed, the seat's
                // window is taken back and the reply is still "began", with a window of 0 and the
                // reason. A host must read gpuKeepWarmMs in the reply to learn whether its request
                // took effect.
                state.keepwarm.clear_seat(seat);
                members = ",\"gpuKeepWarmMs\":0,\"gpuKeepWarmWhy\":\"" + escape_json(why) + "\"";
            }
        }
    } else {
        // A begin without the member also ends a window that an earlier begin set for this seat;
        // its reply then carries no keep-warm members, unlike a request for 0.
        state.keepwarm.clear_seat(seat);
        if (state.keepwarm.windows.empty()) {
            zorv_keepwarm::release(state.stage);
        }
    }
    return write_frame("{\"type\":\"began\"" + members + "}", nullptr, 0);
}

bool handle_rewind(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("rewind: stage not initialized");
    }
    const int32_t n_keep = json_i32(json, "nKeep", 0);
    const int32_t epoch  = json_i32(json, "epoch", 1);
    // Only the checkpoint rewind is given a pointer to report the length it kept. After a plain
    // rewind the reply repeats the requested nKeep.
    int           kept   = n_keep;
    const int     st     = json_bool(json, "toCheckpoint", false)
                               ? dudavo_rewind_to_checkpoint(state.stage, n_keep, (uint32_t) epoch, &kept)
                               : dudavo_rewind_state(state.stage, n_keep, (uint32_t) epoch);
    if (st != 0) {
        return reply_status_error("rewind", st);
    }
    return write_frame("{\"type\":\"rewound\",\"kept\":" + std::to_string(kept) + "}", nullptr, 0);
}

bool handle_mtp_draft(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("mtp_draft: stage not initialized");
    }
    const int32_t token  = json_i32(json, "token", -1);
    const int32_t n_past = json_i32(json, "nPast", -1);
    const int32_t n_max  = json_i32(json, "nMax", 0);
    const double  p_min  = json_f64(json, "pMin", 0.0);
    const int32_t epoch  = json_i32(json, "epoch", 1);
    // Tested before the slots are allocated: a negative count would turn into a huge size_t, and
    // the upper bound keeps the buffer to 262144 ids, 1 MiB.
    if (n_max < 0 || n_max > 262144) {
        return reply_error("mtp_draft: nMax out of range");
    }
    // With nMax 0 one slot is still allocated, so the stage gets a valid pointer rather than the
    // possibly null data() of an empty vector.
    std::vector<int32_t> slots((size_t) std::max<int32_t>(n_max, 1), 0);
    int32_t              count = 0;
    const auto           t0    = clock_type::now();
    const int st = dudavo_mtp_draft(state.stage, token, n_past, n_max, (uint32_t) epoch, slots.data(), (float) p_min,
                                    &count);
    // Taken right after the call, so draftMs covers the drafting alone and not the building or
    // writing of the reply.
    const double ms = ms_between(t0, clock_type::now());
    if (st != 0) {
        return reply_status_error("mtp_draft", st);
    }
    return write_frame("{\"type\":\"mtp_drafted\",\"tokens\":" + id_list(slots.data(), count > 0 ? count : 0) +
                           ",\"draftMs\":" + fixed_number(ms, 3) + "}",
                       nullptr, 0);
}

bool handle_mtp_stop(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("mtp_stop: stage not initialized");
    }
    const int st = dudavo_mtp_stop(state.stage, (uint32_t) json_i32(json, "epoch", 1));
    if (st != 0) {
        return reply_status_error("mtp_stop", st);
    }
    return write_frame("{\"type\":\"mtp_stopped\"}", nullptr, 0);
}

bool handle_mtp_rejoin(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("mtp_rejoin: stage not initialized");
    }
    int32_t   in_step = 0;
    const int st      = dudavo_mtp_rejoin(state.stage, (uint32_t) json_i32(json, "epoch", 1), &in_step);
    if (st != 0) {
        return reply_status_error("mtp_rejoin", st);
    }
    return write_frame(std::string("{\"type\":\"mtp_rejoined\",\"inStep\":") + (in_step ? "true" : "false") + "}",
                       nullptr, 0);
}

bool handle_tokenize(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("tokenize: not ready");
    }
    const std::string text  = tokenize_text(json);
    const bool        add   = json_bool(json, "addSpecial", false);
    const bool        parse = json_bool(json, "parseSpecial", true);
    // The length is passed as a 32-bit signed number below, and 2147483647 is the largest one; a
    // longer text would change its value in the cast.
    if (text.size() > 2147483647u) {
        return reply_error("tokenize: text too long");
    }
    std::vector<int32_t> ids(8192);
    int32_t              count = 0;
    int st = dudavo_tokenize(state.stage, text.data(), (int32_t) text.size(), add, parse, ids.data(), 8192, &count);
    // The first call offers room for 8192 ids. When that is too small, count holds the number
    // needed, and one more call gets a buffer of exactly that size: a text of 10000 ids is
    // converted on the second call. The old count is passed by value as the capacity, so the stage
    // may overwrite it through the pointer.
    if (st == DUDAVO_ERR_RANGE && count >= 1 && count <= kTokenizeMaxIds) {
        ids.assign((size_t) count, 0);
        st = dudavo_tokenize(state.stage, text.data(), (int32_t) text.size(), add, parse, ids.data(), count, &count);
    }
    // Still a range error here means that the needed count is above the limit or outside the range
    // the retry accepts, or that the retry itself ran short.
    if (st == DUDAVO_ERR_RANGE) {
        return reply_over_limit("tokenize", "tokens", count, kTokenizeMaxIds);
    }
    if (st != 0) {
        return reply_error("tokenize: " + status_json(st) + " " + dudavo_get_error(), status_members(st));
    }
    return write_frame("{\"type\":\"tokens\",\"n\":" + std::to_string(count) + ",\"ids\":" + id_list(ids.data(), count) +
                           "}",
                       nullptr, 0);
}

bool handle_detokenize(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("detokenize: not ready");
    }
    const std::vector<int32_t> ids       = json_i32_array(json, "ids", nullptr);
    const bool                 remove    = json_bool(json, "removeSpecial", false);
    const bool                 unparse   = json_bool(json, "unparseSpecial", true);
    const int32_t              n         = (int32_t) ids.size();
    // Room for 16 bytes an id, but never more than a reply may carry: a
    // text that needs more is refused below with its size.
    const int64_t              cap64     = 16 * (int64_t) ids.size() + 64;
    // Ten ids get 224 bytes, and 500000 ids would get 8000064 but are held to 8000000. The added
    // 64 keeps the buffer from being empty when there are no ids.
    const int32_t              capacity  = (int32_t) std::min<int64_t>(cap64, kDetokenizeMaxBytes);
    std::vector<char>          buf((size_t) capacity, 0);
    int32_t                    length    = 0;
    int st = dudavo_detokenize(state.stage, ids.data(), n, remove, unparse, buf.data(), capacity, &length);
    if (st == DUDAVO_ERR_RANGE && length >= 1 && length <= kDetokenizeMaxBytes) {
        // The buffer only ever grows. The retry passes length as its capacity, which the buffer
        // covers in either case.
        if ((size_t) length > buf.size()) {
            buf.assign((size_t) length, 0);
        }
        st = dudavo_detokenize(state.stage, ids.data(), n, remove, unparse, buf.data(), length, &length);
    }
    if (st == DUDAVO_ERR_RANGE) {
        return reply_over_limit("detokenize", "bytes", length, kDetokenizeMaxBytes);
    }
    if (st != 0) {
        return reply_error("detokenize: " + status_json(st) + " " + dudavo_get_error(), status_members(st));
    }
    // The text is built from pointer and length, so a zero byte inside it does not cut it short
    // and no terminator is needed.
    return write_frame("{\"type\":\"text\",\"text\":\"" + escape_json(std::string(buf.data(), (size_t) length)) + "\"}",
                       nullptr, 0);
}

// Success of the probe means that a second context was refused, which is why the reply states
// "refused" as true. The error text is read before the status is looked at, because both outcomes
// use it: as the wording of the refusal on success, and as the error reply otherwise, with a fixed
// text when it is empty.
bool handle_probe_second_context(HostState & state) {
    if (!state.stage) {
        return reply_error("probe_second_context: stage not initialized");
    }
    const int         st      = dudavo_probe_second_context(state.stage);
    const std::string message = dudavo_get_error();
    if (st != DUDAVO_OK) {
        return reply_error(message.empty() ? "probe_second_context failed" : message);
    }
    return write_frame("{\"type\":\"probe_second_context\",\"refused\":true,\"message\":\"" + escape_json(message) +
                           "\"}",
                       nullptr, 0);
}
