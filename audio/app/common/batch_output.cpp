// Files and report lines use an item's safe name; the manifest keeps the
// ids exactly as given. The manifest goes out like every other output (a
// temporary renamed into place, a failed write fails the job).
#include "batch_output.h"

#include <iostream>
#include <map>
#include <stdexcept>

#include "app/common/result_output.h"
#include "framework/io/json.h"

namespace corvel::app {

namespace fs = std::filesystem;
namespace rt = engine::runtime;
using engine::io::json::stringify_string;

namespace {

// An item's file of a per-item JSON output: stem + "_" + suffix + extension,
// in the batch's output folder when it has one (an item's results stay
// together), beside the named path otherwise.
OptionalPath suffixed_json_path(const OptionalPath & path, const std::string & suffix, const OptionalPath & out_dir) {
    // Passing an absent path through lets callers forward optional policy paths without testing
    // them. For seg.json and suffix "a" the name is seg_a.json.
    if (!path) return std::nullopt;
    const fs::path folder = out_dir ? *out_dir : path->parent_path();
    return folder / (path->stem().string() + "_" + suffix + path->extension().string());
}

}  // namespace

void require_distinct_output_names(const AppBatchRequest & batch, const FileOutputPolicy & policy,
                                   const std::optional<fs::path> & text_out) {
    // With no per-item destination nothing can collide, so repeated ids are accepted. The merged
    // audio and manifest paths do not count, as each is written once per batch.
    if (!policy.out_dir && !policy.segments_out && !policy.turns_out && !policy.words_out && !text_out) return;
    std::map<std::string, const std::string *> owners;
    for (const auto & item : batch.requests) {
        const std::string safe = safe_output_name(item.id);
        // emplace leaves an existing entry untouched, so on a clash it->second is the earlier
        // item's id and the message can quote both originals. The stored pointers refer into
        // batch, which outlives the map.
        auto [it, inserted] = owners.emplace(safe, &item.id);
        if (!inserted) {
            throw std::runtime_error("batch items " + stringify_string(*it->second) + " and " +
                                     stringify_string(item.id) + " would write to the same output name " + safe);
        }
    }
}

void emit_batch_item_result(size_t index, const AppRequestResult & item, const FileOutputPolicy & policy) {
    const std::string safe = safe_output_name(item.id);
    std::cout << "request_index=" << index << '\n'
              << "request_id=" << safe << '\n'
              << "[TIMING] request." << safe << ".wall_ms " << item.wall_ms << '\n';
    const rt::TaskResult & result = item.result;
    // All three stay empty without an output folder; the item's result is still passed to
    // emit_task_result.
    OptionalPath single, named_dir, artifacts_dir;
    if (policy.out_dir) {
        if (result.audio) single = *policy.out_dir / (safe + ".wav");
        if (!result.audio_outputs.empty()) named_dir = *policy.out_dir / safe;
        // Audio has first claim on the single-file slot, and an artifact takes it only when the
        // item has no audio. Named audio outputs and multiple artifacts share one folder, named
        // after the item.
        if (result.artifact && !result.audio) single = *policy.out_dir / (safe + artifact_extension(*result.artifact));
        if (!result.artifacts.empty()) artifacts_dir = *policy.out_dir / safe;
    }
    emit_task_result(result, single, named_dir, artifacts_dir, suffixed_json_path(policy.segments_out, safe, policy.out_dir),
                     suffixed_json_path(policy.turns_out, safe, policy.out_dir),
                     suffixed_json_path(policy.words_out, safe, policy.out_dir), policy.wav_options);
}

// Builds the document by hand, in batch order, with a comma before each element but the first. One
// item "a" without audio and no chapters gives {"requests":[{"id":"a"}],"chapters":[]}. The
// samples figure is the size of the whole buffer, not divided by channels.
std::string batch_manifest_json(const AppBatchResult & batch) {
    std::string text = "{\"requests\":[";
    for (size_t i = 0; i < batch.items.size(); ++i) {
        const auto & item = batch.items[i];
        if (i != 0) text += ',';
        text += "{\"id\":" + stringify_string(item.id);
        if (const auto & audio = item.result.audio) {
            text += ",\"sample_rate\":" + std::to_string(audio->sample_rate) +
                    ",\"channels\":" + std::to_string(audio->channels) +
                    ",\"samples\":" + std::to_string(audio->samples.size());
        }
        text += '}';
    }
    text += "],\"chapters\":[";
    for (size_t i = 0; i < batch.chapters.size(); ++i) {
        const auto & chapter = batch.chapters[i];
        if (i != 0) text += ',';
        text += "{\"id\":" + stringify_string(chapter.id) + ",\"start_sample\":" +
                std::to_string(chapter.start_sample) + ",\"end_sample\":" + std::to_string(chapter.end_sample) + '}';
    }
    return text + "]}";
}

void emit_batch_summary(const AppBatchResult & batch, const FileOutputPolicy & policy) {
    if (batch.merged_audio) {
        // Thrown before the manifest is written, so this failure leaves no manifest describing
        // audio that was not saved.
        if (!policy.out) throw std::runtime_error("merged batch audio requires --out");
        write_wav_output(*policy.out, *batch.merged_audio, policy.wav_options);
        std::cout << "merged_audio_out=" << printable_value(policy.out->string()) << '\n';
    }
    if (policy.batch_manifest_out) {
        write_text_file_checked(*policy.batch_manifest_out, batch_manifest_json(batch) + "\n", "batch manifest");
        std::cout << "batch_manifest_out=" << printable_value(policy.batch_manifest_out->string()) << '\n';
    }
}

void emit_batch_result(const AppBatchResult & batch, const FileOutputPolicy & policy) {
    // The summary goes first, so merged audio without --out stops the job before any per-item file
    // is written by the loop below.
    emit_batch_summary(batch, policy);
    for (size_t i = 0; i < batch.items.size(); ++i) emit_batch_item_result(i, batch.items[i], policy);
    std::cout << "[TIMING] session.prepare_ms " << batch.prepare_ms << '\n'
              << "[TIMING] session.wall_ms " << batch.wall_ms << '\n';
}

BatchItemCallback make_batch_item_callback(const FileOutputPolicy & policy, bool metrics,
                                           const AppBatchRequest & batch, const std::optional<fs::path> & text_out) {
    // metrics is copied, while the other three are captured by reference and read again on each
    // call.
    return [&policy, metrics, &batch, &text_out](size_t index, const AppRequestResult & item) {
        emit_batch_item_result(index, item, policy);
        const std::string safe = safe_output_name(item.id);
        if (metrics) {
            std::optional<AudioMetricsInfo> input;
            // index must be the item's position in batch.requests, since the input figures are
            // taken from the request there. Without input audio the optional stays empty.
            if (const auto & audio = batch.requests[index].request.audio_input) {
                input = AudioMetricsInfo{audio->sample_rate, audio->channels, uint64_t(audio->samples.size())};
            }
            emit_task_metrics(item.result, input, item.wall_ms, "metrics[" + safe + "]");
        }
        // suffixed_json_path returns nothing only for an absent path, so the test on text_out
        // makes the dereference valid. It keeps whatever extension was given: out.txt for item "a"
        // becomes out_a.txt.
        if (text_out) write_text_output(item.result, *suffixed_json_path(text_out, safe, policy.out_dir), "text_out[" + safe + "]");
    };
}

}  // namespace corvel::app
