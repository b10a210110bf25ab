// Fake runners for the engine's registration and validation tests: each
// declares a parameter map (names, shapes, types; tensors without data) and
// records every switch the engine sets on it (flash attention, direct
// convolution, the layer-split setters), so a test sees exactly what the
// engine registered and configured without any model code.
#pragma once

#include "conditioning/conditioner.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/fake_vae.h"
#include "pipeline/diffusion_engine.h"

#include "dade.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dv_test {

struct ParamDecl {
    std::string          name;  // relative to the runner's prefix (a conditioner's: the full name)
    std::vector<int64_t> shape;  // innermost first, 1 to 4 extents
    dade_type            type = DADE_TYPE_F32;
};

// The declared tensors in a context of their own (headers only).
class DeclaredParams {
  public:
    DeclaredParams(const std::vector<ParamDecl> & decls, const std::string & prefix);
    ~DeclaredParams();
    DeclaredParams(const DeclaredParams &)             = delete;
    DeclaredParams & operator=(const DeclaredParams &) = delete;

    dade_tensor * get(const std::string & full_name) const;

    std::map<std::string, dade_tensor *> tensors;  // by full name

  private:
    dade_context * ctx_ = nullptr;
};

// What the layer-split setters received.
struct LayerSplitRecord {
    std::vector<dade_backend *> backends;
    std::vector<uint64_t>       limits;
    bool                        enabled = false;
};

class FakeDiffusionRunner : public DiffusionModelRunner {
  public:
    FakeDiffusionRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                        const std::vector<ParamDecl> & decls, const std::string & prefix = "model.diffusion_model");

    std::string       get_desc() override { return "fake diffusion"; }
    dv::Tensor<float> compute(int, const DiffusionParams &) override { return dv::Tensor<float>(); }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    std::string    seen_prefix;  // what the engine asked with
    DeclaredParams params;
};

class FakeConditioner : public Conditioner {
  public:
    // split_names: the names get_layer_split_param_tensors reports (full
    // names); ops: the operation of a parameter by full name.
    FakeConditioner(const std::vector<ParamDecl> & decls, const std::set<std::string> & split_names = {},
                    const std::map<std::string, dade_op> & ops = {});

    DiffusionCondition get_learned_condition(int, const ConditionerParams &) override { return DiffusionCondition(); }
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) override;
    void get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void set_runtime_backends(const std::vector<dade_backend *> & backends) override { split.backends = backends; }
    void set_graph_cut_layer_split_enabled(bool enabled) override { split.enabled = enabled; }
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> & limits) override {
        split.limits.assign(limits.begin(), limits.end());
    }
    void set_flash_attention_enabled(bool enabled) override { flash_attention.push_back(enabled); }

    DeclaredParams                   params;
    std::set<std::string>            split_names;
    std::map<std::string, dade_op>   op_names;
    LayerSplitRecord                 split;
    std::vector<bool>                flash_attention;  // every value set, in order
};

class FakeParamVAE : public FakeVAE {
  public:
    FakeParamVAE(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                 const std::vector<ParamDecl> & decls, const std::string & prefix = "first_stage_model");

    std::string get_desc() override { return "fake vae"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    DeclaredParams params;
};

class FakeAudioVAE : public AudioVAERunner {
  public:
    FakeAudioVAE(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                 const std::vector<ParamDecl> & decls, const std::string & prefix = "audio_vae");

    std::string       get_desc() override { return "fake audio vae"; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    dv::Tensor<float> decode(int, const dv::Tensor<float> &) override { return dv::Tensor<float>(); }

    DeclaredParams params;
};

class FakeExtension : public GenerationExtension {
  public:
    FakeExtension(const std::vector<ParamDecl> & decls, const std::set<std::string> & ignore);

    bool                       is_enabled() const override { return true; }
    const DiffusionCondition & before_condition(int, const DiffusionCondition & cond) override { return cond; }
    void                       before_diffusion(DiffusionParams &, int) override {}
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void add_ignore_tensors(std::set<std::string> & prefixes) const override;

    DeclaredParams        params;
    std::set<std::string> ignore;
};

// The layer-split setters of the runner base, as the engine left them.
LayerSplitRecord runner_layer_split(const DADERunner & runner);

} // namespace dv_test
