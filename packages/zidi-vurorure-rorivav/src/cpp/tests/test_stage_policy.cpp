// Checkpoint placement policy: the cases of each function against their
// literal expected values.
#include "stage_checkpoint_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace test_stage_policy {

namespace {

// The expected values fit one rule: evict index 1, the second oldest, unless it is the newest
// entry at or below the anchor. With { 10, 20, 30 } and anchor 25 that entry is 20, so index 2
// goes instead; with only { 10, 20 } the choice falls back to index 0.
TEST(StagePolicy, ToEvict) {
    struct C {
        std::vector<int> pos;
        int              anchor;
        int              want;
    } cases[] = {
        { {}, 0, 0 },           { { 10 }, 0, 0 },         { { 10, 20, 30 }, 0, 1 }, { { 10, 20, 30 }, 25, 2 },
        { { 10, 20 }, 25, 0 },  { { 10, 20, 30 }, 5, 1 }, { { 10, 20, 30 }, 10, 1 }, { { 10, 20, 30, 40 }, 35, 1 },
    };
    for (const auto & c : cases) {
        // data() of an empty vector may be null, so the first row also requires that a count of 0
        // is handled without reading the array.
        EXPECT_EQ(dudavo_checkpoint_to_evict(c.pos.data(), (int) c.pos.size(), c.anchor), c.want)
            << c.pos.size() << " anchor " << c.anchor;
    }
}

TEST(StagePolicy, Place) {
    struct C {
        const char *     name;
        std::vector<int> pos;
        // In want, -2 means append, -1 means replace an existing entry, and a value from 0 up is
        // the index to evict. In the crossed-anchor row, 105 is within 8 of 100, yet anchor 102
        // lies between them, so the entry is kept.
        int              p, capacity, spacing, anchor, want;
    } cases[] = {
        { "empty list appends", {}, 5, 2, 8, 0, -2 },
        { "equal position replaces", { 100 }, 100, 16, 0, 0, -1 },
        { "too close replaces", { 100 }, 105, 16, 8, 0, -1 },
        { "crossed anchor goes on to capacity", { 100 }, 105, 16, 8, 102, -2 },
        { "full list evicts second oldest", { 100, 200 }, 300, 2, 8, 0, 1 },
        { "single full slot gives way", { 100 }, 300, 1, 8, 0, 0 },
        { "spacing 0: only equal is too close", { 100 }, 101, 4, 0, 0, -2 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(dudavo_checkpoint_place(c.pos.data(), (int) c.pos.size(), c.p, c.capacity, c.spacing, c.anchor),
                  c.want)
            << c.name;
    }
}

TEST(StagePolicy, Anchors) {
    // An unset anchor of 0 moves to 118 here, while the row starting from 50 keeps its value.
    EXPECT_EQ(dudavo_checkpoint_anchor_after_eval(0, 120, 1, 16), 118);
    EXPECT_EQ(dudavo_checkpoint_anchor_after_eval(0, 1, 1, 16), 0);
    EXPECT_EQ(dudavo_checkpoint_anchor_after_eval(50, 120, 1, 16), 50);
    EXPECT_EQ(dudavo_checkpoint_anchor_after_eval(0, 120, 64, 16), 0);
    EXPECT_EQ(dudavo_checkpoint_anchor_after_rewind(50, 0, 0, 10), 50);
    // The anchor drops from 50 to 10 here but is not raised to 300 in the next row. The row above
    // keeps 50 despite its final 10, because its middle arguments are 0.
    EXPECT_EQ(dudavo_checkpoint_anchor_after_rewind(50, 3, 300, 10), 10);
    EXPECT_EQ(dudavo_checkpoint_anchor_after_rewind(50, 3, 300, 300), 50);
}

TEST(StagePolicy, PayloadCapacity) {
    // The 64-bit literal matters: 1 << 31 does not fit a 32-bit signed int.
    const uint64_t two_gib = 1ull << 31;
    EXPECT_EQ(dudavo_checkpoint_payload_capacity(16, 0, two_gib), 0);
    EXPECT_EQ(dudavo_checkpoint_payload_capacity(0, 100, two_gib), 0);
    // Whole payloads are counted: 2^31 / (2^30 + 1) rounds down to 1. A payload of 1000 bytes
    // would fit over two million times, so the requested 16 is the limit there.
    EXPECT_EQ(dudavo_checkpoint_payload_capacity(16, (1ull << 30) + 1, two_gib), 1);
    EXPECT_EQ(dudavo_checkpoint_payload_capacity(16, 1000, two_gib), 16);
    EXPECT_EQ(dudavo_checkpoint_payload_capacity(16, two_gib + 1, two_gib), 0);
}

} // namespace

}  // namespace test_stage_policy
