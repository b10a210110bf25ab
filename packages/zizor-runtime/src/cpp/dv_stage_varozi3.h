// The "varozi3-nano" family's two transformer adapters: Varozi3Conditioner
// for its text ("te") stages and Varozi3Denoiser for its generation ("dit")
// stages. Each runs one range of the 36 layers, declared as "und_layers" or
// "gen_layers"; the widths come from the weight file (check_weights), as
// nothing in a layer-range shard's declaration gives them.
//
// A text stage formats the prompt with the clip's duration and size,
// tokenizes it, runs its layers and hands each layer's key and value to
// the host as the extra outputs "kv.<layer>.k" and "kv.<layer>.v"; a
// generation stage takes the same layer's pair back under the same names
// and returns the hop, or the velocity with "velocitySound" as an extra.
//
// plan, owns, unheld_prefixes, planned_bytes, hop_bytes and shape_json work
// from the declared stage alone (the registry asks them before the runner
// exists).
#pragma once

#include "dv_stage_adapters.h"

#include "varozi3/varozi3_gen.h"
#include "varozi3/varozi3_text.h"

#include <memory>
#include <string>
#include <vector>

namespace zedudud {

// What a text stage's request says about the clip, with the defaults.
struct Varozi3PromptOptions {
    int32_t num_frames      = 0;
    double  fps             = 24.0;
    bool    uncond          = false;
    bool    system_prompt   = true;
    bool    add_resolution  = true;
    bool    add_duration    = true;
};

// The prompt with trailing dots dropped, then ". " and the sentence; the
// sentence alone when nothing is left.
std::string varozi3_append_sentence(std::string prompt, const std::string & sentence);
// The chat-formatted text a text stage tokenizes.
std::string varozi3_prompt_text(const std::string & prompt, int32_t width, int32_t height,
                                const Varozi3PromptOptions & options);
// The token ids of that text with 151645 and 151652 appended; false (the
// reason logged) when it does not tokenize.
bool varozi3_prompt_ids(const std::string & text, std::vector<int32_t> & ids);

class Varozi3Conditioner : public IStagedConditioner {
  public:
    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         get_param_tensors(ParamMap & params) override;
    void         set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) override;
    const char * attention_path() const override;
    bool         owns(const std::string & group) const override;
    bool         emits_context() const override { return false; }
    bool         output_is_context_slice() const override { return false; }
    PrefixSet    unheld_prefixes(const std::string & prefix) const override;
    uint64_t     planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    bool         accepts(const StagedConditionerInputs & in, std::string & error) const override;
    bool         read_request(const std::string & json, std::string & error) override;
    std::vector<NamedOutput> take_extra_outputs() override;
    std::string              result_json() const override;
    std::string              shape_json() const override;
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    Varozi3::TextStageSpec                spec;
    std::shared_ptr<Varozi3::TextRunner>  runner;
    Varozi3PromptOptions                  options;
    std::vector<int32_t>                  token_ids;
    int64_t                               text_tokens = 0;
    std::vector<NamedOutput>              extras;
};

class Varozi3Denoiser : public IStagedDenoiser {
  public:
    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         set_conv2d_direct_enabled(bool on) override;
    void         get_param_tensors(ParamMap & params, const std::string & prefix) override;
    void         set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) override;
    const char * attention_path() const override;
    int32_t      patch_size() const override { return 2; }
    int64_t      hidden_size() const override { return spec.dims.hidden; }
    int32_t      hop_extra_rows() const override { return 0; }
    bool         owns(const std::string & group) const override;
    bool         reads_layer_kv() const override { return true; }
    std::pair<int32_t, int32_t> kv_layers() const override { return { int32_t(spec.first), int32_t(spec.end) }; }
    bool         denoises_clips() const override { return true; }
    bool         embedders_read_context() const override { return false; }
    std::vector<NamedOutput> take_extra_outputs() override;
    PrefixSet    unheld_prefixes(const std::string & prefix) const override;
    uint64_t     planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    // UINT64_MAX when the tokens or bytes do not fit 64 bits.
    uint64_t     hop_bytes(const StagedGeometry & geometry) const override;
    std::string  shape_json() const override;
    HostTensor   compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;

    Varozi3::GenStageSpec               spec;
    std::shared_ptr<Varozi3::GenRunner> runner;
    std::vector<NamedOutput>            extras;
};

std::unique_ptr<IStagedDenoiser>    make_varozi3_denoiser(ModelVersion version);
std::unique_ptr<IStagedConditioner> make_varozi3_conditioner(ModelVersion version, const std::string & role);

}  // namespace zedudud
