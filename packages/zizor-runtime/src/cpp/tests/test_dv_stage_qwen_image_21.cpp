// The "qwen-image-2.1" stage adapter: its declaration refusals in their
// order, the groups it owns, the prefixes a stage leaves unheld, the
// planned bytes against a plain sum over a catalogue, the hop bytes with
// their overflow refusal, the shape fragment, and the family table's row.

#include "dv_stage_qwen_image_21.h"
#include "dv_stage.h"
#include "fake_stages.h"

#include "support/tensor_catalogue.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <limits>
#include <string>
#include <vector>

namespace test_dv_stage_qwen_image_21 {

using namespace zedudud;

// Written without a trailing dot: the expected prefixes below add it themselves, and the adapter
// is given the prefix in this form.
const std::string kPrefix = "model.diffusion_model";

using fake_stages::shape;

// The two dims that plan() insists on. Tests that are not about the dims use these values, so a
// refusal there has another cause.
const std::map<std::string, int64_t> kDims = { { "hidden_size", 256 }, { "context_in_dim", 64 } };

// Where a shape has two faults, the order decides which is reported: the 'blocks' list first, then
// the dims, then an empty range. The second row lacks its dims and also has the empty range [1,1),
// and it must get the dims text.
TEST(QwenImage21Denoiser, PlanRefusalsInTheirOrder) {
    const std::string blocks = "a dit stage must declare the 'blocks' list; a range the frame omits is a range the "
                               "runner would infer from the weights it happens to hold";
    const std::string dims = "a dit stage must declare the hidden_size and context_in_dim dims; a block-range shard "
                             "holds no tensor that gives either";
    const std::string none = "this dit stage runs no blocks";
    // An ordinary range, the first two of four blocks, for the rows that test something other than
    // the range.
    const BlockRange  b{ "blocks", 0, 2, 4 };
    struct Case {
        const char * name;
        StageShape   shape;
        std::string  error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        { "flux_lists", shape({ { "double", 0, 2, 2 }, { "single", 0, 2, 2 } }, {}, kDims), blocks },
        { "no_dims_before_empty_range", shape({ { "blocks", 1, 1, 4 } }, {}, {}), dims },
        { "no_context_dim", shape({ b }, {}, { { "hidden_size", 256 } }), dims },
        { "empty_range", shape({ { "blocks", 3, 3, 4 } }, {}, kDims), none },
        { "final_layer_only", shape({ b }, { "final_layer" }, kDims), "" },
        { "embedders_only", shape({ b }, { "embedders" }, kDims), "" },
        { "modulation_declared", shape({ b }, { "modulation", "embedders" }, kDims), "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Adapter and error are new for each row, so an earlier plan cannot influence this one and
        // an accepted row has to leave the error empty.
        QwenImage21Denoiser a;
        std::string         error;
        EXPECT_EQ(a.plan(c.shape, error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(QwenImage21Denoiser, OwnsUnheldAndShape) {
    QwenImage21Denoiser a;
    EXPECT_TRUE(a.unheld_prefixes(kPrefix).empty());  // nothing planned
    std::string error;
    // Blocks 1 and 2 of 4 are planned, so blocks 0 and 3 are unheld. "modulation" is declared but
    // is not a group of this adapter: owns() denies it, shape_json() leaves it out, and its
    // tensors stay unheld because they go with the embedders.
    ASSERT_TRUE(a.plan(shape({ { "blocks", 1, 3, 4 } }, { "final_layer", "modulation" }, kDims), error));
    EXPECT_FALSE(a.owns("embedders"));
    EXPECT_TRUE(a.owns("final_layer"));
    EXPECT_FALSE(a.owns("modulation"));
    EXPECT_TRUE(a.reads_image_slots());
    EXPECT_EQ(a.patch_size(), 1);
    EXPECT_EQ(a.hop_extra_rows(), 10);
    EXPECT_EQ(a.unheld_prefixes(kPrefix),
              (PrefixSet{ kPrefix + ".transformer_blocks.0.", kPrefix + ".transformer_blocks.3.",
                          kPrefix + ".time_text_embed.", kPrefix + ".txt_in.", kPrefix + ".img_in.",
                          kPrefix + ".modulation." }));
    EXPECT_EQ(a.shape_json(),
              ",\"ranges\":[{\"list\":\"blocks\",\"begin\":1,\"end\":3,\"total\":4}],\"owns\":[\"final_layer\"]");
    // The fragment starts with a comma and has no braces, so it is wrapped here to show that it
    // forms valid JSON once it follows another member.
    const nlohmann::json j = nlohmann::json::parse("{\"stage\":\"d\"" + a.shape_json() + "}");
    EXPECT_EQ(j["ranges"].size(), 1u);

    QwenImage21Denoiser e;
    ASSERT_TRUE(e.plan(shape({ { "blocks", 0, 30, 60 } }, { "embedders" }, kDims), error));
    EXPECT_EQ(e.shape_json(),
              ",\"ranges\":[{\"list\":\"blocks\",\"begin\":0,\"end\":30,\"total\":60}],\"owns\":[\"embedders\"]");
    EXPECT_EQ(e.unheld_prefixes(kPrefix).count(kPrefix + ".norm_out."), 1u);
    EXPECT_EQ(e.unheld_prefixes(kPrefix).count(kPrefix + ".proj_out."), 1u);
    // Thirty blocks, 30 to 59, plus norm_out and proj_out of the final layer make 32. No embedder
    // prefix is among them, as this stage owns that group.
    EXPECT_EQ(e.unheld_prefixes(kPrefix).size(), 32u);
}

TEST(QwenImage21Denoiser, PlannedBytesSkipTheUnheldPrefixes) {
    const TensorStorageMap stored = dv_test::catalogue({
        { kPrefix + ".img_in.weight", { 64, 256 } },
        { kPrefix + ".time_text_embed.timestep_embedder.linear_1.weight", { 256, 256 }, DADE_TYPE_F16 },
        { kPrefix + ".transformer_blocks.0.attn.to_q.weight", { 256, 256 } },
        { kPrefix + ".transformer_blocks.1.attn.to_q.weight", { 256, 256 }, DADE_TYPE_Q8_0 },
        { kPrefix + ".transformer_blocks.10.attn.to_q.weight", { 256, 256 } },
        { kPrefix + ".norm_out.linear.weight", { 256, 256 } },
        { kPrefix + ".proj_out.weight", { 256, 64 } },
        { "first_stage_model.decoder.w", { 1000 } },
    });
    // The independent sum that planned_bytes is compared with: 2 bytes a value for F16, 34 bytes
    // per 32 values for Q8_0, 4 bytes otherwise. For the Q8_0 tensor, 65536 / 32 * 34 = 69632. The
    // names passed in must exist in the catalogue, because the lookup is not checked.
    auto bytes = [&](const std::vector<std::string> & names) {
        uint64_t sum = 0;
        for (const std::string & n : names) {
            const TensorStorage & t = stored.find(n)->second;
            uint64_t              e = 1;
            // Multiplies all the entries of ne, so the dimensions a tensor does not use have to be
            // 1.
            for (int64_t x : t.ne) {
                e *= uint64_t(x);
            }
            sum += t.type == DADE_TYPE_F16 ? 2 * e : t.type == DADE_TYPE_Q8_0 ? e / 32 * 34 : 4 * e;
        }
        return sum;
    };
    std::string         error;
    QwenImage21Denoiser all;
    ASSERT_TRUE(all.plan(shape({ { "blocks", 0, 11, 11 } }, { "embedders", "final_layer" }, kDims), error));
    EXPECT_TRUE(all.unheld_prefixes(kPrefix).empty());
    std::vector<std::string> every;
    for (const auto & [name, t] : stored) {
        // Matches at the start of the name alone, which leaves out first_stage_model.decoder.w: it
        // is in the catalogue but not part of this component.
        if (name.rfind(kPrefix, 0) == 0) {
            every.push_back(name);
        }
    }
    EXPECT_EQ(all.planned_bytes(stored, kPrefix), bytes(every));

    // block 1 only, no groups: block 10 is not mistaken for block 1
    QwenImage21Denoiser one;
    // The unheld prefixes end in a dot, so "transformer_blocks.1." does not cover block 10.
    // Without the dot, a stage that leaves block 1 unheld would lose block 10 as well.
    ASSERT_TRUE(one.plan(shape({ { "blocks", 1, 2, 11 } }, {}, kDims), error));
    EXPECT_EQ(one.planned_bytes(stored, kPrefix), bytes({ kPrefix + ".transformer_blocks.1.attn.to_q.weight" }));
}

TEST(QwenImage21Denoiser, HopBytes) {
    QwenImage21Denoiser a;
    std::string         error;
    ASSERT_TRUE(a.plan(shape({ { "blocks", 0, 1, 2 } }, {}, { { "hidden_size", 4 }, { "context_in_dim", 4 } }), error));
    StagedGeometry g;
    g.latent_w = 3;
    g.latent_h = 3;
    g.n_txt    = 2;
    g.ref_hw   = { { 3, 3 } };
    // 28 rows of 4 floats at 4 bytes each make 448 bytes. The last 10 rows are the adapter's
    // hop_extra_rows(). The 2 taken off the reference's 9 is a quarter of it rounded down, not
    // n_txt, which happens to be 2 as well.
    EXPECT_EQ(a.hop_bytes(g), 448u);  // rows 2 + 9 + (9 - 2) + 10 = 28
    ASSERT_TRUE(a.plan(shape({ { "blocks", 0, 1, 2 } }, {}, { { "hidden_size", 3072 }, { "context_in_dim", 4 } }),
                       error));
    g = StagedGeometry();
    g.latent_w = 64;
    g.latent_h = 64;
    g.n_txt    = 300;
    g.ref_hw   = { { 32, 32 } };
    // 300 text rows + 4096 for the latent + (1024 - 256) for the reference + 10 = 5174 rows, each
    // of 3072 floats.
    EXPECT_EQ(a.hop_bytes(g), 4u * 3072u * 5174u);
    g.latent_w = int64_t(1) << 40;
    g.latent_h = int64_t(1) << 40;
    // 2^40 * 2^40 does not fit in 64 bits, so the row count itself overflows. The largest uint64_t
    // is returned in place of a wrapped, small number that could pass a size check.
    EXPECT_EQ(a.hop_bytes(g), std::numeric_limits<uint64_t>::max());
    g.latent_w = int64_t(1) << 30;
    g.latent_h = int64_t(1) << 30;
    // Here the latent gives 2^60 rows, which fit, but 12288 bytes a row take the product past
    // 2^64. The multiplication by the row size therefore needs its own overflow check.
    EXPECT_EQ(a.hop_bytes(g), std::numeric_limits<uint64_t>::max());  // rows fit, bytes do not
}

TEST(QwenImage21Denoiser, FamilyRowBuildsTheAdapter) {
    const StagedFamily * row = nullptr;
    for (const StagedFamily & f : staged_families()) {
        if (std::string(f.name) == "qwen-image-2.1") {
            row = &f;
        }
    }
    // ASSERT, because row is dereferenced next and stays null if the name is not in the table.
    ASSERT_NE(row, nullptr);
    std::unique_ptr<IStagedDenoiser> d = row->make_denoiser(VERSION_QWEN_IMAGE_2_1);
    ASSERT_NE(d, nullptr);
    // The cast tells the concrete class, which the interface pointer hides: the row has to build
    // this adapter, not just some denoiser.
    EXPECT_NE(dynamic_cast<QwenImage21Denoiser *>(d.get()), nullptr);
    EXPECT_EQ(d->hop_extra_rows(), 10);
}

}  // namespace test_dv_stage_qwen_image_21
