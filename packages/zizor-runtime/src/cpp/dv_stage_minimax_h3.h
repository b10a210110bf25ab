// H3Denoiser, the "minimax-h3" family's transformer-stage adapter. One
// stage holds a contiguous range of the 50 blocks, with the embedders on
// the first stage of a chain and the final layer on the last; it hands its
// hop on the device to the next stage of a chain.
//
// The declaration names the blocks range and the time-embedding width 8
// (the curve-table variant); any other width it declares must be the
// published model's, and one it leaves out is read off the stage's first
// block, so that a small model of the same shape runs through the same
// road. Every step's request carries the schedule's two flow shifts and
// the condition layout (condition videos and audios, keyframes or
// reference blocks, token tags), kept only when the whole request reads.
//
// plan, owns, unheld_prefixes, planned_bytes, hop_bytes and shape_json work
// from the declared stage alone (the registry asks them before the runner
// exists).
#pragma once

#include "dv_stage_adapters.h"

#include "minimax_h3/dit_stage.h"

#include <memory>
#include <string>
#include <vector>

namespace zedudud {

// Every stored tensor under prefix, by full name, with its extents (a
// tensor stored in numbered parts with those of all its parts joined).
MiniMaxH3Stage::ShapeMap h3_shapes_under(const TensorStorageMap & stored, const std::string & prefix);
// read_dit_tensors at the published widths.
bool h3_read_dit_tensors(const MiniMaxH3Stage::ShapeMap & shapes, const std::string & prefix, int64_t first,
                         int64_t end, bool owns_embedders, bool owns_final_layer, std::string & error);

class H3Denoiser : public IStagedDenoiser {
  public:
    H3Denoiser();

    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         set_conv2d_direct_enabled(bool on) override;
    void         get_param_tensors(ParamMap & params, const std::string & prefix) override;
    const char * attention_path() const override;
    int32_t      patch_size() const override { return 2; }
    int64_t      hidden_size() const override { return config.hidden_size; }
    int32_t      hop_extra_rows() const override { return 0; }
    bool         owns(const std::string & group) const override;
    bool         reads_condition_layout() const override { return true; }
    bool         denoises_clips() const override { return true; }
    bool         embedders_read_context() const override { return true; }
    std::vector<NamedOutput> take_extra_outputs() override;
    bool         reads_flow_shifts() const override { return true; }
    bool         reads_guidance() const override { return true; }
    bool         epilogue_reads_sound() const override { return true; }
    bool         read_request(const std::string & json, std::string & error) override;
    PrefixSet    unheld_prefixes(const std::string & prefix) const override;
    uint64_t     planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    // UINT64_MAX when the geometry passes a cap or the bytes leave 64 bits.
    uint64_t     hop_bytes(const StagedGeometry & geometry) const override;
    std::string  shape_json() const override;
    HostTensor   compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;
    bool         hands_hop_on_device() const override { return true; }
    bool         compute_into(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in,
                              dade_tensor * out) override;

    MiniMaxH3Stage::DitGeometry layout_geometry(const StagedGeometry & g) const;

    MiniMaxH3Stage::DitStageSpec                 spec;
    MiniMaxH3::Config                            config;
    MiniMaxH3Stage::DeclaredDims                 declared;  // 0: read off the file
    std::shared_ptr<MiniMaxH3Stage::DitStageRunner> runner;
    float                                        video_shift = 0.0f;
    float                                        audio_shift = 0.0f;
    dv::Tensor<int>                              token_tags;
    std::vector<MiniMaxH3::ConditionVideoShape>   condition_videos;
    std::vector<int64_t>                         condition_audios;
    dv::Tensor<int>                              keyframes;
    std::vector<MiniMaxH3ReferenceBlock>         reference_blocks;
    std::vector<NamedOutput>                     extras;

  private:
    bool run(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in, dade_tensor * device,
             MiniMaxH3Stage::DitStageRunner::Result & result);
};

std::unique_ptr<IStagedDenoiser> make_h3_denoiser(ModelVersion version);

}  // namespace zedudud
