// The "fibo2-edit" stage adapter: its three declaration refusals in their
// order (a refused plan changes nothing), the geometry refusals, the hop
// bytes of the published geometry counted without a hop, the prefixes a
// stage leaves unheld, the planned bytes of two stages that split the
// model, the shape fragment, and the shard held to the production tree on
// a name-and-shape catalogue of it.

#include "dv_stage_fibo2.h"
#include "dv_stage.h"
#include "fake_stages.h"

#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_dv_stage_fibo2 {

using namespace zedudud;
using fake_stages::shape;
using fibo2_stage::Fibo2Denoiser;

const std::string kPrefix = "model.diffusion_model";

// Each pair is a half-open [begin, end) block range, and the trailing totals default to the 2, 2
// and 44 blocks that plan() accepts. A case that wants a wrong total has to pass it explicitly, as
// lists({ 0, 1 }, { 0, 2 }, { 0, 44 }, 1) does for the refiner.
std::vector<BlockRange> lists(std::pair<int, int> r, std::pair<int, int> p, std::pair<int, int> l, int rt = 2,
                              int pt = 2, int lt = 44) {
    return { { "refiner", r.first, r.second, rt }, { "perceiver", p.first, p.second, pt },
             { "layers", l.first, l.second, lt } };
}

// The fragment of an adapter with no accepted plan: the totals are already 2, 2 and 44, while the
// ranges are empty and no group is owned. It starts with a comma because it continues a JSON
// object that already has a member.
const std::string kFresh = ",\"ranges\":[{\"list\":\"refiner\",\"begin\":0,\"end\":0,\"total\":2},{\"list\":"
                           "\"perceiver\",\"begin\":0,\"end\":0,\"total\":2},{\"list\":\"layers\",\"begin\":0,"
                           "\"end\":0,\"total\":44}],\"owns\":[]";

// Each case gets a new adapter and checks the error text together with the state left behind, so a
// plan() that stored ranges or groups before refusing would show up in shape_json() or owns().
TEST(Fibo2Denoiser, PlanRefusalsChangeNothing) {
    const std::string three = "a fibo2 dit stage must declare the refiner, perceiver and layers lists; an omitted "
                              "list is the whole list";
    const std::string fixed = "fibo2-edit is 2 refiner blocks, 2 perceiver blocks and 44 layers";
    std::vector<BlockRange> no_perceiver = lists({ 0, 2 }, { 0, 2 }, { 0, 44 });
    // Removes the middle entry, which leaves refiner and layers. The two remaining lists cover
    // their whole range, so the absent name is the one thing wrong with the shape.
    no_perceiver.erase(no_perceiver.begin() + 1);
    struct Case {
        const char *                   name;
        StageShape                     s;
        std::string                    want;
    };
    // The ranges in the two totals cases fit the totals they declare, for example [0, 40) of 40.
    // They are refused because the architecture is fixed at 2, 2 and 44, not because a range runs
    // past its end.
    const std::vector<Case> cases = {
        { "no_perceiver", shape(no_perceiver, { "embedders" }, {}), three },
        { "totals_2_2_40", shape(lists({ 0, 2 }, { 0, 2 }, { 0, 40 }, 2, 2, 40), { "embedders" }, {}), fixed },
        { "totals_1_2_44", shape(lists({ 0, 1 }, { 0, 2 }, { 0, 44 }, 1), {}, {}), fixed },
        { "hidden_4096", shape(lists({ 0, 2 }, { 0, 2 }, { 0, 44 }), {}, { { "hidden_size", 4096 } }),
          "fibo2-edit hidden_size is 3584" },
    };
    for (const Case & k : cases) {
        Fibo2Denoiser d;
        std::string   error;
        EXPECT_FALSE(d.plan(k.s, error)) << k.name;
        EXPECT_EQ(error, k.want) << k.name;
        // Comparing with the unplanned fragment shows that neither the refused ranges nor the
        // refused totals were kept; after totals_2_2_40 the layers total must still read 44.
        EXPECT_EQ(d.shape_json(), kFresh) << k.name;
        EXPECT_FALSE(d.owns("embedders")) << k.name;
    }
    // no hidden_size, or the right one, and any groups: accepted, even a
    // stage that runs nothing
    for (const std::map<std::string, int64_t> & dims : { std::map<std::string, int64_t>{},
                                                          std::map<std::string, int64_t>{ { "hidden_size", 3584 } } }) {
        Fibo2Denoiser d;
        std::string   error;
        EXPECT_TRUE(d.plan(shape(lists({ 0, 0 }, { 0, 0 }, { 0, 0 }), { "final_layer", "modulation" }, dims), error));
        EXPECT_TRUE(d.owns("final_layer"));
        // plan() accepts a group name this family does not have, but owns() does not report it
        // afterwards. Acceptance alone therefore doesn't prove that a declared group was
        // understood.
        EXPECT_FALSE(d.owns("modulation"));
    }
}

// Neither plan() nor build() is called here, so these answers must not depend on loaded weights or
// on a runner.
TEST(Fibo2Denoiser, AnswersBeforeBuild) {
    Fibo2Denoiser d;
    EXPECT_EQ(d.hidden_size(), 3584);
    EXPECT_EQ(d.patch_size(), 2);
    EXPECT_EQ(d.hop_extra_rows(), 2);
    EXPECT_FALSE(d.reads_guidance());
    // the published geometry's hop, 12,610 rows of 3584: counted, not made
    StagedGeometry g;
    g.latent_w = 64;
    g.latent_h = 48;
    g.n_txt    = 512;
    // A row is 3584 floats of 4 bytes, 14,336 bytes, and 12,610 x 14,336 = 180,776,960. The 64 x
    // 48 latent supplies 3,072 of those rows, one per latent position, although patch_size() is 2.
    EXPECT_EQ(d.hop_bytes(g), 180776960u);
    g.ref_hw = { { 64, 48 } };
    // A reference is charged like the latent: 64 x 48 adds 3,072 rows of 14,336 bytes to the
    // earlier sum.
    EXPECT_EQ(d.hop_bytes(g), 180776960u + 3072u * 14336u);
    g.latent_w = 513;
    // 513 is one past the longest side accepted by refuse_geometry(). The count saturates here
    // instead of returning a plausible size, so a comparison against a payload limit still fails.
    EXPECT_EQ(d.hop_bytes(g), UINT64_MAX);
}

// refuse_geometry() returns the reason as text, and an empty string means the geometry is
// accepted. It is called on an unplanned adapter, so the limits belong to the family and not to a
// stage's ranges.
TEST(Fibo2Denoiser, GeometryRefusals) {
    Fibo2Denoiser d;
    auto          geo = [](int64_t w, int64_t h, int64_t n, std::vector<std::pair<int64_t, int64_t>> refs = {}) {
        StagedGeometry g;
        g.latent_w = w;
        g.latent_h = h;
        g.n_txt    = n;
        g.ref_hw   = std::move(refs);
        return g;
    };
    // The clip and sound cases start from a 4 x 4 latent with 8 text tokens and change a single
    // field, so the refusal can only come from latent_t or n_sound.
    StagedGeometry clip = geo(4, 4, 8);
    clip.latent_t       = 2;
    StagedGeometry sound = geo(4, 4, 8);
    sound.n_sound        = 3;
    // The parentheses select the count-and-value constructor, giving eight and nine copies of a 4
    // x 4 reference. These sit on either side of the limit of 8.
    const std::vector<std::pair<int64_t, int64_t>> eight(8, { 4, 4 }), nine(9, { 4, 4 });
    struct Case {
        const char *   name;
        StagedGeometry g;
        std::string    want;
    };
    // Side limits and the payload limit are separate checks: 512 x 1 passes both, while 512 x 512
    // passes the side check and fails on size, since 262,144 latent rows plus 402 others make
    // 262,546 rows of 14,336 bytes, or 3,763,859,456. References are numbered from 0, so the 600 x
    // 2 one, second in its list, is reported as reference 1. For 2^62 text tokens the byte count
    // would not fit in 64 bits, so that message gives the token count instead.
    const std::vector<Case> cases = {
        { "clip", clip, "fibo2-edit denoises one image" },
        { "sound", sound, "fibo2-edit denoises one image" },
        { "no_text", geo(4, 4, 0), "fibo2-edit needs a latent and a prompt" },
        { "no_width", geo(0, 4, 8), "fibo2-edit needs a latent and a prompt" },
        { "nine_references", geo(4, 4, 8, nine), "fibo2-edit takes at most 8 reference images" },
        { "eight_references", geo(4, 4, 8, eight), "" },
        { "side_512", geo(512, 1, 8), "" },
        // the largest square latent alone is a hop of 3.8 GB
        { "square_512", geo(512, 512, 8), "fibo2-edit hop of 3763859456 bytes is over the 1073741824-byte "
                                          "payload limit of a frame" },
        { "height_513", geo(4, 513, 8), "fibo2-edit latent sides are at most 512 x 512 (the rotary table's columns "
                                        "and rows), and this step's latent is 4 x 513" },
        { "reference_600", geo(4, 4, 8, { { 4, 4 }, { 600, 2 } }),
          "fibo2-edit reference 1 is 600 x 2; a reference's sides are 1 to 512 x 512" },
        { "reference_empty", geo(4, 4, 8, { { 0, 2 } }),
          "fibo2-edit reference 0 is 0 x 2; a reference's sides are 1 to 512 x 512" },
        // 74,898 rows of 14,336 bytes fit a frame
        { "text_4000", geo(1, 1, 4000), "" },
        { "text_5000", geo(1, 1, 5000), "fibo2-edit hop of 1297623040 bytes is over the 1073741824-byte payload "
                                        "limit of a frame" },
        { "text_2_62", geo(1, 1, int64_t(1) << 62), "fibo2-edit text of 4611686018427387904 tokens makes a hop "
                                                    "over the 1073741824-byte payload limit of a frame" },
    };
    for (const Case & k : cases) {
        EXPECT_EQ(d.refuse_geometry(k.g), k.want) << k.name;
    }
}

TEST(Fibo2Denoiser, UnheldPrefixes) {
    // Returns a planned adapter by value. The check inside is EXPECT_TRUE because googletest's
    // ASSERT macros return void and cannot be used in a lambda that returns something.
    auto planned = [](std::pair<int, int> r, std::pair<int, int> p, std::pair<int, int> l,
                      std::vector<std::string> owns) {
        Fibo2Denoiser d;
        std::string   error;
        EXPECT_TRUE(d.plan(shape(lists(r, p, l), std::move(owns), {}), error)) << error;
        return d;
    };
    // Tests for the exact string in the set, not for a prefix match. The trailing dot therefore
    // matters: "layers.1." must stay distinct from "layers.19.", while latent_queries has no dot
    // because it is itself a tensor name.
    auto has = [](const PrefixSet & s, const std::string & p) { return s.count(p) == 1; };
    const std::string base = kPrefix + ".";
    {
        // perceiver [0, 1): the queries held, the output norm not
        const PrefixSet s = planned({ 0, 2 }, { 0, 1 }, { 0, 44 }, { "embedders", "final_layer" })
                                .unheld_prefixes(kPrefix);
        // The whole set is compared, so a prefix listed needlessly fails as surely as a missing
        // one. norm_out goes with the end of the perceiver list, and [0, 1) stops before block 1.
        EXPECT_EQ(s, (PrefixSet{ base + "perceiver.layers.1.", base + "perceiver.norm_out." }));
    }
    {
        // The mirror case: [1, 2) reaches the end of the perceiver list but not its start, so
        // norm_out is held and the queries are not.
        const PrefixSet s = planned({ 0, 0 }, { 1, 2 }, { 0, 0 }, {}).unheld_prefixes(kPrefix);
        EXPECT_TRUE(has(s, base + "perceiver.latent_queries"));
        EXPECT_FALSE(has(s, base + "perceiver.norm_out."));
        EXPECT_TRUE(has(s, base + "perceiver.layers.0."));
        EXPECT_FALSE(has(s, base + "perceiver.layers.1."));
        EXPECT_TRUE(has(s, base + "x_embedder."));
        EXPECT_TRUE(has(s, base + "t_embedder."));
        EXPECT_TRUE(has(s, base + "final_layer."));
        EXPECT_TRUE(has(s, base + "noise_refiner.1."));
        EXPECT_TRUE(has(s, base + "layers.43."));
        // In order: two refiner blocks, the perceiver's queries and block 0, x_embedder,
        // t_embedder, 44 layers and final_layer, 51 in total. The count catches extra entries that
        // the membership checks above would miss.
        EXPECT_EQ(s.size(), 2u + 2u + 1u + 1u + 44u + 1u);
    }
    {
        // perceiver [0, 0): both pieces unheld; an empty prefix has no leading dot
        const PrefixSet s = planned({ 0, 2 }, { 0, 0 }, { 20, 30 }, { "embedders" }).unheld_prefixes("");
        EXPECT_TRUE(has(s, "perceiver.latent_queries"));
        EXPECT_TRUE(has(s, "perceiver.norm_out."));
        EXPECT_TRUE(has(s, "layers.0."));
        EXPECT_TRUE(has(s, "layers.19."));
        EXPECT_FALSE(has(s, "layers.20."));
        EXPECT_TRUE(has(s, "layers.30."));
        EXPECT_FALSE(has(s, "x_embedder."));
        EXPECT_TRUE(has(s, "final_layer."));
    }
}

// The production model's tensors without data, F16 matrices; all but the
// one named.
TensorStorageMap production_catalogue(const std::string & without = "") {
    std::vector<dv_test::CatalogueEntry> e;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::fibo2_tensors(Fibo2::production_config(), kPrefix)) {
        if (t.name == without) {
            continue;
        }
        // The type follows the number of dimensions alone: two-dimensional tensors become F16 and
        // the rest F32. The byte total expected further down depends on this rule.
        e.push_back({ t.name, t.ne, t.ne.size() == 2 ? DADE_TYPE_F16 : DADE_TYPE_F32 });
    }
    return dv_test::catalogue(e);
}

// The cut is at layer 22, with the embedders, refiner and perceiver in the first stage and
// final_layer in the second. Equality of the sums means no tensor is counted twice or dropped
// between the two.
TEST(Fibo2Denoiser, TwoStagesPlanTheWholeModelBetweenThem) {
    const TensorStorageMap stored = production_catalogue();
    Fibo2Denoiser          whole, first, second;
    std::string            error;
    ASSERT_TRUE(whole.plan(shape(lists({ 0, 2 }, { 0, 2 }, { 0, 44 }), { "embedders", "final_layer" }, {}), error));
    ASSERT_TRUE(first.plan(shape(lists({ 0, 2 }, { 0, 2 }, { 0, 22 }), { "embedders" }, {}), error));
    ASSERT_TRUE(second.plan(shape(lists({ 0, 0 }, { 0, 0 }, { 22, 44 }), { "final_layer" }, {}), error));
    const uint64_t all = whole.planned_bytes(stored, kPrefix);
    EXPECT_EQ(all, whole_component_bytes(stored, kPrefix));
    EXPECT_EQ(first.planned_bytes(stored, kPrefix) + second.planned_bytes(stored, kPrefix), all);
    // the tree's 8.1 billion parameters in half precision, the F32 norms and gates
    EXPECT_EQ(all, 16257489428u);
    EXPECT_EQ(second.shape_json(),
              ",\"ranges\":[{\"list\":\"refiner\",\"begin\":0,\"end\":0,\"total\":2},{\"list\":\"perceiver\","
              "\"begin\":0,\"end\":0,\"total\":2},{\"list\":\"layers\",\"begin\":22,\"end\":44,\"total\":44}],"
              "\"owns\":[\"final_layer\"]");
    // Cuts the fragment at "owns" so that only the group list and its order are compared.
    EXPECT_EQ(whole.shape_json().substr(whole.shape_json().find("\"owns\"")), "\"owns\":[\"embedders\",\"final_layer\"]");
}

TEST(Fibo2Denoiser, TheShardIsHeldToTheProductionTree) {
    TensorStorageMap stored = production_catalogue();
    Fibo2Denoiser    d;
    std::string      error;
    ASSERT_TRUE(d.plan(shape(lists({ 0, 2 }, { 0, 2 }, { 0, 44 }), { "embedders", "final_layer" }, {}), error));
    EXPECT_TRUE(d.check_weights(stored, kPrefix, error)) << error;
    // Layer 22 is chosen to serve both halves of the test: it lies inside the whole-model plan,
    // which must refuse the shard, and just below the [23, 30) stage, which must accept it.
    const TensorStorageMap missing = production_catalogue(kPrefix + ".layers.22.cross_attn_gate");
    EXPECT_FALSE(d.check_weights(missing, kPrefix, error));
    EXPECT_EQ(error, "the shard holds no 'model.diffusion_model.layers.22.cross_attn_gate', which this stage's "
                     "blocks and groups declare");
    TensorStorageMap wide = stored;
    // Only the second extent changes, from 512 to 256, so the tensor is still found by name and
    // the refusal has to come from comparing shapes. The message prints four extents, filling
    // unused ones with 1.
    wide[kPrefix + ".perceiver.latent_queries"].ne[1] = 256;
    EXPECT_FALSE(d.check_weights(wide, kPrefix, error));
    EXPECT_EQ(error, "'model.diffusion_model.perceiver.latent_queries' is [3584, 256, 1, 1] in the shard and this "
                     "stage declares [3584, 512, 1, 1]");
    // a stage of layers 23 to 29 does not ask for what it leaves out
    Fibo2Denoiser middle;
    ASSERT_TRUE(middle.plan(shape(lists({ 0, 0 }, { 0, 0 }, { 23, 30 }), {}, {}), error));
    EXPECT_TRUE(middle.check_weights(missing, kPrefix, error)) << error;
}

TEST(Fibo2Denoiser, TheFamilyTableBuildsIt) {
    // The row is picked by position, so a family inserted ahead of it shifts the index and this
    // test must move with it.
    std::unique_ptr<IStagedDenoiser> d = kStagedFamilies[6].make_denoiser(VERSION_FIBO2_EDIT);
    std::string                      error;
    // The row constant is kept both in the table and in the adapter; this ties the two copies
    // together.
    EXPECT_EQ(kStagedFamilies[6].hop_extra_rows, d->hop_extra_rows());
    EXPECT_TRUE(d->plan(shape(lists({ 0, 1 }, { 0, 1 }, { 0, 0 }), { "embedders" }, { { "hidden_size", 3584 } }),
                        error))
        << error;
    EXPECT_TRUE(d->owns("embedders"));
}

}  // namespace test_dv_stage_fibo2
