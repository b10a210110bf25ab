// The library's process-wide entry points: backend start-up and shut-down,
// capability and name queries, and the four model loads.
//
// Every load goes through one routine that checks its source, builds the
// model loader, creates the model of the file's architecture, chooses its
// devices and runs the model's loading steps. Failures never reach the caller
// as exceptions: they become two error lines and a null model, and the
// partly loaded model and the loader are destroyed on every path.
#include "rodiv.h"

#include "dade-backend-meta.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-quantize.h"
#include "rodiv-impl.h"
#include "rodiv-model-load.h"
#include "rodiv-model-loader.h"
#include "rodiv-model.h"

#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The default progress printer: a dot per new percent, a line end at 100.
bool print_progress(float progress, void * ctx) {
    // The counter behind ctx outlives single calls and holds the last percentage printed, so
    // repeated reports of the same value print nothing.
    unsigned * cur_percentage_p = static_cast<unsigned *>(ctx);
    // The conversion cuts the fraction off: progress 0.429 gives 42, and 100 is reached only once
    // progress is 1.0.
    const unsigned percentage = unsigned(100 * progress);
    // The first pass sets the counter to the new percentage, so the body runs at most once per
    // call. A jump from 3 to 10 prints one dot, and a second report of 100 prints no further line
    // end.
    while (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        RODIV_LOG_CONT(".");
        if (percentage >= 100) {
            RODIV_LOG_CONT("\n");
        }
    }
    return true;
}

// Chooses the model's devices; false (with an error line) fails the load.
bool prepare_model_devices(rodiv_model & model, const rodiv_model_params & params) {
    const char * tag = "rodiv_prepare_model_devices";
    // The device list is filled in one of three ways: a single meta device for tensor splitting,
    // the caller's own list, or automatic selection. The main_gpu narrowing and the final log then
    // work on whatever list results.
    if (params.split_mode == RODIV_SPLIT_MODE_TENSOR) {
        // One meta device over the chosen devices: the split rules decide
        // how each tensor is cut over them.
        std::vector<dade_backend_dev_t> devs;
        if (params.devices) {
            // The caller's array has no length; a null entry ends it. An array holding just that
            // null leaves devs empty and fails the check below.
            for (dade_backend_dev_t * d = params.devices; *d; ++d) {
                devs.push_back(*d);
            }
        } else {
            dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
            dade_backend_buffer_type_t cpu_buft = cpu ? dade_backend_dev_buffer_type(cpu) : nullptr;
            for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
                dade_backend_dev_t dev = dade_backend_dev_get(i);
                // Comparing buffer types drops the CPU device itself and also other devices that
                // share its buffer type. With no CPU device registered, cpu_buft is null, and a
                // device with a buffer type of its own is kept.
                if (dade_backend_dev_buffer_type(dev) == cpu_buft) {
                    RODIV_LOG_INFO("%s: skipping %s (%s) for tensor parallelism\n", tag, dade_backend_dev_name(dev),
                                   dade_backend_dev_description(dev));
                    continue;
                }
                devs.push_back(dev);
            }
        }
        if (devs.empty()) {
            RODIV_LOG_ERROR("%s: RODIV_SPLIT_MODE_TENSOR needs >= 1 devices\n", tag);
            return false;
        }
        // The limit is tested before the meta device is built, so an oversized list ends as an
        // ordinary failed load.
        if (devs.size() > size_t(rodiv_max_devices())) {
            RODIV_LOG_ERROR("%s: RODIV_SPLIT_MODE_TENSOR takes at most %zu devices, %zu given\n", tag,
                            rodiv_max_devices(), devs.size());
            return false;
        }
        if (params.devices) {
            RODIV_LOG_INFO("%s: creating a Meta device with %zu devices\n", tag, devs.size());
            for (size_t i = 0; i < devs.size(); ++i) {
                RODIV_LOG_INFO("%s: - device %zu: %s\n", tag, i, dade_backend_dev_name(devs[i]));
            }
        } else {
            RODIV_LOG_INFO("%s: creating a Meta device for tensor parallelism from %zu devices:\n", tag, devs.size());
            for (size_t i = 0; i < devs.size(); ++i) {
                RODIV_LOG_INFO("%s: - device %zu: %s (%s)\n", tag, i, dade_backend_dev_name(devs[i]),
                               dade_backend_dev_description(devs[i]));
            }
        }
        // The split state is stored inside the model because its address goes to the meta device
        // along with the callback. It has to be filled before that call, and the model must stay
        // at the same address afterwards, which holds because the model lives on the heap behind a
        // unique_ptr.
        model.meta_split = { devs.size(), &model };
        dade_backend_dev_t meta =
            dade_backend_meta_device(devs.data(), devs.size(), rodiv_meta_device_get_split_state, &model.meta_split);
        // The model sees one device, flagged true as a meta device; the real devices behind it are
        // not listed. The other branches store false in that field.
        model.devices = { { true, meta } };
    } else if (params.devices) {
        for (dade_backend_dev_t * d = params.devices; *d; ++d) {
            model.devices.push_back({ false, *d });
        }
    } else {
        // Candidates are gathered in three groups first, since the final order and the use of
        // integrated GPUs depend on the whole enumeration and not on the order in which devices
        // turn up.
        std::vector<rodiv_device> rpc, gpu, igpu;
        dade_backend_reg_t last_igpu_reg = nullptr;
        for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
            dade_backend_dev_t dev = dade_backend_dev_get(i);
            switch (dade_backend_dev_type(dev)) {
                case DADE_BACKEND_DEVICE_TYPE_CPU:
                case DADE_BACKEND_DEVICE_TYPE_ACCEL:
                    break;
                case DADE_BACKEND_DEVICE_TYPE_GPU: {
                    dade_backend_reg_t reg = dade_backend_dev_backend_reg(dev);
                    // RPC devices are told apart by registry name, as they report the plain GPU
                    // type. They leave the switch here and so skip the duplicate test below.
                    if (strcmp(dade_backend_reg_name(reg), "RPC") == 0) {
                        rpc.push_back({ false, dev });
                        break;
                    }
                    dade_backend_dev_props props;
                    dade_backend_dev_get_props(dev, &props);
                    bool dup = false;
                    for (const auto & g : gpu) {
                        dade_backend_dev_props gp;
                        dade_backend_dev_get_props(g.dev, &gp);
                        // One card can be offered by two backends under the same device id; the
                        // one enumerated first wins. Both ids must be present, so devices without
                        // an id are never taken for duplicates of each other.
                        if (props.device_id && gp.device_id && strcmp(props.device_id, gp.device_id) == 0) {
                            RODIV_LOG_INFO("%s: skipping device %s (%s) with id %s - already using device %s (%s) "
                                           "with the same id\n",
                                           tag, dade_backend_dev_name(dev), dade_backend_dev_description(dev),
                                           props.device_id ? props.device_id : "unknown id",
                                           dade_backend_dev_name(g.dev), dade_backend_dev_description(g.dev));
                            dup = true;
                            break;
                        }
                    }
                    if (!dup) {
                        gpu.push_back({ false, dev });
                    }
                    break;
                }
                case DADE_BACKEND_DEVICE_TYPE_IGPU: {
                    dade_backend_reg_t reg = dade_backend_dev_backend_reg(dev);
                    // The first integrated GPU fixes the registry, and later ones join only if
                    // they come from that same registry. This keeps one chip offered by two
                    // backends from being listed twice.
                    if (igpu.empty() || reg == last_igpu_reg) {
                        igpu.push_back({ false, dev });
                        last_igpu_reg = reg;
                    }
                    break;
                }
                default:
                    DADE_ABORT("fatal error");
            }
        }
        // RPC devices come first, which matters for main_gpu because it indexes this list: with
        // one RPC device and two GPUs, index 0 is the RPC device and index 1 the first GPU.
        model.devices = rpc;
        model.devices.insert(model.devices.end(), gpu.begin(), gpu.end());
        // Integrated GPUs serve as a fallback when no discrete GPU was found. RPC devices do not
        // count here, so a list may hold RPC and integrated devices together.
        if (gpu.empty()) {
            model.devices.insert(model.devices.end(), igpu.begin(), igpu.end());
        }
    }
    // Without splitting, the list shrinks to the one device main_gpu names, and a negative value
    // empties it. If the list is already empty, main_gpu is not checked at all, so an index such
    // as 0 is no error on a machine without GPUs.
    if (params.split_mode == RODIV_SPLIT_MODE_NONE && !model.devices.empty()) {
        if (params.main_gpu < 0) {
            model.devices.clear();
        } else if (size_t(params.main_gpu) >= model.devices.size()) {
            RODIV_LOG_ERROR("%s: invalid value for main_gpu: %d (available devices: %zu)\n", tag, params.main_gpu,
                            model.devices.size());
            return false;
        } else {
            // The braces copy the chosen entry into a temporary list before the assignment
            // replaces the vector's contents, so reading from the same vector is sound.
            model.devices = { model.devices[params.main_gpu] };
        }
    }
    for (const auto & d : model.devices) {
        dade_backend_dev_props props;
        dade_backend_dev_get_props(d.dev, &props);
        RODIV_LOG_INFO("%s: using device %s (%s) (%s) - %zu MiB free\n", tag, dade_backend_dev_name(d.dev),
                       dade_backend_dev_description(d.dev), props.device_id ? props.device_id : "unknown id",
                       props.memory_free / 1024 / 1024);
    }
    return true;
}

// Thrown past the load's generic error lines: the step logged its own.
struct device_selection_failed {};

// What follows the loader: the model object, its devices, hyper-parameters,
// vocabulary and tensors. Null means the load was cancelled.
std::unique_ptr<rodiv_model> load_model(rodiv_model_loader & ml, rodiv_model_params & params) {
    std::unique_ptr<rodiv_model> model = rodiv_model_create(ml, params);
    // Devices are settled before the loading steps run, also for a vocab-only load. Such a load
    // with tensor splitting therefore still fails when there is no device to split over.
    if (!prepare_model_devices(*model, params)) {
        // This type does not derive from std::exception, so the caller's general handler passes it
        // by and its own handler adds just the closing error line.
        throw device_selection_failed{};
    }
    // The cast serves purely as a check that the created model has the expected base; the pointer
    // is not used after it.
    auto * base = dynamic_cast<rodiv_model_base *>(model.get());
    if (!base) {
        DADE_ABORT("fatal error: model does not implement rodiv_model_base");
    }
    model->t_load_us = 0;
    // The timer is declared after the model and is thus destroyed before it on a cancelled or
    // failed load. On success the pointer moves to the caller, but the model object and its
    // t_load_us stay where they are.
    time_meas tm(model->t_load_us);
    model->t_start_us = tm.t_start_us;
    model->hparams.vocab_only = params.vocab_only;

    // Exceptions are rethrown with the name of the stage in front, so the final log line reads
    // "error loading model: error loading model hyperparameters: ..." followed by the cause.
    try {
        model->load_hparams(ml);
    } catch (const std::exception & e) {
        throw std::runtime_error(std::string("error loading model hyperparameters: ") + e.what());
    }
    // The test stands outside the try block above, so its message is reported without the
    // hyperparameter prefix, and it ends the load before the vocabulary is read.
    if (model->arch == LLM_ARCH_CLIP) {
        throw std::runtime_error("CLIP cannot be used as main model, load it as a vision projector instead");
    }
    try {
        model->load_vocab(ml);
    } catch (const std::exception & e) {
        throw std::runtime_error(std::string("error loading model vocabulary: ") + e.what());
    }
    model->load_stats(ml);
    model->print_info();

    if (params.vocab_only) {
        RODIV_LOG_INFO("%s: vocab only - skipping tensors\n", "rodiv_model_load");
        return model;
    }
    // A false result means cancellation and becomes a null model; real errors leave as exceptions.
    // The caller logs the two cases differently.
    if (!model->load_tensors(ml)) {
        return nullptr;
    }
    return model;
}

} // namespace

struct rodiv_model * rodiv_model_load_from_file_impl(struct gguf_context * metadata,
                                                     void (*set_tensor_data)(struct dade_tensor *, void *),
                                                     void * set_tensor_data_user_data, const std::string & path_model,
                                                     const std::vector<std::string> & splits, FILE * file,
                                                     struct rodiv_model_params params) {
    {
        // Each comparison adds 0 or 1, so the sum counts the sources given. A path together with a
        // file gives 2 and is refused, as is no source at all with 0.
        const int n_sources = (metadata != nullptr) + (!path_model.empty()) + (file != nullptr);
        if (n_sources != 1) {
            RODIV_LOG_ERROR("%s: exactly one out metadata, path_model, and file must be defined\n",
                            "rodiv_model_load_from_file_impl");
            return nullptr;
        }
    }
    dade_time_init();

    // A vocab-only load places no tensors and so may run with no backend registered.
    if (!params.vocab_only && dade_backend_reg_count() == 0) {
        RODIV_LOG_ERROR("%s: no backends are loaded. hint: use dade_backend_load() or dade_backend_load_all() to load a "
                        "backend before calling this function\n",
                        "rodiv_model_load_from_file_impl");
        return nullptr;
    }

    // The default printer's counter lives on this stack frame, so the pointer put into params is
    // valid only until this function returns. Since params is a copy, the caller's own structure
    // is not changed.
    unsigned cur_percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback           = print_progress;
    }

    try {
        // The loader is declared before the model, so on cancellation the model is destroyed
        // first. On success the loader still ends with this block, and the model must not rely on
        // it afterwards.
        rodiv_model_loader ml(metadata, set_tensor_data, set_tensor_data_user_data, path_model, splits, file,
                              rodiv_load_mode(params.load_mode), params.check_tensors, params.no_alloc,
                              params.load_nextn, params.shard_set, params.kv_overrides, params.tensor_buft_overrides);
        ml.lazy_reads.mode = params.lazy_read_mode;
        ml.print_info();
        std::unique_ptr<rodiv_model> model = load_model(ml, params);
        if (!model) {
            RODIV_LOG_INFO("%s: cancelled model load\n", "rodiv_model_load_from_file_impl");
            return nullptr;
        }
        // Ownership passes to the caller as a raw pointer; from here on nothing in this routine
        // frees the model.
        return model.release();
    } catch (const device_selection_failed &) {
        RODIV_LOG_ERROR("%s: failed to load model\n", "rodiv_model_load_from_file_impl");
        return nullptr;
    } catch (const std::exception & err) {
        RODIV_LOG_ERROR("%s: error loading model: %s\n", "rodiv_model_load", err.what());
        RODIV_LOG_ERROR("%s: failed to load model\n", "rodiv_model_load_from_file_impl");
        return nullptr;
    }
}

struct rodiv_model * rodiv_model_load_from_file(const char * path_model, struct rodiv_model_params params) {
    // A null path turns into an empty string, which counts as no source, so it yields the error
    // line and a null model instead of a crash in the string constructor.
    return rodiv_model_load_from_file_impl(nullptr, nullptr, nullptr, path_model ? path_model : "", {}, nullptr, params);
}

struct rodiv_model * rodiv_model_load_from_splits(const char ** paths, size_t n_paths, struct rodiv_model_params params) {
    if (n_paths == 0) {
        RODIV_LOG_ERROR("%s: list of splits is empty\n", "rodiv_model_load_from_splits");
        return nullptr;
    }
    // The paths are copied into strings, so each of the n_paths entries must be a non-null C
    // string. The first one doubles as the main path, and the list passed on still includes it.
    std::vector<std::string> splits(paths, paths + n_paths);
    return rodiv_model_load_from_file_impl(nullptr, nullptr, nullptr, splits.front(), splits, nullptr, params);
}

struct rodiv_model * rodiv_model_load_from_file_ptr(FILE * file, struct rodiv_model_params params) {
    if (!file) {
        RODIV_LOG_ERROR("%s: file is NULL\n", "rodiv_model_load_from_file_ptr");
        return nullptr;
    }
    return rodiv_model_load_from_file_impl(nullptr, nullptr, nullptr, "", {}, file, params);
}

struct rodiv_model * rodiv_model_init_from_user(struct gguf_context * metadata,
                                                void (*set_tensor_data)(struct dade_tensor * tensor, void * user_data),
                                                void * set_tensor_data_user_data, struct rodiv_model_params params) {
    // Null metadata is a broken precondition here and trips the assertion, whereas the file and
    // split variants answer bad input with an error line and null.
    DADE_ASSERT(metadata != nullptr);
    return rodiv_model_load_from_file_impl(metadata, set_tensor_data, set_tensor_data_user_data, "", {}, nullptr, params);
}

// ---------------------------------------------------------------------------
// Process-wide functions
// ---------------------------------------------------------------------------

void rodiv_backend_init(void) {
    dade_time_init();
    // Creating a context once sets up the tensor library's tables.
    struct dade_init_params params = { 0, nullptr, false };
    // The context is freed at once because just the side effect of creating it is wanted.
    dade_free(dade_init(params));
    // Backends the program registered beforehand are respected: loading them all happens only if
    // the registry is still empty.
    if (dade_backend_reg_count() == 0) {
        dade_backend_load_all();
    }
}

void rodiv_backend_free(void) {
    dade_quantize_free();
}

void rodiv_numa_init(int strategy) {
    // Zero leaves NUMA handling untouched. Other values all act alike, as the number itself is not
    // handed to the backend.
    if (strategy == 0) {
        return;
    }
    // The CPU backend has to be registered by now, for example through rodiv_backend_init, or the
    // assertion below fails.
    dade_backend_dev_t dev = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    DADE_ASSERT(dev && "CPU backend is not loaded");
    dade_backend_reg_t reg = dade_backend_dev_backend_reg(dev);
    // The CPU backend's NUMA set-up reads its strategy from the system.
    auto * numa_init_fn = (void (*)(void)) dade_backend_reg_get_proc_address(reg, "dade_backend_cpu_numa_init");
    // The lookup by name may find nothing, in which case the call quietly has no effect.
    if (numa_init_fn) {
        numa_init_fn();
    }
}

int64_t rodiv_time_us(void) { return dade_time_us(); }
// The tensor split mode above enforces this same limit on its device list.
size_t rodiv_max_devices(void) { return 16; }
size_t rodiv_max_tensor_buft_overrides(void) { return 4096; }
bool rodiv_supports_mmap(void) { return rodiv_mmap::SUPPORTED; }
bool rodiv_supports_mlock(void) { return rodiv_mlock::SUPPORTED; }

bool rodiv_supports_rpc(void) {
    // With an empty registry the query itself loads the backends, so a first call can be slow and
    // changes process-wide state.
    if (dade_backend_reg_count() == 0) {
        dade_backend_load_all();
    }
    return dade_backend_reg_by_name("RPC") != nullptr;
}

bool rodiv_supports_gpu_offload(void) {
    if (dade_backend_reg_count() == 0) {
        dade_backend_load_all();
    }
    return dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_GPU) != nullptr ||
           dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_IGPU) != nullptr ||
           dade_backend_reg_by_name("RPC") != nullptr;
}

const char * rodiv_version(void) { return "1.0.0-dev"; }

const char * rodiv_flash_attn_type_name(enum rodiv_flash_attn_type type) {
    // The switch has no default, so a value outside the three names falls through to the abort.
    switch (type) {
        case RODIV_FLASH_ATTN_TYPE_AUTO:     return "auto";
        case RODIV_FLASH_ATTN_TYPE_DISABLED: return "disabled";
        case RODIV_FLASH_ATTN_TYPE_ENABLED:  return "enabled";
    }
    DADE_ABORT("unknown flash attention type: %d", int(type));
}

namespace {
struct load_mode_name {
    rodiv_load_mode mode;
    const char *    name;
};
// Both lookups below read this one table, which keeps names and modes consistent in both
// directions. A mode added to the enum needs a row here, or asking for its name aborts.
const load_mode_name k_load_modes[] = {
    { RODIV_LOAD_MODE_AUTO, "auto" },   { RODIV_LOAD_MODE_NONE, "none" },
    { RODIV_LOAD_MODE_MMAP, "mmap" },   { RODIV_LOAD_MODE_MLOCK, "mlock" },
    { RODIV_LOAD_MODE_MMAP_MLOCK, "mmap+mlock" }, { RODIV_LOAD_MODE_DIO, "dio" },
};
} // namespace

const char * rodiv_load_mode_name(enum rodiv_load_mode mode) {
    for (const auto & m : k_load_modes) {
        if (m.mode == mode) {
            return m.name;
        }
    }
    DADE_ABORT("unknown load mode: %d", int(mode));
}

enum rodiv_load_mode rodiv_load_mode_from_str(const char * text) {
    for (const auto & m : k_load_modes) {
        // The match is exact and case-sensitive: "mmap+mlock" is found, while "MMAP" reaches the
        // abort. Callers should therefore check user input before passing it, and text must not be
        // null.
        if (strcmp(m.name, text) == 0) {
            return m.mode;
        }
    }
    DADE_ABORT("unknown load mode: %s", text);
}

const char * rodiv_print_system_info(void) {
    // The result points into this static string, so it stays valid until the next call clears and
    // rebuilds it; callers that need it longer should copy it.
    static std::string s;
    s.clear();
    for (size_t i = 0; i < dade_backend_reg_count(); i++) {
        dade_backend_reg_t reg = dade_backend_reg_get(i);
        auto get_features = (dade_backend_get_features_t) dade_backend_reg_get_proc_address(reg, "dade_backend_get_features");
        // Backends that do not offer the feature query are left out entirely, name included.
        if (get_features) {
            s += dade_backend_reg_name(reg);
            s += " : ";
            // The feature array ends at an entry with a null name. A backend named CPU with one
            // feature AVX2 of value 1 adds "CPU : AVX2 = 1 | ", and the next backend follows on
            // the same line.
            for (dade_backend_feature * f = get_features(reg); f->name; f++) {
                s += f->name;
                s += " = ";
                s += f->value;
                s += " | ";
            }
        }
    }
    return s.c_str();
}
