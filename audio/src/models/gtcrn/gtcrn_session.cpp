// GTCRN's frame graph, its streaming session and the whole-waveform call.
// The graph is the whole network for one STFT frame: magnitude, real and
// imaginary parts as three channels, the ERB compression of bins 65-256
// into 64 bands, the subband features, the encoder (two convolution blocks,
// three grouped temporal blocks), two dual-path recurrent blocks, the
// mirrored decoder fed with the encoder's outputs, the ERB expansion and
// the complex ratio mask. The carried states go in and come out as graph
// tensors, so one graph serves every frame of a session, and the offline
// call is a fresh session fed the frames of the STFT in order.
#include <cmath>
#include <stdexcept>

#include "dade-alloc.h"
#include "dade-ops-basic.h"
#include "framework/audio/spectral.h"
#include "framework/core/graph_threads.h"
#include "framework/core/tensor_io.h"
#include "framework/modules/activations.h"
#include "framework/modules/layout.h"
#include "models/gtcrn/gtcrn_graph.h"

namespace engine::audio {

using namespace engine::core;
using namespace engine::modules;

namespace {

// A real 512-point transform has 512 / 2 + 1 = 257 distinct bins; at two floats a bin that makes
// the 514 floats of a frame.
constexpr int64_t kBins = 257;
constexpr int64_t kHop = 256;
constexpr int64_t kFft = 512;
constexpr int32_t kSampleRate = 16000;

// Square root of the periodic Hann window, built on the first call and shared afterwards. The
// constants give the angle 2πi / 512, so entry 0 is 0, entry 128 about 0.707 and entry 256 is 1.
// Applied once in analysis and once in synthesis it multiplies to a plain Hann, whose copies 256
// samples apart add up to 1.
const std::vector<float> & sqrt_hann_window() {
    static const std::vector<float> w = [] {
        std::vector<float> v(kFft);
        for (int64_t i = 0; i < kFft; ++i) {
            const float c = std::cos(float(i) * 6.2831855f * 0.001953125f);
            // The clamp keeps a cosine rounded slightly above 1 from handing the root a negative
            // number, which would give NaN.
            v[size_t(i)] = std::sqrt(std::max(0.0f, 0.5f - 0.5f * c));
        }
        return v;
    }();
    return w;
}

// Assigning sets the length as well as the zeros, so a vector that was resized through `state()`
// gets its proper size back. The sizes must match the graph's state inputs.
void zero_states(GTCRNStreamingSession::State & s) {
    for (size_t i = 0; i < 6; ++i) s.conv_caches[i].assign(kGTCRNConvCacheFloats[i], 0.0f);
    for (auto & v : s.tra_states) v.assign(kGTCRNTraStateFloats, 0.0f);
    for (auto & v : s.inter_states) v.assign(kGTCRNInterStateFloats, 0.0f);
}

}  // namespace

// Describes the whole network first, then allocates its tensors, and only then writes the
// constants. The graph keeps a bare pointer to the model, so the model must outlive it.
GTCRNFrameGraph::GTCRNFrameGraph(const GTCRNModelState & model) : model_(&model) {
    dade_init_params params{};
    params.mem_size = kGTCRNGraphContextBytes;
    params.mem_buffer = nullptr;
    // The context holds only tensor and graph descriptions; the data gets its memory from the
    // backend once every tensor has been declared.
    params.no_alloc = true;
    ctx_.reset(dade_init(params));
    if (!ctx_) throw std::runtime_error("failed to create GTCRN frame graph context");
    ModuleBuildContext ctx{ctx_.get(), "gtcrn.frame", model.backend_type};
    const auto input = [&](std::initializer_list<int64_t> dims) {
        return make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims(dims));
    };
    // With the last axis innermost, this shape is exactly the caller's interleaved layout: bin k's
    // real part lies at 2k and its imaginary part at 2k + 1, so a frame is copied in without
    // reordering.
    input_ = input({1, kBins, 1, 2});
    // Constant inputs, written once after allocation and not touched by `run`. Their widths follow
    // the hidden sizes: 8 is two groups of 4 for the frequency GRUs, 33 × 8 is one group of the
    // inter-frame GRU at every frequency position, 16 is the attention GRU.
    intra_h0_ = input({1, 8});
    ones4_ = input({1, 4});
    ones33x8_ = input({33, 8});
    ones16_ = input({1, 16});
    // Past frames held by each temporal block: a 3-tap kernel with dilation d reaches back 2d
    // frames, so 10 fits d = 5. The products must agree with kGTCRNConvCacheFloats, as in 16 × 10
    // × 33 = 5280.
    const int64_t history[6] = {2, 4, 10, 10, 4, 2};
    for (size_t i = 0; i < 6; ++i) {
        state_in_[i] = input({1, 16, history[i], 33});
        state_in_[6 + i] = input({1, 16});
    }
    // The 33 frequency positions act as the batch here, each with its own 16 values: two groups of
    // 8.
    state_in_[12] = input({33, 16});
    state_in_[13] = input({33, 16});

    // Magnitude, real and imaginary parts as channels [1, 3, 1, 257].
    const TensorValue re = gtcrn::reshape(ctx, gtcrn::slice(ctx, input_, 3, 0, 1), {1, kBins, 1});
    const TensorValue im = gtcrn::reshape(ctx, gtcrn::slice(ctx, input_, 3, 1, 1), {1, kBins, 1});
    const TensorValue power = gtcrn::add(ctx, gtcrn::mul(ctx, re, re), gtcrn::mul(ctx, im, im));
    // The small bias keeps the root away from zero; a silent bin comes out as 1e-6.
    const TensorValue mag =
        wrap_tensor(dade_sqrt(ctx.dade, dade_scale_bias(ctx.dade, power.tensor, 1.0f, 1e-12f)), power.shape, DADE_TYPE_F32);
    TensorValue feat = gtcrn::concat(ctx, gtcrn::concat(ctx, gtcrn::reshape(ctx, mag, {1, 1, kBins, 1}), gtcrn::reshape(ctx, re, {1, 1, kBins, 1}), 1),
                              gtcrn::reshape(ctx, im, {1, 1, kBins, 1}), 1);
    // Swaps the last two axes so that time precedes frequency, the order the convolutions and the
    // slices along axis 3 rely on.
    feat = gtcrn::transpose(ctx, feat, {0, 1, 3, 2});
    // The lowest 65 bins pass through unchanged and the upper 192 are reduced to 64 bands, leaving
    // 65 + 64 = 129 positions.
    feat = gtcrn::concat(ctx, gtcrn::slice(ctx, feat, 3, 0, 65), gtcrn::linear(ctx, gtcrn::slice(ctx, feat, 3, 65, 192), model.erb_fc), 3);
    feat = gtcrn::sfe_freq(ctx, feat);

    const TensorValue e0 = gtcrn::conv_block(ctx, feat, model.encoder_convs[0]);
    const TensorValue e1 = gtcrn::conv_block(ctx, e0, model.encoder_convs[1]);
    TensorValue g[3];
    TensorValue x = e1;
    for (size_t i = 0; i < 3; ++i) {
        const gtcrn::GTBlockOutput b =
            gtcrn::gt_block(ctx, x, state_in_[i], state_in_[6 + i], ones16_, model.encoder_gt[i], false);
        // Each output is both the next block's input and a skip connection kept for the decoder.
        g[i] = x = b.output;
        state_out_[i] = b.cache;
        state_out_[6 + i] = b.tra_state;
    }
    // Only the inter-frame state is carried from frame to frame. The pass over frequency starts
    // from the zero state `intra_h0_` in every frame, which is why both blocks can share it.
    const gtcrn::DPGRNNOutput d1 = gtcrn::dpgrnn(ctx, g[2], state_in_[12], intra_h0_, ones4_, ones33x8_, model.dpgrnn1);
    const gtcrn::DPGRNNOutput d2 =
        gtcrn::dpgrnn(ctx, d1.output, state_in_[13], intra_h0_, ones4_, ones33x8_, model.dpgrnn2);
    state_out_[12] = d1.inter_state;
    state_out_[13] = d2.inter_state;
    TensorValue d = d2.output;
    for (size_t i = 0; i < 3; ++i) {
        // Skips are taken in reverse: decoder block 0 adds g[2], block 2 adds g[0]. The decoder's
        // convolution caches are states 3-5 and its attention states 9-11, after the encoder's 0-2
        // and 6-8.
        const gtcrn::GTBlockOutput b = gtcrn::gt_block(ctx, gtcrn::add(ctx, d, g[2 - i]), state_in_[3 + i],
                                                       state_in_[9 + i], ones16_, model.decoder_gt[i], true);
        d = b.output;
        state_out_[3 + i] = b.cache;
        state_out_[9 + i] = b.tra_state;
    }
    const ConvBlockWeights & D0 = model.decoder_convs[0];
    const ConvBlockWeights & D1 = model.decoder_convs[1];
    // The two transposed convolutions widen frequency from 33 to 65 to 129, so e1 and then e0 have
    // the matching width for the sums.
    d = gtcrn::prelu(ctx,
                     gtcrn::batch_norm(ctx, gtcrn::conv_transpose2d_freq_stride2(ctx, gtcrn::add(ctx, d, e1), D0.conv),
                                       D0.bn_channels, D0.bn),
                     D0.act);
    // Tanh holds the two mask channels, real and imaginary, between -1 and 1 while they are still
    // in bands.
    TensorValue m = TanhModule().build(
        ctx, gtcrn::batch_norm(ctx, gtcrn::conv_transpose2d_freq_stride2(ctx, gtcrn::add(ctx, d, e0), D1.conv),
                               D1.bn_channels, D1.bn));
    // Mirror of the input compression: 65 positions are kept and the 64 bands expand to 192,
    // giving 257 bins again.
    m = gtcrn::concat(ctx, gtcrn::slice(ctx, m, 3, 0, 65), gtcrn::linear(ctx, gtcrn::slice(ctx, m, 3, 65, 64), model.ierb_fc), 3);

    // Complex ratio mask.
    const TensorValue mr = gtcrn::slice(ctx, m, 1, 0, 1), mi = gtcrn::slice(ctx, m, 1, 1, 1);
    // The untouched input spectrum is reshaped to put frequency last, as in the mask; the
    // network's features are not used here.
    const TensorValue sr = gtcrn::reshape(ctx, gtcrn::slice(ctx, input_, 3, 0, 1), {1, 1, 1, kBins});
    const TensorValue si = gtcrn::reshape(ctx, gtcrn::slice(ctx, input_, 3, 1, 1), {1, 1, 1, kBins});
    const TensorValue si_mi = gtcrn::mul(ctx, si, mi);
    // Complex product of spectrum and mask, with the subtraction written as adding a negated term.
    // For 1 + 2j times 0.5 + 1j the real part is 0.5 - 2 = -1.5 and the imaginary part 1 + 1 = 2.
    const TensorValue real =
        gtcrn::add(ctx, gtcrn::mul(ctx, sr, mr), wrap_tensor(dade_scale(ctx.dade, si_mi.tensor, -1.0f), si_mi.shape, DADE_TYPE_F32));
    const TensorValue imag =
        gtcrn::add(ctx, gtcrn::mul(ctx, si, mr), gtcrn::mul(ctx, sr, mi));
    // Joining on the last axis restores the interleaved layout of the input frame.
    output_ = gtcrn::concat(ctx, gtcrn::reshape(ctx, real, {1, kBins, 1, 1}), gtcrn::reshape(ctx, imag, {1, kBins, 1, 1}), 3);
    output_host_.resize(size_t(kGTCRNFrameFloats));

    graph_ = dade_new_graph_custom(ctx_.get(), kGTCRNGraphNodes, false);
    dade_build_forward_expand(graph_, output_.tensor);
    // The next states are results in their own right. Expanding from each one puts it in the graph
    // even where the output frame does not depend on it.
    for (const TensorValue & s : state_out_) dade_build_forward_expand(graph_, s.tensor);
    // Must follow the creation of every tensor, and precede every write to one.
    buffer_ = dade_backend_alloc_ctx_tensors(ctx_.get(), model.backend);
    if (buffer_ == nullptr) {
        // A constructor that throws does not run the destructor, so the cleanup is called here.
        release();
        throw std::runtime_error("failed to allocate GTCRN frame graph tensors");
    }
    write_tensor_f32(intra_h0_, std::vector<float>(8, 0.0f));
    write_tensor_f32(ones4_, std::vector<float>(4, 1.0f));
    write_tensor_f32(ones33x8_, std::vector<float>(264, 1.0f));
    write_tensor_f32(ones16_, std::vector<float>(16, 1.0f));
    // A frame is about a thousand nodes of a few thousand operations: shared
    // out, each would wait longer for the threads than it computes.
    plan_ = create_sized_host_graph_plan(model.backend, graph_, model.threads);
}

// The plan goes first because it was made for a graph that lives in the context, and the context
// goes last. Freeing the plan needs the model's backend, so the model must still be alive.
void GTCRNFrameGraph::release() {
    if (plan_ != nullptr) free_backend_graph_plan(model_->backend, plan_);
    if (buffer_ != nullptr) dade_backend_buffer_free(buffer_);
    buffer_ = nullptr;
    ctx_.reset();
}

GTCRNFrameGraph::~GTCRNFrameGraph() { release(); }

// The lock is held until the backend has synchronised, so another session's frame cannot start on
// the shared backend before this one has finished.
void GTCRNFrameGraph::compute() {
    std::lock_guard<std::mutex> lock(model_->compute_mutex);
    const dade_status status = compute_backend_graph(model_->backend, graph_, plan_, "GTCRN frame");
    dade_backend_synchronize(model_->backend);
    if (status != DADE_STATUS_SUCCESS) throw std::runtime_error("GTCRN frame DADE graph compute failed");
}

// All inputs are copied into graph tensors before the compute, and results are read only after it
// succeeds. A throwing compute therefore leaves the caller's buffers alone, and `out` may be the
// same memory as `frame`.
void GTCRNFrameGraph::run(const float * frame, std::array<std::vector<float>, 6> & conv_caches,
                          std::array<std::vector<float>, 6> & tra_states, std::array<std::vector<float>, 2> & inter_states,
                          float * out) {
    write_tensor_f32(input_, frame, size_t(kGTCRNFrameFloats));
    for (size_t i = 0; i < 6; ++i) {
        write_tensor_f32(state_in_[i], conv_caches[i]);
        write_tensor_f32(state_in_[6 + i], tra_states[i]);
    }
    write_tensor_f32(state_in_[12], inter_states[0]);
    write_tensor_f32(state_in_[13], inter_states[1]);
    compute();
    // The read fills a vector while the caller passes a bare pointer, so the frame goes through a
    // host buffer that is sized once and reused.
    read_tensor_f32_into(output_.tensor, output_host_);
    std::copy(output_host_.begin(), output_host_.end(), out);
    for (size_t i = 0; i < 6; ++i) {
        read_tensor_f32_into(state_out_[i].tensor, conv_caches[i]);
        read_tensor_f32_into(state_out_[6 + i].tensor, tra_states[i]);
    }
    read_tensor_f32_into(state_out_[12].tensor, inter_states[0]);
    read_tensor_f32_into(state_out_[13].tensor, inter_states[1]);
}

// Defined here because destroying the graph pointer needs the complete GTCRNFrameGraph, which the
// session's header only forward-declares.
GTCRNStreamingSession::State::State() = default;
GTCRNStreamingSession::State::~State() = default;
void GTCRNStreamingSession::State::zero() { zero_states(*this); }

GTCRNStreamingSession::GTCRNStreamingSession(std::shared_ptr<const GTCRNModelState> model) : model_(std::move(model)) {
    if (!model_) throw std::runtime_error("GTCRN streaming session requires model state");
    auto state = std::make_unique<State>();
    zero_states(*state);
    state->graph = std::make_unique<GTCRNFrameGraph>(*model_);
    state_ = std::move(state);
}

GTCRNStreamingSession::GTCRNStreamingSession(GTCRNStreamingSession && other) noexcept
    : model_(std::move(other.model_)), state_(std::move(other.state_)) {}

GTCRNStreamingSession & GTCRNStreamingSession::operator=(GTCRNStreamingSession && other) noexcept {
    if (this != &other) {
        // The old state goes before the old model: its graph releases itself through that model's
        // backend, and this session may hold the last reference.
        state_ = std::move(other.state_);
        model_ = std::move(other.model_);
    }
    return *this;
}

// Same order as in the move assignment, graph before model.
GTCRNStreamingSession::~GTCRNStreamingSession() {
    state_.reset();
    model_.reset();
}

// Each call advances the carried states, so frames must arrive in stream order. A moved-from
// session has no state and throws.
void GTCRNStreamingSession::process_stft_frame(const float * frame, float * out) {
    if (frame == nullptr || out == nullptr || !state_ || !state_->graph) {
        throw std::runtime_error("GTCRN streaming session is not initialized");
    }
    state_->graph->run(frame, state_->conv_caches, state_->tra_states, state_->inter_states, out);
}

// Clears the history only; the graph, its plan and its constants stay in use, so nothing is
// rebuilt.
void GTCRNStreamingSession::reset() {
    if (!state_) throw std::runtime_error("GTCRN streaming session is not initialized");
    zero_states(*state_);
}

// Every session gets its own states and graph, and its shared reference keeps the weights alive
// even after this model object is gone.
std::unique_ptr<GTCRNStreamingSession> GTCRNModel::create_streaming_session() const {
    if (!state_) throw std::runtime_error("GTCRN model is not initialized");
    return std::make_unique<GTCRNStreamingSession>(state_);
}

MonoAudioResult GTCRNModel::denoise_mono_16k(const std::vector<float> & samples) const {
    if (samples.empty()) throw std::runtime_error("GTCRN waveform input is empty");
    const std::vector<float> & window = sqrt_hann_window();
    STFTConfig config;
    config.n_fft = kFft;
    config.hop_length = kHop;
    config.win_length = uint64_t(kFft);
    config.center = true;
    // Reflection needs two samples; a single sample is one zero-padded frame.
    config.pad_mode = samples.size() < 2 ? uint32_t(STFTPadMode::Constant) : uint32_t(STFTPadMode::Reflect);
    const int64_t N = int64_t(samples.size());
    const AudioTensor spec = STFT().compute_complex(samples, window, 1, N, config, 1);
    const int64_t T = spec.shape[2];
    // A new session starts from zero states, so nothing carries over between calls.
    std::unique_ptr<GTCRNStreamingSession> session = create_streaming_session();
    std::vector<float> enhanced(spec.data.size(), 0.0f);
    std::vector<float> frame(static_cast<size_t>(kGTCRNFrameFloats)), out(static_cast<size_t>(kGTCRNFrameFloats));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t k = 0; k < kBins; ++k) {
            // The spectrum is stored bin by bin, with all T frames of a bin together, while the
            // session wants one frame's bins together. With T = 10, bin 3 of frame 4 sits at (3 ×
            // 10 + 4) × 2 = 68 and 69 and moves to 6 and 7.
            frame[size_t(2 * k)] = spec.data[size_t((k * T + t) * 2)];
            frame[size_t(2 * k + 1)] = spec.data[size_t((k * T + t) * 2 + 1)];
        }
        session->process_stft_frame(frame.data(), out.data());
        for (int64_t k = 0; k < kBins; ++k) {
            enhanced[size_t((k * T + t) * 2)] = out[size_t(2 * k)];
            enhanced[size_t((k * T + t) * 2 + 1)] = out[size_t(2 * k + 1)];
        }
    }
    // The inverse gets the same window and settings as the forward transform, plus the input
    // length N.
    AudioTensor y = ISTFT().compute(enhanced, window, 1, kBins, T, N, config, 1);
    return {kSampleRate, std::move(y.data)};
}

}  // namespace engine::audio
