// The LTX-2.5 text path's pieces: the tokenised prompt, its attention mask,
// the host normalisation of Gemma states, the projection slice a Gemma stage
// multiplies them by and the connector stage that turns the text context
// into the transformer's contexts.
//
// The one idea: the projection's inputs are feature-major (input index
// feature × S + state), so each Gemma stage holds the columns of its own S
// states and adds its product to the running sum ("contextHead") that the
// previous stage answered; only the last stage adds the biases. A chain of
// stages therefore answers the whole projection, one matrix product per
// stage.
//
// Widths settle from the stored shapes: LTX-2.5's files hold a Gemma of
// 3840, a projection of 4096 + 2048 and connectors of 4096 and 2048 with 32
// heads; the 1024-token layout and the register tiles of 128 are fixed.
#pragma once

#include "core/runner.h"
#include "model/diffusion/ltxv/ltxv_model.h"
#include "tokenizers/tokenizer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class GemmaTokenizer;

namespace Ltx25 {

inline constexpr int64_t kTextTokens = 1024;

struct TextPrompt {
    std::vector<int32_t> ids;
    std::vector<float>   weights;
    std::vector<float>   attention_mask;
    int64_t              valid_tokens = 0;
    bool                 weighted     = false;
};

struct ConnectorSpec {
    int64_t dim              = 4096;
    int64_t heads            = 32;
    int64_t num_registers    = 128;
    int32_t num_layers       = 8;
    int32_t block_begin      = 0;
    int32_t block_end        = 8;
    bool    rope_interleaved = false;
    bool    gated_attention  = true;
};

// True when the prompt became exactly 1024 ids with a valid token; out holds
// what the steps got. A false answer gives its reason (too long, nothing
// valid, a piece that cannot be encoded) in *why, or logs it at the error
// level without one.
bool tokenize_prompt(Tokenizer & tokenizer, const std::string & prompt, TextPrompt * out,
                     std::string * why = nullptr);
// [n, n], key innermost: -FLT_MAX/4 for a padded key plus -FLT_MAX/4 for a
// later key, never -infinity.
dv::Tensor<float> text_attention_mask(const std::vector<float> & mask);
// hidden [S · width, n] -> [S · width, valid_tokens], feature-major, each
// state of each valid token RMS-normalised (the sum in double), written
// over hidden's storage (move the states in where they are not kept).
dv::Tensor<float> normalize_states(dv::Tensor<float> hidden, int states, const TextPrompt & prompt);
// The connector's host rotary table of n tokens: heads · n rows of
// (dim / heads) / 2 quadruples.
std::vector<float> connector_rope(const ConnectorSpec & spec, int64_t n);
// The frequency ladder of the connector's table, in double.
std::vector<double> connector_frequencies(int64_t dim);

// The process-wide Gemma tokenizer, shared while some stage holds it.
std::shared_ptr<GemmaTokenizer> host_gemma_tokenizer();

class ProjectionSlice : public DADEBlock {
  public:
    ProjectionSlice(int64_t states, int64_t width, int64_t video, int64_t audio, bool with_bias);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [S · width, V], context head [video + audio, V] or null.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context_head);

    int64_t states, width, video, audio;
    bool    with_bias;
};

class ProjectionSliceRunner : public DADERunner {
  public:
    ProjectionSliceRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                          std::shared_ptr<DeviceResidencyManager> residency, int64_t states, int64_t width,
                          int64_t video, int64_t audio, bool with_bias);
    std::string get_desc() override { return "ltx25_text_projection"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) {
        slice.get_param_tensors(tensors, prefix);
    }
    // Empty when the graph fails.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & states, const dv::Tensor<float> & context_head);

    ProjectionSlice slice;
};

class ConnectorBlock : public LTXV::Embeddings1DConnector {
  public:
    explicit ConnectorBlock(const ConnectorSpec & spec);
    dade_tensor * forward_range(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);

    ConnectorSpec spec;
};

class ConnectorStageRunner : public DADERunner {
  public:
    ConnectorStageRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                         std::shared_ptr<DeviceResidencyManager> residency, const ConnectorSpec & spec);
    std::string get_desc() override { return "ltx25_connector"; }
    // hidden [dim, T] -> [dim, N]; empty when the graph fails.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & hidden);
    // N for T input tokens: T for a later stage, else whole register tiles
    // of at least 1024.
    int64_t output_tokens(int64_t tokens) const;

    ConnectorSpec      spec;
    ConnectorBlock     block;
    std::vector<float> rope;
    const char *       attention_path = nullptr;
};

} // namespace Ltx25
