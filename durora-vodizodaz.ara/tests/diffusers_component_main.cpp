// Runs one component of a model on given inputs, loaded the way the image
// worker loads a model source: the path (a diffusers folder, or one
// checkpoint) added to a model loader without a prefix, the names
// converted for the family found in it, the runner built from the
// converted catalogue and its weights loaded onto the CPU. The peer
// comparison with the publisher's library (tests/diffusers_peer_unet.py)
// feeds both the same inputs.
//
//   diffusers_component unet MODEL X TIMESTEPS CONTEXT Y|- OUT [VERSION]
//   diffusers_component vae-decode MODEL LATENT OUT [VERSION]
//
// unet: the UNet's output for latents X [W, H, C, N], timesteps [N], the
// cross-attention context [width, tokens, N] and, for the families with a
// label embedding, Y [features, N]. vae-decode: the autoencoder's decode of
// a latent [W, H, C, N] (no scaling: the autoencoder's own latent), from a
// folder or the autoencoder's own file (read as vae_path is). VERSION
// is a family's display name ("SD 2.x") and replaces detection, for a
// folder whose encoders are too small to tell the family. A tensor file is
// the line "f32 ne0 ne1 ne2 ne3" followed by the little-endian float32
// values, innermost extent first. Exits 1 when the model cannot be loaded
// or run, 2 on a malformed call.
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "core/util.h"
#include "model/diffusion/unet/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_loader.h"

#include "recording_residency.h"
#include "tool_cli.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const char * kUsage = "usage: diffusers_component unet MODEL X TIMESTEPS CONTEXT Y|- OUT [VERSION]\n"
                      "       diffusers_component vae-decode MODEL LATENT OUT [VERSION]\n"
                      "\n"
                      "Runs the UNet, or the KL autoencoder's decoder, of the model MODEL (a diffusers\n"
                      "folder or one checkpoint) on the tensors in the files given and writes its\n"
                      "output to OUT. A tensor file is the line \"f32 ne0 ne1 ne2 ne3\" and the\n"
                      "float32 values; VERSION names the family when MODEL cannot tell it.\n";

void on_log(dv_log_level_t level, const char * text, void *) {
    if (level >= DV_LOG_WARN) {
        fputs(text, stderr);
    }
}

bool read_tensor(const std::string & path, dv::Tensor<float> & out) {
    std::ifstream in(path, std::ios::binary);
    std::string   tag;
    int64_t       ne[4] = { 0, 0, 0, 0 };
    if (!(in >> tag >> ne[0] >> ne[1] >> ne[2] >> ne[3]) || tag != "f32" || in.get() != '\n') {
        fprintf(stderr, "diffusers_component: '%s' does not start with \"f32 ne0 ne1 ne2 ne3\"\n", path.c_str());
        return false;
    }
    std::vector<int64_t> shape;
    int64_t              n = 1;
    for (int64_t e : ne) {
        if (e <= 0 || e > (int64_t(1) << 30) || n > (int64_t(1) << 31) / e) {
            fprintf(stderr, "diffusers_component: '%s' has an extent %lld out of range\n", path.c_str(),
                    (long long) e);
            return false;
        }
        n *= e;
    }
    // The rank as written: trailing extents of 1 are dropped, to rank 1.
    int rank = 4;
    while (rank > 1 && ne[rank - 1] == 1) {
        --rank;
    }
    shape.assign(ne, ne + rank);
    std::vector<float> values(static_cast<size_t>(n));
    if (!in.read(reinterpret_cast<char *>(values.data()), std::streamsize(n * sizeof(float)))) {
        fprintf(stderr, "diffusers_component: '%s' holds fewer than %lld values\n", path.c_str(), (long long) n);
        return false;
    }
    out = dv::Tensor<float>(shape, values);
    return true;
}

bool write_tensor(const std::string & path, const dv::Tensor<float> & t) {
    int64_t ne[4] = { 1, 1, 1, 1 };
    for (int i = 0; i < t.dim() && i < 4; ++i) {
        ne[i] = t.shape(i);
    }
    const std::string        head = "f32 " + std::to_string(ne[0]) + " " + std::to_string(ne[1]) + " " +
                                    std::to_string(ne[2]) + " " + std::to_string(ne[3]) + "\n";
    const std::vector<float> values = t.values();
    std::string              bytes  = head;
    bytes.append(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
    std::string error;
    if (!dv_tool::write_file(path, bytes.data(), bytes.size(), error)) {
        fprintf(stderr, "diffusers_component: %s\n", error.c_str());
        return false;
    }
    return true;
}

ModelVersion version_named(const std::string & name) {
    for (int v = 0; v < VERSION_COUNT; ++v) {
        if (name == model_version_to_str[v]) {
            return ModelVersion(v);
        }
    }
    return VERSION_COUNT;
}

// The model's catalogue under the runtime's names, for the given family or
// the one its stored names tell.
bool open_model(const std::string & path, const std::string & prefix, ModelVersion forced, ModelLoader & loader,
                ModelVersion & version) {
    version = forced;
    if (version == VERSION_COUNT) {
        ModelLoader names;
        if (!names.init_from_file(path, prefix)) {
            return false;
        }
        version = names.get_model_version();
        if (version == VERSION_COUNT) {
            fprintf(stderr, "diffusers_component: no model family found in '%s'\n", path.c_str());
            return false;
        }
    }
    return loader.init_from_file_and_convert_name(path, prefix, version);
}

bool load_weights(ModelLoader & loader, dade_backend_t cpu, DADERunner & runner,
                  dv_test::RecordingResidencyManager & manager, std::map<std::string, dade_tensor *> & params,
                  const std::set<std::string> & other_parts, dade_backend_buffer_t & buffer) {
    manager.register_context(runner.params_ctx);
    buffer = dade_backend_alloc_ctx_tensors(runner.params_ctx, cpu);
    if (buffer == nullptr) {
        fputs("diffusers_component: the weights could not be allocated\n", stderr);
        return false;
    }
    dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    return loader.load_tensors(params, other_parts, false);
}

int run_unet(dade_backend_t cpu, char ** argv, ModelVersion forced) {
    dv::Tensor<float> x, timesteps, context, y;
    if (!read_tensor(argv[3], x) || !read_tensor(argv[4], timesteps) || !read_tensor(argv[5], context) ||
        (strcmp(argv[6], "-") != 0 && !read_tensor(argv[6], y))) {
        return 1;
    }
    ModelLoader  loader;
    ModelVersion version = VERSION_COUNT;
    if (!open_model(argv[2], "", forced, loader, version)) {
        return 1;
    }
    const std::string prefix  = "model.diffusion_model";
    auto              manager = std::make_shared<dv_test::RecordingResidencyManager>();
    UNetModelRunner   runner(cpu, loader.tensor_storage_map, prefix, version, manager);
    std::map<std::string, dade_tensor *> params;
    runner.get_param_tensors(params, prefix);
    dade_backend_buffer_t buffer = nullptr;
    int                   status = 1;
    if (load_weights(loader, cpu, runner, *manager, params, { "cond_stage_model.", "first_stage_model.", "text_encoders." },
                      buffer)) {
        const dv::Tensor<float> out = runner.compute(2, x, timesteps, context, {}, y, -1, {}, 1.0f, {}, 1.0f);
        status                      = !out.empty() && write_tensor(argv[7], out) ? 0 : 1;
    }
    runner.runner_end();
    dade_backend_buffer_free(buffer);
    return status;
}

int run_vae_decode(dade_backend_t cpu, char ** argv, ModelVersion forced) {
    dv::Tensor<float> latent;
    if (!read_tensor(argv[3], latent)) {
        return 1;
    }
    ModelLoader  loader;
    ModelVersion version = VERSION_COUNT;
    // An autoencoder's own file holds its names without the component's
    // prefix, as the worker's vae_path takes it.
    if (!open_model(argv[2], is_directory(argv[2]) ? "" : "vae.", forced, loader, version)) {
        return 1;
    }
    auto          manager = std::make_shared<dv_test::RecordingResidencyManager>();
    AutoEncoderKL vae(cpu, loader.tensor_storage_map, "first_stage_model", false, false, version, manager);
    std::map<std::string, dade_tensor *> params;
    vae.get_param_tensors(params);
    dade_backend_buffer_t buffer = nullptr;
    int                   status = 1;
    if (load_weights(loader, cpu, vae, *manager, params, { "cond_stage_model.", "model.diffusion_model.", "text_encoders." },
                      buffer)) {
        const dv::Tensor<float> out = vae._compute(2, latent, true);
        status                      = !out.empty() && write_tensor(argv[4], out) ? 0 : 1;
    }
    vae.runner_end();
    dade_backend_buffer_free(buffer);
    return status;
}

}  // namespace

int main(int argc, char ** argv) {
    if (dv_tool::help_asked(argc, argv, kUsage)) {
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        // "-" alone is the absent Y
        if (argv[i][0] == '-' && argv[i][1] != 0) {
            return dv_tool::unknown_option("diffusers_component", argv[i], { "--help" });
        }
    }
    const bool unet = argc >= 2 && strcmp(argv[1], "unet") == 0;
    const bool vae  = argc >= 2 && strcmp(argv[1], "vae-decode") == 0;
    if (argc >= 2 && !unet && !vae) {
        return dv_tool::usage_error("diffusers_component", std::string("the component is unet or vae-decode, not '") +
                                                               argv[1] + "'; see --help");
    }
    if (!((unet && (argc == 8 || argc == 9)) || (vae && (argc == 5 || argc == 6)))) {
        fputs(kUsage, stderr);
        return 2;
    }
    const int    version_arg = unet ? 8 : 5;
    ModelVersion forced      = VERSION_COUNT;
    if (argc > version_arg) {
        forced = version_named(argv[version_arg]);
        if (forced == VERSION_COUNT) {
            fprintf(stderr, "diffusers_component: unknown model family '%s'\n", argv[version_arg]);
            return 2;
        }
    }
    dv_set_log_callback(on_log, nullptr);
    dade_backend_t cpu    = dv_backend_cpu_init();
    int            status = 1;
    try {
        status = unet ? run_unet(cpu, argv, forced) : run_vae_decode(cpu, argv, forced);
    } catch (const std::exception & e) {
        fprintf(stderr, "diffusers_component: %s\n", e.what());
        status = 1;
    }
    dade_backend_free(cpu);
    return status;
}
