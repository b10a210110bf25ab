// Position ids of text, image, reference and video tokens, and block counts
// from weight names. The references are the values the rules give by hand:
// each case names the row count and a few rows at known places (first,
// last, the turn of a row, the start of each image or batch item).

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "support/tensor_catalogue.h"

#include "model/common/block_count.h"
#include "model/common/rope.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_position_ids {

using Row = std::vector<float>;

struct IdCase {
    const char *                         name;
    // A function and not a finished table, so that the ids are generated under the case's trace
    // name.
    std::function<Rope::Ids()>           make;
    size_t                               rows;
    std::vector<std::pair<size_t, Row>>  at;  // (row number, its values); SIZE_MAX - k: the k-th from the end
};

// The largest size_t, which no table can reach as a row number; it marks counting from the end.
constexpr size_t kLast = size_t(-1);

void check_cases(const std::vector<IdCase> & cases) {
    for (const IdCase & c : cases) {
        SCOPED_TRACE(c.name);
        const Rope::Ids ids = c.make();
        // Stops the case before any row is read if the count is wrong.
        ASSERT_EQ(ids.size(), c.rows);
        for (const auto & [where, want] : c.at) {
            // For 768 rows, kLast gives 768 − 0 − 1 = 767 and kLast − 1 gives 766. A plain row
            // number past the end also comes here, but wraps to size + where, 13 for row 9 of 4,
            // and the next line rejects it.
            const size_t i = where >= ids.size() ? ids.size() - (kLast - where) - 1 : where;
            ASSERT_LT(i, ids.size());
            EXPECT_EQ(ids[i], want) << "row " << i;
        }
    }
}

using Refs = block_test::RefLatents;

TEST(PositionIds, FluxStyleTable) {
    // These objects own the latents that the lambdas capture by reference, so they must live until
    // check_cases has run.
    Refs three({ { 64, 64 }, { 64, 64 }, { 64, 64 } });
    Refs small({ { 4, 4 }, { 4, 4 }, { 4, 4 } });
    using M = Rope::RefIndexMode;
    // In the fixed layout references are placed by their latent size, 64, although each spans only
    // 32 tokens a side. The third therefore starts at column 64 and ends at 64 + 31 = 95.
    const size_t g = 32 * 32;  // tokens of one 64 x 64 reference
    // An id is (index, row, column), with the column turning fastest. With patches of 2, 64 x 48
    // gives 32 x 24 = 768 rows, so row 24 starts the second line. Centring subtracts half of each
    // side, 16 and 12, and the last row becomes (15, 11). Odd sides round up: 1 gives one line and
    // 5 gives three, while 0 gives none.
    const std::vector<IdCase> cases = {
        { "grid_64x48", [] { return Rope::gen_flux_img_ids(64, 48, 2, 1, 3); }, 768,
          { { 0, { 0, 0, 0 } }, { 23, { 0, 0, 23 } }, { 24, { 0, 1, 0 } }, { kLast, { 0, 31, 23 } } } },
        { "grid_centred", [] { return Rope::gen_flux_img_ids(64, 48, 2, 1, 3, 0, 0, 0, true); }, 768,
          { { 0, { 0, -16, -12 } }, { 23, { 0, -16, 11 } }, { kLast, { 0, 15, 11 } } } },
        { "h_1_one_row", [] { return Rope::gen_flux_img_ids(1, 4, 2, 1, 3); }, 2,
          { { 0, { 0, 0, 0 } }, { 1, { 0, 0, 1 } } } },
        { "h_0_empty", [] { return Rope::gen_flux_img_ids(0, 4, 2, 1, 3); }, 0, {} },
        { "h_5_rounds_up", [] { return Rope::gen_flux_img_ids(5, 2, 2, 1, 3); }, 3, { { kLast, { 0, 2, 0 } } } },
        { "further_axes_zero", [] { return Rope::gen_flux_img_ids(2, 2, 2, 1, 4, 3, 1, 2); }, 1,
          { { 0, { 3, 1, 2, 0 } } } },
        // text of item 0, image of item 0, text of item 1, image of item 1
        { "bs_2_interleaves",
          [] { return Rope::gen_flux_ids(4, 2, 2, 2, 3, 3, { 1 }, {}, M::FIXED, 1.0f, false); }, 2 * (3 + 2),
          { { 0, { 0, 0, 0 } }, { 2, { 0, 2, 0 } }, { 3, { 0, 0, 0 } }, { 4, { 0, 1, 0 } },
            { 5, { 0, 0, 0 } }, { 6, { 0, 1, 0 } }, { 7, { 0, 2, 0 } }, { 8, { 0, 0, 0 } }, { 9, { 0, 1, 0 } } } },
        { "bs_2_grid_repeats", [] { return Rope::gen_flux_img_ids(4, 4, 2, 2, 3, 0, 0, 0, true); }, 8,
          { { 0, { 0, -1, -1 } }, { 3, { 0, 0, 0 } }, { 4, { 0, -1, -1 } }, { 7, { 0, 0, 0 } } } },
        // a tie goes below, then the wider extent sends the third right
        { "fixed_below_then_right",
          [&] { return Rope::gen_refs_ids(2, 1, 3, 1, three.latents, M::FIXED, 1.0f, false, 0); }, 3 * g,
          { { 0, { 1, 0, 0 } }, { g, { 1, 64, 0 } }, { 2 * g, { 1, 0, 64 } }, { kLast, { 1, 31, 95 } } } },
        { "fixed_ignores_centring",
          [&] { return Rope::gen_refs_ids(2, 1, 3, 1, three.latents, M::FIXED, 1.0f, true, 0); }, 3 * g,
          { { 0, { 1, 0, 0 } }, { g, { 1, 64, 0 } } } },
        { "decrease_from_1",
          [&] { return Rope::gen_refs_ids(2, 1, 3, 1, small.latents, M::DECREASE, 1.0f, false, 0); }, 12,
          { { 0, { 0, 0, 0 } }, { 4, { -1, 0, 0 } }, { 8, { -2, 0, 0 } } } },
        { "decrease_from_0",
          [&] { return Rope::gen_refs_ids(2, 1, 3, 0, small.latents, M::DECREASE, 1.0f, false, 0); }, 12,
          { { 0, { -1, 0, 0 } }, { 4, { -2, 0, 0 } }, { 8, { -3, 0, 0 } } } },
        { "index_scale_10",
          [&] { return Rope::gen_refs_ids(2, 1, 3, 1, small.latents, M::INCREASE, 10.0f, false, 0); }, 12,
          { { 0, { 10, 0, 0 } }, { 4, { 20, 0, 0 } }, { 8, { 30, 0, 0 } } } },
        // -0.5, -1, -1.5 truncate toward zero
        { "scale_truncates",
          [&] { return Rope::gen_refs_ids(2, 1, 3, 0, small.latents, M::DECREASE, 0.5f, false, 0); }, 12,
          { { 0, { 0, 0, 0 } }, { 4, { -1, 0, 0 } }, { 8, { -1, 0, 0 } } } },
        { "increase_centred_with_offset",
          [&] { return Rope::gen_refs_ids(2, 1, 3, 1, small.latents, M::INCREASE, 1.0f, true, 5); }, 12,
          { { 0, { 1, 4, 4 } }, { 3, { 1, 5, 5 } }, { 4, { 2, 4, 4 } } } },
        { "shifted_layout_context_7",
          [] { return Rope::gen_flux_ids(4, 4, 2, 1, 3, 7, { 0 }, {}, M::FIXED, 1.0f, true); }, 7 + 4,
          { { 0, { 0, 0, 0 } }, { 3, { 0, 3, 3 } }, { 6, { 0, 6, 6 } }, { 7, { 1, 7, 7 } }, { 8, { 1, 7, 8 } },
            { 9, { 1, 8, 7 } }, { 10, { 1, 8, 8 } } } },
        { "shifted_layout_reference",
          [&] {
              // In the shifted layout the 7 text tokens push the grids to row and column 7 and
              // take index 0, so the image has index 1 and the reference 2.
              Refs one({ { 2, 2 } });
              return Rope::gen_flux_ids(2, 2, 2, 1, 3, 7, {}, one.latents, M::INCREASE, 1.0f, true);
          },
          7 + 1 + 1, { { 7, { 1, 7, 7 } }, { 8, { 2, 7, 7 } } } },
        { "plain_layout_reference",
          [&] {
              // In the plain layout nothing is shifted: the image keeps index 0, the reference
              // gets 1, and both start at (0, 0).
              Refs one({ { 2, 2 } });
              return Rope::gen_flux_ids(2, 2, 2, 1, 3, 2, { 1, 2 }, one.latents, M::INCREASE, 1.0f, false);
          },
          2 + 1 + 1, { { 1, { 0, 1, 1 } }, { 2, { 0, 0, 0 } }, { 3, { 1, 0, 0 } } } },
        { "empty_axis_set", [] { return Rope::gen_flux_txt_ids(1, 4, 3, {}); }, 4,
          { { 0, { 0, 0, 0 } }, { 3, { 0, 0, 0 } } } },
        { "axis_set_outside_range", [] { return Rope::gen_flux_txt_ids(2, 3, 3, { 1, 7, -1 }); }, 6,
          { { 2, { 0, 2, 0 } }, { 4, { 0, 1, 0 } } } },
        { "context_0_no_text",
          [] { return Rope::gen_flux_ids(2, 2, 2, 1, 3, 0, { 0 }, {}, M::FIXED, 1.0f, false); }, 1,
          { { 0, { 0, 0, 0 } } } },
        { "concat_empty_a", [] { return Rope::concat_ids({}, { { 1, 2, 3 }, { 4, 5, 6 } }, 2); }, 2,
          { { 0, { 1, 2, 3 } }, { 1, { 4, 5, 6 } } } },
    };
    check_cases(cases);
}

// The layout: the text advances the count, each grid appends a region
// where the count stood, an empty grid included.
TEST(PositionIds, LayoutRegions) {
    Refs                 refs({ { 4, 6 } });
    Rope::PositionLayout layout;
    Rope::gen_flux_ids(4, 4, 2, 1, 3, 5, {}, refs.latents, Rope::RefIndexMode::INCREASE, 1.0f, false, &layout);
    // The text adds to the token count but gets no region, so there is one for the image and one
    // for the reference.
    ASSERT_EQ(layout.regions.size(), 2u);
    EXPECT_EQ(layout.regions[0].begin, 5);
    EXPECT_EQ(layout.regions[0].count, 4);
    EXPECT_EQ(layout.regions[1].begin, 9);
    // The 4 x 6 reference has 2 x 3 = 6 tokens and starts at 5 + 4 = 9, after the text and the
    // image.
    EXPECT_EQ(layout.regions[1].count, 6);
    EXPECT_EQ(layout.regions[1].height, 2.0f);
    EXPECT_EQ(layout.regions[1].width, 3.0f);
    EXPECT_EQ(layout.token_count, 15);
    // Passing the same layout again continues from its count, so the empty region begins at 15.
    Rope::gen_flux_img_ids(0, 4, 2, 1, 3, 0, 0, 0, false, &layout);
    ASSERT_EQ(layout.regions.size(), 3u);
    EXPECT_EQ(layout.regions[2].begin, 15);
    EXPECT_EQ(layout.regions[2].count, 0);
    EXPECT_EQ(layout.token_count, 15);
}

TEST(PositionIds, VideoTable) {
    // One frame of 60 x 104 in 2 x 2 patches is 30 · 52 = 1560 tokens, where the frame number
    // first changes; 21 frames give 32760. Sides round to the nearest patch count with halves
    // upward: 45 / 2 gives 23, 3 / 4 gives 1 and 1 / 4 gives 0, which empties the table. Centring
    // subtracts the halved size rounded down, 2 for both 4 and 5.
    const std::vector<IdCase> cases = {
        { "t21_h60_w104", [] { return Rope::gen_vid_ids(21, 60, 104, 1, 2, 2, 1); }, 32760,
          { { 0, { 0, 0, 0 } }, { 1, { 0, 0, 1 } }, { 52, { 0, 1, 0 } }, { 1560, { 1, 0, 0 } },
            { kLast, { 20, 29, 51 } } } },
        { "h45_gives_23", [] { return Rope::gen_vid_ids(1, 45, 2, 1, 2, 2, 1); }, 23, { { kLast, { 0, 22, 0 } } } },
        { "h44_gives_22", [] { return Rope::gen_vid_ids(1, 44, 2, 1, 2, 2, 1); }, 22, { { kLast, { 0, 21, 0 } } } },
        { "w3_pw4_gives_1", [] { return Rope::gen_vid_ids(1, 2, 3, 1, 1, 4, 1); }, 2, { { 1, { 0, 1, 0 } } } },
        { "w1_pw4_empty", [] { return Rope::gen_vid_ids(1, 2, 1, 1, 1, 4, 1); }, 0, {} },
        { "t_start_5", [] { return Rope::gen_vid_ids(3, 2, 2, 1, 1, 1, 1, 5); }, 12,
          { { 0, { 5, 0, 0 } }, { 4, { 6, 0, 0 } }, { kLast, { 7, 1, 1 } } } },
        { "centred_4x5", [] { return Rope::gen_vid_ids(1, 4, 5, 1, 1, 1, 1, 0, true); }, 20,
          { { 0, { 0, -2, -2 } }, { 4, { 0, -2, 2 } }, { 5, { 0, -1, -2 } }, { kLast, { 0, 1, 2 } } } },
        { "bs_2_repeats", [] { return Rope::gen_vid_ids(2, 2, 2, 1, 1, 1, 2, 1); }, 16,
          { { 0, { 1, 0, 0 } }, { 7, { 2, 1, 1 } }, { 8, { 1, 0, 0 } }, { 15, { 2, 1, 1 } } } },
        { "temporal_patch_2", [] { return Rope::gen_vid_ids(5, 2, 2, 2, 2, 2, 1); }, 3,
          { { 0, { 0, 0, 0 } }, { 2, { 2, 0, 0 } } } },
    };
    check_cases(cases);

    // one region per call where the count stood, also for an empty grid
    Rope::PositionLayout layout;
    // Starts as if 7 tokens had already been placed, so the region has to begin at 7 and not at 0.
    layout.token_count = 7;
    // 3 frames of 2 x 3 patches make 18 tokens. The next call is one cell wide with a patch of 4,
    // has no tokens, and still adds a region at 7 + 18 = 25.
    EXPECT_EQ(Rope::gen_vid_ids(3, 4, 6, 1, 2, 2, 1, 0, false, &layout).size(), 18u);
    EXPECT_TRUE(Rope::gen_vid_ids(1, 4, 1, 1, 2, 4, 1, 0, false, &layout).empty());
    ASSERT_EQ(layout.regions.size(), 2u);
    EXPECT_EQ(layout.regions[0].begin, 7);
    EXPECT_EQ(layout.regions[0].count, 18);
    EXPECT_EQ(layout.regions[0].height, 2.0f);
    EXPECT_EQ(layout.regions[0].width, 3.0f);
    EXPECT_EQ(layout.regions[1].begin, 25);
    EXPECT_EQ(layout.regions[1].count, 0);
    EXPECT_EQ(layout.token_count, 25);
}

// -- block counts --

TEST(BlockCount, Table) {
    using dv_test::catalogue_of_names;
    struct Case {
        const char *             name;
        std::vector<std::string> names;
        bool                     daroz;  // else Krea 2's rule, stem "m.blocks."
        int64_t                  want;
    };
    // The count is the highest index plus one and not the number of names: 0, 1 and 5 give 6. An
    // index counts only with a dot after it, so blocks.9 is passed over. Text in its place reads
    // as 0 and gives a count of 1. Daroz's rule finds its stem anywhere after the prefix and reads
    // the number behind the first occurrence.
    const std::vector<Case> cases = {
        { "0_1_5_give_6", { "m.blocks.0.a.weight", "m.blocks.1.a.weight", "m.blocks.5.b" }, false, 6 },
        { "no_further_dot", { "m.blocks.9", "m.blocks.2.x" }, false, 3 },
        { "non_number_is_0", { "m.blocks.x.weight" }, false, 1 },
        { "nothing_matches", { "other.blocks.3.w", "m.block.3.w" }, false, 0 },
        { "daroz_needle_anywhere", { "m.model.noise_refiner.3.attn.weight", "m.noise_refiner.1.w" }, true, 4 },
        { "daroz_outside_prefix", { "x.noise_refiner.8.w" }, true, 0 },
        { "daroz_non_number", { "m.noise_refiner.attn.w" }, true, 1 },
        { "daroz_first_occurrence", { "m.noise_refiner.2.noise_refiner.9.w" }, true, 3 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const TensorStorageMap map = catalogue_of_names(c.names);
        // The Krea2 rule joins prefix and stem with a dot of its own, so it gets "m" where the
        // other gets "m.".
        EXPECT_EQ(c.daroz ? Daroz::count_blocks(map, "m.", "noise_refiner.") : Krea2::count_blocks(map, "m", "blocks."),
                  c.want);
    }
    // With an empty prefix no dot is put in front, so the name may begin with the stem itself.
    EXPECT_EQ(Krea2::count_blocks(catalogue_of_names({ "blocks.3.w" }), "", "blocks."), 4);
}

// An index of 4096 or more refuses the weights, naming the tensor; 4095
// is the largest one taken.
TEST(BlockCount, IndexBound) {
    using dv_test::catalogue_of_names;
    // The bound applies to the index; the count may therefore reach 4096.
    EXPECT_EQ(Krea2::count_blocks(catalogue_of_names({ "m.blocks.4095.w" }), "m", "blocks."), 4096);
    EXPECT_EQ(Daroz::count_blocks(catalogue_of_names({ "m.noise_refiner.4095.w" }), "m", "noise_refiner."), 4096);
    // The second number does not fit in 64 bits; it must be refused with the same message and not
    // wrap round to a small index.
    for (const std::string name : { "m.blocks.4096.w", "m.blocks.99999999999999999999.w" }) {
        SCOPED_TRACE(name);
        try {
            Krea2::count_blocks(catalogue_of_names({ name }), "m", "blocks.");
            // Runs only if the call returns, so a missing exception is reported and not passed
            // over.
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), "block index in '" + name + "' is not below 4096");
        }
    }
    EXPECT_THROW(Daroz::count_blocks(catalogue_of_names({ "m.noise_refiner.5000.w" }), "m", "noise_refiner."),
                 std::runtime_error);
}

} // namespace test_position_ids
