// A caller of the image library: creates a context from a single-file
// checkpoint (model_path), or from component files given as
// "key=path,key=path" (diffusion_model_path, clip_l_path, t5xxl_path,
// vae_path), generates one image and writes its bytes.
//
//   sd1_generate [--lora FILE[:MULT]]... [--control IMAGE STRENGTH] [--control-net FILE]
//                CHECKPOINT PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT
//
// --control gives a control image of W x H x 3 interleaved bytes, turned
// into its Canny edge map by the request's image preprocessing, with its
// strength; --control-net the control network's file (control_net_path).
// Each --lora names a LoRA file applied with the generation, at strength
// MULT (1 without it; the text after the last ":" is the strength only when
// it is a finite number, so a path may hold a ":"). Prints "version <name>"
// once the context exists, "progress <step> <steps>" for every progress
// report and "image <width> <height> <channels>" at the end; exits 1 on a
// refusal, 2 on a malformed call (named on standard error).
#include "core/log.h"
#include "pipeline/image_api.h"
#include "tool_cli.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr const char * kTool  = "sd1_generate";
constexpr const char * kUsage = R"(usage: sd1_generate [--lora FILE[:MULT]]... [--control IMAGE STRENGTH] [--control-net FILE]
                    CHECKPOINT PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT

Generates one picture with the image library and writes its bytes (W x H x
3, row after row) to OUT. CHECKPOINT is a single-file checkpoint, or
component files as "key=path,..." (diffusion_model_path, clip_l_path,
t5xxl_path, vae_path). Prints "version <name>", "progress <step> <steps>"
for each report and "image <width> <height> <channels>".

options:
  --lora FILE[:MULT]         a LoRA applied at strength MULT (default 1); repeatable
  --control IMAGE STRENGTH   a W x H x 3 control image, turned into its edge map
  --control-net FILE         the control network's file
  -h, --help                 print this help and exit

example (the fixture writer's tiny SD 1.x set):
  build/durora-vodizodaz.ara/fixture_writer sd1 sd1-set
  build/durora-vodizodaz.ara/sd1_generate sd1-set/sd1.safetensors "a red fox" "" 7 4 5 euler 64 64 fox.rgb
)";
const std::vector<std::string> kOptions = { "--lora", "--control", "--control-net", "--help", "-h" };

// A whole number of `text`, all of it, within [lo, hi].
bool whole(const char * text, long long lo, long long hi, long long & out) {
    char * end = nullptr;
    errno      = 0;
    out        = strtoll(text, &end, 10);
    return *text != 0 && *end == 0 && errno == 0 && out >= lo && out <= hi;
}

// A finite number of `text`, all of it.
bool number(const char * text, float & out) {
    char * end = nullptr;
    out        = strtof(text, &end);
    return *text != 0 && *end == 0 && std::isfinite(out);
}

// Flushed at once, so that a reader of the pipe can time the steps.
void on_progress(int step, int steps, float, void *) {
    printf("progress %d %d\n", step, steps);
    fflush(stdout);
}

void on_log(dv_log_level_t level, const char * text, void *) {
    if (level >= DV_LOG_WARN) {
        fputs(text, stderr);
    }
}

// FILE[:MULT] as a path and a strength.
void parse_lora(const std::string & arg, std::string & path, float & multiplier) {
    path             = arg;
    multiplier       = 1.0f;
    const size_t colon = arg.rfind(':');
    if (colon == std::string::npos || colon + 1 == arg.size()) {
        return;
    }
    const std::string tail = arg.substr(colon + 1);
    char *            end  = nullptr;
    const float       m    = strtof(tail.c_str(), &end);
    if (end == tail.c_str() + tail.size() && std::isfinite(m)) {
        path       = arg.substr(0, colon);
        multiplier = m;
    }
}

// The component paths of "key=path,key=path" into cp; false for an
// unknown key. The strings stay alive in `held`.
bool set_component_paths(const std::string & list, dv_ctx_params_t & cp, std::vector<std::string> & held) {
    held.clear();
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        held.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string & item : held) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            return false;
        }
        const std::string key  = item.substr(0, eq);
        const char *      path = item.c_str() + eq + 1;
        if (key == "diffusion_model_path") {
            cp.diffusion_model_path = path;
        } else if (key == "clip_l_path") {
            cp.clip_l_path = path;
        } else if (key == "t5xxl_path") {
            cp.t5xxl_path = path;
        } else if (key == "vae_path") {
            cp.vae_path = path;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> lora_paths;
    std::vector<float>       lora_multipliers;
    const char *             control_image    = nullptr;
    float                    control_strength = 0.0f;
    const char *             control_net      = nullptr;
    int                      first            = 1;
    if (dv_tool::help_asked(argc, argv, kUsage)) {
        return 0;
    }
    for (;;) {
        const std::string option = first < argc ? argv[first] : "";
        if (option == "--lora" || option == "--control-net") {
            if (first + 1 >= argc) {
                return dv_tool::usage_error(kTool, option + " needs a file; see --help");
            }
        } else if (option == "--control") {
            if (first + 2 >= argc) {
                return dv_tool::usage_error(kTool, "--control needs an image and a strength; see --help");
            }
        } else if (option.size() > 1 && option[0] == '-' && !isdigit((unsigned char) option[1])) {
            return dv_tool::unknown_option(kTool, option, kOptions);
        }
        if (option == "--lora") {
            std::string path;
            float       multiplier = 1.0f;
            parse_lora(argv[first + 1], path, multiplier);
            lora_paths.push_back(path);
            lora_multipliers.push_back(multiplier);
            first += 2;
        } else if (option == "--control") {
            control_image = argv[first + 1];
            if (!number(argv[first + 2], control_strength)) {
                return dv_tool::usage_error(kTool, std::string("--control: strength '") + argv[first + 2] +
                                                       "' is not a number");
            }
            first += 3;
        } else if (option == "--control-net") {
            control_net = argv[first + 1];
            first += 2;
        } else {
            break;
        }
    }
    if (argc - first != 10) {
        return dv_tool::usage_error(kTool, "takes CHECKPOINT PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT, got " +
                                               std::to_string(argc - first) + " arguments; see --help");
    }
    {
        // the numbers checked before anything loads
        const char * const * a = argv + first - 1;
        long long            v = 0;
        float                f = 0;
        const struct {
            const char * name;
            const char * text;
            long long    lo, hi;
        } wholes[] = { { "SEED", a[4], INT64_MIN, INT64_MAX }, { "STEPS", a[5], 1, 10000 },
                       { "W", a[8], 1, 16384 }, { "H", a[9], 1, 16384 } };
        for (const auto & w : wholes) {
            if (!whole(w.text, w.lo, w.hi, v)) {
                return dv_tool::usage_error(kTool, std::string(w.name) + " '" + w.text + "' is not a whole number" +
                                                       (w.lo == INT64_MIN ? std::string() :
                                                        " from " + std::to_string(w.lo) + " to " + std::to_string(w.hi)));
            }
        }
        if (!number(a[6], f)) {
            return dv_tool::usage_error(kTool, std::string("CFG '") + a[6] + "' is not a number");
        }
        if (str_to_sample_method(a[7]) == SAMPLE_METHOD_COUNT) {
            return dv_tool::usage_error(kTool, std::string("METHOD '") + a[7] + "' is no sample method of the library");
        }
    }
    argv += first - 1;
    dv_set_log_callback(on_log, nullptr);
    dv_ctx_params_t cp;
    dv_ctx_params_init(&cp);
    std::vector<std::string> held;
    if (std::string(argv[1]).find('=') == std::string::npos) {
        cp.model_path = argv[1];
    } else if (!set_component_paths(argv[1], cp, held)) {
        return dv_tool::usage_error(kTool, std::string("CHECKPOINT '") + argv[1] +
                                               "': every item is one of diffusion_model_path=, clip_l_path=, "
                                               "t5xxl_path=, vae_path=");
    }
    cp.n_threads        = 2;
    cp.control_net_path = control_net;
    dv_ctx_t * ctx = new_dv_ctx(&cp);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: the library could not load '%s' (its log above says why)\n", kTool, argv[1]);
        return 1;
    }
    printf("version %s\n", dv_get_model_version_name(ctx));
    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    p.prompt                              = argv[2];
    p.negative_prompt                     = argv[3];
    p.seed                                = strtoll(argv[4], nullptr, 10);
    p.sample_params.sample_steps          = atoi(argv[5]);
    p.sample_params.guidance.txt_cfg      = (float) atof(argv[6]);
    p.sample_params.sample_method         = str_to_sample_method(argv[7]);
    p.sample_params.scheduler             = SCHEDULER_DISCRETE;
    p.width                               = atoi(argv[8]);
    p.height                              = atoi(argv[9]);
    p.vae_tiling_params.enabled           = false;
    std::vector<uint8_t> control;
    if (control_image != nullptr) {
        const size_t n = (size_t) p.width * (size_t) p.height * 3;
        control.resize(n);
        errno           = 0;
        FILE *     in   = fopen(control_image, "rb");
        const bool read = in != nullptr && fread(control.data(), 1, n, in) == n;
        if (in) {
            fclose(in);
        }
        if (!read) {
            fprintf(stderr, "%s: cannot read %zu bytes (%d x %d x 3) from '%s': %s\n", kTool, n, p.width, p.height,
                    control_image, errno != 0 ? strerror(errno) : "the file is shorter");
            free_dv_ctx(ctx);
            return 1;
        }
        p.control_image    = { (uint32_t) p.width, (uint32_t) p.height, 3, control.data() };
        p.control_strength = control_strength;
        p.image_preprocess = "target=control,canny=true";
    }
    std::vector<dv_lora_t> loras;
    for (size_t i = 0; i < lora_paths.size(); ++i) {
        loras.push_back({ false, lora_multipliers[i], lora_paths[i].c_str() });
    }
    p.loras      = loras.empty() ? nullptr : loras.data();
    p.lora_count = (uint32_t) loras.size();
    dv_set_progress_callback(on_progress, nullptr);
    dv_image_t * images = nullptr;
    int32_t      count  = 0;
    const bool   ok     = generate_image(ctx, &p, &images, &count);
    dv_set_progress_callback(nullptr, nullptr);
    if (!ok || count < 1) {
        fprintf(stderr, "%s: the library made no picture (its log above says why)\n", kTool);
        free_dv_ctx(ctx);
        return 1;
    }
    const size_t n = (size_t) images[0].width * images[0].height * images[0].channel;
    std::string  error;
    const bool   written = dv_tool::write_file(argv[10], images[0].data, n, error);
    if (!written) {
        fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    }
    printf("image %u %u %u\n", images[0].width, images[0].height, images[0].channel);
    free_dv_images(images, count);
    free_dv_ctx(ctx);
    return written ? 0 : 1;
}
