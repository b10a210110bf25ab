// The three interfaces through which every model family plugs in: a loader
// that recognises, inspects and loads a model, the loaded model that opens
// task sessions, and the sessions. Both session interfaces inherit the
// session root virtually, so a session offering offline and streaming runs
// has one root part and a caller finds its modes by dynamic cast.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/runtime/records.h"

namespace engine::runtime {

class ILoadedVoiceModel;
class IVoiceTaskSession;

// Endpoints a model with these tasks serves (speech output, transcription
// or other tasks decide the list).
std::vector<std::string> default_api_endpoints_for_capabilities(const CapabilitySet & capabilities);

class IVoiceModelLoader {
public:
    virtual ~IVoiceModelLoader() = default;
    virtual std::string family() const = 0;
    virtual std::vector<std::string> family_aliases() const { return {}; }
    virtual bool can_load(const ModelLoadRequest & request) const = 0;
    virtual ModelInspection inspect(const ModelLoadRequest & request) const = 0;
    virtual std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest & request) const = 0;
    virtual CapabilitySet advertised_capabilities() const { return {}; }
    // "openai_instruct" when a speech-output task is advertised, else "none".
    virtual std::string advertised_instructions_policy() const;
    virtual std::vector<std::string> advertised_api_endpoints() const;

    LoaderAdvertisement advertise() const;
};

class ILoadedVoiceModel {
public:
    virtual ~ILoadedVoiceModel() = default;
    virtual const ModelMetadata & metadata() const = 0;
    virtual const CapabilitySet & capabilities() const = 0;
    virtual std::unique_ptr<IVoiceTaskSession> create_task_session(const TaskSpec & spec,
                                                                   const SessionOptions & options) const = 0;
};

class IVoiceTaskSession {
public:
    virtual ~IVoiceTaskSession() = default;
    virtual std::string family() const = 0;
    virtual VoiceTaskKind task_kind() const = 0;
    virtual RunMode run_mode() const = 0;
    virtual void prepare(const SessionPreparationRequest & request) = 0;
};

class IOfflineVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    virtual TaskResult run(const TaskRequest & request) = 0;
};

class IStreamingVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    using StreamEventSink = std::function<void(const StreamEvent &)>;

    virtual StreamingPolicy streaming_policy() const { return StreamingPolicy{1, 0, 512, 0.0}; }
    virtual void start_stream(const TaskRequest & /*request*/) { reset(); }
    virtual std::optional<StreamEvent> next_stream_event() { return std::nullopt; }
    virtual void set_stream_event_sink(StreamEventSink /*sink*/) {}
    virtual TaskResult finish_stream() { return finalize(); }
    virtual void reset() = 0;
    virtual StreamEvent process_audio_chunk(const AudioChunk & chunk) = 0;
    virtual TaskResult finalize() = 0;
};

}  // namespace engine::runtime
