// The Flux runner's classic compute on one weights file, for the frame
// tests that hold `halden`'s staged road against it: the whole model on
// the CPU, inputs and output as raw little-endian binary32 files.
//
//   flux_classic MODEL OUT VERSION X W H C CONTEXT D N TIMESTEP [REF w h]...
//
// VERSION is the model version's name ("Flux.2 klein"); the references
// have the latent's channel count. Prints the output's extents, innermost
// first, and exits 0; 1 with a message on standard error otherwise.
#include "core/dade_extend_backend.h"
#include "model/diffusion/flux/flux_runner.h"
#include "model_loader.h"
#include "recording_residency.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Succeeds only when the file holds exactly four bytes per element: extents { 4, 4, 16, 1 } make
// 256 elements and need 1024 bytes. On a size mismatch `out` already has the new shape but none of
// the file's values, so callers must not use it after false.
bool read_floats(const std::string & path, std::vector<int64_t> shape, dv::Tensor<float> & out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "flux_classic: cannot open %s\n", path.c_str());
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out = dv::Tensor<float>(std::move(shape));
    if (bytes.size() != size_t(out.numel()) * 4) {
        std::fprintf(stderr, "flux_classic: %s holds %zu bytes, its shape needs %lld\n", path.c_str(), bytes.size(),
                     (long long) out.numel() * 4);
        return false;
    }
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return true;
}

// Matches the whole name, case included. VERSION_COUNT is one past the last valid index and so
// doubles as the "not found" answer, which the caller must test before using the result.
ModelVersion version_named(const std::string & name) {
    for (int v = 0; v < VERSION_COUNT; ++v) {
        if (name == model_version_to_str[v]) {
            return ModelVersion(v);
        }
    }
    return VERSION_COUNT;
}

} // namespace

int main(int argc, char ** argv) {
    // The program name and eleven fixed arguments make 12, and each reference adds three: 12, 15
    // and 18 pass, while 13 or 14 means an incomplete reference.
    if (argc < 12 || (argc - 12) % 3 != 0) {
        std::fprintf(stderr, "usage: flux_classic MODEL OUT VERSION X W H C CONTEXT D N TIMESTEP [REF w h]...\n");
        return 1;
    }
    const ModelVersion version = version_named(argv[3]);
    if (version == VERSION_COUNT) {
        std::fprintf(stderr, "flux_classic: unknown model version '%s'\n", argv[3]);
        return 1;
    }
    auto num = [&](int i) { return int64_t(std::atoll(argv[i])); };
    dv::Tensor<float> x, context;
    const int64_t     C = num(7);
    // Extents go innermost first, with a trailing 1 as the batch. The || stops at the first
    // unreadable file, so only one message is printed.
    if (!read_floats(argv[4], { num(5), num(6), C, 1 }, x) || !read_floats(argv[8], { num(9), num(10), 1 }, context)) {
        return 1;
    }
    const dv::Tensor<float>        t = dv::Tensor<float>::from_vector({ float(std::atof(argv[11])) });
    std::vector<dv::Tensor<float>> refs;
    // Each reference is read straight into its new element at the back. C comes from x, so a
    // reference with another channel count fails the size check.
    for (int i = 12; i + 2 < argc; i += 3) {
        refs.emplace_back();
        if (!read_floats(argv[i], { num(i + 1), num(i + 2), C, 1 }, refs.back())) {
            return 1;
        }
    }

    ModelLoader loader;
    if (!loader.init_from_file(argv[1], "")) {
        std::fprintf(stderr, "flux_classic: cannot read %s\n", argv[1]);
        return 1;
    }
    dade_backend_t cpu    = dv_backend_cpu_init();
    // Stays 1 unless the output is written; failures past this point fall through to the frees
    // instead of returning early.
    int            status = 1;
    {
        auto             manager = std::make_shared<dv_test::RecordingResidencyManager>();
        Flux::FluxRunner runner(cpu, loader.tensor_storage_map, "model.diffusion_model", version, manager, nullptr,
                                Flux::FluxStageSpec());
        manager->register_context(runner.params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner.get_param_tensors(params, "model.diffusion_model");
        // The parameters need their storage in the backend before load_tensors can fill them
        // through the map.
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner.params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        if (loader.load_tensors(params, {}, false)) {
            const dv::Tensor<float> out = runner.compute(2, x, t, context, {}, {}, {}, refs,
                                                         Rope::RefIndexMode::INCREASE, {}, {}, 1.0f);
            // Opening truncates OUT before the result is checked, so a failed compute still
            // replaces an earlier file, whereas weights that fail to load leave it untouched.
            std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
            o.write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.numel()) * 4);
            // Testing the stream after the write makes an OUT that cannot be opened end in status
            // 1 too, under the same message as an empty result.
            if (!out.empty() && o) {
                for (int64_t i = 0; i < int64_t(out.dim()); ++i) {
                    std::printf("%s%lld", i ? " " : "", (long long) out.shape(i));
                }
                std::printf("\n");
                status = 0;
            } else {
                std::fprintf(stderr, "flux_classic: the compute gave no output\n");
            }
        } else {
            std::fprintf(stderr, "flux_classic: the weights did not load\n");
        }
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(cpu);
    return status;
}
