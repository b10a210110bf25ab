// A caller of the image library that shows a picture forming: creates a
// context from component files, generates one image with previews through
// the library's preview callback, and writes the picture and every preview
// as PNG files into a folder.
//
//   dv_generate [--preview proj|tae|vae] [--preview-interval N] [--taesd FILE]
//               DIFFUSION_MODEL LLM VAE PROMPT NEGATIVE SEED STEPS CFG W H OUT_DIR
//
// Previews are off unless --preview names a kind; --preview-interval N
// (1 or more, default 1) previews every N-th step. The picture is
// OUT_DIR/image.png, the preview of step S OUT_DIR/preview-S.png (a video
// preview: preview-S-F.png per frame F). Prints "preview <step> <frames>
// <width> <height> <channels>" per preview, "progress <step> <steps>" per
// step and "image <width> <height>
// <channels>" at the end; exits 1 when the library refuses or a file cannot
// be written, 2 on a malformed call (one line naming the option and value).
#include "core/log.h"
#include "pipeline/image_api.h"
#include "support/png_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using dv_test::write_png;

struct Previews {
    std::string dir;
    bool        failed = false;
};

void on_preview(int step, int frames, dv_image_t * images, bool, void * data) {
    auto * p = (Previews *) data;
    for (int i = 0; i < frames; ++i) {
        const std::string name = p->dir + "/preview-" + std::to_string(step) +
                                 (frames > 1 ? "-" + std::to_string(i) : std::string()) + ".png";
        if (!write_png(name, images[i])) {
            fprintf(stderr, "dv_generate: cannot write %s\n", name.c_str());
            p->failed = true;
        }
    }
    printf("preview %d %d %u %u %u\n", step, frames, frames > 0 ? images[0].width : 0,
           frames > 0 ? images[0].height : 0, frames > 0 ? images[0].channel : 0);
    fflush(stdout);
}

// One line per step instead of the library's bar, which has no line ends.
void on_progress(int step, int steps, float, void *) {
    printf("progress %d %d\n", step, steps);
    fflush(stdout);
}

void on_log(dv_log_level_t level, const char * text, void *) {
    if (level >= DV_LOG_WARN) {
        fputs(text, stderr);
    }
}

int refuse(const std::string & message) {
    fprintf(stderr, "dv_generate: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char ** argv) {
    preview_t    mode     = PREVIEW_NONE;
    int          interval = 1;
    const char * taesd    = nullptr;
    int          first    = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first += 2) {
        const std::string option = argv[first];
        if (option != "--preview" && option != "--preview-interval" && option != "--taesd") {
            return refuse("unknown option '" + option + "'");
        }
        if (first + 1 >= argc) {
            return refuse(option + " needs a value");
        }
        const std::string value = argv[first + 1];
        if (option == "--preview") {
            mode = value == "proj" ? PREVIEW_PROJ : value == "tae" ? PREVIEW_TAE : value == "vae" ? PREVIEW_VAE
                                                                                                : PREVIEW_COUNT;
            if (mode == PREVIEW_COUNT) {
                return refuse("--preview: unknown preview kind '" + value + "' (proj, tae or vae)");
            }
        } else if (option == "--preview-interval") {
            char *     end = nullptr;
            const long n   = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > INT_MAX) {
                return refuse("--preview-interval: '" + value + "' is not a whole number of steps from 1 up");
            }
            interval = (int) n;
        } else {
            taesd = argv[first + 1];
        }
    }
    if (argc - first != 11) {
        fputs("usage: dv_generate [--preview proj|tae|vae] [--preview-interval N] [--taesd FILE] "
              "DIFFUSION_MODEL LLM VAE PROMPT NEGATIVE SEED STEPS CFG W H OUT_DIR\n",
              stderr);
        return 2;
    }
    argv += first - 1;
    dv_set_log_callback(on_log, nullptr);
    dv_set_progress_callback(on_progress, nullptr);
    dv_ctx_params_t cp;
    dv_ctx_params_init(&cp);
    cp.diffusion_model_path = argv[1];
    cp.llm_path             = argv[2];
    cp.vae_path             = argv[3];
    cp.taesd_path           = taesd;
    cp.tae_preview_only     = taesd != nullptr;
    cp.n_threads            = 2;
    dv_ctx_t * ctx          = new_dv_ctx(&cp);
    if (ctx == nullptr) {
        fputs("dv_generate: new_dv_ctx failed\n", stderr);
        return 1;
    }
    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    p.prompt                         = argv[4];
    p.negative_prompt                = argv[5];
    p.seed                           = strtoll(argv[6], nullptr, 10);
    p.sample_params.sample_steps     = atoi(argv[7]);
    p.sample_params.guidance.txt_cfg = (float) atof(argv[8]);
    p.sample_params.sample_method    = SAMPLE_METHOD_EULER;
    p.sample_params.scheduler        = dv_get_default_scheduler(ctx, SAMPLE_METHOD_EULER);
    p.width                          = atoi(argv[9]);
    p.height                         = atoi(argv[10]);
    p.vae_tiling_params.enabled      = false;
    Previews previews{ argv[11] };
    if (mode != PREVIEW_NONE) {
        dv_set_preview_callback(on_preview, mode, interval, true, false, &previews);
    }
    dv_image_t * images = nullptr;
    int32_t      count  = 0;
    const bool   ok     = generate_image(ctx, &p, &images, &count);
    dv_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
    if (!ok || count < 1) {
        fputs("dv_generate: generate_image failed\n", stderr);
        free_dv_ctx(ctx);
        return 1;
    }
    const std::string out     = std::string(argv[11]) + "/image.png";
    const bool        written = write_png(out, images[0]);
    if (!written) {
        fprintf(stderr, "dv_generate: cannot write %s\n", out.c_str());
    }
    printf("image %u %u %u\n", images[0].width, images[0].height, images[0].channel);
    free_dv_images(images, count);
    free_dv_ctx(ctx);
    return written && !previews.failed ? 0 : 1;
}
