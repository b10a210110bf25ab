// "load_stage" and "unload_stage", and the one compute backend every stage
// shares.
//
// A load turns one weight file into one stage: the request is checked, the
// file read through the model loader under the stage's component prefix and
// the family's ModelVersion, the adapter plans and checks the stage, the
// stage is admitted against a fresh reading of free device memory before any
// device memory is taken, the adapter builds its model on the shared
// backend, the weights get their buffers and the file's data is read once
// into them, skipping the prefixes the stage does not hold. A failure at any
// step leaves the registry as it was: the half-built stage is destroyed with
// its adapter, buffers and backend reference.

#include "dv_stage_impl.h"

#include "core/compute_workspace.h"
#include "core/dade_log_bridge.h"
#include "core/log.h"
#include "core/system.h"
#include "core/util.h"
#include "model_loader.h"

#include "dade-backend-reg.h"
#include "dade-cpu.h"
#include "dade-ops-model.h"

#include <chrono>

namespace zedudud {

// acquire_backend and release_backend change these two together: a null pointer goes with a count
// of zero, and the device is opened by the first acquisition and freed with the last release. They
// are plain variables with no lock here, so both functions rely on their calls not overlapping.
dade_backend_t g_backend      = nullptr;
int32_t        g_backend_refs = 0;

// Returns the shared backend with one more reference on it, or null with the reason in error. A
// device that fails to initialise writes error and the search goes on, so a usable backend can
// come back with error non-empty. Callers have to test the pointer, not the text.
dade_backend_t acquire_backend(std::string & error, bool cpu_allowed) {
    if (g_backend) {
        ++g_backend_refs;
        return g_backend;
    }
    // Installed before any device is initialised, so that what the library logs during start-up
    // reaches the callback too.
    dade_log_set(dv_dade_log_callback, nullptr);
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t device = dade_backend_dev_get(i);
        if (!dvproto::usable_gpu_device(device)) {
            continue;
        }
        // Devices are tried in registry order and the first one that initialises wins. If device 0
        // fails and device 1 works, device 1 becomes the shared backend.
        dade_backend_t b = dade_backend_dev_init(device, nullptr);
        if (b) {
            g_backend      = b;
            g_backend_refs = 1;
            LOG_INFO("stage backend: %s", dade_backend_name(b));
            return b;
        }
        error = std::string("dade_backend_dev_init failed for device ") + dade_backend_dev_name(device);
    }
    // The CPU is tried only when no usable GPU was found at all. A GPU that was found and failed
    // has left text in error, and that failure is reported instead of being hidden behind a slow
    // CPU run.
    if (cpu_allowed && error.empty()) {
        dade_backend_t b = dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (b) {
            g_backend      = b;
            g_backend_refs = 1;
            LOG_INFO("stage backend: %s (no GPU device; requireGpu was false)", dade_backend_name(b));
            return b;
        }
    }
    // Keeps the message of a device that failed; the general text is for the case where nothing
    // was tried or the CPU backend did not start.
    if (error.empty()) {
        error = "no GPU or iGPU device in the dade registry";
    }
    return nullptr;
}

// Gives back one reference. The count is read before it is lowered: 2 becomes 1 and the backend
// stays, 1 becomes 0 and it is freed. A release at 0 also takes the branch, finds a null pointer
// and sets the count back to 0, so it cannot go negative.
void release_backend() {
    const int32_t before = g_backend_refs;
    --g_backend_refs;
    if (before <= 1) {
        if (g_backend) {
            dade_backend_free(g_backend);
        }
        g_backend      = nullptr;
        g_backend_refs = 0;
    }
}

// Finds out whether the backend can run a direct 3D convolution by building one sample node and
// asking, without computing anything. A context that cannot be created counts as no support, which
// leaves the option off rather than failing the load.
bool backend_runs_conv3d(dade_backend_t backend) {
    // The last field asks for a context that allocates no tensor data, so room for a few tensor
    // headers is enough for the kernel, the input and the result.
    dade_init_params params = { 8 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx    = dade_init(params);
    if (!ctx) {
        return false;
    }
    // The shapes have to agree with the channel arguments of the call below: the kernel's last
    // dimension is 16 input times 16 output channels, 256, and the input's last is 16 channels
    // times a batch of 1. The nine ones are stride, padding and dilation for three axes.
    dade_tensor * kernel = dade_new_tensor_4d(ctx, DADE_TYPE_F16, 3, 3, 3, 256);
    dade_tensor * input  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 8, 8, 4, 16);
    dade_tensor * node   = dade_conv_3d_direct(ctx, kernel, input, 1, 1, 1, 1, 1, 1, 1, 1, 1, 16, 1, 16);
    const bool    ok     = dade_backend_supports_op(backend, node);
    // The node lives in this context, so the question has to be asked before the context is freed.
    dade_free(ctx);
    return ok;
}

namespace {

const char * const kRoles[12] = { "te", "vis", "tr", "tcv", "tca", "dit", "up", "vae", "avae", "oct", "gsd", "mat" };

// An exact, case-sensitive match. load_stage relies on it running first: the fall-through in
// adapter_prefix_of and the last else of the autoencoder branch take whatever role is left without
// naming it.
bool is_role(const std::string & role) {
    for (const char * r : kRoles) {
        if (role == r) {
            return true;
        }
    }
    return false;
}

// The prefix the adapter sees: the loader's without its final dot.
std::string adapter_prefix_of(const std::string & role, const StagedFamily & f) {
    if (role == "te") {
        return "text_encoders.llm";
    }
    if (role == "vis") {
        // A std::string must not be built from a null pointer, and load_stage asks for the prefix
        // before it refuses a family without a vis stage, so null becomes an empty prefix here.
        return f.vision_prefix ? f.vision_prefix : "";
    }
    // Four roles share this prefix, so the prefix alone does not tell a dit stage's tensors from
    // those of a tr, tcv or tca stage.
    if (role == "tcv" || role == "tca" || role == "tr" || role == "dit") {
        return "model.diffusion_model";
    }
    if (role == "oct") {
        return "model.octree_decoder";
    }
    if (role == "gsd") {
        return "model.gaussian_decoder";
    }
    if (role == "mat") {
        return "model.matte";
    }
    if (role == "up") {
        return "ltx_latent_upsampler";
    }
    if (role == "avae") {
        // Copied into a std::string so that the comparisons below compare text and not pointers.
        // The two named families use no prefix for their sound decoder.
        const std::string name = f.name;
        return name == "ltx-2.5" || name == "minimax-h3" ? "" : "avae";
    }
    return "first_stage_model";  // vae
}

// Adds the final dot the loader wants, so "model.matte" becomes "model.matte.". The vae role is
// the exception: its file is read under "vae." while its adapter looks under "first_stage_model".
// An empty prefix stays empty, because a lone dot would end up in front of the tensor names.
std::string loader_prefix_of(const std::string & role, const StagedFamily & f) {
    if (role == "vae") {
        return "vae.";
    }
    const std::string p = adapter_prefix_of(role, f);
    return p.empty() ? p : p + ".";
}

// Counts in units of 1048576 bytes with one decimal, for messages: 1572864 bytes reads as 1.5.
std::string mb1(uint64_t bytes) {
    return dvproto::f2s((double) bytes / 1048576.0, 1);
}

std::string b(bool v) {
    return v ? "true" : "false";
}

}  // namespace

// The new stage stays in a local shared_ptr until it is put into stages near the end, so an early
// return simply drops it. Keep a new check that needs no device above acquire_backend, and a new
// step that can fail above that insertion.
dvproto::Frame Registry::Impl::load_stage(const std::string & json) {
    using dvproto::error_frame;
    end_attribution();

    const std::string id = dvproto::json_string(json, "stageId", "");
    if (id.empty()) {
        return error_frame("load_stage: stageId is required");
    }
    // A duplicate id is refused and not replaced. The assignment at the end would otherwise
    // overwrite the resident stage after both had taken memory at once.
    if (stages.count(id)) {
        return error_frame("load_stage: stage '" + id + "' is already loaded");
    }
    const std::string role = dvproto::json_string(json, "role", "");
    if (!is_role(role)) {
        return error_frame("load_stage: role must be te, vis, tr, tcv, tca, dit, up, vae, avae, oct, gsd or mat, got '" +
                           role + "'");
    }
    const std::string path = dvproto::json_string(json, "modelPath", "");
    if (path.empty()) {
        return error_frame("load_stage: modelPath is required");
    }
    // On a null result the refusal frame has been filled and is returned as it is. Otherwise the
    // stage keeps this raw pointer, so the family row has to outlive it.
    dvproto::Frame             refusal;
    const StagedFamily * const fam = staged_family_or_error(json, "load_stage", refusal);
    if (!fam) {
        return refusal;
    }
    const StagedFamily & f       = *fam;
    const std::string    family  = f.name;
    // On by default, and it governs three steps: the refusal just below, the comparison with free
    // memory, and whether acquire_backend may fall back to the CPU.
    const bool           require = dvproto::json_bool(json, "requireGpu", true);
    if (require && !dvproto::gpu_device_present()) {
        return error_frame("load_stage: no GPU device in the dade registry; refusing a CPU-resident stage (backend " +
                           dvproto::resolved_backend_name() + ")");
    }
    dv::set_cpu_fallback_allowed(!require);
    // The clock starts after the request checks, so loadMs covers opening the file, planning,
    // building, allocating and reading the data.
    const auto started = std::chrono::steady_clock::now();

    const std::string loader_prefix  = loader_prefix_of(role, f);
    const std::string adapter_prefix = adapter_prefix_of(role, f);

    // The next four tests need the family row alone and come before the file is opened, so the
    // caller hears that the family lacks the stage and not that some tensor is missing. This one
    // also protects the call to make_audio_decoder further down, which does not test the pointer
    // again.
    if (role == "avae" && !f.make_audio_decoder) {
        return error_frame("load_stage: the '" + family + "' family generates no sound, so it has no avae stage");
    }
    if ((role == "oct" || role == "gsd") && !f.decodes_splats) {
        return error_frame("load_stage: the '" + family + "' family does not decode Gaussian splats, so it has no " +
                           role + " stage");
    }
    if (role == "vis" && !f.vision_prefix) {
        return error_frame("load_stage: the '" + family +
                           "' family runs its vision tower inside its text encoder, so it has no vis stage");
    }
    if (role == "mat" && !f.has_matte) {
        return error_frame("load_stage: the '" + family + "' family does not matte its input picture, so it has no mat stage");
    }

    // A FIFO would block the worker and a folder is no weight file.
    const std::string unopenable = dvproto::weight_path_refusal(path);
    if (!unopenable.empty()) {
        return error_frame(dvproto::weight_path_refusal_text("load_stage", path, unopenable));
    }
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, loader_prefix, f.version)) {
        return error_frame("load_stage: could not read '" + path + "'");
    }
    if (dvproto::json_has(json, "wtype")) {
        // A value outside 0 to 44 is ignored without a refusal, and no override is set.
        const int32_t wtype = dvproto::json_i32(json, "wtype", -1);
        if (wtype >= 0 && wtype <= 44) {
            loader.set_wtype_override((dade_type) wtype, "");
        }
    }
    // A reference into the loader and not a copy: the adapters check and plan against it, and the
    // same loader reads the data at the end, so it has to live through the whole function.
    const TensorStorageMap & stored = loader.tensor_storage_map;
    if (stored.size() == 0) {
        return error_frame("load_stage: '" + path + "' holds no tensor under '" + loader_prefix + "'");
    }

    auto stage             = std::make_shared<Stage>();
    stage->id              = id;
    stage->role            = role;
    stage->family          = fam;
    stage->n_threads       = dvproto::bounded_thread_count(dvproto::json_i32(json, "nThreads", 0));
    stage->vae_decode_only = dvproto::json_bool(json, "vaeDecodeOnly", true);

    StageShape  shape;
    std::string reason;
    if (!parse_stage_shape(json, shape, reason)) {
        return error_frame("load_stage: stage '" + id + "': " + reason);
    }
    const std::string refused_as = "load_stage: stage '" + id + "' (" + family + "): ";
    // Generic because denoisers and conditioners are different interfaces that share these three
    // methods. The order matters: plan records the ranges and groups that check_weights then
    // compares with the file, as LtxAvDenoiser does with block_begin and declared. The first
    // failure stops the chain and leaves its text in reason.
    auto              ask_three  = [&](auto & adapter) {
        return adapter.read_file_metadata(path, reason) && adapter.plan(shape, reason) &&
               adapter.check_weights(stored, adapter_prefix, reason);
    };
    if (role == "te" || role == "dit" || role == "tcv" || role == "tca" || role == "tr" || role == "vis" ||
        role == "oct" || role == "gsd" || role == "mat") {
        if (role == "dit") {
            // A family without a factory and a factory that returns null end in the same refusal.
            stage->denoiser = f.make_denoiser ? f.make_denoiser(f.version) : nullptr;
            if (!stage->denoiser) {
                return error_frame("load_stage: the '" + family + "' family builds no dit stage");
            }
            if (!ask_three(*stage->denoiser)) {
                return error_frame(refused_as + reason);
            }
        } else {
            if (role == "tr" && !f.has_token_refiner) {
                return error_frame("load_stage: the '" + family + "' family has no token refiner, so it has no tr stage");
            }
            stage->conditioner = f.make_conditioner ? f.make_conditioner(f.version, role) : nullptr;
            if (!stage->conditioner) {
                return error_frame("load_stage: the '" + family + "' family builds no " + role + " stage");
            }
            if (!ask_three(*stage->conditioner)) {
                return error_frame(refused_as + reason);
            }
        }
    } else {
        if (role == "up") {
            if (f.version != VERSION_LTXAV) {
                return error_frame("load_stage: the '" + family + "' family has no latent upscaler, so it has no up stage");
            }
            stage->autoencoder = latent_upscaler_factory()(f.latent_channels);
        } else if (role == "vae") {
            stage->autoencoder = f.make_autoencoder ? f.make_autoencoder(f.version) : nullptr;
        } else {
            // What is left here is avae, and a family without an audio decoder was turned away
            // above.
            stage->autoencoder = f.make_audio_decoder(f.version);
        }
        if (!stage->autoencoder) {
            return error_frame("load_stage: the '" + family + "' family builds no " + role + " stage");
        }
        // These components are loaded whole. A declared range is refused and not ignored, or the
        // caller would go on believing the stage holds just that part.
        if (!shape.ranges.empty()) {
            return error_frame("load_stage: stage '" + id + "' is " + (role == "avae" ? "an " : "a ") + role +
                               ", which is not carved by block; it declared a '" + shape.ranges[0].list + "' range");
        }
        if (!stage->autoencoder->read_file_metadata(path, reason) ||
            !stage->autoencoder->check_weights(stored, adapter_prefix, reason)) {
            return error_frame(refused_as + reason);
        }
    }

    const bool vision = dvproto::json_bool(json, "visionTower", false);
    // Comes before planned_bytes, so the adapter can take the tower into account, and before
    // build, after which the adapter is asked whether it really has one. The role test also
    // guarantees that conditioner is set.
    if (vision) {
        if (role != "te") {
            return error_frame(refused_as + "visionTower belongs to a text-encoder stage, and this is a " + role);
        }
        if (!stage->conditioner->set_vision_tower(true, reason)) {
            return error_frame(refused_as + "visionTower " + reason);
        }
    }

    // One of the three adapter pointers is set by now. An autoencoder is not split, so its plan is
    // the weight of the whole component.
    stage->planned_bytes    = stage->denoiser      ? stage->denoiser->planned_bytes(stored, adapter_prefix)
                              : stage->conditioner ? stage->conditioner->planned_bytes(stored, adapter_prefix)
                                                   : whole_component_bytes(stored, adapter_prefix);
    stage->free_before_load = dvproto::gpu_device_free_bytes();

    // Read as signed so that a negative value can be refused; cast straight to unsigned, -1 would
    // become an enormous reserve.
    const int64_t reserve = dvproto::json_i64(json, "vramReserveBytes", 0);
    if (reserve < 0) {
        return error_frame("load_stage: vramReserveBytes is a byte count");
    }
    // A reading of 0 is taken as no figure, and the comparison is skipped, as it is for a load
    // that does not require a GPU.
    if (require && stage->free_before_load != 0) {
        const uint64_t planned = stage->planned_bytes;
        // The sum saturates. Were planned UINT64_MAX and the reserve 1, a plain addition would
        // wrap to 0 and appear to fit. In normal numbers, 6000 MB planned plus 1000 MB reserved is
        // admitted with exactly 7000 MB free and refused with a byte less.
        const uint64_t need    = planned > UINT64_MAX - (uint64_t) reserve ? UINT64_MAX : planned + (uint64_t) reserve;
        if (need > stage->free_before_load) {
            return error_frame("load_stage: stage '" + id + "' needs " + mb1(planned) + " MB of weights plus " +
                               mb1((uint64_t) reserve) + " MB reserved, and the device reports " +
                               mb1(stage->free_before_load) + " MB free (fresh reading)");
        }
    }
    if (dvproto::json_bool(json, "offloadParamsToCpu", false)) {
        return error_frame(
            "load_stage: offloadParamsToCpu is not supported for a stage; its weights are resident on the compute "
            "device, which is what it was admitted against");
    }

    std::string          backend_error;
    dade_backend_t const backend = acquire_backend(backend_error, !require);
    if (!backend) {
        return error_frame("load_stage: " + backend_error);
    }
    // Set directly after the acquisition succeeds: from here on an early return has a reference to
    // give back, and this flag is what records that.
    stage->holds_backend = true;

    const bool    flash       = dvproto::json_bool(json, "flashAttn", false);
    const bool    conv_direct = dvproto::json_bool(json, "convDirect", false);
    const int64_t chunk_asked = dvproto::json_i64(json, "attentionChunkBytes", 0);
    const int64_t max_asked   = dvproto::json_i64(json, "maxTensorBytes", 0);
    if (chunk_asked < 0 || max_asked < 0) {
        return error_frame("load_stage: attentionChunkBytes and maxTensorBytes are byte counts");
    }
    uint64_t max_tensor = (uint64_t) max_asked;
    // Zero means the caller set no limit, so the backend is asked. Its answers of 0, UINT64_MAX
    // and SIZE_MAX are read as unlimited and folded into 0, the one value the code below tests
    // for.
    if (max_tensor == 0) {
        const uint64_t limit = dade_backend_get_max_size(backend);
        max_tensor           = limit != 0 && limit != UINT64_MAX && limit != SIZE_MAX ? limit : 0;
    }
    // The default is 512 MiB. A requested size is held between 16 MiB and 4 GiB: asking for 1 byte
    // gives 16777216, asking for 8 GiB gives 4294967296.
    uint64_t chunk = 536870912;
    if (chunk_asked != 0) {
        chunk = std::min<uint64_t>((uint64_t) chunk_asked, 4294967296ull);
        if (chunk <= 16777216) {
            chunk = 16777216;
        }
    }
    // Applied last so that the tensor limit beats even the lower bound: with a limit of 8 MiB the
    // chunk is 8 MiB.
    if (max_tensor != 0 && max_tensor < chunk) {
        chunk = max_tensor;
    }

    // Handed to the adapter's build before it has any buffers; allocate supplies those once the
    // adapter has listed its tensors.
    stage->weights = std::make_shared<StageWeights>();
    ParamMap  params;
    PrefixSet unheld;
    bool      conv3d = false;
    if (stage->conditioner) {
        IStagedConditioner & c = *stage->conditioner;
        // build has to come first, since the setters and get_param_tensors act on the model it
        // creates.
        c.build(backend, stored, f.version, stage->weights);
        if (vision && !c.vision_tower()) {
            return error_frame("load_stage: stage '" + id + "' (" + family + ") was asked for a vision tower and '" +
                               path + "' holds none under '" + adapter_prefix + ".visual.'");
        }
        c.set_flash_attention_enabled(flash);
        c.set_attention_budget(chunk, max_tensor);
        c.get_param_tensors(params);
        unheld = c.unheld_prefixes(adapter_prefix);
    } else if (stage->denoiser) {
        IStagedDenoiser & d = *stage->denoiser;
        d.build(backend, stored, adapter_prefix, stage->weights);
        d.set_flash_attention_enabled(flash);
        d.set_attention_budget(chunk, max_tensor);
        // Passed on to denoisers and autoencoders; a conditioner is not told of it and the request
        // is not refused.
        if (conv_direct) {
            d.set_conv2d_direct_enabled(true);
        }
        d.get_param_tensors(params, adapter_prefix);
        stage->patch_size  = d.patch_size();
        stage->hidden_size = d.hidden_size();
        unheld             = d.unheld_prefixes(adapter_prefix);
        // The row count is stated in two places, the denoiser and the family row. A disagreement
        // is stopped at load time, before any hop is sized or exchanged.
        if (d.hop_extra_rows() != f.hop_extra_rows) {
            return error_frame("load_stage: the '" + family + "' denoiser packs " + std::to_string(d.hop_extra_rows()) +
                               " extra rows into a hop but the family row declares " +
                               std::to_string(f.hop_extra_rows) + "; the two must agree");
        }
    } else {
        IStagedAutoencoder & a = *stage->autoencoder;
        a.build(backend, stored, adapter_prefix, stage->vae_decode_only, f.version, stage->weights);
        a.set_flash_attention_enabled(flash);
        if (conv_direct) {
            a.set_conv2d_direct_enabled(true);
        }
        // conv3d ends up true when three things hold: the request asks for it, the backend accepts
        // the sample node, and the autoencoder takes the setting. The reply reports this outcome
        // and not the request.
        if (dvproto::json_bool(json, "conv3dDirect", false) && backend_runs_conv3d(backend)) {
            conv3d = a.set_conv3d_direct_enabled(true);
        }
        a.get_param_tensors(params);
        unheld = a.unheld_prefixes(adapter_prefix);
        // Asked of the vae role alone; the up and avae stages pass through this branch without a
        // spatial scale to compare.
        if (role == "vae" && a.scale_factor() != f.latent_scale) {
            return error_frame("load_stage: the VAE reports scale factor " + std::to_string(a.scale_factor()) +
                               " but the '" + family + "' family row declares " + std::to_string(f.latent_scale) +
                               "; the two must agree");
        }
    }

    std::string alloc_error;
    // The buffers must exist before load_tensors runs, because the file's data is written into
    // these tensors.
    if (!stage->weights->allocate(params, backend, alloc_error)) {
        return error_frame("load_stage: stage '" + id + "': " + alloc_error);
    }
    stage->weights_bytes = stage->weights->total;

    // The tensors under an unheld prefix are another stage's: they are not
    // read, whatever shape the file gives them. Every other declared weight
    // must come from the file, or the stage would compute on unfilled memory.
    ParamMap held;
    for (const auto & kv : params) {
        bool skip = false;
        // With "model.diffusion_model.proj_out." in the unheld set,
        // "model.diffusion_model.proj_out.weight" is skipped, while
        // "model.diffusion_model.patchify_proj.weight" has to be found in the file.
        for (const std::string & p : unheld) {
            skip = skip || starts_with(kv.first, p);
        }
        if (skip) {
            continue;
        }
        if (stored.count(kv.first) == 0) {
            return error_frame("load_stage: loading weights for '" + id + "' from '" + path + "' failed: the stage declares '" +
                               kv.first + "' and the file holds no such tensor");
        }
        held.insert(kv);
    }
    loader.set_n_threads(stage->n_threads);
    const bool mmap = dvproto::json_bool(json, "enableMmap", false);
    if (!loader.load_tensors(held, unheld, mmap)) {
        // load_tensors answers with a bool, so the reason is taken from the last logged error, and
        // the reply points to the host log when there is none.
        const std::string logged = dvproto::last_logged_error();
        return error_frame("load_stage: loading weights for '" + id + "' from '" + path + "' failed" +
                           (logged.empty() ? std::string(" (see the host log for the tensor)") : ": " + logged));
    }
    stage->free_after_load = dvproto::gpu_device_free_bytes();
    const double load_ms =
        (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count() /
        1e6;
    // From this assignment on, other requests can find the stage. The steps that can refuse the
    // load are all above it.
    stages[id] = stage;

    // The reply tells the caller what this stage can do. The adapter pointers are tested before
    // they are asked, so a flag that belongs to a denoiser reads false for other roles. The chunk
    // and tensor sizes are the settled values, not the requested ones.
    const Stage & s   = *stage;
    std::string   out = "{\"type\":\"stage_ready\",\"stage\":" + stage_json(s) + ",\"stageId\":\"" +
                      dvproto::escape_json(id) + "\",\"role\":\"" + role + "\",\"backend\":\"" +
                      dvproto::resolved_backend_name() + "\",\"gpuDeviceCount\":" +
                      std::to_string(dvproto::gpu_device_count()) + ",\"weightsBytes\":" +
                      std::to_string(s.weights_bytes) + ",\"loadMs\":" + dvproto::f2s(load_ms, 1) +
                      ",\"hopExtraRows\":" + std::to_string(f.hop_extra_rows) + ",\"patchSize\":" +
                      std::to_string(s.patch_size) + ",\"hiddenSize\":" + std::to_string(s.hidden_size) +
                      ",\"visionTower\":" + b(s.conditioner && s.conditioner->vision_tower()) +
                      ",\"flashAttn\":" + b(flash) + ",\"attentionChunkBytes\":" + std::to_string(chunk) +
                      ",\"maxTensorBytes\":" + std::to_string(max_tensor) + ",\"runStages\":" + b(role == "dit") +
                      ",\"encodeStages\":" + b(s.conditioner != nullptr) +
                      ",\"flowShifts\":" + b(s.denoiser && s.denoiser->reads_flow_shifts()) +
                      ",\"flowMap\":" + b(s.denoiser && s.denoiser->reads_target_timestep()) +
                      ",\"conditionLayout\":" + b(s.denoiser && s.denoiser->reads_condition_layout()) +
                      ",\"vaeTemporalTiles\":" + b(role == "vae") +
                      ",\"keyframes\":" + b(s.denoiser && s.denoiser->serves_keyframes()) +
                      ",\"conv3dDirect\":" + b(conv3d) + ",\"protocolVersion\":6}";
    return dvproto::Frame{ out, {} };
}

// With a stageId one stage is dropped, without one all of them. Erasing gives up the registry's
// own reference; the stage is destroyed when the last shared_ptr to it goes.
dvproto::Frame Registry::Impl::unload_stage(const std::string & json) {
    end_attribution();
    // Released before the id is looked up, so it happens even when the call then answers that the
    // stage is not loaded.
    hop_slot.release();
    const std::string id = dvproto::json_string(json, "stageId", "");
    if (!id.empty()) {
        const auto it = stages.find(id);
        if (it == stages.end()) {
            return dvproto::error_frame("unload_stage: stage '" + id + "' is not loaded");
        }
        stages.erase(it);
        return dvproto::Frame{ "{\"type\":\"stage_unloaded\",\"stageId\":\"" + dvproto::escape_json(id) +
                                   "\",\"dropped\":1}",
                               {} };
    }
    // Counted before the map is emptied. An empty registry is no error and answers with 0 dropped.
    const size_t dropped = stages.size();
    stages.clear();
    g_live_free_low.store(0);
    return dvproto::Frame{ "{\"type\":\"stage_unloaded\",\"dropped\":" + std::to_string(dropped) + "}", {} };
}

}  // namespace zedudud
