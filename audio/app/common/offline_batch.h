// Many requests through one prepared offline session: the session is
// prepared once with the first item's request, items run strictly in order,
// and each finished item is handed to a callback before the next one runs.
// Optionally the items' primary audio is joined into one buffer with a
// chapter per item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/batch_inputs.h"
#include "framework/runtime/voice_model.h"

namespace corvel::app {

enum class AudioMergeMode : int32_t { none = 0, concat = 1 };

struct AppRequestResult {
    std::string id;  // as given, not sanitised
    engine::runtime::TaskResult result;
    double wall_ms = 0.0;  // this item's run alone
};

// Frames of the merged audio; the end is exclusive.
struct AudioChapter {
    std::string id;
    int64_t start_sample = 0;
    int64_t end_sample = 0;
};

struct AppBatchResult {
    std::vector<AppRequestResult> items;
    std::optional<engine::runtime::AudioBuffer> merged_audio;
    std::vector<AudioChapter> chapters;
    double prepare_ms = 0.0;
    double wall_ms = 0.0;  // preparation and every item, not the merge
};

using BatchItemCallback = std::function<void(size_t index, const AppRequestResult & item)>;

// Exactly "none" or "concat".
AudioMergeMode parse_audio_merge_mode(const std::string & text);

AppBatchResult run_offline_batch(engine::runtime::IVoiceTaskSession & session,
                                 engine::runtime::IOfflineVoiceTaskSession & offline_session,
                                 const AppBatchRequest & batch, AudioMergeMode merge_mode,
                                 const BatchItemCallback & on_item);

}  // namespace corvel::app
