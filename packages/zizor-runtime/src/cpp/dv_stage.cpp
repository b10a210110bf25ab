// The stage registry: the stage record's lifetime, the verb table, stage
// lookup with its one-shot cancel, and the error handling around every verb.
//
// All of it runs on the one request thread; only the cancel flag is atomic,
// and "cancel" is read between requests, so it never interrupts a call.

#include "dv_stage_impl.h"
#include "dv_stage_weights.h"

namespace zedudud {

// ---- stages -----------------------------------------------------------------

Stage::~Stage() {
    conditioner.reset();
    denoiser.reset();
    autoencoder.reset();
    weights.reset();
    if (holds_backend) {
        release_backend();
        holds_backend = false;
    }
}

// ---- lookup ----------------------------------------------------------------

std::shared_ptr<Stage> Registry::Impl::require(const std::string & json, const std::string & role,
                                               dvproto::Frame & out, bool & failed) {
    return require_stage(dvproto::json_string(json, "stageId", ""), role, out, failed);
}

std::shared_ptr<Stage> Registry::Impl::require_stage(const std::string & id, const std::string & role,
                                                     dvproto::Frame & out, bool & failed) {
    failed        = false;
    const auto it = stages.find(id);
    if (it == stages.end()) {
        out    = dvproto::error_frame("stage '" + id + "' is not loaded");
        failed = true;
        return nullptr;
    }
    if (it->second->role != role) {
        out    = dvproto::error_frame("stage '" + id + "' has role " + it->second->role + ", not " + role);
        failed = true;
        return nullptr;
    }
    // Consumed only by a lookup that found its stage: one "cancel" refuses
    // exactly one later call.
    if (cancelled.exchange(false)) {
        out    = dvproto::error_frame("stage '" + id + "': cancelled before the run started");
        failed = true;
        return nullptr;
    }
    return it->second;
}

bool Registry::Impl::hands_hop_on_device(const std::string & from, const std::string & to) const {
    const auto a = stages.find(from);
    const auto b = stages.find(to);
    if (a == stages.end() || b == stages.end()) {
        return false;
    }
    const Stage & s = *a->second;
    const Stage & t = *b->second;
    if (!s.denoiser || !t.denoiser || s.family != t.family) {
        return false;
    }
    // A stage that owns the final layer produces the velocity, not a hop.
    return s.denoiser->hands_hop_on_device() && !s.denoiser->owns("final_layer");
}

namespace {

using JsonHandler    = dvproto::Frame (Registry::Impl::*)(const std::string &);
using PayloadHandler = dvproto::Frame (Registry::Impl::*)(const std::string &, const uint8_t *, size_t,
                                                          const dvproto::Emit &);

struct Verb {
    const char *   name;
    JsonHandler    json_only;
    PayloadHandler with_payload;
};

const Verb kVerbs[13] = {
    { "load_stage", &Registry::Impl::load_stage, nullptr },
    { "unload_stage", &Registry::Impl::unload_stage, nullptr },
    { "stage_residency", &Registry::Impl::residency, nullptr },
    { "stage_schedule", &Registry::Impl::schedule, nullptr },
    { "encode_prompt", nullptr, static_cast<PayloadHandler>(&Registry::Impl::encode_prompt) },
    { "encode_stages", nullptr, &Registry::Impl::encode_stages },
    { "vae_encode", nullptr, &Registry::Impl::vae_encode },
    { "vae_decode", nullptr, &Registry::Impl::vae_decode },
    { "avae_encode", nullptr, &Registry::Impl::avae_encode },
    { "avae_decode", nullptr, &Registry::Impl::avae_decode },
    { "latent_upscale", nullptr, &Registry::Impl::latent_upscale },
    { "run_stage", nullptr, static_cast<PayloadHandler>(&Registry::Impl::run_stage) },
    { "run_stages", nullptr, &Registry::Impl::run_stages },
};

const Verb * find_verb(const std::string & type) {
    for (const Verb & v : kVerbs) {
        if (type == v.name) {
            return &v;
        }
    }
    return nullptr;
}

}  // namespace

bool is_stage_verb(const std::string & type) {
    return find_verb(type) != nullptr;
}

Registry::Registry() : impl_(std::make_unique<Impl>()) {}

Registry::~Registry() {
    dispose();
    impl_->attribution.reset();
}

void Registry::dispose() {
    impl_->hop_slot.release();
    // A running verb may still hold a stage; it goes when that call ends.
    impl_->stages.clear();
    g_live_free_low.store(0);
}

void Registry::cancel() {
    impl_->cancelled.exchange(true);
}

size_t Registry::size() const {
    return impl_->stages.size();
}

dvproto::Frame Registry::handle(const std::string & type, const std::string & json, const uint8_t * payload,
                                size_t size, const dvproto::Emit & emit) {
    const Verb * verb = find_verb(type);
    if (!verb) {
        return dvproto::error_frame("unknown stage verb: " + type);
    }
    Impl & impl = *impl_;
    return dvproto::guarded_reply(type, [&] {
        return verb->json_only ? (impl.*verb->json_only)(json) : (impl.*verb->with_payload)(json, payload, size, emit);
    });
}

}  // namespace zedudud
