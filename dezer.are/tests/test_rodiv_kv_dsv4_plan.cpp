// The DeepSeek V4 compression plans: every list of the worked examples
// (known values worked out by hand from the row numbering: live state
// slots, then the micro-batch's tokens, then the empty row), the fill rows
// that keep each sequence's row count fixed, the rollback restore and
// snapshot lists, the mask width, the reservation lengths and the refusals
// of micro-batches the compressed caches cannot serve.
#include "rodiv-batch.h"
#include "rodiv-graph-mem.h"
#include "rodiv-kv-cache-dsv4.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_rodiv_kv_dsv4_plan {

namespace {

using rodiv_test::UbatchBuilder;
using I32 = std::vector<int32_t>;
using I64 = std::vector<int64_t>;

struct Shape {
    uint32_t ratio = 4, state_size = 4, kv_size = 1024, n_stream = 1, n_rs_seq = 0;
    bool     per_seq_fill = true;
};

dsv4_comp_plan plan_of(const rodiv_ubatch & ub, const Shape & s, const std::vector<uint32_t> & rs = {}) {
    auto plans = dsv4_build_comp_plans({ ub }, s.ratio, s.state_size == 2 * s.ratio, s.per_seq_fill, s.state_size,
                                       s.kv_size, s.n_stream, s.n_rs_seq, rs);
    EXPECT_EQ(plans.size(), 1u);
    return plans.at(0);
}

rodiv_ubatch seq_range(rodiv_pos p0, rodiv_pos p1, rodiv_seq_id s = 0) {
    UbatchBuilder b;
    b.equal_seqs = true;
    b.range(p0, p1, { s });
    return b.build();
}

TEST(Dsv4Plan, PositionsTwoToSevenReadLiveSlotsThenTokens) {
    const auto p = plan_of(seq_range(2, 8), Shape{});
    EXPECT_EQ(p.state_pos, (I32{ 2, 3, 0, 1, 2, 3 }));
    EXPECT_EQ(p.n_visible, (I32{ 0, 1, 1, 1, 1, 2 }));
    EXPECT_EQ(p.state_write_idxs, (I64{ 0, 1 }));
    EXPECT_EQ(p.state_write_pos, (I32{ 0, 4 }));
    EXPECT_EQ(p.state_read_idxs, (I32{ 0, 1, 4, 5, 6, 7, 8, 9 }));
    EXPECT_EQ(p.state_persist_src_idxs, (I32{ 2, 3, 4, 5 }));
    EXPECT_EQ(p.state_persist_dst_idxs, (I32{ 0, 1, 2, 3 }));
    EXPECT_EQ(p.n_kv, 256);
    EXPECT_EQ(p.n_stream, 1);
    EXPECT_TRUE(p.state_restore_src_idxs.empty());
    EXPECT_TRUE(p.state_snapshot_src_idxs.empty());
}

TEST(Dsv4Plan, ShortSequenceGetsFillRowInScratchCell) {
    const auto p = plan_of(seq_range(0, 5), Shape{});
    EXPECT_EQ(p.state_write_idxs, (I64{ 0, 1023 }));
    EXPECT_EQ(p.state_write_pos, (I32{ 0, 0 }));
    EXPECT_EQ(p.state_read_idxs, (I32{ 4, 5, 6, 7, 4, 4, 4, 4 }));

    // The HCA form adds a fill row only when no row completes.
    Shape hca;
    hca.per_seq_fill = false;
    EXPECT_EQ(plan_of(seq_range(0, 5), hca).state_write_idxs, (I64{ 0 }));
    const auto h = plan_of(seq_range(5, 7), hca);
    EXPECT_EQ(h.state_write_idxs, (I64{ 1023 }));
    EXPECT_EQ(h.state_read_idxs, (I32{ 4, 4, 4, 4 }));  // token 0 (position 5) at row n_rows + 0
}

TEST(Dsv4Plan, OverlapReadsPreviousHalfThenOwnWindow) {
    Shape s;
    s.ratio      = 2;
    s.state_size = 4;
    const auto p = plan_of(seq_range(0, 4), s);
    EXPECT_EQ(p.state_write_idxs, (I64{ 0, 1 }));
    EXPECT_EQ(p.state_write_pos, (I32{ 0, 2 }));
    EXPECT_EQ(p.state_read_idxs, (I32{ 8, 8, 4, 5, 4, 5, 6, 7 }));
}

TEST(Dsv4Plan, MaskWidthRoundsToMultiplesOf256) {
    struct Case {
        const char * name;
        rodiv_pos    last;  // position of the single token
        int64_t      n_kv;
    };
    const Case cases[] = {
        { "nothing visible", 0, 256 },
        { "256 visible", 1023, 256 },
        { "257 visible", 1027, 512 },
    };
    Shape s;
    s.kv_size      = 4096;
    s.per_seq_fill = false;
    for (const auto & c : cases) {
        UbatchBuilder b;
        b.add(c.last);
        EXPECT_EQ(plan_of(b.build(), s).n_kv, c.n_kv) << c.name;
    }
}

TEST(Dsv4Plan, LaterTokenAtSamePositionIsReadButEarlierKeepsPersistSlot) {
    UbatchBuilder b;
    b.add(1).add(1).add(2).add(3);
    Shape s;
    s.per_seq_fill = false;
    const auto p   = plan_of(b.build(), s);
    // reads of position 1 use token 1 (row 5), persist slot 1 keeps token 0
    EXPECT_EQ(p.state_read_idxs, (I32{ 0, 5, 6, 7 }));
    EXPECT_EQ(p.state_persist_src_idxs, (I32{ 0, 2, 3 }));
    EXPECT_EQ(p.state_persist_dst_idxs, (I32{ 1, 2, 3 }));
}

TEST(Dsv4Plan, PendingRollbackRestoresOnlyInFirstMicroBatch) {
    Shape s;
    s.n_rs_seq   = 2;
    auto ub0     = seq_range(4, 6);
    auto ub1     = seq_range(6, 8);
    auto plans   = dsv4_build_comp_plans({ ub0, ub1 }, 4, false, true, 4, 1024, 1, 2, { 2 });
    const auto & a = plans[0];
    EXPECT_EQ(a.state_restore_src_idxs, (I32{ 8, 9, 10, 11 }));
    EXPECT_EQ(a.state_restore_dst_idxs, (I32{ 0, 1, 2, 3 }));
    EXPECT_EQ(plans[1].state_restore_src_idxs, (I32{ 0, 1, 2, 3 }));
    // Snapshot 1 of the first micro-batch: the state one token before its
    // end, i.e. the live state with token 0 (position 4, slot 0) folded in;
    // snapshot 2 (two tokens, h = u) is the live state before it.
    const int32_t tok0 = 4 * 3 + 0;
    EXPECT_EQ(a.state_snapshot_dst_idxs, (I32{ 4, 5, 6, 7, 8, 9, 10, 11 }));
    EXPECT_EQ(a.state_snapshot_src_idxs, (I32{ tok0, 1, 2, 3, 0, 1, 2, 3 }));
    // the caller's list is not changed
}

TEST(Dsv4Plan, StreamsOfSeveralSequences) {
    UbatchBuilder b;
    b.equal_seqs = true;
    b.range(0, 4, { 1 }).range(0, 4, { 2 });
    Shape s;
    s.n_stream   = 4;
    const auto p = plan_of(b.build(), s);
    EXPECT_EQ(p.n_stream, 2);
    EXPECT_EQ(p.state_write_idxs, (I64{ 1024 + 0, 2048 + 0 }));
    EXPECT_EQ(p.state_persist_dst_idxs, (I32{ 4, 5, 6, 7, 8, 9, 10, 11 }));
}

TEST(Dsv4Plan, RefusedMicroBatches) {
    struct Case {
        const char *   name;
        UbatchBuilder  ub;
        Shape          shape;
        std::string    text;
    };
    Shape one;
    Shape four;
    four.n_stream = 4;
    Shape tiny;
    tiny.kv_size = 256;
    tiny.per_seq_fill = false;
    std::vector<Case> cases;
    {
        UbatchBuilder b;
        b.add(0, { 0 }).add(0, { 1 });
        cases.push_back({ "two sequences in one stream", b, one,
                          "DSV4 single compressed stream cannot serve multiple sequences" });
    }
    {
        UbatchBuilder b;
        b.add(0, { 5 });
        cases.push_back({ "sequence beyond the streams", b, four, "DSV4 sequence id out of stream range" });
    }
    {
        UbatchBuilder b;
        b.equal_seqs = true;
        b.range(0, 3).range(8, 14);  // 9 tokens, E = 3, one completed window
        cases.push_back({ "gap in positions", b, one, "DSV4 CSA sequence positions are not contiguous" });
    }
    {
        UbatchBuilder b;
        b.add(1023);  // row 255 is the scratch row of a 256-cell stream
        cases.push_back({ "row in the scratch cell", b, tiny,
                          "DSV4 compressed row 255 of sequence 0 is beyond the 255 rows its stream holds" });
    }
    {
        UbatchBuilder b;
        b.equal_seqs = true;
        b.add(0, { 0 }).add(-1, { 1 });
        cases.push_back({ "sequence without anchor", b, four,
                          "DSV4 sequence 1 has no positioned token to anchor its fill row" });
    }
    for (const auto & c : cases) {
        const rodiv_ubatch ub = c.ub.build();
        EXPECT_EQ(rodiv_test::thrown_text([&] { plan_of(ub, c.shape); }), c.text) << c.name;
    }
}

TEST(Dsv4Plan, ReservationLengths) {
    UbatchBuilder b;
    b.equal_seqs = true;
    b.range(0, 512);
    const auto p = dsv4_build_reserve_comp_plan(b.build(), 4, true, 8, 1024, 1, 2);
    EXPECT_EQ(p.state_pos.size(), 512u);
    EXPECT_EQ(p.state_persist_src_idxs.size(), 8u);
    EXPECT_EQ(p.state_restore_src_idxs.size(), 8u);
    EXPECT_EQ(p.state_snapshot_src_idxs.size(), 16u);
    EXPECT_EQ(p.state_read_idxs.size(), 1032u);
    EXPECT_EQ(p.state_write_idxs.size(), 129u);
    EXPECT_EQ(p.state_write_pos.size(), 129u);
    EXPECT_EQ(p.n_kv, 1024);
    EXPECT_EQ(p.n_visible.size(), 512u);
}

TEST(Dsv4Plan, PositionsText) {
    EXPECT_EQ(dsv4_plan_positions({}), "[]");
    EXPECT_EQ(dsv4_plan_positions({ 0, 4 }), "[0, 4]");
}

// The switch is read once per process, so each value runs in a fresh
// process of its own (a re-executed death-test child).
TEST(Dsv4PlanDeathTest, DebugSwitchLogsEachPlan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char * value;
        int          logged;
    };
    for (const Case c : { Case{ "0", 0 }, Case{ "x", 0 }, Case{ "1", 1 } }) {
        EXPECT_EXIT(
            {
                setenv("RODIV_DSV4_COMPRESS_DEBUG", c.value, 1);
                bool found = false;
                {
                    rodiv_test::RodivLogCapture log;
                    plan_of(seq_range(2, 8), Shape{});
                    for (const auto & l : log.lines) {
                        found = found || l.second ==
                                             "dsv4_build_comp_plan: ratio=4, n_tokens=6, n_seqs_unq=1, "
                                             "state_persist_dst=[0, 1, 2, 3], state_write_pos=[0, 4]\n";
                    }
                }
                std::_Exit(found ? 1 : 0);
            },
            ::testing::ExitedWithCode(c.logged), "")
            << c.value;
    }
}

}  // namespace

}  // namespace test_rodiv_kv_dsv4_plan
