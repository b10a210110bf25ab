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

// The product up · down of a low-rank pair as a weight-shaped matrix
// (ne = (inputs, outputs)); with a core mid the product passes through it
// (its dimension 3 meets down's rank, its dimension 2 up's).
dade_tensor * dade_ext_merge_lora(dade_context * ctx, dade_tensor * down, dade_tensor * up, dade_tensor * mid);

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
    std::shared_ptr<ModelManager> manager() const;
    dade_tensor *                 find(const std::string & name) const;
    // A scale or alpha tensor's value: its host float, or its first element.
    float                         scalar_of(dade_tensor * t);
    // Marks a refused shape: the names skipped, the model tensor warned
    // once; false for the caller to return.
    bool                          refuse_part(const std::string & target, const std::vector<std::string> & names,
                                              const char * what);
};
