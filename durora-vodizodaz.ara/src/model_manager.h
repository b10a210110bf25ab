// The owner of every model runner's parameter weights.
//
// A runner creates its parameter tensors without memory and the engine
// registers them here under a component, with the backend that computes with
// them and the backend whose memory keeps them between uses. Each registered
// tensor gets one TensorState: its catalogue records (one, or a base record
// followed by its numbered parts w.1, w.2, ...), where its data lives and how
// many prepared uses pin it. The manager decides when weights are read,
// staged, merged with LoRA and given back; runners reach it only through the
// residency interface it implements.
//
// Tensors, backends and buffer types belong to their creators; the manager
// owns the states and every storage block. It is not synchronised: the
// worker's request thread drives it, loader threads run only inside its
// loading calls.
#pragma once

#include "core/device_residency.h"
#include "model_io/tensor_storage.h"
#include "model_loader.h"
#include "pipeline/model_version.h"

#include "dade.h"
#include "dade-backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

enum ModelComponent : int32_t {
    COMPONENT_CONDITIONER           = 0,
    COMPONENT_DIFFUSION             = 1,
    COMPONENT_HIGH_NOISE_DIFFUSION  = 2,
    COMPONENT_CLIP_VISION           = 3,
    COMPONENT_IP_ADAPTER            = 4,
    COMPONENT_VAE                   = 5,
    COMPONENT_PREVIEW_VAE           = 6,
    COMPONENT_AUDIO_VAE             = 7,
    COMPONENT_AUDIO_ENCODER         = 8,
    COMPONENT_CONTROL_NET           = 9,
    COMPONENT_PHOTOMAKER            = 10,
    COMPONENT_PULID                 = 11,
    COMPONENT_LORA                  = 12,  // the LoRA model's own tensors
    COMPONENT_ESRGAN                = 13,
    COMPONENT_YOLOV8                = 14,
    COMPONENT_LTX_LATENT_UPSAMPLER  = 15,
    COMPONENT_COUNT                 = 16,  // not a component
};

// "Diffusion model", "VAE", ...; "unknown" outside the components.
const char * model_component_name(ModelComponent component);

// Bytes of the distinct non-null tensors of the map (a tensor under two
// names counts once).
size_t estimate_tensors_size(const std::map<std::string, dade_tensor *> & tensors);

// Whether the device runs `op` on the tensor placed in that buffer type
// (always, for DADE_OP_NONE). The tensor must not be allocated yet: it is
// lent an empty buffer of the type for the question.
bool device_supports_param_op(dade_backend_device * device, dade_tensor * tensor, dade_op op,
                              dade_backend_buffer_type * buffer_type);

class ModelManager : public DeviceResidencyManager {
  public:
    enum ResidencyMode : int32_t {
        // read from the source for each use, storage released after it
        RESIDENCY_DISK = 0,
        // kept in params storage between uses
        RESIDENCY_PARAMS = 1,
    };

    // One requested LoRA of the "immediately" mode.
    struct LoraSpec {
        std::string path;
        float       multiplier = 1.0f;
        // tensor names under "lora.model.high_noise_" instead of "lora."
        bool        high_noise = false;
        // when not empty, only LoRA tensors whose names start with it
        std::string tensor_prefix;
        // a failure fails the whole operation instead of skipping the LoRA
        bool        required = false;
        uint64_t    file_id  = 0;  // 0: not registered as a source yet
        uint64_t    revision = 0;  // of that source when the list was set
    };

    struct TensorState {
        std::string                name;
        dade_tensor *              tensor    = nullptr;  // the runner's, not owned
        ModelComponent             component = COMPONENT_COUNT;
        std::vector<TensorStorage> sources;        // base record, then its parts
        uint64_t                   file_id = 0;    // 0: the merged catalogue
        ModelVersion               version = VERSION_COUNT;
        ResidencyMode              residency       = RESIDENCY_PARAMS;
        dade_backend *             compute_backend = nullptr;
        dade_backend *             params_backend  = nullptr;
        dade_backend_buffer_type * split_buffer_type = nullptr;
        bool                       params_follow_compute = false;
        bool                       validated             = false;
        dade_op                    use_op                = DADE_OP_NONE;
        int32_t                    active_uses           = 0;
        bool                       params_loaded         = false;
        bool                       compute_staged        = false;
        int64_t                    lora_generation       = -1;  // -1: no data carrying the current merge
        uint64_t                   use_stamp             = 0;
    };

    // One requested tensor list and the distinct states it resolves to.
    struct ResolvedTensorStates {
        std::vector<dade_tensor *> tensors;
        std::vector<TensorState *> states;
    };

    // Params storage freed as a whole: one weights buffer, or the mappings
    // that file-mapped tensors point into. Mapped storage is read-only: its
    // pages may be shared with the file, so weights are changed in place
    // only after make_params_writable has moved them into memory of ours.
    struct ParamsStorageBlock {
        dade_backend_buffer *        buffer = nullptr;
        std::vector<MmapTensorStore> mappings;
        std::vector<TensorState *>   states;
        bool                         read_only = false;
    };

    // Compute-backend copies: while staged, a state's tensor points at its
    // copy's memory and the copy holds the params-storage pointers.
    struct ComputeStagingBlock {
        dade_backend *                                     backend = nullptr;
        dade_backend_buffer *                              buffer  = nullptr;
        dade_context *                                     ctx     = nullptr;
        std::vector<std::pair<TensorState *, dade_tensor *>> entries;
    };

    // The next segment's copies of one owner, uploaded on a second backend
    // of the compute device while the current segment computes; the
    // tensors point at them only once the segment activates them.
    struct PrefetchBlock {
        std::vector<TensorState *>                        states;
        dade_backend *                                    compute_backend = nullptr;
        dade_backend *                                    pending_backend = nullptr;  // while uploads may run
        dade_backend_event *                              ready_event     = nullptr;  // after the last upload
        std::vector<std::unique_ptr<ComputeStagingBlock>> staging_blocks;
    };

    // What prefetch_params answers.
    enum PrefetchResult : int {
        PREFETCH_QUEUED      = 0,
        PREFETCH_NOTHING     = 1,
        PREFETCH_UNSUPPORTED = 2,
        PREFETCH_FAILED      = 3,
    };

    struct RuntimeResidency {
        dade_backend * backend = nullptr;
        size_t         bytes   = 0;
    };

    // One capacity judgement; SIZE_MAX available means no figure or no
    // limit.
    struct CapacityCheck {
        size_t device_need      = 0;  // with the fixed headroom
        size_t budget_need      = 0;
        size_t device_available = SIZE_MAX;
        size_t budget_available = SIZE_MAX;
        // free above total was reported and replaced by tracked figures
        bool impossible_free_report = false;

        bool fits() const {
            return !impossible_free_report && device_need <= device_available && budget_need <= budget_available;
        }
    };

    static constexpr size_t kCapacityHeadroom = size_t(512) << 20;
    static constexpr size_t kBlockLimit       = size_t(1) << 30;  // staging and prefetch chunks

    ModelLoader                                       loader;
    std::vector<std::unique_ptr<TensorState>>         states;
    std::map<dade_tensor *, TensorState *>            states_by_tensor;
    mutable std::list<ResolvedTensorStates>           resolved_states_cache;
    std::vector<std::unique_ptr<ParamsStorageBlock>>  params_blocks;
    std::vector<std::unique_ptr<ComputeStagingBlock>> staging_blocks;
    std::map<dade_backend *, dade_backend_buffer_type *> split_buffer_types;
    std::map<dade_backend_buffer_type *, std::vector<std::pair<dade_backend *, uint64_t>>> split_shares;
    std::map<uint64_t, std::unique_ptr<PrefetchBlock>> prefetch_blocks;
    std::map<dade_backend *, dade_backend *>          prefetch_backends;  // a failed creation cached as null
    std::map<std::pair<uint64_t, dade_backend *>, RuntimeResidency> runtime_residency;
    std::map<uint64_t, std::function<bool()>>         workspace_reclaimers;
    bool                                              row_split_lora_warned = false;
    std::set<std::string>                             common_ignore_prefixes;
    std::vector<LoraSpec>                             loras;
    std::set<uint64_t>                                lora_source_ids;
    bool                                              applying_loras  = false;
    ModelVersion                                      lora_version    = VERSION_COUNT;
    uint64_t                                          lora_generation = 0;
    uint64_t                                          use_counter     = 0;
    int32_t                                           n_threads       = 0;
    bool                                              use_mmap        = false;
    bool                                              lora_immediate  = false;
    bool                                              segmented_compute_off = false;
    bool                                              prefetch_off          = false;

    ModelManager() = default;
    ~ModelManager() override;
    ModelManager(const ModelManager &)             = delete;
    ModelManager & operator=(const ModelManager &) = delete;

    // -- registration --

    // Registers the map's tensors (null entries skipped) and names each
    // after its key. Fails, registering none, on the invalid component or a
    // tensor registered before or listed twice; *total_bytes grows by the
    // map's size either way (except for the invalid component).
    bool register_param_tensors(ModelComponent component, std::map<std::string, dade_tensor *> tensors,
                                ResidencyMode residency, dade_backend * compute_backend, dade_backend * params_backend,
                                size_t * total_bytes = nullptr, bool use_split_buffer = false,
                                bool params_follow_compute = false,
                                const std::map<dade_tensor *, dade_op> * use_ops = nullptr, uint64_t file_id = 0,
                                ModelVersion version = VERSION_COUNT);
    // Refused (nothing removed) while a state to remove, or one sharing a
    // params block with it, is in use or staged.
    bool unregister_param_tensors(ModelComponent component, size_t * total_bytes);
    bool unregister_param_tensors(const std::vector<dade_tensor *> & tensors);
    bool unregister_tensor_states(const std::unordered_set<TensorState *> & remove, size_t * total_bytes);

    void set_common_ignore_tensors(std::set<std::string> prefixes);
    bool should_ignore(const TensorState & state) const;
    static bool is_optional_missing_tensor(const std::string & name);

    // Checks every state's records against its tensor's shape (logging each
    // failure) and marks those that pass.
    bool validate_registered_tensors();
    bool validate_tensor(const TensorState & state) const;

    std::set<std::string> tensor_names() const;

    // The catalogue records of a state: its own, then w.1, w.2, ... while
    // the base record lacks the tensor's full shape.
    static std::vector<TensorStorage> find_tensor_sources(const TensorState & state,
                                                          const TensorStorageMap & catalogue);

    // -- row split --

    void set_split_buffer_type(dade_backend * backend, dade_backend_buffer_type * buffer_type,
                               const std::vector<std::pair<dade_backend *, size_t>> & shares);
    // Contiguous, not a view, exactly two dimensions of at least 256 each.
    static bool                tensor_shape_supports_split_buffer(const dade_tensor * tensor);
    dade_backend_buffer_type * split_buffer_type_for(const TensorState & state) const;

    // -- storage blocks --

    void free_params_storage_block(ParamsStorageBlock & block);
    void erase_params_storage_block(ParamsStorageBlock * block);
    // Without force only blocks of idle disk-mode states (of `only`, when
    // given) go; every released block is logged per buffer type.
    void release_params_storage_blocks(bool force, const std::unordered_set<TensorState *> * only);
    // Without force a block stays while one of its states is in use (or is
    // outside `only`); released copies give their states the params
    // pointers back.
    void release_compute_staging_blocks(bool force, const std::unordered_set<TensorState *> * only);

    // Drops every storage block, prefetch and runtime record; states stay
    // registered, unpinned and unloaded.
    void release_all();

    // Gives the block's states their params pointers back and frees the
    // copies; a caller whose copies may still be read waits for the block's
    // backend first.
    void free_compute_staging_block(ComputeStagingBlock & block);

    // -- params storage and loading (model_manager_storage.cpp) --

    // Served straight from the mapped model file: one source of the merged
    // catalogue, kept between uses, on backends that can read host memory.
    bool can_mmap_storage(const TensorState & state) const;
    // Where an allocated tensor's params storage lives; null (logged) when
    // no buffer type can serve its consuming operation.
    dade_backend_buffer_type * params_buffer_type_for(const TensorState & state) const;
    bool load_all_params_eagerly();
    // Validates, maps or allocates and reads every state not yet loaded;
    // on failure the blocks this call made are freed again.
    bool load_tensors_to_params_backend(const std::vector<TensorState *> & states);
    bool mmap_params(const std::vector<TensorState *> & states, std::vector<ParamsStorageBlock *> & new_blocks);
    bool alloc_params_buffers(const std::vector<TensorState *> & states, std::vector<ParamsStorageBlock *> & new_blocks);
    bool load_tensors(const std::vector<TensorState *> & states);
    bool load_tensor_parts(TensorState & state);
    // Before weights are changed in place: every listed state served from a
    // mapping is copied into allocated params storage of its own.
    bool make_params_writable(const std::vector<TensorState *> & states);

    // -- sources and invalidation (model_manager_files.cpp) --

    // Drops the storage and copies of the states and of their block-mates;
    // they stay registered and are validated and read again when next used.
    void invalidate_sources(const std::unordered_set<TensorState *> & states);
    // Swaps in new sources, dropping exactly the storage whose records
    // changed; refused while the model is in use.
    bool set_loader(ModelLoader new_loader);
    bool add_file(const std::string & path, const std::string & prefix, uint64_t * file_id = nullptr,
                  bool force_reload = false);
    bool del_file(uint64_t file_id);
    bool refresh_files();
    // Source id -> revision of every source that feeds the components.
    std::map<uint64_t, uint64_t> source_versions(const std::set<ModelComponent> & components,
                                                 const ModelLoader & from) const;
    size_t registered_params_size(const std::set<ModelComponent> & components) const;

    // -- compute staging --

    // The distinct states of a list (views resolve to their registered
    // source), those of other compute backends left out when backend is
    // given; fails, naming the tensor, on an unregistered one. Lists of
    // registered tensors are cached (four most recent).
    bool resolve_required_tensor_states(const std::vector<dade_tensor *> & tensors,
                                        std::vector<TensorState *> & out, dade_backend * backend) const;
    // Device bytes the states take on the compute side (only those not yet
    // usable there with only_missing); SIZE_MAX on overflow.
    size_t compute_backend_alloc_size(const std::vector<TensorState *> & list, bool only_missing) const;
    dade_backend_buffer_type * staging_buffer_type_for(const TensorState & state) const;
    // The largest chunk of one staging, prefetch or params buffer of the
    // type; 0 means one chunk.
    static size_t block_size_limit(dade_backend_buffer_type * buffer_type);
    bool stage_tensors_to_compute_backend(const std::vector<TensorState *> & list);
    void finish_compute_backend_usage(const std::vector<TensorState *> & list);
    // Merges the current LoRA list into the prepared states' data.
    bool apply_loras_to_params(const std::vector<TensorState *> & list);

    // -- LoRA list (model_manager_lora.cpp) --

    // Registers the files as LoRA sources (a non-required one that cannot be
    // added is dropped, logged) and rewrites the list to the kept specs with
    // their ids and revisions; a required failure changes nothing.
    bool prepare_lora_sources(std::vector<LoraSpec> & list);
    // Makes the list current; the same list and version change nothing, a
    // change while the model is in use is refused.
    bool set_loras(std::vector<LoraSpec> list, ModelVersion version);
    // Drops the storage of every merged tensor: the next preparation reads
    // the unmerged weights and merges the current list.
    void reset_lora_applied_params();

    // -- prefetch --

    void clear_all_prefetched_params();
    // Also frees the cached prefetch backends.
    void release_prefetch();
    dade_backend * prefetch_backend_for(dade_backend * backend);
    bool populate_prefetch_block(PrefetchBlock & block);
    void synchronize_prefetch_block(PrefetchBlock & block);
    void free_prefetch_block(PrefetchBlock & block);

    // -- device capacity --

    size_t other_runtime_resident_bytes(uint64_t owner, dade_backend * backend) const;
    // Weight memory this manager holds on the backend's device.
    size_t compute_backend_resident_bytes(dade_backend * backend) const;
    CapacityCheck check_capacity(const DeviceMemoryRequest & request, const std::vector<TensorState *> & list,
                                 bool verbose) const;

    // The context constructor of staging chunks; tests replace it to
    // script exhausted memory.
    dade_context * (*staging_context_init)(dade_init_params params) = dade_init;

    // -- residency interface --

    bool segmented_compute_enabled() const override;
    bool prefetch_enabled() const override;
    void set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) override;
    void remove_runtime_owner(uint64_t owner) override;
    bool fits_compute_backend_capacity(const DeviceMemoryRequest &         request,
                                       const std::vector<dade_tensor *> & tensors) const override;
    bool assign_compute_backend(const std::vector<dade_tensor *> & tensors, dade_backend * backend) override;
    dade_tensor * resolve_param_tensor(dade_tensor * tensor) const override;
    bool prepare_params(const std::vector<dade_tensor *> & tensors) override;
    void release_compute_backend_params(const std::vector<dade_tensor *> & tensors) override;
    void evict_compute_backend_params(const std::vector<dade_tensor *> & tensors) override;
    ComputeParamsInspection inspect_compute_backend_params(const std::vector<dade_tensor *> & tensors) const override;
    void update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) override;
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest &                      request,
                                         const std::vector<dade_tensor *> &               tensors,
                                         const std::vector<std::vector<dade_tensor *>> & eviction_groups,
                                         const std::vector<dade_tensor *> & protected_tensors) override;
    int  prefetch_params(uint64_t owner, const std::vector<dade_tensor *> & tensors) override;
    bool activate_prefetched_params(uint64_t owner, const std::vector<dade_tensor *> & tensors) override;
    void clear_prefetched_params(uint64_t owner) override;

  private:
    bool   stage_chunk(const std::vector<TensorState *> & chunk, dade_backend * backend,
                       dade_backend_buffer_type * buffer_type, size_t & group_bytes, size_t & group_blocks);
    size_t device_free_for(const DeviceMemoryRequest & request, dade_backend * backend, CapacityCheck & check,
                           bool verbose) const;
};
