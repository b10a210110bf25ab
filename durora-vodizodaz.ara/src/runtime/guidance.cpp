// The three guiders and the readers of their options.
//
// Every guider result is defined as a sequence of element-wise host-tensor
// operations in single precision (a difference scaled in place, then added,
// and so on). The guiders run that sequence as one fused loop per pass over
// the latent, each element going through exactly the same single-precision
// operations in the same order, so the result equals the operator sequence
// bit for bit while the latent is read once instead of once per operator.
// Passes of another shape than the positive one are first broadcast to the
// common shape, which is what the operators would have done.
//
// The adaptive guider's reductions (Σδ², Σc², Σc·δ) run in double
// precision over fixed blocks summed in order (runtime/block_reduce.h): the
// same value on any thread count.

#include "runtime/guidance.h"

#include "core/log.h"
#include "core/parallel.h"
#include "core/tensor_ops.h"
#include "core/util.h"
#include "runtime/block_reduce.h"

#include <math.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace dv::guidance {

namespace {

constexpr int64_t kGrain = 65536;

using TensorPtr = const Tensor<float> *;

// The passes that take part, all of one shape: those already of the common
// shape are used in place, the others are broadcast into `storage`.
struct Passes {
    TensorPtr c = nullptr;
    TensorPtr u = nullptr;
    TensorPtr i = nullptr;
    Tensor<float> storage[3];
};

Passes align_passes(TensorPtr c, TensorPtr u, TensorPtr i) {
    Passes p;
    p.c = c;
    p.u = u;
    p.i = i;
    std::vector<int64_t> shape = c->shape();
    for (TensorPtr t : { u, i }) {
        if (t != nullptr && t->shape() != shape) {
            shape = tensor_broadcast_shape(shape, t->shape());
        }
    }
    TensorPtr * slots[3] = { &p.c, &p.u, &p.i };
    for (int k = 0; k < 3; ++k) {
        TensorPtr t = *slots[k];
        if (t != nullptr && t->shape() != shape) {
            p.storage[k] = Tensor<float>(shape) + *t;
            *slots[k]    = &p.storage[k];
        }
    }
    return p;
}

template <typename Fn>
void for_each_element(int64_t n, Fn && fn) {
    parallel_for(0, n, kGrain, [&fn](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            fn(k);
        }
    });
}

// An empty pass counts as absent (the engine passes null for those).
TensorPtr present(TensorPtr t) { return t != nullptr && !t->empty() ? t : nullptr; }

bool differs_from(float value, float reference) {
    return !(value == reference);  // NaN differs from everything
}

// The three forms of the guidance difference δ, element by element.
struct DeltaBoth {  // c + (u·(gi − g) + i·(1 − gi)) / (g − 1)
    const float * c;
    const float * u;
    const float * i;
    float a, b, gm;
    float operator()(int64_t k) const {
        const float s = u[k] * a + i[k] * b;
        return c[k] + s / gm;
    }
};
struct DeltaUMinusI {
    const float * u;
    const float * i;
    float operator()(int64_t k) const { return u[k] - i[k]; }
};
struct DeltaCMinus {  // c − u, or c − i
    const float * c;
    const float * base;
    float operator()(int64_t k) const { return c[k] - base[k]; }
};

// The adaptive guider's two passes over the latent. δ is never stored: it
// is recomputed from the passes wherever it is needed (with momentum it
// lives in the running tensor), which saves writing and re-reading a
// latent. The projection Σ c·(δ·f) of δ after the norm limit is taken as
// f·Σ c·δ, summed in the first pass: the same sum up to the rounding of
// each product δ·f, and a whole pass fewer.
//   run:    momentum update, Σδ², Σc², Σc·δ
//   finish: out = base + (δ·f + t)·factor
struct ApgPass {
    int64_t       n = 0;
    const float * c = nullptr;
    const float * u = nullptr;
    const float * i = nullptr;
    float *       r = nullptr;  // running momentum, or null
    float         mom = 0.0f, a_ui = 0.0f, b_ui = 0.0f, gm = 0.0f;
    bool          want_norm = false, want_eta = false, reweight = false;
    double        sum_dd = 0.0, sum_cc = 0.0, sum_cd = 0.0;
    float         f = 1.0f, em = 0.0f, factor = 0.0f;
    const float * base = nullptr;
    float *       out  = nullptr;

    template <typename Delta>
    void run(const Delta & delta, bool momentum_only) {
        double sums[3];
        float * rr = r;
        const float m = mom;
        const bool norm = want_norm && !momentum_only;
        const bool eta  = want_eta && !momentum_only;
        const float * cc = c;
        dv::reduce::block_reduce<3>(n, sums, [&](int64_t lo, int64_t hi, double * acc) {
            if (rr != nullptr) {
                for (int64_t k = lo; k < hi; ++k) {
                    rr[k] = delta(k) + rr[k] * m;
                }
                if (norm) {
                    acc[0] += dv::reduce::sum8(lo, hi, [rr](int64_t k) { return (double) rr[k] * (double) rr[k]; });
                }
                if (eta) {
                    acc[2] += dv::reduce::sum8(lo, hi, [rr, cc](int64_t k) { return (double) cc[k] * (double) rr[k]; });
                }
            } else {
                if (norm) {
                    acc[0] += dv::reduce::sum8(lo, hi, [&delta](int64_t k) {
                        const float d = delta(k);
                        return (double) d * (double) d;
                    });
                }
                if (eta) {
                    acc[2] += dv::reduce::sum8(lo, hi, [&delta, cc](int64_t k) { return (double) cc[k] * (double) delta(k); });
                }
            }
            if (eta) {
                acc[1] += dv::reduce::sum8(lo, hi, [cc](int64_t k) { return (double) cc[k] * (double) cc[k]; });
            }
        });
        sum_dd = sums[0];
        sum_cc = sums[1];
        sum_cd = sums[2];
    }

    template <typename Delta>
    void finish(const Delta & delta) {
        if (r != nullptr) {
            finish_with([rr = (const float *) r](int64_t k) { return rr[k]; });
        } else {
            finish_with(delta);
        }
    }

    template <typename Delta>
    void finish_with(const Delta & delta) {
        const float * cc = c;
        const float   ff = f;
        float proj       = 0.0f;  // (Σ c·δ) / (Σ c²), both rounded to float
        if (reweight) {
            proj = (float) ((double) ff * sum_cd) / (float) sum_cc;
        }
        const float * b = base;
        float * o       = out;
        const float e   = em;
        const float fac = factor;
        if (reweight) {
            for_each_element(n, [=, &delta](int64_t k) {
                const float t  = (cc[k] * proj) * e;
                const float dk = delta(k) * ff + t;
                o[k]           = b[k] + dk * fac;
            });
        } else {
            for_each_element(n, [=, &delta](int64_t k) { o[k] = b[k] + (delta(k) * ff) * fac; });
        }
    }
};

} // namespace

ClassifierFreeGuidance::ClassifierFreeGuidance(float txt_cfg_, float img_cfg_) : txt_cfg(txt_cfg_), img_cfg(img_cfg_) {}

GuiderOutput ClassifierFreeGuidance::forward(const GuidanceInput & input, GuiderOutput /*previous*/,
                                             std::optional<float> scale) const {
    GuiderOutput out;
    if (input.cond == nullptr || input.cond->empty()) {
        return out;
    }
    const TensorPtr uncond     = present(input.uncond);
    const TensorPtr img_uncond = present(input.img_uncond);
    if (uncond == nullptr && img_uncond == nullptr) {
        out.guided = *input.cond;
        return out;
    }
    const float g  = scale.has_value() ? *scale : txt_cfg;
    const float gi = img_cfg;
    const Passes p = align_passes(input.cond, uncond, img_uncond);
    out.guided     = Tensor<float>(p.c->shape());
    float * o       = out.guided.data();
    const float * c = p.c->data();
    const int64_t n = out.guided.numel();
    if (p.u != nullptr && p.i != nullptr) {
        const float * u = p.u->data();
        const float * i = p.i->data();
        for_each_element(n, [=](int64_t k) {
            const float t1 = (u[k] - i[k]) * gi;
            const float r  = i[k] + t1;
            const float t2 = (c[k] - u[k]) * g;
            o[k]           = r + t2;
        });
    } else {
        const float * base = p.u != nullptr ? p.u->data() : p.i->data();
        for_each_element(n, [=](int64_t k) {
            const float t = (c[k] - base[k]) * g;
            o[k]          = base[k] + t;
        });
    }
    return out;
}

AdaptiveProjectedGuidance::AdaptiveProjectedGuidance(float txt_cfg_, float img_cfg_,
                                                     AdaptiveProjectedGuidanceParams params_)
    : txt_cfg(txt_cfg_), img_cfg(img_cfg_), params(params_) {}

GuiderOutput AdaptiveProjectedGuidance::forward(const GuidanceInput & input, GuiderOutput /*previous*/,
                                                std::optional<float> scale) const {
    GuiderOutput out;
    if (input.cond == nullptr || input.cond->empty()) {
        return out;
    }
    const TensorPtr uncond     = present(input.uncond);
    const TensorPtr img_uncond = present(input.img_uncond);
    if (uncond == nullptr && img_uncond == nullptr) {
        out.guided = *input.cond;
        return out;
    }
    const float g        = scale.has_value() ? *scale : txt_cfg;
    const float gi       = img_cfg;
    const bool  has_u    = uncond != nullptr;
    const bool  has_i    = img_uncond != nullptr;
    const bool  g_is_one = g == 1.0f;
    const Passes p = align_passes(input.cond, uncond, img_uncond);
    const int64_t n = p.c->numel();
    const float * c = p.c->data();
    const float * u = has_u ? p.u->data() : nullptr;
    const float * i = has_i ? p.i->data() : nullptr;

    const bool use_momentum = differs_from(params.momentum, 0.0f);
    if (use_momentum && running_momentum.shape() != p.c->shape()) {
        running_momentum = Tensor<float>(p.c->shape());
    }
    ApgPass pass;
    pass.n         = n;
    pass.c         = c;
    pass.u         = u;
    pass.i         = i;
    pass.r         = use_momentum ? running_momentum.data() : nullptr;
    pass.mom       = params.momentum;
    pass.a_ui      = gi - g;
    pass.b_ui      = 1.0f - gi;
    pass.gm        = g - 1.0f;
    pass.want_norm = params.norm_threshold > 0.0f;
    pass.want_eta  = differs_from(params.eta, 1.0f);
    const bool only_u_at_one = has_u && !has_i && g_is_one;
    if (has_u && has_i) {
        if (g_is_one) {
            pass.run(DeltaUMinusI{ u, i }, only_u_at_one);
        } else {
            pass.run(DeltaBoth{ c, u, i, pass.a_ui, pass.b_ui, pass.gm }, only_u_at_one);
        }
    } else {
        pass.run(DeltaCMinus{ c, has_u ? u : i }, only_u_at_one);
    }
    // With only the unconditioned pass at g = 1 the result is the positive
    // pass whatever δ is; the momentum has still advanced.
    if (only_u_at_one) {
        out.guided = *input.cond;
        return out;
    }

    // Norm limit: ν = √s·256/√n, so a latent of 65,536 elements is measured
    // by its plain norm.
    float f = 1.0f;
    if (pass.want_norm) {
        const float s  = (float) pass.sum_dd;
        const float nu = sqrtf(s) * 256.0f / sqrtf((float) n);
        if (nu > 0.0f) {
            const float x = params.norm_threshold / nu;
            if (params.norm_threshold_smoothing <= 0.0f) {
                f = std::min(x, 1.0f);
            } else {
                const float sig = params.norm_threshold_smoothing;
                f               = x / powf(powf(x, 1.0f / sig) + 1.0f, sig);
            }
        }
    }
    pass.f = f;
    // The component of δ along c becomes eta times itself.
    if (pass.want_eta && (float) pass.sum_cc != 0.0f) {
        pass.reweight = true;
    }
    pass.em     = params.eta - 1.0f;
    pass.base   = has_u ? c : i;
    pass.factor = has_u ? (g_is_one ? gi - 1.0f : g - 1.0f) : g;
    out.guided  = Tensor<float>(p.c->shape());
    pass.out    = out.guided.data();
    if (has_u && has_i) {
        if (g_is_one) {
            pass.finish(DeltaUMinusI{ u, i });
        } else {
            pass.finish(DeltaBoth{ c, u, i, pass.a_ui, pass.b_ui, pass.gm });
        }
    } else {
        pass.finish(DeltaCMinus{ c, has_u ? u : i });
    }
    return out;
}

SkipLayerGuidance::SkipLayerGuidance(std::vector<int32_t> layers, float scale_, float layer_start_, float layer_end_)
    : scale(scale_), layer_start(layer_start_), layer_end(layer_end_), layers_(std::move(layers)) {}

bool SkipLayerGuidance::is_enabled_for_step(const GuidanceInput & input) const {
    if (layers_.empty() || input.sigma_count == 0) {
        return false;
    }
    const float N  = (float) input.sigma_count;
    const float lo = layer_start * N;
    const float hi = N * layer_end;
    // Truncation toward zero to 32 bits; a product out of that range (or
    // NaN) leaves that side of the window closed.
    auto trunc32 = [](float v, bool & ok) -> int32_t {
        ok = v > -2147483648.0f && v < 2147483648.0f;
        return ok ? (int32_t) v : 0;
    };
    bool lo_ok = false;
    bool hi_ok = false;
    const int32_t a = trunc32(lo, lo_ok);
    const int32_t b = trunc32(hi, hi_ok);
    return lo_ok && hi_ok && input.step > a && input.step < b;
}

GuiderOutput SkipLayerGuidance::forward(const GuidanceInput & input, GuiderOutput previous,
                                        std::optional<float> /*scale*/) const {
    if (scale == 0.0f || !is_enabled_for_step(input) || !input.skip_layer_eval) {
        return previous;
    }
    if (previous.guided.empty() || input.cond == nullptr || input.cond->empty()) {
        return GuiderOutput();
    }
    previous.skip_layer = input.skip_layer_eval();
    if (previous.skip_layer.empty()) {
        return GuiderOutput();
    }
    // guided + scale·(c − skip), through the operators: the three may
    // differ in shape only as broadcasting allows.
    Tensor<float> t = *input.cond - previous.skip_layer;
    t *= scale;
    previous.guided = std::move(previous.guided) + t;
    return previous;
}

bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams & params) {
    return differs_from(params.eta, 1.0f) || differs_from(params.momentum, 0.0f) || params.norm_threshold > 0.0f;
}

namespace {

const char * const kExtraArgLabel = "extra sample arg";

} // namespace

AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char * extra_args) {
    AdaptiveProjectedGuidanceParams p;
    struct Key {
        const char * name;
        float AdaptiveProjectedGuidanceParams::*field;
    };
    static const Key keys[] = {
        { "apg_eta", &AdaptiveProjectedGuidanceParams::eta },
        { "apg_momentum", &AdaptiveProjectedGuidanceParams::momentum },
        { "apg_norm_threshold", &AdaptiveProjectedGuidanceParams::norm_threshold },
        { "apg_norm_threshold_smoothing", &AdaptiveProjectedGuidanceParams::norm_threshold_smoothing },
    };
    for (const auto & [key, value] : parse_key_value_args(extra_args, kExtraArgLabel)) {
        for (const Key & k : keys) {
            if (key != k.name) {
                continue;
            }
            float v = 0.0f;
            if (parse_strict_float(value, v)) {
                p.*k.field = v;
            } else {
                LOG_WARN("ignoring invalid APG extra sample arg '%s=%s'", key.c_str(), value.c_str());
            }
        }
    }
    return p;
}

bool parse_skip_layer_guidance_uncond_arg(const char * extra_args) {
    bool uncond = false;
    for (const auto & [key, value] : parse_key_value_args(extra_args, kExtraArgLabel)) {
        if (key != "slg_uncond") {
            continue;
        }
        if (!parse_strict_bool(value, uncond)) {
            LOG_WARN("ignoring invalid SLG extra sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    return uncond;
}

std::vector<float> parse_guidance_schedule(const char * extra_args) {
    std::string spec;
    bool found = false;
    for (const auto & [key, value] : parse_key_value_args(extra_args, kExtraArgLabel)) {
        if (key == "guidance_schedule") {
            spec  = value;
            found = true;
        }
    }
    if (!found || spec.empty()) {
        return {};
    }
    return parse_guidance_schedule_from_spec(spec);
}

namespace {

// The standard conversions' rules: leading white space skipped, and the
// whole rest must be the number.
bool convert_float(const std::string & text, float & out) {
    try {
        size_t used = 0;
        const float v = std::stof(text, &used);
        if (used != text.size()) {
            return false;
        }
        out = v;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool convert_int(const std::string & text, long long & out) {
    try {
        size_t used = 0;
        const long long v = std::stoll(text, &used, 10);
        if (used != text.size()) {
            return false;
        }
        out = v;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

std::vector<float> parse_guidance_schedule_from_spec(const std::string & spec) {
    struct Segment {
        float value;
        long long count;
    };
    std::vector<Segment> segments;
    size_t total = 0;
    size_t pos   = 0;
    while (pos < spec.size()) {
        const size_t plus = spec.find('+', pos);
        const std::string segment = spec.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        pos = plus == std::string::npos ? spec.size() : plus + 1;
        const size_t x = segment.find('x');
        if (x == std::string::npos) {
            LOG_ERROR("Invalid guidance schedule segment: '%s' (expected <guidance>x<count>)", segment.c_str());
            return {};
        }
        const std::string value_text = segment.substr(0, x);
        const std::string count_text = segment.substr(x + 1);
        Segment s{};
        if (!convert_float(value_text, s.value)) {
            LOG_ERROR("Invalid guidance value in guidance schedule: '%s'", value_text.c_str());
            return {};
        }
        // Counts beyond 32 bits are out of range for the count as they are
        // for the standard integer conversion.
        if (!convert_int(count_text, s.count) || s.count > std::numeric_limits<int32_t>::max() ||
            s.count < std::numeric_limits<int32_t>::min()) {
            LOG_ERROR("Invalid count in guidance schedule: '%s'", count_text.c_str());
            return {};
        }
        if (s.count <= 0) {
            LOG_ERROR("Guidance schedule count must be positive");
            return {};
        }
        total += (size_t) s.count;
        if (total > kMaxGuidanceScheduleEntries) {
            LOG_ERROR("Guidance schedule too long: more than %zu entries", kMaxGuidanceScheduleEntries);
            return {};
        }
        segments.push_back(s);
    }
    std::vector<float> schedule;
    schedule.reserve(total);
    for (const Segment & s : segments) {
        schedule.insert(schedule.end(), (size_t) s.count, s.value);
    }
    return schedule;
}

} // namespace dv::guidance
