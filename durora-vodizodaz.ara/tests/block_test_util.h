// Helpers of the block tests: a runner that owns one block tree (its
// parameters created by init in the runner's parameter context, placed on
// the runner's backend and filled either from float values converted to
// each tensor's type or through the model loader from a weights file), the
// writing of such a file (safetensors or GGUF, through the project's
// writers), a weight adapter that builds the plain layer outputs while
// recording how layers call it, catalogue entries, the lookup of a
// reference case, and the element-wise comparison of a result with a
// reference tensor.
#pragma once

#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "scratch_root.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"
#include "model_io/weight_writer.h"
#include "model_loader.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-impl.h"
#include "dade-quantize.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace block_test {

// A catalogue entry of the given type and extents (innermost first).
inline TensorStorage storage(const std::string & name, dade_type type, std::vector<int64_t> ne) {
    TensorStorage s;
    s.name   = name;
    s.type   = type;
    s.n_dims = int32_t(ne.size());
    for (size_t i = 0; i < ne.size() && i < 5; ++i) {
        s.ne[i] = ne[i];
    }
    return s;
}

// The bytes of values in a tensor of this type (rows of ne0 elements).
inline std::vector<uint8_t> encode(dade_type type, const std::vector<float> & values, int64_t ne0) {
    std::vector<uint8_t> bytes;
    switch (type) {
        case DADE_TYPE_F32:
            bytes.resize(values.size() * 4);
            memcpy(bytes.data(), values.data(), bytes.size());
            break;
        case DADE_TYPE_F16:
            bytes.resize(values.size() * 2);
            for (size_t i = 0; i < values.size(); ++i) {
                const dade_fp16_t h = dade_fp32_to_fp16(values[i]);
                memcpy(bytes.data() + 2 * i, &h, 2);
            }
            break;
        case DADE_TYPE_I8:
            bytes.resize(values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                bytes[i] = uint8_t(int8_t(std::lrint(values[i])));
            }
            break;
        default: {
            const int64_t rows = int64_t(values.size()) / ne0;
            bytes.resize(size_t(rows) * dade_row_size(type, ne0));
            dade_quantize_chunk(type, values.data(), bytes.data(), 0, rows, ne0, nullptr);
            break;
        }
    }
    return bytes;
}

// The values a tensor of that type holds for these floats.
inline std::vector<float> decode(dade_type type, const std::vector<uint8_t> & bytes, size_t n) {
    std::vector<float> out(n);
    const auto *       traits = dade_get_type_traits(type);
    if (type == DADE_TYPE_F32) {
        memcpy(out.data(), bytes.data(), n * 4);
    } else if (type == DADE_TYPE_I8) {
        for (size_t i = 0; i < n; ++i) {
            out[i] = float(int8_t(bytes[i]));
        }
    } else {
        traits->to_float(bytes.data(), out.data(), int64_t(n));
    }
    return out;
}

enum class WeightFormat { SAFETENSORS, GGUF };

// One tensor of a weights file: full name, stored type, values with their
// extents (innermost first).
struct FileWeight {
    std::string       name;
    dade_type         type = DADE_TYPE_F32;
    dv::Tensor<float> values;
};

// Writes the weights, each converted to its type, as one file.
inline ::testing::AssertionResult write_weights(const std::string & path, WeightFormat format,
                                                const std::vector<FileWeight> & weights) {
    size_t bytes = 0;
    for (const FileWeight & w : weights) {
        bytes += encode(w.type, w.values.values(), w.values.shape(0)).size() + 64;
    }
    dade_init_params p   = { bytes + (weights.size() + 1) * dade_tensor_overhead(), nullptr, false };
    dade_context *   ctx = dade_init(p);
    std::vector<TensorWriteInfo> infos;
    for (const FileWeight & w : weights) {
        const std::vector<int64_t> & shape = w.values.shape();
        int64_t                      ne[4] = { 1, 1, 1, 1 };
        TensorWriteInfo              info;
        info.n_dims = int32_t(shape.size());
        for (size_t i = 0; i < shape.size(); ++i) {
            info.dims[i] = shape[i];
            ne[std::min<size_t>(i, 3)] *= shape[i];
        }
        dade_tensor *              t = dade_new_tensor(ctx, w.type, int(std::min<size_t>(shape.size(), 4)), ne);
        const std::vector<uint8_t> b = encode(w.type, w.values.values(), shape[0]);
        memcpy(t->data, b.data(), std::min(b.size(), dade_nbytes(t)));
        dade_set_name(t, w.name.c_str());
        info.tensor = t;
        infos.push_back(info);
    }
    std::string error;
    const bool  ok = format == WeightFormat::GGUF ? write_gguf_file(path, infos, &error)
                                                  : write_safetensors_file(path, infos, &error);
    dade_free(ctx);
    if (!ok) {
        return ::testing::AssertionFailure() << "writing " << path << ": " << error;
    }
    return ::testing::AssertionSuccess();
}

// A directory in the program's scratch folder, removed with its files.
struct TempDir {
    std::string path;
    TempDir() {
        path = runtime_test::make_scratch_dir("dv_blocks");
        if (path.empty()) {
            path = runtime_test::scratch_root();
        }
    }
    ~TempDir() {
        if (path != runtime_test::scratch_root()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    TempDir(const TempDir &)             = delete;
    TempDir & operator=(const TempDir &) = delete;
};

// The catalogue of a fixture's tensors, in their order, without a file.
inline TensorStorageMap catalogue_of(const std::vector<dv_fixture::FixtureTensor> & tensors) {
    TensorStorageMap map;
    for (const dv_fixture::FixtureTensor & t : tensors) {
        map[t.name] = storage(t.name, t.type, t.ne);
    }
    return map;
}

// The path of `file` in the fixture writer's set `set`, the set written
// once per program into a directory of its own (removed at exit).
// A stage adapter over a weights file on the CPU: the test builds the
// adapter's runner (d.runner), then load() registers its parameters with the
// recording residency manager, places them in one weights buffer and fills
// them through the loader. The runner is ended and freed before its buffer.
template <class Adapter> struct LoadedStage {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    Adapter                                             d;
    dade_backend_buffer_t                               weights = nullptr;

    LoadedStage() = default;
    LoadedStage(const LoadedStage &)             = delete;
    LoadedStage & operator=(const LoadedStage &) = delete;
    ~LoadedStage() {
        if (d.runner) {
            d.runner->runner_end();
        }
        d.runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }

    void load(ModelLoader & loader, const std::string & prefix) {
        manager->register_context(d.runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        if constexpr (requires { d.get_param_tensors(params, prefix); }) {
            d.get_param_tensors(params, prefix);
        } else {
            d.get_param_tensors(params);  // a conditioner names them under its own prefix
        }
        weights = dade_backend_alloc_ctx_tensors(d.runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
};

inline std::string fixture_set_file(const std::string & set, const std::string & file) {
    static std::map<std::string, std::unique_ptr<TempDir>> written;
    std::unique_ptr<TempDir> & dir = written[set];
    if (!dir) {
        dir = std::make_unique<TempDir>();
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set(set, dir->path, &error)) << error;
    }
    return dir->path + "/" + file;
}

// Reference latents [w, h, 16, 1] from (height, width) pairs, as graph
// tensors without data: the position-id builders read only their extents.
struct RefLatents {
    dade_context *             ctx = nullptr;
    std::vector<dade_tensor *> latents;
    explicit RefLatents(const std::vector<std::pair<int, int>> & hw) {
        dade_init_params p = { 16 * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
        for (auto [h, w] : hw) {
            latents.push_back(dade_new_tensor_4d(ctx, DADE_TYPE_F32, w, h, 16, 1));
        }
    }
    ~RefLatents() { dade_free(ctx); }
    RefLatents(const RefLatents &)             = delete;
    RefLatents & operator=(const RefLatents &) = delete;
};

// The residency manager knows the tree's parameters once init has run.
class BlockRunner : public DADERunner {
  public:
    explicit BlockRunner(dade_backend * backend,
                         std::shared_ptr<dv_test::RecordingResidencyManager> manager =
                             std::make_shared<dv_test::RecordingResidencyManager>()) :
        DADERunner(backend, manager),
        manager(std::move(manager)) {}
    ~BlockRunner() override {
        runner_end();
        dade_backend_buffer_free(weights);
    }
    std::string get_desc() override { return "block test"; }

    // init on the tree, then the full-name map of its parameters.
    void init(DADEBlock & root, const TensorStorageMap & storage_map, const std::string & prefix = "") {
        root.init(params_ctx, storage_map, prefix);
        tensors.clear();
        root.get_param_tensors(tensors, prefix);
        manager->register_context(params_ctx);
    }

    // Places every parameter on the backend; named ones get their values,
    // the others zeros.
    bool place(const std::map<std::string, std::vector<float>> & values) {
        if (tensors.empty()) {
            return values.empty();
        }
        if (!alloc_weights()) {
            return false;
        }
        for (const auto & [name, t] : tensors) {
            const auto it = values.find(name);
            std::vector<float> v = it != values.end() ? it->second : std::vector<float>(size_t(dade_nelements(t)));
            EXPECT_EQ(int64_t(v.size()), dade_nelements(t)) << name;
            if (int64_t(v.size()) != dade_nelements(t)) {
                return false;
            }
            const std::vector<uint8_t> bytes = encode(t->type, v, t->ne[0]);
            dade_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
        for (const auto & [name, v] : values) {
            EXPECT_EQ(tensors.count(name), 1u) << "no parameter " << name;
        }
        return true;
    }

    // Places every parameter on the backend and fills it through the
    // loader from the weights files it catalogued.
    bool load(ModelLoader & loader) {
        if (tensors.empty()) {
            return true;
        }
        return alloc_weights() && loader.load_tensors(tensors, {}, false);
    }

    // The graph of build's output over the runner's compute context.
    std::optional<dv::Tensor<float>> run(const std::function<dade_tensor *(DADERunnerContext *)> & build,
                                         const std::function<bool()> & finalize = {}, int n_threads = 2) {
        return compute(
            [&]() {
                dade_cgraph *     gf  = new_graph_custom(4096);
                DADERunnerContext ctx = get_context(gf);
                last_graph            = gf;
                dade_build_forward_expand(gf, build(&ctx));
                return gf;
            },
            n_threads, false, false, finalize);
    }

    std::shared_ptr<dv_test::RecordingResidencyManager> manager;
    std::map<std::string, dade_tensor *> tensors;
    dade_backend_buffer_t                weights    = nullptr;
    dade_cgraph *                        last_graph = nullptr;

  private:
    // One weights buffer on the backend for every parameter.
    bool alloc_weights() {
        weights = dade_backend_alloc_ctx_tensors(params_ctx, runtime_backend);
        if (weights == nullptr) {
            return false;
        }
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        return true;
    }
};

// Builds every layer's plain output, recording the calls: kind and names.
class PlainAdapter : public WeightAdapter {
  public:
    struct Call {
        std::string                  what;  // "patch", "forward", "add"
        std::string                  name;  // full name or prefix
        WeightAdapter::ForwardParams params;
    };
    std::vector<Call> calls;

    dade_tensor * patch_weight(dade_context *, dade_backend *, dade_tensor * weight, const std::string & name) override {
        calls.push_back({ "patch", name, {} });
        return weight;
    }
    dade_tensor * forward_with_lora(dade_context * ctx, dade_backend *, dade_tensor * x, dade_tensor * w,
                                    dade_tensor * b, const std::string & prefix,
                                    WeightAdapter::ForwardParams p) override {
        calls.push_back({ "forward", prefix, p });
        if (p.op_type == WeightAdapter::ForwardParams::OP_LINEAR) {
            return dade_ext_linear(ctx, x, w, b, p.linear.force_prec_f32, p.linear.scale);
        }
        const auto & c = p.conv2d;
        return dade_ext_conv_2d(ctx, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct, c.circular_x, c.circular_y,
                                c.scale);
    }
    dade_tensor * add_lora_to_output(dade_context *, dade_backend *, dade_tensor *, dade_tensor *, dade_tensor * out,
                                     const std::string & prefix, WeightAdapter::ForwardParams p) override {
        calls.push_back({ "add", prefix, p });
        return out;
    }
    size_t get_extra_graph_size() override { return 0; }

    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (const Call & c : calls) {
            out.push_back(c.what + " " + c.name);
        }
        return out;
    }
};

// The case of this kind whose first word is name, or null with a failure.
inline const dv_test::RefCase * find_case(const std::vector<dv_test::RefCase> & cases, const std::string & kind,
                                          const std::string & name) {
    for (const dv_test::RefCase & c : cases) {
        if (c.kind == kind && !c.words.empty() && c.words[0] == name) {
            return &c;
        }
    }
    ADD_FAILURE() << "no reference case " << kind << " " << name;
    return nullptr;
}

// Every element within tol * max(1, |reference|), shapes equal.
inline ::testing::AssertionResult close_to(const dv::Tensor<float> & got, const dv::Tensor<float> & want, double tol) {
    if (got.shape() != want.shape()) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(got.shape()) << " vs "
                                             << dv::tensor_shape_to_string(want.shape());
    }
    size_t bad   = 0;
    size_t first = 0;
    double worst = 0.0;
    for (int64_t i = 0; i < got.numel(); ++i) {
        const double err = std::abs(double(got[i]) - double(want[i])) / std::max(1.0, std::abs(double(want[i])));
        if (!(err <= tol)) {
            first = bad++ == 0 ? size_t(i) : first;
        }
        worst = std::max(worst, err);
    }
    if (bad != 0) {
        return ::testing::AssertionFailure() << bad << " elements off, first at " << first << ": " << got[int64_t(first)]
                                             << " vs " << want[int64_t(first)] << " (worst " << worst << ")";
    }
    return ::testing::AssertionSuccess();
}

// The largest |got - want| within tol * max |want|, over equal shapes (or,
// with same_shape false, equal element counts); neither may be empty.
inline ::testing::AssertionResult close_to_scale(const dv::Tensor<float> & got, const dv::Tensor<float> & want,
                                                 double tol, bool same_shape = true) {
    if ((same_shape ? got.shape() != want.shape() : got.numel() != want.numel()) || got.numel() == 0) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(got.shape()) << " vs "
                                             << dv::tensor_shape_to_string(want.shape());
    }
    double  err = 0, ref = 0;
    int64_t at = 0;
    for (int64_t i = 0; i < got.numel(); ++i) {
        ref            = std::max(ref, std::fabs(double(want[i])));
        const double e = std::fabs(double(got[i]) - double(want[i]));
        if (!(e <= err)) {
            err = e;
            at  = i;
        }
    }
    if (!(err <= tol * ref)) {
        return ::testing::AssertionFailure() << "error " << err << " at " << at << " (" << got[at] << " vs "
                                             << want[at] << "), reference scale " << ref;
    }
    return ::testing::AssertionSuccess();
}

// The file's tensors loaded into the runner's parameters (tensors: the
// names the runner hands out), in one CPU weight buffer, which is returned;
// the tree must hold exactly the file's names.
inline dade_backend_buffer_t load_weights(DADERunner & runner, std::map<std::string, dade_tensor *> & tensors,
                                          ModelLoader & loader, dade_backend_t cpu,
                                          dv_test::RecordingResidencyManager & manager) {
    manager.register_context(runner.params_ctx);
    std::set<std::string> stored, created;
    for (const auto & [name, ts] : loader.tensor_storage_map) {
        stored.insert(name);
    }
    for (const auto & [name, t] : tensors) {
        created.insert(name);
    }
    EXPECT_EQ(created, stored);
    dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner.params_ctx, cpu);
    dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_TRUE(loader.load_tensors(tensors, {}, false));
    return weights;
}

// One runner over a one-file set of the fixture writer (file_name: the
// set's name + ".safetensors"), its weights loaded into a CPU buffer,
// beside numpy's case for the same file: script run with before, the
// file's quoted path and after as its arguments (no script: no case).
template <typename Runner> struct RunnerFixture {
    using Make   = std::function<std::unique_ptr<Runner>(dade_backend_t, const TensorStorageMap &,
                                                         std::shared_ptr<dv_test::RecordingResidencyManager>)>;
    using Gather = std::function<void(Runner &, std::map<std::string, dade_tensor *> &)>;

    dade_backend_t                                      cpu = dv_backend_cpu_init();
    TempDir                                             dir;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<Runner>                             runner;
    dade_backend_buffer_t                               weights = nullptr;
    std::map<std::string, dade_tensor *>                tensors;
    dv_test::RefCase                                    ref;

    RunnerFixture(const std::string & set, const std::string & script, const std::string & before,
                  const std::string & after, const Make & make, const Gather & gather) {
        const std::string path = dir.path + "/" + set + ".safetensors";
        std::string       error;
        if (!dv_fixture::write_fixture_set(set, dir.path, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        if (!script.empty()) {
            std::vector<dv_test::RefCase> cs = dv_test::reference_cases(script, before + " '" + path + "' " + after);
            if (cs.size() != 1) {
                ADD_FAILURE() << "no reference case for " << set;
                return;
            }
            ref = cs[0];
        }
        ModelLoader loader;
        if (!loader.init_from_file(path, "")) {
            ADD_FAILURE() << "cannot catalogue " << path;
            return;
        }
        runner = make(cpu, loader.tensor_storage_map, manager);
        gather(*runner, tensors);
        weights = load_weights(*runner, tensors, loader, cpu, *manager);
    }
    ~RunnerFixture() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    RunnerFixture(const RunnerFixture &)             = delete;
    RunnerFixture & operator=(const RunnerFixture &) = delete;

    const dv::Tensor<float> & t(const std::string & label) const { return ref.tensor(label); }
    bool has(const std::string & label) const {
        return std::find(ref.labels.begin(), ref.labels.end(), label) != ref.labels.end();
    }
    const dv::Tensor<float> & opt(const std::string & label) const {
        static const dv::Tensor<float> none;
        return has(label) ? t(label) : none;
    }
};

// The cut groups a graph carries, from its node and leaf names.
inline std::set<std::string> cut_groups(dade_cgraph * gf) {
    std::set<std::string> groups;
    const auto take = [&](const dade_tensor * t) {
        const std::string name = t->name;
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            groups.insert(name.substr(dv::dade_graph_cut::kCutPrefixLength,
                                      name.find('|') - dv::dade_graph_cut::kCutPrefixLength));
        }
    };
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        take(dade_graph_node(gf, i));
    }
    for (int i = 0; i < dv::dade_graph_cut::leaf_count(gf); ++i) {
        take(dv::dade_graph_cut::leaf_tensor(gf, i));
    }
    return groups;
}

} // namespace block_test
