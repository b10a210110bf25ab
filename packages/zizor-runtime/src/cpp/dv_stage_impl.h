// The registry's own state: the stage record, the registry's fields, the
// shared compute backend and the call accounting. Included by the verbs'
// sources and by the worker's tests; hosts see only dv_stage.h.
#pragma once

#include "dv_stage.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zedudud {

// The one compute backend every stage runs on, with its reference count:
// each loaded stage holds one reference from the moment it was acquired.
extern dade_backend_t g_backend;
extern int32_t        g_backend_refs;

// The shared backend (a new reference), or null with the reason. A device
// that failed to initialise blocks the CPU fall-back for that call.
dade_backend_t acquire_backend(std::string & error, bool cpu_allowed);
// Gives one reference back; the last one frees the backend.
void           release_backend();
// Whether the backend runs a direct 3D convolution.
bool           backend_runs_conv3d(dade_backend_t backend);

// One loaded stage. "load_stage" sets every field it owns before the stage
// enters the registry.
struct Stage {
    std::string                         id;
    std::string                         role;
    int32_t                             n_threads = 1;
    std::vector<KvConstants>            kv_constants;  // least to most recently used
    const StagedFamily *                family = nullptr;
    SharedWeights                       weights;
    std::unique_ptr<IStagedConditioner> conditioner;
    std::unique_ptr<IStagedDenoiser>    denoiser;
    std::unique_ptr<IStagedAutoencoder> autoencoder;
    int32_t                             patch_size       = 1;
    int64_t                             hidden_size      = 0;
    bool                                vae_decode_only  = true;
    uint64_t                            weights_bytes    = 0;
    uint64_t                            planned_bytes    = 0;
    uint64_t                            free_before_load = 0;
    uint64_t                            free_after_load  = 0;
    uint64_t                            free_low         = 0;
    uint64_t                            scratch_bytes    = 0;
    bool                                scratch_measured = false;
    // Whether the stage took a reference on g_backend.
    bool                                holds_backend = false;

    Stage() = default;
    // Adapters first (conditioner, denoiser, autoencoder), then the weights,
    // then the backend reference: adapters go before what they computed on.
    ~Stage();
    Stage(const Stage &)             = delete;
    Stage & operator=(const Stage &) = delete;
};

// One step of a "run_stages" chain, as the chain hands it to run_stage: the
// step's stage and inputs and what the step before left, then what this
// step leaves for the next. One record serves the whole chain.
struct StageChainLink {
    std::string              stage_id;
    std::vector<std::string> inputs;  // descriptor objects
    HostTensor               carried_hop;
    bool                     continues      = false;
    bool                     prev_on_device = false;
    bool                     hand_on_device = false;
    bool                     left_on_device = false;  // written by run_stage from here on
    HostTensor               output;
    std::vector<NamedOutput> extras;
    std::string              output_name = "hop";
    double                   eval_ms     = 0.0;
    std::string              report;
};

// One link of an "encode_stages" chain, as the chain hands it to
// encode_prompt: the link's stage and inputs and the hidden states the link
// before left, then what this link leaves for the next. One record serves
// the whole chain.
struct EncoderChainLink {
    std::string              stage_id;
    std::vector<std::string> inputs;  // descriptor objects
    HostTensor               carried_hidden;
    HostTensor               carried_context_head;  // a running "contextHead" the link before answered
    bool                     continues = false;
    HostTensor               output;  // written by encode_prompt from here on
    std::vector<NamedOutput> extras;
    std::string              output_name;
    std::string              phase;
    double                   eval_ms = 0.0;
    std::string              report;
    std::string              extra_members;
};

// What begin_call measured at the start of a call.
struct ScratchBaseline {
    uint64_t free_bytes    = 0;  // 0: no reading
    uint64_t runtime_bytes = 0;
};

// The UniPC flow schedule's "schedule" frame (dv_stage_schedule.cpp).
dvproto::Frame unipc_flow_schedule(int32_t steps, int32_t latent_w, int32_t latent_h, int32_t latent_scale,
                                   int64_t latent_channels);

struct Registry::Impl {
    std::map<std::string, std::shared_ptr<Stage>> stages;
    DeviceHopSlot                                 hop_slot;
    std::atomic<bool>                             cancelled{ false };
    std::weak_ptr<Stage>                          attribution;
    uint64_t                                      last_free = 0;

    // Stage lookup: the stage of "stageId" with that role, consuming a
    // pending cancel; null with the error frame otherwise.
    std::shared_ptr<Stage> require(const std::string & json, const std::string & role, dvproto::Frame & out,
                                   bool & failed);
    std::shared_ptr<Stage> require_stage(const std::string & id, const std::string & role, dvproto::Frame & out,
                                         bool & failed);
    bool                   hands_hop_on_device(const std::string & from, const std::string & to) const;

    // Call accounting.
    void            report_start(const Stage & stage, const std::string & phase, const std::string & json,
                                 const dvproto::Emit & emit);
    ScratchBaseline begin_call(Stage & stage);
    // Finishes a successful call: reads the device, lowers free_low and
    // charges scratch (steps 1 to 3 of the finish).
    void            finish_call(const std::shared_ptr<Stage> & stage, const ScratchBaseline & baseline);
    void            end_call(const std::shared_ptr<Stage> & stage, const ScratchBaseline & baseline, uint64_t after);
    uint64_t        settle_scratch();
    void            end_attribution();

    dvproto::Frame load_stage(const std::string & json);
    dvproto::Frame unload_stage(const std::string & json);
    dvproto::Frame residency(const std::string & json);
    dvproto::Frame schedule(const std::string & json);
    dvproto::Frame encode_prompt(const std::string & json, const uint8_t * payload, size_t size,
                                 const dvproto::Emit & emit);
    // With a link: an empty frame on success, the result in the link.
    dvproto::Frame encode_prompt(const std::string & json, const uint8_t * payload, size_t size,
                                 const dvproto::Emit & emit, EncoderChainLink * link);
    dvproto::Frame encode_stages(const std::string & json, const uint8_t * payload, size_t size,
                                 const dvproto::Emit & emit);
    dvproto::Frame vae_encode(const std::string & json, const uint8_t * payload, size_t size,
                              const dvproto::Emit & emit);
    dvproto::Frame vae_decode(const std::string & json, const uint8_t * payload, size_t size,
                              const dvproto::Emit & emit);
    // The clip path of "vae_decode", after its opening progress frame.
    dvproto::Frame decode_clip(const std::shared_ptr<Stage> & stage, const ScratchBaseline & baseline,
                               std::chrono::steady_clock::time_point start, const HostTensor & latent,
                               const dv_tiling_params_t & tiling, const dvproto::Emit & emit);
    dvproto::Frame avae_encode(const std::string & json, const uint8_t * payload, size_t size,
                               const dvproto::Emit & emit);
    dvproto::Frame avae_decode(const std::string & json, const uint8_t * payload, size_t size,
                               const dvproto::Emit & emit);
    dvproto::Frame latent_upscale(const std::string & json, const uint8_t * payload, size_t size,
                                  const dvproto::Emit & emit);
    dvproto::Frame run_stage(const std::string & json, const uint8_t * payload, size_t size,
                             const dvproto::Emit & emit);
    // With a link: an empty frame on success, the result in the link.
    dvproto::Frame run_stage(const std::string & json, const uint8_t * payload, size_t size,
                             const dvproto::Emit & emit, StageChainLink * link);
    dvproto::Frame run_stages(const std::string & json, const uint8_t * payload, size_t size,
                              const dvproto::Emit & emit);
};

}  // namespace zedudud
