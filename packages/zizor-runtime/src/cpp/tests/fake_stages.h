// Fake staged families for the registry's tests and the test worker.
//
// `install()` puts fake factories into every row of the family table (names,
// versions and numbers stay the real ones) and into the latent upscaler's
// slot. Each fake adapter:
//   - answers its capabilities from the process-wide `caps()` as they were
//     when it was made, so every case sets its own;
//   - declares the file's tensors as its parameters: every stored tensor
//     under its prefix, with the stored shape and the loader's target type
//     (the stored type when none), but for `undeclared`, plus
//     `extra_params`, with the shapes of `shape_override` where given;
//   - records each call it receives in `calls()` ("<kind>.<operation>
//     <arguments>"), and "<kind>.destroyed" when it goes;
//   - computes a stated formula over its first parameter w (by name order,
//     read back from the device as floats): the denoiser answers
//     x[i]·w[i mod |w|] + timestep when "x" was sent, else hop[i] + w[i mod
//     |w|] (the hop read from the device when it is there, and written
//     there by compute_into); it records "denoiser.inputs ..." with what
//     reached it, and hands back the `extra_outputs` of its caps; the
//     autoencoder decodes and encodes to in[i]·w[i mod |w|] and
//     upscales to in[i] + w[i mod |w|]; the conditioner answers
//     src[i] + w[i mod |w|], src being hidden when sent, else the first
//     reference picture, else the prompt's bytes (one 0 for an empty
//     prompt), records "conditioner.inputs ..." with what reached it and
//     hands back the `extra_outputs` of its caps.
#pragma once

#include "dv_stage.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fake_stages {

struct Caps {
    // The first load question of this name answers false with `reason`:
    // "read_file_metadata", "plan", "check_weights" or "set_vision_tower";
    // the denoiser's "read_request" likewise, and "compute" logs `reason`
    // as an error and answers nothing (the autoencoder's encode and decode
    // too, logging nothing when `reason` is empty).
    std::string refuse;
    std::string reason = "the fake refuses";
    // "build" throws std::runtime_error(reason).
    std::string throw_in;

    int32_t patch_size     = 2;
    int64_t hidden_size    = 64;
    int32_t hop_extra_rows = -1;  // -1: the family row's
    int32_t scale_factor   = -1;  // -1: the family row's latent scale
    bool    hands_hop      = false;
    // Groups the denoiser owns; empty: those the shape declares.
    std::vector<std::string> owns;
    bool flow_shifts      = false;
    bool target_timestep  = false;
    bool condition_layout = false;
    bool keyframes        = false;
    // A te stage can build its vision tower, and building finds one.
    bool        vision_tower_buildable = false;
    bool        vision_tower_found     = true;
    bool        conv3d                 = false;  // what set_conv3d_direct_enabled(true) answers
    int64_t     planned_bytes          = -1;     // -1: whole_component_bytes of the prefix
    uint64_t    planned_bytes_text     = 0;      // not 0: this (beyond int64) in its place
    std::string attention_path;                  // empty: none
    std::vector<std::string> unheld;             // full name prefixes
    std::vector<std::pair<std::string, std::vector<int64_t>>> extra_params;  // F32
    std::map<std::string, std::vector<int64_t>>               shape_override;
    std::vector<std::string>                                  undeclared;  // stored names left out
    // What the denoiser answers run_stage.
    bool        layer_kv               = false;
    int32_t     kv_first               = 0;
    int32_t     kv_end                 = 0;
    bool        context_constants      = false;
    bool        clips                  = false;
    std::string geometry_refusal;               // empty: accept
    bool        embedders_read_context = true;
    bool        epilogue_sound         = false;
    bool        guidance               = true;
    bool        image_slots            = false;
    // The autoencoder's clip streaming: what streams_rows and streams_frames
    // answer, the deliveries decode_rows or decode_frames make (first row
    // or frame, row count or total frames, extents; element i of each
    // delivered tensor is ((7·i) mod 300) / 255 − 0.1), stopping at the
    // first refused one, and what they answer after the last.
    struct Delivery {
        int64_t              at    = 0;
        int64_t              count = 0;
        std::vector<int64_t> shape;
    };
    bool                  streams_rows   = false;
    bool                  streams_frames = false;
    std::vector<Delivery> deliveries;
    bool                  stream_answer = true;
    // Not empty: the autoencoder's decode answers a tensor of these extents
    // (its values, cut or padded with zeros), such as one the picture reply
    // cannot take.
    std::vector<int64_t> decode_shape;
    // The audio side: what hop_samples and sample_rate answer, the text
    // sound_latent_refusal answers for every shape (empty: accept), and
    // the latent count encode_waveform adds to samples / hop (its latents
    // [hops, 2, 32] hold in[i]·w[i mod |w|]; "refuse":"compute" refuses it
    // too).
    int32_t     hop_samples = 0;
    int32_t     sample_rate = 0;
    std::string sound_refusal;
    int64_t     encode_hops_delta = 0;
    // Named extra outputs of every call, values 0.25·i − 1.
    std::vector<zedudud::NamedOutput> extra_outputs;
    // What the conditioner answers "encode_prompt" ("refuse" also serves
    // "accepts", "read_request" and "compute" there).
    bool                 emits_context      = true;
    bool                 context_slice      = false;
    bool                 reads_named_inputs = false;
    std::string          output_name;  // empty: none, the registry names it
    std::string          result_json;  // the adapter's own reply members
    std::vector<int64_t> tokens;       // the condition's per-token integers
    std::string          phase;        // empty: the default
    // The context is hidden itself, moved: no formula, no copy.
    bool                 pass_through = false;
};

Caps &                     caps();
std::vector<std::string> & calls();
// Caps back to their defaults, the call record emptied.
void reset();
// The fake factories into the family table and the upscaler's slot.
void install();

// install() for the scope's life: the table and the upscaler's slot come
// back as they were at its end, so that a later test of the same process
// meets the real rows again. Stages made meanwhile point into the fake
// table and must be gone first.
class Installed {
  public:
    Installed();
    ~Installed();
    Installed(const Installed &)             = delete;
    Installed & operator=(const Installed &) = delete;

  private:
    std::vector<zedudud::StagedFamily> rows_;
    zedudud::UpscalerFactory           upscaler_;
};

// Reads a Caps from a JSON object's members of the same names in lower
// camel case ("refuse", "reason", "throwIn", "patchSize", "hiddenSize",
// "hopExtraRows", "scaleFactor", "handsHop", "owns", "flowShifts",
// "targetTimestep", "conditionLayout", "keyframes", "visionTowerBuildable",
// "visionTowerFound", "conv3d", "plannedBytes", "attentionPath", "unheld",
// "extraParams" [{"name","shape"}], "shapeOverride" [{"name","shape"}],
// "undeclared", "layerKv", "kvFirst", "kvEnd", "contextConstants", "clips",
// "refuseGeometry", "embeddersReadContext", "epilogueSound",
// "readsGuidance", "readsImageSlots", "extraOutputs" [{"name","shape","f16"}],
// "streamsRows", "streamsFrames", "deliveries" [{"at","count","shape"}],
// "streamAnswer", "hopSamples", "sampleRate", "soundRefusal",
// "encodeHopsDelta", "emitsContext", "contextSlice", "readsNamedInputs",
// "outputName", "resultJson", "tokens", "phase", "passThrough");
// "plannedBytesText" is a decimal string, for counts beyond int64.
Caps caps_from_json(const std::string & json);

// Appended to the denoiser's "inputs" record when set (the test worker
// reports its frame loop's payload buffer through it).
std::function<std::string()> & inputs_note();

// Every parameter the live fakes declared, by name.
std::map<std::string, dade_tensor *> & live_params();

// A tensor's values read back from its device buffer (F32 and F16).
std::vector<float> read_floats(dade_tensor * t);

// A stage declaration of these ranges, owned groups and dims, for the
// real adapters' tests.
zedudud::StageShape shape(std::vector<zedudud::BlockRange> ranges, std::vector<std::string> owns,
                          std::map<std::string, int64_t> dims);

}  // namespace fake_stages
