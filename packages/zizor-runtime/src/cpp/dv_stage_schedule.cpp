// "stage_schedule": the sampling schedule a host needs to drive a staged
// family step by step (the sigmas of the whole run, each step's model
// timestep and the denoiser's three scalings) with the latent geometry of the
// requested size. No model runs and no device memory is touched.
//
// The family is the one whose stages the worker holds, or the one the
// request declares; the two must agree, since a schedule of another family
// would drive the held stages with the wrong timesteps. Families whose
// schedule is the checkpoint's own get the host's sigmas back, checked to
// fall from at most 1 to at least 0.

#include "dv_stage_impl.h"

#include "pipeline/request_rules.h"
#include "runtime/denoiser/denoiser.h"

#include <cmath>
#include <memory>

namespace zedudud {
namespace {

using dvproto::error_frame;

// A family whose scheduler field holds this value takes its sigmas from the request in schedule(),
// so the value is never cast to scheduler_t and passed to get_sigmas.
constexpr int32_t kNoScheduler = 17;  // one past the last scheduler: the host sends "sigmas"

// Returns null for a kind it does not build, which schedule() turns into an error frame. Kind 2 is
// absent because schedule() answers it through unipc_flow_schedule before it gets here. The shift
// is set on the concrete type, before the pointer is converted to the base class.
std::unique_ptr<Denoiser> flow_denoiser(int32_t kind) {
    switch (kind) {
        case 0: {
            auto d   = std::make_unique<FluxFlowDenoiser>();
            d->shift = 3.0f;
            return d;
        }
        case 1: {
            auto d   = std::make_unique<DiscreteFlowDenoiser>();
            d->shift = 3.0f;
            return d;
        }
        case 3: {
            auto d   = std::make_unique<Flux3FlowDenoiser>();
            d->shift = 6.93f;
            return d;
        }
        default:
            return nullptr;
    }
}

// The fragment starts with a comma and closes no brace, so it must follow at least one member and
// the caller ends the object. The product is widened to 64 bits before multiplying: a 1024x1024
// image at scale 8 is 128x128 cells, giving an imageSeqLen of 16384.
std::string geometry_json(int32_t latent_w, int32_t latent_h, int32_t latent_scale, int64_t latent_channels) {
    return ",\"latentW\":" + std::to_string(latent_w) + ",\"latentH\":" + std::to_string(latent_h) +
           ",\"latentChannels\":" + std::to_string(latent_channels) + ",\"vaeScaleFactor\":" +
           std::to_string(latent_scale) + ",\"imageSeqLen\":" + std::to_string((int64_t) latent_w * latent_h);
}

}  // namespace

// Computes the whole reply in closed form, without a denoiser. The step count must already be
// checked as positive, since a negative one would turn into a huge size in the size_t casts below.
// The reply holds steps + 1 sigmas but only steps timesteps and scalings.
dvproto::Frame unipc_flow_schedule(int32_t steps, int32_t latent_w, int32_t latent_h, int32_t latent_scale,
                                   int64_t latent_channels) {
    std::vector<float> sigmas;
    std::vector<float> timesteps;
    sigmas.reserve((size_t) steps + 1);
    timesteps.reserve((size_t) steps);
    // sigma / (1 - sigma) falls from 200 to 0.147 along a seventh-power curve.
    for (int32_t i = 0; i < steps; ++i) {
        // Position along the curve, from 0 to 1. A single step stays at 0, which avoids dividing
        // by zero, and the last step is pinned to exactly 1 so that rounding in the product cannot
        // miss the end. Five steps give 0, 0.25, 0.5, 0.75 and 1.
        const double x = steps == 1 ? 0.0 : i == steps - 1 ? 1.0 : (double) i * (1.0 / (double) (steps - 1));
        const double d = std::pow(x * -1.371257469307587 + 2.1316631165338418, 7);
        // Turns the ratio d = sigma / (1 - sigma) back into sigma: 200 becomes 200 / 201 = 0.995
        // and 0.147 becomes 0.147 / 1.147 = 0.128.
        const double s = d / (d + 1.0);
        sigmas.push_back((float) s);
        // The cast to int64_t drops the fraction instead of rounding, so the first timestep is 995
        // (from 995.02). It works on the double, not on the sigma already narrowed to float.
        timesteps.push_back((float) (int64_t) (s * 1000.0));
    }
    // The curve itself stops near 0.128, so the closing zero is added by hand. It is the target of
    // the last step and has no timestep of its own.
    sigmas.push_back(0.0f);
    // The scalings are constant on this path: skip 0, out 1, in 1. Sending them anyway gives the
    // host the same scaling fields as the denoiser path does.
    const std::vector<float> zeros((size_t) steps, 0.0f);
    const std::vector<float> ones((size_t) steps, 1.0f);
    dvproto::Frame           f;
    f.json = "{\"type\":\"schedule\",\"steps\":" + std::to_string(steps) + ",\"sampler\":\"unipc\",\"sigmas\":" +
             f32_array_json(sigmas, 9) + ",\"timesteps\":" + f32_array_json(timesteps, 0) +
             ",\"cSkip\":" + f32_array_json(zeros, 6) + ",\"cOut\":" + f32_array_json(ones, 6) +
             ",\"cIn\":" + f32_array_json(ones, 6) + geometry_json(latent_w, latent_h, latent_scale, latent_channels) +
             "}";
    return f;
}

// Settles the family first, then checks steps and size, and only then chooses between the
// closed-form curve, the host's sigmas and the denoiser's own. The later checks depend on that
// order, because the latent scale comes from the family.
dvproto::Frame Registry::Impl::schedule(const std::string & json) {
    const StagedFamily * held = nullptr;
    for (const auto & [id, stage] : stages) {
        // A stage without a family neither chooses the schedule nor conflicts with one.
        if (!stage->family) {
            continue;
        }
        if (!held) {
            // The first family found becomes the reference for the rest. Names are compared as
            // text, so two descriptors with the same name count as one family.
            held = stage->family;
        } else if (std::string(stage->family->name) != held->name) {
            return error_frame(std::string("stage_schedule: this host holds stages of two families ('") + held->name +
                               "' and '" + stage->family->name + "'), so there is no one schedule to answer with");
        }
    }
    const StagedFamily * family = nullptr;
    // A declared version is enough on a host holding no stage. When stages are held it is only a
    // cross-check, and a different name is refused.
    if (dvproto::json_has(json, "version")) {
        dvproto::Frame refusal;
        family = staged_family_or_error(json, "stage_schedule", refusal);
        if (!family) {
            return refusal;
        }
        if (held && std::string(held->name) != family->name) {
            return error_frame(std::string("stage_schedule: asked for a '") + family->name +
                               "' schedule on a host holding '" + held->name + "' stages");
        }
    } else if (held) {
        family = held;
    } else {
        return error_frame("stage_schedule: this host holds no stage, so it cannot say which family's schedule to "
                           "compute; load a stage first or declare a version (registered: " +
                           registered_staged_families() + ")");
    }

    // Read as 64 bits and checked before S narrows it. Narrowed first, 4294967297 would become 1
    // and look like a valid step count.
    const int64_t steps = dvproto::json_i64(json, "steps", 0);
    if (!dv::pipeline::sample_steps_hold(steps, 200)) {
        return error_frame("stage_schedule: steps out of range");
    }
    const int64_t width  = dvproto::json_i64(json, "width", 0);
    const int64_t height = dvproto::json_i64(json, "height", 0);
    if (!dv::pipeline::image_side_holds(width, 4096) || !dv::pipeline::image_side_holds(height, 4096)) {
        return error_frame("stage_schedule: width/height out of range");
    }
    const int32_t scale = family->latent_scale;
    // The scale test must come first: it short-circuits the two remainders, which would otherwise
    // divide by zero for a scale of 0. At scale 16 a width of 1000 leaves 8 and is refused, while
    // 1008 passes.
    if (scale < 1 || width % scale != 0 || height % scale != 0) {
        return error_frame("stage_schedule: width/height must be multiples of " + std::to_string(scale));
    }
    const int32_t S        = (int32_t) steps;
    const int32_t latent_w = (int32_t) (width / scale);
    const int32_t latent_h = (int32_t) (height / scale);
    if (family->schedule_kind == 2) {
        return unipc_flow_schedule(S, latent_w, latent_h, scale, family->latent_channels);
    }
    const std::unique_ptr<Denoiser> denoiser = flow_denoiser(family->schedule_kind);
    if (!denoiser) {
        return error_frame(std::string("stage_schedule: the '") + family->name + "' family has schedule kind " +
                           std::to_string(family->schedule_kind) + ", which names no denoiser");
    }
    const int image_seq_len = latent_w * latent_h;

    std::vector<float> sigmas;
    // Two cases use the host's sigmas: a family without a scheduler must send them, and
    // "qwen-image-2.1" may. For other families that reach this point, a "sigmas" key in the
    // request is ignored.
    const bool         from_request = family->scheduler == kNoScheduler ||
                              (std::string(family->name) == "qwen-image-2.1" && dvproto::json_has(json, "sigmas"));
    if (from_request) {
        const std::vector<double> sent = dvproto::json_f64_array(json, "sigmas");
        // One more sigma than steps, because each step runs from one entry to the next: 4 steps
        // need 5 values.
        if (sent.size() != (size_t) S + 1) {
            return error_frame(std::string("stage_schedule: a '") + family->name +
                               "' schedule is the checkpoint's own sigmas; send all " + std::to_string(S + 1) +
                               " of them (got " + std::to_string(sent.size()) + ")");
        }
        for (size_t i = 0; i < sent.size(); ++i) {
            // NaN needs the explicit finite test, since its comparisons here are all false and it
            // would slip through. Only a rise is refused, so 1, 0.5, 0.5, 0 passes, while 0.5, 0.6
            // fails at element 1.
            const double v = sent[i];
            // -0.0 < 0 is false: a negative zero is the end of the schedule.
            if (!std::isfinite(v) || v < 0.0 || v > 1.0 || (i > 0 && v > sent[i - 1])) {
                return error_frame("stage_schedule: sigmas must fall from at most 1 to at least 0; element " +
                                   std::to_string(i) + " is " + f2s(v, 6));
            }
            sigmas.push_back((float) v);
        }
    } else {
        sigmas = denoiser->get_sigmas((uint32_t) S, image_seq_len, (scheduler_t) family->scheduler, family->version,
                                      nullptr);
        // The loop below indexes the first S entries and the reply promises S + 1, so a denoiser
        // that returns another count is refused before either happens.
        if (sigmas.size() != (size_t) S + 1) {
            return error_frame("stage_schedule: denoiser returned " + std::to_string(sigmas.size()) + " sigmas for " +
                               std::to_string(S) + " steps");
        }
    }

    std::vector<float> timesteps, c_skip, c_out, c_in;
    // Stops before the final sigma, which ends the last step and is never fed to the model.
    for (int32_t i = 0; i < S; ++i) {
        timesteps.push_back(denoiser->sigma_to_t(sigmas[(size_t) i]));
        const std::vector<float> c = denoiser->get_scalings(sigmas[(size_t) i]);
        // The scalings come in the order skip, out, in. An entry the denoiser leaves out is
        // reported as 0 instead of being read past the end of the vector.
        c_skip.push_back(c.size() > 0 ? c[0] : 0.0f);
        c_out.push_back(c.size() > 1 ? c[1] : 0.0f);
        c_in.push_back(c.size() > 2 ? c[2] : 0.0f);
    }
    dvproto::Frame f;
    f.json = "{\"type\":\"schedule\",\"steps\":" + std::to_string(S) + ",\"sigmas\":" + f32_array_json(sigmas, 6) +
             ",\"timesteps\":" + f32_array_json(timesteps, 6) + ",\"cSkip\":" + f32_array_json(c_skip, 6) +
             ",\"cOut\":" + f32_array_json(c_out, 6) + ",\"cIn\":" + f32_array_json(c_in, 6) +
             geometry_json(latent_w, latent_h, scale, family->latent_channels) + "}";
    return f;
}

}  // namespace zedudud
