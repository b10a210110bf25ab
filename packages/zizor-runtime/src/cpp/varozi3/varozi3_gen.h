// Varozi3-Nano's generation stage: the diffusion transformer that predicts
// the velocity of a video latent clip and of its sound track in one joint
// token sequence. Layer i attends to the keys and values that text layer i
// produced (the K/V constants, placed in front of its own), so the stage
// never sees text tokens. A stage runs one contiguous range of the 36
// layers; the first owns the embedders (patch, time and sound projections)
// and takes the latents, later ones take the residual stream ("hop") of
// the one before, and the last owns the final layer and returns
// velocities.
//
// Generation tokens sit at temporal coordinates from text tokens + 15000 on,
// so that their rotation never meets the text's (i, i, i) positions.
#pragma once

#include "varozi3/varozi3_text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Varozi3 {

constexpr int64_t kLatentChannels = 48;
constexpr int64_t kPatchFeatures  = 192;  // 2 x 2 x 48
constexpr int64_t kSoundDim       = 64;
constexpr int64_t kTimeDim        = 256;

struct GenStageSpec {
    int64_t first       = 0;
    int64_t end         = kLayers;
    uint8_t embedders   = 1;
    uint8_t final_layer = 1;
    Dims    dims;
};

// One call's geometry in latent units.
struct GenGeometry {
    int64_t w = 0, h = 0, t = 1, clean = 0, sound = 0, text = 0;
    float   fps = 24.0f;

    // Tokens per frame, video tokens, clean tokens and the sequence; false
    // when one of them leaves 64 bits.
    bool counts(int64_t & per_frame, int64_t & video, int64_t & clean_tokens, int64_t & sequence) const;
};

// N x 256 rotary floats, video tokens first, then sound tokens.
std::vector<float> gen_rope(const GenGeometry & g);
// [W, H, T, 48] -> [192, V], odd edges padded with zeros.
std::vector<float> patchify(const dv::Tensor<float> & latents, const GenGeometry & g);
// (T - C) · P tokens of 192 -> [W, H, T, 48], clean frames zero.
dv::Tensor<float> unpatchify(const float * tokens, const GenGeometry & g);
// rows of row_length floats -> row_length rows of row_count floats.
std::vector<float> transpose_2d(const float * values, int64_t row_length, int64_t row_count);

class GenLayer : public DADEBlock {
  public:
    explicit GenLayer(const Dims & dims);
    // x [hidden, N], text keys [128, n_t, kv] and values [128, kv, n_t].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * text_k,
                          dade_tensor * text_v, const AttentionBudget & budget);

    Dims dims;
};

class GenModel : public DADEBlock {
  public:
    explicit GenModel(const GenStageSpec & spec);
    void init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    std::shared_ptr<GenLayer> layer(int64_t i);

    GenStageSpec spec;
};

class GenRunner : public DADERunner {
  public:
    struct Result {
        dv::Tensor<float> main;   // velocity [W, H, T, 48] or hop [hidden, N]
        dv::Tensor<float> sound;  // [S, 64], empty without sound or the final layer
    };

    GenRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
              std::shared_ptr<DeviceResidencyManager> weights, const GenStageSpec & spec);

    std::string get_desc() override { return "varozi3_gen"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix);
    // "104x60x21/c1/s0": what the kept compute buffers were sized for.
    static std::string geometry_key(const GenGeometry & g);
    // False, with the reason logged, when the inputs, the budget or the
    // graph refuse the call.
    bool compute(int n_threads, const GenGeometry & g, const dv::Tensor<float> & latents,
                 const dv::Tensor<float> & sound, const dv::Tensor<float> & hop,
                 const std::vector<dv::Tensor<float>> & keys, const std::vector<dv::Tensor<float>> & values,
                 float timestep, Result * result);

    GenModel           model;
    std::string        prefix;
    std::vector<float> rope_table;
    std::vector<float> patches;
    std::vector<float> sound_in;
    float              time_in = 0.0f;
    std::string        key;
    AttentionBudget    budget;
    const char *       attention_path = nullptr;
};

} // namespace Varozi3
