// The checks the image families' runner tests share: names under the
// model's prefix, a detection table run over each map in both orders, a
// declared shape looked up by name, a refusal thrown with its message, a
// tiny fixture file loaded into a runner on the CPU (its folder, its path
// and the end of its run), the modulation weights zeroed, the graph-cut
// marks of a graph, and the runs every runner of the kind must pass alike:
// a run against its reference, flash attention within half precision of
// it, segments cut at the marks equal to the whole graph, and a refusal
// that is one error line and an empty result.
#pragma once

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "core/graph_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace image_test {

// A tensor's name under the diffusion model's prefix.
inline std::string P(const std::string & n) {
    return flux_test::kPrefix + "." + n;
}

// check(map) for the catalogue of entries in their order, then reversed:
// detection must not depend on which tensor the walk meets first.
template <class Check>
void in_either_order(const std::string & name, const std::vector<dv_test::CatalogueEntry> & entries, Check check) {
    for (bool reversed : { false, true }) {
        SCOPED_TRACE(name + (reversed ? " reversed" : ""));
        std::vector<dv_test::CatalogueEntry> e = entries;
        if (reversed) {
            std::reverse(e.begin(), e.end());
        }
        // the catalogue keeps insertion order, so the walk sees either order
        check(dv_test::catalogue(e));
    }
}

// The shape declared under prefix + "." + name; empty, with a failure
// added, when nothing is declared there.
inline std::vector<int64_t> declared(const flux_test::Shapes & shapes, const std::string & prefix,
                                     const std::string & name) {
    const auto it = shapes.find(prefix + "." + name);
    if (it == shapes.end()) {
        ADD_FAILURE() << "no " << name;
        return {};
    }
    return it->second;
}

// Every tensor whose name `zeroed` picks made constant 0.
inline void zero_tensors(std::vector<dv_fixture::FixtureTensor> & tensors,
                         const std::function<bool(const std::string &)> & zeroed) {
    for (dv_fixture::FixtureTensor & t : tensors) {
        if (zeroed(t.name)) {
            t.fill  = dv_fixture::Fill::Constant;
            t.value = 0.0f;
        }
    }
}

// A tiny model of the fixture writer in a folder of its own ("w.safetensors"),
// loaded into the runner make(stored) builds on the CPU; the runner's run is
// ended before the record frees it.
template <class Runner> struct FixtureRunner : flux_test::LoadedRunner<Runner> {
    block_test::TempDir dir;
    std::string         path = dir.path + "/w.safetensors";

    ~FixtureRunner() {
        if (this->runner) {
            this->runner->runner_end();
        }
    }

    // Writes tensors with the fixture seed and loads them; a failure added
    // (and no runner) when the file cannot be written.
    template <class Make>
    void load(const std::vector<dv_fixture::FixtureTensor> & tensors, uint64_t seed, const std::string & prefix,
              Make make) {
        std::string error;
        if (!dv_fixture::write_fixture_file(path, tensors, seed, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        this->weights = flux_test::load_runner(path, prefix, this->cpu, *this->manager, true, this->runner, make);
    }
};

// The names of the graph-cut marks among gf's nodes (without their prefix).
inline std::set<std::string> cut_marks(dade_cgraph * gf) {
    std::set<std::string> marks;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string name = dade_graph_node(gf, i)->name;
        if (name.rfind(dv::dade_graph_cut::kCutPrefix, 0) == 0) {
            marks.insert(name.substr(dv::dade_graph_cut::kCutPrefixLength));
        }
    }
    return marks;
}

// run() throws std::runtime_error with `message`; if it returns, a failure
// saying `returned`.
template <class Run>
void expect_throws(Run run, const std::string & message, const char * returned = "accepted") {
    try {
        run();
        ADD_FAILURE() << returned;
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// The inputs of one image: the latent, its timestep and the prompt context.
inline DiffusionParams image_inputs(dv::Tensor<float> & x, dv::Tensor<float> & t, dv::Tensor<float> & context) {
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &context;
    return p;
}

// A run's output against the reference's: the given shape, the
// reference's, and values within 1e-4.
inline void expect_reference_output(const dv::Tensor<float> & got, const dv::Tensor<float> & want,
                                    const std::vector<int64_t> & shape) {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.shape(), shape);
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_TRUE(block_test::close_to(got, want, 1e-4));
}

// run() on the flash path is within half precision of reference() (checked
// at the scale of the values) and differs from the plain path's output, so
// the flash path did run; the flag is cleared after.
template <class Runner, class Run, class Reference>
void expect_flash_within_half_precision(Runner & runner, Run run, Reference reference) {
    const dv::Tensor<float> plain = run();
    runner.flash_attn_enabled     = true;
    const dv::Tensor<float> got   = run();
    runner.flash_attn_enabled     = false;
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(block_test::close_to_scale(got, reference(), 1e-3));
    EXPECT_NE(got.values(), plain.values());  // the flash path did run
}

// run() as one graph (one segment), then cut into segments at its marks
// with the same output; segments(count) checks the count of the cut run.
template <class Runner, class Run, class Segments>
void expect_segments_equal_whole(Runner & runner, Run run, Segments segments) {
    const dv::Tensor<float> whole = run();
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(runner.last_segment_count, 1u);
    runner.always_segment       = true;
    const dv::Tensor<float> cut = run();
    segments(runner.last_segment_count);
    ASSERT_FALSE(cut.empty());
    EXPECT_TRUE(block_test::close_to(cut, whole, 1e-6));
}

// run() gives nothing and logs `message` once as an error.
template <class Run> void expect_refused(Run run, const std::string & message) {
    dv_test::LogCapture log;
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, message), 1u);
}

// An image run's inputs the runner refuses, and its error line.
struct InputRefusal {
    const char *      name;
    dv::Tensor<float> x, t, context;
    std::string       message;
};

// Each refusal's inputs given to the runner: one error line, no output.
template <class Runner> void expect_input_refusals(Runner & runner, const std::vector<InputRefusal> & cases) {
    for (const InputRefusal & k : cases) {
        SCOPED_TRACE(k.name);
        expect_refused([&] { return runner.compute(2, k.x, k.t, k.context); }, k.message);
    }
}

// A call without a latent (timesteps alone) is refused with the runner's
// desc before anything is built.
template <class Runner> void expect_latent_required(Runner & runner, dv::Tensor<float> & t, const std::string & desc) {
    DiffusionParams p;
    p.timesteps = &t;
    expect_refused([&] { return runner.compute(2, p); },
                   desc + ": diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
}

}  // namespace image_test
