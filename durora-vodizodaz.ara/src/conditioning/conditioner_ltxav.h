// The LTX audio-video text embedder: a Gemma language model's hidden states
// of every layer, normalised on the host and projected to the context the
// LTX audio-video transformer attends to.
//
// The one idea a reader needs: the prompt is padded in front to 1024
// tokens, so its valid tokens are the last columns of the Gemma's output.
// Only those are kept; their 49 states of 3840 features are normalised
// (per token and state by RMS when the checkpoint carries separate video
// and audio projections, else per state by min-max) and interleaved
// state-innermost into one 188,160-wide row per token, which one linear
// projection (two, video then audio) maps to the context width. A Gemma
// whose width or layer count does not give the rows the projection reads
// is refused at load, naming both.
#pragma once

#include "conditioning/conditioner.h"
#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model/te/llm.h"
#include "model/te/llm_embedder.h"
#include "model_io/tensor_storage.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The widths the embedder is built for: 49 Gemma states of 3840 features,
// projected to 4096 video and 2048 audio features, or to 3840. Reduced
// sizes serve small test models.
struct LTXAVSizes {
    int64_t states = 49;
    int64_t width  = 3840;
    int64_t video  = 4096;
    int64_t audio  = 2048;
    int64_t single = 3840;

    int64_t features() const { return states * width; }
};

// hidden [states · width, n], state k in rows k · width to k · width +
// width − 1: the last `valid` columns (each first multiplied by its entry
// of *weights when given, weights aligned with all n columns), every state
// of every token RMS-normalised (sum of squares in double, epsilon 1e-6),
// as [states · width, valid] with row h · states + k for feature h of
// state k. Broken shapes end the process (the callers check them). The
// answer is written over hidden's storage: move the states in where they
// are not needed after.
dv::Tensor<float> ltxav_rms_rows(dv::Tensor<float> hidden, int64_t states, int64_t valid,
                                 const std::vector<float> * weights = nullptr);
// The same rows with each state min-max normalised over all its valid
// values: (x − mean) · 8 / (max − min + 1e-6), the sum in double.
dv::Tensor<float> ltxav_minmax_rows(const dv::Tensor<float> & hidden, int64_t states, int64_t valid);

// From the Gemma's states [states · width, n] to the projection's rows
// [states · width, valid]: the prompt weights applied (apply_token_weights,
// over all n columns), the last `valid` columns kept (padding stands in
// front) and normalised, by RMS (rms true) or min-max, and interleaved.
dv::Tensor<float> ltxav_feature_rows(dv::Tensor<float> all, const std::vector<float> & weights, int64_t states,
                                     int64_t valid, bool rms);

// The context projection: "video_aggregate_embed" and
// "audio_aggregate_embed" (with biases) side by side, video first, or one
// "projection" without bias.
class LTXAVTextProjection : public DADEBlock {
  public:
    explicit LTXAVTextProjection(bool dual_aggregate, const LTXAVSizes & sizes = {});
    // x [states · width, tokens] -> [video + audio, tokens] or [single, tokens]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    bool dual_aggregate;

    static constexpr float kVideoScale = 1.0327955f;  // sqrt(16/15)
    static constexpr float kAudioScale = 0.7302968f;  // one unit above the float nearest sqrt(8/15)
};

class LTXAVTextProjectionRunner : public DADERunner {
  public:
    LTXAVTextProjectionRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                              std::shared_ptr<DeviceResidencyManager> residency, const LTXAVSizes & sizes = {});

    std::string       get_desc() override { return "ltxav_text_projection"; }
    dade_cgraph *     build_graph(const dv::Tensor<float> & features);
    // Empty when the graph fails.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & features, bool release_after_run);

    LTXAVTextProjection projection;
};

class LTXAVEmbedder : public RunnerForwardingConditioner {
  public:
    static constexpr size_t kPadLength = 1024;
    static constexpr size_t kMaxLength = 100000000;  // no truncation, no chunks

    // Throws std::runtime_error when the Gemma's width or layer count does
    // not give the projection's input rows, and what the language model's
    // detection and the tokenizer configuration throw.
    LTXAVEmbedder(dade_backend * backend, const TensorStorageMap & tensors, const std::string & llm_prefix,
                  const std::string & projection_prefix, std::shared_ptr<DeviceResidencyManager> residency,
                  const TokenizerConfig & tokenizer_config, const LTXAVSizes & sizes = {});

    // Gemma 4 when layer 0 carries a layer scalar or layer 5's query
    // projection is twice as wide as layer 0's, else Gemma 3.
    static LLM::LLMArch detect_gemma_arch(const TensorStorageMap & tensors, const std::string & prefix);

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    // The language model only: the projection is one small graph.
    void set_runtime_backends(const std::vector<dade_backend *> & backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> & limits) override;

    // Emphasis honoured in the byte range [first, second); padded in front
    // to 1024 entries, never cut. All empty when an encoding failed.
    LLMTokens         tokenize(const std::string & text, std::pair<int, int> emphasis_range);
    // [video + audio, valid tokens] or [single, valid tokens]; empty when
    // there is nothing to encode, the prompt makes more than
    // kLLMMaxPromptTokens tokens or a run failed (each logged). Hidden
    // states of another shape than the sizes throw std::invalid_argument.
    dv::Tensor<float> encode_prompt(int n_threads, const std::string & text, std::pair<int, int> emphasis_range);

    std::shared_ptr<Tokenizer>                 tokenizer;
    std::shared_ptr<LLM::LLMRunner>            llm;
    std::shared_ptr<LTXAVTextProjectionRunner> projection_runner;
    std::string                                projection_prefix;
    bool                                       dual_aggregate = false;
    LTXAVSizes                                 sizes;

  protected:
    std::vector<DADERunner *> runners() override { return { llm.get(), projection_runner.get() }; }
};
