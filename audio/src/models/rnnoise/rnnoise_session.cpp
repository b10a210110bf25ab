// RNNoise over 48 kHz mono audio, frame by frame in a streaming session or
// over a whole signal. The offline road analyses up to 64 frames, runs them
// through one computation of the sequence graph with the memories and
// states carried from the previous chunk, then synthesises them in order;
// since analysis and synthesis use disjoint parts of the signal state and
// the graph carries exactly what the session carries, both roads give the
// same samples and activity values for the same frames.
#include <algorithm>
#include <stdexcept>

#include "models/rnnoise/rnnoise_dsp.h"
#include "models/rnnoise/rnnoise_model.h"

namespace engine::audio {

namespace {

// Drops the older of two stored frames and appends the new one, keeping the order older first that
// the network expects. For count = 65, values 65 to 129 move to 0 to 64 and the new frame fills 65
// to 129. The size check ensures exactly two frames; values must not point into memory.
void shift_append(std::vector<float> & memory, const float * values, int64_t count) {
    if (count < 0 || int64_t(memory.size()) != 2 * count) {
        throw std::runtime_error("RNNoise tensor size mismatch: conv memory");
    }
    std::copy(memory.begin() + count, memory.end(), memory.begin());
    std::copy(values, values + count, memory.begin() + count);
}

}  // namespace

// Everything that changes from frame to frame in one session. The frame graph refers to the
// weights without owning them, so the session's shared pointer must outlive this object.
struct RnnoiseStreamingSession::State {
    std::vector<float> conv1_memory, conv2_memory, gru1_state, gru2_state, gru3_state, conv1_output, conv2_output;
    std::unique_ptr<RnnoiseFrameGraph> frame_graph;
    RnnoiseAudioDspState dsp;

    explicit State(const RnnoiseWeights & w)
        : conv1_memory(size_t(2 * w.config.input_size), 0.0f), conv2_memory(size_t(2 * w.config.conv1_channels), 0.0f),
          gru1_state(size_t(w.config.gru_size), 0.0f), gru2_state(size_t(w.config.gru_size), 0.0f),
          gru3_state(size_t(w.config.gru_size), 0.0f), conv1_output(size_t(w.config.conv1_channels), 0.0f),
          conv2_output(size_t(w.config.conv2_channels), 0.0f), frame_graph(std::make_unique<RnnoiseFrameGraph>(w)) {}
};

RnnoiseStreamingSession::RnnoiseStreamingSession(std::shared_ptr<const RnnoiseWeights> weights)
    : weights_(std::move(weights)) {
    if (!weights_) throw std::runtime_error("RNNoise streaming session requires weights");
    state_ = std::make_unique<State>(*weights_);
}

RnnoiseStreamingSession::RnnoiseStreamingSession(RnnoiseStreamingSession && other) noexcept
    : weights_(std::move(other.weights_)), state_(std::move(other.state_)) {}

// The old state goes first, because destroying its frame graph still uses the old weights'
// backend. Replacing the weights first could free that backend too early. The destructor keeps the
// same order.
RnnoiseStreamingSession & RnnoiseStreamingSession::operator=(RnnoiseStreamingSession && other) noexcept {
    if (this != &other) {
        state_ = std::move(other.state_);
        weights_ = std::move(other.weights_);
    }
    return *this;
}

RnnoiseStreamingSession::~RnnoiseStreamingSession() {
    state_.reset();
    weights_.reset();
}

// Returns the session to its starting point without rebuilding the graph. The two convolution
// outputs are not cleared, since each run overwrites them before they are read.
void RnnoiseStreamingSession::reset() {
    if (!state_ || !weights_) throw std::runtime_error("RNNoise streaming session is not initialized");
    for (std::vector<float> * v :
         {&state_->conv1_memory, &state_->conv2_memory, &state_->gru1_state, &state_->gru2_state, &state_->gru3_state}) {
        std::fill(v->begin(), v->end(), 0.0f);
    }
    state_->dsp = RnnoiseAudioDspState();
}

// Runs the network on one frame of ready-made features and advances the memories and states,
// without touching the audio state.
RnnoiseFrameOutput RnnoiseStreamingSession::process_frame(const float * features, int64_t count) {
    if (features == nullptr || !weights_ || !state_) throw std::runtime_error("RNNoise streaming session is not initialized");
    const RnnoiseConfig & c = weights_->config;
    if (count != c.input_size) throw std::runtime_error("RNNoise frame feature size mismatch");
    if (!state_->frame_graph) throw std::runtime_error("RNNoise frame graph is not initialized");
    State & s = *state_;
    RnnoiseFrameOutput out;
    // The GRU states serve as input and output at once, which works because run() copies all
    // inputs in before it reads any result back.
    s.frame_graph->run(features, s.conv1_memory, s.conv2_memory, s.gru1_state, s.gru2_state, s.gru3_state,
                       s.conv1_output, s.conv2_output, s.gru1_state, s.gru2_state, s.gru3_state, out.gains, out.vad);
    // The memories move on only after the run, which needs them as they stood before this frame.
    // If the run throws, they are left unshifted.
    shift_append(s.conv1_memory, features, c.input_size);
    shift_append(s.conv2_memory, s.conv1_output.data(), c.conv1_channels);
    return out;
}

// Analysis, network and synthesis must follow one another for the same frame: the gains apply to
// the spectrum data held in frame, and both audio steps advance the session's signal state.
// Returns the activity value.
float RnnoiseStreamingSession::process_audio_frame(const float * in, float * out, int64_t count) {
    if (in == nullptr || out == nullptr || !weights_ || !state_) {
        throw std::runtime_error("RNNoise audio frame session is not initialized");
    }
    if (count != kRnnoiseFrame) throw std::runtime_error("RNNoise audio frame size mismatch");
    const RnnoiseAnalyzedAudioFrame frame = analyze_rnnoise_audio_frame(state_->dsp, in);
    const RnnoiseFrameOutput net = process_frame(frame.features.data(), kRnnoiseFeatures);
    synthesize_rnnoise_audio_frame(state_->dsp, frame, net.gains.data(), out);
    return net.vad;
}

RnnoiseWaveformOutput RnnoiseModel::process_mono_48k(const std::vector<float> & samples) const {
    if (!weights_) throw std::runtime_error("RNNoise model is not initialized");
    if (samples.empty()) throw std::runtime_error("RNNoise waveform input is empty");
    const int64_t n = int64_t(samples.size());
    // Rounds up, so one sample past a full frame yields a second frame, filled out with zeros. The
    // activity list has one value per frame, including such a last one.
    const int64_t frames = (n + kRnnoiseFrame - 1) / kRnnoiseFrame;
    std::vector<float> in(size_t(frames * kRnnoiseFrame), 0.0f), out(size_t(frames * kRnnoiseFrame), 0.0f);
    std::copy(samples.begin(), samples.end(), in.begin());

    // Covers the whole signal, since the cached graph is shared by all callers using these
    // weights.
    std::lock_guard<std::mutex> lock(weights_->sequence_mutex);
    RnnoiseSequenceGraph & graph = cached_sequence_graph(*weights_, std::min<int64_t>(frames, 64));
    const int64_t capacity = graph.capacity();
    // Signal state and network state are created once per call and carried across chunks, so chunk
    // borders leave no seam, while separate calls do not affect each other.
    RnnoiseAudioDspState dsp;
    RnnoiseSequenceState state(weights_->config);
    std::vector<RnnoiseAnalyzedAudioFrame> analysed(static_cast<size_t>(capacity));
    std::vector<float> features(size_t(capacity * kRnnoiseFeatures));
    RnnoiseWaveformOutput result;
    result.sample_rate = 48000;
    for (int64_t e = 0; e < frames; e += capacity) {
        const int64_t count = std::min(capacity, frames - e);
        std::fill(features.begin(), features.end(), 0.0f);
        for (int64_t j = 0; j < count; ++j) {
            // The analysis of every frame in the chunk is kept, because its gains are known only
            // after the whole chunk has gone through the graph. Frames must be analysed in order,
            // as each call advances dsp.
            analysed[size_t(j)] = analyze_rnnoise_audio_frame(dsp, in.data() + (e + j) * kRnnoiseFrame);
            std::copy(analysed[size_t(j)].features.begin(), analysed[size_t(j)].features.end(),
                      features.begin() + j * kRnnoiseFeatures);
        }
        const RnnoiseSequenceRunOutput r = graph.run(features.data(), count, state);
        result.vad.insert(result.vad.end(), r.vad.begin(), r.vad.end());
        for (int64_t j = 0; j < count; ++j) {
            // Row j of the gains starts at j * 32, so frame 2 reads from 64. Synthesis also runs
            // in frame order, on the state the previous frame left behind.
            synthesize_rnnoise_audio_frame(dsp, analysed[size_t(j)], r.gains.data() + j * 32,
                                           out.data() + (e + j) * kRnnoiseFrame);
        }
    }
    // Cuts the zero-filled tail off again, so the output has exactly as many samples as the input.
    out.resize(size_t(n));
    result.samples = std::move(out);
    return result;
}

}  // namespace engine::audio
