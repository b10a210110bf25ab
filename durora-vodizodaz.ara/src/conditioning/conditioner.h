// The conditioner interface and the records of one conditioning call:
// `ConditionerParams`, what a prompt is encoded with, `DiffusionCondition`,
// what the encoders produced, and `Conditioner`, the object of a model
// family that turns the one into the other.
//
// The engine's conditioning cache keys on `ConditionerParams` equality: the
// prompt, the sizes, the switches and the reference data by value; the
// further inputs and the MiniMax-H3 reuse switch are left out. Float values
// compare equal only when ordered and equal, so a NaN anywhere makes two
// records unequal and a request with one is never answered from the cache.
// A `DiffusionCondition` with no member present (`empty`) means that the
// prompt could not be encoded.
#pragma once

#include "core/prompt_attention.h"
#include "core/tensor.h"
#include "model/common/rope.h"
#include "pipeline/ref_image_params.h"

#include "dade-backend.h"
#include "dade.h"

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class WeightAdapter;

// One reference item (image, video or audio) of a MiniMax-H3 request.
struct MiniMaxH3PresentationItem {
    int32_t                        kind = 0;
    std::vector<dv::Tensor<float>> tensors;
    std::vector<float>             values;
};

// One reference block of MiniMax-H3 conditioning: kind 0 image, 1 video,
// 2 audio, 3 video and audio; video and audio index the condition videos
// and audios, negative for none.
struct MiniMaxH3ReferenceBlock {
    int32_t kind  = 0;
    int32_t video = -1;
    int32_t audio = -1;
};

struct ConditionerParams {
    std::string                                    text;
    int32_t                                        clip_skip          = -1;
    int32_t                                        width              = -1;
    int32_t                                        height             = -1;
    bool                                           zero_masked        = false;
    const std::vector<dv::Tensor<float>> *         ref_images         = nullptr;  // may be null
    // (width, height) of each reference image, the form a staged encoder
    // stage receives in place of the pixels; may be null
    const std::vector<std::pair<int32_t, int32_t>> * ref_sizes        = nullptr;
    const void *                                   extra_inputs       = nullptr;  // not part of the key
    const std::vector<MiniMaxH3PresentationItem> * presentation_items = nullptr;  // may be null
    bool                                           reuse_condition    = false;    // not part of the key
    RefImageParams                                 ref_image_params;

    bool operator==(const ConditionerParams & other) const;
    bool operator!=(const ConditionerParams & other) const { return !(*this == other); }
};

// Every member empty by default; a member is present when it holds data.
// Copies are deep; a move leaves every member of the source empty (data and
// shape), its lists included.
struct DiffusionCondition {
    dv::Tensor<float>                                  c_crossattn;
    dv::Tensor<float>                                  c_vector;
    dv::Tensor<float>                                  c_concat;
    dv::Tensor<int>                                    c_aux_ids;
    dv::Tensor<float>                                  c_aux_weights;
    dv::Tensor<int>                                    c_input_ids;
    dv::Tensor<int>                                    c_ids_b;
    dv::Tensor<int>                                    c_ids_c;
    dv::Tensor<int>                                    c_ids_d;
    std::vector<std::pair<int32_t, dv::Tensor<float>>> c_placed_embeds;
    std::vector<dv::Tensor<float>>                     c_ref_latents;
    std::vector<dv::Tensor<float>>                     c_extra_tensors;
    std::vector<MiniMaxH3ReferenceBlock>               c_reference_blocks;
    std::vector<dv::Tensor<float>>                     c_contexts;

    DiffusionCondition() = default;
    DiffusionCondition(const DiffusionCondition &) = default;
    DiffusionCondition & operator=(const DiffusionCondition &) = default;
    DiffusionCondition(DiffusionCondition && other) noexcept { *this = std::move(other); }
    // Member by member in declaration order, each source member emptied.
    DiffusionCondition & operator=(DiffusionCondition && other) noexcept {
        if (this != &other) {
            take(c_crossattn, other.c_crossattn);
            take(c_vector, other.c_vector);
            take(c_concat, other.c_concat);
            take(c_aux_ids, other.c_aux_ids);
            take(c_aux_weights, other.c_aux_weights);
            take(c_input_ids, other.c_input_ids);
            take(c_ids_b, other.c_ids_b);
            take(c_ids_c, other.c_ids_c);
            take(c_ids_d, other.c_ids_d);
            take(c_placed_embeds, other.c_placed_embeds);
            take(c_ref_latents, other.c_ref_latents);
            take(c_extra_tensors, other.c_extra_tensors);
            take(c_reference_blocks, other.c_reference_blocks);
            take(c_contexts, other.c_contexts);
        }
        return *this;
    }
    ~DiffusionCondition() = default;

    // No tensor with data, the lists' tensors included; the reference
    // blocks are not consulted.
    bool empty() const;

  private:
    template <typename T> static void take(T & dst, T & src) {
        dst = std::move(src);
        src = T();
    }
};

class Conditioner {
  public:
    virtual ~Conditioner() = default;

    virtual DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) = 0;
    virtual void get_param_tensors(std::map<std::string, dade_tensor *> & tensors)                   = 0;
    virtual void get_param_tensor_ops(std::map<dade_tensor *, dade_op> &) {}
    virtual void set_max_graph_vram_bytes(size_t) {}
    virtual void set_runtime_backends(const std::vector<dade_backend *> &) {}
    virtual void set_graph_cut_layer_split_enabled(bool) {}
    virtual void set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> &) {}
    virtual void get_layer_split_param_tensors(std::map<std::string, dade_tensor *> &) {}
    virtual void set_flash_attention_enabled(bool enabled) = 0;
    virtual void set_scale_overrides(float, float) {}
    virtual void set_weight_adapter(const std::shared_ptr<WeightAdapter> &) {}
    virtual void runner_end() {}
};

// The runner settings forwarded to every present runner, in the order
// runners() lists them.
class DADERunner;

class RunnerForwardingConditioner : public Conditioner {
  public:
    void set_max_graph_vram_bytes(size_t bytes) override;
    void set_runtime_backends(const std::vector<dade_backend *> & backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> & limits) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attention_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter> & adapter) override;
    void runner_end() override;

  protected:
    // The runners in forwarding order, absent ones null.
    virtual std::vector<DADERunner *> runners() = 0;
};

// Emphasis of one window of encoder output: each token's column times its
// weight, then the whole tensor rescaled to its mean before weighting
// (skipped when either mean is not finite or the new mean is zero).
// hidden_states [features, tokens, ...] (one dimension: one token); the
// storage is returned, untouched when every weight is 1.0 or either input
// is empty. A token count other than weights.size() ends the process.
dv::Tensor<float> apply_token_weights(dv::Tensor<float> hidden_states, const std::vector<float> & weights);

// parse_prompt_attention of the prompt, logged at the debug level as
// "parse '<prompt>' to [['piece', weight], ...]" with newlines escaped.
WeightedPrompt parse_prompt_logged(const std::string & text);
