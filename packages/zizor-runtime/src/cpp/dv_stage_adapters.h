// The three interfaces through which the stage registry drives a staged
// family: `IStagedDenoiser` for transformer ("dit") stages,
// `IStagedConditioner` for the encoders and decoders that make conditioning
// (te, vis, tr, tcv, tca, oct, gsd, mat) and `IStagedAutoencoder` for the
// autoencoders and the latent upscaler (vae, avae, up).
//
// Each interface has the loading protocol that "load_stage" runs in a fixed
// order and the per-call operations of the verbs. Many operations are
// capability questions with a default answer, so a family overrides only
// what it does differently. The weight prefix handed to the operations is
// the stage's component prefix without its final dot.
#pragma once

#include "dv_stage_records.h"
#include "dv_stage_weights.h"

#include "conditioning/conditioner.h"
#include "pipeline/image_api.h"
#include "pipeline/model_version.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zedudud {

using ParamMap      = std::map<std::string, dade_tensor *>;
using PrefixSet     = std::set<std::string>;
using SharedWeights = std::shared_ptr<StageWeights>;

// The transformer side of a staged family. An implementation must supply planning, building,
// sizes, ownership and compute(), which are pure virtual; the capability questions have defaults
// that describe a plain image denoiser. Overrides have to agree with each other: a family that
// answers true to a question must also implement the operation that goes with it.
class IStagedDenoiser {
  public:
    // The factories return a unique_ptr to this interface, so the family's own destructor runs
    // only because this one is virtual.
    virtual ~IStagedDenoiser() = default;

    virtual bool read_file_metadata(const std::string & path, std::string & error);
    // As with the other operations that take an error text, false is the refusal and the text
    // carries its reason.
    virtual bool plan(const StageShape & shape, std::string & error) = 0;
    virtual bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error);
    virtual void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                       const SharedWeights & weights) = 0;
    virtual void set_flash_attention_enabled(bool on) = 0;
    virtual void set_conv2d_direct_enabled(bool on)   = 0;
    virtual void get_param_tensors(ParamMap & params, const std::string & prefix) = 0;
    // Returns nothing, so a family that cannot honour the budget has no way to report it here.
    virtual void set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes);
    virtual const char * attention_path() const;
    virtual int32_t patch_size() const      = 0;
    virtual int64_t hidden_size() const     = 0;
    // Same quantity as hop_extra_rows in the family's table row, which "run_stages" sends to the
    // host as hopExtraRows. The two must agree, or the host is told a wrong hop size.
    virtual int32_t hop_extra_rows() const  = 0;
    // owns_json() asks this once per group and lists the groups that answer true: for a, b and c
    // with only a and c owned it writes "owns":["a","c"]. A group name the family does not know
    // should give false.
    virtual bool    owns(const std::string & group) const = 0;
    virtual bool    reads_image_slots() const;
    virtual bool    reads_condition_layout() const;
    virtual bool    reads_layer_kv() const;
    virtual std::pair<int32_t, int32_t> kv_layers() const;  // [first, end)
    virtual bool        reads_context_constants() const;
    virtual bool        denoises_clips() const;
    virtual bool        serves_keyframes() const;
    // The text is the reason for the refusal, so a family that refuses must not return an empty
    // one.
    virtual std::string refuse_geometry(const StagedGeometry & geometry) const;  // empty: accept
    virtual bool        embedders_read_context() const;
    virtual std::vector<NamedOutput> take_extra_outputs();
    virtual bool     reads_flow_shifts() const;
    virtual bool     reads_target_timestep() const;
    virtual bool     reads_guidance() const;
    virtual bool     epilogue_reads_sound() const;
    virtual bool     read_request(const std::string & json, std::string & error);
    // Names the weights this stage leaves out although the file may hold them. A prefix missing
    // here makes a deliberately absent tensor look like one that failed to load.
    virtual PrefixSet unheld_prefixes(const std::string & prefix) const = 0;
    virtual uint64_t planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const = 0;
    virtual uint64_t hop_bytes(const StagedGeometry & geometry) const = 0;
    // The leading comma lets the fragment follow other JSON members directly, so it must not be
    // placed first in an object.
    virtual std::string shape_json() const = 0;  // begins with a comma
    // Empty when the graph failed.
    virtual HostTensor compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) = 0;
    // True is a promise that compute_into() is implemented, since its default only returns false.
    virtual bool hands_hop_on_device() const;
    // Writes the result into a tensor the caller supplies, where compute() returns host memory.
    // With no tensor to return, failure shows as false and not as an empty result.
    virtual bool compute_into(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in,
                              dade_tensor * out);
};

// The conditioning side, driven like the denoiser but with encode() as its one model call. build()
// takes the model version and no weight prefix, and get_param_tensors() takes no prefix either, so
// an implementation has to know its tensor names from elsewhere, such as its factory's role
// argument.
class IStagedConditioner {
  public:
    virtual ~IStagedConditioner() = default;

    virtual bool read_file_metadata(const std::string & path, std::string & error);
    virtual bool plan(const StageShape & shape, std::string & error) = 0;
    virtual bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error);
    virtual void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
                       const SharedWeights & weights) = 0;
    virtual void set_flash_attention_enabled(bool on) = 0;
    virtual void get_param_tensors(ParamMap & params) = 0;
    virtual void set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes);
    virtual const char * attention_path() const;
    virtual bool         owns(const std::string & group) const = 0;
    virtual bool         emits_context() const              = 0;
    virtual bool         reads_named_inputs() const;
    virtual std::string  phase() const;
    // "encode_stages" continues from a link only when its output is named "hidden"; any other name
    // ends the chain there with an error if more stages follow.
    virtual const char * output_name() const;
    virtual bool         output_is_context_slice() const = 0;
    // Asks for a state and can fail, while vision_tower() below reports the state; an override of
    // one needs the other to match.
    virtual bool         set_vision_tower(bool on, std::string & error);
    virtual bool         vision_tower() const;
    virtual bool         takes_ref_pixels() const;
    virtual bool         takes_ref_dims() const;
    virtual PrefixSet    unheld_prefixes(const std::string & prefix) const = 0;
    virtual uint64_t     planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const = 0;
    // Const and separate from encode(), so inputs can be refused with a reason before any model
    // work.
    virtual bool         accepts(const StagedConditionerInputs & in, std::string & error) const = 0;
    virtual bool         read_request(const std::string & json, std::string & error);
    // "encode_stages" collects the extra outputs of its links and refuses a repeated name, so
    // stages meant for one chain must give theirs distinct names, for example by layer.
    virtual std::vector<NamedOutput> take_extra_outputs();
    virtual std::string  result_json() const;
    virtual std::string  shape_json() const = 0;
    // The inputs are passed by non-const reference, so an implementation may change them or move
    // tensors out; a caller should not count on them afterwards.
    virtual DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) = 0;
};

// Serves pictures, clips, sound and latent upscaling through one interface. encode() and decode()
// are pure virtual, so even a sound-only or upscaling component must define both; the rest of the
// special operations default to a refusal or an empty answer. There is no plan() here, unlike the
// other two interfaces.
class IStagedAutoencoder {
  public:
    // (decoded band, first row, row count) -> accepted
    using RowsCallback   = std::function<bool(const HostTensor &, int64_t, int64_t)>;
    // (decoded chunk, first frame, total frames of the clip) -> accepted
    using FramesCallback = std::function<bool(const HostTensor &, int64_t, int64_t)>;

    virtual ~IStagedAutoencoder() = default;

    virtual bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error);
    // With decode_only set, the encoder half need not be built; "avae_encode" refuses a stage that
    // was loaded that way.
    virtual void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                       bool decode_only, ModelVersion version, const SharedWeights & weights) = 0;
    virtual void set_flash_attention_enabled(bool on) = 0;
    virtual void set_conv2d_direct_enabled(bool on)   = 0;
    virtual bool set_conv3d_direct_enabled(bool on);
    virtual void get_param_tensors(ParamMap & params) = 0;
    virtual int32_t   scale_factor() const = 0;
    virtual PrefixSet unheld_prefixes(const std::string & prefix) const = 0;
    virtual bool      read_request(const std::string & json, std::string & error);
    virtual HostTensor encode(int threads, const HostTensor & pixels, const dv_tiling_params_t & tiling) = 0;
    // Also the call behind "avae_decode", which treats a result without elements as failure and
    // trims only a result of two extents, { samples, channels }.
    virtual HostTensor decode(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling) = 0;
    virtual bool decode_rows(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling,
                             const RowsCallback & rows);
    virtual bool streams_rows() const;
    virtual bool streams_frames() const;
    virtual bool decode_frames(int threads, const HostTensor & latents, const dv_tiling_params_t & tiling,
                               const FramesCallback & frames);
    virtual HostTensor  upscale(int threads, const HostTensor & latents);
    // Judges the declared extents alone, before the payload is read, so it must not depend on the
    // values.
    virtual std::string sound_latent_refusal(const std::vector<int64_t> & extents) const;  // empty: accept
    // Sent to the host beside the decoded waveform, so it is the rate of what decode() returns.
    virtual int32_t     sample_rate() const;
    virtual bool        encodes_video() const;
    virtual std::vector<NamedOutput> take_extra_outputs();
    virtual bool       read_file_metadata(const std::string & path, std::string & error);
    // "avae_encode" passes extents { samples, 1, 2, 1 } and expects the first extent of the answer
    // to equal samples / hop_samples().
    virtual HostTensor encode_waveform(int threads, const HostTensor & waveform);
    virtual int32_t    input_sample_rate() const;
    // Waveform samples per latent; a value below 1 means that no sound can be encoded.
    virtual int32_t    hop_samples() const;
};

}  // namespace zedudud
