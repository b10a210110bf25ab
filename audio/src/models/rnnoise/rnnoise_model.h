// RNNoise, the 48 kHz speech denoiser: per 480-sample frame (10 ms) a small
// recurrent network turns 65 hand-made features into 32 band gains and a
// voice-activity probability; the signal analysis and synthesis around it
// are in rnnoise_dsp.h. The network runs on a backend in two graphs: one
// frame per computation for a streaming session, and up to 64 frames per
// computation for whole signals, the latter kept in a cache inside the
// weights. Both carry the two convolution memories and the three GRU
// states the same way, so the two roads give the same samples.
//
// Weights are shared read-only by handles and sessions; every graph
// computation on their backend takes the weights' compute lock, and the
// offline runs, which share the cached graph, take the sequence lock for
// their whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/core/backend.h"
#include "framework/core/tensor.h"
#include "framework/core/weight_store.h"
#include "framework/modules/linear.h"

namespace engine::audio {

struct RnnoiseConfig {
    int64_t input_size = 65;
    int64_t conv1_channels = 128;
    int64_t conv2_channels = 384;
    int64_t gru_size = 384;
    int64_t output_bands = 32;
};

// A causal convolution of kernel 3 as one linear layer over three stacked
// frames: column k·in + i multiplies channel i of the frame 2 − k back.
struct ConvGraphWeights {
    engine::modules::LinearWeights linear;  // [out, 3·in], bias [out]
    int64_t in_channels = 0, out_channels = 0, kernel_size = 3;
};

struct GruGraphWeights {
    engine::modules::LinearWeights input;   // [1152, 384], bias [1152]
    engine::modules::LinearWeights hidden;  // [1152, 384], bias [1152]
    int64_t input_size = 384, hidden_size = 384;
};

class RnnoiseSequenceGraph;

struct RnnoiseWeights {
    RnnoiseConfig config;
    std::filesystem::path source_path;
    dade_backend_t backend = nullptr;  // owned
    engine::core::BackendType backend_type = engine::core::BackendType::cpu;
    int threads = 1;  // the configured count; the frame graph takes what its size is worth
    std::shared_ptr<engine::core::BackendWeightStore> store;
    ConvGraphWeights conv1, conv2;
    GruGraphWeights gru1, gru2, gru3;
    engine::modules::LinearWeights dense_out, vad_dense;
    mutable std::unique_ptr<RnnoiseSequenceGraph> sequence_graph;
    mutable std::mutex compute_mutex;
    mutable std::mutex sequence_mutex;

    RnnoiseWeights();
    ~RnnoiseWeights();
    RnnoiseWeights(const RnnoiseWeights &) = delete;
    RnnoiseWeights & operator=(const RnnoiseWeights &) = delete;
};

// The memories and states one sequence run hands to the next.
struct RnnoiseSequenceState {
    std::vector<float> conv1_memory, conv2_memory, gru1, gru2, gru3;
    explicit RnnoiseSequenceState(const RnnoiseConfig & config);
};

struct RnnoiseSequenceRunOutput {
    std::vector<float> gains;  // count × 32, frame-major
    std::vector<float> vad;    // count
};

struct RnnoiseSequenceOutput {
    std::vector<float> gains;  // frames × bands, frame-major
    std::vector<float> vad;
    int64_t frames = 0;
    int64_t bands = 0;
};

struct RnnoiseFrameOutput {
    std::vector<float> gains;
    float vad = 0.0f;
};

struct RnnoiseWaveformOutput {
    int32_t sample_rate = 48000;
    std::vector<float> samples;
    std::vector<float> vad;  // one per 480-sample frame, the last counted even when partial
};

struct RnnoiseGraphDeleter {
    void operator()(dade_context * ctx) const { dade_free(ctx); }
};

class RnnoiseFrameGraph {
public:
    explicit RnnoiseFrameGraph(const RnnoiseWeights & weights);
    ~RnnoiseFrameGraph();
    RnnoiseFrameGraph(const RnnoiseFrameGraph &) = delete;
    RnnoiseFrameGraph & operator=(const RnnoiseFrameGraph &) = delete;

    // The inputs may be the same vectors as the outputs.
    void run(const float * features, const std::vector<float> & conv1_memory, const std::vector<float> & conv2_memory,
             const std::vector<float> & gru1, const std::vector<float> & gru2, const std::vector<float> & gru3,
             std::vector<float> & conv1_output, std::vector<float> & conv2_output, std::vector<float> & gru1_out,
             std::vector<float> & gru2_out, std::vector<float> & gru3_out, std::vector<float> & gains, float & vad);

    static engine::core::TensorValue gru(engine::core::ModuleBuildContext & ctx, const engine::core::TensorValue & x,
                                         const engine::core::TensorValue & h, const engine::core::TensorValue & ones,
                                         const GruGraphWeights & w);

private:
    const RnnoiseWeights * weights_ = nullptr;
    std::unique_ptr<dade_context, RnnoiseGraphDeleter> ctx_;
    engine::core::TensorValue features_, conv1_memory_, conv2_memory_, gru1_, gru2_, gru3_, ones_;
    engine::core::TensorValue c1_, c2_, h1_, h2_, h3_, gains_, vad_;
    dade_cgraph * graph_ = nullptr;
    dade_backend_buffer_t buffer_ = nullptr;
    dade_backend_graph_plan_t plan_ = nullptr;
};

class RnnoiseSequenceGraph {
public:
    RnnoiseSequenceGraph(const RnnoiseWeights & weights, int64_t capacity);
    ~RnnoiseSequenceGraph();
    RnnoiseSequenceGraph(const RnnoiseSequenceGraph &) = delete;
    RnnoiseSequenceGraph & operator=(const RnnoiseSequenceGraph &) = delete;

    int64_t capacity() const { return capacity_; }
    // Runs all `capacity` steps (zero frames after `count`); the state is
    // the one after the last step.
    RnnoiseSequenceRunOutput run(const float * features, int64_t count, RnnoiseSequenceState & state) const;

private:
    const RnnoiseWeights * weights_ = nullptr;
    int64_t capacity_ = 0;
    std::unique_ptr<dade_context, RnnoiseGraphDeleter> ctx_;
    engine::core::TensorValue features_, conv1_memory_, conv2_memory_, gru1_, gru2_, gru3_, ones_;
    engine::core::TensorValue gains_, vad_, conv1_out_, conv2_out_, h1_, h2_, h3_;
    dade_cgraph * graph_ = nullptr;
    dade_backend_buffer_t buffer_ = nullptr;
    dade_backend_graph_plan_t plan_ = nullptr;
};

class RnnoiseStreamingSession;

class RnnoiseModel {
public:
    RnnoiseModel() = default;
    explicit RnnoiseModel(std::shared_ptr<const RnnoiseWeights> weights);
    RnnoiseModel(RnnoiseModel && other) noexcept;
    RnnoiseModel & operator=(RnnoiseModel && other) noexcept;
    RnnoiseModel(const RnnoiseModel &) = delete;
    RnnoiseModel & operator=(const RnnoiseModel &) = delete;

    static RnnoiseModel load_from_safetensors(const std::filesystem::path & path);
    static RnnoiseModel load_from_safetensors(const std::filesystem::path & path,
                                              const engine::core::BackendConfig & config);

    const RnnoiseConfig & config() const;
    const std::filesystem::path & source_path() const;
    std::unique_ptr<RnnoiseStreamingSession> create_streaming_session() const;
    RnnoiseSequenceOutput infer_features(const std::vector<float> & features, int64_t frames,
                                         int64_t feature_count) const;
    RnnoiseWaveformOutput process_mono_48k(const std::vector<float> & samples) const;

    const std::shared_ptr<const RnnoiseWeights> & weights() const { return weights_; }

private:
    std::shared_ptr<const RnnoiseWeights> weights_;
};

struct RnnoiseAudioDspState;

class RnnoiseStreamingSession {
public:
    struct State;

    explicit RnnoiseStreamingSession(std::shared_ptr<const RnnoiseWeights> weights);
    RnnoiseStreamingSession(RnnoiseStreamingSession && other) noexcept;
    RnnoiseStreamingSession & operator=(RnnoiseStreamingSession && other) noexcept;
    ~RnnoiseStreamingSession();

    void reset();
    // One network step on a given feature vector.
    RnnoiseFrameOutput process_frame(const float * features, int64_t count);
    // 480 samples in, 480 out; returns the frame's voice-activity value.
    float process_audio_frame(const float * in, float * out, int64_t count);

private:
    std::shared_ptr<const RnnoiseWeights> weights_;
    std::unique_ptr<State> state_;
};

}  // namespace engine::audio

namespace engine::audio {

// The weights' cached sequence graph with room for `needed` frames, built
// anew when the cached one is smaller; the caller holds the weights'
// sequence lock.
RnnoiseSequenceGraph & cached_sequence_graph(const RnnoiseWeights & weights, int64_t needed);

}  // namespace engine::audio
