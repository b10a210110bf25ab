// The "flux3-klein" stage adapter: its thirteen declaration refusals in
// their order, the reference count a step may carry, the hop bytes with
// their overflow refusal, the prefixes a stage leaves unheld and the bytes
// it plans, the shape fragment, the shard held to the tree the stage
// declares, and the family table's row.

#include "dv_stage_flux3.h"
#include "dv_stage.h"
#include "fake_stages.h"

#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_dv_stage_flux3 {

using namespace zedudud;
using fake_stages::shape;

const std::string kPrefix = "model.diffusion_model";

const std::map<std::string, int64_t> kDims = { { "hidden_size", 3072 }, { "context_in_dim", 20480 },
                                               { "channels", 128 } };

// The four lists: each early one [b, e) of depth, "single" [sb, se) of single.
std::vector<BlockRange> lists(std::pair<int, int> image, std::pair<int, int> cond, std::pair<int, int> txt,
                              std::pair<int, int> single, int depth = 5, int single_depth = 28) {
    return { { "image", image.first, image.second, depth },
             { "image_cond", cond.first, cond.second, depth },
             { "txt", txt.first, txt.second, depth },
             { "single", single.first, single.second, single_depth } };
}

TEST(Flux3Denoiser, PlanRefusalsInTheirOrder) {
    const std::string missing = "a dit stage must declare the 'image', 'image_cond', 'txt' and 'single' lists; a "
                                "range the frame omits is a range the runner would infer from the weights it "
                                "happens to hold";
    const std::string totals  = "the three early lists share one depth and the joint has its own; declare both totals";
    const std::string both    = "a stage holds early blocks or a slice of the joint, unless it holds the whole "
                                "model: one graph that builds both representations pays for both";
    const std::string nothing = "this dit stage runs no blocks and owns no embedders";
    const std::string no_joint = "the stage that owns the embedders holds no slice of the joint: the early stacks "
                                 "run between the embedding and the joint";
    const std::string whole = "a stage that holds the whole model owns the embedders \xE2\x80\x94 they are what its "
                              "early stacks read";
    const std::string dims = "a dit stage must declare the hidden_size, context_in_dim and channels dims; a "
                             "block-range shard holds no tensor that gives them";
    const std::string width = "hidden_size must be a multiple of 128 \xE2\x80\x94 the rotary axes are 32+32+32+32";
    const std::string travel = "the 'embedders' and 'modulation' groups must travel together \xE2\x80\x94 the "
                               "timestep embedders and the modulation tables are one stage's weights, and modulation "
                               "without a timestep builds a graph that denoises at the wrong sigma";
    const std::string belongs  = "the final layer belongs to the stage that runs the last joint block";
    const std::string velocity = "the stage that runs the last joint block owns the final layer; a hop out of it is a "
                                 "velocity nobody converts";
    const std::vector<std::string> first = { "embedders", "modulation" };
    const std::vector<std::string> all   = { "embedders", "modulation", "final_layer" };
    std::vector<BlockRange>        no_single = lists({ 0, 5 }, { 0, 5 }, { 0, 5 }, { 0, 28 });
    no_single.pop_back();
    auto              with = [](std::map<std::string, int64_t> d, const char * k, int64_t v) {
        d[k] = v;
        return d;
    };
    struct Case {
        const char * name;
        StageShape   shape;
        std::string  error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        { "no_single_list", shape(no_single, all, kDims), missing },
        { "totals_5_5_4",
          shape({ { "image", 0, 5, 5 }, { "image_cond", 0, 5, 5 }, { "txt", 0, 4, 4 }, { "single", 0, 28, 28 } }, all,
                kDims),
          totals },
        { "early_and_a_joint_slice", shape(lists({ 0, 2 }, { 0, 0 }, { 0, 0 }, { 0, 28 }), all, kDims), both },
        { "no_blocks_final_layer_only", shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }), { "final_layer" }, kDims),
          nothing },
        { "embedders_with_joint_only", shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 10 }), first, kDims), no_joint },
        { "embedders_txt_from_1", shape(lists({ 0, 3 }, { 0, 0 }, { 1, 3 }, { 0, 0 }), first, kDims),
          "the stage that owns the embedders starts each stream it advances at block 0, and its 'txt' range starts "
          "at 1" },
        { "whole_without_embedders", shape(lists({ 0, 5 }, { 0, 5 }, { 0, 5 }, { 0, 28 }), { "final_layer" }, kDims),
          whole },
        { "no_channels_dim", shape(lists({ 0, 5 }, { 0, 5 }, { 0, 5 }, { 0, 0 }), first,
                                   { { "hidden_size", 3072 }, { "context_in_dim", 20480 } }),
          dims },
        { "width_3000", shape(lists({ 0, 5 }, { 0, 5 }, { 0, 5 }, { 0, 0 }), first, with(kDims, "hidden_size", 3000)),
          width },
        // the dims are checked first
        { "whole_without_modulation", shape(lists({ 0, 5 }, { 0, 5 }, { 0, 5 }, { 0, 28 }),
                                            { "embedders", "final_layer" }, kDims),
          travel },
        { "final_layer_mid_joint", shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 10, 20 }), { "final_layer" }, kDims),
          belongs },
        { "last_joint_without_final_layer", shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 20, 28 }), {}, kDims),
          velocity },
        { "a_list_beyond_4096", shape(lists({ 0, 1 }, { 0, 1 }, { 0, 1 }, { 0, 0 }, 5000), first, kDims),
          "the 'image' list declares 5000 blocks; a FLUX.3 stage holds at most 4096 in a list" },
        // accepted shapes
        { "whole", shape(lists({ 0, 5 }, { 0, 5 }, { 0, 5 }, { 0, 28 }), all, kDims), "" },
        { "first", shape(lists({ 0, 2 }, { 0, 5 }, { 0, 0 }, { 0, 0 }), first, kDims), "" },
        { "middle_early", shape(lists({ 2, 5 }, { 0, 0 }, { 1, 5 }, { 0, 0 }), {}, kDims), "" },
        { "middle_joint", shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 10 }), {}, kDims), "" },
        { "last", shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 20, 28 }), { "final_layer" }, kDims), "" },
        { "embedders_alone", shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }), first, kDims), "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Flux3Denoiser a;
        std::string   error;
        EXPECT_EQ(a.plan(c.shape, error), c.error.empty());
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_TRUE(a.spec.enabled);
            EXPECT_TRUE(a.spec.flow_map);
        }
    }
}

TEST(Flux3Denoiser, GeometryHopBytesAndCapabilities) {
    Flux3Denoiser a;
    std::string   error;
    ASSERT_TRUE(a.plan(shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 1 }, 1, 2), {},
                             { { "hidden_size", 128 }, { "context_in_dim", 64 }, { "channels", 128 } }),
                       error));
    StagedGeometry g;
    g.ref_hw.assign(10, { 1, 1 });
    EXPECT_EQ(a.refuse_geometry(g), "");
    g.ref_hw.assign(11, { 1, 1 });
    EXPECT_EQ(a.refuse_geometry(g), "FLUX.3 takes at most 10 reference images and this step has 11");
    g          = {};
    g.n_txt    = 4;
    g.latent_w = 2;
    g.latent_h = 3;
    EXPECT_EQ(a.hop_bytes(g), 14848u);  // 4 * 128 * (4 + 6 + 19)
    g.ref_hw = { { 2, 5 } };
    EXPECT_EQ(a.hop_bytes(g), 4u * 128u * 39u);
    g.latent_w = g.latent_h = int64_t(1) << 40;
    EXPECT_EQ(a.hop_bytes(g), kNoFit);
    EXPECT_EQ(a.hop_extra_rows(), 19);
    EXPECT_EQ(a.patch_size(), 1);
    EXPECT_EQ(a.hidden_size(), 128);
    EXPECT_TRUE(a.reads_target_timestep());
    EXPECT_FALSE(a.reads_guidance());
}

TEST(Flux3Denoiser, OwnsUnheldAndShape) {
    Flux3Denoiser a;
    std::string   error;
    ASSERT_TRUE(a.plan(shape(lists({ 0, 2 }, { 0, 0 }, { 0, 1 }, { 0, 0 }, 3, 2), { "embedders", "modulation", "x" },
                             kDims),
                       error))
        << error;
    EXPECT_TRUE(a.owns("embedders"));
    EXPECT_TRUE(a.owns("modulation"));
    EXPECT_FALSE(a.owns("final_layer"));
    EXPECT_FALSE(a.owns("x"));
    const std::string P = kPrefix + ".";
    EXPECT_EQ(a.unheld_prefixes(kPrefix),
              (PrefixSet{ P + "content_mode_blocks.image.2.", P + "content_mode_blocks.image_cond.0.",
                          P + "content_mode_blocks.image_cond.1.", P + "content_mode_blocks.image_cond.2.",
                          P + "txt_mode_blocks.1.", P + "txt_mode_blocks.2.", P + "single_blocks.0.",
                          P + "single_blocks.1.", P + "final_layer." }));
    EXPECT_EQ(a.shape_json(),
              ",\"ranges\":[{\"list\":\"image\",\"begin\":0,\"end\":2,\"total\":3},{\"list\":\"image_cond\",\"begin\":0,"
              "\"end\":0,\"total\":3},{\"list\":\"txt\",\"begin\":0,\"end\":1,\"total\":3},{\"list\":\"single\","
              "\"begin\":0,\"end\":0,\"total\":2}],\"owns\":[\"embedders\",\"modulation\"]");
    // a joint stage leaves the embedders and the tables to another
    Flux3Denoiser j;
    ASSERT_TRUE(j.plan(shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 1, 2 }, 1, 2), { "final_layer" }, kDims), error));
    const PrefixSet u = j.unheld_prefixes(kPrefix);
    for (const char * p : { "txt_in.", "time_in.", "ref_time_in.", "emb_in.", "early_stream_modulations.",
                            "single_stream_modulations.", "single_blocks.0." }) {
        EXPECT_EQ(u.count(P + p), 1u) << p;
    }
    EXPECT_EQ(u.count(P + "final_layer."), 0u);
    // the bytes of what is held: the joint block 1 and the final layer
    const TensorStorageMap stored = dv_test::catalogue({ { P + "single_blocks.1.q_proj.weight", { 4, 4 } },
                                                         { P + "single_blocks.0.q_proj.weight", { 4, 4 } },
                                                         { P + "final_layer.image.linear.weight", { 4, 2 } },
                                                         { P + "txt_in.weight", { 8, 4 } },
                                                         { "other.single_blocks.1.x", { 100 } } });
    EXPECT_EQ(j.planned_bytes(stored, kPrefix), 4u * (16u + 8u));
}

// The tiny transformer of the fixture writer, whole, as a catalogue.
TensorStorageMap tiny_shard(const std::function<void(std::vector<dv_test::CatalogueEntry> &)> & change = {}) {
    std::vector<dv_test::CatalogueEntry> e;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::flux3_tensors(dv_fixture::Flux3Fixture{}, kPrefix)) {
        e.push_back({ t.name, t.ne });
    }
    if (change) {
        change(e);
    }
    return dv_test::catalogue(e);
}

TEST(Flux3Denoiser, TheShardHoldsEveryTensorTheStageDeclares) {
    const std::map<std::string, int64_t> dims = { { "hidden_size", 256 }, { "context_in_dim", 512 },
                                                  { "channels", 128 } };
    auto planned = [&](std::vector<BlockRange> r, std::vector<std::string> owns) {
        Flux3Denoiser a;
        std::string   error;
        EXPECT_TRUE(a.plan(shape(std::move(r), std::move(owns), dims), error)) << error;
        return a;
    };
    const std::vector<std::string> first = { "embedders", "modulation" };
    Flux3Denoiser embed = planned(lists({ 0, 1 }, { 0, 1 }, { 0, 1 }, { 0, 0 }, 1, 2), first);
    Flux3Denoiser tail  = planned(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }, { 1, 2 }, 1, 2), { "final_layer" });
    std::string   error;
    EXPECT_TRUE(embed.check_weights(tiny_shard(), kPrefix, error)) << error;
    EXPECT_TRUE(tail.check_weights(tiny_shard(), kPrefix, error)) << error;

    const std::string P = kPrefix + ".";
    struct Case {
        const char *                                               name;
        Flux3Denoiser *                                            stage;
        std::function<void(std::vector<dv_test::CatalogueEntry> &)> change;
        std::string                                                error;
    };
    auto drop = [](const std::string & name) {
        return [name](std::vector<dv_test::CatalogueEntry> & e) {
            std::erase_if(e, [&](const dv_test::CatalogueEntry & x) { return x.name == name; });
        };
    };
    auto reshape = [](const std::string & name, std::vector<int64_t> ne) {
        return [name, ne](std::vector<dv_test::CatalogueEntry> & e) {
            for (auto & x : e) {
                if (x.name == name) {
                    x.ne = ne;
                }
            }
        };
    };
    const std::vector<Case> cases = {
        // the flow map's embedder: a stage never infers the mode from its shard
        { "no_ref_time_in", &embed, drop(P + "ref_time_in.out_layer.weight"),
          "the shard holds no '" + P + "ref_time_in.out_layer.weight', which this stage's blocks and groups declare" },
        { "a_block_missing", &tail, drop(P + "single_blocks.1.mlp_in.weight"),
          "the shard holds no '" + P + "single_blocks.1.mlp_in.weight', which this stage's blocks and groups declare" },
        { "final_layer_of_other_channels", &tail, reshape(P + "final_layer.image.linear.weight", { 256, 64 }),
          "'" + P + "final_layer.image.linear.weight' is [256, 64, 1, 1] in the shard and this stage declares "
          "[256, 128, 1, 1]" },
        { "context_of_another_width", &embed, reshape(P + "txt_in.weight", { 192, 256 }),
          "'" + P + "txt_in.weight' is [192, 256, 1, 1] in the shard and this stage declares [512, 256, 1, 1]" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        error.clear();
        EXPECT_FALSE(c.stage->check_weights(tiny_shard(c.change), kPrefix, error));
        EXPECT_EQ(error, c.error);
    }

    // a weight stored as numbered parts is checked at the extents they join
    // to, as the load joins them
    const std::string last = P + "final_layer.image.linear.weight";
    auto split = [&](int64_t second_rows) {
        return [&, second_rows](std::vector<dv_test::CatalogueEntry> & e) {
            reshape(last, { 256, 64 })(e);
            e.push_back({ last + ".1", { 256, second_rows } });
        };
    };
    error.clear();
    EXPECT_TRUE(tail.check_weights(tiny_shard(split(64)), kPrefix, error)) << error;
    EXPECT_FALSE(tail.check_weights(tiny_shard(split(32)), kPrefix, error));
    EXPECT_EQ(error, "'" + last + "' is [256, 96, 1, 1] in the shard and this stage declares [256, 128, 1, 1]");
}

TEST(Flux3Denoiser, TheFamilyRowBuildsTheAdapter) {
    const StagedFamily & f = kStagedFamilies[5];
    ASSERT_EQ(std::string(f.name), "flux3-klein");
    std::unique_ptr<IStagedDenoiser> d = f.make_denoiser(f.version);
    ASSERT_NE(dynamic_cast<Flux3Denoiser *>(d.get()), nullptr);
    EXPECT_EQ(d->hop_extra_rows(), 19);
    std::string error;
    EXPECT_TRUE(d->read_file_metadata("x", error));
}

}  // namespace test_dv_stage_flux3
