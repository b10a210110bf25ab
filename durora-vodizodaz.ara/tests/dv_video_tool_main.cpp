// A caller of the library's video road: makes a context from a model set's
// folder, generates one clip with generate_video and writes every frame as
// a PNG and the sound, if any, as a WAV.
//
//   dv_video_tool SET_DIR PROMPT OUT_DIR [--frames N] [--size W H] [--steps N] [--seed N]
//
// The folder's files are read by their names' endings, as the fixture
// writer names a set's parts: "-diffusion-model", "-high-noise-diffusion-
// model", "-vae", "-audio-vae", "-umt5" or "-t5xxl", "-llm", "-clip-vision",
// "-motion-module" (".safetensors" each); with none of the first kind the
// one other ".safetensors" file is a whole checkpoint. Defaults: 9 frames,
// 64 x 64, 4 steps, seed 42. Writes OUT_DIR/frame-000.png ... and
// OUT_DIR/sound.wav (16-bit PCM, interleaved); prints "frames <n> <width>
// <height> <channels> <fps>" and, with sound, "audio <rate> <channels>
// <samples>"; the library's warnings and errors go to standard error. Exits 1 when the library refuses or a file cannot
// be written, 2 on a malformed call (one line naming the option and value).
//
// Built as dv_video_tool_fixture_sizes (DV_VIDEO_TOOL_FIXTURE_SIZES), the
// same program loads the context through new_dv_ctx_with_factories with
// the registry of support/fixture_size_factories.h: the fixture writer's
// WAN transformer and motion modules at their own sizes, everything else
// as new_dv_ctx loads it.
#include "core/log.h"
#include "pipeline/image_api.h"
#include "support/png_file.h"
#include "support/tool_cli.h"
#ifdef DV_VIDEO_TOOL_FIXTURE_SIZES
#include "pipeline/image_api_context.h"
#include "support/fixture_size_factories.h"
#endif

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

namespace {

// The library's warnings and errors, as they come.
void on_log(dv_log_level_t level, const char * text, void *) {
    if (level >= DV_LOG_WARN) {
        fputs(text, stderr);
    }
}

int refuse(const std::string & message) {
    fprintf(stderr, "dv_video_tool: %s\n", message.c_str());
    return 2;
}

bool whole_number(const char * text, long lo, long hi, long * out) {
    char * end = nullptr;
    errno      = 0;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The set's files by the context field they fill.
struct SetFiles {
    std::map<std::string, std::string> parts;  // ending -> path
    std::vector<std::string>           others;
};

bool read_set(const std::string & dir, SetFiles * files) {
    DIR * d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    // longest first, so "-audio-vae" is not taken for "-vae"
    static const char * const endings[] = { "-high-noise-diffusion-model", "-diffusion-model", "-audio-vae", "-vae",
                                            "-umt5", "-t5xxl", "-llm", "-clip-vision", "-motion-module" };
    std::vector<std::string> names;
    while (dirent * e = readdir(d)) {
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string & name : names) {
        if (!ends_with(name, ".safetensors")) {
            continue;
        }
        const std::string stem  = name.substr(0, name.size() - strlen(".safetensors"));
        bool              taken = false;
        for (const char * ending : endings) {
            if (ends_with(stem, ending)) {
                files->parts[ending] = dir + "/" + name;
                taken                = true;
                break;
            }
        }
        if (!taken) {
            files->others.push_back(dir + "/" + name);
        }
    }
    return true;
}

void put16(std::vector<uint8_t> & b, uint32_t v) {
    b.push_back((uint8_t) v);
    b.push_back((uint8_t) (v >> 8));
}

void put32le(std::vector<uint8_t> & b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// 16-bit PCM, x · 32767 rounded to nearest and clamped.
bool write_wav(const std::string & path, const dv_audio_t & audio) {
    const uint64_t values = audio.sample_count * audio.channels;
    if (audio.channels == 0 || audio.channels > 64 || values > (UINT32_MAX - 44) / 2) {
        return false;
    }
    std::vector<uint8_t> b;
    b.insert(b.end(), { 'R', 'I', 'F', 'F' });
    put32le(b, (uint32_t) (36 + 2 * values));
    b.insert(b.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    put32le(b, 16);
    put16(b, 1);
    put16(b, audio.channels);
    put32le(b, audio.sample_rate);
    put32le(b, audio.sample_rate * audio.channels * 2);
    put16(b, audio.channels * 2);
    put16(b, 16);
    b.insert(b.end(), { 'd', 'a', 't', 'a' });
    put32le(b, (uint32_t) (2 * values));
    for (uint64_t i = 0; i < values; ++i) {
        const long v = lroundf(std::max(-1.0f, std::min(1.0f, audio.data[i])) * 32767.0f);
        put16(b, (uint32_t) (uint16_t) (int16_t) v);
    }
    FILE *     f  = fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && fwrite(b.data(), 1, b.size(), f) == b.size();
    return (f == nullptr || fclose(f) == 0) && ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (dv_tool::help_asked(argc, argv,
                            "usage: dv_video_tool SET_DIR PROMPT OUT_DIR [--frames N] [--size W H] [--steps N] "
                            "[--seed N]\n")) {
        return 0;
    }
    std::vector<const char *> positional;
    long frames = 9, width = 64, height = 64, steps = 4, seed = 42;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            positional.push_back(argv[i]);
            continue;
        }
        const int needs = a == "--size" ? 2 : 1;
        if (a != "--frames" && a != "--size" && a != "--steps" && a != "--seed") {
            return dv_tool::unknown_option("dv_video_tool", a, { "--frames", "--size", "--steps", "--seed", "--help" });
        }
        if (i + needs >= argc) {
            return refuse(a + ": missing value");
        }
        if (a == "--size") {
            if (!whole_number(argv[i + 1], 1, 16384, &width) || !whole_number(argv[i + 2], 1, 16384, &height)) {
                return refuse("--size: '" + std::string(argv[i + 1]) + " " + argv[i + 2] +
                              "' is not two whole numbers from 1 to 16384");
            }
        } else if (a == "--frames" && !whole_number(argv[i + 1], 1, 4096, &frames)) {
            return refuse("--frames: '" + std::string(argv[i + 1]) + "' is not a whole number from 1 to 4096");
        } else if (a == "--steps" && !whole_number(argv[i + 1], 1, 10000, &steps)) {
            return refuse("--steps: '" + std::string(argv[i + 1]) + "' is not a whole number from 1 to 10000");
        } else if (a == "--seed" && !whole_number(argv[i + 1], 0, LONG_MAX, &seed)) {
            return refuse("--seed: '" + std::string(argv[i + 1]) + "' is not a whole number from 0");
        }
        i += needs;
    }
    if (positional.size() != 3) {
        fputs("usage: dv_video_tool SET_DIR PROMPT OUT_DIR [--frames N] [--size W H] [--steps N] [--seed N]\n",
              stderr);
        return 2;
    }
    const std::string set_dir = positional[0], out_dir = positional[2];
    SetFiles          files;
    if (!read_set(set_dir, &files)) {
        fprintf(stderr, "dv_video_tool: cannot read the set folder '%s': %s\n", set_dir.c_str(), strerror(errno));
        return 1;
    }
    dv_set_log_callback(on_log, nullptr);
    dv_ctx_params_t cp;
    dv_ctx_params_init(&cp);
    cp.n_threads = 2;
    auto part    = [&](const char * ending) {
        auto it = files.parts.find(ending);
        return it != files.parts.end() ? it->second.c_str() : nullptr;
    };
    cp.diffusion_model_path            = part("-diffusion-model");
    cp.high_noise_diffusion_model_path = part("-high-noise-diffusion-model");
    cp.vae_path                        = part("-vae");
    cp.audio_vae_path                  = part("-audio-vae");
    cp.t5xxl_path                      = part("-umt5") != nullptr ? part("-umt5") : part("-t5xxl");
    cp.llm_path                        = part("-llm");
    cp.clip_vision_path                = part("-clip-vision");
    cp.motion_module_path              = part("-motion-module");
    if (cp.diffusion_model_path == nullptr) {
        if (files.others.size() != 1) {
            fprintf(stderr, "dv_video_tool: '%s' holds %zu whole checkpoints and no -diffusion-model file\n",
                    set_dir.c_str(), files.others.size());
            return 1;
        }
        cp.model_path = files.others[0].c_str();
    }
#ifdef DV_VIDEO_TOOL_FIXTURE_SIZES
    dv_ctx_t * ctx = new_dv_ctx_with_factories(&cp, &dv_test::fixture_size_factories());
#else
    dv_ctx_t * ctx = new_dv_ctx(&cp);
#endif
    if (ctx == nullptr) {
        fprintf(stderr, "dv_video_tool: the set in '%s' cannot be loaded\n", set_dir.c_str());
        return 1;
    }
    dv_vid_gen_params_t p;
    dv_vid_gen_params_init(&p);
    p.prompt                     = positional[1];
    p.width                      = (int32_t) width;
    p.height                     = (int32_t) height;
    p.video_frames               = (int32_t) frames;
    p.sample_params.sample_steps = (int32_t) steps;
    p.seed                       = (int64_t) seed;
    dv_image_t * images = nullptr;
    int32_t      count  = 0, fps = 0;
    dv_audio_t * audio  = nullptr;
    const bool   ok     = generate_video(ctx, &p, &images, &count, &audio, &fps);
    free_dv_ctx(ctx);
    if (!ok) {
        fputs("dv_video_tool: generate_video failed\n", stderr);
        return 1;
    }
    int status = 0;
    for (int32_t i = 0; i < count && status == 0; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/frame-%03d.png", (int) i);
        errno = 0;
        if (!dv_test::write_png(out_dir + name, images[i])) {
            fprintf(stderr, "dv_video_tool: cannot write '%s%s': %s\n", out_dir.c_str(), name,
                    errno != 0 ? strerror(errno) : "the write failed");
            status = 1;
        }
    }
    if (status == 0 && count > 0) {
        printf("frames %d %u %u %u %d\n", (int) count, images[0].width, images[0].height, images[0].channel, (int) fps);
    }
    if (status == 0 && audio != nullptr) {
        errno = 0;
        if (!write_wav(out_dir + "/sound.wav", *audio)) {
            fprintf(stderr, "dv_video_tool: cannot write '%s/sound.wav': %s\n", out_dir.c_str(),
                    errno != 0 ? strerror(errno) : "the write failed");
            status = 1;
        } else {
            printf("audio %u %u %llu\n", audio->sample_rate, audio->channels, (unsigned long long) audio->sample_count);
        }
    }
    free_dv_images(images, count);
    free_dv_audio(audio);
    return status;
}
