// The request session: one reply frame for every request frame.
//
// The session reads the request's "type" and dispatches it: the classic
// "load" and "generate" (the library context and its image road), the stage
// verbs (to the stage registry), and "cancel", "unload" and "dispose", which
// it answers itself.
//
// Every handler's failure is an error frame and the session stays usable;
// an exception that escapes a handler (an allocation that failed among
// them) is answered the same way, its message beginning with the type.

#include "dv_protocol.h"
#include "dv_protocol_members.h"
#include "dv_protocol_request.h"

#include "dv_stage.h"
#include "core/compute_workspace.h"
#include "core/log.h"
#include "core/system.h"
#include "pipeline/image_api.h"
#include "pipeline/request_rules.h"
#include "core/file_open.h"

#include "dade-cpu.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace dvproto {
namespace {

thread_local std::function<void()> t_payload_release;

Frame fixed_reply(const char * json) {
    return Frame{ json, {} };
}

}  // namespace

std::string without_source_locations(const std::string & message) {
    // " --- <file>:<line>", which the library puts after each of its log
    // lines: the log keeps it for whoever debugs the worker, a reply's
    // reader has no use for it
    std::string out;
    size_t      from = 0;
    for (size_t at = message.find(" --- "); at != std::string::npos; at = message.find(" --- ", at + 1)) {
        size_t i = at + 5, name = i;
        while (i < message.size() && message[i] != ':' && !isspace((unsigned char) message[i])) {
            ++i;
        }
        size_t digits = i + 1;
        while (digits < message.size() && isdigit((unsigned char) message[digits])) {
            ++digits;
        }
        if (i == name || i >= message.size() || message[i] != ':' || digits == i + 1) {
            continue;  // not a location: the text's own " --- "
        }
        out.append(message, from, at - from);
        from = digits;
        at   = digits - 1;
    }
    out.append(message, from, std::string::npos);
    return out;
}

Frame error_frame(const std::string & message) {
    return Frame{ "{\"type\":\"error\",\"message\":\"" + escape_json(without_source_locations(message)) + "\"}", {} };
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
    // A "cancel" the frame loop saw arrive during the request being handled
    // (cancel_now); cleared when that request has its reply, so that it
    // never reaches a later one.
    std::atomic<bool>  cancel_live{ false };
    zedudud::Registry  registry;
    ExtraHandler       extra;

    dv_ctx_t *    ctx             = nullptr;
    bool          vae_decode_only = true;
    std::string   backend_name;
    uint64_t      free_before_load = 0;
    uint64_t      free_after_load  = 0;
    // The request's emit callback while the library generates; null otherwise.
    const Emit *  emit_slot   = nullptr;
    uint64_t      lowest_free = 0;
    // The engine while generate_image runs, for a cancel from another thread.
    std::atomic<dv_ctx_t *> generating{ nullptr };

    static void progress_cb(int step, int steps, float seconds, void * user_data);
    void        apply_live_cancel();
};

namespace {

// Whose state the library's one progress callback serves. Atomic: the log
// callback reads it on whatever thread the library logs from.
std::atomic<Session::Impl *> g_progress_target{ nullptr };

void unregister_progress(Session::Impl * impl) {
    if (g_progress_target.load() == impl) {
        dv_set_progress_callback(nullptr, nullptr);
        g_progress_target.store(nullptr);
    }
}

// A cancel that generate_image cleared as it started reaches the engine again
// at the library's next log line: "generate_image WxH" comes right after the
// clearing, before the conditioning and the sampling, whose first progress
// report can be minutes away.
void session_log_cb(dv_log_level_t level, const char * text, void * user_data) {
    if (Session::Impl * target = g_progress_target.load()) {
        target->apply_live_cancel();
    }
    log_cb((int) level, text, user_data);
}

}  // namespace

// generate_image clears the engine's flag as it starts (R, a relaxed store),
// after handle_generate has published `generating` (G) and found no cancel.
// A cancel stores `cancel_live` (C), then, past a fence (X), reads
// `generating` and sets the engine's flag (F, relaxed). Every library
// callback after R passes a fence (Y) and reads `cancel_live` here. G, C and
// the loads are sequentially consistent, so if handle_generate's check missed
// C, the cancel's read of `generating` sees the engine and F happens. If F
// comes after R in the flag's order, the flag stays set. If F comes before R,
// X precedes Y in the single total order (X is before F, F is before R, R is
// before Y), so C precedes this read of `cancel_live`, which sees it and sets
// the flag again, after R. Either way the next checkpoint of the loops finds
// the flag set.
void Session::Impl::apply_live_cancel() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (cancel_live.load()) {
        if (dv_ctx_t * ctx = generating.load()) {
            dv_cancel_generation(ctx, DV_CANCEL_ALL);
        }
    }
}

void Session::Impl::progress_cb(int step, int steps, float seconds, void * user_data) {
    auto * impl = static_cast<Session::Impl *>(user_data);
    if (impl == nullptr || impl->emit_slot == nullptr) {
        return;
    }
    impl->apply_live_cancel();
    const uint64_t free_now = gpu_device_free_bytes();
    if (free_now != 0 && (impl->lowest_free == 0 || free_now < impl->lowest_free)) {
        impl->lowest_free = free_now;
    }
    const int32_t phase = witness().snapshot().phase;
    const char *  name  = phase >= 0 && phase < kPhaseCount ? kPhaseNames[phase] : "unknown";
    Frame         frame;
    frame.json = std::string("{\"type\":\"progress\",\"phase\":\"") + name + "\",\"step\":" + std::to_string(step) +
                 ",\"steps\":" + std::to_string(steps) + ",\"stepMs\":" + f2s((double) seconds * 1000.0, 3) + "}";
    (*impl->emit_slot)(frame);
}

Session::Session() : impl_(std::make_unique<Impl>()) {
    dv_set_log_callback(session_log_cb, nullptr);
}

Session::~Session() {
    reset_context();
}

void Session::reset_context() {
    if (impl_->ctx != nullptr) {
        free_dv_ctx(impl_->ctx);
        impl_->ctx = nullptr;
    }
    unregister_progress(impl_.get());
}

void Session::cancel_now() {
    impl_->cancel_live.exchange(true);
    // the fence X of the order argued above apply_live_cancel
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (dv_ctx_t * ctx = impl_->generating.load()) {
        dv_cancel_generation(ctx, DV_CANCEL_ALL);
    }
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
    // a mistyped member would be ignored as the readers look names up: the
    // reply stays the one the request's type gives, and the log says so
    try {
        for (const std::string & note : unread_member_notes(type, json)) {
            fprintf(stderr, "halden: %s\n", note.c_str());
        }
    } catch (const std::exception &) {
        // a note that could not be built is no reason to refuse the request
    }
    Frame reply = guarded_reply(type, [&] { return dispatch(type, json, payload, payload_size, emit); });
    impl_->cancel_live.exchange(false);
    return reply;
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

// ---- load ------------------------------------------------------------------

std::string weight_path_refusal(const std::string & path) {
    std::string why;
    if (is_regular_file_openable(path, &why)) {
        return {};
    }
    return why;
}

std::string weight_path_refusal_text(const std::string & verb, const std::string & path, const std::string & why) {
    return verb + ": cannot open model file '" + path + "': " + why;
}

int32_t bounded_thread_count(int32_t asked) {
    int32_t n = asked > 0 ? asked : dv_get_num_physical_cores();
    const int32_t usable = dade_cpu_usable_count();
    if (usable >= 1 && n > usable) {
        n = usable;
    }
    return n < 1 ? 1 : n;
}

namespace {

constexpr const char * kCompiledBackend = "metal";
// The library's weight type for "no override".
constexpr int32_t      kNoWeightType    = 45;

int32_t member_i32(const std::string & json, const char * name, int32_t def) {
    return json_i32(json, name, def);
}

}  // namespace

Frame Session::handle_load(const std::string & json) {
    Impl & s = *impl_;
    reset_context();
    witness().reset_for_load();

    const std::string diffusion = json_string(json, "diffusionModelPath", "");
    if (diffusion.empty()) {
        return error_frame("load: diffusionModelPath is required");
    }
    const std::string llm = json_string(json, "llmPath", "");
    const std::string vae = json_string(json, "vaePath", "");
    for (const std::string * path : { &diffusion, &llm, &vae }) {
        const std::string why = path->empty() ? std::string() : weight_path_refusal(*path);
        if (!why.empty()) {
            return error_frame(weight_path_refusal_text("load", *path, why));
        }
    }

    const bool    require_gpu = json_bool(json, "requireGpu", true);
    const int32_t gpu_count   = gpu_device_count();
    if (require_gpu && gpu_count < 1) {
        return error_frame(std::string("load: no GPU device in the dade registry (compiled backend ") +
                           kCompiledBackend + "); refusing a CPU-resident diffusion pipeline");
    }
    dv::set_cpu_fallback_allowed(!require_gpu);
    if (json_bool(json, "freeParamsImmediately", false)) {
        return error_frame(
            "load: freeParamsImmediately is not supported by this the diffusion engine; weights stay resident for "
            "the life of the pipeline");
    }

    dv_ctx_params_t params;
    dv_ctx_params_init(&params);
    params.diffusion_model_path = diffusion.c_str();
    if (!llm.empty()) {
        params.llm_path = llm.c_str();
    }
    if (!vae.empty()) {
        params.vae_path = vae.c_str();
    }
    s.vae_decode_only = json_bool(json, "vaeDecodeOnly", false);

    const int32_t threads = bounded_thread_count(member_i32(json, "nThreads", 0));
    params.n_threads      = threads;
    const int32_t wtype = member_i32(json, "wtype", -1);
    params.wtype        = (dv_type_t) (wtype < 0 ? kNoWeightType : wtype);
    params.flash_attn            = json_bool(json, "flashAttn", false);
    params.diffusion_flash_attn  = json_bool(json, "diffusionFlashAttn", true);
    params.diffusion_conv_direct = json_bool(json, "diffusionConvDirect", false);
    params.vae_conv_direct       = json_bool(json, "vaeConvDirect", false);
    params.flash_attn_mode       = params.flash_attn             ? "on"
                                   : params.diffusion_flash_attn ? "off,diffusion=on"
                                                                 : "off";
    const std::string conv_mode = std::string("off,diffusion=") + (params.diffusion_conv_direct ? "on" : "off") +
                                  ",vae=" + (params.vae_conv_direct ? "on" : "off");
    params.conv_direct_mode          = conv_mode.c_str();
    params.enable_mmap               = json_bool(json, "enableMmap", false);
    params.auto_fit                  = false;
    params.disable_segmented_compute = true;
    params.disable_prefetch          = true;
    params.eager_load                = true;
    std::string backend;
    if (json_bool(json, "keepClipOnCpu", false)) {
        backend = "te=CPU";
    }
    if (json_bool(json, "keepVaeOnCpu", false)) {
        backend += backend.empty() ? "vae=CPU" : ",vae=CPU";
    }
    if (!backend.empty()) {
        params.backend = backend.c_str();
    }
    if (json_bool(json, "offloadParamsToCpu", false)) {
        params.params_backend = "CPU";
    }
    const std::string prediction = json_string(json, "prediction", "");
    if (!prediction.empty()) {
        const prediction_t p = str_to_prediction(prediction.c_str());
        if (p == PREDICTION_COUNT) {
            return error_frame("load: unknown prediction '" + prediction + "'");
        }
        params.prediction = p;
    }

    s.free_before_load = gpu_device_free_bytes();
    dv_set_progress_callback(&Impl::progress_cb, &s);
    g_progress_target.store(&s);
    try {
        s.ctx = new_dv_ctx(&params);
    } catch (const std::exception & e) {
        reset_context();
        return error_frame(std::string("load: C++ exception in new_dv_ctx: ") + e.what());
    } catch (...) {
        reset_context();
        return error_frame("load: unknown C++ exception in new_dv_ctx");
    }
    if (s.ctx == nullptr) {
        const std::string why = last_logged_error();
        unregister_progress(&s);
        // The library's own last error is the reason (a file it cannot open,
        // a set it cannot build); the function's name would tell a user nothing.
        return error_frame("load: " + (why.empty() ? std::string("the library could not load the model files") : why));
    }
    const LogWitness::Snapshot seen = witness().snapshot();
    if (require_gpu && (seen.cpu_backend_seen || seen.backend_init_failed)) {
        reset_context();
        return error_frame(std::string("load: the diffusion engine initialised the CPU backend (compiled ") +
                           kCompiledBackend + ", gpu_devices=" + std::to_string(gpu_count) +
                           (seen.backend_init_failed ? ", gpu backend init failed" : "") +
                           "); refusing a CPU-resident diffusion pipeline");
    }
    s.free_after_load = gpu_device_free_bytes();
    s.backend_name    = resolved_backend_name();

    std::string reply = "{\"type\":\"ready\",\"backend\":\"" + s.backend_name + "\",\"compiledBackend\":\"" +
                        kCompiledBackend + "\",\"gpuDeviceCount\":" + std::to_string(gpu_count) +
                        ",\"vaeDecodeOnly\":" + (s.vae_decode_only ? "true" : "false") +
                        ",\"supportsRefImages\":" + (s.vae_decode_only ? "false" : "true") +
                        ",\"nThreads\":" + std::to_string(threads);
    if (s.free_before_load != 0 && s.free_after_load != 0 && s.free_after_load < s.free_before_load) {
        reply += ",\"weightsVramMb\":" +
                 f2s((double) (s.free_before_load - s.free_after_load) / 1048576.0, 2) +
                 ",\"vramSource\":\"device-free-delta\"}";
    } else {
        reply += ",\"vramSource\":\"none\"}";
    }
    return Frame{ reply, {} };
}

// ---- generate --------------------------------------------------------------

namespace {

// The protocol's own bounds over the library's rules for a picture's sides
// and its steps.
constexpr int64_t kMaxGenerateSide  = 4096;
constexpr int64_t kMaxGenerateSteps = 200;

int32_t tile_factor(const std::string & version) {
    if (version == "LTXAV") {
        return 32;
    }
    if (version.find("Flux") != std::string::npos || version.find("Qwen") != std::string::npos ||
        version.find("Wan") != std::string::npos) {
        return 16;
    }
    for (const char * name : { "MiniMax-H3", "Varozi3-Nano", "Anima", "Krea2", "LingBot Video" }) {
        if (version == name) {
            return 16;
        }
    }
    return 8;
}

// Empties the emit slot on every way out of the library call's neighbourhood.
struct EmitSlot {
    explicit EmitSlot(const Emit *& slot, const Emit & emit) : slot_(slot) { slot_ = &emit; }
    ~EmitSlot() { clear(); }
    void clear() { slot_ = nullptr; }
    const Emit *& slot_;
};

}  // namespace

Frame Session::handle_generate(const std::string & json, const uint8_t * payload, size_t payload_size,
                               const Emit & emit) {
    Impl & s = *impl_;
    if (s.ctx == nullptr) {
        return error_frame("generate: no pipeline loaded");
    }
    s.cancelled.exchange(false);
    EmitSlot slot(s.emit_slot, emit);
    auto     fail = [&](const std::string & message) {
        slot.clear();
        return error_frame(message);
    };

    dv_img_gen_params_t params;
    dv_img_gen_params_init(&params);
    dv_cache_params_init(&params.cache);
    params.cache.mode = 0;

    std::string wrong = first_wrong_member(json, { "width", "height", "seed", "clipSkip" }, {}, {},
                                           { "prompt", "negativePrompt" });
    if (!wrong.empty()) {
        return fail(wrong);
    }
    const std::string prompt   = json_string(json, "prompt", "");
    const std::string negative = json_string(json, "negativePrompt", "");
    params.prompt              = prompt.c_str();
    params.negative_prompt     = negative.c_str();
    params.width               = json_i32(json, "width", 1024);
    params.height              = json_i32(json, "height", 1024);
    params.seed                = json_i64(json, "seed", -1);
    params.batch_count         = 1;
    params.clip_skip           = json_i32(json, "clipSkip", -1);
    if (!dv::pipeline::image_side_holds(params.width, kMaxGenerateSide) ||
        !dv::pipeline::image_side_holds(params.height, kMaxGenerateSide)) {
        return fail("generate: width/height out of range");
    }
    if (!(wrong = first_wrong_member(json, { "steps" }, {}, {}, {})).empty()) {
        return fail(wrong);
    }
    const int32_t steps               = json_i32(json, "steps", 4);
    if (!dv::pipeline::sample_steps_hold(steps, kMaxGenerateSteps)) {
        return fail("generate: steps out of range");
    }
    params.sample_params.sample_steps = steps;

    if (!(wrong = first_wrong_member(json, {}, { "cfgScale", "distilledGuidance", "flowShift", "eta" }, {},
                                     { "sampleMethod", "scheduler" }))
             .empty()) {
        return fail(wrong);
    }
    params.sample_params.guidance.txt_cfg = (float) json_f64(json, "cfgScale", 1.0);
    if (json_has(json, "distilledGuidance")) {
        params.sample_params.guidance.distilled_guidance = (float) json_f64(json, "distilledGuidance", 3.5);
    }
    if (json_has(json, "flowShift")) {
        params.sample_params.flow_shift = (float) json_f64(json, "flowShift", 0.0);
    }
    if (json_has(json, "eta")) {
        params.sample_params.eta = (float) json_f64(json, "eta", 0.0);
    }
    const std::string method = json_string(json, "sampleMethod", "");
    if (method.empty()) {
        params.sample_params.sample_method = dv_get_default_sample_method(s.ctx);
    } else {
        params.sample_params.sample_method = str_to_sample_method(method.c_str());
        if (params.sample_params.sample_method == SAMPLE_METHOD_COUNT) {
            return fail("generate: unknown sampleMethod");
        }
    }
    const std::string scheduler = json_string(json, "scheduler", "");
    if (scheduler.empty()) {
        params.sample_params.scheduler = dv_get_default_scheduler(s.ctx, params.sample_params.sample_method);
    } else {
        params.sample_params.scheduler = str_to_scheduler(scheduler.c_str());
        if (params.sample_params.scheduler == SCHEDULER_COUNT) {
            return fail("generate: unknown scheduler");
        }
    }

    if (!(wrong = first_wrong_member(json, { "vaeTileSizeX", "vaeTileSizeY" },
                                     { "vaeTileOverlap", "vaeRelTileX", "vaeRelTileY", "strength" },
                                     { "vaeTiling", "increaseRefIndex", "autoResizeRefImage" }, {}))
             .empty()) {
        return fail(wrong);
    }
    params.vae_tiling_params.enabled = json_bool(json, "vaeTiling", true);
    const char * version_name        = dv_get_model_version_name(s.ctx);
    const int32_t factor             = tile_factor(version_name ? version_name : "");
    for (const char * name : { "vaeTileSizeX", "vaeTileSizeY" }) {
        const int32_t size = json_i32(json, name, 32);
        if (size < 1) {
            return fail(std::string("generate: ") + name + " must be at least 1");
        }
        int32_t stored = 0;
        if (__builtin_mul_overflow(size, factor, &stored)) {
            return fail(std::string("generate: ") + name + " times the tile factor " + std::to_string(factor) +
                        " does not fit 32 bits");
        }
        (name[11] == 'X' ? params.vae_tiling_params.tile_size_x : params.vae_tiling_params.tile_size_y) = stored;
    }
    const double overlap = json_f64(json, "vaeTileOverlap", 0.5);
    if (!(overlap >= 0.0 && overlap < 1.0)) {
        return fail("generate: vaeTileOverlap must be at least 0 and below 1");
    }
    params.vae_tiling_params.target_overlap = (float) overlap;
    params.vae_tiling_params.rel_size_x     = (float) json_f64(json, "vaeRelTileX", 0.0);
    params.vae_tiling_params.rel_size_y     = (float) json_f64(json, "vaeRelTileY", 0.0);

    std::string ref_args;
    if (json_has(json, "increaseRefIndex")) {
        ref_args = std::string("ref_index_mode=") + (json_bool(json, "increaseRefIndex", false) ? "increase" : "fixed");
    }
    if (json_has(json, "autoResizeRefImage")) {
        ref_args += std::string(ref_args.empty() ? "" : ",") + "resize_before_vae=" +
                    (json_bool(json, "autoResizeRefImage", true) ? "true" : "false");
    }
    params.ref_image_args = ref_args.c_str();
    params.strength       = (float) json_f64(json, "strength", 0.75);

    RequestImages taken;
    std::string   refused;
    if (!read_request_images(json, payload, payload_size, s.vae_decode_only, taken, refused)) {
        return fail(refused);
    }
    std::vector<dv_image_t> ref_images(taken.refs.size());
    for (size_t i = 0; i < ref_images.size(); ++i) {
        ref_images[i] = dv_image_t{ taken.refs[i].width, taken.refs[i].height, 3, taken.ref_pixels[i].data() };
    }
    params.ref_images       = ref_images.empty() ? nullptr : ref_images.data();
    params.ref_images_count = (int32_t) ref_images.size();
    if (taken.has_init) {
        params.init_image = dv_image_t{ taken.init.width, taken.init.height, 3, taken.init_pixels.data() };
    }

    witness().begin_call();
    witness().begin_generate(!ref_images.empty() || params.init_image.data != nullptr);
    s.lowest_free = 0;
    dv_image_t * images = nullptr;
    int32_t      count  = 0;
    bool         ok     = false;
    const auto   start  = std::chrono::steady_clock::now();
    struct Generating {
        std::atomic<dv_ctx_t *> & slot;
        ~Generating() { slot.store(nullptr); }
    } generating{ s.generating };
    s.generating.store(s.ctx);
    // A cancel that arrived while the request was read is this request's:
    // the library would clear the engine's flag as it starts.
    if (s.cancel_live.load()) {
        return fail("generate: cancelled");
    }
    try {
        ok = generate_image(s.ctx, &params, &images, &count);
    } catch (const std::exception & e) {
        return fail(std::string("generate: C++ exception: ") + e.what());
    } catch (...) {
        return fail("generate: unknown C++ exception");
    }
    s.generating.store(nullptr);
    const double eval_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    slot.clear();

    if (s.cancelled.load() || s.cancel_live.load()) {
        free_dv_images(images, count);
        return error_frame("generate: cancelled");
    }
    if (!ok || images == nullptr || count < 1 || images[0].data == nullptr) {
        free_dv_images(images, count);
        const std::string why = last_logged_error();
        return error_frame("generate: generate_image produced no image" + (why.empty() ? std::string() : ": " + why));
    }
    const dv_image_t & first = images[0];
    Frame              reply;
    reply.payload.assign(first.data, first.data + (size_t) first.width * first.height * first.channel);
    const uint32_t width = first.width, height = first.height, channels = first.channel;
    free_dv_images(images, count);

    const LogWitness::Snapshot seen = witness().snapshot();
    const double *             ms   = seen.phase_ms;
    std::string                text = "{\"type\":\"result\",\"width\":" + std::to_string(width) +
                       ",\"height\":" + std::to_string(height) + ",\"channels\":" + std::to_string(channels) +
                       ",\"evalMs\":" + f2s(eval_ms, 3) + ",\"steps\":" + std::to_string(steps) +
                       ",\"phases\":{\"vaeEncodeMs\":" + f2s(ms[kPhaseVaeEncode], 3) +
                       ",\"textEncodeMs\":" + f2s(ms[kPhaseTextEncode], 3) + ",\"sampleMs\":" + f2s(ms[kPhaseSample], 3) +
                       ",\"vaeDecodeMs\":" + f2s(ms[kPhaseVaeDecode], 3) +
                       "},\"sampleMsPerStep\":" + f2s(ms[kPhaseSample] / steps, 3);
    if (s.free_before_load != 0 && s.lowest_free != 0 && s.lowest_free < s.free_before_load) {
        text += ",\"peakVramMb\":" + f2s((double) (s.free_before_load - s.lowest_free) / 1048576.0, 2) +
                ",\"peakVramSource\":\"device-free-delta\"";
    } else {
        text += ",\"peakVramSource\":\"none\"";
    }
    text += ",\"backend\":\"" + s.backend_name + "\"";
    if (!seen.fallback_ops.empty()) {
        text += ",\"cpuFallbackOps\":[";
        for (size_t i = 0; i < seen.fallback_ops.size(); ++i) {
            text += std::string(i ? "," : "") + "\"" + escape_json(seen.fallback_ops[i]) + "\"";
        }
        text += "]";
    }
    reply.json = text + "}";
    return reply;
}

}  // namespace dvproto
