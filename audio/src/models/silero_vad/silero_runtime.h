// The Silero voice-activity network on the engine's backend: 512 new
// samples at 16 kHz per chunk, each behind the last 64 samples of the
// previous chunk, an LSTM state carried from chunk to chunk on the host,
// one speech probability per chunk. One graph is built per batch size and
// kept. The same class turns probabilities into segments offline and steps
// the streaming speech state machine (silero_decisions.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/backend.h"
#include "framework/runtime/records.h"
#include "models/silero_vad/silero_weights.h"

namespace engine::models::silero_vad {

struct SileroVADConfig {
    float threshold = 0.5f;
    int32_t min_speech_duration_ms = 250;
    int32_t min_silence_duration_ms = 100;
    int32_t speech_pad_ms = 30;
    float max_speech_duration_s = 1000000000.0f;
    float neg_threshold = -1.0f;
    int32_t min_silence_at_max_speech_ms = 98;
    bool use_max_poss_sil_at_max_speech = true;
};

struct SileroSpeechTimestamp {
    int64_t start = 0;
    int64_t end = 0;
};

inline constexpr int64_t kSileroChunk = 512;
inline constexpr int64_t kSileroContext = 64;
inline constexpr int64_t kSileroHidden = 128;
inline constexpr int32_t kSileroSampleRate = 16000;

class SileroRuntime {
public:
    struct ChunkGraph;

    SileroRuntime(std::shared_ptr<const SileroWeights> weights, const core::ExecutionContext & context,
                  assets::TensorStorageType storage);
    ~SileroRuntime();
    SileroRuntime(const SileroRuntime &) = delete;
    SileroRuntime & operator=(const SileroRuntime &) = delete;

    void reset(int64_t batch);
    void reset_states(int64_t batch);
    void ensure_state(int64_t batch, int32_t sample_rate);
    void ensure_chunk_graph(int64_t batch);
    void prepare(int32_t sample_rate);
    std::vector<float> infer_chunk(const std::vector<float> & samples, int64_t batch, int32_t sample_rate);
    std::vector<float> audio_forward(const std::vector<float> & waveform, int64_t batch, int64_t samples_per_row,
                                     int32_t sample_rate);

    static std::vector<SileroSpeechTimestamp> decode_speech_timestamps(const std::vector<float> & probabilities,
                                                                       int64_t audio_length, int32_t sample_rate,
                                                                       const SileroVADConfig & config);
    runtime::TaskResult build_offline_result(const std::vector<float> & mono_samples, int32_t sample_rate,
                                             const SileroVADConfig & config);
    runtime::TaskResult run_offline(const runtime::AudioBuffer & audio, const SileroVADConfig & config);
    runtime::StreamEvent build_stream_event(float probability, const SileroVADConfig & config, int64_t chunk_start);
    runtime::StreamEvent process_chunk(const runtime::AudioChunk & chunk, const SileroVADConfig & config);
    runtime::TaskResult finalize_stream(const SileroVADConfig & config) const;

    // Read access for tests and benchmarks.
    const SileroBackendWeights & backend_weights() const { return *backend_weights_; }
    const std::vector<float> & hidden_state() const { return hidden_; }
    const std::vector<float> & cell_state() const { return cell_; }
    const std::vector<float> & context_state() const { return context_; }
    int64_t state_batch() const { return state_batch_; }
    int32_t state_sample_rate() const { return state_sample_rate_; }
    // The batch of the installed graph, 0 without one; and how many graphs
    // were built so far.
    int64_t graph_batch() const;
    int64_t graph_builds() const { return graph_builds_; }
    // The threads the installed graph computes on (0 without one): what its
    // size is worth, at most the configured count.
    int chunk_graph_threads() const;
    // The installed chunk graph (null without one), for timing its
    // computation alone.
    dade_cgraph * chunk_graph() const;

private:
    void clear_stream();

    const core::ExecutionContext & context_ref_;
    std::shared_ptr<const SileroWeights> weights_;
    std::shared_ptr<SileroBackendWeights> backend_weights_;
    std::unique_ptr<ChunkGraph> graph_;
    std::vector<float> hidden_;
    std::vector<float> cell_;
    std::vector<float> context_;
    int64_t state_batch_ = 1;
    int32_t state_sample_rate_ = 0;
    bool triggered_ = false;
    int64_t pending_silence_end_ = 0;
    int64_t next_chunk_start_ = 0;
    int64_t current_speech_start_ = 0;
    std::vector<SileroSpeechTimestamp> finished_segments_;
    int64_t graph_builds_ = 0;
    std::vector<float> input_scratch_;
};

}  // namespace engine::models::silero_vad
