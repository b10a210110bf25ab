// Fake runners with declared parameter maps (see fake_engine_runners.h).
#include "fake_engine_runners.h"

#include <stdexcept>

namespace dv_test {

// Builds fake runners whose parameters are tensor headers without data, made from declarations.
// Each fake owns a DeclaredParams, which creates the tensors in its own context and indexes them
// by full name; the get_param_tensors methods then add those pointers to the caller's map. The
// pointers are borrowed, so the fake must outlive any map it filled.
DeclaredParams::DeclaredParams(const std::vector<ParamDecl> & decls, const std::string & prefix) {
    // Room for one header more than declared: 3 declarations reserve 4 overheads, and an empty
    // list still asks for a non-zero size.
    dade_init_params p = { (decls.size() + 1) * dade_tensor_overhead(), nullptr, true };
    ctx_               = dade_init(p);
    if (ctx_ == nullptr) {
        throw std::runtime_error("cannot make a context for declared parameters");
    }
    for (const ParamDecl & d : decls) {
        dade_tensor * t = nullptr;
        // The number of extents picks the constructor; a shape with 0 or 5 extents throws, naming
        // the parameter without its prefix.
        switch (d.shape.size()) {
            case 1: t = dade_new_tensor_1d(ctx_, d.type, d.shape[0]); break;
            case 2: t = dade_new_tensor_2d(ctx_, d.type, d.shape[0], d.shape[1]); break;
            case 3: t = dade_new_tensor_3d(ctx_, d.type, d.shape[0], d.shape[1], d.shape[2]); break;
            case 4: t = dade_new_tensor_4d(ctx_, d.type, d.shape[0], d.shape[1], d.shape[2], d.shape[3]); break;
            default: throw std::invalid_argument("declared parameter '" + d.name + "' needs 1 to 4 extents");
        }
        // Prefix "audio_vae" and name "w" give "audio_vae.w"; an empty prefix adds no leading dot,
        // so the name stays as declared.
        const std::string full = prefix.empty() ? d.name : prefix + "." + d.name;
        dade_set_name(t, full.c_str());
        // A repeated full name keeps only the later tensor in the map; the earlier one stays in
        // the context until that is freed.
        tensors[full] = t;
    }
}

DeclaredParams::~DeclaredParams() {
    dade_free(ctx_);
}

// Null for an undeclared name, which the conditioner's op and split methods rely on to skip it.
dade_tensor * DeclaredParams::get(const std::string & full_name) const {
    auto it = tensors.find(full_name);
    return it != tensors.end() ? it->second : nullptr;
}

FakeDiffusionRunner::FakeDiffusionRunner(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                                         const std::vector<ParamDecl> & decls, const std::string & prefix_) :
    DiffusionModelRunner(backend, prefix_, std::move(residency)),
    params(decls, prefix_) {}

void FakeDiffusionRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors,
                                            const std::string & prefix_) {
    // The prefix is only recorded: the names below keep the one given at construction, whatever
    // the caller asks with.
    seen_prefix = prefix_;
    for (const auto & [name, t] : params.tensors) {
        tensors[name] = t;
    }
}

// With the empty prefix, split_names_ and the keys of ops must match the declared names exactly.
FakeConditioner::FakeConditioner(const std::vector<ParamDecl> & decls, const std::set<std::string> & split_names_,
                                 const std::map<std::string, dade_op> & ops) :
    params(decls, ""),
    split_names(split_names_),
    op_names(ops) {}

void FakeConditioner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    for (const auto & [name, t] : params.tensors) {
        tensors[name] = t;
    }
}

void FakeConditioner::get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) {
    for (const auto & [name, op] : op_names) {
        // Ops are keyed by tensor, so a name without a declared tensor adds no entry.
        if (dade_tensor * t = params.get(name)) {
            ops[t] = op;
        }
    }
}

void FakeConditioner::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    for (const std::string & name : split_names) {
        if (dade_tensor * t = params.get(name)) {
            tensors[name] = t;
        }
    }
}

FakeParamVAE::FakeParamVAE(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                           const std::vector<ParamDecl> & decls, const std::string & prefix_) :
    FakeVAE(VERSION_SD1, backend, std::move(residency)),
    params(decls, prefix_) {}

void FakeParamVAE::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    for (const auto & [name, t] : params.tensors) {
        tensors[name] = t;
    }
}

FakeAudioVAE::FakeAudioVAE(dade_backend * backend, std::shared_ptr<DeviceResidencyManager> residency,
                           const std::vector<ParamDecl> & decls, const std::string & prefix_) :
    AudioVAERunner(backend, std::move(residency)),
    params(decls, prefix_) {}

void FakeAudioVAE::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    for (const auto & [name, t] : params.tensors) {
        tensors[name] = t;
    }
}

FakeExtension::FakeExtension(const std::vector<ParamDecl> & decls, const std::set<std::string> & ignore_) :
    params(decls, ""),
    ignore(ignore_) {}

void FakeExtension::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    for (const auto & [name, t] : params.tensors) {
        tensors[name] = t;
    }
}

void FakeExtension::add_ignore_tensors(std::set<std::string> & prefixes) const {
    prefixes.insert(ignore.begin(), ignore.end());
}

// Copies the runner's settings, so a record taken earlier doesn't follow later setter calls.
LayerSplitRecord runner_layer_split(const DADERunner & runner) {
    LayerSplitRecord r;
    r.backends = runner.runtime_backends;
    r.limits   = runner.graph_cut_layer_split_backend_vram_limits;
    r.enabled  = runner.graph_cut_layer_split_enabled;
    return r;
}

} // namespace dv_test
