// The IDOL transformer's block tree: the front (timestep and input
// embedding, noise refiner, camera refiner), the joint blocks, the head and
// the condition refiner, each block built from its parameters and a stage
// description.
//
// Every attention layer rotates its queries and keys by angles that a small
// block (RePo) predicts from the tokens themselves, per layer and per head.
// A rotation prefers the fused angle operator, then the fused table
// operator (the table built once per layer), and falls back to plain
// operators when the backend takes neither; all three give the same values.
// The value bias is folded into a constant output bias, since attention
// weights of a query sum to one.
//
// attend, HeadRMSNorm, GeluMlp and sin_cos_reduced also serve the IDOL
// decoders.
#pragma once

#include "idol/idol_gguf_meta.h"
#include "varozi3/varozi3_text.h"

#include "model/common/dade_block.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Idol {

// (sine, cosine) of a after two reductions by 2 pi, split into a part exact
// in single precision and a remainder.
std::pair<dade_tensor *, dade_tensor *> sin_cos_reduced(DADERunnerContext * ctx, dade_tensor * a);

// q, k, v [Hd, L, H] -> [Hd * H, L]: flash attention (F16 keys and values,
// F32 accumulation) when asked and supported, else the standard attention
// in query chunks whose scores stay within the budget.
dade_tensor * attend(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v,
                     const Varozi3::AttentionBudget & budget);

// Linears "mlp.0", "mlp.2", ... over the widths, GELU between two.
class GeluMlp : public UnaryBlock {
  public:
    explicit GeluMlp(const std::vector<int64_t> & widths);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t linears = 0;
};

// x [Hd, H, L] over each head's root mean square, times "gamma" [Hd, H].
class HeadRMSNorm : public UnaryBlock {
  public:
    HeadRMSNorm(int64_t head_width, int64_t heads);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t head_width, heads;
};

// Rotary positions predicted from the content: x [W, L] -> angles
// [Hd / 2, H * L] (row h + H * t: head h of token t).
class RePo : public DADEBlock {
  public:
    explicit RePo(const Params & p);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
    // The three sections' angle counts: s, s and (Hd - 4s) / 2.
    static std::array<int64_t, 3> sections(int64_t head_width);

    Params p;
};

// One layer's rotation of its queries and keys; the table, when a fused
// angle node is not taken, is built once for both.
struct PairRotations {
    DADERunnerContext * ctx;
    dade_tensor *       angles;
    bool                prefer_angles;
    dade_tensor *       table = nullptr;

    // x [Hd, 1, H * L, 1] -> rotated [Hd, H * L].
    dade_tensor * rotate(dade_tensor * x, bool interleaved);
};

class RopeAttention : public DADEBlock {
  public:
    explicit RopeAttention(const Params & p);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, PairRotations & rotations,
                          const Varozi3::AttentionBudget & budget);

    Params p;
};

class Block : public DADEBlock {
  public:
    Block(const Params & p, bool modulation);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    // t_mod [6W] exactly when the block is modulated.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * t_mod, PairRotations & rotations,
                          const Varozi3::AttentionBudget & budget);

    Params p;
    bool   modulation_;
};

struct FrontOut {
    dade_tensor * tokens;  // [W, Lq + n + 1]
    dade_tensor * t_mod;   // [6W]
    dade_tensor * t_emb;   // [W]
};

class Model : public DADEBlock {
  public:
    Model(const Params & p, const StageSpec & spec);
    void init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    void add_layers(const std::string & repo_prefix, const std::string & block_prefix, int64_t begin, int64_t end,
                    bool modulated);
    std::pair<RePo *, Block *> layer(const std::string & repo_prefix, int64_t i, const std::string & block_prefix);

    // x [in_channels, Lq + 1], frequencies [256], positions [W, Lq],
    // condition tokens [W, n].
    FrontOut      front(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * frequencies, dade_tensor * positions,
                        dade_tensor * condition, const Varozi3::AttentionBudget & budget);
    dade_tensor * joint(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * t_mod,
                        const Varozi3::AttentionBudget & budget);
    // -> [in_channels, Lq + 1]
    dade_tensor * head(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * t_emb);
    // [cond_channels, n], [cond2_channels, n] -> [W, n]
    dade_tensor * condition(DADERunnerContext * ctx, dade_tensor * features, dade_tensor * features2,
                            const Varozi3::AttentionBudget & budget);

    Params    p;
    StageSpec spec;
    bool      prefer_angles = true;

  private:
    dade_tensor * run_layer(DADERunnerContext * ctx, const std::string & repo, int64_t i, const std::string & block,
                            dade_tensor * x, dade_tensor * t_mod, const Varozi3::AttentionBudget & budget);
};

} // namespace Idol
