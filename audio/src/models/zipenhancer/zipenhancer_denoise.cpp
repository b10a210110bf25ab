// ZipEnhancer's 16 kHz road. One pass normalises the signal to unit RMS,
// takes a 400-point STFT (hop 100), compresses the magnitude with the power
// 0.3 beside the phase, runs the network graph kept for that frame count,
// and rebuilds the waveform from the predicted magnitude and phase. Signals
// under 2 s are padded to 2 s, so short and windowed inputs share the graph
// of 321 frames; signals over 6 s run in 2 s windows with a hop of 1.5 s,
// each normalised on its own, and every output sample comes from exactly
// one window (the switch sits in the middle of each overlap).
#include <cmath>
#include <stdexcept>

#include "dade-alloc.h"
#include "framework/audio/spectral.h"
#include "framework/core/backend.h"
#include "models/zipenhancer/zipenhancer_graph.h"

namespace engine::audio {

namespace {

// One-sided spectrum of the 400-point transform: 400 / 2 + 1 bins.
constexpr int64_t kBins = 201;
constexpr int64_t kHop = 100;
constexpr size_t kWindow = 32000;
// Neighbouring windows overlap by 32000 - 24000 = 8000 samples. The bounds 4000 and 28000 in
// zipenhancer_window_plan are derived from this overlap and must change with it.
constexpr size_t kWindowHop = 24000;
constexpr size_t kLongest = 96000;
constexpr size_t kGraphNodes = 65536;
constexpr size_t kGraphRecordBytes = 100663296;

// Shared by the forward and the inverse transform, which must agree on size, hop and window for
// the waveform to be rebuilt.
STFTConfig stft_config() {
    STFTConfig c;
    c.n_fft = 400;
    c.hop_length = kHop;
    c.win_length = 400;
    c.center = true;
    c.pad_mode = uint32_t(STFTPadMode::Reflect);
    c.window = int32_t(STFTWindowKind::HannPeriodic);
    return c;
}

}  // namespace

// Network graph for one fixed frame count, kept in the model state between passes. run() writes
// and reads tensors that belong to the object, so callers hold compute_mutex for as long as they
// use it.
class ZipEnhancerForwardGraph {
public:
    ZipEnhancerForwardGraph(const ZipEnhancerModelState & state, int64_t frames) : backend_(state.backend), frames_(frames) {
        if (backend_ == nullptr) throw std::runtime_error("ZipEnhancer backend is not initialized");
        context_ = dade_init({kGraphRecordBytes, nullptr, true});
        if (context_ == nullptr) throw std::runtime_error("failed to initialize ZipEnhancer forward graph context");
        try {
            engine::core::ModuleBuildContext ctx{context_, "zipenhancer.forward", state.backend_type};
            input_ = engine::core::make_tensor(ctx, DADE_TYPE_F32, TensorShapeOf({1, 2, frames, kBins}));
            outputs_ = zipenhancer::build_zipenhancer_network(ctx, constants_, input_, state.params);
            // The input is written before every computation, the constants
            // once per graph: the allocator frees an input after its last
            // reader, so the constants are also kept as outputs, whose
            // memory it never lends to later tensors.
            dade_set_input(input_.tensor);
            for (const zipenhancer::GraphConstant & c : constants_) {
                dade_set_input(c.tensor);
                dade_set_output(c.tensor);
            }
            for (dade_tensor * t : {outputs_.mask.tensor, outputs_.phase_real.tensor, outputs_.phase_imag.tensor}) {
                dade_set_output(t);
            }
            graph_ = dade_new_graph_custom(context_, kGraphNodes, false);
            dade_build_forward_expand(graph_, outputs_.mask.tensor);
            dade_build_forward_expand(graph_, outputs_.phase_real.tensor);
            dade_build_forward_expand(graph_, outputs_.phase_imag.tensor);
            allocator_ = dade_gallocr_new(dade_backend_get_default_buffer_type(backend_));
            if (allocator_ == nullptr || !dade_gallocr_reserve(allocator_, graph_) ||
                !dade_gallocr_alloc_graph(allocator_, graph_)) {
                throw std::runtime_error("failed to allocate ZipEnhancer forward graph");
            }
            // The constants can be written only now, since their tensors get memory from the
            // allocation above.
            zipenhancer::fill_graph_constants(constants_);
            plan_ = engine::core::create_backend_graph_plan_if_host(backend_, graph_);
        } catch (...) {
            // A constructor that throws never reaches the destructor, so whatever was created so
            // far is released here.
            release();
            throw;
        }
    }
    ~ZipEnhancerForwardGraph() { release(); }
    ZipEnhancerForwardGraph(const ZipEnhancerForwardGraph &) = delete;
    ZipEnhancerForwardGraph & operator=(const ZipEnhancerForwardGraph &) = delete;

    int64_t frames() const { return frames_; }
    size_t reserve_bytes() const { return allocator_ == nullptr ? 0 : dade_gallocr_get_buffer_size(allocator_, 0); }

    // The three outputs for one [1, 2, T, 201] input, each T × 201 values.
    std::array<std::vector<float>, 3> run(const std::vector<float> & input) {
        // The input must hold 2 * frames_ * 201 floats. denoise_mono_16k_whole keeps to this by
        // replacing the graph whenever its frame count differs.
        dade_backend_tensor_set(input_.tensor, input.data(), 0, input.size() * sizeof(float));
        if (engine::core::compute_backend_graph(backend_, graph_, plan_, "ZipEnhancer forward") != DADE_STATUS_SUCCESS) {
            throw std::runtime_error("ZipEnhancer forward graph compute failed");
        }
        dade_backend_synchronize(backend_);
        std::array<std::vector<float>, 3> out;
        const TensorValue * values[3] = {&outputs_.mask, &outputs_.phase_real, &outputs_.phase_imag};
        for (size_t i = 0; i < 3; ++i) {
            const engine::core::TensorShape & s = values[i]->shape;
            // The caller indexes each output as t * kBins + f, which holds only for this shape.
            if (s.rank != 4 || s.dims[2] != frames_ || s.dims[3] != kBins) {
                throw std::runtime_error("ZipEnhancer decoder output shape mismatch");
            }
            out[i].resize(size_t(s.num_elements()));
            dade_backend_tensor_get(values[i]->tensor, out[i].data(), 0, out[i].size() * sizeof(float));
        }
        return out;
    }

private:
    using TensorValue = engine::core::TensorValue;
    static engine::core::TensorShape TensorShapeOf(std::initializer_list<int64_t> dims) {
        return engine::core::TensorShape::from_dims(dims);
    }
    // The context goes last, because the graph and the tensors that constants_ points to live in
    // it. Runs once per object, from the destructor or from the constructor's catch block, and
    // copes with members that are still null.
    void release() {
        engine::core::release_backend_graph_resources(backend_, graph_, false);
        if (plan_ != nullptr) engine::core::free_backend_graph_plan(backend_, plan_);
        if (allocator_ != nullptr) dade_gallocr_free(allocator_);
        allocator_ = nullptr;
        constants_.clear();
        if (context_ != nullptr) dade_free(context_);
        context_ = nullptr;
    }

    // Borrowed from the model state, whose destructor frees it.
    dade_backend_t backend_ = nullptr;
    int64_t frames_ = 0;
    dade_context * context_ = nullptr;
    std::vector<zipenhancer::GraphConstant> constants_;
    TensorValue input_;
    zipenhancer::NetworkOutputs outputs_;
    dade_cgraph * graph_ = nullptr;
    dade_gallocr_t allocator_ = nullptr;
    dade_backend_graph_plan_t plan_ = nullptr;
};

// The graph goes first because its release still uses the backend, and the backend is freed after
// everything that was built on it.
ZipEnhancerModelState::~ZipEnhancerModelState() {
    forward_graph.reset();
    params.clear();
    weights.reset();
    if (backend != nullptr) dade_backend_free(backend);
}

// Takes the lock because a pass on another thread may be replacing the graph. The result is 0
// until a pass has built one.
size_t zipenhancer_graph_reserve_bytes(const ZipEnhancerModelState & state) {
    std::lock_guard<std::mutex> lock(state.compute_mutex);
    return state.forward_graph ? state.forward_graph->reserve_bytes() : 0;
}

MonoAudioResult denoise_mono_16k_whole(const ZipEnhancerModelState & state, const std::vector<float> & x) {
    if (x.empty()) throw std::runtime_error("ZipEnhancer input waveform is empty");
    const size_t n = x.size();
    double energy = 0.0;
    for (const float v : x) energy += double(v) * double(v);
    // Written as a negated comparison so that NaN energy is refused too; isfinite then catches
    // infinity.
    if (!(energy > 0.0) || !std::isfinite(energy)) throw std::runtime_error("ZipEnhancer input waveform has zero energy");
    // Gain to unit RMS: 32000 samples of 0.1 have energy 320, so g = sqrt(32000 / 320) = 10 and
    // the network sees 1.0. The same g is divided out at the end.
    const float g = std::sqrt(float(n) / float(energy));
    std::vector<float> xn(n);
    for (size_t i = 0; i < n; ++i) xn[i] = x[i] * g;

    const STFTConfig config = stft_config();
    const std::vector<float> & window = get_cached_stft_window(config);
    const AudioTensor spec = STFT().compute_complex(xn, window, 1, int64_t(n), config, 1);
    const int64_t T = spec.shape[2];
    std::vector<float> input(size_t(2 * T * kBins));
    for (int64_t f = 0; f < kBins; ++f) {
        for (int64_t t = 0; t < T; ++t) {
            // The transform stores bins first with interleaved real and imaginary parts, while the
            // network wants frames first, with all magnitudes ahead of all phases. For T = 321,
            // bin 2 of frame 1 is read at 1286 and 1287 and written at 203 (magnitude) and 64724
            // (phase).
            const float re = spec.data[size_t((f * T + t) * 2)], im = spec.data[size_t((f * T + t) * 2 + 1)];
            // The small constant keeps the root above zero: an empty bin enters as about 0.045.
            input[size_t(t * kBins + f)] = std::pow(std::sqrt(re * re + im * im + 0.000000001f), 0.3f);
            input[size_t((T + t) * kBins + f)] = std::atan2(im, re + 0.00001f);
        }
    }

    std::array<std::vector<float>, 3> out;
    {
        // Covers both the swap and the run, since concurrent passes share one graph and its input
        // tensor. The transforms before and after work on local data and stay outside the lock.
        std::lock_guard<std::mutex> lock(state.compute_mutex);
        if (!state.forward_graph || state.forward_graph->frames() != T) {
            // Dropping the old graph first avoids holding two at once. If building the new one
            // throws, the pointer stays null and the next pass builds again.
            state.forward_graph.reset();
            state.forward_graph = std::make_unique<ZipEnhancerForwardGraph>(state, T);
        }
        out = state.forward_graph->run(input);
    }
    std::vector<float> spectrum(size_t(2 * T * kBins));
    for (int64_t f = 0; f < kBins; ++f) {
        for (int64_t t = 0; t < T; ++t) {
            const size_t i = size_t(t * kBins + f);
            // Undoes the 0.3 power with 1 / 0.3: a magnitude of 0.5 was compressed to about 0.81
            // and returns to 0.5. The clamp matters because a negative base with a fractional
            // exponent gives NaN.
            const float m = std::pow(std::max(out[0][i], 0.0f), 3.3333333f);
            // Only the direction of the pair counts, so the two phase outputs need not have unit
            // length.
            const float phi = std::atan2(out[2][i], out[1][i]);
            spectrum[size_t((f * T + t) * 2)] = m * std::cos(phi);
            spectrum[size_t((f * T + t) * 2 + 1)] = m * std::sin(phi);
        }
    }
    // All n samples: the frames of a centred transform cover the last
    // n mod 100 samples too.
    AudioTensor y = ISTFT().compute(spectrum, window, 1, kBins, T, int64_t(n), config, 1);
    for (float & v : y.data) v /= g;
    return {16000, std::move(y.data)};
}

// Needs n >= kWindow, or the unsigned subtraction wraps. Padding makes the last window end exactly
// at padded_length: n = 100000 leaves r = 20000, is padded to 104000 and gets windows at 0, 24000,
// 48000 and 72000.
ZipEnhancerWindowPlan zipenhancer_window_plan(size_t n) {
    ZipEnhancerWindowPlan plan;
    const size_t r = (n - kWindow) % kWindowHop;
    plan.padded_length = r == 0 ? n : n + kWindowHop - r;
    for (size_t o = 0; o + kWindow <= plan.padded_length; o += kWindowHop) {
        // from and to are relative to the window. The first window keeps 0 to 28000 and the second
        // starts at 24000 + 4000 = 28000, so the kept ranges meet without gap or overlap; the
        // outer edges of the signal have no neighbour and are kept whole.
        plan.windows.push_back({o, o == 0 ? size_t(0) : size_t(4000),
                                o + kWindow == plan.padded_length ? kWindow : size_t(28000)});
    }
    return plan;
}

MonoAudioResult zipenhancer_denoise_windowed(const std::vector<float> & x, const ZipEnhancerPass & pass) {
    const size_t n = x.size();
    const ZipEnhancerWindowPlan plan = zipenhancer_window_plan(n);
    std::vector<float> padded = x;
    padded.resize(plan.padded_length, 0.0f);
    std::vector<float> out(plan.padded_length, 0.0f);
    double total = 0.0;
    for (const float v : x) total += double(v) * double(v);
    // Without this check an all-zero signal would skip every window and return silence, where the
    // unsegmented pass throws.
    if (!(total > 0.0)) throw std::runtime_error("ZipEnhancer input waveform has zero energy");
    for (const ZipEnhancerWindowPlan::Window & w : plan.windows) {
        const auto begin = padded.begin() + std::ptrdiff_t(w.offset);
        const std::vector<float> window(begin, begin + std::ptrdiff_t(kWindow));
        double energy = 0.0;
        for (const float v : window) energy += double(v) * double(v);
        // A silent window of a signal that is not silent stays silent.
        if (energy == 0.0) continue;
        const MonoAudioResult r = pass(window);
        if (r.samples.size() < kWindow) {
            throw std::runtime_error("ZipEnhancer segmented output is shorter than its input window");
        }
        for (size_t i = w.from; i < w.to; ++i) out[w.offset + i] = r.samples[i];
    }
    out.resize(n);
    return {16000, std::move(out)};
}

// Chooses the road by length: under 32000 samples padded, up to and including 96000 in one pass,
// longer in windows. In the one-pass range a different frame count rebuilds the graph, while the
// windows of a long signal all reuse one.
MonoAudioResult ZipEnhancerModel::denoise_mono_16k(const std::vector<float> & x) const {
    if (!state_) throw std::runtime_error("ZipEnhancerModel is not loaded");
    if (x.empty()) throw std::runtime_error("ZipEnhancer input waveform is empty");
    const size_t n = x.size();
    if (n < kWindow) {
        std::vector<float> padded = x;
        // The padding counts in the RMS: 16000 samples of 0.1 get a gain of about 14.1 where an
        // unpadded pass would give 10. The pass divides by that same gain, so the output level is
        // not shifted.
        padded.resize(kWindow, 0.0f);
        MonoAudioResult r = denoise_mono_16k_whole(*state_, padded);
        r.samples.resize(n);
        return r;
    }
    if (n <= kLongest) return denoise_mono_16k_whole(*state_, x);

    return zipenhancer_denoise_windowed(x, [this](const std::vector<float> & w) { return denoise_mono_16k_whole(*state_, w); });
}

}  // namespace engine::audio
