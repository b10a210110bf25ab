// MarbleNet on the engine's backend: log-mel features of the input, a
// Jasper encoder whose batch norms are folded into the convolutions once
// per runtime, and a per-frame classifier; frames whose speech probability
// reaches the threshold become segments. One graph is kept per input frame
// count (and backend, thread count and weights).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/backend.h"
#include "framework/core/weight_store.h"
#include "framework/modules/conv1d.h"
#include "framework/modules/streaming_conv.h"
#include "framework/runtime/records.h"
#include "models/marblenet_vad/marblenet_weights.h"

namespace engine::models::marblenet_vad {

struct MarbleNetLogits {
    int64_t frames = 0;
    int64_t classes = 0;
    std::vector<float> scores;  // frame-major
};

struct BackendConv1dWeights {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int64_t stride = 1;
    int64_t dilation = 1;
    int64_t padding = 0;
    int64_t groups = 1;
    bool has_bias = false;
    modules::Conv1dWeights regular;
    modules::DepthwiseConv1dWeights depthwise;
};

struct BackendSeparableConvBn {
    BackendConv1dWeights depthwise;
    BackendConv1dWeights pointwise;
};

struct BackendConvBn {
    BackendConv1dWeights conv;
};

struct BackendJasperBlockWeights {
    bool separable = false;
    std::vector<BackendSeparableConvBn> separable_repeats;
    std::vector<BackendConvBn> plain_repeats;
    bool residual = false;
    BackendConvBn residual_path;
};

struct MarbleNetBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    std::vector<BackendJasperBlockWeights> blocks;
    BackendConv1dWeights classifier;
};

// Log-mel features, frame-major (frames x mels), padded with zero frames to
// the configured multiple.
std::vector<float> extract_runtime_audio_features(const MarbleNetWeights & weights, const runtime::AudioBuffer & audio);

// The speech probability of one frame's class scores: the logistic function
// of a single score, else class 1 against class 0.
float marblenet_speech_probability(const float * scores, int64_t classes);
// Runs of frames at or above the threshold as segments at the input rate,
// ends clipped to the input's length.
std::vector<runtime::SpeechSegment> marblenet_segments(const MarbleNetLogits & logits, float threshold,
                                                       int64_t samples_per_frame, int64_t model_rate,
                                                       int64_t input_rate, int64_t input_frames);

class MarbleNetRuntime {
public:
    class Graph;

    MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights, const core::ExecutionContext & context,
                     assets::TensorStorageType storage);
    ~MarbleNetRuntime();
    MarbleNetRuntime(const MarbleNetRuntime &) = delete;
    MarbleNetRuntime & operator=(const MarbleNetRuntime &) = delete;

    std::vector<float> extract_audio_features(const runtime::AudioBuffer & audio) const;
    MarbleNetLogits infer_features(const std::vector<float> & features, int64_t frames);
    MarbleNetLogits infer_audio(const runtime::AudioBuffer & audio);
    std::vector<runtime::SpeechSegment> detect_speech(const runtime::AudioBuffer & audio, float threshold);
    Graph & ensure_graph(int64_t frames);

    const MarbleNetBackendWeights & backend_weights() const { return *backend_weights_; }
    // How many graphs were built so far.
    int64_t graph_builds() const { return graph_builds_; }

private:
    std::shared_ptr<const MarbleNetWeights> weights_;
    std::shared_ptr<MarbleNetBackendWeights> backend_weights_;
    const core::ExecutionContext * context_ = nullptr;
    std::unique_ptr<Graph> graph_;
    int64_t graph_builds_ = 0;
};

MarbleNetLogits infer_runtime_audio(MarbleNetRuntime & runtime, const MarbleNetWeights & weights,
                                    const runtime::AudioBuffer & audio);

}  // namespace engine::models::marblenet_vad
