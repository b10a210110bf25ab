// Guidance: turning the model passes of one denoising step into one guided
// prediction, and reading the guidance options of the extra sample
// arguments.
//
// The engine evaluates the model once per condition (positive, and when
// needed unconditioned and image-unconditioned) and hands the outputs to a
// guider: ClassifierFreeGuidance, or AdaptiveProjectedGuidance when its
// options ask for it, followed by SkipLayerGuidance on the steps of its
// window. Guiders work on host tensors only and never fail by throwing: a
// missing positive output, an empty incoming result or an empty skip-layer
// prediction gives an empty GuiderOutput, which the engine reads as a
// failed step.
#pragma once

#include "core/tensor.h"

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dv::guidance {

// The result of a guider and of the sampler's per-step denoise callback.
// Moved, never copied. An empty `guided` tensor means the step has no
// result (cancelled or failed): every sampler stops on it.
struct GuiderOutput {
    Tensor<float> guided;               // the guided denoised latent
    Tensor<float> cond_denoised;        // the positive pass's prediction; not filled today
    Tensor<float> uncond_denoised;      // filled by the engine for the CFG++ samplers
    Tensor<float> img_uncond_denoised;  // the image-unconditioned prediction; not filled today
    Tensor<float> skip_layer;           // set by SkipLayerGuidance when it runs

    GuiderOutput() = default;
    GuiderOutput(GuiderOutput &&) noexcept = default;
    GuiderOutput & operator=(GuiderOutput &&) noexcept = default;
    GuiderOutput(const GuiderOutput &) = delete;
    GuiderOutput & operator=(const GuiderOutput &) = delete;
};

// The passes of one model evaluation step; the guiders only read it.
struct GuidanceInput {
    int32_t step = 0;          // 1-based step number the sampler passed
    uint64_t sigma_count = 0;  // entries of the run's sigma schedule (steps + 1)
    const Tensor<float> * cond = nullptr;        // never null when guidance runs
    const Tensor<float> * uncond = nullptr;      // null: the pass did not run or gave nothing
    const Tensor<float> * img_uncond = nullptr;  // null likewise
    // The positive pass with the skip-layer list removed; installed only on
    // steps where skip-layer guidance applies.
    std::function<Tensor<float>()> skip_layer_eval;
};

class BaseGuidance {
  public:
    virtual ~BaseGuidance() = default;
    // `scale`, when present, replaces the text scale for this call (the
    // classifier-free and adaptive guiders); the skip-layer guider ignores
    // it and works on `previous`, the first guider's result.
    virtual GuiderOutput forward(const GuidanceInput & input, GuiderOutput previous,
                                 std::optional<float> scale = std::nullopt) const = 0;
};

class ClassifierFreeGuidance : public BaseGuidance {
  public:
    ClassifierFreeGuidance(float txt_cfg, float img_cfg);
    GuiderOutput forward(const GuidanceInput & input, GuiderOutput previous,
                         std::optional<float> scale = std::nullopt) const override;

    float txt_cfg;
    float img_cfg;
};

struct AdaptiveProjectedGuidanceParams {
    float eta = 1.0f;                       // "apg_eta"
    float momentum = 0.0f;                  // "apg_momentum"
    float norm_threshold = 0.0f;            // "apg_norm_threshold"
    float norm_threshold_smoothing = 0.0f;  // "apg_norm_threshold_smoothing"
};

class AdaptiveProjectedGuidance : public BaseGuidance {
  public:
    AdaptiveProjectedGuidance(float txt_cfg, float img_cfg, AdaptiveProjectedGuidanceParams params);
    // Not safe to call from two threads at once: it updates the running
    // momentum.
    GuiderOutput forward(const GuidanceInput & input, GuiderOutput previous,
                         std::optional<float> scale = std::nullopt) const override;

    float txt_cfg;
    float img_cfg;
    AdaptiveProjectedGuidanceParams params;
    // Empty at construction; re-zeroed whenever its shape differs from the
    // current guidance difference.
    mutable Tensor<float> running_momentum;
};

class SkipLayerGuidance : public BaseGuidance {
  public:
    // layer_start and layer_end are fractions of the sigma schedule.
    SkipLayerGuidance(std::vector<int32_t> layers, float scale, float layer_start, float layer_end);
    GuiderOutput forward(const GuidanceInput & input, GuiderOutput previous,
                         std::optional<float> scale = std::nullopt) const override;

    // trunc(layer_start·N) < step < trunc(N·layer_end), N the schedule
    // length; never with no layers or an empty schedule.
    bool is_enabled_for_step(const GuidanceInput & input) const;
    const std::vector<int32_t> & layers() const { return layers_; }

    float scale;
    float layer_start;
    float layer_end;

  private:
    std::vector<int32_t> layers_;
};

// eta ≠ 1 or momentum ≠ 0 (NaN counts as different), or norm_threshold > 0.
bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams & params);

// Readers of the extra sample arguments text (may be null). Each splits the
// text on its own, so each reports a malformed item once; unknown keys are
// ignored, keys compare case-sensitively and a later repeat wins. Invalid
// values are warned about and leave the default or earlier value.
AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char * extra_args);
bool parse_skip_layer_guidance_uncond_arg(const char * extra_args);  // "slg_uncond", default false

// Longest schedule accepted: a longer one is refused before anything is
// allocated.
constexpr size_t kMaxGuidanceScheduleEntries = 10000;

// The "guidance_schedule" value expanded; empty when absent, empty or
// invalid (an error is logged).
std::vector<float> parse_guidance_schedule(const char * extra_args);
// "<guidance>x<count>" segments joined by "+", e.g. "7x10+4.5x20"; any bad
// segment empties the whole result with an error naming it.
std::vector<float> parse_guidance_schedule_from_spec(const std::string & spec);

} // namespace dv::guidance
