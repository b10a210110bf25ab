// MarbleNet's backend weights (batch norms folded on the host), its graph
// per frame count and its speech decision; see marblenet_runtime.h.
#include "models/marblenet_vad/marblenet_runtime.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "dade-alloc.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/modules/activations.h"
#include "framework/modules/optimizations/fast_conv1d.h"
#include "framework/modules/primitives.h"

namespace engine::models::marblenet_vad {

using core::TensorShape;
using core::TensorValue;
using Clock = std::chrono::steady_clock;

namespace {

using debug::ms_since;

// Lets the graph's smart pointer hand its context to dade_free, so a constructor that throws after
// dade_init still releases it.
struct DadeContextDeleter {
    void operator()(dade_context * c) const { dade_free(c); }
};

// Reads a whole tensor as host floats and insists on the exact rank and dimensions, so that the
// folding loop can index the result by the layer's own sizes.
std::vector<float> read_f32_tensor_values(const assets::TensorSource & source, const std::string & name,
                                          const std::vector<int64_t> & expected) {
    assets::TensorDataF32 data = source.require_f32_tensor(name);
    // The rank is compared first because the loop indexes the stored dimensions by the expected
    // count.
    if (data.shape.rank != expected.size()) throw std::runtime_error("MarbleNet tensor rank mismatch: " + name);
    for (size_t i = 0; i < expected.size(); ++i) {
        if (data.shape.dims[i] != expected[i]) throw std::runtime_error("MarbleNet tensor shape mismatch: " + name);
    }
    return std::move(data.values);
}

// Copies the sizes only. The tensors stay unset until fill_records, and has_bias still describes
// the stored layer, which folding changes later.
BackendConv1dWeights geometry(const Conv1dWeights & c) {
    BackendConv1dWeights b;
    b.in_channels = c.in_channels;
    b.out_channels = c.out_channels;
    b.kernel_size = c.kernel_size;
    b.stride = c.stride;
    b.dilation = c.dilation;
    b.padding = c.padding;
    b.groups = c.groups;
    b.has_bias = c.has_bias;
    return b;
}

// The order is output channels, input channels per group, kernel size. A depthwise layer of 64
// channels and kernel 13 gives {64, 1, 13}; a pointwise one from 64 to 128 gives {128, 64, 1}.
TensorShape conv_shape(const BackendConv1dWeights & b) {
    return TensorShape::from_dims({b.out_channels, b.in_channels / b.groups, b.kernel_size});
}

// Both records hold the same tensors, so conv1d can pick either module from the channel counts
// alone when a graph is built.
void fill_records(BackendConv1dWeights & b, const TensorValue & weight, const std::optional<TensorValue> & bias) {
    b.regular = modules::Conv1dWeights{weight, bias};
    b.depthwise = modules::DepthwiseConv1dWeights{weight, bias};
}

// Loads a convolution with no batch norm directly behind it: the depthwise half of a separable
// repeat, or the classifier. The weight is loaded into conv_shape's three dimensions even where it
// is stored with two, as the classifier's is.
BackendConv1dWeights make_backend_conv(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                       const Conv1dWeights & c, assets::TensorStorageType storage) {
    BackendConv1dWeights b = geometry(c);
    const TensorValue weight = store.load_tensor_as_shape(*source, c.weight_name, storage, c.stored_dims, conv_shape(b));
    std::optional<TensorValue> bias;
    if (c.has_bias) bias = store.load_f32_tensor(source, *c.bias_name, {b.out_channels});
    fill_records(b, weight, bias);
    return b;
}

// Merges a batch norm into the convolution before it. The norm maps y to bn.scale * (y - mean) /
// sqrt(var + 0.001) + shift, which is linear in y once the statistics are fixed, so a factor per
// output channel on the weights and a new bias give the same result without a norm in the graph.
BackendConv1dWeights make_backend_conv_bn(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                          const Conv1dWeights & c, const BatchNorm1dWeights & bn,
                                          assets::TensorStorageType storage) {
    // The loop below indexes the batch norm by output channel, so both counts have to agree.
    if (bn.channels != c.out_channels) {
        throw std::runtime_error("MarbleNet batch norm channel count does not match conv output");
    }
    BackendConv1dWeights b = geometry(c);
    std::vector<float> w = read_f32_tensor_values(*source, c.weight_name, c.stored_dims);
    // Testing for fewer than one channel first keeps the modulo from dividing by zero.
    if (c.out_channels < 1 || w.size() % static_cast<size_t>(c.out_channels) != 0) {
        throw std::runtime_error("MarbleNet conv weight size is not divisible by output channels");
    }
    std::vector<float> bias(static_cast<size_t>(c.out_channels), 0.0f);
    if (c.has_bias) bias = read_f32_tensor_values(*source, *c.bias_name, {c.out_channels});
    // Output channel is the outermost stored dimension, so each channel owns one contiguous run.
    // With {128, 64, 1} the run is 64 values, and channel 2 owns indexes 128 to 191.
    const size_t run = w.size() / static_cast<size_t>(c.out_channels);
    for (size_t ch = 0; ch < static_cast<size_t>(c.out_channels); ++ch) {
        // With bn.scale 3, variance 3.999, mean 2, shift 0.5 and no stored bias, the factor is 3 /
        // 2 = 1.5 and the bias 0.5 - 2 * 1.5 = -2.5. An output of 4 becomes 4 * 1.5 - 2.5 = 3.5,
        // just as 3 * (4 - 2) / 2 + 0.5 does.
        const float scale = bn.scale[ch] / std::sqrt(bn.running_var[ch] + 0.001f);
        for (size_t i = 0; i < run; ++i) w[ch * run + i] *= scale;
        // The bias on the right is the convolution's own, or zero. It passes through the norm like
        // the weighted sum, so it takes the same factor.
        bias[ch] = scale * bias[ch] + (bn.shift[ch] - bn.running_mean[ch] * scale);
    }
    // Folding is done in full floats, and only the finished weight is handed over with the
    // requested storage type. The bias stays f32.
    const TensorValue weight = store.make_from_f32(conv_shape(b), storage, std::move(w));
    const TensorValue folded_bias = store.make_f32(TensorShape::from_dims({c.out_channels}), std::move(bias));
    // Folding always produces a bias, whether or not the convolution had one.
    b.has_bias = true;
    fill_records(b, weight, folded_bias);
    return b;
}

// Chooses the module from the channel counts: equal input, output and group counts mean depthwise,
// a single group means regular. It reads has_bias from the record, so that flag must match the
// tensors filled in.
TensorValue conv1d(core::ModuleBuildContext & ctx, const TensorValue & x, const BackendConv1dWeights & w) {
    const auto i32 = [](int64_t v) { return static_cast<int32_t>(v); };
    if (w.in_channels == w.out_channels && w.out_channels == w.groups) {
        return modules::DepthwiseConv1dModule(modules::DepthwiseConv1dConfig{w.in_channels, w.kernel_size, i32(w.stride),
                                                                             i32(w.padding), i32(w.dilation), w.has_bias})
            .build(ctx, x, w.depthwise);
    }
    // Group counts in between, such as 8 groups over 64 channels, have no module here and are
    // refused.
    if (w.groups != 1) throw std::runtime_error("MarbleNet only supports regular or depthwise Conv1d groups");
    return modules::FastConv1dModule(modules::Conv1dConfig{w.in_channels, w.out_channels, w.kernel_size, i32(w.stride),
                                                           i32(w.padding), i32(w.dilation), w.has_bias},
                                     modules::FastConv1dKind::im2col_fast_1d)
        .build(ctx, x, w.regular);
}

}  // namespace

// One graph for one fixed frame count, with the memory and plan it runs on. Input tensor, staging
// and result vectors are reused from run to run, so calls on the same graph must not overlap.
class MarbleNetRuntime::Graph {
public:
    Graph(std::shared_ptr<const MarbleNetWeights> weights, std::shared_ptr<MarbleNetBackendWeights> backend_weights,
          int64_t frames, const core::ExecutionContext & context);
    ~Graph();
    MarbleNetLogits run(const std::vector<float> & features);

    std::shared_ptr<const MarbleNetWeights> weights;
    // Shared ownership keeps the weight store alive for as long as the graph's nodes refer to its
    // tensors.
    std::shared_ptr<MarbleNetBackendWeights> backend_weights;
    int64_t frames = 0;
    std::unique_ptr<dade_context, DadeContextDeleter> ctx;
    TensorValue input;
    TensorValue output;
    dade_cgraph * graph = nullptr;
    // Borrowed from the execution context and never freed here. The destructor still needs it to
    // free the plan, so the backend has to outlive the graph.
    dade_backend_t backend = nullptr;
    int threads = 1;
    dade_backend_buffer_t buffer = nullptr;
    // Stays null on backends that take no host plan; run passes it on either way.
    dade_backend_graph_plan_t plan = nullptr;
    double plan_ms = 0.0;
    std::vector<float> staging;
    std::vector<float> out;
};

// Builds in a fixed order: describe all tensors, expand the graph from the output, allocate the
// buffer, then make the plan for the allocated graph.
MarbleNetRuntime::Graph::Graph(std::shared_ptr<const MarbleNetWeights> w, std::shared_ptr<MarbleNetBackendWeights> bw,
                               int64_t n_frames, const core::ExecutionContext & context)
    : weights(std::move(w)), backend_weights(std::move(bw)), frames(n_frames) {
    const auto start = Clock::now();
    // A configured count below one becomes one. ensure_graph applies the same clamp, otherwise its
    // comparison would fail and rebuild the graph on each call.
    threads = std::max(1, context.config().threads);
    if (frames < 1) throw std::runtime_error("invalid MarbleNet graph shape");
    backend = context.backend();
    if (backend == nullptr) throw std::runtime_error("MarbleNet execution backend is not initialized");
    dade_init_params params{};
    params.mem_size = size_t(128) << 20;
    // With no_alloc the context's 128 MiB hold descriptions only. The tensor data lives in the
    // backend buffer allocated further down.
    params.no_alloc = true;
    ctx.reset(dade_init(params));
    if (!ctx) throw std::runtime_error("failed to initialize dade context");
    core::ModuleBuildContext build{ctx.get(), "marblenet_vad", context.backend_type()};
    const MarbleNetConfig & c = weights->config;
    // Mels are the channels and frames the last dimension, the reverse of the feature vector's
    // layout, which is why run transposes.
    input = core::make_tensor(build, DADE_TYPE_F32, TensorShape::from_dims({1, c.n_mels, frames}));
    TensorValue x = input;
    const modules::ReluModule relu;
    for (const BackendJasperBlockWeights & block : backend_weights->blocks) {
        // The residual path starts from the block's input, so it is kept before the repeats
        // replace x.
        const TensorValue x_in = x;
        if (block.separable) {
            for (size_t j = 0; j < block.separable_repeats.size(); ++j) {
                x = conv1d(build, x, block.separable_repeats[j].depthwise);
                x = conv1d(build, x, block.separable_repeats[j].pointwise);
                // The last repeat goes without its activation, because that one is applied after
                // the residual sum. Three repeats get a relu after the first and second here, and
                // the third after the addition.
                if (j + 1 < block.separable_repeats.size()) x = relu.build(build, x);
            }
        } else {
            for (size_t j = 0; j < block.plain_repeats.size(); ++j) {
                x = conv1d(build, x, block.plain_repeats[j].conv);
                if (j + 1 < block.plain_repeats.size()) x = relu.build(build, x);
            }
        }
        // The residual convolution brings the block's input to the block's filter count, so that
        // the channels of the two summands match.
        if (block.residual) {
            x = modules::ResidualAddModule().build(build, x, conv1d(build, x_in, block.residual_path.conv));
        }
        x = relu.build(build, x);
    }
    x = conv1d(build, x, backend_weights->classifier);
    // Taken from the built tensor rather than worked out from the configuration, so it follows
    // whatever the strides and padding produced.
    const int64_t out_frames = x.shape.dims[2];
    // Swaps the class and frame axes and makes the result contiguous, so that reading it back
    // yields all classes of frame 0, then those of frame 1, which is the order MarbleNetLogits
    // promises.
    dade_tensor * t = dade_cont(ctx.get(), dade_permute(ctx.get(), x.tensor, 1, 0, 2, 3));
    output = core::wrap_tensor(t, TensorShape::from_dims({out_frames, c.num_classes}), DADE_TYPE_F32);
    dade_set_output(output.tensor);
    graph = dade_new_graph_custom(ctx.get(), 4096, false);
    dade_build_forward_expand(graph, output.tensor);
    // Allocates for the tensors of the context, so it has to come after the last one is created.
    buffer = dade_backend_alloc_ctx_tensors(ctx.get(), backend);
    if (buffer == nullptr) throw std::runtime_error("failed to allocate graph");
    if (core::uses_host_graph_plan(backend)) {
        const auto plan_start = Clock::now();
        plan = core::create_backend_graph_plan_if_host(backend, graph);
        plan_ms = ms_since(plan_start);
        // The destructor does not run for a constructor that throws, so the buffer is freed by
        // hand. The context goes with its smart pointer.
        if (plan == nullptr) {
            dade_backend_buffer_free(buffer);
            buffer = nullptr;
            throw std::runtime_error("failed to create MarbleNet graph plan");
        }
    }
    debug::timing_log_scalar("marblenet.graph.build_ms", ms_since(start));
    debug::timing_log_scalar("marblenet.graph.plan_create_ms", plan_ms);
}

// The plan goes before the buffer and context that its graph lives in. Either pointer may be null.
MarbleNetRuntime::Graph::~Graph() {
    if (plan != nullptr) core::free_backend_graph_plan(backend, plan);
    if (buffer != nullptr) dade_backend_buffer_free(buffer);
    ctx.reset();
}

MarbleNetLogits MarbleNetRuntime::Graph::run(const std::vector<float> & features) {
    const int64_t mels = weights->config.n_mels;
    // The transposition below indexes by frames and mels, so the vector must hold exactly that
    // many values.
    if (static_cast<int64_t>(features.size()) != frames * mels) throw std::runtime_error("feature tensor size mismatch");
    staging.resize(features.size());
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t m = 0; m < mels; ++m) {
            // Turns frame-major into mel-major. With 100 frames of 80 mels, mel 3 of frame 2 moves
            // from index 2 * 80 + 3 = 163 to 3 * 100 + 2 = 302.
            staging[static_cast<size_t>(m * frames + t)] = features[static_cast<size_t>(t * mels + m)];
        }
    }
    core::write_tensor_f32(input, staging);
    const auto start = Clock::now();
    // The thread count is a setting of the backend, not of the graph, so it is applied before each
    // compute.
    core::set_backend_threads(backend, threads);
    const dade_status status = core::compute_backend_graph(backend, graph, plan, "marblenet_vad");
    // Waits for the backend to finish before the scores are read.
    if (status == DADE_STATUS_SUCCESS) dade_backend_synchronize(backend);
    if (status != DADE_STATUS_SUCCESS) throw std::runtime_error("MarbleNet graph compute failed");
    core::read_tensor_f32_into(output.tensor, out);
    debug::timing_log_scalar("marblenet.graph.compute_ms", ms_since(start));
    return MarbleNetLogits{output.shape.dims[0], output.shape.dims[1], out};
}

// Turns the layer records into backend tensors once; graphs are built later, on demand. The
// context is kept as a plain pointer and must outlive the runtime.
MarbleNetRuntime::MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights,
                                   const core::ExecutionContext & context, assets::TensorStorageType storage)
    : weights_(std::move(weights)), context_(&context) {
    if (!weights_) throw std::runtime_error("MarbleNet runtime requires weights");
    auto bw = std::make_shared<MarbleNetBackendWeights>();
    bw->store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                           "marblenet_vad.weights", size_t(128) << 20);
    if (!weights_->source) throw std::runtime_error("MarbleNet weights require a tensor source");
    const assets::TensorSourcePtr & src = weights_->source;
    core::BackendWeightStore & store = *bw->store;
    // Folding reads values from the source now; the lock also covers the
    // upload and the release that follows it.
    std::lock_guard<std::mutex> lock(weights_->storage_mutex);
    for (const JasperBlockWeights & block : weights_->blocks) {
        BackendJasperBlockWeights b;
        b.separable = block.separable;
        b.residual = block.residual;
        for (const SeparableConvBn & r : block.separable_repeats) {
            // In a separable repeat the norm follows the pointwise convolution, so only that one
            // is folded and the depthwise weights load unchanged.
            b.separable_repeats.push_back({make_backend_conv(store, src, r.depthwise, storage),
                                           make_backend_conv_bn(store, src, r.pointwise, r.bn, storage)});
        }
        for (const ConvBn & r : block.plain_repeats) {
            b.plain_repeats.push_back({make_backend_conv_bn(store, src, r.conv, r.bn, storage)});
        }
        if (block.residual) {
            b.residual_path = {make_backend_conv_bn(store, src, block.residual_conv, block.residual_bn, storage)};
        }
        bw->blocks.push_back(std::move(b));
    }
    bw->classifier = make_backend_conv(store, src, weights_->classifier, storage);
    store.upload();
    src->release_storage();
    backend_weights_ = std::move(bw);
}

// Defined here because the header only declares Graph, and the unique_ptr needs the full type to
// delete it.
MarbleNetRuntime::~MarbleNetRuntime() { graph_.reset(); }

std::vector<float> MarbleNetRuntime::extract_audio_features(const runtime::AudioBuffer & audio) const {
    return extract_runtime_audio_features(*weights_, audio);
}

// Keeps a single graph, not one per size. Requests for 500, 500, 300 and 500 frames build three
// times, since 300 replaces the first graph. The returned reference holds until the next build.
MarbleNetRuntime::Graph & MarbleNetRuntime::ensure_graph(int64_t frames) {
    if (frames < 1) throw std::runtime_error("frames must be positive");
    if (context_ == nullptr) throw std::runtime_error("MarbleNet execution context is not initialized");
    if (graph_ && graph_->weights == weights_ && graph_->frames == frames && graph_->backend == context_->backend() &&
        graph_->threads == std::max(1, context_->config().threads)) {
        return *graph_;
    }
    // The new graph is complete before it replaces the old one, so a failed build leaves the
    // earlier graph in place. For that moment both occupy memory.
    auto g = std::make_unique<Graph>(weights_, backend_weights_, frames, *context_);
    graph_ = std::move(g);
    ++graph_builds_;
    return *graph_;
}

// Checks the size before asking for a graph, so a mismatched vector never costs a build or
// displaces the current graph.
MarbleNetLogits MarbleNetRuntime::infer_features(const std::vector<float> & features, int64_t frames) {
    if (frames < 1 || static_cast<int64_t>(features.size()) != frames * weights_->config.n_mels) {
        throw std::runtime_error("feature tensor size mismatch");
    }
    return ensure_graph(frames).run(features);
}

MarbleNetLogits MarbleNetRuntime::infer_audio(const runtime::AudioBuffer & audio) {
    return infer_runtime_audio(*this, *weights_, audio);
}

// Derives the frame count from the feature vector: 8000 values at 80 mels are 100 frames. An empty
// vector gives zero frames, which infer_features rejects.
MarbleNetLogits infer_runtime_audio(MarbleNetRuntime & runtime, const MarbleNetWeights & weights,
                                    const runtime::AudioBuffer & audio) {
    const std::vector<float> features = extract_runtime_audio_features(weights, audio);
    return runtime.infer_features(features, static_cast<int64_t>(features.size()) / weights.config.n_mels);
}

// With two or more classes this is a softmax over the first two scores; further ones have no
// influence.
float marblenet_speech_probability(const float * x, int64_t classes) {
    if (classes < 1) throw std::runtime_error("MarbleNet VAD output must have at least one class");
    if (classes == 1) return 1.0f / (1.0f + std::exp(-x[0]));
    // Subtracting the larger score makes the larger exponential 1, so finite scores cannot
    // overflow it. Scores {1, 3} give exp(-2) = 0.135 and 1, hence 1 / 1.135 = 0.881.
    const float m = std::max(x[0], x[1]);
    const float e0 = std::exp(x[0] - m);
    const float e1 = std::exp(x[1] - m);
    return e1 / (e0 + e1);
}

// Scans the frames once with at most one run open. At threshold 0.5, probabilities 0.2, 0.9, 0.7,
// 0.1 give one run from frame 1 up to but not including 3, with confidence 0.8.
std::vector<runtime::SpeechSegment> marblenet_segments(const MarbleNetLogits & logits, float threshold,
                                                       int64_t samples_per_frame, int64_t model_rate,
                                                       int64_t input_rate, int64_t input_frames) {
    if (logits.classes < 1) throw std::runtime_error("MarbleNet VAD output must have at least one class");
    std::vector<runtime::SpeechSegment> out;
    // Multiplies before dividing, so rounding happens once. At 320 samples per frame, model rate
    // 16000 and input rate 8000, frames 2 to 5 become samples 320 to 800.
    const auto emit = [&](int64_t s, int64_t e, double sum) {
        runtime::SpeechSegment seg;
        // Positions at the input rate; the padded frames reach past the
        // input, so ends are clipped to its length.
        seg.start_sample = std::min(s * samples_per_frame * input_rate / model_rate, input_frames);
        seg.end_sample = std::min(e * samples_per_frame * input_rate / model_rate, input_frames);
        seg.confidence = static_cast<float>(sum / static_cast<double>(e - s));
        // A run entirely in the padding has both ends clipped to the input's length, so it is
        // empty and dropped.
        if (seg.end_sample > seg.start_sample) out.push_back(seg);
    };
    // A negative start means that no run is open.
    int64_t run_start = -1;
    double sum = 0.0;
    for (int64_t t = 0; t < logits.frames; ++t) {
        const float p = marblenet_speech_probability(&logits.scores[static_cast<size_t>(t * logits.classes)], logits.classes);
        if (p >= threshold) {
            if (run_start < 0) {
                run_start = t;
                sum = 0.0;
            }
            sum += p;
        } else if (run_start >= 0) {
            emit(run_start, t, sum);
            run_start = -1;
        }
    }
    // A run that lasts to the final frame meets no quieter frame to close it, so it is closed
    // here.
    if (run_start >= 0) emit(run_start, logits.frames, sum);
    return out;
}

std::vector<runtime::SpeechSegment> MarbleNetRuntime::detect_speech(const runtime::AudioBuffer & audio, float threshold) {
    const MarbleNetLogits logits = infer_audio(audio);
    const MarbleNetConfig & c = weights_->config;
    // Samples are counted per channel. With no channels the length is 0, and clipping then drops
    // every segment.
    const int64_t input_frames =
        audio.channels > 0 ? static_cast<int64_t>(audio.samples.size()) / audio.channels : 0;
    // One output frame covers the hop times the encoder's total stride: a hop of 160 and a stride
    // of 2 make 320 samples at the model rate.
    return marblenet_segments(logits, threshold, c.hop_length * c.total_stride, c.sample_rate, audio.sample_rate,
                              input_frames);
}

}  // namespace engine::models::marblenet_vad
