// A caller of the image library: creates a context from a single-file
// checkpoint (model_path), generates one image and writes its bytes.
//
//   sd1_generate CHECKPOINT PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT
//                [CONTROL_IMAGE STRENGTH [CONTROL_NET]]
//
// CONTROL_IMAGE holds W x H x 3 interleaved bytes, turned into its Canny
// edge map by the request's image preprocessing; CONTROL_NET ("" or left
// out: none) is the control network's file (control_net_path).
//
// Prints "progress <step> <steps>" for every progress report and
// "image <width> <height> <channels>" at the end; exits 1 on a refusal.
#include "core/log.h"
#include "pipeline/image_api.h"

#include <stdio.h>
#include <stdlib.h>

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

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 11 && argc != 13 && argc != 14) {
        fputs("usage: sd1_generate CHECKPOINT PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT "
              "[CONTROL_IMAGE STRENGTH [CONTROL_NET]]\n",
              stderr);
        return 2;
    }
    dv_set_log_callback(on_log, nullptr);
    dv_ctx_params_t cp;
    dv_ctx_params_init(&cp);
    cp.model_path = argv[1];
    cp.n_threads  = 2;
    if (argc == 14 && argv[13][0] != '\0') {
        cp.control_net_path = argv[13];
    }
    dv_ctx_t * ctx = new_dv_ctx(&cp);
    if (ctx == nullptr) {
        fputs("new_dv_ctx failed\n", stderr);
        return 1;
    }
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
    if (argc >= 13) {
        const size_t n = (size_t) p.width * (size_t) p.height * 3;
        control.resize(n);
        FILE *     in   = fopen(argv[11], "rb");
        const bool read = in != nullptr && fread(control.data(), 1, n, in) == n;
        if (in) {
            fclose(in);
        }
        if (!read) {
            fprintf(stderr, "cannot read %zu bytes from %s\n", n, argv[11]);
            free_dv_ctx(ctx);
            return 1;
        }
        p.control_image    = { (uint32_t) p.width, (uint32_t) p.height, 3, control.data() };
        p.control_strength = (float) atof(argv[12]);
        p.image_preprocess = "target=control,canny=true";
    }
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
