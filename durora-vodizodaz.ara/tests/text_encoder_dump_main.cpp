// Encodes prompts with a text-encoder checkpoint the way the image worker
// loads one: the file added to a model loader under the prefix of its
// option (t5xxl_path: "text_encoders.t5xxl.transformer.", clip_l_path of an
// SD 1.x model: "clip_l."), the names converted, the runner built from the
// converted catalogue and its weights loaded; the prompt tokenized by the
// compiled-in vocabulary.
//
//   text_encoder_dump t5 CHECKPOINT PROMPTS
//   text_encoder_dump clip CHECKPOINT PROMPTS [HIDDEN FFN HEADS LAYERS]
//
// PROMPTS holds one prompt per line. For each it prints
//
//   case <kind> <line number from 0>
//   ids <count> <id>...
//   tensor y 2 <width> <tokens> <float32 bits in hex>...
//
// T5: the ids of the prompt and the end id, the encoder's final hidden
// states. CLIP: the conditioner's 77 ids (begin, prompt, end, padding) and
// its cross-attention context. The four sizes replace CLIP-L's for small
// test models. The weights stay where they are loaded, on the CPU, under
// the tests' recording residency manager. Exits 1 when the checkpoint cannot
// be loaded.
#include "conditioning/conditioner_clip.h"
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/te/t5.h"
#include "model_loader.h"
#include "tokenizers/t5_unigram_tokenizer.h"

#include "recording_residency.h"
#include "tool_cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

void on_log(dv_log_level_t level, const char * text, void *) {
    if (level >= DV_LOG_WARN) {
        fputs(text, stderr);
    }
}

void print_case(const char * kind, size_t index, const std::vector<int32_t> & ids, const dv::Tensor<float> & y) {
    printf("case %s %zu\nids %zu", kind, index, ids.size());
    for (int32_t id : ids) {
        printf(" %d", id);
    }
    printf("\ntensor y 2 %lld %lld", (long long) y.shape(0), (long long) (y.numel() / y.shape(0)));
    for (float v : y.values()) {
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        printf(" %08x", bits);
    }
    printf("\n");
}

// Allocates the parameters the runner asked for and loads them.
bool load_weights(ModelLoader & loader, dade_backend_t cpu, DADERunner & runner, dv_test::RecordingResidencyManager & manager,
                  std::map<std::string, dade_tensor *> & params, dade_backend_buffer_t & buffer) {
    manager.register_context(runner.params_ctx);
    buffer = dade_backend_alloc_ctx_tensors(runner.params_ctx, cpu);
    if (buffer == nullptr) {
        fputs("text_encoder_dump: the weights could not be allocated\n", stderr);
        return false;
    }
    dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    return loader.load_tensors(params, {}, false);
}

int run_t5(dade_backend_t cpu, const std::string & path, const std::vector<std::string> & prompts) {
    const std::string prefix = "text_encoders.t5xxl.transformer";
    ModelLoader       loader;
    if (!loader.init_from_file(path, prefix + ".")) {
        return 1;
    }
    loader.convert_tensors_name();
    auto     manager = std::make_shared<dv_test::RecordingResidencyManager>();
    T5Runner runner(cpu, loader.tensor_storage_map, prefix, false, manager);
    std::map<std::string, dade_tensor *> params;
    runner.get_param_tensors(params);
    dade_backend_buffer_t buffer = nullptr;
    if (!load_weights(loader, cpu, runner, *manager, params, buffer)) {
        dade_backend_buffer_free(buffer);
        return 1;
    }
    T5UniGramTokenizer tokenizer(false);
    int                status = 0;
    for (size_t i = 0; i < prompts.size() && status == 0; ++i) {
        std::vector<int32_t> ids;
        tokenizer.encode(prompts[i], ids, nullptr, nullptr);
        ids.push_back(tokenizer.eos_token_id);
        const dv::Tensor<int>   input({ int64_t(ids.size()) }, std::vector<int>(ids.begin(), ids.end()));
        const dv::Tensor<float> y = runner.compute(2, input, {}, false);
        if (y.empty()) {
            fputs("text_encoder_dump: the T5 graph failed\n", stderr);
            status = 1;
        } else {
            print_case("t5", i, ids, y);
        }
    }
    dade_backend_buffer_free(buffer);
    return status;
}

int run_clip(dade_backend_t cpu, const std::string & path, const std::vector<std::string> & prompts,
             const CLIPConditionerSizes & sizes) {
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "clip_l.", VERSION_SD1)) {
        return 1;
    }
    auto manager = std::make_shared<dv_test::RecordingResidencyManager>();
    FrozenCLIPEmbedderWithCustomWords cond(cpu, loader.tensor_storage_map, {}, VERSION_SD1, manager,
                                           TokenizerConfig(nullptr), sizes);
    std::map<std::string, dade_tensor *> params;
    cond.get_param_tensors(params);
    dade_backend_buffer_t buffer = nullptr;
    if (!load_weights(loader, cpu, *cond.text_model, *manager, params, buffer)) {
        dade_backend_buffer_free(buffer);
        return 1;
    }
    int status = 0;
    for (size_t i = 0; i < prompts.size() && status == 0; ++i) {
        const std::vector<int32_t> ids = cond.tokenize(prompts[i], 77, 77, true).first;
        ConditionerParams          p;
        p.text                      = prompts[i];
        const DiffusionCondition c = cond.get_learned_condition(2, p);
        if (c.c_crossattn.empty()) {
            fputs("text_encoder_dump: the CLIP conditioning failed\n", stderr);
            status = 1;
        } else {
            print_case("clip", i, ids, c.c_crossattn);
        }
    }
    cond.runner_end();
    dade_backend_buffer_free(buffer);
    return status;
}

} // namespace

int main(int argc, char ** argv) {
    static const char * const kUsage =
        "usage: text_encoder_dump t5 CHECKPOINT PROMPTS\n"
        "       text_encoder_dump clip CHECKPOINT PROMPTS [HIDDEN FFN HEADS LAYERS]\n"
        "\n"
        "Encodes each line of the file PROMPTS with the text encoder in CHECKPOINT, as\n"
        "the image worker loads it, and prints the ids and the hidden states. The four\n"
        "sizes replace CLIP-L's for a small test model.\n";
    if (dv_tool::help_asked(argc, argv, kUsage)) {
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != 0) {
            return dv_tool::unknown_option("text_encoder_dump", argv[i], { "--help" });
        }
    }
    const bool clip = argc >= 2 && strcmp(argv[1], "clip") == 0;
    const bool t5   = argc >= 2 && strcmp(argv[1], "t5") == 0;
    if (argc >= 2 && !clip && !t5) {
        return dv_tool::usage_error("text_encoder_dump", std::string("the encoder is t5 or clip, not '") + argv[1] +
                                                             "'; see --help");
    }
    if (!((t5 && argc == 4) || (clip && (argc == 4 || argc == 8)))) {
        fputs(kUsage, stderr);
        return 2;
    }
    for (int i = 4; i < argc; ++i) {
        char *          end = nullptr;
        const long long v   = strtoll(argv[i], &end, 10);
        if (*end != 0 || v < 1 || v > 1000000) {
            return dv_tool::usage_error("text_encoder_dump", std::string("size '") + argv[i] +
                                                                 "' is not a whole number from 1 to 1000000");
        }
    }
    {
        errno = 0;
        std::ifstream probe(argv[3]);
        if (!probe) {
            fprintf(stderr, "text_encoder_dump: cannot read '%s': %s\n", argv[3],
                    errno != 0 ? strerror(errno) : "cannot open");
            return 1;
        }
    }
    dv_set_log_callback(on_log, nullptr);
    std::vector<std::string> prompts;
    std::ifstream            in(argv[3]);
    for (std::string line; std::getline(in, line);) {
        prompts.push_back(line);
    }
    if (prompts.empty()) {
        fprintf(stderr, "text_encoder_dump: no prompt in '%s'\n", argv[3]);
        return 2;
    }
    dade_backend_t cpu    = dv_backend_cpu_init();
    int            status = 0;
    if (t5) {
        status = run_t5(cpu, argv[2], prompts);
    } else {
        CLIPConditionerSizes sizes;
        if (argc == 8) {
            CLIPConfig c        = CLIPConfig::of(CLIP_L);
            c.hidden_size       = atoll(argv[4]);
            c.intermediate_size = atoll(argv[5]);
            c.n_head            = atoi(argv[6]);
            c.num_hidden_layers = atoi(argv[7]);
            sizes.text_model    = c;
        }
        status = run_clip(cpu, argv[2], prompts, sizes);
    }
    dade_backend_free(cpu);
    return status;
}
