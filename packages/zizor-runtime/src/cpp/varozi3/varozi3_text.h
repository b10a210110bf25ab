// Varozi3-Nano's text stage: a decoder-only language model whose layers
// hand their rotated keys and their values to the generation stage, which
// attends to them in the same layer. A stage runs one contiguous range of
// the 36 layers; the first range owns the token embedding, later ranges
// continue from the residual stream of the one before. There is no final
// norm and no output head.
//
// The widths live in a `Dims` record whose defaults are the released
// model's; the adapters settle it from the weight file's shapes, tests
// build small models through it. The layer count and the head width are
// fixed by the rotary table and the K/V contract and never change.
//
// The budget type, the rotary table and the gated feed-forward defined here
// serve the generation stage too.
#pragma once

#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Varozi3 {

constexpr int64_t kLayers     = 36;
constexpr int64_t kHeadDim    = 128;
constexpr int64_t kVocab      = 151936;
constexpr float   kEps        = 1e-6f;
constexpr int64_t kFfnBlock   = 2048;  // tokens per feed-forward (and query) block
constexpr int64_t kRopeFloats = 256;   // per token: 64 slots of a 2 x 2 matrix

// The widths of one model (both stages share them).
struct Dims {
    int64_t hidden   = 4096;
    int64_t heads    = 32;
    int64_t kv_heads = 8;
    int64_t ffn      = 12288;

    int64_t kv_width() const { return kv_heads * kHeadDim; }
    // Bytes of the F32 residual stream per token.
    uint64_t stream_bytes() const { return uint64_t(hidden) * 4; }
};

// What one text stage runs: layers [first, end) of the 36.
struct TextStageSpec {
    int64_t first      = 0;
    int64_t end        = kLayers;
    uint8_t owns_embed = 1;
    Dims    dims;
};

// The widths that the weights under prefix give the layer `layer` of a text
// stage (`self_attn.q_proj`, `k_proj`, `mlp.gate_proj`), checked to form
// whole heads of 128 sharing key/value heads evenly. False with the reason.
bool settle_text_dims(const TensorStorageMap & stored, const std::string & prefix, int64_t layer, Dims & dims,
                      std::string & error);
// The same for a generation stage's `layers.<layer>.` weights.
bool settle_gen_dims(const TensorStorageMap & stored, const std::string & prefix, int64_t layer, Dims & dims,
                     std::string & error);

// The attention memory budget of one runner.
struct AttentionBudget {
    uint64_t chunk_bytes   = 536870912;  // one block of non-flash scores
    uint64_t binding_limit = 0;          // largest tensor the device binds; 0: none
};

// 5,000,000^(-f/64), f = 0 .. 63, in single precision.
extern const std::array<float, 64> kInvFreqBits;

// Appends one token's 256 rotary floats: slot f turns by the coordinate its
// axis gives (t for f >= 60 and f mod 3 = 0, h for f mod 3 = 1, w for
// f mod 3 = 2) times kInvFreqBits[f].
void append_rope(std::vector<float> & table, float t, float h, float w);

// down(silu(gate(x)) * up(x)) over x [C, N], in blocks of 2048 tokens when
// N is larger, so that no more than 2048 tokens of the wide intermediate
// exist at once.
dade_tensor * swiglu_mlp(DADERunnerContext * ctx, Linear & gate, Linear & up, Linear & down, dade_tensor * x);

// Attention over head-major q [128, Lq, heads], k [128, Lk, kv] and
// v [128, kv, Lk] with the budget's chunk bytes; [heads * 128, Lq].
dade_tensor * attend(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v, int64_t heads,
                     dade_tensor * mask, const AttentionBudget & budget);

// "flash" when the graph holds a flash-attention node, else "chunked".
const char * attention_path_of(dade_cgraph * gf);

class TextLayer : public DADEBlock {
  public:
    explicit TextLayer(const Dims & dims);
    // x [hidden, L] -> x; the rotated key [128, L, kv] and the value
    // [128, kv, L] through the out-parameters.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask,
                          dade_tensor ** key_out, dade_tensor ** value_out, const AttentionBudget & budget);

    Dims dims;
};

class TextModel : public DADEBlock {
  public:
    explicit TextModel(const TextStageSpec & spec);
    std::shared_ptr<TextLayer> layer(int64_t i);

    TextStageSpec spec;
};

class TextRunner : public DADERunner {
  public:
    struct Result {
        dv::Tensor<float>              hidden;  // [hidden, L]
        std::vector<dv::Tensor<float>> keys;    // per run layer [128, L, kv]
        std::vector<dv::Tensor<float>> values;  // per run layer [128, kv, L]
    };

    // Prompts longer than this are refused before the [L, L] mask exists.
    static constexpr int64_t kMaxTokens = 16384;  // a 1 GiB mask

    TextRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               std::shared_ptr<DeviceResidencyManager> weights, const TextStageSpec & spec);

    std::string get_desc() override { return "varozi3_und"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix);
    // False, with the reason logged, when the inputs, the budget or the
    // graph refuse the call.
    bool compute(int n_threads, const std::vector<int32_t> & token_ids, const dv::Tensor<float> & hidden_in,
                 Result * result);

    TextModel          model;
    std::string        prefix;
    std::vector<float> rope_table;
    dv::Tensor<float>  mask;
    AttentionBudget    budget;
    const char *       attention_path = nullptr;
};

} // namespace Varozi3
