// The entry looks options up as each road needs them, so that the options a
// road never asked about are refused only where a run commits to work, and
// merely reported as ignored on the roads that end earlier. A command line
// the program cannot act on (an argument that is no option of it, a value
// option without its value, a stray word, a bad value) is a usage error:
// one "pemrik-host: " line and exit status 2, mostly before any of that.
// Every other failure is the job's: one "pemrik-host failed: " line and
// exit status 1.
#include "cli_main.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>

#include "app/cli/help.h"
#include "app/cli/listings.h"
#include "app/cli/live_streaming.h"
#include "app/common/app_pipelines.h"
#include "app/common/batch_inputs.h"
#include "app/common/batch_output.h"
#include "app/common/build_info.h"
#include "app/common/cli_args.h"
#include "app/common/offline_batch.h"
#include "app/common/output_policy.h"
#include "app/common/request_builder.h"
#include "app/common/result_output.h"
#include "app/common/vad_chunks.h"
#include "app/workflow/workflow.h"
#include "framework/core/backend.h"
#include "framework/debug/logging.h"
#include "framework/runtime/default_registry.h"
#include "framework/runtime/session_base.h"

namespace corvel::app {

namespace rt = engine::runtime;
using namespace corvel::cli;

namespace {

// Far beyond any processor count, and small enough that a pool of this
// many threads is still made.
constexpr int kMaxThreads = 1024;
// Highest index --device accepts. The lowest is 0, which is also what the option falls back to
// when absent.
constexpr int kMaxDevice = 255;

// The numbers after the option name are default, minimum and maximum: without --threads a run gets
// 4, and 0 is out of range.
int threads_from_cli(int argc, char ** argv) { return parse_int_arg(argc, argv, "--threads", 4, 1, kMaxThreads); }

int device_from_cli(int argc, char ** argv) { return parse_int_arg(argc, argv, "--device", 0, 0, kMaxDevice); }

// Names given on the command line (a task, a mode, a backend, a sample
// format), so a bad one is a usage error like any other bad value; the
// parsers' messages name the value, `prefix` the option where they do not.
template <typename Read>
auto as_usage_error(const std::string & prefix, Read read) {
    // A UsageError passes through with its message as it stands, so wrapping a reader that already
    // raises one adds no second prefix. Other standard exceptions are turned into UsageError,
    // which moves the exit status from 1 to 2.
    try {
        return read();
    } catch (const UsageError &) {
        throw;
    } catch (const std::exception & error) {
        throw UsageError(prefix + error.what());
    }
}

// With option "--mode" and a parser that throws "bad value", the caller sees a UsageError reading
// "--mode: bad value". The lambda holds references, which is fine because it is called before this
// function returns.
template <typename Parse>
auto parse_name(const char * option, const std::string & name, Parse parse) {
    return as_usage_error(std::string(option) + ": ", [&] { return parse(name); });
}

// Takes the first road that matches and returns from it, so the order of the tests below is the
// precedence: --version beats the listings, and those beat a pipeline, help, inspection and a task
// run. Failures leave as exceptions, which the callers turn into exit statuses.
void run_job(int argc, char ** argv, const RegistryFactory & make_registry) {
    // a mistyped option ends the job before anything else, whatever road
    // the rest of the line would take
    refuse_unknown_options(argc, argv);
    engine::debug::LoggingConfig logging;
    logging.log_file = find_arg(argc, argv, "--log-file");
    // Naming a log file is enough to turn logging on; --log is needed only for logging without a
    // file.
    logging.enabled = has_arg(argc, argv, "--log") || logging.log_file.has_value();
    engine::debug::configure_logging(logging);

    const bool metrics = has_arg(argc, argv, "--metrics");
    // Answered before the registry is made, so a registry configuration that cannot be read does
    // not stop the build report.
    if (has_arg(argc, argv, "--version")) {
        print_build_info(std::cout);
        return;
    }

    const rt::ModelRegistry registry = make_registry(optional_path_arg(argc, argv, "--registry-config"));
    const AppPipelineRegistry pipelines = make_default_pipeline_registry();

    // "-h" is a newcomer's way to ask for the usage; options have no short
    // forms otherwise
    const bool help = has_arg(argc, argv, "--help") || has_arg(argc, argv, "-h");
    const bool json = has_arg(argc, argv, "--json");
    const auto task_name = find_arg(argc, argv, "--task");
    // Kept as text until a task run parses it. The help, listing and inspection roads therefore do
    // not judge the mode.
    const std::string mode_name = find_arg(argc, argv, "--mode").value_or("offline");

    if (has_arg(argc, argv, "--list-pipelines")) {
        print_pipeline_list(std::cout, pipelines.ids());
        return;
    }
    if (has_arg(argc, argv, "--list-devices")) {
        engine::core::print_backend_devices(std::cout);
        return;
    }
    if (has_arg(argc, argv, "--list-loaders")) {
        print_loader_list(std::cout, registry.advertise_loaders(), json);
        return;
    }

    const auto model = find_arg(argc, argv, "--model");
    const auto pipeline = find_arg(argc, argv, "--pipeline");
    const OptionMap workflow_inputs = collect_key_value_args(argc, argv, "--workflow-input");
    const std::string audio_converter = find_arg(argc, argv, "--audio-converter").value_or("ffmpeg");
    const std::string merge_mode_name = find_arg(argc, argv, "--batch-merge-audio").value_or("none");
    const std::string batch_audio_role = find_arg(argc, argv, "--batch-audio-role").value_or("audio");
    // Tested before the --model checks because a workflow run needs no --model of its own. The
    // backend settings go through the same helpers as a task run, so both share defaults and
    // ranges.
    if (pipeline) {
        WorkflowRunOptions workflow;
        workflow.backend.threads = threads_from_cli(argc, argv);
        workflow.backend.type = parse_name("--backend", find_arg(argc, argv, "--backend").value_or("cpu"), parse_backend);
        workflow.backend.device = device_from_cli(argc, argv);
        workflow.workflow_path = *pipeline;
        workflow.out_dir = find_arg(argc, argv, "--out-dir").value_or("workflow_outputs");
        workflow.out = optional_path_arg(argc, argv, "--out");
        // Assignment by key adds the pair or replaces a value already held under that key. The two
        // loops after this one work the same way.
        for (auto & [key, value] : collect_key_value_args(argc, argv, "--load-option")) {
            workflow.load_options[key] = value;
        }
        for (auto & [key, value] : collect_key_value_args(argc, argv, "--session-option")) {
            workflow.session_options[key] = value;
        }
        for (auto & [key, value] : workflow_inputs) workflow.workflow_inputs[key] = value;
        workflow.model_spec_override = optional_path_arg(argc, argv, "--model-spec-override");
        workflow.audio_converter = audio_converter;
        run_json_workflow(registry, workflow);
        return;
    }

    // Help without a model can describe just tasks and the build. Help with a model waits until
    // the load request below is filled in, because it is answered from an inspection of that
    // model.
    if (help && !model) {
        if (task_name) {
            // The task name is parsed inside print_task_help before it writes anything, so an
            // unknown name yields the usage error alone and no half-printed help.
            as_usage_error("--task: ", [&] { print_task_help(std::cout, registry, *task_name); });
        } else {
            print_task_list_help(std::cout);
            print_build_scope(std::cout, registry.advertise_loaders(), engine::core::backend_type_available);
        }
        return;
    }
    if (!model) {
        // An argc of 1 means the program name stood alone. The summary and the hint go to standard
        // error, then control falls through to the throw, so this case still ends with status 2.
        if (argc == 1) {
            print_build_info_summary(std::cerr);
            std::cerr << "Run pemrik-host --help for usage.\n";
        }
        throw UsageError("missing required --model argument; see --help");
    }

    // Filled in completely before help and inspection are tested, so that --family, --config,
    // --weight and the load options shape what those two report just as they shape a real load.
    rt::ModelLoadRequest request;
    request.model_path = *model;
    request.model_spec_override = optional_path_arg(argc, argv, "--model-spec-override");
    request.family_hint = find_arg(argc, argv, "--family");
    request.config_id = find_arg(argc, argv, "--config");
    request.weight_id = find_arg(argc, argv, "--weight");
    for (auto & [key, value] : collect_key_value_args(argc, argv, "--load-option")) {
        request.load_options[key] = value;
    }

    // Both this road and --inspect below call inspect rather than load, create no session and come
    // before the --task check, so neither needs a task.
    if (help) {
        print_model_help(std::cout, registry.inspect(request));
        return;
    }
    if (has_arg(argc, argv, "--inspect")) {
        print_inspection(std::cout, registry.inspect(request));
        return;
    }
    if (!task_name) {
        throw UsageError("missing required --task argument; see --help");
    }

    rt::TaskSpec spec;
    spec.task = parse_name("--task", *task_name, rt::parse_voice_task_kind);
    spec.mode = parse_name("--mode", mode_name, rt::parse_run_mode);
    const bool live_stdin = stream_audio_from_stdin(argc, argv);
    // Live input has no end known in advance, so it is tied to streaming mode. This is raised as a
    // plain runtime error and ends with status 1, unlike the bad names just above, which end with
    // 2.
    if (live_stdin && spec.mode != rt::RunMode::Streaming) {
        throw std::runtime_error("--audio - reads live PCM and requires --mode streaming");
    }
    if (metrics && spec.mode != rt::RunMode::Offline) {
        throw std::runtime_error("--metrics currently supports offline mode only");
    }
    (void)request_numbers_from_cli(argc, argv);

    // The backend, device, thread and WAV settings are all read before registry.load, so a bad
    // value among them is reported without first paying for a model load.
    rt::SessionOptions session_options;
    session_options.backend.type = parse_name("--backend", find_arg(argc, argv, "--backend").value_or("cpu"), parse_backend);
    session_options.backend.device = device_from_cli(argc, argv);
    session_options.backend.threads = threads_from_cli(argc, argv);
    for (auto & [key, value] : collect_key_value_args(argc, argv, "--session-option")) {
        session_options.options[key] = value;
    }
    // The prefix is empty here because the call covers more than one name's parsing; the reader's
    // own message is passed on unchanged.
    const auto wav_options = as_usage_error("", [&] { return wav_write_options_from_cli(argc, argv); });

    // The order of these two declarations matters: locals are destroyed in reverse, so the session
    // goes first and the loaded model that created it is still alive at that moment.
    const auto loaded = registry.load(request);
    const auto session = loaded->create_task_session(spec, session_options);

    const auto voice_state_out = optional_path_arg(argc, argv, "--voice-state-out");
    const auto text_out = optional_path_arg(argc, argv, "--text-out");
    const auto words_out = optional_path_arg(argc, argv, "--words-out");
    const auto vad_chunks_out = optional_path_arg(argc, argv, "--vad-chunks-out");
    // Collected once here and used by the batch, streaming and single-run roads alike, so an
    // output option added to the policy reaches all three.
    FileOutputPolicy policy;
    policy.out = optional_path_arg(argc, argv, "--out");
    policy.out_dir = optional_path_arg(argc, argv, "--out-dir");
    policy.segments_out = optional_path_arg(argc, argv, "--segments-out");
    policy.turns_out = optional_path_arg(argc, argv, "--turns-out");
    policy.words_out = words_out;
    policy.batch_manifest_out = optional_path_arg(argc, argv, "--batch-manifest-out");
    policy.wav_options = wav_options;
    const std::string input_format = find_arg(argc, argv, "--input-format").value_or("s16le");

    if (has_batch_input(argc, argv)) {
        if (spec.mode != rt::RunMode::Offline) throw std::runtime_error("batch inputs require offline mode");
        if (voice_state_out) throw std::runtime_error("--voice-state-out is not supported with batch inputs");
        if (has_vad_chunk_option(argc, argv)) {
            throw std::runtime_error("VAD chunk output options are not supported with batch inputs");
        }
        const AudioMergeMode merge_mode = parse_audio_merge_mode(merge_mode_name);
        // Without merging, a batch yields one result per item, and a single --out file cannot
        // stand for several. With concat there is one merged audio to write there.
        if (merge_mode == AudioMergeMode::none && policy.out) {
            throw std::runtime_error("batch --out requires --batch-merge-audio concat");
        }
        // The cast looks at the same object the session pointer owns, so nothing here is to be
        // freed. A null result means the session lacks the offline interface.
        auto * offline = dynamic_cast<rt::IOfflineVoiceTaskSession *>(session.get());
        if (offline == nullptr) {
            throw std::runtime_error("selected task session does not support offline execution");
        }
        rt::TaskRequest base;
        // A request sequence brings its requests in its JSON, so the shared command-line request
        // is left empty for it. For the other batch inputs the base supplies the defaults.
        if (!find_arg(argc, argv, "--request-sequence")) base = build_request_from_cli(argc, argv);
        if (words_out) base.options["return_timestamps"] = "true";
        AppBatchRequest batch = build_batch_request_from_cli(argc, argv, base, batch_audio_role);
        if (words_out) {
            // Set again on each finished item, since an item may have been built without the base
            // or may carry its own value for this key. Without it such an item could lack the
            // words that --words-out is to write.
            for (auto & item : batch.requests) item.request.options["return_timestamps"] = "true";
        }
        require_known_args(argc, argv);
        // Name clashes are looked for before the first item runs, so that a batch does not get
        // partway and then overwrite its own earlier result.
        require_distinct_output_names(batch, policy, text_out);
        std::cout << "family=" << printable_value(session->family()) << '\n'
                  << "task=" << rt::to_string(session->task_kind()) << '\n'
                  << "mode=" << rt::to_string(session->run_mode()) << '\n';
        const AppBatchResult result = run_offline_batch(*session, *offline, batch, merge_mode,
                                                        make_batch_item_callback(policy, metrics, batch, text_out));
        emit_batch_summary(result, policy);
        for (const auto & item : result.items) {
            note_no_speech(std::cerr, spec.task, item.result, "batch item " + item.id);
        }
        return;
    }

    rt::TaskRequest task_request = build_request_from_cli(argc, argv);
    if (has_vad_chunk_option(argc, argv)) {
        if (spec.task != rt::VoiceTaskKind::Vad || spec.mode != rt::RunMode::Offline) {
            throw std::runtime_error("VAD chunk output options require offline --task vad");
        }
        if (!vad_chunks_out) throw std::runtime_error("VAD chunk options require --vad-chunks-out");
        // The chunk steps here and after the run dereference audio_input, so this check has to
        // stay ahead of both.
        if (!task_request.audio_input) throw std::runtime_error("VAD chunk output requires --audio");
        // the tuning values are judged now, so a bad one costs no run
        (void)vad_chunk_options_from_cli(argc, argv, task_request.audio_input->sample_rate);
    }
    if (words_out) {
        task_request.options["return_timestamps"] = "true";
    }
    if (voice_state_out) {
        // The export path travels to the model as an ordinary request option. It has to be set
        // before build_preparation_request below, since the voice state road ends after prepare
        // and runs no synthesis.
        if (session->family() != "pocket_tts") {
            throw std::runtime_error("--voice-state-out is only supported by PocketTTS");
        }
        if (spec.task != rt::VoiceTaskKind::Tts) throw std::runtime_error("--voice-state-out requires --task tts");
        task_request.options["pocket_tts.export_voice_state_path"] = voice_state_out->string();
    }

    require_known_args(argc, argv);
    // The clock starts after the model load and before prepare, so the reported time covers
    // preparation and the run but not loading.
    const auto started = std::chrono::steady_clock::now();
    session->prepare(rt::build_preparation_request(task_request));
    if (voice_state_out) {
        std::cout << "family=" << printable_value(session->family()) << '\n'
                  << "voice_state_out=" << printable_value(voice_state_out->string()) << '\n';
        return;
    }
    // The same session object is handed over twice, as the streaming interface and as the general
    // session; both references stay valid because this function still owns it.
    if (spec.mode == rt::RunMode::Streaming) {
        auto * streaming = dynamic_cast<rt::IStreamingVoiceTaskSession *>(session.get());
        if (streaming == nullptr) {
            throw std::runtime_error("selected task session does not support streaming execution");
        }
        run_streaming(argc, argv, *streaming, *session, task_request, policy, input_format, text_out);
        return;
    }
    auto * offline = dynamic_cast<rt::IOfflineVoiceTaskSession *>(session.get());
    if (offline == nullptr) {
        throw std::runtime_error("selected task session does not support offline execution");
    }
    const rt::TaskResult result = offline->run(task_request);
    // Read at once after run, so the time spent writing files and printing is left out of the
    // metrics.
    const auto finished = std::chrono::steady_clock::now();
    std::cout << "family=" << printable_value(session->family()) << '\n'
              << "task=" << rt::to_string(session->task_kind()) << '\n'
              << "mode=" << rt::to_string(session->run_mode()) << '\n';
    emit_task_result(result, policy.out, policy.out_dir, policy.out_dir, policy.segments_out, policy.turns_out,
                     policy.words_out, policy.wav_options);
    if (vad_chunks_out) {
        const auto chunk_options = vad_chunk_options_from_cli(argc, argv, task_request.audio_input->sample_rate);
        write_vad_chunks_output(result, *task_request.audio_input, *vad_chunks_out, chunk_options);
    }
    if (text_out) {
        write_text_output(result, *text_out, "text_out");
    }
    if (metrics) {
        // Stays empty for a request without audio, such as plain text input, and the metrics are
        // then emitted without input figures.
        std::optional<AudioMetricsInfo> input;
        if (task_request.audio_input) {
            input = AudioMetricsInfo{task_request.audio_input->sample_rate, task_request.audio_input->channels,
                                     static_cast<uint64_t>(task_request.audio_input->samples.size())};
        }
        const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(finished - started).count();
        // The division is done on integers before the cast, so parts of a millisecond are dropped:
        // 1234567890 ns becomes 1234.0, and 999999 ns becomes 0.0.
        emit_task_metrics(result, input, static_cast<double>(elapsed_ns / 1000000), "metrics");
    }
    // The note goes to standard error, which keeps the key=value report on standard output free of
    // it. It names the --audio value when there is one.
    note_no_speech(std::cerr, spec.task, result, find_arg(argc, argv, "--audio").value_or("the request"));
}

}  // namespace

// Handlers are tried in the order written, so UsageError has to be caught ahead of the general one
// for status 2 to be reached. An exception not derived from std::exception is not caught here.
int pemrik_cli_main_with_registry(int argc, char ** argv, const RegistryFactory & make_registry) {
    try {
        run_job(argc, argv, make_registry);
        return 0;
    } catch (const UsageError & error) {
        std::cerr << "pemrik-host: " << error.what() << '\n';
        return 2;
    } catch (const std::exception & error) {
        std::cerr << "pemrik-host failed: " << error.what() << '\n';
        return 1;
    }
}

int pemrik_cli_main(int argc, char ** argv) {
    return pemrik_cli_main_with_registry(argc, argv, rt::make_default_registry);
}

int pemrik_cli_process_main(int argc, char ** argv, const RegistryFactory & make_registry) {
    const int status = pemrik_cli_main_with_registry(argc, argv, make_registry);
    if (status != 0) {
        return status;
    }
    // The --version road returns before looking at most of the line, so a warning after it would
    // call nearly everything else ignored. A failed job skips the warning too, having returned its
    // status above.
    if (!has_arg(argc, argv, "--version")) {
        warn_ignored_args(argc, argv);
    }
    return 0;
}

}  // namespace corvel::app
