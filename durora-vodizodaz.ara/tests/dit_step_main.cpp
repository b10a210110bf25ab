// One evaluation of a Flux-family, SD3 or Z-Image transformer file as halden loads
// it (the family detected from the stored names, the names converted, the
// numbered parts joined): the whole model on the CPU, inputs and output as
// raw little-endian binary32 files. The peer script diffusers_peer.py holds
// it against the publisher's library on the same input.
//
//   dit_step MODEL OUT X W H C CONTEXT D N TIMESTEP [--y Y ADM] [--guidance G]
//
// X is the latent [C, H, W], CONTEXT the text states [N, D], Y the pooled
// vector [ADM]. Prints the detected family and the output's extents
// (innermost first) and exits 0; 1 with a message on standard error when
// the file or an input cannot be used; 2 on a wrong command line.
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/diffusion/flux/flux_runner.h"
#include "model/diffusion/mmdit/mmdit_runner.h"
#include "model/diffusion/z_image/z_image_runner.h"
#include "model_loader.h"
#include "model_version_detect.h"
#include "recording_residency.h"
#include "tool_cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const char * const kUsage =
    "usage: dit_step MODEL OUT X W H C CONTEXT D N TIMESTEP [--y Y ADM] [--guidance G]\n"
    "  One evaluation of a Flux-family, SD3 or Z-Image transformer file on the CPU, loaded as\n"
    "  halden loads it. X: latent [C, H, W]; CONTEXT: text states [N, D]; Y: pooled\n"
    "  vector [ADM]; all raw little-endian float32. Writes the output to OUT and\n"
    "  prints the family and the output's extents.\n";

// Takes the whole file or nothing: its size must match the shape exactly, so a longer file is
// refused like a shorter one. A shape of 64, 64, 16, 1 has 65536 values and needs 262144 bytes. On
// a size mismatch out already has the new shape but not the file's values, so callers must not use
// it after false.
bool read_floats(const std::string & path, std::vector<int64_t> shape, dv::Tensor<float> & out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "dit_step: cannot open %s\n", path.c_str());
        return false;
    }
    // The extra parentheses around the first iterator keep this a variable; without them the line
    // would declare a function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // shape is moved from here, so the checks below take the element count from out.
    out = dv::Tensor<float>(std::move(shape));
    if (bytes.size() != size_t(out.numel()) * 4) {
        std::fprintf(stderr, "dit_step: %s holds %zu bytes, its shape needs %lld\n", path.c_str(), bytes.size(),
                     (long long) out.numel() * 4);
        return false;
    }
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return true;
}

// Everything goes to standard error, because standard output carries the result line.
// DIT_STEP_DEBUG lets lower levels through as soon as it is set, even to an empty value.
void on_log(dv_log_level_t level, const char * text, void *) {
    if (level >= DV_LOG_WARN || std::getenv("DIT_STEP_DEBUG") != nullptr) {
        std::fputs(text, stderr);
    }
}

// Relies on the order of the enumerators: whatever is declared between the two bounds counts as
// Flux family. The flux2 versions are asked for separately.
bool is_flux_family(ModelVersion v) {
    return (v >= VERSION_FLUX && v <= VERSION_CHROMA_RADIANCE) || model_version_is_flux2(v);
}

} // namespace

int main(int argc, char ** argv) {
    if (dv_tool::help_asked(argc, argv, kUsage)) {
        return 0;
    }
    std::vector<std::string> pos;
    std::string              y_path;
    int64_t                  adm      = 0;
    // A negative value means no guidance; 0 counts as given and is passed on.
    float                    guidance = -1.0f;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Both values must follow the option; with fewer, the argument falls to the "--" branch
        // below, which ends the run. Options may stand between the positional arguments, and a
        // word with a single dash, such as -5, is positional.
        if (a == "--y" && i + 2 < argc) {
            y_path = argv[++i];
            adm    = std::atoll(argv[++i]);
        } else if (a == "--guidance" && i + 1 < argc) {
            guidance = float(std::atof(argv[++i]));
        } else if (a.rfind("--", 0) == 0) {
            return dv_tool::unknown_option("dit_step", a, { "--y", "--guidance", "--help" });
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 10) {
        return dv_tool::usage_error("dit_step", "10 arguments before the options, not " + std::to_string(pos.size()) +
                                                    "; see --help");
    }
    // The count check above guarantees indices 0 (MODEL) to 9 (TIMESTEP).
    auto num = [&](size_t i) { return int64_t(std::atoll(pos[i].c_str())); };
    dv::Tensor<float> x, context, y;
    // Extents are given innermost first, so a latent [C, H, W] becomes W, H, C with a last extent
    // of 1 for the batch. W 128, H 128 and C 16 need 262144 values, or 1048576 bytes. Without --y,
    // y stays an empty tensor.
    if (!read_floats(pos[2], { num(3), num(4), num(5), 1 }, x) || !read_floats(pos[6], { num(7), num(8), 1 }, context) ||
        (!y_path.empty() && !read_floats(y_path, { adm, 1 }, y))) {
        return 1;
    }
    const dv::Tensor<float> t = dv::Tensor<float>::from_vector({ float(std::atof(pos[9].c_str())) });
    dv::Tensor<float>       g;
    if (guidance >= 0.0f) {
        g = dv::Tensor<float>::from_vector({ guidance });
    }

    dv_set_log_callback(on_log, nullptr);
    ModelLoader loader;
    loader.convert_names = true;
    if (!loader.init_from_file(pos[0], "model.diffusion_model.")) {
        std::fprintf(stderr, "dit_step: cannot read %s\n", pos[0].c_str());
        return 1;
    }
    const ModelVersion version = loader.get_model_version();
    // This check must come before the runner is chosen, since the last branch there builds a Flux
    // runner for whatever is neither Z-Image nor SD3.
    if (version != VERSION_SD3 && version != VERSION_Z_IMAGE && !is_flux_family(version)) {
        const std::string why = unread_layout(loader.tensor_storage_map);
        // The family table is indexed only below VERSION_COUNT; otherwise the reason from the
        // stored names is printed, or a fixed text when that is empty.
        std::fprintf(stderr, "dit_step: %s holds no Flux-family, SD3 or Z-Image transformer (%s)\n", pos[0].c_str(),
                     version < VERSION_COUNT ? model_version_to_str[version]
                     : why.empty()           ? "no family recognised"
                                             : why.c_str());
        return 1;
    }
    dade_backend_t cpu    = dv_backend_cpu_init();
    // Becomes 0 only once the output is written and its line printed, so a failure inside the try
    // block exits 1.
    int            status = 1;
    try {
        auto                                  manager = std::make_shared<dv_test::RecordingResidencyManager>();
        // One of the three pointers gets filled, and the null ones later select which compute is
        // called. runner is a non-owning view of the same object for the steps they share.
        std::unique_ptr<Flux::FluxRunner>     flux;
        std::unique_ptr<MMDiTRunner>          mmdit;
        std::unique_ptr<ZImage::ZImageRunner> z_image;
        DiffusionModelRunner *                runner  = nullptr;
        if (version == VERSION_Z_IMAGE) {
            z_image = std::make_unique<ZImage::ZImageRunner>(cpu, loader.tensor_storage_map, "model.diffusion_model",
                                                             version, manager);
            runner  = z_image.get();
        } else if (version == VERSION_SD3) {
            mmdit  = std::make_unique<MMDiTRunner>(cpu, loader.tensor_storage_map, "model.diffusion_model", manager);
            runner = mmdit.get();
        } else {
            flux   = std::make_unique<Flux::FluxRunner>(cpu, loader.tensor_storage_map, "model.diffusion_model", version,
                                                      manager, nullptr, Flux::FluxStageSpec());
            runner = flux.get();
        }
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params, "model.diffusion_model");
        // The parameters need their memory before load_tensors can fill them, so the allocation
        // stays ahead of the load.
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        if (loader.load_tensors(params, {}, false)) {
            // The calls go through the concrete types because their inputs differ: y reaches SD3
            // and Flux, the guidance g only Flux, and Z-Image takes neither.
            const dv::Tensor<float> out =
                z_image ? z_image->compute(2, x, t, context, {}, Rope::RefIndexMode::INCREASE)
                : mmdit ? mmdit->compute(2, x, t, context, y, {})
                        : flux->compute(2, x, t, context, {}, y, g, {}, Rope::RefIndexMode::INCREASE, {}, {}, 1.0f);
            std::string error;
            if (out.empty()) {
                std::fprintf(stderr, "dit_step: the compute gave no output\n");
            } else if (!dv_tool::write_file(pos[1], out.data(), size_t(out.numel()) * 4, error)) {
                std::fprintf(stderr, "dit_step: %s\n", error.c_str());
            } else {
                // Printed after the write succeeded, so this line also tells the caller that OUT
                // is there. An output of shape 128, 128, 16, 1 ends it with " 128 128 16 1".
                std::printf("%s:", model_version_to_str[version]);
                for (int64_t i = 0; i < int64_t(out.dim()); ++i) {
                    std::printf(" %lld", (long long) out.shape(i));
                }
                std::printf("\n");
                status = 0;
            }
        } else {
            std::fprintf(stderr, "dit_step: the weights did not load\n");
        }
        dade_backend_buffer_free(weights);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "dit_step: %s\n", e.what());
    }
    // The runner and the manager are locals of the try block, so they are destroyed before the
    // backend they were built on is freed, also after an exception.
    dade_backend_free(cpu);
    return status;
}
