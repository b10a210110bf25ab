// The entry looks options up as each road needs them, so that the options a
// road never asked about are refused only where a run commits to work, and
// merely reported as ignored on the roads that end earlier. Every failure
// surfaces as one "pemrik_cli failed: " line and exit status 1.
#include "cli_main.h"

#include <iostream>
#include <stdexcept>

#include "app/cli/help.h"
#include "app/cli/listings.h"
#include "app/common/app_pipelines.h"
#include "app/common/build_info.h"
#include "app/common/cli_args.h"
#include "framework/core/backend.h"
#include "framework/debug/logging.h"
#include "framework/runtime/default_registry.h"

namespace corvel::app {

namespace rt = engine::runtime;
using namespace corvel::cli;

namespace {

int threads_from_cli(int argc, char ** argv) {
    const int threads = parse_int_arg(argc, argv, "--threads", 4);
    if (threads < 1) {
        throw std::runtime_error("--threads must be positive");
    }
    return threads;
}

void run_job(int argc, char ** argv, const RegistryFactory & make_registry) {
    engine::debug::LoggingConfig logging;
    logging.log_file = find_arg(argc, argv, "--log-file");
    logging.enabled = has_arg(argc, argv, "--log") || logging.log_file.has_value();
    engine::debug::configure_logging(logging);

    const bool metrics = has_arg(argc, argv, "--metrics");
    if (has_arg(argc, argv, "--version")) {
        print_build_info(std::cout);
        return;
    }

    const rt::ModelRegistry registry = make_registry(optional_path_arg(argc, argv, "--registry-config"));
    const AppPipelineRegistry pipelines = make_default_pipeline_registry();

    const bool help = has_arg(argc, argv, "--help");
    const bool json = has_arg(argc, argv, "--json");
    const auto task_name = find_arg(argc, argv, "--task");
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
    collect_key_value_args(argc, argv, "--workflow-input");
    find_arg(argc, argv, "--audio-converter");
    find_arg(argc, argv, "--batch-merge-audio");
    find_arg(argc, argv, "--batch-audio-role");
    if (pipeline) {
        // The workflow options are read (and checked) as the workflow road
        // would read them before it refuses.
        threads_from_cli(argc, argv);
        parse_backend(find_arg(argc, argv, "--backend").value_or("cpu"));
        parse_int_arg(argc, argv, "--device", 0);
        find_arg(argc, argv, "--out-dir");
        find_arg(argc, argv, "--out");
        collect_key_value_args(argc, argv, "--load-option");
        collect_key_value_args(argc, argv, "--session-option");
        find_arg(argc, argv, "--model-spec-override");
        throw std::runtime_error("JSON workflows are not available in this build");
    }

    if (help && !model) {
        if (task_name) {
            print_task_help(std::cout, registry, *task_name);
        } else {
            print_task_list_help(std::cout);
        }
        return;
    }
    if (!model) {
        if (argc == 1) {
            print_build_info_summary(std::cerr);
            std::cerr << "Run pemrik_cli --help for usage.\n";
        }
        throw std::runtime_error("missing required --model argument");
    }

    rt::ModelLoadRequest request;
    request.model_path = *model;
    request.model_spec_override = optional_path_arg(argc, argv, "--model-spec-override");
    request.family_hint = find_arg(argc, argv, "--family");
    request.config_id = find_arg(argc, argv, "--config");
    request.weight_id = find_arg(argc, argv, "--weight");
    for (auto & [key, value] : collect_key_value_args(argc, argv, "--load-option")) {
        request.load_options[key] = value;
    }

    if (help) {
        print_model_help(std::cout, registry.inspect(request));
        return;
    }
    if (has_arg(argc, argv, "--inspect")) {
        print_inspection(std::cout, registry.inspect(request));
        return;
    }
    if (!task_name) {
        throw std::runtime_error("missing required --task argument");
    }

    rt::TaskSpec spec;
    spec.task = rt::parse_voice_task_kind(*task_name);
    spec.mode = rt::parse_run_mode(mode_name);
    const auto audio = find_arg(argc, argv, "--audio");
    const bool live_stdin = audio && *audio == "-";
    if (live_stdin && spec.mode != rt::RunMode::Streaming) {
        throw std::runtime_error("--audio - reads live PCM and requires --mode streaming");
    }
    if (metrics && spec.mode != rt::RunMode::Offline) {
        throw std::runtime_error("--metrics currently supports offline mode only");
    }

    rt::SessionOptions session_options;
    session_options.backend.type = parse_backend(find_arg(argc, argv, "--backend").value_or("cpu"));
    session_options.backend.device = parse_int_arg(argc, argv, "--device", 0);
    session_options.backend.threads = threads_from_cli(argc, argv);
    for (auto & [key, value] : collect_key_value_args(argc, argv, "--session-option")) {
        session_options.options[key] = value;
    }
    wav_write_options_from_cli(argc, argv);

    const auto loaded = registry.load(request);
    const auto session = loaded->create_task_session(spec, session_options);
    if (spec.mode == rt::RunMode::Streaming) {
        throw std::runtime_error("streaming runs are not available in this build");
    }
    throw std::runtime_error("offline task runs are not available in this build");
}

}  // namespace

int pemrik_cli_main_with_registry(int argc, char ** argv, const RegistryFactory & make_registry) {
    try {
        run_job(argc, argv, make_registry);
        return 0;
    } catch (const std::exception & error) {
        std::cerr << "pemrik_cli failed: " << error.what() << '\n';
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
    if (!has_arg(argc, argv, "--version")) {
        warn_ignored_args(argc, argv);
    }
    return 0;
}

}  // namespace corvel::app
