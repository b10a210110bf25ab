// The Silero chunk network and its recurrent state; see silero_runtime.h.
// The graph context holds records only; every tensor of a chunk graph,
// intermediates included, has its own place in one backend buffer, so the
// LSTM outputs stay readable after the computation and nothing is
// allocated per chunk. Weights the graph wants in another type or layout
// are copied so once, when the graph is built.
#include "models/silero_vad/silero_runtime.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "dade-alloc.h"
#include "framework/core/graph_threads.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/modules/activations.h"
#include "framework/modules/conv1d.h"
#include "framework/modules/layout.h"
#include "framework/modules/primitives.h"
#include "framework/modules/recurrent.h"

namespace engine::models::silero_vad {

using core::TensorShape;
using core::TensorValue;
using Clock = std::chrono::steady_clock;

namespace {

using debug::ms_since;

[[noreturn]] void fail(const char * message) { throw std::runtime_error(message); }

void require_16k(int32_t sample_rate) {
    if (sample_rate != kSileroSampleRate) fail("Silero VAD 16k model only supports sample_rate=16000");
}

}  // namespace

struct SileroRuntime::ChunkGraph {
    struct ContextDeleter {
        void operator()(dade_context * c) const { dade_free(c); }
    };
    std::unique_ptr<dade_context, ContextDeleter> ctx;
    dade_backend_buffer_t buffer = nullptr;
    dade_cgraph * graph = nullptr;
    int64_t batch = 0;
    int threads = 1;  // chosen by the graph's size, at most the configured count
    TensorValue input, hidden_in, cell_in, stft_magnitude, enc1, enc2, enc3, lstm_input, hidden_out, cell_out,
        probability;

    ~ChunkGraph() {
        if (buffer != nullptr) dade_backend_buffer_free(buffer);
        ctx.reset();
    }
};

SileroRuntime::SileroRuntime(std::shared_ptr<const SileroWeights> weights, const core::ExecutionContext & context,
                             assets::TensorStorageType storage)
    : context_ref_(context), weights_(std::move(weights)) {
    backend_weights_ = place_silero_weights(weights_, context_ref_, storage);
    hidden_.assign(kSileroHidden, 0.0f);
    cell_.assign(kSileroHidden, 0.0f);
    context_.assign(kSileroContext, 0.0f);
}

SileroRuntime::~SileroRuntime() = default;

int64_t SileroRuntime::graph_batch() const { return graph_ ? graph_->batch : 0; }

int SileroRuntime::chunk_graph_threads() const { return graph_ ? graph_->threads : 0; }

dade_cgraph * SileroRuntime::chunk_graph() const { return graph_ ? graph_->graph : nullptr; }

void SileroRuntime::reset_states(int64_t batch) {
    hidden_.assign(static_cast<size_t>(batch * kSileroHidden), 0.0f);
    cell_.assign(static_cast<size_t>(batch * kSileroHidden), 0.0f);
    context_.assign(static_cast<size_t>(batch * kSileroContext), 0.0f);
    state_batch_ = batch;
    state_sample_rate_ = 0;
}

void SileroRuntime::clear_stream() {
    triggered_ = false;
    pending_silence_end_ = 0;
    next_chunk_start_ = 0;
    current_speech_start_ = 0;
    finished_segments_.clear();
}

void SileroRuntime::reset(int64_t batch) {
    reset_states(batch);
    clear_stream();
}

void SileroRuntime::ensure_state(int64_t batch, int32_t sample_rate) {
    require_16k(sample_rate);
    if (state_batch_ == batch && state_sample_rate_ == kSileroSampleRate && !hidden_.empty()) return;
    reset_states(batch);
    state_sample_rate_ = kSileroSampleRate;
}

void SileroRuntime::ensure_chunk_graph(int64_t batch) {
    if (batch < 1) fail("Silero VAD chunk graph requires a positive batch size");
    if (graph_ && graph_->batch == batch) {
        debug::timing_log_scalar("silero_vad.chunk.graph.reused", true);
        return;
    }
    const auto start = Clock::now();
    auto g = std::make_unique<ChunkGraph>();
    g->batch = batch;
    dade_init_params params{};
    params.mem_size = size_t(16) << 20;
    params.no_alloc = true;
    g->ctx.reset(dade_init(params));
    if (!g->ctx) fail("Failed to initialize Silero VAD dade context");
    core::ModuleBuildContext ctx{g->ctx.get(), "silero_vad", core::BackendType::cpu};
    const int64_t B = batch;
    g->input = core::make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({B, 1, kSileroChunk + kSileroContext}));
    g->hidden_in = core::make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({B, kSileroHidden}));
    g->cell_in = core::make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({B, kSileroHidden}));

    using namespace modules;
    const SileroBackendWeights & w = *backend_weights_;
    dade_context * dc = ctx.dade;
    // Activations between the encoder layers are channel-fast ([channels,
    // frames, B] in the library's order): the bias and the ReLU then run
    // over whole rows of channels, where frame-fast rows would be one to
    // four values wide (a row costs more than its values here). With the
    // frames zero-padded and the weight laid tap-major once, the K taps of
    // an output frame are K consecutive frames of the padded input, so a
    // convolution is one product over an overlapping view of it: no
    // image-to-column copy.
    std::vector<dade_tensor *> prep;  // weight copies made once per graph
    const auto once = [&](dade_tensor * t) {
        if (t->op == DADE_OP_NONE) return t;
        dade_tensor * leaf = dade_new_tensor(dc, t->type, DADE_MAX_DIMS, t->ne);
        prep.push_back(dade_cpy(dc, t, leaf));
        return leaf;
    };
    // A tap's input channels are zero-padded to whole 8-value vectors (f32
    // kernels; the library pads f32 only): conv1's 129 make rows of 387
    // that the product walks with a tail, 3.6 us against 4.8 as 408.
    const auto tap_major = [&](const TensorValue & weight) {
        dade_tensor * w0 = regular_conv_weight(ctx, weight, "Conv1dModule").tensor;  // [K, in, out]
        const int64_t k = w0->ne[0], in = w0->ne[1], out = w0->ne[2];
        if (k == 1) return once(dade_reshape_2d(dc, dade_cont(dc, w0), in, out));
        w0 = dade_cont(dc, dade_permute(dc, w0, 1, 0, 2, 3));  // [in, K, out]
        const int64_t lanes = w0->type == DADE_TYPE_F32 ? (in + 7) / 8 * 8 : in;
        if (lanes != in) w0 = dade_pad_ext(dc, w0, 0, int(lanes - in), 0, 0, 0, 0, 0, 0);
        return once(dade_reshape_2d(dc, w0, lanes * k, out));
    };
    // padded: [in channels (as the kernel pads them), frames + 2, B]
    const auto conv = [&](dade_tensor * padded, dade_tensor * kern, int32_t stride, const TensorValue & bias) {
        const int64_t in = padded->ne[0];
        const int64_t k = kern->ne[0] / in;
        const int64_t frames = (padded->ne[1] - k) / stride + 1;
        dade_tensor * cols = dade_view_3d(dc, padded, in * k, frames, B, size_t(stride) * padded->nb[1],
                                          padded->nb[2], 0);
        // packed columns take the blocked product, which pays from a few
        // frames on (conv1's four: 4.7 us against 8.9 over the view)
        if (frames > 2) cols = dade_cont(dc, cols);
        return dade_relu(dc, dade_add(dc, dade_mul_mat(dc, kern, cols), bias.tensor));  // [out, frames, B]
    };
    // one zero frame on each side, and the channels up to the kernel's
    // (every encoder kernel has three taps)
    const auto pad1 = [&](dade_tensor * t, const dade_tensor * kern) {
        const int64_t lanes = kern->ne[0] / 3;
        return dade_pad_ext(dc, t, 0, int(lanes - t->ne[0]), 1, 1, 0, 0, 0, 0);
    };
    const auto value = [&](dade_tensor * t) {
        return core::wrap_tensor(t, TensorShape::from_dims({B, t->ne[1], t->ne[0]}), DADE_TYPE_F32);
    };
    dade_tensor * k1 = tap_major(w.conv1.weight);
    dade_tensor * k2 = tap_major(w.conv2.weight);
    dade_tensor * k3 = tap_major(w.conv3.weight);
    dade_tensor * k4 = tap_major(w.conv4.weight);
    dade_tensor * kf = tap_major(w.final_conv.weight);

    // The short-time transform stays frame-fast ([frames, B, 258], the
    // product's faster form for a one-channel expansion): the 129 real
    // filters of every frame and batch row come first as one block, the
    // imaginary ones after, so the magnitude runs over two flat runs.
    const TensorValue x = ReflectPad1dModule(ReflectPad1dConfig{0, 64}).build(ctx, g->input);
    dade_tensor * stft = once(regular_conv_weight(ctx, w.stft_basis, "Conv1dModule").tensor);
    const dade_type stft_cols_type = stft->type == DADE_TYPE_F16 ? DADE_TYPE_F16 : DADE_TYPE_F32;
    dade_tensor * windows = dade_im2col(dc, stft, x.tensor, 128, 0, 0, 0, 1, 0, false, stft_cols_type);
    const int64_t frames = windows->ne[1];
    windows = dade_reshape_2d(dc, windows, windows->ne[0], frames * B);
    dade_tensor * spec = dade_mul_mat(dc, windows, dade_reshape_2d(dc, stft, stft->ne[0] * stft->ne[1], stft->ne[2]));
    const int64_t half = frames * B * 129;
    dade_tensor * re = dade_view_1d(dc, spec, half, 0);
    dade_tensor * im = dade_view_1d(dc, spec, half, size_t(half) * sizeof(float));
    dade_tensor * mag = dade_sqrt(dc, dade_add(dc, dade_mul(dc, re, re), dade_mul(dc, im, im)));
    // [frames, B, 129] -> channel-fast [129, frames, B], padded for conv1
    mag = dade_permute(dc, dade_reshape_3d(dc, mag, frames, B, 129), 1, 2, 0, 3);
    dade_tensor * mag_padded = pad1(mag, k1);
    g->stft_magnitude = value(dade_view_3d(dc, mag_padded, 129, frames, B, mag_padded->nb[1], mag_padded->nb[2],
                                           mag_padded->nb[1]));
    dade_tensor * e1 = conv(mag_padded, k1, 1, *w.conv1.bias);
    g->enc1 = value(e1);
    dade_tensor * e2 = conv(pad1(e1, k2), k2, 2, *w.conv2.bias);
    g->enc2 = value(e2);
    dade_tensor * e3 = conv(pad1(e2, k3), k3, 2, *w.conv3.bias);
    g->enc3 = value(e3);
    dade_tensor * e4 = conv(pad1(e3, k4), k4, 1, *w.conv4.bias);
    // the first frame of each batch row: [128, B]
    dade_tensor * first = dade_view_2d(dc, e4, kSileroHidden, B, e4->nb[2], 0);
    g->lstm_input = core::wrap_tensor(e4->ne[1] == 1 ? first : dade_cont(dc, first),
                                      TensorShape::from_dims({B, kSileroHidden}), DADE_TYPE_F32);
    const LSTMCellOutput cell = LSTMCellModule(LSTMCellConfig{kSileroHidden, kSileroHidden})
                                    .build(ctx, g->lstm_input, g->hidden_in, g->cell_in, w.lstm);
    g->hidden_out = cell.hidden;
    g->cell_out = cell.cell;
    // the final one-tap convolution of one frame: the product over the
    // channel-fast hidden rows as they are
    dade_tensor * logit =
        dade_add(dc, dade_mul_mat(dc, kf, dade_relu(dc, g->hidden_out.tensor)), w.final_conv.bias->tensor);
    g->probability = core::wrap_tensor(dade_sigmoid(dc, logit), TensorShape::from_dims({B, 1}), DADE_TYPE_F32);

    g->graph = dade_new_graph_custom(g->ctx.get(), 4096, false);
    dade_build_forward_expand(g->graph, g->probability.tensor);
    // The recurrent outputs are ancestors of the probability; expanding
    // them too keeps them in the graph whatever the module lowering does.
    dade_build_forward_expand(g->graph, g->hidden_out.tensor);
    dade_build_forward_expand(g->graph, g->cell_out.tensor);
    g->threads = core::graph_threads_for_size(g->graph, std::max(1, int(context_ref_.config().threads)));
    g->buffer = dade_backend_alloc_ctx_tensors(g->ctx.get(), context_ref_.backend());
    if (g->buffer == nullptr) fail("Failed to allocate Silero VAD backend tensors");
    if (!prep.empty()) {
        dade_cgraph * copies = dade_new_graph_custom(g->ctx.get(), 256, false);
        for (dade_tensor * t : prep) dade_build_forward_expand(copies, t);
        if (core::compute_backend_graph(context_ref_.backend(), copies, nullptr, "silero_vad") != DADE_STATUS_SUCCESS) {
            fail("Failed to prepare Silero VAD weights for the chunk graph");
        }
    }
    graph_ = std::move(g);
    ++graph_builds_;
    debug::timing_log_scalar("silero_vad.chunk.graph.build_ms", ms_since(start));
    debug::timing_log_scalar("silero_vad.chunk.graph.rebuilt", true);
}

void SileroRuntime::prepare(int32_t sample_rate) {
    const auto start = Clock::now();
    ensure_state(1, sample_rate);
    ensure_chunk_graph(1);
    debug::timing_log_scalar("silero_vad.prepare.total_ms", ms_since(start));
}

std::vector<float> SileroRuntime::infer_chunk(const std::vector<float> & samples, int64_t batch,
                                              int32_t sample_rate) {
    if (batch < 1 || static_cast<int64_t>(samples.size()) != batch * kSileroChunk) {
        fail("Silero VAD chunk input size mismatch");
    }
    const auto total = Clock::now();
    auto t = total;
    // Checked before ensure_state so a refused rate leaves the state as it was.
    require_16k(sample_rate);
    ensure_state(batch, sample_rate);
    debug::timing_log_scalar("silero_vad.chunk.state_ms", ms_since(t));

    t = Clock::now();
    const int64_t row = kSileroChunk + kSileroContext;
    std::vector<float> & input = input_scratch_;
    input.resize(static_cast<size_t>(batch * row));
    for (int64_t k = 0; k < batch; ++k) {
        std::copy_n(context_.begin() + k * kSileroContext, kSileroContext, input.begin() + k * row);
        std::copy_n(samples.begin() + k * kSileroChunk, kSileroChunk, input.begin() + k * row + kSileroContext);
    }
    debug::timing_log_scalar("silero_vad.chunk.input_prepare_ms", ms_since(t));

    ensure_chunk_graph(batch);
    t = Clock::now();
    core::write_tensor_f32(graph_->input, input);
    core::write_tensor_f32(graph_->hidden_in, hidden_);
    core::write_tensor_f32(graph_->cell_in, cell_);
    debug::timing_log_scalar("silero_vad.chunk.input_upload_ms", ms_since(t));

    t = Clock::now();
    // A chunk graph is a few dozen small nodes: more threads than its size
    // is worth would only wait for each other.
    core::set_backend_threads(context_ref_.backend(), graph_->threads);
    const dade_status status = core::compute_backend_graph(context_ref_.backend(), graph_->graph, nullptr, "silero_vad");
    // A failed computation leaves outputs undefined: report it and keep the
    // recurrent state of the last good chunk.
    if (status != DADE_STATUS_SUCCESS) {
        throw std::runtime_error("Silero VAD graph compute failed with status " + std::to_string(int(status)));
    }
    debug::timing_log_scalar("silero_vad.chunk.graph.compute_ms", ms_since(t));

    t = Clock::now();
    std::vector<float> probabilities;
    core::read_tensor_f32_into(graph_->probability.tensor, probabilities);
    core::read_tensor_f32_into(graph_->hidden_out.tensor, hidden_);
    core::read_tensor_f32_into(graph_->cell_out.tensor, cell_);
    debug::timing_log_scalar("silero_vad.chunk.output_read_ms", ms_since(t));

    t = Clock::now();
    for (int64_t k = 0; k < batch; ++k) {
        std::copy_n(samples.begin() + k * kSileroChunk + (kSileroChunk - kSileroContext), kSileroContext,
                    context_.begin() + k * kSileroContext);
    }
    debug::timing_log_scalar("silero_vad.chunk.context_update_ms", ms_since(t));
    debug::timing_log_scalar("silero_vad.chunk.total_ms", ms_since(total));
    return probabilities;
}

std::vector<float> SileroRuntime::audio_forward(const std::vector<float> & waveform, int64_t batch,
                                                int64_t samples_per_row, int32_t sample_rate) {
    require_16k(sample_rate);
    if (batch < 1 || samples_per_row < 0 || static_cast<int64_t>(waveform.size()) != batch * samples_per_row) {
        fail("Silero VAD waveform size mismatch");
    }
    reset_states(batch);
    state_sample_rate_ = kSileroSampleRate;
    const int64_t chunks = (samples_per_row + kSileroChunk - 1) / kSileroChunk;
    std::vector<float> out(static_cast<size_t>(batch * chunks), 0.0f);
    if (chunks == 0) return out;
    std::vector<float> padded(static_cast<size_t>(batch * chunks * kSileroChunk), 0.0f);
    for (int64_t k = 0; k < batch; ++k) {
        std::copy_n(waveform.begin() + k * samples_per_row, samples_per_row,
                    padded.begin() + k * chunks * kSileroChunk);
    }
    std::vector<float> gathered(static_cast<size_t>(batch * kSileroChunk));
    for (int64_t i = 0; i < chunks; ++i) {
        for (int64_t k = 0; k < batch; ++k) {
            std::copy_n(padded.begin() + (k * chunks + i) * kSileroChunk, kSileroChunk,
                        gathered.begin() + k * kSileroChunk);
        }
        const std::vector<float> p = infer_chunk(gathered, batch, kSileroSampleRate);
        for (int64_t k = 0; k < batch; ++k) out[static_cast<size_t>(k * chunks + i)] = p[static_cast<size_t>(k)];
    }
    return out;
}

}  // namespace engine::models::silero_vad
