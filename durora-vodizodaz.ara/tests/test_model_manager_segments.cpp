// The toy runner (layers of GELU(W·x + b), one cut group each) with the
// model manager on mock MTL0: weights read from a GGUF file into host
// params storage, staged segment by segment with the next segment's
// weights prefetched on a second backend, under a budget small enough that
// earlier segments' copies must be evicted. The output equals the toy's
// whole run on the CPU bit for bit, and the device's trace shows every
// segment's weights uploaded (and a prefetch waited for) before that
// segment computes.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "model_manager_fixture.h"
#include "runner_test_util.h"
#include "toy_runner.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace test_model_manager_segments {

using dv_test::MtlBackends;
using dv_test::ToyConfig;
using dv_test::ToyRunner;
using gguf_test_files::TensorSpec;

constexpr int kLayers = 6;
constexpr int kDim    = 64;

ToyConfig config() {
    ToyConfig cfg;
    cfg.layers = kLayers;
    cfg.dim    = kDim;
    cfg.tokens = 4;
    return cfg;
}

std::vector<TensorSpec> file_tensors() {
    std::vector<TensorSpec> specs;
    const float             scale = 1.5f / 8.0f;  // keeps activations near 1 over the layers
    for (int i = 0; i < kLayers; ++i) {
        const std::string layer = "layer." + std::to_string(i);
        specs.push_back({ layer + ".weight", DADE_TYPE_F32, { kDim, kDim }, true, -1, "", scale });
        specs.push_back({ layer + ".bias", DADE_TYPE_F32, { kDim }, true, -1, "", 0.5f });
    }
    return specs;
}

// The toy's weights take the file's values.
void use_file_values(ToyRunner & toy) {
    for (const TensorSpec & spec : file_tensors()) {
        dade_tensor * t = nullptr;
        for (dade_tensor * w : toy.weights) {
            t = spec.name == w->name ? w : t;
        }
        for (dade_tensor * b : toy.biases) {
            t = spec.name == b->name ? b : t;
        }
        ASSERT_NE(t, nullptr) << spec.name;
        const std::vector<uint8_t> bytes = gguf_test_files::tensor_bytes(spec);
        std::vector<float>         v(bytes.size() / sizeof(float));
        memcpy(v.data(), bytes.data(), bytes.size());
        toy.values[t] = v;
    }
}

// Positions of the trace entries that start with prefix.
std::vector<size_t> positions(const std::vector<std::string> & trace, const std::string & prefix) {
    std::vector<size_t> out;
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].rfind(prefix, 0) == 0) {
            out.push_back(i);
        }
    }
    return out;
}

TEST(ModelManagerSegments, SegmentedWithPrefetchUnderABudgetEqualsTheWholeCpuRun) {
    // the reference: the whole graph on the CPU
    dade_backend * cpu = dade_backend_cpu_init();
    std::optional<dv::Tensor<float>> whole;
    {
        dv_test::ManagedToy ref(cpu, config(), false);
        use_file_values(ref.toy);
        ref.toy.place_all(cpu);
        whole = ref.toy.run();
        ASSERT_TRUE(whole.has_value());
        ASSERT_EQ(ref.toy.last_segment_count, 1u);
    }

    model_manager_fixture::ModelFiles files;
    const std::string                 path = files.write("toy.gguf", file_tensors());
    MtlBackends                       mtl;
    fake_device::Device *             dev     = fake_device::mtl_device(0);
    auto                              manager = std::make_shared<ModelManager>();
    ASSERT_TRUE(manager->add_file(path, ""));
    ToyRunner                            toy(mtl.mtl0, manager, config());
    std::map<std::string, dade_tensor *> names;
    for (int i = 0; i < kLayers; ++i) {
        names[toy.weights[size_t(i)]->name] = toy.weights[size_t(i)];
        names[toy.biases[size_t(i)]->name]  = toy.biases[size_t(i)];
    }
    ASSERT_TRUE(manager->register_param_tensors(COMPONENT_DIFFUSION, names, ModelManager::RESIDENCY_PARAMS, mtl.mtl0,
                                                cpu));
    ASSERT_TRUE(manager->validate_registered_tensors());

    // room for about two segments' weights (16.25 KiB each) beside the
    // runner's own buffers
    const size_t segment_weights = (kDim * kDim + kDim) * sizeof(float);
    toy.max_graph_vram_bytes     = 40 * 1024;
    dv_test::LogCapture log;
    dev->reset_trace();
    const auto segmented = toy.run();
    ASSERT_TRUE(segmented.has_value()) << (log.at(DV_LOG_ERROR).empty() ? "" : log.at(DV_LOG_ERROR).front());
    EXPECT_EQ(toy.last_segment_count, size_t(kLayers + 1));
    EXPECT_TRUE(dv_test::same_tensor(*whole, *segmented));

    // earlier segments' copies were evicted on the way, and never more than
    // the budget was kept
    size_t released = 0;
    for (const std::string & line : log.at(DV_LOG_VERBOSE)) {
        released += line.rfind("model manager released compute params", 0) == 0;
    }
    EXPECT_GE(released, 1u);
    EXPECT_FALSE(manager->states_by_tensor.at(toy.weights[0])->compute_staged);
    EXPECT_LE(manager->compute_backend_resident_bytes(mtl.mtl0), 3 * segment_weights);

    // every layer's weights went up before its segment computed; those that
    // were prefetched were waited for first
    const std::vector<std::string> & trace    = dev->trace;
    const std::vector<size_t>        computes = positions(trace, "compute ");
    ASSERT_EQ(computes.size(), size_t(kLayers + 1));
    size_t prefetched = 0;
    for (int i = 0; i < kLayers; ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        const std::string   name  = "layer." + std::to_string(i) + ".weight";
        std::vector<size_t> sets  = positions(trace, "set " + name + " ");
        std::vector<size_t> async = positions(trace, "async " + name + " ");
        ASSERT_EQ(sets.size() + async.size(), 1u) << "uploaded once";
        const size_t upload = sets.empty() ? async[0] : sets[0];
        EXPECT_LT(upload, computes[size_t(i)]);
        if (i >= 2) {
            EXPECT_GT(upload, computes[size_t(i) - 2]) << "one segment ahead, not earlier";
        }
        if (!async.empty()) {
            ++prefetched;
            // the event recorded after the upload is waited for before the
            // segment computes
            bool waited = false;
            for (size_t p = upload; p < computes[size_t(i)]; ++p) {
                waited = waited || trace[p].rfind("wait ", 0) == 0;
            }
            EXPECT_TRUE(waited);
        }
    }
    EXPECT_GE(prefetched, size_t(kLayers - 2)) << "the later segments' weights were fetched ahead";

    // a second run, with the copies left by the first, gives the same
    const auto again = toy.run();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*whole, *again));
    toy.runner_end();
    EXPECT_TRUE(manager->staging_blocks.empty()) << "the use period's end evicts the copies";
    // the weights go before the runner that owns their tensors
    EXPECT_TRUE(manager->unregister_param_tensors(COMPONENT_DIFFUSION, nullptr));
    dade_backend_free(cpu);
}

} // namespace test_model_manager_segments
