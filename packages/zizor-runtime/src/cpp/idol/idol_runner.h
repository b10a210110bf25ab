// What every named-input IDOL stage shares: the runner base that builds and
// computes one graph per call (recording the attention path it took and
// asking F32 accumulation of every product), the block base whose children
// are fetched by name, the checks of a call's named inputs and of a declared
// stage shape, the planned-bytes rule, and the adapter template that answers
// the registry's slots that are the same for every such stage.
#pragma once

#include "dv_stage_adapters.h"

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "varozi3/varozi3_text.h"

#include "dade-abort.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace Idol {

// A block whose forward steps fetch their children by name; a missing
// child is a broken invariant of the tree.
class ParentBlock : public DADEBlock {
  protected:
    template <class T> T * child(const std::string & name) {
        auto found = blocks.find(name);
        DADE_ASSERT(found != blocks.end());
        return static_cast<T *>(found->second.get());
    }
    dade_tensor * unary(const std::string & name, DADERunnerContext * ctx, dade_tensor * x) {
        return child<UnaryBlock>(name)->forward(ctx, x);
    }
};

class StageRunner : public DADERunner {
  public:
    using Build = std::function<dade_tensor *(DADERunnerContext *)>;

    StageRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency, const char * label);
    ~StageRunner() override;

    // One graph of graph_size nodes whose output build returns; empty when
    // the compute failed.
    dv::Tensor<float> run(int n_threads, size_t graph_size, const Build & build);
    // A small F32 weight in host memory; empty (the reason logged) when it is
    // missing, unloaded or of another size.
    dv::Tensor<float> read_weight(dade_tensor * tensor, const std::string & name, const std::vector<int64_t> & shape,
                                  const std::string & holder);

    std::function<void(dade_cgraph *)> graph_observer;
    Varozi3::AttentionBudget           budget;
    const char * const                 label;
    const char *                       attention_path = nullptr;
    int64_t                            graph_nodes    = 0;
};

// Logs "IDOL <label>: <reason>" at the error level.
void log_refusal(const char * label, const std::string & reason);

} // namespace Idol

namespace zedudud::idol_stage {

// The index of the first value that is not finite, or -1.
int64_t     first_non_finite(const HostTensor & t);
// "<what> holds a value that is not finite (element <at>)"
std::string non_finite(const char * what, int64_t at);

bool takes_named_exactly(const StagedConditionerInputs & in, std::initializer_list<const char *> names,
                         std::string & error);
bool takes_matrix(const HostTensor & t, const std::string & name, int64_t rows, const std::string & what,
                  std::string & error);
bool plan_whole_component(const StageShape & shape, const std::string & role, const std::string & what,
                          std::string & error);
bool refuse_frame_dims(const StageShape & shape, const std::string & role, std::string & error);

// A stage that holds one contiguous range of a list, with the front exactly
// when it holds item 0 and the head exactly when it holds the last one.
struct RangeRules {
    const char * role;   // "gsd"
    const char * list;   // "blocks"
    const char * unit;   // "block"
    const char * what;   // "Gaussian decoder block"
    const char * front;  // the front's group
    const char * head;   // the head's group
};
bool plan_range(const StageShape & shape, const RangeRules & rules, BlockRange & range, bool & front, bool & head,
                std::string & error);
// The stored bytes of the held tensors the file has (its five extents times
// its type's size over its block size), in checked 64-bit arithmetic.
bool held_bytes(const TensorStorageMap & stored, const std::vector<std::string> & held, uint64_t & bytes,
                std::string & error);

// The slots every named-input stage answers alike; the concrete adapter
// plans, checks the weights, builds the runner and runs it.
template <class Runner> class NamedInputConditioner : public IStagedConditioner {
  public:
    explicit NamedInputConditioner(const char * weight_prefix) : prefix(weight_prefix) {}

    void set_flash_attention_enabled(bool on) override {
        if (runner) {
            runner->flash_attn_enabled = on;
        }
    }
    void get_param_tensors(ParamMap & params) override {
        if (runner) {
            runner->model.get_param_tensors(params, prefix);
        }
    }
    void set_attention_budget(uint64_t chunk_bytes, uint64_t max_bytes) override {
        if (runner) {
            runner->budget.chunk_bytes   = chunk_bytes;
            runner->budget.binding_limit = max_bytes;
        }
    }
    const char * attention_path() const override { return runner ? runner->attention_path : nullptr; }
    bool         emits_context() const override { return false; }
    bool         reads_named_inputs() const override { return true; }
    bool         output_is_context_slice() const override { return false; }
    uint64_t     planned_bytes(const TensorStorageMap &, const std::string &) const override {
        return planned_bytes_;
    }

    const char * const       prefix;
    bool                     ready_ = false;
    std::shared_ptr<Runner>  runner;
    std::vector<std::string> held;
    uint64_t                 planned_bytes_ = 0;
};

} // namespace zedudud::idol_stage
