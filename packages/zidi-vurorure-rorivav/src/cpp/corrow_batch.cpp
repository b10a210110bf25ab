// The "run_batch" request: one step of up to 64 seats in one evaluation of
// the stage, each item with its own seat, epoch, token count and kept rows,
// all items' inputs in one payload and all their output rows in the reply's.
//
// The body is read with the worker's field scanners like every request;
// "batchId" is looked up in the outermost object only, where two members of
// that name are refused whatever their values. Every count and size is
// checked, in 64-bit arithmetic, before anything is allocated or evaluated,
// and the item lists are counted before they are read, so a body that
// names more items than a batch holds costs no parse of its arrays.

#include "corrow_engram.h"
#include "corrow_host.h"
#include "corrow_json.h"
#include "dudavo.h"

#include <string.h>

#include <chrono>
#include <vector>

namespace {

constexpr int64_t kMaxItems      = 64;
constexpr int64_t kMaxItemTokens = 8192;

// A JSON integer 1..2147483647 written without fraction or exponent.
bool positive_i32(const std::string & v, int32_t & out) {
    if (v.empty() || v.size() > 10 || v[0] < '1' || v[0] > '9') {
        return false;
    }
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    if (n > 2147483647) {
        return false;
    }
    out = (int32_t) n;
    return true;
}

std::string int_list(const std::vector<int32_t> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s + "]";
}

} // namespace

bool handle_run_batch(HostState & state, const Frame & frame) {
    const auto          t_start = clock_type::now();
    const std::string & json    = frame.json;
    if (!state.stage) {
        return reply_error("run_batch: stage not initialized");
    }
    std::string batch_id_text;
    const int   n_batch_ids = json_top_level_members(json, "batchId", &batch_id_text);
    if (n_batch_ids >= 2) {
        return reply_error("run_batch: invalid JSON or duplicate batchId");
    }
    int32_t batch_id = 0;
    if (n_batch_ids == 1 && !positive_i32(batch_id_text, batch_id)) {
        return reply_error("run_batch: batchId must be a positive int32");
    }

    static const char * const kItemLists[] = { "seqs", "epochs", "nTokens", "keeps" };
    const char *              per_item_msg =
        "run_batch: seqs, epochs, nTokens and keeps need one entry per item (1 to 64)";
    for (const char * key : kItemLists) {
        if (json_array_count(json, key) > kMaxItems) {
            return reply_error(per_item_msg);
        }
    }
    if (json_array_count(json, "positions") > kMaxItems * kMaxItemTokens) {
        return reply_error("run_batch: positions must hold one entry per token");
    }
    bool ok_seqs = true, ok_epochs = true, ok_n = true, ok_keeps = true, ok_pos = true;
    const std::vector<int32_t> seqs      = json_i32_array(json, "seqs", &ok_seqs);
    const std::vector<int32_t> epochs    = json_i32_array(json, "epochs", &ok_epochs);
    const std::vector<int32_t> n_tokens  = json_i32_array(json, "nTokens", &ok_n);
    const std::vector<int32_t> keeps     = json_i32_array(json, "keeps", &ok_keeps);
    const std::vector<int32_t> positions = json_i32_array(json, "positions", &ok_pos);
    if (!ok_seqs || !ok_epochs || !ok_n || !ok_keeps || !ok_pos) {
        return reply_error("run_batch: seqs, epochs, nTokens, keeps and positions must contain int32 values");
    }
    const size_t n = seqs.size();
    if (n < 1 || (int64_t) n > kMaxItems || epochs.size() != n || n_tokens.size() != n || keeps.size() != n) {
        return reply_error(per_item_msg);
    }
    int64_t S = 0;
    for (int32_t t : n_tokens) {
        if (t < 1 || t > kMaxItemTokens) {
            return reply_error("run_batch: nTokens out of range");
        }
        S += t;
    }
    if ((int64_t) positions.size() != S) {
        return reply_error("run_batch: positions must hold one entry per token");
    }

    const zorv_engram::NgramIds ngram = zorv_engram::parse_ngram_ids(json, S);
    bool                        ngram_ack = false;
    if (ngram.status == zorv_engram::NGRAM_MALFORMED || ngram.status == zorv_engram::NGRAM_REJECTED) {
        return reply_error("run_batch: ngramIds must hold 3 int32 per token");
    }
    if (ngram.status == zorv_engram::NGRAM_ACCEPTED) {
        if (dudavo_set_engram_ids(state.stage, ngram.ids.data(), (int32_t) S) != 0) {
            return reply_error("run_batch: ngramIds rejected");
        }
        ngram_ack = true;
    }

    const int64_t W = state.is_last_stage ? state.vocab_size : state.hidden_size;
    if (W < 1) {
        return reply_error("run_batch: invalid output width");
    }
    const std::string kind = json_string(json, "kind", "");
    if (kind != "tokens" && kind != "hidden") {
        return reply_error("run_batch: kind must be tokens or hidden");
    }
    const int64_t expected = kind == "tokens" ? 4 * S : 4 * S * (int64_t) state.hidden_size;
    if ((int64_t) frame.payload.size() != expected) {
        return reply_error("run_batch: payload size mismatch, expected " + std::to_string(expected) + " bytes");
    }
    int64_t V = 0;
    for (size_t i = 0; i < n; ++i) {
        V += state.is_last_stage && keeps[i] >= 1 ? std::min<int64_t>(keeps[i], n_tokens[i]) : n_tokens[i];
    }
    if (V * W < 1 || V * W > 2147483647) {
        return reply_error("run_batch: output tensor too large");
    }

    std::vector<float>    out((size_t) (V * W), 0.0f);
    std::vector<int32_t>  rows_out(n, 0);
    std::vector<uint32_t> epochs_u(n);
    for (size_t i = 0; i < n; ++i) {
        epochs_u[i] = (uint32_t) epochs[i];
    }
    // The payload's words as the stage takes them (a frame's bytes carry no
    // alignment promise).
    std::vector<int32_t> ids;
    std::vector<float>   hidden;
    if (kind == "tokens") {
        ids.resize((size_t) S);
        memcpy(ids.data(), frame.payload.data(), (size_t) expected);
    } else {
        hidden.resize((size_t) (S * state.hidden_size));
        memcpy(hidden.data(), frame.payload.data(), (size_t) expected);
    }

    dudavo_phase_times scratch{};
    dudavo_phase_times_take(state.stage, &scratch);
    const auto   t_eval  = clock_type::now();
    const double prep_ms = ms_between(t_start, t_eval);
    const int    st      = dudavo_eval_batch(state.stage, (int32_t) n, seqs.data(), epochs_u.data(), n_tokens.data(),
                                             keeps.data(), ids.empty() ? nullptr : ids.data(),
                                             hidden.empty() ? nullptr : hidden.data(), positions.data(), out.data(),
                                             (int64_t) out.size(), rows_out.data());
    const auto   t_eval_end = clock_type::now();
    const double eval_ms    = ms_between(t_eval, t_eval_end);
    dudavo_phase_times times{};
    const bool         have_times = dudavo_phase_times_take(state.stage, &times) == 0 && st == 0;
    if (st != 0) {
        return reply_status_error("run_batch", st);
    }

    int64_t R = 0;
    for (int32_t r : rows_out) {
        R += r;
    }
    std::string text = "{\"type\":\"result_batch\",\"width\":" + std::to_string(W) + ",\"rows\":" +
                       int_list(rows_out) + ",\"evalMs\":" + fixed_number(eval_ms, 3);
    if (n_batch_ids == 1) {
        text += ",\"batchId\":" + std::to_string(batch_id) + ",\"seqs\":" + int_list(seqs) +
                ",\"epochs\":" + int_list(epochs);
    }
    if (ngram_ack) {
        text += ",\"ngramIdsAck\":" + std::to_string(S);
    }
    const auto t_reply = clock_type::now();
    text += hop_phases_json(have_times ? &times : nullptr, prep_ms, eval_ms, ms_between(t_eval_end, t_reply),
                            ms_between(t_start, t_reply)) +
            "}";
    return write_frame(text, out.data(), (size_t) (R * W) * 4);
}
