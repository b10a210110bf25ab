// The harness of the Ming-Image and LLaDA-Image text-stack tests: a fixture
// file written and catalogued, runners' parameters placed on the CPU and
// loaded from it, host tensors written into the JSON cases of
// tests/reference/image_te_ref.py, and seeded inputs.
#pragma once

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "llm_fixture_config.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "core/runner.h"
#include "model/te/llada_image_sigvq.h"
#include "model/te/llada_image_te.h"
#include "model_loader.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace image_te_test {

// One fixture file loaded into the runners handed to load().
struct Bench {
    // Members are destroyed in reverse order, so the loader goes before the folder that holds its
    // file.
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager =
        std::make_shared<dv_test::RecordingResidencyManager>();
    std::vector<dade_backend_buffer_t>                  buffers;

    // Failures are recorded with EXPECT because gtest's ASSERT macros return from the function,
    // which a constructor does not allow. A test therefore goes on after a failed write or
    // catalogue step.
    explicit Bench(const std::vector<dv_fixture::FixtureTensor> & tensors, uint64_t seed = 31) {
        path = dir.path + "/weights.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, seed, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
    }
    ~Bench() {
        // The buffers were allocated on `cpu`, so they are freed before the backend.
        for (dade_backend_buffer_t b : buffers) {
            dade_backend_buffer_free(b);
        }
        dade_backend_free(cpu);
    }
    Bench(const Bench &)             = delete;
    Bench & operator=(const Bench &) = delete;

    // Places every runner's parameters and loads params (their full names).
    bool load(const std::vector<DADERunner *> & runners, std::map<std::string, dade_tensor *> & params) {
        // All runners get their storage before the single load below, so that params may name
        // tensors of several runners. The buffers are kept for the destructor to free.
        for (DADERunner * r : runners) {
            manager->register_context(r->params_ctx);
            buffers.push_back(dade_backend_alloc_ctx_tensors(r->params_ctx, cpu));
        }
        return loader.load_tensors(params, {}, false);
    }
};

// {"shape":[innermost first],"values":[...]}
inline std::string tensor_json(const dv::Tensor<float> & t) {
    std::ostringstream o;
    // Nine significant digits are enough for any finite float to be read back as exactly the same
    // value, so the text adds no error to the comparison with the reference.
    o.precision(9);
    o << "{\"shape\":[";
    // The comma goes before every element but the first. A shape of {2, 3} gives "shape":[2,3],
    // followed by six values in memory order.
    for (size_t i = 0; i < t.shape().size(); ++i) {
        o << (i ? "," : "") << t.shape()[i];
    }
    o << "],\"values\":[";
    for (int64_t i = 0; i < t.numel(); ++i) {
        o << (i ? "," : "") << t.data()[i];
    }
    o << "]}";
    return o.str();
}

// The reference's case for the JSON document.
inline std::vector<dv_test::RefCase> reference(const block_test::TempDir & dir, const std::string & json) {
    // The name is fixed, so a second call with the same folder overwrites the earlier case.
    const std::string case_path = dir.path + "/case.json";
    {
        // The inner scope closes the stream, which flushes it; without it the script could read an
        // incomplete file.
        std::ofstream o(case_path);
        o << json;
    }
    return dv_test::reference_cases("image_te_ref.py", "'" + case_path + "'");
}

// Seeded values in [lo, hi).
inline dv::Tensor<float> seeded(std::vector<int64_t> shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    dv::Tensor<float> t(shape);
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same sequence on every platform.
    // The added 1 gives seed 0 a nonzero start.
    uint32_t          s = seed * 2654435761u + 1;
    for (float & v : t.values()) {
        s = s * 1664525u + 1013904223u;
        // The low 8 bits, the least random ones of such a generator, are dropped. The remaining 24
        // fit a float exactly and give a fraction below 1. With seed 0 and the default range, the
        // first state is 1015568748, the fraction about 0.236 and the value about -0.527.
        v = lo + (hi - lo) * float(s >> 8) / float(1 << 24);
    }
    return t;
}

// The networks' configurations of a fixture record.
inline LLaDAImageTE::QueryFormerConfig qf_config(const dv_fixture::LLaDAImageFixture & f) {
    LLaDAImageTE::QueryFormerConfig c;
    c.num_queries       = f.queries;
    c.hidden_size       = f.width;
    c.num_heads         = f.qf_heads;
    c.intermediate_size = f.qf_intermediate;
    return c;
}

inline LLaDAImageTE::TextProjectionConfig tp_config(const dv_fixture::LLaDAImageFixture & f) {
    LLaDAImageTE::TextProjectionConfig c;
    c.hidden_size       = f.width;
    c.intermediate_size = f.tp_intermediate;
    c.num_layers        = f.tp_layers;
    c.num_heads         = f.tp_heads;
    c.output_size       = f.tp_output;
    return c;
}

inline LLaDAImageTE::SigVQConfig vq_config(const dv_fixture::LLaDAImageFixture & f) {
    LLaDAImageTE::SigVQConfig c;
    c.patch_size        = f.vq_patch;
    // The side in pixels, derived so that it always divides into whole patches: patch 2 and grid 4
    // give 8.
    c.image_size        = f.vq_patch * f.vq_grid;
    c.hidden_size       = f.vq_hidden;
    c.intermediate_size = f.vq_intermediate;
    c.num_layers        = f.vq_layers;
    c.num_heads         = f.vq_heads;
    c.codebook_size     = f.vq_codes;
    c.codebook_dim      = f.vq_code_dim;
    c.prior_dim         = f.vq_prior;
    return c;
}

// The language model configuration as the numpy references read it.
inline std::string llm_json(const char * arch, const LLM::LLMConfig & c) {
    return std::string("{\"arch\":\"") + arch + "\",\"hidden\":" + std::to_string(c.hidden_size) +
           ",\"heads\":" + std::to_string(c.num_heads) + ",\"kv_heads\":" + std::to_string(c.num_kv_heads) +
           ",\"head_dim\":" + std::to_string(c.head_dim) + ",\"layers\":" + std::to_string(c.num_layers) +
           ",\"experts\":" + std::to_string(c.num_experts) + ",\"dense\":" + std::to_string(c.first_dense_layers) +
           "}";
}

// The detected configuration with what detection cannot see at this width.
inline LLM::LLMConfig reduced(const TensorStorageMap & map, const std::string & prefix, LLM::LLMArch arch,
                              const dv_fixture::LLMFixture & f) {
    bool           vision = false;
    LLM::LLMConfig c      = LLM::LLMConfig::detect_from_weights(map, prefix, arch, vision, {});
    // Weight shapes give only the product of head count and head size: a projection 64 wide may be
    // 4 heads of 16 or 8 of 8. The fixture's own values therefore replace the detected ones.
    c.num_heads           = f.num_heads;
    c.num_kv_heads        = f.num_kv_heads;
    c.head_dim            = f.head_dim;
    // A fixture without experts is a dense model and keeps its expert fields as detected.
    if (f.num_experts > 0) {
        dv_test::reduced_group_experts(c, f);
    }
    return c;
}

} // namespace image_te_test
