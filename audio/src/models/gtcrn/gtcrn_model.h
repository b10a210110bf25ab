// GTCRN, the small 16 kHz speech denoiser: a causal network that predicts,
// for every 512-point STFT frame (257 bins, hop 256), a complex ratio mask
// multiplied into the noisy spectrum. Every frame is computed from the
// current frame and fourteen states carried over from earlier frames, so a
// streaming session and the whole-waveform call run the same one-frame
// graph and give the same frames. The architecture is fixed: no size is
// read from the checkpoint, every tensor has a fixed name and shape.
//
// A loaded state is read-only and shared by the model and its sessions;
// sessions on several threads share the state's one backend, whose
// computations are serialised by the state's lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/audio/mono_audio.h"
#include "framework/core/backend.h"
#include "framework/core/tensor.h"
#include "framework/core/weight_store.h"
#include "framework/modules/conv2d.h"
#include "framework/modules/linear.h"
#include "framework/modules/normalization.h"

namespace engine::audio {

// One 2-D convolution with its settings; the _h values act on time, the _w
// values on frequency.
struct Conv2dLayer {
    int64_t in_channels = 0, out_channels = 0, kernel_h = 1, kernel_w = 1;
    int32_t stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0, dilation_h = 1, dilation_w = 1, groups = 1;
    engine::modules::Conv2dWeights weights;
};

// Convolution, folded batch norm, PReLU (tanh for the last block).
struct ConvBlockWeights {
    Conv2dLayer conv;
    engine::modules::BatchNorm2dEvalWeights bn;
    int64_t bn_channels = 0;
    engine::core::TensorValue act;  // slope [1]; not loaded for the last block
    bool is_last = false;
};

// One direction of a single-layer GRU, gate rows reset, update, new.
struct GruWeights {
    engine::modules::LinearWeights ih;  // [3H, 8], bias [3H]
    engine::modules::LinearWeights hh;  // [3H, H], bias [3H]
    int64_t input_size = 8;
    int64_t hidden_size = 0;
};

// rnn1 acts on the first half of the features, rnn2 on the second.
struct GroupedGruWeights {
    GruWeights rnn1, rnn2;
};

struct GTConvBlockWeights {
    Conv2dLayer point_conv1;  // 24 → 16, 1 × 1
    engine::modules::BatchNorm2dEvalWeights point_bn1;
    int64_t point_bn1_channels = 16;
    engine::core::TensorValue point_act;
    Conv2dLayer depth_conv;  // 16 → 16, 3 × 3, 16 groups, time dilation `dilation`
    engine::modules::BatchNorm2dEvalWeights depth_bn;
    int64_t depth_bn_channels = 16;
    engine::core::TensorValue depth_act;
    Conv2dLayer point_conv2;  // 16 → 8, 1 × 1
    engine::modules::BatchNorm2dEvalWeights point_bn2;
    int64_t point_bn2_channels = 8;
    GruWeights att_gru;                   // input 8, hidden 16
    engine::modules::LinearWeights att_fc;  // [8, 16], bias [8]
    int64_t dilation = 1;
};

struct DPGRNNWeights {
    GroupedGruWeights intra_rnn;          // hidden 4 each, forward over frequency
    GroupedGruWeights intra_rnn_reverse;  // hidden 4 each, reverse
    engine::modules::LinearWeights intra_fc;
    engine::modules::NormWeights intra_ln;  // [33, 16] weight and bias
    GroupedGruWeights inter_rnn;            // hidden 8 each, over time
    engine::modules::LinearWeights inter_fc;
    engine::modules::NormWeights inter_ln;
};

struct GTCRNModelState {
    std::string checkpoint_path;
    dade_backend_t backend = nullptr;  // owned
    engine::core::BackendType backend_type = engine::core::BackendType::cpu;
    int threads = 1;  // the configured count; a frame graph takes what its size is worth
    std::shared_ptr<engine::core::BackendWeightStore> weights;
    engine::modules::LinearWeights erb_fc;   // [64, 192]
    engine::modules::LinearWeights ierb_fc;  // [192, 64]
    std::array<ConvBlockWeights, 2> encoder_convs;
    std::array<GTConvBlockWeights, 3> encoder_gt;
    DPGRNNWeights dpgrnn1, dpgrnn2;
    std::array<GTConvBlockWeights, 3> decoder_gt;
    std::array<ConvBlockWeights, 2> decoder_convs;
    // The backend's thread pool and thread count serve one computation at
    // a time: every session's frame compute takes this lock.
    mutable std::mutex compute_mutex;

    GTCRNModelState() = default;
    ~GTCRNModelState();
    GTCRNModelState(const GTCRNModelState &) = delete;
    GTCRNModelState & operator=(const GTCRNModelState &) = delete;
};

class GTCRNStreamingSession;

class GTCRNModel {
public:
    GTCRNModel() = default;
    explicit GTCRNModel(std::shared_ptr<const GTCRNModelState> state);
    GTCRNModel(GTCRNModel && other) noexcept;
    GTCRNModel & operator=(GTCRNModel && other) noexcept;
    GTCRNModel(const GTCRNModel &) = delete;
    GTCRNModel & operator=(const GTCRNModel &) = delete;
    ~GTCRNModel() = default;

    static GTCRNModel load_from_safetensors(const std::filesystem::path & path);
    static GTCRNModel load_from_safetensors(const std::filesystem::path & path,
                                            const engine::core::BackendConfig & config);

    std::unique_ptr<GTCRNStreamingSession> create_streaming_session() const;
    // Mono 16 kHz in, as many enhanced samples out.
    MonoAudioResult denoise_mono_16k(const std::vector<float> & samples) const;

    const std::shared_ptr<const GTCRNModelState> & state() const { return state_; }

private:
    std::shared_ptr<const GTCRNModelState> state_;
};

class GTCRNFrameGraph;

// Complex STFT frames in stream order, one enhanced frame back per call. A
// frame is 514 floats: bin k's real part at 2k, its imaginary part at
// 2k + 1.
class GTCRNStreamingSession {
public:
    struct State {
        std::array<std::vector<float>, 6> conv_caches;
        std::array<std::vector<float>, 6> tra_states;
        std::array<std::vector<float>, 2> inter_states;
        std::unique_ptr<GTCRNFrameGraph> graph;
        State();
        ~State();
        void zero();
    };

    explicit GTCRNStreamingSession(std::shared_ptr<const GTCRNModelState> model);
    GTCRNStreamingSession(GTCRNStreamingSession && other) noexcept;
    GTCRNStreamingSession & operator=(GTCRNStreamingSession && other) noexcept;
    ~GTCRNStreamingSession();

    // `out` may equal `frame`.
    void process_stft_frame(const float * frame, float * out);
    void reset();

    // The carried states (for tests and inspection); null without state.
    State * state() { return state_.get(); }

private:
    std::shared_ptr<const GTCRNModelState> model_;
    std::unique_ptr<State> state_;
};

inline constexpr int64_t kGTCRNFrameFloats = 514;

}  // namespace engine::audio
