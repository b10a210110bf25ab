// The stage registry's verb table and the family names it serves.

#include "dv_stage.h"

#include <atomic>

namespace zedudud {

const StagedFamily kStagedFamilies[8] = {
    { "flux2-klein" }, { "qwen-image-2.1" }, { "varozi3-nano" }, { "ltx-2.5" },
    { "minimax-h3" },  { "flux3-klein" },    { "fibo2-edit" },   { "idol" },
};

std::string served_families_json() {
    // Hosts match the hello's list byte for byte, in this order.
    static const char * const kServed[8] = { "varozi3-nano", "fibo2-edit", "flux2-klein", "flux3-klein",
                                             "idol",         "ltx-2.5",    "minimax-h3",  "qwen-image-2.1" };
    std::string               out        = "[";
    for (const char * name : kServed) {
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        out += dvproto::escape_json(name);
        out += '"';
    }
    return out + "]";
}

struct Stage {};

struct Registry::Impl {
    std::map<std::string, std::shared_ptr<Stage>> stages;
    std::atomic<bool>                             cancelled{ false };

    dvproto::Frame unavailable(const std::string & verb) const {
        return dvproto::error_frame(verb + ": staged families are not available in this build");
    }

    dvproto::Frame load_stage(const std::string &) { return unavailable("load_stage"); }
    dvproto::Frame unload_stage(const std::string &) { return unavailable("unload_stage"); }
    dvproto::Frame residency(const std::string &) { return unavailable("stage_residency"); }
    dvproto::Frame schedule(const std::string &) { return unavailable("stage_schedule"); }
    dvproto::Frame encode_prompt(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("encode_prompt");
    }
    dvproto::Frame encode_stages(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("encode_stages");
    }
    dvproto::Frame vae_encode(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("vae_encode");
    }
    dvproto::Frame vae_decode(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("vae_decode");
    }
    dvproto::Frame avae_encode(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("avae_encode");
    }
    dvproto::Frame avae_decode(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("avae_decode");
    }
    dvproto::Frame latent_upscale(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("latent_upscale");
    }
    dvproto::Frame run_stage(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("run_stage");
    }
    dvproto::Frame run_stages(const std::string &, const uint8_t *, size_t, const dvproto::Emit &) {
        return unavailable("run_stages");
    }
};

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
    { "encode_prompt", nullptr, &Registry::Impl::encode_prompt },
    { "encode_stages", nullptr, &Registry::Impl::encode_stages },
    { "vae_encode", nullptr, &Registry::Impl::vae_encode },
    { "vae_decode", nullptr, &Registry::Impl::vae_decode },
    { "avae_encode", nullptr, &Registry::Impl::avae_encode },
    { "avae_decode", nullptr, &Registry::Impl::avae_decode },
    { "latent_upscale", nullptr, &Registry::Impl::latent_upscale },
    { "run_stage", nullptr, &Registry::Impl::run_stage },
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
}

void Registry::dispose() {
    impl_->stages.clear();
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
