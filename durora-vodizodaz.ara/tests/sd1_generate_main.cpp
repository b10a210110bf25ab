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
// refusal, 2 on a malformed call.
#include "core/log.h"
#include "pipeline/image_api.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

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
    for (;;) {
        const std::string option = first < argc ? argv[first] : "";
        if (option == "--lora" && first + 1 < argc) {
            std::string path;
            float       multiplier = 1.0f;
            parse_lora(argv[first + 1], path, multiplier);
            lora_paths.push_back(path);
            lora_multipliers.push_back(multiplier);
            first += 2;
        } else if (option == "--control" && first + 2 < argc) {
            control_image    = argv[first + 1];
            control_strength = (float) atof(argv[first + 2]);
            first += 3;
        } else if (option == "--control-net" && first + 1 < argc) {
            control_net = argv[first + 1];
            first += 2;
        } else {
            break;
        }
    }
    if (argc - first != 10) {
        fputs("usage: sd1_generate [--lora FILE[:MULT]]... [--control IMAGE STRENGTH] [--control-net FILE] "
              "CHECKPOINT PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT\n",
              stderr);
        return 2;
    }
    argv += first - 1;
    dv_set_log_callback(on_log, nullptr);
    dv_ctx_params_t cp;
    dv_ctx_params_init(&cp);
    std::vector<std::string> held;
    if (std::string(argv[1]).find('=') == std::string::npos) {
        cp.model_path = argv[1];
    } else if (!set_component_paths(argv[1], cp, held)) {
        fputs("unknown component path key\n", stderr);
        return 2;
    }
    cp.n_threads        = 2;
    cp.control_net_path = control_net;
    dv_ctx_t * ctx = new_dv_ctx(&cp);
    if (ctx == nullptr) {
        fputs("new_dv_ctx failed\n", stderr);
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
        FILE *     in   = fopen(control_image, "rb");
        const bool read = in != nullptr && fread(control.data(), 1, n, in) == n;
        if (in) {
            fclose(in);
        }
        if (!read) {
            fprintf(stderr, "cannot read %zu bytes from %s\n", n, control_image);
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
        fputs("generate_image failed\n", stderr);
        free_dv_ctx(ctx);
        return 1;
    }
    FILE * f = fopen(argv[10], "wb");
    const size_t n = (size_t) images[0].width * images[0].height * images[0].channel;
    const bool written = f != nullptr && fwrite(images[0].data, 1, n, f) == n;
    if (f) {
        fclose(f);
    }
    printf("image %u %u %u\n", images[0].width, images[0].height, images[0].channel);
    free_dv_images(images, count);
    free_dv_ctx(ctx);
    return written ? 0 : 1;
}
