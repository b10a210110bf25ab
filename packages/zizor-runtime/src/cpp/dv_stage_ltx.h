// LtxAvDenoiser, the "ltx-2.5" family's transformer-stage adapter: one block
// list, "blocks", of the transformer's 48 blocks, with the embedders and the
// final layer as optional groups. Each step goes to the LTX-2.5 stage
// runner; a stage without the final layer answers the hop, the last one the
// video velocity with the sound velocity as the extra output
// "velocitySound".
//
// The widths and heads come from the stage's first held block (its attention
// projections and gate biases) and the declared dims must agree with them;
// LTX-2.5's files hold 4096 (32 heads of 128) for video, 2048 (32 of 64)
// for audio and text contexts of the same widths.
#pragma once

#include "dv_stage_adapters.h"

#include "ltx25/ltx25_dit.h"
#include "ltx25/ltx25_text.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zedudud {

struct LtxBlockLayout {
    bool video_ff_bias         = false;
    bool audio_ff_bias         = false;
    bool gated_attention       = false;
    bool cross_attention_adaln = false;
};

struct LtxDeclaredWidths {
    int64_t hidden_size       = 0;
    int64_t audio_hidden_size = 0;
    int64_t heads             = 0;
    int64_t audio_heads       = 0;
    int64_t cross_dim         = 0;
    int64_t audio_cross_dim   = 0;
};

// Checks blocks [begin, end) of the name -> extents map (tensors under P +
// ".transformer_blocks.") against the widths and reads their common layout;
// false with the reason.
bool ltx_read_block_layout(const std::map<std::string, std::vector<int64_t>> & map, const std::string & prefix,
                           int32_t begin, int32_t end, const LtxDeclaredWidths & widths, LtxBlockLayout & layout,
                           std::string & error);

class LtxAvDenoiser : public IStagedDenoiser {
  public:
    static constexpr int32_t kBlocks = 48;

    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         set_conv2d_direct_enabled(bool on) override;
    void         get_param_tensors(ParamMap & params, const std::string & prefix) override;
    const char * attention_path() const override;
    int32_t      patch_size() const override { return 1; }
    int64_t      hidden_size() const override { return config.hidden_size; }
    int32_t      hop_extra_rows() const override { return 0; }
    bool         owns(const std::string & group) const override;
    bool         reads_context_constants() const override { return true; }
    bool         denoises_clips() const override { return true; }
    bool         serves_keyframes() const override { return true; }
    std::string  refuse_geometry(const StagedGeometry & geometry) const override;
    bool         embedders_read_context() const override { return false; }
    std::vector<NamedOutput> take_extra_outputs() override;
    // Refuses a step without "timestep": its sigma would be taken as 0.
    bool         read_request(const std::string & json, std::string & error) override;
    PrefixSet    unheld_prefixes(const std::string & prefix) const override;
    // Saturates at UINT64_MAX rather than wrap.
    uint64_t     planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    // UINT64_MAX for a geometry the runner refuses.
    uint64_t     hop_bytes(const StagedGeometry & geometry) const override;
    std::string  shape_json() const override;
    HostTensor   compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;

    static Ltx25::DitGeometry dit_geometry(const StagedGeometry & geometry);

    int32_t                                block_begin      = 0;
    int32_t                                block_end        = 0;
    bool                                   owns_embedders   = false;
    bool                                   owns_final_layer = false;
    LtxBlockLayout                         layout;
    LTXV::LTXAVConfig                      config;
    std::shared_ptr<Ltx25::DitStageRunner> runner;
    std::vector<NamedOutput>               extras;
    StageShape                             declared;  // the dims check_weights compares
};

std::unique_ptr<IStagedDenoiser> make_ltx_denoiser(ModelVersion version);

}  // namespace zedudud

namespace LLM {
class LLMRunner;
}
class GemmaTokenizer;

namespace zedudud {

// LtxConditioner, the "ltx-2.5" family's text-stage adapter: a range of the
// 48 Gemma layers with its slice of the text projection ("gemma_layers"),
// or a range of the 8 blocks of the video or audio connector
// ("video_connector", "audio_connector"). A Gemma stage that is not the last
// answers its residual stream and the projection's running sum as the extra
// output "contextHead"; the last answers the context.
class LtxConditioner : public IStagedConditioner {
  public:
    ~LtxConditioner() override;

    bool plan(const StageShape & shape, std::string & error) override;
    // Settles the widths (Gemma, projection, connector and its heads) from
    // the stored shapes.
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         get_param_tensors(ParamMap & params) override;
    const char * attention_path() const override;
    bool         owns(const std::string & group) const override;
    bool         emits_context() const override;
    bool         output_is_context_slice() const override { return false; }
    PrefixSet    unheld_prefixes(const std::string &) const override { return unheld; }
    uint64_t     planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    bool         accepts(const StagedConditionerInputs & in, std::string & error) const override;
    std::vector<NamedOutput> take_extra_outputs() override;
    std::string        shape_json() const override;
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    bool        held(const std::string & name) const;
    std::string connector_prefix() const;
    int         states() const { return block_end - block_begin + (owns_embed ? 1 : 0); }

    std::string                                   kind = "gemma_layers";
    int32_t                                       block_begin    = 0;
    int32_t                                       block_end      = 0;
    int32_t                                       total          = 0;
    bool                                          owns_embed     = false;
    bool                                          owns_norm      = false;
    bool                                          owns_proj_bias = false;
    bool                                          owns_registers = false;
    Ltx25::ConnectorSpec                          spec;
    // settled by check_weights: 3840, 4096 and 2048 in LTX-2.5's files
    int64_t                                       gemma_width = 3840;
    int64_t                                       video_dim   = 4096;
    int64_t                                       audio_dim   = 2048;
    PrefixSet                                     unheld;
    std::shared_ptr<Ltx25::ConnectorStageRunner>  connector;
    std::shared_ptr<LLM::LLMRunner>               text_model;
    std::shared_ptr<Ltx25::ProjectionSliceRunner> projection;
    std::shared_ptr<GemmaTokenizer>               tokenizer;
    std::vector<NamedOutput>                      extra_outputs;
};

std::unique_ptr<IStagedConditioner> make_ltx_conditioner(ModelVersion version, const std::string & role);

}  // namespace zedudud
