// Ming-Image's text encoder: one graph over two language models and four
// small heads.
//
// A mixture-of-experts backbone ("bailing_moe", 20 layers of 2048) reads
// the templated prompt, a start marker, the learned queries in place of
// their placeholders and an end marker, under a causal mask and rotary
// tables of its own (the queries' positions offset on some channels), and
// gives three stacked states per position: after 5 and 12 layers and the
// final normalised output. The direct head normalises and projects the
// stacked states of every prompt token to the diffusion width; the final
// states at the query positions go through an input projection, a dense
// connector model ("qwen2", 28 layers of 1536, no token table) and an
// output projection to the caption width. The output is the caption
// features padded with zeros to the diffusion width, followed by the
// direct features: [diffusion_dim, queries + n].
//
// The host builds the sequence, the masks, the rotary tables and the
// connector's positions; they are runner members, bound to the graph until
// it has run.
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model/te/llm.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace MingImageTE {

inline constexpr int32_t kQueryStartId       = 157158;
inline constexpr int32_t kQueryPlaceholderId = 157157;
inline constexpr int32_t kQueryEndId         = 157159;
inline constexpr int32_t kPadId              = 156895;
// The largest prompt: with the 258 query positions the sequence holds at
// most 32768 positions.
inline constexpr int64_t kMaxPromptTokens = 32510;
inline constexpr float   kRopeBase        = 600000.0f;
inline constexpr int64_t kRopeFrequencies = 32;
inline constexpr int64_t kQueryOffset     = 127;
inline constexpr int64_t kOffsetChannels  = 24;

struct MingImageTEConfig {
    LLM::LLMConfig backbone;
    LLM::LLMConfig connector;
    int64_t        queries       = 256;
    int64_t        caption_dim   = 2560;
    int64_t        diffusion_dim = 3840;

    // The configuration of the encoder under prefix. Throws
    // std::runtime_error for i8 backbone experts, missing heads and any size
    // but the family's; LLM::LLMConfigError for weights no model fits.
    static MingImageTEConfig detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix);
};

// The host side of one call, n prompt ids and q queries (m = n + q + 2
// positions): the sequence, the causal mask [m, m] (key fastest), the
// image mask [m] (1 at the placeholders), and the rotary position of
// position p on channel c.
std::vector<int32_t> ming_sequence(const std::vector<int32_t> & ids, int64_t queries);
std::vector<float>   ming_attention_mask(int64_t m);
std::vector<float>   ming_image_mask(int64_t n, int64_t queries);
int64_t              ming_rope_position(int64_t n, int64_t queries, int64_t p, int64_t c);
// The cosine and sine tables [32, 1, m] (channel fastest).
void ming_rope_tables(int64_t n, int64_t queries, std::vector<float> & cos_table, std::vector<float> & sin_table);

// The connector: a text model without its token table.
class ConnectorModel : public LLM::TextModel {
  public:
    explicit ConnectorModel(const LLM::LLMConfig & config);
};

class MingImageTextModel : public DADEBlock {
  public:
    explicit MingImageTextModel(const MingImageTEConfig & config);

    // "query_tokens_dict.16x16" [Hb, queries], float.
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * ids, int64_t n, dade_tensor * attention_mask,
                          dade_tensor * image_mask, dade_tensor * rope_cos, dade_tensor * rope_sin,
                          dade_tensor * connector_positions);

    LLM::LLMConfig backbone;
    LLM::LLMConfig connector;
    int64_t        queries;
    int64_t        caption_dim;
    int64_t        diffusion_dim;
};

class MingImageTextRunner : public DADERunner {
  public:
    // Detects the configuration (what detection throws leaves the
    // constructor).
    MingImageTextRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                        std::shared_ptr<DeviceResidencyManager> residency);
    // The same over a given configuration, detection and its size checks
    // bypassed: for reduced test models.
    MingImageTextRunner(const MingImageTEConfig & config, dade_backend * backend, const TensorStorageMap & tensors,
                        const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override { return "ming_image_text"; }

    // [diffusion_dim, queries + n] for the n prompt ids; empty when the graph
    // fails or n is above kMaxPromptTokens (logged, nothing built).
    dv::Tensor<float> compute(int n_threads, const std::vector<int32_t> & ids);
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    MingImageTEConfig  config;
    MingImageTextModel model;
    std::string        prefix;

  private:
    std::vector<int32_t> sequence_vec;
    std::vector<float>   attention_mask_vec;
    std::vector<float>   image_mask_vec;
    std::vector<float>   rope_cos_vec;
    std::vector<float>   rope_sin_vec;
    std::vector<int32_t> connector_pos_vec;
};

} // namespace MingImageTE
