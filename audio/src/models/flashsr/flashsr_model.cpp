// FlashSR's 16 kHz road: the whole signal through one engine when it is at
// most 8 s, else 4 s segments every 3 s, each output weighted by linear
// ramps over the 1 s overlaps (two neighbours' ramps add up to one) and
// divided by the weight sum; then peak normalisation. The engine is the
// graph kept for the last length or, on a CPU backend by default, the CPU
// path.
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "models/flashsr/flashsr_dsp.h"

namespace engine::audio {

namespace {

constexpr size_t kWholeLimit = 128000;
constexpr size_t kSegment = 64000;
constexpr size_t kSegmentHop = 48000;
constexpr size_t kSegmentOut = 3 * kSegment;
constexpr size_t kOverlapOut = kSegmentOut - 3 * kSegmentHop;  // 48,000 output samples of a ramp
constexpr float kPeak = 0.999f;
constexpr float kMaxGain = 100.0f;

}  // namespace

FlashSrModel::FlashSrModel() = default;

FlashSrModel::FlashSrModel(std::shared_ptr<FlashSrWeights> weights) : weights_(std::move(weights)) {
    if (!weights_) throw std::runtime_error("FlashSR weights are missing");
}

FlashSrModel::FlashSrModel(FlashSrModel && other) noexcept = default;
FlashSrModel & FlashSrModel::operator=(FlashSrModel && other) noexcept {
    if (this != &other) {
        dsp_.reset();
        graph_.reset();
        weights_.reset();
        weights_ = std::move(other.weights_);
        graph_ = std::move(other.graph_);
        dsp_ = std::move(other.dsp_);
    }
    return *this;
}

// The graph goes before the weights: tearing it down uses their backend.
FlashSrModel::~FlashSrModel() {
    dsp_.reset();
    graph_.reset();
    weights_.reset();
}

bool flashsr_dsp_enabled(const FlashSrWeights & weights) {
    if (weights.backend_type != engine::core::BackendType::cpu) return false;
    const char * v = std::getenv("PEMRIK_FLASHSR_DSP");
    return v == nullptr || v[0] != '0';
}

FlashSrSegmentPlan flashsr_segment_plan(size_t n) {
    FlashSrSegmentPlan plan;
    plan.padded_length = kSegment;
    while (plan.padded_length < n) plan.padded_length += kSegmentHop;
    for (size_t s = 0; s + kSegment <= plan.padded_length; s += kSegmentHop) plan.starts.push_back(s);
    return plan;
}

std::vector<float> normalize_output(const std::vector<float> & v) {
    float peak = 0.0f;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v[i])) {
            throw std::runtime_error("FlashSR output holds a non-finite sample at " + std::to_string(i));
        }
        peak = std::max(peak, std::fabs(v[i]));
    }
    if (v.empty() || peak == 0.0f) throw std::runtime_error("FlashSR output normalization has zero peak");
    const float gain = std::min(kPeak / peak, kMaxGain);
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * gain;
    return out;
}

// Builds the engine a call needs; a new graph replaces the old one only
// once it is complete.
std::vector<float> FlashSrModel::run_engine(bool use_dsp, const std::vector<float> & samples) const {
    if (use_dsp) {
        if (!dsp_) dsp_ = std::make_unique<FlashSrDsp>(FlashSrDsp::make_weights(*weights_));
        return dsp_->run(samples);
    }
    if (!graph_ || graph_->input_length() != int64_t(samples.size())) {
        auto fresh = std::make_unique<FlashSrGraph>(*weights_, int64_t(samples.size()));
        graph_ = std::move(fresh);
    }
    return graph_->run(samples);
}

std::vector<float> flashsr_run_signal(const std::vector<float> & samples, const FlashSrEngine & engine) {
    const size_t n = samples.size();
    if (n <= kWholeLimit) return engine(samples);

    const FlashSrSegmentPlan plan = flashsr_segment_plan(n);
    std::vector<float> padded(samples);
    padded.resize(plan.padded_length, 0.0f);
    const size_t last = plan.padded_length - kSegment;
    std::vector<float> acc(3 * plan.padded_length, 0.0f), weight(3 * plan.padded_length, 0.0f);
    std::vector<float> segment(kSegment);
    for (const size_t s : plan.starts) {
        std::copy(padded.begin() + long(s), padded.begin() + long(s + kSegment), segment.begin());
        const std::vector<float> y = engine(segment);
        if (y.size() != kSegmentOut) throw std::runtime_error("FlashSR segmented output length mismatch");
        for (size_t i = 0; i < kSegmentOut; ++i) {
            float w = 1.0f;
            if (s > 0 && i < kOverlapOut) w = float(i + 1) / 48001.0f;
            if (s < last && i >= kSegmentOut - kOverlapOut) w = float(kSegmentOut - i) / 48001.0f;
            acc[3 * s + i] += y[i] * w;
            weight[3 * s + i] += w;
        }
    }
    acc.resize(3 * n);
    weight.resize(3 * n);
    for (size_t i = 0; i < acc.size(); ++i) {
        if (!(weight[i] > 0.0f)) throw std::runtime_error("FlashSR segmented synthesis produced an uncovered sample");
        acc[i] /= weight[i];
    }
    return acc;
}

MonoAudioResult FlashSrModel::super_resolve_mono_16k(const std::vector<float> & samples) const {
    if (!weights_) throw std::runtime_error("FlashSR model is not loaded");
    if (samples.empty()) throw std::runtime_error("FlashSR input waveform is empty");
    const bool use_dsp = flashsr_dsp_enabled(*weights_);
    std::lock_guard<std::mutex> lock(weights_->compute_mutex);
    const FlashSrEngine engine = [&](const std::vector<float> & x) { return run_engine(use_dsp, x); };
    return {48000, normalize_output(flashsr_run_signal(samples, engine))};
}

}  // namespace engine::audio
