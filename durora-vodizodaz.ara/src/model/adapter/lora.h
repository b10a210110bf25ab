// LoraModel: one LoRA file for one model.
//
// The LoRA's tensors are the parameters of a runner of their own: created in
// its params context, registered with the model manager under the LoRA
// component (which owns their storage), and read by the difference graphs
// built in its compute context. A tensor is named "lora." + the runtime name
// of the weight it changes + an optional part index (".1", ".2", ...) + its
// role (".lora_up", ".hada_w1_a", ".lokr_w2", ".alpha", ...). One-element
// ".alpha" and ".scale" tensors are read once into host floats instead of
// being registered. The merge mode adds every difference of the file to the
// model's weights in one graph (`apply`); the weights change in place.
#pragma once

#include "core/runner.h"
#include "core/weight_adapter.h"
#include "model_manager.h"
#include "pipeline/model_version.h"

#include "dade.h"
#include "dade-backend.h"

#include <cstdint>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Graph nodes a LoRA graph reserves beyond 10 per LoRA tensor.
constexpr size_t kLoraGraphBaseNodes = 10240;
// At most this many blocks (four nodes each) add a low-rank product into
// its weight.
constexpr int64_t kLoraMergeBlocks = 16;

// The key of part k of a weight's LoRA tensors: the weight's name for part
// 0, name + "." + k after it.
std::string lora_part_key(const std::string & name, int k);

// The product up · down of a low-rank pair as a weight-shaped matrix
// (ne = (inputs, outputs)); with a core mid the product passes through it
// (its dimension 3 meets down's rank, its dimension 2 up's).
dade_tensor * dade_ext_merge_lora(dade_context * ctx, dade_tensor * down, dade_tensor * up, dade_tensor * mid);

// The effect of the difference kron(W1, W2) · scale on a layer's input h
// without forming it: each factor is given whole (w1, w2) or as a pair
// (w1a · w1b, w2a · w2b), the others null. h is (q, B) for a linear layer
// and (W, H, q, N) for a convolution, whose W2 factor is a kernel; the
// caller passes only factors that fit (q a multiple of W1's input size).
dade_tensor * dade_ext_lokr_forward(dade_context * ctx, dade_backend * backend, dade_tensor * h, dade_tensor * w1,
                                    dade_tensor * w1a, dade_tensor * w1b, dade_tensor * w2, dade_tensor * w2a,
                                    dade_tensor * w2b, bool is_conv,
                                    WeightAdapter::ForwardParams::conv2d_params_t conv_params, float scale);

class LoraModel : public DADERunner {
  public:
    LoraModel(const std::string & lora_id, dade_backend * backend, dade_backend * params_backend,
              std::shared_ptr<ModelManager> manager, uint64_t file_id, ModelVersion version,
              ModelManager::ResidencyMode residency, bool params_follow_compute = false);
    ~LoraModel() override;

    std::string get_desc() override { return "lora"; }

    // Loads the file's tensors (those the filter accepts by converted name,
    // all without one) and registers them with the manager. False on a
    // missing manager, a failed file, a second call without a release, bad
    // metadata alpha or a file whose tensors cannot be used.
    bool init_params(int n_threads, const std::function<bool(const std::string &)> & filter);
    // Renames tensors to the parts of the model's fused weights; once.
    void preprocess_lora_tensors(const std::set<std::string> & model_tensor_names);
    void release_loaded_tensors();
    void stat(bool quiet);

    // -- differences --

    // The difference for one model tensor in its shape, or null.
    dade_tensor * get_weight_diff(const std::string & name, dade_backend * backend, dade_context * ctx,
                                  dade_tensor * model_tensor, bool include_low_rank);
    // One family's difference, its parts joined, in the family's own
    // extents; null when part 0 is missing or a part does not fit. A part
    // that would take the difference past max_elements is refused before
    // any node is made.
    dade_tensor * get_lora_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                       int64_t max_elements = INT64_MAX);
    dade_tensor * get_raw_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                      int64_t max_elements = INT64_MAX);
    dade_tensor * get_loha_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                       int64_t max_elements = INT64_MAX);
    dade_tensor * get_lokr_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                       int64_t max_elements = INT64_MAX);

    // This file's low-rank and LoKr contribution to the output of the layer
    // whose weight is w (name: its full name), or null.
    dade_tensor * get_out_diff(dade_context * ctx, dade_backend * backend, dade_tensor * x, dade_tensor * w,
                               WeightAdapter::ForwardParams forward_params, const std::string & name);
    // When this file's whole contribution to the linear layer of weight w is
    // one plain low-rank pair (no core, no further part, F32 or F16 factors
    // of shapes that fit): its down, its up and its scale times the
    // multiplier, the names then counted as applied. False, with nothing recorded, for anything else.
    bool          get_low_rank_factors(dade_tensor * w, const std::string & name, dade_tensor *& down,
                                       dade_tensor *& up, float & scale);

    dade_cgraph * build_lora_graph(const std::map<std::string, dade_tensor *> & model_tensors,
                                   const std::set<std::string> & model_tensor_names, ModelVersion version);
    bool          apply(std::map<std::string, dade_tensor *> model_tensors,
                        const std::set<std::string> & model_tensor_names, ModelVersion version, int n_threads,
                        bool report_all);

    std::string                                    lora_id;
    float                                          multiplier     = 1.0f;
    float                                          metadata_alpha = -1.0f;
    std::unordered_map<std::string, dade_tensor *> lora_tensors;
    std::map<dade_tensor *, dade_tensor *>         host_to_updated;
    std::set<std::string>                          applied_lora_names;
    std::set<std::string>                          swapped_halves_names;
    std::set<std::string>                          skipped_lora_names;
    std::set<std::string>                          warned_tensor_names;
    std::string                                    lora_file_path;
    dade_backend *                                 params_backend       = nullptr;
    bool                                           load_failed          = false;
    bool                                           tensors_preprocessed = false;
    uint64_t                                       file_id              = 0;
    ModelVersion                                   version              = VERSION_COUNT;
    ModelManager::ResidencyMode                    residency            = ModelManager::RESIDENCY_PARAMS;
    bool                                           params_follow_compute = false;
    std::vector<dade_tensor *>                     registered_params;
    std::map<dade_tensor *, float>                 scalar_values;

  private:
    // A LoKr part's shapes against the layer; false with the reason.
    bool                          lokr_fits(dade_tensor * x, dade_tensor * w1, dade_tensor * w1b, dade_tensor * w2,
                                            dade_tensor * w2b, bool conv, std::string & why) const;
    std::shared_ptr<ModelManager> manager() const;
    dade_tensor *                 find(const std::string & name) const;
    // A scale or alpha tensor's value: its host float, or its first element.
    float                         scalar_of(dade_tensor * t);
    // A low-rank part's scale times the multiplier (metadata alpha, then
    // ".scale", then ".alpha"), and the name of the tensor it came from
    // (empty for none).
    float                         low_rank_scale(const std::string & key, dade_tensor * down, std::string & scale_name);
    // Marks a refused shape: the names skipped, the model tensor warned
    // once; false for the caller to return.
    bool                          refuse_part(const std::string & target, const std::vector<std::string> & names,
                                              const char * what);
};

// Run-time LoRA over a list of loaded files: layers compute with their own
// weights and the files' effects are added in list order.
class MultiLoraAdapter : public WeightAdapter {
  public:
    explicit MultiLoraAdapter(const std::vector<std::shared_ptr<LoraModel>> & models) : lora_models(models) {}

    dade_tensor * patch_weight(dade_context * ctx, dade_backend * backend, dade_tensor * weight,
                               const std::string & name) override;
    dade_tensor * forward_with_lora(dade_context * ctx, dade_backend * backend, dade_tensor * x, dade_tensor * w,
                                    dade_tensor * b, const std::string & prefix,
                                    ForwardParams forward_params) override;
    dade_tensor * add_lora_to_output(dade_context * ctx, dade_backend * backend, dade_tensor * x, dade_tensor * w,
                                     dade_tensor * out, const std::string & prefix,
                                     ForwardParams forward_params) override;
    size_t        get_extra_graph_size() override;

    std::vector<std::shared_ptr<LoraModel>> lora_models;

  private:
    dade_tensor * patch(dade_context * ctx, dade_backend * backend, dade_tensor * weight, const std::string & name,
                        bool include_low_rank);
    // The joined low-rank effect of the files with one plain pair each for
    // a linear layer (two or more of them), or null; every other file is
    // appended to rest in list order.
    dade_tensor * joint_low_rank(dade_context * ctx, dade_tensor * x, dade_tensor * w, const std::string & name,
                                 ForwardParams params, std::vector<LoraModel *> & rest);
};
