// The chunked model step: a long source cut into consecutive chunks of a
// fixed length, each written as a 16-bit WAV file and run as one offline
// request on one prepared session; the chunks' primary audio is joined end
// to end and their transcripts with single spaces. Variables are set only
// once every chunk has run.
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "app/common/request_builder.h"
#include "app/common/request_json.h"
#include "app/common/result_output.h"
#include "app/workflow/workflow_internal.h"
#include "framework/audio/waveform.h"

namespace corvel::app::workflow {

namespace fs = std::filesystem;
namespace rt = engine::runtime;

namespace {

// The track that decides where each chunk is repainted, with the settings for finding activity in
// it. The step replaces these defaults using fallbacks with the same numbers, so a changed default
// has to be changed in both places.
struct Timing {
    rt::AudioBuffer audio;
    float threshold_dbfs = -40.0f;
    double window_seconds = 0.1;
    double margin_seconds = 0.25;
};

// Frames of `seconds` at `rate`, cut toward zero; refused when the product
// is not a finite count of at least one frame.
int64_t chunk_frame_count(double seconds, int32_t rate) {
    // 0.5 s at 44100 Hz gives 22050 frames, while 0.00001 s gives 0.441, cut to 0 and refused. The
    // negated test also catches NaN, and the upper limit stays below 2^63, so the cast is defined.
    // A count of zero would keep the chunk loop from advancing.
    const double frames = std::trunc(seconds * double(rate));
    if (!(frames >= 1.0) || frames >= 9.2e18) throw std::runtime_error("chunked_model computed invalid chunk frame count");
    return int64_t(frames);
}

}  // namespace

// Source, chunk length, timing and mode are checked before the model is loaded, so a mistake there
// costs no load. One session then serves the chunks in order, and results are gathered in memory
// until the loop ends.
void run_chunked_model_step(const rt::ModelRegistry & registry, const json::Value & step,
                            const WorkflowRunOptions & options, WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    const json::Value * request_template = present(step, "request");
    if (request_template == nullptr || !request_template->is_object()) {
        throw std::runtime_error("chunked_model step requires request object: " + id);
    }
    // Names the request member that plays two parts: it gives the path of the long source here,
    // and in each chunk's request it is replaced by the path of that chunk's file.
    const std::string audio_key = workflow_optional_string(step, "audio_key").value_or("audio");

    rt::AudioBuffer source;
    // Inline audio_data wins over the path when both are given. The string_view argument picks a
    // different overload from the path one, and this text is not placeholder-expanded.
    if (const json::Value * data = present(*request_template, "audio_data")) {
        source = corvel::cli::read_audio_buffer(std::string_view(data->as_string()));
    } else {
        source = corvel::cli::read_audio_buffer(resolve_workflow_path(workflow_string(*request_template, audio_key), context));
    }
    // The code below divides by the channel count and the rate, so both must be at least 1 from
    // here on.
    if (source.sample_rate < 1 || source.channels < 1 || source.samples.empty()) {
        throw std::runtime_error("chunked_model input audio is invalid: " + id);
    }
    const int32_t rate = source.sample_rate;
    const int32_t channels = source.channels;
    // A frame is one sample for each channel. The integer division drops an incomplete last frame:
    // 9 samples in 2 channels make 4 frames.
    const int64_t total_frames = int64_t(source.samples.size() / size_t(channels));

    const double chunk_seconds = present(step, "chunk_seconds") ? present(step, "chunk_seconds")->as_number() : 30.0;
    const double overlap_seconds = present(step, "overlap_seconds") ? present(step, "overlap_seconds")->as_number() : 0.0;
    // Chunks are joined end to end, so an overlap would be heard twice; the field is accepted only
    // as 0. NaN fails either test.
    if (!(chunk_seconds > 0.0) || overlap_seconds != 0.0) {
        throw std::runtime_error("chunked_model requires chunk_seconds > 0 and overlap_seconds == 0");
    }
    const int64_t chunk_frames = chunk_frame_count(chunk_seconds, rate);

    std::optional<Timing> timing;
    // With the same rate and channel count, one frame number means the same moment in both tracks.
    // The length check keeps every chunk's range inside the timing samples; a longer timing track
    // is accepted.
    if (auto timing_path = workflow_optional_path(step, "timing_audio", context)) {
        timing.emplace();
        timing->audio = corvel::cli::read_audio_buffer(*timing_path);
        if (timing->audio.sample_rate != rate || timing->audio.channels != channels) {
            throw std::runtime_error("chunked_model timing_audio must match the source sample rate and channel count");
        }
        if (int64_t(timing->audio.samples.size() / size_t(channels)) < total_frames) {
            throw std::runtime_error("chunked_model timing_audio is shorter than the source audio");
        }
    }
    const bool repaint_from_timing = workflow_optional_bool(step, "set_repaint_window_from_timing", false);
    if (repaint_from_timing && !timing) {
        throw std::runtime_error("chunked_model set_repaint_window_from_timing requires timing_audio");
    }
    if (timing) {
        timing->threshold_dbfs = float(workflow_number(step, "timing_threshold_dbfs", -40.0));
        timing->window_seconds = workflow_number(step, "timing_window_seconds", 0.1);
        timing->margin_seconds = workflow_number(step, "timing_margin_seconds", 0.25);
    }
    // Applies only when the timing flag is off: if a step sets both, the window found from the
    // timing track is used.
    const bool repaint_whole = workflow_optional_bool(step, "set_repaint_window", false);

    const rt::ModelLoadRequest load = step_load_request(step, options, context, false);
    const rt::SessionOptions session_options = step_session_options(step, options, context);
    rt::TaskSpec spec;
    spec.task = rt::parse_voice_task_kind(workflow_string(step, "task"));
    spec.mode = rt::parse_run_mode(workflow_optional_string(step, "mode").value_or("offline"));
    if (spec.mode != rt::RunMode::Offline) throw std::runtime_error("chunked_model steps require offline mode: " + id);

    const auto model = registry.load(load);
    const auto session = model->create_task_session(spec, session_options);
    // A plain pointer into the object that session owns, so it is valid only while session lives.
    auto * offline = dynamic_cast<rt::IOfflineVoiceTaskSession *>(session.get());
    if (offline == nullptr) throw std::runtime_error("chunked_model step does not support offline execution: " + id);

    const fs::path step_dir = context.out_dir / id;
    const fs::path chunk_dir = step_dir / "chunks";
    make_output_folder(chunk_dir, "chunked_model step " + id, chunk_dir);

    rt::AudioBuffer joined;
    bool have_audio = false;
    std::vector<std::string> texts;
    std::string language;
    // With 70 s of source at 48000 Hz and 30 s chunks, chunk_frames is 1440000: the starts are 0,
    // 1440000 and 2880000, and the last chunk has the remaining 480000 frames.
    for (int64_t start = 0, index = 0; start < total_frames; start += chunk_frames, ++index) {
        const int64_t length = std::min(chunk_frames, total_frames - start);
        rt::AudioBuffer chunk;
        chunk.sample_rate = rate;
        chunk.channels = channels;
        // Samples are interleaved, so frame positions are multiplied by the channel count: frame
        // 1440000 of a stereo source begins at sample 2880000.
        chunk.samples.assign(source.samples.begin() + start * channels,
                             source.samples.begin() + (start + length) * channels);
        const fs::path chunk_path = chunk_dir / ("chunk_" + std::to_string(index) + ".wav");
        write_runtime_audio(chunk_path, chunk);

        // Expanded afresh from the template for each chunk, so members set for one chunk do not
        // carry over to the next. The assignments come after the expansion and therefore replace a
        // duration_seconds or repaint window written in the template.
        json::Value expanded = expanded_json(*request_template, context);
        json::Object members = expanded.as_object();
        const double duration = double(length) / double(rate);
        members[audio_key] = json::Value::make_string(chunk_path.string());
        members["duration_seconds"] = json::Value::make_number(duration);
        if (repaint_from_timing) {
            const auto region = engine::audio::find_interleaved_audio_activity_region(
                timing->audio.samples, channels, rate, start, length, timing->threshold_dbfs, timing->window_seconds,
                timing->margin_seconds);
            // The region is counted in frames of the whole track, the request in seconds from the
            // chunk's start. For a chunk starting at 1440000 at 48000 Hz, a region from 1488000 to
            // 1920000 becomes 1.0 to 10.0. Without activity both ends are the chunk's duration,
            // which gives an empty window at its end.
            const double repaint_start = region.found ? double(region.start_frame - start) / double(rate) : duration;
            const double repaint_end = region.found ? double(region.end_frame - start) / double(rate) : duration;
            members["repaint_start"] = json::Value::make_number(repaint_start);
            members["repaint_end"] = json::Value::make_number(repaint_end);
        } else if (repaint_whole) {
            members["repaint_start"] = json::Value::make_number(0.0);
            members["repaint_end"] = json::Value::make_number(duration);
        }
        const rt::TaskRequest request =
            corvel::cli::build_request_from_json(json::Value::make_object(std::move(members)), context.workflow_dir);
        // The session is prepared once, from the first request. No later chunk is longer than the
        // first, since only the last one can be shorter.
        if (index == 0) session->prepare(rt::build_preparation_request(request));
        rt::TaskResult result = offline->run(request);

        if (result.text_output) {
            // Empty transcripts are kept as well, so texts.empty() means that no chunk returned
            // text at all. The language is the first non-empty one reported.
            texts.push_back(result.text_output->text);
            if (language.empty()) language = result.text_output->language;
        }
        if (result.audio) {
            // The first audio result fixes the format, and a later one that differs throws,
            // because the joined samples share a single rate and channel count. The flag is
            // separate from joined.samples because a result may hold a format and no samples.
            if (!have_audio) {
                joined.sample_rate = result.audio->sample_rate;
                joined.channels = result.audio->channels;
                have_audio = true;
            } else if (result.audio->sample_rate != joined.sample_rate || result.audio->channels != joined.channels) {
                throw std::runtime_error("chunked_model output sample rate/channel count changed across chunks: " + id);
            }
            joined.samples.insert(joined.samples.end(), result.audio->samples.begin(), result.audio->samples.end());
        }
    }

    // Whether the model returns audio is known only after it has run, so a missing audio_out is
    // reported here. Text needs no such field: it falls back to a file named after the step in the
    // step's folder.
    if (!joined.samples.empty()) {
        const auto audio_out = workflow_optional_path(step, "audio_out", context);
        if (!audio_out) throw std::runtime_error("chunked_model audio output requires audio_out: " + id);
        write_runtime_audio(*audio_out, joined);
        context.variables[id + ".audio_path"] = audio_out->string();
        std::cout << "audio_out=" << printable_value(audio_out->string()) << '\n';
    } else if (texts.empty()) {
        throw std::runtime_error("chunked_model produced no audio or text: " + id);
    }
    if (!texts.empty()) {
        std::string text;
        // "one" and "two" give "one two". The file gets a closing newline; the variable does not,
        // so it can be placed inside other text.
        for (size_t i = 0; i < texts.size(); ++i) text += (i == 0 ? "" : " ") + texts[i];
        const fs::path text_path = workflow_optional_path(step, "text_out", context).value_or(step_dir / (id + ".txt"));
        write_text_file_checked(text_path, text + "\n", "text output");
        context.variables[id + ".text"] = text;
        // Set only when a chunk reported a language, so a later step cannot count on this
        // variable.
        if (!language.empty()) context.variables[id + ".language"] = language;
        context.variables[id + ".text_path"] = text_path.string();
        std::cout << "text_out=" << printable_value(text_path.string()) << '\n';
    }
    std::cout << "workflow_step=" << id << '\n';
}

}  // namespace corvel::app::workflow
