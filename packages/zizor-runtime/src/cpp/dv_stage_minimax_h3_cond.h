// H3Conditioner, the "minimax-h3" family's conditioning stages. One adapter
// serves three stages and tells them apart by the block list the stage
// declares:
//   "layers"          a text stage: a range of the 50 Qwen3-VL-32B layers
//                     MiniMax-H3 reads, run by the language-model adapter;
//                     the stage that holds the token embedding splices the
//                     vision encodings in;
//   "vision_blocks"   the vision stage: the whole 27-block tower with its
//                     three DeepStack mergers, one picture or one video
//                     frame pair per call;
//   "refiner_blocks"  the refiner stage: the condition projection and both
//                     token-refiner blocks, hidden state in, context out.
// The host sends every vision block's four tensors ("embed." + N and
// "deepstack." + N + "." + K) to the text stage, and describes the prompt's
// references in the request's "visionItems".
#pragma once

#include "dv_stage_adapters.h"
#include "dv_stage_llm.h"

#include "minimax_h3/refiner_stage.h"

#include <memory>
#include <string>
#include <vector>

namespace zedudud {

// read_refiner_tensors at the published widths: text width 5120, hidden
// 5376 as 56 heads of 128, feed-forward 14336, two refiner blocks.
bool h3_read_refiner_tensors(const MiniMaxH3Stage::ShapeMap & shapes, const std::string & prefix,
                             std::string & error);
// The refiner widths of a stage that declares `declared` (0: undeclared):
// each undeclared one read off the file's condition projection and block 0
// (the text width with the hidden width), else the published one.
MiniMaxH3::Config h3_settle_refiner(const MiniMaxH3Stage::ShapeMap & shapes, const std::string & prefix,
                                    const MiniMaxH3Stage::DeclaredDims & declared);

class H3Conditioner : public IStagedConditioner {
  public:
    struct VisionItem {
        int32_t            kind   = 0;  // 0 picture, 1 video, 2 audio
        int32_t            grid_h = 0;  // in 16-pixel patches; 0 for audio
        int32_t            grid_w = 0;
        std::vector<float> timestamps;  // a video's start and end second of each frame pair
    };

    H3Conditioner() = default;
    ~H3Conditioner() override;

    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         get_param_tensors(ParamMap & params) override;
    void         set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) override;
    const char * attention_path() const override;
    bool         owns(const std::string & group) const override;
    bool         emits_context() const override;
    bool         reads_named_inputs() const override;
    const char * output_name() const override;
    bool         output_is_context_slice() const override;
    PrefixSet    unheld_prefixes(const std::string & prefix) const override;
    uint64_t     planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    bool         accepts(const StagedConditionerInputs & in, std::string & error) const override;
    bool         read_request(const std::string & json, std::string & error) override;
    std::vector<NamedOutput> take_extra_outputs() override;
    std::string  result_json() const override;
    std::string  shape_json() const override;
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    std::unique_ptr<IStagedConditioner>                 text;  // an LLMConditioner
    std::shared_ptr<MiniMaxH3Stage::RefinerStageRunner> refiner;
    bool                                                vision = false;
    std::shared_ptr<LLMEmbedder>                        vision_encoder;
    std::vector<NamedOutput>                            extras;
    std::vector<VisionItem>                             vision_items;
    std::vector<MiniMaxH3PresentationItem>              presentation_items;
    // The refiner stage's widths: the published ones, a width the stage
    // leaves undeclared read off the file by check_weights (so a small
    // refiner of the same shape runs through the same road).
    MiniMaxH3Stage::DeclaredDims                        refiner_declared;  // 0: read off the file
    MiniMaxH3::Config                                   refiner_config = MiniMaxH3Stage::refiner_config();

  private:
    DiffusionCondition encode_text(int threads, const ConditionerParams & params, StagedConditionerInputs & in);
    DiffusionCondition encode_vision(int threads, StagedConditionerInputs & in);
};

std::unique_ptr<IStagedConditioner> make_h3_conditioner(ModelVersion version, const std::string & role);

}  // namespace zedudud
