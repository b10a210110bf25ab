// The "flux2-klein" stage adapter: its declaration refusals in their
// order, the groups it owns before and after a plan, the block prefixes a
// stage leaves unheld, the planned weight bytes against a Python sum over
// a fixture file's safetensors header, the hop bytes, the shape fragment,
// and a step through the adapter equal to the runner's own stage entry.

#include "dv_stage_flux.h"
#include "dv_stage.h"
#include "fake_stages.h"

#include "block_test_util.h"
#include "core/dade_extend_backend.h"
#include "halden_fixtures.h"
#include "model_loader.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace test_dv_stage_flux {

using namespace zedudud;

const std::string kPrefix = "model.diffusion_model";

using fake_stages::shape;

// These match the fixture model: the built runner reports a hidden size of 256, and the context
// tensor fed to it has 64 values per token.
const std::map<std::string, int64_t> kDims = { { "hidden_size", 256 }, { "context_in_dim", 64 } };

// Some cases carry two faults so that the reported error reveals which check runs first.
TEST(FluxDenoiser, PlanRefusalsInTheirOrder) {
    const std::string both = "a dit stage must declare both the 'double' and 'single' block lists; a range the frame "
                             "omits is a range the runner would infer from the weights it happens to hold";
    const std::string dims = "a dit stage must declare the hidden_size and context_in_dim dims; a block-range shard "
                             "holds no tensor that gives either";
    const std::string none = "this dit stage runs no blocks";
    // The three escaped bytes are a UTF-8 em dash. A hex escape takes as many hex digits as follow
    // it, so the space after \x94 is what ends it.
    const std::string together =
        "the 'embedders' and 'modulation' groups must travel together \xE2\x80\x94 `time_in` and the shared "
        "Modulation Linears live with the patchify that feeds them, and modulation without embedders builds a graph "
        "with no timestep input, so every step denoises at the wrong sigma";
    const BlockRange d{ "double", 0, 2, 2 }, s{ "single", 0, 2, 2 };
    struct Case {
        const char * name;
        StageShape   shape;
        std::string  error;  // empty: accepted
    };
    // double_only_no_dims lacks a list and the dims and must report the list; no_dims_no_blocks
    // lacks dims and blocks and must report the dims. List names are case-sensitive, so "Double"
    // counts as missing. final_layer may be declared alone, while embedders and modulation are
    // refused unless both are present. An unknown group is no reason to refuse.
    const std::vector<Case> cases = {
        { "double_only_no_dims", shape({ d }, {}, {}), both },
        { "single_only", shape({ s }, { "embedders", "modulation" }, kDims), both },
        { "lists_named_by_case", shape({ { "Double", 0, 2, 2 }, s }, {}, kDims), both },
        { "no_blocks", shape({ { "double", 1, 1, 2 }, { "single", 2, 2, 2 } }, {}, kDims), none },
        { "no_context_dim", shape({ d, s }, {}, { { "hidden_size", 256 } }), dims },
        { "no_dims_no_blocks", shape({ { "double", 0, 0, 2 }, { "single", 0, 0, 2 } }, {}, {}), dims },
        { "modulation_alone", shape({ d, s }, { "modulation" }, kDims), together },
        { "embedders_alone", shape({ d, s }, { "embedders", "final_layer" }, kDims), together },
        { "final_layer_only", shape({ d, s }, { "final_layer" }, kDims), "" },
        { "nothing_owned", shape({ d, s }, {}, kDims), "" },
        { "unknown_group", shape({ d, s }, { "embedders", "modulation", "lora" }, kDims), "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FluxDenoiser a(VERSION_FLUX2_KLEIN);
        std::string  error;
        // The return value and the text must agree: plan() succeeds exactly when the case expects
        // no message, and then leaves the error empty.
        EXPECT_EQ(a.plan(c.shape, error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

// An unplanned adapter answers as if it held the whole model, owning the three known groups. After
// a plan only the declared ones remain.
TEST(FluxDenoiser, OwnsBeforeAndAfterPlan) {
    FluxDenoiser a(VERSION_FLUX2_KLEIN);
    for (const char * g : { "embedders", "modulation", "final_layer" }) {
        EXPECT_TRUE(a.owns(g)) << g;
    }
    EXPECT_FALSE(a.owns("lora"));
    std::string error;
    // An empty double list is fine as long as the other list runs something; single [1, 2)
    // supplies one block. The unknown "lora" group is accepted but appears neither in owns() nor
    // in the fragment.
    ASSERT_TRUE(a.plan(shape({ { "double", 0, 0, 2 }, { "single", 1, 2, 2 } }, { "final_layer", "lora" }, kDims), error));
    EXPECT_FALSE(a.owns("embedders"));
    EXPECT_FALSE(a.owns("modulation"));
    EXPECT_TRUE(a.owns("final_layer"));
    EXPECT_FALSE(a.owns("lora"));
    EXPECT_EQ(a.shape_json(), ",\"ranges\":[{\"list\":\"double\",\"begin\":0,\"end\":0,\"total\":2},"
                              "{\"list\":\"single\",\"begin\":1,\"end\":2,\"total\":2}],\"owns\":[\"final_layer\"]");
}

TEST(FluxDenoiser, UnheldPrefixesNameOnlyTheBlocksOutsideTheRanges) {
    FluxDenoiser a(VERSION_FLUX2_KLEIN);
    EXPECT_TRUE(a.unheld_prefixes(kPrefix).empty());  // nothing planned
    std::string error;
    // double [2, 4) of 5 leaves blocks 0, 1 and 4 outside, and single [0, 10) of 10 leaves none.
    // No group is declared either, yet the expected set names no group tensors: this adapter
    // reports blocks only.
    ASSERT_TRUE(a.plan(shape({ { "double", 2, 4, 5 }, { "single", 0, 10, 10 } }, {}, kDims), error));
    EXPECT_EQ(a.unheld_prefixes(kPrefix),
              (PrefixSet{ "model.diffusion_model.double_blocks.0.", "model.diffusion_model.double_blocks.1.",
                          "model.diffusion_model.double_blocks.4." }));
}

TEST(FluxDenoiser, FreshShapeFragmentParsesAsJson) {
    const FluxDenoiser a(VERSION_FLUX2_KLEIN);
    const std::string  frag = a.shape_json();
    // Before a plan the totals are 0, because this family's block counts come from the
    // declaration, while the groups are already listed.
    EXPECT_EQ(frag, ",\"ranges\":[{\"list\":\"double\",\"begin\":0,\"end\":0,\"total\":0},"
                    "{\"list\":\"single\",\"begin\":0,\"end\":0,\"total\":0}],"
                    "\"owns\":[\"embedders\",\"modulation\",\"final_layer\"]");
    // The fragment begins with a comma, so it is valid JSON only after an existing member; the
    // wrapper supplies one along with the closing brace.
    const nlohmann::json j = nlohmann::json::parse("{\"stage\":\"d\"" + frag + "}");
    EXPECT_EQ(j["ranges"].size(), 2u);
    EXPECT_EQ(j["owns"].size(), 3u);
}

// The fixture's klein file with two tensors that sit in no block: one under
// a digit-less "double_blocks." name, one outside the prefix.
struct KleinFile {
    block_test::TempDir dir;
    std::string         path;
    TensorStorageMap    stored;
    KleinFile() {
        path         = dir.path + "/klein.safetensors";
        auto tensors = dv_fixture::flux_tensors(dv_fixture::flux_fixture("flux2-klein"), kPrefix);
        // 4 x 3 F16 values are 24 bytes that belong to no numbered block, so they must be counted
        // whatever ranges a stage has.
        tensors.push_back({ kPrefix + ".double_blocks.extra.weight", { 4, 3 }, dv_fixture::Fill::Weight, DADE_TYPE_F16 });
        // Sits outside kPrefix, so its 32 bytes must not appear in any sum, not even the unplanned
        // one.
        tensors.push_back({ "text_encoders.other.weight", { 8 }, dv_fixture::Fill::Bias, DADE_TYPE_F32 });
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 84, &error)) << error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        stored = loader.tensor_storage_map;
    }
};

// Python's sum of the header's byte spans for the tensors under the prefix
// that the stage holds (digit-less block markers count as no block).
uint64_t python_planned_bytes(const std::string & dir, const std::string & path, int db, int de, int sb, int se) {
    static const char * script = R"PY(
import json, re, struct, sys
path, db, de, sb, se = sys.argv[1], *map(int, sys.argv[2:6])
with open(path, "rb") as f:
    n = struct.unpack("<Q", f.read(8))[0]
    header = json.loads(f.read(n))
total = 0
for name, t in header.items():
    if name == "__metadata__" or not name.startswith("model.diffusion_model"):
        continue
    d = re.search(r"double_blocks\.(\d+)", name)
    s = re.search(r"single_blocks\.(\d+)", name)
    if d and not db <= int(d.group(1)) < de:
        continue
    if s and not sb <= int(s.group(1)) < se:
        continue
    total += t["data_offsets"][1] - t["data_offsets"][0]
print(total)
)PY";
    // The path is quoted for the command line; the four bounds follow as argv[2] to argv[5], in
    // the order the script unpacks them.
    return dv_test::run_python_count(dir + "/sum.py", script,
                            "'" + path + "' " + std::to_string(db) + " " + std::to_string(de) + " " +
                                std::to_string(sb) + " " + std::to_string(se));
}

TEST(FluxDenoiser, PlannedBytesEqualAPythonSumOverTheHeader) {
    KleinFile f;
    struct Case {
        const char * name;
        int          db, de, sb, se;
    };
    for (const Case & c : std::vector<Case>{ { "first_double", 0, 1, 0, 0 }, { "second_single", 0, 0, 1, 2 },
                                             { "all", 0, 2, 0, 2 } }) {
        SCOPED_TRACE(c.name);
        FluxDenoiser a(VERSION_FLUX2_KLEIN);
        std::string  error;
        // No group is declared, yet the Python sum still includes the tensors outside the numbered
        // blocks. planned_bytes() here narrows by block range and not by owned group.
        ASSERT_TRUE(a.plan(shape({ { "double", c.db, c.de, 2 }, { "single", c.sb, c.se, 2 } }, {}, kDims), error));
        EXPECT_EQ(a.planned_bytes(f.stored, kPrefix), python_planned_bytes(f.dir.path, f.path, c.db, c.de, c.sb, c.se));
    }
    // unplanned: every tensor under the prefix
    FluxDenoiser fresh(VERSION_FLUX2_KLEIN);
    // 1 << 30 is an upper bound far above the fixture's block numbers, so the script filters
    // nothing out except by prefix.
    EXPECT_EQ(fresh.planned_bytes(f.stored, kPrefix), python_planned_bytes(f.dir.path, f.path, 0, 1 << 30, 0, 1 << 30));
    // a header whose extents overflow saturates instead of wrapping
    TensorStorageMap huge;
    TensorStorage    t;
    t.type  = DADE_TYPE_F32;
    // 2^40 x 2^30 elements of 4 bytes come to 2^72 bytes, beyond 64 bits. A wrapped product could
    // look like a tiny model.
    t.ne[0] = int64_t(1) << 40;
    t.ne[1] = int64_t(1) << 30;
    huge[kPrefix + ".img_in.weight"] = t;
    EXPECT_EQ(fresh.planned_bytes(huge, kPrefix), UINT64_MAX);
}

// Built on the fixture's klein file: the runner's sizes, the hop bytes and
// a step through the adapter.
TEST(FluxDenoiser, BuiltAdapterAnswersAndComputes) {
    KleinFile      f;
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // The inner scope destroys the adapter and its weights before dade_backend_free() releases
        // the backend they were created on.
        FluxDenoiser a(VERSION_FLUX2_KLEIN);
        std::string  error;
        ASSERT_TRUE(a.plan(shape({ { "double", 0, 2, 2 }, { "single", 0, 2, 2 } },
                                 { "embedders", "modulation", "final_layer" }, kDims),
                           error));
        auto stage_weights = std::make_shared<StageWeights>();
        // build() creates the runner that the size queries and compute() use below, so it has to
        // follow an accepted plan().
        a.build(cpu, f.stored, kPrefix, stage_weights);
        EXPECT_EQ(a.patch_size(), 1);
        EXPECT_EQ(a.hidden_size(), 256);
        EXPECT_EQ(a.hop_extra_rows(), 16);
        StagedGeometry g;
        g.latent_w = 64;
        g.latent_h = 48;
        g.n_txt    = 512;
        g.ref_hw   = { { 32, 32 } };
        // 64 x 48 = 3,072 latent rows, 512 text rows, 32 x 32 = 1,024 reference rows and the 16
        // extra rows make 4,624 rows, each of 256 floats of 4 bytes.
        EXPECT_EQ(a.hop_bytes(g), uint64_t(4) * 256 * 4624);
        // the Part's example at patch 2 and hidden 8
        a.runner->config.patch_size  = 2;
        a.runner->config.hidden_size = 8;
        StagedGeometry e;
        e.latent_w = 5;
        e.latent_h = 4;
        e.n_txt    = 3;
        // Sides round up to whole patches: 5 x 4 at patch 2 gives 3 x 2 = 6 rows. With 3 text rows
        // and 16 extra that is 25 rows of 8 floats, 800 bytes; rounding down would give 736.
        EXPECT_EQ(a.hop_bytes(e), 800u);
        e.latent_w = int64_t(1) << 40;
        e.latent_h = int64_t(1) << 40;
        // Even after halving, the sides multiply to 2^78 rows, so the count must saturate.
        EXPECT_EQ(a.hop_bytes(e), UINT64_MAX);
        // The real values go back before the parameters are collected and the step runs, since the
        // fixture's weights are sized for hidden 256.
        a.runner->config.patch_size  = 1;
        a.runner->config.hidden_size = 256;

        ParamMap params;
        a.get_param_tensors(params, kPrefix);
        std::string alloc_error;
        // The order matters: the parameter tensors are collected first, then given storage on the
        // backend, and only then filled from the file.
        ASSERT_TRUE(stage_weights->allocate(params, cpu, alloc_error)) << alloc_error;
        ModelLoader           loader;
        ASSERT_TRUE(loader.init_from_file(f.path, ""));
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
        StagedDenoiserInputs in;
        in.x        = dv::Tensor<float>({ 3, 2, 128, 1 });
        in.context  = dv::Tensor<float>({ 64, 4, 1 });
        for (int64_t i = 0; i < in.x.numel(); ++i) {
            // A repeating pattern from -0.5 to about 0.42, the same on each run but not constant;
            // i = 2 gives 14 % 13 = 1, so 1/13 - 0.5. The context uses different factors so the
            // two inputs don't share a pattern.
            in.x[i] = float((i * 7) % 13) / 13.0f - 0.5f;
        }
        for (int64_t i = 0; i < in.context.numel(); ++i) {
            in.context[i] = float((i * 5) % 11) / 11.0f - 0.5f;
        }
        in.timestep = dv::Tensor<float>::from_vector({ 0.5f });
        StagedGeometry s;
        s.latent_w = 3;
        s.latent_h = 2;
        s.n_txt    = 4;
        const HostTensor got  = a.compute(2, s, in);
        // The same runner is called directly with the same inputs and the sizes spelled out as 3,
        // 2, 4 and no references, so a difference can only come from how the adapter passes its
        // arguments on.
        const HostTensor want = a.runner->compute_stage(2, Flux::FluxRunner::StageGeometry{ 3, 2, 4, {} }, in.timestep,
                                                        in.x, in.context, {}, {}, {}, {});
        ASSERT_FALSE(got.empty());
        // Exact equality without a tolerance. The check for an empty result comes first because
        // two empty results would also compare equal.
        EXPECT_EQ(got.values(), want.values());
        // stage_weights is declared after the adapter, so the local handle would be destroyed
        // first. Resetting the runner here releases it while that handle and the backend still
        // exist.
        a.runner.reset();
    }
    dade_backend_free(cpu);
}

// The row is found by name, so its position in the table may change. The cast checks the concrete
// type, and the early return leaves the failure at the end for a table without such a row.
TEST(FluxDenoiser, TheFamilyTableBuildsIt) {
    for (const StagedFamily & fam : kStagedFamilies) {
        if (std::string(fam.name) == "flux2-klein") {
            auto d = fam.make_denoiser(fam.version);
            EXPECT_NE(dynamic_cast<FluxDenoiser *>(d.get()), nullptr);
            EXPECT_EQ(d->hop_extra_rows(), fam.hop_extra_rows);
            return;
        }
    }
    ADD_FAILURE() << "no flux2-klein row";
}

} // namespace test_dv_stage_flux
