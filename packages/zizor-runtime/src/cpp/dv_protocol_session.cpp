// The request session: one reply frame for every request frame.
//
// The session reads the request's "type" and dispatches it: the classic
// "load" and "generate", the stage verbs (to the stage registry), and
// "cancel", "unload" and "dispose", which it answers itself. The diffusion
// engine is not in this build, so "load" checks what it can check before an
// engine would be created and then refuses, and "generate" never finds a
// pipeline.
//
// Every handler's failure is an error frame and the session stays usable;
// an exception that escapes a handler (an allocation that failed among
// them) is answered the same way, its message beginning with the type.

#include "dv_protocol.h"

#include "dv_stage.h"
#include "core/log.h"

#include <new>

namespace dvproto {
namespace {

thread_local std::function<void()> t_payload_release;

void session_log_cb(dv_log_level_t level, const char * text, void * user_data) {
    log_cb((int) level, text, user_data);
}

Frame fixed_reply(const char * json) {
    return Frame{ json, {} };
}

}  // namespace

Frame error_frame(const std::string & message) {
    return Frame{ "{\"type\":\"error\",\"message\":\"" + escape_json(message) + "\"}", {} };
}

Frame guarded_reply(const std::string & type, const std::function<Frame()> & handler) {
    try {
        return handler();
    } catch (const std::exception & e) {
        return error_frame(type + ": C++ exception: " + e.what());
    } catch (...) {
        return error_frame(type + ": unknown C++ exception");
    }
}

ScopedPayloadRelease::ScopedPayloadRelease(std::function<void()> action) {
    t_payload_release = std::move(action);
}

ScopedPayloadRelease::~ScopedPayloadRelease() {
    release_request_payload();
}

void release_request_payload() {
    std::function<void()> action;
    action.swap(t_payload_release);
    if (action) {
        action();
    }
}

struct Session::Impl {
    std::atomic<bool>  cancelled{ false };
    zedudud::Registry  registry;
    ExtraHandler       extra;
};

Session::Session() : impl_(std::make_unique<Impl>()) {
    dv_set_log_callback(session_log_cb, nullptr);
}

Session::~Session() {
    reset_context();
}

void Session::reset_context() {
    // No engine context exists in this build, and no progress callback is
    // ever registered for one.
}

void Session::set_extra_handler(ExtraHandler handler) {
    impl_->extra = std::move(handler);
}

Frame Session::handle(const std::string & json, const uint8_t * payload, size_t payload_size, const Emit & emit) {
    std::string type;
    try {
        type = json_string(json, "type", "");
    } catch (const std::exception & e) {
        return error_frame(std::string("request: C++ exception: ") + e.what());
    }
    return guarded_reply(type, [&] { return dispatch(type, json, payload, payload_size, emit); });
}

Frame Session::dispatch(const std::string & type, const std::string & json, const uint8_t * payload,
                        size_t payload_size, const Emit & emit) {
    if (type == "load") {
        return handle_load(json);
    }
    if (type == "generate") {
        return handle_generate(json, payload, payload_size, emit);
    }
    if (zedudud::is_stage_verb(type)) {
        return impl_->registry.handle(type, json, payload, payload_size, emit);
    }
    if (type == "cancel") {
        impl_->cancelled.exchange(true);
        impl_->registry.cancel();
        return fixed_reply("{\"type\":\"cancelled\"}");
    }
    if (type == "unload") {
        reset_context();
        impl_->registry.dispose();
        return fixed_reply("{\"type\":\"unloaded\"}");
    }
    if (type == "dispose") {
        reset_context();
        impl_->registry.dispose();
        disposed_ = true;
        return fixed_reply("{\"type\":\"disposed\"}");
    }
    if (type.empty()) {
        return error_frame("request has no type");
    }
    Frame reply;
    if (impl_->extra && impl_->extra(type, json, reply)) {
        return reply;
    }
    return error_frame("unknown request type: " + type);
}

Frame Session::handle_load(const std::string & json) {
    witness().reset_for_load();
    if (json_string(json, "diffusionModelPath", "").empty()) {
        return error_frame("load: diffusionModelPath is required");
    }
    if (json_bool(json, "requireGpu", true) && gpu_device_count() < 1) {
        return error_frame(
            "load: no GPU device in the dade registry (compiled backend metal); refusing a CPU-resident diffusion "
            "pipeline");
    }
    return error_frame("load: the diffusion engine is not available in this build");
}

Frame Session::handle_generate(const std::string &, const uint8_t *, size_t, const Emit &) {
    return error_frame("generate: no pipeline loaded");
}

}  // namespace dvproto
