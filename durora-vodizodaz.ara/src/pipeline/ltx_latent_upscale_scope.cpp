// The manager scope of one LTX latent upsampler call.

#include "pipeline/ltx_latent_upscale.h"

#include "core/log.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model_manager.h"

#include <map>
#include <string>
#include <vector>

namespace dv::pipeline {
namespace {

// What one call added to the manager, taken away again by the destructor
// in the order that keeps the manager consistent: the runner's compute
// ended, its tensors unregistered, the file this call added removed, the
// runner freed.
struct UpsamplerScope {
    std::shared_ptr<ModelManager>                         manager;
    // 0 means that this call added no file, and the destructor then leaves the manager's files
    // alone.
    uint64_t                                              owned_source = 0;
    std::unique_ptr<LTXVUpsampler::LatentUpsamplerRunner> runner;
    // Filled only after registration succeeded, so the destructor does not try to unregister
    // tensors the manager refused.
    std::vector<dade_tensor *>                            params;

    explicit UpsamplerScope(std::shared_ptr<ModelManager> m) : manager(std::move(m)) {}
    UpsamplerScope(const UpsamplerScope &)             = delete;
    UpsamplerScope & operator=(const UpsamplerScope &) = delete;

    ~UpsamplerScope() {
        if (runner) {
            runner->runner_end();
        }
        // These pointers came from the runner's get_param_tensors, so they are unregistered while
        // the runner still exists.
        if (!params.empty()) {
            DADE_CHECK_TEXT(manager->unregister_param_tensors(params), "manager.unregister_param_tensors(params)");
        }
        if (owned_source != 0) {
            DADE_CHECK_TEXT(manager->del_file(owned_source), "manager.del_file(owned_source)");
        }
        runner.reset();
    }
};

}  // namespace

// Extends the manager's loader by the model file, builds and registers the runner from it, and
// computes once. Each return after the scope is declared runs its destructor, which undoes exactly
// the steps recorded in it so far.
dv::Tensor<float> run_ltx_latent_upsampler(const std::shared_ptr<ModelManager> & manager, dade_backend * backend,
                                           dade_backend * params_backend, uint64_t max_graph_vram_bytes,
                                           int n_threads, const char * model_path, const dv::Tensor<float> & video) {
    UpsamplerScope scope(manager);
    // The file is added to a copy, so a file that cannot be read leaves the manager's own loader
    // as it was.
    ModelLoader    extended = manager->loader;
    uint64_t       source   = 0;
    if (!extended.add_file(model_path, "ltx_latent_upsampler.", &source)) {
        LOG_ERROR("init LTX latent upsampler model loader from file failed: '%s'", model_path);
        return {};
    }
    // Has to be asked before set_loader, while the manager still holds the old loader; a non-zero
    // revision means the file was there already and is not this call's to remove.
    const bool known = manager->loader.file_revision(source) != 0;
    if (!manager->set_loader(std::move(extended))) {
        return {};
    }
    // Recorded only once the new loader is in place, so a refused set_loader does not lead to a
    // del_file for a file the manager never took.
    if (!known) {
        scope.owned_source = source;
    }
    scope.runner = std::make_unique<LTXVUpsampler::LatentUpsamplerRunner>(
        backend, manager->loader.tensor_storage_map, "ltx_latent_upsampler", manager);
    scope.runner->max_graph_vram_bytes = max_graph_vram_bytes;
    if (!scope.runner->has_block()) {
        LOG_ERROR("init LTX latent upsampler from metadata failed");
        return {};
    }
    std::map<std::string, dade_tensor *> tensors;
    scope.runner->get_param_tensors(tensors);
    const bool registered = manager->register_param_tensors(COMPONENT_LTX_LATENT_UPSAMPLER, tensors,
                                                            ModelManager::RESIDENCY_PARAMS, backend, params_backend,
                                                            nullptr, false, false, nullptr, 0, VERSION_COUNT);
    if (registered) {
        // The tensors are recorded before validate_registered_tensors is asked, so a failed
        // validation still unregisters them. Null entries are left out of the list.
        for (const auto & [name, t] : tensors) {
            if (t != nullptr) {
                scope.params.push_back(t);
            }
        }
    }
    if (!registered || !manager->validate_registered_tensors()) {
        LOG_ERROR("register LTX latent upsampler tensors with model manager failed");
        return {};
    }
    dv::Tensor<float> out = scope.runner->compute(n_threads, video);
    scope.runner->runner_end();
    if (out.empty()) {
        LOG_ERROR("LTX latent spatial upscale failed");
    }
    return out;
}

}  // namespace dv::pipeline
