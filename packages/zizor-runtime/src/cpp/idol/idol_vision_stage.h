// The adapter of IDOL's vision ("vis") stages: a contiguous range of the
// DINOv3 tower's layers, with the front (the patch embedding) exactly when
// it holds layer 0 and the head (the final norm) exactly when it holds the
// last layer. The first stage takes the picture by name; every later one
// takes the hop of the stage before it and the picture's patch grid.
//
// The tower's dimensions are settled at load from three sources: the
// file's "idol.dinov3." metadata, the shapes and presence of the tensors
// under the stage's prefix, and the frame's layer total. Two that state a
// value must agree; a value only the model's config.json knows (the heads,
// the activation, the epsilons) must be in the metadata.
#pragma once

#include "idol/idol_dinov3.h"
#include "idol/idol_runner.h"

#include <memory>
#include <optional>
#include <string>

namespace zedudud::idol_stage {

struct VisionFacts {
    std::optional<int64_t>     hidden_size, intermediate_size, num_layers, num_heads, patch_size, num_register_tokens;
    std::optional<double>      layer_norm_eps, rope_theta;
    std::optional<std::string> hidden_act, layers_name;
    std::optional<bool>        use_gated_mlp, query_bias, key_bias, value_bias, proj_bias, mlp_bias;
};

// The file's "idol.dinov3." keys into facts; a file that is not GGUF states
// none (logged at the debug level).
bool read_vision_facts(const std::string & path, VisionFacts & facts, std::string & error);

// The tensors' value wins when the file agrees or is silent; neither
// stating it refuses with the reason when one is given, else keeps out.
bool settle(const std::string & name, const std::optional<int64_t> & tensors, const std::optional<int64_t> & file,
            const char * reason, int64_t & out, std::string & error);
bool settle(const std::string & name, const std::optional<bool> & tensors, const std::optional<bool> & file,
            const char * reason, bool & out, std::string & error);
bool settle(const std::string & name, const std::optional<std::string> & tensors,
            const std::optional<std::string> & file, const char * reason, std::string & out, std::string & error);
bool settle_from_file(const std::string & name, const std::optional<std::string> & file, std::string & out,
                      std::string & error);
bool settle_from_file(const std::string & name, const std::optional<double> & file, double & out,
                      std::string & error);

// A tower of more layers is refused before any per-layer list is made.
constexpr int64_t kMaxVisionLayers = 4096;
// The fewest tensors one DINOv3 layer holds.
constexpr int64_t kVisionLayerTensors = 12;

class IdolVisionConditioner : public NamedInputConditioner<Idol::Dinov3Runner> {
  public:
    IdolVisionConditioner() : NamedInputConditioner("model.dinov3") {}

    bool read_file_metadata(const std::string & path, std::string & error) override {
        return read_vision_facts(path, facts, error);
    }
    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    bool               owns(const std::string & group) const override;
    std::string        phase() const override { return "vision_encode"; }
    const char *       output_name() const override { return spec.holds_head ? "tokens" : "hidden"; }
    PrefixSet          unheld_prefixes(const std::string & prefix) const override;
    bool               accepts(const StagedConditionerInputs & in, std::string & error) const override;
    std::string        shape_json() const override;
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    // The grid "patchGrid" names, or 0 by 0 when it breaks the rule.
    static Idol::PatchGrid grid_of(const HostTensor & t);

    VisionFacts           facts;
    int64_t               first_layer = 0, end_layer = 0, total_layers = 0;
    Idol::Dinov3Params    settled;
    Idol::Dinov3StageSpec spec;
};

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedConditioner> make_idol_vis_conditioner(ModelVersion version);

} // namespace zedudud
