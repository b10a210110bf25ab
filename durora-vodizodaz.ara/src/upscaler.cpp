// The upscaler context and the library's five upscaler entry points.
//
// Which network a file holds is read from its names: "gblocks.0.weight"
// makes it MoSR, anything else is taken as ESRGAN and must then match that
// network's names and shapes when the weights are registered. Old ESRGAN
// checkpoints ("model.N.") arrive under the new names through the loader's
// ESRGAN name conversion. Every failure names the file and returns false
// (or null, or 0); nothing a file holds can end the process.
#include "upscaler.h"

#include "core/dade_log_bridge.h"
#include "core/image_convert.h"
#include "core/interpolate.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "core/system.h"
#include "pipeline/image_api.h"
#include "runtime/tiling.h"

#include <stdlib.h>

#include <exception>
#include <utility>

namespace {

// Share of each tile that is shared with its neighbours: a 32 pixel tile overlaps by 32 * 0.25 = 8
// pixels.
constexpr float kTileOverlap = 0.25f;

// The context's pool is the thread's current one for the duration of a
// call, and the previous pool is back on every way out.
class ExecutorScope {
  public:
    // Scopes nest: upscale() opens one and upscale_tensor() opens another inside it, and each puts
    // back the pointer it found. The pointer is borrowed, so the pool must outlive the scope.
    explicit ExecutorScope(dv::ParallelExecutor * pool) : previous(dv::parallel_detail::executor) {
        dv::parallel_detail::executor = pool;
    }
    ~ExecutorScope() { dv::parallel_detail::executor = previous; }
    // A copy would put the previous pool back a second time, possibly after a later scope had
    // installed its own.
    ExecutorScope(const ExecutorScope &)             = delete;
    ExecutorScope & operator=(const ExecutorScope &) = delete;

  private:
    dv::ParallelExecutor * previous;
};

// Zero and negative counts both select the physical cores, so 0 and -1 behave alike while 6 stays
// 6.
int resolved_threads(int n) {
    return n > 0 ? n : dv_get_num_physical_cores();
}

// Both blocks go back through free(), so the record and its pixels must come from the malloc
// family. A record whose data is null is accepted, which the failure path of the C entry point
// relies on.
void release_image_record(dv_image_t * image) {
    if (image != nullptr) {
        free(image->data);
        free(image);
    }
}

} // namespace

UpscalerDADE::UpscalerDADE(int n_threads_in, bool direct_in, int tile_size_in, std::string backend_spec_in,
                           std::string params_backend_spec_in) :
    backend_spec(std::move(backend_spec_in)),
    params_backend_spec(std::move(params_backend_spec_in)),
    n_threads(resolved_threads(n_threads_in)),
    direct(direct_in),
    tile_size(tile_size_in) {
    // The pool is made in the body because executor is declared before n_threads: in the
    // initializer list it would be built before the thread count was resolved.
    executor = std::make_unique<dv::ParallelExecutor>(n_threads);
    if (tile_size > 0 && tile_size < kMinTileSize) {
        // a few pixels a tile would leave the quarter overlap empty and
        // multiply the tiles (and the graphs) without bound
        LOG_WARN("upscaler tile size %d is below %d, using %d", tile_size, kMinTileSize, kMinTileSize);
        // A tile size of 20 becomes 32 here, while 0 and negative sizes skip the test and keep
        // tiling off.
        tile_size = kMinTileSize;
    }
}

UpscalerDADE::~UpscalerDADE() = default;

void UpscalerDADE::set_max_graph_vram_bytes(uint64_t bytes) {
    // The value is stored as well as forwarded, because load_from_file() copies it into each
    // runner it builds.
    max_graph_vram_bytes = bytes;
    if (DADERunner * r = runner()) {
        r->max_graph_vram_bytes = bytes;
    }
}

// The pointer is borrowed from the shared_ptr members and is null until a load succeeds. A failed
// network build or registration resets both members, so do not keep it across a load.
DADERunner * UpscalerDADE::runner() const {
    if (mosr_runner) {
        return mosr_runner.get();
    }
    return esrgan_runner.get();
}

// Without a network the answer is 1, the neutral factor for size arithmetic.
int UpscalerDADE::get_scale() const {
    if (mosr_runner) {
        return mosr_runner->config.scale;
    }
    if (esrgan_runner) {
        return esrgan_runner->config.scale;
    }
    return 1;
}

// The steps depend on each other: backends first, then the file's catalogue, then a runner built
// from that catalogue, and last the registration that ties the runner's tensors to the loader.
// Only the last step leads to true.
bool UpscalerDADE::load_from_file(const std::string & path, int threads) {
    ExecutorScope scope(executor.get());
    dade_log_set(dv_dade_log_callback, nullptr);
    threads = threads > 0 ? threads : n_threads;

    std::string error;
    if (!backend_manager.init(backend_spec.c_str(), params_backend_spec.c_str(), nullptr, &error)) {
        LOG_ERROR("upscaler backend config failed: %s", error.c_str());
        return false;
    }
    const BackendModule module  = BACKEND_MODULE_UPSCALER;
    dade_backend *      compute = backend_manager.runtime_backend(module);
    if (compute == nullptr) {
        LOG_ERROR("failed to initialize %s backend", dv_backend_module_name(module));
        return false;
    }
    dade_backend * params = backend_manager.params_backend(module);
    if (params == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", dv_backend_module_name(module));
        return false;
    }

    // The context has to own the manager, since the runners hold it only weakly. Each load starts
    // with a new one, so no registration from an earlier load carries over.
    model_manager            = std::make_shared<ModelManager>();
    model_manager->n_threads = threads;
    model_manager->loader.set_n_threads(threads);
    model_manager->use_mmap = false;

    ModelLoader loader;
    loader.set_n_threads(threads);
    // Declared outside the try so that both ways of failing, a false result and an exception, end
    // in an error line and a false return.
    bool opened = false;
    try {
        opened = loader.init_from_file_and_convert_name(path, "", VERSION_ESRGAN);
    } catch (const std::exception & e) {
        LOG_ERROR("init model loader from file failed: '%s': %s", path.c_str(), e.what());
        return false;
    }
    if (!opened) {
        LOG_ERROR("init model loader from file failed: '%s'", path.c_str());
        return false;
    }
    // Set before the loader is handed to the manager below, so the registered loader carries the
    // override. DADE_TYPE_COUNT serves as the "no conversion" value.
    loader.set_wtype_override(weight_type);
    LOG_INFO("Upscaler weight type: %s", weight_type == DADE_TYPE_COUNT ? "as stored" : dade_type_name(weight_type));

    // One tensor name decides the branch. A file that is neither kind therefore goes down the
    // ESRGAN path and is turned away there or at registration.
    const bool  is_mosr = loader.tensor_storage_map.count("gblocks.0.weight") > 0;
    const char * kind   = is_mosr ? "mosr" : "esrgan";
    // Collects the reason for failure from either constructor, whether it threw or merely built no
    // network, so that one block below can report and clean up. An empty string means success.
    std::string  refusal;
    try {
        if (is_mosr) {
            mosr_runner = std::make_shared<MoSR>(compute, loader.tensor_storage_map, model_manager);
            refusal     = mosr_runner->has_network() ? "" : mosr_runner->refusal;
        } else {
            esrgan_runner = std::make_shared<ESRGAN>(compute, loader.tensor_storage_map, model_manager);
            refusal       = esrgan_runner->has_network() ? "" : "no network was built";
        }
    } catch (const std::exception & e) {
        mosr_runner.reset();
        esrgan_runner.reset();
        refusal = e.what();
    }
    // Dropping the runners makes runner() return null again, so a later upscale_tensor() reports a
    // missing model instead of running a half-built one.
    if (!refusal.empty()) {
        mosr_runner.reset();
        esrgan_runner.reset();
        LOG_ERROR("init %s model from metadata failed: '%s': %s", kind, path.c_str(), refusal.c_str());
        return false;
    }
    // Not null from here on: the branch above has built one of the two runners.
    DADERunner * r = runner();
    std::map<std::string, dade_tensor *> tensors;
    if (is_mosr) {
        mosr_runner->get_param_tensors(tensors, "");
    } else {
        esrgan_runner->get_param_tensors(tensors, "");
    }
    LOG_INFO("Upscaler architecture: %s", r->get_desc().c_str());
    r->max_graph_vram_bytes  = max_graph_vram_bytes;
    // Only ever switched on; without the flag the runner keeps its own default.
    if (direct) {
        r->conv2d_direct_enabled = true;
    }

    const auto residency = backend_manager.params_backend_is_disk(module) ? ModelManager::RESIDENCY_DISK
                                                                          : ModelManager::RESIDENCY_PARAMS;
    // The || chain fixes the order and stops at the first failure: the loader is set, the tensors
    // are registered against it, then the registrations are validated. The tensor map is moved
    // from and must not be used afterwards. MoSR weights are registered under COMPONENT_ESRGAN
    // too.
    if (!model_manager->set_loader(loader) ||
        !model_manager->register_param_tensors(COMPONENT_ESRGAN, std::move(tensors), residency, compute, params,
                                               nullptr, false, false, nullptr, 0, VERSION_COUNT) ||
        !model_manager->validate_registered_tensors()) {
        LOG_ERROR("register upscaler tensors with model manager failed: '%s'", path.c_str());
        mosr_runner.reset();
        esrgan_runner.reset();
        return false;
    }
    return true;
}

// Shared by the whole-image and per-tile paths. It does not call runner_end(), so upscale_tensor()
// can run many tiles and end the runner once. An empty tensor stands for failure or for no
// network.
dv::Tensor<float> UpscalerDADE::compute_runner(const dv::Tensor<float> & x) {
    if (mosr_runner) {
        return mosr_runner->compute(n_threads, x);
    }
    if (esrgan_runner) {
        return esrgan_runner->compute(n_threads, x);
    }
    return {};
}

// Unlike upscale_tensor(), this neither installs the context's pool nor calls runner_end(); both
// stay with the caller.
dv::Tensor<float> UpscalerDADE::compute(const dv::Tensor<float> & x) {
    return compute_runner(x);
}

dv::Tensor<float> UpscalerDADE::upscale_tensor(const dv::Tensor<float> & x) {
    ExecutorScope scope(executor.get());
    DADERunner *  r = runner();
    if (r == nullptr) {
        LOG_ERROR("upscaler has no loaded model");
        return {};
    }
    // Axis 2 holds the channels. The number of dimensions is tested first because shape(2) is only
    // meaningful for a tensor that has that axis.
    if (x.empty() || x.dim() != 4 || (x.shape(2) != 3 && x.shape(2) != 4)) {
        LOG_ERROR("upscaler expects a 4D RGB or RGBA image tensor");
        return {};
    }
    const bool        rgba   = x.shape(2) == 4;
    // The slice bounds are half open: channels 0 to 2 go to the network, channel 3 is set aside as
    // a one-channel tensor.
    dv::Tensor<float> colour = rgba ? dv::ops::slice(x, 2, 0, 3) : x;
    dv::Tensor<float> alpha  = rgba ? dv::ops::slice(x, 2, 3, 4) : dv::Tensor<float>();
    const int         s      = get_scale();
    const int64_t     W = x.shape(0), H = x.shape(1);

    dv::Tensor<float> out;
    try {
        // One side over the limit is enough. With a tile size of 128, a 128 x 100 image runs whole
        // and a 129 x 100 image is tiled.
        if (tile_size > 0 && (W > tile_size || H > tile_size)) {
            auto tile = [this](dv::Tensor<float> t) {
                dv::Tensor<float> y = compute_runner(t);
                if (y.empty()) {
                    LOG_ERROR("upscaler compute failed while processing a tile");
                }
                return y;
            };
            out = process_tiles_2d(colour, (int) (W * s), (int) (H * s), s, tile_size, tile_size, kTileOverlap,
                                   false, false, tile, false);
        } else {
            out = compute_runner(colour);
        }
    } catch (...) {
        // The runner is ended on the exception path as well, before the exception goes on to the
        // caller.
        r->runner_end();
        throw;
    }
    r->runner_end();
    if (out.empty()) {
        LOG_ERROR("upscaler compute failed");
        return {};
    }
    if (rgba) {
        // Only width and height are replaced, so channel and batch counts survive. For a [64, 48,
        // 4, 1] input at scale 4 the colour result is [256, 192, 3, 1], the alpha grows from [64,
        // 48, 1, 1] to [256, 192, 1, 1], and joining on axis 2 gives [256, 192, 4, 1].
        std::vector<int64_t> shape = alpha.shape();
        shape[0]                   = out.shape(0);
        shape[1]                   = out.shape(1);
        out = dv::ops::concat(out, dv::ops::interpolate(alpha, shape, dv::ops::InterpolateMode::Bilinear, false, false),
                              2);
    }
    return out;
}

dv_image_t UpscalerDADE::upscale(dv_image_t image, uint32_t /*upscale_factor*/) {
    ExecutorScope scope(executor.get());
    const int     s = get_scale();
    LOG_INFO("upscaling from (%i x %i) to (%i x %i)", (int) image.width, (int) image.height, (int) image.width * s,
             (int) image.height * s);
    // Checked before the conversion reads any pixels. The returned record is all zero, and its
    // null data is what the C entry point tests for failure.
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel == 0) {
        LOG_ERROR("upscaler expects a 4D RGB or RGBA image tensor");
        return {};
    }
    const dv::Tensor<float> input = dv_image_to_tensor(image, -1, -1, true);
    // Started after the input conversion, so the logged time covers the network, the alpha resize
    // and the conversion back to an image.
    const int64_t           t0    = dade_time_ms();
    const dv::Tensor<float> out   = upscale_tensor(input);
    if (out.empty()) {
        return {};
    }
    dv_image_t result = tensor_to_dv_image(out, 0);
    LOG_INFO("input_image_tensor upscaled, taking %.2fs", (double) (dade_time_ms() - t0) / 1000.0);
    return result;
}

extern "C" {

upscaler_ctx_t * new_upscaler_ctx(const char * path, bool direct, int n_threads, int tile_size,
                                  const char * backend_spec, const char * params_backend_spec) {
    if (path == nullptr) {
        LOG_ERROR("new_upscaler_ctx: the model path is null");
        return nullptr;
    }
    auto * handle = (upscaler_ctx_t *) malloc(sizeof(upscaler_ctx_t));
    if (handle == nullptr) {
        return nullptr;
    }
    // Cleared before the try because the cleanup below deletes this pointer even when the
    // constructor throws; deleting null does nothing.
    handle->upscaler = nullptr;
    try {
        // A std::string must not be built from a null pointer, so a missing spec becomes an empty
        // one.
        handle->upscaler = new UpscalerDADE(n_threads, direct, tile_size, backend_spec ? backend_spec : "",
                                            params_backend_spec ? params_backend_spec : "");
        if (handle->upscaler->load_from_file(path, n_threads)) {
            return handle;
        }
    } catch (const std::exception & e) {
        LOG_ERROR("new_upscaler_ctx: loading '%s' failed: %s", path, e.what());
    }
    // Reached both when the load returns false and when an exception was caught. The object came
    // from new and the handle from malloc, so each needs its own release.
    delete handle->upscaler;
    free(handle);
    return nullptr;
}

bool upscale(upscaler_ctx_t * ctx, dv_image_t input_image, uint32_t upscale_factor, dv_image_t ** output,
             int32_t * count) {
    // Both results are cleared before any check, so a caller sees null and 0 after every false
    // return.
    if (output != nullptr) {
        *output = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    if (ctx == nullptr || ctx->upscaler == nullptr) {
        return false;
    }
    // Allocated before the upscale, so running out of memory here costs no network evaluation.
    auto * record = (dv_image_t *) calloc(1, sizeof(dv_image_t));
    if (record == nullptr) {
        return false;
    }
    *record = ctx->upscaler->upscale(input_image, upscale_factor);
    if (record->data == nullptr) {
        release_image_record(record);
        return false;
    }
    if (count != nullptr) {
        *count = 1;
    }
    if (output != nullptr) {
        *output = record;
    } else {
        // A caller that passes no output still gets true and a count of 1, and the pixels are
        // released here. Otherwise the record and its data now belong to the caller.
        release_image_record(record);
    }
    return true;
}

int get_upscale_factor(upscaler_ctx_t * ctx) {
    if (ctx == nullptr || ctx->upscaler == nullptr) {
        return 1;
    }
    return ctx->upscaler->get_scale();
}

// Answers from the file's catalogue alone, without a backend or a runner. 0 means no usable scale,
// unlike get_upscale_factor(), which gives 1 when there is no context.
int get_upscaler_model_scale(const char * path) {
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    try {
        ModelLoader loader;
        if (!loader.init_from_file_and_convert_name(path, "", VERSION_ESRGAN)) {
            return 0;
        }
        const TensorStorageMap & map = loader.tensor_storage_map;
        if (map.count("gblocks.0.weight") > 0) {
            const MoSRConfig c = MoSRConfig::detect_from_weights(map, "");
            return c.accepted() ? c.scale : 0;
        }
        const auto first = map.find("conv_first.weight");
        const auto last  = map.find("conv_last.weight");
        // The end() tests come first because the later operands dereference the iterators. ne[2]
        // of the first convolution is its input channels and ne[3] of the last its output
        // channels, so a [3, 3, 3, 64] first weight passes and a [3, 3, 12, 64] one yields 0.
        if (first == map.end() || last == map.end() || map.count("body.0.rdb1.conv1.weight") == 0 ||
            first->second.n_dims != 4 || last->second.n_dims != 4 || first->second.ne[2] != 3 ||
            last->second.ne[3] != 3) {
            return 0;
        }
        return ESRGANConfig::detect_from_weights(map, "").scale;
    } catch (const std::exception &) {
        return 0;
    }
}

// Counterpart of new_upscaler_ctx(): the object must be deleted before the handle that points to
// it is freed.
void free_upscaler_ctx(upscaler_ctx_t * ctx) {
    if (ctx == nullptr) {
        return;
    }
    delete ctx->upscaler;
    free(ctx);
}

}
