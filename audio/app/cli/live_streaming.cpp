// Everything a stream event carries is reported before the next chunk is
// read, and standard output is flushed after the format line and after each
// partial text, so a reader at the other end of a pipe sees them at once.
// Partial texts are escaped like every report value: a control byte in a
// model's text never reaches the terminal as a control byte.
#include "live_streaming.h"

#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "app/common/cli_args.h"
#include "app/common/pcm_stream.h"
#include "app/common/request_builder.h"
#include "app/common/result_output.h"
#include "app/common/streaming_runner.h"

namespace corvel::cli {

namespace rt = engine::runtime;
using namespace corvel::app;

namespace {

// The switch has no default; the empty string after it is reached only by a value outside the
// three listed kinds.
const char * activity_name(rt::VoiceActivityEventType type) {
    switch (type) {
        case rt::VoiceActivityEventType::SpeechStart: return "speech_start";
        case rt::VoiceActivityEventType::SpeechEnd: return "speech_end";
        case rt::VoiceActivityEventType::SpeechSegment: return "speech_segment";
    }
    return "";
}

// Reports one event in a fixed order: partial text, then files and other outputs, then voice
// activity. It runs inside the stream's callback, so whatever it throws leaves through the code
// that called it.
void report_event(const rt::StreamEvent & event, PartialTextRenderer & renderer, const FileOutputPolicy & policy) {
    if (event.partial_text) {
        std::cout << renderer.render(printable_value(event.partial_text->text)) << std::flush;
    }
    // The event's outputs are repacked as a TaskResult so that the final result's writer can serve
    // here too. The paths for the main output, segments, turns and words are left unset, as those
    // belong to the final result; an event writes with the output directory alone.
    rt::TaskResult outputs;
    outputs.audio = event.audio;
    outputs.audio_outputs = event.audio_outputs;
    outputs.speaker_turns = event.speaker_turns;
    outputs.word_timestamps = event.word_timestamps;
    outputs.artifacts = event.artifacts;
    emit_task_result(outputs, std::nullopt, policy.out_dir, policy.out_dir, std::nullopt, std::nullopt, std::nullopt,
                     policy.wav_options);
    for (const auto & activity : event.voice_activity) {
        std::cout << "event=" << activity_name(activity.type) << " sample=" << activity.sample
                  << " probability=" << activity.probability << '\n';
    }
}

}  // namespace

// On a terminal the pieces "he" and "llo" come out as "hello" on one line, which line_open marks
// as unfinished. Elsewhere each piece is a complete line, so line_open is never set, and an empty
// text still gives a "partial_text=" line.
std::string PartialTextRenderer::render(const std::string & text) {
    if (!interactive) return "partial_text=" + text + "\n";
    if (!text.empty()) line_open = true;
    return text;
}

bool stream_audio_from_stdin(int argc, char ** argv) {
    const auto audio = find_arg(argc, argv, "--audio");
    return audio && is_stdin_audio_source(*audio);
}

void run_streaming(int argc, char ** argv, rt::IStreamingVoiceTaskSession & streaming, rt::IVoiceTaskSession & session,
                   const rt::TaskRequest & request, const FileOutputPolicy & policy, const std::string & input_format,
                   const std::optional<std::filesystem::path> & text_path) {
    PartialTextRenderer renderer;
    renderer.interactive = ::isatty(STDOUT_FILENO) == 1;
    // The renderer is captured by reference because line_open, set while events arrive, is read
    // again after the stream ends. The callback must therefore not outlive this call.
    const StreamEventCallback sink = [&renderer, &policy](const rt::StreamEvent & event) {
        report_event(event, renderer, policy);
    };

    rt::TaskResult result;
    if (stream_audio_from_stdin(argc, argv)) {
        // Raw PCM has no header, so the sample rate and channel count must come from the request.
        // This is checked before the source is built.
        if (!request.audio_input) throw std::runtime_error("streaming from stdin requires an audio format contract");
        const PcmSampleFormat format = parse_pcm_sample_format(input_format);
        const AudioStreamFormat stream_format{request.audio_input->sample_rate, request.audio_input->channels};
        const AudioChunkStream source = make_stdin_pcm_stream(stream_format, format);
        std::cout << "audio_input=stdin format=" << to_string(format) << " rate=" << stream_format.sample_rate
                  << " channels=" << stream_format.channels << '\n'
                  << std::flush;
        result = run_streaming_task(streaming, request, sink, source);
    } else {
        result = run_streaming_task(streaming, request, sink);
    }
    // Partial texts on a terminal end without a newline; without this one, "family=" would
    // continue the transcript's line.
    if (renderer.interactive && renderer.line_open) {
        renderer.line_open = false;
        std::cout << '\n';
    }
    std::cout << "family=" << printable_value(session.family()) << '\n'
              << "task=" << rt::to_string(session.task_kind()) << '\n'
              << "mode=" << rt::to_string(session.run_mode()) << '\n';
    emit_task_result(result, policy.out, std::nullopt, policy.out_dir, policy.segments_out, policy.turns_out,
                     policy.words_out, policy.wav_options);
    if (text_path) write_text_output(result, *text_path, "text_out");
    // The label names where the audio came from: "standard input" in place of a bare "-", else the
    // --audio value, else "the request" when the option is absent.
    note_no_speech(std::cerr, session.task_kind(), result,
                   stream_audio_from_stdin(argc, argv) ? "standard input"
                                                       : find_arg(argc, argv, "--audio").value_or("the request"));
}

}  // namespace corvel::cli
