// The session base every family's task session derives from first: a copy
// of the session options, the execution context that owns the backend, a
// graph executor, keyed stores, and the prepared flag that guards the run
// operations. Beside it, the request helpers sessions and the program
// share: preparation requests, one request per text chunk, audio appending
// and artifacts.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "framework/core/backend.h"
#include "framework/debug/logging.h"
#include "framework/runtime/graph_executor.h"
#include "framework/runtime/records.h"
#include "framework/text/chunking.h"

namespace engine::runtime {

struct StoredArtifact {
    std::string tag;
    std::vector<int64_t> shape;
    std::variant<std::vector<int32_t>, std::vector<float>, std::vector<uint8_t>, std::string> payload;
};

using ArtifactStore = std::unordered_map<std::string, StoredArtifact>;

struct RuntimeWorkspace {
    std::unordered_map<std::string, std::vector<float>> f32;
    std::unordered_map<std::string, std::vector<int32_t>> i32;
    std::unordered_map<std::string, std::vector<int64_t>> i64;
};

class RuntimeSessionBase {
public:
    // Backend initialisation failures propagate.
    explicit RuntimeSessionBase(SessionOptions options);
    virtual ~RuntimeSessionBase();
    RuntimeSessionBase(const RuntimeSessionBase &) = delete;
    RuntimeSessionBase & operator=(const RuntimeSessionBase &) = delete;

    const SessionOptions & options() const { return options_; }
    core::ExecutionContext & execution_context() { return context_; }
    const core::ExecutionContext & execution_context() const { return context_; }
    ArtifactStore & artifacts() { return artifacts_; }
    const ArtifactStore & artifacts() const { return artifacts_; }
    std::unordered_map<std::string, std::any> & cache() { return cache_; }
    const std::unordered_map<std::string, std::any> & cache() const { return cache_; }
    RuntimeWorkspace & workspace() { return workspace_; }
    const RuntimeWorkspace & workspace() const { return workspace_; }
    GraphExecutor & graph_executor() { return executor_; }
    const GraphExecutor & graph_executor() const { return executor_; }

    void mark_prepared() { prepared_ = true; }
    bool is_prepared() const { return prepared_; }
    // Throws "session prepare() must be called before <operation>".
    void require_prepared(std::string_view operation) const;

    void trace(debug::LogLevel level, std::string_view component, std::string_view message) const;
    debug::ScopeTimer profile(debug::LogLevel level, std::string_view component, std::string_view label) const;

private:
    SessionOptions options_;
    core::ExecutionContext context_;
    ArtifactStore artifacts_;
    std::unordered_map<std::string, std::any> cache_;
    RuntimeWorkspace workspace_;
    GraphExecutor executor_;
    bool prepared_ = false;
};

SessionPreparationRequest build_preparation_request(const TaskRequest & request);
SessionPreparationRequest build_preparation_request(const AudioBuffer & audio);

std::vector<TaskRequest> chunk_text_request(const TaskRequest & request, int64_t max_chunk_size);
std::vector<TaskRequest> chunk_text_request(const TaskRequest & request, int64_t max_chunk_size,
                                            text::TextChunkMode mode);

// Adopts the source's format when the destination has none; otherwise the
// formats must match. Checks everything before touching the destination.
void append_audio_buffer(AudioBuffer & destination, const AudioBuffer & source);

std::vector<uint8_t> bytes_from_string(std::string_view text);
VoiceArtifact make_voice_artifact(ArtifactKind kind, std::string id, std::vector<uint8_t> bytes, StringMap metadata);
VoiceArtifact make_text_artifact(ArtifactKind kind, std::string id, std::string_view text, StringMap metadata);

}  // namespace engine::runtime
