// The request loop of the worker: one frame at a time, read its "type" and
// "seq", select the seat of that "seq" on the current stage, dispatch to the
// handler and keep the keep-warm bookkeeping.
//
// Handlers answer their own failures; the loop still answers an exception
// that escapes one ("<type>: out of memory" for an allocation failure), so a
// request never goes unanswered and serving goes on. An integer member
// outside its type's range reaches the loop that way from whichever reader
// met it, and refuses the request as "<type>: <member> <value> is outside
// the range of ..."; a "seq" out of range is refused before any seat is
// chosen, by a reply that carries no "seq" (there is none the host sent).

#include "corrow_host.h"
#include "corrow_json.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dudavo.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>

double g_keepwarm_report_ms = -1.0;

namespace {

constexpr std::chrono::nanoseconds kStreamingSpin = std::chrono::microseconds(500);

bool test_commands_enabled() {
    const char * v = getenv("CORROW_TEST_COMMANDS");
    return v && strcmp(v, "1") == 0;
}

bool serve_checkpoint_usage(HostState & state) {
    uint64_t   seat_bytes = 0, context_bytes = 0;
    int32_t    count      = 0;
    const int  st         = dudavo_recurrent_checkpoint_usage(state.stage, &seat_bytes, &context_bytes, &count);
    if (st != 0) {
        return reply_status_error("checkpoint_usage", st);
    }
    return write_frame("{\"type\":\"checkpoint_usage\",\"count\":" + std::to_string(count) +
                           ",\"seatBytes\":" + std::to_string((int64_t) seat_bytes) +
                           ",\"contextBytes\":" + std::to_string((int64_t) context_bytes) + "}",
                       nullptr, 0);
}

bool serve_reset(HostState & state) {
    const int seat = g_reply_seq > 0 ? g_reply_seq : 0;
    state.keepwarm.clear_seat(seat);
    if (state.keepwarm.windows.empty() && state.stage) {
        zorv_keepwarm::release(state.stage);
    }
    if (state.stage) {
        dudavo_reset_state(state.stage);
    }
    return write_frame("{\"type\":\"reset_done\"}", nullptr, 0);
}

bool dispatch(HostState & state, const std::string & type, const Frame & frame) {
    const std::string & json = frame.json;
    if (type == "init") {
        return handle_init(state, json);
    }
    if (type == "run") {
        return handle_run(state, frame);
    }
    if (type == "begin") {
        return handle_begin(state, json);
    }
    if (type == "rewind") {
        return handle_rewind(state, json);
    }
    if (type == "tokenize") {
        return handle_tokenize(state, json);
    }
    if (type == "detokenize") {
        return handle_detokenize(state, json);
    }
    if (type == "logits_fetch") {
        return handle_logits_fetch(state, json);
    }
    if (type == "checkpoint_usage") {
        return serve_checkpoint_usage(state);
    }
    if (type == "reset") {
        return serve_reset(state);
    }
    if (type == "state_save" || type == "state_restore" || type == "state_drop") {
        return handle_state_op(state, json, type);
    }
    if (type == "state_export") {
        return handle_state_export(state, json);
    }
    if (type == "state_import") {
        return handle_state_import(state, frame);
    }
    if (type == "state_export_file") {
        return handle_state_export_file(state, json);
    }
    if (type == "state_import_file") {
        return handle_state_import_file(state, json);
    }
    if (type == "run_batch") {
        return handle_run_batch(state, frame);
    }
    if (type == "mtp_draft") {
        return handle_mtp_draft(state, json);
    }
    if (type == "mtp_stop") {
        return handle_mtp_stop(state, json);
    }
    if (type == "mtp_rejoin") {
        return handle_mtp_rejoin(state, json);
    }
    if (type == "probe_second_context" && test_commands_enabled()) {
        return handle_probe_second_context(state);
    }
    return reply_error("unknown request type: " + type);
}

} // namespace

const char * resolved_backend_name() {
    static const char * name = [] {
        for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
            dade_backend_dev_t dev = dade_backend_dev_get(i);
            if (!dev) {
                continue;
            }
            const auto t = dade_backend_dev_type(dev);
            if (t == DADE_BACKEND_DEVICE_TYPE_GPU || t == DADE_BACKEND_DEVICE_TYPE_IGPU) {
                return "metal";
            }
        }
        return "cpu";
    }();
    return name;
}

std::string hello_json() {
    return std::string("{\"type\":\"hello\",\"runtimeClass\":\"gguf-native-vulkan\",\"backend\":\"") +
           resolved_backend_name() + "\",\"stageRuntimeVersion\":\"0.0.108\",\"engramPrefetch\":true}";
}

bool next_frame(FrameQueue & queue, HostState & state, Frame & out) {
    // Inside an open keep-warm window pulses run back to back until a frame
    // arrives; a waiting frame is noticed after at most one pulse.
    zorv_keepwarm::Policy & kw = state.keepwarm;
    while (state.stage && !kw.windows.empty() && kw.active) {
        int32_t longest = 0;
        for (const auto & [seat, ms] : kw.windows) {
            longest = std::max(longest, ms);
        }
        if (std::chrono::steady_clock::now() >= kw.last_active + std::chrono::milliseconds(longest)) {
            break;
        }
        if (queue.try_take(out)) {
            return true;
        }
        const int64_t us = zorv_keepwarm::pulse(state.stage);
        if (us == 0) {
            kw.clear();
            break;
        }
        kw.pulse_us_total += us;
    }
    // After a run-like reply the loop watches the queue a little before it
    // sleeps: a host streaming tokens answers within a few hundred
    // microseconds, and its next request then starts without the wake-up
    // of this thread (tens of microseconds on a busy machine, on every
    // token). Only where the host can run beside it: on one processor the
    // spin holds the processor the host needs to read the reply and write
    // that request (host and worker on one core: the woken host waited out
    // the whole 0.5 ms in some steps, and lost it from its own work in the
    // others). Asleep, the loop is woken by the reader as soon as a
    // request's header arrives, under the same condition: on one processor
    // its watch would hold the processor the reader needs. The processors
    // this thread may run on are its mask bounded by its control group's
    // quota: a container held to one processor's time is one processor
    // here too. Asked here, between requests, not on a request's way in.
    const bool beside = dade_cpu_usable_count() > 1;
    set_reply_text_first(beside);
    const bool spin = state.streaming && beside;
    return queue.take(out, spin ? kStreamingSpin : std::chrono::nanoseconds(0), beside);
}

bool serve_request(HostState & state, const Frame & frame) {
    const std::string type = json_string(frame.json, "type", "");
    state.streaming        = is_run_like(type);

    // "seq" counts only as a key: a text value "seq" elsewhere in the
    // request is not a seat selection.
    g_reply_seq = -1;
    int32_t seq = 0;
    if (type != "run_batch" && json_has_key(frame.json, "seq")) {
        try {
            seq = json_i32(frame.json, "seq", -1);
        } catch (const JsonRangeError & e) {
            return reply_error(std::string("seq: ") + e.what());
        }
        if (seq >= 0) {
            g_reply_seq = seq;
        }
    }

    // before anything changes: a member nobody reads is a mistake the
    // host should hear of
    const std::string unknown = unknown_member_refusal(type, frame.json);
    if (!unknown.empty()) {
        return reply_error(unknown);
    }

    if (state.stage && type != "init") {
        if (dudavo_select_seq(state.stage, seq < 0 ? -1 : seq) != 0) {
            return reply_error(std::string("seq: ") + dudavo_get_error());
        }
    }

    if (is_run_like(type) && !state.keepwarm.windows.empty()) {
        g_keepwarm_report_ms           = state.keepwarm.pulse_us_total / 1000.0;
        state.keepwarm.pulse_us_total = 0;
    } else {
        g_keepwarm_report_ms = -1.0;
    }

    if (type == "dispose") {
        state.keepwarm.clear();
        return false;
    }
    if (type == "init") {
        state.keepwarm.clear();
    }

    bool ok = false;
    try {
        ok = dispatch(state, type, frame);
    } catch (const std::bad_alloc &) {
        ok = reply_error(type + ": out of memory");
    } catch (const std::exception & e) {
        // (a JsonRangeError among them: its text names the member and value)
        ok = reply_error(type + ": " + e.what());
    }
    if (!ok) {
        return false;
    }
    if (is_run_like(type) && !state.keepwarm.windows.empty()) {
        state.keepwarm.last_active = std::chrono::steady_clock::now();
        state.keepwarm.active      = true;
    }
    return true;
}

void run_request_loop(FrameQueue & queue, HostState & state) {
    Frame frame;
    while (next_frame(queue, state, frame)) {
        const bool go_on = serve_request(state, frame);
        frame            = Frame();
        if (!go_on) {
            break;
        }
    }
    frame = Frame();
    {
        std::lock_guard<std::mutex> lock(g_prefetch_mu);
        g_prefetch_ctx = nullptr;
    }
    if (state.stage) {
        zorv_keepwarm::release(state.stage);
        dudavo_destroy(state.stage);
        state.stage = nullptr;
    }
}
